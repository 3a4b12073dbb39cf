// The debugger's register commands: the register reads and writes of expressions and
// 'set', the register dumps ('r', 'fpu', 'mmx', 'sse', 'ymm', 'info cpu', 'info flags',
// 'sreg', 'creg', 'dreg'), the debugger variables of 'set $...' and the segment loads of
// 'set es = ...'. Every command works on the debugger's current CPU.
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/cpuid_model.h"
#include "cpu/debug_access.h"
#include "debugger/dbg_commands.h"
#include "debugger/dbg_inspect.h"
#include "debugger/dbg_internal.h"
#include "fpu/x87.h"
#include "framework/debug_guard.h"
#include "framework/debug_hooks.h"

#if KV_DEBUGGER

namespace {

// A flag's name in capitals when it is set, in small letters when it is clear. The names
// are short words; the small form is kept in a ring of buffers so that one printf can
// take many of them.
const char* flag_text(u64 value, unsigned bit, const char* name) {
  // A set flag returns the caller's own string and uses no buffer; only clear flags take a slot of
  // the ring.
  if ((value >> bit) & 1) return name;
  static char ring[24][16];
  static unsigned next = 0;
  // A result stays valid until 24 more clear flags have been formatted. One printf may therefore
  // take at most 24 of them; the longest line here, CR4, has 18.
  char* out = ring[next++ % 24];
  size_t n = 0;
  // Stops one short of the buffer so that the terminator fits: names are cut after 15 characters.
  // Digits pass through unchanged, so "B3" becomes "b3".
  for (; name[n] && n < sizeof(ring[0]) - 1; n++)
    out[n] = (name[n] >= 'A' && name[n] <= 'Z') ? char(name[n] - 'A' + 'a') : name[n];
  out[n] = 0;
  return out;
}

// True in 64-bit mode proper; any other mode value, long mode's compatibility mode included,
// counts as not 64-bit.
bool in_long64(const kv_processor_c* c) { return c->cpu_mode == KV_MODE_LONG_64; }

bool has_isa(const kv_processor_c* c, unsigned bit) { return (c->isa_extension_mask >> bit) & 1; }

// The register-number check of every register family: 0-7 always, 8-15 in 64-bit mode;
// the 64-bit family only in 64-bit mode.
const char* const kFamilyNames[] = {"8BL", "8BH", "16B", "32B", "64B"};
// The number indexes gen_reg directly. For the high-byte family it is the number of the register
// that contains the byte, so AH is 0 and not the 4 of the instruction encoding. The name table
// above is indexed by family and has to follow the enum's order.
bool valid_register(const kv_processor_c* c, kv_dbg_reg_family_t family, unsigned reg) {
  if (family == KV_DBG_REG64) return in_long64(c) && reg <= 15;
  return reg <= 7 || (reg <= 15 && in_long64(c));
}

// The rounding control is the two-bit field at bits 13 and 14. The reset value 0x1f80 shows
// Nearest with the six exception masks PM to IM in capitals; 0x7f80 has both bits set and shows
// Chop.
void print_mxcsr(const kv_processor_c* c) {
  static const char* const rc[4] = {"Nearest", "Down", "Up", "Chop"};
  const u32 m = c->mxcsr;
  kv_dbg_print_text(
      "MXCSR: 0x%05x: %s %s RC:%s %s %s %s %s %s %s %s %s %s %s %s %s %s\n", m, flag_text(m, 17, "ULE"),
      flag_text(m, 15, "FUZ"), rc[(m >> 13) & 3], flag_text(m, 12, "PM"), flag_text(m, 11, "UM"),
      flag_text(m, 10, "OM"), flag_text(m, 9, "ZM"), flag_text(m, 8, "DM"), flag_text(m, 7, "IM"),
      flag_text(m, 6, "DAZ"), flag_text(m, 5, "PE"), flag_text(m, 4, "UE"), flag_text(m, 3, "OE"),
      flag_text(m, 2, "ZE"), flag_text(m, 1, "DE"), flag_text(m, 0, "IE"));
}

// Bits for dump_registers(), so that one call can ask for several dumps.
enum : unsigned { KV_DUMP_GENERAL = 1, KV_DUMP_FPU = 2, KV_DUMP_MMX = 4, KV_DUMP_SSE = 8, KV_DUMP_AVX = 16 };

// Prints 16 registers in any mode, two to a line: odd numbers end the line. The padded "r8 " and
// "r9 " keep the columns straight.
void dump_general(kv_processor_c* c) {
  static const char* const names[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                        "r8 ", "r9 ", "r10", "r11", "r12", "r13", "r14", "r15"};
  kv_dbg_print_text("CPU%u:\n", c->cpu_id);
  for (unsigned r = 0; r < 16; r++) {
    const u64 v = c->gen_reg[r];
    kv_dbg_print_text("%s: 0x%08x_%08x%s", names[r], u32(v >> 32), u32(v), (r & 1) ? "\n" : " ");
  }
  const u64 rip = c->RIP();
  kv_dbg_print_text("rip: 0x%08x_%08x\n", u32(rip >> 32), u32(rip));
  // The flags are fetched through fold_eflags() once, so the hex value and the decoded names come
  // from the same reading.
  const u32 eflags = c->fold_eflags();
  kv_dbg_print_text("eflags 0x%08x: ", eflags);
  kv_dbg_print_eflags_line(eflags);
}

void dump_mmx(kv_processor_c* c) {
  if (!has_isa(c, KV_ISA_MMX)) {
    kv_dbg_print_text("The CPU doesn't support MMX state !\n");
    return;
  }
  for (unsigned n = 0; n < 8; n++) {
    // The MMX registers share storage with the 64-bit fractions of the x87 registers, so they have
    // no array of their own. Slot n is read directly, without regard to the x87 stack top.
    const u64 v = c->x87.st[n].fraction;
    kv_dbg_print_text("MM[%u]: %08x_%08x\n", n, u32(v >> 32), u32(v));
  }
}

void dump_sse(kv_processor_c* c) {
  if (!has_isa(c, KV_ISA_SSE)) {
    kv_dbg_print_text("The CPU doesn't support SSE state !\n");
    return;
  }
  print_mxcsr(c);
  for (unsigned n = 0; n < KV_GENERAL_REGS; n++) {
    // The highest dword is printed first, so the line reads as one 128-bit number with dwords[0]
    // at its right end.
    const u32* d = c->vmm[n].dwords;
    kv_dbg_print_text("XMM[%02u]: %08x_%08x_%08x_%08x\n", n, d[3], d[2], d[1], d[0]);
  }
}

void dump_avx(kv_processor_c* c) {
  if (!has_isa(c, KV_ISA_AVX)) {
    kv_dbg_print_text("The CPU doesn't support AVX state !\n");
    return;
  }
  print_mxcsr(c);
  for (unsigned n = 0; n < KV_GENERAL_REGS; n++) {
    // Same storage as the XMM dump, twice as wide: the four dwords on the right are the XMM
    // register of that number.
    const u32* d = c->vmm[n].dwords;
    kv_dbg_print_text("VMM[%02u]: %08x_%08x_%08x_%08x_%08x_%08x_%08x_%08x\n", n, d[7], d[6], d[5], d[4], d[3],
                      d[2], d[1], d[0]);
  }
}

// The register dumps by mask: the SSE registers are part of the AVX dump when both are
// asked for.
void dump_registers(unsigned mask) {
  // Without a CPU the command prints nothing. The dumps come in a fixed order, whatever bits are
  // asked for.
  kv_processor_c* c = kv_dbg_cpu();
  if (!c) return;
  if (mask & KV_DUMP_GENERAL) dump_general(c);
  if (mask & KV_DUMP_FPU) dump_fpu_state(c);
  if (mask & KV_DUMP_MMX) dump_mmx(c);
  if (mask & KV_DUMP_AVX) dump_avx(c);
  if ((mask & KV_DUMP_SSE) && !(mask & KV_DUMP_AVX)) dump_sse(c);
}

// Real and virtual-8086 mode: the cache image that a load of the selector gives there.
seg_register_t real_mode_image(const kv_processor_c* c, u16 selector) {
  // Starts from zero, so fields that are not named below are clear.
  seg_register_t r = {};
  // Virtual-8086 code runs at privilege 3, so its segments carry RPL and DPL 3.
  const u8 pl = c->cpu_mode == KV_MODE_IA32_V8086 ? 3 : 0;
  r.selector.value = selector;
  r.selector.index = selector >> 3;
  r.selector.ti = (selector >> 2) & 1;
  r.selector.rpl = pl;
  r.cache.valid = KV_SEG_VALID_CACHE;
  r.cache.p = true;
  r.cache.dpl = pl;
  r.cache.segment = true;
  r.cache.type = 3;  // read/write data, accessed
  // The segment starts at sixteen times the selector and covers 64 KB: 0xB800 gives base 0xB8000,
  // last offset 0xFFFF. No descriptor table is read.
  r.cache.u.segment.base = u64(selector) << 4;
  r.cache.u.segment.limit_scaled = 0xFFFF;
  return r;
}

}  // namespace

