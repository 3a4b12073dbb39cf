// The x87 handler frame, the control instructions that touch only the control and status
// words, the constants, the saved state and the debugger's dump.
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "fpu/x87.h"
#include "framework/param.h"

// Each value is the exact constant rounded to nearest; the constant loads adjust the last
// bit for the directed roundings themselves.
const extended80_t x87_constant_table[KV_X87_CONST_COUNT] = {
    {0x8000000000000000ull, 0x3FFF},  // 1.0
    {0x0000000000000000ull, 0x0000},  // +0.0
    {0xD49A784BCD1B8AFEull, 0x4000},  // log2(10)
    {0xB8AA3B295C17F0BCull, 0x3FFF},  // log2(e)
    {0xC90FDAA22168C235ull, 0x4000},  // pi
    {0x9A209A84FBCFF799ull, 0x3FFD},  // log10(2)
    {0xB17217F7D1CF79ACull, 0x3FFE},  // ln(2)
    {0xC000000000000000ull, 0xFFFF},  // real indefinite
    {0x8000000000000000ull, 0x7FFF},  // +infinity
};

// Hook for the external error line; while it is null, report_pending_fpu_error skips the call.
void (*kv_x87_error_line)() = nullptr;

// Vector 7 is #NM, device not available.
void raise_nm(kv_processor_c* cpu) { cpu->exception(7, 0); }

void report_pending_fpu_error(kv_processor_c* cpu) {
  if (cpu->CR0 & 0x20) cpu->exception(16, 0);  // CR0.NE: #MF
  // MS-DOS compatible reporting: the external FPU-interrupt line, lowered by the board
  // when the guest writes port 0xF0; the instruction itself goes on.
  KV_LOG_INFO(&cpu->log, "math_abort: MSDOS compatibility FPU exception");
  if (kv_x87_error_line) kv_x87_error_line();
}

// The response to a push onto a full stack. Masked, the push goes ahead and the new ST(0) is the
// default NaN; unmasked, TOP and the registers stay put and the exception becomes pending.
void fpu_stack_overflow(kv_processor_c* cpu) {
  x87_state_t& f = cpu->x87;
  const bool masked = f.cwd & KV_SW_IE;
  if (masked) {
    f.push();
    f.write(0, default_nan_extended);
  }
  // 0x241 is IE, SF and C1. C1 set marks an overflow, where the underflow routine clears it.
  f.swd |= 0x241;
  if (!masked) f.swd |= KV_SW_ES | KV_SW_B;
}

void fpu_stack_underflow(kv_processor_c* cpu, unsigned i, bool pop) {
  x87_state_t& f = cpu->x87;
  const bool masked = f.cwd & KV_SW_IE;
  if (masked) {
    // The write precedes the pop because i counts from the old TOP: with i = 2 and a pop, the NaN
    // ends up in ST(1).
    f.write(i, default_nan_extended);
    if (pop) f.pop();
  }
  f.swd = u16((f.swd & ~KV_SW_C1) | 0x41);
  if (!masked) f.swd |= KV_SW_ES | KV_SW_B;
}

// Merges the flags of an operation into the status word and returns the unmasked ones that forbid
// writing the result. Callers write and pop only on 0. `store` is for a memory destination, where
// unmasked overflow and underflow also hold back the write.
u32 fpu_report_exceptions(kv_processor_c* cpu, u32 raised, bool store) {
  x87_state_t& f = cpu->x87;
  const u16 sw0 = f.swd;
  // Keeps the six exception flags, SF and C1.
  const u32 r = raised & 0x27F;
  u32 u = r & ~u32(f.cwd);
  // Invalid and divide-by-zero are detected before there is a result, so when either is raised the
  // other exceptions no longer count as unmasked.
  u &= (raised & 0x05) ? 0x05 : 0x3F;
  if (u) f.swd |= KV_SW_ES | KV_SW_B;
  if (raised & KV_FPE_INVALID) {
    f.swd |= u16(r);
    if ((raised & KV_SW_SF) && !(raised & KV_FPE_ROUNDED_UP)) f.swd &= u16(~KV_SW_C1);
    return u;
  }
  if (raised & KV_FPE_DIVZERO) {
    f.swd |= KV_SW_ZE;
    return u;
  }
  if (raised & KV_FPE_DENORMAL) {
    f.swd |= KV_SW_DE;
    // An unmasked denormal stops the operation before it computes, so overflow, underflow and
    // inexact in `raised` are left unrecorded.
    if (u & KV_FPE_DENORMAL) return KV_FPE_DENORMAL;
  }
  f.swd |= u16(r);
  if ((raised & KV_FPE_INEXACT) && !(raised & KV_FPE_ROUNDED_UP)) f.swd &= u16(~KV_SW_C1);
  // An unmasked inexact does not hold back the result. ES and B are already set, so the value is
  // written and the exception waits for a later check.
  u &= ~u32(KV_FPE_INEXACT);
  if (!(u & (KV_FPE_OVERFLOW | KV_FPE_UNDERFLOW))) return u;
  // A register destination takes the re-biased result of the rounding routine.
  if (!store) return u & ~u32(0x38);
  // The memory operand is not written in this case, so no rounding is reported: C1 is cleared, and
  // PE stays set only if it was set on entry.
  f.swd &= u16(~KV_SW_C1);
  if (!(sw0 & KV_SW_PE)) f.swd &= u16(~KV_SW_PE);
  return u;
}

