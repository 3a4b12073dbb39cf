// The debugger window's data pane: the memory dump (with its edits, search and
// watchpoints), the GDT, the IDT, the page mapping, the stack, the breakpoint list and
// the parameter tree.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "debugger/dbgwin_model.h"
#include "framework/build_options.h"
#include "framework/param.h"

#if KV_DEBUGGER

namespace {

// The pane has 18 cells in whatever view fills it: cell 0 holds the address or index, cells 1 to
// 16 match the sixteen dump bytes, and cell 17 takes the ASCII text or a table's last column.
// Views that need fewer columns leave the others with an empty title and width 0.
constexpr int kColumns = 18;
constexpr unsigned kDumpSize = 4096;

std::string format(const char* fmt, ...) KV_PRINTF(1, 2);
std::string format(const char* fmt, ...) {
  // The result is cut at 159 characters plus the terminator. Text of unbounded length, such as a
  // parameter's string, is therefore joined with std::string and not passed through here.
  char t[160];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(t, sizeof t, fmt, ap);
  va_end(ap);
  return t;
}

host_dbgwin_row_t data_row(const std::string& c0, const std::string& c17) {
  host_dbgwin_row_t r;
  r.cells.assign(kColumns, "");
  r.cells[0] = c0;
  r.cells[17] = c17;
  return r;
}

// Walks the tree depth first: an item is appended before its children, and the depth stored with
// it expresses the nesting in the flat list. A list at depth 1 puts its own children at depth 2
// right behind it.
void add_params(kv_list_c* list, int depth, std::vector<host_dbgwin_tree_item_t>& out) {
  for (int i = 0; i < list->get_size(); i++) {
    kv_parameter_c* p = list->child_at(i);
    if (!p) continue;
    std::string text = p->get_name();
    switch (p->get_type()) {
      case KVT_NUMBER: {
        auto* n = static_cast<kv_number_param_c*>(p);
        // The parameter's own base decides the notation: 255 shows as 255 in base 10 and as 0xFF
        // otherwise.
        text += n->get_base() == 10 ? format(": %" PRId64, n->get_value64())
                                    : format(": 0x%" PRIX64, u64(n->get_value64()));
        break;
      }
      case KVT_BOOL: text += static_cast<kv_bool_param_c*>(p)->get_value64() ? ": true" : ": false"; break;
      case KVT_ENUM: {
        const char* s = static_cast<kv_enum_param_c*>(p)->get_selected();
        text += ": " + std::string(s ? s : "");
        break;
      }
      case KVT_STRING: {
        const char* s = static_cast<kv_string_param_c*>(p)->get_text();
        // A null string becomes an empty value, and longer text is cut to 511 characters.
        text += ": " + std::string(s ? s : "").substr(0, 511);
        break;
      }
      case KVT_DATA:
        text += format(": binary data, size=%d", static_cast<kv_data_param_c*>(p)->get_size());
        break;
      default: break;
    }
    out.push_back({text, depth});
    if (p->get_type() == KVT_LIST) add_params(static_cast<kv_list_c*>(p), depth + 1, out);
  }
}

}  // namespace

// Both lists may be shorter than the pane; positions they leave out are reset, so nothing of the
// previous view's header stays. The table views set column 17 after this call, since the call
// wipes it.
void kv_dbgwin_c::set_data_columns(const std::vector<std::string>& titles, const std::vector<int>& widths) {
  host_dbgwin_pane_t& pane = panes_[HOST_DBGWIN_DATA];
  pane.titles.assign(kColumns, "");
  pane.widths.assign(kColumns, 0);
  for (size_t i = 0; i < titles.size() && i < size_t(kColumns); i++) pane.titles[i] = titles[i];
  for (size_t i = 0; i < widths.size() && i < size_t(kColumns); i++) pane.widths[i] = widths[i];
}

void kv_dbgwin_c::show_data_pane() {
  host_dbgwin_pane_t& pane = panes_[HOST_DBGWIN_DATA];
  for (host_dbgwin_row_t& r : pane.rows)
    if (!window_stopped_) r.bg = 0xD2D2D2;
  view_->show_pane(HOST_DBGWIN_DATA, pane);
}

