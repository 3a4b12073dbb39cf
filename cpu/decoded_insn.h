// The decoded-instruction record and the opcode-table entry types.
//
// An instruction is decoded once into a kv_decoded_insn_t that the trace cache keeps; the
// handlers never look at instruction bytes again. The record is small on purpose (40
// bytes in kelvodbg, 64 in kelvo with its branch link): a trace of 32 of them spans a few
// cache lines.
//
//   field          bytes  who reads it
//   execute1       8      the execution loop (the handler to run)
//   execute2       8      shared loaders: the register-form handler run after the load
//                         (kelvodbg's direct near branches: their link, link_first)
//   ia_opcode      2      KvError and the debugger: the opcode identifier
//   ilen           1      the length (kelvodbg's loop adds it to RIP before the handler)
//   meta_info      1      handlers: address/operand size, register form, REP or VEX.L
//   dst..src3      4      handlers: register numbers of the operands
//   seg            1      memory forms: segment register of the operand
//   sib_*          3      the resolvers: base, index, scale
//   resolve_addr   1      memory forms: which resolver computes the operand's offset
//   link_tlen      1      kelvodbg only: the length of a direct near branch's link
//   imm            4      handlers: first immediate (x87: the 11-bit opcode)
//   disp           4      resolvers: displacement; else the second immediate
//                         (kelvodbg's direct near branches: their link's epoch)
//   end_offset     2      kelvo only: where this instruction ends, from the trace's start
//   link_*         16     kelvo only: the cached target of a taken branch
//
// Handlers and resolvers are plain functions that take the CPU: a pointer is half the
// size of a member-function pointer, and the call is one indirect call.
#pragma once

#include "framework/build_options.h"
#include "framework/types.h"

class kv_processor_c;
struct kv_decoded_insn_t;

// A handler returns the next record to run (handler chaining in kelvo), or null when the
// execution loop is to take over. kelvodbg's handlers always return null.
typedef const kv_decoded_insn_t* (*kv_handler_fn)(kv_processor_c* cpu, const kv_decoded_insn_t* i);

// An offset within a segment: 64 bits where long mode exists, else 32.
#if KV_SUPPORT_X86_64
typedef u64 kv_address_t;
#else
typedef u32 kv_address_t;
#endif
typedef kv_address_t (*kv_resolver_fn)(const kv_processor_c* cpu, const kv_decoded_insn_t* i);

// The resolvers a record names by number (kv_resolvers, cpu/resolve.cc): a byte in place
// of an 8-byte pointer keeps the record small. KV_RESOLVE_NONE: no memory operand.
enum kv_resolver_id : u8 {
  KV_RESOLVE_NONE,
  KV_RESOLVE_BASE_INDEX16,
  KV_RESOLVE_BASE32,
  KV_RESOLVE_BASE_INDEX32,
  KV_RESOLVE_BASE64,
  KV_RESOLVE_BASE_INDEX64,
  KV_RESOLVE_COUNT
};

// Register numbers of the decoded record (and slots of the CPU's register file).
#if KV_SUPPORT_X86_64
enum : unsigned { KV_GENERAL_REGS = 16, KV_TMP_REG = 16, KV_RIP_REG = 17, KV_NO_REG = 18 };
#else
enum : unsigned { KV_GENERAL_REGS = 8, KV_TMP_REG = 8, KV_RIP_REG = 9, KV_NO_REG = 10 };
#endif
enum : unsigned { KV_REG_SLOTS = KV_NO_REG + 1 };

// Segment register numbers; KV_SEG_NONE marks "no override" inside the decoder.
enum : unsigned {
  KV_SEG_REG_ES = 0,
  KV_SEG_REG_CS = 1,
  KV_SEG_REG_SS = 2,
  KV_SEG_REG_DS = 3,
  KV_SEG_REG_FS = 4,
  KV_SEG_REG_GS = 5,
  KV_SEG_NONE = 7
};

// Bits of meta_info.
enum : u8 {
  KV_META_AS32 = 0x01,
  KV_META_AS64 = 0x02,
  KV_META_OS32 = 0x04,
  KV_META_OS64 = 0x08,
  KV_META_RM_IS_REGISTER = 0x10,
  KV_META_REX_SEEN = 0x20,
  KV_META_REP_SHIFT = 6  // bits 6-7: REP prefix (0, 2 REPNE, 3 REP) or VEX.L + 1
};

struct kv_decoded_insn_t {
  kv_handler_fn execute1;
#if KV_HANDLER_CHAINING
  kv_handler_fn execute2;
#else
  union {
    kv_handler_fn execute2;
    // kelvodbg: a direct near branch, which loads nothing, keeps here the first record of
    // the trace its taken path last went to (see link_tlen).
    const kv_decoded_insn_t* link_first;
  };
#endif
  u16 ia_opcode;
  u8 ilen;
  u8 meta_info;
  u8 dst, src1, src2, src3;
  u8 seg;
  u8 sib_base;
  u8 sib_index;
  u8 sib_scale;
  u8 resolve_addr;  // memory forms: the resolver of the operand's offset (kv_resolver_id)
#if !KV_HANDLER_CHAINING
  // kelvodbg: the length of the trace at link_first, 0 while the record keeps no link. A
  // direct near branch whose target lies in its own page links so: the target's physical
  // address is then fixed by the branch's own, and the link holds while the trace epoch
  // is link_epoch (decoded records may have gone stale once it moves on).
  u8 link_tlen;
#endif
#if KV_HANDLER_CHAINING
  // The bytes from the start of the trace's first instruction to the end of this one.
  // Each step sets RIP to the trace's start plus this: a store that does not wait for the
  // step before it, where adding ilen to RIP made every instruction wait on the last
  // one's store of RIP.
  u16 end_offset;
#endif
  u32 imm;
#if KV_HANDLER_CHAINING
  u32 disp;
#else
  union {
    u32 disp;
    u32 link_epoch;  // kelvodbg: a direct near branch's link (see link_tlen)
  };
#endif
#if KV_HANDLER_CHAINING
  // The first record of the trace that a taken branch last went to, valid while the
  // CPU's trace epoch is link_epoch and RIP's physical address is link_paddr: a write to
  // code or a flush moves the epoch on, so a link never leads into stale records. The
  // synced ends (a near return, a time-stamp read, the end record, a branch to another
  // page) keep their lookup's trace here too, checked against the lookup epoch and with
  // a tag bit on link_paddr that no branch link's address has.
  mutable u32 link_epoch;
  mutable const kv_decoded_insn_t* link_target;
  mutable u64 link_paddr;
#endif