// Null when no CPU exists, which is why the commands in this file test the result before use.
kv_processor_c* kv_dbg_cpu() { return kv_cpu_count ? kv_cpu_table[kv_dbg_current_cpu()] : nullptr; }

// Prints the flags from the highest bit to the lowest, with IOPL as a number because it is two
// bits wide. 0x3202 gives IOPL=3 and capitals for IF alone.
void kv_dbg_print_eflags_line(u32 f) {
  kv_dbg_print_text("%s %s %s %s %s %s %s IOPL=%1u %s %s %s %s %s %s %s %s %s\n", flag_text(f, 21, "ID"),
                    flag_text(f, 20, "VIP"), flag_text(f, 19, "VIF"), flag_text(f, 18, "AC"),
                    flag_text(f, 17, "VM"), flag_text(f, 16, "RF"), flag_text(f, 14, "NT"), (f >> 12) & 3,
                    flag_text(f, 11, "OF"), flag_text(f, 10, "DF"), flag_text(f, 9, "IF"),
                    flag_text(f, 8, "TF"), flag_text(f, 7, "SF"), flag_text(f, 6, "ZF"),
                    flag_text(f, 4, "AF"), flag_text(f, 2, "PF"), flag_text(f, 0, "CF"));
}

// ---- the register reads and writes of expressions and 'set'