// Choosing the view that is already shown switches back to the memory dump, so the same key turns
// a table on and off. The dump is also the fallback when a table limit is out of range or paging
// is off.
void kv_dbgwin_c::choose_view(kv_dbgwin_view_t view) {
  if (!window_stopped_) return;
  enable(KV_DBGWIN_CMD_WATCH_WRITE, false);
  enable(KV_DBGWIN_CMD_WATCH_READ, false);
  if (view == data_view_) {
    show_memory_dump_view(false);
    return;
  }
  // A descriptor table limit has 16 bits, so 0xFFFF is the largest legal value. The check also
  // bounds fill_gdt_view(), which at that limit lists 0x10000 / 8 = 8192 rows.
  if (view == KV_DBGWIN_VIEW_GDT && gdtr_limit_ >= 0x10000) {
    message("Simulation error", "GDT limit is illegal");
    show_memory_dump_view(false);
    return;
  }
  if (view == KV_DBGWIN_VIEW_IDT && idtr_limit_ >= 0x10000) {
    message("Simulation error", "IDT limit is illegal");
    show_memory_dump_view(false);
    return;
  }
  if (view == KV_DBGWIN_VIEW_PAGE_TABLE && !paging_) {
    show_memory_dump_view(false);
    return;
  }
  if (view != KV_DBGWIN_VIEW_PARAM_TREE) view_->show_tree(false, {});
  data_view_ = view;
  // The value 1 says that there is no earlier stack to compare with. Without it fill_stack_view()
  // could find nothing changed and show the rows that another view left in the pane.
  if (view == KV_DBGWIN_VIEW_STACK) stack_prev_base_ = 1;
  refresh_data_view();
}

void kv_dbgwin_c::refresh_data_view() {
  // Marks the request as served. enter_stopped_state() and refresh_after_stop() both test this
  // flag, so the second of them skips a view the first has just drawn.
  data_view_pending_ = false;
  switch (data_view_) {
    case KV_DBGWIN_VIEW_DUMP:
      if (dump_loaded_)
        fill_memory_dump_pane();
      else
        show_data_pane();
      break;
    case KV_DBGWIN_VIEW_GDT: fill_gdt_view(); break;
    case KV_DBGWIN_VIEW_IDT: fill_idt_view(); break;
    case KV_DBGWIN_VIEW_PAGE_TABLE: fill_page_table_view(); break;
    case KV_DBGWIN_VIEW_STACK: fill_stack_view(); break;
    case KV_DBGWIN_VIEW_BREAKPOINTS: fill_breakpoint_list_view(); break;
    case KV_DBGWIN_VIEW_PARAM_TREE: fill_param_tree_view(); break;
  }
}

// ---- The memory dump

void kv_dbgwin_c::show_memory_dump_view(bool new_dump) {
  view_->show_tree(false, {});
  data_view_ = KV_DBGWIN_VIEW_DUMP;
  // A new dump has no selected byte yet, so the watchpoint commands stay disabled until clicked()
  // picks one.
  if (new_dump) {
    enable(KV_DBGWIN_CMD_WATCH_WRITE, false);
    enable(KV_DBGWIN_CMD_WATCH_READ, false);
  }
  if (!dump_loaded_) {
    set_data_columns({"Address", "0", "1", "2"}, {});
    panes_[HOST_DBGWIN_DATA].rows.clear();
    show_data_pane();
    return;
  }
  if (window_stopped_)
    fill_memory_dump_pane();
  else
    data_view_pending_ = true;
}

bool kv_dbgwin_c::load_dump(bool linear, u64 addr) {
  entry_t hold(this);
  return load_memory_dump(linear, addr, false);
}

