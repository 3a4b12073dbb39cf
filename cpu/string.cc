// The memory string instructions MOVS, CMPS, SCAS, STOS and LODS.
//
// Each handler picks the iteration body of its address size and hands it to a REP driver
// (cpu/exec_loop.cc), which decides how often it runs. A body moves or compares one
// element and makes all its memory accesses before it changes a register, so a fault
// leaves the registers at the element that faulted and the restarted instruction goes
// on from there. The source segment is the record's (DS unless overridden); the
// destination is always ES.
//
// In kelvo MOVSB, MOVSD and STOSB with a 32-bit address size first try a fast step that
// moves the rest of a page through host pointers; it never faults, and whatever it cannot
// prove safe is left to the element path (the README's speed section has what that
// gains on a guest's block copies and fills).
#include <cstring>

#include "cpu/string_ops.h"

using namespace kv_string;

namespace {

typedef kv_processor_c::rep_body_fn body_fn;

template <typename T>
constexpr unsigned width() {
  return 8 * sizeof(T);
}

template <typename T>
inline T accumulator(const kv_processor_c* cpu) {
  return T(cpu->gen_reg[KV_EAX]);
}

#if KV_HANDLER_CHAINING

// The fast steps answer the number of elements moved, 0 to take the element path. A
// destination page that holds decoded code takes the element path too: the write notice
// has just ended the trace, and the instruction must see its own bytes change element by
// element, as kelvodbg does (a copy over the REP MOVS itself stops where it overwrote it).
template <unsigned S>
u32 fast_rep_movs(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  u32 src_lin = 0, dst_lin = 0;  // set where the fit is not 0
  u32 n = fast_fit(cpu, i->seg, cpu->get_reg32(KV_ESI), S, KV_SEG_READ_FAST, &src_lin);
  if (!n) return 0;
  u32 dst_fit = fast_fit(cpu, KV_SEG_REG_ES, cpu->get_reg32(KV_EDI), S, KV_SEG_WRITE_FAST, &dst_lin);
  if (dst_fit < n) n = dst_fit;
  u32 budget = fast_budget(cpu);
  if (budget < n) n = budget;
  if (cpu->get_reg32(KV_ECX) < n) n = cpu->get_reg32(KV_ECX);
  if (!n) return 0;
  const u8* src = cpu->host_ptr_for_read(src_lin, cpu->user_privilege);
  if (!src) return 0;
  u8* dst = cpu->host_ptr_for_write(dst_lin, cpu->user_privilege);
  if (!dst || cpu->async_event) return 0;
  const bool down = cpu->EFLAGS & KV_EFLAGS_DF;
  const size_t bytes = size_t(n) * S;
  // Runs that do not overlap move as one block; overlapping ones element by element in
  // the direction of DF, as the element path would (a MOVSB onto the next byte repeats
  // the first one).
  const u8* s_lo = down ? src - (bytes - S) : src;
  u8* d_lo = down ? dst - (bytes - S) : dst;
  if (s_lo + bytes <= d_lo || d_lo + bytes <= s_lo) {
    std::memcpy(d_lo, s_lo, bytes);
  } else {
    const ptrdiff_t step = down ? -ptrdiff_t(S) : ptrdiff_t(S);
    for (u32 k = 0; k < n; k++, src += step, dst += step) std::memmove(dst, src, S);
  }
  return n;
}

u32 fast_rep_movsb(kv_processor_c* cpu, const kv_decoded_insn_t* i) { return fast_rep_movs<1>(cpu, i); }
u32 fast_rep_movsd(kv_processor_c* cpu, const kv_decoded_insn_t* i) { return fast_rep_movs<4>(cpu, i); }

u32 fast_rep_stosb(kv_processor_c* cpu, const kv_decoded_insn_t*) {
  u32 dst_lin = 0;  // set where the fit is not 0
  u32 n = fast_fit(cpu, KV_SEG_REG_ES, cpu->get_reg32(KV_EDI), 1, KV_SEG_WRITE_FAST, &dst_lin);
  u32 budget = fast_budget(cpu);
  if (budget < n) n = budget;
  if (cpu->get_reg32(KV_ECX) < n) n = cpu->get_reg32(KV_ECX);
  if (!n) return 0;
  u8* dst = cpu->host_ptr_for_write(dst_lin, cpu->user_privilege);
  if (!dst || cpu->async_event) return 0;
  std::memset((cpu->EFLAGS & KV_EFLAGS_DF) ? dst - (n - 1) : dst, u8(cpu->gen_reg[KV_EAX]), n);
  return n;
}

typedef u32 (*fast_fn)(kv_processor_c* cpu, const kv_decoded_insn_t* i);

// A fast step under REP with no event pending; true when it moved the elements of this
// iteration (and the index registers, ECX and the clock are brought along).
template <fast_fn F, bool HAS_SOURCE, unsigned S>
inline bool try_fast(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  if (!(i->rep_prefix() & 2) || cpu->async_event) return false;
  u32 n = F(cpu, i);
  if (!n) return false;
  fast_finish(cpu, n);
  if (HAS_SOURCE) advance<32>(cpu, KV_ESI, S, n);
  advance<32>(cpu, KV_EDI, S, n);
  return true;
}

#endif

// The bodies, one element each. A fast step exists only for the 32-bit MOVSB, MOVSD and
// STOSB bodies of kelvo.
template <typename T, unsigned A>
const kv_decoded_insn_t* movs_iter(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
#if KV_HANDLER_CHAINING
  if constexpr (A == 32 && sizeof(T) == 1) {
    if (try_fast<fast_rep_movsb, true, 1>(cpu, i)) return nullptr;
  } else if constexpr (A == 32 && sizeof(T) == 4) {
    if (try_fast<fast_rep_movsd, true, 4>(cpu, i)) return nullptr;
  }
#endif
  T v = kv_mem_read<T>(cpu, i->seg, index<A>(cpu, KV_ESI));
  kv_mem_write<T>(cpu, KV_SEG_REG_ES, index<A>(cpu, KV_EDI), v);
  advance<A>(cpu, KV_ESI, sizeof(T));
  advance<A>(cpu, KV_EDI, sizeof(T));
  return nullptr;
}

template <typename T, unsigned A>
const kv_decoded_insn_t* stos_iter(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
#if KV_HANDLER_CHAINING
  if constexpr (A == 32 && sizeof(T) == 1) {
    if (try_fast<fast_rep_stosb, false, 1>(cpu, i)) return nullptr;
  }
#endif
  kv_mem_write<T>(cpu, KV_SEG_REG_ES, index<A>(cpu, KV_EDI), accumulator<T>(cpu));
  advance<A>(cpu, KV_EDI, sizeof(T));
  return nullptr;
}

template <typename T, unsigned A>
const kv_decoded_insn_t* lods_iter(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  T v = kv_mem_read<T>(cpu, i->seg, index<A>(cpu, KV_ESI));
  set_accumulator<T>(cpu, v);
  advance<A>(cpu, KV_ESI, sizeof(T));
  return nullptr;
}

// CMPS subtracts the ES:rDI element from the source element; only the flags keep it.
template <typename T, unsigned A>
const kv_decoded_insn_t* cmps_iter(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  T a = kv_mem_read<T>(cpu, i->seg, index<A>(cpu, KV_ESI));
  T b = kv_mem_read<T>(cpu, KV_SEG_REG_ES, index<A>(cpu, KV_EDI));
  cpu->set_flags_sub<width<T>()>(a, b, u64(T(a - b)));
  advance<A>(cpu, KV_ESI, sizeof(T));
  advance<A>(cpu, KV_EDI, sizeof(T));
  return nullptr;
}

template <typename T, unsigned A>
const kv_decoded_insn_t* scas_iter(kv_processor_c* cpu, const kv_decoded_insn_t*) {
  T a = accumulator<T>(cpu);
  T b = kv_mem_read<T>(cpu, KV_SEG_REG_ES, index<A>(cpu, KV_EDI));
  cpu->set_flags_sub<width<T>()>(a, b, u64(T(a - b)));
  advance<A>(cpu, KV_EDI, sizeof(T));
  return nullptr;
}

// A handler: the body of the record's address size through the row's driver; after a
// 32-bit run the upper halves of the registers the instruction steps are cleared.
enum : unsigned { USES_SI = 1, USES_DI = 2 };

template <body_fn B16, body_fn B32, body_fn B64, bool ZF, unsigned REGS>
inline void run_string(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  auto drive = [&](body_fn body) {
    if (ZF)
      cpu->run_rep_iterations_zf(body, i);
    else
      cpu->run_rep_iterations(body, i);
  };
#if KV_SUPPORT_X86_64
  if (i->as64L()) {
    drive(B64);
    return;
  }
#else
  (void)B64;
#endif
  if (i->as32L()) {
    drive(B32);
    if (REGS & USES_SI) clear_upper(cpu, KV_ESI);
    if (REGS & USES_DI) clear_upper(cpu, KV_EDI);
    return;
  }
  if constexpr (B16 != nullptr) drive(B16);
}

}  // namespace

