// The steps that fetchdecode32 and fetchdecode64 share: the group walk from the opcode
// cell to the identifier, the LOCK and REP rules, the immediates, the operand fields and
// the handler choice. Each decoder reads its own prefixes, escapes and ModRM/SIB bytes
// into a kv_decode_state first; the tail of the decode is the same in both modes except
// for the few points where L64 (the 64-bit decoder) is tested.
#pragma once

#include "cpu/cpu.h"

struct kv_decode_state {
  const u8* start;
  const u8* iptr;
  const u8* end;  // start + min(remaining, 15)
  unsigned b1;    // opcode value: 0x000-0x0FF, 0x100 + byte after 0F, map x 256 + byte (VEX/XOP)
  unsigned b3;    // third opcode byte of 0F 38 and 0F 3A
  unsigned modrm, nnn, rm;
  unsigned osize;  // 0, 1, 2: operand size 16, 32, 64
  unsigned seg, seg_override, rep, sse_prefix;
  bool lock, has_modrm, reg_form;
  int had_vex, had_xop;  // 1 valid, -1 invalid encoding, 0 none
  unsigned vex_w, vvv, vex_l;
  bool use_vvv;
  unsigned attr;
  unsigned vsib_index;  // the SIB byte's index field as it stands (KV_NO_REG without SIB)
  const opcode_decode_entry_t* e;
};

inline constexpr opcode_decode_entry_t kv_decode_error_entry = {0, KV_IA_ERROR, nullptr};

#if KV_SUPPORT_VEX_XOP
// The VEX maps [L][map 0F, 0F 38, 0F 3A][opcode] and the XOP maps [L][map 8, 9, 10][opcode]
// of both decoders (generated; defined in cpu/fetchdecode.cc).
extern const opcode_decode_entry_t kv_decode_vex[1536];
extern const opcode_decode_entry_t kv_decode_xop[1536];
#endif

inline bool kv_decode_have(const kv_decode_state& s, unsigned n) { return unsigned(s.end - s.iptr) >= n; }

inline u32 kv_decode_le(const u8* p, unsigned n) {
  u32 v = 0;
  for (unsigned k = 0; k < n; k++) v |= u32(p[k]) << (8 * k);
  return v;
}

// Reads an n-byte little-endian value; false when the bytes ran out.
inline bool kv_decode_take(kv_decode_state& s, unsigned n, u32* v) {
  if (!kv_decode_have(s, n)) return false;
  *v = kv_decode_le(s.iptr, n);
  s.iptr += n;
  return true;
}

// The VEX/XOP payload byte W.vvvv.L.pp (W is read by the caller: C5 has none).
inline void kv_decode_vex_payload(kv_decode_state& s, kv_decoded_insn_t* i, unsigned payload) {
  s.vvv = (~payload >> 3) & 0xF;
  s.vex_l = (payload >> 2) & 1;
  s.sse_prefix = payload & 3;
  i->meta_info = u8((i->meta_info & 0x3F) | ((s.vex_l + 1) << KV_META_REP_SHIFT));
}

// The third opcode byte of 0F 38 and 0F 3A, then ModRM. Returns the mod field (3 for the
// register form, which the moves to and from control and debug registers always take),
// or -1 when the bytes ran out. A memory form leaves the record's address fields at "no
// index, no displacement" with rm as the base.
inline int kv_decode_modrm(kv_decode_state& s, kv_decoded_insn_t* i, unsigned rex_r, unsigned rex_b) {
  bool three_byte = (s.e->attr & KV_GRP_MASK) == KV_GRP_3BYTE;
  bool crdr = s.b1 >= 0x120 && s.b1 <= 0x123;
#if KV_SUPPORT_VEX_XOP
  three_byte = three_byte && !s.had_vex && !s.had_xop;
  crdr = crdr && !s.had_vex && !s.had_xop;
#endif
  if (three_byte) {
    if (!kv_decode_have(s, 1)) return -1;
    s.b3 = *s.iptr++;
  }
  if (!kv_decode_have(s, 1)) return -1;
  const unsigned modrm = *s.iptr++;
  s.modrm = modrm;
  s.nnn = ((modrm >> 3) & 7) + rex_r;
  s.rm = (modrm & 7) + rex_b;
  i->imm = ((s.b1 & 7) << 8) | modrm;
  if ((modrm >> 6) == 3 || crdr) {
    i->meta_info |= KV_META_RM_IS_REGISTER;
    return 3;
  }
  s.reg_form = false;
  i->sib_base = u8(s.rm);
  i->sib_index = KV_NO_REG;
  i->sib_scale = 0;
  i->disp = 0;
  return int(modrm >> 6);
}

