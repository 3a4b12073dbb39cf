#!/usr/bin/env python3
"""Generates the CPU's opcode tables from the two declarative lists of this folder.

opcodes.list   every opcode identifier: build column, ISA extensions, operand sources,
               gates and handlers.
decode_map.list  the byte sequences of the 32-bit decoder and the identifiers they reach.

Usage: gen_opcodes.py OUTDIR [LISTDIR]
LISTDIR is the folder holding the two lists, this script's own folder unless given (the
generator's tests feed it damaged copies).

Output (into OUTDIR):
  ia_opcodes.h         enum ia_opcode_id and the KV_ISA_* bits of both builds, with counts
  opcode_handlers.inc  declarations of the handlers the tables bind (inside kv_processor_c)
  opcode_tables.inc    name, feature and handler tables of both builds
  decode32_tables.inc  the decode tables of fetchdecode32 for both builds
  decode64_tables.inc  the decode tables of fetchdecode64 (full build only)
  vex_tables.inc       the VEX and XOP maps of both decoders (full build only)

The script fails (exit status 1) on any inconsistency between the lists, so that a bad
edit breaks the build instead of producing a wrong table.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LISTS = HERE   # the folder of opcodes.list and decode_map.list

SRC_CODES = {'-': 0, 'eax': 1, 'nnn': 2, 'rm': 3, 'vvv_reg': 4, 'vvv': 5, 'is4': 6,
             'is4_w_rm': 7, 'rm_w_is4': 8, 'rm_w_vvv': 9, 'vvv_w_rm': 10}
LOADERS = {'fetch_mem_byte', 'fetch_mem_word', 'fetch_mem_dword', 'fetch_mem_qword',
           'fetch_mem_byte_vec', 'fetch_mem_word_vec', 'fetch_mem_ss', 'fetch_mem_sd',
           'fetch_mem_xmm', 'fetch_mem_xmm_unaligned', 'fetch_mem_ymm'}
# The loaders the plain build has (no 64-bit and no 256-bit operands there).
REL_LOADERS = LOADERS - {'fetch_mem_qword', 'fetch_mem_ymm'}

IMM = {'one': 'KV_IMM_ONE', 'ib': 'KV_IMM_IB', 'ibs': 'KV_IMM_IB_SE', 'iw': 'KV_IMM_IW',
       'id': 'KV_IMM_ID', 'io': 'KV_IMM_O', 'iq': 'KV_IMM_IQ', 'b8': 'KV_IMM_BRANCH8'}
FLAG_ATTRS = {'ib2': 'KV_ATTR_IMM2_IB', 'iw2': 'KV_ATTR_IMM2_IW', 'L': 'KV_ATTR_LOCKABLE',
              'E': 'KV_ATTR_TRACE_END', 'W0': 'KV_ATTR_VEX_W0', 'W1': 'KV_ATTR_VEX_W1',
              'vsib': 'KV_ATTR_VSIB'}

errors = []
EA32_FORMS = {}  # the memory handlers that have 32-bit address forms: their %ea32_forms line


def fail(msg):
    errors.append(msg)


class Ident:
    def __init__(self, name, lineno):
        self.name = name
        self.lineno = lineno
        self.full_only = False
        self.isa = []
        self.src = [0, 0, 0, 0]
        self.flags = set()
        self.ready = False
        self.mem = None   # handler name, '-' or None (default)
        self.reg = None
        self.ss = None    # the memory-form handler used when the operand's segment is SS


def read_opcodes():
    isa_names = None
    idents = []
    for lineno, raw in enumerate(open(os.path.join(LISTS, 'opcodes.list')), 1):
        line = raw.split('#', 1)[0].strip()
        if not line or line.startswith('@'):
            continue
        if line.startswith('%isa'):
            isa_names = line.split()[1:]
            continue
        if line.startswith('%ea32_forms'):
            EA32_FORMS.update((n, lineno) for n in line.split()[1:])
            continue
        f = line.split()
        it = Ident(f[0], lineno)
        for tok in f[1:]:
            if tok == 'full':
                it.full_only = True
            elif tok == 'ready':
                it.ready = True
            elif tok.startswith('isa='):
                it.isa = tok[4:].split(',')
            elif tok.startswith('src='):
                codes = tok[4:].split(',')
                if len(codes) > 4:
                    fail('opcodes.list:%d: more than four operand sources' % lineno)
                for k, c in enumerate(codes[:4]):
                    if c not in SRC_CODES:
                        fail('opcodes.list:%d: unknown operand source %s' % (lineno, c))
                    else:
                        it.src[k] = SRC_CODES[c]
            elif tok.startswith('flags='):
                it.flags = set(tok[6:].split(','))
                if it.flags - {'sse', 'avx'}:
                    fail('opcodes.list:%d: unknown flag' % lineno)
            elif tok.startswith('mem='):
                it.mem = tok[4:]
            elif tok.startswith('reg='):
                it.reg = tok[4:]
            elif tok.startswith('ss='):
                it.ss = tok[3:]
            else:
                fail('opcodes.list:%d: unknown field %s' % (lineno, tok))
        idents.append(it)
    if isa_names is None:
        fail('opcodes.list: no %isa line')
        isa_names = []
    for it in idents:
        for x in it.isa:
            if x not in isa_names:
                fail('opcodes.list:%d: unknown extension %s' % (it.lineno, x))
    first = {}
    for it in idents:
        if it.name in first:
            fail('opcodes.list:%d: duplicate identifier %s (first on line %d)'
                 % (it.lineno, it.name, first[it.name]))
        else:
            first[it.name] = it.lineno
    return isa_names, idents


def build_lists(idents):
    full = [i.name for i in idents]
    rel = [full[0], 'INSERTED_OPCODE'] + [i.name for i in idents[1:] if not i.full_only]
    return full, rel


class Line:
    def __init__(self, lineno):
        self.lineno = lineno
        self.prefix = None
        self.nnn = None
        self.mod = None
        self.rm = None
        self.os = None
        self.no66 = False
        self.x64 = False     # only in 64-bit mode; replaces the same selector's other lines
        self.nox64 = False   # not in 64-bit mode
        self.w = None        # VEX/XOP: the W value this line needs to be picked
        self.wq = False      # ... in 64-bit mode only (W counts as 0 elsewhere)
        self.vl = None       # VEX/XOP: the L value (None: both)
        self.modrm = False
        self.name = None
        self.attrs = []

    def copy(self, **kw):
        c = Line(self.lineno)
        c.__dict__.update(self.__dict__)
        c.__dict__.update(kw)
        return c


def read_map(known):
    cells = {}   # (value, third or None) -> [Line]
    for lineno, raw in enumerate(open(os.path.join(LISTS, 'decode_map.list')), 1):
        line = raw.split('#', 1)[0].strip()
        if not line:
            continue
        if ':' not in line:
            fail('decode_map.list:%d: no ":"' % lineno)
            continue
        enc, target = line.split(':', 1)
        toks = enc.split()
        tgt = target.split()
        ln = Line(lineno)
        ln.name = tgt[0]
        ln.attrs = tgt[1:]
        if ln.name not in known:
            fail('decode_map.list:%d: unknown identifier %s' % (lineno, ln.name))
        for a in ln.attrs:
            if a not in IMM and a not in FLAG_ATTRS:
                fail('decode_map.list:%d: unknown attribute %s' % (lineno, a))
        if len([a for a in ln.attrs if a in IMM]) > 1:
            fail('decode_map.list:%d: two immediates' % lineno)
        k = 0
        vex = None
        if toks and toks[0] in ('VEX', 'XOP'):
            vex = toks[0]
            k = 1
            if k < len(toks) and toks[k] in ('L0', 'L1'):
                ln.vl = int(toks[k][1])
                k += 1
        if k < len(toks) and toks[k] in ('66', 'F2', 'F3') and len(toks) > k + 1:
            ln.prefix = toks[k]
            k += 1
        base = 0
        third_escape = None
        if vex:
            maps = {'VEX': {'0F': 1, '0F38': 2, '0F3A': 3}, 'XOP': {'08': 8, '09': 9, '0A': 10}}[vex]
            if k >= len(toks) or toks[k] not in maps:
                fail('decode_map.list:%d: no %s map' % (lineno, vex))
                continue
            vmap = maps[toks[k]]
            k += 1
        elif k < len(toks) and toks[k] == '0F':
            base = 0x100
            k += 1
            if k + 1 < len(toks) and toks[k] in ('38', '3A') and re.match(r'^[0-9A-F]{2}$', toks[k + 1]):
                third_escape = int(toks[k], 16)
                k += 1
        if k >= len(toks):
            fail('decode_map.list:%d: no opcode byte' % lineno)
            continue
        op = toks[k]
        k += 1
        m = re.match(r'^([0-9A-F]{2})(?:-([0-9A-F]{2})|(\+r))?$', op)
        if not m:
            fail('decode_map.list:%d: bad opcode %s' % (lineno, op))
            continue
        lo = int(m.group(1), 16)
        hi = int(m.group(2), 16) if m.group(2) else (lo + 7 if m.group(3) else lo)
        for tok in toks[k:]:
            if tok == '/r':
                ln.modrm = True
            elif re.match(r'^/[0-7]$', tok):
                ln.modrm = True
                ln.nnn = int(tok[1])
            elif tok in ('mem', 'reg'):
                ln.mod = tok
            elif tok.startswith('rm='):
                ln.rm = int(tok[3:])
            elif tok in ('o16', 'o32', 'o64'):
                ln.os = {'o16': 0, 'o32': 1, 'o64': 2}[tok]
            elif tok == 'x64':
                ln.x64 = True
            elif tok == 'nox64':
                ln.nox64 = True
            elif vex and tok in ('w0', 'w1', 'wq0', 'wq1'):
                ln.w = int(tok[-1])
                ln.wq = tok.startswith('wq')
            elif tok == 'no66':
                ln.no66 = True
            else:
                fail('decode_map.list:%d: unknown qualifier %s' % (lineno, tok))
        if ln.x64 and ln.nox64:
            fail('decode_map.list:%d: x64 and nox64 together' % lineno)
        if (ln.mod or ln.rm is not None) and not ln.modrm:
            fail('decode_map.list:%d: mem/reg/rm= without a ModRM byte' % lineno)
        if ln.rm is not None and (ln.mod != 'reg' or ln.nnn is None):
            fail('decode_map.list:%d: rm= needs /n and reg' % lineno)
        if third_escape is not None and not ln.modrm:
            fail('decode_map.list:%d: three-byte opcodes have a ModRM byte' % lineno)
        if vex and not ln.modrm and (vex == 'XOP' or vmap != 1):
            fail('decode_map.list:%d: this map has a ModRM byte' % lineno)
        for b in range(lo, hi + 1):
            if vex:
                key = (vex, vmap, b)
            elif third_escape is not None:
                key = (0x100 + third_escape, b)
            else:
                key = (base + b, None)
            cells.setdefault(key, []).append(ln)
    return cells


# ---------------------------------------------------------------- decode tree

ERR = ('ERROR', 0, None)   # (identifier, attribute set, children)


def leaf_attrs(ln):
    out = set()
    for a in ln.attrs:
        out.add(IMM.get(a) or FLAG_ATTRS[a])
    if ln.name.startswith('REP_'):
        out.add('KV_ATTR_REPEATABLE')
    return frozenset(out)


class Node:
    def __init__(self, ident='ERROR', attrs=frozenset(), kind=None, children=None, real=False):
        self.ident = ident
        self.attrs = set(attrs)
        self.kind = kind
        self.children = children
        self.real = real   # a leaf reached by a map line (not a filler error entry)


def make_leaf(lines, where, allowed):
    if not lines:
        return Node()
    if len(lines) > 1:
        fail('decode_map.list:%d: overlaps line %d (%s)' % (lines[1].lineno, lines[0].lineno, where))
    ln = lines[0]
    if ln.name not in allowed:
        return Node()
    return Node(ln.name, leaf_attrs(ln), real=True)


def build_node(lines, has_modrm, where, allowed):
    if not lines:
        return Node()
    if has_modrm:
        if any(l.rm is not None for l in lines):
            ch = []
            for n in range(8):
                sel = [l.copy(nnn=None, mod=None) for l in lines
                       if l.mod in (None, 'mem') and l.nnn in (None, n) and l.rm is None]
                ch.append(build_node(sel, False, where + ' mem /%d' % n, allowed))
            for j in range(64):
                n, r = j >> 3, j & 7
                sel = [l.copy(nnn=None, mod=None, rm=None) for l in lines
                       if l.mod in (None, 'reg') and l.nnn in (None, n) and l.rm in (None, r)]
                ch.append(build_node(sel, False, where + ' reg /%d rm=%d' % (n, r), allowed))
            return Node(kind='KV_GRP_SPLIT_RM6', children=ch)
        if any(l.nnn is not None for l in lines):
            if any(l.mod is not None for l in lines):
                ch = []
                for form in ('reg', 'mem'):
                    for n in range(8):
                        sel = [l.copy(nnn=None, mod=None) for l in lines
                               if l.mod in (None, form) and l.nnn in (None, n)]
                        ch.append(build_node(sel, False, where + ' %s /%d' % (form, n), allowed))
                return Node(kind='KV_GRP_SPLIT_NNN', children=ch)
            ch = [build_node([l.copy(nnn=None) for l in lines if l.nnn in (None, n)], False,
                             where + ' /%d' % n, allowed) for n in range(8)]
            return Node(kind='KV_GRP_NNN', children=ch)
        if any(l.mod is not None for l in lines):
            ch = [build_node([l.copy(mod=None) for l in lines if l.mod in (None, form)], False,
                             where + ' ' + form, allowed) for form in ('reg', 'mem')]
            return Node(kind='KV_GRP_SPLIT_MOD', children=ch)
    # VEX.W stage (above the prefix stage, so that each prefix may split by W).
    if any(l.w is not None for l in lines):
        kind = 'KV_GRP_VEX_W64' if any(l.wq for l in lines) else 'KV_GRP_VEX_W'
        ch = [build_node([l.copy(w=None, wq=False) for l in lines if l.w in (None, b)], False, where + ' W%d' % b,
                         allowed) for b in (0, 1)]
        return Node(kind=kind, children=ch)
    # Prefix stage.
    if all(l.prefix is None for l in lines):
        return make_leaf(lines, where, allowed)
    by = {p: [l for l in lines if l.prefix == p] for p in (None, '66', 'F3', 'F2')}
    no66 = any(l.no66 for l in lines)
    if not by[None] and len(lines) == 1 and not no66:
        ln = lines[0]
        node = make_leaf(lines, where, allowed)
        if node.real:
            node.kind = {'66': 'KV_GRP_SSE_66', 'F3': 'KV_GRP_SSE_F3', 'F2': 'KV_GRP_SSE_F2'}[ln.prefix]
        return node
    node = make_leaf(by[None], where, allowed)
    node.kind = 'KV_GRP_PREFIX_SSE_NO66' if no66 else 'KV_GRP_PREFIX_SSE'
    node.children = [make_leaf(by[p], where + ' ' + p, allowed) for p in ('66', 'F3', 'F2')]
    for c in node.children:
        if c.real and not node.attrs <= c.attrs:
            fail('decode_map.list: %s: the unprefixed cell has attributes the prefixed ones lack' % where)
    return node


def real_leaves(node):
    out = []
    if node.real:
        out.append(node)
    for c in node.children or []:
        out.extend(real_leaves(c))
    return out


def hoist(node):
    """A top-level cell carries the immediates that all of its members share, so that the
    undefined members of a group still have the group's length."""
    leaves = real_leaves(node)
    if not leaves:
        return
    for family in (set(IMM.values()), {'KV_ATTR_IMM2_IB'}, {'KV_ATTR_IMM2_IW'}):
        kinds = [frozenset(l.attrs & family) for l in leaves]
        if len(set(kinds)) == 1:
            node.attrs |= kinds[0]


