#!/usr/bin/env python3
"""The guest's time against the host's: Debian's Linux, on the clock setting that the Linux
CD ships with, prints its date, sleeps and prints it again. Each line is stamped with the
host's time as it arrives on the serial line: the guest's date must be the host's (to the
second it shows, and the RTC's second it started from) at both prints, and the sleep
must take its length of the host's time.

  run_guest_time.py --prog kelvo|kelvodbg --images DIR --iso-maker make-guest-iso.sh
                    --shipped-rc tools/linux-cd.rc [--arch i386|amd64] [--model NAME]
                    [--sleep SECONDS] --work DIR"""
import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.dont_write_bytecode = True  # nothing is written beside the sources
from guest_test import fail, linux_cd  # noqa: E402

# The date's second is truncated, and the clock it was set from shows whole seconds too.
DATE_SLACK = 2.0
SLEEP_SLACK = 1.0


def main():
    p = argparse.ArgumentParser()
    for opt in ("--prog", "--images", "--iso-maker", "--shipped-rc", "--work", "--model"):
        p.add_argument(opt, default="")
    p.add_argument("--arch", default="i386")
    p.add_argument("--sleep", type=int, default=10)
    a = p.parse_args()
    script = "#!/bin/sh\necho \"KELVO-TIME 0 $(date +%%s)\"\nsleep %d\necho \"KELVO-TIME 1 $(date +%%s)\"\n" % a.sleep
    iso, fw = linux_cd(a.images, a.iso_maker, a.work, "time", script, a.arch)
    shipped = [l for l in open(a.shipped_rc).read().splitlines() if l.startswith(("clock:", "cpu:"))]
    if a.model:
        shipped = [l.replace("cpu: ", "cpu: model=%s, " % a.model, 1) if l.startswith("cpu:") else l
                   for l in shipped]
    with open(os.path.join(a.work, "time.rc"), "w") as rc:
        rc.write("romimage: file=%s/bios.bin\nvgaromimage: file=%s/vgabios-stdvga.bin\n" % (fw, fw))
        rc.write("megs: 128\nvga: extension=vbe\npci: enabled=1, chipset=i440fx, slot1=pcivga\n")
        rc.write("display_library: nogui\ninfo: action=ignore\n" + "\n".join(shipped) + "\n")
        rc.write("ata0-slave: type=cdrom, path=%s, status=inserted\nboot: cdrom\n" % iso)
        rc.write("com1: enabled=1, mode=file, dev=/dev/stdout\n")
    proc = subprocess.Popen([a.prog, "-q", "-f", "time.rc", "-log", "log.txt"], cwd=a.work,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = {}
    console = []
    deadline = time.time() + 900
    for raw in proc.stdout:
        now = time.time()
        line = raw.decode("latin-1").rstrip("\r\n")
        console.append(line)
        m = re.match(r"KELVO-TIME (\d) (\d+)$", line)
        if m:
            seen[int(m.group(1))] = (int(m.group(2)), now)
        if time.time() > deadline:
            proc.kill()
            break
    proc.wait()
    if len(seen) != 2:
        fail("the guest did not print both dates:\n" + "\n".join(console[-40:]))
    for k in (0, 1):
        guest, host = seen[k]
        print("print %d: guest %d, host %.2f (%+.2f s)" % (k, guest, host, guest - host))
        if abs(guest - host) > DATE_SLACK:
            fail("the guest's date is %+.2f s off the host's at print %d" % (guest - host, k))
    took = seen[1][1] - seen[0][1]
    print("sleep %d took %.2f s of the host's time" % (a.sleep, took))
    if abs(took - a.sleep) > SLEEP_SLACK:
        fail("the guest's sleep %d took %.2f s of the host's time" % (a.sleep, took))


if __name__ == "__main__":
    main()
