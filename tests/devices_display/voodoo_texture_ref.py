#!/usr/bin/env python3
"""A plain second implementation of the 3D card's texture unit (register decoding, NCC
tables, LOD base, coordinates, texel fetch, filtering and the texture combine), written
from the card's description and sharing no code with the emulator. It replays what
voodoo_texture_cases prints and reports every pixel whose result differs.

    voodoo_texture_ref.py CASES_PROGRAM [PROGRAMS]
"""
import math
import subprocess
import sys

MASK32 = 0xFFFFFFFF
MASK64 = (1 << 64) - 1
RAM_SIZE = 1 << 22

TEXMODE, TLOD, TDETAIL, TEXBASE = 0x300 // 4, 0x304 // 4, 0x308 // 4, 0x30C // 4
LOD_DITHER = [[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]]


def s32(v):
    v &= MASK32
    return v - (1 << 32) if v & 0x80000000 else v


def s64(v):
    v &= MASK64
    return v - (1 << 64) if v >> 63 else v


def sext(v, bits):
    v &= (1 << bits) - 1
    return v - (1 << bits) if v >> (bits - 1) else v


def argb(a, r, g, b):
    return (a << 24) | (r << 16) | (g << 8) | b


def ram_byte(a):
    return ((a * 2654435761) & MASK32) >> 24


