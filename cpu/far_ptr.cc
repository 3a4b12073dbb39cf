// Far-pointer loads: LES, LDS, LFS, LGS and LSS read an offset and a selector from
// memory, load the segment register with all the checks of the current mode and only
// then write the general register, so a fault leaves both registers as they were.
#include "cpu/cpu.h"

namespace {

// The offset of width T and the selector after it. The word form reads the offset
// first; the wider forms read the selector first.
template <unsigned SEG, typename T>
const kv_decoded_insn_t* load_far_pointer(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const u64 ea = kv_effective_address(cpu, i);
  const u64 mask = address_size_masks[i->address_size()];
  const u64 sel_at = (ea + sizeof(T)) & mask;
  T off;
  u16 sel;
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) {
    if (sizeof(T) == 2) {
      off = T(cpu->read_virtual_word_64(i->seg, ea));
      sel = cpu->read_virtual_word_64(i->seg, sel_at);
    } else {
      sel = cpu->read_virtual_word_64(i->seg, sel_at);
      off = sizeof(T) == 8 ? T(cpu->read_virtual_qword_64(i->seg, ea))
                           : T(cpu->read_virtual_dword_64(i->seg, ea));
    }
  } else
#endif
      if (sizeof(T) == 2) {
    off = T(cpu->read_virtual_word_32(i->seg, u32(ea)));
    sel = cpu->read_virtual_word_32(i->seg, u32(sel_at));
  } else {
    sel = cpu->read_virtual_word_32(i->seg, u32(sel_at));
    off = sizeof(T) == 8 ? T(cpu->read_virtual_qword_32(i->seg, u32(ea)))
                         : T(cpu->read_virtual_dword_32(i->seg, u32(ea)));
  }
  cpu->load_seg_reg(SEG, sel);
  if (sizeof(T) == 2)
    cpu->set_reg16(i->dst, u16(off));
  else if (sizeof(T) == 4)
    cpu->set_reg32(i->dst, u32(off));
#if KV_SUPPORT_X86_64
  else
    cpu->gen_reg[i->dst] = u64(off);
#endif
  return KV_NEXT_INSTR(i);
}

// LES and LDS have no 64-bit mode form: C4 and C5 are VEX prefixes there, so the decoder
// never binds them in that mode.
inline void not_in_64bit_mode(kv_processor_c* cpu) {
#if KV_MODULE_ASSERTIONS && KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64)
    cpu->log.log_panic("failed assertion \"%s\" at %s:%d\n", "KV_CPU_THIS_PTR cpu_mode != KV_MODE_LONG_64",
                       kv_source_basename(__FILE__), __LINE__);
#else
  (void)cpu;
#endif
}

}  // namespace

KV_HANDLER(LES_GwMp) {
  not_in_64bit_mode(cpu);
  return load_far_pointer<KV_SEG_REG_ES, u16>(cpu, i);
}
KV_HANDLER(LES_GdMp) {
  not_in_64bit_mode(cpu);
  return load_far_pointer<KV_SEG_REG_ES, u32>(cpu, i);
}
KV_HANDLER(LDS_GwMp) {
  not_in_64bit_mode(cpu);
  return load_far_pointer<KV_SEG_REG_DS, u16>(cpu, i);
}
KV_HANDLER(LDS_GdMp) {
  not_in_64bit_mode(cpu);
  return load_far_pointer<KV_SEG_REG_DS, u32>(cpu, i);
}
KV_HANDLER(LFS_GwMp) { return load_far_pointer<KV_SEG_REG_FS, u16>(cpu, i); }
KV_HANDLER(LFS_GdMp) { return load_far_pointer<KV_SEG_REG_FS, u32>(cpu, i); }
KV_HANDLER(LGS_GwMp) { return load_far_pointer<KV_SEG_REG_GS, u16>(cpu, i); }
KV_HANDLER(LGS_GdMp) { return load_far_pointer<KV_SEG_REG_GS, u32>(cpu, i); }
KV_HANDLER(LSS_GwMp) { return load_far_pointer<KV_SEG_REG_SS, u16>(cpu, i); }
KV_HANDLER(LSS_GdMp) { return load_far_pointer<KV_SEG_REG_SS, u32>(cpu, i); }
#if KV_SUPPORT_X86_64
KV_HANDLER(LFS_GqMp) { return load_far_pointer<KV_SEG_REG_FS, u64>(cpu, i); }
KV_HANDLER(LGS_GqMp) { return load_far_pointer<KV_SEG_REG_GS, u64>(cpu, i); }
KV_HANDLER(LSS_GqMp) { return load_far_pointer<KV_SEG_REG_SS, u64>(cpu, i); }
#endif
