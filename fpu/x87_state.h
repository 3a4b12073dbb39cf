// The x87 state record every processor embeds, and its tag codes.
//
// Kept apart from the handler frame (fpu/x87.h) so that cpu/cpu.h can embed the record
// without pulling in the software floating point's routines.
#pragma once

#include "cpu/decoded_insn.h"
#include "fpu/softfloat.h"
#include "framework/types.h"

// The x86 tag encoding, two bits per physical register in `twd`.
enum : unsigned {
  KV_TAG_VALID = 0,
  KV_TAG_ZERO = 1,
  KV_TAG_SPECIAL = 2,
  KV_TAG_EMPTY = 3,
};

// Tags are lazy while instructions run: a written register is tagged valid whatever it
// holds, and the exact tags are computed only where the tag word becomes visible (the
// environment and state images, FXRSTOR). TOP lives only in `tos`; bits 11-13 of `swd`
// are never read.
struct x87_state_t {
  u16 cwd;           // control word
  u16 swd;           // status word without TOP
  u16 twd;           // tag word, physical order
  u16 foo;           // last opcode: escape byte bits 0-2 in bits 8-10, ModRM in bits 0-7
  kv_address_t fip;  // offset of the last x87 instruction (32 bits in kelvo)
  kv_address_t fdp;  // offset of its memory operand
  u16 fcs;
  u16 fds;
  extended80_t st[8];  // physical registers R0-R7
  u8 tos;

  unsigned phys(unsigned i) const { return (tos + i) & 7; }
  unsigned tag_of_phys(unsigned p) const { return (twd >> (2 * p)) & 3; }
  void set_tag_phys(unsigned p, unsigned tag) { twd = u16((twd & ~(3u << (2 * p))) | (tag << (2 * p))); }
  bool is_empty(unsigned i) const { return tag_of_phys(phys(i)) == KV_TAG_EMPTY; }
  extended80_t& reg(unsigned i) { return st[phys(i)]; }
  // ST(i) := v with the lazy tag.
  void write(unsigned i, extended80_t v) {
    st[phys(i)] = v;
    set_tag_phys(phys(i), KV_TAG_VALID);
  }
  void push() { tos = u8((tos - 1) & 7); }
  void pop() {
    set_tag_phys(tos, KV_TAG_EMPTY);
    tos = u8((tos + 1) & 7);
  }
  // The architectural status word: TOP merged into bits 11-13.
  u16 status_word() const { return u16((swd & 0xC7FF) | ((tos & 7) << 11)); }
};
