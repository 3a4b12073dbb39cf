#!/usr/bin/env python3
"""Writes a few small seed inputs for the folder-disk fuzzers.

usage: gen_seeds.py OUT_DIR   (makes OUT_DIR/writeback, OUT_DIR/attr, OUT_DIR/names)
"""
import os
import sys

out = sys.argv[1]
seeds = {
    # shape, answer, then edits: 1 short entry, 2 long name, 3 FAT entry, 4 field edit,
    # 5 sector copy, 6 file data, 7 guest operation, 8 attribute bits (see
    # fuzz_vvfat_writeback.cc).
    "writeback": [bytes([s, 1]) + ops for s in range(4) for ops in (
        b"",
        bytes([2, 1, 0, 0x00, 1, 0, 1, 1, 2]),             # long name "..": rename by LFN
        bytes([3, 2, 1, 1]),                               # a FAT entry onto itself
        bytes([4, 0, 0x05, 0xAA, 0x41, 0x41, 0x41]),       # rename + resize an entry
        bytes([5, 1, 0, 0, 0, 0, 0, 0, 0, 0]),             # copy one folder cluster over another
        bytes([1, 1, 1, 1, 0, 2, 0, 1, 0]) * 3,            # short entries with odd clusters
        bytes([7, 0, 0, 4, 0, 0, 0, 0, 1, 2, 0x41]),       # a new file of two clusters
        bytes([8, 0, 0x10, 8, 3, 0x10]),                   # folder bits flipped alone
        bytes([8, 1, 0x03, 8, 2, 0x24]),                   # other attribute bits alone
    )],
    "attr": [bytes([s]) + text for s in range(4) for text in (
        b'"@/share/readme.txt":aSHR\n',
        b'"@/share/sub":H\n"@/share/sub/inner.dat":R\r\n',
        b'@/share/gone:a\nno colon\n"\n:\n' + b"x" * 600 + b"\n",
    )],
    "names": [bytes([s, mode]) + rest for s in range(4) for mode, rest in (
        (0, bytes([1, 3, 0, 1, 1, 2, 0, 0])),
        (1, bytes([0x10, 0x01, 1, 1, 0])),
        (3, bytes([0x40, 0x02, 2, 200, 0])),
    )],
}
for target, inputs in seeds.items():
    os.makedirs(os.path.join(out, target), exist_ok=True)
    for i, data in enumerate(inputs):
        with open(os.path.join(out, target, "seed-%02d" % i), "wb") as f:
            f.write(data)