// The 8-bit (mod 1, sign-extended to 32 bits) or 32-bit (mod 2) displacement of 32- and
// 64-bit addressing.
inline bool kv_decode_disp32(kv_decode_state& s, kv_decoded_insn_t* i, int mod) {
  u32 v;
  if (mod == 1) {
    if (!kv_decode_take(s, 1, &v)) return false;
    i->disp = u32(s32(s8(v)));
  } else if (mod == 2) {
    if (!kv_decode_take(s, 4, &i->disp)) return false;
  }
  return true;
}

#if KV_SUPPORT_VEX_XOP
// The cell of a VEX- or XOP-encoded instruction in the maps [L][map][opcode], or the
// error entry for an invalid encoding; the main-table cell otherwise.
inline void kv_decode_vex_cell(kv_decode_state& s, const opcode_decode_entry_t* vex,
                               const opcode_decode_entry_t* xop) {
  if (s.had_vex > 0)
    s.e = &vex[s.vex_l * 768 + (s.b1 - 0x100)];
  else if (s.had_xop > 0)
    s.e = &xop[s.vex_l * 768 + s.b1];
  else if (s.had_vex < 0 || s.had_xop < 0)
    s.e = &kv_decode_error_entry;
}
#endif

// Follows the group chain of a ModRM instruction from s.e, OR-ing the attributes of
// every entry reached into s.attr.
template <bool L64>
void kv_decode_walk_groups(kv_processor_c* cpu, kv_decode_state& s, const char* name) {
  const opcode_decode_entry_t* e = s.e;
  unsigned attr = e->attr;
  for (;;) {
    unsigned kind = attr & KV_GRP_MASK;
    if (!kind) break;
    attr &= ~u32(KV_GRP_MASK);
    switch (kind) {
      case KV_GRP_SSE_66:
      case KV_GRP_SSE_F3:
      case KV_GRP_SSE_F2:
        if (s.sse_prefix != (kind >> 4)) e = &kv_decode_error_entry;
        attr |= e->attr & ~u32(KV_GRP_MASK);
        continue;
      case KV_GRP_PREFIX_SSE_NO66:
        if (s.sse_prefix == 1) {
          s.sse_prefix = 0;
          continue;
        }
        [[fallthrough]];
      case KV_GRP_PREFIX_SSE:
        if (s.sse_prefix == 0) continue;
        e = &e->next[s.sse_prefix - 1];
        break;
      case KV_GRP_NNN: e = &e->next[s.nnn & 7]; break;
      case KV_GRP_SPLIT_NNN: e = &e->next[s.reg_form ? (s.nnn & 7) : 8 + (s.nnn & 7)]; break;
      case KV_GRP_SPLIT_RM6: e = &e->next[s.reg_form ? 8 + (s.modrm & 0x3F) : (s.nnn & 7)]; break;
      case KV_GRP_3BYTE: e = &e->next[s.b3]; break;
      case KV_GRP_SPLIT_MOD: e = &e->next[s.reg_form ? 0 : 1]; break;
      case KV_GRP_OSIZE: e = &e->next[s.osize]; break;
      case KV_GRP_VEX_ESCAPE: continue;
#if KV_SUPPORT_VEX_XOP
      case KV_GRP_VEX_W:
      case KV_GRP_VEX_W64: {
        const int had_vex = s.had_vex, had_xop = s.had_xop;
        KV_ASSERT(had_vex != 0 || had_xop != 0);
        e = &e->next[(kind == KV_GRP_VEX_W || L64) ? s.vex_w : 0];
        break;
      }
#endif
      default:
        cpu->log.log_panic("%s: Unknown opcode group %d", name, int(kind >> 4));
        e = &kv_decode_error_entry;
        break;
    }
    attr |= e->attr;
  }
  s.e = e;
  s.attr = attr;
}

