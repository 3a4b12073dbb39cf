#!/usr/bin/env python3
"""The e1000 on a host interface ("ethmod" "win32"): Debian's i386 Linux gets its address
from dnsmasq, pings it and fetches a 1 MB file from its TFTP server, all inside a network
namespace this run makes and removes (no address outside it is used). The interface is
the guest's end of a veth pair with the host's default offloads (its own frames reach
the emulator with their checksums left to the hardware), or with --tap a TAP that the
emulator attaches to. tcpdump records what the emulator puts on the interface;
afterwards the guest changes its MAC address and sends again, and the record must hold
no frame with a source other than the configured MAC.

Needs root, network namespaces, dnsmasq, tcpdump and tshark; skips without them.

  run_netns_guest.py --prog kelvo --images DIR --iso-maker make-guest-iso.sh --work DIR [--tap]"""
import argparse
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import time

GUEST_MAC = "52:54:00:12:34:56"
FOREIGN_MAC = "52:54:00:aa:bb:cc"
SERVER_IP = "10.77.0.1"
GUEST_IP = "10.77.0.50"

RUN = """#!/bin/sh
ip link set eth0 up
sleep 3
udhcpc -i eth0 -n -q -t 10 -s /extra/udhcpc.sh >/dev/null 2>&1
echo "KELVO-NS-ADDR $(ifconfig eth0 | sed -n 's/.*inet addr:\\([0-9.]*\\).*/\\1/p')"
ping -c 3 %(server)s | grep 'packets transmitted' | sed 's/^/KELVO-NS-PING /'
tftp -g -r big.bin -l /tmp/big.bin %(server)s && echo "KELVO-NS-TFTP $(md5sum /tmp/big.bin | cut -d' ' -f1)"
ip link set dev eth0 address %(foreign)s
before=$(cat /sys/class/net/eth0/statistics/tx_packets)
ping -c 2 -W 1 %(server)s >/dev/null 2>&1
after=$(cat /sys/class/net/eth0/statistics/tx_packets)
echo "KELVO-NS-FOREIGN-SENT $(cat /sys/class/net/eth0/address) $((after - before))"
""" % {"server": SERVER_IP, "foreign": FOREIGN_MAC}

UDHCPC = """#!/bin/sh
[ "$1" = bound ] || [ "$1" = renew ] || exit 0
ifconfig $interface $ip netmask ${subnet:-255.255.255.0} up
"""


