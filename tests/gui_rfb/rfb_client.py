"""A small RFB 3.3 viewer for tests (standard library only), and a driver for the
front-end harness that plays the machine behind the server."""

import os
import select
import socket
import struct
import subprocess
import time


class PixelFormat:
    def __init__(self, bpp, depth, big_endian, true_colour, rmax, gmax, bmax, rshift, gshift, bshift):
        self.bpp, self.depth, self.big_endian, self.true_colour = bpp, depth, big_endian, true_colour
        self.rmax, self.gmax, self.bmax = rmax, gmax, bmax
        self.rshift, self.gshift, self.bshift = rshift, gshift, bshift

    @classmethod
    def decode(cls, data):
        f = struct.unpack(">BBBBHHHBBB3x", data)
        return cls(*f)

    def encode(self):
        return struct.pack(">BBBBHHHBBB3x", self.bpp, self.depth, self.big_endian, self.true_colour,
                           self.rmax, self.gmax, self.bmax, self.rshift, self.gshift, self.bshift)

    def pixel(self, data):
        """The (r, g, b) of one pixel's bytes, each channel as a fraction of its maximum."""
        value = int.from_bytes(data, "big" if self.big_endian else "little")
        chan = lambda shift, mx: ((value >> shift) & mx) / mx if mx else 0.0
        return (chan(self.rshift, self.rmax), chan(self.gshift, self.gmax), chan(self.bshift, self.bmax))

    def __repr__(self):
        return "PixelFormat(%d bpp, %s)" % (self.bpp, "BE" if self.big_endian else "LE")


NATIVE = PixelFormat(8, 8, 1, 1, 7, 7, 3, 0, 3, 6)
FORMATS = [
    NATIVE,
    PixelFormat(32, 24, 0, 1, 255, 255, 255, 16, 8, 0),  # what most viewers ask for
    PixelFormat(32, 24, 1, 1, 255, 255, 255, 0, 8, 16),
    PixelFormat(16, 16, 0, 1, 31, 63, 31, 11, 5, 0),
    PixelFormat(16, 15, 1, 1, 31, 31, 31, 10, 5, 0),
    PixelFormat(8, 8, 0, 1, 3, 7, 7, 0, 2, 5),  # another 8-bit true-colour layout
]


class Closed(Exception):
    pass


class Viewer:
    def __init__(self, port, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.format = None
        self.width = self.height = 0
        self.name = b""
        self.raw = None  # the screen as the viewer's pixel bytes, row by row

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise Closed("server closed the connection")
            data += chunk
        return data

    def handshake(self, version=b"RFB 003.003\n"):
        assert self.recv_exact(12) == b"RFB 003.003\n"
        self.sock.sendall(version)
        (security,) = struct.unpack(">I", self.recv_exact(4))
        assert security == 1, security
        self.sock.sendall(b"\x01")
        self.width, self.height = struct.unpack(">HH", self.recv_exact(4))
        self.format = PixelFormat.decode(self.recv_exact(16))
        (length,) = struct.unpack(">I", self.recv_exact(4))
        self.name = self.recv_exact(length)
        self.raw = bytearray(self.width * self.height * 4)

    def set_pixel_format(self, fmt):
        self.sock.sendall(b"\x00\x00\x00\x00" + fmt.encode())
        self.format = fmt

    def set_encodings(self, encodings):
        self.sock.sendall(struct.pack(">BxH", 2, len(encodings)) + b"".join(struct.pack(">i", e) for e in encodings))

    def request(self, incremental=False, x=0, y=0, w=None, h=None):
        w = self.width if w is None else w
        h = self.height if h is None else h
        self.sock.sendall(struct.pack(">BBHHHH", 3, int(incremental), x, y, w, h))

    def key(self, keysym, down):
        self.sock.sendall(struct.pack(">BBxxI", 4, int(down), keysym))

    def tap(self, keysym):
        self.key(keysym, True)
        self.key(keysym, False)

    def pointer(self, x, y, mask):
        self.sock.sendall(struct.pack(">BBHH", 5, mask, x, y))

    def read_update(self):
        """One FramebufferUpdate: the list of (x, y, w, h, encoding) it held."""
        msg_type = self.recv_exact(1)[0]
        assert msg_type == 0, "unexpected server message %d" % msg_type
        (count,) = struct.unpack(">xH", self.recv_exact(3))
        rects = []
        bpp = self.format.bpp // 8
        for _ in range(count):
            x, y, w, h, enc = struct.unpack(">HHHHi", self.recv_exact(12))
            rects.append((x, y, w, h, enc))
            if enc == -223:
                self.width, self.height = w, h
                self.raw = bytearray(w * h * 4)
                continue
            assert enc == 0, enc
            assert x + w <= self.width and y + h <= self.height, (x, y, w, h)
            data = self.recv_exact(w * h * bpp)
            for r in range(h):
                at = ((y + r) * self.width + x) * bpp
                self.raw[at:at + w * bpp] = data[r * w * bpp:(r + 1) * w * bpp]
        return rects

    def pixel(self, x, y):
        """The (r, g, b) fractions of the pixel at (x, y) as last received."""
        bpp = self.format.bpp // 8
        at = (y * self.width + x) * bpp
        return self.format.pixel(self.raw[at:at + bpp])

    def closed_within(self, seconds=5.0):
        """True when the server ends the connection (whatever it sends first is skipped)."""
        self.sock.settimeout(seconds)
        try:
            while self.sock.recv(65536):
                pass
            return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


class Harness:
    """The front end in the harness program; `lines` collects what it printed."""

    def __init__(self, program, workdir, options=(), env=None):
        os.makedirs(workdir, exist_ok=True)
        self.workdir = workdir
        full_env = dict(os.environ)
        full_env.update(env or {})
        full_env["RFB_HARNESS_LOG"] = os.path.join(workdir, "harness.log")
        self.proc = subprocess.Popen([program] + list(options), cwd=workdir, env=full_env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self._buf = b""
        self.port = int(self.wait_for("port ").split()[1])

    def _read_line(self, deadline):
        while b"\n" not in self._buf:
            left = deadline - time.time()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                return None
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return line.decode()

    def wait_for(self, prefix, timeout=10.0):
        deadline = time.time() + timeout
        while True:
            line = self._read_line(deadline)
            if line is None:
                raise AssertionError("harness did not print %r; printed %r" % (prefix, self.lines))
            self.lines.append(line)
            if line.startswith(prefix):
                return line

    def command(self, text):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()
        self.wait_for("ok")

    def events_until_quiet(self, quiet=0.3, timeout=5.0):
        """Lines printed until nothing more came for `quiet` seconds."""
        got = []
        end = time.time() + timeout
        while time.time() < end:
            line = self._read_line(time.time() + quiet)
            if line is None:
                break
            self.lines.append(line)
            got.append(line)
        return got

    def log(self):
        with open(os.path.join(self.workdir, "harness.log"), errors="replace") as f:
            return f.read()

    def logged(self, text, timeout=5.0):
        """Whether the log shows `text` within `timeout` (the harness writes it at a poll)."""
        end = time.time() + timeout
        while text not in self.log():
            if time.time() > end:
                return False
            time.sleep(0.05)
        return True

    def stop(self):
        """Ends the harness; what it wrote to its standard error stream."""
        if self.proc.stdout.closed:
            return ""
        if self.proc.poll() is None and "connected" not in self.lines:
            self.proc.kill()  # still waiting for a viewer: it reads no commands yet
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        err = self.proc.stderr.read().decode(errors="replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        return err
