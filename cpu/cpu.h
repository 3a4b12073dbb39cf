// kv_processor_c: one emulated x86 processor.
//
// The object has no base class and no virtual operations: the CPU core and every
// instruction handler read and write its fields directly. The fields that every
// instruction touches (registers, lazy flags, RIP, the event word, the fetch and stack
// windows, the segment caches) come first, so that they share a few cache lines; the
// large trace cache is allocated on first use, outside the object.
//
// kelvo builds the same object for a 32-bit-only processor: eight 32-bit general
// registers and a 32-bit EIP, eight 128-bit vector registers, and none of the long-mode,
// VMX or debugger fields.
#pragma once

#include <csetjmp>

#include "cpu/apic.h"
#include "cpu/decoded_insn.h"
#include "cpu/ia_opcodes.h"
#include "cpu/msr.h"
#include "fpu/x87_state.h"
#include "framework/build_options.h"
#include "framework/logio.h"
#include "framework/types.h"
#include "memory/guest_memory.h"
#if KV_SUPPORT_VMX
#include "cpu/vmx.h"
#endif

struct kv_trace_cache_t;
struct kv_device_code_t;
struct kv_dbg_segment_t;
struct kv_dbg_table_reg_t;
struct kv_ept_result_t;
struct trace_entry_t;
class kv_cpuid_model_c;

// A general register slot and the width of RIP.
#if KV_SUPPORT_X86_64
typedef u64 kv_reg_t;
#else
typedef u32 kv_reg_t;
#endif

// The general registers: their slots in gen_reg[], which are the numbers the instruction
// encoding gives them. The 64-bit names are the same slots as the 32-bit ones; R8-R15
// exist only in kelvodbg.
enum : unsigned {
  KV_EAX = 0,
  KV_ECX = 1,
  KV_EDX = 2,
  KV_EBX = 3,
  KV_ESP = 4,
  KV_EBP = 5,
  KV_ESI = 6,
  KV_EDI = 7,
  KV_R8 = 8,
  KV_R9 = 9,
  KV_R10 = 10,
  KV_R11 = 11,
  KV_R12 = 12,
  KV_R13 = 13,
  KV_R14 = 14,
  KV_R15 = 15,
  KV_RAX = KV_EAX,
  KV_RCX = KV_ECX,
  KV_RDX = KV_EDX,
  KV_RBX = KV_EBX,
  KV_RSP = KV_ESP,
  KV_RBP = KV_EBP,
  KV_RSI = KV_ESI,
  KV_RDI = KV_EDI
};

// The byte registers as get_reg8 and set_reg8 number them: 4-7 are the high bytes of
// the first four registers unless the instruction has a REX prefix.
enum : unsigned { KV_AL = 0, KV_CL = 1, KV_DL = 2, KV_BL = 3, KV_AH = 4, KV_CH = 5, KV_DH = 6, KV_BH = 7 };

// A selector split into its parts.
struct seg_selector_t {
  u16 value;
  u16 index;
  u8 ti;
  u8 rpl;
};

// Bits of seg_descriptor_t::valid.
enum : u32 {
  KV_SEG_VALID_CACHE = 0x1,
  KV_SEG_READ_FAST = 0x2,
  KV_SEG_WRITE_FAST = 0x4,
  KV_SEG_READ_FLAT = 0x8,  // a fast bit of a segment with base 0 and a 4 GB limit
  KV_SEG_WRITE_FLAT = 0x10
};

// A decoded descriptor: the cache of a segment register.
struct seg_descriptor_t {
  u32 valid;
  bool p;
  u8 dpl;
  bool segment;
  u8 type;
  union {
    struct {
      u64 base;
      u32 limit_scaled;
      bool granularity;
      bool d_b;
      bool l;
      bool avl;
    } segment;
    struct {
      u8 param_count;
      u16 dest_selector;
      u32 dest_offset;
    } gate;
    struct {
      u16 tss_selector;
    } task_gate;
  } u;
};

struct seg_register_t {
  seg_selector_t selector;
  seg_descriptor_t cache;
};

// The flat bits follow the fast bits and the base: an access through a flat segment needs
// neither the limit test nor the base add, since one that wraps past 4 GB misses the TLB
// (indexed by its last byte). Whatever sets a fast bit or writes a base or a limit
// calls this.
inline void kv_update_flat_bits(seg_descriptor_t& c) {
  c.valid &= ~u32(KV_SEG_READ_FLAT | KV_SEG_WRITE_FLAT);
  if (c.u.segment.base == 0 && c.u.segment.limit_scaled == 0xFFFFFFFFu)
    c.valid |= (c.valid & (KV_SEG_READ_FAST | KV_SEG_WRITE_FAST)) << 2;
}

struct kv_table_register_t {
  u64 base;
  u16 limit;
};

// Access kinds of the paging unit (the rw argument of translate_for_access) are guest
// memory's: KV_READ 0, KV_WRITE 1, KV_EXECUTE 2, KV_RW 3.

// Permission bits of a TLB entry, by access kind and privilege.
enum : u32 {
  KV_TLB_SYS_READ = 0x01,
  KV_TLB_USER_READ = 0x02,
  KV_TLB_SYS_WRITE = 0x04,
  KV_TLB_USER_WRITE = 0x08,
  KV_TLB_SYS_EXEC = 0x10,
  KV_TLB_USER_EXEC = 0x20,
  // A supervisor write to a read-only page, granted only because CR0.WP was clear.
  KV_TLB_WP_WRITE = 0x40,
  KV_TLB_GLOBAL = 0x80000000u
};
// Set in an lpf whose page has no host pointer: the fast paths' compare then fails.
constexpr u64 KV_TLB_NO_HOST_PTR = 0x800;
// Set in the fast store tags of a page that holds translated code: a store there must
// look at the page's chunks of code (cpu/access.h), one to any other page need not. A
// page that comes to hold code gets it in every TLB (note_page_holds_code).
constexpr u64 KV_TLB_CODE_TAG = 0x400;
enum : unsigned { KV_TLB_ENTRIES = 1024 };

// One translation: direct-mapped by bits 12-21 of the linear address of an access's last
// byte, so that a page-crossing access never hits.
struct tlb_entry_t {
  kv_address_t lpf;  // linear page (all ones: invalid)
  u64 ppf;           // physical page, after the A20 mask
  u8* host_page;     // the guest page in host memory, or null
  u32 accessBits;
  u32 lpf_mask;  // page-offset mask of the mapping (4 KB, 2 MB, 4 MB, 1 GB)
  // The fast paths' compares by access (read, write) and privilege (supervisor, user):
  // lpf where accessBits grant that access, else all ones, so that one compare decides
  // the page, the host pointer and the permission. Whatever writes lpf or accessBits
  // calls kv_tlb_set_fast_tags.
  u64 fast_tag[2][2];
};

extern u32* page_write_stamps;  // cpu/trace_cache.h

// Whether some chunk of the physical page at ppf holds translated code.
inline bool kv_page_holds_code(u64 ppf) {
  return page_write_stamps && page_write_stamps[(ppf >> 12) & 0xFFFFF];
}

inline void kv_tlb_set_fast_tags(tlb_entry_t& e) {
  const u64 lpf = u64(e.lpf);
  const bool code = kv_page_holds_code(e.ppf);
  const u64 store = code ? lpf | KV_TLB_CODE_TAG : lpf;
  e.fast_tag[0][0] = (e.accessBits & KV_TLB_SYS_READ) ? lpf : ~u64(0);
  e.fast_tag[0][1] = (e.accessBits & KV_TLB_USER_READ) ? lpf : ~u64(0);
  e.fast_tag[1][0] = (e.accessBits & KV_TLB_SYS_WRITE) ? store : ~u64(0);
  e.fast_tag[1][1] = (e.accessBits & KV_TLB_USER_WRITE) ? store : ~u64(0);
}

// Bits of the page-fault error code. Without KV_PF_PRESENT the fault is an entry that is
// not present; with it, the page's permissions refused the access, or (with
// KV_PF_RESERVED as well) an entry has a reserved bit set. The processor models neither
// protection keys, shadow stacks nor SGX, so the last three bits are never set.
enum : u32 {
  KV_PF_NOT_PRESENT = 0x0,
  KV_PF_PRESENT = 0x1,
  KV_PF_WRITE = 0x2,
  KV_PF_USER = 0x4,
  KV_PF_RESERVED = 0x8,
  KV_PF_FETCH = 0x10,
  KV_PF_PKEY = 0x20,
  KV_PF_SHADOW_STACK = 0x40,
  KV_PF_SGX = 0x8000
};

// Where the last slow linear access went; a fast read-modify-write keeps its host pointer
// in `pages` instead (any value above 2).
struct split_access_t {
  u64 paddr1, paddr2;
  u32 len1, len2;
  uintptr_t pages;
};

// Event types of interrupt().
enum : unsigned {
  KV_EVENT_EXTERNAL_INTERRUPT = 0,
  KV_EVENT_NMI = 2,
  KV_EVENT_HARDWARE_EXCEPTION = 3,
  KV_EVENT_SOFTWARE_INTERRUPT = 4,
  KV_EVENT_PRIVILEGED_SOFTWARE_INTERRUPT = 5,
  KV_EVENT_SOFTWARE_EXCEPTION = 6
};

// CPU modes (cpu_mode).
enum : u32 {
  KV_MODE_IA32_REAL = 0,
  KV_MODE_IA32_V8086 = 1,
  KV_MODE_IA32_PROTECTED = 2,
  KV_MODE_LONG_COMPAT = 3,
  KV_MODE_LONG_64 = 4
};

// Activity states (activity_state).
enum : u32 {
  KV_ACT_ACTIVE = 0,
  KV_ACT_HLT = 1,
  KV_ACT_SHUTDOWN = 2,
  KV_ACT_WAIT_FOR_SIPI = 3,
  KV_ACT_MWAIT = 4,
  KV_ACT_MWAIT_INHIBIT = 5
};

