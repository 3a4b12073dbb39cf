// The slow paths of the linear-memory access paths: the full segment checks, alignment
// checking, and the hand-over to the page-splitting linear read and write. The fast paths
// are inline in cpu/access.h; these run on a miss and repeat every check.
#include <cstring>

#include "cpu/cpu.h"

namespace {

// Only the log messages use these names, so no access depends on them. The result is a string
// literal that callers may keep without freeing it. In each group the default takes the remaining
// width: len 32 for a plain read or write, len 8 for a read for a write. Any kind other than
// KV_READ and KV_RW is named as a write.
const char* access_name(unsigned kind, unsigned len) {
  switch (kind) {
    case KV_READ:
      switch (len) {
        case 1: return "read_virtual_byte_32";
        case 2: return "read_virtual_word_32";
        case 4: return "read_virtual_dword_32";
        case 8: return "read_virtual_qword_32";
        case 16: return "read_virtual_xmmword_32";
        default: return "read_virtual_ymmword_32";
      }
    case KV_RW:
      switch (len) {
        case 1: return "read_RMW_virtual_byte_32";
        case 2: return "read_RMW_virtual_word_32";
        case 4: return "read_RMW_virtual_dword_32";
        default: return "read_RMW_virtual_qword_32";
      }
    default:
      switch (len) {
        case 1: return "write_virtual_byte_32";
        case 2: return "write_virtual_word_32";
        case 4: return "write_virtual_dword_32";
        case 8: return "write_virtual_qword_32";
        case 16: return "write_virtual_xmmword_32";
        default: return "write_virtual_ymmword_32";
      }
  }
}

// Words, dwords and qwords are checked for alignment; bytes and vectors are not.
inline bool alignment_checked(unsigned len) { return len == 2 || len == 4 || len == 8; }

}  // namespace

// The segment part of every _32 access: the fast bit's single limit test, or the full
// checks that may set the fast bit.
// The slow read's own TLB test: a hit with a host pointer (tag bits 0-11 hold the
// alignment-check bits m) reads there; a read for a write also notes the code store and
// keeps the pointer for the write-back.
static bool read_through_tlb(kv_processor_c* cpu, u64 laddr, unsigned len, u32 m, unsigned kind, void* data) {
  // accessBits holds the read rights in bits 0 and 1 and the write rights in bits 2 and 3,
  // supervisor before user. With user_privilege 1 a read needs 2 and a read for a write needs 8,
  // so the later write-back needs no rights test of its own.
  const unsigned need = kind == KV_READ ? (1u << cpu->user_privilege) : (4u << cpu->user_privilege);
  // The entry is chosen by the last byte but compared with the page of the first, so an access
  // that crosses a page misses. For 4 bytes at 0x1FFE the index comes from 0x2001, and the entry
  // of page 0x2000 cannot match 0x1000.
  const tlb_entry_t& e = cpu->TLB[kv_processor_c::tlb_index(laddr + len - 1)];
  if (u64(e.lpf) != ((laddr & ~u64(0xFFF)) | (laddr & m)) || !(e.accessBits & need)) return false;
  u8* p = e.host_page + (laddr & 0xFFF);
  if (kind == KV_RW) {
    // The code test has to happen at the read, because rmw_writeback copies through the kept
    // pointer without looking at the write stamps. It recognises a host pointer by a pages value
    // above 2; lower values select its physical write paths.
    kv_access::note_code_store(e.ppf, laddr & 0xFFF, len);
    cpu->split_access.pages = reinterpret_cast<uintptr_t>(p);
    cpu->split_access.paddr1 = e.ppf + (laddr & 0xFFF);
  }
  std::memcpy(data, p, len);
  return true;
}

// There is no result to test: the callers go straight on to form the address and access memory, so
// a violation has to leave through exception(). KV_RW is checked as a write, so a read for a write
// faults on a segment that may only be read.
static void check_segment_32(kv_processor_c* cpu, unsigned seg, u32 off, unsigned len, unsigned kind) {
  const seg_descriptor_t& c = cpu->sregs[seg].cache;
  const u32 fast = kind == KV_READ ? KV_SEG_READ_FAST : KV_SEG_WRITE_FAST;
  if (c.valid & fast) {
    // Subtracting len - 1 from the limit tests the last byte with one compare. With a limit of
    // 0xFFFF, a dword may start at 0xFFFC at the latest.
    if (off > c.u.segment.limit_scaled - (len - 1)) {
      if (len == 32 && kind == KV_READ)
        cpu->log.log_error("read_virtual_ymmword_32: segment limit violation");
      else
        cpu->log.log_error("%s(): segment limit violation", access_name(kind, len));
      cpu->exception(kv_processor_c::segment_fault_vector(seg), 0);
    }
    return;
  }
  bool ok =
      kind == KV_READ ? cpu->read_virtual_checks(seg, off, len) : cpu->write_virtual_checks(seg, off, len);
  if (!ok) cpu->exception(kv_processor_c::segment_fault_vector(seg), 0);
}

