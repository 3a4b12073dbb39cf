#!/usr/bin/env python3
"""Runs CPU fuzz inputs in kelvo's and kelvodbg's builds of the replay program and lists
every input whose end state differs. Runs that reach the tick budget are left out (the
two builds count string iterations differently, so a budget stop lands on different
instructions), and so are long-mode inputs, which only kelvodbg has. What kelvodbg alone
builds still shows: its decoder takes C4, C5 and 8F as VEX and XOP prefixes (at a CS
limit or page end it needs more bytes where kelvo raises #UD), it accepts CR4.VMXE, and
CPUID reports its features.
Usage: compare_builds.py REPLAY_REL REPLAY_DBG FILE_OR_DIR...   (exit 1 on a difference)"""
import os
import subprocess
import sys


def states(binary, files):
    env = dict(os.environ, KV_FUZZ_DUMP="1")
    out = {}
    for k in range(0, len(files), 200):
        text = subprocess.run([binary] + files[k:k + 200], env=env, capture_output=True, text=True).stdout
        for block in text.split("input ")[1:]:
            name, _, body = block.partition("\n")
            out[name] = body
    return out


def main():
    rel, dbg, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
    files = []
    for p in paths:
        if os.path.isdir(p):
            files += sorted(os.path.join(p, f) for f in os.listdir(p))
        else:
            files.append(p)
    a, b = states(rel, files), states(dbg, files)
    compared = differ = 0
    for f in files:
        sa, sb = a.get(f), b.get(f)
        if sa is None or sb is None:
            print(f"{f}: no end state (rel {sa is not None}, dbg {sb is not None})")
            differ += 1
            continue
        head = sb.split("\n", 1)[0]  # kelvodbg names the mode the input asked for
        if "budget" in head or "budget" in sb.split("\n", 1)[0] or int(head.split()[1]) >= 5:
            continue
        compared += 1
        if sa != sb:
            differ += 1
            print(f"== {f}")
            for la, lb in zip(sa.splitlines(), sb.splitlines()):
                if la != lb:
                    print(f"  rel: {la}\n  dbg: {lb}")
    print(f"{compared} compared, {differ} differ")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
