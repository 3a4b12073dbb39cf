// The disassembler's operand printers: registers, immediates, memory operands, branches
// and the special registers, in Intel or AT&T form.
#include "debugger/disasm.h"
#include "framework/logio.h"

#if KV_DEBUGGER

namespace {

// Intel size keywords by size code; AT&T carries sizes in its mnemonics instead.
const char* const size_keyword[9] = {"", "byte ptr ",  "word ptr ",   "dword ptr ", "qword ptr ",
                                     "", "tbyte ptr ", "dqword ptr ", "qqword ptr "};

// The values index size_keyword, where 5 is an empty slot. 8 has no name here: it arises as
// SZ_DQWORD + vex_l for 256-bit operands. SZ_VSIB lies above all of them, so masking with 0x7F
// removes it.
enum : unsigned {
  SZ_NONE = 0,
  SZ_BYTE = 1,
  SZ_WORD = 2,
  SZ_DWORD = 3,
  SZ_QWORD = 4,
  SZ_TBYTE = 6,
  SZ_DQWORD = 7,
  SZ_VSIB = 0x80,  // added to a size: the index is a vector register (gathers)
};

u32 hi32(u64 v) { return u32(v >> 32); }
u32 lo32(u64 v) { return u32(v); }

}  // namespace

// ---- helpers

void kv_disassembler_c::print_reg8(const disasm_insn_t* insn, unsigned reg) {
  // Without REX, numbers 4-7 are the high bytes of the first four registers.
  if (reg >= 4 && reg < 8 && !insn->rex_present)
    append_text("%s", regs8[reg]);
  else
    append_text("%s", regs8_rex[reg & 15]);
}

// Callers pass vex_l for operands that widen to ymm and 0 for those that stay xmm. Without a VEX
// or XOP prefix vex_l is 0, so legacy SSE code prints xmm.
void kv_disassembler_c::print_vector(const disasm_insn_t*, unsigned reg, unsigned l) {
  append_text("%s%u", vector_prefixes[l & 1], reg & 15);
}

// size matters only to the memory form and l only to the register form, so the two are
// independent: Wss passes a dword with l 0.
void kv_disassembler_c::print_rm_vector(const disasm_insn_t* insn, unsigned size, unsigned l) {
  if (insn->mod == 3)
    print_vector(insn, insn->rm, l);
  else
    print_mem(insn, size);
}

void kv_disassembler_c::print_imm(u64 value, int width) {
  const char* dollar = intel_syntax ? "" : "$";
  // The value may arrive sign-extended to 64 bits, so each narrow width cuts it back: a byte 0xFF
  // from sIbw comes in as all ones and prints 0xffff. Eight-byte values print as two 32-bit
  // halves.
  switch (width) {
    case 1: append_text("%s0x%02x", dollar, unsigned(value & 0xFF)); break;
    case 2: append_text("%s0x%04x", dollar, unsigned(value & 0xFFFF)); break;
    case 4: append_text("%s0x%08x", dollar, lo32(value)); break;
    default: append_text("%s0x%08x%08x", dollar, hi32(value), lo32(value)); break;
  }
}

// An override wins over the default of the base register. insn->base is filled only when a SIB
// byte was read (low r/m bits 4); otherwise r/m itself is the base. Base 5 under mod 0 is no
// register at all, and the mod-0 table answers ds for it.
const char* kv_disassembler_c::default_segment(const disasm_insn_t* insn) const {
  if (insn->segment != 255) return segment_names[insn->segment];
  if (!insn->addr32 && !insn->addr64)
    return insn->mod == 0 ? seg_by_rm16_mod0[insn->rm & 7] : seg_by_rm16_mod12[insn->rm & 7];
  unsigned base = (insn->rm & 7) == 4 ? insn->base : insn->rm;
  return insn->mod == 0 ? seg_by_base_mod0[base & 15] : seg_by_base_mod12[base & 15];
}

// A displacement: after the register in Intel brackets, before the parentheses in AT&T.
void kv_disassembler_c::print_displacement(u64 value, bool wide) {
  // In decimal -8 prints as -8, and %+d supplies the sign that joins it to the Intel register. In
  // hex it prints as +0xfffffff8, or with sixteen digits when wide. Decimal needs only the low
  // half, since a displacement has 32 significant bits.
  if (intel_syntax) {
    if (hex_offsets) {
      if (wide)
        append_text("+0x%08x%08x", hi32(value), lo32(value));
      else
        append_text("+0x%x", lo32(value));
    } else {
      append_text("%+d", s32(lo32(value)));
    }
  } else {
    if (hex_offsets) {
      if (wide)
        append_text("0x%08x%08x", hi32(value), lo32(value));
      else
        append_text("0x%x", lo32(value));
    } else {
      append_text("%d", s32(lo32(value)));
    }
  }
}

