// The 80-bit routines against the host x87, and the quad routines against the compiler's
// __float128 arithmetic.
#include <cstring>

#include "tests/fpu_softfloat/differential.h"

namespace kv_test {

using kv_host::x87_op;

namespace {

// Selects which library call check_x87 makes, where the operands come from and which host outputs
// are compared afterwards.
enum class x87_kind { binary, unary, xtract, compare, load32, load64, mixed32, mixed64, store };

struct x87_entry {
  x87_op op;
  const char* name;
  x87_kind kind;
  // Width of the memory destination; read for store rows only and zero in the others.
  u64 store_mask;
};

constexpr u64 M16 = 0xFFFF, M32 = 0xFFFFFFFFull, M64 = ~0ull;

const x87_entry kX87Table[] = {
    {x87_op::add, "fadd", x87_kind::binary, 0},
    {x87_op::sub, "fsub", x87_kind::binary, 0},
    {x87_op::mul, "fmul", x87_kind::binary, 0},
    {x87_op::div, "fdiv", x87_kind::binary, 0},
    {x87_op::sqrt, "fsqrt", x87_kind::unary, 0},
    {x87_op::scale, "fscale", x87_kind::binary, 0},
    {x87_op::xtract, "fxtract", x87_kind::xtract, 0},
    {x87_op::rndint, "frndint", x87_kind::unary, 0},
    {x87_op::com, "fcom", x87_kind::compare, 0},
    {x87_op::ucom, "fucom", x87_kind::compare, 0},
    {x87_op::ld_m32, "fld_m32", x87_kind::load32, 0},
    {x87_op::ld_m64, "fld_m64", x87_kind::load64, 0},
    {x87_op::add_m32, "fadd_m32", x87_kind::mixed32, 0},
    {x87_op::mul_m64, "fmul_m64", x87_kind::mixed64, 0},
    {x87_op::st_m32, "fst_m32", x87_kind::store, M32},
    {x87_op::st_m64, "fst_m64", x87_kind::store, M64},
    {x87_op::ist_m16, "fist_m16", x87_kind::store, M16},
    {x87_op::ist_m32, "fist_m32", x87_kind::store, M32},
    {x87_op::ist_m64, "fistp_m64", x87_kind::store, M64},
    {x87_op::istt_m16, "fisttp_m16", x87_kind::store, M16},
    {x87_op::istt_m32, "fisttp_m32", x87_kind::store, M32},
    {x87_op::istt_m64, "fisttp_m64", x87_kind::store, M64},
};

// Serves the binary rows alone, where scale is the one operation left for the default branch. The
// mixed memory forms are computed in check_x87 itself.
extended80_t lib_binary(x87_op op, extended80_t a, extended80_t b, fp_control_t& c) {
  switch (op) {
    case x87_op::add: return extended_add(a, b, c);
    case x87_op::sub: return extended_sub(a, b, c);
    case x87_op::mul: return extended_mul(a, b, c);
    case x87_op::div: return extended_div(a, b, c);
    default: return extended_scale(a, b, c);
  }
}

// Integer results are cast to the unsigned type of their own width before widening, so a 16-bit -1
// becomes 0xFFFF and not a sign-extended 64-bit value. The default branch is the truncating 64-bit
// store.
u64 lib_store(x87_op op, extended80_t a, fp_control_t& c) {
  switch (op) {
    case x87_op::st_m32: return extended_to_single(a, c);
    case x87_op::st_m64: return extended_to_double(a, c);
    case x87_op::ist_m16: return (u16)extended_to_int16(a, c);
    case x87_op::ist_m32: return (u32)extended_to_int32(a, c);
    case x87_op::ist_m64: return (u64)extended_to_int64(a, c);
    case x87_op::istt_m16: return (u16)extended_to_int16_trunc(a, c);
    case x87_op::istt_m32: return (u32)extended_to_int32_trunc(a, c);
    default: return (u64)extended_to_int64_trunc(a, c);
  }
}

// Compares encodings, not numeric values: +0 and -0 differ, and a NaN matches only with the same
// sign and payload.
bool same(extended80_t x, extended80_t y) { return x.fraction == y.fraction && x.exp == y.exp; }

// Condition bits of the status word: less sets C0, equal sets C3, unordered sets C3, C2 and C0
// together, and greater leaves them clear.
u16 relation_bits(int rel) {
  switch (rel) {
    case KV_REL_LESS: return 0x0100;
    case KV_REL_EQUAL: return 0x4000;
    case KV_REL_UNORDERED: return 0x4500;
    default: return 0;
  }
}

}  // namespace

const std::vector<x87_case_info>& x87_ops() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid
  // while the tests are being registered.
  static const std::vector<x87_case_info> ops = [] {
    std::vector<x87_case_info> v;
    for (const auto& e : kX87Table) v.push_back({e.op, e.name});
    return v;
  }();
  return ops;
}

