// IN, OUT, INS and OUTS, and allow_io, the check each of them makes before it touches a
// port: outside real mode, with CPL above IOPL or in virtual-8086 mode, the I/O
// permission bitmap of the 32-bit TSS decides; in kelvodbg an allowed access then meets
// the I/O breakpoints.
//
// INS and OUTS repeat through the REP driver (cpu/exec_loop.cc) like the memory string
// instructions; in kelvo their 32-bit word bodies first try a fast step that moves the
// rest of a page through a host pointer, one port access per word.
#include "cpu/string_ops.h"

using namespace kv_string;

bool kv_processor_c::allow_io(const kv_decoded_insn_t* i, u16 port, unsigned len) {
  if ((CR0 & KV_CR0_PE) && ((EFLAGS & KV_EFLAGS_VM) || cpl() > ((EFLAGS >> 12) & 3))) {
    const seg_descriptor_t& tr = TR.cache;
    if (!tr.valid || (tr.type != 9 && tr.type != 11)) {
      log.log_error("allow_io(): TR doesn't point to a valid 32bit TSS, TR.TYPE=%u", unsigned(tr.type));
      return false;
    }
    const u32 limit = tr.u.segment.limit_scaled;
    if (limit < 103) {
      log.log_error("allow_io(): TR.limit < 103");
      return false;
    }
    const u64 base = tr.u.segment.base;
    const u32 io_base = system_read_word(base + 102);
    // The two bitmap bytes read next must both lie within the limit.
    if (io_base + port / 8u >= limit) {
      KV_LOG_DEBUG(&log,
                   "allow_io(): IO port %x (len %d) outside TSS IO permission map (base=%x, limit=%x) #GP(0)",
                   unsigned(port), int(len), io_base, limit);
      return false;
    }
    const u32 bits = system_read_word(base + io_base + port / 8u);
    if ((bits >> (port & 7)) & ((1u << len) - 1)) return false;
  }
#if KV_SUPPORT_VMX
  if (in_vmx_guest) vmexit_io(i, port, len);
#endif
  if (kv_build::debugger) check_io_breakpoints(port, len);
  return true;
}

namespace {

// The refusal: a debug line with the handler's name, then #GP(0) before any port or
// register is touched.
inline void check_io(kv_processor_c* cpu, const kv_decoded_insn_t* i, const char* name, u16 port,
                     unsigned len) {
  if (KV_LIKELY(cpu->allow_io(i, port, len))) return;
  KV_LOG_DEBUG(&cpu->log, "%s: I/O access not allowed !", name);
  cpu->exception(13, 0);
}

template <typename T>
inline u32 port_value(const kv_processor_c* cpu) {
  return u32(T(cpu->gen_reg[KV_EAX]));
}

}  // namespace