void kv_disassembler_c::print_mem(const disasm_insn_t* insn, unsigned size) {
  if (intel_syntax) {
    // The flag is dropped for the keyword lookup only. The printer below gets the whole size,
    // since mem32_sib tests it.
    unsigned code = size & 0x7F;
    append_text("%s", code < 9 ? size_keyword[code] : "");
  }
  // resolve_modrm sets mem_printer while decoding this same instruction. It is null for register
  // forms and for instructions without a ModRM byte.
  if (mem_printer)
    (this->*mem_printer)(insn, size);
  else
    append_text("(bad)");
}

void kv_disassembler_c::mem16(const disasm_insn_t* insn, unsigned) {
  const char* seg = default_segment(insn);
  unsigned rm = insn->rm & 7;
  // r/m 6 under mod 0 is an address alone, without bp, so it prints without brackets and even when
  // it is zero.
  if (insn->mod == 0 && rm == 6) {
    append_text("%s:0x%x", seg, insn->displacement & 0xFFFF);
    return;
  }
  // 16-bit displacements, signed.
  u64 disp = u64(s64(s16(u16(insn->displacement))));
  // Decimal shows 0xFFFE as -2. Hex shows the 16-bit pattern, so the sign extension is cut off
  // again.
  if (hex_offsets) disp &= 0xFFFF;
  if (intel_syntax) {
    append_text("%s:[%s", seg, index16_names[rm]);
    if (insn->mod != 0 && (insn->displacement & 0xFFFF)) print_displacement(disp, false);
    append_text("]");
  } else {
    append_text("%s:", seg);
    if (insn->mod != 0 && (insn->displacement & 0xFFFF)) print_displacement(disp, false);
    append_text("(%s,1)", index16_names[rm]);
  }
}

void kv_disassembler_c::mem32(const disasm_insn_t* insn, unsigned) {
  const char* seg = default_segment(insn);
  // Under mod 0, low bits 5 mean a disp32 without a base register: an absolute address in 32-bit
  // code, eip-relative in 64-bit code. r13 has the same low bits, so it cannot be a base under mod
  // 0 either.
  if (insn->mod == 0 && (insn->rm & 7) == 5) {
    if (insn->is_64) {
      // 32-bit addressing in 64-bit code (a 67 prefix): relative to eip.
      const char* eip = intel_syntax ? "eip" : "%eip";
      if (intel_syntax) {
        append_text("%s:[%s", seg, eip);
        if (insn->displacement) print_displacement(insn->displacement, false);
        append_text("]");
      } else {
        append_text("%s:", seg);
        if (insn->displacement) print_displacement(insn->displacement, false);
        append_text("(%s)", eip);
      }
    } else {
      append_text("%s:0x%x", seg, insn->displacement);
    }
    return;
  }
  const char* reg = regs32[insn->rm & 15];
  if (intel_syntax) {
    append_text("%s:[%s", seg, reg);
    if (insn->mod != 0 && insn->displacement) print_displacement(insn->displacement, false);
    append_text("]");
  } else {
    append_text("%s:", seg);
    if (insn->mod != 0 && insn->displacement) print_displacement(insn->displacement, false);
    append_text("(%s)", reg);
  }
}

void kv_disassembler_c::mem64(const disasm_insn_t* insn, unsigned) {
  const char* seg = default_segment(insn);
  u64 disp = u64(s64(s32(insn->displacement)));
  const char* reg;
  bool has_disp = insn->displacement != 0;
  // A rip-relative operand shows its displacement, not the resulting address. That displacement
  // exists although mod is 0, so the mod test applies only to ordinary bases.
  if (insn->mod == 0 && (insn->rm & 7) == 5) {
    reg = intel_syntax ? "rip" : "%rip";
  } else {
    reg = regs64[insn->rm & 15];
    has_disp = has_disp && insn->mod != 0;
  }
  if (intel_syntax) {
    append_text("%s:[%s", seg, reg);
    if (has_disp) print_displacement(disp, true);
    append_text("]");
  } else {
    append_text("%s:", seg);
    if (has_disp) print_displacement(disp, true);
    append_text("(%s)", reg);
  }
}

