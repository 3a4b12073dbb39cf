// RDRAND and RDSEED: values from the host's cryptographic generator, success in CF and
// every other arithmetic flag clear, the widths' register rules.
#include <gtest/gtest.h>

#include <set>

#include "tests/cpu_system/system_fixture.h"

namespace {

typedef const kv_decoded_insn_t* (*handler_t)(kv_processor_c*, const kv_decoded_insn_t*);

class RandomTest : public CpuSystemTest {
 protected:
  u64 run(handler_t h, u64 before, u32 flags_before) {
    kv_processor_c* c = cpu();
    c->gen_reg[0] = kv_reg_t(before);
    c->set_arith_flags(flags_before);
    kv_decoded_insn_t rec[2] = {};
    rec[0].dst = 0;
    c->async_event = 1;
    h(c, rec);
    c->async_event = 0;
    return u64(c->gen_reg[0]);
  }
  u32 flags() { return cpu()->fold_eflags() & KV_EFLAGS_ARITH; }
};

TEST_F(RandomTest, SuccessAndFreshValues) {
  const struct {
    const char* name;
    handler_t h;
    u64 keep;  // the register bits the form leaves alone
  } forms[] = {
    {"RDRAND_Ew", &kv_processor_c::RDRAND_Ew, ~u64(0xFFFF)},
    {"RDRAND_Ed", &kv_processor_c::RDRAND_Ed, 0},
    {"RDSEED_Ew", &kv_processor_c::RDSEED_Ew, ~u64(0xFFFF)},
    {"RDSEED_Ed", &kv_processor_c::RDSEED_Ed, 0},
#if KV_SUPPORT_X86_64
    {"RDRAND_Eq", &kv_processor_c::RDRAND_Eq, 0},
    {"RDSEED_Eq", &kv_processor_c::RDSEED_Eq, 0},
#endif
  };
  const u64 before = kv_build::x86_64 ? 0xA5A5A5A5A5A5A5A5ull : 0xA5A5A5A5u;
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    std::set<u64> seen;
    for (unsigned n = 0; n < 64; n++) {
      const u64 v = run(f.h, before, KV_EFLAGS_ARITH);
      EXPECT_EQ(flags(), u32(KV_EFLAGS_CF));
      EXPECT_EQ(v & f.keep, before & f.keep);
      seen.insert(v & ~f.keep);
    }
    // 64 draws of 16 bits or more: a repeat-heavy or constant source shows at once.
    EXPECT_GT(seen.size(), 56u);
  }
}

// Two CPUs (as two runs would) draw independent values: no shared seeded sequence.
TEST_F(RandomTest, CpusDoNotShareASequence) {
  make(2);
  u64 a = 0, b = 0;
  for (unsigned n = 0; n < 4; n++) {
    a = (a << 16) ^ run(&kv_processor_c::RDRAND_Ed, 0, 0);
    test_board::cpus[1]->async_event = 1;
    kv_decoded_insn_t rec[2] = {};
    kv_processor_c::RDRAND_Ed(test_board::cpus[1], rec);
    b = (b << 16) ^ u64(test_board::cpus[1]->gen_reg[0]);
  }
  EXPECT_NE(a, b);
}

}  // namespace
