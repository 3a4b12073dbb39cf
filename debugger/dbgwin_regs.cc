// The debugger window's register pane (with the marks of what changed since the last
// stop) and its disassembly pane (following the instruction pointer, with the linear
// breakpoints marked).
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "debugger/dbgwin_model.h"
#include "framework/build_options.h"

#if KV_DEBUGGER

namespace {

const char* const kRegNames[KV_DBGWIN_REGISTERS] = {
    "rax", "rbx", "rcx", "rdx",    "rsi", "rdi",  "rbp",  "rsp",  "rip", "r8",  "r9",  "r10", "r11", "r12",
    "r13", "r14", "r15", "eflags", "eax", "ebx",  "ecx",  "edx",  "esi", "edi", "ebp", "esp", "eip", "cs",
    "ds",  "es",  "ss",  "fs",     "gs",  "gdtr", "idtr", "ldtr", "tr",  "cr0", "cr2", "cr3", "cr4", "efer"};

// The groups of ids 0-71: general 64-bit, 32-bit, segments, tables, control, x87/MMX,
// SSE, debug.
unsigned reg_group(unsigned id) {
  if (id <= 17) return 0;
  if (id <= 26) return 1;
  if (id <= 32) return 2;
  if (id <= 36) return 3;
  if (id <= 41) return 4;
  if (id <= 49 || (id >= 74 && id <= 81)) return 5;
  if (id <= 65) return 6;
  return 7;
}
const u32 kGroupColours[8] = {0xFFFFFF, 0xFFFFC8, 0xE6E6E6, 0xC8FFF8, 0xFFD8D8, 0xC8FFC8, 0xC8E6FF, 0xFFFFFF};
constexpr u32 kRunningBackground = 0xD2D2D2;
constexpr u32 kChanged = 0x0000FF;

constexpr unsigned kBottomMargin = 6, kContext = 3, kMaxLines = 2048;

std::string dec64(s64 v) {
  char t[24];
  std::snprintf(t, sizeof t, "%" PRId64, v);
  return t;
}

}  // namespace

std::string kv_dbgwin_c::reg_name(unsigned id) const {
  std::string n = kRegNames[id];
  if (uppercase_)
    for (char& c : n) c = char(std::toupper(u8(c)));
  return n;
}

void kv_dbgwin_c::load_register_values() {
  for (int id = KV_DBGWIN_REGISTERS - 1; id >= 0; id--) {
    if (id >= 18 && id <= 26) continue;
    u64 v;
    if (target_->get_slot(cpu_, unsigned(id), &v)) cur_[id] = v;
  }
  for (unsigned k = 0; k <= 8; k++) cur_[18 + k] = u32(cur_[k]);
  u64 limit = 0;
  gdtr_limit_ = target_->get_slot(cpu_, KV_DBGWIN_SLOT_GDTR_LIMIT, &limit) ? u32(limit) : 0;
  idtr_limit_ = target_->get_slot(cpu_, KV_DBGWIN_SLOT_IDTR_LIMIT, &limit) ? u32(limit) : 0;
  const bool paging = (cur_[KV_DBGWIN_SLOT_CR0] >> 31) & 1;
  if (paging != paging_) {
    paging_ = paging;
    enable(KV_DBGWIN_CMD_PAGE_TABLE, paging_);
    status_due_ = true;
  }
}

void kv_dbgwin_c::register_row(unsigned id, const std::string& name, const std::string& hex,
                               const std::string& dec) {
  host_dbgwin_row_t row;
  row.cells = {name, hex, dec};
  const bool changed = id < KV_DBGWIN_REGISTERS && changed_[id];
  row.fg = changed ? kChanged : 0x000000;
  row.bg = !window_stopped_ ? kRunningBackground : colorize_ ? kGroupColours[reg_group(id)] : 0xFFFFFF;
  panes_[HOST_DBGWIN_REGS].rows.push_back(row);
  reg_row_ids_.push_back(id);
}

