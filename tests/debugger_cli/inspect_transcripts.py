#!/usr/bin/env python3
"""kelvodbg's inspection commands on guest programs, checked from outside.

  inspect_transcripts.py KELVODBG ROMS IMAGES WORK CASE

bootsector: a nasm boot sector on a floppy, booted by Debian's SeaBIOS; at 0x7C00 the
  debugger's 'u /3' must agree with ndisasm, 'xp /16xb' with xxd, 'writemem' with cmp
  and 'crc' with zlib.
protected_tables: a ROM that builds its GDT, LDT, IDT, TSS and page tables; the table,
  translation, register and memory commands must show what it built.
error_forms: every inspection command's refusals, in real mode on the breakpoint ROM.
long_mode: the long-mode guest of the CPU tests, stopped as it enters 64-bit mode: its
  16-byte IDT gates, the 64-bit stack, registers and listing.
avx_and_symbols: the 256-bit register dumps of a processor with AVX, and the symbol
  column of 'u'.
"""
import os
import re
import shutil
import subprocess
import sys
import zlib

KELVODBG, ROMS, IMAGES, WORK, CASE = sys.argv[1:6]
shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(WORK)


def fail(why, out=""):
    sys.stderr.write(f"FAIL: {why}\n--- output:\n{out}\n")
    sys.exit(1)


def run(machine, commands, timeout=300):
    """kelvodbg on a machine with `commands` as its console input; its output."""
    with open(os.path.join(WORK, "machine.rc"), "w") as f:
        f.write(machine + "display_library: nogui\nport_e9_hack: enabled=1\nlog: log.txt\n")
    with open(os.path.join(WORK, "input.txt"), "w") as f:
        f.write(commands)
    with open(os.path.join(WORK, "input.txt")) as stdin:
        p = subprocess.run([KELVODBG, "-q", "-f", "machine.rc"], cwd=WORK, stdin=stdin, capture_output=True,
                           text=True, errors="replace", timeout=timeout)
    if p.returncode != 0:
        fail(f"exit code {p.returncode}\n--- stderr:\n{p.stderr}", p.stdout)
    return p.stdout


def expect_in_order(out, texts):
    at = 0
    for t in texts:
        k = out.find(t, at)
        if k < 0:
            fail(f"missing (in this order): {t!r}", out[at:])
        at = k + len(t)


def reversed_bits(b):
    return int(f"{b:08b}"[::-1], 2)


def crc32_bzip2(data):
    """CRC-32/BZIP2 (the debugger's 'crc') through zlib's reflected CRC-32: the same
    polynomial, start and final inversion with every byte and the result bit-reversed."""
    r = zlib.crc32(bytes(reversed_bits(b) for b in data))
    return int(f"{r:032b}"[::-1], 2)