// The bodies under their own names: MOVSB_iter16, MOVSB_iter32, MOVSB_iter64 and so on.
#if KV_SUPPORT_X86_64
#define KV_STRING_BODY64(OP, T, NAME) constexpr body_fn NAME##_iter64 = &OP##_iter<T, 64>;
#else
#define KV_STRING_BODY64(OP, T, NAME) constexpr body_fn NAME##_iter64 = nullptr;
#endif
#define KV_STRING_BODIES(OP, T, NAME)                  \
  constexpr body_fn NAME##_iter16 = &OP##_iter<T, 16>; \
  constexpr body_fn NAME##_iter32 = &OP##_iter<T, 32>; \
  KV_STRING_BODY64(OP, T, NAME)

#define KV_STRING_HANDLER(HANDLER, NAME, ZF, REGS)                             \
  KV_HANDLER(HANDLER) {                                                        \
    run_string<NAME##_iter16, NAME##_iter32, NAME##_iter64, ZF, REGS>(cpu, i); \
    return KV_NEXT_INSTR(i);                                                   \
  }

namespace {
KV_STRING_BODIES(movs, u8, MOVSB)
KV_STRING_BODIES(movs, u16, MOVSW)
KV_STRING_BODIES(movs, u32, MOVSD)
KV_STRING_BODIES(cmps, u8, CMPSB)
KV_STRING_BODIES(cmps, u16, CMPSW)
KV_STRING_BODIES(cmps, u32, CMPSD)
KV_STRING_BODIES(scas, u8, SCASB)
KV_STRING_BODIES(scas, u16, SCASW)
KV_STRING_BODIES(scas, u32, SCASD)
KV_STRING_BODIES(stos, u8, STOSB)
KV_STRING_BODIES(stos, u16, STOSW)
KV_STRING_BODIES(stos, u32, STOSD)
KV_STRING_BODIES(lods, u8, LODSB)
KV_STRING_BODIES(lods, u16, LODSW)
KV_STRING_BODIES(lods, u32, LODSD)
}  // namespace

