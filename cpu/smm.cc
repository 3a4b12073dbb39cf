// System management mode: SMI entry, the SMRAM state-save area and RSM.
//
// On an SMI the processor writes its state into the 512 bytes below SMBASE + 0x10000 and
// runs the firmware's handler at SMBASE + 0x8000 in a flat real-mode-like environment;
// RSM reads the area back, checks that the state makes sense and resumes. The area is a
// hardware format that SMM code reads and edits (firmware relocates SMBASE by writing a
// new value there), so its layout is fixed: kelvodbg writes the x86-64 layout (revision
// 0x00020064), kelvo the legacy 32-bit one (revision 0x00020000).
#include <initializer_list>

#include "cpu/cpu.h"
#include "framework/debug_guard.h"

namespace {

// The area as 128 dwords: slot s is the dword at SMBASE + 0xFFFC - 4 s.
constexpr unsigned kSlots = 128;
constexpr u32 slot_of(u32 offset) { return (0xFFFCu - offset) / 4; }

constexpr u32 kCr0Et = 0x10;

// Where each field sits, as offsets from SMBASE.
struct smram_layout_t {
  u32 revision;
  u32 revision_at, smbase_at;
  u32 cr0, cr3, cr4, efer, dr6, dr7, eflags, eip;
  u32 gpr0, gpr_step;  // general register n at gpr0 + n * gpr_step
  bool wide;           // 64-bit fields (high half in the next dword)
  // Per segment ES..GS: the attributes dword, the limit, the base; the selector slot
  // (legacy only: the x86-64 layout keeps the selector in the attributes).
  u32 seg_attr[6], seg_limit[6], seg_base[6], seg_selector[6];
  u32 ldtr_attr, ldtr_limit, ldtr_base, ldtr_selector;
  u32 tr_attr, tr_limit, tr_base, tr_selector;
  u32 gdtr_limit, gdtr_base, idtr_limit, idtr_base;
};

#if KV_SUPPORT_X86_64
constexpr smram_layout_t kLayout = {0x00020064,
                                    0xFEFC,
                                    0xFF00,
                                    0xFF58,
                                    0xFF50,
                                    0xFF48,
                                    0xFED0,
                                    0xFF68,
                                    0xFF60,
                                    0xFF70,
                                    0xFF78,
                                    0xFFF8,
                                    u32(-8),
                                    true,
                                    {0xFE00, 0xFE10, 0xFE20, 0xFE30, 0xFE40, 0xFE50},
                                    {0xFE04, 0xFE14, 0xFE24, 0xFE34, 0xFE44, 0xFE54},
                                    {0xFE08, 0xFE18, 0xFE28, 0xFE38, 0xFE48, 0xFE58},
                                    {0, 0, 0, 0, 0, 0},
                                    0xFE70,
                                    0xFE74,
                                    0xFE78,
                                    0,
                                    0xFE90,
                                    0xFE94,
                                    0xFE98,
                                    0,
                                    0xFE64,
                                    0xFE68,
                                    0xFE84,
                                    0xFE88};
#else
constexpr smram_layout_t kLayout = {0x00020000,
                                    0xFEFC,
                                    0xFEF8,
                                    0xFFFC,
                                    0xFFF8,
                                    0xFF14,
                                    0xFF10,
                                    0xFFCC,
                                    0xFFC8,
                                    0xFFF4,
                                    0xFFF0,
                                    0xFFD0,
                                    4,
                                    false,
                                    {0xFF84, 0xFF90, 0xFF9C, 0xFF2C, 0xFF38, 0xFF44},
                                    {0xFF88, 0xFF94, 0xFFA0, 0xFF30, 0xFF3C, 0xFF48},
                                    {0xFF8C, 0xFF98, 0xFFA4, 0xFF34, 0xFF40, 0xFF4C},
                                    {0xFFA8, 0xFFAC, 0xFFB0, 0xFFB4, 0xFFB8, 0xFFBC},
                                    0xFF78,
                                    0xFF7C,
                                    0xFF80,
                                    0xFFC0,
                                    0xFF5C,
                                    0xFF60,
                                    0xFF64,
                                    0xFFC4,
                                    0xFF70,
                                    0xFF74,
                                    0xFF54,
                                    0xFF58};
#endif

// Every field of the layout lands inside the 512-byte area on a dword.
constexpr bool in_area(u32 offset) {
  return offset == 0 || (offset >= 0xFE00 && offset <= 0xFFFC && !(offset & 3));
}
constexpr bool layout_fits(const smram_layout_t& l) {
  const u32 fields[] = {l.revision_at, l.smbase_at,     l.cr0,        l.cr3,      l.cr4,       l.efer,
                        l.dr6,         l.dr7,           l.eflags,     l.eip,      l.ldtr_attr, l.ldtr_limit,
                        l.ldtr_base,   l.ldtr_selector, l.tr_attr,    l.tr_limit, l.tr_base,   l.tr_selector,
                        l.gdtr_limit,  l.gdtr_base,     l.idtr_limit, l.idtr_base};
  for (u32 f : fields)
    if (!in_area(f)) return false;
  for (unsigned s = 0; s < 6; s++)
    if (!in_area(l.seg_attr[s]) || !in_area(l.seg_limit[s]) || !in_area(l.seg_base[s]) ||
        !in_area(l.seg_selector[s]))
      return false;
  return slot_of(l.gpr0 + (KV_GENERAL_REGS - 1) * l.gpr_step) < kSlots;
}
static_assert(layout_fits(kLayout), "a state-save field lies outside SMRAM's save area");

class save_area_t {
 public:
  u32 slot[kSlots] = {};
  void put32(u32 offset, u32 v) {
    if (offset) slot[slot_of(offset)] = v;
  }
  // 64-bit fields in the x86-64 layout, the low half in the legacy one.
  void put(u32 offset, u64 v) {
    put32(offset, u32(v));
    if (kLayout.wide) put32(offset + 4, u32(v >> 32));
  }
  u32 get32(u32 offset) const { return offset ? slot[slot_of(offset)] : 0; }
  u64 get(u32 offset) const { return get32(offset) | (kLayout.wide ? u64(get32(offset + 4)) << 32 : 0); }
};

// Bits 0-15 the selector, 16-23 the access byte, 24 the cache's valid flag, 28-31 AVL,
// L, D/B and G.
u32 attributes_of(const seg_register_t& r) {
  const seg_descriptor_t& d = r.cache;
  u32 a = r.selector.value;
  a |= u32(d.type & 0xF) << 16 | u32(d.segment) << 20 | u32(d.dpl & 3) << 21 | u32(d.p) << 23;
  a |= u32((d.valid & KV_SEG_VALID_CACHE) != 0) << 24;
  a |= u32(d.u.segment.avl) << 28 | u32(d.u.segment.l) << 29 | u32(d.u.segment.d_b) << 30 |
       u32(d.u.segment.granularity) << 31;
  return a;
}

// A whole register from the saved selector, attributes, base and scaled limit.
void set_segment_from_save(seg_register_t* r, u16 selector, u32 attr, u64 base, u32 limit) {
  kv_processor_c::split_selector(selector, &r->selector);
  seg_descriptor_t& d = r->cache;
  d.valid = (attr >> 24) & 1 ? u32(KV_SEG_VALID_CACHE) : 0u;
  d.type = (attr >> 16) & 0xF;
  d.segment = (attr >> 20) & 1;
  d.dpl = (attr >> 21) & 3;
  d.p = (attr >> 23) & 1;
  d.u.segment.base = base;
  d.u.segment.limit_scaled = limit;
  d.u.segment.avl = (attr >> 28) & 1;
  d.u.segment.l = kv_build::x86_64 && ((attr >> 29) & 1);
  d.u.segment.d_b = (attr >> 30) & 1;
  d.u.segment.granularity = (attr >> 31) & 1;
}

void save_segment(save_area_t* a, const seg_register_t& r, u32 attr_at, u32 limit_at, u32 base_at,
                  u32 sel_at) {
  a->put32(attr_at, attributes_of(r));
  a->put32(limit_at, r.cache.u.segment.limit_scaled);
  a->put(base_at, r.cache.u.segment.base);
  a->put32(sel_at, r.selector.value);
}

void restore_segment(const save_area_t& a, seg_register_t* r, u32 attr_at, u32 limit_at, u32 base_at,
                     u32 sel_at) {
  const u32 attr = a.get32(attr_at);
  const u16 selector = sel_at ? u16(a.get32(sel_at)) : u16(attr);
  set_segment_from_save(r, selector, attr, a.get(base_at), a.get32(limit_at));
}

// The flat, present, ring-0 read/write data segment every SMM register starts as.
void load_smm_segment(seg_register_t* r, u16 selector, u64 base) {
  set_segment_from_save(r, selector, 0x80000000u | 1u << 24 | 0x93u << 16, base, 0xFFFFFFFFu);
}

}  // namespace

