#!/usr/bin/env python3
"""The guest's clocks while the machine stands still: Debian's Linux prints its uptime and
its CMOS clock (/sys/class/rtc/rtc0/since_epoch), sleeps 10 s and prints them again.
During the sleep a user at the console stops the machine with Ctrl-C and stays in the
run-time menu (saving the state there with --save), or, in kelvodbg with --debugger, at
the debugger's prompt, then continues. The guest must show that its clocks held: its
uptime and its CMOS clock went on by the sleep, not by the stay; on a clock that follows
the host (or is paced by it) the sleep took its length of the host's time besides the
stay; and its watchdog saw no soft lockup.

With --restore SECONDS the state is saved in the menu and the run ends; SECONDS later
the state is restored, and the guest's CMOS clock must show the host's time again while
its uptime goes on from the saved state.

  run_guest_pause.py --prog kelvo|kelvodbg --images DIR --iso-maker make-guest-iso.sh
                     --clock "clock: sync=..." [--stay SECONDS] [--save | --debugger]
                     [--restore SECONDS] --work DIR"""
import argparse
import atexit
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.dont_write_bytecode = True  # nothing is written beside the sources
from console_run import ConsoleRun  # noqa: E402
from guest_test import fail, linux_cd  # noqa: E402

SLEEP = 10
MAIN_PROMPT = "Please choose one:  [13] "
DEBUGGER_PROMPT = "<kelvo:"
GUEST_RUN = """#!/bin/sh
clocks() { echo "KELVO-CLOCKS $1 $(cut -d' ' -f1 /proc/uptime) $(cat /sys/class/rtc/rtc0/since_epoch)"; }
clocks 0
echo KELVO-STAND-STILL
sleep %d
clocks 1
dmesg | grep -q "soft lockup" && echo KELVO-SOFT-LOCKUP
echo KELVO-CLOCKS-DONE
""" % SLEEP
# The uptime shows hundredths, the CMOS clock whole seconds; the commands between the
# prints take a little of the guest's time.
SLACK = 1.5


class Machine(ConsoleRun):
    """kelvo on a configuration, its console answered as a user would; the serial line
    goes to com1.out, each of its lines stamped with the host's time as it arrives."""

    def __init__(self, args, work):
        super().__init__(args, work)
        self.work = work
        self.lines = []  # (host time, line) of the serial line
        self.serial_at = 0
        # A run that fails leaves no machine behind.
        atexit.register(lambda: self.proc.poll() is None and self.proc.kill())

    def poll_serial(self):
        try:
            with open(os.path.join(self.work, "com1.out"), "rb") as f:
                f.seek(self.serial_at)
                data = f.read()
        except FileNotFoundError:
            return
        now = time.time()
        end = data.rfind(b"\n") + 1
        self.serial_at += end
        for line in data[:end].decode("latin-1").splitlines():
            self.lines.append((now, line.rstrip("\r")))

    def wait_serial(self, marker, deadline):
        while time.time() < deadline:
            self.poll_serial()
            for stamp, line in self.lines:
                if line.startswith(marker):
                    return stamp, line
            if self.proc.poll() is not None:
                self.poll_serial()
                break
            time.sleep(0.02)
        fail("the guest did not print %r:\n%s" % (marker, "\n".join(l for _, l in self.lines[-40:])))

    def wait_console(self, what, start, timeout=120):
        try:
            return self.wait_for(what, start, timeout)
        except RuntimeError as e:
            fail(str(e))

    def prompt(self):
        """kelvodbg: Ctrl-C stops the guest at the debugger's prompt."""
        start = len(self.text())
        self.proc.send_signal(signal.SIGINT)
        self.wait_console(DEBUGGER_PROMPT, start)

    def menu(self, save_to=None):
        """Ctrl-C: the run-time menu, with a state save when asked."""
        start = len(self.text())
        self.proc.send_signal(signal.SIGINT)
        at = self.wait_console(MAIN_PROMPT, start)
        if save_to:
            self.answer("7")
            at = self.wait_console("To cancel, type 'none'.", at)
            self.answer(save_to)
            at = self.wait_console("the Kelvo state", at, timeout=300)
            if "Saved the Kelvo state" not in self.text()[at - 40:at]:
                fail("the state could not be saved:\n%s" % self.text()[-3000:])
            at = self.wait_console(MAIN_PROMPT, at)
        return at

    def finish(self, deadline):
        try:
            code = self.proc.wait(timeout=max(10, deadline - time.time()))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            fail("the run did not end")
        self._reader.join(10)
        self.poll_serial()
        return code