  bool as32L() const { return meta_info & KV_META_AS32; }
  bool as64L() const { return meta_info & KV_META_AS64; }
  bool os32L() const { return meta_info & KV_META_OS32; }
  bool os64L() const { return meta_info & KV_META_OS64; }
  bool is_register_form() const { return meta_info & KV_META_RM_IS_REGISTER; }
  unsigned rep_prefix() const { return meta_info >> KV_META_REP_SHIFT; }
  unsigned vex_vl() const { return meta_info >> KV_META_REP_SHIFT; }
  // The two address-size bits, the index into address_size_masks.
  unsigned address_size() const { return meta_info & 3; }
#if KV_SUPPORT_X86_64
  // The 64-bit immediate or offset of the 64-bit decoder: imm is the low half.
  u64 imm64() const { return u64(imm) | (u64(disp) << 32); }
#endif
};

#if KV_HANDLER_CHAINING
static_assert(sizeof(kv_decoded_insn_t) == 64, "the decoded record grew");
// link_paddr of a link within the page in 32-bit code: a direct branch whose target lies
// in the branch's own page, or a synced end whose next instruction does (the end record,
// a time-stamp read). The target's physical address is then fixed by the record's own,
// so the link holds while its epoch does, without the fetch window's test. No physical
// address is this value, with or without the synced links' tag bit.
constexpr u64 KV_SAME_PAGE_LINK = ~u64(1);
// The branch address that link_next_trace_slow is given for a branch that is not direct.
constexpr u64 KV_NOT_DIRECT = ~u64(0);
#else
static_assert(sizeof(kv_decoded_insn_t) == 40, "the decoded record grew");
#endif

// One entry of the handler table, per opcode identifier.
struct opcode_handler_entry_t {
  kv_handler_fn mem_form;  // memory form (ModRM.mod != 3); null when there is none
  kv_handler_fn reg_form;  // register form, forms without ModRM, and a loader's second step
  u8 src_code[4];          // operand sources of dst, src1, src2, src3 (bits 0-3)
};

// Operand-source codes (bits 0-3 of src_code) and the gate marks of src_code[3].
enum : u8 {
  KV_SRC_NONE = 0,
  KV_SRC_EAX = 1,
  KV_SRC_NNN = 2,
  KV_SRC_RM = 3,
  KV_SRC_VVV_REG = 4,
  KV_SRC_VVV = 5,
  KV_SRC_IS4 = 6,
  KV_SRC_IS4_W_RM = 7,
  KV_SRC_RM_W_IS4 = 8,
  KV_SRC_RM_W_VVV = 9,
  KV_SRC_VVV_W_RM = 10,
  KV_SRC_AVX = 0x40,
  KV_SRC_SSE = 0x80
};

// One cell of the decode tables.
struct opcode_decode_entry_t {
  u16 attr;
  u16 ia_opcode;
  const opcode_decode_entry_t* next;  // a group's sub-table
};

// Attributes of a decode cell.
enum : u16 {
  KV_IMM_NONE = 0,
  KV_IMM_ONE = 1,
  KV_IMM_IB = 2,
  KV_IMM_IB_SE = 3,
  KV_IMM_IW = 4,
  KV_IMM_ID = 5,
  KV_IMM_O = 6,
  KV_IMM_IQ = 7,
  KV_IMM_BRANCH8 = 8,
  KV_IMM_MASK = 0x000F,

  KV_GRP_SSE_66 = 0x10,
  KV_GRP_SSE_F3 = 0x20,
  KV_GRP_SSE_F2 = 0x30,
  KV_GRP_PREFIX_SSE = 0x40,
  KV_GRP_PREFIX_SSE_NO66 = 0x50,
  KV_GRP_NNN = 0x60,
  KV_GRP_SPLIT_NNN = 0x70,
  KV_GRP_SPLIT_RM6 = 0x80,
  KV_GRP_3BYTE = 0x90,
  KV_GRP_OSIZE = 0xA0,
  KV_GRP_VEX_ESCAPE = 0xB0,
  KV_GRP_VEX_W = 0xC0,
  KV_GRP_VEX_W64 = 0xD0,
  KV_GRP_SPLIT_MOD = 0xE0,
  KV_GRP_MASK = 0x00F0,

  KV_ATTR_IMM2_IB = 0x0100,
  KV_ATTR_IMM2_IW = 0x0200,
  KV_ATTR_LOCKABLE = 0x0400,
  KV_ATTR_REPEATABLE = 0x0800,
  KV_ATTR_VEX_W0 = 0x1000,
  KV_ATTR_VEX_W1 = 0x2000,
  KV_ATTR_VSIB = 0x4000,  // the SIB index names a vector register (the gathers)
  KV_ATTR_TRACE_END = 0x8000
};
