/*
 * Executes one floating-point operation at a time on the host CPU and returns the raw result bits
 * with the status flags it raised. SSE, AVX and FMA instructions go through run_sse: the body
 * loads the caller's MXCSR, runs the instruction and reads MXCSR back, and an unmasked exception
 * returns through the SIGFPE handler as a trapped result. The jump buffer and the captured MXCSR
 * are globals, so these runs must not overlap. The x87 path needs no handler and takes its
 * registers from an fnsave image. The quad functions rely on the C floating-point environment for
 * rounding and flags.
 */
#include "tests/fpu_softfloat/host_fpu.h"

#include <fenv.h>
#include <ucontext.h>
#include <array>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <utility>

namespace kv_host {
namespace {

// Landing point for on_sigfpe. run_sse must fill it with sigsetjmp before the instruction under
// test can fault.
sigjmp_buf g_trap_jump;
volatile u32 g_trap_mxcsr;

// Reads MXCSR from the interrupted context, because the stmxcsr that follows the faulting
// instruction never gets to run. It leaves by siglongjmp since a plain return would resume at the
// same instruction and fault again.
void on_sigfpe(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  g_trap_mxcsr = uc->uc_mcontext.fpregs->mxcsr;
  siglongjmp(g_trap_jump, 1);
}

void install_trap_handler() {
  static bool installed = false;
  if (installed) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_sigfpe;
  // SA_SIGINFO selects the three-argument handler, which needs the context pointer. SA_NODEFER
  // leaves SIGFPE unblocked while the handler runs.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGFPE, &sa, nullptr);
  installed = true;
}

inline void reset_mxcsr() {
  // 0x1F80 sets bits 7 to 12, the six exception masks, and leaves the flags clear and rounding at
  // nearest.
  u32 def = 0x1F80;
  asm volatile("ldmxcsr %0" : : "m"(def));
}

// Reinterprets the low bytes of v as T. For a float these are the low 32 bits on this
// little-endian target, and the upper half is ignored.
template <class T>
T from_bits(u64 v) {
  T t;
  std::memcpy(&t, &v, sizeof t);
  return t;
}
// Starting from zero keeps the upper half clear for a float, so 1.0f yields exactly 0x3F800000.
template <class T>
u64 to_bits(T t) {
  u64 v = 0;
  std::memcpy(&v, &t, sizeof t);
  return v;
}

// Kept out of line so that no local of the instruction's frame lives across the jump.
template <class Body>
[[gnu::noinline]] void run_body(Body& body, sse_result& res) {
  body(res);
}

// Calls body between arming the jump buffer and restoring MXCSR. sigsetjmp returns 0 on the first
// pass and 1 when on_sigfpe jumps back, so the if branch is the trap path. The second argument 1
// saves the signal mask as well, and siglongjmp restores it.
template <class Body>
sse_result run_sse(Body body) {
  install_trap_handler();
  sse_result res{};
  if (sigsetjmp(g_trap_jump, 1)) {
    // The fault happens inside the asm, before the body stores a result, so value is still the 0
    // set by the initialiser.
    res.trapped = true;
    res.mxcsr = g_trap_mxcsr;
    reset_mxcsr();
    return res;
  }
  run_body(body, res);
  // mx may have unmasked exceptions or changed the rounding mode. Without this, ordinary float
  // code after the call would run under those settings.
  reset_mxcsr();
  return res;
}

// dst = dst OP src
#define KV_SSE_BINARY(insn, T)                                         \
  run_sse([&](sse_result& r) {                                         \
    T x = from_bits<T>(a), y = from_bits<T>(b);                        \
    u32 out;                                                           \
    asm volatile("ldmxcsr %[m]\n\t" insn " %[y], %[x]\n\tstmxcsr %[o]" \
                 : [x] "+x"(x), [o] "=m"(out)                          \
                 : [m] "m"(mx), [y] "x"(y));                           \
    r.value = to_bits(x);                                              \
    r.mxcsr = out;                                                     \
  })

// Like the other macros here, it captures a and mx by name from the calling function. y is zeroed
// and passed as read-write because these scalar instructions can leave the upper part of the
// destination register unchanged, which makes the old contents an input.
#define KV_SSE_UNARY(insn, Tin, Tout)                       \
  run_sse([&](sse_result& r) {                              \
    Tin x = from_bits<Tin>(a);                              \
    Tout y{};                                               \
    u32 out;                                                \
    asm volatile("ldmxcsr %[m]\n\t" insn "\n\tstmxcsr %[o]" \
                 : [y] "+x"(y), [o] "=m"(out)               \
                 : [m] "m"(mx), [x] "x"(x));                \
    r.value = to_bits(y);                                   \
    r.mxcsr = out;                                          \
  })

// Tint is unsigned so that widening to u64 zero-extends: a 32-bit result of -1 is reported as
// 0xFFFFFFFF, not as 64 set bits.
#define KV_SSE_TO_INT(insn, Tin, Tint)                      \
  run_sse([&](sse_result& r) {                              \
    Tin x = from_bits<Tin>(a);                              \
    Tint i;                                                 \
    u32 out;                                                \
    asm volatile("ldmxcsr %[m]\n\t" insn "\n\tstmxcsr %[o]" \
                 : [i] "=r"(i), [o] "=m"(out)               \
                 : [m] "m"(mx), [x] "x"(x));                \
    r.value = (u64)i;                                       \
    r.mxcsr = out;                                          \
  })

// The cast to Tint drops the upper half of a for 32-bit sources, while the instruction itself
// treats the register as signed, so 0xFFFFFFFF converts to -1.0.
#define KV_SSE_FROM_INT(insn, Tint, Tout)                   \
  run_sse([&](sse_result& r) {                              \
    Tint i = (Tint)a;                                       \
    Tout y{};                                               \
    u32 out;                                                \
    asm volatile("ldmxcsr %[m]\n\t" insn "\n\tstmxcsr %[o]" \
                 : [y] "+x"(y), [o] "=m"(out)               \
                 : [m] "m"(mx), [i] "r"(i));                \
    r.value = to_bits(y);                                   \
    r.mxcsr = out;                                          \
  })

// stmxcsr does not touch EFLAGS, so the compare's flags survive until the asm outputs read them.
// PF must be tested first because an unordered result sets ZF, PF and CF together and would
// otherwise pass for equal. With a = 1.0 and b = 2.0 only CF is set, giving KV_REL_LESS.
#define KV_SSE_COMPARE(insn, T)                                                                          \
  run_sse([&](sse_result& r) {                                                                           \
    T x = from_bits<T>(a), y = from_bits<T>(b);                                                          \
    u32 out;                                                                                             \
    bool zf, pf, cf;                                                                                     \
    asm volatile("ldmxcsr %[m]\n\t" insn " %[y], %[x]\n\tstmxcsr %[o]"                                   \
                 : [o] "=m"(out), "=@ccz"(zf), "=@ccp"(pf), "=@ccc"(cf)                                  \
                 : [m] "m"(mx), [x] "x"(x), [y] "x"(y));                                                 \
    r.value = (u64)(s64)(pf ? KV_REL_UNORDERED : zf ? KV_REL_EQUAL : cf ? KV_REL_LESS : KV_REL_GREATER); \
    r.mxcsr = out;                                                                                       \
  })

// c = +-(a*b) +- c
#define KV_SSE_FMA(insn, T)                                                  \
  run_sse([&](sse_result& r) {                                               \
    T x = from_bits<T>(a), y = from_bits<T>(b), z = from_bits<T>(c);         \
    u32 out;                                                                 \
    asm volatile("ldmxcsr %[m]\n\t" insn " %[y], %[x], %[z]\n\tstmxcsr %[o]" \
                 : [z] "+x"(z), [o] "=m"(out)                                \
                 : [m] "m"(mx), [x] "x"(x), [y] "x"(y));                     \
    r.value = to_bits(z);                                                    \
    r.mxcsr = out;                                                           \
  })

// The predicate is encoded in the instruction as an immediate, so it has to be a template
// argument; host_cmp_ss picks the instantiation at run time.
template <int imm>
sse_result cmp_ss(u32 a, u32 b, u32 mx) {
  return run_sse([&](sse_result& r) {
    float x = from_bits<float>(a), y = from_bits<float>(b), z;
    u32 out;
    asm volatile("ldmxcsr %[m]\n\tvcmpss %[i], %[y], %[x], %[z]\n\tstmxcsr %[o]"
                 : [z] "=x"(z), [o] "=m"(out)
                 : [m] "m"(mx), [x] "x"(x), [y] "x"(y), [i] "i"(imm));
    // The compare writes an all-ones or all-zero mask, which is reduced here to 1 or 0.
    r.value = to_bits(z) ? 1 : 0;
    r.mxcsr = out;
  });
}

template <int imm>
sse_result cmp_sd(u64 a, u64 b, u32 mx) {
  return run_sse([&](sse_result& r) {
    double x = from_bits<double>(a), y = from_bits<double>(b), z;
    u32 out;
    asm volatile("ldmxcsr %[m]\n\tvcmpsd %[i], %[y], %[x], %[z]\n\tstmxcsr %[o]"
                 : [z] "=x"(z), [o] "=m"(out)
                 : [m] "m"(mx), [x] "x"(x), [y] "x"(y), [i] "i"(imm));
    r.value = to_bits(z) ? 1 : 0;
    r.mxcsr = out;
  });
}

// Expands the index sequence into a table whose entry n points to cmp_ss<n>, turning a runtime
// predicate into an array lookup.
template <size_t... I>
constexpr auto make_cmp_ss(std::index_sequence<I...>) {
  return std::array<sse_result (*)(u32, u32, u32), sizeof...(I)>{&cmp_ss<(int)I>...};
}
template <size_t... I>
constexpr auto make_cmp_sd(std::index_sequence<I...>) {
  return std::array<sse_result (*)(u64, u64, u32), sizeof...(I)>{&cmp_sd<(int)I>...};
}

}  // namespace

sse_result host_sse(sse_op op, u64 a, u64 b, u64 c, u32 mx) {
  switch (op) {
    // AT&T operand order makes a the destination, so the non-commutative forms compute a - b and a
    // / b.
    case sse_op::add_ss: return KV_SSE_BINARY("addss", float);
    case sse_op::sub_ss: return KV_SSE_BINARY("subss", float);
    case sse_op::mul_ss: return KV_SSE_BINARY("mulss", float);
    case sse_op::div_ss: return KV_SSE_BINARY("divss", float);
    // Operand order matters for min and max too: the instruction returns its source, here b, when
    // either input is a NaN or both are zeros.
    case sse_op::min_ss: return KV_SSE_BINARY("minss", float);
    case sse_op::max_ss: return KV_SSE_BINARY("maxss", float);
    case sse_op::sqrt_ss: return KV_SSE_UNARY("sqrtss %[x], %[y]", float, float);
    case sse_op::add_sd: return KV_SSE_BINARY("addsd", double);
    case sse_op::sub_sd: return KV_SSE_BINARY("subsd", double);
    case sse_op::mul_sd: return KV_SSE_BINARY("mulsd", double);
    case sse_op::div_sd: return KV_SSE_BINARY("divsd", double);
    case sse_op::min_sd: return KV_SSE_BINARY("minsd", double);
    case sse_op::max_sd: return KV_SSE_BINARY("maxsd", double);
    case sse_op::sqrt_sd: return KV_SSE_UNARY("sqrtsd %[x], %[y]", double, double);
    case sse_op::comi_ss: return KV_SSE_COMPARE("comiss", float);
    case sse_op::ucomi_ss: return KV_SSE_COMPARE("ucomiss", float);
    case sse_op::comi_sd: return KV_SSE_COMPARE("comisd", double);
    case sse_op::ucomi_sd: return KV_SSE_COMPARE("ucomisd", double);
    case sse_op::cvt_ss2sd: return KV_SSE_UNARY("cvtss2sd %[x], %[y]", float, double);
    case sse_op::cvt_sd2ss: return KV_SSE_UNARY("cvtsd2ss %[x], %[y]", double, float);
    // The k and q modifiers print the 32-bit or 64-bit register name, which selects the operand
    // size. The cvt forms round as MXCSR says and the cvtt forms truncate: 2.7 becomes 3 under
    // round-to-nearest but 2 when truncated.
    case sse_op::cvt_ss2si32: return KV_SSE_TO_INT("cvtss2si %[x], %k[i]", float, u32);
    case sse_op::cvt_ss2si64: return KV_SSE_TO_INT("cvtss2si %[x], %q[i]", float, u64);
    case sse_op::cvtt_ss2si32: return KV_SSE_TO_INT("cvttss2si %[x], %k[i]", float, u32);
    case sse_op::cvtt_ss2si64: return KV_SSE_TO_INT("cvttss2si %[x], %q[i]", float, u64);
    case sse_op::cvt_sd2si32: return KV_SSE_TO_INT("cvtsd2si %[x], %k[i]", double, u32);
    case sse_op::cvt_sd2si64: return KV_SSE_TO_INT("cvtsd2si %[x], %q[i]", double, u64);
    case sse_op::cvtt_sd2si32: return KV_SSE_TO_INT("cvttsd2si %[x], %k[i]", double, u32);
    case sse_op::cvtt_sd2si64: return KV_SSE_TO_INT("cvttsd2si %[x], %q[i]", double, u64);
    case sse_op::cvt_si32_2ss: return KV_SSE_FROM_INT("cvtsi2ssl %k[i], %[y]", u32, float);
    case sse_op::cvt_si64_2ss: return KV_SSE_FROM_INT("cvtsi2ssq %q[i], %[y]", u64, float);
    case sse_op::cvt_si32_2sd: return KV_SSE_FROM_INT("cvtsi2sdl %k[i], %[y]", u32, double);
    case sse_op::cvt_si64_2sd: return KV_SSE_FROM_INT("cvtsi2sdq %q[i], %[y]", u64, double);
    // Immediate 4 tells the instruction to take the rounding mode from MXCSR and leaves inexact
    // reporting on, so mx controls both. vcvtps2ph below uses the same selection for its rounding.
    case sse_op::round_ss: return KV_SSE_UNARY("roundss $4, %[x], %[y]", float, float);
    case sse_op::round_sd: return KV_SSE_UNARY("roundsd $4, %[x], %[y]", double, double);
    case sse_op::cvt_ph2ps: return KV_SSE_UNARY("vcvtph2ps %[x], %[y]", float, float);
    case sse_op::cvt_ps2ph: return KV_SSE_UNARY("vcvtps2ph $4, %[x], %[y]", float, float);
    // The 231 forms use the third operand as both addend and destination. For a = 2, b = 3, c = 1
    // the four variants give 7, 5, -5 and -7 in the order listed.
    case sse_op::fmadd_ss: return KV_SSE_FMA("vfmadd231ss", float);
    case sse_op::fmsub_ss: return KV_SSE_FMA("vfmsub231ss", float);
    case sse_op::fnmadd_ss: return KV_SSE_FMA("vfnmadd231ss", float);
    case sse_op::fnmsub_ss: return KV_SSE_FMA("vfnmsub231ss", float);
    case sse_op::fmadd_sd: return KV_SSE_FMA("vfmadd231sd", double);
    case sse_op::fmsub_sd: return KV_SSE_FMA("vfmsub231sd", double);
    case sse_op::fnmadd_sd: return KV_SSE_FMA("vfnmadd231sd", double);
    case sse_op::fnmsub_sd: return KV_SSE_FMA("vfnmsub231sd", double);
  }
  // Reached only for an op value without a case; the result is all zero and not marked as trapped.
  return {};
}

sse_result host_cmp_ss(int imm, u32 a, u32 b, u32 mx) {
  static constexpr auto table = make_cmp_ss(std::make_index_sequence<32>());
  // Masking keeps the index within the 32 entries; an imm of 33 selects predicate 1.
  return table[imm & 31](a, b, mx);
}

sse_result host_cmp_sd(int imm, u64 a, u64 b, u32 mx) {
  static constexpr auto table = make_cmp_sd(std::make_index_sequence<32>());
  return table[imm & 31](a, b, mx);
}

namespace {

// Size of the 32-bit fnsave layout: a 28-byte environment followed by eight 10-byte registers.
struct save_image {
  u8 bytes[108];
};

// Registers are saved in stack order, so i counts from the top: for i = 1 the fraction starts at
// byte 38 and the sign and exponent at byte 46.
extended80_t image_reg(const save_image& img, int i) {
  extended80_t r;
  std::memcpy(&r.fraction, img.bytes + 28 + 10 * i, 8);
  std::memcpy(&r.exp, img.bytes + 28 + 10 * i + 8, 2);
  return r;
}

// Packed to 10 bytes, with the fraction first, to match the memory operand that fldt reads.
struct tword {
  u64 fraction;
  u16 exp;
} __attribute__((packed));

}  // namespace

// fninit comes first because it would overwrite the control word set by fldcw. b is pushed before
// a, leaving a in st(0) and b in st(1). The status word is read before fnsave, which reinitialises
// the FPU and so also clears away whatever the body left on the stack. Both are no-wait forms, so
// an exception unmasked by cw shows up in sw instead of raising SIGFPE.
#define KV_X87(body)                                                      \
  asm volatile("fninit\n\tfldcw %[cw]\n\tfldt %[b]\n\tfldt %[a]\n\t" body \
               "\n\tfnstsw %[sw]\n\tfnsave %[img]"                        \
               : [sw] "=m"(sw), [img] "=m"(img), [mem] "+m"(mem)          \
               : [cw] "m"(cw), [a] "m"(ta), [b] "m"(tb))

x87_result host_x87(x87_op op, extended80_t a, extended80_t b, u64 mem_in, u16 cw) {
  tword ta{a.fraction, a.exp}, tb{b.fraction, b.exp};
  u16 sw = 0;
  save_image img;
  u64 mem = mem_in;
  switch (op) {
    case x87_op::add: KV_X87("fadd %%st(1), %%st"); break;
    case x87_op::sub: KV_X87("fsub %%st(1), %%st"); break;
    case x87_op::mul: KV_X87("fmul %%st(1), %%st"); break;
    case x87_op::div: KV_X87("fdiv %%st(1), %%st"); break;
    case x87_op::sqrt: KV_X87("fsqrt"); break;
    // Multiplies a by two to the power of b truncated to an integer: a = 3 and b = 2.5 give 12.
    case x87_op::scale: KV_X87("fscale"); break;
    // Replaces a with its exponent and then pushes the significand, so a = 12 returns st0 = 1.5
    // and st1 = 3, and b is no longer among the returned registers.
    case x87_op::xtract: KV_X87("fxtract"); break;
    case x87_op::rndint: KV_X87("frndint"); break;
    case x87_op::com: KV_X87("fcom %%st(1)"); break;
    case x87_op::ucom: KV_X87("fucom %%st(1)"); break;
    // Loads push, so st0 is the converted memory value and st1 is a.
    case x87_op::ld_m32: KV_X87("flds %[mem]"); break;
    case x87_op::ld_m64: KV_X87("fldl %[mem]"); break;
    case x87_op::add_m32: KV_X87("fadds %[mem]"); break;
    case x87_op::mul_m64: KV_X87("fmull %[mem]"); break;
    case x87_op::st_m32: KV_X87("fsts %[mem]"); break;
    case x87_op::st_m64: KV_X87("fstl %[mem]"); break;
    // Narrow stores change only the low bytes of mem, which is a read-write operand, so the rest
    // of mem_in shows through: storing 5 over 0x1111111111111111 returns 0x1111111111110005.
    case x87_op::ist_m16: KV_X87("fists %[mem]"); break;
    case x87_op::ist_m32: KV_X87("fistl %[mem]"); break;
    // The 64-bit integer store exists only in a popping form, and fisttp always pops as well.
    // After a completed store the returned st0 is therefore b.
    case x87_op::ist_m64: KV_X87("fistpll %[mem]"); break;
    case x87_op::istt_m16: KV_X87("fisttps %[mem]"); break;
    case x87_op::istt_m32: KV_X87("fisttpl %[mem]"); break;
    case x87_op::istt_m64: KV_X87("fisttpll %[mem]"); break;
  }
  x87_result r;
  r.st0 = image_reg(img, 0);
  r.st1 = image_reg(img, 1);
  r.mem = mem;
  r.sw = sw;
  return r;
}

namespace {

// Translates the C library's exception bits into KV_FPE_ bits. Only these five conditions are
// reported; a denormal operand is not.
u32 host_fe_flags() {
  int e = fetestexcept(FE_ALL_EXCEPT);
  u32 f = 0;
  if (e & FE_INVALID) f |= KV_FPE_INVALID;
  if (e & FE_DIVBYZERO) f |= KV_FPE_DIVZERO;
  if (e & FE_OVERFLOW) f |= KV_FPE_OVERFLOW;
  if (e & FE_UNDERFLOW) f |= KV_FPE_UNDERFLOW;
  if (e & FE_INEXACT) f |= KV_FPE_INEXACT;
  return f;
}

// Indexed by the two-bit rounding field as x87 and MXCSR encode it: 0 nearest, 1 down, 2 up, 3
// toward zero.
const int kFeRounding[4] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};

}  // namespace

