"""Host signals reaching a running machine, and resets that a user or the firmware asks for.

Environment: KELVO and KELVODBG (the programs), ROMS (the folder of this area's guest
programs), IMAGES (the guest images; their tests skip without them), REBOOT_ISO (the Linux
CD whose /extra/run reboots), RFB_CLIENT (the folder of the test viewer), WORK (a folder
for the runs).
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # nothing is written beside the sources

KELVO = os.environ.get("KELVO", "")
KELVODBG = os.environ.get("KELVODBG", "")
ROMS = os.environ.get("ROMS", "")
IMAGES = os.environ.get("IMAGES", "")
REBOOT_ISO = os.environ.get("REBOOT_ISO", "")
WORK = os.environ.get("WORK") or tempfile.gettempdir()

# Ctrl-C must bring the menu up within a second; it takes a few milliseconds, and the
# bound leaves room for a machine loaded by parallel test runs.
MENU_BOUND = 1.0
MENU_PROMPT = "Please choose one:  [13] "
# kelvodbg with a console to read from starts at its debugger prompt, and Ctrl-C brings
# the prompt back instead of the menu.
DEBUGGER_PROMPT = re.compile(r"<kelvo:\d+> ")


class Machine:
    """One run of a program on a configuration, its standard output collected as it comes."""

    def __init__(self, program, config, args=(), stdin=subprocess.PIPE, workdir=None):
        self.work = workdir or tempfile.mkdtemp(prefix="reset_", dir=WORK)
        with open(os.path.join(self.work, "machine.rc"), "w") as f:
            f.write(config)
        self.err = open(os.path.join(self.work, "err.txt"), "wb")
        self.proc = subprocess.Popen([program, "-q", "-f", "machine.rc", "-log", "log.txt", *args],
                                     cwd=self.work, stdin=stdin, stdout=subprocess.PIPE, stderr=self.err)
        self.out = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return
            with self.lock:
                self.out += chunk

    def output(self):
        with self.lock:
            return self.out.decode("latin-1")

    def wait_for(self, text, timeout, start=0):
        """Waits until `text` shows in the output after offset `start`; its end offset."""
        end = time.time() + timeout
        while True:
            out = self.output()
            at = out.find(text, start)
            if at >= 0:
                return at + len(text)
            if time.time() > end or self.proc.poll() is not None and not self.reader.is_alive():
                raise AssertionError("no %r in the output:\n%s\n--- log:\n%s" % (text, out[-3000:], self.log()[-3000:]))
            time.sleep(0.005)

    def menu_after_signal(self, sig=signal.SIGINT):
        """Sends the signal and answers how long the run-time menu took to show."""
        start = len(self.output())
        sent = time.time()
        self.proc.send_signal(sig)
        end = self.wait_for(MENU_PROMPT, MENU_BOUND * 4, start)
        return time.time() - sent, end

    def wait_for_prompt(self, timeout, start=0):
        """Waits for the debugger's prompt after offset `start`; its end offset."""
        end = time.time() + timeout
        while True:
            found = DEBUGGER_PROMPT.search(self.output(), start)
            if found:
                return found.end()
            if time.time() > end or self.proc.poll() is not None and not self.reader.is_alive():
                raise AssertionError("no debugger prompt in the output:\n%s\n--- log:\n%s"
                                     % (self.output()[-3000:], self.log()[-3000:]))
            time.sleep(0.005)

    def continue_from_prompt(self):
        """kelvodbg: the machine starts stopped at the debugger's prompt; run it."""
        self.wait_for_prompt(60)
        self.answer("c")

    def prompt_after_signal(self):
        """kelvodbg: sends Ctrl-C and answers how long the debugger's prompt took to show."""
        start = len(self.output())
        sent = time.time()
        self.proc.send_signal(signal.SIGINT)
        end = self.wait_for_prompt(MENU_BOUND * 4, start)
        return time.time() - sent, end

    def answer(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def file(self, name):
        try:
            with open(os.path.join(self.work, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log(self):
        return self.file("log.txt")

    def wait_exit(self, timeout=60):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the run did not end:\n%s\n--- log:\n%s" % (self.output()[-2000:], self.log()[-2000:]))
        # What the program wrote last may still be in the pipe.
        self.reader.join(10)
        return code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(5)
        for f in (self.proc.stdin, self.proc.stdout, self.err):
            if f:
                f.close()


def rom_machine(rom, extra=""):
    return ('romimage: file="%s", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n'
            "port_e9_hack: enabled=1\n%s\n" % (os.path.join(ROMS, rom + ".bin"), extra))


def firmware_machine(extra=""):
    fw = os.path.join(IMAGES, "firmware")
    return ("romimage: file=%s/bios.bin\nvgaromimage: file=%s/vgabios-stdvga.bin\nmegs: 128\n"
            "vga: extension=vbe\npci: enabled=1, chipset=i440fx, slot1=pcivga\n"
            "display_library: nogui\n%s\n" % (fw, fw, extra))


def linux_cd_machine(iso, program):
    # kelvo's processor offers no MMX or SSE; the clock as tools/linux-cd.rc has it.
    cpuid = "cpuid: mmx=0, sse=none\n" if program == KELVO else ""
    return firmware_machine("ata0-slave: type=cdrom, path=%s, status=inserted\nboot: cdrom\n"
                            "com1: enabled=1, mode=file, dev=com1.out\ncpu: ips=75000000\n"
                            "clock: sync=realtime, time0=utc\n%s" % (iso, cpuid))


def need(*paths):
    for p in paths:
        if not p or not os.path.exists(p):
            raise unittest.SkipTest("%s is not there" % (p or "a program"))


class MachineTest(unittest.TestCase):
    def start(self, program, config, **kw):
        m = Machine(program, config, **kw)
        self.addCleanup(m.close)
        return m


class CtrlC(MachineTest):
    def test_menu_saves_a_state_that_restores_and_goes_on(self):
        need(KELVO, ROMS)
        m = self.start(KELVO, rom_machine("count_on"))
        m.wait_for("count 0002\n", 60)
        took, end = m.menu_after_signal()
        print("spinning guest: the menu after %.3f s" % took)
        self.assertLess(took, MENU_BOUND)
        counts = re.findall(r"count ([0-9a-f]{4})\n", m.output()[:end])
        last = int(counts[-1], 16)
        state = os.path.join(m.work, "state")
        os.mkdir(state)
        m.answer("7")
        m.answer(state)
        m.wait_for("Saved the Kelvo state to '%s'." % state, 30, end)
        m.answer("13")
        after = m.wait_for("Continuing simulation\n", 10, end)
        m.wait_for("count ", 30, after)
        m.proc.send_signal(signal.SIGTERM)
        self.assertEqual(m.wait_exit(), 0, m.file("err.txt"))

        r = self.start(KELVO, rom_machine("count_on"), args=("-r", state), stdin=subprocess.DEVNULL)
        r.wait_for("count ", 60)
        r.wait_for("\n", 10, r.output().find("count "))
        first = re.search(r"count ([0-9a-f]{4})\n", r.output())
        self.assertIsNotNone(first, r.output())
        self.assertNotIn("counting", r.output())
        self.assertGreater(int(first.group(1), 16), last, r.output())
        r.proc.send_signal(signal.SIGTERM)
        self.assertEqual(r.wait_exit(), 0)

    def test_halted_guest_quits_from_the_menu(self):
        need(ROMS)
        # With two CPUs the loop takes turns, the second waiting for its start-up IPI. On a
        # clock that follows the host the halted machine sleeps until its next timer.
        for program, cpus, clock in ((KELVO, 1, "none"), (KELVO, 2, "none"), (KELVO, 1, "realtime"),
                                     (KELVO, 2, "realtime")):
            with self.subTest(program=program, cpus=cpus, clock=clock):
                need(program)
                m = self.start(program, rom_machine("halted", "cpu: count=%d\nclock: sync=%s" % (cpus, clock)))
                m.wait_for("halted\n", 60)
                # Long enough for the halted machine to settle into its wait.
                time.sleep(1.5)
                took, _ = m.menu_after_signal()
                print("%s, %d CPU(s), %s clock, halted guest: the menu after %.3f s" %
                      (os.path.basename(program), cpus, clock, took))
                self.assertLess(took, MENU_BOUND)
                m.answer("14")
                m.wait_exit()
                self.assertIn("You chose quit on the configuration interface.", m.output())

    def test_halted_guest_returns_to_the_debugger_prompt(self):
        need(ROMS, KELVODBG)
        for cpus, clock in ((1, "none"), (2, "none"), (1, "realtime")):
            with self.subTest(cpus=cpus, clock=clock):
                m = self.start(KELVODBG, rom_machine("halted", "cpu: count=%d\nclock: sync=%s" % (cpus, clock)))
                m.continue_from_prompt()
                m.wait_for("halted\n", 60)
                time.sleep(1.5)
                took, _ = m.prompt_after_signal()
                print("kelvodbg, %d CPU(s), %s clock, halted guest: the prompt after %.3f s" % (cpus, clock, took))
                self.assertLess(took, MENU_BOUND)
                m.answer("quit")
                self.assertEqual(m.wait_exit(), 0)

    def test_without_input_the_run_ends(self):
        """Nobody can answer the menu: Ctrl-C ends the run the orderly way."""
        need(KELVO, ROMS)
        m = self.start(KELVO, rom_machine("halted"), stdin=subprocess.DEVNULL)
        m.wait_for("halted\n", 60)
        m.proc.send_signal(signal.SIGINT)
        self.assertEqual(m.wait_exit(), 0)
        self.assertIn("cpu loop quit, shutting down simulator", m.log())



class CtrlCLinux(MachineTest):
    """Ctrl-C while a Linux guest boots (the guest images are needed)."""

    def test_during_a_linux_boot(self):
        iso = os.path.join(IMAGES, "linux-i386-grub.iso")
        need(KELVO, iso)
        m = self.start(KELVO, linux_cd_machine(iso, KELVO))
        end = time.time() + 300
        while "Linux version" not in m.file("com1.out"):
            self.assertLess(time.time(), end, m.log()[-3000:])
            self.assertIsNone(m.proc.poll(), m.log()[-3000:])
            time.sleep(0.05)
        took, _ = m.menu_after_signal()
        print("Linux boot: the menu after %.3f s" % took)
        self.assertLess(took, MENU_BOUND)
        m.answer("14")
        m.wait_exit()


class Terminate(unittest.TestCase):
    def test_sigterm_and_sighup_shut_the_machine_down(self):
        need(ROMS)
        for program in (KELVO, KELVODBG):
            for sig in (signal.SIGTERM, signal.SIGHUP):
                with self.subTest(program=program, signal=sig.name):
                    need(program)
                    m = Machine(program, rom_machine("count_on"), stdin=subprocess.DEVNULL)
                    self.addCleanup(m.close)
                    m.wait_for("count 0001\n", 60)
                    m.proc.send_signal(sig)
                    self.assertEqual(m.wait_exit(), 0, m.file("err.txt"))
                    log = m.log()
                    self.assertIn("signal %d: ending the simulation" % sig.value, log)
                    self.assertIn("cpu loop quit, shutting down simulator", log)


    def test_sigterm_ends_a_run_whose_menu_is_open(self):
        need(ROMS, KELVO)
        m = Machine(KELVO, rom_machine("halted"))
        self.addCleanup(m.close)
        m.wait_for("halted\n", 60)
        m.menu_after_signal()
        m.proc.send_signal(signal.SIGTERM)
        self.assertEqual(m.wait_exit(), 0, m.file("err.txt"))
        self.assertIn("signal 15: ending the simulation", m.log())
        self.assertIn("cpu loop quit, shutting down simulator", m.log())

    def test_sigterm_ends_a_debugger_session(self):
        """kelvodbg: at its prompt and while the debugger runs the machine alike."""
        need(ROMS, KELVODBG)
        for where in ("prompt", "run"):
            with self.subTest(where=where):
                m = Machine(KELVODBG, rom_machine("halted"))
                self.addCleanup(m.close)
                m.continue_from_prompt()
                m.wait_for("halted\n", 60)
                if where == "prompt":
                    m.prompt_after_signal()
                m.proc.send_signal(signal.SIGTERM)
                self.assertEqual(m.wait_exit(), 0, m.file("err.txt"))
                self.assertIn("signal 15: ending the simulation", m.log())


def banners_after_retries(log):
    """The positions of the banners with which SeaBIOS starts (the one followed by its build
    line; it shows the banner on the screen again later), and whether each one after the
    first follows a "No bootable device" that follows the banner before it."""
    banners = [m.start() for m in re.finditer(r"SeaBIOS \(version [^\n]*\n[^\n]*BUILD: ", log)]
    ordered = all(log.find("No bootable device", a, b) >= 0 for a, b in zip(banners, banners[1:]))
    return banners, ordered


class FirmwareRetry(unittest.TestCase):
    def test_no_boot_device_retries_for_ever(self):
        for program in (KELVO, KELVODBG):
            with self.subTest(program=program):
                need(program, os.path.join(IMAGES, "firmware", "bios.bin"))
                m = Machine(program, firmware_machine("boot: disk\n"), stdin=subprocess.DEVNULL)
                self.addCleanup(m.close)
                end = time.time() + 600
                while True:
                    banners, ordered = banners_after_retries(m.log())
                    self.assertTrue(ordered, m.log()[-4000:])
                    if len(banners) >= 3:
                        break
                    self.assertIsNone(m.proc.poll(), m.log()[-4000:])
                    self.assertLess(time.time(), end, m.log()[-4000:])
                    time.sleep(0.2)
                m.proc.send_signal(signal.SIGTERM)
                self.assertEqual(m.wait_exit(), 0)


class LinuxReboot(unittest.TestCase):
    def test_reboot_brings_the_firmware_and_linux_back(self):
        need(KELVO, REBOOT_ISO)
        m = Machine(KELVO, linux_cd_machine(REBOOT_ISO, KELVO), stdin=subprocess.DEVNULL)
        self.addCleanup(m.close)
        end = time.time() + 900
        while m.file("com1.out").count("KELVO-EXTRA-START") < 2:
            self.assertIsNone(m.proc.poll(), m.log()[-4000:])
            self.assertLess(time.time(), end, m.file("com1.out")[-4000:])
            time.sleep(0.2)
        banners, ordered = banners_after_retries(m.log())
        self.assertGreaterEqual(len(banners), 2, m.log()[-4000:])
        self.assertEqual(m.file("com1.out").count("Linux version"), 2)
        m.proc.send_signal(signal.SIGTERM)
        self.assertEqual(m.wait_exit(), 0)


class HeaderBarReset(unittest.TestCase):
    """The Reset button clicked on a viewer of the remote-frame-buffer front end, while
    SeaBIOS's boot sector waits halted: the firmware starts again and boots it again."""

    def test_reset_button(self):
        client = os.environ.get("RFB_CLIENT", "")
        need(client, os.path.join(IMAGES, "firmware", "bios.bin"))
        sys.path.insert(0, client)
        from rfb_client import FORMATS, Viewer  # noqa: E402

        for program in (KELVO, KELVODBG):
            with self.subTest(program=program):
                need(program)
                work = tempfile.mkdtemp(prefix="reset_", dir=WORK)
                # A disk whose boot sector halts for ever: cli, hlt, jmp back to the hlt.
                sector = bytearray(512)
                sector[0:4] = b"\xfa\xf4\xeb\xfd"
                sector[510:512] = b"\x55\xaa"
                with open(os.path.join(work, "halt.img"), "wb") as f:
                    f.write(bytes(sector) + bytes(1024 * 1024 - 512))
                config = firmware_machine("ata0-master: type=disk, path=halt.img, mode=flat, cylinders=2, heads=16, spt=63\n"
                                          "boot: disk\n").replace(
                    "display_library: nogui", 'display_library: rfb, options="timeout=30"')
                m = Machine(program, config, stdin=subprocess.DEVNULL, workdir=work)
                self.addCleanup(m.close)
                port = None
                for _ in range(400):
                    found = re.search(r"listening for connections on port (\d+)", m.log())
                    if found:
                        port = int(found.group(1))
                        break
                    time.sleep(0.05)
                self.assertIsNotNone(port, m.log())
                v = Viewer(port)
                self.addCleanup(v.close)
                v.handshake()
                v.set_pixel_format(FORMATS[1])
                v.set_encodings([0])
                end = time.time() + 120
                while "Booting from Hard Disk" not in m.log():
                    self.assertLess(time.time(), end, m.log()[-3000:])
                    time.sleep(0.05)
                # The front end takes the first pointer event for the pointer's start.
                v.pointer(300, 300, 0)
                # Reset is the third button from the right edge, each 32 pixels wide.
                x = v.width - 3 * 32 + 10
                v.pointer(x, 10, 1)
                v.pointer(x, 10, 0)
                while m.log().count("Booting from Hard Disk") < 2:
                    self.assertLess(time.time(), end, m.log()[-3000:])
                    time.sleep(0.05)
                log = m.log()
                clicked = log.find("system RESET callback")
                self.assertGreater(clicked, 0)
                banners, _ = banners_after_retries(log)
                self.assertEqual(len(banners), 2, log[-3000:])
                self.assertLess(clicked, banners[1])
                self.assertNotIn("No bootable device", log)
                m.proc.send_signal(signal.SIGTERM)
                self.assertEqual(m.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