// Pending-event bits (pending_event; the same bits in event_mask mean "blocked").
enum : u32 {
  KV_PEND_NMI = 0x1,
  KV_PEND_SMI = 0x2,
  KV_PEND_INIT = 0x4,
  KV_PEND_CODE_BREAKPOINT = 0x8,
  KV_PEND_VMX_MTF = 0x10,
  KV_PEND_VMX_PREEMPT = 0x20,
  KV_PEND_VMX_INTR_WINDOW = 0x40,
  KV_PEND_VMX_NMI_WINDOW = 0x80,
  KV_PEND_VMX_VIRT_INTR = 0x200,
  KV_PEND_INTR = 0x400,
  KV_PEND_LAPIC_INTR = 0x800,
  KV_PEND_VMX_VTPR = 0x1000,
  KV_PEND_VMX_VEOI = 0x2000,
  KV_PEND_VMX_VAPIC_WRITE = 0x4000
};

// async_event bit 31 only ends the running trace; any other bit stops at the boundary.
// Bit 30 lives only inside kelvodbg's loop: the clock took the ticks the loop owed it
// (the instruction read or set the clock), and the trace goes on ticking each instruction.
// Bit 29 comes with bit 31 in kelvodbg: the trace ends at a taken direct near branch, whose
// record may keep a link to the next trace (link_first); wherever bit 31 goes, it goes too.
enum : u32 {
  KV_ASYNC_END_TRACE = 0x80000000u,
  KV_ASYNC_CLOCK_CAUGHT_UP = 0x40000000u,
  KV_ASYNC_DIRECT_BRANCH = 0x20000000u,
  KV_ASYNC_TRACE_ENDS = KV_ASYNC_END_TRACE | KV_ASYNC_DIRECT_BRANCH
};

// EFLAGS bits.
enum : u32 {
  KV_EFLAGS_CF = 1u << 0,
  KV_EFLAGS_PF = 1u << 2,
  KV_EFLAGS_AF = 1u << 4,
  KV_EFLAGS_ZF = 1u << 6,
  KV_EFLAGS_SF = 1u << 7,
  KV_EFLAGS_TF = 1u << 8,
  KV_EFLAGS_IF = 1u << 9,
  KV_EFLAGS_DF = 1u << 10,
  KV_EFLAGS_OF = 1u << 11,
  KV_EFLAGS_IOPL = 3u << 12,
  KV_EFLAGS_NT = 1u << 14,
  KV_EFLAGS_RF = 1u << 16,
  KV_EFLAGS_VM = 1u << 17,
  KV_EFLAGS_AC = 1u << 18,
  KV_EFLAGS_VIF = 1u << 19,
  KV_EFLAGS_VIP = 1u << 20,
  KV_EFLAGS_ID = 1u << 21,
  KV_EFLAGS_ARITH = 0x8D5
};

// Control-register and EFER bits the core looks at.
enum : u32 {
  KV_CR0_PE = 1u << 0,
  KV_CR0_MP = 1u << 1,
  KV_CR0_EM = 1u << 2,
  KV_CR0_TS = 1u << 3,
  KV_CR0_AM = 1u << 18,
  KV_CR0_PG = 1u << 31,
  KV_CR0_WP = 1u << 16,
  KV_CR4_VME = 1u << 0,
  KV_CR4_PVI = 1u << 1,
  KV_CR4_PSE = 1u << 4,
  KV_CR4_PAE = 1u << 5,
  KV_CR4_PGE = 1u << 7,
  KV_CR4_SMEP = 1u << 20,
  KV_CR4_SMAP = 1u << 21,
  KV_CR4_OSFXSR = 1u << 9,
  KV_CR4_OSXMMEXCPT = 1u << 10,
  KV_CR4_OSXSAVE = 1u << 18,
  KV_CR4_TSD = 1u << 2,
  KV_CR4_DE = 1u << 3,
  KV_CR4_MCE = 1u << 6,
  KV_CR4_PCE = 1u << 8,
  KV_CR4_VMXE = 1u << 13,
  KV_CR4_FSGSBASE = 1u << 16,
  KV_CR4_PCIDE = 1u << 17,
  KV_EFER_SCE = 1u << 0,
  KV_EFER_LME = 1u << 8,
  KV_EFER_LMA = 1u << 10,
  KV_EFER_NXE = 1u << 11
};

// Bits of cpu_extension_mask that the core itself consults.
enum : u32 { KV_FEAT_1G_PAGES = 13, KV_FEAT_CR8_VIA_LOCK = 17 };

// Bits of fetch_mode_mask: the facts a decoded record depends on.
enum : u32 {
  KV_FETCH_MODE_D_B = 0x1,
  KV_FETCH_MODE_64 = 0x2,
  KV_FETCH_MODE_SSE = 0x4,
  KV_FETCH_MODE_AVX = 0x8
};

// A vector register: 256 bits in kelvodbg, 128 in kelvo, least significant byte first.
// The views alias one another (element i of width w is bits i*w .. i*w+w-1); cpu/simd.h
// has the 128-bit value type and the accessors the SIMD handlers use.
enum : unsigned {
#if KV_SUPPORT_VEX_XOP
  KV_VEC_REG_BYTES = 32
#else
  KV_VEC_REG_BYTES = 16
#endif
};
union alignas(16) kv_vec_reg_t {
  u8 bytes[KV_VEC_REG_BYTES];
  u16 words[KV_VEC_REG_BYTES / 2];
  u32 dwords[KV_VEC_REG_BYTES / 4];
  u64 qwords[KV_VEC_REG_BYTES / 8];
};

// Handlers are static members: `KV_HANDLER(ADD_GdEd) { ... }` defines one, with the CPU
// in `cpu` and the record in `i`. A handler that goes on to the next instruction ends
// with `return KV_NEXT_INSTR(i);`.
#define KV_HANDLER_DECL(name) \
  static const kv_decoded_insn_t* name(kv_processor_c* cpu, const kv_decoded_insn_t* i)
#define KV_HANDLER(name) \
  const kv_decoded_insn_t* kv_processor_c::name(kv_processor_c* cpu, const kv_decoded_insn_t* i)

// Nonzero while several CPUs take turns: the scheduler then advances the clock for each
// pass of turns, and a CPU's own loop neither ticks the clock nor links its traces past
// the end of its turn. Zero while one CPU runs as the only one: a one-CPU machine, or
// the CPU that runs alone while every other one waits for an event.
extern unsigned kv_cpus_take_turns;
// The CPU that runs alone while every other one waits, else null; and the request that
// it give way to the turns again, at its next instruction boundary.
extern kv_processor_c* kv_lone_cpu;
extern unsigned kv_lone_cpu_give_way;

class kv_processor_c {
 public:
  explicit kv_processor_c(unsigned id);
  ~kv_processor_c();
  kv_processor_c(const kv_processor_c&) = delete;
  kv_processor_c& operator=(const kv_processor_c&) = delete;

  // ---- hot state: every instruction reads or writes these
  kv_reg_t gen_reg[KV_REG_SLOTS];  // RAX..R15, KV_TMP_REG, RIP, KV_NO_REG (always 0)
  u32 EFLAGS;                      // all bits but the six arithmetic flags
  u32 async_event;                 // nonzero: stop at the next instruction boundary
  u64 lazy_result;                 // result word of the last flag-producing operation
  u64 lazy_aux;                    // carry word (upper 32 bits always zero)
  kv_reg_t prev_rip;               // RIP at the start of the current instruction
  u64 icount;                      // instructions retired
  u64 icount_last_sync;            // icount when the clock was last advanced
  u64 link_deadline;               // kelvo: links below this icount skip the clock (0: ask it)
#if KV_HANDLER_CHAINING
  // kelvo counts a trace's instructions where the trace ends, not at each one: while a
  // chain runs, icount and prev_rip hold their values at chain_first, the record where
  // the trace was entered (or last brought up to date), and chain_insn is the record that
  // runs now, the one store each step makes. sync_chain() makes both exact in place.
  const kv_decoded_insn_t* chain_first;
  const kv_decoded_insn_t* chain_insn;
  kv_reg_t trace_rip;           // RIP at the start of the running trace's first instruction
  uintptr_t chain_stack_floor;  // a link below this host stack pointer goes back to the loop
  // One instruction's record and a record that stops the chain after it: where the next
  // instruction must run alone, its quiet step cannot go further.
  kv_decoded_insn_t one_insn[2];
  const kv_decoded_insn_t* one_instruction_copy(const kv_decoded_insn_t* first);
  const kv_decoded_insn_t* run_alone(const kv_decoded_insn_t* i, kv_handler_fn f);
#endif
  u32* clock_countdown;  // the clock's countdown, ticked in place while above 1
  // The fetch window: the current 4 KB code page. Valid while fetch_window_bias + RIP
  // (64-bit sum) is below fetch_window_size; the sum is then RIP's offset in the page.
  u64 fetch_window_bias;
  u32 fetch_window_size;
  u32 fetch_mode_mask;
  const u8* fetch_window_host;
  u64 fetch_window_paddr;
  // The stack window, kept by the stack accessors.
  u64 stack_page_bias;
  u32 stack_window_size;
  // Whether the window's page held translated code when the window was set: only then do
  // its stores look at the page's chunks of code. A page that comes to hold code takes
  // every window on it away (note_page_holds_code).
  u32 stack_page_code;
  u32 alignment_check_mask;  // 15 when #AC checks are on, else 0
  // The TLB compare's mask of an access of 2 << k bytes: the page bits, and under
  // alignment checking the offset bits that a misaligned access has set. Kept by
  // set_alignment_check_mask, so the fast path loads it whole.
  u32 access_tag_masks[4];
  void set_alignment_check_mask(u32 m) {
    alignment_check_mask = m;
    for (unsigned k = 0; k < 4; k++) access_tag_masks[k] = 0xFFFFF000u | (((2u << k) - 1) & m);
  }
  u8* stack_host_page;
  u64 stack_page_paddr;
  // The windows before the last prefetches, while nothing has emptied the window since:
  // a stack whose frames span a few pages swaps between them instead of prefetching.
  struct stack_window_t {
    u64 bias;
    u32 size;
    u8* host_page;
    u64 paddr;
    u32 code;
  } stack_window_alt[3];
  // Two more windows, for the pages of SS data off the stack (cpu/access.h); the older
  // one makes way for a new one.
  stack_window_t data_window[2];
  u32 data_window_next;
  seg_register_t sregs[6];
  u32 cpu_mode;
  u32 user_privilege;  // CPL == 3
  u32 sse_gate_open;
  u32 avx_gate_open;
  kv_trace_cache_t* trace_cache;  // allocated at the first trace build
  // Moves on whenever decoded records may have gone stale (writes to code, flushes,
  // fetch-mode changes); cached branch links of an older epoch are not followed.
  u32 trace_epoch;
  // Moves on whenever the trace cache's contents change at all (every trace build too), so
  // that a link cached under it leads where a lookup would: the trace end's links.
  u32 lookup_epoch;
  u32 in_repeat;

