#!/usr/bin/env python3
"""What a guest was told is written, checked from outside the emulator.

Each case runs kelvo with the disk_writer ROM as its system ROM: the guest writes the
sectors a control disk lists to the first ATA disk, may flush the drive's cache, and
reports each result on port 0xE9. The run is then ended the way the case says (a kill,
the shutdown port) and the image is read back by a reader that is not kelvo's own:
qemu-img for VMware 4, a small reader below for VMware 3 (which qemu-img cannot open
in the layout kelvo writes), the raw bytes for a flat image.

Environment: KELVO (the program), DISK_WRITER_ROM (the assembled ROM) and
DISK_GUEST_WORK (a folder for the runs).
"""
import os
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

KELVO = os.environ.get("KELVO", "kelvo")
ROM = os.environ.get("DISK_WRITER_ROM", "disk_writer.bin")
WORK = os.environ.get("DISK_GUEST_WORK", tempfile.gettempdir())

SPIN, SHUTDOWN = 0, 1
FLUSH_CACHE, FLUSH_CACHE_EXT = 0xE7, 0xEA
GEOMETRY_SECTORS = 16 * 63


def pattern(lba):
    """The sector the guest writes to `lba`: every dword is lba XOR 0xA5A5A5A5."""
    return struct.pack("<I", lba ^ 0xA5A5A5A5) * 128


def control_sector(lbas, end, flush):
    assert len(lbas) <= 126
    head = b"KVDW" + struct.pack("<HBB", len(lbas), end, flush)
    return (head + struct.pack("<%dI" % len(lbas), *lbas)).ljust(512, b"\0")


