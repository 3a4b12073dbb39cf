"""A program run at a console as a user types at it: its output (standard output and
error together) gathered as it comes, waits for a text, and typed answers."""
import os
import subprocess
import threading
import time


class ConsoleRun:
    def __init__(self, args, cwd):
        self.proc = subprocess.Popen(args, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self._out = bytearray()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return
            with self._lock:
                self._out.extend(chunk)

    def text(self):
        with self._lock:
            return self._out.decode("latin-1")

    def wait_for(self, what, start, timeout=120):
        """The position after the first `what` at or after `start`; RuntimeError when it
        does not come while the program runs."""
        end = time.time() + timeout
        while time.time() < end and self.proc.poll() is None:
            at = self.text().find(what, start)
            if at >= 0:
                return at + len(what)
            time.sleep(0.01)
        raise RuntimeError("no %r from the program:\n%s" % (what, self.text()[-3000:]))

    def answer(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def finish(self):
        """Waits for the output's end once the program has ended (or was killed)."""
        self._reader.join(10)
