// The fast paths of the linear-memory access paths, inline in every handler.
//
// A hit costs the segment's flat bit (or its fast bit and one limit compare, then the base
// add; in 64-bit mode only FS and GS add a base), one TLB compare that folds in the index
// of the last byte (a page-crossing access never hits), the alignment-check mask, the
// no-host-pointer bit and the permission of the access kind at the current privilege,
// then a host memory copy. Anything else goes out of line to the slow paths of
// cpu/access32.cc, which repeat every check.
#pragma once

// Included at the end of cpu/cpu.h.
#include <cstring>
#include <type_traits>

// The fast paths stay inline in every handler, however large the handler grows.
#if defined(__GNUC__)
#define KV_FAST_PATH inline __attribute__((always_inline))
#else
#define KV_FAST_PATH __forceinline
#endif

// The slow forms that a call-free fast path hands its record to stay out of line, or
// they would bring their calls, and the saved registers, back into the fast path.
#if defined(__GNUC__)
#define KV_SLOW_PATH __attribute__((noinline, cold))
#else
#define KV_SLOW_PATH __declspec(noinline)
#endif

// From cpu/trace_cache.h, which includes this header through cpu/cpu.h.
extern u32* page_write_stamps;
void invalidate_traces_on_write(u64 paddr, u32 mask);