class Emitter:
    def __init__(self, prefix):
        self.prefix = prefix
        self.out = []
        self.tables = {}
        self.count = 0

    def entry(self, node):
        attrs = sorted(node.attrs)
        if node.kind:
            attrs.insert(0, node.kind)
        attr = ' | '.join(attrs) if attrs else '0'
        nxt = self.table(node.children) if node.children else 'nullptr'
        return '{%s, KV_IA_%s, %s}' % (attr, node.ident, nxt)

    def table(self, nodes):
        body = ',\n  '.join(self.entry(n) for n in nodes)
        if body in self.tables:
            return self.tables[body]
        name = '%s_%d' % (self.prefix, self.count)
        self.count += 1
        self.out.append('static const opcode_decode_entry_t %s[%d] = {\n  %s};\n' % (name, len(nodes), body))
        self.tables[body] = name
        return name


def legacy_cells(cells):
    """The lines of the 32-bit decoder: none of the 64-bit mode's own."""
    return {k: [l for l in ls if not l.x64 and l.os != 2] for k, ls in cells.items() if len(k) == 2}


def vex_tables(cells, legacy_modrm, allowed):
    """The VEX maps [L][map 1-3][opcode] and the XOP maps [L][map 8-10][opcode]."""
    em = Emitter('kv_dtv')
    out = {}
    for kind, maps in (('VEX', (1, 2, 3)), ('XOP', (8, 9, 10))):
        row = []
        for L in (0, 1):
            for m in maps:
                for b in range(256):
                    lines = [l for l in cells.get((kind, m, b), []) if l.vl in (None, L)]
                    modrm = legacy_modrm[0x100 + b] if (kind, m) == ('VEX', 1) else True
                    if (kind, m) == ('VEX', 1) and any(l.modrm for l in lines) != bool(modrm) and lines:
                        fail('decode_map.list:%d: VEX 0F %02X differs from 0F %02X in having ModRM'
                             % (lines[0].lineno, b, b))
                    node = build_node(lines, bool(modrm), '%s L%d map %d %02X' % (kind, L, m, b), allowed)
                    hoist(node)
                    row.append(em.entry(node))
        out[kind] = row
    return em.out, out


