// The debugger's memory commands and reads: the linear and physical reads that every
// command uses, the ':' operator, 'x' and 'xp', 'writemem', 'setpmem', 'crc',
// 'print-string', 'page' and 'info tab'. Guest memory is read and written only through
// the CPU's side-effect-free translation and guest memory's debugger paths, so that
// looking at the machine changes nothing in it.
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "debugger/dbg_commands.h"
#include "debugger/dbg_inspect.h"
#include "framework/debug_hooks.h"
#include "memory/guest_memory.h"

#if KV_DEBUGGER

namespace {

// The examine settings that a format given once keeps for the next 'x' or 'xp'.
char examine_display = 'x';
// Starts as four-byte units. Later formats that name a unit replace it, and it can only ever hold
// 'b', 'h' or 'w', because kv_dbg_examine refuses 'g' before it stores anything.
char examine_unit = 'w';
// Where an 'x' or 'xp' without an address goes on: the address after the last item shown. Both
// commands share it, although one takes it as linear and the other as physical.
u64 examine_next = 0;

// Reads `len` bytes at a linear address page by page; answers the bytes read before the
// first failure, and with `verbose` says what failed.
unsigned read_linear(kv_processor_c* c, u64 laddr, unsigned len, u8* buf, bool verbose) {
  unsigned done = 0;
  while (done < len) {
    // A piece never crosses a page, since neighbouring linear pages may map to unrelated physical
    // ones. Four bytes at 0x1FFE become two at 0x1FFE and two at 0x2000, each with its own
    // translation.
    unsigned n = 0x1000 - unsigned(laddr & 0xFFF);
    if (n > len - done) n = len - done;
    u64 phy;
    if (!c->translate_for_debugger(laddr, &phy, false)) {
      if (verbose)
        kv_dbg_print_text("kv_dbg_read_linear: physical address not available for linear 0x%016" FMT_X64 "\n",
                          laddr);
      break;
    }
    // A piece that fails here is not counted in `done`, so only whole pieces before it are
    // reported as read.
    if (!guest_memory.debugReadPhysical(c, phy, n, buf + done)) {
      if (verbose)
        kv_dbg_print_text("kv_dbg_read_linear: physical memory read error (phy=0x%012" FMT_X64
                          ", lin=0x%016" FMT_X64 ")\n",
                          phy, laddr);
      break;
    }
    laddr += n;
    done += n;
  }
  return done;
}

bool printable(u8 b) { return b >= 0x20 && b < 0x7F; }

// The binary digits of the low `bits` bits of a value.
const char* binary(u32 value, unsigned bits) {
  // The buffer is shared by all calls, so a result must be printed before the next call. It holds
  // at most 32 digits and the terminator; value 5 with 8 bits gives "00000101".
  static char text[33];
  for (unsigned k = 0; k < bits; k++) text[k] = ((value >> (bits - 1 - k)) & 1) ? '1' : '0';
  text[bits] = 0;
  return text;
}

// One examined item of `size` bytes in the normal layout.
void print_item(char display, unsigned size, u32 v, const u8* bytes) {
  // Sign-extends from the item's own size, so that a byte 0xFF shows as -1 with 'd' while 'u'
  // still shows 255.
  const s32 sv = size == 1 ? s32(s8(v)) : size == 2 ? s32(s16(v)) : s32(v);
  switch (display) {
    case 'd': kv_dbg_print_text("\t%d", sv); break;
    case 'u': kv_dbg_print_text("\t%u", v); break;
    case 'o': kv_dbg_print_text("\t%o", v); break;
    case 't': kv_dbg_print_text("\t%s", binary(v, size * 8)); break;
    case 'c':
      // Goes from the highest address down, so the characters stand in the order of the value's
      // digits: memory 44 43 42 41 is the dword 0x41424344 and prints A B C D.
      for (unsigned k = size; k-- > 0;) {
        const u8 b = bytes[k];
        // All three forms are five characters wide, which keeps the columns aligned.
        if (b <= 9)
          kv_dbg_print_text(" \\%d  ", b);
        else if (printable(b))
          kv_dbg_print_text("  %c  ", b);
        else
          kv_dbg_print_text(" \\x%02X", b);
      }
      break;
    default: kv_dbg_print_text(size == 1 ? "\t0x%02x" : size == 2 ? "\t0x%04x" : "\t0x%08x", v); break;
  }
}

// One examined item in the memory-dump layout.
void print_dump_item(char display, unsigned size, u32 v) {
  const s32 sv = size == 1 ? s32(s8(v)) : size == 2 ? s32(s16(v)) : s32(v);
  if (display == 'c') {
    kv_dbg_print_text("%c", printable(u8(v)) ? int(v) : '.');
    return;
  }
  if (display == 't') {
    kv_dbg_print_text("%s ", binary(v, size * 8));
    return;
  }
  struct formats_t {
    const char *d, *u, *o, *x;
  };
  // The widths fit the largest unsigned value of each size: 255 or octal 377 for a byte, 65535 or
  // octal 177777 for a word.
  static const formats_t byte_f = {"%03d ", "%03u ", "%03o ", "%02X "};
  static const formats_t word_f = {"%05d ", "%05u ", "%06o ", "%04X "};
  static const formats_t dword_f = {"%10d ", "%10u ", "%12o ", "%08X "};
  const formats_t& f = size == 1 ? byte_f : size == 2 ? word_f : dword_f;
  switch (display) {
    case 'd': kv_dbg_print_text(f.d, sv); break;
    case 'u': kv_dbg_print_text(f.u, v); break;
    case 'o': kv_dbg_print_text(f.o, v); break;
    default: kv_dbg_print_text(f.x, v); break;
  }
}

}  // namespace