void kv_dbgwin_c::fill_register_pane() {
  host_dbgwin_pane_t& pane = panes_[HOST_DBGWIN_REGS];
  pane.rows.clear();
  reg_row_ids_.clear();
  load_register_values();
  if (!is32_) cur_[26] = u16(cur_[26]);  // 16-bit code: ip
  for (unsigned id = 0; id < KV_DBGWIN_REGISTERS; id++) changed_[id] = cur_[id] != prev_[id];

  if (is64_)
    for (unsigned id = 0; id <= 16; id++)
      register_row(id, reg_name(id), hex64(cur_[id]), dec64(s64(cur_[id])));
  if (!is64_ || show32_) {
    for (unsigned id = 18; id <= 26; id++) {
      std::string name = reg_name(id);
      if (id == 26 && !is32_) name = name.substr(1);
      register_row(id, name, hex32(cur_[id]), dec64(s64(cur_[id])));
    }
  }
  register_row(17, reg_name(17), hex32(cur_[17]), "");
  if (cur_[17] != prev_[17]) status_due_ = true;
  if (show_seg_)
    for (unsigned id = 27; id <= 32; id++) register_row(id, reg_name(id), hex16(cur_[id]), "");
  if (show_sys_ || full_refresh_) {
    for (unsigned id = 33; id <= 36; id++) {
      if (id >= 35 && !is32_) break;
      char t[48];
      if (id <= 34) {
        const unsigned limit = id == 33 ? gdtr_limit_ : idtr_limit_;
        std::string base = is64_ ? hex64(cur_[id]) : hex32(cur_[id]);
        std::snprintf(t, sizeof t, uppercase_ ? "%s (%4X)" : "%s (%4x)", base.c_str(), limit);
        register_row(id, reg_name(id), t, "");
      } else {
        register_row(id, reg_name(id), hex16(cur_[id]), "");
      }
    }
  }
  if (show_ctrl_)
    for (unsigned id = 37; id <= 41; id++)
      register_row(id, reg_name(id), is64_ && (id == 38 || id == 39) ? hex64(cur_[id]) : hex32(cur_[id]), "");

  const bool fpu_off = cur_[KV_DBGWIN_SLOT_CR0] & 0xC;  // EM or TS
  if (show_fpu_) {
    if (fpu_off) {
      register_row(42, "FPU-off", "", "");
    } else {
      u64 w[8] = {}, sig[8] = {};
      for (unsigned i = 0; i < 8; i++) {
        target_->get_slot(cpu_, KV_DBGWIN_SLOT_ST + i, &sig[i]);
        target_->get_slot(cpu_, KV_DBGWIN_SLOT_ST_EXP + i, &w[i]);
        char name[16], dec[32];
        std::snprintf(name, sizeof name, "MM%u-ST%u", i, i);
        const int e = int(w[i] & 0x7FFF);
        const double v = ((w[i] & 0x8000) ? -1.0 : 1.0) * std::ldexp(double(sig[i]), e - 16383 - 63);
        std::snprintf(dec, sizeof dec, "%.3e", v);
        register_row(42 + i, name, hex32(sig[i] >> 32) + " : " + hex32(sig[i]), dec);
      }
      for (unsigned i = 0; i < 8; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "ST%u.exp", i);
        register_row(74 + i, name, hex16(w[i]), std::to_string(unsigned(u16(w[i]))));
      }
    }
  }
  if (target_->has_sse(cpu_) && show_sse_) {
    if (fpu_off) {
      register_row(50, "SSE-off", "", "");
    } else {
      for (unsigned i = 0; i < 16; i++) {
        u64 lo = 0, hi = 0;
        target_->get_slot(cpu_, KV_DBGWIN_SLOT_XMM_LO + i, &lo);
        target_->get_slot(cpu_, KV_DBGWIN_SLOT_XMM_HI + i, &hi);
        char name[16];
        std::snprintf(name, sizeof name, "XMM[%u]", i);
        register_row(50 + i, name, "", "0x" + hex64(hi) + " : " + hex64(lo));
      }
    }
  }
  if (show_debug_) {
    static const char* const names[6] = {"dr0", "dr1", "dr2", "dr3", "dr6", "dr7"};
    for (unsigned i = 0; i < 6; i++) {
      u64 v = 0;
      target_->get_slot(cpu_, KV_DBGWIN_SLOT_DR + i, &v);
      std::string n = names[i];
      if (uppercase_)
        for (char& c : n) c = char(std::toupper(u8(c)));
      register_row(66 + i, n, hex32(v), "");
    }
  }
  pane.widths = {-1, -1, -1};
  pane.scroll_to = -1;
  view_->show_pane(HOST_DBGWIN_REGS, pane);
}

