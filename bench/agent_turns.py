#!/usr/bin/env python3
"""Agent turns through the terminal channel's whole pipeline, against an instant fake model.

Starts the fake model server and the service (--cmd), types N lines one after the other and times
each from the line written to the next prompt printed. A text turn is one streamed answer; a tool
turn is a streamed call of the read tool (a small workspace file) and then the answer. The
model's own share is measured apart, by sending a streamed request straight to the fake server,
and subtracted (once per model call) to give the added latency of a turn. Reports turns per second, the median and p99 turn and added
latency, the service's CPU per turn and its resident memory after the last turn. With --baseline
DIR (a release build of an earlier commit) the same turns run on both builds, one after the other.

Usage: bench/agent_turns.py [--build build/release] [--baseline DIR] [--fake PATH]
                            [--turns 1000] [--kind text,tool]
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

from proc_figures import cpu_seconds, pct, proc_status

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


TEXT_ANSWER = {"endpoint": "chat/completions", "stream": True, "chat": {"content": ["Done."]}}
# A tool turn: the model asks to read a small workspace file, then answers.
TOOL_ANSWER = {"endpoint": "chat/completions", "stream": True,
               "chat": {"tool_calls": [{"id": "call_read", "name": "read",
                                        "arguments": [json.dumps({"path": "AGENT.md"})]}]}}


def run_turns(build, fake_path, kind, turns):
    service = os.path.join(build, "src/app/kiv_service")
    for path in (service, fake_path):
        if not os.access(path, os.X_OK):
            sys.exit("agent_turns: %s not found (build it first)" % path)
    model_calls = 2 if kind == "tool" else 1
    with tempfile.TemporaryDirectory() as tmp:
        fake = subprocess.Popen([fake_path, "--max-seconds", "3600"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE)
        port = int(fake.stdout.readline())
        base = "http://127.0.0.1:%d" % port
        # The model's share: the same streamed answer asked for directly.
        model_ms = []
        for _ in range(50):
            post(base + "/__fake/enqueue", TEXT_ANSWER)
            start = time.perf_counter()
            post(base + "/v1/chat/completions",
                 {"model": "gpt-4o-mini", "stream": True,
                  "messages": [{"role": "user", "content": "hi"}]})
            model_ms.append((time.perf_counter() - start) * 1000)
        for _ in range(turns):
            if kind == "tool":
                post(base + "/__fake/enqueue", TOOL_ANSWER)
            post(base + "/__fake/enqueue", TEXT_ANSWER)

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
        cpu0 = cpu_seconds(proc.pid)
        began = time.perf_counter()
        for i in range(turns):
            start = time.perf_counter()
            proc.stdin.write(b"question %d\n" % i)
            proc.stdin.flush()
            buf = read_until(proc, b"Done." + b"\n\n" + PROMPT, buf)
            turn_ms.append((time.perf_counter() - start) * 1000)
        elapsed = time.perf_counter() - began
        cpu = cpu_seconds(proc.pid) - cpu0
        rss = proc_status(proc.pid, "VmRSS")
        proc.stdin.close()
        proc.wait(timeout=30)
        fake.stdin.close()
        fake.wait(timeout=30)

    model = statistics.median(model_ms)
    added = [max(0.0, t - model_calls * model) for t in turn_ms]
    return {"turns": turns, "per_second": turns / elapsed,
            "median": statistics.median(turn_ms), "p99": pct(turn_ms, 0.99), "model": model,
            "added_median": statistics.median(added), "added_p99": pct(added, 0.99),
            "cpu_ms": cpu * 1000 / turns, "rss_mb": rss / 1024}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--baseline", help="a release build of an earlier commit to compare with")
    ap.add_argument("--fake", default="build/test/tests/support/fake_openai_server")
    ap.add_argument("--turns", type=int, default=1000)
    ap.add_argument("--kind", default="text,tool", help="text, tool or both (comma-separated)")
    args = ap.parse_args()
    builds = [("before", args.baseline)] if args.baseline else []
    builds.append(("now", args.build))
    for kind in args.kind.split(","):
        print("%s turns (%d each):" % (kind, args.turns), flush=True)
        for label, build in builds:
            r = run_turns(build, args.fake, kind, args.turns)
            print("  %-6s %.0f turns/s; turn ms median %.2f, p99 %.2f; model alone %.2f ms "
                  "(median of 50, x%d per turn)" % (label, r["per_second"], r["median"], r["p99"],
                                                    r["model"], 2 if kind == "tool" else 1))
            print("  %-6s added latency ms median %.2f, p99 %.2f; service CPU %.2f ms/turn; "
                  "resident memory %.1f MB" % ("", r["added_median"], r["added_p99"], r["cpu_ms"],
                                               r["rss_mb"]), flush=True)


if __name__ == "__main__":
    main()
