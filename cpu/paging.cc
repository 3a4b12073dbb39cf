// The paging unit: the TLB, the page walks, page faults and the page-splitting linear
// read and write.
//
// Permissions are cached per access kind and privilege and filled lazily: an entry filled
// by a read grants no write, so the first write to the page walks again, which is also
// when the dirty bit is set. Walk results are not cached apart from the final translation
// (and the PAE PDPTR cache).
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/cpu_services.h"
#include "framework/debug_guard.h"

#if KV_SUPPORT_X86_64
#define KV_LADDR_FMT "0x%016" FMT_X64
#else
#define KV_LADDR_FMT "0x%08x"
#endif

// The architecture's page permission rule, indexed by WP << 4 | user << 3 | U/S << 2 |
// R/W << 1 | write: supervisors may do anything except write a read-only page with WP
// set; users reach only user pages, and write only writable ones.
static bool page_access_allowed(unsigned wp, unsigned user, u32 acc, unsigned write) {
  if (!user) return !(write && wp && !(acc & 2));
  if (!(acc & 4)) return false;
  return !(write && !(acc & 2));
}

void kv_processor_c::tlb_flush_all() {
  for (tlb_entry_t& e : TLB) {
    e.lpf = kv_address_t(~u64(0));
    e.accessBits = 0;
    kv_tlb_set_fast_tags(e);
  }
  split_large = 0;
  tlb_wp_writes = 0;
  invalidate_fetch_window();
  stack_window_size = 0;
  armed = 0;
}

// CR0.WP set again: the supervisor writes to read-only pages that entries filled while
// it was clear hold are taken back, with the stack and data windows that may have cached
// them; every other translation stays. (Clearing WP only widens what a walk grants, and
// the entries that lack a write permission walk again when it is used.)
void kv_processor_c::tlb_flush_wp_writes() {
  if (!tlb_wp_writes) return;
  for (tlb_entry_t& e : TLB) {
    if (!(e.accessBits & KV_TLB_WP_WRITE)) continue;
    e.accessBits &= ~u32(KV_TLB_SYS_WRITE | KV_TLB_WP_WRITE);
    kv_tlb_set_fast_tags(e);
  }
  tlb_wp_writes = 0;
  stack_window_size = 0;
  for (auto& w : stack_window_alt) w.size = 0;
  for (auto& w : data_window) w.size = 0;
}

void kv_processor_c::tlb_flush_keep_global() {
  u32 masks = 0;
  for (tlb_entry_t& e : TLB) {
    if (e.accessBits & KV_TLB_GLOBAL) {
      masks |= e.lpf_mask;
      continue;
    }
    e.lpf = kv_address_t(~u64(0));
    e.accessBits = 0;
    kv_tlb_set_fast_tags(e);
  }
  split_large = masks > 0xFFF;
  invalidate_fetch_window();
  stack_window_size = 0;
  armed = 0;
}

void kv_processor_c::TLB_invlpg(u64 laddr) {
  KV_LOG_DEBUG(&log, "TLB_invlpg(" KV_LADDR_FMT "): invalidate TLB entry", kv_address_t(laddr));
  invalidate_fetch_window();
  stack_window_size = 0;
  if (split_large) {
    split_large = 0;
    u32 masks = 0;
    for (tlb_entry_t& e : TLB) {
      if (e.accessBits && ((laddr ^ u64(e.lpf)) & ~u64(e.lpf_mask)) == 0) {
        e.lpf = kv_address_t(~u64(0));
        e.accessBits = 0;
        kv_tlb_set_fast_tags(e);
      } else if (e.accessBits) {
        masks |= e.lpf_mask;
      }
    }
    split_large = masks > 0xFFF;
  } else {
    tlb_entry_t& e = TLB[tlb_index(laddr)];
    if ((u64(e.lpf) & ~KV_TLB_NO_HOST_PTR) == (laddr & ~u64(0xFFF))) {
      e.lpf = kv_address_t(~u64(0));
      e.accessBits = 0;
      kv_tlb_set_fast_tags(e);
    }
  }
  armed = 0;
}