def skip(why):
    print("SKIP: " + why)
    sys.exit(0)


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def main():
    p = argparse.ArgumentParser()
    for opt in ("--prog", "--images", "--iso-maker", "--work"):
        p.add_argument(opt, default="")
    p.add_argument("--tap", action="store_true")
    a = p.parse_args()
    fw = os.path.join(a.images, "firmware")
    if not os.path.exists(os.path.join(fw, "bios.bin")) or not os.path.exists(a.iso_maker):
        skip("no guest images or no guest builder")
    if os.geteuid() != 0:
        skip("not root: no network namespace")
    for tool in ("ip", "dnsmasq", "tcpdump", "tshark", "ethtool"):
        if not shutil.which(tool):
            skip("no " + tool)
    ns = "kv-e1000-%d" % os.getpid()
    if subprocess.run(["ip", "netns", "add", ns], capture_output=True).returncode != 0:
        skip("network namespaces cannot be made here")
    procs = []
    try:
        run_in_namespace(a, ns, procs)
    finally:
        for pr in procs:
            if pr.poll() is None:
                pr.send_signal(signal.SIGTERM)
                try:
                    pr.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pr.kill()
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def run_in_namespace(a, ns, procs):
    shutil.rmtree(a.work, ignore_errors=True)
    extra = os.path.join(a.work, "extra")
    os.makedirs(extra)
    for name, text in (("run", RUN), ("udhcpc.sh", UDHCPC)):
        path = os.path.join(extra, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    iso = os.path.join(a.work, "ns.iso")
    r = subprocess.run(["bash", a.iso_maker, "--probe", "--extra", extra, a.images, iso],
                       capture_output=True, text=True)
    if r.returncode != 0:
        fail("the guest CD could not be made:\n" + r.stdout + r.stderr)

    nsx = ["ip", "netns", "exec", ns]
    # The host's own IPv6 chatter would mix with the guest's frames.
    sh(*nsx, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1")
    sh(*nsx, "sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1")
    if a.tap:
        # The emulator holds the TAP; the host's side of it is the TAP interface itself.
        guest_if = server_if = "kvtap"
        sh(*nsx, "ip", "tuntap", "add", "kvtap", "mode", "tap")
        devs = ("lo", "kvtap")
    else:
        guest_if, server_if = "kvguest", "kvserver"
        sh(*nsx, "ip", "link", "add", "kvguest", "type", "veth", "peer", "name", "kvserver")
        devs = ("lo", "kvguest", "kvserver")
    sh(*nsx, "ip", "addr", "add", SERVER_IP + "/24", "dev", server_if)
    for dev in devs:
        sh(*nsx, "ip", "link", "set", dev, "up")
    if not a.tap:
        # The pair keeps the host's default offloads: the server's UDP frames reach the
        # emulator's packet socket with their checksums still to be filled in.
        offloads = sh(*nsx, "ethtool", "-k", "kvserver").stdout
        print("kvserver: " + " ".join(l.strip() for l in offloads.splitlines() if l.startswith("tx-checksumming")))
    # dnsmasq answers a client without an address by unicast to the address it offers;
    # the server learns where that is from a fixed neighbour entry.
    sh(*nsx, "ip", "neigh", "replace", GUEST_IP, "lladdr", GUEST_MAC, "dev", server_if, "nud", "permanent")
    tftp_root = os.path.join(a.work, "tftp")
    os.makedirs(tftp_root)
    big = os.urandom(1 << 20)
    with open(os.path.join(tftp_root, "big.bin"), "wb") as f:
        f.write(big)
    big_md5 = hashlib.md5(big).hexdigest()
    # The frames the emulator sends, as they leave its end of the pair (or enter the
    # host through the TAP).
    pcap = os.path.join(a.work, "guest.pcap")
    procs.append(subprocess.Popen(nsx + ["tcpdump", "-i", guest_if, "-Q", "in" if a.tap else "out", "-U", "-w",
                                         pcap], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    procs.append(subprocess.Popen(
        nsx + ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--interface=" + server_if,
               "--enable-tftp", "--tftp-root=" + tftp_root,
               "--bind-interfaces", "--except-interface=lo",
               "--no-ping", "--dhcp-range=%s,%s,255.255.255.0,1h" % (GUEST_IP, GUEST_IP),
               "--dhcp-host=%s,%s" % (GUEST_MAC, GUEST_IP),
               "--dhcp-leasefile=" + os.path.join(a.work, "leases"),
               "--pid-file=" + os.path.join(a.work, "dnsmasq.pid"), "--log-dhcp"],
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(a.work, "dnsmasq.log"), "w")))
    time.sleep(1)

    with open(os.path.join(a.work, "ns.rc"), "w") as rc:
        rc.write("romimage: file=%s/bios.bin\nvgaromimage: file=%s/vgabios-stdvga.bin\n" % (
            os.path.join(a.images, "firmware"), os.path.join(a.images, "firmware")))
        rc.write("pci: enabled=1, chipset=i440fx, slot1=pcivga, slot2=e1000\n")
        rc.write("e1000: enabled=1, mac=%s, ethmod=win32, ethdev=%s\n" % (GUEST_MAC, guest_if))
        rc.write("megs: 128\nvga: extension=vbe\ndisplay_library: nogui\n")
        rc.write("com1: enabled=1, mode=file, dev=com1.out\ncpuid: mmx=0, sse=none\n")
        # The server answers in real time: the guest's clock must not run ahead of it while
        # the guest idles, or its DHCP time-outs pass before an answer can arrive.
        rc.write("info: action=ignore\ncpu: ips=75000000\nclock: sync=slowdown\n")
        rc.write("ata0-slave: type=cdrom, path=%s, status=inserted\nboot: cdrom\n" % iso)
    try:
        with open(os.path.join(a.work, "kelvo.out"), "w") as out:
            r = subprocess.run(nsx + [a.prog, "-q", "-f", "ns.rc", "-log", "log.txt"], cwd=a.work,
                               stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, timeout=900)
    except subprocess.TimeoutExpired:
        fail("the guest did not power off")
    time.sleep(1)
    for pr in procs:
        pr.send_signal(signal.SIGTERM)
        pr.wait(timeout=10)
    console = ""
    if os.path.exists(os.path.join(a.work, "com1.out")):
        console = open(os.path.join(a.work, "com1.out"), errors="replace").read()
    print(console[-3000:])
    addr = ""
    for line in console.splitlines():
        if line.startswith("KELVO-NS-ADDR "):
            addr = line.split()[1] if len(line.split()) > 1 else ""
    if addr != GUEST_IP:
        log = open(os.path.join(a.work, "dnsmasq.log"), errors="replace").read()
        wire = sh("tshark", "-r", pcap, check=False).stdout
        fail("the guest got no lease from dnsmasq (address %r, exit %d)\ndnsmasq:\n%s\nsent:\n%s" %
             (addr, r.returncode, log[-3000:], wire[-3000:]))
    for want in ("KELVO-NS-PING 3 packets transmitted, 3 packets received", "KELVO-NS-TFTP " + big_md5,
                 "KELVO-NS-FOREIGN-SENT " + FOREIGN_MAC,
                 "KELVO-GUEST-POWEROFF"):
        if want not in console:
            fail("the serial line lacks %r (exit %d)" % (want, r.returncode))
    foreign = [l for l in console.splitlines() if l.startswith("KELVO-NS-FOREIGN-SENT ")]
    if not foreign or foreign[0].split()[-1] in ("0", ""):
        fail("the guest sent nothing under the foreign MAC: %s" % foreign)
    leases = open(os.path.join(a.work, "leases")).read()
    if GUEST_MAC not in leases:
        fail("dnsmasq's lease file lacks the guest: " + leases)
    sources = sh("tshark", "-r", pcap, "-T", "fields", "-e", "eth.src").stdout.split()
    if not sources:
        fail("tcpdump recorded nothing the emulator sent")
    others = sorted(set(s for s in sources if s != GUEST_MAC))
    if others:
        fail("frames with a foreign source reached the wire: %s" % others)
    print("dnsmasq leased %s to the guest; %d frames on the wire, all from %s" % (addr, len(sources), GUEST_MAC))


if __name__ == "__main__":
    main()