// SIB forms of both address sizes.
void kv_disassembler_c::mem32_sib(const disasm_insn_t* insn, unsigned size) {
  // ModRM, SIB and disp8 bytes 44 8D F8 in 32-bit code give scale 2, index 1, base 5 and
  // displacement -8. With decimal offsets that is ss:[ebp+ecx*4-8] in Intel form and
  // %ss:-8(%ebp,%ecx,4) in AT&T form.
  const char* seg = default_segment(insn);
  const char* const* regs = insn->addr64 ? regs64 : regs32;
  bool wide = insn->addr64 != 0;
  // Base 5 under mod 0 is replaced by a disp32, which is why has_disp below accepts mod 0 when
  // there is no base.
  bool has_base = !(insn->mod == 0 && (insn->base & 7) == 5);
  bool vsib = (size & SZ_VSIB) != 0;
  // For general registers index 4 means no index. The number compared is already extended, so r12
  // (12) remains a valid index. Vector indexes have no such gap: 4 is xmm4 or ymm4.
  bool has_index = vsib || insn->index != 4;
  char index_text[16] = "";
  if (vsib)
    snprintf(index_text, sizeof(index_text), "%s%u", vector_prefixes[insn->vex_l & 1], insn->index & 15);
  else if (has_index)
    snprintf(index_text, sizeof(index_text), "%s", regs[insn->index & 15]);
  unsigned scale = 1u << insn->scale;
  u64 disp = wide ? u64(s64(s32(insn->displacement))) : insn->displacement;
  bool has_disp = insn->displacement != 0 && (insn->mod != 0 || !has_base);

  // With neither register the absolute address prints even when it is 0. Past this return at least
  // one of the two exists, so the AT&T form without an index can rely on a base.
  if (!has_base && !has_index) {
    if (wide)
      append_text("%s:0x%08x%08x", seg, hi32(disp), lo32(disp));
    else
      append_text("%s:0x%x", seg, insn->displacement);
    return;
  }
  if (intel_syntax) {
    append_text("%s:[", seg);
    if (has_base) append_text("%s", regs[insn->base & 15]);
    if (has_index) {
      if (has_base) append_text("+");
      if (scale == 1)
        append_text("%s", index_text);
      else
        append_text("%s*%u", index_text, scale);
    }
    if (has_disp) print_displacement(disp, wide);
    append_text("]");
  } else {
    append_text("%s:", seg);
    if (has_disp) print_displacement(disp, wide);
    // A missing base leaves its place empty, as in (,%eax,4). The scale prints even when it is 1,
    // unlike in Intel form.
    if (!has_index)
      append_text("(%s)", regs[insn->base & 15]);
    else
      append_text("(%s,%s,%u)", has_base ? regs[insn->base & 15] : "", index_text, scale);
  }
}

// mem32_sib takes the register names and displacement width from addr64, so both sizes share it.
void kv_disassembler_c::mem64_sib(const disasm_insn_t* insn, unsigned size) { mem32_sib(insn, size); }

// The displacement counts from the next instruction, and cur_ip holds that address only once the
// displacement has been fetched, so callers read it before the call. EB FE at 0x1000 leaves cur_ip
// at 0x1002 and, with cs_base 0, gives the target 0x1000.
void kv_disassembler_c::print_branch(const disasm_insn_t* insn, s32 displacement) {
  int width = insn->is_64 ? 64 : insn->opsize32 ? 32 : 16;
  u64 value = u64(s64(displacement));
  if (!hex_offsets)
    append_text(".%+d", displacement);
  else if (width == 16)
    append_text(".+0x%04x", unsigned(value & 0xFFFF));
  else if (width == 32)
    append_text(".+0x%08x", lo32(value));
  else
    append_text(".+0x%08x%08x", hi32(value), lo32(value));
  // A cs_base of all ones asks for the relative form alone.
  if (cs_base == ~u64(0)) return;
  if (width == 16) {
    // A 16-bit ip wraps inside its segment before the base is added: cur_ip 0x0002 with -4 gives
    // 0xFFFE.
    u64 target = cs_base + ((cur_ip + value) & 0xFFFF);
    append_text(" (0x%08x)", lo32(target));
  } else if (width == 32) {
    append_text(" (0x%08x)", lo32(cs_base + cur_ip + value));
  } else {
    u64 target = cs_base + cur_ip + value;
    append_text(" (0x%08x%08x)", hi32(target), lo32(target));
  }
}

