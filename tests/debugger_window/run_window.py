#!/usr/bin/env python3
"""kelvodbg's debugger window as a user meets it, on a virtual X display (Xvfb) with a
session bus for the desktop's accessibility interface (AT-SPI), through which the
script reads the panes' cells as a screen reader would; keys go in with xdotool and
ImageMagick's import takes the screenshots (kept in the work folder).

  window   the guest stops at a breakpoint set by the command file; the register pane
           shows the program's values, the disassembly pane lists the code from the
           breakpoint as the console's 'u' does, marks it as the current line and shows
           its longest mnemonic whole at the window's default size, the memory pane at
           0x7000 shows what the console's 'xp' does; F11 steps (EIP and the current line
           move on); a command typed into the window's command line prints its output in
           the output pane; dragging the data pane onto the register pane puts it first
           (data, registers, disassembly); a separator dragged to within four
           characters of the panes' edge, or off the panes, stays where it was, one
           dragged between moves there; a message box (a command too long for the
           history) keeps the window from taking keys until it is answered, while the
           command runs; closing the window ends the run.

  run_window.py --case window --kelvodbg PROG --rom ROM --closer PROG --work DIR
(the closer sends a window what a window manager's close button sends)
A case that cannot run here (no xvfb-run, xdotool, import, dbus-run-session or the
accessibility bindings) prints SKIP and exits with status 77."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

SKIP_CODE = 77
BREAK = 0xF0800
# The disassembly pane's text colours (red, green, blue).
CURRENT, BREAKPOINT, CURRENT_ON_BREAKPOINT = (0x00, 0x64, 0x00), (0x96, 0x00, 0x00), (0x00, 0x00, 0xC8)


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP_CODE)


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def machine_rc(rom, display):
    return (f'romimage: file="{rom}", address=0xf0000\nmegs: 32\n{display}\n'
            "port_e9_hack: enabled=1\nlog: log.txt\n")


def console_reference(args):
    """What the console debugger prints for the same stop: 'u' and 'xp' texts."""
    with open(os.path.join(args.work, "console.rc"), "w") as f:
        f.write(machine_rc(args.rom, "display_library: nogui"))
    out = subprocess.run([args.kelvodbg, "-q", "-f", "console.rc"], cwd=args.work, timeout=120,
                         input="lb 0xf0800\nc\nu /6\nxp /32bx 0x7000\nq\n", capture_output=True,
                         text=True).stdout
    listing = re.findall(r"^(?:<kelvo:\d+> )?([0-9a-f]{8}): \(\s*\): (.*?)\s*; ([0-9a-f]+)$", out, re.M)
    dump = []
    for line in re.findall(r"^0x[0-9a-f]+ <bogus\+\s*\d+>:((?:\t0x[0-9a-f]{2})+)$", out, re.M):
        dump += [int(b, 16) for b in line.split()]
    if len(listing) != 6 or len(dump) != 32:
        fail("the console reference run printed no listing or dump:\n" + out)
    return listing, dump


# ---- The accessibility side

def atspi():
    try:
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        return Atspi
    except (ImportError, ValueError):
        return None


def find(Atspi, node, name, depth=0):
    if node is None or depth > 40:
        return None
    try:
        if node.get_name() == name:
            return node
        for i in range(node.get_child_count()):
            hit = find(Atspi, node.get_child_at_index(i), name, depth + 1)
            if hit:
                return hit
    except Exception:
        return None
    return None


def app(Atspi):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        a = desktop.get_child_at_index(i)
        if a and find(Atspi, a, "registers"):
            return a
    return None


def table_rows(Atspi, table_node):
    """The rows of a pane as lists of cell texts."""
    t = table_node.get_table_iface() if hasattr(table_node, "get_table_iface") else table_node
    rows = []
    nrows, ncols = t.get_n_rows(), t.get_n_columns()
    for r in range(nrows):
        row = []
        for c in range(ncols):
            cell = t.get_accessible_at(r, c)
            row.append(cell.get_name() if cell else "")
        rows.append(row)
    return rows


def cell_box(Atspi, table_node, row, col):
    t = table_node.get_table_iface() if hasattr(table_node, "get_table_iface") else table_node
    cell = t.get_accessible_at(row, col)
    e = cell.get_extents(Atspi.CoordType.SCREEN)
    return e.x, e.y, e.width, e.height


def text_of(node):
    t = node.get_text_iface() if hasattr(node, "get_text_iface") else node
    return t.get_text(0, t.get_character_count())


def wait_for(what, test, seconds=60):
    end = time.time() + seconds
    last = None
    while time.time() < end:
        try:
            last = test()
            if last:
                return last
        except Exception as e:  # the tree is rebuilt while the window updates
            last = e
        time.sleep(0.2)
    fail(f"timed out waiting for {what} (last: {last})")


def shot(work, name):
    path = os.path.join(work, name)
    subprocess.run(["import", "-window", "root", path], check=True)
    return path


def has_colour(path, box, rgb, tolerance=40):
    """Whether text drawn in `rgb` shows inside the screen rectangle."""
    x, y, w, h = box
    out = subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    for m in re.finditer(r"\((\d+),(\d+),(\d+)", out):
        c = tuple(int(v) for v in m.groups())
        if all(abs(c[i] - rgb[i]) <= tolerance for i in range(3)):
            return True
    return False


def extents(Atspi, node):
    e = node.get_extents(Atspi.CoordType.SCREEN)
    return e.x, e.y, e.width, e.height


def pane_order(Atspi, a):
    """The three panes from left to right, by where they are on the screen, and the
    order in which the accessibility tree holds them."""
    names = ("registers", "disassembly", "data")
    by_x = sorted(names, key=lambda n: extents(Atspi, find(Atspi, a, n))[0])
    found = []

    def walk(node, depth=0):
        if node is None or depth > 40:
            return
        try:
            if node.get_name() in names and node.get_name() not in found:
                found.append(node.get_name())
            for i in range(node.get_child_count()):
                walk(node.get_child_at_index(i), depth + 1)
        except Exception:
            return
    walk(a)
    return by_x, found


def drag(from_xy, to_xy):
    """A press at one point, a move in steps and the release at another."""
    subprocess.run(["xdotool", "mousemove", "--sync", str(from_xy[0]), str(from_xy[1])], check=True)
    subprocess.run(["xdotool", "mousedown", "1"], check=True)
    for k in range(1, 11):
        x = from_xy[0] + (to_xy[0] - from_xy[0]) * k // 10
        y = from_xy[1] + (to_xy[1] - from_xy[1]) * k // 10
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
        time.sleep(0.05)
    subprocess.run(["xdotool", "mouseup", "1"], check=True)


def key(win, *keys):
    subprocess.run(["xdotool", "windowfocus", "--sync", win], check=True)
    time.sleep(0.2)
    subprocess.run(["xdotool", "key", "--delay", "60", *keys], check=True)


def window_case(args):
    Atspi = atspi()
    if Atspi is None:
        skip("the accessibility bindings (python3-gi, gir1.2-atspi-2.0) are missing")
    listing, dump = console_reference(args)

    with open(os.path.join(args.work, "window.rc"), "w") as f:
        f.write(machine_rc(args.rom, 'config_interface: win32config\ndisplay_library: win32, options="gui_debug"'))
    with open(os.path.join(args.work, "cmds.rc"), "w") as f:
        f.write("lb 0xf0800\nc\n")
    env = dict(os.environ, GSETTINGS_BACKEND="memory")
    env.pop("NO_AT_BRIDGE", None)
    log = open(os.path.join(args.work, "window_out.txt"), "w")
    prog = subprocess.Popen([args.kelvodbg, "-q", "-f", "window.rc", "-rc", "cmds.rc"], cwd=args.work,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        win = wait_for("the window", lambda: subprocess.run(
            ["xdotool", "search", "--name", "^Kelvo Enhanced Debugger$"], capture_output=True,
            text=True).stdout.split())[-1]
        a = wait_for("the window on the accessibility bus", lambda: app(Atspi))
        regs = find(Atspi, a, "registers")
        asm = find(Atspi, a, "disassembly")
        data = find(Atspi, a, "data")
        output = find(Atspi, a, "output")
        status0 = find(Atspi, a, "status0")

        def reg(name):
            for row in table_rows(Atspi, regs):
                if row and row[0] == name:
                    return row[1]
            return None

        wait_for("the stop at the breakpoint", lambda: reg("eip") == "%08x" % BREAK)
        if status0.get_name() != "Break" and text_of(status0) != "Break":
            fail("the status line does not say Break at the stop")
        for name, want in (("eax", "12345678"), ("ebx", "cafebabe"), ("ecx", "00c0ffee"), ("edx", "0badf00d"),
                           ("esp", "00009000"), ("cs", "0008")):
            if reg(name) != want:
                fail(f"register {name} shows {reg(name)}, the program set {want}")

        rows = table_rows(Atspi, asm)
        at = [i for i, r in enumerate(rows) if r[0] == "%08x" % BREAK]
        if not at:
            fail("the disassembly pane does not list the breakpoint's address")
        first = at[0]
        for k, (addr, text, hexbytes) in enumerate(listing):
            r = rows[first + k]
            want_bytes = "(%d) %s" % (len(hexbytes) // 2, hexbytes.upper())
            if r[0] != addr or r[2] != text or r[1] != want_bytes:
                fail(f"disassembly line {k}: {r}, the console's 'u' says {addr} {want_bytes} {text}")
        screen = shot(args.work, "stop.png")
        # The current instruction on a breakpoint has a colour of its own.
        if not has_colour(screen, cell_box(Atspi, asm, first, 2), CURRENT_ON_BREAKPOINT):
            fail("the current instruction's line is not drawn as the current one on a breakpoint")
        # The longest mnemonic of the listing lies inside the pane as the window opened.
        longest = max(range(first, first + len(listing)), key=lambda r: len(rows[r][2]))
        px, py, pw, ph = extents(Atspi, asm)
        cx, cy, cw, ch = wait_for("the disassembly pane widened to its columns",
                                  lambda: (lambda b: b if b[0] + b[2] <= px + pw else None)(
                                      cell_box(Atspi, asm, longest, 2)), seconds=10)
        if cx < px:
            fail(f"the mnemonic column of '{rows[longest][2]}' starts outside its pane")

        # The memory pane at 0x7000 (a physical dump, Ctrl+F7).
        key(win, "ctrl+F7")
        dlg = wait_for("the dump dialog", lambda: subprocess.run(
            ["xdotool", "search", "--name", "^4K Memory Dump$"], capture_output=True, text=True).stdout.split())[-1]
        key(dlg, "ctrl+a")
        subprocess.run(["xdotool", "type", "--delay", "40", "0x7000"], check=True)
        subprocess.run(["xdotool", "key", "Return"], check=True)

        def dump_rows():
            r = table_rows(Atspi, data)
            return r if r and r[0][0] == "0x00007000" else None
        drows = wait_for("the memory dump", dump_rows)
        shown = [int(c, 16) for row in drows[:2] for c in row[1:17]]
        if shown != dump:
            fail(f"the memory pane shows {shown}, the console's 'xp' {dump}")
        if drows[0][17] != "".join(chr(b) if 32 <= b < 127 else "." for b in dump[:16]):
            fail("the dump's text column: " + drows[0][17])

        # F11 steps: EIP and the current line move to the next instruction.
        key(win, "F11")
        nxt = int(listing[1][0], 16)
        wait_for("the step", lambda: reg("eip") == "%08x" % nxt)
        if reg("eax") != "12345679":
            fail("the step did not show inc eax's result: " + str(reg("eax")))
        screen = shot(args.work, "step.png")
        if not has_colour(screen, cell_box(Atspi, asm, first + 1, 2), CURRENT):
            fail("the current line did not move with the step")
        if not has_colour(screen, cell_box(Atspi, asm, first, 2), BREAKPOINT):
            fail("the breakpoint's line is not drawn as a breakpoint after the step")

        # A command typed into the window's command line prints into the output pane.
        key(win, "Escape")
        subprocess.run(["xdotool", "type", "--delay", "40", "calc 6*7"], check=True)
        subprocess.run(["xdotool", "key", "Return"], check=True)
        wait_for("the command's output", lambda: "0x2a 42" in text_of(output))
        shot(args.work, "command.png")

        # The data pane dragged onto the register pane goes first; the others shift right.
        if pane_order(Atspi, a) != (["registers", "disassembly", "data"],) * 2:
            fail("the panes do not start as registers, disassembly, data: " + str(pane_order(Atspi, a)))
        dx, dy, dw, dh = extents(Atspi, data)
        rx, ry, rw, rh = extents(Atspi, regs)
        drag((dx + dw // 2, dy + dh // 2), (rx + rw // 2, ry + rh // 2))
        want = ["data", "registers", "disassembly"]
        wait_for("the panes' new order", lambda: pane_order(Atspi, a) == (want, want), seconds=10)
        screen = shot(args.work, "moved.png")
        # The screen agrees: the current line's colour where the disassembly now is.
        if not has_colour(screen, cell_box(Atspi, asm, first + 1, 2), CURRENT):
            fail("the moved disassembly pane does not show its current line where it stands")
        if extents(Atspi, asm)[0] <= extents(Atspi, regs)[0]:
            fail("the disassembly pane is not right of the register pane after the move")

        # The separator between the first two panes (now data | registers): dragged to
        # within four characters of the panes' edge, or off the panes, it changes
        # nothing; dragged to a place between, it moves there.
        def first_split():
            dx, dy, dw, dh = extents(Atspi, data)
            rx = extents(Atspi, regs)[0]
            return dx, dy, dh, (dx + dw + rx) // 2
        left, top, height, at = first_split()
        y = top + height // 2
        for what, to in (("to the panes' edge", (left + 2, y)), ("off the panes", (at - 40, top - 60))):
            drag((at, y), to)
            time.sleep(0.5)
            if abs(first_split()[3] - at) > 1:
                fail(f"a separator dragged {what} moved from {at} to {first_split()[3]}")
        drag((at, y), (at - 80, y))
        wait_for("the separator at its new place", lambda: abs(first_split()[3] - (at - 80)) <= 3, seconds=10)
        shot(args.work, "separator.png")

        # A message box blocks the window until it is answered: a command too long for
        # the history still runs, and F11 meanwhile steps nothing.
        eip = reg("eip")
        key(win, "Escape")
        long_command = "calc " + "+".join(["1"] * 38)
        subprocess.run(["xdotool", "type", "--delay", "20", long_command], check=True)
        subprocess.run(["xdotool", "key", "Return"], check=True)
        box = wait_for("the message box", lambda: subprocess.run(
            ["xdotool", "search", "--name", "^Command history overflow$"], capture_output=True,
            text=True).stdout.split())[-1]
        wait_for("the box's text", lambda: find(Atspi, a, "Running command, but history has an 80 char Max."))
        wait_for("the long command's output", lambda: "0x26 38" in text_of(output))
        shot(args.work, "message.png")
        key(win, "F11")
        time.sleep(1.5)
        if reg("eip") != eip:
            fail("the window stepped while its message box was open")
        if not subprocess.run(["xdotool", "search", "--name", "^Command history overflow$"],
                              capture_output=True, text=True).stdout.split():
            fail("the message box went away unanswered")
        key(box, "Return")
        wait_for("the box to close", lambda: not subprocess.run(
            ["xdotool", "search", "--name", "^Command history overflow$"], capture_output=True,
            text=True).stdout.split())
        key(win, "F11")
        wait_for("the step after the box", lambda: reg("eip") != eip)

        # The close box ends the run.
        subprocess.run([args.closer, win], check=True)
        try:
            prog.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fail("the run did not end when the window was closed")
    finally:
        if prog.poll() is None:
            prog.kill()
            prog.wait()
    print("window: ok")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--case", required=True)
    p.add_argument("--kelvodbg", required=True)
    p.add_argument("--rom", required=True)
    p.add_argument("--closer", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    if os.environ.get("KV_DBGWIN_XVFB") != "1":
        for tool in ("xvfb-run", "xdotool", "import", "convert", "dbus-run-session"):
            if not shutil.which(tool):
                skip(tool + " is not installed")
        if atspi() is None:
            skip("the accessibility bindings (python3-gi, gir1.2-atspi-2.0) are missing")
        shutil.rmtree(args.work, ignore_errors=True)
        os.makedirs(args.work)
        env = dict(os.environ, KV_DBGWIN_XVFB="1")
        cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "dbus-run-session", "--", sys.executable,
               *sys.argv]
        sys.exit(subprocess.run(cmd, env=env).returncode)
    if args.case == "window":
        window_case(args)
    else:
        fail("unknown case " + args.case)


if __name__ == "__main__":
    main()