void cwd_to_fp_control(fp_control_t& ctl, u16 cwd) {
  // Indexed by control word bits 8 and 9; the reserved value 1 is treated as 80 bits.
  static const u32 precision[4] = {32, 80, 64, 80};
  ctl.precision = precision[(cwd >> 8) & 3];
  ctl.rounding = (cwd >> 10) & 3;
  ctl.flags = 0;
  ctl.masks = cwd & 0x3F;
  ctl.nan_rule = 1;
  ctl.flush_to_zero = 0;
  ctl.denormals_are_zero = 0;
}

// Valid needs an exponent from 1 to 0x7FFE and the integer bit, bit 63, set. Denormals,
// infinities, NaNs and encodings without the integer bit are special. The sign plays no part, so
// -0.0 is tagged zero.
unsigned classify_for_tag(extended80_t a) {
  const unsigned e = ext_exponent(a);
  if (e == 0) return a.fraction ? KV_TAG_SPECIAL : KV_TAG_ZERO;
  if (e == 0x7FFF) return KV_TAG_SPECIAL;
  return (a.fraction >> 63) ? KV_TAG_VALID : KV_TAG_SPECIAL;
}

// CF and ZF come out as in an unsigned integer compare, so the guest can branch with the below and
// above conditions. PF is set only for unordered. A relation outside the four is an internal error
// and panics.
void write_eflags(kv_processor_c* cpu, int relation) {
  switch (relation) {
    case KV_REL_LESS: cpu->put_status_flags(KV_EFLAGS_CF); break;
    case KV_REL_EQUAL: cpu->put_status_flags(KV_EFLAGS_ZF); break;
    case KV_REL_GREATER: cpu->put_status_flags(0); break;
    case KV_REL_UNORDERED: cpu->put_status_flags(KV_EFLAGS_ZF | KV_EFLAGS_PF | KV_EFLAGS_CF); break;
    default: cpu->log.log_panic("write_eflags: unknown floating point compare relation"); break;
  }
}

// 0x037F masks all six exceptions and selects 80-bit precision and round to nearest; 0xFFFF tags
// all eight registers empty. The register contents are left as they are.
void x87_init(x87_state_t& f) {
  f.tos = 0;
  f.cwd = 0x037F;
  f.swd = 0;
  f.twd = 0xFFFF;
  f.foo = 0;
  f.fip = f.fdp = 0;
  f.fcs = f.fds = 0;
}

void x87_reset_hard(x87_state_t& f) {
  x87_init(f);
  // Overrides two values set by x87_init. 0x0040 leaves every exception unmasked with 32-bit
  // precision, and 0x5555 tags each register zero, which matches the contents cleared below.
  f.cwd = 0x0040;
  f.twd = 0x5555;
  for (extended80_t& r : f.st) r = {0, 0};
}