def bootsector():
    bios = os.path.join(IMAGES, "firmware", "bios.bin")
    vgabios = os.path.join(IMAGES, "firmware", "vgabios-stdvga.bin")
    if not os.path.exists(bios):
        print(f"SKIP: no SeaBIOS image in {IMAGES}/firmware")
        return
    boot = open(os.path.join(ROMS, "inspect_boot.bin"), "rb").read()
    with open(os.path.join(WORK, "floppy.img"), "wb") as f:
        f.write(boot + bytes(1474560 - len(boot)))
    machine = (f"romimage: file={bios}\nvgaromimage: file={vgabios}\nmegs: 32\n"
               "floppya: 1_44=floppy.img, status=inserted\nboot: floppy\n")
    out = run(machine, 'lb 0x7c00\nc\nu /3\nxp /16xb 0x7c00\nwritemem "mem.bin" 0x7c00 512\n'
                       "crc 0x7c00 0x7dff\nq\n")
    expect_in_order(out, ["(0) Breakpoint 1, 0x0000000000007c00 in ?? ()\n"])
    out = out[out.find("Breakpoint 1,"):]

    # 'u /3': address, bytes and text of each line against ndisasm's listing.
    ours = re.findall(r"([0-9a-f]{8}): \( *\): (.*?) *; ([0-9a-f]+)$", out, re.M)[:3]
    nd = subprocess.run(["ndisasm", "-b", "16", "-o", "0x7c00", os.path.join(ROMS, "inspect_boot.bin")],
                        capture_output=True, text=True, check=True).stdout.splitlines()[:3]
    if len(ours) != 3:
        fail("'u /3' did not list three instructions", out)
    for (addr, text, code), line in zip(ours, nd):
        n_addr, n_code, n_text = line.split(None, 2)
        if int(addr, 16) != int(n_addr, 16) or code != n_code.lower():
            fail(f"'u' gives {addr} {code}, ndisasm {n_addr} {n_code}", out)
        if text.replace(" ", "") != n_text.replace(" ", ""):
            fail(f"'u' text {text!r}, ndisasm {n_text!r}", out)

    # 'xp /16xb': two lines of eight bytes against xxd's.
    m = re.search(r"\[kelvo\]:\n0x0000000000007c00 <bogus\+ +0>:((?:\t0x[0-9a-f]{2}){8})\n"
                  r"0x0000000000007c08 <bogus\+ +8>:((?:\t0x[0-9a-f]{2}){8})\n", out)
    if not m:
        fail("'xp /16xb' is not two lines of eight bytes", out)
    shown = "".join(re.findall(r"0x([0-9a-f]{2})", m.group(1) + m.group(2)))
    xxd = subprocess.run(["xxd", "-p", "-l", "16", os.path.join(ROMS, "inspect_boot.bin")], capture_output=True,
                         text=True, check=True).stdout.strip()
    if shown != xxd:
        fail(f"'xp' shows {shown}, xxd {xxd}", out)

    # 'writemem': the 512 bytes at 0x7C00 are the boot sector.
    if subprocess.run(["cmp", os.path.join(WORK, "mem.bin"), os.path.join(ROMS, "inspect_boot.bin")]).returncode:
        fail("'writemem' differs from the boot sector", out)

    m = re.search(r"<kelvo:6> 0x([0-9a-f]+)$", out, re.M)
    if not m or int(m.group(1), 16) != crc32_bzip2(boot):
        fail(f"'crc' is not the CRC of the boot sector (0x{crc32_bzip2(boot):x})", out)