void kv_disassembler_c::print_string_op(const disasm_insn_t* insn, bool dest, unsigned size) {
  if (intel_syntax) append_text("%s", size_keyword[size]);
  // The destination is es:di, which no override changes; the source is ds:si, which an override
  // does. The register's width follows the address size, not the operand size.
  const char* seg = dest                   ? segment_names[0]
                    : insn->segment != 255 ? segment_names[insn->segment]
                                           : segment_names[3];
  unsigned reg = dest ? 7 : 6;
  const char* name = insn->addr64 ? regs64[reg] : insn->addr32 ? regs32[reg] : regs16[reg];
  if (intel_syntax)
    append_text("%s:[%s]", seg, name);
  else
    append_text("%s:(%s)", seg, name);
}

void kv_disassembler_c::print_offset(const disasm_insn_t* insn, unsigned size) {
  if (intel_syntax) append_text("%s", size_keyword[size]);
  const char* seg = insn->segment != 255 ? segment_names[insn->segment] : segment_names[3];
  // The address is as wide as the address size (8, 4 or 2 bytes), whatever the operand size. These
  // forms have no ModRM byte, so resolve_modrm has not read it and it is fetched here.
  if (insn->addr64) {
    u64 lo = fetch_dword();
    u64 off = lo | (u64(fetch_dword()) << 32);
    append_text("%s:0x%08x%08x", seg, hi32(off), lo32(off));
  } else if (insn->addr32) {
    append_text("%s:0x%x", seg, fetch_dword());
  } else {
    append_text("%s:0x%x", seg, unsigned(fetch_word()));
  }
}

// ---- fixed registers

void kv_disassembler_c::AL(const disasm_insn_t*) { append_text("%s", regs8[0]); }
void kv_disassembler_c::CL(const disasm_insn_t*) { append_text("%s", regs8[1]); }
void kv_disassembler_c::AX(const disasm_insn_t*) { append_text("%s", regs16[0]); }
void kv_disassembler_c::DX(const disasm_insn_t*) { append_text("%s", regs16[2]); }
void kv_disassembler_c::EAX(const disasm_insn_t*) { append_text("%s", regs32[0]); }
void kv_disassembler_c::RAX(const disasm_insn_t*) { append_text("%s", regs64[0]); }
void kv_disassembler_c::RCX(const disasm_insn_t*) { append_text("%s", regs64[1]); }
void kv_disassembler_c::ES(const disasm_insn_t*) { append_text("%s", segment_names[0]); }
void kv_disassembler_c::CS(const disasm_insn_t*) { append_text("%s", segment_names[1]); }
void kv_disassembler_c::SS(const disasm_insn_t*) { append_text("%s", segment_names[2]); }
void kv_disassembler_c::DS(const disasm_insn_t*) { append_text("%s", segment_names[3]); }
void kv_disassembler_c::FS(const disasm_insn_t*) { append_text("%s", segment_names[4]); }
void kv_disassembler_c::GS(const disasm_insn_t*) { append_text("%s", segment_names[5]); }

// ---- register in the opcode's low bits

void kv_disassembler_c::RXb(const disasm_insn_t* insn) { print_reg8(insn, (insn->opcode & 7) | insn->rex_b); }
// Three low bits suffice for one-byte and 0F opcodes alike, since the added 0x100 does not reach
// them. With rex_b 8, opcode B8 selects register 8.
void kv_disassembler_c::RXw(const disasm_insn_t* insn) {
  append_text("%s", regs16[(insn->opcode & 7) | insn->rex_b]);
}
void kv_disassembler_c::RXd(const disasm_insn_t* insn) {
  append_text("%s", regs32[(insn->opcode & 7) | insn->rex_b]);
}
void kv_disassembler_c::RXq(const disasm_insn_t* insn) {
  append_text("%s", regs64[(insn->opcode & 7) | insn->rex_b]);
}

// ---- register from ModRM reg

void kv_disassembler_c::Gb(const disasm_insn_t* insn) { print_reg8(insn, insn->nnn); }
void kv_disassembler_c::Gw(const disasm_insn_t* insn) { append_text("%s", regs16[insn->nnn & 15]); }
void kv_disassembler_c::Gd(const disasm_insn_t* insn) { append_text("%s", regs32[insn->nnn & 15]); }
void kv_disassembler_c::Gq(const disasm_insn_t* insn) { append_text("%s", regs64[insn->nnn & 15]); }
// The y forms: 64-bit registers under REX.W or VEX.W, which outside 64-bit code the
// processor ignores for general registers.
static bool wide_gpr(const disasm_insn_t* insn) { return insn->opsize64 && insn->is_64; }