// ---- the reads

unsigned kv_dbg_read_linear_quiet(kv_processor_c* cpu, u64 laddr, unsigned len, u8* buf) {
  // May return less than `len`; the caller has to compare. Unlike the verbose read below, it does
  // not check `cpu` for null.
  return read_linear(cpu, laddr, len, buf, false);
}

// A partial read counts as a failure, though the start of `buf` may already be filled.
bool kv_dbg_read_linear(kv_processor_c* cpu, u64 laddr, unsigned len, u8* buf) {
  return cpu && read_linear(cpu, laddr, len, buf, true) == len;
}

bool kv_dbg_read_linear_dword(kv_processor_c* cpu, u64 laddr, u32* out) {
  u8 b[4];
  // On failure `*out` keeps its old value.
  if (!kv_dbg_read_linear(cpu, laddr, 4, b)) return false;
  *out = u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
  return true;
}

bool kv_dbg_read_linear_byte(kv_processor_c* cpu, u64 laddr, u8* out) {
  return kv_dbg_read_linear(cpu, laddr, 1, out);
}

// The expressions' reads ('*' and '@') are quiet: a failed one is the value 0.
bool kv_dbg_read_linear(u64 laddr, unsigned len, u8* buf) {
  kv_processor_c* c = kv_dbg_cpu();
  return c && read_linear(c, laddr, len, buf, false) == len;
}

bool kv_dbg_read_physical(u64 paddr, unsigned len, u8* buf) {
  kv_processor_c* c = kv_dbg_cpu();
  return c && guest_memory.debugReadPhysical(c, paddr, len, buf);
}

u64 kv_dbg_seg_offset_to_linear(u16 selector, u64 offset) {
  kv_processor_c* c = kv_dbg_cpu();
  // Real and virtual-8086 mode, and also the case without a CPU, need no descriptor: 0x1234:0x0010
  // gives 0x12340 + 0x10 = 0x12350. The sum is not wrapped.
  if (!c || c->cpu_mode == KV_MODE_IA32_REAL || c->cpu_mode == KV_MODE_IA32_V8086)
    return u64(selector) * 16 + offset;
  // Selectors 0 to 3 differ only in their privilege bits and all name the null descriptor.
  if (selector < 4) {
    kv_dbg_print_text("kv_dbg_read_pmode_descriptor: Dereferencing a NULL selector!\n");
    return 0;
  }
  seg_descriptor_t d;
  if (!kv_dbg_read_pmode_descriptor(selector, &d)) return 0;
  const u32 limit = d.u.segment.limit_scaled;
  u64 low = 0, high = limit;
  // An expand-down data segment holds the offsets above its limit.
  if ((d.type & 0xC) == 0x4) {
    low = limit;
    high = d.u.segment.d_b ? 0xFFFFFFFFu : 0xFFFFu;
  }
  // This only warns; the linear address is still computed and returned.
  if (offset < low || offset > high)
    kv_dbg_print_text("WARNING: Offset %08X is out of selector %04x limit (%08x...%08x)!\n", unsigned(offset),
                      selector, unsigned(low), unsigned(high));
  return d.u.segment.base + offset;
}

// ---- 'x' and 'xp'