bool kv_processor_c::tlb_holds_host_range(const u8* begin, const u8* end) const {
  for (const tlb_entry_t& e : TLB)
    if (e.host_page && e.host_page >= begin && e.host_page < end) return true;
  // The fetch and stack windows keep host pointers of their own, which may outlive the
  // entry they came from.
  if (fetch_window_host && fetch_window_host >= begin && fetch_window_host < end) return true;
  if (stack_host_page && stack_host_page >= begin && stack_host_page < end) return true;
  for (const auto& w : stack_window_alt)
    if (w.size && w.host_page >= begin && w.host_page < end) return true;
  return false;
}

// ---- routing of the CPU's own physical accesses: the page of this CPU's local APIC
// belongs to the APIC (each CPU sees its own there), everything else to guest memory.
// The APIC page never gets a host pointer, so every access to it takes these paths.

// A VMX guest's APIC-access page belongs to its virtual APIC, and never gets a host
// pointer either.

void kv_processor_c::read_physical_routed(u64 paddr, unsigned len, void* data) {
#if KV_SUPPORT_VMX
  if (KV_UNLIKELY(hits_apic_access_page(paddr))) return vapic_routed_read(paddr, len, data);
#endif
  if (KV_UNLIKELY(lapic.is_selected(paddr))) return lapic.mmio_read(paddr, len, data);
  readPhysicalPage(this, paddr, len, data);
}

void kv_processor_c::write_physical_routed(u64 paddr, unsigned len, const void* data) {
#if KV_SUPPORT_VMX
  if (KV_UNLIKELY(hits_apic_access_page(paddr))) return vapic_access_write(paddr, len, data);
#endif
  if (KV_UNLIKELY(lapic.is_selected(paddr))) {
    u32 value = 0;
    std::memcpy(&value, data, len < 4 ? len : 4);
    return lapic.mmio_write(paddr, len, value);
  }
  writePhysicalPage(this, paddr, len, const_cast<void*>(data));
}

u8* kv_processor_c::host_page_for_physical(u64 paddr, unsigned rw) {
  if (lapic.is_selected(paddr & ~u64(0xFFF))) return nullptr;
#if KV_SUPPORT_VMX
  if (hits_apic_access_page(paddr)) return nullptr;
#endif
  return getHostMemAddr(this, paddr & ~u64(0xFFF), rw == KV_RW ? unsigned(KV_WRITE) : rw);
}

// ---- page faults and permissions

void kv_processor_c::raise_page_fault(u32 cause, u64 laddr, unsigned user, unsigned rw) {
  u32 error = cause | ((rw & 1) * KV_PF_WRITE) | (user * KV_PF_USER);  // user is 0 or 1
  // The fetch bit is reported only where a fetch can be refused for itself (NX, SMEP).
  if (rw == KV_EXECUTE && ((CR4 & KV_CR4_SMEP) || ((CR4 & KV_CR4_PAE) && (EFER & KV_EFER_NXE))))
    error |= KV_PF_FETCH;
#if KV_SUPPORT_VMX
  if (in_vmx_guest) vmexit_event(KV_EVENT_HARDWARE_EXCEPTION, 14, error, true, laddr);
#endif
#if KV_SUPPORT_X86_64
  CR2 = laddr;
  KV_LOG_DEBUG(&log, "page fault for address %08x%08x @ %08x%08x", u32(laddr >> 32), u32(laddr),
               u32(u64(RIP()) >> 32), u32(RIP()));
#else
  CR2 = u32(laddr);
  KV_LOG_DEBUG(&log, "page fault for address %08x @ %08x", u32(laddr), u32(RIP()));
#endif
  exception(14, error);
}

// The checks after the last entry of a walk: the permission table, NX, SMEP and SMAP,
// then the global bit of the leaf.
void kv_processor_c::check_page_permissions(u64 laddr, unsigned user, unsigned rw, u32* acc, bool nx_fetch,
                                            u64 leaf) {
  unsigned wp = (CR0 & KV_CR0_WP) ? 1 : 0;
  if (!page_access_allowed(wp, user, *acc, rw & 1) || nx_fetch)
    raise_page_fault(KV_PF_PRESENT, laddr, user, rw);
  if ((CR4 & KV_CR4_SMEP) && rw == KV_EXECUTE && !user && (*acc & 4))
    raise_page_fault(KV_PF_PRESENT, laddr, user, rw);
  if ((CR4 & KV_CR4_SMAP) && !(EFLAGS & KV_EFLAGS_AC) && rw != KV_EXECUTE && !user && (*acc & 4))
    raise_page_fault(KV_PF_PRESENT, laddr, user, rw);
  if (CR4 & KV_CR4_PGE) *acc |= u32(leaf) & 0x100;
}

