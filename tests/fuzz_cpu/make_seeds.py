#!/usr/bin/env python3
"""Writes the seed inputs of the CPU fuzz targets into a folder: every mode with a few
short programs (far transfers through the garbage descriptors, task switches, string
instructions over page and segment limits, x87 work, code that rewrites itself).
Usage: make_seeds.py OUT_DIR   (needs nasm)"""
import os
import struct
import subprocess
import sys
import tempfile

# mode: (nasm bits, name); see fuzz_rom.asm for the modes and options.
MODES = {0: 16, 1: 32, 2: 16, 3: 32, 4: 16, 5: 64, 6: 64, 7: 32}

PROGRAMS = {
    "far": "jmp far [cs:farptr]\nfarptr: dw 0, 0x58\n",
    "task": "jmp 0x38:0\n",
    "task16": "call 0x78:0\n",
    "taskgate": "call 0xA8:0\n",
    "callgate": "call 0xA0:0\n",
    "lldt": "mov ax, 0x88\nlldt ax\nmov ax, 0x0C\nmov ds, ax\nmov al, [0]\n",
    "rep": "mov edi, 0x4FF0\nmov ecx, 0x40\ncld\nrep stosb\nmov esi, 0x5FF8\nrep movsd\n",
    "repseg": "mov di, 0xFFF0\nmov cx, 0x40\nrep stosw\n",
    "x87": "fld1\nfldz\nfdivp st1\nfsqrt\nfld1\nfchs\nfsqrt\nfldpi\nfsin\nfistp dword [0x2800]\nfstp tword [0x2810]\n",
    "x87env": "fnstenv [0x2800]\nfldenv [0x2800]\nfnsave [0x2900]\nfrstor [0x2900]\nfbstp [0x2a00]\n",
    "smc": "mov byte [here + 1], 0x41\nhere: mov al, 0\nnop\nnop\n",
    "cross": "times 0xF0 nop\nmov eax, 0x12345678\n",
    "iret": "push 0x58\npush 0\niret\n",
    "sysregs": "mov eax, cr0\nmov cr0, eax\nmov eax, cr4\nmov cr4, eax\nint 0x80\nint3\n",
    "ud": "ud2\ndb 0x0f, 0xff\ndb 0xc4, 0xc0, 0x00\nhlt\n",
}
# A CS-limited run straddles 0x2000; "cross" starts its code near the page end.
OFFSETS = {"cross": 0xFF, "rep": 0x80}


def assemble(src, bits):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "s.asm")
        with open(path, "w") as f:
            f.write(f"bits {bits}\n{src}")
        r = subprocess.run(["nasm", "-f", "bin", "-o", path + ".bin", path], capture_output=True)
        if r.returncode:
            return None
        with open(path + ".bin", "rb") as f:
            return f.read()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    garbage = bytes(range(0x11, 0x11 + 32))
    for mode, bits in MODES.items():
        for name, src in PROGRAMS.items():
            code = assemble(src, bits)
            if code is None:
                continue
            for options in (0, 1, 2 | 8):
                header = struct.pack("<BBBBHH", mode, options, OFFSETS.get(name, 0), 0, 0x037F, 0x0002)
                header += struct.pack("<8I", 1, 2, 3, 4, 0, 6, 0x2000, 0x2400)
                with open(os.path.join(out, f"m{mode}_{name}_o{options}"), "wb") as f:
                    f.write(header + garbage + code)


if __name__ == "__main__":
    main()
