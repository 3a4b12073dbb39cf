// RDRAND and RDSEED at 16, 32 and (kelvodbg) 64 bits.
//
// Guests take these values for keys, address-space randomisation and stack canaries, so
// they come from the host kernel's cryptographic generator, never from a seeded
// pseudo-random sequence. Each instruction draws fresh bytes; no generator state is
// shared between CPUs or kept between calls. Should the host ever fail to deliver, the
// instruction reports what the hardware reports when its entropy runs dry: CF = 0 and a
// zero value, which every correct guest retries.
#include "cpu/cpu.h"
#include "host/host_random.h"

namespace {

// CF := ok; OF, SF, ZF, AF and PF := 0. The result word 0x100 folds to ZF = SF = 0 with an
// even low byte, and a parity delta of 1 turns PF to 0; the carry word's other bits are
// don't-care and stay as they were.
void set_random_flags(kv_processor_c* cpu, bool ok) {
  cpu->lazy_result = 0x100;
  cpu->lazy_aux = (cpu->lazy_aux & 0x3FFF00F6u) | 0x100u | (ok ? 0xC0000000u : 0);
}

template <typename T>
T draw(kv_processor_c* cpu, bool* ok) {
  T v = 0;
  *ok = host_random_bytes(&v, sizeof v);
  if (!*ok) {
    KV_LOG_ERROR(&cpu->log, "RDRAND/RDSEED: the host's random source failed; reporting no value");
    v = 0;
  }
  return v;
}

template <typename T>
void random_to_reg(kv_processor_c* cpu, const kv_decoded_insn_t* i, bool seed) {
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) cpu->vmexit_for_random(i, seed, sizeof(T));
#endif
  (void)seed;
  bool ok;
  const T v = draw<T>(cpu, &ok);
  set_random_flags(cpu, ok);
  if constexpr (sizeof(T) == 2)
    cpu->set_reg16(i->dst, v);
  else if constexpr (sizeof(T) == 4)
    cpu->set_reg32(i->dst, v);
  else
    cpu->gen_reg[i->dst] = kv_reg_t(v);
}

}  // namespace

// RDSEED draws from the same source: the kernel generator is itself reseeded from the
// host's entropy, which is what a seed instruction promises.
#define KV_RANDOM_FORMS(NAME, SEED)   \
  KV_HANDLER(NAME##_Ew) {             \
    random_to_reg<u16>(cpu, i, SEED); \
    return KV_NEXT_INSTR(i);          \
  }                                   \
  KV_HANDLER(NAME##_Ed) {             \
    random_to_reg<u32>(cpu, i, SEED); \
    return KV_NEXT_INSTR(i);          \
  }
KV_RANDOM_FORMS(RDRAND, false)
KV_RANDOM_FORMS(RDSEED, true)

#if KV_SUPPORT_X86_64
KV_HANDLER(RDRAND_Eq) {
  random_to_reg<u64>(cpu, i, false);
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(RDSEED_Eq) {
  random_to_reg<u64>(cpu, i, true);
  return KV_NEXT_INSTR(i);
}
#endif