// wide_gpr is used rather than opsize64 alone because VEX.W sets opsize64 in 32-bit code too,
// where the name must stay a 32-bit one.
void kv_disassembler_c::Gy(const disasm_insn_t* insn) {
  append_text("%s", (wide_gpr(insn) ? regs64 : regs32)[insn->nnn & 15]);
}
void kv_disassembler_c::Sw(const disasm_insn_t* insn) { append_text("%s", segment_names[insn->nnn & 7]); }
// Here the percent sign stands in the format string itself, so the AT&T form doubles it to print
// one.
void kv_disassembler_c::Td(const disasm_insn_t* insn) {
  append_text(intel_syntax ? "tr%d" : "%%tr%d", insn->nnn & 15);
}
// Four bits are kept, so REX.R reaches cr8.
void kv_disassembler_c::Cd(const disasm_insn_t* insn) {
  append_text(intel_syntax ? "cr%d" : "%%cr%d", insn->nnn & 15);
}
void kv_disassembler_c::Cq(const disasm_insn_t* insn) { Cd(insn); }
void kv_disassembler_c::Dd(const disasm_insn_t* insn) {
  append_text(intel_syntax ? "dr%d" : "%%dr%d", insn->nnn & 15);
}
void kv_disassembler_c::Dq(const disasm_insn_t* insn) { Dd(insn); }
// There are eight mm registers, so the extension bit in nnn is dropped; Nq does the same for r/m.
void kv_disassembler_c::Pq(const disasm_insn_t* insn) {
  append_text(intel_syntax ? "mm%d" : "%%mm%d", insn->nnn & 7);
}
// The first four V printers follow VEX.L and turn to ymm when it is 1. Vq, Vss, Vsd and Vx pass 0
// and stay xmm whatever L says. The H and U groups split the same way.
void kv_disassembler_c::Vdq(const disasm_insn_t* insn) { print_vector(insn, insn->nnn, insn->vex_l); }
void kv_disassembler_c::Vps(const disasm_insn_t* insn) { print_vector(insn, insn->nnn, insn->vex_l); }
void kv_disassembler_c::Vpd(const disasm_insn_t* insn) { print_vector(insn, insn->nnn, insn->vex_l); }
void kv_disassembler_c::Vy(const disasm_insn_t* insn) { print_vector(insn, insn->nnn, insn->vex_l); }
void kv_disassembler_c::Vq(const disasm_insn_t* insn) { print_vector(insn, insn->nnn, 0); }
void kv_disassembler_c::Vss(const disasm_insn_t* insn) { print_vector(insn, insn->nnn, 0); }
void kv_disassembler_c::Vsd(const disasm_insn_t* insn) { print_vector(insn, insn->nnn, 0); }
void kv_disassembler_c::Vx(const disasm_insn_t* insn) { print_vector(insn, insn->nnn, 0); }

// ---- register from VEX.vvvv

void kv_disassembler_c::By(const disasm_insn_t* insn) {
  // vex_vvvv was inverted back while decoding, so it is a plain register number here. Without a
  // VEX or XOP prefix it is 0.
  append_text("%s", (wide_gpr(insn) ? regs64 : regs32)[insn->vex_vvvv & 15]);
}
void kv_disassembler_c::Hdq(const disasm_insn_t* insn) { print_vector(insn, insn->vex_vvvv, insn->vex_l); }
void kv_disassembler_c::Hps(const disasm_insn_t* insn) { print_vector(insn, insn->vex_vvvv, insn->vex_l); }
void kv_disassembler_c::Hpd(const disasm_insn_t* insn) { print_vector(insn, insn->vex_vvvv, insn->vex_l); }
void kv_disassembler_c::Hss(const disasm_insn_t* insn) { print_vector(insn, insn->vex_vvvv, 0); }
void kv_disassembler_c::Hsd(const disasm_insn_t* insn) { print_vector(insn, insn->vex_vvvv, 0); }
void kv_disassembler_c::Hx(const disasm_insn_t* insn) { print_vector(insn, insn->vex_vvvv, 0); }

// ---- register from ModRM r/m