  // ---- the paging unit (cpu/paging.cc)
  tlb_entry_t TLB[KV_TLB_ENTRIES];
  u32 split_large;
  u32 tlb_wp_writes;  // some entry holds KV_TLB_WP_WRITE
  u64 PDPTR_CACHE[4];
  split_access_t split_access;
  x87_state_t x87;  // the x87 unit (fpu/x87_state.h)

  // While several CPUs take turns: from a PAUSE to the next locked instruction the CPU
  // waits for a lock (or a flag) that another CPU holds, 2 while the turn of the PAUSE
  // lasts, then 1; and the turns the other CPUs may still give up to it before their
  // locked instructions in this wait (see lock_gate).
  u8 spin_waiting;
  u8 spin_yields_left;

  // ---- identity and model
  logfunctions log;
  u32 cpu_id;
  kv_cpuid_model_c* cpuid_model;
  u64 isa_extension_mask;
  u32 cpu_extension_mask;
  u32 vmx_extension_mask;
  kv_msr_state_t msr;           // the model-specific registers (cpu/msr.h)
  kv_local_apic_c lapic{this};  // the local APIC (cpu/apic.h)

  // ---- the rest of the architectural state
  u64 fault_restore_rsp;
  u32 fault_restore_rsp_valid;
  // The alignment-check mask that a masked vector move suspended, put back by a fault of
  // one of its element accesses.
  u32 fault_restore_ac_mask;
  u32 fault_restore_ac_valid;
  u32 inhibit_mask;
  u64 inhibit_icount;
  kv_table_register_t GDTR, IDTR;
  seg_register_t LDTR, TR;
  u64 DR0, DR1, DR2, DR3;
  u32 DR6, DR7;
  u32 debug_trap;
  u32 CR0;
  u64 CR2, CR3;
  u32 CR4, cr4_allow_mask;
  u32 EFER, efer_allow_mask;
  u64 tsc_last_reset;
#if KV_SUPPORT_X86_64
  u64 tsc_offset;
#endif
  u32 XCR0, xcr0_allow_mask;
  kv_vec_reg_t vmm[KV_GENERAL_REGS + 1];  // the vector registers and the temporary one
  u32 mxcsr, mxcsr_mask;
  u64 monitor_addr;
  u32 armed;
  u32 smbase;
  u32 delivering_event, nmi_blocked_at_iret, ext_flag;
  u32 activity_state;
  u32 pending_event;
  u32 event_mask;
  u32 in_smm;
  u32 current_fault_class;
  // The effective address of the current instruction's memory operand (x87 pointers).
  u64 last_operand_offset;
  // The landing point of guest exceptions inside the execution loop.
  std::jmp_buf exception_jump;
  // The vector and error code of the last exception raised, for the loop's caller.
  u32 last_exception_vector, last_exception_error;
#if KV_DEBUGGER
  // Debugger state: the break kind, the magic-breakpoint flag and the stop reason.
  u8 dbg_break_kind, dbg_magic_break, dbg_stop_reason;
  u32 dbg_trace_instructions;
  u64 dbg_guard_icount;  // stop once icount reaches it (0: no guard)
#endif

  // ---- registers by name
  kv_reg_t& RIP() { return gen_reg[KV_RIP_REG]; }
  kv_reg_t RIP() const { return gen_reg[KV_RIP_REG]; }
  u32 get_reg32(unsigned r) const { return u32(gen_reg[r]); }
  void set_reg32(unsigned r, u32 v) { gen_reg[r] = v; }  // clears bits 32-63
  u16 get_reg16(unsigned r) const { return u16(gen_reg[r]); }
  void set_reg16(unsigned r, u16 v) { gen_reg[r] = (gen_reg[r] & ~kv_reg_t(0xFFFF)) | v; }
  unsigned cpl() const { return sregs[KV_SEG_REG_CS].selector.rpl; }
  // Byte registers: numbers 4-7 without a REX prefix are AH, CH, DH, BH.
  u8 get_reg8(unsigned r, const kv_decoded_insn_t* i) const {
    return ((r & 4) && !(i->meta_info & KV_META_REX_SEEN)) ? u8(gen_reg[r - 4] >> 8) : u8(gen_reg[r]);
  }
  void set_reg8(unsigned r, u8 v, const kv_decoded_insn_t* i) {
    if ((r & 4) && !(i->meta_info & KV_META_REX_SEEN))
      gen_reg[r - 4] = (gen_reg[r - 4] & ~kv_reg_t(0xFF00)) | (kv_reg_t(v) << 8);
    else
      gen_reg[r] = (gen_reg[r] & ~kv_reg_t(0xFF)) | v;
  }

  // ---- lazy arithmetic flags (cpu/lazy_flags.h)
  bool get_CF() const;
  bool get_OF() const;
  bool get_AF() const;
  bool get_ZF() const;
  bool get_SF() const;
  bool get_PF() const;
  template <unsigned W>
  void set_flags_add(u64 a, u64 b, u64 r);
  template <unsigned W>
  void set_flags_sub(u64 a, u64 b, u64 r);
  template <unsigned W>
  void set_flags_logic(u64 r);
  template <unsigned W>
  void set_flags_inc(u64 a, u64 r);
  template <unsigned W>
  void set_flags_dec(u64 a, u64 r);
  template <unsigned W>
  void set_flags_mul(u64 low, bool overflow);
  void set_CF(bool c);
  void set_CF_OF(bool c, bool o);
  void set_OF(bool o);
  void set_AF(bool f);
  void set_SF(bool s);
  void set_ZF(bool z);
  void set_PF(bool p);
  void set_arith_flags(u32 v);  // the six flags from v, in EFLAGS positions
  u32 fold_eflags();
  void put_status_flags(u32 mask);
  void store_eflags(u32 value);
  void store_eflags_masked(u32 value, u32 change_mask);
  void store_flags16(u16 value, bool may_change_iopl, bool may_change_if);
  void update_interrupt_mask();