namespace kv_access {

// The TLB compare's mask of a data access of N bytes: the page bits, and under alignment
// checking the bits of (N - 1), so that a misaligned access misses.
template <unsigned N>
inline u32 tag_mask(const kv_processor_c* cpu) {
  static_assert(N == 1 || N == 2 || N == 4 || N == 8 || N == 16, "an access of 1 to 16 bytes");
  if constexpr (N == 1)
    return 0xFFFFF000u;
  else
    return cpu->access_tag_masks[N == 2 ? 0 : N == 4 ? 1 : N == 8 ? 2 : 3];
}

// The TLB compare of a data access of N bytes at laddr.
template <unsigned N>
inline kv_address_t tag(const kv_processor_c* cpu, u32 laddr) {
  return kv_address_t(laddr & tag_mask<N>(cpu));
}

#if KV_SUPPORT_X86_64
// The same at a 64-bit linear address, whose page bits reach up to bit 63.
template <unsigned N>
inline u64 tag(const kv_processor_c* cpu, u64 laddr) {
  return laddr & u64(s64(s32(tag_mask<N>(cpu))));
}
#endif

// The 128-byte chunks of a page that a store of len bytes at page_off touches: those of
// its first and its last byte, as the page's write stamp marks chunks holding code.
inline u32 code_chunks(u32 page_off, unsigned len) {
  return (1u << (page_off >> 7)) | (1u << ((page_off + len - 1) >> 7));
}

// Whether a store of len bytes at page_off of the physical page at ppf touches a chunk
// that holds translated code: such a store must leave the fast paths.
inline bool store_touches_code(u64 ppf, u32 page_off, unsigned len) {
  return page_write_stamps[(ppf >> 12) & 0xFFFFF] & code_chunks(page_off, len);
}

// The self-modifying-code test of a store through a host pointer.
inline void note_code_store(u64 ppf, u32 page_off, unsigned len) {
  u32 mask = code_chunks(page_off, len);
  u32& stamp = page_write_stamps[(ppf >> 12) & 0xFFFFF];
  if (KV_UNLIKELY(stamp & mask)) {
    invalidate_traces_on_write(ppf + page_off, mask);
    stamp &= ~mask;
  }
}

// The linear address of an access of N bytes at seg:off when the fast path may take its
// segment part: the segment's flat bit, or its fast bit and its limit.
template <unsigned N>
KV_FAST_PATH bool fast_segment(const kv_processor_c* cpu, unsigned seg, u32 off, u32 seg_fast, u32* laddr) {
  const seg_descriptor_t& c = cpu->sregs[seg].cache;
  if (KV_LIKELY(c.valid & (seg_fast << 2))) {
    *laddr = off;
    return true;
  }
  if (KV_UNLIKELY(!(c.valid & seg_fast) || off > c.u.segment.limit_scaled - (N - 1))) return false;
  *laddr = u32(c.u.segment.base) + off;
  return true;
}

#if KV_SUPPORT_X86_64
// 64-bit mode has no limits, and only FS and GS add their base. Nor is there a canonical
// test: a TLB hit on the page of the last byte names a page that a walk translated, so
// every byte of the access is canonical; a non-canonical one misses.
template <unsigned N>
KV_FAST_PATH bool fast_segment(const kv_processor_c* cpu, unsigned seg, u64 off, u32, u64* laddr) {
  *laddr = (seg == KV_SEG_REG_FS || seg == KV_SEG_REG_GS) ? off + cpu->sregs[seg].cache.u.segment.base : off;
  return true;
}
#endif

// The TLB entry of a read of N bytes at seg:off when the fast path may take it: the
// segment part, then the entry's fast read tag at the current privilege. Else null.
// A: the family's offset, u32 (the _32 family) or u64 (64-bit mode).
template <unsigned N, typename A>
KV_FAST_PATH const tlb_entry_t* fast_read_entry(const kv_processor_c* cpu, unsigned seg, A off, A* laddr) {
  if (!fast_segment<N>(cpu, seg, off, KV_SEG_READ_FAST, laddr)) return nullptr;
  const tlb_entry_t& e = cpu->TLB[kv_processor_c::tlb_index(*laddr + N - 1)];
  if (KV_UNLIKELY(e.fast_tag[0][cpu->user_privilege] != u64(tag<N>(cpu, *laddr)))) return nullptr;
  return &e;
}

// The same for a store, whose tag may also carry KV_TLB_CODE_TAG: *code then tells the
// caller to look at the page's chunks of code.
template <unsigned N, typename A>
KV_FAST_PATH const tlb_entry_t* fast_store_entry(const kv_processor_c* cpu, unsigned seg, A off, A* laddr,
                                                 bool* code) {
  if (!fast_segment<N>(cpu, seg, off, KV_SEG_WRITE_FAST, laddr)) return nullptr;
  const tlb_entry_t& e = cpu->TLB[kv_processor_c::tlb_index(*laddr + N - 1)];
  const u64 t = u64(tag<N>(cpu, *laddr)), stored = e.fast_tag[1][cpu->user_privilege];
  *code = stored != t;
  if (KV_UNLIKELY(*code) && stored != (t | KV_TLB_CODE_TAG)) return nullptr;
  return &e;
}

// The host bytes of a fast write (or read for a write) of N bytes at seg:off, after the
// self-modifying-code test, with the first byte's physical address; null when the slow
// path must take the access.
template <unsigned N, typename A>
KV_FAST_PATH u8* fast_store_ptr(const kv_processor_c* cpu, unsigned seg, A off, u64* paddr) {
  A laddr;
  bool code;
  const tlb_entry_t* e = fast_store_entry<N>(cpu, seg, off, &laddr, &code);
  if (!e) return nullptr;
  const u32 po = u32(laddr & 0xFFF);
  if (KV_UNLIKELY(code)) note_code_store(e->ppf, po, N);
  *paddr = e->ppf + po;
  return e->host_page + po;
}

// The fast paths with no call in them: false sends the access to the slow path, which
// the caller reaches by handing its record to a slow form (a tail call), so that a
// handler made of fast paths alone saves no registers. A store to a chunk that holds
// translated code misses too: the slow path drops the traces.
template <typename T, typename A>
KV_FAST_PATH bool try_read(const kv_processor_c* cpu, unsigned seg, A off, T* v) {
  A laddr;
  const tlb_entry_t* e = fast_read_entry<sizeof(T)>(cpu, seg, off, &laddr);
  if (!e) return false;
  std::memcpy(v, e->host_page + (laddr & 0xFFF), sizeof(T));
  return true;
}

// The host bytes that a store (or a read for a write) of N bytes may use; else null.
template <unsigned N, typename A>
KV_FAST_PATH u8* try_store_ptr(const kv_processor_c* cpu, unsigned seg, A off) {
  A laddr;
  bool code;
  const tlb_entry_t* e = fast_store_entry<N>(cpu, seg, off, &laddr, &code);
  if (!e) return nullptr;
  const u32 po = u32(laddr & 0xFFF);
  if (KV_UNLIKELY(code) && store_touches_code(e->ppf, po, N)) return nullptr;
  return e->host_page + po;
}

template <typename T, typename A>
KV_FAST_PATH bool try_write(const kv_processor_c* cpu, unsigned seg, A off, T v) {
  u8* p = try_store_ptr<sizeof(T)>(cpu, seg, off);
  if (!p) return false;
  std::memcpy(p, &v, sizeof(T));
  return true;
}

// A read through the fast path or, on a miss, the family's slow path (kind KV_READ, or
// KV_RW: a read for a later rmw_writeback, which stores where the read found the operand
// without a second translation).
template <typename T, unsigned kKind, typename A>
KV_FAST_PATH T read(kv_processor_c* cpu, unsigned seg, A off) {
  constexpr unsigned N = sizeof(T);
  T v;
  if constexpr (kKind == KV_RW) {
    u64 paddr;
    if (u8* p = fast_store_ptr<N>(cpu, seg, off, &paddr)) {
      cpu->split_access.pages = reinterpret_cast<uintptr_t>(p);
      cpu->split_access.paddr1 = paddr;
      std::memcpy(&v, p, N);
      return v;
    }
  } else {
    A laddr;
    if (const tlb_entry_t* e = fast_read_entry<N>(cpu, seg, off, &laddr)) {
      std::memcpy(&v, e->host_page + (laddr & 0xFFF), N);
      return v;
    }
  }
#if KV_SUPPORT_X86_64
  if constexpr (std::is_same_v<A, u64>)
    cpu->read_slow_64(seg, off, N, &v, kKind, false);
  else
#endif
    cpu->read_slow_32(seg, off, N, &v, kKind);
  return v;
}

template <typename T, typename A>
KV_FAST_PATH void write(kv_processor_c* cpu, unsigned seg, A off, T value) {
  u64 paddr;
  if (u8* p = fast_store_ptr<sizeof(T)>(cpu, seg, off, &paddr)) {
    std::memcpy(p, &value, sizeof(T));
    return;
  }
#if KV_SUPPORT_X86_64
  if constexpr (std::is_same_v<A, u64>)
    cpu->write_slow_64(seg, off, sizeof(T), &value, false);
  else
#endif
    cpu->write_slow_32(seg, off, sizeof(T), &value);
}

}  // namespace kv_access

