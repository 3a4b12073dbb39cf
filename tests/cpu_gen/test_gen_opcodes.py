#!/usr/bin/env python3
"""The opcode-table generator refuses damaged lists.

Each case copies the real opcodes.list and decode_map.list into a scratch folder, damages
one line, runs the generator on the copy and expects exit status 1, an error line that
names the file, the line and the fault (for one added bad line, that line alone), and no
generated file. The undamaged copy must generate, so that a failure can only come from
the damage.

Run: python3 test_gen_opcodes.py -v   (GEN names the generator; default ../../cpu/gen_opcodes.py)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.environ.get('GEN') or os.path.join(HERE, '..', '..', 'cpu', 'gen_opcodes.py')
LISTS = os.path.dirname(os.path.abspath(GEN))

# (name, file, what is done to it, the error line expected on stderr)
CASES = [
    ('duplicate identifier', 'opcodes.list', ('append', 'AAA  ready mem=-'),
     r'opcodes\.list:\d+: duplicate identifier AAA \(first on line \d+\)'),
    ('unknown operand source', 'opcodes.list', ('append', 'KV_T_SRC  src=rm,xmm'),
     r'opcodes\.list:\d+: unknown operand source xmm'),
    ('five operand sources', 'opcodes.list', ('append', 'KV_T_SRC5  src=rm,nnn,rm,nnn,rm'),
     r'opcodes\.list:\d+: more than four operand sources'),
    ('misspelt build column', 'opcodes.list', ('append', 'KV_T_COL  ful ready'),
     r'opcodes\.list:\d+: unknown field ful'),
    ('unknown extension', 'opcodes.list', ('append', 'KV_T_ISA  isa=SSE9'),
     r'opcodes\.list:\d+: unknown extension SSE9'),
    ('unknown gate flag', 'opcodes.list', ('append', 'KV_T_FLAG  flags=mmx'),
     r'opcodes\.list:\d+: unknown flag'),
    ('address forms of no handler', 'opcodes.list', ('append', '%ea32_forms MOV32_GdEd_reg'),
     r'opcodes\.list:\d+: %ea32_forms names MOV32_GdEd_reg, which is no memory-form handler'),
    ('no extension line', 'opcodes.list', ('drop', '%isa'),
     r'opcodes\.list: no %isa line'),
    ('map line without a colon', 'decode_map.list', ('append', '0F 0B AAA'),
     r'decode_map\.list:\d+: no ":"'),
    ('map names an unknown identifier', 'decode_map.list', ('append', 'D6 : KV_T_NOWHERE'),
     r'decode_map\.list:\d+: unknown identifier KV_T_NOWHERE'),
]


def run(listdir, outdir):
    return subprocess.run([sys.executable, GEN, outdir, listdir], capture_output=True, text=True)


class GenOpcodes(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='kv-gen-opcodes-')
        self.addCleanup(shutil.rmtree, self.work, True)
        self.lists = os.path.join(self.work, 'lists')
        self.out = os.path.join(self.work, 'out')
        os.mkdir(self.lists)
        os.mkdir(self.out)
        for name in ('opcodes.list', 'decode_map.list'):
            shutil.copy(os.path.join(LISTS, name), self.lists)

    def damage(self, name, how):
        path = os.path.join(self.lists, name)
        with open(path) as f:
            lines = f.read().splitlines()
        kind, text = how
        if kind == 'append':
            lines.append(text)
        else:
            kept = [l for l in lines if not l.startswith(text)]
            self.assertLess(len(kept), len(lines), 'no line starts with ' + text)
            lines = kept
        with open(path, 'w') as f:
            f.write('\n'.join(lines) + '\n')

    def test_the_undamaged_copy_generates(self):
        r = run(self.lists, self.out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('ia_opcodes.h', os.listdir(self.out))

    def test_damaged_lists_are_refused(self):
        for name, listfile, how, expected in CASES:
            with self.subTest(name):
                self.setUp()
                self.damage(listfile, how)
                r = run(self.lists, self.out)
                self.assertEqual(r.returncode, 1, r.stderr)
                errors = r.stderr.splitlines()
                self.assertTrue(errors, 'no message')
                self.assertRegex(errors[0], '^' + expected + '$')
                # One bad line is one message; a missing extension line also leaves
                # every extension named below it unknown.
                if how[0] == 'append':
                    self.assertEqual(len(errors), 1, r.stderr)
                self.assertEqual(os.listdir(self.out), [], 'a damaged list generated files')

    def test_wrong_arguments_get_the_usage(self):
        r = subprocess.run([sys.executable, GEN], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn('usage: gen_opcodes.py OUTDIR [LISTDIR]', r.stderr)


if __name__ == '__main__':
    unittest.main()
