// fetchdecode64: the decoder of 64-bit mode.
//
// The same pass as fetchdecode32 with the 64-bit mode's differences: REX prefixes (which
// count only right before the opcode), 64-bit addressing with RIP-relative operands, the
// REX.W operand-size half of the tables, eight-byte immediates and offsets, registers 8
// to 15, and C4/C5 as nothing but VEX escapes.
#include "cpu/cpu.h"

#if KV_SUPPORT_X86_64

// The generated tables come first: the shared steps call their kv_stack_segment_form.
#include "cpu/decode64_tables.inc"
#include "cpu/fetchdecode.h"

static const opcode_decode_entry_t kv_decode_pause_entry = {0, KV_IA_PAUSE, nullptr};

// The default segment by base register: SS for RSP and RBP with mod 1 and 2, for RSP
// only with mod 0 (R12 and R13 take DS: the REX.B bit makes them ordinary registers).
static const u8 kv_seg64_mod12[16] = {KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS,
                                      KV_SEG_REG_SS, KV_SEG_REG_SS, KV_SEG_REG_DS, KV_SEG_REG_DS,
                                      KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS,
                                      KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS};
static const u8 kv_seg64_mod0[16] = {KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS,
                                     KV_SEG_REG_SS, KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS,
                                     KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS,
                                     KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS, KV_SEG_REG_DS};