// Reads into a local buffer and commits the bytes, address and kind after the whole read has
// succeeded, so a failed or cancelled load leaves the shown dump as it was.
bool kv_dbgwin_c::load_memory_dump(bool linear, u64 addr, bool ask_user) {
  if (ask_user) {
    std::string text = is64_ ? format("0x%" PRIX64, dump_addr_) : format("0x%X", unsigned(dump_addr_));
    if (!ask("4K Memory Dump", "4K Memory Dump -- Enter Address (use 0x for hex):", text)) return false;
    addr = u64(kv_dbgwin_parse_number(text.c_str(), false));
  }
  // Rows start on 16 byte boundaries: 0x1237 becomes 0x1230.
  addr &= ~u64(15);
  u8 bytes[kDumpSize];
  bool ok;
  if (linear) {
    // Two neighbouring linear pages may map to unrelated physical pages, so the read is split at
    // the page end. For address 0x1230 the first part is 0x1000 - 0x230 = 0xDD0 bytes and the
    // second is 0x230.
    const unsigned first = unsigned(kDumpSize - (addr & 0xFFF));
    ok = target_->read_linear(cpu_, addr, first, bytes) &&
         (first == kDumpSize || target_->read_linear(cpu_, addr + first, kDumpSize - first, bytes + first));
  } else {
    ok = target_->read_physical(cpu_, addr, kDumpSize, bytes);
  }
  if (!ok) {
    if (ask_user) message("Memory Error", "Address range was not legal memory");
    return false;
  }
  std::memcpy(dump_, bytes, kDumpSize);
  dump_addr_ = addr;
  dump_linear_ = linear;
  dump_loaded_ = true;
  // The selected byte and the search marks refer to the replaced contents, so both are dropped.
  byte_selected_ = false;
  dump_selected_.assign(256, false);
  full_refresh_ = true;
  show_memory_dump_view(true);
  return true;
}

void kv_dbgwin_c::select_dump_byte(u64 paddr) {
  entry_t hold(this);
  byte_selected_ = true;
  selected_byte_ = paddr;
}

void kv_dbgwin_c::fill_memory_dump_pane() {
  std::vector<std::string> titles = {dump_linear_ ? "L.Address" : "P.Address"};
  std::vector<int> widths = {-1};
  for (unsigned c = 0; c < 16; c++) {
    titles.push_back(format("%X", c));
    widths.push_back(dump_hex_ && c % group_size_ == 0 ? -1 : 0);
  }
  titles.push_back("Ascii");
  widths.push_back(dump_ascii_ ? -1 : 0);
  set_data_columns(titles, widths);
  std::vector<kv_dbgwin_watch_t> reads = target_->watchpoints(0), writes = target_->watchpoints(1);
  // Subtracting avoids an overflow of w.addr + w.len. For a watch at 0x1000 of length 4, address
  // 0x1003 gives 3 < 4 and counts, while 0x1004 does not. The first test must stay in front,
  // because the unsigned difference would wrap.
  auto watched = [](const std::vector<kv_dbgwin_watch_t>& t, u64 a) {
    return std::any_of(t.begin(), t.end(),
                       [&](const kv_dbgwin_watch_t& w) { return a >= w.addr && a - w.addr < w.len; });
  };
  // Watchpoints are compared by physical address and byte by byte, so linear dumps and wider
  // groups go without colours.
  const bool colour_watches = !dump_linear_ && group_size_ == 1;
  host_dbgwin_pane_t& pane = panes_[HOST_DBGWIN_DATA];
  pane.rows.clear();
  dump_selected_.resize(256, false);
  for (unsigned row = 0; row < 256; row++) {
    const u64 addr = dump_addr_ + 16 * u64(row);
    host_dbgwin_row_t r =
        data_row(is64_ ? format("0x%016" PRIX64, addr) : format("0x%08X", unsigned(addr)), "");
    const u8* b = dump_ + 16 * row;
    if (dump_hex_) {
      for (unsigned c = 0; c < 16; c += group_size_) {
        std::string text;
        for (unsigned k = 0; k < group_size_; k++) {
          const std::string pair = format("%02X", b[c + k]);
          // In a 4 byte group the bytes 12 34 56 78 read 78563412 when little_endian_ is set, as
          // each new pair goes in front, and 12345678 otherwise.
          text = little_endian_ ? pair + text : text + pair;
        }
        r.cells[1 + c] = text;
      }
    }
    if (dump_ascii_) {
      std::string text;
      for (unsigned k = 0; k < 16; k++) text += std::isprint(b[k]) ? char(b[k]) : '.';
      r.cells[17] = text;
    }
    if (colour_watches) {
      r.cell_fg.assign(kColumns, 0x000000);
      r.cell_bg.assign(kColumns, 0xFFFFFF);
      for (unsigned k = 0; k < 16; k++) {
        const bool w = watched(writes, addr + k), rd = watched(reads, addr + k);
        if (!w && !rd) continue;
        r.cell_fg[1 + k] = w && rd ? 0xFFAA00 : w ? 0x9600FF : 0x00FF82;
        r.cell_bg[1 + k] = 0x000000;
      }
    }
    r.selected = dump_selected_[row];
    pane.rows.push_back(r);
  }
  show_data_pane();
}