def selector(l):
    return (l.prefix, l.nnn, l.mod, l.rm)


def long_cells(cells):
    """The lines of the 64-bit decoder, with every line's operand sizes made explicit: an
    x64 line replaces the other lines of its selector; under REX.W an o64 line replaces the
    selector's o32 and unqualified lines, and a selector without one keeps its o32 line."""
    out = {}
    for k, ls in cells.items():
        ls = [l for l in ls if not l.nox64]
        xsel = {selector(l) for l in ls if l.x64}
        ls = [l for l in ls if l.x64 or selector(l) not in xsel]
        qsel = {selector(l) for l in ls if l.os == 2}
        res = []
        for l in ls:
            if l.os == 1 and selector(l) not in qsel:
                res.append(l.copy(os=(1, 2)))
            elif l.os is None and selector(l) in qsel:
                res.append(l.copy(os=(0, 1)))
            elif l.os is not None:
                res.append(l.copy(os=(l.os,)))
            else:
                res.append(l)
        out[k] = res
    return out


def decode_tables(cells, allowed, full_build, halves_count=2, prefix=None):
    em = Emitter(prefix or 'kv_dt%s' % ('f' if full_build else 'r'))
    halves = []

    def fits(l, h):
        return l.os is None or l.os == h or (isinstance(l.os, tuple) and h in l.os)

    for h in range(halves_count):
        row = []
        for v in range(512):
            if v in (0x138, 0x13A):
                subs = []
                for b in range(256):
                    lines = [l for l in cells.get((v, b), []) if fits(l, h)]
                    subs.append(build_node(lines, True, '%03X %02X o%d' % (v, b, 16 << h), allowed))
                node = Node(kind='KV_GRP_3BYTE', children=subs)
            else:
                lines = [l for l in cells.get((v, None), []) if fits(l, h)]
                modrm = any(l.modrm for l in lines)
                node = build_node(lines, modrm, '%03X o%d' % (v, 16 << h), allowed)
                if full_build and v in (0xC4, 0xC5):
                    if node.kind:
                        fail('decode_map.list: C4/C5 must be plain cells')
                    node.kind = 'KV_GRP_VEX_ESCAPE'
            hoist(node)
            row.append(node)
        halves.append(row)
    main = [em.entry(n) for row in halves for n in row]
    return em.out, main


