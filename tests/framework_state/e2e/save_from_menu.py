"""Saves a running machine from the console's run-time menu as a user would (Ctrl-C,
"7", a folder) and checks what the console says:
  - a folder whose parent does not exist: the save fails and the console names why;
  - a folder that does not exist yet: it is made and the state saved into it.
Then quits from the menu. Ends with 0 when both hold.

    python3 save_from_menu.py KELVO ROM WORKDIR
"""

import os
import shutil
import signal
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from console_run import ConsoleRun  # noqa: E402

MAIN_PROMPT = "Please choose one:  [13] "
FOLDER_PROMPT = "To cancel, type 'none'. [none] "

# (folder typed, what the console answers, whether the folder holds a state after it)
CASES = [
    ("missing/below",
     "The Kelvo state could not be saved to 'missing/below': the folder 'missing/below' "
     "cannot be made: No such file or directory.", False),
    ("made", "Saved the Kelvo state to 'made'.", True),
]


def main():
    program, rom, work = sys.argv[1], sys.argv[2], sys.argv[3]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    with open(os.path.join(work, "guest.rc"), "w") as f:
        f.write('romimage: file="%s", address=0xf0000\nmegs: 16\ndisplay_library: nogui\n'
                "port_e9_hack: enabled=1\nlog: log.txt\n" % rom)
    run = ConsoleRun([program, "-q", "-f", "guest.rc"], work)
    proc, wait_for, answer = run.proc, run.wait_for, run.answer

    failures = []
    try:
        at = wait_for("spinning\n", 0)
        proc.send_signal(signal.SIGINT)
        at = wait_for(MAIN_PROMPT, at)
        for folder, said, saved in CASES:
            answer("7")
            at = wait_for(FOLDER_PROMPT, at)
            answer(folder)
            menu = wait_for(MAIN_PROMPT, at)
            shown = run.text()[at:menu]
            if said not in shown:
                failures.append("for %r the console said:\n%s" % (folder, shown))
            if os.path.exists(os.path.join(work, folder, "config")) != saved:
                failures.append("for %r the folder %s a state" % (folder, "lacks" if saved else "holds"))
            at = menu
        answer("14")
        proc.wait(timeout=60)
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        failures.append(str(e))
        proc.kill()
        proc.wait()
    run.finish()
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