def protected_tables():
    rom = os.path.join(ROMS, "pmtables.bin")
    out = run(f'romimage: file="{rom}", address=0xf0000\nmegs: 32\n',
              "lb 0xf1000\nc\ncreg\ninfo gdt\ninfo gdt 7 5\ninfo ldt\ninfo idt 0x21\ninfo idt\n"
              "page 0x402000\npage 0x800000\ninfo tab\ninfo tss\nwhere\nprint-stack 2\n"
              "x /2xw 0x400000\nsetpmem 0x200004 4 0x55667788\nx /2xw 0x400000\nxp /1xw 0x200004\n"
              "calc 0x38:0x20\ncalc 0x38:0x2000\nset es = 0x38\nset fs = 0x30\nsreg\nu /2\nq\n", timeout=60)
    expect_in_order(out, [
        "(0) Breakpoint 1, 0x00000000000f1000 in ?? ()\n",
        # creg: protection and paging on, the page directory at 0x10000
        "CR0=0xe0000011: PG CD NW ac wp ne ET ts em mp PE\n",
        "CR3=0x000000010000\n",
        # info gdt: the whole table, then a range given backwards
        "Global Descriptor Table (base=0x0000000000002000, limit=63):\n"
        "GDT[0x00]=??? descriptor hi=0x00000000, lo=0x00000000\n"
        "GDT[0x01]=Code segment, base=0x00000000, limit=0xffffffff, Execute/Read, Non-Conforming, Accessed, 32-bit\n"
        "GDT[0x02]=Data segment, base=0x00000000, limit=0xffffffff, Read/Write, Accessed\n",
        "GDT[0x05]=32-Bit TSS (Busy) at 0x00003000, length 0x00067\n"
        "GDT[0x06]=LDT \n"
        "GDT[0x07]=Data segment, base=0x00012345, limit=0x00000fff, Read/Write\n"
        "You can list individual entries with 'info gdt [NUM]' or groups with 'info gdt [NUM] [NUM]'\n",
        "<kelvo:5> Global Descriptor Table (base=0x0000000000002000, limit=63):\n"
        "GDT[0x05]=32-Bit TSS (Busy) at 0x00003000, length 0x00067\n",
        "GDT[0x07]=Data segment, base=0x00012345, limit=0x00000fff, Read/Write\n<kelvo:6> ",
        "Local Descriptor Table (base=0x0000000000003800, limit=15):\n"
        "LDT[0x00]=Data segment, base=0x00000000, limit=0xffffffff, Read/Write, Accessed\n"
        "LDT[0x01]=Code segment, base=0x00010000, limit=0x0000ffff, Execute/Read, Non-Conforming, Accessed, 16-bit\n",
        # info idt: one entry, then all 48 with the hint
        "Interrupt Descriptor Table (base=0x0000000000001000, limit=383):\n"
        "IDT[0x21]=32-Bit Trap Gate target=0x0008:0x000f020f, DPL=0\n<kelvo:8> ",
        "IDT[0x00]=32-Bit Interrupt Gate target=0x0008:0x000f020f, DPL=0\n",
        "IDT[0x2f]=32-Bit Interrupt Gate target=0x0008:0x000f020f, DPL=0\n"
        "You can list individual entries with 'info idt [NUM]' or groups with 'info idt [NUM] [NUM]'\n",
        # page: the walk of a read-only page behind a user directory entry, and a hole
        " PDE: 0x0000000000012007    ps         a pcd pwt U W P\n"
        " PTE: 0x0000000000202001       g pat d a pcd pwt S R P\n"
        "linear page 0x0000000000402000 maps to physical page 0x000000202000\n",
        "physical address not available for linear 0x0000000000800000\n",
        "cr3: 0x000000010000\n"
        "0x00000000-0x003fffff -> 0x000000000000-0x0000003fffff\n"
        "0x00400000-0x00402fff -> 0x000000200000-0x000000202fff\n<kelvo:12> ",
        "tr:s=0x28, base=0x0000000000003000, valid=1\nss:esp(0): 0x0010:0x00006000\n",
        "i/o map: 0x0068\n",
        # where: two frames, the outer one linked to a page that is not mapped
        "(0) 0x000f1000\n(1) 0x000f0205\n(2) 0x000f01fa\n(3) Could not translate linear address (BP)\n",
        "Stack address size 4\n | STACK 0x00006ff0 [0x00006ff8]\n | STACK 0x00006ff4 [0x000f0205]\n<kelvo:15> ",
        # memory through the mapping, and a physical write seen at its linear address
        "0x0000000000400000 <bogus+       0>:\t0xcafebabe\t0x12345678\n",
        "0x0000000000400000 <bogus+       0>:\t0xcafebabe\t0x55667788\n",
        "0x0000000000200004 <bogus+       0>:\t0x55667788\n",
        "0x12365 74597\n",
        "WARNING: Offset 00002000 is out of selector 0038 limit (00000000...00000fff)!\n0x14345 82757\n",
        # segment loads: a data segment goes in, the LDT's system descriptor does not
        "kv_dbg_read_pmode_descriptor: selector 0x0030 points to a system descriptor and is not supported!\n",
        "es:0x0038, dh=0x00009201, dl=0x23450fff, valid=1\n"
        "\tData segment, base=0x00012345, limit=0x00000fff, Read/Write\n",
        "ldtr:0x0030, dh=0x00008200, dl=0x3800000f, valid=1\n",
        "gdtr:base=0x0000000000002000, limit=0x3f\nidtr:base=0x0000000000001000, limit=0x17f\n",
        "000f1000: (                    ): mov eax, 0x11223344       ; b844332211\n"
        "000f1005: (                    ): jmp .-7                   ; ebf9\n",
    ])


