// Stand-in for the linear-memory access paths until they land: reads through the segment
// base with no limit or rights checks and no paging, byte-exact across page ends. Only
// the shared loaders call these; the real access paths (with the TLB fast path, segment
// checks and faults) replace this file.
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/cpu_services.h"

// The read is cut at each 4 KB boundary, so that no call to readPhysicalPage crosses a page. Four
// bytes at 0x1FFE become two at 0x1FFE and two at 0x2000. The linear address, masked to the
// physical width, serves as the physical address. A len of 0 reads nothing.
static void read_linear(kv_processor_c* cpu, unsigned seg, u64 offset, unsigned len, void* data, bool wrap32) {
  u64 laddr = cpu->sregs[seg].cache.u.segment.base + offset;
  if (wrap32) laddr = u32(laddr);
  u8* out = static_cast<u8*>(data);
  while (len) {
    unsigned in_page = 0x1000 - unsigned(laddr & 0xFFF);
    unsigned n = len < in_page ? len : in_page;
    readPhysicalPage(cpu, laddr & physical_address_mask(), n, out);
    out += n;
    len -= n;
    laddr += n;
    // The wrap is repeated after each piece, so a 32-bit read that starts at 0xFFFFFFFE goes on at
    // address 0 and not at 4 GB.
    if (wrap32) laddr = u32(laddr);
  }
}

// v needs no initial value, since read_linear fills all of its sizeof(T) bytes before returning.
template <typename T>
static T read_value(kv_processor_c* cpu, unsigned seg, u64 offset, bool wrap32) {
  T v;
  read_linear(cpu, seg, offset, sizeof(T), &v, wrap32);
  return v;
}

// The _32 readers pass wrap32 as true, which keeps base plus offset within 4 GB.
u8 kv_processor_c::read_virtual_byte_32(unsigned seg, u32 off) { return read_value<u8>(this, seg, off, true); }
u16 kv_processor_c::read_virtual_word_32(unsigned seg, u32 off) { return read_value<u16>(this, seg, off, true); }
u32 kv_processor_c::read_virtual_dword_32(unsigned seg, u32 off) { return read_value<u32>(this, seg, off, true); }
u64 kv_processor_c::read_virtual_qword_32(unsigned seg, u32 off) { return read_value<u64>(this, seg, off, true); }
void kv_processor_c::read_virtual_xmmword_32(unsigned seg, u32 off, void* data) {
  read_linear(this, seg, off, 16, data, true);
}
void kv_processor_c::read_virtual_xmmword_aligned_32(unsigned seg, u32 off, void* data) {
  if (off & 15) exception(13, 0);
  read_linear(this, seg, off, 16, data, true);
}
#if KV_SUPPORT_X86_64
// The _64 readers pass false, so the address keeps its upper half until the physical mask is
// applied.
u8 kv_processor_c::read_virtual_byte_64(unsigned seg, u64 off) { return read_value<u8>(this, seg, off, false); }
u16 kv_processor_c::read_virtual_word_64(unsigned seg, u64 off) { return read_value<u16>(this, seg, off, false); }
u32 kv_processor_c::read_virtual_dword_64(unsigned seg, u64 off) { return read_value<u32>(this, seg, off, false); }
u64 kv_processor_c::read_virtual_qword_64(unsigned seg, u64 off) { return read_value<u64>(this, seg, off, false); }
void kv_processor_c::read_virtual_xmmword_64(unsigned seg, u64 off, void* data) {
  read_linear(this, seg, off, 16, data, false);
}
void kv_processor_c::read_virtual_xmmword_aligned_64(unsigned seg, u64 off, void* data) {
  if (off & 15) exception(13, 0);
  read_linear(this, seg, off, 16, data, false);
}
void kv_processor_c::read_virtual_ymmword_64(unsigned seg, u64 off, void* data) {
  read_linear(this, seg, off, 32, data, false);
}
// Although it is built only with 64-bit support, this is a _32 reader and wraps at 4 GB like the
// others.
void kv_processor_c::read_virtual_ymmword_32(unsigned seg, u32 off, void* data) {
  read_linear(this, seg, off, 32, data, true);
}
#endif
