#!/usr/bin/env python3
"""A plain model of the 3D card's drawing, written apart from the emulator: it plays the
W/SUM script of guest/voodoo_draw.asm and prints the hashes the guest must print (one per
SUM, then "done"). The texture units are those of voodoo_texture_ref.py, the plain model
of the texture stage beside it, reading this model's texture memory.

    voodoo_draw_ref.py guest/voodoo_draw.asm > expected.txt
"""
import math
import os
import re
import struct
import sys

TEXRAM = bytearray(0x400000)


def texture_model():
    """The Unit class of the texture stage's model, over TEXRAM."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "voodoo_texture_ref.py")
    names = {"__name__": "voodoo_texture_ref"}
    exec(compile(open(path).read(), path, "exec"), names)
    names["ram_byte"] = lambda a: TEXRAM[a % len(TEXRAM)]
    return names["Unit"]

RAM = 0x400000


def s32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def s64(v):
    v &= (1 << 64) - 1
    return v - (1 << 64) if v >> 63 else v


def sext(v, bits):
    v &= (1 << bits) - 1
    return v - (1 << bits) if v >> (bits - 1) else v


def clamp(v, lo=0, hi=255):
    return lo if v < lo else hi if v > hi else v


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


M4 = [[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]]
M2 = [[2, 10, 2, 10], [14, 6, 14, 6], [2, 10, 2, 10], [14, 6, 14, 6]]


def dither5(c, d):
    return (2 * c - (c >> 4) + (c >> 7) + d) >> 4


def dither6(c, d):
    return (4 * c - (c >> 4) + (c >> 6) + d) >> 4


class Card:
    def __init__(self):
        self.ram = bytearray(RAM)
        self.reg = {}
        self.rowpixels = 640
        self.rgboffs = [0, 0, 0]
        self.auxoffs = 0
        self.front, self.back = 0, 1
        self.yorigin = 0
        self.fogblend = [0] * 64
        self.fogdelta = [0] * 64
        self.v = dict(ax=0, ay=0, bx=0, by=0, cx=0, cy=0)
        self.it = {k: 0 for k in "r g b z a w".split()}
        self.dx = {k: 0 for k in "r g b z a w".split()}
        self.dy = {k: 0 for k in "r g b z a w".split()}
        self.tst = [{"s": 0, "t": 0}, {"s": 0, "t": 0}, {"s": 0, "t": 0}]  # start, dX, dY
        unit = texture_model()
        self.units = [unit(), unit()]

    def r(self, off):
        return self.reg.get(off, 0)

    def px(self, offs, index):
        at = offs + 2 * index
        return self.ram[at] | self.ram[at + 1] << 8

    def setpx(self, offs, index, value):
        at = offs + 2 * index
        if 0 <= at and at + 2 <= RAM:
            self.ram[at] = value & 0xFF
            self.ram[at + 1] = (value >> 8) & 0xFF

    # ---- registers
    def write(self, off, val):
        val &= 0xFFFFFFFF
        if off >= 0x800000:
            return self.texture_write(off >> 2, val)
        if off >= 0x400000:
            return self.lfb_write((off - 0x400000) >> 2, val)
        if 0x300 <= off <= 0x30C:
            for u in self.units:
                u.regs[off >> 2] = val
            return
        if 0x324 <= off <= 0x380:
            table = 1 if off >= 0x354 else 0
            for u in self.units:
                u.ncc_write(table, (off - (0x354 if table else 0x324)) >> 2, val)
            return
        n = off >> 2
        if 2 <= n <= 7:
            self.v[["ax", "ay", "bx", "by", "cx", "cy"][n - 2]] = sext(val, 16)
            return
        if 8 <= n <= 31:
            group, which = divmod(n - 8, 8)
            key = "r g b z a s t w".split()[which]
            if key in "st":
                self.tst[group][key] = s32(val) << 14
                return
            if key in "rgba":
                value = sext(val, 24)
            elif key == "z":
                value = s32(val)
            else:
                value = s32(val) * 4
            [self.it, self.dx, self.dy][group][key] = value
            return
        if 0x160 <= off <= 0x1DC:
            k = (off - 0x160) >> 2
            self.fogdelta[2 * k] = val & 0xFF
            self.fogblend[2 * k] = (val >> 8) & 0xFF
            self.fogdelta[2 * k + 1] = (val >> 16) & 0xFF
            self.fogblend[2 * k + 1] = val >> 24
            return
        masks = {0x104: 0x0FFFFFFF, 0x108: 0x3F, 0x110: 0x1FFFFF}
        self.reg[off] = val & masks.get(off, 0xFFFFFFFF)
        if off == 0x080:
            self.triangle()
        elif off == 0x124:
            self.fastfill()
        elif off in (0x214, 0x218):
            self.layout()
        elif off == 0x21C:
            self.yorigin = (val >> 22) & 0x3FF

    def layout(self):
        self.rowpixels = ((self.r(0x214) >> 4) & 0xF) * 64
        pages = (self.r(0x218) >> 11) & 0x1FF
        if pages:
            self.rgboffs = [0, pages * 0x1000, None]
            self.auxoffs = pages * 0x2000

    # ---- the pixel stages
    def color_write(self, c, x, y, dither):
        fbz = self.r(0x110)
        r, g, b = c
        if fbz & 0x100:
            m = (M2 if fbz & 0x800 else M4)[y & 3][x & 3]
            if dither:
                return (dither5(r, m) << 11) | (dither6(g, m) << 5) | dither5(b, m)
        return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3)

    def pixel(self, dest, x, y, scry, rgba, iterz, iterw, iter_a, after_combine):
        """Stages from depth to the writes for one pixel; False when rejected."""
        fbz, am, fm = self.r(0x110), self.r(0x10C), self.r(0x108)
        idx = scry * self.rowpixels + x
        # W as a 16-bit float-like depth
        wi = (iterw >> 32) & 0xFFFF
        lo = iterw & 0xFFFFFFFF
        if wi:
            wf = 0
        elif lo < 0x10000:
            wf = 0xFFFF
        else:
            e = 32 - lo.bit_length()
            wf = ((e << 12) | (((~lo & 0xFFFFFFFF) >> (19 - e)) & 0xFFF)) + 1
        zr = (iterz >> 12) & 0xFFFFF
        zwrap = 0 if zr == 0xFFFFF else 0xFFFF if zr == 0x10000 else zr & 0xFFFF
        depth = wf if fbz & 8 else zwrap
        za = self.r(0x130)
        if fbz & 0x10000:
            depth = clamp(depth + sext(za, 16), 0, 0xFFFF)
        if fbz & 0x10:
            src = za & 0xFFFF if fbz & 0x100000 else depth
            stored = self.px(self.auxoffs, idx)
            fn = (fbz >> 5) & 7
            ok = [False, src < stored, src == stored, src <= stored, src > stored, src != stored,
                  src >= stored, True][fn]
            if not ok:
                return
        r, g, b, a = rgba
        if fbz & 2 and ((r << 16) | (g << 8) | b) == self.r(0x134) & 0xFFFFFF:
            return
        if fbz & 0x2000 and not a & 1:
            return
        if am & 1:
            ref = am >> 24
            fn = (am >> 1) & 7
            if not [False, a < ref, a == ref, a <= ref, a > ref, a != ref, a >= ref, True][fn]:
                return
        c = list(after_combine(r, g, b, a, zwrap, iterw)) if after_combine else [r, g, b, a]
        pre = c[:3]
        if fm & 1:
            fc = self.r(0x12C)
            f = [(fc >> 16) & 0xFF, (fc >> 8) & 0xFF, fc & 0xFF]
            if not fm & 0x20:
                if fm & 2:
                    f = [0, 0, 0]
                if not fm & 4:
                    f = [f[i] - c[i] for i in range(3)]
                src = (fm >> 3) & 3
                if src == 0:
                    n = min(wf >> 10, 63)
                    bl = self.fogblend[n] + ((self.fogdelta[n] * ((wf >> 2) & 0xFF)) >> 10)
                elif src == 1:
                    bl = iter_a
                elif src == 2:
                    bl = zwrap >> 8
                else:
                    t = (iterw >> 32) & 0xFFFF
                    bl = 0 if t == 0xFFFF else 0xFF if t == 0x100 else t & 0xFF
                f = [(v * (bl + 1)) >> 8 for v in f]
            for i in range(3):
                c[i] = clamp(f[i] if fm & 4 else c[i] + f[i])
        if am & 0x10:
            p = self.px(dest, idx)
            d = [(p >> 8) & 0xF8, (p >> 3) & 0xFC, (p << 3) & 0xF8]
            da = self.px(self.auxoffs, idx) if fbz & 0x40000 else 0xFF
            if fbz & 0x80000:
                e = (M2 if fbz & 0x800 and fbz & 0x100 else M4)[y & 3][x & 3]
                d = [(2 * d[0] + 15 - e) >> 1, (4 * d[1] + 15 - e) >> 2, (2 * d[2] + 15 - e) >> 1]
            sa = c[3]
            sf, df = (am >> 8) & 15, (am >> 12) & 15
            for i in range(3):
                s, dd = c[i], d[i]
                sp = {0: 0, 1: s * (sa + 1) >> 8, 2: s * (dd + 1) >> 8, 3: s * (da + 1) >> 8, 4: s,
                      5: s * (0x100 - sa) >> 8, 6: s * (0x100 - dd) >> 8, 7: s * (0x100 - da) >> 8,
                      15: s * (min(sa, 0x100 - da) + 1) >> 8}.get(sf, 0)
                dp = {0: 0, 1: dd * (sa + 1) >> 8, 2: dd * (s + 1) >> 8, 3: dd * (da + 1) >> 8, 4: dd,
                      5: dd * (0x100 - sa) >> 8, 6: dd * (0x100 - s) >> 8, 7: dd * (0x100 - da) >> 8,
                      15: dd * (pre[i] + 1) >> 8}.get(df, 0)
                c[i] = clamp(sp + dp)
            na = sa if (am >> 16) & 15 == 4 else 0
            if (am >> 20) & 15 == 4:
                na += da
            c[3] = clamp(na)
        if fbz & 0x200:
            self.setpx(dest, idx, self.color_write(c[:3], x, y, True))
        if fbz & 0x400:
            self.setpx(self.auxoffs, idx, c[3] if fbz & 0x40000 else depth & 0xFFFF)

    def combine(self, ir, ig, ib, ia, texel):
        cp = self.r(0x104)
        c0, c1 = self.r(0x144), self.r(0x148)

        def split(c):
            return [(c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, c >> 24]

        it = [ir, ig, ib, ia]
        tx = split(texel)
        other = [it, tx, split(c1), [0] * 4][cp & 3][:3]
        oa = [ia, tx[3], c1 >> 24, 0][(cp >> 2) & 3]
        local = split(c0) if (tx[3] & 0x80 if cp & 0x80 else cp & 0x10) else it

        def after(r, g, b, a, zwrap, iterw):
            la = [ia, c0 >> 24, zwrap & 0xFF, None][(cp >> 5) & 3]
            if la is None:
                t = (iterw >> 32) & 0xFFFF
                la = 0 if t == 0xFFFF else 0xFF if t == 0x100 else t & 0xFF
            out = []
            for i in range(3):
                c = 0 if cp & 0x100 else other[i]
                if cp & 0x200:
                    c -= local[i]
                f = {1: local[i], 2: oa, 3: la, 4: tx[3], 5: tx[i]}.get((cp >> 10) & 7, 0)
                if not cp & 0x2000:
                    f ^= 0xFF
                c = (c * (f + 1)) >> 8
                add = (cp >> 14) & 3
                c += local[i] if add == 1 else la if add == 2 else 0
                c = clamp(c)
                out.append(c ^ 0xFF if cp & 0x10000 else c)
            a = 0 if cp & 0x20000 else oa
            if cp & 0x40000:
                a -= la
            g = {1: la, 2: oa, 3: la, 4: tx[3]}.get((cp >> 19) & 7, 0)
            if not cp & 0x400000:
                g ^= 0xFF
            a = clamp(((a * (g + 1)) >> 8) + (la if (cp >> 23) & 3 else 0))
            out.append(a ^ 0xFF if cp & 0x2000000 else a)
            return out

        return other + [oa], after

    # ---- commands
    def triangle(self):
        fbz = self.r(0x110)
        buf = (fbz >> 14) & 3
        if buf > 1:
            return
        dest = self.rgboffs[self.front if buf == 0 else self.back]
        self.textured = bool(self.r(0x104) & (1 << 27)) and not self.r(0x21C) & 0x40
        if self.textured:
            self.lodbase = [u.prepare(self.tst[1]["s"], self.tst[1]["t"], self.tst[2]["s"], self.tst[2]["t"])
                            for u in self.units]
        vs = [(f32(self.v["ax"] / 16), f32(self.v["ay"] / 16)), (f32(self.v["bx"] / 16), f32(self.v["by"] / 16)),
              (f32(self.v["cx"] / 16), f32(self.v["cy"] / 16))]
        order = sorted(range(3), key=lambda i: (vs[i][1], i))
        top, mid, bot = (vs[i] for i in order)

        def rnd(v):
            f = math.floor(v)
            return f + 1 if v - f > 0.5 else f

        def slope(p, q):
            return 0.0 if p[1] == q[1] else f32((q[0] - p[0]) / (q[1] - p[1]))

        y0, y1 = rnd(top[1]), rnd(bot[1])
        for y in range(y0, y1):
            fy = y + 0.5
            x1 = top[0] + (fy - top[1]) * slope(top, bot)
            x2 = top[0] + (fy - top[1]) * slope(top, mid) if fy < mid[1] else mid[0] + (fy - mid[1]) * slope(mid, bot)
            a, b = sorted((rnd(x1), rnd(x2)))
            self.span(dest, y, a, b)

    def span(self, dest, y, sx, ex):
        fbz = self.r(0x110)
        scry = (self.yorigin - y) & 0x3FF if fbz & 0x20000 else y
        if fbz & 1:
            clx, cly = self.r(0x118), self.r(0x11C)
            if scry < (cly >> 16) & 0x3FF or scry >= cly & 0x3FF:
                return
            sx = max(sx, (clx >> 16) & 0x3FF)
            ex = min(ex, clx & 0x3FF)
        ax, ay = self.v["ax"] >> 4, self.v["ay"] >> 4
        for x in range(sx, ex):
            dx, dy = x - ax, y - ay

            def at(k):
                return self.it[k] + dy * self.dy[k] + dx * self.dx[k]

            def chan(i):
                v = (s32(i) >> 12) & 0xFFF
                return 0 if v == 0xFFF else 0xFF if v == 0x100 else v & 0xFF

            ir, ig, ib, ia = (chan(at(k)) for k in "rgba")
            iterz = s32(at("z"))
            iterw = s64(at("w"))
            sel, after = self.combine(ir, ig, ib, ia, self.texel(x, y, dx, dy) if self.textured else 0)
            self.pixel(dest, x, y, scry, sel, iterz, iterw & ((1 << 64) - 1), ia, after)

    def fastfill(self):
        fbz = self.r(0x110)
        if not fbz & 0x600:
            return
        clx, cly = self.r(0x118), self.r(0x11C)
        c1 = self.r(0x148)
        rgb = ((c1 >> 16) & 0xFF, (c1 >> 8) & 0xFF, c1 & 0xFF)
        buf = (fbz >> 14) & 3
        dest = self.rgboffs[self.front if buf == 0 else self.back] if buf < 2 else None
        for y in range((cly >> 16) & 0x3FF, cly & 0x3FF):
            scry = (self.yorigin - y) & 0x3FF if fbz & 0x20000 else y
            for x in range((clx >> 16) & 0x3FF, clx & 0x3FF):
                idx = scry * self.rowpixels + x
                if fbz & 0x200 and dest is not None:
                    self.setpx(dest, idx, self.color_write(rgb, x, y, True))
                if fbz & 0x400:
                    self.setpx(self.auxoffs, idx, self.r(0x130) & 0xFFFF)

    def texture_write(self, w, val):
        unit = self.units[(w >> 19) & 3]
        unit.prepare(0, 0, 0, 0)
        lod, t = (w >> 15) & 0xF, (w >> 7) & 0xFF
        width = (unit.wmask >> lod) + 1
        if unit.regs[0x300 >> 2] & 0x800:
            addr = unit.lodoffset[lod] + 2 * (t * width + ((w << 1) & 0xFE))
        else:
            addr = unit.lodoffset[lod] + t * width + ((w << 1) & 0xFC)
        for k in range(4):
            TEXRAM[(addr + k) % len(TEXRAM)] = (val >> (8 * k)) & 0xFF

    def texel(self, x, y, dx, dy):
        """Both units for the pixel: unit 1, then unit 0 with unit 1's result."""
        texel = 0
        for n in (1, 0):
            u = self.units[n]
            if u.lodmin >= 8 << 8:
                continue
            st = [s64(self.tst[0][k] + dy * self.tst[2][k] + dx * self.tst[1][k]) for k in "st"]
            w = s64(self.it["w"] + dy * self.dy["w"] + dx * self.dx["w"])
            texel = u.pixel(x, y, st[0], st[1], w, self.lodbase[n], texel)
        return texel

    def lfb_write(self, w, val):
        mode = self.r(0x114)
        assert mode & 0x10F == 0x105, "the model knows pipelined ARGB8888 writes only"
        x, y = w & 0x3FF, (w >> 10) & 0x3FF
        fbz = self.r(0x110)
        scry = (self.yorigin - y) & 0x3FF if fbz & 0x20000 else y
        if fbz & 1:
            clx, cly = self.r(0x118), self.r(0x11C)
            if not ((clx >> 16) & 0x3FF <= x < clx & 0x3FF and (cly >> 16) & 0x3FF <= scry < cly & 0x3FF):
                return
        depth = self.r(0x130) & 0xFFFF
        rgba = [(val >> 16) & 0xFF, (val >> 8) & 0xFF, val & 0xFF, val >> 24]
        self.pixel(self.rgboffs[self.front], x, y, scry, rgba, depth << 12, depth << 14, self.r(0x130) >> 24, None)

    def hash(self, x, y, w, h):
        v = 0
        for row in range(y, y + h):
            for col in range(x, x + w, 2):
                idx = row * self.rowpixels + col
                d = self.px(self.rgboffs[self.front], idx) | self.px(self.rgboffs[self.front], idx + 1) << 16
                v = (v * 31 + d) & 0xFFFFFFFF
        return v


def main():
    card = Card()
    out = []
    for line in open(sys.argv[1]):
        m = re.match(r"^(W|SUM)\s+(.*?)\s*(;.*)?$", line)
        if not m:
            continue
        args = [eval(a, {}) for a in m.group(2).split(",")]
        if m.group(1) == "W":
            card.write(*args)
        else:
            out.append("%08x" % card.hash(*args))
    print("\n".join(out + ["done"]))


main()