// Offers the row's sixteen bytes as text and writes back what the user leaves there. The list may
// be shorter, or longer and run on into the following rows. A failure stops the loop, but the
// bytes before it have already been written.
void kv_dbgwin_c::change_memory_row(int row) {
  if (!dump_loaded_ || row < 0 || row >= 256) return;
  const u64 addr = dump_addr_ + 16 * u64(row);
  const u8* b = dump_ + 16 * row;
  std::string text;
  for (unsigned k = 0; k < 16; k++) text += format(k ? " %02X" : "%02X", b[k]);
  if (!ask("Change Memory Values",
           format(dump_linear_ ? "Linear Address: 0x%" PRIX64 : "Physical Address: 0x%" PRIX64, addr).c_str(),
           text))
    return;
  text = kv_dbgwin_upper(text);
  unsigned offset = unsigned(16 * row);
  const char* p = text.c_str();
  while (*p == ' ') p++;
  while (*p) {
    const int hi = std::isxdigit(u8(p[0])) ? std::toupper(u8(p[0])) : -1;
    const int lo = hi >= 0 && std::isxdigit(u8(p[1])) ? std::toupper(u8(p[1])) : -1;
    // A byte needs exactly two hex digits followed by a space or the end, so "F" and "123" are
    // both refused. Reading p[2] is in range because p[1] was a digit and not the terminator.
    if (lo < 0 || (p[2] && p[2] != ' ')) {
      message("Input Format Error", "Improper char hex format");
      break;
    }
    // The edit stays inside the copy the row shows.
    if (offset >= kDumpSize) {
      message("Memory Error", "The dump ends here: the bytes after it were not written");
      break;
    }
    const u8 value = u8(std::stoi(std::string(p, 2), nullptr, 16));
    const u64 at = dump_addr_ + offset;
    u64 paddr = at;
    // A linear dump's bytes go where the address shown translates to.
    bool ok = !dump_linear_ || target_->translate(cpu_, at, &paddr);
    ok = ok && target_->write_physical(cpu_, paddr, 1, &value);
    if (!ok) {
      message("Memory Error", "Illegal memory address error?");
      break;
    }
    // The dump's copy changes after the guest write has succeeded, so a refused byte keeps its old
    // value in the row.
    dump_[offset++] = value;
    p += 2;
    while (*p == ' ') p++;
  }
  fill_memory_dump_pane();
}

void kv_dbgwin_c::dump_search() {
  std::string text;
  if (!ask("Memory Dump Search",
           "Sequential hex bytes (e.g 00FEFA - no spaces), or ascii string (max. 16b):", text))
    return;
  std::vector<u8> seq;
  // The text is tried as hex pairs and as plain characters: "face" searches for the bytes FA CE as
  // well as for the four letters. A final odd character is left out of the hex form.
  for (size_t i = 0; i + 2 <= text.size(); i += 2) {
    unsigned v;
    if (std::sscanf(text.substr(i, 2).c_str(), "%02X", &v) != 1) break;
    seq.push_back(u8(v));
  }
  auto occurs = [&](const u8* what, size_t n, unsigned row) {
    if (!n) return false;
    // A match belongs to the row where it starts and may run on into the next. For four bytes the
    // last offset that can match is 4092, since 4092 + 4 = 4096.
    for (unsigned off = 16 * row; off < 16 * row + 16; off++)
      if (off + n <= kDumpSize && std::memcmp(dump_ + off, what, n) == 0) return true;
    return false;
  };
  std::vector<int> rows;
  dump_selected_.assign(256, false);
  for (unsigned r = 0; r < 256; r++) {
    bool hit = occurs(seq.data(), seq.size(), r);
    if (!text.empty()) hit = hit || occurs(reinterpret_cast<const u8*>(text.data()), text.size(), r);
    dump_selected_[r] = hit;
    if (hit) rows.push_back(int(r));
  }
  // The stored rows get the marks too, so a later repaint of the pane keeps the selection.
  for (unsigned r = 0; r < panes_[HOST_DBGWIN_DATA].rows.size() && r < 256; r++)
    panes_[HOST_DBGWIN_DATA].rows[r].selected = dump_selected_[r];
  view_->select_rows(HOST_DBGWIN_DATA, rows);
}