def clocks(line):
    m = re.match(r"KELVO-CLOCKS \d ([0-9.]+) (\d+)$", line)
    if not m:
        fail("the guest's clocks line is %r" % line)
    return float(m.group(1)), int(m.group(2))


def main():
    p = argparse.ArgumentParser()
    for opt in ("--prog", "--images", "--iso-maker", "--work", "--clock"):
        p.add_argument(opt, default="")
    p.add_argument("--stay", type=float, default=30)
    p.add_argument("--save", action="store_true")
    p.add_argument("--debugger", action="store_true")
    p.add_argument("--restore", type=float, default=0)
    a = p.parse_args()
    a.prog, a.images, a.work = (os.path.abspath(x) for x in (a.prog, a.images, a.work))
    iso, fw = linux_cd(a.images, a.iso_maker, a.work, "clocks", GUEST_RUN)
    with open(os.path.join(a.work, "clocks.rc"), "w") as rc:
        rc.write("romimage: file=%s/bios.bin\nvgaromimage: file=%s/vgabios-stdvga.bin\n" % (fw, fw))
        rc.write("megs: 128\nvga: extension=vbe\npci: enabled=1, chipset=i440fx, slot1=pcivga\n")
        rc.write("display_library: nogui\ninfo: action=ignore\ncpu: ips=75000000\n%s\n" % a.clock)
        rc.write("ata0-slave: type=cdrom, path=%s, status=inserted\nboot: cdrom\n" % iso)
        rc.write("com1: enabled=1, mode=file, dev=com1.out\n")
    deadline = time.time() + 900
    m = Machine([a.prog, "-q", "-f", "clocks.rc", "-log", "log.txt"], a.work)
    if a.debugger:
        m.wait_console(DEBUGGER_PROMPT, 0)
        m.answer("c")
    host0, line = m.wait_serial("KELVO-CLOCKS 0", deadline)
    before = clocks(line)
    m.wait_serial("KELVO-STAND-STILL", deadline)
    stopped = time.time()
    state = os.path.join(a.work, "state")
    os.makedirs(state)
    if a.debugger:
        m.prompt()
    else:
        m.menu(state if a.save or a.restore else None)
    if a.restore:
        m.answer("14")
        code = m.finish(deadline)
        if not os.path.exists(os.path.join(state, "config")):
            fail("no state was saved (exit %d):\n%s" % (code, m.text()[-3000:]))
        time.sleep(a.restore)
        os.rename(os.path.join(a.work, "com1.out"), os.path.join(a.work, "com1-saved.out"))
        m = Machine([a.prog, "-q", "-r", "state", "-log", "log-restored.txt"], a.work)
    else:
        left = stopped + a.stay - time.time()
        if left > 0:
            time.sleep(left)
        m.answer("c" if a.debugger else "13")
        if a.debugger:
            m.proc.stdin.close()  # no more commands: the power-off ends the run
    went_on = time.time()
    host1, line = m.wait_serial("KELVO-CLOCKS 1", deadline)
    after = clocks(line)
    m.wait_serial("KELVO-CLOCKS-DONE", deadline)
    code = m.finish(deadline)
    uptime, rtc = after[0] - before[0], after[1] - before[1]
    print("stood still %.1f s; the guest's uptime went on %.2f s, its CMOS clock %d s" %
          (went_on - stopped, uptime, rtc))
    if any(l == "KELVO-SOFT-LOCKUP" for _, l in m.lines):
        fail("the guest's watchdog saw a soft lockup")
    if abs(uptime - SLEEP) > SLACK:
        fail("the guest's uptime went on %.2f s over a sleep of %d s" % (uptime, SLEEP))
    if a.restore:
        # The CMOS clock of the restored machine is the host's again.
        offset = after[1] - host1
        print("the restored guest's CMOS clock is %+.2f s off the host's" % offset)
        if abs(offset) > 2:
            fail("the restored guest's CMOS clock is %+.2f s off the host's" % offset)
    else:
        if abs(rtc - uptime) > SLACK:
            fail("the guest's CMOS clock went on %d s while its uptime went on %.2f s" % (rtc, uptime))
        if "sync=none" not in a.clock:
            ran = (host1 - host0) - (went_on - stopped)
            print("the sleep took %.2f s of the host's time besides the stay" % ran)
            if abs(ran - uptime) > SLACK + 0.5:
                fail("the guest's %.2f s took %.2f s of the host's time besides the stay" % (uptime, ran))
    if code != 0:
        fail("the run ended with %d:\n%s" % (code, m.text()[-3000:]))


if __name__ == "__main__":
    main()
