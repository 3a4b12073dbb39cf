#!/usr/bin/env python3
"""Generates the disassembler's decode tables from disasm_opcodes.list.

Usage: gen_disasm.py OUTPUT.inc

The output defines, for debugger/disasm_decode.cc:
  dis_records[]   the opcode records (mnemonics in both syntaxes, four operand printers)
  dis_pool[]      every decode table, one after another; a non-terminal entry's pointer is
                  the offset of its next table in this pool
  dis_roots[5]    the root tables (one-byte map then 0F map, 512 entries each) for
                  16/32-bit code with 32- and 16-bit operand size, and for 64-bit code with
                  REX.W, 32- and 16-bit operand size
  dis_vex_roots[2] (768 entries each, outside and in 64-bit code), dis_xop_root (768),
  dis_x87_regs (8 x 64 register forms)
  dis_has_modrm[512]  whether a ModRM byte follows each one-byte and 0F opcode
  DIS_REC_*       the records the decoder names itself

Any inconsistency in the list (an unknown printer, two forms for one encoding, a mixed
selector level) fails the run with the line number, so a bad edit breaks the build.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
errors = []

CC = ['o', 'no', 'b', 'nb', 'z', 'nz', 'be', 'nbe', 's', 'ns', 'p', 'np', 'l', 'nl', 'le', 'nle']
ALU = ['add', 'or', 'adc', 'sbb', 'and', 'sub', 'xor', 'cmp']
SHIFT = ['rol', 'ror', 'rcl', 'rcr', 'shl', 'shr', 'sal', 'sar']
SSE_INDEX = {'np': 0, '66': 1, 'F3': 2, 'F2': 3}
MAPS = {'0F': 'legacy', '0F38': 'legacy', '0F3A': 'legacy', 'V1': 'vex', 'V2': 'vex', 'V3': 'vex',
        'X8': 'xop', 'X9': 'xop', 'XA': 'xop'}
# (mode, operand-size index) of the five roots, in table order.
ROOTS = [('legacy', 1), ('legacy', 0), ('long', 2), ('long', 1), ('long', 0)]
FIXED = {'AL', 'CL', 'AX', 'DX', 'EAX', 'RAX', 'RCX', 'CS', 'DS', 'ES', 'SS', 'FS', 'GS',
         'ST0', 'STi', 'I1', 'Ib', 'Iw', 'Id', 'Iq', 'IbIb', 'IwIb', 'Jb', 'Jw', 'Jd'}


def fail(lineno, msg):
    errors.append('disasm_opcodes.list:%s: %s' % (lineno, msg))


def read_printers():
    names = []
    with open(os.path.join(HERE, 'disasm_printers.inc')) as f:
        for m in re.finditer(r'KV_DISASM_PRINTER\((\w+)\)', f.read()):
            names.append(m.group(1))
    return set(names)


def expand_macro(words, lineno):
    """The shorthand lines of the list, as plain lines."""
    kind = words[0]
    out = []
    if kind in ('%sse4', '%sse2'):
        op, name = words[1], words[2]
        extra = ',Ib' if ',Ib' in words else ''
        unary = 'u' in words[3:]
        forms = [('np', 'ps'), ('66', 'pd')] + ([('F3', 'ss'), ('F2', 'sd')] if kind == '%sse4' else [])
        for pfx, t in forms:
            out.append('0F %s %s : %s%s V%s,W%s%s' % (op, pfx, name, t, t, t, extra))
            h = '' if unary and t in ('ps', 'pd') else 'H%s,' % t
            out.append('V1 %s %s : v%s%s V%s,%sW%s%s' % (op, pfx, name, t, t, h, t, extra))
    elif kind in ('%mmx', '%mmxu', '%x66', '%x66u'):
        m, op, name = words[1], words[2], words[3]
        extra = ',Ib' if ',Ib' in words else ''
        vmap = {'0F': 'V1', '0F38': 'V2', '0F3A': 'V3'}[m]
        if kind.startswith('%mmx'):
            out.append('%s %s np : %s Pq,Qq%s' % (m, op, name, extra))
        out.append('%s %s 66 : %s Vdq,Wdq%s' % (m, op, name, extra))
        h = '' if kind.endswith('u') else 'Hdq,'
        out.append('%s %s 66 : v%s Vdq,%sWdq%s' % (vmap, op, name, h, extra))
    elif kind == '%fma':
        op, name, order, packed = words[1], words[2], words[3], words[4]
        for w, t in ((0, 's' if packed == 's' else 'p'), (1, 's' if packed == 's' else 'p')):
            suffix = (t + ('s' if w == 0 else 'd'))
            out.append('V2 %s 66 W%d : v%s%s%s Vdq,Hdq,Wdq' % (op, w, name, order, suffix))
    else:
        fail(lineno, 'unknown macro %s' % kind)
    return out


class Form:
    def __init__(self, lineno, space, opcode, selectors, mnem, operands):
        self.lineno = lineno
        self.space = space        # 'legacy' (one-byte, 0F, 0F38, 0F3A), 'vex', 'xop'
        self.opcode = opcode      # legacy: 0x000-0x1FF, or 0x138xx/0x13Axx; vex/xop: 0-767
        self.selectors = selectors
        self.mnem = mnem
        self.operands = operands


def expand_opcode_token(tok):
    """An opcode token to a list of (byte, substitution for the mnemonic)."""
    m = re.fullmatch(r'([0-9A-F]{2})(\+(r|cc|alu))?', tok)
    if not m:
        return None
    base = int(m.group(1), 16)
    kind = m.group(3)
    if kind is None:
        return [(base, None)]
    if kind == 'r':
        return [(base + i, None) for i in range(8)]
    if kind == 'cc':
        return [(base + i, ('{cc}', CC[i])) for i in range(16)]
    return [(base + 8 * i, ('{alu}', ALU[i])) for i in range(8)]


def parse_line(text, lineno, forms):
    if ':' not in text.split():
        fail(lineno, 'no ":" between the encoding and the mnemonic')
        return
    words = text.split()
    colon = words.index(':')
    key, rest = words[:colon], words[colon + 1:]
    if not rest or len(rest) > 2:
        fail(lineno, 'expected MNEMONIC [OPERANDS]')
        return
    mnem = rest[0]
    operands = rest[1].split(',') if len(rest) == 2 else []
    space, prefix_map = 'legacy', None
    if key and key[0] in MAPS:
        prefix_map = key[0]
        space = MAPS[key[0]]
        key = key[1:]
    if not key:
        fail(lineno, 'no opcode')
        return
    ops = expand_opcode_token(key[0])
    if ops is None:
        fail(lineno, 'bad opcode %s' % key[0])
        return
    selectors = key[1:]
    for byte, subst in ops:
        sel_sets = [(selectors, subst)]
        # /alu and /sh stand for eight forms by ModRM reg.
        for group, names, tag in (('/alu', ALU, '{alu}'), ('/sh', SHIFT, '{sh}')):
            if group in selectors:
                sel_sets = [([('/%d' % i) if s == group else s for s in selectors], (tag, names[i]))
                            for i in range(8)]
        for sels, sub in sel_sets:
            # x87 register forms by ModRM byte, r:XX+i for eight of them.
            x87 = [s for s in sels if s.startswith('r:')]
            variants = [(sels, sub)]
            if x87 and x87[0].endswith('+i'):
                b = int(x87[0][2:4], 16)
                variants = [([('r:%02X' % (b + i)) if s == x87[0] else s for s in sels], sub)
                            for i in range(8)]
            for vs, vsub in variants:
                name = mnem
                if vsub:
                    name = name.replace(vsub[0], vsub[1])
                if prefix_map is None:
                    opc = byte
                elif prefix_map == '0F':
                    opc = 0x100 + byte
                elif prefix_map in ('0F38', '0F3A'):
                    opc = (0x138 if prefix_map == '0F38' else 0x13A) * 256 + byte
                elif space == 'vex':
                    opc = (int(prefix_map[1]) - 1) * 256 + byte
                else:
                    opc = (int(prefix_map[1], 16) - 8) * 256 + byte
                forms.append(Form(lineno, space, opc, list(vs), name, list(operands)))


def read_list():
    forms = []
    with open(os.path.join(HERE, 'disasm_opcodes.list')) as f:
        for lineno, raw in enumerate(f, 1):
            text = raw.split('#', 1)[0].strip()
            if not text:
                continue
            if text.startswith('%'):
                for line in expand_macro(text.split(), lineno):
                    parse_line(line, lineno, forms)
            else:
                parse_line(text, lineno, forms)
    return forms


# ---- operand and mnemonic specialization

def specialize_operand(tok, mode, osi, lineno):
    """A size-generic operand code for one root (mode, operand-size index)."""
    long_mode = mode == 'long'
    wdq = ['w', 'd', 'q']
    table = {
        'eAX': ['AX', 'EAX', 'RAX'][osi],
        'eAX_io': ['AX', 'EAX', 'EAX'][osi],
        'Iz': ['Iw', 'Id', 'sIdq'][osi],
        'Iv': ['Iw', 'Id', 'Iq'][osi],
        'Is': (['Iw', 'sIdq', 'sIdq'] if long_mode else ['Iw', 'Id', 'Id'])[osi],
        'sIbv': ['sIbw', 'sIbd', 'sIbq'][osi],
        'sIbs': (['sIbw', 'sIbq', 'sIbq'] if long_mode else ['sIbw', 'sIbd', 'sIbd'])[osi],
        'Jz': 'Jd' if long_mode else ['Jw', 'Jd', 'Jd'][osi],
        'Ap': ['Apw', 'Apd', 'Apd'][osi],
        'Gq64': 'Gq' if long_mode else 'Gd',
        'Gy64': 'Gq' if long_mode else 'Gd',
        'Ey64': 'Eq' if long_mode else 'Ed',
        'My': ['Md', 'Md', 'Mq'][osi],
        'RXy': ['RXd', 'RXd', 'RXq'][osi],
    }
    if tok in table:
        return table[tok]
    m = re.fullmatch(r'(E|G|RX|M|O|X|Y)([vzs])', tok)
    if m:
        letter = m.group(2)
        if letter == 'v':
            size = wdq[osi]
        elif letter == 'z':
            size = ['w', 'd', 'd'][osi]
        else:
            size = (['w', 'q', 'q'] if long_mode else ['w', 'd', 'd'])[osi]
        return m.group(1) + size
    return tok


def att_suffix(operands):
    for op in operands:
        if op in FIXED and op not in ('AL', 'AX', 'EAX', 'RAX'):
            continue
        m = re.fullmatch(r'(E|M|O|X|Y|RX|G|sI[bd]|I|AL|AX|EAX|RAX)([bwdq]?)', op)
        if not m:
            continue
        size = m.group(2)
        if op == 'AL':
            size = 'b'
        elif op == 'AX':
            size = 'w'
        elif op == 'EAX':
            size = 'd'
        elif op == 'RAX':
            size = 'q'
        elif op.startswith('sIb') or op.startswith('sId'):
            size = op[-1]
        if size:
            return {'b': 'b', 'w': 'w', 'd': 'l', 'q': 'q'}[size]
    return ''


def pick(alternatives, osi):
    choices = alternatives.split('/')
    return choices[min(osi, len(choices) - 1)]


def make_record(form, mode, osi, printers):
    ops = [specialize_operand(o, mode, osi, form.lineno) for o in form.operands]
    for o in ops:
        if o not in printers:
            fail(form.lineno, 'unknown operand printer %s' % o)
    if len(ops) > 4:
        fail(form.lineno, 'more than four operands')
    intel, _, att = form.mnem.partition('|')
    star = intel.endswith('*')
    intel = intel.rstrip('*')
    iname = pick(intel, osi).replace('~', ' ')
    if att:
        aname = pick(att, osi)
    else:
        aname = iname.replace(' ', '')
        if star and form.space == 'legacy':
            aname += att_suffix(ops)
    return (iname, aname, tuple(ops))


# ---- decode tree

class Builder:
    def __init__(self, printers):
        self.printers = printers
        self.records = []
        self.record_index = {}
        self.pool = []           # list of (attribute, pointer)
        self.table_index = {}
        self.rec('(invalid)', '(invalid)', ())
        self.rec('(error)', '(error)', ())
        # The decoder's own replacements (F3 90, 90 and E3 under a 32-bit address size).
        self.rec('nop', 'nop', ())
        self.rec('pause', 'pause', ())
        self.rec('jecxz', 'jecxz', ('Jb',))

    def rec(self, intel, att, ops):
        key = (intel, att, ops)
        if key not in self.record_index:
            self.record_index[key] = len(self.records)
            self.records.append(key)
        return self.record_index[key]

    def table(self, entries):
        key = tuple(entries)
        if key not in self.table_index:
            self.table_index[key] = len(self.pool)
            self.pool.extend(entries)
        return self.table_index[key]

    def node(self, items, mode, osi):
        """items: (remaining selectors, form). Answers one decode entry (attribute, pointer)."""
        if not items:
            return (0, 0)
        bare = [it for it in items if not it[0]]
        if bare:
            if len(items) > 1:
                fail(bare[0][1].lineno, 'two forms for one encoding (also line %d)'
                     % [it[1].lineno for it in items if it is not bare[0]][0])
            f = bare[0][1]
            return (0, self.rec(*make_record(f, mode, osi, self.printers)))
        kind = sel_kind(items[0][0][0])
        for sels, f in items:
            if sel_kind(sels[0]) is None:
                fail(f.lineno, 'unknown selector %s' % sels[0])
                return (0, 0)
            if sel_kind(sels[0]) != kind:
                fail(f.lineno, 'selector %s mixes with %s at one level' % (sels[0], items[0][0][0]))
                return (0, 0)
        if kind == 'nnn':
            n, attr, index = 8, 1, lambda s: [int(s[1])]
        elif kind == 'mod':
            n, attr, index = 2, 2, lambda s: [0 if s == '/r' else 1]
        elif kind == 'rm':
            n, attr, index = 8, 10, lambda s: [int(s[2])]
        elif kind == 'sse':
            n, attr, index = 4, 5, lambda s: [0, 1] if s == 'np66' else [SSE_INDEX[s]]
        elif kind == 'L':
            n, attr, index = 2, 13, lambda s: [int(s[1])]
        elif kind == 'W':
            n, attr, index = 3, 12, lambda s: [0, 1] if s == 'W0' else [2]
        elif kind == '3d':
            n, attr, index = 256, 4, lambda s: [int(s[3:], 16)]
        else:
            fail(items[0][1].lineno, 'selector %s out of place' % items[0][0][0])
            return (0, 0)
        groups = [[] for _ in range(n)]
        for sels, f in items:
            for i in index(sels[0]):
                groups[i].append((sels[1:], f))
        entries = [self.node(g, mode, osi) for g in groups]
        if kind == 'sse':
            live = [i for i, e in enumerate(entries) if e != (0, 0)]
            if len(live) == 1 and entries[live[0]][0] == 0:
                only = {0: 9, 1: 6, 2: 8, 3: 7}[live[0]]
                return (only, entries[live[0]][1])
        return (attr, self.table(entries))

    def fpu_node(self, items, mode, osi, x87_regs, base):
        mem = []
        for sels, f in items:
            if sels[0].startswith('r:'):
                b = int(sels[0][2:], 16)
                if b < 0xC0 or len(sels) > 1:
                    fail(f.lineno, 'bad x87 register form')
                    continue
                slot = base * 64 + (b & 0x3F)
                r = self.rec(*make_record(f, mode, osi, self.printers))
                if x87_regs[slot] not in (None, r):
                    fail(f.lineno, 'two x87 register forms for one ModRM byte')
                x87_regs[slot] = r
            else:
                mem.append((sels, f))
        e = self.node(mem, mode, osi)
        if e[0] != 1:
            fail(items[0][1].lineno, 'x87 memory forms must select by ModRM reg')
            return (3, self.table([(0, 0)] * 8))
        return (3, e[1])


def sel_kind(s):
    if re.fullmatch(r'/[0-7]', s):
        return 'nnn'
    if s in ('/r', '/m'):
        return 'mod'
    if re.fullmatch(r'rm[0-7]', s):
        return 'rm'
    if s in SSE_INDEX or s == 'np66':
        return 'sse'
    if s in ('L0', 'L1'):
        return 'L'
    if s in ('W0', 'W1'):
        return 'W'
    if s.startswith('3d:'):
        return '3d'
    if s.startswith('r:'):
        return 'x87'
    return None


def filter_for_root(forms, mode, osi):
    """The forms that exist in one root, with the root-level selectors (o, !64, =64) removed."""
    out = []
    for f in forms:
        keep = True
        sels = []
        for s in f.selectors:
            if s == '!64':
                keep = keep and mode == 'legacy'
            elif s == '=64':
                keep = keep and mode == 'long'
            elif re.fullmatch(r'o(16|32|64)(/(16|32|64))*', s):
                sizes = [int(x) for x in s[1:].split('/')]
                keep = keep and [16, 32, 64][osi] in sizes
            else:
                sels.append(s)
        if keep:
            out.append((sels, f))
    return out


MODRM_OPERAND = re.compile(r'(E|G|M|W|V|U|N|P|Q|C|D|T)[a-z0-9]*$|R[dqy]$|Sw$|VSIB$')


def uses_modrm(f):
    if any(sel_kind(s) in ('nnn', 'mod', 'rm', 'x87', '3d') for s in f.selectors):
        return True
    for o in f.operands:
        if o in FIXED or o.startswith('eAX'):
            continue
        if MODRM_OPERAND.match(o):
            return True
    return False


def main():
    if len(sys.argv) != 2:
        print('usage: gen_disasm.py OUTPUT.inc', file=sys.stderr)
        return 2
    printers = read_printers()
    forms = read_list()
    b = Builder(printers)
    x87_regs = [None] * 512

    legacy = [f for f in forms if f.space == 'legacy']
    by_slot = {}
    for f in legacy:
        by_slot.setdefault(f.opcode, []).append(f)

    has_modrm = [0] * 512
    for slot, fs in by_slot.items():
        s = slot if slot < 512 else slot // 256
        if slot >= 512 or any(uses_modrm(f) for f in fs):
            has_modrm[s] = 1
    has_modrm[0x10F] = 1
    # A form without ModRM at an opcode whose other forms have one would be mis-decoded.
    for slot, fs in by_slot.items():
        if slot < 512 and has_modrm[slot]:
            for f in fs:
                if not uses_modrm(f):
                    fail(f.lineno, 'opcode %03X has a ModRM byte in its other forms' % slot)

    roots = []
    for mode, osi in ROOTS:
        entries = []
        for slot in range(512):
            fs = by_slot.get(slot, [])
            items = filter_for_root(fs, mode, osi)
            if slot in (0x138, 0x13A):
                sub = []
                for byte in range(256):
                    its = filter_for_root(by_slot.get(slot * 256 + byte, []), mode, osi)
                    sub.append(b.node(its, mode, osi))
                entries.append((11, b.table(sub)))
                continue
            if items:
                if 0xD8 <= slot <= 0xDF:
                    entries.append(b.fpu_node(items, mode, osi, x87_regs, slot - 0xD8))
                else:
                    entries.append(b.node(items, mode, osi))
            elif slot == 0xF2:
                entries.append((0, b.rec('repne', 'repne', ())))
            elif slot == 0xF3:
                entries.append((0, b.rec('rep', 'rep', ())))
            elif slot in (0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0x0F) or \
                    (mode == 'long' and 0x40 <= slot <= 0x4F):
                entries.append((0, 1))
            else:
                entries.append((0, 0))
        roots.append(b.table(entries))

    # VEX and XOP tables, one per code kind: a few forms (the W1 general-register moves)
    # exist only in 64-bit code.
    def space_root(space, mode):
        by = {}
        for f in forms:
            if f.space == space:
                by.setdefault(f.opcode, []).append(f)
        entries = []
        for slot in range(768):
            items = []
            for f in by.get(slot, []):
                if any(re.fullmatch(r'o(16|32|64)(/(16|32|64))*', s) for s in f.selectors):
                    fail(f.lineno, 'operand-size selectors are for the legacy maps')
            items = filter_for_root(by.get(slot, []), mode, 1)
            entries.append(b.node(items, mode, 1))
        return b.table(entries)

    vex_roots = [space_root('vex', 'legacy'), space_root('vex', 'long')]
    xop_root = space_root('xop', 'long')
    x87_base = b.table([(0, r if r is not None else 0) for r in x87_regs])

    if errors:
        for e in errors:
            print(e, file=sys.stderr)
        return 1

    out = []
    out.append('// Generated by gen_disasm.py from disasm_opcodes.list: do not edit.')
    out.append('#define P(name) &kv_disassembler_c::name')
    out.append('static const opcode_info_t dis_records[%d] = {' % len(b.records))
    for intel, att, ops in b.records:
        ptrs = ['P(%s)' % o for o in ops] + ['nullptr'] * (4 - len(ops))
        out.append('  {"%s", "%s", {%s}},' % (intel, att, ', '.join(ptrs)))
    out.append('};')
    out.append('#undef P')
    out.append('static const decode_entry_t dis_pool[%d] = {' % len(b.pool))
    line = []
    for a, p in b.pool:
        line.append('{%d,%d}' % (a, p))
        if len(line) == 12:
            out.append('  ' + ','.join(line) + ',')
            line = []
    if line:
        out.append('  ' + ','.join(line) + ',')
    out.append('};')
    out.append('static const u32 dis_roots[5] = {%s};' % ', '.join(str(r) for r in roots))
    out.append('static const u32 dis_vex_roots[2] = {%d, %d};  // outside and in 64-bit code' % tuple(vex_roots))
    out.append('static const u32 dis_xop_root = %d;' % xop_root)
    out.append('static const u32 dis_x87_regs = %d;' % x87_base)
    out.append('static const u8 dis_has_modrm[512] = {')
    for i in range(0, 512, 32):
        out.append('  ' + ','.join(str(x) for x in has_modrm[i:i + 32]) + ',')
    out.append('};')
    for tag, rec in (('INVALID', ('(invalid)', '(invalid)', ())), ('ERROR', ('(error)', '(error)', ()))):
        out.append('static const u32 DIS_REC_%s = %d;' % (tag, b.record_index[rec]))
    out.append('static const u32 DIS_REC_NOP = %d;' % b.record_index[('nop', 'nop', ())])
    out.append('static const u32 DIS_REC_PAUSE = %d;' % b.record_index[('pause', 'pause', ())])
    out.append('static const u32 DIS_REC_JECXZ = %d;' % b.record_index[('jecxz', 'jecxz', ('Jb',))])
    out.append('static const unsigned dis_record_count = %d;' % len(b.records))
    text = '\n'.join(out) + '\n'
    old = None
    if os.path.exists(sys.argv[1]):
        with open(sys.argv[1]) as f:
            old = f.read()
    if old != text:
        with open(sys.argv[1], 'w') as f:
            f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main())
