// fetchdecode32: the decoder of real, virtual-8086, protected and compatibility mode.
//
// One pass over at most 15 bytes, driven by the generated tables: prefixes, the opcode
// cell and its group chain, ModRM/SIB/displacement, immediates, then the operand fields
// and handlers from the identifier's handler entry.
#include "cpu/cpu.h"

#include "cpu/decode32_tables.inc"

static const opcode_decode_entry_t kv_decode_error_entry = {0, KV_IA_ERROR, nullptr};

#if KV_SUPPORT_VEX_XOP
// The VEX and XOP maps: [L][map][opcode]. No VEX/XOP-encoded instruction is bound yet;
// every cell decodes to the error entry, so such encodings raise #UD.
static const opcode_decode_entry_t kv_decode_vex[2 * 3 * 256] = {};
static const opcode_decode_entry_t kv_decode_xop[2 * 3 * 256] = {};
#endif

// The architecture's ModRM rules for 16-bit addressing.
static const u8 kv_base16[8] = {3, 3, 5, 5, 6, 7, 5, 3};
static const u8 kv_index16[8] = {6, 7, 6, 7, KV_NO_REG, KV_NO_REG, KV_NO_REG, KV_NO_REG};
static const u8 kv_seg16_mod0[8] = {KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_SS, KV_SEG_REG_SS,
                                    KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS};
static const u8 kv_seg16_mod12[8] = {KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_SS, KV_SEG_REG_SS,
                                     KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_SS, KV_SEG_REG_DS};
// The 32-bit default segment by base register: SS for ESP and EBP (mod 1 and 2), for ESP
// only with mod 0, where base EBP means no base.
static const u8 kv_seg32_mod12[8] = {KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS,
                                     KV_SEG_REG_SS, KV_SEG_REG_SS, KV_SEG_REG_DS, KV_SEG_REG_DS};
static const u8 kv_seg32_mod0[8] = {KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS,
                                    KV_SEG_REG_SS, KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS};