  // ---- the execution loop (cpu/exec_loop.cc)
  void execution_loop();
  u32 run_one_trace();
  void prefetch();
  void invalidate_fetch_window() { fetch_window_size = 0; }
  bool fetch_window_valid() const { return fetch_window_bias + u64(RIP()) < fetch_window_size; }
  trace_entry_t* trace_lookup();
  bool debugger_after_instruction();
  void advance_clock_to_icount();
  // With one CPU: the clock's step when no timer is due, without its calls (the countdown
  // lowered in place, and kelvo's deadline for links set from it); false when a timer is
  // due.
  bool clock_step_in_place() {
    const u64 n = icount - icount_last_sync;
    if (KV_UNLIKELY(n >= *clock_countdown)) return false;
    *clock_countdown -= u32(n);
    link_deadline = icount + *clock_countdown;
    icount_last_sync = icount;
    return true;
  }
  // icount and prev_rip as the instruction that runs now sees them. In kelvo a chain
  // brings them up to date only where its trace ends; whatever reads or writes them in
  // between (faults, events, the string drivers, the x87 pointers, VMX exits) calls
  // sync_chain() first. kelvodbg's loop keeps both exact itself.
#if KV_HANDLER_CHAINING
  void sync_chain() {
    if (chain_insn != chain_first) sync_chain_slow();
  }
  void sync_chain_slow();
  u64 exact_icount() const { return icount + u64(chain_insn - chain_first); }
#else
  void sync_chain() {}
  u64 exact_icount() const { return icount; }
#endif
  static u32* shared_clock_countdown();
  typedef const kv_decoded_insn_t* (*rep_body_fn)(kv_processor_c* cpu, const kv_decoded_insn_t* i);
  void run_rep_iterations(rep_body_fn body, const kv_decoded_insn_t* i);
  void run_rep_iterations_zf(rep_body_fn body, const kv_decoded_insn_t* i);
  // kelvo: the trace after a taken branch when the link cached in the branch's record
  // still holds and nothing is due; the inline part is the common case (cpu/exec_loop.cc).
#if KV_HANDLER_CHAINING
  const kv_decoded_insn_t* link_next_trace(const kv_decoded_insn_t* i) {
    if (async_event) return nullptr;
    if (KV_LIKELY(icount < link_deadline) && fetch_window_valid()) {
      const u64 paddr = fetch_window_paddr + (fetch_window_bias + u64(RIP()));
      const kv_decoded_insn_t* t = i->link_target;
      if (t && i->link_epoch == trace_epoch && i->link_paddr == paddr) return enter_chain(t);
    }
    return link_next_trace_slow(i);
  }
  // The same for a direct branch of 32-bit code that starts at branch_eip: a target in
  // the branch's own page keeps a link that needs no address test (KV_SAME_PAGE_LINK).
  const kv_decoded_insn_t* link_direct_branch(const kv_decoded_insn_t* i, u32 branch_eip) {
    const u64 n = icount + u64(i - chain_first) + 1;
    if (KV_LIKELY(!async_event && n < link_deadline && i->link_paddr == KV_SAME_PAGE_LINK &&
                  i->link_epoch == trace_epoch)) {
      icount = n;
      prev_rip = RIP();
      return enter_chain(i->link_target);
    }
    chain_retire(i);
    return link_next_trace_slow(i, branch_eip);
  }
  // The first record of the next trace, entered with icount and prev_rip exact.
  const kv_decoded_insn_t* enter_chain(const kv_decoded_insn_t* t) {
    chain_first = chain_insn = t;
    trace_rip = RIP();
    RIP() = trace_rip + t->end_offset;
    return t;
  }
  // The count and start address made exact at the end of record i, which retired n
  // instructions (0 for the end record): the records before it in the chain retired one
  // each.
  void chain_retire(const kv_decoded_insn_t* i, unsigned n = 1) {
    icount += u64(i - chain_first) + n;
    chain_first = chain_insn = i;
    prev_rip = RIP();
  }
  const kv_decoded_insn_t* chain_stop(const kv_decoded_insn_t* i);
  const kv_decoded_insn_t* link_next_trace_slow(const kv_decoded_insn_t* i, u64 branch_eip = KV_NOT_DIRECT);
  const kv_decoded_insn_t* link_next_trace_synced(const kv_decoded_insn_t* end);
  const kv_decoded_insn_t* link_next_sequential(const kv_decoded_insn_t* end);
  const kv_decoded_insn_t* sequential_lookup(const kv_decoded_insn_t* end);
  // The next trace after a sequential end once the clock is up to date (the end record, a
  // time-stamp read). When it lies in the same page of 32-bit code, the link is marked as
  // one within the page (KV_SAME_PAGE_LINK): the next trace's physical address is then
  // fixed by end's own, and the link holds on the lookup epoch and CS's limit alone.
  // 16-bit code, whose IP wraps at 64 KB, keeps the address test.
  const kv_decoded_insn_t* sequential_link(const kv_decoded_insn_t* end) {
    if (end->link_paddr == KV_SAME_PAGE_LINK && end->link_epoch == lookup_epoch &&
        u32(RIP()) <= sregs[KV_SEG_REG_CS].cache.u.segment.limit_scaled)
      return enter_chain(end->link_target);
    return sequential_lookup(end);
  }
  const kv_decoded_insn_t* synced_lookup(const kv_decoded_insn_t* end);
#endif
  u32 service_async_events();
  u32 idle_until_event();
  // Whether an event pending now ends the CPU's wait (halted, in MWAIT, shut down).
  bool wakes_from_wait() const;
  // Whether the CPU waits and nothing pending now ends the wait (a CPU waiting for its
  // start-up IPI waits for nothing else).
  bool waits_for_event() const;
  u32 went_idle();
  // Translation of a code address for the fetch window (the paging unit's walk).
  u64 translate_for_execute(u64 laddr);
  u8* fetch_host_page(u64 laddr, u64* paddr);

  // ---- port I/O (cpu/io.cc): may the current privilege reach this port?
  bool allow_io(const kv_decoded_insn_t* i, u16 port, unsigned len);

  // ---- the trace cache (cpu/trace_cache.cc)
  trace_entry_t* build_trace(u64 paddr);
  trace_entry_t* find_cached_trace(u64 paddr);
  void boundaryFetch(const u8* bytes, unsigned remaining_in_page, kv_decoded_insn_t* i);
  // Code in a page without a host pointer (device memory, the APIC page): the window
  // over this CPU's image of the page, whose bytes at RIP are read anew through the bus
  // for every trace, and the one-instruction trace built from them, which no lookup
  // finds (a device may change its memory behind the CPU's back).
  const u8* device_code_window();
  void read_device_code(u32 offset);
  trace_entry_t* build_device_trace();
  void flush_trace_cache();
  void invalidate_traces_in_page(u64 paddr, u32 mask);
  // The physical page of paddr has come to hold translated code: its TLB entries' fast
  // stores look at its chunks of code from now on, and the stack windows on it go.
  void note_page_holds_code(u64 paddr);
  void ensure_trace_cache();
  void set_fetch_mode_mask(u32 mask);

  // ---- the decoder (cpu/fetchdecode.cc)
  int fetchdecode32(const u8* iptr, kv_decoded_insn_t* i, unsigned remaining);
#if KV_SUPPORT_X86_64
  int fetchdecode64(const u8* iptr, kv_decoded_insn_t* i, unsigned remaining);  // cpu/fetchdecode64.cc
#endif
  // The decoder of the current mode: 0 for an instruction a trace may go on after, 1 for
  // one that ends it, 2 for a locked read-modify-write of memory, -1 when the bytes end
  // before the instruction does.
  int fetchdecode(const u8* iptr, kv_decoded_insn_t* i, unsigned remaining) {
#if KV_SUPPORT_X86_64
    if (cpu_mode == KV_MODE_LONG_64) return fetchdecode64(iptr, i, remaining);
#endif
    return fetchdecode32(iptr, i, remaining);
  }
  void init_FetchDecodeTables();

  // ---- exceptions and interrupts (cpu/exception.cc)
  [[noreturn]] void exception(unsigned vector, u32 error_code);
  void interrupt(unsigned vector, unsigned type, bool push_error, u16 error_code);
  void real_mode_int(unsigned vector);
  void protected_mode_int(unsigned vector, bool soft_int, bool push_error, u16 error_code);
  [[noreturn]] void enter_shutdown();
  [[noreturn]] void triple_fault(unsigned vector);
  // A shutdown that no triple fault caused (an RSM that finds a broken save image, a VMX
  // abort): the board answers it as it does a triple fault's, by a reset when the
  // configuration asks for one, else the CPU stays in the shutdown state.
  [[noreturn]] void shutdown_cycle(const char* why);

  // ---- events (cpu/event.cc)
  void accept_hardware_interrupt();
  void set_interrupt_shadow(u32 mask);
  bool in_interrupt_shadow(u32 mask) const {
    return exact_icount() <= inhibit_icount && (inhibit_mask & mask) == mask;
  }
  void intr_line_high();
  void intr_line_low();
  void signal_nmi();
  void signal_smi();
  void signal_init();
  // An event for this CPU from outside its own instructions, which may wake it: a CPU
  // that runs alone while this one waited gives way to the turns.
  void note_outside_event() {
    if (KV_UNLIKELY(kv_lone_cpu != nullptr) && kv_lone_cpu != this) lone_cpu_give_way();
  }
  static void lone_cpu_give_way();