u64 kv_dbg_get_reg(kv_dbg_reg_family_t family, unsigned reg) {
  const kv_processor_c* c = kv_dbg_cpu();
  if (!c) return 0;
  // Must come before gen_reg is indexed. A register that the current mode lacks prints a message
  // and reads as 0, and the expression around it goes on with that 0.
  if (!valid_register(c, family, reg)) {
    kv_dbg_print_text("Unknown %s register [%u] !!!\n", kFamilyNames[family], reg);
    return 0;
  }
  const u64 v = c->gen_reg[reg];
  switch (family) {
    case KV_DBG_REG8L: return u8(v);
    // The high byte is bits 8 to 15 of the same register: with rax = 0x1234, AH is 0x12 and AL is
    // 0x34.
    case KV_DBG_REG8H: return u8(v >> 8);
    case KV_DBG_REG16: return u16(v);
    case KV_DBG_REG32: return u32(v);
    default: return v;
  }
}

void kv_dbg_set_reg(kv_dbg_reg_family_t family, unsigned reg, u64 value) {
  kv_processor_c* c = kv_dbg_cpu();
  if (!c) return;
  if (!valid_register(c, family, reg)) {
    kv_dbg_print_text("Unknown %s register [%u] !!!\n", kFamilyNames[family], reg);
    return;
  }
  // Each family replaces only its own bytes of the 64-bit register.
  static const u64 masks[] = {0xFF, 0xFF00, 0xFFFF, 0xFFFFFFFF, ~u64(0)};
  const u64 mask = masks[family];
  const u64 shifted = family == KV_DBG_REG8H ? value << 8 : value;
  // The mask also cuts a value that is too wide. With rax = 0x1122334455667788, setting AH to
  // 0x1AB shifts to 0x1AB00, is cut to 0xAB00 and gives 0x112233445566AB88. Setting EAX keeps the
  // upper half, unlike a 32-bit write by an instruction, which clears it.
  c->gen_reg[reg] = (c->gen_reg[reg] & ~mask) | (shifted & mask);
}

// A number out of range and a segment whose valid bit is clear both print a message and give 0,
// which the calling expression takes as an ordinary selector.
u16 kv_dbg_get_selector(unsigned seg) {
  kv_processor_c* c = kv_dbg_cpu();
  if (!c) return 0;
  kv_dbg_segment_t s;
  if (!c->debugger_read_segment(seg, &s)) {
    kv_dbg_print_text("Error: seg_no out of bounds\n");
    return 0;
  }
  if (!s.valid) {
    kv_dbg_print_text("Error: segment valid bit cleared\n");
    return 0;
  }
  return s.sel;
}

