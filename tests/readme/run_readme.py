#!/usr/bin/env python3
"""Runs the commands of the README as a reader would.

  run_readme.py --source TOP --build BUILD --work FOLDER

Each line of a ```sh block is one command: it runs with bash in FOLDER, which holds a
link to every entry of the checkout's top and `build` linked to BUILD, and must end with
status 0 within ten minutes; the one that boots the shell CD must show the guest's
prompt, and end with status 0 when told to (SIGTERM). The lines of ```shell blocks are
checked with `bash -n`, and every tools/ script they name must be there. The README stays under 1,500 words."""
import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def blocks(text):
    """(info string, lines) of every fenced block."""
    found = []
    for m in re.finditer(r"^```([^\n]*)\n(.*?)^```", text, re.M | re.S):
        found.append((m.group(1).strip(), m.group(2).splitlines()))
    return found


def reach_shell(command, work):
    """A line that boots the shell CD runs until someone ends it: the guest's prompt must
    come (read on a serial port the test adds to the line, since the window is not
    watched), and the SIGTERM that then ends the run must end it with status 0."""
    watched = command + " 'com1: enabled=1, mode=file, dev=/dev/stdout'"
    run = subprocess.Popen(["bash", "-c", "exec " + watched], cwd=work, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = b""
    deadline = time.monotonic() + 300
    prompt = re.compile(rb"KELVO-SHELL.*\n.*[#$] $", re.S)
    while time.monotonic() < deadline and not prompt.search(seen):
        ready, _, _ = select.select([run.stdout], [], [], 5)
        if ready:
            chunk = os.read(run.stdout.fileno(), 65536)
            if not chunk:
                break
            seen += chunk
    if not prompt.search(seen):
        run.kill()
        run.wait()
        fail("the shell CD gave no prompt within five minutes: %s\n%s" % (command, seen[-4000:].decode("latin-1")))
    run.send_signal(signal.SIGTERM)
    try:
        code = run.wait(timeout=120)
    except subprocess.TimeoutExpired:
        run.kill()
        fail("the shell CD's run did not end on SIGTERM: " + command)
    if code != 0:
        fail("the shell CD's run ended with status %d on SIGTERM: %s" % (code, command))
    print(seen[-600:].decode("latin-1"))


def main():
    p = argparse.ArgumentParser()
    for opt in ("--source", "--build", "--work"):
        p.add_argument(opt, required=True)
    a = p.parse_args()
    with open(os.path.join(a.source, "README.md")) as f:
        text = f.read()
    words = len(text.split())
    if words >= 1500:
        fail("the README has %d words; a user's manual this short keeps under 1,500" % words)
    if not os.path.exists(os.path.join(a.build, "guest-images", "SHA256SUMS")):
        print("SKIP: no guest images in %s/guest-images" % a.build)
        return 0

    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    for name in os.listdir(a.source):
        if name in (".git", "build") or name.startswith("build"):
            continue
        os.symlink(os.path.join(a.source, name), os.path.join(a.work, name))
    os.symlink(a.build, os.path.join(a.work, "build"))

    ran = 0
    for info, lines in blocks(text):
        commands = [line for line in lines if line.strip() and not line.lstrip().startswith("#")]
        if info == "shell":
            for command in commands:
                checked = subprocess.run(["bash", "-n", "-c", command], capture_output=True, text=True)
                if checked.returncode != 0:
                    fail("the README's command does not parse: %s\n%s" % (command, checked.stderr))
                for script in re.findall(r"(?:^|[\s;&|])((?:tools|\.ci)/[\w./-]+)", command):
                    if not os.access(os.path.join(a.source, script), os.R_OK):
                        fail("the README names %s, which is not in the tree" % script)
        elif info == "sh":
            for command in commands:
                print("$ " + command, flush=True)
                if "-shell.iso" in command:
                    reach_shell(command, a.work)
                    ran += 1
                    continue
                try:
                    run = subprocess.run(["bash", "-c", command], cwd=a.work, stdin=subprocess.DEVNULL,
                                         capture_output=True, timeout=600)
                except subprocess.TimeoutExpired:
                    fail("the README's command did not end within ten minutes: " + command)
                out = (run.stdout + run.stderr).decode("latin-1")
                if run.returncode != 0:
                    fail("the README's command ended with status %d: %s\n%s" % (run.returncode, command, out[-4000:]))
                print(out[-1500:])
                ran += 1
    if ran == 0:
        fail("the README marks no command to run (```sh blocks)")
    print("PASS: %d commands of the README ran" % ran)
    return 0


if __name__ == "__main__":
    sys.exit(main())
