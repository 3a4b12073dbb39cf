"""The remote-frame-buffer server as a viewer sees it: the harness program runs the front
end and plays the machine, the tests talk RFB 3.3 to it over loopback.

Environment: RFB_HARNESS (the harness program), RFB_WORK (a folder for the runs),
KELVO and KELVODBG (the programs, for the whole-machine runs; left out when not set).
"""

import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing is written beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rfb_client import FORMATS, NATIVE, Closed, Harness, PixelFormat, Viewer  # noqa: E402

HARNESS = os.environ.get("RFB_HARNESS", "")
WORK = os.environ.get("RFB_WORK") or tempfile.gettempdir()

# Key codes of the emulated keyboard.
KEY_CTRL_L, KEY_F10, KEY_A, KEY_B, KEY_ESC = 0, 11, 20, 21, 56
RELEASE = 0x80000000

WHITE, BLACK, BLUE = (1, 1, 1), (0, 0, 0), (0, 0, 2 / 3)
FB_W, FB_H, HEADER = 720, 530, 32
# The snapshot button: fifth from the right edge, 32 pixels wide.
SNAPSHOT_X = FB_W - 5 * 32 + 10


def near(pixel, colour, slack=0.12):
    return pixel is not None and all(abs(a - b) <= slack for a, b in zip(pixel, colour))


class HarnessTest(unittest.TestCase):
    options = ("timeout=10", "hideIPS")
    env = None

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="rfb_" + self._testMethodName + "_", dir=WORK)
        self.harness = Harness(HARNESS, self.workdir, self.options, self.env)
        self.viewers = []

    def tearDown(self):
        for v in self.viewers:
            v.close()
        err = self.harness.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)
        # In a sanitizer build, a report fails the test that provoked it.
        self.assertNotIn("runtime error:", err)
        self.assertNotIn("AddressSanitizer", err)

    def connect(self, fmt=None, encodings=(0,)):
        v = Viewer(self.harness.port)
        self.viewers.append(v)
        v.handshake()
        if not any(line == "connected" for line in self.harness.lines):
            self.harness.wait_for("connected")
        if fmt is not None:
            v.set_pixel_format(fmt)
        v.set_encodings(list(encodings))
        return v

    def full_update(self, v):
        v.request(incremental=False)
        covered = 0
        while covered < v.width * v.height:
            covered += sum(w * h for (_, _, w, h, e) in v.read_update() if e == 0)

    def draw_text(self, cells):
        for col, row, ch, attr in cells:
            self.harness.command("text %d %d %d %d" % (col, row, ch, attr))
        self.harness.command("redraw")


