// Stack access through the stack window: the host page of the stack with the range of
// stack offsets that may use it without further segment, limit or permission tests.
//
// stackPrefetch sets the window up from the SS limit rules and a TLB entry that grants
// write permission; it never translates, so on a TLB miss the access falls back to the SS
// accessors, whose slow path fills the TLB for the next prefetch. The size kept has 7
// subtracted, so any access of up to 8 bytes that starts inside ends inside. An access
// that prefetched uses the page it found even in those top bytes, where every push of a
// stack at a page boundary lands (a measured gain on the CPU benchmark's memory-and-stack
// loop: see the README's speed section).
#include <cstring>
#include <utility>

#include "cpu/cpu.h"

// The TLB entry that maps laddr's page and grants writing at the current privilege, or
// null (the windows never translate).
const tlb_entry_t* kv_processor_c::writable_tlb_entry(u64 laddr) const {
  const tlb_entry_t& e = TLB[tlb_index(laddr)];
  if (u64(e.lpf) != (laddr & ~u64(0xFFF)) || !(e.accessBits & (4u << user_privilege))) return nullptr;
  return &e;
}

void kv_processor_c::stackPrefetch(u64 offset, unsigned len) {
  // A window that is still set has been valid all along (every event that could make it
  // wrong empties it), so it may come back when the stack returns to its page.
  if (stack_window_size) {
    stack_window_alt[2] = stack_window_alt[1];
    stack_window_alt[1] = stack_window_alt[0];
    stack_window_alt[0] = {stack_page_bias, stack_window_size, stack_host_page, stack_page_paddr,
                           stack_page_code};
  } else {
    for (auto& w : stack_window_alt) w.size = 0;
    for (auto& w : data_window) w.size = 0;
  }
  stack_host_page = nullptr;
  stack_window_size = 0;
  u64 laddr;
  u64 window;  // the first page offset past the usable range
#if KV_SUPPORT_X86_64
  if (cpu_mode == KV_MODE_LONG_64) {
    if ((offset & 0xFFF) + len - 1 > 0xFFF) return;
    laddr = offset;
    window = 4096;
  } else
#endif
  {
    const seg_descriptor_t& ss = sregs[KV_SEG_REG_SS].cache;
    u32 la = u32(ss.u.segment.base) + u32(offset);
    if ((la & 0xFFF) + len - 1 > 0xFFF) return;
    laddr = la;
    if (!ss.valid) {
      log.log_error("stackPrefetch: SS not valid");
      exception(12, 0);
    }
    KV_ASSERT(ss.p);
    u32 limit = ss.u.segment.limit_scaled;
    u64 page_off = la & 0xFFF;
    if (ss.type & 4) {
      u64 upper = ss.u.segment.d_b ? 0xFFFFFFFFull : 0xFFFF;
      if (offset <= limit || offset > upper || upper - offset < len - 1) {
        log.log_error("stackPrefetch(%d): access [0x%08x] > SS.limit [0x%08x] ED", int(len), u32(offset),
                      limit);
        exception(12, 0);
      }
      // The whole page must lie above the limit, inside the upper bound and not wrap.
      u64 page_start = offset - page_off;
      if (offset < page_off || page_start <= limit) return;
      if (u64(la & ~0xFFFu) + 0xFFF > 0xFFFFFFFFull) return;
      window = upper - offset < 4096 - page_off ? page_off + (upper - offset) + 1 : 4096;
    } else {
      if ((offset >> 32) || offset > u64(limit) - (len - 1) || len - 1 > limit) {
        log.log_error("stackPrefetch(%d): access [0x%08x] > SS.limit [0x%08x]", int(len), u32(offset), limit);
        exception(12, 0);
      }
      // Offsets below the current one are never below 0 here: the 64-bit bias makes a
      // wrapped offset miss the window.
      window = u64(limit) - offset < 4096 - page_off ? page_off + (u64(limit) - offset) + 1 : 4096;
    }
  }
  const tlb_entry_t* e = writable_tlb_entry(laddr);
  if (!e) return;
  stack_page_bias = (laddr & 0xFFF) - offset;
  stack_page_paddr = e->ppf;
  stack_page_code = kv_page_holds_code(e->ppf);
  stack_host_page = e->host_page;
  // With alignment checking on, every access goes the out-of-line way, which checks it.
  if (!stack_host_page || window < 7 || alignment_check_mask) return;
  stack_window_size = u32(window - 7);
}

