"""What the scripts that run a guest share: the two ways they end besides passing (CTest
reads "SKIP:" as a skipped test, the folders' SKIP_REGULAR_EXPRESSION), the Linux CD
with a run script of the test's own, and a network namespace of a run's own."""
import contextlib
import os
import shutil
import signal
import subprocess
import sys


def skip(why):
    print("SKIP: " + why)
    sys.exit(0)


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def linux_cd(images, iso_maker, work, name, run_script, arch="i386"):
    """A fresh folder `work` with the Linux guest's CD `name`.iso in it, whose /extra/run
    is `run_script`; skips without the guest images or the CD maker. Answers the CD's
    path and the firmware folder."""
    fw = os.path.join(images, "firmware")
    if not os.path.exists(os.path.join(fw, "bios.bin")) or not os.path.exists(
            os.path.join(images, "linux-%s" % arch, "vmlinuz")):
        skip("no %s guest images in %s" % (arch, images))
    if not os.path.exists(iso_maker):
        skip("no guest CD maker")
    shutil.rmtree(work, ignore_errors=True)
    extra = os.path.join(work, "extra")
    os.makedirs(extra)
    with open(os.path.join(extra, "run"), "w") as f:
        f.write(run_script)
    os.chmod(os.path.join(extra, "run"), 0o755)
    iso = os.path.join(work, name + ".iso")
    r = subprocess.run(["bash", iso_maker, "--arch", arch, "--extra", extra, images, iso],
                       capture_output=True, text=True)
    if r.returncode != 0:
        fail("the guest CD could not be made:\n" + r.stdout + r.stderr)
    return iso, fw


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