void kv_dbgwin_c::change_register_value(int row) {
  if (row < 0 || row > 71 || size_t(row) >= reg_row_ids_.size()) return;
  const unsigned id = reg_row_ids_[size_t(row)];
  if (id >= KV_DBGWIN_REGISTERS) return;
  char t[32];
  std::snprintf(t, sizeof t, "0x%" PRIX64, cur_[id]);
  std::string text = t;
  if (!ask("Change Register Value", reg_name(id).c_str(), text)) return;
  const s64 v = kv_dbgwin_parse_number(text.c_str(), true);
  // The 32-bit rows write the whole register.
  target_->set_slot(cpu_, id >= 18 && id <= 26 ? id - 18 : id, u64(v));
  fill_register_pane();
}

// ---- Disassembly

void kv_dbgwin_c::fill_disassembly_pane(u64 start, unsigned count) {
  asm_addr_.clear();
  panes_[HOST_DBGWIN_ASM].rows.clear();
  count = std::min(count, kMaxLines);
  u8 buf[4096 + 16];
  unsigned have = unsigned(4096 - (start & 0xFFF));
  bool more = true;  // the next page can still be read
  if (target_->read_linear(cpu_, start, have, buf)) {
    unsigned pos = 0;
    u64 addr = start;
    while (asm_addr_.size() < count) {
      if (have - pos < 16 && more) {
        // Too few bytes for the longest instruction: the next page behind them.
        const unsigned left = have - pos;
        std::memmove(buf, buf + pos, left);
        pos = 0;
        have = left;
        if (target_->read_linear(cpu_, addr + left, 4096, buf + left))
          have += 4096;
        else
          more = false;
      }
      if (pos >= have) break;
      char text[256];
      const unsigned len = disassembler_.disassemble_one(is32_, is64_, ~u64(0), ~u64(0), buf + pos,
                                                         have - pos, text, sizeof text);
      if (!len) break;
      // An instruction cut by an unreadable page ends the listing.
      if (!more && pos + len >= have && std::strstr(text, "invalid")) break;
      asm_addr_.push_back(addr);
      host_dbgwin_row_t row;
      char bytes[64];
      int n = std::snprintf(bytes, sizeof bytes, "(%u) ", len);
      for (unsigned k = 0; k < len && n < int(sizeof bytes) - 3; k++)
        n += std::snprintf(bytes + n, sizeof bytes - size_t(n), "%02X", buf[pos + k]);
      row.cells = {is64_ ? hex64(addr) : hex32(addr), bytes, uppercase_ ? kv_dbgwin_upper(text) : text};
      panes_[HOST_DBGWIN_ASM].rows.push_back(row);
      pos += len;
      addr += len;
    }
  }
  asm_selected_.assign(asm_addr_.size(), false);
  panes_[HOST_DBGWIN_ASM].widths = {-1, -1, -1};
  scroll_to_current_line();
}

// The colours and fonts of the current instruction and the breakpoint lines.
void kv_dbgwin_c::draw_disassembly_pane() {
  host_dbgwin_pane_t& pane = panes_[HOST_DBGWIN_ASM];
  for (size_t i = 0; i < pane.rows.size() && i < asm_addr_.size(); i++) {
    host_dbgwin_row_t& r = pane.rows[i];
    const bool here = asm_addr_[i] == current_;
    const bool mark = std::any_of(marks_.begin(), marks_.end(),
                                  [&](const kv_dbgwin_breakpoint_t& m) { return m.addr == asm_addr_[i]; });
    r.fg = here && mark ? 0xC80000 : here ? 0x006400 : mark ? 0x000096 : 0x000000;
    r.font = here && mark ? 3 : here ? 1 : mark ? 2 : 0;
    r.font_cell = 2;
    r.bg = window_stopped_ ? 0xFFFFFF : kRunningBackground;
    r.selected = i < asm_selected_.size() && asm_selected_[i];
  }
  view_->show_pane(HOST_DBGWIN_ASM, pane);
}

void kv_dbgwin_c::scroll_to_current_line() {
  host_dbgwin_pane_t& pane = panes_[HOST_DBGWIN_ASM];
  pane.scroll_to = -1;
  if (!asm_addr_.empty() && current_ >= asm_addr_.front() && current_ <= asm_addr_.back()) {
    auto it = std::lower_bound(asm_addr_.begin(), asm_addr_.end(), current_);
    if (it != asm_addr_.end() && *it == current_) pane.scroll_to = int(it - asm_addr_.begin());
  }
  draw_disassembly_pane();
}

u64 kv_dbgwin_c::restart_address() const {
  const size_t n = asm_addr_.size();
  if (n && current_ >= asm_end_ && current_ <= asm_addr_.back()) {
    const size_t first = (n > kBottomMargin ? n - kBottomMargin : 0) + 1;
    for (size_t i = first; i < n; i++)
      if (asm_addr_[i] == current_) return asm_addr_[i >= kContext ? i - kContext : 0];
  }
  return current_;
}