// Only a flat SS (base 0, a 4 GB limit, expand-up) and a TLB entry that grants writing,
// as for the stack window: the whole page then lies inside the segment. The data windows
// serve 4-byte accesses alone, so they leave out only the page's top 3 bytes: one at the
// very top of a stack page (a frame's argument above it) is then covered too.
void kv_processor_c::set_data_window(u32 offset) {
  if (!stack_window_size || alignment_check_mask) return;  // the data windows are not valid then
#if KV_SUPPORT_X86_64
  if (cpu_mode == KV_MODE_LONG_64) return;
#endif
  const seg_descriptor_t& ss = sregs[KV_SEG_REG_SS].cache;
  if (ss.u.segment.base != 0 || ss.u.segment.limit_scaled != 0xFFFFFFFFu || (ss.type & 4)) return;
  const tlb_entry_t* e = writable_tlb_entry(offset);
  if (!e || !e->host_page) return;
  stack_window_t& w = data_window[data_window_next];
  data_window_next ^= 1;
  w.bias = u64(offset & 0xFFF) - offset;
  w.size = 4096 - 3;  // every 4-byte access that starts inside ends inside
  w.host_page = e->host_page;
  w.paddr = e->ppf;
  w.code = kv_page_holds_code(e->ppf);
}

namespace {

// A miss of the window. The window leaves out its top 7 bytes so that the inline test
// needs no length: an access there that ends inside the page keeps the window. A frame
// across a page boundary swaps with one of the windows before, which stay kept. Only the rest
// prefetches. True when the access may use the window.
bool stack_window_miss(kv_processor_c* cpu, u64 offset, unsigned len) {
  // The top bytes too: an access that ends inside the window's page.
  auto holds = [offset, len](u64 bias, u32 size) {
    const u64 po = offset + bias, window = u64(size) + 7;
    return size && po < window && po + len <= window;
  };
  if (cpu->stack_window_size) {
    if (holds(cpu->stack_page_bias, cpu->stack_window_size)) return true;
    for (auto& alt : cpu->stack_window_alt) {
      if (holds(alt.bias, alt.size)) {
        std::swap(cpu->stack_page_bias, alt.bias);
        std::swap(cpu->stack_window_size, alt.size);
        std::swap(cpu->stack_host_page, alt.host_page);
        std::swap(cpu->stack_page_paddr, alt.paddr);
        std::swap(cpu->stack_page_code, alt.code);
        return true;
      }
    }
  }
  cpu->stackPrefetch(offset, len);
  return cpu->stack_host_page != nullptr;
}

template <typename T>
T stack_read_general(kv_processor_c* cpu, u64 offset) {
  return kv_mem_read<T>(cpu, KV_SEG_REG_SS, kv_address_t(offset));
}

template <typename T>
void stack_write_general(kv_processor_c* cpu, u64 offset, T value) {
  kv_mem_write<T>(cpu, KV_SEG_REG_SS, kv_address_t(offset), value);
}

template <typename T>
inline T stack_read(kv_processor_c* cpu, u64 offset, const char* name) {
  u64 po = offset + cpu->stack_page_bias;
  if (po >= cpu->stack_window_size) {
    // A prefetch that leaves a host page has checked this very access (limits, page,
    // write permission), even when it lies in the top bytes the window itself leaves out.
    if (!stack_window_miss(cpu, offset, sizeof(T))) return stack_read_general<T>(cpu, offset);
    po = offset + cpu->stack_page_bias;
  }
  if (cpu->alignment_check_mask && ((cpu->stack_page_paddr + po) & (sizeof(T) - 1))) {
    cpu->log.log_error("%s(): #AC misaligned access", name);
    cpu->exception(17, 0);
  }
  T v;
  std::memcpy(&v, cpu->stack_host_page + po, sizeof(T));
  return v;
}

template <typename T>
inline void stack_write(kv_processor_c* cpu, u64 offset, T value, const char* name) {
  u64 po = offset + cpu->stack_page_bias;
  if (po >= cpu->stack_window_size) {
    if (!stack_window_miss(cpu, offset, sizeof(T))) return stack_write_general<T>(cpu, offset, value);
    po = offset + cpu->stack_page_bias;
  }
  if (cpu->alignment_check_mask && ((cpu->stack_page_paddr + po) & (sizeof(T) - 1))) {
    cpu->log.log_error("%s(): #AC misaligned access", name);
    cpu->exception(17, 0);
  }
  kv_access::note_code_store(cpu->stack_page_paddr, u32(po), sizeof(T));
  std::memcpy(cpu->stack_host_page + po, &value, sizeof(T));
}

}  // namespace

// The accesses that missed the inline window test (cpu/access.h): a prefetch first.
u16 kv_processor_c::stack_read_word_slow(u64 off) { return stack_read<u16>(this, off, "stack_read_word"); }
u32 kv_processor_c::stack_read_dword_slow(u64 off) { return stack_read<u32>(this, off, "stack_read_dword"); }
u64 kv_processor_c::stack_read_qword_slow(u64 off) { return stack_read<u64>(this, off, "stack_read_qword"); }
void kv_processor_c::stack_write_word_slow(u64 off, u16 v) {
  stack_write<u16>(this, off, v, "stack_write_word");
}
void kv_processor_c::stack_write_dword_slow(u64 off, u32 v) {
  stack_write<u32>(this, off, v, "stack_write_dword");
}
void kv_processor_c::stack_write_qword_slow(u64 off, u64 v) {
  stack_write<u64>(this, off, v, "stack_write_qword");
}