def stack_segment_form(idents, names):
    out = ['// The memory-form handlers that replace the usual one when the segment is SS.',
           'static inline kv_handler_fn kv_stack_segment_form(unsigned ia) {', '  switch (ia) {']
    for it in idents:
        if it.ss and it.ready and it.name in names:
            out.append('    case KV_IA_%s: return &kv_processor_c::%s;' % (it.name, it.ss))
    out += ['    default: return nullptr;', '  }', '}']
    return out


def ea32_form(idents, names, mem_of):
    out = ['// The memory-form handler that replaces the usual one, or the SS one when ss, for',
           '// 32-bit addressing with an index (indexed) or without.',
           'static inline kv_handler_fn kv_ea32_form(unsigned ia, bool ss, bool indexed) {',
           '  (void)ss;', '  switch (ia) {']

    def form(h):
        if h not in EA32_FORMS:
            return 'nullptr'
        return '(indexed ? &kv_processor_c::%s_bi : &kv_processor_c::%s_bd)' % (h, h)
    for it in idents:
        if not it.ready or it.name not in names:
            continue
        mem, ss = form(mem_of[it.name]), form(it.ss)
        if it.ss and (mem != 'nullptr' or ss != 'nullptr'):
            out.append('    case KV_IA_%s: return ss ? %s : %s;' % (it.name, ss, mem))
        elif mem != 'nullptr':
            out.append('    case KV_IA_%s: return %s;' % (it.name, mem))
    out += ['    default: return nullptr;', '  }', '}']
    return out