template <typename T>
KV_FAST_PATH T kv_processor_c::read_virtual_32(unsigned seg, u32 off) {
  return kv_access::read<T, KV_READ>(this, seg, off);
}

template <typename T>
KV_FAST_PATH void kv_processor_c::write_virtual_32(unsigned seg, u32 off, T value) {
  kv_access::write<T>(this, seg, off, value);
}

// A read that needs write permission; the matching rmw_writeback stores the result
// where the read found the operand, without a second translation.
template <typename T>
KV_FAST_PATH T kv_processor_c::read_RMW_virtual_32(unsigned seg, u32 off) {
  return kv_access::read<T, KV_RW>(this, seg, off);
}

template <typename T>
inline void kv_processor_c::rmw_writeback(T value) {
  constexpr unsigned N = sizeof(T);
  if (KV_LIKELY(split_access.pages > 2)) {
    std::memcpy(reinterpret_cast<u8*>(split_access.pages), &value, N);
  } else if (split_access.pages == 1) {
    write_physical_routed(split_access.paddr1, N, &value);
  } else {
    const u8* b = reinterpret_cast<const u8*>(&value);
    write_physical_routed(split_access.paddr1, split_access.len1, b);
    write_physical_routed(split_access.paddr2, split_access.len2, b + split_access.len1);
  }
}

// The accessors by width of both families (A: the family's offset).
#define KV_ACCESSORS(T, NAME, FAMILY, A)                                                  \
  inline T kv_processor_c::read_virtual_##NAME##_##FAMILY(unsigned seg, A off) {          \
    return kv_access::read<T, KV_READ>(this, seg, off);                                   \
  }                                                                                       \
  inline void kv_processor_c::write_virtual_##NAME##_##FAMILY(unsigned seg, A off, T v) { \
    kv_access::write<T>(this, seg, off, v);                                               \
  }                                                                                       \
  inline T kv_processor_c::read_RMW_virtual_##NAME##_##FAMILY(unsigned seg, A off) {      \
    return kv_access::read<T, KV_RW>(this, seg, off);                                     \
  }
KV_ACCESSORS(u8, byte, 32, u32)
KV_ACCESSORS(u16, word, 32, u32)
KV_ACCESSORS(u32, dword, 32, u32)
KV_ACCESSORS(u64, qword, 32, u32)
#if KV_SUPPORT_X86_64
KV_ACCESSORS(u8, byte, 64, u64)
KV_ACCESSORS(u16, word, 64, u64)
KV_ACCESSORS(u32, dword, 64, u64)
KV_ACCESSORS(u64, qword, 64, u64)
#endif
#undef KV_ACCESSORS
inline void kv_processor_c::rmw_writeback_byte(u8 v) { rmw_writeback<u8>(v); }
inline void kv_processor_c::rmw_writeback_word(u16 v) { rmw_writeback<u16>(v); }
inline void kv_processor_c::rmw_writeback_dword(u32 v) { rmw_writeback<u32>(v); }
inline void kv_processor_c::rmw_writeback_qword(u64 v) { rmw_writeback<u64>(v); }