// The order matters: the segment checks come first, then a second try at the TLB, then #AC, and
// only then linear_read. The second try can hit where the inline path missed, since that path
// gives up when the segment's fast bit is not yet set. The 16 and 32 byte reads call this
// directly, so this is their only TLB test.
void kv_processor_c::read_slow_32(unsigned seg, u32 off, unsigned len, void* data, unsigned kind) {
  KV_ASSERT(cpu_mode != KV_MODE_LONG_64);
  check_segment_32(this, seg, off, len, kind);
  // The sum is cut to 32 bits, so it wraps at 4 GB: base 0xFFFFF000 plus offset 0x2000 gives
  // 0x1000.
  const u32 laddr = u32(sregs[seg].cache.u.segment.base) + off;
  // Keeping the low address bits in the compare makes a misaligned access miss. With checking on,
  // a dword at 0x1002 has m = 3 and compares 0x1002 with a tag of 0x1000, so it reaches the #AC
  // test below instead of being read here.
  const u32 m = alignment_checked(len) ? ((len - 1) & alignment_check_mask) : 0;
  if (read_through_tlb(this, laddr, len, m, kind, data)) return;
  if (alignment_check_mask && alignment_checked(len) && (laddr & (len - 1))) {
    log.log_error("%s(): #AC misaligned access", access_name(kind, len));
    exception(17, 0);
  }
  linear_read(laddr, len, cpl(), kind, data);
}

// This takes the same steps as read_slow_32 but leaves split_access alone, since a plain write has
// no write-back to prepare.
void kv_processor_c::write_slow_32(unsigned seg, u32 off, unsigned len, const void* data) {
  KV_ASSERT(cpu_mode != KV_MODE_LONG_64);
  check_segment_32(this, seg, off, len, KV_WRITE);
  const u32 laddr = u32(sregs[seg].cache.u.segment.base) + off;
  const u32 m = alignment_checked(len) ? ((len - 1) & alignment_check_mask) : 0;
  // The last byte's address wraps like the first: a dword at 0xFFFFFFFE ends at 1, picks the entry
  // of page 0 and misses.
  tlb_entry_t& e = TLB[tlb_index(u32(laddr + len - 1))];
  if (e.lpf == kv_address_t(laddr & (0xFFFFF000u | m)) && (e.accessBits & (4u << user_privilege))) {
    kv_access::note_code_store(e.ppf, laddr & 0xFFF, len);
    std::memcpy(e.host_page + (laddr & 0xFFF), data, len);
    return;
  }
  if (alignment_check_mask && alignment_checked(len) && (laddr & (len - 1))) {
    log.log_error("%s(): #AC misaligned access", access_name(KV_WRITE, len));
    exception(17, 0);
  }
  linear_write(laddr, len, cpl(), data);
}

void kv_processor_c::read_virtual_xmmword_32(unsigned seg, u32 off, void* data) {
  read_slow_32(seg, off, 16, data, KV_READ);
}

// The test is on the linear address, so the segment base counts: base 8 with offset 8 is aligned.
// It runs before the segment checks, so a misaligned access beyond the limit raises vector 13 with
// error code 0.
void kv_processor_c::read_virtual_xmmword_aligned_32(unsigned seg, u32 off, void* data) {
  u32 laddr = u32(sregs[seg].cache.u.segment.base) + off;
  if (laddr & 15) {
    log.log_error("read_virtual_xmmword_aligned_32(): #GP misaligned access");
    exception(13, 0);
  }
  read_slow_32(seg, off, 16, data, KV_READ);
}

void kv_processor_c::write_virtual_xmmword_32(unsigned seg, u32 off, const void* data) {
  write_slow_32(seg, off, 16, data);
}