// ---- the walks

namespace {
// A table entry's address, through EPT in a VMX guest that has it.
inline u64 walk_address(kv_processor_c* cpu, u64 gpa, u64 laddr) {
#if KV_SUPPORT_VMX
  if (cpu->ept_active()) return cpu->ept_translate(gpa, laddr, true, true, KV_READ);
#endif
  (void)cpu, (void)laddr;
  return gpa;
}
}  // namespace

// Every entry a walk reads or writes is told to the debugger's memory hooks.
u64 kv_processor_c::walk_legacy(u64 laddr, unsigned user, unsigned rw, u32* lpf_mask, u32* acc) {
  *lpf_mask = 0xFFF;
  *acc = 6;
  u32 la = u32(laddr);
  u64 pde_addr = walk_address(this, (CR3 & 0xFFFFF000u) | ((la >> 20) & 0xFFC), laddr);
  u32 pde;
  read_physical_routed(pde_addr, 4, &pde);
  kv_dbg_note_physical_access(this, pde_addr, 4, KV_READ, KV_PHY_ACCESS_PDE, &pde);
  if (!(pde & 1)) {
    KV_LOG_DEBUG(&log, "%s: entry not present", "PDE");
    raise_page_fault(KV_PF_NOT_PRESENT, laddr, user, rw);
  }
  *acc &= pde;
  const u32 dirty = (rw & 1) ? 0x40 : 0;
  if ((pde & 0x80) && (CR4 & KV_CR4_PSE)) {
    if (pde & 0x200000) {
      KV_LOG_DEBUG(&log, "PSE PDE4M: reserved bit is set: PDE=0x%08x", pde);
      raise_page_fault(KV_PF_PRESENT | KV_PF_RESERVED, laddr, user, rw);
    }
    check_page_permissions(laddr, user, rw, acc, false, pde);
    if ((pde & (0x20 | dirty)) != (0x20 | dirty)) {
      pde |= 0x20 | dirty;
      write_physical_routed(pde_addr, 4, &pde);
      kv_dbg_note_physical_access(this, pde_addr, 4, KV_WRITE, KV_PHY_ACCESS_PDE, &pde);
    }
    *lpf_mask = 0x3FFFFF;
    u64 frame = u64(pde & 0xFFC00000u) | (u64((pde >> 13) & 0xFF) << 32);
    return frame | (laddr & 0x3FFFFF);
  }
  u64 pte_addr = walk_address(this, (pde & 0xFFFFF000u) | ((la >> 10) & 0xFFC), laddr);
  u32 pte;
  read_physical_routed(pte_addr, 4, &pte);
  kv_dbg_note_physical_access(this, pte_addr, 4, KV_READ, KV_PHY_ACCESS_PTE, &pte);
  if (!(pte & 1)) {
    KV_LOG_DEBUG(&log, "%s: entry not present", "PTE");
    raise_page_fault(KV_PF_NOT_PRESENT, laddr, user, rw);
  }
  *acc &= pte;
  check_page_permissions(laddr, user, rw, acc, false, pte);
  if (!(pde & 0x20)) {
    pde |= 0x20;
    write_physical_routed(pde_addr, 4, &pde);
    kv_dbg_note_physical_access(this, pde_addr, 4, KV_WRITE, KV_PHY_ACCESS_PDE, &pde);
  }
  if ((pte & (0x20 | dirty)) != (0x20 | dirty)) {
    pte |= 0x20 | dirty;
    write_physical_routed(pte_addr, 4, &pte);
    kv_dbg_note_physical_access(this, pte_addr, 4, KV_WRITE, KV_PHY_ACCESS_PTE, &pte);
  }
  return u64(pte & 0xFFFFF000u) | (laddr & 0xFFF);
}