  // ---- system management mode (cpu/smm.cc)
  void enter_system_management_mode();
  bool restore_smm_state(const u32* slots);  // the 128 dwords of the save area, slot 0 first
  void refresh_after_smm_switch();

#if KV_SUPPORT_VMX
  // ---- VMX operation (cpu/vmx.h; cpu/vmx_vmcs.cc, vmx_entry.cc, vmx_exit.cc, vmx_insn.cc)
  u32 in_vmx, in_vmx_guest, in_smm_vmx, in_smm_vmx_guest;
  u64 vmcsptr;         // the current VMCS, all ones for none
  u8* vmcs_host_page;  // its page in host memory, null when it is not plain RAM
  u64 vmxonptr;
  vmcs_cache_t VMCS_CACHE;
  u32 vmx_idt_vectoring_info, vmx_idt_vectoring_error, vmx_iret_nmi_unblock;
  // The guest was halted when the event now being served woke it: a VM exit for that
  // event saves the HLT activity state.
  u32 vmx_halted_at_event;
  void vmx_reset();
  void fill_vmx_capabilities();
  void build_vmcs_field_offsets();
  bool vmcs_encoding_known(u32 encoding) const;
  bool vmx_loads_perf_global_ctrl() const;
  void load_current_vmcs_pointer(u64 paddr);
  u16 VMread16(u32 encoding);
  u32 VMread32(u32 encoding);
  u64 VMread64(u32 encoding);
  void VMwrite16(u32 encoding, u16 value);
  void VMwrite32(u32 encoding, u32 value);
  void VMwrite64(u32 encoding, u64 value);
  void VMwrite_nw(u32 encoding, u64 value) { VMwrite64(encoding, value); }
  u16 VMread16_Shadow(u32 encoding);
  u32 VMread32_Shadow(u32 encoding);
  u64 VMread64_Shadow(u32 encoding);
  void VMwrite16_Shadow(u32 encoding, u16 value);
  void VMwrite32_Shadow(u32 encoding, u32 value);
  void VMwrite64_Shadow(u32 encoding, u64 value);
  u64 VMread_field(u32 encoding, bool shadow);
  void VMwrite_field(u32 encoding, u64 value, bool shadow);
  [[noreturn]] void VMabort(u32 code);
  u32 vmcs_region_read32(u64 paddr);
  void vmcs_region_write32(u64 paddr, u32 value);
  void report_vminstr_failure(u32 error);
  void vm_succeed() { put_status_flags(0); }
  void vm_fail_invalid() { put_status_flags(KV_EFLAGS_CF); }
  bool is_eptptr_valid(u64 eptptr);
  u32 check_vm_controls();
  u32 check_host_state();
  u32 check_and_load_guest_state(u64* qualification);
  void inject_vmentry_event();
  void perform_vmexit(u32 reason, u64 qualification);
  void vmexit_save_guest_state();
  void vmexit_load_host_state();
  void vmx_event_exits();
  void build_vmx_state_tree(kv_list_c* parent);  // the "VMX" saved-state list (cpu/vmx_save.cc)
  // The exit triggers of a guest's instructions and events (cpu/vmx_triggers.cc): each
  // returns when no exit is due.
  void vmexit_event(unsigned type, unsigned vector, u32 error_code, bool has_error, u64 qualification);
  void vmexit_for_external_interrupt();
  void vmexit_for_acknowledged_interrupt(unsigned vector);
  void vmexit_for_msr_access(u32 reason, u32 index);
  void vmexit_io(const kv_decoded_insn_t* i, u16 port, unsigned len);
  bool vmexit_for_clts();  // true: CLTS leaves CR0.TS as it is
  u16 vmexit_for_lmsw(const kv_decoded_insn_t* i, u16 value);
  u64 vmexit_for_cr0_write(const kv_decoded_insn_t* i, u64 value);
  u64 vmexit_for_cr4_write(const kv_decoded_insn_t* i, u64 value);
  void vmexit_for_cr3_read(const kv_decoded_insn_t* i);
  void vmexit_for_cr3_write(const kv_decoded_insn_t* i, u64 value);
  // CR8 with the TPR shadow: true when the virtual-APIC page served the access.
  bool vmexit_for_cr8_read(const kv_decoded_insn_t* i, u32* value);
  bool vmexit_for_cr8_write(const kv_decoded_insn_t* i, u64 value);
  // ---- the virtual APIC (cpu/vmx_apic.cc)
  bool hits_apic_access_page(u64 paddr) const {
    return in_vmx_guest && (VMCS_CACHE.vmexec_ctrls3 & 1) && !((paddr ^ VMCS_CACHE.apic_access_page) >> 12);
  }
  u64 vapic_access_read(u64 paddr, unsigned len, void* data);  // the address to read, or exit 44
  void vapic_access_write(u64 paddr, unsigned len, const void* data);
  void vapic_routed_read(u64 paddr, unsigned len, void* data);
  u32 vapic_page_read32(u32 offset);  // a dword of the virtual-APIC page
  void vapic_page_write32(u32 offset, u32 value);
  unsigned vapic_clear_vector_highest(u32 base, unsigned vector);
  void set_vapic_trap(u32 bit);
  bool vapic_check_access_offset(u32 offset, unsigned len);
  void vapic_assert_virtualizing();
  void vmexit_for_apic_access(u32 offset, u32 type);
  u32 vapic_exit_in_progress;  // an exit 44 is under way: its own accesses are plain
  void process_vapic_traps();  // the trap bits 0x7000 of pending_event, at a boundary
  void on_vtpr_write();
  void on_veoi_write();
  void virtualize_ppr();
  void virtualize_eoi();
  void evaluate_pending_virtual_interrupts();
  void post_virtual_interrupt(unsigned vector);
  void on_vicr_low_write();
  bool vapic_msr_read(u32 index, u64* value);  // x2APIC MSRs: true when virtualized
  bool vapic_msr_write(u32 index, u64 value);
  void deliver_virtual_interrupt();
  void vmexit_for_dr_access(bool read, unsigned n, unsigned reg);
  void vmexit_for_rdtsc();
  void vmexit_for_rdpmc();
  void vmexit_for_invlpg(u64 laddr);
  void vmexit_on_control(u32 primary, u32 secondary, u32 reason, u64 qualification);
  // A guest-physical address through EPT (exits on a failed walk); ept_active says whether
  // this guest's addresses go through EPT at all.
  u64 ept_translate(u64 gpa, u64 gla, bool gla_valid, bool page_walk, unsigned rw);
  bool ept_active() const { return in_vmx_guest && (VMCS_CACHE.vmexec_ctrls3 & 2); }
  // A guest with external-interrupt exiting: its IF does not hold back an external
  // interrupt, which leaves the guest for the hypervisor whatever the guest's IF.
  bool vmx_interrupts_exit() const { return in_vmx_guest && (VMCS_CACHE.vmexec_ctrls1 & 1); }
  void vmexit_for_rdtscp();
  void vmexit_for_random(const kv_decoded_insn_t* i, bool seed, unsigned size);
  void vmexit_for_pause();
  // Descriptor-table exiting; `identity` is 0 SGDT/SLDT, 1 SIDT/STR, 2 LGDT/LLDT, 3 LIDT/LTR.
  void vmexit_for_descriptor_table(const kv_decoded_insn_t* i, u32 reason, unsigned identity);
  void vmexit_for_triple_fault();
  void vmexit_for_task_switch(u16 selector, unsigned source);
  // A convertible EPT violation becomes a #VE in the guest when its information area is
  // free (cpu/vmx_triggers.cc); returns when it is not delivered.
  void raise_virtualization_exception(u64 qualification, u64 gpa, u64 gla);
  void vmfunc_eptp_switching();  // VM function 0 (cpu/vmx_misc.cc)
  void vmx_iret_nmi_unmask();    // IRET's end of NMI blocking in a guest
  // The exit of a VMX or descriptor-table instruction with its operand's description;
  // form 1 for the store forms (SGDT, SIDT, SLDT, STR, VMREAD), whose r/m is the destination.
  void vmexit_instruction(const kv_decoded_insn_t* i, u32 reason, unsigned form);
  u32 build_vmexit_instruction_info(const kv_decoded_insn_t* i, u32 reason, unsigned form);
  bool vmx_shadow_bitmap_exit(const kv_decoded_insn_t* i, bool write);  // VMREAD/VMWRITE bitmaps
  u64 vmx_guest_cr0() const;  // CR0 and CR4 as the guest reads them through the shadows
  u64 vmx_guest_cr4() const;
  u32 store_msr_list(u32 count, u64 area);
  u32 load_msr_list(u32 count, u64 area);
  bool vmx_mode_ok() const;
  u64 vmx_memory_operand(const kv_decoded_insn_t* i);
  static bool set_segment_ar_data(seg_register_t* seg, bool valid, u16 selector, u64 base, u32 limit, u32 ar);
  static u32 vmx_access_rights(const seg_register_t& seg);
  // ---- the EPT walk of a VMX guest (cpu/ept.cc, cpu/ept.h): false with the exit to take
  bool ept_walk_tables(u64 eptp, u64 gpa, u64 gla, bool gla_valid, bool page_walk, unsigned rw,
                       kv_ept_result_t* result);
  void set_accessed_dirty_ept(const u64* addrs, u64* entries, int levels, bool dirty);
#endif
#if KV_DEBUGGER
  // ---- the debugger's access to the state (cpu/debug_access.cc, cpu/debug_access.h)
  void exit_state_dump();
  void debugger_set_rip(u64 value);
  bool dbg_set_eflags(u32 value);
  u32 pending_event_summary() const;  // bit 0: DMA hold request, bit 1: INTR pending
  bool debugger_read_segment(unsigned seg, kv_dbg_segment_t* out) const;
  bool debugger_write_segment(unsigned seg, const seg_register_t& image);
  void debugger_read_tr(kv_dbg_segment_t* out) const;
  void debugger_read_ldtr(kv_dbg_segment_t* out) const;
  void debugger_read_gdtr(kv_dbg_table_reg_t* out) const;
  void debugger_read_idtr(kv_dbg_table_reg_t* out) const;
  // ---- translations without side effects for the debugger (cpu/ept.cc)
  bool translate_for_debugger(u64 laddr, u64* phy, bool verbose);
  bool ept_translate_for_debugger(u64 eptp, u64 gpa, u64* out, bool verbose);
  void dump_paging_entry(int level, u32 lo, u32 hi);
#endif

  // ---- state dump (cpu/cpu_state.cc)
  void log_cpu_state();
  // The saved-state list "cpu%d" under the save/restore root (cpu/cpu_save.cc).
  void build_state_tree();

  // ---- the SIMD state (cpu/simd_state.cc, cpu/simd.h)
  // Merges the flags an SSE/AVX operation raised into MXCSR; raises #XM (#UD without
  // CR4.OSXMMEXCPT) for an unmasked one and then does not return.
  void check_simd_fp_exceptions(u32 flags);
  // The vector registers, MXCSR and its mask after a reset of `kind`; XCR0 and its mask.
  void reset_simd_state(unsigned kind);
  void dump_sse_state();
#if KV_SUPPORT_VEX_XOP
  void dump_avx_state();
#endif
  void dump_mmx_state();  // cpu/mmx.cc

  // ---- mode and the SSE/AVX state gates (cpu/proc_ctrl.cc)
  void change_cpu_mode();
  void recompute_sse_gate();
  void recompute_avx_gate();
  void refresh_after_context_change();
  // ---- processor control (cpu/proc_ctrl.cc): the time-stamp counter and the MONITOR hooks
  u64 get_TSC() const;
  void set_TSC(u64 value);
  bool monitor_range_hit(u64 paddr, u64 len) const;
  void monitor_write_notify(u64 paddr, u64 len);

  // ---- control registers and EFER (cpu/crregs.cc): set-and-check operations return false
  // instead of raising; the caller picks the fault
  bool check_CR0(u64 value);
  bool SetCR0(u64 value);
  bool check_CR4(u64 value);
  bool SetCR4(u64 value);
  bool SetCR3(u64 value);
  bool SetEFER(u64 value);
  u32 compute_cr4_allow_mask() const;
  u32 compute_efer_allow_mask() const;

  // ---- hardware breakpoints (cpu/debug_regs.cc); the matching exists in kelvodbg only
  u32 match_breakpoints(u64 laddr, unsigned len, unsigned type_a, unsigned type_b) const;
  bool breakpoint_on_page(u64 laddr, unsigned type_a, unsigned type_b) const;
  u32 check_code_breakpoints(u64 laddr) const;
  void check_data_breakpoints(u64 laddr, unsigned len, bool write);
  void check_io_breakpoints(u16 port, unsigned len);
  // At the start of a trace while any breakpoint is enabled (DR7 bits 0-7).
  void code_breakpoint_boundary();
  void deliver_held_breakpoints(u32 held, unsigned type);