#define KV_IN(NAME, PORT, T)                                   \
  KV_HANDLER(NAME) {                                           \
    const u16 port = u16(PORT);                                \
    check_io(cpu, i, #NAME, port, sizeof(T));                  \
    set_accumulator<T>(cpu, T(io_port_read(port, sizeof(T)))); \
    return KV_NEXT_INSTR(i);                                   \
  }

#define KV_OUT(NAME, PORT, T)                           \
  KV_HANDLER(NAME) {                                    \
    const u16 port = u16(PORT);                         \
    check_io(cpu, i, #NAME, port, sizeof(T));           \
    io_port_write(port, port_value<T>(cpu), sizeof(T)); \
    return KV_NEXT_INSTR(i);                            \
  }

KV_IN(IN_ALIb, i->imm & 0xFF, u8)
KV_IN(IN_AXIb, i->imm & 0xFF, u16)
KV_IN(IN_EAXIb, i->imm & 0xFF, u32)
KV_IN(IN_ALDX, cpu->get_reg16(KV_EDX), u8)
KV_IN(IN_AXDX, cpu->get_reg16(KV_EDX), u16)
KV_IN(IN_EAXDX, cpu->get_reg16(KV_EDX), u32)
KV_OUT(OUT_IbAL, i->imm & 0xFF, u8)
KV_OUT(OUT_IbAX, i->imm & 0xFF, u16)
KV_OUT(OUT_IbEAX, i->imm & 0xFF, u32)
KV_OUT(OUT_DXAL, cpu->get_reg16(KV_EDX), u8)
KV_OUT(OUT_DXAX, cpu->get_reg16(KV_EDX), u16)
KV_OUT(OUT_DXEAX, cpu->get_reg16(KV_EDX), u32)

namespace {

typedef kv_processor_c::rep_body_fn body_fn;

#if KV_HANDLER_CHAINING

// The fast word step: the words left in the page (and in the segment) in the direction
// of DF, at most ECX and no more than the clock allows before the next timer event, one
// port access each; it stops early when a device raises an event. Answers the words
// moved (0: take the element path).
template <bool IN>
u32 fast_rep_port_words(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const unsigned seg = IN ? unsigned(KV_SEG_REG_ES) : unsigned(i->seg);
  u32 lin;
  u32 n = fast_fit(cpu, seg, cpu->get_reg32(IN ? KV_EDI : KV_ESI), 2,
                   IN ? KV_SEG_WRITE_FAST : KV_SEG_READ_FAST, &lin);
  if (!n || (lin & 1)) return 0;
  u32 budget = fast_budget(cpu);
  if (budget < n) n = budget;
  if (cpu->get_reg32(KV_ECX) < n) n = cpu->get_reg32(KV_ECX);
  if (!n) return 0;
  u8* p = IN ? cpu->host_ptr_for_write(lin, cpu->user_privilege)
             : cpu->host_ptr_for_read(lin, cpu->user_privilege);
  if (!p) return 0;
  const ptrdiff_t step = (cpu->EFLAGS & KV_EFLAGS_DF) ? -2 : 2;
  const u16 port = cpu->get_reg16(KV_EDX);
  u32 done = 0;
  while (done < n) {
    if (IN) {
      u16 v = u16(io_port_read(port, 2));
      std::memcpy(p, &v, 2);
    } else {
      u16 v;
      std::memcpy(&v, p, 2);
      io_port_write(port, v, 2);
    }
    p += step;
    done++;
    if (cpu->async_event) break;
  }
  return done;
}

template <bool IN>
inline bool try_fast_words(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  if (!(i->rep_prefix() & 2) || cpu->async_event) return false;
  u32 n = fast_rep_port_words<IN>(cpu, i);
  if (!n) return false;
  fast_finish(cpu, n);
  advance<32>(cpu, IN ? KV_EDI : KV_ESI, 2, n);
  return true;
}

#endif

// INS reads the destination for writing first, so a faulting element consumes no device
// data; the value then goes back where that read found it.
template <typename T, unsigned A>
const kv_decoded_insn_t* ins_iter(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
#if KV_HANDLER_CHAINING
  if constexpr (A == 32 && sizeof(T) == 2) {
    if (try_fast_words<true>(cpu, i)) return nullptr;
  }
#endif
  (void)kv_mem_read_rmw<T>(cpu, KV_SEG_REG_ES, index<A>(cpu, KV_EDI));
  T v = T(io_port_read(cpu->get_reg16(KV_EDX), sizeof(T)));
  cpu->rmw_writeback<T>(v);
  advance<A>(cpu, KV_EDI, sizeof(T));
  return nullptr;
}

template <typename T, unsigned A>
const kv_decoded_insn_t* outs_iter(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
#if KV_HANDLER_CHAINING
  if constexpr (A == 32 && sizeof(T) == 2) {
    if (try_fast_words<false>(cpu, i)) return nullptr;
  }
#endif
  T v = kv_mem_read<T>(cpu, i->seg, index<A>(cpu, KV_ESI));
  io_port_write(cpu->get_reg16(KV_EDX), v, sizeof(T));
  advance<A>(cpu, KV_ESI, sizeof(T));
  return nullptr;
}

// allow_io once per execution, then the body of the record's address size; after a
// 32-bit run the upper half of the index register is cleared.
template <typename T, bool IN>
inline void run_port_string(kv_processor_c* cpu, const kv_decoded_insn_t* i, const char* name) {
  check_io(cpu, i, name, cpu->get_reg16(KV_EDX), sizeof(T));
  const unsigned r = IN ? KV_EDI : KV_ESI;
  body_fn b16 = IN ? &ins_iter<T, 16> : &outs_iter<T, 16>;
  body_fn b32 = IN ? &ins_iter<T, 32> : &outs_iter<T, 32>;
#if KV_SUPPORT_X86_64
  if (i->as64L()) {
    cpu->run_rep_iterations(IN ? &ins_iter<T, 64> : &outs_iter<T, 64>, i);
    return;
  }
#endif
  if (i->as32L()) {
    cpu->run_rep_iterations(b32, i);
    clear_upper(cpu, r);
    return;
  }
  cpu->run_rep_iterations(b16, i);
}

}  // namespace

#define KV_PORT_STRING(HANDLER, NAME, T, IN) \
  KV_HANDLER(HANDLER) {                      \
    run_port_string<T, IN>(cpu, i, NAME);    \
    return KV_NEXT_INSTR(i);                 \
  }

KV_PORT_STRING(REP_INSB_YbDX, "INSB_YbDX", u8, true)
KV_PORT_STRING(REP_INSW_YwDX, "INSW_YwDX", u16, true)
KV_PORT_STRING(REP_INSD_YdDX, "INSD_YdDX", u32, true)
KV_PORT_STRING(REP_OUTSB_DXXb, "OUTSB_DXXb", u8, false)
KV_PORT_STRING(REP_OUTSW_DXXw, "OUTSW_DXXw", u16, false)
KV_PORT_STRING(REP_OUTSD_DXXd, "OUTSD_DXXd", u32, false)