namespace {

// The entries a PAE or long-mode walk read, top level first, for the A/D write-back that
// follows only once every check passed.
struct walk_trail_t {
  u64 addr[4];
  u64 entry[4];
  unsigned what[4];  // the debugger's name of each entry (KV_PHY_ACCESS_*)
  unsigned n;
};

void set_accessed_dirty_64(kv_processor_c* cpu, walk_trail_t& t, bool dirty) {
  for (unsigned k = 0; k + 1 < t.n; k++) {
    if (!(t.entry[k] & 0x20)) {
      t.entry[k] |= 0x20;
      cpu->write_physical_routed(t.addr[k], 8, &t.entry[k]);
      kv_dbg_note_physical_access(cpu, t.addr[k], 8, KV_WRITE, t.what[k], &t.entry[k]);
    }
  }
  u64 want = 0x20 | (dirty ? 0x40 : 0);
  u64& leaf = t.entry[t.n - 1];
  if ((leaf & want) != want) {
    leaf |= want;
    cpu->write_physical_routed(t.addr[t.n - 1], 8, &leaf);
    kv_dbg_note_physical_access(cpu, t.addr[t.n - 1], 8, KV_WRITE, t.what[t.n - 1], &leaf);
  }
}

// One entry of a PAE or long-mode walk, read at `addr` and kept in the trail: a fault if
// it is not present or has a bit of `reserved` set; an entry that forbids execution
// marks a fetch for the permission checks at the end of the walk.
inline u64 walk_entry_64(kv_processor_c* cpu, walk_trail_t& t, u64 addr, u64 reserved, const char* name,
                         u64 laddr, unsigned user, unsigned rw, bool* nx) {
  u64 e;
  addr = walk_address(cpu, addr, laddr);
  cpu->read_physical_routed(addr, 8, &e);
  // The entry's level by its name: PTE, PDE, PDPE or PML4.
  const unsigned what = name[1] == 'T'   ? KV_PHY_ACCESS_PTE
                        : name[1] == 'M' ? KV_PHY_ACCESS_PML4E
                        : name[3] == 'E' ? KV_PHY_ACCESS_PDPTE
                                         : KV_PHY_ACCESS_PDE;
  kv_dbg_note_physical_access(cpu, addr, 8, KV_READ, what, &e);
  t.addr[t.n] = addr;
  t.what[t.n] = what;
  t.entry[t.n++] = e;
  if (!(e & 1)) {
    KV_LOG_DEBUG(&cpu->log, "PAE %s: entry not present", name);
    cpu->raise_page_fault(KV_PF_NOT_PRESENT, laddr, user, rw);
  }
  if (e & reserved) {
    KV_LOG_DEBUG(&cpu->log, "PAE %s: reserved bit is set 0x%016" FMT_X64, name, e);
    cpu->raise_page_fault(KV_PF_PRESENT | KV_PF_RESERVED, laddr, user, rw);
  }
  if ((e >> 63) && rw == KV_EXECUTE) {
    KV_LOG_DEBUG(&cpu->log, "PAE %s: non-executable page fault occured", name);
    *nx = true;
  }
  return e;
}

}  // namespace

