"""What the benchmark scripts read about a running process, and their percentile."""
import os


def proc_status(pid, key):
    """A /proc/PID/status figure in kB (VmRSS, VmHWM) or a count (Threads); 0 when absent."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User plus system CPU time the process used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pct(values, p):
    """The p-quantile (0..1) of a list of numbers, nearest rank."""
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]