// TLB, fetch and stack windows, the mode and everything that hangs off it, for a state
// changed wholesale.
void kv_processor_c::refresh_after_smm_switch() {
  tlb_flush_all();
  invalidate_fetch_window();
  stack_window_size = 0;
  update_interrupt_mask();
  change_cpu_mode();
  recompute_sse_gate();
  armed = 0;
}

void kv_processor_c::enter_system_management_mode() {
  KV_LOG_INFO(&log, "Enter to System Management Mode");
#if KV_SUPPORT_VMX
  // VMX operation pauses in SMM, and the saved CR4 has no VMXE: RSM puts both back.
  in_smm_vmx = in_vmx;
  in_smm_vmx_guest = in_vmx_guest;
  in_vmx = in_vmx_guest = 0;
  CR4 &= ~u32(KV_CR4_VMXE);
  KV_LOG_INFO(&log, "enter_system_management_mode: temporary disable VMX while in SMM mode");
#endif
  event_mask |= KV_PEND_NMI | KV_PEND_SMI | KV_PEND_VMX_NMI_WINDOW;
  in_smm = 1;

  save_area_t a;
  a.put32(kLayout.revision_at, kLayout.revision);
  a.put32(kLayout.smbase_at, smbase);
  for (unsigned n = 0; n < KV_GENERAL_REGS; n++) a.put(kLayout.gpr0 + n * kLayout.gpr_step, u64(gen_reg[n]));
  a.put(kLayout.eip, u64(RIP()));
  a.put(kLayout.eflags, fold_eflags());
  a.put(kLayout.dr6, DR6);
  a.put(kLayout.dr7, DR7);
  a.put(kLayout.cr0, CR0);
  a.put(kLayout.cr3, CR3);
  a.put(kLayout.cr4, CR4);
  a.put(kLayout.efer, EFER);
  for (unsigned s = 0; s < 6; s++)
    save_segment(&a, sregs[s], kLayout.seg_attr[s], kLayout.seg_limit[s], kLayout.seg_base[s],
                 kLayout.seg_selector[s]);
  save_segment(&a, LDTR, kLayout.ldtr_attr, kLayout.ldtr_limit, kLayout.ldtr_base, kLayout.ldtr_selector);
  save_segment(&a, TR, kLayout.tr_attr, kLayout.tr_limit, kLayout.tr_base, kLayout.tr_selector);
  a.put32(kLayout.gdtr_limit, GDTR.limit);
  a.put(kLayout.gdtr_base, GDTR.base);
  a.put32(kLayout.idtr_limit, IDTR.limit);
  a.put(kLayout.idtr_base, IDTR.base);
  for (unsigned s = 0; s < kSlots; s++) {
    const u64 at = u64(smbase) + 0xFFFC - 4 * s;
    write_physical_routed(at, 4, &a.slot[s]);
    kv_dbg_note_physical_access(this, at, 4, KV_WRITE, KV_PHY_ACCESS_SMRAM, &a.slot[s]);
  }

  // The SMM environment: real-mode-like, 4 GB flat segments, CS based at SMBASE.
  store_eflags(0x2);
  CR0 &= 0x7FFFFFF2u;
  CR4 = 0;
  EFER = 0;
  DR7 = 0x400;
  RIP() = 0x8000;
  sync_chain();
  prev_rip = 0x8000;
  load_smm_segment(&sregs[KV_SEG_REG_CS], u16(smbase >> 4), smbase);
  for (unsigned s : {KV_SEG_REG_DS, KV_SEG_REG_ES, KV_SEG_REG_SS, KV_SEG_REG_FS, KV_SEG_REG_GS})
    load_smm_segment(&sregs[s], 0, 0);
  refresh_after_smm_switch();
}

