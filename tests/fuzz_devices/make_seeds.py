#!/usr/bin/env python3
"""Writes small seed programs for fuzz_board into a folder: each drives one device the
way its driver does, so the fuzzer starts from deep states (transfers running, modes
set) instead of finding every command byte by itself.

Usage: make_seeds.py FOLDER
"""
import struct
import sys
from pathlib import Path

W = {1: 0x00, 2: 0x10, 4: 0x20}
PACK = {1: "<B", 2: "<H", 4: "<I"}


class Prog:
    def __init__(self):
        self.b = bytearray()

    def out(self, port, value, width=1):
        self.b += bytes([0x01 | W[width]]) + struct.pack("<H", port) + struct.pack(PACK[width], value)
        return self

    def inp(self, port, width=1):
        self.b += bytes([0x03 | W[width]]) + struct.pack("<H", port)
        return self

    def rep(self, port, count, width=2, read=True, value=0):
        self.b += bytes([0x05 | W[width] | (0x40 if read else 0)]) + struct.pack("<HH", port, count - 1)
        self.b += struct.pack(PACK[width], value)
        return self

    def mmio(self, window, offset, value, width=1):
        self.b += bytes([0x06 | W[width]]) + struct.pack("<I", offset)[:3] + bytes([window])
        self.b += struct.pack(PACK[width], value)
        return self

    def ram(self, addr, data):
        for at in range(0, len(data), 32):
            piece = data[at:at + 32]
            self.b += bytes([0x09]) + struct.pack("<I", addr + at)[:3] + bytes([len(piece) - 1]) + piece
        return self

    def cfg(self, devfunc, reg, value, width=4):
        self.b += bytes([0x0A | W[width], devfunc, reg]) + struct.pack(PACK[width], value)
        return self

    def tick(self, usec):
        self.b += bytes([0x4F]) + struct.pack("<H", min(usec, 0xFFFF))
        return self


def ata_regs(p, lba, count, unit=0):
    p.out(0x1F6, 0xE0 | unit << 4 | (lba >> 24 & 0x0F))
    p.out(0x1F2, count)
    p.out(0x1F3, lba & 0xFF).out(0x1F4, lba >> 8 & 0xFF).out(0x1F5, lba >> 16 & 0xFF)


