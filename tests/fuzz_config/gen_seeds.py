#!/usr/bin/env python3
"""Writes the seed inputs and a keyword dictionary of the configuration fuzz targets.

  gen_seeds.py text|cmdline DIR   seeds for fuzz_config_text / fuzz_roundtrip, or fuzz_cmdline
  gen_seeds.py dict FILE          the libFuzzer dictionary (-dict=FILE)
"""
import os
import sys

# One or two lines of every directive, with the forms the reader and directives take apart.
LINES = [
    "floppya: 1_44 = \"My Disk.img\" , status=inserted, write_protected=1",
    "floppyb: type=1_2, image=vvfat:c:\\dir, status=ejected",
    "floppya: type=2_88, 720k=a.img, 360k=b.img, 160k=c.img, 180k=d.img, 320k=e.img, 2_88=f.img",
    "ata0: enabled=1, ioaddr1=0x1f0, ioaddr2=0x3f0, irq=14",
    "ata1-slave: type=cdrom, path=cd.iso, status=inserted",
    "ata0-master: type=disk, path=\"c.img\", mode=flat, cylinders=20, heads=16, spt=63, translation=echs",
    "ata3-master: type=disk, path=d.img",
    "boot: cdrom, disk, floppy",
    "boot: network",
    "floppy_bootsig_check: disabled=1",
    "load32bitOSImage: os=linux, path=vmlinux, iolog=io.log, initrd=initrd.img",
    "cpu: count=2:2:1, ips=4000000, quantum=16, model=corei7_sandy_bridge_2600k, reset_on_triple_fault=1",
    "cpu: cpuid_limit_winnt=0, ignore_bad_msrs=1, mwait_is_nop=0, msrs=\"msrs.def\"",
    "cpuid: family=6, model=0x03, stepping=3, vendor_string=\"GenuineIntel\", brand_string=\"  CPU $KVF_A  \"",
    "megs: 64",
    "memory: guest=128, host=64",
    "romimage: file=$KVF_PATH, address=0xfffe0000",
    "vgaromimage: file=\"vga bios.bin\"",
    "optromimage1: file=a.rom, address=0xd0000",
    "optramimage4: address=0x10000, file=ram.bin",
    "vga: extension=vbe, update_freq=10",
    "display_library: nogui, options=\"a, b\"",
    "config_interface: textconfig",
    "private_colormap: enabled=0",
    "keyboard: type=mf, serial_delay=250, paste_delay=100000, keymap=none, user_shortcut=ctrl-alt-del",
    "mouse: enabled=1, type=ps2, toggle=ctrl+mbutton",
    "keyboard_serial_delay: 250",
    "keyboard_paste_delay: 100000",
    "keyboard_type: mf",
    "keyboard_mapping: enabled=0, map=x.map",
    "keyboardmapping: enabled=1",
    "user_shortcut: keys=ctrl-alt-del",
    "text_snapshot_check: enabled=1",
    "fullscreen: enabled=1",
    "screenmode: name=x",
    "pci: enabled=1, chipset=i440fx, slot1=ne2k, slot6=x",
    "cmosimage: file=cmos.img, rtc_init=image",
    "clock: sync=realtime, time0=local, rtc_sync=1",
    "clock: sync=both, time0=946681200, speed=2",
    "port_e9_hack: enabled=1",
    "log: $KVF_LONG.txt",
    "log: kelvo.log",
    "logprefix: %t%e%d",
    "debugger_log: -",
    "panic: action=report, cpu0=fatal",
    "error: action=fatal, pci=ignore",
    "info: action=ignore",
    "debug: action=report, harddrv=report",
    "print_timestamps: enabled=1",
    "plugin_ctrl: sb16=1, e1000=0, unmapped=1",
    "magic_break: enabled=1",
    "debug_symbols: file=syms.txt, offset=0x100",
    "gdbstub: enabled=1",
    "ne2k: enabled=1, ioaddr=0x300, irq=9, mac=fe:fd:00:00:00:01, ethmod=null",
    "e1000: enabled=1, mac=52:54:00:12:34:56, ethmod=vnet, script=none",
    "sb16: enabled=1, midimode=1, wavemode=1, dmatimer=600000",
    "es1370: enabled=1, wavemode=1",
    "usb_uhci: enabled=1, port1=mouse, options1=\"speed:low\", port2=tablet",
    "usb_xhci: enabled=1, port3=disk:usb.img",
    "com1: enabled=1, mode=null",
    "parport1: enabled=1, file=\"par.txt\"",
    "# comment",
    "   # indented comment",
    "megs: 64 # trailing comment",
    "   : 64",
    "#include b.rc",
    "#include a.rc",
    "  #include other.rc",
    "log: $HOME2 $A$B $ $KVF_EMPTY \"$KVF_A\"",
    "keyboard: keymap=\"unclosed, quote",
    "foo: bar",
    "megs",
]

CMDLINES = [
    ["-n", "-q"],
    ["-f", "a.rc", "megs: 32"],
    ["-qf"],
    ["-q", "-f", "missing.rc", "boot: cdrom, cdrom"],
    ["-benchmark", "5", "-log", "x.log", "-dbglog", "d.log", "-n"],
    ["-r", "state", "megs: 64"],
    ["-rc", "cmds.txt", "-noconsole", "-n"],
    ["--help", "features"],
    ["--help", "cpu"],
    ["-hd"],
    ["/?"],
    ["-x", "-n", "cpu: count=2"],
    ["-n", "megs: 64", "-q", "boot: disk", "panic: action=report"],
]


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("text", "cmdline", "dict"):
        sys.exit(__doc__)
    kind, where = sys.argv[1], sys.argv[2]
    if kind == "dict":
        words = set()
        for line in LINES:
            keyword = line.split(":")[0].strip()
            if keyword:
                words.add(keyword)
            for param in line.partition(":")[2].split(","):
                name = param.partition("=")[0].strip()
                if name:
                    words.add(name + "=")
        words.update(["-n", "-q", "-f", "-qf", "-log", "-dbglog", "-benchmark", "-r", "-rc",
                      "-noconsole", "--help", "\n%%\n", "$KVF_LONG", "$KVSHARE", "\"", "#include"])
        with open(where, "w") as f:
            for w in sorted(words):
                f.write('"%s"\n' % "".join(
                    c if 32 <= ord(c) < 127 and c not in '"\\' else "\\x%02X" % ord(c) for c in w))
        return
    os.makedirs(where, exist_ok=True)
    if kind == "text":
        for i, line in enumerate(LINES):
            write(where, "line%02d" % i, (line + "\n").encode())
        write(where, "all", ("\n".join(LINES) + "\n").encode())
        write(where, "include", b"megs: 32\n#include b.rc\nboot: disk\n%%\nmegs: 16\n#include b.rc\n")
    else:
        for i, args in enumerate(CMDLINES):
            write(where, "args%02d" % i, b"\0".join(a.encode() for a in args))


if __name__ == "__main__":
    main()
