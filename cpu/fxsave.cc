// FXSAVE and FXRSTOR: the 512-byte image of the x87, MMX and SSE state, and the x87 part
// of it that the XSAVE family shares.
//
// Image offsets: 0 FCW, 2 FSW (with TOP), 4 abridged tag, 6 FOP, 8 FIP (FCS at 12 in the
// 32-bit form), 16 FDP (FDS at 20 in the 32-bit form), 24 MXCSR, 28 MXCSR_MASK, 32 + 16i
// ST(i), 160 + 16i XMMi. The 64-bit form (REX.W) has 64-bit pointers and no selectors.
#include <cstring>

#include "cpu/simd.h"

u8 pack_abridged_tag(u16 twd) {
  u8 tag = 0;
  for (unsigned p = 0; p < 8; p++)
    if (((twd >> (2 * p)) & 3) != KV_TAG_EMPTY) tag |= u8(1u << p);
  return tag;
}

// The exact tags of the used registers come from their contents, whatever tag word the
// image was saved with.
u16 unpack_abridged_tag(const kv_processor_c* cpu, u8 tag) {
  u16 twd = 0;
  for (unsigned p = 0; p < 8; p++) {
    const unsigned t = (tag >> p) & 1 ? classify_for_tag(cpu->x87.st[p]) : KV_TAG_EMPTY;
    twd = u16(twd | (t << (2 * p)));
  }
  return twd;
}

static void put16(u8* p, u16 v) { std::memcpy(p, &v, 2); }
static void put32(u8* p, u32 v) { std::memcpy(p, &v, 4); }
static void put64(u8* p, u64 v) { std::memcpy(p, &v, 8); }
static u16 get16(const u8* p) {
  u16 v;
  std::memcpy(&v, p, 2);
  return v;
}
static u32 get32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}
static u64 get64(const u8* p) {
  u64 v;
  std::memcpy(&v, p, 8);
  return v;
}

void x87_image_control(const kv_processor_c* cpu, const kv_decoded_insn_t* i, u8 out[24]) {
  const x87_state_t& f = cpu->x87;
  std::memset(out, 0, 24);
  put16(out + 0, f.cwd);
  put16(out + 2, f.status_word());
  out[4] = pack_abridged_tag(f.twd);
  put16(out + 6, f.foo);
  if (i->os64L()) {
    put64(out + 8, u64(f.fip));
    put64(out + 16, u64(f.fdp));
  } else {
    put32(out + 8, u32(f.fip));
    put16(out + 12, f.fcs);
    put32(out + 16, u32(f.fdp));
    put16(out + 20, f.fds);
  }
}

void x87_image_save_registers(kv_processor_c* cpu, const kv_decoded_insn_t* i, kv_address_t ea) {
  for (unsigned n = 0; n < 8; n++) {
    u8 slot[16] = {};
    const extended80_t& r = cpu->x87.reg(n);
    put64(slot, r.fraction);
    put16(slot + 8, r.exp);
    simd_write_xmm(cpu, i->seg, x87_wrap(i, u64(ea) + 32 + 16 * n), slot, false);
  }
}

u8 x87_image_load_control(kv_processor_c* cpu, const kv_decoded_insn_t* i, const u8 in[24]) {
  x87_state_t& f = cpu->x87;
  f.cwd = u16((get16(in + 0) & 0x1F3F) | 0x0040);
  f.swd = get16(in + 2);
  f.tos = u8((f.swd >> 11) & 7);
  f.foo = u16(get16(in + 6) & 0x07FF);
  if (i->os64L()) {
    f.fip = kv_address_t(get64(in + 8));
    f.fcs = 0;
    f.fdp = kv_address_t(get64(in + 16));
    f.fds = 0;
  } else {
    f.fip = get32(in + 8);
    f.fcs = get16(in + 12);
    f.fdp = get32(in + 16);
    f.fds = get16(in + 20);
  }
  return in[4];
}