// The stack window's hit (cpu/stack.cc keeps the window): an offset inside it has passed
// every segment, page and permission test, and there is no window while alignment
// checking is on. Anything else goes to the out-of-line forms, which prefetch first.
namespace kv_access {

template <typename T>
KV_FAST_PATH bool stack_window_read(const kv_processor_c* cpu, u64 off, T* v) {
  const u64 po = off + cpu->stack_page_bias;
  if (KV_UNLIKELY(po >= cpu->stack_window_size)) return false;
  std::memcpy(v, cpu->stack_host_page + po, sizeof(T));
  return true;
}

template <typename T>
KV_FAST_PATH bool stack_window_write(const kv_processor_c* cpu, u64 off, T v) {
  const u64 po = off + cpu->stack_page_bias;
  if (KV_UNLIKELY(po >= cpu->stack_window_size)) return false;
  if (KV_UNLIKELY(cpu->stack_page_code)) note_code_store(cpu->stack_page_paddr, u32(po), sizeof(T));
  std::memcpy(cpu->stack_host_page + po, &v, sizeof(T));
  return true;
}

// The stack window's store without a call: a chunk that holds translated code misses.
template <typename T>
KV_FAST_PATH bool stack_window_try_write(const kv_processor_c* cpu, u64 off, T v) {
  constexpr unsigned N = sizeof(T);
  const u64 po = off + cpu->stack_page_bias;
  if (KV_UNLIKELY(po >= cpu->stack_window_size)) return false;
  const u32 p = u32(po);
  if (KV_UNLIKELY(cpu->stack_page_code) && store_touches_code(cpu->stack_page_paddr, p, N)) return false;
  std::memcpy(cpu->stack_host_page + po, &v, N);
  return true;
}

// The data windows: pages that SS accesses outside the stack window reached (data that
// a frame pointer or EBP points to). They are valid only while the stack window is set:
// every event that could make one wrong empties that window, and the next prefetch
// empties them too.
template <typename T>
KV_FAST_PATH bool data_window_read(const kv_processor_c* cpu, u64 off, T* v) {
  static_assert(sizeof(T) <= 4, "a data window leaves out only its page's top 3 bytes");
  if (!cpu->stack_window_size) return false;
  for (const auto& w : cpu->data_window) {
    const u64 po = off + w.bias;
    if (po < w.size) {
      std::memcpy(v, w.host_page + po, sizeof(T));
      return true;
    }
  }
  return false;
}

template <typename T>
KV_FAST_PATH bool data_window_try_write(const kv_processor_c* cpu, u64 off, T v) {
  constexpr unsigned N = sizeof(T);
  static_assert(N <= 4, "a data window leaves out only its page's top 3 bytes");
  if (!cpu->stack_window_size) return false;
  for (const auto& w : cpu->data_window) {
    const u64 po = off + w.bias;
    if (po < w.size) {
      if (KV_UNLIKELY(w.code) && store_touches_code(w.paddr, u32(po), N)) return false;
      std::memcpy(w.host_page + po, &v, N);
      return true;
    }
  }
  return false;
}

// A push and a pop without a call; false leaves the stack pointer as it was.
KV_FAST_PATH bool try_push_32(kv_processor_c* cpu, u32 v) {
  const u64 off = cpu->stack_offset(-4);
  if (!stack_window_try_write<u32>(cpu, off, v)) return false;
  cpu->set_stack_pointer(off);
  return true;
}

KV_FAST_PATH bool try_pop_32(kv_processor_c* cpu, u32* v) {
  if (!stack_window_read<u32>(cpu, cpu->stack_offset(0), v)) return false;
  cpu->set_stack_pointer(cpu->stack_offset(4));
  return true;
}

}  // namespace kv_access

#define KV_STACK_ACCESS(T, NAME)                                                            \
  inline T kv_processor_c::stack_read_##NAME(u64 off) {                                     \
    T v;                                                                                    \
    if (kv_access::stack_window_read<T>(this, off, &v)) return v;                           \
    return stack_read_##NAME##_slow(off);                                                   \
  }                                                                                         \
  inline void kv_processor_c::stack_write_##NAME(u64 off, T v) {                            \
    if (!kv_access::stack_window_write<T>(this, off, v)) stack_write_##NAME##_slow(off, v); \
  }