void kv_dbg_examine(const char* command, const char* format, bool has_addr, u64 addr) {
  kv_processor_c* c = kv_dbg_cpu();
  const bool linear = strcmp(command, "xp") != 0;
  kv_dbg_print_text("[kelvo]:\n");
  if (!has_addr) addr = examine_next;

  u64 repeat = 1;
  char display = examine_display, unit = examine_unit;
  bool dump = false;
  if (format) {
    // The leading slash is optional. "/16xbm" means 16 items, hexadecimal, bytes, in the dump
    // layout.
    const char* p = format[0] == '/' ? format + 1 : format;
    if (*p >= '0' && *p <= '9') {
      repeat = 0;
      // The count stops growing once it exceeds 32 bits, so a long row of digits cannot overflow
      // the 64-bit value and wrap round to a small or zero count.
      for (; *p >= '0' && *p <= '9'; p++)
        repeat = repeat > 0xFFFFFFFFu ? repeat : repeat * 10 + unsigned(*p - '0');
      if (repeat == 0) {
        kv_dbg_print_text("dbg_examine: repeat count given but is zero.\n");
        return;
      }
    }
    // Letters may come in any order; of two displays or two units the later one wins, and unknown
    // letters are skipped.
    for (; *p; p++) {
      if (strchr("xduotcsi", *p))
        display = *p;
      else if (strchr("bhwg", *p))
        unit = *p;
      else if (*p == 'm')
        dump = true;
    }
    if (display == 's' || display == 'i') {
      kv_dbg_print_text("error: dbg_examine: 'i' and 's' formats not supported.\n");
      return;
    }
    if (unit == 'g') {
      kv_dbg_print_text("error: dbg_examine: 'g' (8-byte) unit size not supported.\n");
      return;
    }
    // Stored only after the checks above, so a refused format leaves the settings alone. The
    // repeat count and 'm' are not kept.
    examine_display = display;
    examine_unit = unit;
  }
  if (!c) return;

  unsigned size = unit == 'b' ? 1 : unit == 'h' ? 2 : 4;
  // A dump line holds 16 bytes whatever the unit. The normal layout shows 16 bytes too, except for
  // single bytes, which go eight to a line.
  unsigned per_line = dump ? (size == 1 ? 16 : size == 2 ? 8 : 4) : (size == 4 ? 4 : 8);
  if (dump && display == 'c') {
    // Characters are dumped byte by byte whatever the unit; the remembered unit is not changed by
    // this.
    size = 1;
    per_line = 64;
  } else if (dump && display == 't') {
    per_line /= 4;
  }

  const u64 start = addr;
  for (u64 n = 0; n < repeat; n++) {
    const unsigned column = unsigned(n % per_line);
    if (column == 0) {
      if (n) kv_dbg_print_text("\n");
      if (dump)
        kv_dbg_print_text("0x%016" FMT_X64 ":", addr);
      else
        kv_dbg_print_text("0x%016" FMT_X64 " <bogus+%8u>:", addr, unsigned(addr - start));
    }
    if (dump && display != 'c' && column == per_line / 2) kv_dbg_print_text(" ");
    // Zeroed so that the bytes beyond `size` add nothing to the value assembled below.
    u8 bytes[4] = {};
    if (linear) {
      // The read has already printed its message.
      if (!kv_dbg_read_linear(c, addr, size, bytes)) return;
    } else {
      // What guest memory delivers is shown, 0xFF beyond its end.
      guest_memory.debugReadPhysical(c, addr, size, bytes);
    }
    const u32 v = u32(bytes[0]) | u32(bytes[1]) << 8 | u32(bytes[2]) << 16 | u32(bytes[3]) << 24;
    if (dump)
      print_dump_item(display, size, v);
    else
      print_item(display, size, v, bytes);
    addr += size;
    // Updated after each item, so when a linear read fails midway the next 'x' without an address
    // starts at the item that failed.
    examine_next = addr;
  }
  kv_dbg_print_text("\n");
}

// ---- writing memory out and in

void kv_dbg_writemem(const char* path, u64 laddr, u64 len) {
  kv_processor_c* c = kv_dbg_cpu();
  // The length and the CPU are checked before the file is opened, because opening with "wb"
  // empties an existing file.
  if (len == 0) {
    kv_dbg_print_text("writemem: required length in bytes\n");
    return;
  }
  if (!c) return;
  FILE* f = fopen(path, "wb");
  if (!f) {
    kv_dbg_print_text("Can not open file '%s' for writemem log!\n", path);
    return;
  }
  u8 chunk[4096];
  while (len) {
    // A length of 10000 is written as 4096, 4096 and 1808 bytes. If a chunk cannot be read whole,
    // none of it is written, but the earlier chunks stay in the file.
    const unsigned n = len > sizeof(chunk) ? unsigned(sizeof(chunk)) : unsigned(len);
    if (!kv_dbg_read_linear(c, laddr, n, chunk)) break;
    if (fwrite(chunk, 1, n, f) != n) {
      kv_dbg_print_text("Write error to file '%s'\n", path);
      break;
    }
    laddr += n;
    len -= n;
  }
  fclose(f);
}