void kv_disassembler_c::Rd(const disasm_insn_t* insn) { append_text("%s", regs32[insn->rm & 15]); }
void kv_disassembler_c::Rq(const disasm_insn_t* insn) { append_text("%s", regs64[insn->rm & 15]); }
void kv_disassembler_c::Ry(const disasm_insn_t* insn) {
  append_text("%s", (wide_gpr(insn) ? regs64 : regs32)[insn->rm & 15]);
}
void kv_disassembler_c::Nq(const disasm_insn_t* insn) {
  append_text(intel_syntax ? "mm%d" : "%%mm%d", insn->rm & 7);
}
void kv_disassembler_c::Udq(const disasm_insn_t* insn) { print_vector(insn, insn->rm, insn->vex_l); }
void kv_disassembler_c::Ups(const disasm_insn_t* insn) { print_vector(insn, insn->rm, insn->vex_l); }
void kv_disassembler_c::Upd(const disasm_insn_t* insn) { print_vector(insn, insn->rm, insn->vex_l); }
void kv_disassembler_c::Uq(const disasm_insn_t* insn) { print_vector(insn, insn->rm, 0); }
void kv_disassembler_c::Ux(const disasm_insn_t* insn) { print_vector(insn, insn->rm, 0); }

// The fourth register of the four-operand forms, in bits 4-7 of an immediate byte.
void kv_disassembler_c::VIb(const disasm_insn_t* insn) {
  // This byte lies after any displacement, which resolve_modrm has already consumed. 0xA0 names
  // register 10 in 64-bit code and register 2 elsewhere, where only three bits count.
  u8 b = fetch_byte();
  print_vector(insn, insn->is_64 ? (b >> 4) : ((b >> 4) & 7), insn->vex_l);
}

// ---- register or memory

void kv_disassembler_c::Eb(const disasm_insn_t* insn) {
  // A plain table lookup would not do, because numbers 4-7 depend on REX: r/m 4 is ah without the
  // prefix and spl with it.
  if (insn->mod == 3)
    print_reg8(insn, insn->rm);
  else
    print_mem(insn, SZ_BYTE);
}
void kv_disassembler_c::Ew(const disasm_insn_t* insn) {
  if (insn->mod == 3)
    append_text("%s", regs16[insn->rm & 15]);
  else
    print_mem(insn, SZ_WORD);
}
void kv_disassembler_c::Ed(const disasm_insn_t* insn) {
  if (insn->mod == 3)
    append_text("%s", regs32[insn->rm & 15]);
  else
    print_mem(insn, SZ_DWORD);
}
void kv_disassembler_c::Eq(const disasm_insn_t* insn) {
  if (insn->mod == 3)
    append_text("%s", regs64[insn->rm & 15]);
  else
    print_mem(insn, SZ_QWORD);
}
// Register width and size keyword switch together, so a memory operand reads qword or dword in
// step with the register form.
void kv_disassembler_c::Ey(const disasm_insn_t* insn) {
  if (wide_gpr(insn))
    Eq(insn);
  else
    Ed(insn);
}
// The register form names the whole 32-bit register although memory is accessed as one byte. Ewd
// does the same with a word.
void kv_disassembler_c::Ebd(const disasm_insn_t* insn) {
  if (insn->mod == 3)
    append_text("%s", regs32[insn->rm & 15]);
  else
    print_mem(insn, SZ_BYTE);
}
void kv_disassembler_c::Ewd(const disasm_insn_t* insn) {
  if (insn->mod == 3)
    append_text("%s", regs32[insn->rm & 15]);
  else
    print_mem(insn, SZ_WORD);
}
void kv_disassembler_c::Qd(const disasm_insn_t* insn) {
  if (insn->mod == 3)
    Nq(insn);
  else
    print_mem(insn, SZ_DWORD);
}
void kv_disassembler_c::Qq(const disasm_insn_t* insn) {
  if (insn->mod == 3)
    Nq(insn);
  else
    print_mem(insn, SZ_QWORD);
}
// From here to Wx a register operand is always xmm; only the memory keyword differs.
void kv_disassembler_c::Wb(const disasm_insn_t* insn) { print_rm_vector(insn, SZ_BYTE, 0); }
void kv_disassembler_c::Ww(const disasm_insn_t* insn) { print_rm_vector(insn, SZ_WORD, 0); }
void kv_disassembler_c::Wd(const disasm_insn_t* insn) { print_rm_vector(insn, SZ_DWORD, 0); }
void kv_disassembler_c::Wq(const disasm_insn_t* insn) { print_rm_vector(insn, SZ_QWORD, 0); }
void kv_disassembler_c::Wss(const disasm_insn_t* insn) { print_rm_vector(insn, SZ_DWORD, 0); }
void kv_disassembler_c::Wsd(const disasm_insn_t* insn) { print_rm_vector(insn, SZ_QWORD, 0); }
void kv_disassembler_c::Wx(const disasm_insn_t* insn) { print_rm_vector(insn, SZ_DQWORD, 0); }
// With L set the size becomes 8, the qqword entry of size_keyword, so keyword and register name
// widen together.
void kv_disassembler_c::Wdq(const disasm_insn_t* insn) {
  print_rm_vector(insn, SZ_DQWORD + insn->vex_l, insn->vex_l);
}
void kv_disassembler_c::Wps(const disasm_insn_t* insn) {
  print_rm_vector(insn, SZ_DQWORD + insn->vex_l, insn->vex_l);
}
void kv_disassembler_c::Wpd(const disasm_insn_t* insn) {
  print_rm_vector(insn, SZ_DQWORD + insn->vex_l, insn->vex_l);
}