u64 kv_dbg_get_rip() {
  const kv_processor_c* c = kv_dbg_cpu();
  return c ? u64(c->RIP()) : 0;
}

void kv_dbg_set_rip(u64 value) {
  kv_processor_c* c = kv_dbg_cpu();
  if (!c) return;
  // Refused rather than cut, so that a mistyped address does not quietly move execution elsewhere.
  // The 'set eip' form has dropped the upper half before it gets here.
  if (value >> 32 && !in_long64(c)) {
    kv_dbg_print_text("Cannot set EIP to 64-bit value when not in long64 mode !\n");
    return;
  }
  c->debugger_set_rip(value);
  // Comes after the write, so that the refresh works from the new rip. The refused paths above
  // leave without it, as they changed nothing.
  kv_dbg_refresh_found(c);
}

// Builds the complete register image first and writes it in one call at the end. Each check that
// fails returns before that, so a refused load leaves the segment as it was.
void kv_dbg_set_segreg(unsigned seg, u16 selector) {
  kv_processor_c* c = kv_dbg_cpu();
  if (!c) return;
  if (seg > 5) {
    kv_dbg_print_text("kv_dbg_load_segreg: unknown segment register !\n");
    return;
  }
  if (in_long64(c)) {
    kv_dbg_print_text("kv_dbg_load_segreg: not supported in long64 mode !\n");
    return;
  }
  seg_register_t image;
  if (c->cpu_mode == KV_MODE_IA32_REAL || c->cpu_mode == KV_MODE_IA32_V8086) {
    image = real_mode_image(c, selector);
  } else {
    // Bits 0 and 1 are the privilege level and do not count: selectors 0 to 3 are all null. There
    // is no descriptor behind them to read.
    if ((selector & 0xFFFC) == 0) {
      kv_dbg_print_text("kv_dbg_read_pmode_descriptor: Dereferencing a NULL selector!\n");
      return;
    }
    // Fills the cache half of the image from the descriptor; the selector half and the valid mark
    // are added after it has succeeded.
    if (!kv_dbg_read_pmode_descriptor(selector, &image.cache)) return;
    kv_processor_c::split_selector(selector, &image.selector);
    image.cache.valid = KV_SEG_VALID_CACHE;
  }
  c->debugger_write_segment(seg, image);
  kv_dbg_refresh_found(c);
}

// ---- the register dumps

void kv_dbg_info_registers() { dump_registers(KV_DUMP_GENERAL); }
void kv_dbg_print_fpu() { dump_registers(KV_DUMP_FPU); }
void kv_dbg_print_mmx() { dump_registers(KV_DUMP_MMX); }
void kv_dbg_print_sse() { dump_registers(KV_DUMP_SSE); }
void kv_dbg_print_avx() { dump_registers(KV_DUMP_AVX); }
// Sets the five dump bits and some unused ones. As both SSE and AVX are asked for, the vector
// registers appear once, in the AVX form.
void kv_dbg_info_cpu() { dump_registers(0xFF); }

void kv_dbg_info_flags() {
  if (kv_processor_c* c = kv_dbg_cpu()) kv_dbg_print_eflags_line(c->fold_eflags());
}

void kv_dbg_print_sregs() {
  kv_processor_c* c = kv_dbg_cpu();
  if (!c) return;
  // In the order of the segment numbers, which is also the order that 'set' uses: es is 0 and gs
  // is 5.
  static const char* const names[6] = {"es", "cs", "ss", "ds", "fs", "gs"};
  // One buffer is refilled for each segment and then for ldtr and tr, so it must be printed before
  // the next read.
  kv_dbg_segment_t s;
  for (unsigned n = 0; n < 6; n++) {
    c->debugger_read_segment(n, &s);
    kv_dbg_print_text("%s:0x%04x, dh=0x%08x, dl=0x%08x, valid=%u\n", names[n], s.sel, s.des_h, s.des_l,
                      s.valid);
    // The descriptor is decoded for valid segments only; the raw halves are printed either way.
    if (s.valid) {
      kv_dbg_print_text("\t");
      kv_dbg_decode_descriptor(s.des_l, s.des_h);
    }
  }
  c->debugger_read_ldtr(&s);
  kv_dbg_print_text("ldtr:0x%04x, dh=0x%08x, dl=0x%08x, valid=%u\n", s.sel, s.des_h, s.des_l, s.valid);
  c->debugger_read_tr(&s);
  kv_dbg_print_text("tr:0x%04x, dh=0x%08x, dl=0x%08x, valid=%u\n", s.sel, s.des_h, s.des_l, s.valid);
  kv_dbg_table_reg_t t;
  c->debugger_read_gdtr(&t);
  kv_dbg_print_text("gdtr:base=0x%016" FMT_X64 ", limit=0x%x\n", t.base, t.limit);
  c->debugger_read_idtr(&t);
  kv_dbg_print_text("idtr:base=0x%016" FMT_X64 ", limit=0x%x\n", t.base, t.limit);
}

