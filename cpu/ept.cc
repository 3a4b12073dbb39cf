// The EPT walk of a VMX guest's physical addresses (kelvodbg), and the translations for
// the internal debugger: a linear address through the guest's page tables and a
// guest-physical address through EPT tables, without side effects (no fault, no accessed
// or dirty bit, no exit, no debugger hook). The page command passes `verbose` and sees
// every entry read.
#include "cpu/ept.h"

#include "cpu/cpu.h"
#include "cpu/cpu_services.h"

#include "framework/debug_guard.h"

#if KV_SUPPORT_VMX || KV_DEBUGGER
namespace {
constexpr u64 kFrame = 0x000FFFFFFFFFF000ull;
constexpr u64 kHighReserved = 0x000FFF0000000000ull;  // bits 40-51
const char* const kLevelNames[4] = {"PTE", "PDE", "PDPE", "PML4"};
}  // namespace
#endif

#if KV_SUPPORT_VMX
namespace {

// Memory types an EPT entry may name: UC, WC, WT, WP, WB.
bool valid_memory_type(unsigned t) { return t == 0 || t == 1 || t == 4 || t == 5 || t == 6; }

}  // namespace

// The tables' own accessed bits on the way down, and the leaf's accessed (and dirty) bits;
// an entry is written back only when it changes.
void kv_processor_c::set_accessed_dirty_ept(const u64* addrs, u64* entries, int levels, bool dirty) {
  for (int k = 0; k < levels; k++) {
    const bool leaf = k == levels - 1;
    const u64 want = (leaf && dirty) ? 0x300 : 0x100;
    if ((entries[k] & want) == want) continue;
    entries[k] |= want;
    write_physical_routed(addrs[k], 8, &entries[k]);
    // The walk starts at the PML4E: entry k is at level 3 - k.
    kv_dbg_note_physical_access(this, addrs[k], 8, KV_WRITE, KV_PHY_ACCESS_EPT_PTE + 3 - unsigned(k),
                                &entries[k]);
  }
}

bool kv_processor_c::ept_walk_tables(u64 eptp, u64 gpa, u64 gla, bool gla_valid, bool page_walk, unsigned rw,
                                     kv_ept_result_t* r) {
  KV_LOG_DEBUG(&log, "EPT walk for guest paddr 0x%012" FMT_X64, gpa);
  *r = {0, KV_EPT_OK, 0, false};
  const bool ad = eptp & 0x40;
  unsigned access;
  bool dirty = false;
  if (page_walk && gla_valid && ad) {
    // The processor may set accessed and dirty bits in the guest's tables.
    access = 2;
    dirty = true;
  } else if (rw == KV_EXECUTE) {
    access = 4;
  } else if (rw & 1) {
    access = 2;
    dirty = true;
  } else {
    access = 1;
  }
  u64 addrs[4], entries[4];
  int n = 0;
  unsigned perms = 7;
  u64 table = eptp & ~u64(0xFFF);
  u64 frame = 0;
  u32 failure = KV_EPT_OK;
  u64 e = 0;
  for (int level = 3; level >= 0; level--) {
    const char* name = kLevelNames[level];
    const u64 addr = table + 8 * ((gpa >> (12 + 9 * level)) & 0x1FF);
    read_physical_routed(addr, 8, &e);
    kv_dbg_note_physical_access(this, addr, 8, KV_READ, KV_PHY_ACCESS_EPT_PTE + unsigned(level), &e);
    addrs[n] = addr;
    entries[n++] = e;
    perms &= unsigned(e & 7);
    if (!(e & 7)) {
      KV_LOG_DEBUG(&log, "EPT %s: not present", name);
      failure = KV_EPT_VIOLATION;
      break;
    }
    if ((e & 3) == 2) {
      KV_LOG_DEBUG(&log, "EPT %s: EPT misconfiguration mask=%d", name, int(e & 7));
      failure = KV_EPT_MISCONFIGURATION;
      break;
    }
    if (!valid_memory_type(unsigned(e >> 3) & 7)) {
      KV_LOG_DEBUG(&log, "EPT %s: EPT misconfiguration memtype=%d", name, int((e >> 3) & 7));
      failure = KV_EPT_MISCONFIGURATION;
      break;
    }
    if (e & kHighReserved) {
      KV_LOG_DEBUG(&log, "EPT %s: reserved bit is set 0x%016" FMT_X64, name, e);
      failure = KV_EPT_MISCONFIGURATION;
      break;
    }
    table = e & kFrame;
    if (level == 0) {
      frame = table | (gpa & 0xFFF);
      break;
    }
    if (e & 0x80) {
      if (level == 3 || (level == 2 && !(cpu_extension_mask & (1u << KV_FEAT_1G_PAGES)))) {
        KV_LOG_DEBUG(&log, "EPT %s: PS bit set !", name);
        failure = KV_EPT_MISCONFIGURATION;
        break;
      }
      const u64 offset = level == 2 ? 0x3FFFFFFFull : 0x1FFFFFull;
      if (e & offset & ~u64(0x1FFF)) {
        KV_LOG_DEBUG(&log, "EPT %s: reserved bit is set: 0x%016" FMT_X64, name, e);
        failure = KV_EPT_MISCONFIGURATION;
        break;
      }
      frame = (e & kFrame & ~offset) | (gpa & offset);
      break;
    }
  }
  if (failure == KV_EPT_OK && (access & ~perms)) failure = KV_EPT_VIOLATION;
  if (failure != KV_EPT_OK) {
    log.log_error("VMEXIT: EPT %s for guest paddr 0x%012" FMT_X64 " laddr 0x%016" FMT_X64,
                  failure == KV_EPT_VIOLATION ? "violation" : "misconfig", gpa, gla);
    r->failure = failure;
    r->suppress_ve = e >> 63;
    if (failure == KV_EPT_VIOLATION) {
      u64 q = access | (u64(perms) << 3);
      if (gla_valid) q |= 0x80 | (page_walk ? 0 : 0x100);
      if (nmi_blocked_at_iret) q |= 0x1000;
      r->qualification = q;
    }
    return false;
  }
  if (ad) set_accessed_dirty_ept(addrs, entries, n, dirty);
  r->host_paddr = frame;
  return true;
}
#endif

