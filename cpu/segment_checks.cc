// The slow segment checks, the system accessors for the CPU's own structures, and the
// host-pointer shortcuts of the fast string paths.
#include <cstring>

#include "cpu/cpu.h"

// A fast bit means: valid, present, expand-up, the access kind allowed, and a limit of at
// least 31, so the fast limit arithmetic cannot wrap; a flat bit adds base 0 and 4 GB.
bool kv_processor_c::write_virtual_checks(unsigned seg, u32 off, unsigned len) {
  seg_descriptor_t& c = sregs[seg].cache;
  // A null selector leaves valid at 0, so using such a segment fails here and not when it was
  // loaded. A false result raises nothing by itself; the fault is left to the caller.
  if (!c.valid) {
    KV_LOG_DEBUG(&log, "write_virtual_checks(): segment descriptor not valid");
    return false;
  }
  if (!c.p) {
    log.log_error("write_virtual_checks(): segment not present");
    return false;
  }
  u32 limit = c.u.segment.limit_scaled;
  switch (c.type) {
    case 0:
    case 1:
    case 4:
    case 5:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: log.log_error("write_virtual_checks(): no write access to seg"); return false;
    case 2:
    case 3:
      // The second test covers limit - (len - 1) wrapping below zero. With limit 1 and len 4 the
      // difference becomes 0xFFFFFFFE and nearly every offset would pass, but 3 > 1 refuses it.
      // With limit 0xFFFF and len 4 the last good offset is 0xFFFC.
      if (off > limit - (len - 1) || len - 1 > limit) {
        log.log_error("write_virtual_checks(): write beyond limit, r/w");
        return false;
      }
      if (limit > 30) {
        c.valid |= KV_SEG_READ_FAST | KV_SEG_WRITE_FAST;
        kv_update_flat_bits(c);
      }
      return true;
    case 6:
    case 7: {
      // Expand-down segments hold the offsets above the limit, up to 0xFFFF or 4 GB by d_b.
      // Testing off against 0xFFFF first keeps upper - off from wrapping. With a 16-bit segment
      // and len 4, 0xFFFC passes and 0xFFFD fails. No fast bit is set, so these segments are
      // checked here again.
      u32 upper = c.u.segment.d_b ? 0xFFFFFFFFu : 0xFFFF;
      if (off <= limit || (!c.u.segment.d_b && off > 0xFFFF) || len - 1 > upper - off) {
        log.log_error("write_virtual_checks(): write beyond limit, r/w ED");
        return false;
      }
      return true;
    }
    default: log.log_panic("write_virtual_checks(): unknown descriptor type=%d", int(c.type)); return true;
  }
}

// The common body of data reads and instruction fetches; execute only picks the name in the
// messages and decides whether execute-only code is acceptable.
static bool read_checks(kv_processor_c* cpu, unsigned seg, u32 off, unsigned len, bool execute) {
  const char* who = execute ? "execute_virtual_checks" : "read_virtual_checks";
  seg_descriptor_t& c = cpu->sregs[seg].cache;
  if (!c.valid) {
    KV_LOG_DEBUG(&cpu->log, "%s(): segment descriptor not valid", who);
    return false;
  }
  if (!c.p) {
    cpu->log.log_error("%s(): segment not present", who);
    return false;
  }
  u32 limit = c.u.segment.limit_scaled;
  switch (c.type) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 10:
    case 11:
    case 14:
    case 15:
      if (off > limit - (len - 1) || len - 1 > limit) {
        cpu->log.log_error("%s(): read beyond limit", who);
        return false;
      }
      // Read-only data and readable code come through here too, so only the read bit may be
      // granted; write_virtual_checks adds the write bit for types 2 and 3.
      if (limit > 30) {
        c.valid |= KV_SEG_READ_FAST;
        kv_update_flat_bits(c);
      }
      return true;
    case 8:
    case 9:
    case 12:
    case 13:
      if (!execute) {
        cpu->log.log_error("read_virtual_checks(): execute only");
        return false;
      }
      if (off > limit - (len - 1) || len - 1 > limit) {
        cpu->log.log_error("execute_virtual_checks(): read beyond limit execute only");
        return false;
      }
      // No fast bit here, even after a good fetch: KV_SEG_READ_FAST would let later data reads
      // skip the execute-only refusal above.
      return true;
    case 4:
    case 5:
    case 6:
    case 7: {
      u32 upper = c.u.segment.d_b ? 0xFFFFFFFFu : 0xFFFF;
      if (off <= limit || (!c.u.segment.d_b && off > 0xFFFF) || len - 1 > upper - off) {
        cpu->log.log_error("%s(): read beyond limit ED", who);
        return false;
      }
      return true;
    }
    default: cpu->log.log_panic("%s(): unknown descriptor type=%d", who, int(c.type)); return true;
  }
}