void kv_dbg_print_cregs() {
  kv_processor_c* c = kv_dbg_cpu();
  if (!c) return;
  const u32 cr0 = c->CR0;
  kv_dbg_print_text("CR0=0x%08x: %s %s %s %s %s %s %s %s %s %s %s\n", cr0, flag_text(cr0, 31, "PG"),
                    flag_text(cr0, 30, "CD"), flag_text(cr0, 29, "NW"), flag_text(cr0, 18, "AC"),
                    flag_text(cr0, 16, "WP"), flag_text(cr0, 5, "NE"), flag_text(cr0, 4, "ET"),
                    flag_text(cr0, 3, "TS"), flag_text(cr0, 2, "EM"), flag_text(cr0, 1, "MP"),
                    flag_text(cr0, 0, "PE"));
  kv_dbg_print_text("CR2=page fault laddr=0x%016" FMT_X64 "\n", c->CR2);
  kv_dbg_print_text("CR3=0x%012" FMT_X64 "\n", c->CR3);
  kv_dbg_print_text("    PCD=page-level cache disable=%u\n", unsigned(c->CR3 >> 4) & 1);
  kv_dbg_print_text("    PWT=page-level write-through=%u\n", unsigned(c->CR3 >> 3) & 1);
  const u32 cr4 = c->CR4;
  kv_dbg_print_text("CR4=0x%08x: %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s\n", cr4,
                    flag_text(cr4, 21, "SMAP"), flag_text(cr4, 20, "SMEP"), flag_text(cr4, 18, "OSXSAVE"),
                    flag_text(cr4, 17, "PCID"), flag_text(cr4, 16, "FSGSBASE"), flag_text(cr4, 14, "SMX"),
                    flag_text(cr4, 13, "VMX"), flag_text(cr4, 10, "OSXMMEXCPT"), flag_text(cr4, 9, "OSFXSR"),
                    flag_text(cr4, 8, "PCE"), flag_text(cr4, 7, "PGE"), flag_text(cr4, 6, "MCE"),
                    flag_text(cr4, 5, "PAE"), flag_text(cr4, 4, "PSE"), flag_text(cr4, 3, "DE"),
                    flag_text(cr4, 2, "TSD"), flag_text(cr4, 1, "PVI"), flag_text(cr4, 0, "VME"));
  // CR8 is the upper four bits of the local APIC's task priority and is read from there: a TPR of
  // 0x50 shows as 5. It is printed if the CPU model has long mode, whatever mode is active.
  if ((c->cpu_extension_mask >> KV_FEAT_LONG_MODE) & 1)
    kv_dbg_print_text("CR8: 0x%x\n", unsigned(c->lapic.get_tpr() >> 4) & 0xF);
  const u32 efer = c->EFER;
  kv_dbg_print_text("EFER=0x%08x: %s %s %s %s %s\n", efer, flag_text(efer, 14, "FFXSR"),
                    flag_text(efer, 11, "NXE"), flag_text(efer, 10, "LMA"), flag_text(efer, 8, "LME"),
                    flag_text(efer, 0, "SCE"));
  // XCR0 exists only together with XSAVE, so without that feature the line is left out.
  if (has_isa(c, KV_ISA_XSAVE)) {
    const u32 x = c->XCR0;
    kv_dbg_print_text("XCR0=0x%08x: %s %s %s\n", x, flag_text(x, 2, "AVX"), flag_text(x, 1, "SSE"),
                      flag_text(x, 0, "FPU"));
  }
}

