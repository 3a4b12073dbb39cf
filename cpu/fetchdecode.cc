// fetchdecode32: the decoder of real, virtual-8086, protected and compatibility mode.
//
// One pass over at most 15 bytes, driven by the generated tables: prefixes, the opcode
// cell and its group chain, ModRM/SIB/displacement, immediates, then the operand fields
// and handlers from the identifier's handler entry.
#include "cpu/cpu.h"

// The generated tables come first: the shared steps call their kv_stack_segment_form.
#include "cpu/decode32_tables.inc"
#include "cpu/fetchdecode.h"

#include "cpu/vex_tables.inc"

// The architecture's ModRM rules for 16-bit addressing.
static const u8 kv_base16[8] = {KV_EBX, KV_EBX, KV_EBP, KV_EBP, KV_ESI, KV_EDI, KV_EBP, KV_EBX};
static const u8 kv_index16[8] = {KV_ESI, KV_EDI, KV_ESI, KV_EDI, KV_NO_REG, KV_NO_REG, KV_NO_REG, KV_NO_REG};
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
  kv_decode_state s;
  kv_decode_begin(i, s, iptr, remaining);
  const unsigned d = sregs[KV_SEG_REG_CS].cache.u.segment.d_b ? 1 : 0;
  unsigned os32 = d, as32 = d;
  unsigned b1;

  for (;;) {
    if (!kv_decode_have(s, 1)) return -1;
    b1 = *s.iptr++;
    switch (b1) {
      case 0x26:
      case 0x2E:
      case 0x36:
      case 0x3E: s.seg_override = (b1 >> 3) & 3; continue;
      case 0x64:
      case 0x65: s.seg_override = b1 - 0x60; continue;
      case 0x66:
        os32 = !d;
        if (!s.sse_prefix) s.sse_prefix = 1;
        continue;
      case 0x67: as32 = !d; continue;
      case 0xF0: s.lock = true; continue;
      case 0xF2:
        s.rep = 2;
        s.sse_prefix = 3;
        continue;
      case 0xF3:
        s.rep = 3;
        s.sse_prefix = 2;
        continue;
      case 0x0F:
        if (!kv_decode_have(s, 1)) return -1;
        b1 = 0x100 | *s.iptr++;
        break;
      default: break;
    }
    break;
  }
  i->meta_info = u8((as32 ? KV_META_AS32 : 0) | (os32 ? KV_META_OS32 : 0));
  i->imm = 0;
  s.osize = os32;

  s.e = &kv_decode32_main[os32 * 512 + b1];
#if KV_SUPPORT_VEX_XOP
  const bool vex_mode = cpu_mode == KV_MODE_IA32_PROTECTED || cpu_mode == KV_MODE_LONG_COMPAT;
  if ((s.e->attr & KV_GRP_MASK) == KV_GRP_VEX_ESCAPE && kv_decode_have(s, 1) && (*s.iptr & 0xC0) == 0xC0) {
    s.had_vex = (vex_mode && s.sse_prefix == 0) ? 1 : -1;
    unsigned map = 1, payload;
    if (b1 == 0xC4) {
      if (!kv_decode_have(s, 2)) return -1;
      map = s.iptr[0] & 0x1F;
      payload = s.iptr[1];
      s.vex_w = payload >> 7;
      s.iptr += 2;
    } else {
      payload = *s.iptr++;
    }
    kv_decode_vex_payload(s, i, payload);
    if (!kv_decode_have(s, 1)) return -1;
    unsigned op = *s.iptr++;
    if (map < 1 || map > 3) {
      s.had_vex = -1;
      b1 = 0x100 | op;
      s.has_modrm = false;
    } else {
      b1 = map * 256 + op;
      s.has_modrm = map == 1 ? kv_has_modrm32[b1] : true;
    }
  } else if (b1 == 0x8F && kv_decode_have(s, 1) && (*s.iptr & 0xC8) == 0xC8) {
    unsigned map = (s.iptr[0] & 0x1F) - 8;
    if (!kv_decode_have(s, 3)) return -1;
    unsigned payload = s.iptr[1];
    s.vex_w = payload >> 7;
    s.had_xop = (vex_mode && map <= 2 && (payload & 3) == 0 && s.sse_prefix == 0) ? 1 : -1;
    kv_decode_vex_payload(s, i, payload);
    b1 = (map & 0xFF) * 256 + s.iptr[2];
    s.iptr += 3;
    s.has_modrm = true;
  } else
#endif
  {
    s.has_modrm = kv_has_modrm32[b1];
  }
  s.b1 = b1;

  if (!s.has_modrm) {
    s.attr = s.e->attr & ~u32(KV_GRP_MASK);  // the first cell's (for VEX the C4 or C5 cell's)
#if KV_SUPPORT_VEX_XOP
    if (s.had_vex > 0)
      s.e = &kv_decode_vex[s.vex_l * 768 + (b1 - 0x100)];
    else if (s.had_vex < 0)
      s.e = &kv_decode_error_entry;
#endif
    if (s.sse_prefix && (s.e->attr & KV_GRP_MASK) == KV_GRP_PREFIX_SSE) s.e = &s.e->next[s.sse_prefix - 1];
    s.rm = b1 & 7;
    s.nnn = (b1 >> 3) & 7;
  } else {
    const int mod = kv_decode_modrm(s, i, 0, 0);
    if (mod < 0) return -1;
    if (mod != 3) {
      const unsigned rm = s.rm;
      if (!as32) {
        i->resolve_addr = KV_RESOLVE_BASE_INDEX16;
        i->sib_base = kv_base16[rm];
        i->sib_index = kv_index16[rm];
        if (mod == 0) {
          s.seg = kv_seg16_mod0[rm];
          if (rm == 6) {
            i->sib_base = KV_NO_REG;
            if (!kv_decode_take(s, 2, &i->disp)) return -1;
          }
        } else {
          s.seg = kv_seg16_mod12[rm];
          u32 v;
          if (!kv_decode_take(s, unsigned(mod), &v)) return -1;
          i->disp = mod == 1 ? u16(s16(s8(v))) : v;
        }
      } else {
        i->resolve_addr = KV_RESOLVE_BASE32;
        unsigned base = rm;
        if (rm == 4) {
          if (!kv_decode_have(s, 1)) return -1;
          unsigned sib = *s.iptr++;
          base = sib & 7;
          unsigned index = (sib >> 3) & 7;
          i->sib_base = u8(base);
          // Index 4 means none: the always-zero slot, so that every form adds up alike.
          i->sib_index = u8(index != 4 ? index : KV_NO_REG);
          i->sib_scale = u8(sib >> 6);
          s.vsib_index = index;
          if (index != 4) i->resolve_addr = KV_RESOLVE_BASE_INDEX32;
        }
        if (mod == 0 && base == 5) {
          // No base: a 32-bit displacement alone (with or without SIB).
          i->sib_base = KV_NO_REG;
          s.seg = KV_SEG_REG_DS;
          if (!kv_decode_take(s, 4, &i->disp)) return -1;
        } else {
          s.seg = mod == 0 ? kv_seg32_mod0[base] : kv_seg32_mod12[base];
        }
        if (!kv_decode_disp32(s, i, mod)) return -1;
      }
    }
#if KV_SUPPORT_VEX_XOP
    kv_decode_vex_cell(s, kv_decode_vex, kv_decode_xop);
#endif
    kv_decode_walk_groups<false>(this, s, "fetchdecode32");
  }
  return kv_decode_finish<false>(this, i, s, "fetchdecode32");
}