// Type 1 is the write table and type 0 the read table. The target's list is copied, changed and
// handed back whole: an entry that starts at the selected byte is removed, otherwise one of length
// 1 is added.
void kv_dbgwin_c::toggle_watchpoint(int type) {
  if (!window_stopped_ || !byte_selected_) return;
  std::vector<kv_dbgwin_watch_t> table = target_->watchpoints(type);
  bool found = false;
  for (size_t i = table.size(); i-- > 0;) {
    if (table[i].addr == selected_byte_) {
      table.erase(table.begin() + long(i));
      found = true;
      break;
    }
  }
  if (!found) {
    if (table.size() >= 16) {
      message("Table Overflow", "Too many of that type of watchpoint. Max: 16");
      return;
    }
    table.push_back({selected_byte_, 1});
  }
  target_->set_watchpoints(type, table);
  refresh_data_view();
}

// ---- The tables

void kv_dbgwin_c::fill_gdt_view() {
  set_data_columns({"Index", "Base Address", "Size", "DPL"}, {-1, -1, -1, -1});
  panes_[HOST_DBGWIN_DATA].widths[17] = -1;
  panes_[HOST_DBGWIN_DATA].titles[17] = "Info";
  host_dbgwin_pane_t& pane = panes_[HOST_DBGWIN_DATA];
  pane.rows.clear();
  u64 base = 0;
  target_->get_slot(cpu_, KV_DBGWIN_SLOT_GDTR, &base);
  // The limit is the offset of the table's last byte, hence the + 1: a limit of 0x17 gives 0x18 /
  // 8 = 3 descriptors.
  const unsigned rows = (gdtr_limit_ + 1) / 8;
  static const char* const system_types[16] = {"",
                                               "Available 16bit TSS",
                                               "LDT",
                                               "Busy 16bit TSS",
                                               "16bit Call Gate",
                                               "Task Gate",
                                               "16bit Interrupt Gate",
                                               "16bit Trap Gate",
                                               "Reserved",
                                               "Available 32bit TSS",
                                               "Reserved",
                                               "Busy 32bit TSS",
                                               "32bit Call Gate",
                                               "Reserved",
                                               "32bit Interrupt Gate",
                                               "32bit Trap Gate"};
  for (unsigned i = 0; i < rows; i++) {
    host_dbgwin_row_t r = data_row(format("%02u (Selector 0x%04X)", i, 8 * i), "");
    u8 b[8];
    if (!target_->read_linear(cpu_, base + 8 * u64(i), 8, b)) {
      r.cells[17] = "illegal address";
      pane.rows.push_back(r);
      break;
    }
    u32 limit = b[0] | u32(b[1]) << 8 | u32(b[6] & 0x0F) << 16;
    // With the granularity bit set the limit counts 4096 byte units, the last one included in
    // full: 0xFFFFF becomes 0xFFFFFFFF.
    if (b[6] & 0x80) limit = limit * 4096 + 4095;
    const u32 seg_base = b[2] | u32(b[3]) << 8 | u32(b[4]) << 16 | u32(b[7]) << 24;
    if ((b[6] & 0x20) && !(b[6] & 0x40)) {
      r.cells[1] = "0x0";
      r.cells[2] = "0xFFFFFFFFFFFFFFFF";
    } else {
      r.cells[1] = format("0x%X", seg_base);
      r.cells[2] = format("0x%X", limit);
    }
    r.cells[3] = format("%u", (b[5] >> 5) & 3);
    if (i == 0) {
      r.cells[17] = "Unused";
    } else if (b[5] & 0x10) {
      // k joins the L bit (value 1) and the D bit (value 2): 0 is 16 bit, 1 is 64 bit and 2 is 32
      // bit. Both bits set is an illegal pair, and testing for it keeps k inside the three-entry
      // arrays.
      const unsigned k = (b[6] >> 5) & 3;
      static const char* const code[3] = {"16-bit code", "64-bit code", "32-bit code"};
      static const char* const data[3] = {"16-bit data", "64-bit data", "32-bit data"};
      r.cells[17] = k == 3 ? "Illegal" : (b[5] & 0x08) ? code[k] : data[k];
    } else {
      r.cells[17] = system_types[b[5] & 0x0F];
    }
    pane.rows.push_back(r);
  }
  show_data_pane();
}