KV_STACK_ACCESS(u16, word)
KV_STACK_ACCESS(u32, dword)
KV_STACK_ACCESS(u64, qword)
#undef KV_STACK_ACCESS

// Pushes and pops on the current stack by SS.B; a push writes before the stack pointer
// moves, so a faulting push leaves it unchanged.
inline void kv_processor_c::push_16(u16 v) {
  const u64 off = stack_offset(-2);
  stack_write_word(off, v);
  set_stack_pointer(off);
}

inline void kv_processor_c::push_32(u32 v) {
  const u64 off = stack_offset(-4);
  stack_write_dword(off, v);
  set_stack_pointer(off);
}

inline u16 kv_processor_c::pop_16() {
  const u16 v = stack_read_word(stack_offset(0));
  set_stack_pointer(stack_offset(2));
  return v;
}

inline u32 kv_processor_c::pop_32() {
  const u32 v = stack_read_dword(stack_offset(0));
  set_stack_pointer(stack_offset(4));
  return v;
}

// The memory operand of a handler at the record's segment and an effective address, by
// the family of the current mode; kind KV_READ or KV_RW (a read for a later write-back).
template <typename T, unsigned kKind>
inline T kv_mem_load(kv_processor_c* cpu, unsigned seg, kv_address_t ea) {
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) return kv_access::read<T, kKind>(cpu, seg, u64(ea));
#endif
  return kv_access::read<T, kKind>(cpu, seg, u32(ea));
}

template <typename T>
inline T kv_mem_read(kv_processor_c* cpu, unsigned seg, kv_address_t ea) {
  return kv_mem_load<T, KV_READ>(cpu, seg, ea);
}

template <typename T>
inline T kv_mem_read_rmw(kv_processor_c* cpu, unsigned seg, kv_address_t ea) {
  return kv_mem_load<T, KV_RW>(cpu, seg, ea);
}

// The call-free forms of kv_mem_read and kv_mem_write.
template <typename T>
KV_FAST_PATH bool kv_mem_try_read(const kv_processor_c* cpu, unsigned seg, kv_address_t ea, T* v) {
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) return kv_access::try_read<T>(cpu, seg, u64(ea), v);
#endif
  return kv_access::try_read<T>(cpu, seg, u32(ea), v);
}

template <typename T>
KV_FAST_PATH bool kv_mem_try_write(const kv_processor_c* cpu, unsigned seg, kv_address_t ea, T v) {
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) return kv_access::try_write<T>(cpu, seg, u64(ea), v);
#endif
  return kv_access::try_write<T>(cpu, seg, u32(ea), v);
}

template <typename T>
KV_FAST_PATH u8* kv_mem_try_store_ptr(const kv_processor_c* cpu, unsigned seg, kv_address_t ea) {
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) return kv_access::try_store_ptr<sizeof(T)>(cpu, seg, u64(ea));
#endif
  return kv_access::try_store_ptr<sizeof(T)>(cpu, seg, u32(ea));
}

template <typename T>
inline void kv_mem_write(kv_processor_c* cpu, unsigned seg, kv_address_t ea, T v) {
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) return kv_access::write<T>(cpu, seg, u64(ea), v);
#endif
  kv_access::write<T>(cpu, seg, u32(ea), v);
}

// A general register at an operand width (8: the byte-register rule).
template <unsigned W>
inline u32 kv_reg_read(const kv_processor_c* cpu, unsigned r, const kv_decoded_insn_t* i) {
  if constexpr (W == 8)
    return cpu->get_reg8(r, i);
  else if constexpr (W == 16)
    return cpu->get_reg16(r);
  else
    return cpu->get_reg32(r);
}

template <unsigned W>
inline void kv_reg_write(kv_processor_c* cpu, unsigned r, u32 v, const kv_decoded_insn_t* i) {
  if constexpr (W == 8)
    cpu->set_reg8(r, u8(v), i);
  else if constexpr (W == 16)
    cpu->set_reg16(r, u16(v));
  else
    cpu->set_reg32(r, v);
}

template <unsigned W>
struct kv_width_type;
template <>
struct kv_width_type<8> {
  typedef u8 type;
};
template <>
struct kv_width_type<16> {
  typedef u16 type;
};
template <>
struct kv_width_type<32> {
  typedef u32 type;
};
