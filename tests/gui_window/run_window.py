#!/usr/bin/env python3
"""The desktop window ("display_library: win32") as a user sees it, on a virtual X
display (Xvfb), driven with xdotool and photographed with ImageMagick's import.

  no_display  without DISPLAY and WAYLAND_DISPLAY both programs end with one line saying so
  vbe         the VBE test ROM's 1024 x 768 x 32 screen shows in the window exactly as the
              snapshot button's snapshot.bmp has it; the header bar and status strip are
              there; closing the window ends the run
  restored_status  a machine (a guest that spins) saved by the state saver and restored in
              a new run: the restored window's status strip shows the speed and the
              keyboard's items
  shell_iso   makes the CD of the Linux guest that starts a shell on its console
  shell       SeaBIOS, GRUB and Linux from that CD: the window's text screen equals the
              snapshot button's snapshot.txt drawn with the VGA BIOS's own font, and
              keys typed into the window run a command whose output reaches the serial
              line; the copy button puts the same text on the X clipboard, and the
              paste button types a line from the X clipboard into the shell with the
              shipped US keymap

  run_window.py --case CASE --kelvo PROG --kelvodbg PROG --closer PROG --clipboard PROG --rom ROM
                --firmware DIR --maker make-guest-iso.sh --images DIR --saver PROG --spinner ROM --work DIR
A case that cannot run here (no xvfb-run, xdotool or import, no guest images) prints
SKIP and exits with status 77. The script starts its own Xvfb through xvfb-run."""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import time

HEADER, STATUS = 32, 18  # the header bar above the guest's screen, the status strip below
SKIP_CODE = 77


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP_CODE)


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def need_tools():
    for tool in ("xvfb-run", "xdotool", "import"):
        if not shutil.which(tool):
            skip(tool + " is not installed")


def under_xvfb():
    """Runs this script again under its own virtual display, unless it already is."""
    if os.environ.get("KV_WINDOW_XVFB") == "1":
        return
    need_tools()
    env = dict(os.environ, KV_WINDOW_XVFB="1")
    env.pop("WAYLAND_DISPLAY", None)
    run = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1920x1200x24", sys.executable] + sys.argv, env=env)
    sys.exit(run.returncode)


class Machine:
    """A whole machine with its window, in a folder of its own."""

    def __init__(self, prog, work, config, args=("-q", "-f", "window.rc"), before=None):
        """`before` runs in the folder once the configuration is written, before the run."""
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        self.work = work
        with open(os.path.join(work, "window.rc"), "w") as f:
            f.write(config + "display_library: win32\nconfig_interface: textconfig\nlog: kelvo.log\n")
        if before:
            before(work)
        self.err = open(os.path.join(work, "err.txt"), "wb")
        self.proc = subprocess.Popen([prog] + list(args), cwd=work, stdin=subprocess.DEVNULL,
                                     stdout=self.err, stderr=self.err)
        self.window = self.find_window()
        self.x, self.y, self.width, self.height = self.geometry()

    def file(self, name):
        return os.path.join(self.work, name)

    def log(self):
        return read(self.file("kelvo.log"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.err.close()

    def find_window(self):
        end = time.time() + 60
        while time.time() < end:
            if self.proc.poll() is not None:
                fail("the program ended before its window showed:\n" + read(self.file("err.txt"))[-3000:])
            # The title is a UTF-8 property, which xdotool's name search does not read: the
            # window is the one of this process.
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                                   capture_output=True, text=True)
            ids = found.stdout.split()
            if ids:
                return ids[0]
            time.sleep(0.2)
        # What tells a window that never came from one the search did not see: the
        # program's own messages, and its windows that are not (yet) viewable.
        hidden = subprocess.run(["xdotool", "search", "--pid", str(self.proc.pid)], capture_output=True, text=True)
        fail("no window of the program on %s (not viewable: %s):\n%s\n%s" %
             (os.environ.get("DISPLAY"), hidden.stdout.split() or "none", read(self.file("err.txt"))[-2000:],
              self.log()[-3000:]))

    def geometry(self):
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", self.window], capture_output=True,
                             text=True).stdout
        g = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def wait_for_size(self, width, height, timeout=60):
        end = time.time() + timeout
        while (self.width, self.height) != (width, height):
            if time.time() > end or self.proc.poll() is not None:
                fail("the window is %dx%d, not %dx%d:\n%s" % (self.width, self.height, width, height,
                                                               self.log()[-3000:]))
            time.sleep(0.2)
            self.x, self.y, self.width, self.height = self.geometry()

    def screenshot(self):
        """The window's pixels as rows of (r, g, b) byte triples."""
        path = self.file("screen.rgb")
        subprocess.run(["import", "-silent", "-window", self.window, "-depth", "8", "rgb:" + path], check=True,
                       timeout=60)
        with open(path, "rb") as f:
            data = f.read()
        if len(data) != self.width * self.height * 3:
            fail("the screenshot has %d bytes for %dx%d" % (len(data), self.width, self.height))
        return [data[r * self.width * 3:(r + 1) * self.width * 3] for r in range(self.height)]

    def click(self, x, y):
        subprocess.run(["xdotool", "mousemove", str(self.x + x), str(self.y + y), "click", "1"], check=True)

    def type(self, text):
        subprocess.run(["xdotool", "mousemove", str(self.x + self.width // 2), str(self.y + self.height // 2)],
                       check=True)
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], check=True)
        subprocess.run(["xdotool", "type", "--delay", "60", text], check=True)
        subprocess.run(["xdotool", "key", "--delay", "60", "Return"], check=True)

    def snapshot(self, name):
        """Presses the snapshot button (fifth from the right edge) and reads its file."""
        path = self.file(name)
        if os.path.exists(path):
            os.remove(path)
        self.click(self.width - 5 * 32 + 10, 10)
        end = time.time() + 30
        while time.time() < end:
            if os.path.exists(path) and os.path.getsize(path):
                time.sleep(0.3)  # written in one go, closed at once
                with open(path, "rb") as f:
                    return f.read()
            time.sleep(0.1)
        fail("the snapshot button wrote no %s:\n%s" % (name, self.log()[-3000:]))

    def close(self, closer):
        """Closes the window as a window manager's close button does; the run ends."""
        subprocess.run([closer, self.window], check=True)
        try:
            code = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fail("the run did not end when its window was closed")
        if code != 0:
            fail("the run ended with status %d:\n%s" % (code, read(self.file("err.txt"))[-3000:]))
        if "Window closed, exiting!" not in self.log():
            fail("the log does not say why the run ended:\n" + self.log()[-2000:])