// ---- memory only: a register form prints "(bad)"

#define KV_MEM_ONLY(name, size)                             \
  void kv_disassembler_c::name(const disasm_insn_t* insn) { \
    if (insn->mod == 3)                                     \
      append_text("(bad)");                                 \
    else                                                    \
      print_mem(insn, size);                                \
  }
// The size argument is expanded inside the method body, so it may use insn->vex_l. SZ_NONE prints
// no keyword. For VSIB with L set the sum is 0x88: keyword 8 plus the flag that makes the index a
// vector register.
KV_MEM_ONLY(M, SZ_NONE)
KV_MEM_ONLY(Mp, SZ_NONE)
KV_MEM_ONLY(Ms, SZ_NONE)
KV_MEM_ONLY(Mx, SZ_NONE)
KV_MEM_ONLY(Mb, SZ_BYTE)
KV_MEM_ONLY(Mw, SZ_WORD)
KV_MEM_ONLY(Md, SZ_DWORD)
KV_MEM_ONLY(Mq, SZ_QWORD)
KV_MEM_ONLY(Mt, SZ_TBYTE)
KV_MEM_ONLY(Mdq, SZ_DQWORD + insn->vex_l)
KV_MEM_ONLY(Mps, SZ_DQWORD + insn->vex_l)
KV_MEM_ONLY(Mpd, SZ_DQWORD + insn->vex_l)
KV_MEM_ONLY(Mss, SZ_DWORD)
KV_MEM_ONLY(Msd, SZ_QWORD)
KV_MEM_ONLY(Mo, SZ_DQWORD)
KV_MEM_ONLY(VSIB, SZ_VSIB + SZ_DQWORD + insn->vex_l)
#undef KV_MEM_ONLY

// ---- immediates

void kv_disassembler_c::I1(const disasm_insn_t*) { append_text(intel_syntax ? "1" : "$1"); }
// ModRM, SIB and displacement have been consumed before any printer runs, so the cursor already
// stands at the immediate.
void kv_disassembler_c::Ib(const disasm_insn_t*) { print_imm(fetch_byte(), 1); }
void kv_disassembler_c::Iw(const disasm_insn_t*) { print_imm(fetch_word(), 2); }
void kv_disassembler_c::Id(const disasm_insn_t*) { print_imm(fetch_dword(), 4); }
void kv_disassembler_c::Iq(const disasm_insn_t*) {
  u64 lo = fetch_dword();
  print_imm(lo | (u64(fetch_dword()) << 32), 8);
}
// The sIb printers widen an imm8 to the operand size: 0xFF prints as 0xffff, as 0xffffffff or as
// sixteen f digits. sIdq does so for an imm32: 0x80000000 becomes 0xffffffff80000000.
void kv_disassembler_c::sIbw(const disasm_insn_t*) { print_imm(u64(s64(s8(fetch_byte()))), 2); }
void kv_disassembler_c::sIbd(const disasm_insn_t*) { print_imm(u64(s64(s8(fetch_byte()))), 4); }
void kv_disassembler_c::sIbq(const disasm_insn_t*) { print_imm(u64(s64(s8(fetch_byte()))), 8); }
void kv_disassembler_c::sIdq(const disasm_insn_t*) { print_imm(u64(s64(s32(fetch_dword()))), 8); }
// Both values are read in one printer because decode calls the operands backwards for AT&T, and
// two separate printers would then take each other's bytes. The reads keep byte order; only the
// printing order changes.
void kv_disassembler_c::IbIb(const disasm_insn_t*) {
  unsigned b1 = fetch_byte();
  unsigned b2 = fetch_byte();
  if (intel_syntax)
    append_text("0x%02x, 0x%02x", b1, b2);
  else
    append_text("$0x%02x, $0x%02x", b2, b1);
}
// Bytes 10 00 02 print as 0x0010, 0x02 in Intel form and as $0x02, $0x0010 in AT&T form.
void kv_disassembler_c::IwIb(const disasm_insn_t*) {
  unsigned w = fetch_word();
  unsigned b = fetch_byte();
  if (intel_syntax)
    append_text("0x%04x, 0x%02x", w, b);
  else
    append_text("$0x%02x, $0x%04x", b, w);
}