  // ---- mode
  void update_fetch_mode_mask();
  void reset_registers();
  // A reset of the processor (kind KV_RESET_KIND_HARD or KV_RESET_KIND_SOFT, which INIT
  // and port 0x92 take): the registers, the MSRs and the local APIC; a hardware reset
  // also the x87 unit and SMBASE.
  void reset(unsigned kind);
  // Once after the CPU is made and its model attached.
  void report_sanity_passed();
  // After a saved state was loaded: everything derived from the registers again, then
  // the consistency checks and the state dump.
  void resume_after_restore();
  // The consistency checks of the register state: each failing one is a PANIC.
  void assert_checks();
  void recompute_alignment_check();

  // ---- the paging unit (cpu/paging.cc)
  static unsigned tlb_index(u64 laddr) { return unsigned(laddr >> 12) & (KV_TLB_ENTRIES - 1); }
  void tlb_flush_all();
  void tlb_flush_keep_global();
  void tlb_flush_wp_writes();
  void TLB_invlpg(u64 laddr);
  u64 translate_for_access(tlb_entry_t* entry, u64 laddr, unsigned user, unsigned rw);
  u64 walk_legacy(u64 laddr, unsigned user, unsigned rw, u32* lpf_mask, u32* acc);
  u64 walk_pae(u64 laddr, unsigned user, unsigned rw, u32* lpf_mask, u32* acc);
#if KV_SUPPORT_X86_64
  u64 walk_long_mode(u64 laddr, unsigned user, unsigned rw, u32* lpf_mask, u32* acc);
#endif
  void check_page_permissions(u64 laddr, unsigned user, unsigned rw, u32* acc, bool nx_fetch, u64 leaf);
  // `cause` is KV_PF_NOT_PRESENT, KV_PF_PRESENT or KV_PF_PRESENT | KV_PF_RESERVED; the
  // access adds the write, user and fetch bits.
  [[noreturn]] void raise_page_fault(u32 cause, u64 laddr, unsigned user, unsigned rw);
  bool load_pdptrs(u32 cr3);
  static bool pdptes_are_valid(const u64 entries[4]);
  void linear_read(u64 laddr, unsigned len, unsigned access_pl, unsigned xlate_rw, void* data);
  void linear_write(u64 laddr, unsigned len, unsigned access_pl, const void* data);
  void read_physical_routed(u64 paddr, unsigned len, void* data);
  void write_physical_routed(u64 paddr, unsigned len, const void* data);
  u8* host_page_for_physical(u64 paddr, unsigned rw);
  bool tlb_holds_host_range(const u8* begin, const u8* end) const;

  // ---- segment checks, system access, host-pointer shortcuts (cpu/segment_checks.cc)
  bool write_virtual_checks(unsigned seg, u32 offset, unsigned len);
  bool read_virtual_checks(unsigned seg, u32 offset, unsigned len);
  bool execute_virtual_checks(unsigned seg, u32 offset, unsigned len);
  static const char* strseg(unsigned seg);
  static unsigned segment_fault_vector(unsigned seg) { return seg == KV_SEG_REG_SS ? 12 : 13; }
  u8 system_read_byte(u64 laddr);
  u16 system_read_word(u64 laddr);
  u32 system_read_dword(u64 laddr);
  u64 system_read_qword(u64 laddr);
  void system_write_word(u64 laddr, u16 value);
  void system_write_dword(u64 laddr, u32 value);
  void system_access(u64 laddr, unsigned len, bool write, void* data, const char* name);
  u8* host_ptr_for_read(u64 laddr, unsigned user);
  u8* host_ptr_for_write(u64 laddr, unsigned user);

  // ---- segment registers and descriptors (cpu/segment_load.cc)
  static void split_selector(u16 value, seg_selector_t* sel);
  static void decode_descriptor(u32 dword1, u32 dword2, seg_descriptor_t* d);
  void fetch_raw_descriptor(const seg_selector_t& sel, u32* dword1, u32* dword2, unsigned vector);
  bool fetch_raw_descriptor2(const seg_selector_t& sel, u32* dword1, u32* dword2);
#if KV_SUPPORT_X86_64
  void fetch_raw_descriptor64(const seg_selector_t& sel, u32* dword1, u32* dword2, u32* dword3,
                              unsigned vector);
  bool fetch_raw_descriptor2_64(const seg_selector_t& sel, u32* dword1, u32* dword2, u32* dword3);
#endif
  void load_seg_reg(unsigned seg, u16 selector);
  void load_null_segment(unsigned seg, u16 value);
  void load_stack_segment(seg_selector_t* sel, seg_descriptor_t* d, unsigned cpl);
  void load_code_segment(seg_selector_t* sel, seg_descriptor_t* d, unsigned cpl);
  void set_descriptor_accessed(seg_selector_t* sel, seg_descriptor_t* d);
  void invalidate_outer_data_segments();
  static u32 get_descriptor_l(const seg_descriptor_t& d, kv_processor_c* cpu = nullptr);
  static u32 get_descriptor_h(const seg_descriptor_t& d, kv_processor_c* cpu = nullptr);

  // ---- far transfers in protected and long mode (cpu/far_transfer.cc)
  void check_cs(seg_descriptor_t* d, u16 selector, unsigned check_rpl, unsigned check_cpl);
  void branch_far32(seg_selector_t* sel, seg_descriptor_t* d, u32 eip, unsigned new_cpl);
  void branch_far64(seg_selector_t* sel, seg_descriptor_t* d, u64 rip, unsigned new_cpl);
  void jump_protected(const kv_decoded_insn_t* i, u16 selector, u64 offset);
  void far_to_system_descriptor(const kv_decoded_insn_t* i, seg_selector_t* sel, seg_descriptor_t* d,
                                unsigned source);
  void task_gate(const kv_decoded_insn_t* i, seg_selector_t* gate_sel, seg_descriptor_t* gate,
                 unsigned source);
  void fetch_target_descriptor(u16 selector, seg_selector_t* sel, seg_descriptor_t* d, const char* null_msg);
  void jmp_call_gate(seg_selector_t* gate_sel, seg_descriptor_t* gate);
  void call_protected(const kv_decoded_insn_t* i, u16 selector, u64 offset);
  void call_through_gate(seg_descriptor_t* gate);
  void check_outer_ss(u16 ss_value, unsigned rpl, seg_selector_t* sel, seg_descriptor_t* d, bool iret);
  void check_return_cs(u16 cs_value, seg_selector_t* sel, seg_descriptor_t* d, const char* null_msg,
                       const char* rpl_msg);
  void return_protected(const kv_decoded_insn_t* i, u16 adjust);
  void iret_protected(const kv_decoded_insn_t* i);
  void get_SS_ESP_from_TSS(unsigned pl, u16* ss, u32* esp);
#if KV_SUPPORT_X86_64
  u64 get_RSP_from_TSS(unsigned index);
  u64 fetch_gate64_target(seg_selector_t* gate_sel, seg_selector_t* sel, seg_descriptor_t* d,
                          const char* null_msg);
  void jmp_call_gate64(seg_selector_t* gate_sel);
  void call_gate64(seg_selector_t* gate_sel);
  void iret64(const kv_decoded_insn_t* i);
#endif

  // ---- task switch (cpu/task_switch.cc); sources as the VMX exit qualification numbers them
  enum : unsigned {
    KV_TASK_FROM_CALL = 0,
    KV_TASK_FROM_IRET = 1,
    KV_TASK_FROM_JUMP = 2,
    KV_TASK_FROM_INT = 3
  };
  void task_switch(const kv_decoded_insn_t* i, seg_selector_t* tss_sel, seg_descriptor_t* tss,
                   unsigned source, bool push_error, u32 error_code);
  void load_task_stack_and_code();
  void task_switch_load_segment(unsigned seg, u16 selector, unsigned cpl);

  // ---- virtual-8086 mode (cpu/v86.cc)
  void return_to_v86_from_iret(u32 eip, u16 cs, u32 flags);
  void iret16_stack_return_from_v86(const kv_decoded_insn_t* i);
  void iret32_return_from_v86(const kv_decoded_insn_t* i);
  bool v86_redirect_interrupt(unsigned vector);

  // ---- stack access (cpu/stack.cc)
  void stackPrefetch(u64 offset, unsigned len);
  const tlb_entry_t* writable_tlb_entry(u64 laddr) const;
  // A data window on the page of the SS access at offset, which the TLB took.
  void set_data_window(u32 offset);
  // Inline (cpu/access.h): the stack window's hit; anything else goes to the _slow forms.
  inline u16 stack_read_word(u64 offset);
  inline u32 stack_read_dword(u64 offset);
  inline u64 stack_read_qword(u64 offset);
  inline void stack_write_word(u64 offset, u16 value);
  inline void stack_write_dword(u64 offset, u32 value);
  inline void stack_write_qword(u64 offset, u64 value);
  u16 stack_read_word_slow(u64 offset);
  u32 stack_read_dword_slow(u64 offset);
  u64 stack_read_qword_slow(u64 offset);
  void stack_write_word_slow(u64 offset, u16 value);
  void stack_write_dword_slow(u64 offset, u32 value);
  void stack_write_qword_slow(u64 offset, u64 value);
  // The stack pointer by SS.B: 32-bit or 16-bit arithmetic (64-bit mode: the whole RSP).
  bool stack32() const { return sregs[KV_SEG_REG_SS].cache.u.segment.d_b; }
  inline void push_16(u16 v);  // cpu/access.h
  inline void push_32(u32 v);
  inline u16 pop_16();
  inline u32 pop_32();
  u64 stack_offset(s32 delta) const {
#if KV_SUPPORT_X86_64
    if (cpu_mode == KV_MODE_LONG_64) return gen_reg[KV_RSP] + u64(s64(delta));
#endif
    return stack32() ? u64(u32(gen_reg[KV_ESP] + delta)) : u64(u16(gen_reg[KV_ESP] + delta));
  }
  void set_stack_pointer(u64 v) {
#if KV_SUPPORT_X86_64
    if (cpu_mode == KV_MODE_LONG_64) {
      gen_reg[KV_RSP] = v;
      return;
    }
#endif
    if (stack32())
      gen_reg[KV_ESP] = kv_reg_t(u32(v));
    else
      set_reg16(KV_ESP, u16(v));
  }
#if KV_SUPPORT_X86_64
  void push_64(u64 v);  // cpu/stack64.cc
  u64 pop_64();
#endif