KV_STRING_HANDLER(REP_MOVSB_XbYb, MOVSB, false, USES_SI | USES_DI)
KV_STRING_HANDLER(REP_MOVSW_XwYw, MOVSW, false, USES_SI | USES_DI)
KV_STRING_HANDLER(REP_MOVSD_XdYd, MOVSD, false, USES_SI | USES_DI)
KV_STRING_HANDLER(REP_CMPSB_XbYb, CMPSB, true, USES_SI | USES_DI)
KV_STRING_HANDLER(REP_CMPSW_XwYw, CMPSW, true, USES_SI | USES_DI)
KV_STRING_HANDLER(REP_CMPSD_XdYd, CMPSD, true, USES_SI | USES_DI)
KV_STRING_HANDLER(REP_SCASB_ALXb, SCASB, true, USES_DI)
KV_STRING_HANDLER(REP_SCASW_AXXw, SCASW, true, USES_DI)
KV_STRING_HANDLER(REP_SCASD_EAXXd, SCASD, true, USES_DI)
KV_STRING_HANDLER(REP_STOSB_YbAL, STOSB, false, USES_DI)
KV_STRING_HANDLER(REP_STOSW_YwAX, STOSW, false, USES_DI)
KV_STRING_HANDLER(REP_STOSD_YdEAX, STOSD, false, USES_DI)
KV_STRING_HANDLER(REP_LODSB_ALXb, LODSB, false, USES_SI)
KV_STRING_HANDLER(REP_LODSW_AXXw, LODSW, false, USES_SI)
KV_STRING_HANDLER(REP_LODSD_EAXXd, LODSD, false, USES_SI)

#if KV_SUPPORT_X86_64
// The qword bodies exist only in 64-bit mode, where there is no 16-bit address size.
#define KV_STRING_BODIES_Q(OP, NAME)                     \
  constexpr body_fn NAME##_iter16 = nullptr;             \
  constexpr body_fn NAME##_iter32 = &OP##_iter<u64, 32>; \
  constexpr body_fn NAME##_iter64 = &OP##_iter<u64, 64>;
namespace {
KV_STRING_BODIES_Q(movs, MOVSQ)
KV_STRING_BODIES_Q(cmps, CMPSQ)
KV_STRING_BODIES_Q(scas, SCASQ)
KV_STRING_BODIES_Q(stos, STOSQ)
KV_STRING_BODIES_Q(lods, LODSQ)
}  // namespace

KV_STRING_HANDLER(REP_MOVSQ_XqYq, MOVSQ, false, USES_SI | USES_DI)
KV_STRING_HANDLER(REP_CMPSQ_XqYq, CMPSQ, true, USES_SI | USES_DI)
KV_STRING_HANDLER(REP_SCASQ_RAXXq, SCASQ, true, USES_DI)
KV_STRING_HANDLER(REP_STOSQ_YqRAX, STOSQ, false, USES_DI)
KV_STRING_HANDLER(REP_LODSQ_RAXXq, LODSQ, false, USES_SI)
#endif