void x87_register_state(kv_list_c* parent, x87_state_t& f) {
  kv_list_c* list = new kv_list_c(parent, "FPU");
  new kv_shadow_num_c(list, "cwd", &f.cwd, 16);
  new kv_shadow_num_c(list, "swd", &f.swd, 16);
  new kv_shadow_num_c(list, "twd", &f.twd, 16);
  new kv_shadow_num_c(list, "foo", &f.foo, 16);
  new kv_shadow_num_c(list, "fcs", &f.fcs, 16);
  new kv_shadow_num_c(list, "fip", &f.fip, 16);
  new kv_shadow_num_c(list, "fds", &f.fds, 16);
  new kv_shadow_num_c(list, "fdp", &f.fdp, 16);
  // These names number the physical registers, so st0 is ST(0) only while TOP is 0.
  for (unsigned n = 0; n < 8; n++) {
    char name[8];
    std::snprintf(name, sizeof name, "st%u", n);
    kv_list_c* r = new kv_list_c(list, name);
    new kv_shadow_num_c(r, "exp", &f.st[n].exp, 16);
    new kv_shadow_num_c(r, "fraction", &f.st[n].fraction, 16);
  }
  // Three bits: a state folder from elsewhere cannot put TOP outside the stack.
  new kv_shadow_num_c(list, "tos", &f.tos, 10, 2);
}

// ---- the debugger's dump

static const char* flag_name(u32 word, u32 bit, const char* upper, const char* lower) {
  return (word & bit) ? upper : lower;
}

static const char* class_name(extended80_t a) {
  switch (extended_class(a)) {
    case KV_CLASS_ZERO: return "ZERO";
    case KV_CLASS_DENORMAL: return "DENORMAL";
    case KV_CLASS_NEG_INF: return "-INF";
    case KV_CLASS_POS_INF: return "+INF";
    case KV_CLASS_NORMAL: return "NORMAL";
    default: break;
  }
  // A signaling NaN has the quiet bit, bit 62, clear and something nonzero below it.
  if (ext_exponent(a) == 0x7FFF && !((a.fraction >> 62) & 1) && (a.fraction & 0x3FFFFFFFFFFFFFFFull))
    return "SNAN";
  return "QNAN";
}

void dump_fpu_state(kv_processor_c* cpu) {
  const x87_state_t& f = cpu->x87;
  const u16 sw = f.status_word();
  std::fprintf(stderr, "status  word: 0x%04x: ", sw);
  std::fprintf(stderr, "%s %s TOS%d %s %s %s %s %s %s %s %s %s %s %s\n", flag_name(sw, 0x8000, "B", "b"),
               flag_name(sw, 0x4000, "C3", "c3"), f.tos, flag_name(sw, 0x400, "C2", "c2"),
               flag_name(sw, 0x200, "C1", "c1"), flag_name(sw, 0x100, "C0", "c0"),
               flag_name(sw, 0x80, "ES", "es"), flag_name(sw, 0x40, "SF", "sf"),
               flag_name(sw, 0x20, "PE", "pe"), flag_name(sw, 0x10, "UE", "ue"),
               flag_name(sw, 0x8, "OE", "oe"), flag_name(sw, 0x4, "ZE", "ze"), flag_name(sw, 0x2, "DE", "de"),
               flag_name(sw, 0x1, "IE", "ie"));
  static const char* const rc_names[4] = {"NEAREST", "DOWN", "UP", "CHOP"};
  static const char* const pc_names[4] = {"32", "RES", "64", "80"};
  const u16 cw = f.cwd;
  std::fprintf(stderr, "control word: 0x%04x: ", cw);
  std::fprintf(stderr, "%s RC_%s PC_%s %s %s %s %s %s %s\n", flag_name(cw, 0x1000, "INF", "inf"),
               rc_names[(cw >> 10) & 3], pc_names[(cw >> 8) & 3], flag_name(cw, 0x20, "PM", "pm"),
               flag_name(cw, 0x10, "UM", "um"), flag_name(cw, 0x8, "OM", "om"),
               flag_name(cw, 0x4, "ZM", "zm"), flag_name(cw, 0x2, "DM", "dm"),
               flag_name(cw, 0x1, "IM", "im"));
  std::fprintf(stderr, "tag word:     0x%04x\n", f.twd);
  std::fprintf(stderr, "operand:      0x%04x\n", f.foo);
#if KV_SUPPORT_X86_64
  std::fprintf(stderr, "fip:          0x%016" PRIx64 "\n", u64(f.fip));
#else
  std::fprintf(stderr, "fip:          0x%08x\n", unsigned(f.fip));
#endif
  std::fprintf(stderr, "fcs:          0x%04x\n", f.fcs);
#if KV_SUPPORT_X86_64
  std::fprintf(stderr, "fdp:          0x%016" PRIx64 "\n", u64(f.fdp));
#else
  std::fprintf(stderr, "fdp:          0x%08x\n", unsigned(f.fdp));
#endif
  std::fprintf(stderr, "fds:          0x%04x\n", f.fds);
  for (unsigned p = 0; p < 8; p++) {
    const extended80_t r = f.st[p];
    char tag;
    // Only emptiness is taken from the tag word. The other letters come from the contents, as the
    // stored tag of a non-empty register may be out of date until refresh_tags runs.
    if (f.tag_of_phys(p) == KV_TAG_EMPTY)
      tag = 'e';
    else if (ext_exponent(r) == 0 && r.fraction == 0)
      tag = '0';
    else if (ext_exponent(r) >= 1 && ext_exponent(r) <= 0x7FFE && (r.fraction >> 63))
      tag = 'v';
    else
      tag = 's';
    // The fraction has 63 bits after the binary point and the exponent bias is 16383. For 1.0 this
    // is 2^63 scaled by 16383 - 16383 - 63, giving 1. The double keeps only 53 bits, so the raw
    // words printed beside it are the exact value.
    double value = std::ldexp(double(r.fraction), int(ext_exponent(r)) - 16383 - 63);
    if (ext_sign(r)) value = -value;
    // Turns a physical number into a stack position: with TOP 6, physical register 1 is ST(3).
    std::fprintf(stderr, "%sFP%u ST%u(%c):        raw 0x%04x:%08x%08x (%.10f) (%s)\n",
                 p == f.tos ? "=>" : "  ", p, (p - f.tos) & 7, tag, r.exp, unsigned(r.fraction >> 32),
                 unsigned(r.fraction), value, class_name(r));
  }
}