u64 kv_processor_c::walk_pae(u64 laddr, unsigned user, unsigned rw, u32* lpf_mask, u32* acc) {
  *lpf_mask = 0xFFF;
  *acc = 6;
  const u64 reserved = (EFER & KV_EFER_NXE) ? 0x7FFFFF0000000000ull : 0xFFFFFF0000000000ull;
  u32 la = u32(laddr);
  u64 pdpte = PDPTR_CACHE[(la >> 30) & 3];
  if (!(pdpte & 1)) {
    KV_LOG_DEBUG(&log, "PAE PDPTE entry not present !");
    raise_page_fault(KV_PF_NOT_PRESENT, laddr, user, rw);
  }
  walk_trail_t t;
  t.n = 0;
  bool nx = false;
  u64 table = pdpte & 0x000FFFFFFFFFF000ull;
  static const char* const names[2] = {"PDE", "PTE"};
  for (unsigned level = 0; level < 2; level++) {
    unsigned shift = level == 0 ? 21 : 12;
    const u64 e = walk_entry_64(this, t, table + 8 * ((la >> shift) & 0x1FF), reserved, names[level], laddr,
                                user, rw, &nx);
    *acc &= u32(e);
    if (level == 0 && (e & 0x80)) {
      if (e & 0x000FFF00001FE000ull) {
        KV_LOG_DEBUG(&log, "PAE PDE2M: reserved bit is set PDE=0x%016" FMT_X64, e);
        raise_page_fault(KV_PF_PRESENT | KV_PF_RESERVED, laddr, user, rw);
      }
      check_page_permissions(laddr, user, rw, acc, nx, e);
      set_accessed_dirty_64(this, t, rw & 1);
      *lpf_mask = 0x1FFFFF;
      return (e & 0x000FFFFFFFE00000ull) | (laddr & 0x1FFFFF);
    }
    table = e & 0x000FFFFFFFFFF000ull;
  }
  check_page_permissions(laddr, user, rw, acc, nx, t.entry[1]);
  set_accessed_dirty_64(this, t, rw & 1);
  return table | (laddr & 0xFFF);
}

#if KV_SUPPORT_X86_64
u64 kv_processor_c::walk_long_mode(u64 laddr, unsigned user, unsigned rw, u32* lpf_mask, u32* acc) {
  *lpf_mask = 0xFFF;
  *acc = 6;
  const u64 reserved = (EFER & KV_EFER_NXE) ? 0x000FFF0000000000ull : 0x800FFF0000000000ull;
  static const char* const names[4] = {"PTE", "PDE", "PDPE", "PML4"};
  walk_trail_t t;
  t.n = 0;
  bool nx = false;
  u64 table = CR3 & 0x000FFFFFFFFFF000ull;
  for (int level = 3; level >= 0; level--) {
    const u64 e = walk_entry_64(this, t, table + 8 * ((laddr >> (12 + 9 * level)) & 0x1FF), reserved,
                                names[level], laddr, user, rw, &nx);
    *acc &= u32(e);
    if (level > 0 && (e & 0x80)) {
      if (level == 3 || (level == 2 && !(cpu_extension_mask & (1u << KV_FEAT_1G_PAGES)))) {
        KV_LOG_DEBUG(&log, "PAE %s: PS bit set !", names[level]);
        raise_page_fault(KV_PF_PRESENT | KV_PF_RESERVED, laddr, user, rw);
      }
      u64 offset_mask = level == 2 ? 0x3FFFFFFFull : 0x1FFFFFull;
      if (e & offset_mask & ~u64(0x1FFF)) {
        KV_LOG_DEBUG(&log, "PAE %s: reserved bit is set: 0x%016" FMT_X64, names[level], e);
        raise_page_fault(KV_PF_PRESENT | KV_PF_RESERVED, laddr, user, rw);
      }
      check_page_permissions(laddr, user, rw, acc, nx, e);
      set_accessed_dirty_64(this, t, rw & 1);
      *lpf_mask = u32(offset_mask);
      return (e & 0x000FFFFFFFFFE000ull & ~offset_mask) | (laddr & offset_mask);
    }
    table = e & 0x000FFFFFFFFFF000ull;
  }
  check_page_permissions(laddr, user, rw, acc, nx, t.entry[3]);
  set_accessed_dirty_64(this, t, rw & 1);
  return table | (laddr & 0xFFF);
}
#endif

