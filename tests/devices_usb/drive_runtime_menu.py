"""Runs kelvo on a configuration and, when the guest asks for it on its serial line,
goes through the run-time menu as a user at the console would (Ctrl-C, then):
  eject        ejects the first USB CD-ROM ("USB runtime options", the CD-ROM's page,
               status "ejected") and continues; the guest asks with KELVO-EJECT-NOW;
  save FOLDER  saves the machine's state to FOLDER and quits; the guest asks with
               KELVO-SAVE-NOW.
Ends with kelvo's exit code.

    python3 drive_runtime_menu.py KELVO WORKDIR eject|save FOLDER
(WORKDIR holds usb.rc; the serial line goes to com1.out there, the log to log.txt)
"""

import os
import re
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from console_run import ConsoleRun  # noqa: E402

MARKERS = {"eject": "KELVO-EJECT-NOW", "save": "KELVO-SAVE-NOW"}
MAIN_PROMPT = "Please choose one:  [13] "
LIST_PROMPT = "Please choose one: [0] "
STATUS_PROMPT = "Is the device inserted or ejected? [inserted] "


def eject(answer, wait_for, text, at, start):
    answer("11")
    at = wait_for(LIST_PROMPT, at)
    entry = re.search(r"(\d+)\. USB CD-ROM #\d+ Configuration", text()[start:])
    if not entry:
        raise RuntimeError("no USB CD-ROM page in the menu:\n%s" % text()[start:])
    answer(entry.group(1))
    at = wait_for("Enter a new value", at)
    answer("")  # the path stays
    at = wait_for(STATUS_PROMPT, at)
    answer("ejected")
    at = wait_for(LIST_PROMPT, at)
    answer("0")
    wait_for(MAIN_PROMPT, at)
    answer("13")


def main():
    program, work, action = sys.argv[1], sys.argv[2], sys.argv[3]
    marker = MARKERS[action]
    run = ConsoleRun([program, "-q", "-f", "usb.rc", "-log", "log.txt"], work)
    proc, text, wait_for, answer = run.proc, run.text, run.wait_for, run.answer

    try:
        serial = os.path.join(work, "com1.out")
        deadline = time.time() + 1100
        while proc.poll() is None and time.time() < deadline:
            try:
                with open(serial, errors="replace") as f:
                    if marker in f.read():
                        break
            except FileNotFoundError:
                pass
            time.sleep(0.1)
        if proc.poll() is None and time.time() < deadline:
            start = len(text())
            proc.send_signal(signal.SIGINT)
            at = wait_for(MAIN_PROMPT, start)
            if action == "save":
                answer("7")
                at = wait_for("To cancel, type 'none'.", at)
                answer(sys.argv[4])
                wait_for("Saved the Kelvo state to", at)
                at = wait_for(MAIN_PROMPT, at)
                answer("14")
            else:
                eject(answer, wait_for, text, at, start)
        code = proc.wait(timeout=max(10, deadline - time.time()))
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        print(e)
        proc.kill()
        proc.wait()
        code = 99
    run.finish()
    with open(os.path.join(work, "stdout.txt"), "w") as f:
        f.write(text())
    sys.exit(code)


if __name__ == "__main__":
    main()