diff_report check_x87(x87_op op, u64 seed, u64 count) {
  const x87_entry* e = &kX87Table[0];
  for (const auto& t : kX87Table)
    if (t.op == op) e = &t;
  // Operands and control word come from this one generator, so adding, removing or reordering a
  // draw below changes all later cases for the same seed.
  operand_gen g(seed ^ ((u64)op << 44) ^ 0x87);
  diff_report rep;
  for (u64 i = 0; i < count; ++i) {
    extended80_t a = g.extended();
    extended80_t b = g.extended_partner(a);
    // Random second operands are mostly far too large or too small to scale by. The remainder
    // keeps the sign of the drawn value, giving integers from -39999 to 39999, which reach normal
    // results as well as overflow and underflow beyond the 24576 re-bias.
    if (op == x87_op::scale && g.chance(70)) b = int32_to_extended((s32)g.integer(32) % 40000);
    // Operations without a memory source start from the sentinel, so a store that should have been
    // suppressed can be noticed later.
    u64 mem_in = kv_host::kMemSentinel;
    if (e->kind == x87_kind::load32 || e->kind == x87_kind::mixed32) mem_in = g.ieee(kSingle);
    if (e->kind == x87_kind::load64 || e->kind == x87_kind::mixed64) mem_in = g.ieee(kDouble);
    const u16 cw = random_cw(g);
    fp_control_t ctl = cw_record(cw);

    extended80_t want0{}, want1{};
    u64 want_mem = 0;
    int rel = 0;
    switch (e->kind) {
      case x87_kind::binary: want0 = lib_binary(op, a, b, ctl); break;
      case x87_kind::unary:
        want0 = op == x87_op::sqrt ? extended_sqrt(a, ctl) : extended_round_to_int(a, ctl);
        break;
      case x87_kind::xtract:
        want0 = a;
        // The routine changes its argument in place: want0 becomes the significand and the
        // returned exponent goes to want1, matching ST(0) and ST(1) after FXTRACT.
        want1 = extended_extract(want0, ctl);
        break;
      case x87_kind::compare:
        rel = op == x87_op::com ? extended_compare(a, b, ctl) : extended_compare_quiet(a, b, ctl);
        break;
      case x87_kind::load32: want0 = single_to_extended((u32)mem_in, ctl); break;
      case x87_kind::load64: want0 = double_to_extended(mem_in, ctl); break;
      // The arithmetic handlers' order: the special-operand step, else widen and compute.
      case x87_kind::mixed32:
        // The first call returns true once it has settled the result in want0. It has to come
        // before the widening, which would raise the denormal flag for a denormal memory operand
        // even when a quiet NaN in ST(0) already decides the result without any flag.
        if (!extended_single_nan_result(a, (u32)mem_in, want0, ctl))
          want0 = extended_add(a, single_to_extended((u32)mem_in, ctl), ctl);
        break;
      case x87_kind::mixed64:
        if (!extended_double_nan_result(a, mem_in, want0, ctl))
          want0 = extended_mul(a, double_to_extended(mem_in, ctl), ctl);
        break;
      case x87_kind::store: want_mem = lib_store(op, a, ctl) & e->store_mask; break;
    }
    u32 stop = 0;
    const bool store = e->kind == x87_kind::store;
    // Needs the finished ctl.flags, so it follows the library call. It also sets `stop`, which
    // decides below whether a destination value is expected.
    u16 want_sw = x87_merge(ctl.flags, cw, store, stop);
    if (e->kind == x87_kind::compare) want_sw |= relation_bits(rel);
    const u16 sw_mask = e->kind == x87_kind::compare ? 0x46BF : 0x02BF;

    kv_host::x87_result h = kv_host::host_x87(op, a, b, mem_in, cw);
    ++rep.cases;
    bool ok = (h.sw & sw_mask) == (want_sw & sw_mask);
    // A load reaches the register even when an unmasked denormal exception is raised, and only an
    // unmasked invalid holds it back. Each other kind needs `stop` to be entirely zero.
    const bool written =
        e->kind == x87_kind::load32 || e->kind == x87_kind::load64 ? !(stop & KV_FPE_INVALID) : stop == 0;
    if (written) {
      switch (e->kind) {
        case x87_kind::binary:
        case x87_kind::unary:
        case x87_kind::load32:
        case x87_kind::load64:
        case x87_kind::mixed32:
        case x87_kind::mixed64: ok = ok && same(h.st0, want0); break;
        case x87_kind::xtract: ok = ok && same(h.st0, want0) && same(h.st1, want1); break;
        case x87_kind::store: ok = ok && (h.mem & e->store_mask) == want_mem; break;
        // A compare leaves no value behind, so the status word checked above is its whole result.
        case x87_kind::compare: break;
      }
    } else if (store) {
      // A store that was held back must leave the sentinel in memory. For register destinations
      // that were not written, only the status word is compared.
      ok = ok && h.mem == kv_host::kMemSentinel;
    }
    if (!ok) {
      rep.mismatch(std::string(e->name) + " a=" + hex(a) + " b=" + hex(b) + " mem=" + hex(mem_in) +
                   " cw=" + hex(cw) + ": lib " + hex(want0) + " " + hex(want1) + " mem " + hex(want_mem) +
                   " sw " + hex(want_sw & sw_mask) + ", host " + hex(h.st0) + " " + hex(h.st1) + " mem " +
                   hex(h.mem) + " sw " + hex(h.sw & sw_mask));
    }
  }
  return rep;
}