#if KV_DEBUGGER
namespace {

u64 read_entry(kv_processor_c* cpu, u64 paddr, unsigned len) {
  u64 e = 0;
  readPhysicalPage(cpu, paddr, len, &e);
  return e;
}

// The page offset a PS entry maps at this level, or 0 when PS is not allowed there.
u64 large_offset_mask(const kv_processor_c* cpu, int level) {
  if (level == 1) return 0x1FFFFF;
  if (level == 2 && (cpu->cpu_extension_mask & (1u << KV_FEAT_1G_PAGES))) return 0x3FFFFFFF;
  return 0;
}

}  // namespace

void kv_processor_c::dump_paging_entry(int level, u32 lo, u32 hi) {
  auto bit = [&](unsigned n) { return ((u64(hi) << 32 | lo) >> n) & 1; };
  kv_dbg_print_text("%4s: 0x%08x%08x", kLevelNames[level], hi, lo);
  kv_dbg_print_text(bit(63) ? " XD" : "   ");
  if (level == 0) {
    kv_dbg_print_text("    %s %s %s", bit(8) ? "G" : "g", bit(7) ? "PAT" : "pat", bit(6) ? "D" : "d");
  } else if (bit(7)) {
    kv_dbg_print_text(" PS %s %s %s", bit(8) ? "G" : "g", bit(12) ? "PAT" : "pat", bit(6) ? "D" : "d");
  } else {
    kv_dbg_print_text(" ps        ");
  }
  kv_dbg_print_text(" %s %s %s %s %s %s\n", bit(5) ? "A" : "a", bit(4) ? "PCD" : "pcd",
                    bit(3) ? "PWT" : "pwt", bit(2) ? "U" : "S", bit(1) ? "W" : "R", bit(0) ? "P" : "p");
}