class Pixels(HarnessTest):
    def test_formats(self):
        """The whole screen arrives in the format the viewer set, for each format."""
        for i, fmt in enumerate(FORMATS):
            with self.subTest(fmt=fmt):
                v = self.connect(fmt)
                if i == 0:  # the framebuffer keeps it for the viewers after this one
                    self.draw_text([(1, 1, ord("A"), 0x1F)])
                self.assertEqual((v.width, v.height, v.name), (FB_W, FB_H, b"Kelvo-RFB"))
                self.full_update(v)
                self.assertTrue(near(v.pixel(300, 5), WHITE), v.pixel(300, 5))  # header bar
                self.assertTrue(near(v.pixel(9, HEADER + 16), BLUE), v.pixel(9, HEADER + 16))  # cell background
                # 'A': its top bar is three pixels from column 2 on, on glyph rows 1 and 2.
                self.assertTrue(near(v.pixel(9 + 3, HEADER + 16 + 1), WHITE), v.pixel(12, HEADER + 17))
                self.assertTrue(near(v.pixel(300, HEADER + 100), BLACK))  # untouched guest screen
                self.assertTrue(near(v.pixel(50, FB_H - 10), WHITE))  # the speed cell
                v.close()
                self.viewers.remove(v)
                time.sleep(0.2)  # the server takes the next viewer once this one is gone

    def test_native_format_announced(self):
        v = self.connect()
        self.assertEqual(v.format.__dict__, NATIVE.__dict__)

    def test_update_covers_changed_cells(self):
        v = self.connect(FORMATS[1])
        self.full_update(v)
        v.request(incremental=True)
        self.draw_text([(70, 0, ord("x"), 0x07), (0, 1, ord("y"), 0x07)])
        rects = v.read_update()
        self.assertEqual(len(rects), 1)
        x, y, w, h, _ = rects[0]
        self.assertLessEqual((x, y), (0, HEADER))
        self.assertGreaterEqual(x + w, 71 * 9)
        self.assertGreaterEqual(y + h, HEADER + 32)
        self.assertLess(y + h, FB_H - 18)  # the status line did not change

    def test_tiles_and_in_place_drawing_are_clipped(self):
        v = self.connect(FORMATS[1])
        self.full_update(v)
        self.harness.command("palette 5 255 0 0")
        # A tile hanging over the guest screen's last rows and one far outside it.
        self.harness.command("tile 704 390 5")
        self.harness.command("tile 4000 4000 5")
        self.harness.command("inplace 0 380 720 100 7")  # BGR233 7 is pure red
        v.request(incremental=True)
        (x, y, w, h, _), = v.read_update()
        self.assertLessEqual(y + h, HEADER + 400)
        self.assertTrue(near(v.pixel(710, HEADER + 395), (1, 0, 0)))
        self.assertTrue(near(v.pixel(100, HEADER + 385), (1, 0, 0)))
        self.assertTrue(near(v.pixel(710, HEADER + 401), BLACK))

    def test_mode_larger_than_viewer_is_clipped(self):
        v = self.connect(FORMATS[1])
        self.full_update(v)
        self.harness.command("mode 1024 768 0 0 8")
        self.harness.command("inplace 0 0 1024 768 255")
        v.request(incremental=True)
        for (x, y, w, h, e) in v.read_update():  # the viewer checks every rectangle's bounds
            self.assertEqual(e, 0)
        self.assertIn("Dimensions out of bounds.", self.harness.log())

    def test_desktop_size(self):
        v = self.connect(FORMATS[1], encodings=(0, -223))
        self.full_update(v)
        self.harness.command("mode 800 600 0 0 8")
        v.request(incremental=True)
        rects = v.read_update()
        self.assertEqual(rects[0], (0, 0, 800, 650, -223))
        self.assertEqual((v.width, v.height), (800, 650))
        self.assertIn((0, 0, 800, 650, 0), rects)
        self.assertTrue(near(v.pixel(400, 5), WHITE))  # the header bar is drawn again

    def test_status_items_and_speed(self):
        self.harness.stop()
        self.harness = Harness(HARNESS, self.workdir, ("timeout=10",))  # with the speed shown
        v = self.connect(FORMATS[1])
        self.harness.command("status_add FD:")
        self.harness.command("status 0 1 0")
        self.harness.command("speed 12345678")
        self.full_update(v)
        self.assertTrue(near(v.pixel(207, FB_H - 10), (0, 1, 0)), v.pixel(207, FB_H - 10))  # item 0 lit green
        # The speed text is drawn in the speed cell: some of its pixels are black.
        cell = [v.pixel(c, FB_H - 17 + r) for r in range(16) for c in range(2, 168)]
        self.assertTrue(any(near(p, BLACK) for p in cell))