// ---- the control instructions

KV_HANDLER(FLDCW) {
  fpu_entry_check(cpu);
  kv_address_t a = x87_resolve(cpu, i);
  u16 v = x87_read<u16>(cpu, i->seg, a);
  x87_state_t& f = cpu->x87;
  // Reserved bits are dropped and bit 6 is forced on, so 0xFFFF loads as 0x1F7F.
  f.cwd = u16((v & 0x1F3F) | 0x40);
  // Changing the masks can make an old flag pending or silence it. With ZE already set, loading
  // 0x037B unmasks it and sets ES and B; loading 0x037F clears both.
  if (f.swd & 0x3F & ~f.cwd)
    f.swd |= KV_SW_ES | KV_SW_B;
  else
    f.swd &= 0x7F7F;
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FNSTCW) {
  // The non-waiting control instructions use this check in place of fpu_entry_check, so that a
  // handler can read or reset the state while an exception is pending.
  fpu_nm_check(cpu);
  kv_address_t a = x87_resolve(cpu, i);
  x87_write<u16>(cpu, i->seg, a, cpu->x87.cwd);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FNSTSW) {
  fpu_nm_check(cpu);
  kv_address_t a = x87_resolve(cpu, i);
  x87_write<u16>(cpu, i->seg, a, cpu->x87.status_word());
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FNSTSW_AX) {
  fpu_nm_check(cpu);
  cpu->set_reg16(KV_EAX, cpu->x87.status_word());
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FNCLEX) {
  fpu_nm_check(cpu);
  // Clears the exception flags, SF, ES and B, and keeps the condition codes in bits 8 to 14.
  cpu->x87.swd &= 0x7F00;
  return KV_NEXT_INSTR(i);
}

// WAIT faults on CR0.TS only together with CR0.MP, then delivers any pending unmasked
// exception before the next instruction.
KV_HANDLER(FWAIT) {
  if ((cpu->CR0 & (KV_CR0_MP | KV_CR0_TS)) == (KV_CR0_MP | KV_CR0_TS)) raise_nm(cpu);
  check_pending_fpu_error(cpu);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FNINIT) {
  fpu_nm_check(cpu);
  x87_init(cpu->x87);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FNOP) {
  fpu_entry_check(cpu);
  // No register changes, but the instruction still counts for the saved x87 pointers.
  update_fpu_pointers(cpu, i);
  return KV_NEXT_INSTR(i);
}

// DB E0, E1 and E4: the 8087's FENI/FDISI and the 287's FSETPM, no-ops since the 387.
KV_HANDLER(FPLEGACY) {
  fpu_nm_check(cpu);
  return KV_NEXT_INSTR(i);
}