void kv_dbgwin_c::fill_idt_view() {
  set_data_columns({"Interrupt"}, {-1});
  host_dbgwin_pane_t& pane = panes_[HOST_DBGWIN_DATA];
  pane.titles[17] = "L.Address";
  pane.widths[17] = -1;
  pane.rows.clear();
  u64 base = 0;
  target_->get_slot(cpu_, KV_DBGWIN_SLOT_GDTR + 1, &base);
  const unsigned size = is64_ ? 16 : is32_ ? 8 : 4;
  // There are 256 vectors at most. With 4 byte entries a limit of 0x3FF gives 1024 / 4 = 256 rows,
  // and a larger limit adds none.
  const unsigned rows = std::min((idtr_limit_ + 1) / size, 256u);
  for (unsigned i = 0; i < rows; i++) {
    host_dbgwin_row_t r = data_row(format("%02X", i), "");
    u8 b[16];
    if (!target_->read_linear(cpu_, base + u64(size) * i, size, b)) {
      r.cells[17] = "illegal address";
      pane.rows.push_back(r);
      break;
    }
    const unsigned sel = b[2] | unsigned(b[3]) << 8;
    // Bytes 0 and 1 hold the low part of the offset in all three entry sizes. Bytes 6 and 7 add
    // bits 16 to 31 in the two larger ones, and bytes 8 to 11 add bits 32 to 63 in the 16 byte
    // form.
    const u64 off = b[0] | u64(b[1]) << 8;
    if (size == 4) {
      r.cells[17] = format("0x%04X:0x%04X", sel, unsigned(off));
    } else if (size == 8) {
      r.cells[17] = format("0x%04X:0x%08X", sel, unsigned(off | u64(b[6]) << 16 | u64(b[7]) << 24));
    } else {
      u64 o = off | u64(b[6]) << 16 | u64(b[7]) << 24;
      for (unsigned k = 0; k < 4; k++) o |= u64(b[8 + k]) << (32 + 8 * k);
      r.cells[17] = format("0x%04X:0x%016" PRIX64, sel, o);
    }
    pane.rows.push_back(r);
  }
  show_data_pane();
}

// Translates the first 4 GB page by page and joins pages whose physical addresses continue the
// run. If 0x1000 and 0x2000 map to 0x5000 and 0x6000, one row shows 0x1000 to 0x2FFF with 0x5000
// to 0x6FFF.
void kv_dbgwin_c::fill_page_table_view() {
  set_data_columns({"L.Address"}, {-1});
  host_dbgwin_pane_t& pane = panes_[HOST_DBGWIN_DATA];
  pane.titles[17] = "is mapped to P.Address";
  pane.widths[17] = -1;
  pane.rows.clear();
  bool open = false;
  u64 run_lin = 0, run_phys = 0, last = 0;
  auto close = [&](u64 end_page) {
    const u64 len = end_page + 4096 - run_lin;
    pane.rows.push_back(data_row(format("0x%08X - 0x%08X", unsigned(run_lin), unsigned(end_page + 4095)),
                                 format("0x%016" PRIX64 " - 0x%016" PRIX64, run_phys, run_phys + len - 1)));
    open = false;
  };
  // lin has 64 bits so that the step past 0xFFFFF000 ends the loop; a 32 bit counter would wrap to
  // 0. The row limit ends the walk early when the mapping is very scattered.
  for (u64 lin = 0; lin <= 0xFFFFF000u && pane.rows.size() < 1024; lin += 4096) {
    u64 phys;
    const bool mapped = target_->translate(cpu_, lin, &phys);
    // The old run is closed before the next test, since a page can be mapped and still break the
    // run; it then opens a new one.
    if (open && (!mapped || phys != run_phys + (lin - run_lin))) close(lin - 4096);
    if (mapped && !open) {
      open = true;
      run_lin = lin;
      run_phys = phys & ~u64(0xFFF);
    }
    last = lin;
  }
  if (open) close(last);
  show_data_pane();
}