u64 kv_processor_c::translate_for_access(tlb_entry_t* e, u64 laddr, unsigned user, unsigned rw) {
  if (!(EFER & KV_EFER_LMA)) laddr = u32(laddr);
  const u64 lpage = laddr & ~u64(0xFFF);
  if (rw != KV_EXECUTE && (u64(e->lpf) & ~KV_TLB_NO_HOST_PTR) == lpage &&
      (e->accessBits & (1u << (user + 2 * (rw & 1)))))
    return e->ppf | (laddr & 0xFFF);

  u64 paddr;
  u32 lpf_mask = 0xFFF, acc = 6;
  const bool paging = CR0 & KV_CR0_PG;
  if (paging) {
    KV_LOG_DEBUG(&log, "page walk for address " KV_LADDR_FMT, kv_address_t(laddr));
#if KV_SUPPORT_X86_64
    if (EFER & KV_EFER_LMA)
      paddr = walk_long_mode(laddr, user, rw, &lpf_mask, &acc);
    else
#endif
        if (CR4 & KV_CR4_PAE)
      paddr = walk_pae(laddr, user, rw, &lpf_mask, &acc);
    else
      paddr = walk_legacy(laddr, user, rw, &lpf_mask, &acc);
    if (lpf_mask > 0xFFF) split_large = 1;
  } else {
    paddr = laddr;
  }
  paddr &= physical_address_mask();
#if KV_SUPPORT_VMX
  if (ept_active()) paddr = ept_translate(paddr, laddr, true, false, rw);
#endif

  e->lpf = kv_address_t(lpage | KV_TLB_NO_HOST_PTR);
  e->ppf = paddr & ~u64(0xFFF);
  e->lpf_mask = lpf_mask;
  u32 bits = KV_TLB_SYS_READ;
  if (rw & 1) bits |= KV_TLB_SYS_WRITE;
  if (paging && (rw & 1) && !user && !(acc & 2)) {
    bits |= KV_TLB_WP_WRITE;
    tlb_wp_writes = 1;
  }
  if (rw == KV_EXECUTE) bits |= KV_TLB_SYS_EXEC;
  if (!paging) {
    // User rights follow the access, as the supervisor ones do: the host pointer was
    // asked for this access only, and a read-only one (ROM) must not take the writes of
    // virtual-8086 or ring-3 code.
    bits |= KV_TLB_USER_READ;
    if (rw & 1) bits |= KV_TLB_USER_WRITE;
    if (rw == KV_EXECUTE) bits |= KV_TLB_USER_EXEC;
  } else if (acc & 4) {
    if (user) {
      bits |= KV_TLB_USER_READ;
      if (rw & 1) bits |= KV_TLB_USER_WRITE;
      if (rw == KV_EXECUTE) bits |= KV_TLB_USER_EXEC;
    }
    // The supervisor walks again for such pages, which applies SMEP and SMAP with the
    // EFLAGS.AC of that moment.
    if (CR4 & KV_CR4_SMEP) bits &= ~u32(KV_TLB_SYS_EXEC);
    if (CR4 & KV_CR4_SMAP) bits &= ~u32(KV_TLB_SYS_READ | KV_TLB_SYS_WRITE);
  }
  if (acc & 0x100) bits |= KV_TLB_GLOBAL;
  e->accessBits = bits;
  e->host_page = host_page_for_physical(e->ppf, rw);
  // A page with a data breakpoint (or one the debugger watches) keeps every access on the
  // slow paths, which check it.
  if (e->host_page &&
      !(kv_build::debugger && (breakpoint_on_page(laddr, 1, 3) || kv_dbg_page_hooked(this, e->ppf))))
    e->lpf = kv_address_t(lpage);
  kv_tlb_set_fast_tags(*e);
  return paddr;
}

bool kv_processor_c::pdptes_are_valid(const u64 entries[4]) {
  for (unsigned k = 0; k < 4; k++)
    if ((entries[k] & 1) && (entries[k] & 0xFFFFFF00000001E6ull)) return false;
  return true;
}

bool kv_processor_c::load_pdptrs(u32 cr3) {
  u64 base = cr3 & 0xFFFFFFE0u;
  u64 e[4];
  for (unsigned k = 0; k < 4; k++) {
    read_physical_routed(base + 8 * k, 8, &e[k]);
    kv_dbg_note_physical_access(this, base + 8 * k, 8, KV_READ, KV_PHY_ACCESS_PDPTR0 + k, &e[k]);
  }
  if (!pdptes_are_valid(e)) return false;
  std::memcpy(PDPTR_CACHE, e, sizeof e);
  return true;
}