def error_forms():
    rom = os.path.join(ROMS, "breakme.bin")
    lines = [
        ("x /0x 0", "[kelvo]:\ndbg_examine: repeat count given but is zero.\n"),
        ("x /2s 0", "error: dbg_examine: 'i' and 's' formats not supported.\n"),
        ("xp /2i 0", "error: dbg_examine: 'i' and 's' formats not supported.\n"),
        ("x /2g 0", "error: dbg_examine: 'g' (8-byte) unit size not supported.\n"),
        ("x /4xb 0xf0800", "0x00000000000f0800 <bogus+       0>:\t0xb0\t0x2e\t0xe6\t0xe9\n"),
        ("x", "0x00000000000f0804 <bogus+       0>:\t0xc3\n"),
        ("xp /16xbm 0xf0800", "0x00000000000f0800:B0 2E E6 E9 C3 FF FF FF  FF FF FF FF FF FF FF FF \n"),
        ("x /3dh 0xffff0", "0x00000000000ffff0 <bogus+       0>:\t23274\t0\t-16\n"),
        ("x /1tb 0xf0800", "\t10110000\n"),
        ("x /4cb 0xf0800", ": \\xB0  .   \\xE6 \\xE9\n"),
        ("x /1xw 0x10000000", "<bogus+       0>:kv_dbg_read_linear: physical memory read error "
                              "(phy=0x000010000000, lin=0x0000000010000000)\n"),
        ("writemem \"w.bin\" 0 0", "writemem: required length in bytes\n"),
        ("writemem \"nodir/w.bin\" 0 1", "Can not open file 'nodir/w.bin' for writemem log!\n"),
        ("setpmem 0x100 3 1", "Error: setpmem: bad length value = 3\n"),
        ("setpmem 0x1fffffe 4 1", "Error: setpmem: could not set memory, out of physical bounds?\n"),
        ("crc 5 5", "Error: crc32: invalid range\n"),
        ("crc 0x1000 0x2000000", "Error: could not crc32 memory\n"),
        ("info idt 300", "IDT entry should be [0-255], 'info idt' command malformed\n"),
        ("info ivt 256", "IVT entry should be [0-255], 'info ivt' command malformed\n"),
        ("info gdt 70000", "GDT entry should be [0-65535], 'info gdt' command malformed\n"),
        ("info ldt 0 70000", "LDT entry should be [0-65535], 'info ldt' command malformed\n"),
        ("info ivt 0x10", "INT# 10 > 0000:0000 (0x00000000) VIDEO\n"),
        ("info device \"nosuch\"", "info device: 'nosuch' not found\n"),
        # the options split at commas, without their blanks
        ("info device \"ne2k\" \"page=1, reg = 7\"", "NE2K Info - page 1, register 0x07\n----------------------------------\nCurrent page is 0x00\n"),
        ("info device \"ne2k\" \" bo gus , page=1\"", "\nUnknown option: 'bogus'\n<kelvo:"),
        ("u size = 17", "Error: disassemble size must be 16/32 or 64.\n"),
        ("u /0 0xf0800", "000f0800: (                    ): mov al, 0x2e              ; b02e\n<kelvo:"),
        ("u 0xf0800 0xf0800", "000f0800: (                    ): mov al, 0x2e              ; b02e\n<kelvo:"),
        ("u 0xf0804 0xf0800", "000f0802: (                    ): out 0xe9, al              ; e6e9\n<kelvo:"),
        ("set rax = 1", "Unknown 64B register [0] !!!\n"),
        ("set r8d = 5", "Unknown 32B register [8] !!!\n"),
        ("calc r9w", "Unknown 16B register [9] !!!\n0x0 0\n"),
        ("set $cpu = 1", "invalid cpu id number 1\n"),
        ("set $eflags = 0x302", "Error: could not set value for 'eflags'\n"),
        ("set $nosuch = 1", "Error: set: unrecognized symbol.\n"),
        ("set $eip = 0x100000000", "Cannot set EIP to 64-bit value when not in long64 mode !\n"),
        ("where", "'where' only supported in protected mode\n"),
        ("print-stack 0", "Stack address size 2\n<kelvo:"),
        ("take dma 0", "Error: take what n=0.\n"),
        # with the reports on, a grant run far beyond the DMA batch ends with its "done"
        ("set $event_reports = 1", ""),
        ("take dma 100000", "done\n<kelvo:"),
        ("set $event_reports = 0", ""),
        ("take irq", "Error: Take 'irq' not understood.\n"),
        ("query pending", "pending none\ndone\n"),
        ("show \"nosuch\"", "show param name: <nosuch>\ncan't find param <nosuch> in global or default CPU tree\n"),
        ("show \"cpu0.CR0\"", "show param name: <cpu0.CR0>\nCR0 = 0x60000010 (hex number)\n"),
        ("tlb 0x5000", "show param name: <TLB.entry5>\nentry5 = \n  lpf = 0xffffffffffffffff (hex number)\n"),
        ("restore \"cpu0\" \"nodir\"", "restoring param (cpu0) state from file (nodir/cpu0)\n"
                                       "Error: error occured during restore\n"),
        ("info tab", ""),
        ("page 0x12345", "linear page 0x0000000000012000 maps to physical page 0x000000012000\n"),
        ("instrument stop", "Error: instrumentation not enabled.\n"),
        ("ymm", "The CPU doesn't support AVX state !\n"),
    ]
    out = run(f'romimage: file="{rom}", address=0xf0000\nmegs: 32\n'
              "ne2k: enabled=1, ioaddr=0x300, irq=9, mac=fe:fd:00:00:00:01, ethmod=null\n",
              "".join(cmd + "\n" for cmd, _ in lines if cmd) + "q\n", timeout=60)
    expect_in_order(out, [want for _, want in lines if want])
    if "paging off\n" not in out:
        fail("'info tab' with paging off", out)