int kv_processor_c::fetchdecode32(const u8* iptr, kv_decoded_insn_t* i, unsigned remaining) {
  const u8* const start = iptr;
  const u8* const end = iptr + (remaining < 15 ? remaining : 15);
  const unsigned d = sregs[KV_SEG_REG_CS].cache.u.segment.d_b ? 1 : 0;
  unsigned os32 = d, as32 = d;
  unsigned seg_override = KV_SEG_NONE, rep = 0, sse_prefix = 0;
  bool lock = false;
  unsigned b1;

  i->resolve_addr = nullptr;
#if KV_HANDLER_CHAINING
  i->link_target = nullptr;
  i->link_epoch = 0;
  i->link_paddr = ~u64(0);
#endif
  for (;;) {
    if (iptr >= end) return -1;
    b1 = *iptr++;
    switch (b1) {
      case 0x26: case 0x2E: case 0x36: case 0x3E:
        seg_override = (b1 >> 3) & 3;
        continue;
      case 0x64: case 0x65:
        seg_override = b1 - 0x60;
        continue;
      case 0x66:
        os32 = !d;
        if (!sse_prefix) sse_prefix = 1;
        continue;
      case 0x67:
        as32 = !d;
        continue;
      case 0xF0:
        lock = true;
        continue;
      case 0xF2:
        rep = 2;
        sse_prefix = 3;
        continue;
      case 0xF3:
        rep = 3;
        sse_prefix = 2;
        continue;
      case 0x0F:
        if (iptr >= end) return -1;
        b1 = 0x100 | *iptr++;
        break;
      default:
        break;
    }
    break;
  }
  i->meta_info = u8((as32 ? KV_META_AS32 : 0) | (os32 ? KV_META_OS32 : 0));
  i->imm = 0;

  const opcode_decode_entry_t* e = &kv_decode32_main[os32 * 512 + b1];
  unsigned attr;
  unsigned nnn, rm, modrm = 0;
  bool has_modrm, reg_form = true;
  unsigned seg = KV_SEG_REG_DS;
#if KV_SUPPORT_VEX_XOP
  int had_vex = 0, had_xop = 0;
  unsigned vex_w = 0, vvv = 0, vex_l = 0;
  bool use_vvv = false;
  const bool vex_mode = cpu_mode == KV_MODE_IA32_PROTECTED || cpu_mode == KV_MODE_LONG_COMPAT;
  if ((e->attr & KV_GRP_MASK) == KV_GRP_VEX_ESCAPE && iptr < end && (*iptr & 0xC0) == 0xC0) {
    had_vex = (vex_mode && sse_prefix == 0) ? 1 : -1;
    unsigned map = 1, payload;
    if (b1 == 0xC4) {
      if (end - iptr < 2) return -1;
      map = iptr[0] & 0x1F;
      payload = iptr[1];
      vex_w = payload >> 7;
      iptr += 2;
    } else {
      payload = *iptr++;
    }
    vvv = (~payload >> 3) & 0xF;
    vex_l = (payload >> 2) & 1;
    sse_prefix = payload & 3;
    i->meta_info = u8((i->meta_info & 0x3F) | ((vex_l + 1) << KV_META_REP_SHIFT));
    if (iptr >= end) return -1;
    unsigned op = *iptr++;
    if (map < 1 || map > 3) {
      had_vex = -1;
      b1 = 0x100 | op;
      has_modrm = false;
    } else {
      b1 = map * 256 + op;
      has_modrm = map == 1 ? kv_has_modrm32[b1] : true;
    }
  } else if (b1 == 0x8F && iptr < end && (*iptr & 0xC8) == 0xC8) {
    unsigned map = (iptr[0] & 0x1F) - 8;
    if (end - iptr < 3) return -1;
    unsigned payload = iptr[1];
    vex_w = payload >> 7;
    vvv = (~payload >> 3) & 0xF;
    vex_l = (payload >> 2) & 1;
    had_xop = (vex_mode && map <= 2 && (payload & 3) == 0 && sse_prefix == 0) ? 1 : -1;
    sse_prefix = payload & 3;
    i->meta_info = u8((i->meta_info & 0x3F) | ((vex_l + 1) << KV_META_REP_SHIFT));
    b1 = (map & 0xFF) * 256 + iptr[2];
    iptr += 3;
    has_modrm = true;
  } else
#endif
  {
    has_modrm = kv_has_modrm32[b1];
  }

  if (!has_modrm) {
    attr = e->attr;  // the first cell's (for VEX the C4 or C5 cell's)
#if KV_SUPPORT_VEX_XOP
    if (had_vex > 0) e = &kv_decode_vex[vex_l * 768 + (b1 - 0x100)];
    else if (had_vex < 0) e = &kv_decode_error_entry;
#endif
    if (sse_prefix && (e->attr & KV_GRP_MASK) == KV_GRP_PREFIX_SSE) e = &e->next[sse_prefix - 1];
    attr &= ~u32(KV_GRP_MASK);
    rm = b1 & 7;
    nnn = (b1 >> 3) & 7;
  } else {
    unsigned b3 = 0;
    bool three_byte = (e->attr & KV_GRP_MASK) == KV_GRP_3BYTE;
#if KV_SUPPORT_VEX_XOP
    three_byte = three_byte && !had_vex && !had_xop;
#endif
    if (three_byte) {
      if (iptr >= end) return -1;
      b3 = *iptr++;
    }
    if (iptr >= end) return -1;
    modrm = *iptr++;
    unsigned mod = modrm >> 6;
    nnn = (modrm >> 3) & 7;
    rm = modrm & 7;
    i->imm = ((b1 & 7) << 8) | modrm;
    bool crdr = b1 >= 0x120 && b1 <= 0x123;
#if KV_SUPPORT_VEX_XOP
    crdr = crdr && !had_vex && !had_xop;
#endif
    if (mod == 3 || crdr) {
      i->meta_info |= KV_META_RM_IS_REGISTER;
    } else {
      reg_form = false;
      i->sib_base = u8(rm);
      i->sib_index = KV_NO_REG;
      i->sib_scale = 0;
      i->disp = 0;
      if (!as32) {
        i->resolve_addr = &kv_processor_c::ea_base_index16;
        i->sib_base = kv_base16[rm];
        i->sib_index = kv_index16[rm];
        if (mod == 0) {
          seg = kv_seg16_mod0[rm];
          if (rm == 6) {
            i->sib_base = KV_NO_REG;
            if (end - iptr < 2) return -1;
            i->disp = u32(iptr[0]) | (u32(iptr[1]) << 8);
            iptr += 2;
          }
        } else {
          seg = kv_seg16_mod12[rm];
          if (mod == 1) {
            if (iptr >= end) return -1;
            i->disp = u16(s16(s8(*iptr++)));
          } else {
            if (end - iptr < 2) return -1;
            i->disp = u32(iptr[0]) | (u32(iptr[1]) << 8);
            iptr += 2;
          }
        }
      } else {
        i->resolve_addr = &kv_processor_c::ea_base32;
        unsigned base = rm;
        if (rm == 4) {
          if (iptr >= end) return -1;
          unsigned sib = *iptr++;
          base = sib & 7;
          unsigned index = (sib >> 3) & 7;
          i->sib_base = u8(base);
          i->sib_index = u8(index);
          i->sib_scale = u8(sib >> 6);
          if (index != 4) i->resolve_addr = &kv_processor_c::ea_base_index32;
          if (mod == 0 && base == 5) {
            i->sib_base = KV_NO_REG;
            seg = KV_SEG_REG_DS;
            if (end - iptr < 4) return -1;
            i->disp = u32(iptr[0]) | (u32(iptr[1]) << 8) | (u32(iptr[2]) << 16) | (u32(iptr[3]) << 24);
            iptr += 4;
          } else {
            seg = mod == 0 ? kv_seg32_mod0[base] : kv_seg32_mod12[base];
          }
        } else if (mod == 0 && rm == 5) {
          i->sib_base = KV_NO_REG;
          seg = KV_SEG_REG_DS;
          if (end - iptr < 4) return -1;
          i->disp = u32(iptr[0]) | (u32(iptr[1]) << 8) | (u32(iptr[2]) << 16) | (u32(iptr[3]) << 24);
          iptr += 4;
        } else {
          seg = mod == 0 ? kv_seg32_mod0[base] : kv_seg32_mod12[base];
        }
        if (mod == 1) {
          if (iptr >= end) return -1;
          i->disp = u32(s32(s8(*iptr++)));
        } else if (mod == 2) {
          if (end - iptr < 4) return -1;
          i->disp = u32(iptr[0]) | (u32(iptr[1]) << 8) | (u32(iptr[2]) << 16) | (u32(iptr[3]) << 24);
          iptr += 4;
        }
      }
    }

#if KV_SUPPORT_VEX_XOP
    if (had_vex > 0) e = &kv_decode_vex[vex_l * 768 + (b1 - 0x100)];
    else if (had_xop > 0) e = &kv_decode_xop[vex_l * 768 + b1];
    else if (had_vex < 0 || had_xop < 0) e = &kv_decode_error_entry;
#endif
    attr = e->attr;
    for (;;) {
      unsigned kind = attr & KV_GRP_MASK;
      if (!kind) break;
      attr &= ~u32(KV_GRP_MASK);
      switch (kind) {
        case KV_GRP_SSE_66:
        case KV_GRP_SSE_F3:
        case KV_GRP_SSE_F2:
          if (sse_prefix != (kind >> 4)) e = &kv_decode_error_entry;
          attr |= e->attr & ~u32(KV_GRP_MASK);
          continue;
        case KV_GRP_PREFIX_SSE_NO66:
          if (sse_prefix == 1) {
            sse_prefix = 0;
            continue;
          }
          [[fallthrough]];
        case KV_GRP_PREFIX_SSE:
          if (sse_prefix == 0) continue;
          e = &e->next[sse_prefix - 1];
          break;
        case KV_GRP_NNN:
          e = &e->next[nnn];
          break;
        case KV_GRP_SPLIT_NNN:
          e = &e->next[reg_form ? nnn : 8 + nnn];
          break;
        case KV_GRP_SPLIT_RM6:
          e = &e->next[reg_form ? 8 + (modrm & 0x3F) : nnn];
          break;
        case KV_GRP_3BYTE:
          e = &e->next[b3];
          break;
        case KV_GRP_SPLIT_MOD:
          e = &e->next[reg_form ? 0 : 1];
          break;
        case KV_GRP_OSIZE:
          e = &e->next[os32];
          break;
        case KV_GRP_VEX_ESCAPE:
          continue;
#if KV_SUPPORT_VEX_XOP
        case KV_GRP_VEX_W:
        case KV_GRP_VEX_W64:
          KV_ASSERT(had_vex != 0 || had_xop != 0);
          e = &e->next[kind == KV_GRP_VEX_W ? vex_w : 0];
          break;
#endif
        default:
          log.log_panic("fetchdecode32: Unknown opcode group %d", int(kind >> 4));
          e = &kv_decode_error_entry;
          break;
      }
      attr |= e->attr;
    }
  }

  unsigned ia = e->ia_opcode;

  if (lock && (!has_modrm || reg_form || !(attr & KV_ATTR_LOCKABLE))) {
    if ((ia == KV_IA_MOV_CR0Rd || ia == KV_IA_MOV_RdCR0) && (cpu_extension_mask & (1u << KV_FEAT_CR8_VIA_LOCK))) {
      nnn = 8;
    } else {
      KV_LOG_INFO(&log, "LOCK prefix unallowed (op1=0x%x, modrm=0x%02x)", b1, has_modrm ? modrm : 0);
      ia = KV_IA_ERROR;
    }
  }
  if (attr & KV_ATTR_REPEATABLE) i->meta_info = u8((i->meta_info & 0x3F) | (rep << KV_META_REP_SHIFT));

  // Immediates follow ModRM, SIB and displacement.
  switch (attr & KV_IMM_MASK) {
    case KV_IMM_NONE:
      break;
    case KV_IMM_ONE:
      i->imm = (i->imm & ~0xFFu) | 1;
      break;
    case KV_IMM_IB:
      if (iptr >= end) return -1;
      i->imm = (i->imm & ~0xFFu) | *iptr++;
      break;
    case KV_IMM_IB_SE:
    case KV_IMM_BRANCH8:
      if (iptr >= end) return -1;
      i->imm = os32 ? u32(s32(s8(*iptr))) : u32(u16(s16(s8(*iptr))));
      iptr++;
      break;
    case KV_IMM_IW:
      if (end - iptr < 2) return -1;
      i->imm = u32(iptr[0]) | (u32(iptr[1]) << 8);
      iptr += 2;
      break;
    case KV_IMM_ID:
      if (end - iptr < 4) return -1;
      i->imm = u32(iptr[0]) | (u32(iptr[1]) << 8) | (u32(iptr[2]) << 16) | (u32(iptr[3]) << 24);
      iptr += 4;
      break;
    case KV_IMM_O:
      if (!as32) {
        if (end - iptr < 2) return -1;
        i->imm = u32(iptr[0]) | (u32(iptr[1]) << 8);
        iptr += 2;
      } else {
        if (end - iptr < 4) return -1;
        i->imm = u32(iptr[0]) | (u32(iptr[1]) << 8) | (u32(iptr[2]) << 16) | (u32(iptr[3]) << 24);
        iptr += 4;
      }
      break;
    default:
      KV_LOG_INFO(&log, "b1 was %x", b1);
      log.log_panic("fetchdecode32: imm_mode = %u", attr & KV_IMM_MASK);
      break;
  }
  switch (attr & (KV_ATTR_IMM2_IB | KV_ATTR_IMM2_IW)) {
    case 0:
      break;
    case KV_ATTR_IMM2_IB:
      if (iptr >= end) return -1;
      i->disp = *iptr++;
      break;
    case KV_ATTR_IMM2_IW:
      if (end - iptr < 2) return -1;
      i->disp = u32(iptr[0]) | (u32(iptr[1]) << 8);
      iptr += 2;
      break;
    default:
      KV_LOG_INFO(&log, "b1 was %x", b1);
      log.log_panic("fetchdecode: imm_mode2 = %u", (attr >> 8) & 3);
      break;
  }

  // Operand fields from the identifier's source codes.
  const opcode_handler_entry_t& h = opcode_handler_table[ia];
  const unsigned rm_reg = reg_form ? rm : KV_TMP_REG;
  u8* field = &i->dst;
  for (unsigned k = 0; k < 4; k++) {
    unsigned code = h.src_code[k] & 0xF;
    switch (code) {
      case KV_SRC_NONE: break;
      case KV_SRC_EAX: field[k] = 0; break;
      case KV_SRC_NNN: field[k] = u8(nnn); break;
      case KV_SRC_RM: field[k] = u8(rm_reg); break;
#if KV_SUPPORT_VEX_XOP
      case KV_SRC_VVV_REG: if (reg_form) { field[k] = u8(vvv); use_vvv = true; } break;
      case KV_SRC_VVV: field[k] = u8(vvv); use_vvv = true; break;
      case KV_SRC_IS4: field[k] = u8((i->imm >> 4) & 7); break;
      case KV_SRC_IS4_W_RM: field[k] = vex_w ? u8((i->imm >> 4) & 7) : u8(rm_reg); break;
      case KV_SRC_RM_W_IS4: field[k] = vex_w ? u8(rm_reg) : u8((i->imm >> 4) & 7); break;
      case KV_SRC_RM_W_VVV: if (vex_w) field[k] = u8(rm_reg); else { field[k] = u8(vvv); use_vvv = true; } break;
      case KV_SRC_VVV_W_RM: if (vex_w) { field[k] = u8(vvv); use_vvv = true; } else field[k] = u8(rm_reg); break;
#endif
      default:
        log.log_panic("fetchdecode32: unknown definition %d for src %d", int(code), int(k));
        break;
    }
  }

  i->seg = u8(seg_override != KV_SEG_NONE ? seg_override : seg);
  i->ilen = u8(iptr - start);

#if KV_SUPPORT_VEX_XOP
  if (had_vex > 0 || had_xop > 0) {
    if ((!use_vvv && vvv != 0) || ((attr & KV_ATTR_VEX_W0) && vex_w) || ((attr & KV_ATTR_VEX_W1) && !vex_w))
      ia = KV_IA_ERROR;
  } else {
    KV_ASSERT(!use_vvv);
  }
#endif
  i->ia_opcode = u16(ia);

  const opcode_handler_entry_t& hh = opcode_handler_table[ia];
  if (reg_form) {
    i->execute1 = hh.reg_form;
    i->execute2 = nullptr;
  } else {
    i->execute1 = hh.mem_form;
    i->execute2 = hh.reg_form;
    // MOV through SS goes by the stack accessors.
    if (i->seg == KV_SEG_REG_SS)
      if (kv_handler_fn ss = kv_stack_segment_form(ia)) i->execute1 = ss;
  }
  if (!i->execute1) {
    KV_ASSERT(i->execute1);
    i->execute1 = &kv_processor_c::KvError;
  }

  if (!sse_gate_open && (hh.src_code[3] & KV_SRC_SSE)) {
    if (i->execute1 != &kv_processor_c::KvError) i->execute1 = &kv_processor_c::sse_state_fault;
    return 1;
  }
#if KV_SUPPORT_VEX_XOP
  if (!avx_gate_open && (hh.src_code[3] & KV_SRC_AVX)) {
    if (i->execute1 != &kv_processor_c::KvError) i->execute1 = &kv_processor_c::avx_state_fault;
    return 1;
  }
#endif
  return (attr & KV_ATTR_TRACE_END) || ia == KV_IA_ERROR ? 1 : 0;
}