void kv_dbgwin_c::disassemble_again() {
  const u64 top = asm_top_, end = asm_end_;
  fill_disassembly_pane(restart_address(), default_lines_);
  asm_top_ = top;
  asm_end_ = end;
}

// Shown once: a long listing makes the window slow to restore.
void kv_dbgwin_c::warn_about_many_lines(unsigned lines) {
  if (lines <= 1000 || warned_lines_) return;
  warned_lines_ = true;
  message("Friendly warning:",
          "With more than 1000 lines in the ASM window, be careful not to minimize the app.\r\n"
          "It will be very slow to reopen.");
}

void kv_dbgwin_c::disassemble_dialog() {
  char t[32];
  std::snprintf(t, sizeof t, "0x%" PRIX64, current_);
  std::string text = t;
  if (!ask("Disassemble", "Disassemble -- Enter Linear Start Address (use 0x for hex):", text)) return;
  const u64 start = u64(kv_dbgwin_parse_number(text.c_str(), false));
  std::string lines = std::to_string(default_lines_);
  if (!ask("Disassemble", "Number of lines: (Max. 2048)", lines)) return;
  int n = 0;
  if (std::sscanf(lines.c_str(), "%d", &n) != 1 || n < 1 || n > 2048) return;
  warn_about_many_lines(unsigned(n));
  fill_disassembly_pane(start, unsigned(n));
  if (!asm_addr_.empty()) {
    asm_top_ = asm_addr_.front();
    asm_end_ = asm_addr_[asm_addr_.size() - std::min<size_t>(kBottomMargin, asm_addr_.size())];
  }
}

void kv_dbgwin_c::rebuild_breakpoint_marks() {
  marks_.clear();
  std::vector<kv_dbgwin_breakpoint_t> lin = target_->breakpoints(0);
  for (auto it = lin.rbegin(); it != lin.rend(); ++it)
    if (it->enabled) marks_.push_back(*it);
  std::stable_sort(
      marks_.begin(), marks_.end(),
      [](const kv_dbgwin_breakpoint_t& a, const kv_dbgwin_breakpoint_t& b) { return a.addr < b.addr; });
}

void kv_dbgwin_c::toggle_breakpoint_at_line(int line) {
  if (line < 0 || size_t(line) >= asm_addr_.size()) return;
  const u64 addr = asm_addr_[size_t(line)];
  auto it = std::find_if(marks_.begin(), marks_.end(),
                         [&](const kv_dbgwin_breakpoint_t& m) { return m.addr == addr; });
  if (it != marks_.end()) {
    target_->delete_breakpoint(0, it->number);
    marks_.erase(it);
  } else {
    const int n = target_->add_linear_breakpoint(addr);
    if (n >= 0) {
      kv_dbgwin_breakpoint_t m{addr, u32(n), true};
      marks_.insert(std::upper_bound(marks_.begin(), marks_.end(), m,
                                     [](const kv_dbgwin_breakpoint_t& a, const kv_dbgwin_breakpoint_t& b) {
                                       return a.addr < b.addr;
                                     }),
                    m);
    }
  }
  draw_disassembly_pane();
}

void kv_dbgwin_c::toggle_breakpoints_at_selected_lines() {
  for (size_t i = 0; i < asm_selected_.size(); i++)
    if (asm_selected_[i]) toggle_breakpoint_at_line(int(i));
}

void kv_dbgwin_c::asm_search() {
  std::string text;
  if (!ask("Find text in mnemonic lines", "ASM Search text:", text)) return;
  std::string pattern = text.find_first_of("*?") != std::string::npos ? text : "*" + text + "*";
  if (uppercase_) pattern = kv_dbgwin_upper(pattern);
  host_dbgwin_pane_t& pane = panes_[HOST_DBGWIN_ASM];
  std::vector<int> rows;
  for (size_t i = 0; i < pane.rows.size(); i++) {
    const std::string mnemonic = pane.rows[i].cells[2].substr(0, 99);
    const bool hit = pattern == "*" || kv_dbgwin_wildcard_match(mnemonic.c_str(), pattern.c_str(), true);
    if (i < asm_selected_.size()) asm_selected_[i] = hit;
    if (hit) rows.push_back(int(i));
  }
  view_->select_rows(HOST_DBGWIN_ASM, rows);
}

#endif  // KV_DEBUGGER
