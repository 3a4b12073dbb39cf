#!/usr/bin/env python3
"""Network time-outs on a host interface: Debian's i386 Linux, on the e1000 or the NE2000
behind the host packet mover ("ethmod" "win32"), under the clock setting that the Linux CD
ships with, asks dnsmasq for an address with the defaults of both sides: udhcpc's three
tries three seconds apart, and dnsmasq's check that nobody answers on the address before
it offers it. Both wait in real time, so the lease comes only if the guest's time follows
the host's. Then it fetches a 1 MB file by TFTP, whose 2,048 round trips each wait on a
frame from the host, and says how long that took. Everything runs in a network
namespace this run makes and removes.

The pair keeps the host's default offloads. Needs root, network namespaces and dnsmasq;
skips without them.

  run_netns_timeouts.py --prog kelvo --images DIR --iso-maker make-guest-iso.sh
                        --shipped-rc tools/linux-cd.rc --card e1000|ne2k --work DIR"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.dont_write_bytecode = True  # nothing is written beside the sources
from guest_test import fail, network_namespace, skip  # noqa: E402

GUEST_MAC = "52:54:00:12:34:56"
SERVER_IP = "10.78.0.1"
GUEST_IP = "10.78.0.60"

# udhcpc as it comes (-n: give up rather than go to the background); the transfer's time
# from the guest's own clock.
RUN = """#!/bin/sh
ip link set eth0 up
sleep 2
udhcpc -i eth0 -n -q -s /extra/udhcpc.sh >/dev/null 2>&1
echo "KELVO-NS-ADDR $(ifconfig eth0 | sed -n 's/.*inet addr:\\([0-9.]*\\).*/\\1/p')"
t0=$(cut -d' ' -f1 /proc/uptime)
tftp -g -r big.bin %(server)s
t1=$(cut -d' ' -f1 /proc/uptime)
echo "KELVO-NS-TFTP $(md5sum big.bin | cut -d' ' -f1) $t0 $t1"
""" % {"server": SERVER_IP}

UDHCPC = """#!/bin/sh
[ "$1" = bound ] || [ "$1" = renew ] || exit 0
ifconfig $interface $ip netmask ${subnet:-255.255.255.0} up
"""


def shipped_clock(rc_path):
    """The lines of the shipped configuration that set the guest's clock."""
    lines = [l for l in open(rc_path).read().splitlines() if l.startswith(("clock:", "cpu:"))]
    if not any(l.startswith("clock:") for l in lines):
        fail("%s sets no clock" % rc_path)
    return "\n".join(lines) + "\n"


def main():
    p = argparse.ArgumentParser()
    for opt in ("--prog", "--images", "--iso-maker", "--shipped-rc", "--work"):
        p.add_argument(opt, default="")
    p.add_argument("--card", choices=("e1000", "ne2k"), default="e1000")
    a = p.parse_args()
    if not os.path.exists(os.path.join(a.images, "firmware", "bios.bin")) or not os.path.exists(a.iso_maker):
        skip("no guest images or no guest builder")
    for tool in ("ip", "dnsmasq"):
        if not shutil.which(tool):
            skip("no " + tool)
    with network_namespace("kv-timeouts") as (ns, procs):
        run(a, ns, procs)


