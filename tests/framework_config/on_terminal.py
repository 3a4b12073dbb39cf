#!/usr/bin/env python3
"""Runs a command on a terminal of its own, as a person at a shell would.

  on_terminal.py FOLDER COMMAND [ARG...]

Standard input, output and error are one pseudo-terminal; what the command writes there
is printed, and the exit status is the command's. A command still running after a
minute (waiting at a question, say) is killed, with status 124."""
import os
import pty
import re
import select
import signal
import sys
import time


def main():
    folder, command = sys.argv[1], sys.argv[2:]
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(folder)
        os.execvp(command[0], command)
    seen = b""
    deadline = time.monotonic() + 60
    status = None
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 1)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the terminal's other side closed: the command ended
                chunk = b""
            if chunk:
                seen += chunk
                continue
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            status = code
            break
    if status is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    # What a person reads: without the terminal's control sequences (the window title).
    text = re.sub(r"\x1b\][^\x07]*\x07|\x1b\[[0-9;?]*[A-Za-z]", "", seen.decode("latin-1"))
    sys.stdout.write(text.replace("\r\n", "\n"))
    if status is None:
        return 124
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
