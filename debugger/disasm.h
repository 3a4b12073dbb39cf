// The debugger's x86 disassembler: one instruction's bytes to a line of Intel or AT&T text
// and its length, for 16-, 32- and 64-bit code.
//
// Decoding is table driven. The tables (generated at build time from disasm_opcodes.list)
// form a tree of decode entries: a root entry per opcode byte leads, through attribute
// nodes (ModRM reg field, mod split, SSE prefix, VEX.L, ...), to an opcode record that
// names the mnemonic in both syntaxes and up to four operand printers.
//
// Input and output are bounded: the decoder never reads past the bytes it is given nor
// past the architectural limit of 15 bytes, and the text never runs past the buffer.
#pragma once

#include <cstddef>

#include "framework/build_options.h"
#include "framework/types.h"

#if KV_DEBUGGER

// The decoded instruction. Register numbers are extended with the REX/VEX bits already.
struct disasm_insn_t {
  u32 is_32, is_64;  // code segment size
  u32 addr32, addr64, opsize32, opsize64;
  u8 rex_present;          // byte registers 4-7 are then spl..dil
  u8 rex_r, rex_x, rex_b;  // 0 or 8
  u8 segment;              // override 0-5 (es, cs, ss, ds, fs, gs), 255 for none
  u32 opcode;              // 0x000-0x0FF one byte, 0x100-0x1FF after 0F; VEX map*256+byte,
                           // XOP (map-8)*256+byte
  u32 length;              // bytes consumed
  u8 vex_vvvv, vex_l, vex_w;
  s32 vex_state, xop_state;  // 0 absent, 1 present, -1 present with an undefined map
  u8 modrm, mod, nnn, rm;
  u8 sib, scale, index, base;
  u32 displacement;  // sign-extended disp8 or disp32; disp16 in the low half
};

enum {
  DIS_ATTR_OPCODE = 0,
  DIS_ATTR_GROUP_NNN = 1,
  DIS_ATTR_SPLIT_MOD = 2,
  DIS_ATTR_FPU = 3,
  DIS_ATTR_3DNOW = 4,
  DIS_ATTR_SSE_PREFIX = 5,
  DIS_ATTR_ONLY_66 = 6,
  DIS_ATTR_ONLY_F2 = 7,
  DIS_ATTR_ONLY_F3 = 8,
  DIS_ATTR_NO_PREFIX = 9,
  DIS_ATTR_GROUP_RM = 10,
  DIS_ATTR_3BYTE = 11,
  DIS_ATTR_OSIZE = 12,
  DIS_ATTR_VEX_L = 13,
};

// One decode-table entry: a terminal (opcode record index) or the offset of the next table
// in the entry pool.
struct decode_entry_t {
  u32 attribute;
  u32 pointer;
};

class kv_disassembler_c;

// One syntax's register and operand names.
struct disasm_names_t {
  const char* const* regs16;
  const char* const* regs8;
  const char* const* regs32;
  const char* const* regs8_rex;
  const char* const* regs64;
  const char* const* segments;
  const char* const* index16;
  const char* const* vectors;
};
typedef void (kv_disassembler_c::*disasm_printer_t)(const disasm_insn_t* insn);

// One instruction form.
struct opcode_info_t {
  const char* intel_name;
  const char* att_name;
  disasm_printer_t operand[4];
};

class kv_disassembler_c {
 public:
  kv_disassembler_c();

  // Decodes and prints one instruction. At most `avail` bytes are read; the text (always
  // terminated) takes at most `out_size` bytes. Answers the length in bytes, which is 0
  // only when no byte is supplied. Bytes that end inside an instruction (or a run of
  // more than 15) print "(invalid)" and answer the bytes consumed.
  unsigned disassemble_one(bool is_32, bool is_64, u64 cs_base, u64 ip, const u8* bytes, unsigned avail,
                           char* out, size_t out_size);
  // The same, answering the decoded instruction.
  disasm_insn_t decode(bool is_32, bool is_64, u64 cs_base, u64 ip, const u8* bytes, unsigned avail,
                       char* out, size_t out_size);

  void use_intel_syntax();
  void use_att_syntax();
  void switch_syntax();
  void set_hex_offsets(bool flag) { hex_offsets = flag; }
  bool is_intel() const { return intel_syntax != 0; }
  void initialize_segment_names();

  // The operand printers, named after the operand codes of Intel's opcode notation.
#define KV_DISASM_PRINTER(name) void name(const disasm_insn_t* insn);
#include "debugger/disasm_printers.inc"
#undef KV_DISASM_PRINTER

 private:
  int decode_vex(disasm_insn_t* insn);
  int decode_xop(disasm_insn_t* insn);
  void resolve_modrm(disasm_insn_t* insn);
  size_t append_text(const char* fmt, ...) KV_PRINTF(2, 3);
  void append_char(char c);
  u8 fetch_byte();
  u16 fetch_word();
  u32 fetch_dword();

  // Operand helpers.
  void print_reg8(const disasm_insn_t* insn, unsigned reg);
  void print_vector(const disasm_insn_t* insn, unsigned reg, unsigned l);
  void print_rm_vector(const disasm_insn_t* insn, unsigned size, unsigned l);
  void print_mem(const disasm_insn_t* insn, unsigned size);
  void print_imm(u64 value, int width);
  void print_branch(const disasm_insn_t* insn, s32 displacement);
  void print_string_op(const disasm_insn_t* insn, bool dest, unsigned size);
  void print_offset(const disasm_insn_t* insn, unsigned size);
  void print_displacement(u64 value, bool wide);
  const char* default_segment(const disasm_insn_t* insn) const;

  // Memory-operand printers chosen by resolve_modrm.
  void mem16(const disasm_insn_t* insn, unsigned size);
  void mem32(const disasm_insn_t* insn, unsigned size);
  void mem32_sib(const disasm_insn_t* insn, unsigned size);
  void mem64(const disasm_insn_t* insn, unsigned size);
  void mem64_sib(const disasm_insn_t* insn, unsigned size);

  void use_names(const disasm_names_t& names);

  u32 intel_syntax = 1;
  u32 hex_offsets = 0;
  const char* const* regs16;
  const char* const* regs8;
  const char* const* regs32;
  const char* const* regs8_rex;
  const char* const* regs64;
  const char* const* segment_names;
  const char* const* index16_names;
  const char* const* vector_prefixes;
  const char* seg_by_base_mod0[16];
  const char* seg_by_base_mod12[16];
  const char* seg_by_rm16_mod0[8];
  const char* seg_by_rm16_mod12[8];
  u64 cur_ip = 0;
  u64 cs_base = 0;
  const u8* instr_cursor = nullptr;
  char* out_cursor = nullptr;
  void (kv_disassembler_c::*mem_printer)(const disasm_insn_t*, unsigned) = nullptr;

  // Bounds of the current call.
  const u8* instr_start = nullptr;
  const u8* instr_end = nullptr;  // min(bytes + avail, bytes + 15)
  bool ran_out = false;           // a read was refused at instr_end
  char* out_end = nullptr;        // one past the last byte of the output buffer
};

#endif