def cowd_file(sectors, grain_sectors):
    """A fresh VMware 3 disk: header and an empty first-level table."""
    flb_count = (sectors * 512 + (1 << 25) - 1) >> 25
    flb_sectors = (flb_count * 4 + 511) // 512
    b = bytearray(2048 + flb_sectors * 512)
    b[0:4] = b"COWD"
    for at, value in ((4, 3), (12, sectors), (16, grain_sectors), (20, 4), (24, flb_count),
                      (28, 4 + flb_sectors), (32, sectors // GEOMETRY_SECTORS), (36, 16),
                      (40, 63), (1652, 1), (1656, sectors // GEOMETRY_SECTORS), (1660, 16),
                      (1664, 63), (1668, sectors), (1680, 2)):
        struct.pack_into("<I", b, at, value)
    return bytes(b)


def cowd_sector(data, lba):
    """Sector `lba` of a VMware 3 file's bytes, found through its tables as the format
    lays them out (zeros for a grain never written; None where a table points past the
    end of the file)."""
    grain = struct.unpack_from("<I", data, 16)[0] * 512
    flb_offset = struct.unpack_from("<I", data, 20)[0] * 512
    slb_count = (1 << 25) // grain
    rel = lba * 512
    table = struct.unpack_from("<I", data, flb_offset + 4 * (rel >> 25))[0]
    if table == 0:
        return bytes(512)
    at = table * 512 + 4 * ((rel & ((1 << 25) - 1)) // grain)
    if at + 4 > len(data):
        return None
    sector = struct.unpack_from("<I", data, at)[0]
    if sector == 0:
        return bytes(512)
    start = sector * 512 + rel % grain
    return data[start:start + 512] if start + 512 <= len(data) else None


def have_qemu_img():
    return shutil.which("qemu-img") is not None


class Run:
    """One kelvo run of the disk writer in a folder of its own."""

    def __init__(self, folder, disk_line, lbas, end, flush, log="log.txt", fsize_limit=None):
        self.folder = folder
        with open(os.path.join(folder, "control.img"), "wb") as f:
            f.write(control_sector(lbas, end, flush).ljust(GEOMETRY_SECTORS * 512, b"\0"))
        rc = os.path.join(folder, log + ".rc")
        with open(rc, "w") as f:
            f.write('romimage: file="%s", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n'
                    "port_e9_hack: enabled=1\nlog: %s\n%s\n"
                    "ata0-slave: type=disk, path=control.img, mode=flat, cylinders=1, heads=16,"
                    " spt=63\n" % (ROM, log, disk_line))
        self.log = os.path.join(folder, log)

        def limits():
            if fsize_limit is not None:
                # As a full disk refuses to grow a file: writes past the size fail (EFBIG).
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (fsize_limit, resource.RLIM_INFINITY))

        self.proc = subprocess.Popen([KELVO, "-q", "-f", rc], cwd=folder, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     preexec_fn=limits)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.out = b""

    def read_until(self, text, seconds=60):
        """Output up to the first `text`; fails when the run ends or the time is up first."""
        deadline = time.monotonic() + seconds
        while text.encode() not in self.out:
            chunk = self.proc.stdout.read()
            if chunk:
                self.out += chunk
                continue
            if self.proc.poll() is not None:
                self.out += self.proc.stdout.read() or b""
                if text.encode() in self.out:
                    break
                raise AssertionError("the run ended (%s) before %r:\n%s\n%s" %
                                     (self.proc.returncode, text, self.out.decode(errors="replace"),
                                      self.errors()))
            if time.monotonic() > deadline:
                raise AssertionError("no %r within %d s:\n%s" % (text, seconds,
                                                                 self.out.decode(errors="replace")))
            time.sleep(0.02)
        return self.out.decode(errors="replace")

    def wait(self, seconds=60):
        code = self.proc.wait(timeout=seconds)
        self.out += self.proc.stdout.read() or b""
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def close(self):
        self.kill()
        self.proc.stdout.close()

    def results(self):
        """The LBAs the guest was told were written, and those it got an error for."""
        written, failed = [], []
        for line in self.out.decode(errors="replace").splitlines():
            if line[:2] in ("W ", "E "):
                (written if line[0] == "W" else failed).append(int(line[2:], 16))
        return written, failed

    def errors(self):
        """Error and panic lines of the log."""
        if not os.path.exists(self.log):
            return ""
        with open(self.log, errors="replace") as f:
            return "".join(l for l in f if "e[" in l[:14] or "p[" in l[:14])


class DiskGuest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="disk-guest-", dir=WORK)
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, *args, **kwargs):
        run = Run(self.folder, *args, **kwargs)
        self.runs.append(run)
        return run

    def path(self, name):
        return os.path.join(self.folder, name)

    def image_bytes(self, name, fmt):
        """The disk as raw bytes, read by a reader other than kelvo."""
        image = self.path(name)
        if fmt == "vmware4":
            raw = self.path(name + ".raw")
            subprocess.run(["qemu-img", "convert", "-f", "vmdk", "-O", "raw", image, raw], check=True)
            image = raw
        with open(image, "rb") as f:
            data = f.read()
        if fmt == "vmware3":
            return lambda lba: cowd_sector(data, lba)
        return lambda lba: data[lba * 512:lba * 512 + 512]

    def make_image(self, name, fmt, sectors):
        image = self.path(name)
        if fmt == "vmware4":
            subprocess.run(["qemu-img", "create", "-q", "-f", "vmdk", image, str(sectors * 512)],
                           check=True)
        elif fmt == "vmware3":
            with open(image, "wb") as f:
                f.write(cowd_file(sectors, 128))
        else:
            with open(image, "wb") as f:
                f.truncate(sectors * 512)
        if fmt == "flat":
            return "ata0-master: type=disk, path=%s, mode=flat, cylinders=%d, heads=16, spt=63" % (
                name, sectors // GEOMETRY_SECTORS)
        return "ata0-master: type=disk, path=%s, mode=%s" % (name, fmt)

    def assert_holds(self, read, lbas, absent=()):
        for lba in lbas:
            self.assertEqual(read(lba), pattern(lba), "sector %d" % lba)
        for lba in absent:
            self.assertEqual(read(lba), bytes(512), "sector %d was never written" % lba)

    # Sectors across grains and grain tables, out of order, and one twice.
    LBAS = [5, 100, 7, 4000, 129, 130, 9000, 6, 5]

    def test_a_second_writer_is_refused_and_the_first_runs_on(self):
        disk = self.make_image("disk.img", "flat", GEOMETRY_SECTORS * 20)
        first = self.start(disk, self.LBAS, SPIN, FLUSH_CACHE, log="first.txt")
        first.read_until("DONE")
        second = self.start(disk, [8, 9], SHUTDOWN, FLUSH_CACHE, log="second.txt")
        self.assertNotEqual(second.wait(), 0, "the second machine must not run")
        self.assertNotIn("W ", second.out.decode(errors="replace"))
        self.assertIn("image 'disk.img' is in use", second.errors())
        self.assertIsNone(first.proc.poll(), "the first machine runs on")
        first.kill()
        self.assert_holds(self.image_bytes("disk.img", "flat"), self.LBAS, absent=[8, 9])

    def flushed_then_killed(self, fmt, flush):
        if fmt == "vmware4" and not have_qemu_img():
            self.skipTest("qemu-img is not installed")
        disk = self.make_image("disk." + fmt, fmt, GEOMETRY_SECTORS * 20)
        run = self.start(disk, self.LBAS, SPIN, flush)
        out = run.read_until("DONE")
        self.assertIn("FLUSH ok", out)
        run.kill()
        self.assertEqual(run.results()[1], [])
        self.assert_holds(self.image_bytes("disk." + fmt, fmt), self.LBAS, absent=[4, 8, 131, 9001])

    def test_vmware4_flushed_sectors_survive_a_kill(self):
        self.flushed_then_killed("vmware4", FLUSH_CACHE)

    def test_vmware3_flushed_sectors_survive_a_kill(self):
        self.flushed_then_killed("vmware3", FLUSH_CACHE_EXT)

    def test_an_orderly_end_keeps_every_written_sector(self):
        for fmt in ("vmware4", "vmware3"):
            with self.subTest(fmt):
                if fmt == "vmware4" and not have_qemu_img():
                    continue
                disk = self.make_image("end." + fmt, fmt, GEOMETRY_SECTORS * 20)
                run = self.start(disk, self.LBAS, SHUTDOWN, 0, log=fmt + ".txt")
                self.assertEqual(run.wait(), 0, run.errors())
                self.assertIn("DONE", run.out.decode(errors="replace"))
                self.assert_holds(self.image_bytes("end." + fmt, fmt), self.LBAS)

    def test_vmware3_on_a_full_host_disk_loses_nothing_it_answered(self):
        # 6 MB of host disk for a 64 MB image: one sector in each 64 KiB grain, more
        # grains than fit, then sectors in grains already there.
        limit = 6 << 20
        lbas = [3 + 128 * i for i in range(120)]
        lbas += [lba + 1 for lba in lbas[:6]]
        disk = self.make_image("full.vmware3", "vmware3", GEOMETRY_SECTORS * 130)
        run = self.start(disk, lbas, SHUTDOWN, FLUSH_CACHE, fsize_limit=limit)
        self.assertEqual(run.wait(), 0, "the run goes on to its end:\n" + run.errors())
        written, failed = run.results()
        self.assertTrue(failed, "the disk never filled")
        self.assertTrue(written)
        for lba in lbas[-6:]:
            self.assertIn(lba, written, "a grain already in the file still takes writes")
        # The shutdown port's own line is how such a run ends; no other panic.
        panics = [l for l in run.errors().splitlines() if "p[" in l[:14] and "Shutdown port" not in l]
        self.assertEqual(panics, [])
        self.assertLessEqual(os.path.getsize(self.path("full.vmware3")), limit)
        self.assert_holds(self.image_bytes("full.vmware3", "vmware3"), written)


if __name__ == "__main__":
    unittest.main()
