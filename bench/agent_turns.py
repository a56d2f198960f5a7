#!/usr/bin/env python3
"""Agent turns through the terminal channel's whole pipeline, against an instant fake model.

Starts the fake model server and the service (--cmd), types N lines one after the other and times
each from the line written to the next prompt printed. The model's own share is measured apart,
by sending the same kind of streamed request straight to the fake server, and subtracted to give
the added latency of a turn. Reports turns per second, the median and p99 turn and added
latency, and the service's resident memory after the last turn.

Usage: bench/agent_turns.py [--build build/release] [--fake PATH] [--turns 1000]
The fake server is a test program: by default the one of the test build (build/test).
"""
import argparse
import json
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

PROMPT = b"\nUser: "


def post(url, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req) as resp:
        return resp.read()


def read_until(proc, needle, buf, timeout=60):
    deadline = time.monotonic() + timeout
    while needle not in buf:
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError("timed out waiting for %r; output tail: %r" % (needle, buf[-500:]))
        ready, _, _ = select.select([proc.stdout], [], [], left)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError("service ended; output tail: %r" % buf[-500:])
            buf += chunk
    return buf[buf.index(needle) + len(needle):]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--fake", default="build/test/tests/support/fake_openai_server")
    ap.add_argument("--turns", type=int, default=1000)
    args = ap.parse_args()
    service = os.path.join(args.build, "src/app/kiv_service")
    for path in (service, args.fake):
        if not os.access(path, os.X_OK):
            sys.exit("agent_turns: %s not found (build it first)" % path)

    with tempfile.TemporaryDirectory() as tmp:
        fake = subprocess.Popen([args.fake, "--max-seconds", "3600"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE)
        port = int(fake.stdout.readline())
        base = "http://127.0.0.1:%d" % port
        answer = {"endpoint": "chat/completions", "stream": True,
                  "chat": {"content": ["Done."]}}
        # The model's share: the same streamed answer asked for directly.
        model_ms = []
        for _ in range(50):
            post(base + "/__fake/enqueue", answer)
            start = time.perf_counter()
            post(base + "/v1/chat/completions",
                 {"model": "gpt-4o-mini", "stream": True,
                  "messages": [{"role": "user", "content": "hi"}]})
            model_ms.append((time.perf_counter() - start) * 1000)
        for _ in range(args.turns):
            post(base + "/__fake/enqueue", answer)

        data = os.path.join(tmp, "data")
        os.makedirs(data)
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"model": "gpt-4o-mini", "open_ai_api_key": "sk-bench",
                       "open_ai_api_base": base + "/v1", "web_console": False,
                       "agent_workspace": os.path.join(tmp, "ws"), "kiv_lang": "en"}, f)
        env = {"PATH": "/usr/bin:/bin", "HOME": tmp, "KIV_DATA_DIR": data}
        proc = subprocess.Popen([service, "--cmd"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        buf = read_until(proc, b"Please input your question:" + PROMPT, b"")
        turn_ms = []
        began = time.perf_counter()
        for i in range(args.turns):
            start = time.perf_counter()
            proc.stdin.write(b"question %d\n" % i)
            proc.stdin.flush()
            buf = read_until(proc, b"Done." + b"\n\n" + PROMPT, buf)
            turn_ms.append((time.perf_counter() - start) * 1000)
        elapsed = time.perf_counter() - began
        rss = rss_kib(proc.pid)
        proc.stdin.close()
        proc.wait(timeout=30)
        fake.stdin.close()
        fake.wait(timeout=30)

    model = statistics.median(model_ms)
    added = [max(0.0, t - model) for t in turn_ms]
    print("turns: %d in %.1f s -> %.0f turns/s" % (args.turns, elapsed, args.turns / elapsed))
    print("turn latency ms: median %.2f, p99 %.2f" % (statistics.median(turn_ms),
                                                      pct(turn_ms, 0.99)))
    print("model alone ms (median of 50): %.2f" % model)
    print("added latency ms: median %.2f, p99 %.2f" % (statistics.median(added),
                                                       pct(added, 0.99)))
    print("service resident memory after the last turn: %.1f MB" % (rss / 1024))


if __name__ == "__main__":
    main()
