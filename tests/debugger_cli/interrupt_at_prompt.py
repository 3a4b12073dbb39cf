"""Ctrl-C at kelvodbg's prompt: the waiting read ends with an empty line, which repeats the
last command, and the session goes on. The script waits for the prompts it expects (it
never sleeps on a guess), so a loaded machine only makes it slower."""
import os
import select
import signal
import subprocess
import sys
import time


def read_until(proc, text, got, timeout=60.0):
    end = time.time() + timeout
    while text not in got[0]:
        left = end - time.time()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            raise SystemExit("no %r in:\n%s" % (text, got[0]))
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            raise SystemExit("output ended before %r:\n%s" % (text, got[0]))
        got[0] += chunk.decode(errors="replace")


def main():
    with open("machine.rc") as f:
        assert f.read()
    proc = subprocess.Popen([sys.argv[1], "-q", "-f", "machine.rc"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    got = [""]
    read_until(proc, "<kelvo:1> ", got)
    proc.stdin.write(b"calc 7\n")
    proc.stdin.flush()
    read_until(proc, "<kelvo:2> ", got)
    proc.send_signal(signal.SIGINT)
    read_until(proc, "<kelvo:3> ", got)
    proc.stdin.write(b"quit\n")
    proc.stdin.flush()
    proc.stdin.close()
    code = proc.wait(timeout=60)
    out = got[0] + proc.stdout.read().decode(errors="replace")
    want = "<kelvo:1> 0x7 7\n<kelvo:2> 0x7 7\n<kelvo:3> "
    if want not in out or code != 0:
        raise SystemExit("exit %d, want %r in:\n%s\n%s" % (code, want, out, proc.stderr.read().decode()))


main()