void kv_dbgwin_c::fill_stack_view() {
  host_dbgwin_pane_t& pane = panes_[HOST_DBGWIN_DATA];
  u64 sp = cur_[7];
  // Outside 64 bit mode the stack pointer is an offset, so the segment base is added to get a
  // linear address.
  if (!is64_) sp = u64(u32(sp)) + target_->ss_base(cpu_);
  const unsigned s = is64_ ? 8 : is32_ ? 4 : 2;
  const unsigned size = 50 * s;
  // Flipping bit 14 puts the earlier base 16384 bytes away, far beyond the 400 bytes shown at
  // most, so the comparison below finds no overlap and the entries read stay marked as changed.
  if (stack_prev_base_ == 1) stack_prev_base_ = sp ^ (u64(1) << 14);
  u8 bytes[400] = {};
  unsigned got = size;
  // The read is split at the page end, because the next page may be unmapped. If the second part
  // fails, the entries of the first page are still shown.
  const unsigned first = unsigned(std::min<u64>(size, 4096 - (sp & 0xFFF)));
  if (!target_->read_linear(cpu_, sp, first, bytes)) {
    got = 0;
  } else if (first < size && !target_->read_linear(cpu_, sp + first, size - first, bytes + first)) {
    got = first;
  }
  set_data_columns({"L.Address", "Value"}, {-1, -1});
  pane.titles[17] = "(dec.)";
  pane.widths[17] = -1;
  if (!got) {
    pane.rows.clear();
    pane.rows.push_back(data_row("illegal address", ""));
    show_data_pane();
    return;
  }
  const unsigned entries = got / s;
  bool any = false;
  for (unsigned i = 0; i < 50; i++) stack_marks_[i] = i < entries;
  const u64 distance = sp > stack_prev_base_ ? sp - stack_prev_base_ : stack_prev_base_ - sp;
  if (distance < size) {
    // Entries are compared by address and not by position. After a 4 byte push sp -
    // stack_prev_base_ is -4, so entry 0 is new and entry 1 is held against offset 0 of the
    // earlier copy.
    for (unsigned i = 0; i < entries; i++) {
      const s64 prev_offset = s64(sp - stack_prev_base_) + s64(i * s);  // where entry i was
      if (prev_offset < 0 || prev_offset + s > size) continue;
      if (std::memcmp(bytes + i * s, stack_prev_ + prev_offset, s) == 0) stack_marks_[i] = false;
    }
  }
  for (unsigned i = 0; i < entries; i++) any = any || stack_marks_[i];
  if (!any) {
    show_data_pane();
    return;
  }
  stack_prev_base_ = sp;
  std::memset(stack_prev_, 0, sizeof stack_prev_);
  std::memcpy(stack_prev_, bytes, size);
  pane.rows.clear();
  for (unsigned i = 0; i < entries; i++) {
    u64 v = 0;
    for (unsigned k = 0; k < s; k++) v |= u64(bytes[i * s + k]) << (8 * k);
    const u64 a = sp + u64(i) * s;
    host_dbgwin_row_t r;
    r.cells.assign(kColumns, "");
    if (is64_) {
      r.cells[0] = hex64(a);
      r.cells[1] = format("%016" PRIX64, v);
      r.cells[17] = format("%" PRId64, s64(v));
    } else {
      // 16 bit values are sign extended before printing, so FFFE shows as -2.
      if (s == 2) v = u64(u32(s32(s16(u16(v)))));
      r.cells[0] = format("%08X", unsigned(a));
      r.cells[1] = hex32(v);
      r.cells[17] = format("%d", int(s32(u32(v))));
    }
    if (stack_marks_[i]) r.fg = 0x0000FF;
    pane.rows.push_back(r);
  }
  show_data_pane();
}