bool kv_processor_c::ept_translate_for_debugger(u64 eptp, u64 gpa, u64* out, bool verbose) {
  *out = 0;
  u64 table = eptp & ~u64(0xFFF);
  for (int level = 3; level >= 0; level--) {
    const u64 e = read_entry(this, table + 8 * ((gpa >> (12 + 9 * level)) & 0x1FF), 8);
    const bool ps = level > 0 && (e & 0x80);
    if (verbose) {
      kv_dbg_print_text("EPT %4s: 0x%08x%08x", kLevelNames[level], u32(e >> 32), u32(e));
      kv_dbg_print_text(ps ? " PS" : "   ");
      kv_dbg_print_text(" %s %s %s\n", e & 4 ? "E" : "e", e & 2 ? "W" : "w", e & 1 ? "R" : "r");
    }
    const unsigned perm = unsigned(e & 7);
    // Not present, or write (and execute) without read: a misconfigured entry.
    if (perm == 0 || perm == 2 || perm == 6 || (e & kHighReserved)) return false;
    if (ps) {
      const u64 offset = large_offset_mask(this, level);
      if (!offset || (e & offset & ~u64(0xFFF))) return false;
      *out = (e & kFrame & ~offset) | (gpa & offset);
      return true;
    }
    table = e & kFrame;
  }
  *out = table | (gpa & 0xFFF);
  return true;
}

bool kv_processor_c::translate_for_debugger(u64 laddr, u64* phy, bool verbose) {
  *phy = 0;
  // In a VMX guest with EPT every guest-physical address, the tables' own included, goes
  // through the hypervisor's EPT tables as well.
  auto guest_physical = [this, verbose](u64 gpa, u64* out) {
#if KV_SUPPORT_VMX
    if (ept_active()) return ept_translate_for_debugger(VMCS_CACHE.eptptr, gpa, out, verbose);
#endif
    *out = gpa;
    return true;
  };
  if (!(EFER & KV_EFER_LMA)) laddr = u32(laddr);
  if (!(CR0 & KV_CR0_PG)) {
    u64 paddr;
    if (!guest_physical(laddr, &paddr)) return false;
    *phy = paddr & physical_address_mask();
    return true;
  }
  if (!verbose) {
    // What the CPU itself would use next, even when the tables have changed since.
    const tlb_entry_t& t = TLB[tlb_index(laddr)];
    if ((u64(t.lpf) & ~KV_TLB_NO_HOST_PTR) == (laddr & ~u64(0xFFF))) {
      *phy = t.ppf | (laddr & 0xFFF);
      return true;
    }
  }
  u64 paddr;
  if (CR4 & KV_CR4_PAE) {
    int level = 3;
    u64 table = CR3 & kFrame;
    if (!(EFER & KV_EFER_LMA)) {
      const u64 pdpte = PDPTR_CACHE[(laddr >> 30) & 3];
      if (!(pdpte & 1)) return false;
      table = pdpte & kFrame;
      level = 1;
    }
    for (;; level--) {
      u64 entry_addr;
      if (!guest_physical(table + 8 * ((laddr >> (12 + 9 * level)) & 0x1FF), &entry_addr)) return false;
      const u64 e = read_entry(this, entry_addr, 8);
      if (verbose) dump_paging_entry(level, u32(e), u32(e >> 32));
      if (!(e & 1) || (e & kHighReserved)) return false;
      if (level > 0 && (e & 0x80)) {
        const u64 offset = large_offset_mask(this, level);
        if (!offset || (e & offset & ~u64(0x1FFF))) return false;
        paddr = (e & kFrame & ~offset) | (laddr & offset);
        break;
      }
      table = e & kFrame;
      if (level == 0) {
        paddr = table | (laddr & 0xFFF);
        break;
      }
    }
  } else {
    u64 entry_addr;
    if (!guest_physical((CR3 & 0xFFFFF000u) + 4 * ((laddr >> 22) & 0x3FF), &entry_addr)) return false;
    const u64 pde = read_entry(this, entry_addr, 4);
    if (verbose) dump_paging_entry(1, u32(pde), 0);
    if (!(pde & 1)) return false;
    if ((pde & 0x80) && (CR4 & KV_CR4_PSE)) {
      // 4 MB page: PDE bits 13-21 are physical address bits 32-40.
      paddr = (pde & 0xFFC00000u) | ((pde & 0x3FE000u) << 19) | (laddr & 0x3FFFFF);
    } else {
      if (!guest_physical((pde & 0xFFFFF000u) + 4 * ((laddr >> 12) & 0x3FF), &entry_addr)) return false;
      const u64 pte = read_entry(this, entry_addr, 4);
      if (verbose) dump_paging_entry(0, u32(pte), 0);
      if (!(pte & 1)) return false;
      paddr = (pte & 0xFFFFF000u) | (laddr & 0xFFF);
    }
  }
  if (!guest_physical(paddr, &paddr)) return false;
  *phy = paddr & physical_address_mask();
  return true;
}

#endif