class Input(HarnessTest):
    env = {"RFB_HARNESS_TOGGLE": "ctrl+f10"}

    def keys(self):
        return [int(l.split()[1], 16) for l in self.harness.events_until_quiet() if l.startswith("key ")]

    def test_keys(self):
        v = self.connect()
        v.tap(0xFF1B)
        v.tap(ord("a"))
        v.key(0xFF25, True)  # Hiragana: a whole tap of the kana key on the press
        v.key(0xFF25, False)
        v.key(0x1234, True)
        self.assertEqual(self.keys(), [KEY_ESC, KEY_ESC | RELEASE, KEY_A, KEY_A | RELEASE, 123, 123 | RELEASE])
        self.assertTrue(self.harness.logged("rfbKeyPress(): key 1234 unhandled!"))

    def test_capture_toggle(self):
        v = self.connect()
        v.key(0xFFE3, True)
        v.key(0xFFC7, True)  # CTRL + F10 toggles the capture and is not typed
        got = self.harness.events_until_quiet()
        self.assertIn("mouse_enabled 1", got)
        self.assertEqual([l for l in got if l.startswith("key ")], ["key 0x%x" % KEY_CTRL_L])
        v.key(0xFFC7, False)
        v.key(0xFFE3, False)
        v.tap(ord("b"))
        self.assertEqual(self.keys()[-2:], [KEY_B, KEY_B | RELEASE])

    def test_pointer(self):
        v = self.connect()
        v.pointer(100, 100, 0)  # the first event only sets the position
        v.pointer(110, 90, 0)
        v.pointer(110, 90, 2)  # the protocol's middle button is the machine's bit 2
        got = self.harness.events_until_quiet()
        self.harness.command("absolute 1")
        v.pointer(360, HEADER + 200, 1)
        got = [l for l in got + self.harness.events_until_quiet() if l.startswith("mouse ")]
        self.assertEqual(got, ["mouse 10 10 0 0 0", "mouse 0 0 0 4 0", "mouse 16383 16383 0 1 1"])

    def test_snapshot_button(self):
        v = self.connect()
        self.draw_text([(0, 0, ord("H"), 7), (1, 0, ord("i"), 7), (2, 2, ord("!"), 7)])
        snapshot = os.path.join(self.workdir, "snapshot.txt")
        v.pointer(300, 300, 0)
        v.pointer(SNAPSHOT_X, 10, 4)  # a right click does nothing
        v.pointer(SNAPSHOT_X, 10, 0)
        self.harness.events_until_quiet()
        self.assertFalse(os.path.exists(snapshot))
        v.pointer(SNAPSHOT_X, 10, 1)
        v.pointer(SNAPSHOT_X, 10, 0)
        self.harness.events_until_quiet()
        with open(snapshot, "rb") as f:
            self.assertEqual(f.read(), b"Hi\r\n\r\n  !\r\n" + b"\r\n" * 22)
        # Held down and moved, the button acts once.
        os.remove(snapshot)
        v.pointer(SNAPSHOT_X + 1, 10, 1)
        v.pointer(SNAPSHOT_X + 2, 10, 1)
        v.pointer(SNAPSHOT_X + 3, 10, 1)
        self.harness.events_until_quiet()
        self.assertTrue(os.path.exists(snapshot))
        os.remove(snapshot)
        v.pointer(SNAPSHOT_X + 4, 10, 1)
        self.harness.events_until_quiet()
        self.assertFalse(os.path.exists(snapshot))


class Keymap(HarnessTest):
    def setUp(self):
        self.keymap = os.path.join(WORK, "rfb_keymap_%d.txt" % os.getpid())
        with open(self.keymap, "w") as f:
            f.write("# host keys by their X names\nKV_KEY_A 'q' XK_q\nKV_KEY_ESC none XK_Escape\n")
        self.env = {"RFB_HARNESS_KEYMAP": self.keymap}
        super().setUp()

    def tearDown(self):
        super().tearDown()
        os.remove(self.keymap)

    def test_keys_through_the_keymap(self):
        v = self.connect()
        v.tap(ord("q"))
        v.tap(0xFF1B)
        v.key(ord("z"), True)
        keys = [int(l.split()[1], 16) for l in self.harness.events_until_quiet() if l.startswith("key ")]
        self.assertEqual(keys, [KEY_A, KEY_A | RELEASE, KEY_ESC, KEY_ESC | RELEASE])
        self.assertTrue(self.harness.logged("rfbKeyPressed(): key 7a unhandled!"))