def seeds():
    out = {}
    p = Prog().out(0x1F6, 0xA0).out(0x1F7, 0xEC).tick(100).rep(0x1F0, 256).inp(0x1F7)
    out["ata_identify"] = p
    p = Prog()
    ata_regs(p, 3, 2)
    p.out(0x1F7, 0x20).tick(100).rep(0x1F0, 512).inp(0x1F7)
    out["ata_read"] = p
    p = Prog()
    ata_regs(p, 5, 1)
    p.out(0x1F7, 0x30).tick(100).rep(0x1F0, 256, read=False, value=0x5A5A).tick(100).inp(0x1F7)
    out["ata_write"] = p
    p = Prog()
    ata_regs(p, 0, 4)
    p.out(0x1F7, 0xC6).out(0x1F7, 0xC4).tick(100).rep(0x1F0, 1024).inp(0x1F7)
    out["ata_multiple"] = p
    # ATAPI READ(10) of two blocks on the slave, byte count limit 2048.
    p = Prog().out(0x1F6, 0xB0).out(0x1F1, 0).out(0x1F4, 0x00).out(0x1F5, 0x08).out(0x1F7, 0xA0).tick(10)
    for w in struct.unpack("<6H", bytes([0x28, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 0])):
        p.out(0x1F0, w, 2)
    p.tick(2000).inp(0x1F7).inp(0x1F2).rep(0x1F0, 1024).tick(2000).rep(0x1F0, 1024).inp(0x1F7)
    out["atapi_read"] = p
    p = Prog().out(0x1F6, 0xB0).out(0x1F7, 0xA1).tick(100).rep(0x1F0, 256)
    p.out(0x1F4, 0xFE).out(0x1F5, 0xFF).out(0x1F7, 0xA0).tick(10)
    for w in struct.unpack("<6H", bytes([0x12, 0, 0, 0, 0x60, 0, 0, 0, 0, 0, 0, 0])):
        p.out(0x1F0, w, 2)
    p.tick(100).rep(0x1F0, 48).out(0x1F7, 0xA0)
    for w in struct.unpack("<6H", bytes([0x43, 0, 0, 0, 0, 0, 0, 3, 0x24, 0, 0, 0])):
        p.out(0x1F0, w, 2)
    p.tick(100).rep(0x1F0, 400)
    out["atapi_inquiry_toc"] = p
    # Bus-master DMA: IDE function at 00:01.1, BAR4 0xC000, PRD table at 0x1000.
    for name, cmd, unit, bm in (("busmaster_read", 0xC8, 0, 0x09), ("busmaster_write", 0xCA, 0, 0x01)):
        p = Prog().cfg(0x09, 0x20, 0xC001).cfg(0x09, 0x04, 0x0005, 2)
        p.ram(0x1000, struct.pack("<IHH", 0x2000, 0x0400, 0x8000))
        p.out(0xC004, 0x1000, 4)
        ata_regs(p, 1, 2, unit)
        p.out(0x1F7, cmd).out(0xC000, bm).tick(500).inp(0xC002).out(0xC000, 0).inp(0x1F7)
        out[name] = p
    p = Prog().cfg(0x09, 0x20, 0xC001).cfg(0x09, 0x04, 0x0005, 2)
    p.ram(0x1000, struct.pack("<IHH", 0x2000, 0x0800, 0x8000))
    p.out(0xC004, 0x1000, 4).out(0x1F6, 0xB0).out(0x1F1, 1).out(0x1F7, 0xA0).tick(10)
    for w in struct.unpack("<6H", bytes([0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0])):
        p.out(0x1F0, w, 2)
    p.out(0xC000, 0x09).tick(3000).inp(0xC002)
    out["busmaster_atapi"] = p
    # Floppy: DMA channel 2 to 0x10000, motor on, recalibrate, read one sector.
    p = Prog().out(0x0A, 0x06).out(0x0C, 0).out(0x0B, 0x46).out(0x04, 0).out(0x04, 0)
    p.out(0x81, 0x01).out(0x05, 0xFF).out(0x05, 0x01).out(0x0A, 0x02)
    p.out(0x3F2, 0x1C).tick(1000).out(0x3F5, 0x03).out(0x3F5, 0xAF).out(0x3F5, 0x02)
    p.out(0x3F5, 0x07).out(0x3F5, 0x00).tick(5000).out(0x3F5, 0x08).inp(0x3F5).inp(0x3F5)
    for b in (0xE6, 0, 0, 0, 1, 2, 18, 0x1B, 0xFF):
        p.out(0x3F5, b)
    p.tick(20000)
    for _ in range(7):
        p.inp(0x3F5)
    out["floppy_read"] = p
    p = Prog().out(0x3F2, 0x1C).tick(1000)
    for b in (0x4D, 0, 2, 18, 0x54, 0xF6):
        p.out(0x3F5, b)
    p.out(0x3F5, 0x0F).out(0x3F5, 0).out(0x3F5, 5).tick(5000).inp(0x3F4).inp(0x3F5)
    out["floppy_format_seek"] = p
    # VGA mode 13h, pixels, a refresh; then planar mode 12h style writes.
    p = Prog().out(0x3C2, 0x63)
    for i, v in enumerate((0x03, 0x01, 0x0F, 0x00, 0x0E)):
        p.out(0x3C4, v << 8 | i, 2)
    p.out(0x3D4, 0x0E11, 2)
    for i, v in enumerate((0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0xBF, 0x1F, 0, 0x41, 0, 0, 0, 0, 0, 0,
                           0x9C, 0x8E, 0x8F, 0x28, 0x40, 0x96, 0xB9, 0xA3, 0xFF)):
        p.out(0x3D4, v << 8 | i, 2)
    for i, v in enumerate((0, 0, 0, 0, 0, 0x40, 0x05, 0x0F, 0xFF)):
        p.out(0x3CE, v << 8 | i, 2)
    p.inp(0x3DA)
    for i in range(0x15):
        p.out(0x3C0, i).out(0x3C0, 0x41 if i == 0x10 else i)
    p.out(0x3C0, 0x20)
    for off in range(0, 320, 7):
        p.mmio(0, off, off & 0xFF)
    p.tick(50000).out(0x3C4, 0x0604, 2).out(0x3CE, 0x0205, 2).mmio(0, 0x100, 0x0F).tick(50000)
    out["vga_modes"] = p
    p = Prog()
    for idx, v in ((4, 0), (1, 640), (2, 480), (3, 32), (4, 0x41)):
        p.out(0x1CE, idx, 2).out(0x1CF, v, 2)
    p.mmio(1, 0x1000, 0x00FF00FF, 4).out(0x1CE, 5, 2).out(0x1CF, 3, 2).mmio(0, 0x10, 0x77)
    p.out(0x1CE, 8, 2).out(0x1CF, 100, 2).tick(50000)
    out["vbe"] = p
    # PIT channel 0 and 2, PIC programming, speaker.
    p = Prog()
    for port, v in ((0x20, 0x11), (0x21, 0x08), (0x21, 0x04), (0x21, 0x01), (0xA0, 0x11), (0xA1, 0x70),
                    (0xA1, 0x02), (0xA1, 0x01), (0x21, 0), (0xA1, 0), (0x43, 0x34), (0x40, 0x00),
                    (0x40, 0x10), (0x43, 0xB6), (0x42, 0x33), (0x42, 0x05), (0x61, 0x03)):
        p.out(port, v)
    p.tick(20000).inp(0x61).out(0x43, 0xC2).inp(0x40)
    out["pit_pic"] = p
    p = Prog().out(0x3FB, 0x80).out(0x3F8, 0x01).out(0x3F9, 0).out(0x3FB, 0x03).out(0x3FA, 0xC7)
    p.out(0x3F9, 0x0F).out(0x3FC, 0x0B).out(0x3F8, 0x41).out(0x3F8, 0x42).tick(5000).inp(0x3FA)
    p.out(0x3FC, 0x1B).out(0x3F8, 0x43).tick(5000).inp(0x3F8).inp(0x3FD)
    p.out(0x378, 0x48).out(0x37A, 0x0D).out(0x37A, 0x0C).inp(0x379).out(0x37A, 0x2C).inp(0x378)
    out["serial_parallel"] = p
    p = Prog().out(0x64, 0xA8).out(0x64, 0xD4).out(0x60, 0xF4).tick(1000).inp(0x60)
    p.out(0x64, 0x60).out(0x60, 0x47).out(0x60, 0xED).tick(1000).out(0x60, 0x07).tick(1000)
    p.inp(0x64).inp(0x60).out(0x64, 0xD4).out(0x60, 0xF3).out(0x64, 0xD4).out(0x60, 200).tick(1000)
    p.out(0x64, 0xAA).tick(1000).inp(0x60).out(0x201, 0).inp(0x201)
    out["keyboard_mouse_gameport"] = p
    p = Prog().out(0x70, 0x0B).out(0x71, 0x52).out(0x70, 0x0A).out(0x71, 0x26).tick(60000).out(0x70, 0x0C).inp(0x71)
    p.mmio(2, 0, 0x10, 4).mmio(2, 0x10, 0x0000A931, 4).mmio(2, 0, 0x11, 4).mmio(2, 0x10, 0, 4)
    p.out(0xB2, 0xF1).cfg(0x0B, 0x40, 0xB001).cfg(0x0B, 0x80, 1, 1).out(0xB004, 0x2001, 2).inp(0xB008, 4)
    out["cmos_ioapic_acpi"] = p
    return out


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    for name, prog in seeds().items():
        (folder / name).write_bytes(bytes(prog.b))


if __name__ == "__main__":
    main()