// Both pages of a crossing access are translated before any byte moves, so a fault on
// the second page leaves memory unchanged.
static void split_linear_access(kv_processor_c* cpu, u64 laddr, unsigned len, unsigned pl, unsigned rw,
                                u8* data, bool write) {
  const unsigned user = pl == 3;
  const unsigned off = unsigned(laddr & 0xFFF);
  split_access_t& sa = cpu->split_access;
  sa.paddr1 = cpu->translate_for_access(&cpu->TLB[kv_processor_c::tlb_index(laddr)], laddr, user, rw);
  if (off + len <= 4096) {
    sa.pages = 1;
    if (write)
      cpu->write_physical_routed(sa.paddr1, len, data);
    else
      cpu->read_physical_routed(sa.paddr1, len, data);
    return;
  }
  sa.len1 = 4096 - off;
  sa.len2 = len - sa.len1;
  u64 l2 = laddr + sa.len1;
  if (cpu->cpu_mode != KV_MODE_LONG_64) l2 = u32(l2);
  sa.paddr2 = cpu->translate_for_access(&cpu->TLB[kv_processor_c::tlb_index(l2)], l2, user, rw);
  sa.pages = 2;
  if (write) {
    cpu->write_physical_routed(sa.paddr1, sa.len1, data);
    cpu->write_physical_routed(sa.paddr2, sa.len2, data + sa.len1);
  } else {
    cpu->read_physical_routed(sa.paddr1, sa.len1, data);
    cpu->read_physical_routed(sa.paddr2, sa.len2, data + sa.len1);
  }
}

// The debugger's memory hook, once per page of the access.
static inline void note_linear_access(kv_processor_c* cpu, u64 laddr, unsigned len, unsigned pl, unsigned rw,
                                      const void* data) {
#if KV_DEBUGGER
  if (KV_LIKELY(!kv_dbg_mem_hooks)) return;
  const split_access_t& sa = cpu->split_access;
  if (sa.pages != 2) return kv_dbg_note_linear_access(cpu, laddr, sa.paddr1, len, pl, rw, data);
  kv_dbg_note_linear_access(cpu, laddr, sa.paddr1, sa.len1, pl, rw, data);
  kv_dbg_note_linear_access(cpu, laddr + sa.len1, sa.paddr2, sa.len2, pl, rw,
                            static_cast<const u8*>(data) + sa.len1);
#else
  (void)cpu, (void)laddr, (void)len, (void)pl, (void)rw, (void)data;
#endif
}

void kv_processor_c::linear_read(u64 laddr, unsigned len, unsigned access_pl, unsigned xlate_rw, void* data) {
  KV_ASSERT(xlate_rw == KV_READ || xlate_rw == KV_RW);
  split_linear_access(this, laddr, len, access_pl, xlate_rw, static_cast<u8*>(data), false);
  if (kv_build::debugger) check_data_breakpoints(laddr, len, xlate_rw == KV_RW);
  note_linear_access(this, laddr, len, access_pl, xlate_rw, data);
}

void kv_processor_c::linear_write(u64 laddr, unsigned len, unsigned access_pl, const void* data) {
  split_linear_access(this, laddr, len, access_pl, KV_WRITE, static_cast<u8*>(const_cast<void*>(data)), true);
  if (kv_build::debugger) check_data_breakpoints(laddr, len, true);
  note_linear_access(this, laddr, len, access_pl, KV_WRITE, data);
}

// INVLPG: the memory form only; the address is the segment base plus the effective
// address, without a limit check.
KV_HANDLER(INVLPG) {
  if (cpu->cpl() != 0) {
    cpu->log.log_error("INVLPG: priveledge check failed, generate #GP(0)");
    cpu->exception(13, 0);
  }
  kv_address_t ea = kv_effective_address(cpu, i);
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) {
    u64 laddr = ea;
    if (i->seg == KV_SEG_REG_FS || i->seg == KV_SEG_REG_GS) laddr += cpu->sregs[i->seg].cache.u.segment.base;
#if KV_SUPPORT_VMX
    if (cpu->in_vmx_guest) cpu->vmexit_for_invlpg(laddr);
#endif
    if (u64(s64(laddr << 16) >> 16) == laddr) cpu->TLB_invlpg(laddr);
    return kv_end_trace(cpu);
  }
#endif
  const u32 laddr = u32(cpu->sregs[i->seg].cache.u.segment.base) + u32(ea);
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) cpu->vmexit_for_invlpg(laddr);
#endif
  cpu->TLB_invlpg(laddr);
  return kv_end_trace(cpu);
}