def avx_and_symbols():
    """A processor with AVX: 'ymm' and 'info cpu' show the 256-bit registers (and 'info
    cpu' no separate XMM lines); 'u' names the symbols of a loaded file."""
    rom = os.path.join(ROMS, "breakme.bin")
    with open(os.path.join(WORK, "tick.sym"), "w") as f:
        f.write("000f0800 tick\n")
    out = run(f'romimage: file="{rom}", address=0xf0000\nmegs: 32\ncpu: model=corei7_sandy_bridge_2600k\n',
              'ldsym global "tick.sym"\nu /3 0xf0800\nymm\ninfo cpu\nsse\nq\n', timeout=60)
    zero = "_".join(["00000000"] * 8)
    expect_in_order(out, [
        "000f0800: (              tick+0): mov al, 0x2e              ; b02e\n"
        "000f0802: (              tick+2): out 0xe9, al              ; e6e9\n",
        "<kelvo:3> MXCSR: 0x01f80: ule fuz RC:Nearest PM UM OM ZM DM IM daz pe ue oe ze de ie\n"
        f"VMM[00]: {zero}\n", f"VMM[15]: {zero}\n<kelvo:4> CPU0:\n", "MM[7]: 00000000_00000000\nMXCSR",
        f"VMM[15]: {zero}\n<kelvo:5> MXCSR", "XMM[15]: 00000000_00000000_00000000_00000000\n"])
    if "XMM[" in out[:out.find("<kelvo:5>")]:
        fail("'info cpu' shows the XMM registers beside the AVX ones", out)


def long_mode():
    rom = os.path.join(ROMS, "long.bin")
    out = run(f'romimage: file="{rom}", address=0xf0000\nmegs: 32\n',
              "modebp\nc\nc\nc\ninfo idt 0x0e 0x0d\nprint-stack 1\nset es = 0x10\nu\ncreg\n"
              "set rax = 0x123456789\ncalc rax\nset r8d = 5\ncalc r8\nq\n", timeout=60)
    expect_in_order(out, [
        "(0) Caught mode switch breakpoint switching to 'long mode'\n",
        "Interrupt Descriptor Table (base=0x0000000000004000, limit=4095):\n"
        "IDT[0x0d]=64-Bit Interrupt Gate target=0x0018:00000000000f0323, DPL=0\n"
        "IDT[0x0e]=64-Bit Interrupt Gate target=0x0018:00000000000f034c, DPL=0\n<kelvo:6> ",
        "Stack address size 8\n | STACK 0x0000000000007000 [0x00000000:0x00000000]\n",
        "kv_dbg_load_segreg: not supported in long64 mode !\n",
        "<kelvo:8> 000f0372: (                    ): mov ax, 0x0010            ; 66b81000\n<kelvo:9> ",
        "EFER=0x00000501: ffxsr nxe LMA LME SCE\n",
        "0x123456789 4886718345\n", "0x5 5\n"])


{"bootsector": bootsector, "protected_tables": protected_tables, "error_forms": error_forms, "long_mode": long_mode,
 "avx_and_symbols": avx_and_symbols}[CASE]()