def has_modrm_table(cells):
    tab = [0] * 512
    for (v, third), lines in cells.items():
        if lines and (third is not None or any(l.modrm for l in lines)):
            tab[v] = 1
    tab[0x138] = tab[0x13A] = 1
    return tab


# ---------------------------------------------------------------- main

def main():
    global LISTS
    if len(sys.argv) not in (2, 3):
        sys.stderr.write('usage: gen_opcodes.py OUTDIR [LISTDIR]\n')
        sys.exit(2)
    outdir = sys.argv[1]
    if len(sys.argv) == 3:
        LISTS = sys.argv[2]
    isa_names, idents = read_opcodes()
    full, rel = build_lists(idents)
    by_name = {i.name: i for i in idents}
    cells = read_map(set(full))
    handlers = {it.mem or it.reg or it.name for it in idents if it.ready} | {it.ss for it in idents if it.ss}
    for n in sorted(set(EA32_FORMS) - handlers):
        fail('opcodes.list:%d: %%ea32_forms names %s, which is no memory-form handler' % (EA32_FORMS[n], n))
    if errors:
        sys.stderr.write('\n'.join(errors) + '\n')
        sys.exit(1)

    # ---- ia_opcodes.h
    h = ['// Generated by cpu/gen_opcodes.py from cpu/opcodes.list; do not edit.',
         '#pragma once', '', '#include "framework/build_options.h"', '#include "framework/types.h"', '']
    h.append('// Instruction-set extensions: bits of a CPU model\'s isa_extension_mask.')
    h.append('enum kv_isa_extension : unsigned {')
    for b, n in enumerate(isa_names):
        h.append('  KV_ISA_%s = %d,' % (n, b))
    h.append('  KV_ISA_EXTENSION_COUNT = %d' % len(isa_names))
    h.append('};')
    h.append('')
    h.append('#if KV_FULL_BUILD')
    h.append('enum ia_opcode_id : u16 {')
    h += ['  KV_IA_%s,' % n for n in full]
    h.append('  KV_IA_COUNT')
    h.append('};')
    h.append('inline constexpr unsigned kv_opcode_count_full = %d;' % len(full))
    h.append('#else')
    h.append('enum ia_opcode_id : u16 {')
    h += ['  KV_%s,' % n if n == 'INSERTED_OPCODE' else '  KV_IA_%s,' % n for n in rel]
    h.append('  KV_IA_COUNT')
    h.append('};')
    h.append('inline constexpr unsigned kv_opcode_count_plain = %d;' % len(rel))
    h.append('#endif')
    h.append('')
    write(outdir, 'ia_opcodes.h', '\n'.join(h) + '\n')

    # ---- handler declarations and tables
    def slots(it, plain):
        if not it.ready:
            return ('KvError', 'KvError')
        reg = it.reg or it.name
        mem = it.mem or reg
        if mem == '-':
            mem = None
        if plain and mem in LOADERS and mem not in REL_LOADERS:
            fail('opcodes.list:%d: the plain build has no %s' % (it.lineno, mem))
        return (mem, reg)

    declared = set()
    mem_of = {}
    for it in idents:
        mem_of[it.name] = slots(it, False)[0]
        for s in slots(it, False):
            if s and s != 'KvError' and s not in LOADERS:
                declared.add(s)
        if it.ss and it.ready:
            declared.add(it.ss)
    declared |= {n + suffix for n in EA32_FORMS for suffix in ('_bd', '_bi')}
    d = ['// Generated by cpu/gen_opcodes.py from cpu/opcodes.list; do not edit.',
         '// Included inside kv_processor_c: the handlers that the opcode tables bind.']
    d += ['KV_HANDLER_DECL(%s);' % n for n in sorted(declared)]
    write(outdir, 'opcode_handlers.inc', '\n'.join(d) + '\n')

    def handler(name):
        return '&kv_processor_c::%s' % name if name else 'nullptr'

    def table_block(names, plain):
        lines = []
        lines.append('const char* const kv_opcode_names[KV_IA_COUNT] = {')
        lines += ['  "KV_%s",' % n if n == 'INSERTED_OPCODE' else '  "KV_IA_%s",' % n for n in names]
        lines.append('};')
        lines.append('')
        lines.append('const u64 opcode_feature_table[KV_IA_COUNT] = {')
        for n in names:
            it = by_name.get(n)
            bits = [('(u64(1) << KV_ISA_%s)' % x) for x in (it.isa if it else [])]
            lines.append('  %s,  // %s' % (' | '.join(bits) if bits else '0', n))
        lines.append('};')
        lines.append('')
        lines.append('// Written once per run by init_FetchDecodeTables for the configured model.')
        lines.append('opcode_handler_entry_t opcode_handler_table[KV_IA_COUNT] = {')
        for n in names:
            it = by_name.get(n)
            if it is None:   # the end record of a trace
                mem, reg, src = 'KvError', 'KvError', [0, 0, 0, 0]
            else:
                mem, reg = slots(it, plain)
                src = list(it.src)
                if 'sse' in it.flags:
                    src[3] |= 0x80
                if 'avx' in it.flags:
                    src[3] |= 0x40
            lines.append('  {%s, %s, {%s}},  // %s' % (handler(mem), handler(reg),
                                                        ', '.join('0x%02x' % s for s in src), n))
        lines.append('};')
        return lines

    t = ['// Generated by cpu/gen_opcodes.py from cpu/opcodes.list; do not edit.', '#if KV_FULL_BUILD']
    t += table_block(full, False)
    t.append('#else')
    t += table_block(rel, True)
    t.append('#endif')
    if errors:
        sys.stderr.write('\n'.join(errors) + '\n')
        sys.exit(1)
    write(outdir, 'opcode_tables.inc', '\n'.join(t) + '\n')

    # ---- decode tables
    vex_map = {k: ls for k, ls in cells.items() if len(k) == 3}
    long_map = long_cells({k: ls for k, ls in cells.items() if len(k) == 2})
    cells = legacy_cells(cells)

    # ---- the 32-bit decoder's tables for both builds
    modrm32 = has_modrm_table(cells)
    out = modrm_table('kv_has_modrm32', modrm32)
    for full_build, names in ((True, full), (False, rel)):
        out.append('#if KV_FULL_BUILD' if full_build else '#else')
        out += stack_segment_form(idents, names)
        out += ea32_form(idents, names, mem_of)
        subs, main = decode_tables(cells, set(names), full_build)
        out += subs + table('kv_decode32_main', main)
    write_generated(outdir, 'decode32_tables.inc', out + ['#endif'])

    # ---- the 64-bit decoder's tables: three operand-size halves, full build only
    out = ['#if KV_SUPPORT_X86_64'] + modrm_table('kv_has_modrm64', has_modrm_table(long_map))
    out += stack_segment_form(idents, full)
    out += ['// 64-bit code has no 32-bit address forms.',
            'static inline kv_handler_fn kv_ea32_form(unsigned, bool, bool) { return nullptr; }']
    subs, main = decode_tables(long_map, set(full), True, 3, 'kv_dt64')
    write_generated(outdir, 'decode64_tables.inc', out + subs + table('kv_decode64_main', main) + ['#endif'])

    # ---- the VEX and XOP maps, shared by both decoders of the full build
    subs, vt = vex_tables(vex_map, modrm32, set(full))
    out = ['#if KV_SUPPORT_VEX_XOP'] + subs
    out += table('kv_decode_vex', vt['VEX'], static=False) + table('kv_decode_xop', vt['XOP'], static=False)
    write_generated(outdir, 'vex_tables.inc', out + ['#endif'])

    # Every identifier that the 32-bit map should reach is reached: report strays.
    reached = {l.name for ls in cells.values() for l in ls}
    missing = [i.name for i in idents if not i.full_only and i.name not in reached and i.name != 'ERROR']
    if os.environ.get('KV_GEN_VERBOSE'):
        sys.stderr.write('identifiers without a 32-bit encoding: %s\n' % ' '.join(missing))


def modrm_table(name, tab):
    out = ['static const u8 %s[512] = {' % name]
    out += ['  ' + ', '.join(str(x) for x in tab[r:r + 32]) + ',' for r in range(0, 512, 32)]
    return out + ['};']


def table(name, entries, static=True):
    return ['%sconst opcode_decode_entry_t %s[%d] = {' % ('static ' if static else '', name, len(entries))] + \
        ['  %s,' % e for e in entries] + ['};']


def write_generated(outdir, name, lines):
    """Writes a decode-table file, or stops the build when the lists disagreed."""
    if errors:
        sys.stderr.write('\n'.join(errors) + '\n')
        sys.exit(1)
    head = '// Generated by cpu/gen_opcodes.py from cpu/decode_map.list; do not edit.'
    write(outdir, name, '\n'.join([head] + lines) + '\n')


def write(outdir, name, text):
    path = os.path.join(outdir, name)
    old = None
    if os.path.exists(path):
        old = open(path).read()
    if old != text:   # keep the time stamp when nothing changed, so nothing rebuilds
        open(path, 'w').write(text)


if __name__ == '__main__':
    main()
