"""What the scripts that run a guest share: the two ways they end besides passing (CTest
reads "SKIP:" as a skipped test, the folders' SKIP_REGULAR_EXPRESSION), and a network
namespace of a run's own."""
import contextlib
import os
import signal
import subprocess
import sys


def skip(why):
    print("SKIP: " + why)
    sys.exit(0)


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


@contextlib.contextmanager
def network_namespace(prefix):
    """A network namespace made for this run, and a list for the processes started in it:
    afterwards the processes are ended and the namespace is removed. Skips where no
    namespace can be made (not root, no support)."""
    if os.geteuid() != 0:
        skip("not root: no network namespace")
    ns = "%s-%d" % (prefix, os.getpid())
    if subprocess.run(["ip", "netns", "add", ns], capture_output=True).returncode != 0:
        skip("network namespaces cannot be made here")
    procs = []
    try:
        yield ns, procs
    finally:
        for pr in procs:
            if pr.poll() is None:
                pr.send_signal(signal.SIGTERM)
                try:
                    pr.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pr.kill()
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
