// The control registers, EFER and the descriptor-table registers as far as the core
// needs them to switch modes and paging: MOV to and from CR0, CR2, CR3 and CR4, RDMSR
// and WRMSR of EFER, LGDT, LIDT, SGDT and SIDT. Every change that affects translation
// flushes the TLB and ends the trace.
#include "cpu/cpu.h"

static void require_cpl0(kv_processor_c* cpu, const char* who) {
  if (cpu->cpu_mode == KV_MODE_IA32_V8086 || cpu->cpl() != 0) {
    cpu->log.log_error("%s: #GP(0) if CPL is not 0", who);
    cpu->exception(13, 0);
  }
}

KV_HANDLER(MOV_CR0Rd) {
  require_cpl0(cpu, "MOV_CR0Rd");
  u32 v = cpu->get_reg32(i->src1) | 0x10;  // ET is hardwired
  if (((v & KV_CR0_PG) && !(v & KV_CR0_PE)) || ((v >> 29) & 3) == 1) {
    cpu->log.log_error("SetCR0(): attempt to set PG or NW without PE or CD");
    cpu->exception(13, 0);
  }
  if ((v & KV_CR0_PG) && !(cpu->CR0 & KV_CR0_PG) && (cpu->CR4 & KV_CR4_PAE) && !cpu->load_pdptrs(u32(cpu->CR3))) {
    cpu->log.log_error("SetCR0(): PDPTR check failed !");
    cpu->exception(13, 0);
  }
  cpu->CR0 = v;
  cpu->tlb_flush_all();
  cpu->change_cpu_mode();
  return kv_end_trace(cpu);
}

KV_HANDLER(MOV_CR2Rd) {
  require_cpl0(cpu, "MOV_CR2Rd");
  cpu->CR2 = cpu->get_reg32(i->src1);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_CR3Rd) {
  require_cpl0(cpu, "MOV_CR3Rd");
  u32 v = cpu->get_reg32(i->src1);
  if ((cpu->CR0 & KV_CR0_PG) && (cpu->CR4 & KV_CR4_PAE) && !cpu->load_pdptrs(v)) {
    cpu->log.log_error("SetCR3(): PDPTR check failed !");
    cpu->exception(13, 0);
  }
  cpu->CR3 = v;
  if (cpu->CR4 & KV_CR4_PGE) cpu->tlb_flush_keep_global();
  else cpu->tlb_flush_all();
  return kv_end_trace(cpu);
}

KV_HANDLER(MOV_CR4Rd) {
  require_cpl0(cpu, "MOV_CR4Rd");
  const u32 allowed = 0x1F | KV_CR4_PSE | KV_CR4_PAE | 0x40 | KV_CR4_PGE | 0x100 | 0x200 | 0x400 | KV_CR4_SMEP |
                      KV_CR4_SMAP;
  u32 v = cpu->get_reg32(i->src1);
  if (v & ~allowed) {
    cpu->log.log_error("SetCR4(): write of 0x%08x with reserved bits", v);
    cpu->exception(13, 0);
  }
  if ((cpu->CR0 & KV_CR0_PG) && (v & KV_CR4_PAE) && !(cpu->CR4 & KV_CR4_PAE) && !cpu->load_pdptrs(u32(cpu->CR3))) {
    cpu->log.log_error("SetCR4(): PDPTR check failed !");
    cpu->exception(13, 0);
  }
  cpu->CR4 = v;
  cpu->tlb_flush_all();
  return kv_end_trace(cpu);
}

KV_HANDLER(MOV_RdCR0) {
  require_cpl0(cpu, "MOV_RdCR0");
  cpu->set_reg32(i->dst, cpu->CR0);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_RdCR2) {
  require_cpl0(cpu, "MOV_RdCR2");
  cpu->set_reg32(i->dst, u32(cpu->CR2));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_RdCR3) {
  require_cpl0(cpu, "MOV_RdCR3");
  cpu->set_reg32(i->dst, u32(cpu->CR3));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_RdCR4) {
  require_cpl0(cpu, "MOV_RdCR4");
  cpu->set_reg32(i->dst, cpu->CR4);
  return KV_NEXT_INSTR(i);
}