bool kv_processor_c::restore_smm_state(const u32* slots) {
  save_area_t a;
  for (unsigned s = 0; s < kSlots; s++) a.slot[s] = slots[s];
  u32 cr0 = u32(a.get(kLayout.cr0)), cr4 = u32(a.get(kLayout.cr4));
  const u32 efer = u32(a.get(kLayout.efer));
  const u64 cr3 = a.get(kLayout.cr3);
  const u32 eflags = u32(a.get(kLayout.eflags));
#if KV_SUPPORT_VMX
  if (cr4 & KV_CR4_VMXE) {
    log.log_error("SMM restore: CR4.VMXE is set in restore image !");
    return false;
  }
  if (in_smm_vmx) {
    in_vmx = 1;
    in_vmx_guest = in_smm_vmx_guest;
    KV_LOG_INFO(&log, "SMM Restore: enable VMX %s mode", in_vmx_guest ? "guest" : "host");
    cr0 |= 0x80000021u;
    cr4 |= KV_CR4_VMXE;
  }
#endif
  if (efer & ~efer_allow_mask) {
    log.log_error("SMM restore: Attempt to set EFER reserved bits: 0x%08x !", efer);
    return false;
  }
  EFER = efer;
  if (!check_CR0(cr0)) {
    log.log_error("SMM restore: CR0 consistency check failed !");
    return false;
  }
  if (!check_CR4(cr4)) {
    log.log_error("SMM restore: CR4 consistency check failed !");
    return false;
  }
  CR0 = cr0 | kCr0Et;
  CR4 = cr4;
  CR3 = cr3;
  const bool paging_pae = (CR4 & KV_CR4_PAE) && (CR0 & KV_CR0_PG);
  if (!(EFER & KV_EFER_LMA)) {
    if (kv_build::x86_64 && (CR4 & KV_CR4_PCIDE)) {
      log.log_error("SMM restore: CR4.PCIDE must be clear when not in long mode !");
      return false;
    }
    if (paging_pae) {
      if (kv_build::x86_64 && (EFER & KV_EFER_LME)) {
        log.log_error("SMM restore: If EFER.LMA = 1 <=> CR4.PAE, CR0.PG, CR0.PE, EFER.LME=1 !");
        return false;
      }
      if (!load_pdptrs(u32(cr3))) {
        log.log_error("SMM restore: PDPTR check failed !");
        return false;
      }
    }
  } else {
    if (eflags & KV_EFLAGS_VM) {
      log.log_error("SMM restore: If EFER.LMA = 1 => RFLAGS.VM=0 !");
      return false;
    }
    if (!paging_pae || !(CR0 & KV_CR0_PE) || !(EFER & KV_EFER_LME)) {
      log.log_error("SMM restore: If EFER.LMA = 1 <=> CR4.PAE, CR0.PG, CR0.PE, EFER.LME=1 !");
      return false;
    }
  }
  store_eflags(eflags);
  for (unsigned n = 0; n < KV_GENERAL_REGS; n++)
    gen_reg[n] = kv_reg_t(a.get(kLayout.gpr0 + n * kLayout.gpr_step));
  RIP() = kv_reg_t(a.get(kLayout.eip));
  sync_chain();
  prev_rip = RIP();
  DR6 = u32(a.get(kLayout.dr6));
  DR7 = u32(a.get(kLayout.dr7));
  GDTR.base = a.get(kLayout.gdtr_base);
  GDTR.limit = u16(a.get32(kLayout.gdtr_limit));
  IDTR.base = a.get(kLayout.idtr_base);
  IDTR.limit = u16(a.get32(kLayout.idtr_limit));
  for (unsigned s = 0; s < 6; s++) {
    restore_segment(a, &sregs[s], kLayout.seg_attr[s], kLayout.seg_limit[s], kLayout.seg_base[s],
                    kLayout.seg_selector[s]);
    const seg_descriptor_t& d = sregs[s].cache;
    if ((d.valid & KV_SEG_VALID_CACHE) && !d.segment) {
      log.log_error("SMM restore: restored valid non segment %d !", int(s));
      return false;
    }
  }
  restore_segment(a, &LDTR, kLayout.ldtr_attr, kLayout.ldtr_limit, kLayout.ldtr_base, kLayout.ldtr_selector);
  if ((LDTR.cache.valid & KV_SEG_VALID_CACHE) && (LDTR.cache.segment || LDTR.cache.type != 2)) {
    log.log_error("SMM restore: LDTR is not LDT descriptor type !");
    return false;
  }
  restore_segment(a, &TR, kLayout.tr_attr, kLayout.tr_limit, kLayout.tr_base, kLayout.tr_selector);
  const unsigned tr_type = TR.cache.type;
  if ((TR.cache.valid & KV_SEG_VALID_CACHE) &&
      (TR.cache.segment || !(tr_type == 1 || tr_type == 3 || tr_type == 9 || tr_type == 11))) {
    log.log_error("SMM restore: TR is not TSS descriptor type !");
    return false;
  }
  // Firmware relocates SMBASE by editing the saved value; it is always taken.
  smbase = a.get32(kLayout.smbase_at);
  refresh_after_smm_switch();
  return true;
}