void kv_dbg_print_dregs() {
  kv_processor_c* c = kv_dbg_cpu();
  if (!c) return;
  const u64 dr[4] = {c->DR0, c->DR1, c->DR2, c->DR3};
  for (unsigned n = 0; n < 4; n++) kv_dbg_print_text("DR%u=0x%016" FMT_X64 "\n", n, dr[n]);
  const u32 dr6 = c->DR6;
  kv_dbg_print_text("DR6=0x%08x: %s %s %s %s %s %s %s\n", dr6, flag_text(dr6, 15, "BT"),
                    flag_text(dr6, 14, "BS"), flag_text(dr6, 13, "BD"), flag_text(dr6, 3, "B3"),
                    flag_text(dr6, 2, "B2"), flag_text(dr6, 1, "B1"), flag_text(dr6, 0, "B0"));
  static const char* const cond[4] = {"Code", "DataW", "I/O", "DataRW"};
  // Indexed by the two-bit length field, whose codes do not rise with the size: 2 means eight
  // bytes and 3 means four.
  static const char* const len[4] = {"Byte", "Word", "QWord", "Dword"};
  const u32 d = c->DR7;
  // Each breakpoint has four bits from bit 16 up: two for the condition, then two for the length.
  // In 0x000D0001 the group of DR0 is 1101 in binary, so rw(0) is DataW, ln(0) is Dword, and L0 is
  // set.
  auto rw = [d](unsigned n) { return cond[(d >> (16 + 4 * n)) & 3]; };
  auto ln = [d](unsigned n) { return len[(d >> (18 + 4 * n)) & 3]; };
  kv_dbg_print_text(
      "DR7=0x%08x: DR3=%s-%s DR2=%s-%s DR1=%s-%s DR0=%s-%s %s | %s %s | %s %s %s %s %s %s %s %s\n", d, rw(3),
      ln(3), rw(2), ln(2), rw(1), ln(1), rw(0), ln(0), flag_text(d, 13, "GD"), flag_text(d, 9, "GE"),
      flag_text(d, 8, "LE"), flag_text(d, 7, "G3"), flag_text(d, 6, "L3"), flag_text(d, 5, "G2"),
      flag_text(d, 4, "L2"), flag_text(d, 3, "G1"), flag_text(d, 2, "L1"), flag_text(d, 1, "G0"),
      flag_text(d, 0, "L0"));
}

// ---- the debugger variables

void kv_dbg_set_dollar(const char* dollar_name, u64 value) {
  // The leading '$' is optional here, so '$cpu' and 'cpu' reach the same branch.
  const char* name = dollar_name[0] == '$' ? dollar_name + 1 : dollar_name;
  if (!strcmp(name, "eip") || !strcmp(name, "rip")) {
    kv_dbg_set_rip(value);
  } else if (!strcmp(name, "eflags")) {
    kv_processor_c* c = kv_dbg_cpu();
    // Without a CPU nothing happens and nothing is printed; the message is for a value that the
    // CPU refuses.
    if (c && !c->dbg_set_eflags(u32(value))) kv_dbg_print_text("Error: could not set value for '%s'\n", name);
  } else if (!strcmp(name, "cpu")) {
    // The number is checked at full width before it is narrowed: 0x100000000 would otherwise
    // become CPU 0. The valid range is 0 to kv_cpu_count - 1.
    if (value >> 32 || value >= kv_cpu_count) {
      kv_dbg_print_text("invalid cpu id number %d\n", int(u32(value)));
      return;
    }
    kv_dbg_set_current_cpu(unsigned(value));
  } else if (!strcmp(name, "synchronous_dma")) {
    // The variable is named for the opposite of the stored flag: setting it to 1 clears async_dma,
    // setting it to 0 turns it on. The interrupt variable below works the same way.
    kv_dbg_guard.async_dma = value == 0;
  } else if (!strcmp(name, "synchronous_irq")) {
    kv_dbg_guard.async_irq = value == 0;
  } else if (!strcmp(name, "event_reports")) {
    const u32 v = u32(value);
    // One variable drives the four report settings together; they cannot be set apart from each
    // other here. The value is first cut to its low 32 bits.
    kv_dbg_guard.report_irq = kv_dbg_guard.report_a20 = kv_dbg_guard.report_io = kv_dbg_guard.report_dma = v;
  } else if (!strcmp(name, "auto_disassemble")) {
    kv_dbg_set_auto_disassemble(value != 0);
  } else {
    kv_dbg_print_text("Error: set: unrecognized symbol.\n");
  }
}

#endif  // KV_DEBUGGER
