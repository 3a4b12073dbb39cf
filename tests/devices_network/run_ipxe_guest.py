#!/usr/bin/env python3
"""A network boot through Debian's iPXE ROM for the NE2000 PCI or the e1000: the card's "bootrom"
starts iPXE, iPXE gets its address from the virtual network's DHCP server and fetches
the boot file it names over TFTP from the "ethdev" folder: an iPXE script that loads
the guest images' Linux kernel and initramfs over TFTP as well. The run passes when that
kernel boots with the script's command line and powers off.

Debian's ROM leaves its PCI vendor and device ids 0 (the emulators it is built for write
the card's ids into it when they load it), so the run writes the card's (RTL8029 or
82540EM) into a copy.

  run_ipxe_guest.py --prog kelvo --images DIR --work DIR [--card ne2k|e1000]"""
import argparse
import os
import shutil
import struct
import subprocess
import sys

SCRIPT = """#!ipxe
echo KELVO-IPXE ip=${net0/ip} next-server=${next-server}
kernel tftp://${next-server}/vmlinuz console=ttyS0 console=tty0 kelvo.ipxe
initrd tftp://${next-server}/initrd.gz
boot
"""


# Each card's ROM in the firmware folder, its PCI ids, and what its line needs first.
CARDS = {
    "ne2k": ("pxe-ne2k_pci.rom", 0x10EC, 0x8029, ""),
    "e1000": ("pxe-e1000.rom", 0x8086, 0x100E, "enabled=1, "),
}


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def rom_with_ids(src, dst, vendor, device):
    rom = bytearray(open(src, "rb").read())
    if rom[:2] != b"\x55\xaa":
        fail(src + " is not an option ROM")
    size = rom[2] * 512
    pcir = struct.unpack("<H", rom[0x18:0x1A])[0]
    if rom[pcir:pcir + 4] != b"PCIR":
        fail(src + " has no PCI data structure")
    rom[pcir + 4:pcir + 8] = struct.pack("<HH", vendor, device)
    # Byte 6 of iPXE's header is its checksum byte: the image sums to 0 again.
    rom[6] = (rom[6] - sum(rom[:size])) & 0xFF
    open(dst, "wb").write(rom)


def main():
    p = argparse.ArgumentParser()
    for opt in ("--prog", "--images", "--work"):
        p.add_argument(opt, default="")
    p.add_argument("--card", default="ne2k", choices=CARDS.keys())
    a = p.parse_args()
    rom_name, vendor, device, line = CARDS[a.card]
    fw = os.path.join(a.images, "firmware")
    rom = os.path.join(fw, rom_name)
    if not os.path.exists(rom) or not os.path.exists(os.path.join(a.images, "linux-i386", "vmlinuz")):
        print("SKIP: no guest images with the iPXE ROM")
        return
    shutil.rmtree(a.work, ignore_errors=True)
    tftp = os.path.join(a.work, "tftp")
    os.makedirs(tftp)
    for name in ("vmlinuz", "initrd.gz"):
        shutil.copy(os.path.join(a.images, "linux-i386", name), tftp)
    # The DHCP server names "pxelinux.0" as the boot file; iPXE runs it as a script.
    with open(os.path.join(tftp, "pxelinux.0"), "w") as f:
        f.write(SCRIPT)
    card_rom = os.path.join(a.work, a.card + ".rom")
    rom_with_ids(rom, card_rom, vendor, device)
    with open(os.path.join(a.work, "ipxe.rc"), "w") as rc:
        rc.write("romimage: file=%s/bios.bin\nvgaromimage: file=%s/vgabios-stdvga.bin\n" % (fw, fw))
        rc.write("pci: enabled=1, chipset=i440fx, slot1=pcivga, slot2=%s\n" % a.card)
        rc.write("%s: %smac=52:54:00:12:34:56, ethmod=vnet, ethdev=%s, bootrom=%s\n" %
                 (a.card, line, tftp, card_rom))
        rc.write("megs: 128\nvga: extension=vbe\ndisplay_library: nogui\n")
        rc.write("com1: enabled=1, mode=file, dev=com1.out\ninfo: action=ignore\ncpu: ips=75000000\n")
        rc.write("boot: network\n")
    try:
        r = subprocess.run([a.prog, "-q", "-f", "ipxe.rc", "-log", "log.txt"], cwd=a.work,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
    except subprocess.TimeoutExpired:
        fail("the network boot did not end in a power-off")
    console = ""
    if os.path.exists(os.path.join(a.work, "com1.out")):
        console = open(os.path.join(a.work, "com1.out"), errors="replace").read()
    for want in ("KELVO-GUEST-BOOTED", "KELVO-CMDLINE console=ttyS0 console=tty0 kelvo.ipxe", "KELVO-GUEST-POWEROFF"):
        if want not in console:
            fail("the serial line lacks %r (exit %d):\n%s" % (want, r.returncode, console[-4000:]))
    if r.returncode != 0:
        fail("the guest powered off but the program ended with %d" % r.returncode)
    print("iPXE booted the kernel it fetched over TFTP")


if __name__ == "__main__":
    main()