  // ---- the linear-memory access paths (cpu/access.h, cpu/access32.cc)
  template <typename T>
  T read_virtual_32(unsigned seg, u32 offset);
  template <typename T>
  void write_virtual_32(unsigned seg, u32 offset, T value);
  template <typename T>
  T read_RMW_virtual_32(unsigned seg, u32 offset);
  void read_slow_32(unsigned seg, u32 offset, unsigned len, void* data, unsigned kind);
  void write_slow_32(unsigned seg, u32 offset, unsigned len, const void* data);
  void write_new_stack_32(seg_register_t* ss, u32 offset, unsigned pl, unsigned len, const void* data);
  template <typename T>
  void rmw_writeback(T value);
  void write_virtual_byte_32(unsigned seg, u32 offset, u8 v);
  void write_virtual_word_32(unsigned seg, u32 offset, u16 v);
  void write_virtual_dword_32(unsigned seg, u32 offset, u32 v);
  void write_virtual_qword_32(unsigned seg, u32 offset, u64 v);
  void write_virtual_xmmword_32(unsigned seg, u32 offset, const void* data);
  void write_virtual_xmmword_aligned_32(unsigned seg, u32 offset, const void* data);
  u8 read_RMW_virtual_byte_32(unsigned seg, u32 offset);
  u16 read_RMW_virtual_word_32(unsigned seg, u32 offset);
  u32 read_RMW_virtual_dword_32(unsigned seg, u32 offset);
  u64 read_RMW_virtual_qword_32(unsigned seg, u32 offset);
  void rmw_writeback_byte(u8 v);
  void rmw_writeback_word(u16 v);
  void rmw_writeback_dword(u32 v);
  void rmw_writeback_qword(u64 v);
  void write_new_stack_word_32(seg_register_t* ss, u32 offset, unsigned pl, u16 v);
  void write_new_stack_dword_32(seg_register_t* ss, u32 offset, unsigned pl, u32 v);
#if KV_SUPPORT_X86_64
  void read_slow_64(unsigned seg, u64 offset, unsigned len, void* data, unsigned kind, bool aligned);
  void write_slow_64(unsigned seg, u64 offset, unsigned len, const void* data, bool aligned);
  void write_virtual_byte_64(unsigned seg, u64 offset, u8 v);
  void write_virtual_word_64(unsigned seg, u64 offset, u16 v);
  void write_virtual_dword_64(unsigned seg, u64 offset, u32 v);
  void write_virtual_qword_64(unsigned seg, u64 offset, u64 v);
  u8 read_RMW_virtual_byte_64(unsigned seg, u64 offset);
  u16 read_RMW_virtual_word_64(unsigned seg, u64 offset);
  u32 read_RMW_virtual_dword_64(unsigned seg, u64 offset);
  u64 read_RMW_virtual_qword_64(unsigned seg, u64 offset);
  void write_new_stack_qword_64(u64 laddr, unsigned pl, u64 v);
#endif

  // ---- memory reads of the shared loaders (the linear-memory access paths)
  u8 read_virtual_byte_32(unsigned seg, u32 offset);
  u16 read_virtual_word_32(unsigned seg, u32 offset);
  u32 read_virtual_dword_32(unsigned seg, u32 offset);
  u64 read_virtual_qword_32(unsigned seg, u32 offset);
  void read_virtual_xmmword_32(unsigned seg, u32 offset, void* data);
  void read_virtual_xmmword_aligned_32(unsigned seg, u32 offset, void* data);
#if KV_SUPPORT_X86_64
  u8 read_virtual_byte_64(unsigned seg, u64 offset);
  u16 read_virtual_word_64(unsigned seg, u64 offset);
  u32 read_virtual_dword_64(unsigned seg, u64 offset);
  u64 read_virtual_qword_64(unsigned seg, u64 offset);
  void read_virtual_xmmword_64(unsigned seg, u64 offset, void* data);
  void read_virtual_xmmword_aligned_64(unsigned seg, u64 offset, void* data);
  void read_virtual_ymmword_64(unsigned seg, u64 offset, void* data);
  void read_virtual_ymmword_32(unsigned seg, u32 offset, void* data);
#if KV_SUPPORT_VEX_XOP
  void read_virtual_ymmword_aligned_32(unsigned seg, u32 offset, void* data);  // cpu/avx_move.cc
  void read_virtual_ymmword_aligned_64(unsigned seg, u64 offset, void* data);
  void write_virtual_ymmword_32(unsigned seg, u32 offset, const void* data);
  void write_virtual_ymmword_aligned_32(unsigned seg, u32 offset, const void* data);
  void write_virtual_ymmword_64(unsigned seg, u64 offset, const void* data);
  void write_virtual_ymmword_aligned_64(unsigned seg, u64 offset, const void* data);
#endif
  void write_virtual_xmmword_64(unsigned seg, u64 offset, const void* data);  // cpu/simd_state.cc
  void write_virtual_xmmword_aligned_64(unsigned seg, u64 offset, const void* data);
#endif

  // ---- effective-address resolvers (cpu/resolve.cc)
  static kv_address_t ea_base_index16(const kv_processor_c* cpu, const kv_decoded_insn_t* i);
  static kv_address_t ea_base32(const kv_processor_c* cpu, const kv_decoded_insn_t* i);
  static kv_address_t ea_base_index32(const kv_processor_c* cpu, const kv_decoded_insn_t* i);
#if KV_SUPPORT_X86_64
  static kv_address_t ea_base64(const kv_processor_c* cpu, const kv_decoded_insn_t* i);
  static kv_address_t ea_base_index64(const kv_processor_c* cpu, const kv_decoded_insn_t* i);
#endif

  // ---- handlers of the core: errors, gates, loaders, the end of a trace
  KV_HANDLER_DECL(KvError);
  KV_HANDLER_DECL(sse_state_fault);
  KV_HANDLER_DECL(avx_state_fault);
  KV_HANDLER_DECL(end_of_trace);
  KV_HANDLER_DECL(lock_gate);
  KV_HANDLER_DECL(fetch_mem_byte);
  KV_HANDLER_DECL(fetch_mem_word);
  KV_HANDLER_DECL(fetch_mem_dword);
  KV_HANDLER_DECL(fetch_mem_byte_vec);
  KV_HANDLER_DECL(fetch_mem_word_vec);
  KV_HANDLER_DECL(fetch_mem_ss);
  KV_HANDLER_DECL(fetch_mem_sd);
  KV_HANDLER_DECL(fetch_mem_xmm);
  KV_HANDLER_DECL(fetch_mem_xmm_unaligned);
  // The slow forms of the general loaders and of the register stores, which a fast path
  // that missed hands its record to (as a tail call: the fast path then needs no saved
  // registers). Each repeats the whole access and goes on as its fast form would.
  KV_HANDLER_DECL(fetch_mem_byte_slow);
  KV_HANDLER_DECL(fetch_mem_word_slow);
  KV_HANDLER_DECL(fetch_mem_dword_slow);
  KV_HANDLER_DECL(store_reg_byte_slow);
  KV_HANDLER_DECL(store_reg_word_slow);
  KV_HANDLER_DECL(store_reg_dword_slow);
#if KV_SUPPORT_X86_64
  KV_HANDLER_DECL(fetch_mem_qword);
  KV_HANDLER_DECL(fetch_mem_ymm);
#endif

  // ---- the instruction handlers bound by the opcode tables
#include "cpu/opcode_handlers.inc"

  logfunctions* kv_assert_module() { return &log; }

  // The page image and the trace of code run from device memory, allocated on first use.
  kv_device_code_t* device_code = nullptr;
};

// The double-fault class of an exception vector (0 benign, 1 contributory, 2 page fault,
// 10 double fault), as exception delivery tracks it.
unsigned kv_exception_class(unsigned vector);

// The names of the modes and activity states, for messages and the state dump.
const char* cpu_mode_name(unsigned mode);
const char* activity_state_name(unsigned state);

// The CPUs of the machine, CPU 0 (the bootstrap processor) first.
extern kv_processor_c* kv_cpu_table[];
extern unsigned kv_cpu_count;
enum : unsigned { KV_MAX_CPUS = 255 };

// The tables indexed by opcode identifier.
extern opcode_handler_entry_t opcode_handler_table[KV_IA_COUNT];
extern const u64 opcode_feature_table[KV_IA_COUNT];
const char* ia_opcode_name(u16 ia);

// The offset masks of the record's two address-size bits.
extern const u64 address_size_masks[4];

// The resolvers by kv_resolver_id, and the offset of record i's memory operand by the
// resolver that its decoder chose.
extern const kv_resolver_fn kv_resolvers[KV_RESOLVE_COUNT];
inline kv_address_t kv_resolve(const kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  return kv_resolvers[i->resolve_addr](cpu, i);
}

// The offset of the record's memory operand. Every form is base + (index << scale) +
// displacement cut to the address size: an absent base or index names the always-zero
// register slot, RIP-relative addressing names the RIP slot (which holds the next
// instruction's address when the handler runs), and the displacement is sign-extended
// for 64-bit addressing. Inline, it saves every memory handler an indirect call.
inline kv_address_t kv_effective_address(const kv_processor_c* cpu, const kv_decoded_insn_t* i) {
#if KV_SUPPORT_X86_64
  const u64 ea =
      cpu->gen_reg[i->sib_base] + (cpu->gen_reg[i->sib_index] << i->sib_scale) + u64(s64(s32(i->disp)));
  return ea & address_size_masks[i->address_size()];
#else
  const u32 ea = cpu->gen_reg[i->sib_base] + (cpu->gen_reg[i->sib_index] << i->sib_scale) + i->disp;
  return i->as32L() ? ea : u16(ea);
#endif
}