void kv_processor_c::write_virtual_xmmword_aligned_32(unsigned seg, u32 off, const void* data) {
  u32 laddr = u32(sregs[seg].cache.u.segment.base) + off;
  if (laddr & 15) {
    log.log_error("write_virtual_xmmword_aligned_32(): #GP misaligned access");
    exception(13, 0);
  }
  write_slow_32(seg, off, 16, data);
}

// A write to the stack of another privilege level (interrupt delivery and call gates with
// a stack switch): the new SS's checks and the target privilege's page rights.
void kv_processor_c::write_new_stack_32(seg_register_t* ss, u32 off, unsigned pl, unsigned len,
                                        const void* data) {
  // c refers to the caller's register, not to the current SS, so the base and limit used below are
  // those of the new stack.
  seg_descriptor_t& c = ss->cache;
  bool ok;
  if (c.valid & KV_SEG_WRITE_FAST) {
    ok = off <= c.u.segment.limit_scaled - (len - 1);
    if (!ok) log.log_error("write_new_stack_%s_32(): segment limit violation", len == 2 ? "word" : "dword");
  } else {
    // The checks look at a segment register number: run them on a copy in a spare slot.
    seg_register_t saved = sregs[KV_SEG_REG_SS];
    sregs[KV_SEG_REG_SS] = *ss;
    ok = write_virtual_checks(KV_SEG_REG_SS, off, len);
    // The checks may have set fast bits in the copy. Taking them back into ss lets the next write
    // to this stack use the single limit test. This must come before the old SS is restored, which
    // overwrites the slot.
    ss->cache.valid = sregs[KV_SEG_REG_SS].cache.valid;
    sregs[KV_SEG_REG_SS] = saved;
  }
  if (!ok) {
    // The error code names the new stack's selector without its RPL bits when that RPL differs
    // from the current privilege: selector 0x11 at privilege 3 gives 0x10.
    u32 err = (ss->selector.rpl == cpl()) ? 0 : (ss->selector.value & 0xFFFC);
    exception(12, err);
  }
  const u32 laddr = u32(c.u.segment.base) + off;
  // The rights are those of pl, the privilege being switched to, and not of cpu state such as
  // user_privilege. The same pl goes to linear_write below.
  const unsigned user = pl == 3;
  tlb_entry_t& e = TLB[tlb_index(u32(laddr + len - 1))];
  // The mask applies at every pl, while #AC is raised for pl 3 only. A misaligned write to an
  // inner stack with checking on therefore just misses here and goes through linear_write.
  const u32 m = (len - 1) & alignment_check_mask;
  if (e.lpf == kv_address_t(laddr & (0xFFFFF000u | m)) && (e.accessBits & (4u << user))) {
    kv_access::note_code_store(e.ppf, laddr & 0xFFF, len);
    std::memcpy(e.host_page + (laddr & 0xFFF), data, len);
    return;
  }
  if (pl == 3 && alignment_check_mask && (laddr & (len - 1))) {
    log.log_error("write_new_stack_%s_32(): #AC misaligned access", len == 2 ? "word" : "dword");
    exception(17, 0);
  }
  linear_write(laddr, len, pl, data);
}

void kv_processor_c::write_new_stack_word_32(seg_register_t* ss, u32 off, unsigned pl, u16 v) {
  write_new_stack_32(ss, off, pl, 2, &v);
}

void kv_processor_c::write_new_stack_dword_32(seg_register_t* ss, u32 off, unsigned pl, u32 v) {
  write_new_stack_32(ss, off, pl, 4, &v);
}

#if KV_SUPPORT_X86_64
// ---- the _64 family: no limits, FS and GS bases only, canonical checks.

static inline bool is_canonical(u64 a) { return u64(s64(a << 16) >> 16) == a; }