def check_frame(rows, width, guest_height):
    """The header bar (white with black pictures) and the status strip are drawn."""
    bar = rows[:HEADER]
    white = sum(row.count(b"\xff\xff\xff") for row in bar)
    if not (white and any(b"\x00\x00\x00" in row for row in bar)):
        fail("no header bar above the guest's screen")
    strip = rows[HEADER + guest_height:]
    if len(strip) != STATUS or not any(b"\xd4\xd0\xc8" in row for row in strip):
        fail("no status strip below the guest's screen")


def case_no_display(a):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    for prog in (a.kelvo, a.kelvodbg):
        work = os.path.join(a.work, "no_display_" + os.path.basename(prog))
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        with open(os.path.join(work, "t.rc"), "w") as f:
            f.write("romimage: file=%s\nmegs: 16\ndisplay_library: win32\n" % a.rom)
        run = subprocess.run([prog, "-q", "-f", "t.rc"], cwd=work, env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=60)
        out = run.stdout + run.stderr
        line = "display library 'win32' cannot open its window: no window system: " \
               "neither DISPLAY nor WAYLAND_DISPLAY is set"
        if run.returncode == 0 or line not in out:
            fail("%s: status %d without the message:\n%s" % (prog, run.returncode, out[-2000:]))


def vbe_config(a):
    return ("romimage: file=%s, address=0xf0000\nmegs: 32\nvgaromimage: file=%s/vgabios-stdvga.bin\n"
            "vga: extension=vbe\npci: enabled=1, chipset=i440fx, slot1=pcivga\n" % (a.rom, a.firmware))


def case_vbe(a):
    under_xvfb()
    m = Machine(a.kelvo, os.path.join(a.work, "vbe"), vbe_config(a))
    try:
        m.wait_for_size(1024, HEADER + 768 + STATUS)
        # The guest fills its screen from the top and then halts: until it has, a
        # snapshot and the window may each hold a different part of it.
        end = time.time() + 60
        while True:
            bmp = m.snapshot("snapshot.bmp")
            width, height = struct.unpack_from("<ii", bmp, 18)
            bpp = struct.unpack_from("<H", bmp, 28)[0]
            if (width, height, bpp) != (1024, 768, 24):
                fail("snapshot.bmp is %dx%dx%d" % (width, height, bpp))
            offset = struct.unpack_from("<I", bmp, 10)[0]
            # The guest's screen as the BMP has it: lines bottom-up, pixels blue, green, red.
            expected = []
            for line in range(height):
                at = offset + (height - 1 - line) * width * 3
                bgr = bmp[at:at + width * 3]
                rgb = bytearray(len(bgr))
                rgb[0::3], rgb[1::3], rgb[2::3] = bgr[2::3], bgr[1::3], bgr[0::3]
                expected.append(bytes(rgb))
            time.sleep(0.5)  # what the snapshot's redraw drew reaches the window
            rows = m.screenshot()
            shown = rows[HEADER:HEADER + height]
            if shown == expected and expected[-1] != bytes(width * 3):
                break
            if time.time() > end:
                bad = next((i for i in range(height) if shown[i] != expected[i]), height - 1)
                fail("the window's guest screen differs from snapshot.bmp from line %d on" % bad)
        check_frame(rows, width, height)
        m.close(a.closer)
    finally:
        m.stop()


