#!/usr/bin/env python3
"""Sustained console load: clients posting messages and reading their streams, minute by minute.

Starts the test suite's fake model server (C++, answers every request with the same instant
streamed text and keeps no copy of the requests) and the service with the web console, both on
127.0.0.1 with a temporary data root. Then N client processes each loop for the given minutes:
POST /message (stream: true) in one of 100 conversations, then GET /stream?request_id=... read to
its "stream_end" event, on a kept-alive connection. One process per client, so that the clients
do not share an interpreter lock. Reports turns per second for every minute (and whether the last
minute is within 10% of the first), turn latency, the service's CPU per turn, threads and resident
memory (also when the first 10,000 turns were done).

With --baseline DIR (a release build of an earlier commit, e.g. the one before a change) the same
runs are made on both builds, one after the other, and printed side by side:

  git worktree add /tmp/kiv-before HEAD~1
  cmake -S /tmp/kiv-before -B /tmp/kiv-before/build -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DKIV_SANITIZE=OFF
  cmake --build /tmp/kiv-before/build --target kiv_service

Usage: bench/console_turns.py [--build build/bench-release] [--baseline DIR] [--fake PATH]
                              [--clients 1,8] [--minutes 5] [--conversations 100]
Each build folder must hold src/app/kiv_service; the fake model server comes from --build (built
with the tests: tests/support/fake_openai_server) and serves both runs.
"""
import argparse
import http.client
import json
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import time

from proc_figures import cpu_seconds, pct, proc_status

ANSWER = "Done."


