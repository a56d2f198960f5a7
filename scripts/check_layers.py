#!/usr/bin/env python3
"""Checks the include graph between the folders under src/.

Each folder under src/ that holds sources is a module: a library of its own, or a part of one
(channel/web/api, channel/web/core). An `#include "a/b.h"` names a header under src/, and so the
module of its folder. The check fails when
  - a folder holds sources but is not listed in LAYERS,
  - a module includes a header of a module that is not below it in LAYERS (an upward or
    sideways edge), or
  - modules include each other in a cycle.

LAYERS lists, for each module, the modules it may include directly; what those may include is
allowed too. It is the table that docs/architecture.md explains; change both together.
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SRC = os.path.join(ROOT, "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# module -> the modules it may include (its own folder is always allowed), lowest layers first.
LAYERS = {
    "common": [],
    "config": ["common"],
    "documents": ["common"],
    "documents/imaging": ["documents"],
    "net": ["config"],
    "message": ["config"],
    "plugins": ["config"],
    "agent/protocol": ["config"],
    "agent/workspace": ["config"],
    "agent/permission": ["agent/protocol"],
    "agent/prompt": ["agent/protocol"],
    "agent": ["agent/workspace", "message", "net"],
    "agent/memory": ["agent", "agent/protocol"],
    "agent/memory/embedding": ["agent/tools", "net"],
    "agent/memory/summarizer": ["agent/protocol"],
    "agent/memory/index": ["agent/memory", "agent/memory/embedding", "agent/runtime",
                           "agent/memory/summarizer"],
    # The memory file viewer and the knowledge-base service (management actions).
    "agent/memory/service": ["agent/memory/index"],
    # The tool framework, then one module per tool family, then the unit that registers them.
    "agent/tools": ["agent/protocol"],
    "agent/tools/utils": ["config"],
    "agent/tools/bash": ["agent/tools", "agent/tools/utils", "net"],
    "agent/tools/file": ["agent/tools/bash", "documents"],
    "agent/tools/env_config": ["agent/tools"],
    "agent/tools/time": ["agent/tools"],
    "agent/tools/mcp": ["agent/tools"],
    # Built by agent set-up over an agent's memory manager, not by the tool manager's lookup.
    "agent/tools/memory": ["agent/tools/file", "agent/memory/index"],
    # Sub-agents are agents beside their parent, recorded in the runs ledger.
    "agent/tools/subagent": ["agent/runtime", "agent/memory"],
    "agent/tools/builtin": ["agent/tools/bash", "agent/tools/file", "agent/tools/env_config",
                            "agent/tools/time", "agent/tools/mcp", "agent/tools/subagent"],
    "agent/runtime": ["agent/permission", "agent/prompt", "agent/tools", "message", "documents",
                      "net"],
    "models": ["agent/protocol", "message", "net"],
    "models/openai": ["models"],
    "models/chatgpt": ["models/openai"],
    "bridge": ["agent", "agent/memory", "agent/runtime", "models/openai"],
    # Runs teammates' turns through the AgentBridge, so it sits above the bridge.
    "agent/tools/delegate": ["bridge"],
    "channel": ["bridge", "plugins"],
    "channel/terminal": ["channel", "documents"],
    "channel/web/core": ["channel"],
    "channel/web/api": ["channel/web/core"],
    "channel/web": ["channel/web/api"],
    "app": ["channel/web", "channel/terminal", "agent/tools/builtin", "agent/tools/memory",
            "agent/tools/delegate",
            "agent/memory/embedding",
            "models/chatgpt"],
    "cli": ["config"],
}


def closure(deps):
    """The transitive closure, so that LAYERS only names direct neighbours."""
    out = {}

    def visit(lib, seen):
        for dep in deps.get(lib, ()):
            if dep not in seen:
                seen.add(dep)
                visit(dep, seen)
        return seen

    for lib in deps:
        out[lib] = visit(lib, set())
    return out


def main():
    allowed = closure(LAYERS)
    problems, modules, edges = [], set(), {}
    for dirpath, _, files in os.walk(SRC):
        for name in sorted(files):
            if not name.endswith((".h", ".cc")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, SRC)
            module = os.path.dirname(rel)
            modules.add(module)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for header in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(SRC, header)):
                    continue  # a header beside the file or outside src/
                target = os.path.dirname(header)
                if target == module:
                    continue
                edges.setdefault(module, {}).setdefault(target, rel)
                if module in LAYERS and target not in allowed[module]:
                    problems.append(f"{rel}: includes {header} ({module} may not include {target})")
    problems = [f"{m}: a source folder not listed in LAYERS" for m in sorted(modules - set(LAYERS))
                ] + problems
    problems += find_cycles(edges)
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} problem(s)")
        return 1
    print(f"check_layers: {len(modules)} modules, no cycle, no upward include")
    return 0


def find_cycles(edges):
    """One line per cycle between folders, found by depth-first search."""
    state, stack, out = {}, [], []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(edges.get(node, {})):
            if state.get(nxt) == 1:
                cycle = stack[stack.index(nxt):] + [nxt]
                where = edges[node][nxt]
                out.append(f"cycle: {' -> '.join(cycle)} (e.g. {where})")
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = 2

    for node in sorted(edges):
        if node not in state:
            visit(node)
    return out


if __name__ == "__main__":
    sys.exit(main())