def run(a, ns, procs):
    shutil.rmtree(a.work, ignore_errors=True)
    extra = os.path.join(a.work, "extra")
    tftp_root = os.path.join(a.work, "tftp")
    os.makedirs(extra)
    os.makedirs(tftp_root)
    for name, text in (("run", RUN), ("udhcpc.sh", UDHCPC)):
        with open(os.path.join(extra, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(extra, name), 0o755)
    big = os.urandom(1 << 20)
    with open(os.path.join(tftp_root, "big.bin"), "wb") as f:
        f.write(big)
    iso = os.path.join(a.work, "net.iso")
    card_iso = ["--probe"] if a.card == "e1000" else ["--modules", "ne2k-pci"]
    r = subprocess.run(["bash", a.iso_maker, *card_iso, "--extra", extra, a.images, iso],
                       capture_output=True, text=True)
    if r.returncode != 0:
        fail("the guest CD could not be made:\n" + r.stdout + r.stderr)

    nsx = ["ip", "netns", "exec", ns]
    for cmd in (["ip", "link", "add", "kvguest", "type", "veth", "peer", "name", "kvserver"],
                ["ip", "addr", "add", SERVER_IP + "/24", "dev", "kvserver"],
                ["sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"],
                ["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "kvguest", "up"],
                ["ip", "link", "set", "kvserver", "up"]):
        subprocess.run(nsx + cmd, check=True, capture_output=True)
    # dnsmasq as it comes, but for what this namespace needs: no DNS, one interface, one
    # address to lease and a TFTP folder.
    procs.append(subprocess.Popen(
        nsx + ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--interface=kvserver",
               "--bind-interfaces", "--except-interface=lo",
               "--dhcp-range=%s,%s,255.255.255.0,1h" % (GUEST_IP, GUEST_IP),
               "--dhcp-leasefile=" + os.path.join(a.work, "leases"), "--enable-tftp",
               "--tftp-root=" + tftp_root, "--pid-file=" + os.path.join(a.work, "dnsmasq.pid"), "--log-dhcp"],
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(a.work, "dnsmasq.log"), "w")))
    time.sleep(1)

    fw = os.path.join(a.images, "firmware")
    if a.card == "e1000":
        card = "pci: enabled=1, chipset=i440fx, slot1=pcivga, slot2=e1000\ne1000: enabled=1, "
    else:
        card = "pci: enabled=1, chipset=i440fx, slot1=pcivga, slot2=ne2k\nne2k: "
    with open(os.path.join(a.work, "net.rc"), "w") as rc:
        rc.write("romimage: file=%s/bios.bin\nvgaromimage: file=%s/vgabios-stdvga.bin\n" % (fw, fw))
        rc.write(card + "mac=%s, ethmod=win32, ethdev=kvguest\n" % GUEST_MAC)
        rc.write("megs: 128\nvga: extension=vbe\ndisplay_library: nogui\ninfo: action=ignore\n")
        rc.write("com1: enabled=1, mode=file, dev=com1.out\ncpuid: mmx=0, sse=none\n")
        rc.write(shipped_clock(a.shipped_rc))
        rc.write("ata0-slave: type=cdrom, path=%s, status=inserted\nboot: cdrom\n" % iso)
    try:
        r = subprocess.run(nsx + [a.prog, "-q", "-f", "net.rc", "-log", "log.txt"], cwd=a.work,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                           timeout=900)
    except subprocess.TimeoutExpired:
        fail("the guest did not power off")
    console = ""
    if os.path.exists(os.path.join(a.work, "com1.out")):
        console = open(os.path.join(a.work, "com1.out"), errors="replace").read()
    print(console[-2000:])
    found = {l.split()[0]: l.split()[1:] for l in console.splitlines() if l.startswith("KELVO-NS-")}
    if found.get("KELVO-NS-ADDR") != [GUEST_IP]:
        log = open(os.path.join(a.work, "dnsmasq.log"), errors="replace").read()
        fail("the guest got no lease from dnsmasq (exit %d)\ndnsmasq:\n%s" % (r.returncode, log[-3000:]))
    got = found.get("KELVO-NS-TFTP", [])
    if len(got) != 3 or got[0] != hashlib.md5(big).hexdigest():
        fail("the guest did not fetch the file whole by TFTP: %s" % got)
    if "KELVO-GUEST-POWEROFF" not in console:
        fail("the guest did not power off (exit %d)" % r.returncode)
    print("%s: lease %s; 1 MB by TFTP in %.2f s of the guest's time" %
          (a.card, GUEST_IP, float(got[2]) - float(got[1])))


if __name__ == "__main__":
    main()
