// FNSTENV, FLDENV, FNSAVE and FRSTOR: the environment (14 or 28 bytes) and the whole
// state (94 or 108 bytes) in the real-mode and protected-mode layouts.
#include "fpu/x87.h"

namespace {

using insn = const kv_decoded_insn_t*;

// Real and virtual-8086 mode share the layouts that hold linear addresses instead of selector and
// offset.
bool real_layout(const kv_processor_c* cpu) {
  return cpu->cpu_mode == KV_MODE_IA32_REAL || cpu->cpu_mode == KV_MODE_IA32_V8086;
}

// 28-byte layouts with a 32-bit operand size (or 64-bit in long mode), else 14 bytes.
bool wide_layout(const kv_processor_c* cpu, insn i) {
  return i->os32L() || (!real_layout(cpu) && i->os64L());
}

// The tags the guest sees are exact: the lazy ones of the non-empty registers are
// recomputed from the contents, in the internal tag word too.
void refresh_tags(x87_state_t& f) {
  // Empty registers are skipped because only the tag records emptiness: one with 1.0 left in it
  // would otherwise turn valid.
  for (unsigned p = 0; p < 8; p++)
    if (f.tag_of_phys(p) != KV_TAG_EMPTY) f.set_tag_phys(p, classify_for_tag(f.st[p]));
}

// After a load, the guest's tags count only as empty or not empty; the rest is recomputed from the
// registers.
void rebuild_tags(x87_state_t& f) { refresh_tags(f); }

// Writes the environment in increasing offset order; returns the address past it.
kv_address_t store_fpu_environment(kv_processor_c* cpu, insn i) {
  x87_state_t& f = cpu->x87;
  // Has to come before the tag word is stored below.
  refresh_tags(f);
  const u64 a = x87_resolve(cpu, i);
  const unsigned seg = i->seg;
  auto at = [&](unsigned k) { return x87_wrap(i, a + k); };
  const u16 sw = f.status_word();
  const bool real = real_layout(cpu);
  if (wide_layout(cpu, i)) {
    x87_write<u32>(cpu, seg, at(0), 0xFFFF0000u | f.cwd);
    x87_write<u32>(cpu, seg, at(4), 0xFFFF0000u | sw);
    x87_write<u32>(cpu, seg, at(8), 0xFFFF0000u | f.twd);
    if (real) {
      // The real-mode layouts store a linear address: fcs 0x1234 with fip 0x0010 gives 0x12350.
      const u32 ip = u32(f.fcs) * 16 + u32(f.fip);
      const u32 dp = u32(f.fds) * 16 + u32(f.fdp);
      x87_write<u32>(cpu, seg, at(12), 0xFFFF0000u | (ip & 0xFFFF));
      // Address bits 16 and up move to bit 12 and up, above the 11-bit opcode. For 0x12350 the
      // previous field holds 0x2350 in its low half and this one 0x1000 plus the opcode.
      x87_write<u32>(cpu, seg, at(16), ((ip >> 16) << 12) | (f.foo & 0x7FF));
      x87_write<u32>(cpu, seg, at(20), 0xFFFF0000u | (dp & 0xFFFF));
      x87_write<u32>(cpu, seg, at(24), (dp >> 16) << 12);
    } else {
      x87_write<u32>(cpu, seg, at(12), u32(f.fip));
      x87_write<u32>(cpu, seg, at(16), f.fcs | (u32(f.foo & 0x7FF) << 16));
      x87_write<u32>(cpu, seg, at(20), u32(f.fdp));
      x87_write<u32>(cpu, seg, at(24), 0xFFFF0000u | f.fds);
    }
    return at(28);
  }
  x87_write<u16>(cpu, seg, at(0), f.cwd);
  x87_write<u16>(cpu, seg, at(2), sw);
  x87_write<u16>(cpu, seg, at(4), f.twd);
  if (real) {
    const u32 ip = u32(f.fcs) * 16 + u32(f.fip);
    const u32 dp = u32(f.fds) * 16 + u32(f.fdp);
    x87_write<u16>(cpu, seg, at(6), u16(ip));
    // The 14-byte form has room only for address bits 16 to 19, which land in bits 12 to 15.
    x87_write<u16>(cpu, seg, at(8), u16(((ip & 0xF0000) >> 4) | (f.foo & 0x7FF)));
    x87_write<u16>(cpu, seg, at(10), u16(dp));
    x87_write<u16>(cpu, seg, at(12), u16((dp & 0xF0000) >> 4));
  } else {
    // This layout cuts both offsets to 16 bits and has no opcode field, which is why the matching
    // load sets foo to 0.
    x87_write<u16>(cpu, seg, at(6), u16(f.fip));
    x87_write<u16>(cpu, seg, at(8), f.fcs);
    x87_write<u16>(cpu, seg, at(10), u16(f.fdp));
    x87_write<u16>(cpu, seg, at(12), f.fds);
  }
  return at(14);
}

// Reads the environment last field first, loading each field as soon as it is read, so
// that a fault part-way leaves the fields already read in place.
kv_address_t load_fpu_environment(kv_processor_c* cpu, insn i) {
  x87_state_t& f = cpu->x87;
  const u64 a = x87_resolve(cpu, i);
  const unsigned seg = i->seg;
  auto at = [&](unsigned k) { return x87_wrap(i, a + k); };
  const bool real = real_layout(cpu);
  u16 cw;
  kv_address_t end;
  if (wide_layout(cpu, i)) {
    if (real) {
      u32 v = x87_read<u32>(cpu, seg, at(24));
      // Each read replaces only its own half of the pointer, so a fault between the two leaves the
      // other half old.
      f.fdp = kv_address_t((f.fdp & 0xFFFF) | (((v >> 12) & 0xFFFF) << 16));
      v = x87_read<u32>(cpu, seg, at(20));
      f.fdp = kv_address_t((f.fdp & 0xFFFF0000u) | (v & 0xFFFF));
      v = x87_read<u32>(cpu, seg, at(16));
      f.foo = u16(v & 0x7FF);
      f.fip = kv_address_t((f.fip & 0xFFFF) | (((v >> 12) & 0xFFFF) << 16));
      v = x87_read<u32>(cpu, seg, at(12));
      f.fip = kv_address_t((f.fip & 0xFFFF0000u) | (v & 0xFFFF));
      // The loaded pointers are already linear. With zero selectors, a later real-mode store
      // computes 0 * 16 + fip and gives the same address back.
      f.fcs = f.fds = 0;
    } else {
      f.fds = u16(x87_read<u32>(cpu, seg, at(24)));
      f.fdp = kv_address_t(x87_read<u32>(cpu, seg, at(20)));
      u32 v = x87_read<u32>(cpu, seg, at(16));
      f.fcs = u16(v);
      f.foo = u16((v >> 16) & 0x7FF);
      f.fip = kv_address_t(x87_read<u32>(cpu, seg, at(12)));
    }
    f.twd = u16(x87_read<u32>(cpu, seg, at(8)));
    const u16 sw = u16(x87_read<u32>(cpu, seg, at(4)));
    f.swd = sw;
    // TOP is bits 11 to 13 of the status word, so 0x3800 gives 7. The register loads in FRSTOR
    // depend on it.
    f.tos = u8((sw >> 11) & 7);
    cw = u16(x87_read<u32>(cpu, seg, at(0)));
    end = at(28);
  } else {
    if (real) {
      u16 v = x87_read<u16>(cpu, seg, at(12));
      f.fdp = kv_address_t((f.fdp & 0xFFFF) | (u32((v >> 12) & 0xF) << 16));
      v = x87_read<u16>(cpu, seg, at(10));
      f.fdp = kv_address_t((f.fdp & 0xF0000) | v);
      v = x87_read<u16>(cpu, seg, at(8));
      f.foo = u16(v & 0x7FF);
      f.fip = kv_address_t((f.fip & 0xFFFF) | (u32((v >> 12) & 0xF) << 16));
      v = x87_read<u16>(cpu, seg, at(6));
      f.fip = kv_address_t((f.fip & 0xF0000) | v);
      f.fcs = f.fds = 0;
    } else {
      f.fds = x87_read<u16>(cpu, seg, at(12));
      f.fdp = x87_read<u16>(cpu, seg, at(10));
      f.fcs = x87_read<u16>(cpu, seg, at(8));
      f.fip = x87_read<u16>(cpu, seg, at(6));
      f.foo = 0;
    }
    f.twd = x87_read<u16>(cpu, seg, at(4));
    const u16 sw = x87_read<u16>(cpu, seg, at(2));
    f.swd = sw;
    f.tos = u8((sw >> 11) & 7);
    cw = x87_read<u16>(cpu, seg, at(0));
    end = at(14);
  }
  // The control word is replaced only once every field has been read. The mask drops the reserved
  // bits, and bit 6 is forced on.
  f.cwd = u16((cw & 0x1F3F) | 0x40);
  // ES and B are derived from the flags and masks, not taken from memory: a loaded ZE with its
  // mask bit clear makes an exception pending.
  if (f.swd & 0x3F & ~f.cwd)
    f.swd |= KV_SW_ES | KV_SW_B;
  else
    f.swd &= 0x7F7F;
  return end;
}

}  // namespace

