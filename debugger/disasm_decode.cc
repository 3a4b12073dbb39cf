// The disassembler's decoder: prefixes, VEX/XOP, ModRM/SIB and the walk through the
// generated decode tables, then the line layout of both syntaxes.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "debugger/disasm.h"
#include "framework/logio.h"

#if KV_DEBUGGER

#include "debugger/disasm_tables.inc"  // generated

namespace {

const char* const intel_regs16[16] = {"ax",  "cx",  "dx",   "bx",   "sp",   "bp",   "si",   "di",
                                      "r8w", "r9w", "r10w", "r11w", "r12w", "r13w", "r14w", "r15w"};
const char* const intel_regs8[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
const char* const intel_regs32[16] = {"eax", "ecx", "edx",  "ebx",  "esp",  "ebp",  "esi",  "edi",
                                      "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};
const char* const intel_regs8_rex[16] = {"al",  "cl",  "dl",   "bl",   "spl",  "bpl",  "sil",  "dil",
                                         "r8b", "r9b", "r10b", "r11b", "r12b", "r13b", "r14b", "r15b"};
const char* const intel_regs64[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                      "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
// Indexes 6 and 7 name no segment register. They are present because Sw masks the ModRM reg field
// to three bits and may ask for them.
const char* const intel_segments[8] = {"es", "cs", "ss", "ds", "fs", "gs", "??", "??"};
const char* const intel_index16[8] = {"bx+si", "bx+di", "bp+si", "bp+di", "si", "di", "bp", "bx"};
const char* const intel_vectors[2] = {"xmm", "ymm"};

// The percent sign is part of each name here. These strings reach append_text as %s arguments, so
// it stands single, while a register name written into a format string needs "%%".
const char* const att_regs16[16] = {"%ax",  "%cx",  "%dx",   "%bx",   "%sp",   "%bp",   "%si",   "%di",
                                    "%r8w", "%r9w", "%r10w", "%r11w", "%r12w", "%r13w", "%r14w", "%r15w"};
const char* const att_regs8[8] = {"%al", "%cl", "%dl", "%bl", "%ah", "%ch", "%dh", "%bh"};
const char* const att_regs32[16] = {"%eax", "%ecx", "%edx",  "%ebx",  "%esp",  "%ebp",  "%esi",  "%edi",
                                    "%r8d", "%r9d", "%r10d", "%r11d", "%r12d", "%r13d", "%r14d", "%r15d"};
const char* const att_regs8_rex[16] = {"%al",  "%cl",  "%dl",   "%bl",   "%spl",  "%bpl",  "%sil",  "%dil",
                                       "%r8b", "%r9b", "%r10b", "%r11b", "%r12b", "%r13b", "%r14b", "%r15b"};
const char* const att_regs64[16] = {"%rax", "%rcx", "%rdx", "%rbx", "%rsp", "%rbp", "%rsi", "%rdi",
                                    "%r8",  "%r9",  "%r10", "%r11", "%r12", "%r13", "%r14", "%r15"};
const char* const att_segments[8] = {"%es", "%cs", "%ss", "%ds", "%fs", "%gs", "??", "??"};
const char* const att_index16[8] = {"%bx,%si", "%bx,%di", "%bp,%si", "%bp,%di", "%si", "%di", "%bp", "%bx"};
const char* const att_vectors[2] = {"%xmm", "%ymm"};

// The register and operand names of each syntax.
const disasm_names_t intel_names = {intel_regs16, intel_regs8,    intel_regs32,  intel_regs8_rex,
                                    intel_regs64, intel_segments, intel_index16, intel_vectors};
const disasm_names_t att_names = {att_regs16, att_regs8,    att_regs32,  att_regs8_rex,
                                  att_regs64, att_segments, att_index16, att_vectors};

// The architectural limit of one instruction's length.
constexpr unsigned kMaxInsnLength = 15;

// SSE-prefix indexes, as the decode tables order them.
enum { SSE_NONE = 0, SSE_66 = 1, SSE_F3 = 2, SSE_F2 = 3 };

}  // namespace

kv_disassembler_c::kv_disassembler_c() {
  use_intel_syntax();
  hex_offsets = 0;
}

void kv_disassembler_c::use_names(const disasm_names_t& names) {
  regs16 = names.regs16;
  regs8 = names.regs8;
  regs32 = names.regs32;
  regs8_rex = names.regs8_rex;
  regs64 = names.regs64;
  segment_names = names.segments;
  index16_names = names.index16;
  vector_prefixes = names.vectors;
  // The default-segment tables hold pointers copied out of segment_names, so they are rebuilt
  // after it changes. Otherwise default segments would keep the spelling of the previous syntax.
  initialize_segment_names();
}

void kv_disassembler_c::use_intel_syntax() {
  intel_syntax = 1;
  use_names(intel_names);
}

void kv_disassembler_c::use_att_syntax() {
  intel_syntax = 0;
  use_names(att_names);
}

void kv_disassembler_c::switch_syntax() {
  if (intel_syntax)
    use_att_syntax();
  else
    use_intel_syntax();
}

// Stack-based addressing (esp/ebp bases, bp in 16-bit forms) defaults to ss.
void kv_disassembler_c::initialize_segment_names() {
  const char* ss = segment_names[2];
  const char* ds = segment_names[3];
  for (int i = 0; i < 16; i++) {
    // Base 5 counts as ss only with a displacement: under mod 0 that code means no base register,
    // which defaults to ds. Bases 12 and 13 share their low bits with esp and ebp but stay on ds,
    // hence sixteen entries.
    seg_by_base_mod0[i] = i == 4 ? ss : ds;
    seg_by_base_mod12[i] = (i == 4 || i == 5) ? ss : ds;
  }
  for (int i = 0; i < 8; i++) {
    // r/m 2 and 3 are the bp+si and bp+di forms. 6 is bp alone, except under mod 0, where it is a
    // bare address and takes ds.
    seg_by_rm16_mod0[i] = (i == 2 || i == 3) ? ss : ds;
    seg_by_rm16_mod12[i] = (i == 2 || i == 3 || i == 6) ? ss : ds;
  }
}

size_t kv_disassembler_c::append_text(const char* fmt, ...) {
  if (out_cursor >= out_end) return 0;
  size_t room = size_t(out_end - out_cursor);
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(out_cursor, room, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  // vsnprintf answers the length the whole text needs, not what it wrote. With room 8 and n 20 the
  // cursor moves 7 and rests on the terminator, so later calls find room 1 and add nothing.
  size_t len = size_t(n) < room ? size_t(n) : room - 1;  // a cut line keeps its terminator
  out_cursor += len;
  return len;
}

void kv_disassembler_c::append_char(char c) {
  if (out_end - out_cursor < 2) return;
  *out_cursor++ = c;
  *out_cursor = 0;
}

// Reads stop at the bytes supplied and at 15 bytes; a refused read answers 0 and marks the
// instruction as running out.
u8 kv_disassembler_c::fetch_byte() {
  if (instr_cursor >= instr_end) {
    ran_out = true;
    return 0;
  }
  // cur_ip moves with each byte taken, so after an instruction's last byte it holds the address of
  // the next instruction, which print_branch uses as its base.
  cur_ip++;
  return *instr_cursor++;
}

u16 kv_disassembler_c::fetch_word() {
  // The low byte is read in its own statement because the operands of | have no fixed evaluation
  // order. Bytes 34 12 give 0x1234.
  u16 lo = fetch_byte();
  return u16(lo | (fetch_byte() << 8));
}

u32 kv_disassembler_c::fetch_dword() {
  u32 lo = fetch_word();
  return lo | (u32(fetch_word()) << 16);
}

unsigned kv_disassembler_c::disassemble_one(bool is_32, bool is_64, u64 base, u64 ip, const u8* bytes,
                                            unsigned avail, char* out, size_t out_size) {
  return decode(is_32, is_64, base, ip, bytes, avail, out, out_size).length;
}

int kv_disassembler_c::decode_vex(disasm_insn_t* insn) {
  // C4 opens the three-byte form and C5 the two-byte form, which has no map field and implies map
  // 1, the 0F opcodes. The opcode field is replaced at the end by map * 256 + byte.
  unsigned first = insn->opcode;
  insn->vex_state = 1;
  u8 b1 = fetch_byte();
  // R, X, B and vvvv are stored inverted, so a clear bit adds 8. Outside 64-bit code the caller
  // admits only a second byte of 0xC0 or more, which leaves R and X at 0 there.
  insn->rex_r = (b1 & 0x80) ? 0 : 8;
  unsigned map = 1;
  u8 last = b1;
  if (first == 0xC4) {
    insn->rex_x = (b1 & 0x40) ? 0 : 8;
    if (insn->is_64) insn->rex_b = (b1 & 0x20) ? 0 : 8;
    map = b1 & 0x1F;
    if (map < 1 || map > 3) insn->vex_state = -1;
    u8 b2 = fetch_byte();
    if (b2 & 0x80) {
      insn->vex_w = 1;
      insn->opsize64 = insn->opsize32 = 1;
    }
    last = b2;
  }
  // The last prefix byte holds vvvv in bits 3-6, L in bit 2 and the implied SSE prefix in bits
  // 0-1. 0x71 gives register 1, L 0 and the 66 column.
  insn->vex_vvvv = u8((~last >> 3) & (insn->is_64 ? 15 : 7));
  insn->vex_l = (last >> 2) & 1;
  static const int pp_to_sse[4] = {SSE_NONE, SSE_66, SSE_F3, SSE_F2};
  int sse = pp_to_sse[last & 3];
  insn->opcode = map * 256 + fetch_byte();
  return sse;
}

int kv_disassembler_c::decode_xop(disasm_insn_t* insn) {
  insn->xop_state = 1;
  u8 b1 = fetch_byte();
  insn->rex_r = (b1 & 0x80) ? 0 : 8;
  insn->rex_x = (b1 & 0x40) ? 0 : 8;
  if (insn->is_64) insn->rex_b = (b1 & 0x20) ? 0 : 8;
  unsigned map = b1 & 0x1F;
  if (map < 8 || map > 10) insn->xop_state = -1;
  u8 b2 = fetch_byte();
  if (b2 & 0x80) {
    insn->vex_w = 1;
    insn->opsize64 = insn->opsize32 = 1;
  }
  insn->vex_vvvv = u8((~b2 >> 3) & (insn->is_64 ? 15 : 7));
  insn->vex_l = (b2 >> 2) & 1;
  int pp = b2 & 3;
  // Map 9 with byte 0x80 gives 0x180. These numbers overlap the ordinary one-byte and 0F opcodes,
  // so a test on opcode has to look at xop_state as well.
  insn->opcode = (map - 8) * 256 + fetch_byte();
  return pp;  // any value but 0 selects the invalid entry
}

void kv_disassembler_c::resolve_modrm(disasm_insn_t* insn) {
  insn->modrm = fetch_byte();
  insn->mod = insn->modrm >> 6;
  // The extension bit makes this a full register number: field 1 with rex_r 8 is register 9. Where
  // the field extends the opcode instead, the table walk masks it back to three bits.
  insn->nnn = u8(((insn->modrm >> 3) & 7) | insn->rex_r);
  insn->rm = u8((insn->modrm & 7) | insn->rex_b);
  // Moves to and from control, debug and test registers ignore mod: the operand is a
  // register whatever the field says.
  if (insn->opcode >= 0x120 && insn->opcode <= 0x126 && insn->opcode != 0x125 && !insn->vex_state &&
      !insn->xop_state)
    insn->mod = 3;
  // mem_printer stays null for register forms, and print_mem then prints "(bad)".
  if (insn->mod == 3) return;

  if (!insn->addr32 && !insn->addr64) {
    // 16-bit addressing exists only outside 64-bit code, where no REX prefix can occur.
    KV_RT_ASSERT(insn->rex_b == 0 && "resolve");
    KV_RT_ASSERT(insn->rex_x == 0 && "resolve");
    KV_RT_ASSERT(insn->rex_r == 0 && "resolve");
    if (insn->mod == 0 && insn->rm == 6)
      insn->displacement = fetch_word();
    else if (insn->mod == 1)
      insn->displacement = u32(s32(s8(fetch_byte())));
    else if (insn->mod == 2)
      insn->displacement = fetch_word();
    mem_printer = &kv_disassembler_c::mem16;
    return;
  }

  // The test ignores the extension bit, so r12 as a base needs a SIB byte just as esp does. For
  // the same reason bases 5 and 13 both mean disp32 without a base under mod 0.
  bool sib = (insn->rm & 7) == 4;
  unsigned base = insn->rm;
  if (sib) {
    insn->sib = fetch_byte();
    insn->scale = insn->sib >> 6;
    insn->index = u8(((insn->sib >> 3) & 7) | insn->rex_x);
    insn->base = u8((insn->sib & 7) | insn->rex_b);
    base = insn->base;
  }
  // Read after the SIB byte, as the bytes lie. A disp8 of 0xF8 is widened to 0xFFFFFFF8, so the
  // printers can take the field as a signed 32-bit value.
  if (insn->mod == 0 && (base & 7) == 5)
    insn->displacement = fetch_dword();
  else if (insn->mod == 1)
    insn->displacement = u32(s32(s8(fetch_byte())));
  else if (insn->mod == 2)
    insn->displacement = fetch_dword();
  if (insn->addr64)
    mem_printer = sib ? &kv_disassembler_c::mem64_sib : &kv_disassembler_c::mem64;
  else
    mem_printer = sib ? &kv_disassembler_c::mem32_sib : &kv_disassembler_c::mem32;
}

disasm_insn_t kv_disassembler_c::decode(bool is_32, bool is_64, u64 base, u64 ip, const u8* bytes,
                                        unsigned avail, char* out, size_t out_size) {
  disasm_insn_t insn;
  memset(&insn, 0, sizeof(insn));
  if (is_64) {
    insn.is_64 = 1;
    // The caller's is_32 is ignored here. addr32 stays 1 even when a 67 prefix clears addr64,
    // which keeps 16-bit addressing out of 64-bit code.
    insn.is_32 = insn.addr32 = insn.addr64 = insn.opsize32 = 1;
  } else {
    insn.is_32 = insn.addr32 = insn.opsize32 = is_32;
  }
  insn.segment = 255;
  const disasm_insn_t start_state = insn;

  cur_ip = ip;
  cs_base = base;
  instr_cursor = instr_start = bytes;
  instr_end = bytes + (avail < kMaxInsnLength ? avail : kMaxInsnLength);
  ran_out = false;
  out_cursor = out;
  out_end = out + out_size;
  if (out_size) *out = 0;
  mem_printer = nullptr;

  // Prefixes.
  u8 prefixes[kMaxInsnLength];
  // The array cannot overflow: each entry costs one fetched byte, and fetch_byte refuses the
  // sixteenth.
  unsigned nprefixes = 0;
  int sse = SSE_NONE;
  u8 rex = 0;
  u8 b = 0;
  for (;;) {
    b = fetch_byte();
    if (ran_out) break;
    bool is_prefix = true;
    switch (b) {
      case 0x66:
        // Set from the code size rather than toggled, so a repeated 66 changes nothing. In 64-bit
        // code it gives 0, which REX.W later turns back to 1 because W outranks 66.
        insn.opsize32 = !insn.is_32;
        // F2 and F3 outrank 66 in whichever order they come; between F2 and F3 the last one wins.
        if (sse != SSE_F2 && sse != SSE_F3) sse = SSE_66;
        break;
      case 0x67:
        if (insn.is_64)
          insn.addr64 = 0;
        else
          insn.addr32 = !insn.is_32;
        break;
      case 0xF2: sse = SSE_F2; break;
      case 0xF3: sse = SSE_F3; break;
      case 0xF0: break;
      case 0x26:
      case 0x2E:
      case 0x36:
      case 0x3E:
        // Bits 3-4 of the byte are the segment number: 0x2E >> 3 is 5, and 5 & 3 is 1, cs. 64-bit
        // code ignores these overrides, but the bytes are still recorded and can serve as branch
        // hints.
        if (!insn.is_64) insn.segment = u8((b >> 3) & 3);
        break;
      case 0x64: insn.segment = 4; break;
      case 0x65: insn.segment = 5; break;
      default:
        if (insn.is_64 && (b & 0xF0) == 0x40) {
          rex = b;
          prefixes[nprefixes++] = b;
          continue;  // a REX prefix lasts only until the next byte
        }
        is_prefix = false;
        break;
    }
    if (!is_prefix) break;
    rex = 0;
    prefixes[nprefixes++] = b;
  }
  // A run of prefixes that uses up the bytes is an instruction that cannot be completed.
  if (ran_out) {
    insn.length = u32(instr_cursor - instr_start);
    append_text("(invalid)");
    return insn;
  }
  insn.opcode = b;
  if (b == 0x0F) insn.opcode = 0x100 + fetch_byte();

  if (rex) {
    insn.rex_present = 1;
    if (rex & 8) insn.opsize64 = insn.opsize32 = 1;
    insn.rex_r = (rex & 4) ? 8 : 0;
    insn.rex_x = (rex & 2) ? 8 : 0;
    insn.rex_b = (rex & 1) ? 8 : 0;
  }

  // Roots 0 and 1 serve 32- and 16-bit operand size outside 64-bit code. Roots 2, 3 and 4 serve
  // 64-bit code with REX.W, with the default size and with a 66 prefix.
  u32 root;
  if (insn.is_64)
    root = dis_roots[insn.opsize64 ? 2 : insn.opsize32 ? 3 : 4];
  else
    root = dis_roots[insn.opsize32 ? 0 : 1];
  decode_entry_t entry = dis_pool[root + insn.opcode];

  // Outside 64-bit code C4 and C5 are also les and lds. Those need a memory operand, so a
  // following byte of 0xC0 or more (mod 3) marks a VEX prefix. The byte is only peeked at, hence
  // the separate bounds test.
  auto next_is_vex = [&]() {
    if (instr_cursor >= instr_end) return false;
    return insn.is_64 || *instr_cursor >= 0xC0;
  };
  bool has_modrm;
  if ((insn.opcode == 0xC4 || insn.opcode == 0xC5) && next_is_vex()) {
    if (sse != SSE_NONE) append_text("(bad vex+sse prefix) ");
    if (rex) append_text("(bad vex+rex prefix) ");
    sse = decode_vex(&insn);
    u32 slot = insn.opcode - 0x100;
    entry = (insn.vex_state == 1 && slot < 768) ? dis_pool[dis_vex_roots[insn.is_64] + slot]
                                                : decode_entry_t{0, DIS_REC_INVALID};
    has_modrm = insn.opcode >= 0x200 || dis_has_modrm[insn.opcode & 0x1FF];
  } else if (insn.opcode == 0x8F && instr_cursor < instr_end && (*instr_cursor & 0x08) &&
             (insn.is_64 || *instr_cursor >= 0xC0)) {
    // 8F is also pop, whose reg field is 0 and leaves bit 3 of the second byte clear. XOP maps
    // start at 8, which sets that bit.
    if (sse != SSE_NONE) append_text("(bad xop+sse prefix) ");
    if (rex) append_text("(bad xop+rex prefix) ");
    int pp = decode_xop(&insn);
    entry = (insn.xop_state == 1 && pp == 0 && insn.opcode < 768) ? dis_pool[dis_xop_root + insn.opcode]
                                                                  : decode_entry_t{0, DIS_REC_INVALID};
    sse = SSE_NONE;
    has_modrm = true;
  } else {
    has_modrm = insn.opcode < 512 && dis_has_modrm[insn.opcode];
  }
  // An undefined map (-1) counts too. The opcode special cases below depend on this flag: XOP map
  // 8 with byte 0x90 also yields opcode 0x90, yet is no nop.
  bool vex_or_xop = insn.vex_state || insn.xop_state;

  if (has_modrm) {
    // The third opcode byte comes before ModRM, so it has to be consumed first.
    if (entry.attribute == DIS_ATTR_3BYTE) entry = dis_pool[entry.pointer + fetch_byte()];
    resolve_modrm(&insn);
  }

  // The walk to the opcode record.
  bool sse_consumed = false;
  while (entry.attribute != DIS_ATTR_OPCODE) {
    u32 p = entry.pointer;
    switch (entry.attribute) {
      case DIS_ATTR_GROUP_NNN: entry = dis_pool[p + (insn.nnn & 7)]; break;
      case DIS_ATTR_SPLIT_MOD: entry = dis_pool[p + (insn.mod == 3 ? 0 : 1)]; break;
      case DIS_ATTR_FPU:
        // Register forms have 64 entries for each opcode from D8 on: D9 C9 selects 1 * 64 + 9 =
        // 73.
        if (insn.mod == 3)
          entry = dis_pool[dis_x87_regs + (insn.opcode - 0xD8) * 64 + (insn.modrm & 0x3F)];
        else
          entry = dis_pool[p + (insn.nnn & 7)];
        break;
      case DIS_ATTR_3DNOW: entry = dis_pool[p + fetch_byte()]; break;
      case DIS_ATTR_SSE_PREFIX:
        // sse_consumed tells the prefix loop that F2 or F3 helped choose the mnemonic and must not
        // print as a repeat prefix too.
        entry = dis_pool[p + sse];
        sse_consumed = true;
        break;
      case DIS_ATTR_ONLY_66:
      case DIS_ATTR_ONLY_F2:
      case DIS_ATTR_ONLY_F3:
      case DIS_ATTR_NO_PREFIX: {
        static const int wanted[4] = {SSE_66, SSE_F2, SSE_F3, SSE_NONE};
        bool ok = sse == wanted[entry.attribute - DIS_ATTR_ONLY_66];
        entry = decode_entry_t{DIS_ATTR_OPCODE, ok ? p : DIS_REC_INVALID};
        sse_consumed = true;
        break;
      }
      case DIS_ATTR_GROUP_RM: entry = dis_pool[p + (insn.rm & 7)]; break;
      case DIS_ATTR_OSIZE: entry = dis_pool[p + (insn.opsize64 ? 2 : insn.opsize32 ? 1 : 0)]; break;
      case DIS_ATTR_VEX_L: entry = dis_pool[p + insn.vex_l]; break;
      default:
        printf("Internal disassembler error - unknown attribute !\n");
        if (out_size) *out = 0;
        return start_state;
    }
  }
  u32 record = entry.pointer < dis_record_count ? entry.pointer : DIS_REC_INVALID;

  bool f3_pause = false;
  if (!vex_or_xop) {
    // This mnemonic depends on the address size, while the roots were chosen by operand size
    // alone.
    if (insn.opcode == 0xE3 && insn.addr32 && !insn.addr64) record = DIS_REC_JECXZ;
    if (insn.opcode == 0x90) {
      if (sse == SSE_F3)
        record = DIS_REC_PAUSE;
      else if (!insn.rex_b)
        record = DIS_REC_NOP;
      f3_pause = sse == SSE_F3 && !insn.rex_b;
    }
  }

  // Prefix text.
  int hint = 0;
  if (!vex_or_xop) {
    for (unsigned i = 0; i < nprefixes; i++) {
      u8 p = prefixes[i];
      if (p == 0xF0) {
        append_text("lock ");
      } else if ((p == 0xF2 || p == 0xF3) && !sse_consumed && !(p == 0xF3 && f3_pause)) {
        append_text("%s ", dis_records[dis_pool[root + p].pointer].intel_name);
      }
      if ((p == 0x2E || p == 0x3E) &&
          ((insn.opcode >= 0x70 && insn.opcode <= 0x7F) || (insn.opcode >= 0x180 && insn.opcode <= 0x18F)))
        hint = p;
    }
  }

  const opcode_info_t& info = dis_records[record];
  append_text("%s ", intel_syntax ? info.intel_name : info.att_name);
  bool first = true;
  for (int k = 0; k < 4; k++) {
    // AT&T lists the operands in reverse, and printers fetch their bytes as they run. This order
    // therefore also decides the order of reads.
    int i = intel_syntax ? k : 3 - k;
    if (!info.operand[i]) continue;
    if (!first) append_text(", ");
    first = false;
    (this->*info.operand[i])(&insn);
  }
  if (hint == 0x2E) append_text(", not taken");
  if (hint == 0x3E) append_text(", taken");
  if (insn.vex_state == -1 || insn.xop_state == -1) {
    // The mnemonic's separator already stands before the marker when no operand follows.
    append_text(out_cursor > out && out_cursor[-1] == ' ' ? "(bad vex)" : " (bad vex)");
  }

  if (ran_out) {
    // The bytes ended inside the instruction: what was printed is not its text.
    out_cursor = out;
    if (out_size) *out = 0;
    append_text("(invalid)");
  }
  // Taken last, because the operand printers still fetch immediates, offsets and branch
  // displacements.
  insn.length = u32(instr_cursor - instr_start);
  return insn;
}

#endif
