// The debugger's descriptor-table and device commands: descriptors read from the GDT or
// LDT and printed as text, 'info idt', 'info ivt', 'info gdt', 'info ldt', 'info tss' and
// 'info device'.
#include <cstring>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/debug_access.h"
#include "debugger/dbg_commands.h"
#include "debugger/dbg_inspect.h"
#include "devices/bus/device_model.h"
#include "framework/debug_hooks.h"
#include "framework/logio.h"

#if KV_DEBUGGER

namespace {

const char* const kSystemNames[16] = {"???",
                                      "16-Bit TSS (available)",
                                      "LDT",
                                      "16-Bit TSS (Busy)",
                                      "16-Bit Call Gate",
                                      "Task Gate",
                                      "16-Bit Interrupt Gate",
                                      "16-Bit Trap Gate",
                                      "???",
                                      "32-Bit TSS (Available)",
                                      "???",
                                      "32-Bit TSS (Busy)",
                                      "32-Bit Call Gate",
                                      "???",
                                      "32-Bit Interrupt Gate",
                                      "32-Bit Trap Gate"};

const char* long_mode_name(unsigned type) {
  switch (type) {
    case 2: return "LDT";
    case 9: return "64-Bit TSS (Available)";
    case 11: return "64-Bit TSS (Busy)";
    case 12: return "64-Bit Call Gate";
    case 14: return "64-Bit Interrupt Gate";
    case 15: return "64-Bit Trap Gate";
    default: return "???";
  }
}

// The real-mode vectors that have a name (the others print none).
const char* vector_name(unsigned n) {
  static const char* const low[0x20] = {"DIVIDE ERROR",
                                        "SINGLE STEP",
                                        "NON-MASKABLE INTERRUPT",
                                        "BREAKPOINT",
                                        "INT0 DETECTED OVERFLOW",
                                        "BOUND RANGE EXCEED",
                                        "INVALID OPCODE",
                                        "PROCESSOR EXTENSION NOT AVAILABLE",
                                        "IRQ0 - SYSTEM TIMER",
                                        "IRQ1 - KEYBOARD DATA READY",
                                        "IRQ2 - LPT2",
                                        "IRQ3 - COM2",
                                        "IRQ4 - COM1",
                                        "IRQ5 - FIXED DISK",
                                        "IRQ6 - DISKETTE CONTROLLER",
                                        "IRQ7 - PARALLEL PRINTER",
                                        "VIDEO",
                                        "GET EQUIPMENT LIST",
                                        "GET MEMORY SIZE",
                                        "DISK",
                                        "SERIAL",
                                        "SYSTEM",
                                        "KEYBOARD",
                                        "PRINTER",
                                        "CASETTE BASIC",
                                        "BOOTSTRAP LOADER",
                                        "TIME",
                                        "KEYBOARD - CONTROL-BREAK HANDLER",
                                        "TIME - SYSTEM TIMER TICK",
                                        "SYSTEM DATA - VIDEO PARAMETER TABLES",
                                        "SYSTEM DATA - DISKETTE PARAMETERS",
                                        "SYSTEM DATA - 8x8 GRAPHICS FONT"};
  static const char* const high[8] = {"IRQ8 - CMOS REAL-TIME CLOCK",
                                      "IRQ9 - REDIRECTED TO INT 0A BY BIOS",
                                      "IRQ10 - RESERVED",
                                      "IRQ11 - RESERVED",
                                      "IRQ12 - POINTING DEVICE",
                                      "IRQ13 - MATH COPROCESSOR EXCEPTION",
                                      "IRQ14 - HARD DISK CONTROLLER OPERATION COMPLETE",
                                      "IRQ15 - SECONDARY IDE CONTROLLER OPERATION COMPLETE"};
  if (n < 0x20) return low[n];
  if (n >= 0x70 && n < 0x78) return high[n - 0x70];
  return "";
}

u32 dword_at(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
u16 word_at(const u8* p) { return u16(p[0] | p[1] << 8); }

// One table command's layout: its name in the messages, its heading, the register that
// locates it and the highest entry number the command takes.
struct table_t {
  const char* name;  // "IDT", "GDT", "LDT", "IVT"
  const char* cmd;   // "idt", ...
  const char* title;
  const char* reg;
  u64 most;
};

// The entries [first, last] to list: both absent lists all of them (and says so, for
// the hint line); one number lists that entry; two list the range in either order.
bool entry_range(const table_t& t, u64 a, u64 b, u64 all_last, u64* first, u64* last, bool* whole) {
  const u64 absent = ~u64(0);
  *whole = a == absent && b == absent;
  if ((a != absent && a > t.most) || (b != absent && b > t.most)) {
    kv_dbg_print_text("%s entry should be [0-%u], 'info %s' command malformed\n", t.name, unsigned(t.most),
                      t.cmd);
    return false;
  }
  if (*whole) {
    *first = 0;
    *last = all_last;
  } else if (b == absent) {
    *first = *last = a;
  } else {
    *first = a < b ? a : b;
    *last = a < b ? b : a;
  }
  return true;
}

void print_hint(const table_t& t) {
  kv_dbg_print_text(
      "You can list individual entries with 'info %s [NUM]' or groups with 'info %s [NUM] [NUM]'\n", t.cmd,
      t.cmd);
}

// A descriptor table of 8-byte entries (the legacy IDT, the GDT, the LDT) or of 16-byte
// ones (the long-mode IDT), up to its limit.
void list_descriptor_table(kv_processor_c* c, const table_t& t, u64 base, u32 limit, unsigned size, u64 a,
                           u64 b) {
  u64 first, last;
  bool whole;
  if (!entry_range(t, a, b, limit / size, &first, &last, &whole)) return;
  kv_dbg_print_text("%s (base=0x%016" FMT_X64 ", limit=%u):\n", t.title, base, limit);
  for (u64 n = first; n <= last && size * n + size - 1 <= limit; n++) {
    u8 d[16];
    if (!kv_dbg_read_linear(c, base + size * n, size, d)) {
      kv_dbg_print_text("error: %s+%u*%u points to invalid linear address 0x%016" FMT_X64 "\n", t.reg, size,
                        unsigned(n), base);
      continue;
    }
    kv_dbg_print_text("%s[0x%02x]=", t.name, unsigned(n));
    if (size == 16)
      kv_dbg_print_descriptor64(dword_at(d), dword_at(d + 4), dword_at(d + 8), dword_at(d + 12));
    else
      kv_dbg_decode_descriptor(dword_at(d), dword_at(d + 4));
  }
  if (whole) print_hint(t);
}

}  // namespace

// ---- descriptors

bool kv_dbg_read_pmode_descriptor(u16 selector, seg_descriptor_t* out) {
  kv_processor_c* c = kv_dbg_cpu();
  if (!c) return false;
  seg_selector_t sel;
  kv_processor_c::split_selector(selector, &sel);
  const bool ldt = sel.ti != 0;
  const u64 base = ldt ? c->LDTR.cache.u.segment.base : c->GDTR.base;
  const u32 limit = ldt ? c->LDTR.cache.u.segment.limit_scaled : c->GDTR.limit;
  if (u32(sel.index) * 8 + 7 > limit) {
    kv_dbg_print_text("kv_dbg_read_pmode_descriptor: selector (0x%04x) > %s size limit\n",
                      unsigned(sel.index) * 8, ldt ? "LDT" : "GDT");
    return false;
  }
  u32 lo, hi;
  if (!kv_dbg_read_linear_dword(c, base + sel.index * 8, &lo) ||
      !kv_dbg_read_linear_dword(c, base + sel.index * 8 + 4, &hi)) {
    kv_dbg_print_text("kv_dbg_read_pmode_descriptor: cannot read selector 0x%04x (index=0x%04x)\n", selector,
                      unsigned(sel.index));
    return false;
  }
  kv_processor_c::decode_descriptor(lo, hi, out);
  if (!out->segment) {
    kv_dbg_print_text(
        "kv_dbg_read_pmode_descriptor: selector 0x%04x points to a system descriptor and is not supported!\n",
        selector);
    return false;
  }
  if (!out->p) {
    kv_dbg_print_text("kv_dbg_read_pmode_descriptor: descriptor 0x%04x not present!\n", selector);
    return false;
  }
  return true;
}

void kv_dbg_decode_descriptor(u32 lo, u32 hi) {
  const u32 base = (hi & 0xFF000000u) | ((hi & 0xFF) << 16) | (lo >> 16);
  const u32 raw_limit = (hi & 0xF0000) | (lo & 0xFFFF);
  const u32 limit = (hi >> 23) & 1 ? (raw_limit << 12) | 0xFFF : raw_limit;
  const unsigned type = (hi >> 8) & 0xF;
  if ((hi >> 12) & 1) {
    const bool accessed = (hi >> 8) & 1, bit9 = (hi >> 9) & 1, bit10 = (hi >> 10) & 1;
    if (!((hi >> 11) & 1)) {
      kv_dbg_print_text("Data segment, base=0x%08x, limit=0x%08x, %s%s%s\n", base, limit,
                        bit9 ? "Read/Write" : "Read-Only", bit10 ? ", Expand-down" : "",
                        accessed ? ", Accessed" : "");
      return;
    }
    kv_dbg_print_text("Code segment, base=0x%08x, limit=0x%08x, %s, %s%s", base, limit,
                      bit9 ? "Execute/Read" : "Execute-Only", bit10 ? "Conforming" : "Non-Conforming",
                      accessed ? ", Accessed" : "");
    if ((hi >> 21) & 1 && !((hi >> 22) & 1))
      kv_dbg_print_text(", 64-bit\n");
    else
      kv_dbg_print_text(", %d-bit\n", (hi >> 22) & 1 ? 32 : 16);
    return;
  }
  kv_dbg_print_text("%s ", kSystemNames[type]);
  switch (type) {
    case 0:
    case 8:
    case 10:
    case 13: kv_dbg_print_text("descriptor hi=0x%08x, lo=0x%08x", hi, lo); break;
    case 1:
    case 3:
    case 9:
    case 11: kv_dbg_print_text("at 0x%08x, length 0x%05x", base, raw_limit); break;
    case 2: break;
    default:
      kv_dbg_print_text("target=0x%04x:0x%08x, DPL=%u", lo >> 16, (hi & 0xFFFF0000u) | (lo & 0xFFFF),
                        (hi >> 13) & 3);
      break;
  }
  kv_dbg_print_text("\n");
}

void kv_dbg_print_descriptor64(u32 d0, u32 d1, u32 d2, u32 d3) {
  if ((d1 >> 12) & 1) {
    kv_dbg_print_text("kv_dbg_print_descriptor64: only system entries displayed in 64bit mode\n");
    return;
  }
  const unsigned type = (d1 >> 8) & 0xF;
  const char* name = long_mode_name(type);
  kv_dbg_print_text("%s ", name);
  if (!strcmp(name, "???")) {
    kv_dbg_print_text("\ndescriptor dword2 hi=0x%08x, lo=0x%08x", d3, d2);
    kv_dbg_print_text("\n           dword1 hi=0x%08x, lo=0x%08x", d1, d0);
  } else if (type == 12 || type == 14 || type == 15) {
    const u64 offset = u64(d2) << 32 | (d1 & 0xFFFF0000u) | (d0 & 0xFFFF);
    kv_dbg_print_text("target=0x%04x:%016" FMT_X64 ", DPL=%u", d0 >> 16, offset, (d1 >> 13) & 3);
  }
  kv_dbg_print_text("\n");
}

// ---- the tables

void kv_dbg_info_table(kv_dbg_table_t which, u64 a, u64 b) {
  kv_processor_c* c = kv_dbg_cpu();
  if (!c) return;
  switch (which) {
    case KV_DBG_TABLE_IDT: {
      const table_t t = {"IDT", "idt", "Interrupt Descriptor Table", "IDTR", 255};
      list_descriptor_table(c, t, c->IDTR.base, c->IDTR.limit, (c->EFER & KV_EFER_LMA) ? 16 : 8, a, b);
      return;
    }
    case KV_DBG_TABLE_GDT: {
      const table_t t = {"GDT", "gdt", "Global Descriptor Table", "GDTR", 65535};
      list_descriptor_table(c, t, c->GDTR.base, c->GDTR.limit, 8, a, b);
      return;
    }
    case KV_DBG_TABLE_LDT: {
      const table_t t = {"LDT", "ldt", "Local Descriptor Table", "LDTR", 65535};
      list_descriptor_table(c, t, c->LDTR.cache.u.segment.base, c->LDTR.cache.u.segment.limit_scaled, 8, a,
                            b);
      return;
    }
    case KV_DBG_TABLE_IVT: {
      if (c->cpu_mode != KV_MODE_IA32_REAL && c->cpu_mode != KV_MODE_IA32_V8086) {
        kv_dbg_print_text("cpu in protected mode, use info idt\n");
        return;
      }
      const table_t t = {"IVT", "ivt", "", "", 255};
      u64 first, last;
      bool whole;
      if (!entry_range(t, a, b, 255, &first, &last, &whole)) return;
      for (u64 n = first; n <= last; n++) {
        u32 vec;
        if (!kv_dbg_read_linear_dword(c, c->IDTR.base + 4 * n, &vec)) break;
        const u16 off = u16(vec), seg = u16(vec >> 16);
        const u32 lin = u32(seg) * 16 + off;
        u8 first_byte = 0;
        kv_dbg_read_linear_byte(c, lin, &first_byte);
        kv_dbg_print_text("INT# %02x > %04X:%04X (0x%08x) %s%s\n", unsigned(n), seg, off, lin,
                          vector_name(unsigned(n)), first_byte == 0xCF ? " ; dummy iret" : "");
      }
      if (whole) print_hint(t);
      return;
    }
  }
}

void kv_dbg_info_tss() {
  kv_processor_c* c = kv_dbg_cpu();
  if (!c) return;
  kv_dbg_segment_t tr;
  c->debugger_read_tr(&tr);
  const u64 base =
      u64(tr.dword3) << 32 | (tr.des_h & 0xFF000000u) | ((tr.des_h & 0xFF) << 16) | (tr.des_l >> 16);
  kv_dbg_print_text("tr:s=0x%x, base=0x%016" FMT_X64 ", valid=%u\n", tr.sel, base, tr.valid);
  u64 phy;
  if (!c->translate_for_debugger(base, &phy, false)) {
    kv_dbg_print_text("kv_dbg_info_tss_command: failed to get physical address for TSS.BASE !\n");
    return;
  }
  if (c->TR.cache.u.segment.limit_scaled < 103) {
    kv_dbg_print_text("Invalid tss length (limit must be greater then 103)\n");
    return;
  }
  // Read through the translation page by page: a task state may cross a page.
  u8 t[104];
  if (!kv_dbg_read_linear(c, base, sizeof(t), t)) return;
  for (unsigned pl = 0; pl < 3; pl++)
    kv_dbg_print_text("ss:esp(%u): 0x%04x:0x%08x\n", pl, word_at(t + 8 + 8 * pl), dword_at(t + 4 + 8 * pl));
  kv_dbg_print_text("cr3: 0x%08x\n", dword_at(t + 28));
  kv_dbg_print_text("eip: 0x%08x\n", dword_at(t + 32));
  kv_dbg_print_text("eflags: 0x%08x\n", dword_at(t + 36));
  kv_dbg_print_text("cs: 0x%04x ds: 0x%04x ss: 0x%04x\n", word_at(t + 76), word_at(t + 84), word_at(t + 80));
  kv_dbg_print_text("es: 0x%04x fs: 0x%04x gs: 0x%04x\n", word_at(t + 72), word_at(t + 88), word_at(t + 92));
  kv_dbg_print_text("eax: 0x%08x  ebx: 0x%08x  ecx: 0x%08x  edx: 0x%08x\n", dword_at(t + 40),
                    dword_at(t + 52), dword_at(t + 44), dword_at(t + 48));
  kv_dbg_print_text("esi: 0x%08x  edi: 0x%08x  ebp: 0x%08x  esp: 0x%08x\n", dword_at(t + 64),
                    dword_at(t + 68), dword_at(t + 60), dword_at(t + 56));
  kv_dbg_print_text("ldt: 0x%04x\n", word_at(t + 96));
  kv_dbg_print_text("i/o map: 0x%04x\n", word_at(t + 102));
}

// ---- devices

void kv_dbg_info_device(const char* name, const char* options) {
  if (!name) {
    if (!kv_dbg_info_device_name(0)) {
      kv_dbg_print_text("info device list: no device registered\n");
      return;
    }
    kv_dbg_print_text("devices supported by 'info device':\n\n");
    for (unsigned n = 0; const char* d = kv_dbg_info_device_name(n); n++) kv_dbg_print_text("%s\n", d);
    kv_dbg_print_text("\n");
    return;
  }
  kv_device_model_c* device = nullptr;
  if (!kv_dbg_find_info_device(name, &device)) {
    kv_dbg_print_text("info device: '%s' not found\n", name);
    return;
  }
  if (!device) {
    kv_general_log->log_panic("info device: device pointer is NULL");
    return;
  }
  // The options are comma-separated words; blanks inside them do not count.
  enum { KV_MAX_OPTIONS = 16 };
  std::vector<std::string> words;
  if (options) {
    const char* p = options;
    for (;;) {
      const char* end = strchr(p, ',');
      const size_t n = end ? size_t(end - p) : strlen(p);
      std::string w;
      for (size_t k = 0; k < n; k++)
        if (!strchr(" \t\n\r\f\v", p[k])) w += p[k];
      if (words.size() == KV_MAX_OPTIONS) {
        // A user's slip is reported and the extra words dropped; the session goes on.
        kv_dbg_print_text("too many parameters, max is 16\n");
        break;
      }
      words.push_back(w);
      if (!end) break;
      p = end + 1;
    }
  }
  char* argv[KV_MAX_OPTIONS] = {};
  for (size_t k = 0; k < words.size(); k++) argv[k] = words[k].data();
  device->show_info(int(words.size()), argv);
}

#endif  // KV_DEBUGGER