KV_HANDLER(FNSTENV) {
  fpu_nm_check(cpu);
  store_fpu_environment(cpu, i);
  // Done after the store, so the guest's copy holds the old masks. With all six exceptions masked
  // nothing can be pending, hence ES and B are cleared.
  cpu->x87.cwd |= 0x3F;
  cpu->x87.swd &= 0x7F7F;
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FLDENV) {
  fpu_entry_check(cpu);
  load_fpu_environment(cpu, i);
  rebuild_tags(cpu->x87);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FNSAVE) {
  fpu_nm_check(cpu);
  const u64 r = store_fpu_environment(cpu, i);
  x87_state_t& f = cpu->x87;
  for (unsigned k = 0; k < 8; k++) {
    // Registers go out in stack order at 10 bytes each, so ST(3) starts 30 bytes past the
    // environment.
    const extended80_t v = f.reg(k);
    x87_write<u64>(cpu, i->seg, x87_wrap(i, r + 10 * k), v.fraction);
    x87_write<u16>(cpu, i->seg, x87_wrap(i, r + 10 * k + 8), v.exp);
  }
  // Resetting only after the last store keeps the state intact if one of the writes faults.
  x87_init(f);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FRSTOR) {
  fpu_entry_check(cpu);
  const u64 r = load_fpu_environment(cpu, i);
  x87_state_t& f = cpu->x87;
  for (unsigned k = 0; k < 8; k++) {
    extended80_t v;
    v.fraction = x87_read<u64>(cpu, i->seg, x87_wrap(i, r + 10 * k));
    v.exp = x87_read<u16>(cpu, i->seg, x87_wrap(i, r + 10 * k + 8));
    // Uses the TOP just loaded: with TOP 6, ST(3) goes to physical register 1.
    const unsigned p = f.phys(k);
    f.st[p] = v;
    // The contents of a register tagged empty are loaded as well, but it stays empty.
    if (f.tag_of_phys(p) != KV_TAG_EMPTY) f.set_tag_phys(p, classify_for_tag(v));
  }
  return KV_NEXT_INSTR(i);
}