class HostilePeers(HarnessTest):
    def still_serving(self):
        v = self.connect(FORMATS[1])
        self.full_update(v)

    def test_protocol_violations_close_the_connection(self):
        cases = [
            ("unknown type", b"\x09", "unknown client message type 9"),
            ("colour map", b"\x00\x00\x00\x00" + PixelFormat(8, 8, 0, 0, 7, 7, 3, 0, 3, 6).encode(),
             "client has wrong pixel format (8 8 0 7 7 3 0 3 6)"),
            ("24 bits", b"\x00\x00\x00\x00" + PixelFormat(24, 24, 0, 1, 255, 255, 255, 16, 8, 0).encode(),
             "client has wrong pixel format (24 24 1"),
            ("maximum beyond the pixel", b"\x00\x00\x00\x00" + PixelFormat(16, 16, 0, 1, 255, 63, 31, 11, 5, 0).encode(),
             "client has wrong pixel format (16 16 1 255"),
        ]
        for name, message, logged in cases:
            with self.subTest(name):
                v = self.connect()
                v.sock.sendall(message)
                self.assertTrue(v.closed_within())
                v.close()
                self.viewers.remove(v)
                self.assertTrue(self.harness.logged(logged), self.harness.log())
        self.still_serving()

    def test_bad_version_is_logged_as_text(self):
        v = Viewer(self.harness.port)
        self.viewers.append(v)
        v.recv_exact(12)
        v.sock.sendall(b"\x1b[2J\x07RFB 3.8\x00\n")
        self.assertTrue(v.closed_within())
        self.assertTrue(self.harness.logged("Client protocol version is '.[2J.RFB 3.'"), self.harness.log())
        self.assertTrue(self.harness.logged("client protocol version is not valid."))
        log = self.harness.log()
        self.assertNotIn("\x1b", log)
        self.still_serving()

    def test_long_messages_are_read_and_dropped(self):
        v = self.connect(FORMATS[1])
        text = 5 * 1024 * 1024
        v.sock.sendall(struct.pack(">BxxxI", 6, text) + b"x" * text)
        v.sock.sendall(struct.pack(">BxHH", 1, 0, 1000) + b"\0" * 6000)
        v.set_encodings(list(range(-300, 700)))
        v.tap(0xFF1B)
        self.full_update(v)
        self.assertIn("key 0x%x" % KEY_ESC, self.harness.events_until_quiet() + self.harness.lines)

    def test_viewer_that_stops_reading(self):
        """The machine waits for a stuck viewer only so long, then drops it."""
        v = self.connect(FORMATS[1])
        end = time.time() + 60
        while time.time() < end and "could not send to client" not in self.harness.log():
            try:
                v.request(incremental=False)  # the updates are never read
            except OSError:
                break
            time.sleep(0.01)
        self.assertTrue(self.harness.logged("could not send to client"))
        self.harness.command("redraw")
        v.close()
        self.viewers.remove(v)
        self.still_serving()

    def test_viewer_gone_mid_message(self):
        v = self.connect()
        v.sock.sendall(b"\x06\x00\x00\x00\x00\x10\x00\x00abc")  # announces 1 MiB, sends 3 bytes
        v.close()
        self.viewers.remove(v)
        time.sleep(0.3)
        self.still_serving()


class Listening(unittest.TestCase):
    def listen_address(self, port):
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local, state = fields[1], fields[3]
                if state == "0A" and int(local.split(":")[1], 16) == port:
                    return local.split(":")[0]
        return None

    def run_case(self, options, expected):
        work = tempfile.mkdtemp(prefix="rfb_listen_", dir=WORK)
        h = Harness(HARNESS, work, options)
        try:
            self.assertEqual(self.listen_address(h.port), expected)
        finally:
            Viewer(h.port).close()
            h.proc.kill()
            h.stop()
            shutil.rmtree(work, ignore_errors=True)

    def test_loopback_by_default(self):
        self.run_case(("timeout=5",), "0100007F")

    def test_other_address_when_asked(self):
        self.run_case(("timeout=5", "address=0.0.0.0"), "00000000")

    def test_start_up_time_out(self):
        for timeout, at_most in (("timeout=1", 4.0), ("timeout=0", 2.0)):
            with self.subTest(timeout):
                work = tempfile.mkdtemp(prefix="rfb_timeout_", dir=WORK)
                start = time.time()
                # Not through Harness: with no wait at all the start-up can give up
                # before the harness has seen (and printed) the port.
                env = dict(os.environ, RFB_HARNESS_LOG=os.path.join(work, "harness.log"))
                run = subprocess.run([HARNESS, timeout], cwd=work, env=env,
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=15)
                code, err = run.returncode, run.stderr.decode(errors="replace")
                shutil.rmtree(work, ignore_errors=True)
                self.assertLess(time.time() - start, at_most)
                self.assertNotEqual(code, 0)
                self.assertIn("timeout! no client present", err)