bool kv_processor_c::read_virtual_checks(unsigned seg, u32 off, unsigned len) {
  return read_checks(this, seg, off, len, false);
}

bool kv_processor_c::execute_virtual_checks(unsigned seg, u32 off, unsigned len) {
  return read_checks(this, seg, off, len, true);
}

const char* kv_processor_c::strseg(unsigned seg) {
  static const char* const names[6] = {"ES", "CS", "SS", "DS", "FS", "GS"};
  if (seg < 6) return names[seg];
  // The panic goes through the first CPU's log, so it is skipped while no CPU is registered.
  if (kv_cpu_count) kv_cpu_table[0]->log.log_panic("undefined segment passed to strseg()!");
  return "??";
}

// Supervisor accesses at a linear address: no segment, alignment or limit test.
void kv_processor_c::system_access(u64 laddr, unsigned len, bool write, void* data, const char* name) {
#if !KV_SUPPORT_X86_64
  laddr = u32(laddr);
#endif
  // The slot comes from the last byte but the tag is compared with the first byte's page. For 4
  // bytes at 0x1FFE the slot is that of 0x2001 while the tag wanted is 0x1000, so a page-crossing
  // access misses and takes the linear path, provided neighbouring pages map to different slots.
  tlb_entry_t& e = TLB[tlb_index(laddr + len - 1)];
  if (u64(e.lpf) == (laddr & ~u64(0xFFF)) && (e.accessBits & (write ? KV_TLB_SYS_WRITE : KV_TLB_SYS_READ))) {
    u8* p = e.host_page + (laddr & 0xFFF);
    if (write) {
      // This path bypasses linear_write, so the store is reported here, by physical page and
      // offset, before the bytes change.
      kv_access::note_code_store(e.ppf, u32(laddr & 0xFFF), len);
      std::memcpy(p, data, len);
    } else {
      std::memcpy(data, p, len);
    }
    return;
  }
#if KV_SUPPORT_X86_64
  // Sign-extends bit 47 and compares: 0x0000800000000000 turns into 0xFFFF800000000000 and is
  // refused. Both ends are tested because an access may start at the last canonical byte and run
  // out of the range.
  auto canonical = [](u64 a) { return u64(s64(a << 16) >> 16) == a; };
  if (!canonical(laddr) || !canonical(laddr + len - 1)) {
    log.log_error("%s(): canonical failure", name);
    exception(13, 0);
  }
#else
  (void)name;
#endif
  if (write)
    linear_write(laddr, len, 0, data);
  else
    linear_read(laddr, len, 0, KV_READ, data);
}

u8 kv_processor_c::system_read_byte(u64 laddr) {
  u8 v;
  system_access(laddr, 1, false, &v, "system_read_byte");
  return v;
}

u16 kv_processor_c::system_read_word(u64 laddr) {
  u16 v;
  system_access(laddr, 2, false, &v, "system_read_word");
  return v;
}

u32 kv_processor_c::system_read_dword(u64 laddr) {
  u32 v;
  system_access(laddr, 4, false, &v, "system_read_dword");
  return v;
}

u64 kv_processor_c::system_read_qword(u64 laddr) {
  u64 v;
  system_access(laddr, 8, false, &v, "system_read_qword");
  return v;
}

void kv_processor_c::system_write_word(u64 laddr, u16 v) {
  system_access(laddr, 2, true, &v, "system_write_word");
}
void kv_processor_c::system_write_dword(u64 laddr, u32 v) {
  system_access(laddr, 4, true, &v, "system_write_dword");
}

// Returns null when the TLB holds no suitable entry, which does not mean the access would fault;
// the caller must then take the ordinary path. The pointer is good only to the end of its page:
// from 0x1F00 that is 0x100 bytes. user is 0 or 1 and picks the permission bit.
u8* kv_processor_c::host_ptr_for_read(u64 laddr, unsigned user) {
  tlb_entry_t& e = TLB[tlb_index(laddr)];
  if (u64(e.lpf) == (laddr & ~u64(0xFFF)) && (e.accessBits & (1u << user)))
    return e.host_page + (laddr & 0xFFF);
  return nullptr;
}

u8* kv_processor_c::host_ptr_for_write(u64 laddr, unsigned user) {
  tlb_entry_t& e = TLB[tlb_index(laddr)];
  if (u64(e.lpf) != (laddr & ~u64(0xFFF)) || !(e.accessBits & (4u << user))) return nullptr;
  // The caller will store through the raw pointer unseen, so traces built from this page are
  // dropped before it is handed out. Clearing the stamp spares the next call the same work until
  // the page is stamped again.
  u32& stamp = page_write_stamps[(e.ppf >> 12) & 0xFFFFF];
  if (stamp) {
    invalidate_traces_on_write(e.ppf, 0xFFFFFFFFu);
    stamp = 0;
  }
  return e.host_page + (laddr & 0xFFF);
}