class Service:
    """The fake model and the service, on loopback, in a temporary data root."""

    def __init__(self, build, fake, tmp):
        service = os.path.join(build, "src/app/kiv_service")
        for path in (service, fake):
            if not os.access(path, os.X_OK):
                sys.exit("console_turns: %s not found (build it first)" % path)
        self.fake = subprocess.Popen([fake, "--max-seconds", "36000", "--no-record"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        fake_port = int(self.fake.stdout.readline())
        conn = http.client.HTTPConnection("127.0.0.1", fake_port, timeout=30)
        conn.request("POST", "/__fake/default", json.dumps(
            {"endpoint": "chat/completions", "stream": True, "chat": {"content": [ANSWER]}}),
            {"Content-Type": "application/json"})
        if conn.getresponse().status != 200:
            sys.exit("console_turns: the fake refused its default answer")
        conn.close()

        data = os.path.join(tmp, "data")
        os.makedirs(data)
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"web_console": True, "channel_type": "web", "web_host": "127.0.0.1",
                       "web_port": 0, "model": "gpt-4o-mini", "open_ai_api_key": "sk-bench",
                       "open_ai_api_base": "http://127.0.0.1:%d/v1" % fake_port,
                       "agent_workspace": os.path.join(tmp, "ws"), "kiv_lang": "en"}, f)
        self.log_path = os.path.join(tmp, "out")
        env = {"PATH": "/usr/bin:/bin", "HOME": tmp, "KIV_DATA_DIR": data}
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([service], stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, env=env)
        self.port = self._wait_for_port()

    def _wait_for_port(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                sys.exit("console_turns: the service ended:\n" + open(self.log_path).read())
            text = open(self.log_path, errors="replace").read()
            marker = "Local access: http://localhost:"
            if "Listening on 127.0.0.1 only" in text and marker in text:
                rest = text.split(marker, 1)[1]
                return int("".join(c for c in rest[:6] if c.isdigit()))
            time.sleep(0.05)
        sys.exit("console_turns: no console port in the log")

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.fake.stdin.close()
        self.fake.wait(timeout=30)


def one_turn(conn, session, n):
    conn.request("POST", "/message", json.dumps(
        {"session_id": session, "message": "question %d" % n, "stream": True}),
        {"Content-Type": "application/json"})
    answer = json.loads(conn.getresponse().read())
    if answer.get("status") != "success" or not answer.get("request_id"):
        raise RuntimeError("POST /message: %r" % answer)
    conn.request("GET", "/stream?request_id=" + answer["request_id"])
    response = conn.getresponse()
    if response.status != 200:
        raise RuntimeError("GET /stream answered %d" % response.status)
    text = ""
    while True:
        line = response.readline()
        if not line:
            raise RuntimeError("the stream ended without stream_end")
        if not line.startswith(b"data: "):
            continue
        event = json.loads(line[6:])
        if event.get("type") == "delta":
            text += event.get("content", "")
        elif event.get("type") == "stream_end":
            break
    # Read the chunked body's end so that the connection can carry the next request.
    response.read()
    if text != ANSWER:
        raise RuntimeError("the deltas spell %r" % text)


def client(index, clients, conversations, port, until, done_counter, out):
    """One client: its share of the conversations, turn after turn, until `until`."""
    sessions = ["bench-%d" % c for c in range(index, conversations, clients)] or ["bench-%d" % index]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    finished = []   # monotonic end of each turn
    latencies = []  # ms
    errors = 0
    n = 0
    while time.monotonic() < until:
        session = sessions[n % len(sessions)]
        start = time.monotonic()
        try:
            one_turn(conn, session, n)
        except Exception as e:  # a failed turn is counted and the connection renewed
            errors += 1
            if errors <= 3:
                print("client %d: %s" % (index, e), file=sys.stderr)
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            n += 1
            continue
        end = time.monotonic()
        finished.append(end)
        latencies.append((end - start) * 1000)
        with done_counter.get_lock():
            done_counter.value += 1
        n += 1
    conn.close()
    out.put((finished, latencies, errors))


def run(build, fake, clients, minutes, conversations):
    with tempfile.TemporaryDirectory() as tmp:
        service = Service(build, fake, tmp)
        try:
            pid = service.proc.pid
            done = multiprocessing.Value("l", 0)
            out = multiprocessing.Queue()
            began = time.monotonic()
            until = began + minutes * 60
            cpu0 = cpu_seconds(pid)
            procs = [multiprocessing.Process(
                target=client, args=(i, clients, conversations, service.port, until, done, out))
                for i in range(clients)]
            for p in procs:
                p.start()
            rss_at_10k = None
            peak_threads = 0
            while any(p.is_alive() for p in procs) and out.qsize() < clients:
                time.sleep(0.25)
                peak_threads = max(peak_threads, proc_status(pid, "Threads"))
                if rss_at_10k is None and done.value >= 10000:
                    rss_at_10k = proc_status(pid, "VmRSS")
                if time.monotonic() > until + 120:
                    break
            results = [out.get(timeout=120) for _ in procs]
            for p in procs:
                p.join(timeout=30)
            cpu = cpu_seconds(pid) - cpu0
            threads = proc_status(pid, "Threads")
            rss = proc_status(pid, "VmRSS")
        finally:
            service.close()
    finished = sorted(t for r in results for t in r[0])
    latencies = sorted(l for r in results for l in r[1])
    errors = sum(r[2] for r in results)
    per_minute = [0] * minutes
    for t in finished:
        m = int((t - began) // 60)
        if 0 <= m < minutes:
            per_minute[m] += 1
    turns = len(finished)
    return {
        "turns": turns,
        "errors": errors,
        "per_minute": [c / 60.0 for c in per_minute],
        "median_ms": statistics.median(latencies) if latencies else float("nan"),
        "p99_ms": pct(latencies, 0.99) if latencies else float("nan"),
        "cpu_ms_per_turn": cpu * 1000 / turns if turns else float("nan"),
        "cpu_cores": cpu / (minutes * 60),
        "threads": threads,
        "peak_threads": peak_threads,
        "rss_mb": rss / 1024,
        "rss_10k_mb": rss_at_10k / 1024 if rss_at_10k else None,
    }


def show(label, r):
    minutes = " ".join("%.0f" % x for x in r["per_minute"])
    first, last = r["per_minute"][0], r["per_minute"][-1]
    steady = "yes" if first and abs(last - first) <= 0.1 * first else "NO"
    rss10k = "%.1f MB" % r["rss_10k_mb"] if r["rss_10k_mb"] else "n/a"
    print("  %-9s turns/s per minute: %s  (last within 10%% of first: %s)" % (label, minutes, steady))
    print("  %-9s %d turns, %d errors; latency ms median %.2f, p99 %.2f; service CPU %.2f ms/turn "
          "(%.2f cores)" % ("", r["turns"], r["errors"], r["median_ms"], r["p99_ms"],
                            r["cpu_ms_per_turn"], r["cpu_cores"]))
    print("  %-9s threads %d (peak %d); resident memory %.1f MB at the end, %s after 10,000 turns"
          % ("", r["threads"], r["peak_threads"], r["rss_mb"], rss10k))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/bench-release")
    ap.add_argument("--baseline", help="a release build of the earlier commit to compare with")
    ap.add_argument("--fake", help="the fake model server (default: the one of --build)")
    ap.add_argument("--clients", default="1,8", help="comma-separated client counts")
    ap.add_argument("--minutes", type=int, default=5)
    ap.add_argument("--conversations", type=int, default=100)
    args = ap.parse_args()
    fake = args.fake or os.path.join(args.build, "tests/support/fake_openai_server")
    builds = [("before", args.baseline)] if args.baseline else []
    builds.append(("now", args.build))
    for clients in [int(c) for c in args.clients.split(",")]:
        print("%d client%s, %d minute%s, %d conversations:" % (
            clients, "" if clients == 1 else "s", args.minutes, "" if args.minutes == 1 else "s",
            args.conversations), flush=True)
        for label, build in builds:
            show(label, run(build, fake, clients, args.minutes, args.conversations))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