// ---- x87 stack

void kv_disassembler_c::ST0(const disasm_insn_t*) { append_text(intel_syntax ? "st(0)" : "%%st(0)"); }
// The stack index is the low ModRM bits without any extension: D9 C9 gives st(1).
void kv_disassembler_c::STi(const disasm_insn_t* insn) {
  append_text(intel_syntax ? "st(%d)" : "%%st(%d)", insn->rm & 7);
}

// ---- far pointers: the selector follows the offset in the bytes, and prints first

void kv_disassembler_c::Apw(const disasm_insn_t*) {
  // Separate statements keep the reads in byte order; as arguments of one call they could run in
  // either order. Bytes 34 12 00 F0 print f000:1234, the same in both syntaxes.
  unsigned off = fetch_word();
  unsigned sel = fetch_word();
  append_text("%04x:%04x", sel, off);
}
void kv_disassembler_c::Apd(const disasm_insn_t*) {
  unsigned off = fetch_dword();
  unsigned sel = fetch_word();
  append_text("%04x:%08x", sel, off);
}

// ---- memory offsets, string operands

void kv_disassembler_c::Ob(const disasm_insn_t* insn) { print_offset(insn, SZ_BYTE); }
void kv_disassembler_c::Ow(const disasm_insn_t* insn) { print_offset(insn, SZ_WORD); }
void kv_disassembler_c::Od(const disasm_insn_t* insn) { print_offset(insn, SZ_DWORD); }
void kv_disassembler_c::Oq(const disasm_insn_t* insn) { print_offset(insn, SZ_QWORD); }
void kv_disassembler_c::Xb(const disasm_insn_t* insn) { print_string_op(insn, false, SZ_BYTE); }
void kv_disassembler_c::Xw(const disasm_insn_t* insn) { print_string_op(insn, false, SZ_WORD); }
void kv_disassembler_c::Xd(const disasm_insn_t* insn) { print_string_op(insn, false, SZ_DWORD); }
void kv_disassembler_c::Xq(const disasm_insn_t* insn) { print_string_op(insn, false, SZ_QWORD); }
void kv_disassembler_c::Yb(const disasm_insn_t* insn) { print_string_op(insn, true, SZ_BYTE); }
void kv_disassembler_c::Yw(const disasm_insn_t* insn) { print_string_op(insn, true, SZ_WORD); }
void kv_disassembler_c::Yd(const disasm_insn_t* insn) { print_string_op(insn, true, SZ_DWORD); }
void kv_disassembler_c::Yq(const disasm_insn_t* insn) { print_string_op(insn, true, SZ_QWORD); }

// The implicit destination of the masked moves: ds (or the override) with di.
void kv_disassembler_c::OSIMDq(const disasm_insn_t* insn) {
  if (intel_syntax) append_text("%s", size_keyword[SZ_QWORD]);
  // Unlike the destination of a string operation, this one honours a segment override, so
  // print_string_op does not fit.
  const char* seg = insn->segment != 255 ? segment_names[insn->segment] : segment_names[3];
  const char* name = insn->addr64 ? regs64[7] : insn->addr32 ? regs32[7] : regs16[7];
  append_text(intel_syntax ? "%s:[%s]" : "%s:(%s)", seg, name);
}
void kv_disassembler_c::OSIMDdq(const disasm_insn_t* insn) {
  if (intel_syntax) append_text("%s", size_keyword[SZ_DQWORD + (insn->vex_l & 1)]);
  const char* seg = insn->segment != 255 ? segment_names[insn->segment] : segment_names[3];
  const char* name = insn->addr64 ? regs64[7] : insn->addr32 ? regs32[7] : regs16[7];
  append_text(intel_syntax ? "%s:[%s]" : "%s:(%s)", seg, name);
}

// ---- branches

void kv_disassembler_c::Jb(const disasm_insn_t* insn) { print_branch(insn, s8(fetch_byte())); }
void kv_disassembler_c::Jw(const disasm_insn_t* insn) {
  // A 16-bit displacement exists only outside 64-bit code.
  KV_RT_ASSERT(!insn->is_64 && "dis_groups");
  // The cast to s16 keeps the sign when the value widens to s32: bytes FE FF mean -2, not 65534.
  print_branch(insn, s16(fetch_word()));
}
void kv_disassembler_c::Jd(const disasm_insn_t* insn) { print_branch(insn, s32(fetch_dword())); }

#endif
