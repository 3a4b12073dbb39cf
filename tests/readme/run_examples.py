#!/usr/bin/env python3
"""Runs the configuration examples of the README and of docs/configuration.md in a
Debian Linux guest and checks that Linux finds every drive and card they name.

  run_examples.py --source TOP --build BUILD --work FOLDER --iso-maker make-guest-iso.sh

The examples are the README's ```text block of its configuration section, the lines of
configuration.md's language block, and every code span of its table of keywords that is
a whole line ("keyword: settings", no "..."). Each set is one machine: its image names
stand for Debian's images (the CD is the device probe's, with the ISA NE2000's module),
its serial port's file is where the guest's lines are read, and what it lacks to boot
(a CD, a boot order, a serial port, a display) is added. The debugger's lines run in
kelvodbg, the rest in kelvo; a machine with the desktop window runs on a virtual X
display (xvfb-run)."""
import argparse
import os
import re
import shutil
import subprocess
import sys

PROBE_MODULES = "ne:io=0x300,irq=3"
DEBUGGER_KEYWORDS = ("debugger_log", "magic_break")


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def readme_lines(text):
    section = text[text.index("## Configuration"):]
    block = re.search(r"^```text\n(.*?)^```", section, re.M | re.S)
    if not block:
        fail("the README's configuration section has no ```text block")
    return [l for l in block.group(1).splitlines() if l.strip()]


def docs_language_lines(text):
    block = re.search(r"## The language\n\n((?:    .*\n)+)", text)
    if not block:
        fail("configuration.md has no indented block under 'The language'")
    return [l[4:] for l in block.group(1).splitlines() if l.strip()]


def docs_table_lines(text):
    start = text.index("## The keywords by task")
    end = text.find("\n## ", start + 1)
    table = text[start:end if end >= 0 else text.index("<!-- Generated")]
    spans = re.findall(r"`([a-z0-9_-]+: [^`]*)`", table)
    return [s for s in spans if "..." not in s]


def keyword(line):
    return line.split(":", 1)[0].strip()


# What Linux shows for a line, as regular expressions on its serial output.
def expectations(line):
    k, rest = keyword(line), line.split(":", 1)[1] if ":" in line else ""
    found = []
    if re.match(r"ata\d-(master|slave)$", k):
        found.append(r"KELVO-BLK sr\d" if "type=cdrom" in rest else r"KELVO-BLK sd[a-z] sectors=")
    elif k == "floppya":
        found.append(r"KELVO-BLK fd0 sectors=")
    elif k == "ne2k":
        mac = re.search(r"mac=([0-9a-f:]+)", rest)
        found.append(r"KELVO-NET \S+ mac=%s driver=ne\b" % (mac.group(1) if mac else r"\S+"))
    elif k == "e1000":
        found.append(r"KELVO-NET \S+ mac=\S+ driver=e1000\b")
    elif k == "sb16":
        found.append(r"KELVO-SND .*Sound Blaster 16")
    elif k == "es1370":
        found.append(r"KELVO-SND .*(ES1370|AudioPCI)")
    elif k in ("usb_uhci", "usb_xhci"):
        if k == "usb_xhci":
            found.append(r"KELVO-PCI \S+ \S+ class=0c0330 driver=xhci_hcd")
        if "disk:" in rest:
            found.append(r"KELVO-USB \S+ \S+ KELVO USB HARDDRIVE")
        if "tablet" in rest:
            found.append(r"KELVO-USB \S+ \S+ USB Tablet")
    elif k == "pci" and "slot1=pcivga" in rest:
        found.append(r"KELVO-PCI \S+ 1234:1111 ")
    return found