// Everything after the opcode cell: LOCK, REP, immediates, operand fields, segment,
// length, the VEX/XOP checks, handlers and gates. Returns the decoder's result.
template <bool L64>
int kv_decode_finish(kv_processor_c* cpu, kv_decoded_insn_t* i, kv_decode_state& s, const char* name) {
  unsigned ia = s.e->ia_opcode;
  const unsigned attr = s.attr;
#if KV_SUPPORT_X86_64
  const unsigned cr0_to = L64 ? unsigned(KV_IA_MOV_CR0Rq) : unsigned(KV_IA_MOV_CR0Rd);
  const unsigned cr0_from = L64 ? unsigned(KV_IA_MOV_RqCR0) : unsigned(KV_IA_MOV_RdCR0);
#else
  const unsigned cr0_to = KV_IA_MOV_CR0Rd, cr0_from = KV_IA_MOV_RdCR0;
#endif

  if (s.lock && (!s.has_modrm || s.reg_form || !(attr & KV_ATTR_LOCKABLE))) {
    if ((ia == cr0_to || ia == cr0_from) && (cpu->cpu_extension_mask & (1u << KV_FEAT_CR8_VIA_LOCK))) {
      s.nnn = 8;
    } else {
      KV_LOG_INFO(&cpu->log, "LOCK prefix unallowed (op1=0x%x, modrm=0x%02x)", s.b1,
                  s.has_modrm ? s.modrm : 0);
      ia = KV_IA_ERROR;
    }
  }
  if (attr & KV_ATTR_REPEATABLE) i->meta_info = u8((i->meta_info & 0x3F) | (s.rep << KV_META_REP_SHIFT));

  // Immediates follow ModRM, SIB and displacement.
  u32 v;
  switch (attr & KV_IMM_MASK) {
    case KV_IMM_NONE: break;
    case KV_IMM_ONE: i->imm = (i->imm & ~0xFFu) | 1; break;
    case KV_IMM_IB:
      if (!kv_decode_take(s, 1, &v)) return -1;
      i->imm = (i->imm & ~0xFFu) | v;
      break;
    case KV_IMM_IB_SE:
    case KV_IMM_BRANCH8:
      if (!kv_decode_take(s, 1, &v)) return -1;
      // A branch displacement is always 32 bits wide in 64-bit mode.
      if (s.osize || (L64 && (attr & KV_IMM_MASK) == KV_IMM_BRANCH8))
        i->imm = u32(s32(s8(v)));
      else
        i->imm = u16(s16(s8(v)));
      break;
    case KV_IMM_IW:
      if (!kv_decode_take(s, 2, &i->imm)) return -1;
      break;
    case KV_IMM_ID:
      if (!kv_decode_take(s, 4, &i->imm)) return -1;
      break;
    case KV_IMM_O:
      if (L64 && i->as64L()) {
        if (!kv_decode_have(s, 8)) return -1;
        i->imm = kv_decode_le(s.iptr, 4);
        i->disp = kv_decode_le(s.iptr + 4, 4);
        s.iptr += 8;
      } else if (L64) {
        if (!kv_decode_take(s, 4, &i->imm)) return -1;
        i->disp = 0;
      } else {
        if (!kv_decode_take(s, i->as32L() ? 4 : 2, &i->imm)) return -1;
      }
      break;
    case KV_IMM_IQ:
      if (L64) {
        if (!kv_decode_have(s, 8)) return -1;
        i->imm = kv_decode_le(s.iptr, 4);
        i->disp = kv_decode_le(s.iptr + 4, 4);
        s.iptr += 8;
        break;
      }
      [[fallthrough]];
    default:
      KV_LOG_INFO(&cpu->log, "b1 was %x", s.b1);
      cpu->log.log_panic("%s: imm_mode = %u", name, attr & KV_IMM_MASK);
      break;
  }
  switch (attr & (KV_ATTR_IMM2_IB | KV_ATTR_IMM2_IW)) {
    case 0: break;
    case KV_ATTR_IMM2_IB:
      if (!kv_decode_take(s, 1, &i->disp)) return -1;
      break;
    case KV_ATTR_IMM2_IW:
      if (!L64) {
        if (!kv_decode_take(s, 2, &i->disp)) return -1;
        break;
      }
      [[fallthrough]];
    default:
      KV_LOG_INFO(&cpu->log, "b1 was %x", s.b1);
      cpu->log.log_panic(L64 ? "fetchdecode64: imm_mode2 = %u" : "fetchdecode: imm_mode2 = %u",
                         (attr >> 8) & 3);
      break;
  }

  // Operand fields from the identifier's source codes.
  const opcode_handler_entry_t& h = opcode_handler_table[ia];
  const unsigned rm_reg = s.reg_form ? s.rm : KV_TMP_REG;
#if KV_SUPPORT_VEX_XOP
  const unsigned is4 = L64 ? (i->imm >> 4) & 15 : (i->imm >> 4) & 7;
#endif
  u8* field = &i->dst;
  for (unsigned k = 0; k < 4; k++) {
    unsigned code = h.src_code[k] & 0xF;
    switch (code) {
      case KV_SRC_NONE: break;
      case KV_SRC_EAX: field[k] = KV_EAX; break;
      case KV_SRC_NNN: field[k] = u8(s.nnn); break;
      case KV_SRC_RM: field[k] = u8(rm_reg); break;
#if KV_SUPPORT_VEX_XOP
      case KV_SRC_VVV_REG:
        if (s.reg_form) {
          field[k] = u8(s.vvv);
          s.use_vvv = true;
        }
        break;
      case KV_SRC_VVV:
        field[k] = u8(s.vvv);
        s.use_vvv = true;
        break;
      case KV_SRC_IS4: field[k] = u8(is4); break;
      case KV_SRC_IS4_W_RM: field[k] = s.vex_w ? u8(is4) : u8(rm_reg); break;
      case KV_SRC_RM_W_IS4: field[k] = s.vex_w ? u8(rm_reg) : u8(is4); break;
      case KV_SRC_RM_W_VVV:
        if (s.vex_w)
          field[k] = u8(rm_reg);
        else {
          field[k] = u8(s.vvv);
          s.use_vvv = true;
        }
        break;
      case KV_SRC_VVV_W_RM:
        if (s.vex_w) {
          field[k] = u8(s.vvv);
          s.use_vvv = true;
        } else
          field[k] = u8(rm_reg);
        break;
#endif
      default: cpu->log.log_panic("%s: unknown definition %d for src %d", name, int(code), int(k)); break;
    }
  }

  i->seg = u8(s.seg_override != KV_SEG_NONE ? s.seg_override : s.seg);
  i->ilen = u8(s.iptr - s.start);
  // A gather's index names a vector register, index 4 (no index elsewhere) included.
  if (attr & KV_ATTR_VSIB) i->sib_index = u8(s.vsib_index);

#if KV_SUPPORT_VEX_XOP
  if (s.had_vex > 0 || s.had_xop > 0) {
    if ((!s.use_vvv && s.vvv != 0) || ((attr & KV_ATTR_VEX_W0) && s.vex_w) ||
        ((attr & KV_ATTR_VEX_W1) && !s.vex_w))
      ia = KV_IA_ERROR;
  } else {
    const bool use_vvv = s.use_vvv;
    KV_ASSERT(!use_vvv);
  }
#endif
  i->ia_opcode = u16(ia);

  const opcode_handler_entry_t& hh = opcode_handler_table[ia];
  if (s.reg_form) {
    i->execute1 = hh.reg_form;
    i->execute2 = nullptr;
  } else {
    i->execute1 = hh.mem_form;
    i->execute2 = hh.reg_form;
    // MOV through SS goes by the stack accessors.
    kv_handler_fn ss = i->seg == KV_SEG_REG_SS ? kv_stack_segment_form(ia) : nullptr;
    if (ss) i->execute1 = ss;
    // 32-bit addressing needs no address-size test, and without an index it is one add.
    if (i->address_size() == KV_META_AS32)
      if (kv_handler_fn f = kv_ea32_form(ia, ss != nullptr, i->sib_index != KV_NO_REG)) i->execute1 = f;
  }
  if (!i->execute1) {
    KV_ASSERT(i->execute1);
    i->execute1 = &kv_processor_c::KvError;
  }

  if (!cpu->sse_gate_open && (hh.src_code[3] & KV_SRC_SSE)) {
    if (i->execute1 != &kv_processor_c::KvError) i->execute1 = &kv_processor_c::sse_state_fault;
    return 1;
  }
#if KV_SUPPORT_VEX_XOP
  if (!cpu->avx_gate_open && (hh.src_code[3] & KV_SRC_AVX)) {
    if (i->execute1 != &kv_processor_c::KvError) i->execute1 = &kv_processor_c::avx_state_fault;
    return 1;
  }
#endif
  if ((attr & KV_ATTR_TRACE_END) || ia == KV_IA_ERROR) return 1;
  // A locked read-modify-write of memory: the LOCK prefix, or XCHG, which locks by itself.
  const bool locked = s.has_modrm && !s.reg_form && (s.lock || s.b1 == 0x86 || s.b1 == 0x87);
  return locked ? 2 : 0;
}

// Clears the fields a decode fills incrementally.
inline void kv_decode_begin(kv_decoded_insn_t* i, kv_decode_state& s, const u8* iptr, unsigned remaining) {
  s = kv_decode_state{};
  s.start = s.iptr = iptr;
  s.end = iptr + (remaining < 15 ? remaining : 15);
  s.seg = KV_SEG_REG_DS;
  s.seg_override = KV_SEG_NONE;
  s.reg_form = true;
  s.vsib_index = KV_NO_REG;
  i->resolve_addr = KV_RESOLVE_NONE;
#if !KV_HANDLER_CHAINING
  i->link_tlen = 0;
#else
  i->link_target = nullptr;
  i->link_epoch = 0;
  i->link_paddr = ~u64(0);
#endif
}