int kv_processor_c::fetchdecode64(const u8* iptr, kv_decoded_insn_t* i, unsigned remaining) {
  kv_decode_state s;
  kv_decode_begin(i, s, iptr, remaining);
  unsigned os32 = 1;
  bool as64 = true;
  unsigned rex = 0;
  unsigned b1;

  for (;;) {
    if (!kv_decode_have(s, 1)) return -1;
    b1 = *s.iptr++;
    if ((b1 & 0xF0) == 0x40) {
      rex = b1;
      continue;
    }
    switch (b1) {
      case 0x26:
      case 0x2E:
      case 0x36:
      case 0x3E:
        rex = 0;  // no segment override in 64-bit mode, but the REX is lost all the same
        continue;
      case 0x64:
      case 0x65:
        rex = 0;
        s.seg_override = b1 - 0x60;
        continue;
      case 0x66:
        rex = 0;
        os32 = 0;
        if (!s.sse_prefix) s.sse_prefix = 1;
        continue;
      case 0x67:
        rex = 0;
        as64 = false;
        continue;
      case 0xF0:
        rex = 0;
        s.lock = true;
        continue;
      case 0xF2:
        rex = 0;
        s.rep = 2;
        s.sse_prefix = 3;
        continue;
      case 0xF3:
        rex = 0;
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

  unsigned rex_r = 0, rex_x = 0, rex_b = 0;
  s.osize = os32;
  i->meta_info = u8(KV_META_AS32 | (as64 ? KV_META_AS64 : 0) | (os32 ? KV_META_OS32 : 0));
  if (rex) {
    i->meta_info |= KV_META_REX_SEEN;
    if (rex & 8) {
      s.osize = 2;
      i->meta_info |= KV_META_OS32 | KV_META_OS64;
    }
    rex_r = (rex & 4) << 1;
    rex_x = (rex & 2) << 2;
    rex_b = (rex & 1) << 3;
  }
  i->imm = 0;

  s.e = &kv_decode64_main[s.osize * 512 + b1];
#if KV_SUPPORT_VEX_XOP
  if (b1 == 0xC4 || b1 == 0xC5) {
    s.had_vex = (!rex && s.sse_prefix == 0) ? 1 : -1;
    unsigned map = 1, payload;
    if (b1 == 0xC4) {
      if (!kv_decode_have(s, 2)) return -1;
      const unsigned p0 = s.iptr[0];
      map = p0 & 0x1F;
      rex_r = (~p0 >> 4) & 8;
      rex_x = (~p0 >> 3) & 8;
      rex_b = (~p0 >> 2) & 8;
      payload = s.iptr[1];
      s.vex_w = payload >> 7;
      s.iptr += 2;
    } else {
      if (!kv_decode_have(s, 1)) return -1;
      payload = *s.iptr++;
      rex_r = (~payload >> 4) & 8;
    }
    if (s.vex_w) {
      s.osize = 2;
      i->meta_info |= KV_META_OS32 | KV_META_OS64;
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
      s.has_modrm = map == 1 ? kv_has_modrm64[b1] : true;
    }
  } else if (b1 == 0x8F && kv_decode_have(s, 1) && (*s.iptr & 0x08)) {
    if (!kv_decode_have(s, 3)) return -1;
    const unsigned p0 = s.iptr[0];
    const unsigned map = (p0 & 0x1F) - 8;
    rex_r = (~p0 >> 4) & 8;
    rex_x = (~p0 >> 3) & 8;
    rex_b = (~p0 >> 2) & 8;
    unsigned payload = s.iptr[1];
    s.vex_w = payload >> 7;
    if (s.vex_w) {
      s.osize = 2;
      i->meta_info |= KV_META_OS32 | KV_META_OS64;
    }
    s.had_xop = (!rex && map <= 2 && (payload & 3) == 0 && s.sse_prefix == 0) ? 1 : -1;
    kv_decode_vex_payload(s, i, payload);
    b1 = (map & 0xFF) * 256 + s.iptr[2];
    s.iptr += 3;
    s.has_modrm = true;
  } else
#endif
  {
    s.has_modrm = kv_has_modrm64[b1];
  }
  s.b1 = b1;

  if (!s.has_modrm) {
    s.attr = s.e->attr & ~u32(KV_GRP_MASK);
#if KV_SUPPORT_VEX_XOP
    if (s.had_vex > 0)
      s.e = &kv_decode_vex[s.vex_l * 768 + (b1 - 0x100)];
    else if (s.had_vex < 0)
      s.e = &kv_decode_error_entry;
#endif
    if (b1 == 0x90 && s.sse_prefix == 2) {
      // F3 90 is PAUSE, even with REX.B.
      s.e = &kv_decode_pause_entry;
      s.rm = s.nnn = 0;
    } else {
      if (s.sse_prefix && (s.e->attr & KV_GRP_MASK) == KV_GRP_PREFIX_SSE) s.e = &s.e->next[s.sse_prefix - 1];
      s.rm = (b1 & 7) + rex_b;
      s.nnn = (b1 >> 3) & 7;
    }
  } else {
    const int mod = kv_decode_modrm(s, i, rex_r, rex_b);
    if (mod < 0) return -1;
    if (mod != 3) {
      i->resolve_addr = as64 ? KV_RESOLVE_BASE64 : KV_RESOLVE_BASE32;
      unsigned base = s.rm;
      if ((s.modrm & 7) == 4) {
        if (!kv_decode_have(s, 1)) return -1;
        const unsigned sib = *s.iptr++;
        base = (sib & 7) + rex_b;
        const unsigned index = ((sib >> 3) & 7) + rex_x;
        i->sib_base = u8(base);
        // Index 4 means none (the always-zero slot); index 12 (R12, with REX.X) is a real one.
        i->sib_index = u8(index != 4 ? index : KV_NO_REG);
        i->sib_scale = u8(sib >> 6);
        s.vsib_index = index;
        if (index != 4) i->resolve_addr = as64 ? KV_RESOLVE_BASE_INDEX64 : KV_RESOLVE_BASE_INDEX32;
        if (mod == 0 && (base & 7) == 5) {
          i->sib_base = KV_NO_REG;
          s.seg = KV_SEG_REG_DS;
          if (!kv_decode_take(s, 4, &i->disp)) return -1;
        } else {
          s.seg = mod == 0 ? kv_seg64_mod0[base] : kv_seg64_mod12[base];
        }
      } else if (mod == 0 && (s.modrm & 7) == 5) {
        // RIP-relative: from the address of the next instruction, which RIP holds when
        // the handler runs.
        i->sib_base = KV_RIP_REG;
        s.seg = KV_SEG_REG_DS;
        if (!kv_decode_take(s, 4, &i->disp)) return -1;
      } else {
        s.seg = mod == 0 ? kv_seg64_mod0[base] : kv_seg64_mod12[base];
      }
      if (!kv_decode_disp32(s, i, mod)) return -1;
    }
#if KV_SUPPORT_VEX_XOP
    kv_decode_vex_cell(s, kv_decode_vex, kv_decode_xop);
#endif
    kv_decode_walk_groups<true>(this, s, "fetchdecode64");
  }
  return kv_decode_finish<true>(this, i, s, "fetchdecode64");
}

#endif  // KV_SUPPORT_X86_64