KV_HANDLER(RSM) {
  if (!cpu->in_smm) {
    KV_LOG_INFO(&cpu->log, "RSM not in System Management Mode !");
    cpu->exception(6, 0);
  }
#if KV_SUPPORT_VMX
  if (cpu->in_vmx) {
    if (cpu->in_vmx_guest) cpu->perform_vmexit(KV_VMX_EXIT_RSM, 0);
    cpu->log.log_error("RSM in VMX root operation !");
    cpu->exception(6, 0);
  }
#endif
  KV_LOG_INFO(&cpu->log, "RSM: Resuming from System Management Mode");
  const u32 blocked = KV_PEND_NMI | KV_PEND_SMI | KV_PEND_VMX_NMI_WINDOW;
  cpu->event_mask &= ~blocked;
  if (cpu->pending_event & blocked) cpu->async_event = 1;
  u32 slots[kSlots];
  for (unsigned s = 0; s < kSlots; s++) {
    const u64 at = u64(cpu->smbase) + 0xFFFC - 4 * s;
    cpu->read_physical_routed(at, 4, &slots[s]);
    kv_dbg_note_physical_access(cpu, at, 4, KV_READ, KV_PHY_ACCESS_SMRAM, &slots[s]);
  }
  cpu->in_smm = 0;
  if (!cpu->restore_smm_state(slots))
    cpu->shutdown_cycle("RSM: Incorrect state when restoring CPU state - shutdown !");
  return kv_end_trace(cpu);
}