# The strip's cells (gui/win32_draw.cc): the speed after the hint, then 40 pixels an item.
SPEED_CELL, FIRST_ITEM, ITEM_WIDTH = (210, 300), 300, 40
STRIP_INK, STRIP_GREY = b"\x00\x00\x00", b"\x80\x80\x80"


def cell_has(row, left, right, ink):
    """Whether a strip row shows `ink` inside a cell (its left edge is a grey line)."""
    return any(row[x * 3:x * 3 + 3] == ink for x in range(left + 1, right))


def case_restored_status(a):
    under_xvfb()

    def save(work):
        saved = subprocess.run([a.saver, "state", "1000", "-q", "-f", "window.rc"], cwd=work,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        if saved.returncode != 0 or not os.path.exists(os.path.join(work, "state", "config")):
            fail("the machine was not saved (%d):\n%s" % (saved.returncode, saved.stderr[-3000:]))

    m = Machine(a.kelvo, os.path.join(a.work, "restored_status"), "romimage: file=%s, address=0xf0000\nmegs: 16\n"
                % a.spinner, ("-q", "-r", "state"), save)
    try:
        # The speed comes once a second; the keyboard's NUM, CAPS and SCRL are the first
        # items, shown unlit (grey). The strip is the window's bottom, whichever mode the
        # restored adapter shows.
        end = time.time() + 60
        while True:
            m.x, m.y, m.width, m.height = m.geometry()
            strip = m.screenshot()[-STATUS:]
            speed = any(cell_has(row, *SPEED_CELL, STRIP_INK) for row in strip)
            items = [any(cell_has(row, FIRST_ITEM + i * ITEM_WIDTH, FIRST_ITEM + (i + 1) * ITEM_WIDTH, STRIP_GREY)
                         for row in strip) for i in range(3)]
            if speed and all(items):
                break
            if time.time() > end:
                fail("the restored window's status strip lacks %s:\n%s" %
                     ("the speed" if not speed else "item %d" % items.index(False), m.log()[-2000:]))
            time.sleep(0.5)
        m.close(a.closer)
    finally:
        m.stop()


def iso_path(a):
    return os.path.join(a.work, "shell.iso")


def case_shell_iso(a):
    if not os.path.exists(os.path.join(a.images, "linux-i386", "vmlinuz")) or not os.path.exists(a.maker):
        skip("no guest images or no CD maker")
    iso = iso_path(a)
    if os.path.exists(iso):
        return
    os.makedirs(a.work, exist_ok=True)
    made = subprocess.run(["bash", a.maker, "--append", "kelvo.shell", a.images, iso + ".part"],
                          capture_output=True, text=True)
    if made.returncode != 0:
        fail("the CD maker failed:\n" + made.stdout + made.stderr)
    os.rename(iso + ".part", iso)


def vga_font(path):
    """The 8 x 16 font of the VGA BIOS: 256 glyphs of 16 rows, found by its 'A'."""
    with open(path, "rb") as f:
        rom = f.read()
    glyph_a = bytes([0x00, 0x00, 0x10, 0x38, 0x6C, 0xC6, 0xC6, 0xFE, 0xC6, 0xC6, 0xC6, 0xC6, 0x00, 0x00, 0x00, 0x00])
    at = rom.find(glyph_a)
    while at >= 0:
        start = at - 0x41 * 16
        # The full block (0xDB) is solid and character 0 is blank in the standard font.
        if start >= 0 and rom[start:start + 16] == bytes(16) and rom[start + 0xDB * 16:start + 0xDC * 16] == b"\xff" * 16:
            return rom[start:start + 4096]
        at = rom.find(glyph_a, at + 1)
    fail("no 8 x 16 font in " + path)


def case_shell(a):
    under_xvfb()
    iso = iso_path(a)
    if not os.path.exists(iso):
        skip("the shell CD was not made")
    m = Machine(a.kelvo, os.path.join(a.work, "shell"),
                "romimage: file=%s/bios.bin\nvgaromimage: file=%s/vgabios-stdvga.bin\nmegs: 128\n"
                "vga: extension=vbe\npci: enabled=1, chipset=i440fx, slot1=pcivga\ncpu: ips=75000000\n"
                "com1: enabled=1, mode=file, dev=com1.out\n"
                "ata0-slave: type=cdrom, path=%s, status=inserted\nboot: cdrom\n"
                "keyboard: keymap=$KVSHARE/keymaps/x11-pc-us.map\n" % (a.firmware, a.firmware, iso))
    try:
        end = time.time() + 600
        while "KELVO-SHELL" not in read(m.file("com1.out")):
            if time.time() > end or m.proc.poll() is not None:
                fail("the guest's shell did not start:\n" + read(m.file("com1.out"))[-3000:])
            time.sleep(1)
        m.wait_for_size(720, HEADER + 400 + STATUS)
        time.sleep(2)  # the shell's prompt

        # The text screen, drawn from snapshot.txt with the VGA BIOS's font, against the
        # window: 9-dot cells, the light grey of the console on black. The row with the
        # prompt holds the blinking cursor and is left out.
        font = vga_font(os.path.join(a.firmware, "vgabios-stdvga.bin"))
        for attempt in range(5):
            before = m.screenshot()
            text = m.snapshot("snapshot.txt").decode("latin-1").split("\r\n")[:25]
            rows = m.screenshot()
            prompt = max(i for i, line in enumerate(text) if line.strip())
            cursor = range(HEADER + prompt * 16, HEADER + prompt * 16 + 16)
            if all(before[y] == rows[y] for y in range(len(rows)) if y not in cursor):
                break
        else:
            fail("the screen did not keep still")
        check_frame(rows, 720, 400)
        ink = None
        compared = 0
        for r, line in enumerate(text):
            if r == prompt:
                continue
            line = line.ljust(80)
            for scan in range(16):
                y = HEADER + r * 16 + scan
                got = rows[y]
                want = bytearray()
                for ch in line:
                    bits = font[ord(ch) * 16 + scan]
                    for col in range(9):
                        want.append(1 if col < 8 and bits & (0x80 >> col) else 0)
                for x, on in enumerate(want):
                    pixel = got[x * 3:x * 3 + 3]
                    if on:
                        ink = ink or pixel
                        ok = pixel == ink and pixel != b"\x00\x00\x00"
                    else:
                        ok = pixel == b"\x00\x00\x00"
                    if not ok:
                        fail("row %d (%r), scan line %d, column %d: pixel %s" % (r, line.rstrip(), scan, x,
                                                                                 pixel.hex()))
                compared += 1
        if compared < 16 * 10 or ink is None:
            fail("too little text on the screen to compare:\n" + "\n".join(text))

        # The copy button: the text screen, as the snapshot has it, for other programs.
        m.click(m.width - 7 * 32 + 10, 10)
        end = time.time() + 30
        while True:
            got = subprocess.run([a.clipboard], capture_output=True, timeout=30)
            if got.returncode == 0 and got.stdout.decode("latin-1").split("\r\n")[:25] == text:
                break
            if time.time() > end:
                fail("the clipboard holds %r, not the text screen" % got.stdout[-500:])
            time.sleep(0.5)

        m.type("echo KV-WIN-$((6*7)) > /dev/ttyS0")
        end = time.time() + 120
        # Only the command's output reaches the serial line (the typed text echoes on the
        # screen), though a kernel message may share its line.
        while "KV-WIN-42" not in read(m.file("com1.out")):
            if time.time() > end or m.proc.poll() is not None:
                fail("the typed command did not run:\n" + read(m.file("com1.out"))[-2000:])
            time.sleep(0.5)

        # The paste button (sixth from the right edge): another program's clipboard text,
        # shifted characters and the line end included, typed as key strokes.
        owner = subprocess.Popen([a.clipboard, "--offer", "echo KV-PASTE-$((7*6)) > /dev/ttyS0\n"],
                                 stdout=subprocess.PIPE, text=True)
        try:
            if owner.stdout.readline().strip() != "ready":
                fail("the clipboard could not be taken for the paste")
            m.click(m.width - 6 * 32 + 10, 10)
            end = time.time() + 120
            while "KV-PASTE-42" not in read(m.file("com1.out")):
                if time.time() > end or m.proc.poll() is not None:
                    fail("the pasted line did not run:\n" + read(m.file("com1.out"))[-2000:] +
                         "\n" + m.log()[-2000:])
                time.sleep(0.5)
        finally:
            owner.kill()
            owner.wait()
        m.close(a.closer)
    finally:
        m.stop()


def main():
    p = argparse.ArgumentParser()
    for opt in ("--case", "--kelvo", "--kelvodbg", "--closer", "--clipboard", "--rom", "--firmware", "--maker", "--images",
                "--saver", "--spinner", "--work"):
        p.add_argument(opt, default="")
    a = p.parse_args()
    cases = {"no_display": case_no_display, "vbe": case_vbe, "restored_status": case_restored_status,
             "shell_iso": case_shell_iso, "shell": case_shell}
    if a.case not in cases:
        fail("unknown case " + a.case)
    cases[a.case](a)
    print("PASS")


if __name__ == "__main__":
    main()