void kv_dbgwin_c::fill_breakpoint_list_view() {
  set_data_columns({"Address", "Enabled"}, {-1, -1});
  host_dbgwin_pane_t& pane = panes_[HOST_DBGWIN_DATA];
  pane.titles[17] = "ID";
  pane.widths[17] = -1;
  pane.rows.clear();
  // These two lists run parallel to the rows, with kind -1 for blank and title rows, so
  // delete_listed_entry() can map a row number back to its entry.
  list_kind_.clear();
  list_value_.clear();
  static const char* const titles[5] = {"Linear Breakpt", "Physical Breakpt", "Virtual Breakpt",
                                        "Write Watchpoint", "Read Watchpoint"};
  auto add = [&](host_dbgwin_row_t r, int kind, u64 value) {
    pane.rows.push_back(r);
    list_kind_.push_back(kind);
    list_value_.push_back(value);
  };
  for (int g = 0; g < 5; g++) {
    add(data_row("", ""), -1, 0);
    add(data_row(titles[g], ""), -1, 0);
    if (g < 3) {
      for (const kv_dbgwin_breakpoint_t& b : target_->breakpoints(g)) {
        std::string a = format("%016" PRIX64, b.addr);
        if (g == 2 && b.selector <= 0xFFFF) a = format("%04X:", unsigned(b.selector)) + a;
        host_dbgwin_row_t r = data_row(a, format("%u", unsigned(u16(b.number))));
        r.cells[1] = b.enabled ? "y" : "n";
        add(r, g, b.number);
      }
    } else {
      // Write watchpoints are listed first but have type 1, so their rows get kind 4 and the read
      // rows kind 3.
      const int type = g == 3 ? 1 : 0;
      std::vector<kv_dbgwin_watch_t> t = target_->watchpoints(type);
      for (size_t i = 0; i < t.size(); i++) {
        add(data_row(format("%012" PRIx64, t[i].addr), ""), 3 + type, t[i].addr);
        list_value_.back() = t[i].addr;
      }
    }
  }
  show_data_pane();
}

void kv_dbgwin_c::delete_listed_entry(int row) {
  if (row < 0 || size_t(row) >= list_kind_.size() || list_kind_[size_t(row)] < 0) return;
  const int kind = list_kind_[size_t(row)];
  if (kind < 3) {
    target_->delete_breakpoint(kind, u32(list_value_[size_t(row)]));
    rebuild_breakpoint_marks();
    draw_disassembly_pane();
  } else {
    const int type = kind == 4 ? 1 : 0;
    // The row's position within its group names the table entry.
    int index = 0;
    // Counting back ends at the group's title row, whose kind is -1, so index is the entry's place
    // in the table when it was listed.
    for (int r = row - 1; r >= 0 && list_kind_[size_t(r)] == kind; r--) index++;
    std::vector<kv_dbgwin_watch_t> t = target_->watchpoints(type);
    // The address must still agree, because the table can have changed since the list was drawn.
    // If it does not, nothing is erased and the list is just drawn again.
    if (size_t(index) < t.size() && t[size_t(index)].addr == list_value_[size_t(row)]) {
      t.erase(t.begin() + index);
      target_->set_watchpoints(type, t);
    }
  }
  fill_breakpoint_list_view();
}

void kv_dbgwin_c::fill_param_tree_view() {
  std::vector<host_dbgwin_tree_item_t> items = {{"kelvo parameter tree", 0}};
  if (kv_list_c* root = target_->param_root()) add_params(root, 1, items);
  view_->show_tree(true, items);
}

#endif  // KV_DEBUGGER
