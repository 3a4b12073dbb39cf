"""Ctrl-C in kelvodbg: at the prompt the waiting read ends with an empty line, which repeats
the last command, and the session goes on; while the guest runs it stops the guest and
gives the prompt back. The script waits for the output it expects (it never relies on a
guessed delay), so a loaded machine only makes it slower."""
import os
import re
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


def stop_running_guest(program, spin_rom):
    """A guest that spins forever, started by an -rc file's 'c': interrupts until the
    console's first prompt appears. An interrupt that lands at the prompt instead reads
    as an empty line and runs 'c' again, so the script goes on interrupting until the
    'quit' it has sent is read."""
    with open("spin.rc", "w") as f:
        f.write('romimage: file="%s", address=0xf0000\nmegs: 32\ndisplay_library: nogui\nlog: spin.log\n'
                % spin_rom)
    with open("go.txt", "w") as f:
        f.write("c\n")
    proc = subprocess.Popen([program, "-q", "-f", "spin.rc", "-rc", "go.txt"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    got = [""]
    read_until(proc, "Next at t=0", got)
    end = time.time() + 60
    while "<kelvo:1> " not in got[0]:
        if time.time() > end:
            raise SystemExit("the guest did not stop:\n" + got[0])
        proc.send_signal(signal.SIGINT)
        try:
            read_until(proc, "<kelvo:1> ", got, timeout=0.5)
        except SystemExit:
            pass
    ticks = [int(t) for t in re.findall(r"Next at t=(\d+)", got[0])]
    if len(ticks) < 2 or ticks[-1] == 0:
        raise SystemExit("no stop report of a guest that ran:\n" + got[0])
    proc.stdin.write(b"quit\n")
    proc.stdin.flush()
    while True:
        try:
            code = proc.wait(timeout=0.5)
            break
        except subprocess.TimeoutExpired:
            if time.time() > end:
                raise SystemExit("quit was never read")
            proc.send_signal(signal.SIGINT)
    if code != 0:
        raise SystemExit("exit %d after the stop" % code)
    with open("spin.log", errors="replace") as f:
        if "Ctrl-C detected in signal handler." not in f.read():
            raise SystemExit("the stop by Ctrl-C is not in the log")


def main():
    with open("machine.rc") as f:
        assert f.read()
    stop_running_guest(sys.argv[1], sys.argv[2])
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
