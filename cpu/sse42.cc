// SSE4.2's non-floating-point instructions: the CRC32 accumulate step (CRC-32C) and the
// four packed string compares PCMPESTRI, PCMPESTRM, PCMPISTRI and PCMPISTRM.
//
// CRC32 works on general registers only and sits behind no SSE gate. The string compares
// read XMM dst (ModRM.reg) and XMM src1 (ModRM.rm, or the temporary register filled by
// fetch_mem_xmm_unaligned, so memory has no alignment rule) and write the six arithmetic
// flags, plus ECX/RCX (the index forms) or XMM0 (the mask forms).
#include "cpu/sse42_string.h"
#include "cpu/sse_ops.h"

namespace {

// One reflected CRC-32C step over `bits` bits of data, the divisor 0x1EDC6F41 taken bit by
// bit (the reflected order of the polynomial is 0x82F63B78): bit 0 of the first byte is
// the first bit fed. The instruction neither presets nor complements the CRC.
inline u32 crc32c_step(u32 crc, u64 data, unsigned bits) {
  for (unsigned k = 0; k < bits; k += 32) {
    crc ^= u32(data >> k);
    const unsigned n = bits - k < 32 ? bits - k : 32;
    for (unsigned b = 0; b < n; b++) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
  }
  return crc;
}

inline const kv_decoded_insn_t* crc32(kv_processor_c* cpu, const kv_decoded_insn_t* i, u64 data,
                                      unsigned bits) {
  cpu->set_reg32(i->dst, crc32c_step(cpu->get_reg32(i->dst), data, bits));
  return KV_NEXT_INSTR(i);
}

// The explicit length of EAX/EDX (RAX/RDX with a 64-bit operand size), saturated to n.
inline unsigned explicit_length(const kv_processor_c* cpu, const kv_decoded_insn_t* i, unsigned reg,
                                unsigned n) {
  s64 v = s64(s32(cpu->get_reg32(reg)));
#if KV_SUPPORT_X86_64
  if (i->os64L()) v = s64(cpu->gen_reg[reg]);
#else
  (void)i;
#endif
  if (v < -s64(n) || v > s64(n)) return n;
  return unsigned(v < 0 ? -v : v);
}

struct string_result_t {
  u32 mask;
  unsigned n;
};

// The common flow: matrix, lengths, aggregation, flags.
inline string_result_t string_compare(kv_processor_c* cpu, const kv_decoded_insn_t* i,
                                      bool explicit_lengths) {
  const kv_xmm_t a = xmm_get(cpu, i->dst), b = xmm_get(cpu, i->src1);
  const unsigned imm = i->imm & 0xFF, n = kv_strcmp::element_count(imm);
  kv_strcmp::matrix_t m;
  kv_strcmp::string_compare_matrix(a.b, b.b, imm, m);
  unsigned len1, len2;
  if (explicit_lengths) {
    len1 = explicit_length(cpu, i, KV_EAX, n);
    len2 = explicit_length(cpu, i, KV_EDX, n);
  } else {
    len1 = kv_strcmp::implicit_length(a.b, imm);
    len2 = kv_strcmp::implicit_length(b.b, imm);
  }
  const u32 r = kv_strcmp::string_compare_aggregate(m, len1, len2, imm) & 0xFFFF;
  cpu->put_status_flags((r ? u32(KV_EFLAGS_CF) : 0u) | (len2 < n ? u32(KV_EFLAGS_ZF) : 0u) |
                        (len1 < n ? u32(KV_EFLAGS_SF) : 0u) | ((r & 1) ? u32(KV_EFLAGS_OF) : 0u));
  return {r, n};
}

inline const kv_decoded_insn_t* index_output(kv_processor_c* cpu, const kv_decoded_insn_t* i,
                                             string_result_t s) {
  unsigned index = s.n;
  if (s.mask)
    index = (i->imm & 0x40) ? 31 - unsigned(__builtin_clz(s.mask)) : unsigned(__builtin_ctz(s.mask));
  cpu->set_reg32(KV_ECX, index);
  return KV_NEXT_INSTR(i);
}

inline const kv_decoded_insn_t* mask_output(kv_processor_c* cpu, const kv_decoded_insn_t* i,
                                            string_result_t s) {
  kv_xmm_t r = kv_xmm_t::of(s.mask, 0);
  if (i->imm & 0x40) {
    for (unsigned k = 0; k < s.n; k++) {
      const bool set = (s.mask >> k) & 1;
      if (s.n == 16)
        r.put<u8>(k, set ? 0xFF : 0);
      else
        r.put<u16>(k, set ? 0xFFFF : 0);
    }
  }
  xmm_put_vex(cpu, i, 0, r);
  return KV_NEXT_INSTR(i);
}

}  // namespace

// The byte form reads AH..BH for register numbers 4-7 without REX, as every byte operand.
KV_HANDLER(CRC32_GdEb) { return crc32(cpu, i, cpu->get_reg8(i->src1, i), 8); }
KV_HANDLER(CRC32_GdEw) { return crc32(cpu, i, cpu->get_reg16(i->src1), 16); }
KV_HANDLER(CRC32_GdEd) { return crc32(cpu, i, cpu->get_reg32(i->src1), 32); }
#if KV_SUPPORT_X86_64
KV_HANDLER(CRC32_GdEq) { return crc32(cpu, i, cpu->gen_reg[i->src1], 64); }
#endif

KV_HANDLER(PCMPESTRI_VdqWdqIb) { return index_output(cpu, i, string_compare(cpu, i, true)); }
KV_HANDLER(PCMPESTRM_VdqWdqIb) { return mask_output(cpu, i, string_compare(cpu, i, true)); }
KV_HANDLER(PCMPISTRI_VdqWdqIb) { return index_output(cpu, i, string_compare(cpu, i, false)); }
KV_HANDLER(PCMPISTRM_VdqWdqIb) { return mask_output(cpu, i, string_compare(cpu, i, false)); }