class Machine:
    def __init__(self, name, lines, work, images, probe_iso):
        self.name, self.lines, self.images, self.probe_iso = name, list(lines), images, probe_iso
        self.folder = os.path.join(work, name)
        os.makedirs(self.folder)
        self.serial = None

    # The line with its files made real: a name of an image stands for one of Debian's.
    def localize(self, line):
        k = keyword(line)
        def image(name, source):
            target = os.path.join(self.folder, name)
            if not os.path.exists(target):
                shutil.copyfile(source, target)
        for m in re.finditer(r"path=([^,\s]+)", line):
            if "type=cdrom" in line:
                line = line.replace(m.group(0), "path=" + self.probe_iso)
            else:
                image(m.group(1), os.path.join(self.images, "linux-i386-hdd.img"))
        for m in re.finditer(r"disk:([^,\s]+)", line):
            image(m.group(1), os.path.join(self.images, "linux-i386-hdd.img"))
        if k in ("floppya", "floppyb"):
            m = re.search(r"(?:1_44|image)=([^,\s]+)", line)
            if m:
                image(m.group(1), os.path.join(self.images, "floppy-syslinux.img"))
        if k.startswith("com"):
            m = re.search(r'dev=("[^"]*"|[^,\s]+)', line)
            if m:
                self.serial = os.path.join(self.folder, m.group(1).strip('"'))
        if k == "#include" or line.startswith("#include"):
            name = line.split(None, 1)[1].strip()
            with open(os.path.join(self.folder, name), "w") as f:
                f.write("megs: 64\n")
        return line

    def config(self):
        lines = [self.localize(l) for l in self.lines]
        keys = {keyword(l) for l in self.lines}
        added = []
        if not any(re.match(r"ata\d-(master|slave)", k) and "type=cdrom" in l
                   for k, l in ((keyword(l), l) for l in self.lines)):
            added.append("ata1-master: type=cdrom, path=%s, status=inserted" % self.probe_iso)
        if "boot" not in keys:
            added.append("boot: cdrom")
        if self.serial is None:
            self.serial = os.path.join(self.folder, "serial.txt")
            added.append("com1: enabled=1, mode=file, dev=serial.txt")
        if "display_library" not in keys:
            added.append("display_library: nogui")
        if "megs" not in keys and "memory" not in keys:
            added.append("megs: 128")
        return added + lines

    def run(self, build):
        text = "\n".join(self.config()) + "\n"
        with open(os.path.join(self.folder, "machine.rc"), "w") as f:
            f.write(text)
        debugger = any(keyword(l) in DEBUGGER_KEYWORDS for l in self.lines)
        program = os.path.join(build, "kelvodbg" if debugger else "kelvo")
        command = [program, "-q", "-f", "machine.rc"]
        if debugger:
            with open(os.path.join(self.folder, "go.rc"), "w") as f:
                f.write("c\n")
            command += ["-rc", "go.rc"]
        window = "display_library: win32" in text or "config_interface: win32config" in text
        if window:
            if not shutil.which("xvfb-run"):
                print("SKIP: xvfb-run is not installed, and %s needs a desktop" % self.name)
                return "skip"
            command = ["xvfb-run", "-a", "-s", "-screen 0 1024x768x24"] + command
        try:
            run = subprocess.run(command, cwd=self.folder, stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=600)
        except subprocess.TimeoutExpired:
            fail("%s did not end within ten minutes:\n%s" % (self.name, text))
        out = (run.stdout + run.stderr).decode("latin-1")
        serial = ""
        if os.path.exists(self.serial):
            with open(self.serial, encoding="latin-1") as f:
                serial = f.read()
        problems = []
        if run.returncode != 0:
            problems.append("status %d" % run.returncode)
        if "KELVO-PROBE-DONE" not in serial:
            problems.append("the guest did not finish its probe")
        for line in self.lines:
            for pattern in expectations(line):
                if not re.search(pattern, serial):
                    problems.append("for '%s' Linux shows no /%s/" % (line, pattern))
        if problems:
            fail("%s: %s\nconfiguration:\n%s\nserial line:\n%s\nprogram:\n%s" %
                 (self.name, "; ".join(problems), text, serial[-6000:], out[-3000:]))
        print("PASS: %s (%d lines)" % (self.name, len(self.lines)))
        return "pass"


def main():
    p = argparse.ArgumentParser()
    for opt in ("--source", "--build", "--work", "--iso-maker"):
        p.add_argument(opt, required=True)
    a = p.parse_args()
    images = os.path.join(a.build, "guest-images")
    if not os.path.exists(os.path.join(images, "SHA256SUMS")):
        print("SKIP: no guest images in %s" % images)
        return 0
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    probe_iso = os.path.join(a.work, "probe.iso")
    made = subprocess.run(["bash", a.iso_maker, "--probe", "--modules", PROBE_MODULES, images, probe_iso],
                          capture_output=True, text=True)
    if made.returncode != 0:
        fail("the probe CD could not be made:\n" + made.stderr)

    with open(os.path.join(a.source, "README.md")) as f:
        readme = f.read()
    with open(os.path.join(a.source, "docs", "configuration.md")) as f:
        docs = f.read()
    table = docs_table_lines(docs)
    sets = [("readme", readme_lines(readme)), ("docs-language", docs_language_lines(docs)),
            ("docs-table", [l for l in table if keyword(l) not in DEBUGGER_KEYWORDS]),
            ("docs-debugger", [l for l in table if keyword(l) in DEBUGGER_KEYWORDS])]
    results = []
    for name, lines in sets:
        if not lines:
            fail("no example lines found for " + name)
        results.append(Machine(name, lines, a.work, images, probe_iso).run(a.build))
    if "skip" in results:
        return 0
    print("PASS: every example machine showed its drives and cards")
    return 0


if __name__ == "__main__":
    sys.exit(main())