// The forms of memory operand that a handler can be built for, picked once per record at
// decode (kv_ea32_form). KV_EA_ANY is every form above. The other two are 32-bit
// addressing, with no address-size test in front of the access: KV_EA_BASE_DISP32
// without an index (`[ebp-36]`, `[eax+8]`, a bare displacement through the zero slot) is
// one add, with no index load and no shift; KV_EA_BASE_INDEX32 has an index.
enum kv_ea_form : unsigned { KV_EA_ANY, KV_EA_BASE_DISP32, KV_EA_BASE_INDEX32 };

template <unsigned F>
inline kv_address_t kv_effective_address_of(const kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  if constexpr (F == KV_EA_BASE_DISP32)
    return u32(cpu->gen_reg[i->sib_base] + i->disp);
  else if constexpr (F == KV_EA_BASE_INDEX32)
    return u32(cpu->gen_reg[i->sib_base] + (u32(cpu->gen_reg[i->sib_index]) << i->sib_scale) + i->disp);
  else
    return kv_effective_address(cpu, i);
}

// Defines the memory handler NAME as STEP<KV_EA_ANY, ARGS...> and its 32-bit forms
// NAME_bd and NAME_bi as STEP<KV_EA_BASE_DISP32, ARGS...> and STEP<KV_EA_BASE_INDEX32,
// ARGS...>.
#define KV_HANDLER_EA_FORMS(NAME, STEP, ...)                                                   \
  KV_HANDLER(NAME) { return STEP<KV_EA_ANY __VA_OPT__(, ) __VA_ARGS__>(cpu, i); }              \
  KV_HANDLER(NAME##_bd) { return STEP<KV_EA_BASE_DISP32 __VA_OPT__(, ) __VA_ARGS__>(cpu, i); } \
  KV_HANDLER(NAME##_bi) { return STEP<KV_EA_BASE_INDEX32 __VA_OPT__(, ) __VA_ARGS__>(cpu, i); }

// The chaining step that ends every handler that goes on in sequence. In kelvo it notes
// the record it goes to (the trace's end counts the instructions, and a pending event
// brings the count up to date before going back to the loop) and runs it itself, as a
// tail call that GCC turns into a jump at -O2 (or hands nothing back when an event is
// pending); in kelvodbg the loop does all of that itself. Within a trace the call needs
// no guarantee: a trace holds at most 32 records and ends in end_of_trace, so a call
// that stays a call nests that deep at most. The links into the next trace go on the
// same way (kv_go_on_into), with a bound on the depth. A handler must therefore end with
// this step or a link: work after it would run after the rest of the chain.
//
// A handler's path that cannot raise an event (no device access, no store to code, no
// change to the interrupt state: the register forms and the call-free memory paths)
// takes the quiet step, without the event test. An event raised before it has already
// stopped the chain at the end of the handler that raised it; a chain entered with an
// event pending (an interrupt shadow, a single step) runs its first instruction alone
// (one_instruction_copy), and so does a register form after a read out of line
// (run_alone).
// kNext: the handler of the next record, when the form that runs this one was chosen
// for the record after it (a pair form, cpu/fused.cc); the step then goes there directly
// instead of through the record's pointer. Handler bodies name it kv_next_handler: a
// pair form's template parameter, else the constant below.
inline constexpr kv_handler_fn kv_next_handler = nullptr;

// Whether kNext names no handler, told by matching the template argument rather than by
// comparing the pointer: under -fsanitize=null a comparison of a function pointer with
// null is no longer a constant expression.
template <kv_handler_fn F>
inline constexpr bool kv_no_next_handler = false;
template <>
inline constexpr bool kv_no_next_handler<nullptr> = true;

template <kv_handler_fn kNext = nullptr>
inline const kv_decoded_insn_t* kv_next_instruction_quiet(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
#if KV_HANDLER_CHAINING
  ++i;
  cpu->chain_insn = i;
  cpu->RIP() = cpu->trace_rip + i->end_offset;
  if constexpr (kv_no_next_handler<kNext>)
    return i->execute1(cpu, i);
  else
    return kNext(cpu, i);
#else
  (void)cpu;
  (void)i;
  return nullptr;
#endif
}

template <kv_handler_fn kNext = nullptr>
inline const kv_decoded_insn_t* kv_next_instruction(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
#if KV_HANDLER_CHAINING
  if (KV_UNLIKELY(cpu->async_event)) return cpu->chain_stop(i);
#endif
  return kv_next_instruction_quiet<kNext>(cpu, i);
}
#define KV_NEXT_INSTR(i) kv_next_instruction<kv_next_handler>(cpu, i)
#define KV_NEXT_INSTR_QUIET(i) kv_next_instruction_quiet<kv_next_handler>(cpu, i)

#if KV_HANDLER_CHAINING
// The host stack pointer, for the depth bound of the links.
inline uintptr_t kv_host_stack_pointer() {
#if defined(__x86_64__)
  uintptr_t sp;
  asm("mov %%rsp, %0" : "=r"(sp));
  return sp;
#else
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
}

// How far below the dispatch loop's stack pointer a chain may go on into the next trace.
constexpr uintptr_t KV_CHAIN_STACK_ALLOWANCE = 64 * 1024;

// The way on into trace record t (null: back to the loop) from a link: straight into its
// handler, as the last call of the handler that links, rather than back to the dispatch
// loop, whose one indirect call took every trace's target and was poorly predicted.
// GCC turns that call into a jump at -O2, so the host stack stays where the loop left
// it. A build where some handler's last call stays a call (unoptimised, instrumented)
// would nest deeper at each pass through that handler: a link that finds the stack more
// than KV_CHAIN_STACK_ALLOWANCE below the loop's hands t back instead, and the calls
// unwind to the loop, which runs it.
inline const kv_decoded_insn_t* kv_go_on_into(kv_processor_c* cpu, const kv_decoded_insn_t* t) {
  if (!t || KV_UNLIKELY(kv_host_stack_pointer() < cpu->chain_stack_floor)) return t;
  return t->execute1(cpu, t);
}
#endif

// The end of a taken branch: count it, then (kelvo) go straight into a cached trace at
// the target when one is at hand.
inline const kv_decoded_insn_t* kv_branch_taken(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
#if KV_HANDLER_CHAINING
  cpu->chain_retire(i);
  return kv_go_on_into(cpu, cpu->link_next_trace(i));
#else
  // The rest of the trace belongs to the path not taken.
  (void)i;
  cpu->async_event |= KV_ASYNC_END_TRACE;
  return nullptr;
#endif
}

// The same for a direct branch of 32-bit code that starts at branch_eip. In kelvodbg the
// trace's end may follow the branch's own link (link_first), and a direct branch of 64-bit
// code ends so too (kv_direct_branch64_taken).
inline const kv_decoded_insn_t* kv_direct_branch_taken(kv_processor_c* cpu, const kv_decoded_insn_t* i,
                                                       u32 branch_eip) {
#if KV_HANDLER_CHAINING
  return kv_go_on_into(cpu, cpu->link_direct_branch(i, branch_eip));
#else
  (void)i;
  (void)branch_eip;
  cpu->async_event |= KV_ASYNC_TRACE_ENDS;
  return nullptr;
#endif
}

#if KV_SUPPORT_X86_64
inline const kv_decoded_insn_t* kv_direct_branch64_taken(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
#if KV_HANDLER_CHAINING
  return kv_branch_taken(cpu, i);
#else
  (void)i;
  cpu->async_event |= KV_ASYNC_TRACE_ENDS;
  return nullptr;
#endif
}
#endif

#if KV_HANDLER_CHAINING
// link_next_sequential with its common case inline: one CPU running, no timer due,
// nothing pending, and a link within the page.
inline const kv_decoded_insn_t* kv_link_next_sequential(kv_processor_c* cpu, const kv_decoded_insn_t* end) {
  if (KV_LIKELY(!kv_cpus_take_turns) && KV_LIKELY(cpu->clock_step_in_place())) {
    if (cpu->async_event) return nullptr;
    return cpu->sequential_link(end);
  }
  return cpu->link_next_sequential(end);
}
#endif

// The end of a handler after which the dispatch loop would bring the clock up to date
// (a near return, the time-stamp reads that guests poll in their delay loops): in kelvo
// it counts the instruction, and the chain goes on as the loop would go on, without
// going back to it. kSequential: the next instruction is the one after it (the time-stamp
// reads).
template <bool kSequential = false>
inline const kv_decoded_insn_t* kv_end_trace_linked(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
#if KV_HANDLER_CHAINING
  cpu->chain_retire(i);
  if constexpr (kSequential)
    return kv_go_on_into(cpu, kv_link_next_sequential(cpu, i));
  else
    return kv_go_on_into(cpu, cpu->link_next_trace_synced(i));
#else
  (void)i;
  cpu->async_event |= KV_ASYNC_END_TRACE;
  return nullptr;
#endif
}

// The end of a handler that ends the trace without a taken near branch (far transfers,
// interrupts, mode changes): in kelvo it counts the instruction as the chain would.
inline const kv_decoded_insn_t* kv_end_trace(kv_processor_c* cpu) {
#if KV_HANDLER_CHAINING
  cpu->chain_retire(cpu->chain_insn);
#else
  cpu->async_event |= KV_ASYNC_END_TRACE;
#endif
  return nullptr;
}

#include "cpu/access.h"
#include "cpu/lazy_flags.h"