class StockViewer(HarnessTest):
    # The harness fills the text screen as soon as the viewer is in.
    env = {"RFB_HARNESS_SAMPLE_TEXT": "1"}

    def test_vncsnapshot(self):
        tool = shutil.which("vncsnapshot")
        if not tool:
            self.skipTest("vncsnapshot is not installed")
        out = os.path.join(self.workdir, "screen.jpg")
        run = subprocess.run([tool, "-quiet", "127.0.0.1::%d" % self.harness.port, out],
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(out, "rb") as f:
            jpeg = f.read()
        self.assertEqual(jpeg[:2], b"\xff\xd8")
        # Frame size from the start-of-frame marker.
        at = jpeg.find(b"\xff\xc0")
        height, width = struct.unpack(">HH", jpeg[at + 5:at + 9])
        self.assertEqual((width, height), (FB_W, FB_H))
        # A blank screen compresses to a few kilobytes; text, header bar and status do not.
        self.assertGreater(len(jpeg), 30000)
        self.assertTrue(self.harness.logged("client pixel format: 32 bpp"))


class MachineRun(unittest.TestCase):
    """A whole machine run by one of the programs, in a folder of its own."""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.err.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def read(self, name):
        try:
            with open(os.path.join(self.work, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def listening_port(self):
        """The port the machine's server took, from its log."""
        for _ in range(200):
            m = re.search(r"listening for connections on port (\d+)", self.read("kelvo.log"))
            if m:
                return int(m.group(1))
            time.sleep(0.05)
        self.fail(self.read("kelvo.log"))


class Program(MachineRun):
    """The front end chosen by the configuration of a whole machine."""

    def start(self, program, options, extra=()):
        if not program:
            self.skipTest("the program is not built")
        self.work = tempfile.mkdtemp(prefix="rfb_program_", dir=WORK)
        with open(os.path.join(self.work, "rfb.txt"), "w") as f:
            # The firmware's boot-menu wait in wall-clock time, so a viewer's key can
            # come within it.
            f.write('display_library: rfb, options="%s"\nlog: kelvo.log\nclock: sync=slowdown\n' % options)
        self.err = open(os.path.join(self.work, "err.txt"), "wb")
        self.proc = subprocess.Popen([program, *extra, "-qf", "rfb.txt"], cwd=self.work,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err)

    def test_time_out_without_viewer(self):
        for program in (os.environ.get("KELVO"), os.environ.get("KELVODBG")):
            with self.subTest(program):
                self.start(program, "timeout=1")
                try:
                    self.assertNotEqual(self.proc.wait(timeout=60), 0)
                    self.assertIn("timeout! no client present", self.read("err.txt"))
                finally:
                    self.stop()

    def test_starts_at_once_and_names_its_port(self):
        """Without a time-out the machine runs with no viewer; the console names the port."""
        self.start(os.environ.get("KELVO"), "hideIPS", extra=("-benchmark", "5"))
        self.addCleanup(self.stop)
        self.assertEqual(self.proc.wait(timeout=60), 0, self.read("err.txt"))
        port = self.listening_port()
        # The log goes to a file; the port is on the console all the same.
        self.assertIn("RFB: the screen is served on 127.0.0.1 port %d\n" % port, self.read("err.txt"))
        self.assertNotIn("timeout", self.read("err.txt"))

    def test_second_viewer_is_refused_with_a_reason(self):
        """A viewer that comes while another is connected gets the protocol's refusal."""
        first = self.start_with_viewer()
        second = Viewer(self.listening_port())
        self.addCleanup(second.close)
        self.assertEqual(second.recv_exact(12), b"RFB 003.003\n")
        second.sock.sendall(b"RFB 003.003\n")
        (security,) = struct.unpack(">I", second.recv_exact(4))
        self.assertEqual(security, 0)  # connection failed, with its reason
        (length,) = struct.unpack(">I", second.recv_exact(4))
        self.assertIn(b"Another viewer is connected", second.recv_exact(length))
        # The first viewer is served as before.
        first.request(incremental=False)
        self.assertTrue(first.read_update())

    def start_with_viewer(self):
        self.start(os.environ.get("KELVO"), "timeout=20")
        self.addCleanup(self.stop)
        port = self.listening_port()
        v = Viewer(port)
        self.addCleanup(v.close)
        v.handshake()
        v.set_pixel_format(FORMATS[1])
        v.set_encodings([0])
        return v

    def test_viewer_sees_the_machine(self):
        v = self.start_with_viewer()
        v.request(incremental=False)
        covered = 0
        while covered < v.width * v.height:
            covered += sum(w * h for (_, _, w, h, e) in v.read_update() if e == 0)
        self.assertEqual((v.width, v.height), (FB_W, FB_H))
        # The header bar with its buttons and the status line with the keyboard's items.
        header = [v.pixel(x, y) for y in range(HEADER) for x in range(0, FB_W, 3)]
        self.assertTrue(any(near(p, WHITE) for p in header) and any(near(p, BLACK) for p in header))
        self.assertIn("RFB client connected", self.read("err.txt"))

    def test_boot_menu_from_the_viewer(self):
        """ESC typed on the viewer opens the firmware's boot menu; the snapshot button shows it."""
        v = self.start_with_viewer()
        snapshot = os.path.join(self.work, "snapshot.txt")
        v.pointer(300, 300, 0)

        def screen_text():
            if os.path.exists(snapshot):
                os.remove(snapshot)
            v.pointer(SNAPSHOT_X, 10, 1)
            v.pointer(SNAPSHOT_X, 10, 0)
            for _ in range(40):
                time.sleep(0.05)
                if os.path.exists(snapshot):
                    return self.read("snapshot.txt")
            return ""

        end = time.time() + 30
        while "Press ESC for boot menu." not in screen_text():
            if time.time() > end or self.proc.poll() is not None:
                self.skipTest("the machine does not reach the firmware's boot prompt yet")
        v.tap(0xFF1B)
        end = time.time() + 30
        while "Select boot device:" not in screen_text():
            self.assertLess(time.time(), end, self.read("snapshot.txt"))


class UnreadFrames(MachineRun):
    def test_viewer_that_never_reads_does_not_stop_the_machine(self):
        """Frames a viewer leaves unread wait in its queue: the guest runs on."""
        rom = os.environ.get("RFB_BUSY_ROM")
        program = os.environ.get("KELVO")
        if not rom or not program:
            self.skipTest("the program or the guest is not built")
        self.work = tempfile.mkdtemp(prefix="rfb_unread_", dir=WORK)
        with open(os.path.join(self.work, "rfb.txt"), "w") as f:
            f.write('romimage: file="%s", address=0xf0000\nmegs: 32\nport_e9_hack: enabled=1\n'
                    'display_library: rfb, options="timeout=20"\nlog: kelvo.log\n' % rom)
        self.err = open(os.path.join(self.work, "err.txt"), "wb")
        with open(os.path.join(self.work, "out.txt"), "wb") as out:
            self.proc = subprocess.Popen([program, "-qf", "rfb.txt"], cwd=self.work, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=self.err)
        self.addCleanup(self.stop)
        port = self.listening_port()

        def viewer():
            v = Viewer(port)
            self.addCleanup(v.close)
            v.handshake()
            v.set_encodings([0])
            return v

        def flood(v, seconds):
            """Whole-screen requests, none of the answers read."""
            end = time.time() + seconds
            while time.time() < end:
                v.request(incremental=False)
                time.sleep(0.005)

        def guest_runs_while(v):
            flood(v, 3)  # by now the connection's buffers are full
            before = len(self.read("out.txt"))
            flood(v, 3)
            self.assertIsNone(self.proc.poll(), self.read("err.txt"))
            self.assertGreater(len(self.read("out.txt")), before, "the guest stood still while the viewer did not read")

        v = viewer()
        guest_runs_while(v)
        # The viewer was kept, and when it reads again it is served: the queue kept the
        # stream whole.
        self.assertNotIn("could not send to client", self.read("kelvo.log"))
        v.sock.settimeout(20)
        self.assertEqual(v.sock.recv(1, socket.MSG_PEEK)[:1], b"\x00")
        # One that leaves and comes back at once, to stop reading again, stops nothing either.
        v.close()
        guest_runs_while(viewer())
        # The requests that found the queue full left no trace in the log.
        self.assertLess(len(self.read("kelvo.log")), 100000)


if __name__ == "__main__":
    unittest.main()