// EFER (0xC0000080) is the only model-specific register so far; SCE and NXE may be set.
KV_HANDLER(RDMSR) {
  require_cpl0(cpu, "RDMSR");
  if (cpu->get_reg32(1) != 0xC0000080u) {
    cpu->log.log_error("RDMSR: Unknown register %#x", cpu->get_reg32(1));
    cpu->exception(13, 0);
  }
  cpu->set_reg32(0, cpu->EFER);
  cpu->set_reg32(2, 0);
  return kv_end_trace(cpu);
}

KV_HANDLER(WRMSR) {
  require_cpl0(cpu, "WRMSR");
  if (cpu->get_reg32(1) != 0xC0000080u || cpu->get_reg32(2) != 0 || (cpu->get_reg32(0) & ~u32(0x801))) {
    cpu->log.log_error("WRMSR: Unknown register %#x or reserved bits", cpu->get_reg32(1));
    cpu->exception(13, 0);
  }
  cpu->EFER = (cpu->EFER & KV_EFER_LMA) | (cpu->get_reg32(0) & 0x801);
  cpu->tlb_flush_all();
  return kv_end_trace(cpu);
}

static void load_table_register(kv_processor_c* cpu, const kv_decoded_insn_t* i, kv_table_register_t* t) {
  require_cpl0(cpu, "LGDT/LIDT");
  u32 ea = u32(i->resolve_addr(cpu, i));
  u32 mask = u32(address_size_masks[i->address_size()]);
  u16 limit = cpu->read_virtual_word_32(i->seg, ea);
  u32 base = cpu->read_virtual_dword_32(i->seg, (ea + 2) & mask);
  if (!i->os32L()) base &= 0x00FFFFFF;
  t->limit = limit;
  t->base = base;
}

static void store_table_register(kv_processor_c* cpu, const kv_decoded_insn_t* i, const kv_table_register_t& t) {
  u32 ea = u32(i->resolve_addr(cpu, i));
  u32 mask = u32(address_size_masks[i->address_size()]);
  cpu->write_virtual_word_32(i->seg, ea, t.limit);
  cpu->write_virtual_dword_32(i->seg, (ea + 2) & mask, u32(t.base));
}

KV_HANDLER(LGDT_Ms) {
  load_table_register(cpu, i, &cpu->GDTR);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(LIDT_Ms) {
  load_table_register(cpu, i, &cpu->IDTR);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(SGDT_Ms) {
  store_table_register(cpu, i, cpu->GDTR);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(SIDT_Ms) {
  store_table_register(cpu, i, cpu->IDTR);
  return KV_NEXT_INSTR(i);
}

// LTR: an available TSS from the GDT becomes the task register and is marked busy.
KV_HANDLER(LTR_Ew) {
  if (cpu->cpu_mode < KV_MODE_IA32_PROTECTED) {
    cpu->log.log_error("LTR: not recognized in real or virtual-8086 mode");
    cpu->exception(6, 0);
  }
  require_cpl0(cpu, "LTR");
  u16 value = i->is_register_form() ? cpu->get_reg16(i->dst)
                                    : cpu->read_virtual_word_32(i->seg, u32(i->resolve_addr(cpu, i)));
  if ((value & 0xFFFC) == 0) {
    cpu->log.log_error("LTR: loading with NULL selector!");
    cpu->exception(13, 0);
  }
  seg_selector_t sel;
  kv_processor_c::split_selector(value, &sel);
  if (sel.ti) {
    cpu->log.log_error("LTR: selector.ti != 0");
    cpu->exception(13, value & 0xFFFC);
  }
  u32 lo, hi;
  cpu->fetch_raw_descriptor(sel, &lo, &hi, 13);
  seg_descriptor_t d;
  kv_processor_c::decode_descriptor(lo, hi, &d);
  if (!d.valid || d.segment || (d.type != 1 && d.type != 9)) {
    cpu->log.log_error("LTR: doesn't point to an available TSS descriptor!");
    cpu->exception(13, value & 0xFFFC);
  }
  if (!d.p) {
    cpu->log.log_error("LTR: TSS descriptor not present!");
    cpu->exception(11, value & 0xFFFC);
  }
  cpu->TR.selector = sel;
  cpu->TR.cache = d;
  cpu->TR.cache.type |= 2;
  u32 busy = hi | 0x200;
  cpu->system_write_dword(cpu->GDTR.base + u64(sel.index) * 8 + 4, busy);
  return KV_NEXT_INSTR(i);
}
