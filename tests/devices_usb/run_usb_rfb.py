#!/usr/bin/env python3
"""Pointer and key events given through the RFB front end reach Debian's i386 Linux as
its USB HID drivers report them. The guest (probe CD with usbhid, hid-generic and evdev) runs
a small static program that prints the events of every /dev/input node; a viewer sends
PointerEvents and KeyEvents once the program is ready.

  mouse_keypad: a USB mouse and the keypad; a +300 move, which the mouse halves,
                reaches the guest as 127 first and the rest (23) after it, keypad 1 comes from the keypad's node and not
                from the PS/2 keyboard, a plain 'a' from the PS/2 keyboard.
  tablet:       the tablet's absolute range is 0..32767 and the screen's edges reach it.

  run_usb_rfb.py --case iso|mouse_keypad|tablet --prog kelvo --maker make-guest-iso.sh \
      --images DIR --work DIR --source DIR --rfb-client DIR
Without the guest images, the CD maker or gcc's 32-bit static C library it prints SKIP."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

HEADER = 32  # the header bar above the guest screen
XK_KP_1, XK_A = 0xFFB1, 0x0061


def skip(why):
    print("SKIP: " + why)
    sys.exit(0)


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def make_iso(a, iso):
    extra = os.path.join(a.work, "extra")
    shutil.rmtree(extra, ignore_errors=True)
    os.makedirs(extra)
    build = subprocess.run(["gcc", "-m32", "-static", "-O2", "-o", os.path.join(extra, "evdump"),
                            os.path.join(a.source, "guest", "evdump.c")], capture_output=True, text=True)
    if build.returncode != 0:
        skip("no 32-bit static C library for the guest program:\n" + build.stderr)
    shutil.copy(os.path.join(a.source, "guest", "run"), os.path.join(extra, "run"))
    os.chmod(os.path.join(extra, "run"), 0o755)
    made = subprocess.run(["bash", a.maker, "--probe", "--modules", "usbhid hid-generic evdev", "--extra", extra,
                           a.images, iso + ".part"], capture_output=True, text=True)
    if made.returncode != 0:
        fail("the CD maker failed:\n" + made.stdout + made.stderr)
    os.rename(iso + ".part", iso)


def events(console):
    """(node name, type, code, value) of each event line."""
    out = []
    for m in re.finditer(r"^KVEV event\d+ (.+) (\d+) (\d+) (-?\d+)\r?$", console, re.M):
        out.append((m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4))))
    return out


def main():
    p = argparse.ArgumentParser()
    for opt in ("--case", "--prog", "--maker", "--images", "--work", "--source", "--rfb-client"):
        p.add_argument(opt, default="")
    a = p.parse_args()
    if not os.path.exists(os.path.join(a.images, "linux-i386", "vmlinuz")) or not os.path.exists(a.maker):
        skip("no guest images or no CD maker")
    os.makedirs(a.work, exist_ok=True)
    iso = os.path.join(a.work, "usb-input.iso")
    if a.case == "iso":
        if not os.path.exists(iso):
            make_iso(a, iso)
        return
    if not os.path.exists(iso):
        fail(iso + " is missing: the iso case runs first")
    sys.path.insert(0, a.rfb_client)
    from rfb_client import FORMATS, Viewer  # noqa: E402

    work = os.path.join(a.work, a.case)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    ports = "port1=mouse, port2=keypad" if a.case == "mouse_keypad" else "port1=tablet"
    fw = os.path.join(a.images, "firmware")
    with open(os.path.join(work, "usb.rc"), "w") as rc:
        rc.write("romimage: file=%s/bios.bin\nvgaromimage: file=%s/vgabios-stdvga.bin\n" % (fw, fw))
        rc.write("megs: 128\nvga: extension=vbe\npci: enabled=1, chipset=i440fx, slot1=pcivga\n")
        # The viewer's pointer reaches the guest only with the mouse enabled.
        rc.write('display_library: rfb, options="timeout=60"\nlog: kelvo.log\nmouse: enabled=1\n')
        rc.write("com1: enabled=1, mode=file, dev=com1.out\ncpu: ips=75000000\n")
        rc.write("ata0-slave: type=cdrom, path=%s, status=inserted\nboot: cdrom\n" % iso)
        rc.write("usb_uhci: enabled=1, %s\n" % ports)
    err = open(os.path.join(work, "err.txt"), "wb")
    proc = subprocess.Popen([a.prog, "-q", "-f", "usb.rc"], cwd=work, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=err)
    try:
        port = None
        for _ in range(400):
            m = re.search(r"listening for connections on port (\d+)", read(os.path.join(work, "kelvo.log")))
            if m:
                port = int(m.group(1))
                break
            time.sleep(0.05)
        if not port:
            fail("the RFB server did not start:\n" + read(os.path.join(work, "kelvo.log"))[-3000:])
        v = Viewer(port, timeout=30)
        v.handshake()
        v.set_pixel_format(FORMATS[1])
        v.set_encodings([0])
        deadline = time.time() + 1200
        while "KVEV-READY" not in read(os.path.join(work, "com1.out")):
            if proc.poll() is not None or time.time() > deadline:
                fail("the guest program did not start (exit %s):\n%s" %
                     (proc.poll(), read(os.path.join(work, "com1.out"))[-5000:]))
            time.sleep(0.2)
        time.sleep(0.5)
        if a.case == "mouse_keypad":
            v.pointer(100, 200, 0)  # the first position only places the pointer
            v.pointer(400, 200, 0)  # +300 in X
            time.sleep(0.5)
            # A USB keyboard reports what is held when the guest polls it: the key stays
            # down for many of its polling intervals.
            v.key(XK_KP_1, True)
            time.sleep(0.5)
            v.key(XK_KP_1, False)
            time.sleep(0.5)
            v.tap(XK_A)
        else:
            # The far corner of the guest's 720x400 text screen, then the near one (the
            # tablet starts at 0, which the guest would not report as a change).
            v.pointer(300, 200, 0)
            v.pointer(v.width - 1, HEADER + 399, 0)
            time.sleep(0.3)
            v.pointer(0, HEADER, 0)
        try:
            proc.wait(timeout=600)
        except subprocess.TimeoutExpired:
            fail("the guest did not see the events:\n" + read(os.path.join(work, "com1.out"))[-5000:])
        v.close()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        err.close()
    console = read(os.path.join(work, "com1.out"))
    if "KVEV-DONE" not in console or proc.returncode != 0:
        fail("the guest program did not end (exit %d):\n%s" % (proc.returncode, console[-5000:]))
    got = events(console)
    print("\n".join(l for l in console.splitlines() if l.startswith("KVEV")))
    if a.case == "mouse_keypad":
        xs = [value for (name, t, code, value) in got if "USB Mouse" in name and t == 2 and code == 0]
        if not xs or xs[0] != 127 or sum(xs) != 150 or any(x > 127 for x in xs):
            fail("the mouse reported X moves %s, not 127 and then the rest of 150" % xs)
        kp1 = [name for (name, t, code, value) in got if t == 1 and code == 79]
        if not kp1 or any("Keypad" not in name for name in kp1):
            fail("keypad 1 came from %s, not the USB keypad alone" % kp1)
        a_key = [name for (name, t, code, value) in got if t == 1 and code == 30]
        if not a_key or any("USB" in name for name in a_key):
            fail("'a' came from %s, not the PS/2 keyboard" % a_key)
    else:
        m = re.search(r"^KVEV-ABS event\d+ x=(\d+)\.\.(\d+) y=(\d+)\.\.(\d+)", console, re.M)
        if not m or m.groups() != ("0", "32767", "0", "32767"):
            fail("the tablet's absolute range is %s" % (m.groups() if m else "missing"))
        xs = [value for (name, t, code, value) in got if "USB Tablet" in name and t == 3 and code == 0]
        ys = [value for (name, t, code, value) in got if "USB Tablet" in name and t == 3 and code == 1]
        if not xs or min(xs) != 0 or max(xs) < 32000 or not ys or max(ys) < 32000:
            fail("the tablet reported X %s and Y %s" % (xs, ys))


if __name__ == "__main__":
    main()