namespace {

// The qualified calls are needed: inside this namespace the quad overload hides the outer ones, so
// a plain hex(q.hi) would not find the u64 version.
std::string hex(quad128_t q) { return kv_test::hex(q.hi) + ":" + kv_test::hex(q.lo); }

// Encodings the quad format can hold exactly: no unnormal or pseudo-value, and no
// pseudo-denormal (whose integer bit the quad format has no place for).
bool ext_like_supported(extended80_t x) {
  int e = x.exp & 0x7FFF;
  bool j = x.fraction >> 63;
  // Exponent zero needs a clear integer bit and any other exponent a set one.
  // 3fff:4000000000000000 is rejected as an unnormal and 0000:8000000000000000 as a
  // pseudo-denormal, while infinities and NaNs with the integer bit set pass.
  return e == 0 ? !j : j;
}

// True when both are NaNs with the same payload, whatever their signs. The quiet bit, bit 47 of
// the high word, is forced on in both first, so a signalling NaN also ties with its quieted form.
bool tie_of_signed_nans(quad128_t a, quad128_t b) {
  auto nan = [](quad128_t q) {
    return ((q.hi >> 48) & 0x7FFF) == 0x7FFF && ((q.hi & 0xFFFFFFFFFFFFull) | q.lo);
  };
  const u64 quiet_frac = 0x0000FFFFFFFFFFFFull;
  return nan(a) && nan(b) &&
         ((a.hi | 0x800000000000ull) & quiet_frac) == ((b.hi | 0x800000000000ull) & quiet_frac) &&
         a.lo == b.lo;
}

}  // namespace