// A TLB hit needs no canonical test, because the matching entry names a page that was already
// translated. After a miss the faults are tried in a fixed order: #GP for a required alignment,
// the first byte's canonical test, #AC, then the last byte's canonical test.
void kv_processor_c::read_slow_64(unsigned seg, u64 off, unsigned len, void* data, unsigned kind,
                                  bool aligned) {
  KV_ASSERT(cpu_mode == KV_MODE_LONG_64);
  u64 laddr = off;
  if (seg == KV_SEG_REG_FS || seg == KV_SEG_REG_GS) laddr += sregs[seg].cache.u.segment.base;
  const char* name = kind == KV_RW ? "read_RMW_virtual_64" : "read_virtual_64";
  // A required alignment uses len - 1 whatever the alignment-check mask says, so a 16-byte aligned
  // read at 0x2008 misses and reaches the #GP test.
  const u32 m = aligned ? (len - 1) : (alignment_checked(len) ? ((len - 1) & alignment_check_mask) : 0);
  if (read_through_tlb(this, laddr, len, m, kind, data)) return;
  if (aligned && (laddr & (len - 1))) {
    log.log_error("%s(): #GP misaligned access", name);
    exception(13, 0);
  }
  if (!is_canonical(laddr)) {
    log.log_error("%s(): canonical failure", name);
    exception(segment_fault_vector(seg), 0);
  }
  if (alignment_check_mask && alignment_checked(len) && (laddr & (len - 1))) {
    log.log_error("%s(): #AC misaligned access", name);
    exception(17, 0);
  }
  // An access can start canonical and end outside: 4 bytes at 0x00007FFFFFFFFFFE end at
  // 0x0000800000000001, where bit 47 no longer matches the bits above it.
  if (!is_canonical(laddr + len - 1)) {
    log.log_error("%s(): canonical failure", name);
    exception(segment_fault_vector(seg), 0);
  }
  linear_read(laddr, len, cpl(), kind, data);
}

void kv_processor_c::write_slow_64(unsigned seg, u64 off, unsigned len, const void* data, bool aligned) {
  KV_ASSERT(cpu_mode == KV_MODE_LONG_64);
  u64 laddr = off;
  if (seg == KV_SEG_REG_FS || seg == KV_SEG_REG_GS) laddr += sregs[seg].cache.u.segment.base;
  const u32 m = aligned ? (len - 1) : (alignment_checked(len) ? ((len - 1) & alignment_check_mask) : 0);
  tlb_entry_t& e = TLB[tlb_index(laddr + len - 1)];
  if (e.lpf == ((laddr & ~u64(0xFFF)) | (laddr & m)) && (e.accessBits & (4u << user_privilege))) {
    kv_access::note_code_store(e.ppf, laddr & 0xFFF, len);
    std::memcpy(e.host_page + (laddr & 0xFFF), data, len);
    return;
  }
  if (aligned && (laddr & (len - 1))) {
    log.log_error("write_virtual_64(): #GP misaligned access");
    exception(13, 0);
  }
  // Both ends are tested together and ahead of #AC.
  if (!is_canonical(laddr) || !is_canonical(laddr + len - 1)) {
    log.log_error("write_virtual_64(): canonical failure");
    exception(segment_fault_vector(seg), 0);
  }
  if (alignment_check_mask && alignment_checked(len) && (laddr & (len - 1))) {
    log.log_error("write_virtual_64(): #AC misaligned access");
    exception(17, 0);
  }
  linear_write(laddr, len, cpl(), data);
}

void kv_processor_c::read_virtual_xmmword_64(unsigned seg, u64 off, void* data) {
  read_slow_64(seg, off, 16, data, KV_READ, false);
}
// The alignment test is left to read_slow_64, where a misaligned address first misses the TLB and
// then raises #GP.
void kv_processor_c::read_virtual_xmmword_aligned_64(unsigned seg, u64 off, void* data) {
  read_slow_64(seg, off, 16, data, KV_READ, true);
}
void kv_processor_c::read_virtual_ymmword_64(unsigned seg, u64 off, void* data) {
  read_slow_64(seg, off, 32, data, KV_READ, false);
}
void kv_processor_c::read_virtual_ymmword_32(unsigned seg, u32 off, void* data) {
  read_slow_32(seg, off, 32, data, KV_READ);
}

// The caller passes a finished linear address, so no segment base is added. There is no TLB test
// here either; the store goes to linear_write with the rights of pl. A canonical failure raises
// vector 12 with error code 0.
void kv_processor_c::write_new_stack_qword_64(u64 laddr, unsigned pl, u64 v) {
  if (!is_canonical(laddr) || !is_canonical(laddr + 7)) {
    log.log_error("write_new_stack_qword_64(): canonical failure");
    exception(12, 0);
  }
  if (pl == 3 && alignment_check_mask && (laddr & 7)) {
    log.log_error("write_new_stack_qword_64(): #AC misaligned access");
    exception(17, 0);
  }
  linear_write(laddr, 8, pl, &v);
}
#endif
