#!/usr/bin/env python3
"""Reproducible initramfs archives in the kernel's "newc" cpio format.

  newc.py pack DIR [--node PATH:c|b:MAJOR:MINOR:MODE ...] > archive.cpio
  newc.py cat ARCHIVE[.gz] NAME            the contents of one member, on stdout

Every member is owned by root, dated SOURCE_DATE_EPOCH (0 when unset) and written in
sorted order with inode numbers counted from 1, so the same tree always gives the same
bytes. --node adds device nodes (the initramfs's /dev/console) without the root rights
that mknod needs. Hard links are stored as separate files."""
import gzip
import os
import stat
import sys

TRAILER = "TRAILER!!!"


def header(ino, mode, nlink, mtime, size, rdev_major, rdev_minor, name):
    fields = (ino, mode, 0, 0, nlink, mtime, size, 0, 0, rdev_major, rdev_minor, len(name) + 1, 0)
    return b"070701" + b"".join(b"%08X" % f for f in fields) + name + b"\0"


def pad(length):
    return b"\0" * (-length % 4)


def member(out, ino, mode, nlink, mtime, data=b"", rdev=(0, 0), name=b""):
    head = header(ino, mode, nlink, mtime, len(data), rdev[0], rdev[1], name)
    out.write(head + pad(len(head)) + data + pad(len(data)))


def pack(root, nodes):
    mtime = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    out = sys.stdout.buffer
    entries = []
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            entries.append(os.path.relpath(path, root))
    node_paths = {}
    for spec in nodes:
        path, kind, major, minor, mode = spec.split(":")
        bits = stat.S_IFCHR if kind == "c" else stat.S_IFBLK
        node_paths[path.lstrip("/")] = (bits | int(mode, 8), int(major), int(minor))
    ino = 0
    for rel in sorted(set(entries) | set(node_paths)):
        ino += 1
        name = rel.encode()
        if rel in node_paths:
            mode, major, minor = node_paths[rel]
            member(out, ino, mode, 1, mtime, rdev=(major, minor), name=name)
            continue
        path = os.path.join(root, rel)
        st = os.lstat(path)
        perm = stat.S_IMODE(st.st_mode)
        if stat.S_ISLNK(st.st_mode):
            member(out, ino, stat.S_IFLNK | 0o777, 1, mtime, os.readlink(path).encode(), name=name)
        elif stat.S_ISDIR(st.st_mode):
            member(out, ino, stat.S_IFDIR | perm, 2, mtime, name=name)
        elif stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                member(out, ino, stat.S_IFREG | perm, 1, mtime, f.read(), name=name)
        else:
            sys.exit("newc.py: %s is neither a file, a folder nor a link" % path)
    member(out, 0, 0, 1, 0, name=TRAILER.encode())


def cat(archive, wanted):
    with open(archive, "rb") as f:
        data = f.read()
    # An initramfs may be several archives, each of them compressed or not, one after the other.
    while data:
        if data[:2] == b"\x1f\x8b":
            data = gzip.decompress(data)
            continue
        at = 0
        while at + 110 <= len(data) and data[at:at + 6] == b"070701":
            size = int(data[at + 54:at + 62], 16)
            namesize = int(data[at + 94:at + 102], 16)
            name_end = at + 110 + namesize
            name = data[at + 110:name_end - 1].decode()
            body = name_end + (-name_end % 4)
            if name == wanted:
                sys.stdout.buffer.write(data[body:body + size])
                return 0
            at = body + size + (-(body + size) % 4)
        # Zero padding may sit between two archives.
        while at < len(data) and data[at] == 0:
            at += 1
        data = data[at:] if at else b""
    return 1


def main(argv):
    if len(argv) >= 2 and argv[0] == "pack":
        nodes = []
        rest = argv[2:]
        while rest:
            if rest[0] != "--node" or len(rest) < 2:
                sys.exit("newc.py: unknown argument %s" % rest[0])
            nodes.append(rest[1])
            rest = rest[2:]
        pack(argv[1], nodes)
        return 0
    if len(argv) == 3 and argv[0] == "cat":
        return cat(argv[1], argv[2])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