RECIP_LOG = [(0x80000000 // n, int(math.log2(n / 512.0) * (1 << 22))) for n in range(512, 1025)]


def reciprocal_log(v):
    neg = v < 0
    a = abs(v)
    if (a >> 32) & 0xFFFF:
        t, e = (a >> 16) & MASK32, -16
    else:
        t, e = a & MASK32, 0
    if t == 0:
        return (-0x80000000 if neg else 0x7FFFFFFF), 256000
    z = 32 - t.bit_length()
    t = (t << z) & MASK32
    e += z
    i, f = (t >> 22) & 0x1FF, (t >> 14) & 0xFF
    r = ((RECIP_LOG[i][0] * (256 - f) + RECIP_LOG[i + 1][0] * f) & MASK32) >> 8
    l = ((RECIP_LOG[i][1] * (256 - f) + RECIP_LOG[i + 1][1] * f) & MASK32) >> 8
    l = (l + 0x2000) >> 14
    log = ((e + 1) << 8) - l
    e -= 6
    r = (r >> -e) if e < 0 else ((r << e) & MASK32)
    r = s32(r)
    return (-r if neg else r), log


def expand_tables(palette, ncc_texel):
    def w3(c):
        return (c << 5) | (c << 2) | (c >> 1)

    def w5(c):
        return (c << 3) | (c >> 2)

    rgb332 = [argb(255, w3(v >> 5), w3((v >> 2) & 7), (v & 3) * 0x55) for v in range(256)]
    return {
        0: rgb332,
        1: ncc_texel,
        2: [argb(v, v, v, v) for v in range(256)],
        3: [argb(255, v, v, v) for v in range(256)],
        4: [argb((v >> 4) * 17, (v & 15) * 17, (v & 15) * 17, (v & 15) * 17) for v in range(256)],
        5: palette,
        8: rgb332,
        9: ncc_texel,
        10: lambda v: argb(255, w5(v >> 11), ((v >> 5) & 63) << 2 | ((v >> 5) & 63) >> 4, w5(v & 31)),
        11: lambda v: argb(255 if v & 0x8000 else 0, w5((v >> 10) & 31), w5((v >> 5) & 31), w5(v & 31)),
        12: lambda v: argb((v >> 12) * 17, ((v >> 8) & 15) * 17, ((v >> 4) & 15) * 17, (v & 15) * 17),
        13: [argb(255, v, v, v) for v in range(256)],
        14: palette,
    }


class Unit:
    def __init__(self):
        self.regs = [0] * 256
        self.palette = [0] * 256
        # Per NCC table: the twelve registers, the decoded Y, I and Q and the texels.
        self.ncc = [{"regs": [0] * 12, "y": [0] * 16, "i": [[0] * 3 for _ in range(4)],
                     "q": [[0] * 3 for _ in range(4)], "texel": [0] * 256, "dirty": True} for _ in range(2)]

    def ncc_write(self, table, index, value):
        t = self.ncc[table]
        if value & 0x80000000 and index >= 4 and table == 0:
            self.palette[((value >> 23) & 0xFE) | (index & 1)] = value | 0xFF000000
            return
        if t["regs"][index] == value:
            return
        t["regs"][index] = value
        t["dirty"] = True
        if index < 4:
            for k in range(4):
                t["y"][4 * index + k] = (value >> (8 * k)) & 0xFF
        else:
            dest = t["i"] if index < 8 else t["q"]
            dest[index & 3] = [sext(value >> 18, 9), sext(value >> 9, 9), sext(value, 9)]

    def decode_ncc(self, table):
        t = self.ncc[table]
        for n in range(256):
            y, ii, q = t["y"][n >> 4], t["i"][(n >> 2) & 3], t["q"][n & 3]
            c = [max(0, min(255, y + ii[k] + q[k])) for k in range(3)]
            t["texel"][n] = argb(255, c[0], c[1], c[2])
        t["dirty"] = False

    def prepare(self, dsdx, dtdx, dsdy, dtdy):
        mode, tlod, detail = self.regs[TEXMODE], self.regs[TLOD], self.regs[TDETAIL]
        self.lodmin = (tlod & 0x3F) << 6
        self.lodmax = tlod & 0xFC0
        self.lodbias = sext(tlod >> 12, 6) * 64
        self.lodmask = 0x1FF if not tlod & (1 << 19) else (0xAA if tlod & (1 << 18) else 0x155)
        aspect = (tlod >> 21) & 3
        self.wmask = 0xFF if tlod & (1 << 20) else 0xFF >> aspect
        self.hmask = 0xFF >> aspect if tlod & (1 << 20) else 0xFF
        big = (mode >> 11) & 1
        base = (self.regs[TEXBASE] & 0xFFFFF) << 3
        self.lodoffset = [base % RAM_SIZE]
        for n in range(1, 9):
            if self.lodmask >> (n - 1) & 1:
                size = ((self.wmask >> (n - 1)) + 1) * ((self.hmask >> (n - 1)) + 1)
                if 3 <= n - 1 <= 7:
                    size = max(size, 4)
                base += size << big
            self.lodoffset.append(base % RAM_SIZE)
        self.detailmax = detail & 0xFF
        self.detailbias = sext(detail >> 8, 6) * 256
        self.detailshift = (detail >> 14) & 7
        self.format = (mode >> 8) & 15
        table = (mode >> 5) & 1
        if self.ncc[table]["dirty"] and self.format & 7 == 1:
            self.decode_ncc(table)
        self.tables = expand_tables(self.palette, self.ncc[table]["texel"])

        def sq(d):
            return (d >> 14) * (d >> 14)

        m = s64(max(s64(sq(dsdx) + sq(dtdx)), s64(sq(dsdy) + sq(dtdy)))) >> 16
        diff = 0xC00 - reciprocal_log(m)[1]
        return int(diff / 2)

    def texel(self, base, s, t, smax):
        index = t * (smax + 1) + s
        fmt = self.format
        table = self.tables.get(fmt)
        if fmt < 8:
            byte = ram_byte((base + index) % RAM_SIZE)
            return 0 if table is None else table[byte]
        a = ((base + 2 * index) % RAM_SIZE) & ~1
        w = ram_byte(a) | ram_byte(a + 1) << 8
        if fmt in (10, 11, 12):
            return table(w)
        rgb = 0 if table is None else table[w & 0xFF] & 0xFFFFFF
        return rgb | (w & 0xFF00) << 16

    def pixel(self, x, y, S, T, W, lodbase, other):
        m = self.regs[TEXMODE]
        if m & 1:
            recip, log = reciprocal_log(W)
            s = s32(((S * recip) & MASK64) >> 29)
            t = s32(((T * recip) & MASK64) >> 29)
            lod = log + lodbase
        else:
            s, t, lod = s32(S >> 14), s32(T >> 14), lodbase
        if m & 8 and W < 0:
            s = t = 0
        lod += self.lodbias
        if m & 16:
            lod += 16 * LOD_DITHER[y & 3][x & 3]
        lod = min(max(lod, self.lodmin), self.lodmax)
        level = lod >> 8
        if not self.lodmask >> level & 1:
            level += 1
        level = min(level, 8)
        base, smax, tmax = self.lodoffset[level], self.wmask >> level, self.hmask >> level

        def fix(c, cmax, clamp):
            if clamp:
                c = 0 if c < 0 else min(c, cmax)
            return c & cmax

        bilinear = (m >> 2) & 1 if lod == self.lodmin else (m >> 1) & 1
        if not bilinear:
            cl = self.texel(base, fix(s >> (level + 18), smax, m & 64), fix(t >> (level + 18), tmax, m & 128), smax)
        else:
            s = (s >> (level + 10)) - 128
            t = (t >> (level + 10)) - 128
            sf, tf = s & 0xF0, t & 0xF0
            s0, s1 = fix(s >> 8, smax, m & 64), fix((s >> 8) + 1, smax, m & 64)
            t0, t1 = fix(t >> 8, tmax, m & 128), fix((t >> 8) + 1, tmax, m & 128)
            a, b = self.texel(base, s0, t0, smax), self.texel(base, s1, t0, smax)
            c, e = self.texel(base, s0, t1, smax), self.texel(base, s1, t1, smax)
            cl = 0
            for sh in (0, 8, 16, 24):
                def ch(v):
                    return (v >> sh) & 0xFF

                def lerp(p, q, f):
                    return (p * 256 + (q - p) * f) >> 8

                cl |= lerp(lerp(ch(a), ch(b), sf), lerp(ch(c), ch(e), sf), tf) << sh

        al, ao = cl >> 24, other >> 24
        detail = 0 if self.detailbias <= lod else min(((self.detailbias - lod) << self.detailshift) >> 8,
                                                        self.detailmax)

        def factor(sel, local):
            return {1: local, 2: ao, 3: al, 4: detail, 5: lod & 0xFF}.get(sel, 0)

        out = 0
        for sh in (16, 8, 0):
            c_l = (cl >> sh) & 0xFF
            tc = 0 if m >> 12 & 1 else (other >> sh) & 0xFF
            if m >> 13 & 1:
                tc -= c_l
            f = factor((m >> 14) & 7, c_l)
            if not m >> 17 & 1:
                f ^= 0xFF
            tc = (tc * (f + 1)) >> 8
            add = (m >> 18) & 3
            tc += c_l if add == 1 else al if add == 2 else 0
            out |= max(0, min(255, tc)) << sh
        ta = 0 if m >> 21 & 1 else ao
        if m >> 22 & 1:
            ta -= al
        fa = factor((m >> 23) & 7, al)
        if not m >> 26 & 1:
            fa ^= 0xFF
        ta = (ta * (fa + 1)) >> 8
        if (m >> 27) & 3:
            ta += al
        out |= max(0, min(255, ta)) << 24
        if m >> 20 & 1:
            out ^= 0xFFFFFF
        if m >> 29 & 1:
            out ^= 0xFF000000
        return out


def main():
    args = [sys.argv[1]] + sys.argv[2:3]
    lines = subprocess.run(args, check=True, capture_output=True, text=True).stdout.splitlines()
    unit = Unit()
    passed = failed = 0
    grad = None
    for line in lines:
        f = line.split()
        if f[0] == "ncc":
            unit.ncc_write(int(f[1]), int(f[2]), int(f[3]))
        elif f[0] == "reg":
            unit.regs[int(f[1])] = int(f[2])
        elif f[0] == "grad":
            grad = [int(v) for v in f[1:]]
        elif f[0] == "prep":
            got, want = int(f[1]), unit.prepare(*grad)
            if got == want:
                passed += 1
            else:
                failed += 1
                print(f"LOD base {got}, reference {want}: {grad} tLOD {unit.regs[TLOD]:#x}")
        elif f[0] == "pix":
            x, y, S, T, W, lodbase, other, got = (int(v) for v in f[1:])
            want = unit.pixel(x, y, S, T, W, lodbase, other)
            if got == want:
                passed += 1
            else:
                failed += 1
                if failed <= 20:
                    print(f"pixel {got:#010x}, reference {want:#010x}: {line} textureMode "
                          f"{unit.regs[TEXMODE]:#x} tLOD {unit.regs[TLOD]:#x}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