void kv_dbg_setpmem(u64 paddr, u64 size, u64 value) {
  if (size != 1 && size != 2 && size != 4) {
    kv_dbg_print_text("Error: setpmem: bad length value = %u\n", unsigned(size));
    return;
  }
  // Lowest byte first, as the guest stores it: 0x12345678 becomes 78 56 34 12. With a smaller size
  // the upper bytes of the value are ignored.
  const u8 bytes[4] = {u8(value), u8(value >> 8), u8(value >> 16), u8(value >> 24)};
  // The write takes the same bounds as the read: a range that reads is the only one
  // written, all of it or nothing.
  kv_processor_c* c = kv_dbg_cpu();
  u8 probe[4];
  if (!c || !guest_memory.debugReadPhysical(c, paddr, unsigned(size), probe) ||
      !guest_memory.debugWritePhysical(paddr, unsigned(size), bytes)) {
    kv_dbg_print_text("Error: setpmem: could not set memory, out of physical bounds?\n");
    return;
  }
}

void kv_dbg_crc(u64 first, u64 last) {
  // Equal bounds are refused as well as reversed ones.
  if (!(first < last)) {
    kv_dbg_print_text("Error: crc32: invalid range\n");
    return;
  }
  u32 crc;
  if (!guest_memory.debugCrcPhysical(first, last, &crc)) {
    kv_dbg_print_text("Error: could not crc32 memory\n");
    return;
  }
  kv_dbg_print_text("0x%lx\n", static_cast<unsigned long>(crc));
}

void kv_dbg_print_string(u64 laddr) {
  kv_processor_c* c = kv_dbg_cpu();
  kv_dbg_print_text("0x%08x: ", unsigned(laddr));
  // Ends at a zero byte or at the first unreadable one, whose error message then appears within
  // the output line. There is no length limit.
  for (u8 b; c && kv_dbg_read_linear_byte(c, laddr, &b) && b; laddr++) {
    if (printable(b))
      kv_dbg_print_text("%c", b);
    else
      kv_dbg_print_text("\\%d", b);
  }
  kv_dbg_print_text("\n");
}

// ---- translations

void kv_dbg_page(u64 laddr) {
  kv_processor_c* c = kv_dbg_cpu();
  if (!c) return;
  laddr &= ~u64(0xFFF);
  u64 phy;
  if (c->translate_for_debugger(laddr, &phy, true))
    kv_dbg_print_text("linear page 0x%016" FMT_X64 " maps to physical page 0x%012" FMT_X64 "\n", laddr, phy);
  else
    kv_dbg_print_text("physical address not available for linear 0x%016" FMT_X64 "\n", laddr);
}

void kv_dbg_info_tab() {
  kv_processor_c* c = kv_dbg_cpu();
  if (!c) return;
  if (!(c->CR0 & KV_CR0_PG)) {
    fputs("paging off\n", stdout);
    return;
  }
  fprintf(stdout, "cr3: 0x%012" FMT_X64 "\n", c->CR3);
  fflush(stdout);
  // Runs of pages that map to consecutive physical pages, over the 4 GB linear space.
  bool in_run = false;
  u64 run_lin = 0, run_phy = 0, last_phy = 0;
  // `end_lin` is the first address after the run. If 0x1000 and 0x2000 map to 0x5000 and 0x6000
  // and 0x3000 is unmapped, end_run(0x3000) prints linear 0x1000-0x2fff and physical
  // 0x5000-0x6fff.
  auto end_run = [&](u64 end_lin) {
    kv_dbg_print_text("0x%08x-0x%08x -> 0x%012" FMT_X64 "-0x%012" FMT_X64 "\n", unsigned(run_lin),
                      unsigned(end_lin - 1), run_phy, last_phy + 0xFFF);
    in_run = false;
  };
  // The counter must be 64 bits wide: a 32-bit one would wrap to 0 after the last page and the
  // loop would not end.
  for (u64 lin = 0; lin < (u64(1) << 32); lin += 0x1000) {
    u64 phy;
    const bool mapped = c->translate_for_debugger(lin, &phy, false);
    // The old run is closed before the new one overwrites its start; a mapped page that breaks the
    // sequence then opens its own run below.
    if (in_run && (!mapped || phy != last_phy + 0x1000)) end_run(lin);
    if (!mapped) continue;
    if (!in_run) {
      in_run = true;
      run_lin = lin;
      run_phy = phy;
    }
    last_phy = phy;
  }
  // A run that reaches the top of the 4 GB has no later page to close it.
  if (in_run) end_run(u64(1) << 32);
}

#endif  // KV_DEBUGGER