diff_report check_quad(kv_host::quad_op op, u64 seed, u64 count) {
  operand_gen g(seed ^ ((u64)op << 48) ^ 0x128);
  diff_report rep;
  // The host library reports no denormal operand; the quad routines' own flags are
  // compared on the other five.
  const u32 compared = KV_FPE_INVALID | KV_FPE_DIVZERO | KV_FPE_OVERFLOW | KV_FPE_UNDERFLOW | KV_FPE_INEXACT;
  for (u64 i = 0; i < count; ++i) {
    quad128_t a = g.quad(), b = g.quad_partner(a);
    fp_control_t ctl{};
    // With all exceptions masked the routines deliver their default results, which is what the
    // host library returns.
    ctl.masks = 0x3F;
    ctl.nan_rule = 1;
    ctl.rounding = (u32)g.pick(4);  // must not matter: quad results always round to nearest
    quad128_t want;
    switch (op) {
      case kv_host::quad_op::add: want = quad_add(a, b, ctl); break;
      case kv_host::quad_op::sub: want = quad_sub(a, b, ctl); break;
      case kv_host::quad_op::mul: want = quad_mul(a, b, ctl); break;
      default: want = quad_div(a, b, ctl); break;
    }
    u32 host_flags;
    quad128_t got = kv_host::host_quad(op, a, b, host_flags);
    ++rep.cases;
    // NaN results included: the host library picks the NaN by the same larger-significand
    // rule, but between two NaNs that differ only in sign it takes the operand its
    // operator favours, where the modelled rule takes the positive one.
    const u64 sign_free = tie_of_signed_nans(a, b) ? ~0ull >> 1 : ~0ull;
    // For tied NaNs the mask drops bit 63 of the high word, the sign; otherwise all 128 bits must
    // agree.
    bool value_ok = (want.hi & sign_free) == (got.hi & sign_free) && want.lo == got.lo;
    if (!value_ok || (ctl.flags & compared) != (host_flags & compared)) {
      rep.mismatch("quad op " + std::to_string((int)op) + " a=" + hex(a) + " b=" + hex(b) + ": lib " +
                   hex(want) + " flags " + hex(ctl.flags) + ", host " + hex(got) + " flags " +
                   hex(host_flags));
    }
  }
  return rep;
}

diff_report check_quad_conversions(u64 seed, u64 count) {
  operand_gen g(seed ^ 0xE80);
  diff_report rep;
  for (u64 i = 0; i < count; ++i) {
    // Widening: every supported encoding except the pseudo-denormals, whose integer
    // bit the quad format has no place for.
    extended80_t x = g.extended();
    // Skips the whole iteration, the narrowing half included, and does so before a quad is drawn.
    if (!ext_like_supported(x)) continue;
    fp_control_t c1{};
    c1.masks = 0x3F;
    c1.nan_rule = 1;
    quad128_t wq = extended_to_quad(x, c1);
    u32 hf;
    quad128_t hq = kv_host::host_extended_to_quad(x, hf);
    ++rep.cases;
    bool ok = wq.hi == hq.hi && wq.lo == hq.lo;
    // Each supported 80-bit value fits the quad format exactly, so no rounding flag can arise and
    // invalid, from a signalling NaN, is the only flag compared.
    if (!ok || (c1.flags & KV_FPE_INVALID) != (hf & KV_FPE_INVALID))
      rep.mismatch("extended_to_quad " + hex(x) + ": lib " + hex(wq) + ", host " + hex(hq));

    // Narrowing under every rounding mode.
    quad128_t q = g.quad();
    fp_control_t c2{};
    c2.masks = 0x3F;
    c2.nan_rule = 1;
    c2.precision = 32;  // must not matter: the narrowing keeps the full significand
    c2.rounding = (u32)g.pick(4);
    extended80_t wx = quad_to_extended(q, c2);
    extended80_t hx = kv_host::host_quad_to_extended(q, c2.rounding, hf);
    // Counted separately from the widening, so one full iteration adds two cases.
    ++rep.cases;
    // Divide-by-zero cannot occur in a conversion, and the denormal flag is left out as in
    // check_quad.
    const u32 compared = KV_FPE_INVALID | KV_FPE_OVERFLOW | KV_FPE_UNDERFLOW | KV_FPE_INEXACT;
    ok = same(wx, hx);
    if (!ok || (c2.flags & compared) != (hf & compared))
      rep.mismatch("quad_to_extended " + hex(q) + " rc=" + std::to_string(c2.rounding) + ": lib " + hex(wx) +
                   " flags " + hex(c2.flags) + ", host " + hex(hx) + " flags " + hex(hf));
  }
  return rep;
}

}  // namespace kv_test