namespace {

__float128 quad_from(quad128_t q) {
  __float128 f;
  std::memcpy(&f, &q, sizeof f);
  return f;
}
quad128_t quad_to(__float128 f) {
  quad128_t q;
  std::memcpy(&q, &f, sizeof q);
  return q;
}

}  // namespace

quad128_t host_quad(quad_op op, quad128_t a, quad128_t b, u32& flags) {
  // volatile stops the compiler from folding the arithmetic at compile time or reading the
  // operands before the flags are cleared, either of which would lose exceptions.
  volatile __float128 x = quad_from(a), y = quad_from(b);
  fesetround(FE_TONEAREST);
  feclearexcept(FE_ALL_EXCEPT);
  __float128 z = 0;
  switch (op) {
    case quad_op::add: z = x + y; break;
    case quad_op::sub: z = x - y; break;
    case quad_op::mul: z = x * y; break;
    case quad_op::div: z = x / y; break;
  }
  flags = host_fe_flags();
  return quad_to(z);
}

quad128_t host_extended_to_quad(extended80_t a, u32& flags) {
  long double l;
  // Only 10 bytes of a long double carry the value; the padding is cleared so that no
  // indeterminate bytes remain.
  std::memset(&l, 0, sizeof l);
  std::memcpy(&l, &a.fraction, 8);
  std::memcpy(reinterpret_cast<char*>(&l) + 8, &a.exp, 2);
  volatile long double v = l;
  fesetround(FE_TONEAREST);
  feclearexcept(FE_ALL_EXCEPT);
  // Quad has the same exponent width and a longer significand (113 bits against 64), so ordinary
  // values widen without rounding.
  __float128 z = (__float128)v;
  flags = host_fe_flags();
  return quad_to(z);
}

// Narrowing can discard significand bits, so the result depends on the rounding argument, of which
// only the low two bits count. The mode must be set before the conversion and put back to nearest
// afterwards, or later floating-point code would inherit it.
extended80_t host_quad_to_extended(quad128_t a, u32 rounding, u32& flags) {
  volatile __float128 x = quad_from(a);
  fesetround(kFeRounding[rounding & 3]);
  feclearexcept(FE_ALL_EXCEPT);
  long double l = (long double)x;
  flags = host_fe_flags();
  fesetround(FE_TONEAREST);
  extended80_t r;
  std::memcpy(&r.fraction, &l, 8);
  std::memcpy(&r.exp, reinterpret_cast<char*>(&l) + 8, 2);
  return r;
}

}  // namespace kv_host