void x87_image_load_registers(kv_processor_c* cpu, const kv_decoded_insn_t* i, kv_address_t ea, u8 abridged) {
  x87_state_t& f = cpu->x87;
  for (unsigned n = 0; n < 8; n++) {
    const u64 at = u64(ea) + 32 + 16 * n;
    const u64 fraction = x87_read<u64>(cpu, i->seg, x87_wrap(i, at));
    const u16 exp = x87_read<u16>(cpu, i->seg, x87_wrap(i, at + 8));
    f.st[f.phys(n)] = extended80_t{fraction, exp};
  }
  f.twd = unpack_abridged_tag(cpu, abridged);
  // The error summary follows the loaded status and control words.
  if (f.swd & 0x3F & ~f.cwd)
    f.swd |= 0x8080;
  else
    f.swd &= 0x7F7F;
}

void simd_image_save_xmm(kv_processor_c* cpu, const kv_decoded_insn_t* i, kv_address_t ea) {
  for (unsigned n = 0; n < simd_register_count(cpu); n++)
    simd_write_xmm(cpu, i->seg, x87_wrap(i, u64(ea) + 160 + 16 * n), cpu->vmm[n].bytes, false);
}

void simd_image_load_xmm(kv_processor_c* cpu, const kv_decoded_insn_t* i, kv_address_t ea) {
  for (unsigned n = 0; n < simd_register_count(cpu); n++)
    simd_read_xmm(cpu, i->seg, x87_wrap(i, u64(ea) + 160 + 16 * n), cpu->vmm[n].bytes, false);
}

static bool model_has_sse(const kv_processor_c* cpu) { return (cpu->isa_extension_mask >> KV_ISA_SSE) & 1; }

// The fast save and restore of 64-bit mode leave the XMM registers out at CPL 0.
static bool fast_fxsave(const kv_processor_c* cpu) {
  return (cpu->EFER & (1u << 14)) && cpu->cpl() == 0 && cpu->cpu_mode == KV_MODE_LONG_64;
}

static bool fxsave_moves_xmm(const kv_processor_c* cpu) {
  return !fast_fxsave(cpu) && (cpu->CR4 & KV_CR4_OSFXSR) && model_has_sse(cpu);
}

KV_HANDLER(FXSAVE) {
  KV_LOG_DEBUG(&cpu->log, "FXSAVE: save FPU/MMX/SSE state");
  if (cpu->CR0 & (KV_CR0_EM | KV_CR0_TS)) cpu->exception(7, 0);
  u8 head[32];
  x87_image_control(cpu, i, head);
  const bool sse = model_has_sse(cpu);
  put32(head + 24, sse ? cpu->mxcsr : 0);
  put32(head + 28, sse ? cpu->mxcsr_mask : 0);
  const kv_address_t ea = kv_effective_address(cpu, i);
  simd_write_xmm(cpu, i->seg, ea, head, true);
  simd_write_xmm(cpu, i->seg, x87_wrap(i, u64(ea) + 16), head + 16, false);
  x87_image_save_registers(cpu, i, ea);
  if (fxsave_moves_xmm(cpu)) simd_image_save_xmm(cpu, i, ea);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FXRSTOR) {
  KV_LOG_DEBUG(&cpu->log, "FXRSTOR: restore FPU/MMX/SSE state");
  if (cpu->CR0 & (KV_CR0_EM | KV_CR0_TS)) cpu->exception(7, 0);
  const kv_address_t ea = kv_effective_address(cpu, i);
  u8 head[32];
  simd_read_xmm(cpu, i->seg, ea, head, true);
  simd_read_xmm(cpu, i->seg, x87_wrap(i, u64(ea) + 16), head + 16, false);
  const u8 abridged = x87_image_load_control(cpu, i, head);
  if (model_has_sse(cpu)) {
    const u32 mxcsr = get32(head + 24);
    if (mxcsr & ~cpu->mxcsr_mask) cpu->exception(13, 0);
    cpu->mxcsr = mxcsr;
  }
  x87_image_load_registers(cpu, i, ea, abridged);
  if (fxsave_moves_xmm(cpu)) simd_image_load_xmm(cpu, i, ea);
  return KV_NEXT_INSTR(i);
}
