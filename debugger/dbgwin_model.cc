// The debugger window's run state, its hand-off with the command loop, the output text,
// the command history, the status line, and what the menu, keys and buttons do.
#include "debugger/dbgwin_model.h"
#include "framework/build_options.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"

#if KV_DEBUGGER

namespace {

using lock_t = std::unique_lock<std::recursive_mutex>;

// How deep the model's entry points are nested on this thread: a dialog's own loop runs
// the window's timer inside the handler that opened it.
thread_local int entry_depth = 0;

constexpr size_t kOutputSize = 10240;
constexpr size_t kPartialSize = 19480;
constexpr size_t kHistoryChars = 80;
constexpr u32 kRunningBackground = 0xD2D2D2;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_number(char c) { return c == 0 || is_blank(c); }
bool is_hex_letter(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads hexadecimal digits; the number counts only when they end the word.
s64 read_hex_word(const char* p) {
  // A word without digits gives 0, and so does one with a stray character behind them, such as
  // "1F;". Overlong input keeps its low 64 bits.
  u64 v = 0;
  while (hex_value(*p) >= 0) v = v * 16 + u64(hex_value(*p++));
  return ends_number(*p) ? s64(v) : 0;
}

bool char_equal(char a, char b, bool exact) {
  return exact ? a == b : std::toupper(u8(a)) == std::toupper(u8(b));
}

// Matches the whole of t against p, where '?' stands for one character and '*' for a run that may
// be empty. Text left over after the pattern ends is a mismatch.
bool match_from(const char* t, const char* p, bool exact) {
  while (*p) {
    if (*p == '*') {
      while (*p == '*') p++;
      if (!*p) return true;
      // The star takes no characters at first and one more on each turn, with the rest of the
      // pattern tried at each place. For "m*x" on "mov eax" the rest, "x", fails from "ov eax" on
      // and fits at the last letter. The end of the text is tried too before giving up.
      for (;; t++) {
        if (match_from(t, p, false)) return true;
        if (!*t) return false;
      }
    }
    if (!*t) return false;
    if (*p != '?' && !char_equal(*t, *p, exact)) return false;
    t++;
    p++;
  }
  return !*t;
}

// update_status_bar() reads both arrays with one index and counts on 16 entries. The IOPL field,
// bits 12 and 13, is left out because it is a number and is printed apart.
const char* const kFlagNames[] = {"id", "vip", "vif", "ac", "vm", "rf", "nt", "of",
                                  "df", "if",  "tf",  "sf", "zf", "af", "pf", "cf"};
const unsigned kFlagBits[] = {21, 20, 19, 18, 17, 16, 14, 11, 10, 9, 8, 7, 6, 4, 2, 0};

}  // namespace

// Leading blanks are skipped, and "0x1F", "1F" and "31" give the same 31. The result 0 stands for
// a typed zero as well as for unreadable text, so callers cannot tell the two apart.
s64 kv_dbgwin_parse_number(const char* text, bool allow_minus) {
  const char* p = text;
  while (is_blank(*p)) p++;
  bool minus = false;
  if (allow_minus && *p == '-') {
    minus = true;
    p++;
  }
  if (!minus && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return read_hex_word(p + 2);
  if (!minus && is_hex_letter(*p)) return read_hex_word(p);
  if (!std::isdigit(u8(*p))) return 0;
  u64 v = 0;
  const char* q = p;
  while (std::isdigit(u8(*q))) v = v * 10 + u64(*q++ - '0');
  // The digits are first read as decimal. A hex letter right behind them has the word read again
  // from its start: "1F" is 1 at first and becomes 31, while "12z" stays 12.
  if (!minus && is_hex_letter(*q)) {
    const char* h = p;
    u64 hv = 0;
    while (hex_value(*h) >= 0) hv = hv * 16 + u64(hex_value(*h++));
    if (ends_number(*h)) return s64(hv);
  }
  return minus ? -s64(v) : s64(v);
}

bool kv_dbgwin_wildcard_match(const char* text, const char* pattern, bool exact) {
  return match_from(text, pattern, exact);
}

// Recognizes a trace line by its shape: an opening parenthesis, a later '[', then "): " and a ';'
// after that. In "(0) [0x1000] 08:1000 (main): nop ; 90" the parenthesis behind main is the one
// that fits.
bool kv_dbgwin_is_trace_line(const char* line) {
  while (*line == ' ') line++;
  if (*line != '(') return false;
  const char* b = std::strchr(line, '[');
  if (!b) return false;
  for (const char* c = std::strchr(b, ')'); c; c = std::strchr(c + 1, ')'))
    if (c[1] == ':' && c[2] == ' ' && std::strchr(c + 3, ';')) return true;
  return false;
}

std::string kv_dbgwin_upper(const std::string& text) {
  std::string out = text;
  for (size_t i = 0; i < out.size(); i++) {
    // The 0 and the x are both left as they are, with the loop's own increment passing the x, so
    // "0xff eax" becomes "0xFF EAX".
    if (out[i] == '0' && i + 1 < out.size() && out[i + 1] == 'x') {
      i++;
      continue;
    }
    out[i] = char(std::toupper(u8(out[i])));
  }
  return out;
}

// Handlers such as key() and timer() build one of these first. It holds the recursive lock for the
// length of the call and counts the nesting on its thread.
kv_dbgwin_c::entry_t::entry_t(kv_dbgwin_c* model) : model_(model), hold_(model->lock_) { entry_depth++; }

kv_dbgwin_c::entry_t::~entry_t() {
  // The lock is still held here, as hold_ is destroyed after this body. Messages wait for the
  // outermost entry because hold.unlock() takes off one level of a recursive lock: in a nested
  // entry the mutex would stay locked while the dialog is open.
  if (--entry_depth == 0) model_->show_queued_messages(hold_);
}

// Queues the text, since callers hold the lock; show_queued_messages() opens the dialog later.
void kv_dbgwin_c::message(const char* title, const char* text) { queued_messages_.emplace_back(title, text); }

void kv_dbgwin_c::show_queued_messages(lock_t& hold) {
  while (!queued_messages_.empty()) {
    // The batch is moved out under the lock and shown without it, so other threads can go on while
    // a dialog is open. The loop then looks again, as new messages may have come in meanwhile.
    std::vector<std::pair<std::string, std::string>> shown;
    shown.swap(queued_messages_);
    hold.unlock();
    for (const auto& m : shown) view_->message(m.first, m.second);
    hold.lock();
  }
}

kv_dbgwin_c::kv_dbgwin_c(kv_dbgwin_target_c* target, host_dbgwin_view_c* view)
    : target_(target), view_(view) {
  disassembler_.use_intel_syntax();
  cpus_ = target_->cpu_count();
  if (!cpus_) cpus_ = 1;
  output_.reserve(kOutputSize);
  if (cpus_ > 1) {
    std::vector<std::string> labels;
    // Capitals mark the selected CPU: with three of them the labels are CPU0, cpu1 and cpu2.
    // button() rebuilds them when the selection changes.
    for (unsigned n = 0; n < cpus_; n++) labels.push_back((n ? "cpu" : "CPU") + std::to_string(n));
    view_->set_cpu_buttons(labels);
  }
  show_memory_dump_view(false);
}

// ---- The simulation thread's side

char* kv_dbgwin_c::wait_for_command() {
  // The simulation thread stays in this loop while the machine is stopped. Requests are taken in a
  // fixed order: quitting, messages, a command, a step, a redraw, and then sleep. Work that drops
  // the lock ends in continue, so the whole state is tested afresh once the lock is back.
  lock_t hold(lock_);
  command_ready_ = false;
  enter_stopped_state();
  for (;;) {
    if (quit_) {
      hold.unlock();
      target_->shutdown();
      return nullptr;
    }
    if (!queued_messages_.empty()) {
      show_queued_messages(hold);
      continue;
    }
    if (command_ready_) break;
    if (step_requested_) {
      // The window's single step: done here, so that only this thread runs the CPU.
      step_requested_ = false;
      // Without the lock: a dialog that the step raises runs on the window's thread,
      // whose timer takes the lock.
      // The window's actions wait for the step's end: they are dropped meanwhile.
      const unsigned cpu = cpu_;
      stepping_ = true;
      hold.unlock();
      target_->step(cpu);
      hold.lock();
      stepping_ = false;
      refresh_after_stop();
      continue;
    }
    if (redraw_due_) {
      redraw_due_ = false;
      hold.unlock();
      target_->redraw_guest_screen();
      hold.lock();
      continue;
    }
    wake_.wait(hold);
  }
  command_ready_ = false;
  // The caller receives a new[] array and has to release it with delete[]; the + 1 takes the
  // terminator along.
  char* line = new char[command_.size() + 1];
  std::memcpy(line, command_.c_str(), command_.size() + 1);
  return line;
}

void kv_dbgwin_c::debugger_output(const char* text) {
  entry_t hold(this);
  parse_output(text);
}

void kv_dbgwin_c::enter_stopped_state() {
  if (!window_stopped_) {
    window_stopped_ = true;
    status_due_ = true;
  }
  // Draws a view that was chosen or changed while the machine ran.
  if (data_view_pending_) refresh_data_view();
  refresh_after_stop();
}

void kv_dbgwin_c::refresh_after_stop() {
  view_->set_focus();
  char text[48];
  std::snprintf(text, sizeof text, "t= %" PRId64, s64(target_->ticks()));
  status_[2] = text;
  view_->show_status(2, status_[2]);
  // Copied before refresh_all_panes() fills the register pane, so prev_ keeps the values from
  // before this refresh.
  std::memcpy(prev_, cur_, sizeof prev_);
  const unsigned mode = target_->cpu_mode(cpu_);
  // 64 bit mode sets is32_ as well, which is why code that chooses a size asks is64_ first.
  if (mode == KV_MODE_LONG_64) {
    if (!is64_) {
      is64_ = is32_ = true;
      mode_changed_ = full_refresh_ = true;
    }
  } else {
    const bool d = target_->cs_default_32(cpu_);
    // Three things count as a change: another default code size, leaving 64 bit mode, or another
    // mode at the same size, such as going from real to protected mode in 16 bit code. mode_ is
    // stored after this test, which needs the previous value.
    if (d != is32_ || is64_ || mode != mode_) {
      mode_changed_ = true;
      is64_ = false;
      is32_ = d;
    }
  }
  mode_ = mode;
  if (mode_changed_) {
    enable(KV_DBGWIN_CMD_SHOW_32, is64_);
    // With the largest 64 bit value as its top, the listing cannot contain the current address in
    // practice, so refresh_all_panes() disassembles anew. Other methods use the same value for the
    // same purpose.
    asm_top_ = ~u64(0);
    status_due_ = true;
  }
  refresh_all_panes();
  if (data_view_pending_) refresh_data_view();
}

void kv_dbgwin_c::refresh_all_panes() {
  if (first_refresh_) {
    first_refresh_ = false;
    // The items are disabled before check() runs for the options, which decides
    // KV_DBGWIN_CMD_SHOW_32 again from the CPU mode. In the reverse order that item would end up
    // disabled in 64 bit mode too.
    for (int c : {KV_DBGWIN_CMD_SHOW_32, KV_DBGWIN_CMD_WATCH_WRITE, KV_DBGWIN_CMD_WATCH_READ,
                  KV_DBGWIN_CMD_SHOW_TEST, KV_DBGWIN_CMD_PAGE_TABLE})
      enable(c, false);
    if (!target_->has_sse(cpu_)) enable(KV_DBGWIN_CMD_SHOW_SSE, false);
    const std::pair<int, bool> on[] = {{KV_DBGWIN_CMD_SHOW_32, show32_},
                                       {KV_DBGWIN_CMD_SHOW_SEG, show_seg_},
                                       {KV_DBGWIN_CMD_SHOW_SYS, show_sys_},
                                       {KV_DBGWIN_CMD_SHOW_CTRL, show_ctrl_},
                                       {KV_DBGWIN_CMD_COLORIZE, colorize_},
                                       {KV_DBGWIN_CMD_SHOW_IO, show_io_},
                                       {KV_DBGWIN_CMD_SHOW_BUTTONS, show_buttons_},
                                       {KV_DBGWIN_CMD_HEX, dump_hex_},
                                       {KV_DBGWIN_CMD_ASCII, dump_ascii_},
                                       {KV_DBGWIN_CMD_LITTLE_ENDIAN, little_endian_},
                                       {KV_DBGWIN_CMD_IGNORE_ASM, ignore_asm_},
                                       {KV_DBGWIN_CMD_IGNORE_NEXT, ignore_next_},
                                       {KV_DBGWIN_CMD_GROUP_1, true}};
    for (const auto& o : on) check(o.first, o.second);
  }
  fill_register_pane();
  rebuild_breakpoint_marks();
  // The stack view depends on the stack pointer in cur_, so it is redone with each refresh; other
  // views wait for data_view_pending_ or a command.
  if (data_view_ == KV_DBGWIN_VIEW_STACK) refresh_data_view();
  current_ = cur_[KV_DBGWIN_SLOT_RIP];
  // Outside 64 bit mode the instruction pointer is an offset. With a code base of 0xFFFF0000 and
  // an offset of 0xFFF0 the linear address is 0xFFFFFFF0.
  if (!is64_) current_ = u64(u32(current_)) + target_->cs_base(cpu_);
  if (asm_top_ <= current_ && current_ <= asm_end_) {
    scroll_to_current_line();
  } else {
    fill_disassembly_pane(restart_address(), default_lines_);
    if (!asm_addr_.empty()) {
      asm_top_ = asm_addr_.front();
      const size_t n = asm_addr_.size();
      // asm_end_ is the sixth line from the end, so a stop in the last five lines makes a new
      // listing instead of scrolling to the very bottom. Of 512 lines it is index 506; with six
      // lines or fewer it is index 0.
      asm_end_ = asm_addr_[n - std::min<size_t>(6, n)];
    }
  }
  full_refresh_ = false;
  update_status_bar();
}

void kv_dbgwin_c::update_status_bar() {
  if (status_due_) {
    status_due_ = false;
    if (window_stopped_) {
      const u32 fl = u32(cur_[KV_DBGWIN_SLOT_EFLAGS]);
      char text[160];
      int n = std::snprintf(text, sizeof text, "IOPL=%1u", (fl >> 12) & 3);
      for (unsigned i = 0; i < 16; i++) {
        std::string name = kFlagNames[i];
        // A set flag is written in capitals: with EFLAGS at 0x202, bit 9 gives IF and the other
        // names stay in small letters.
        if ((fl >> kFlagBits[i]) & 1)
          for (char& c : name) c = char(std::toupper(u8(c)));
        n += std::snprintf(text + n, sizeof text - size_t(n), " %s", name.c_str());
      }
      status_[3] = text;
      view_->show_status(3, status_[3]);
      // The flag is cleared here, where the text is made, and not where the change is found. While
      // the machine runs this block is skipped and the flag survives.
      if (mode_changed_) {
        mode_changed_ = false;
        const char* m = "CPU: Real Mode 16";
        switch (mode_) {
          case KV_MODE_IA32_REAL: m = is32_ ? "CPU: Real Mode 32" : "CPU: Real Mode 16"; break;
          case KV_MODE_IA32_V8086: m = "CPU: V8086 Mode"; break;
          case KV_MODE_IA32_PROTECTED:
            m = is32_ ? (paging_ ? "CPU: Protected Mode 32 (PG)" : "CPU: Protected Mode 32")
                      : (paging_ ? "CPU: Protected Mode 16 (PG)" : "CPU: Protected Mode 16");
            break;
          case KV_MODE_LONG_COMPAT: m = "CPU: Compatibility Mode"; break;
          case KV_MODE_LONG_64: m = "CPU: Long Mode"; break;
        }
        status_[1] = m;
        view_->show_status(1, status_[1]);
      }
    }
  }
  // The panes are repainted when the run state differs from the one last shown, and once at the
  // first call, when there is no earlier state.
  if (!shown_state_valid_ || shown_stopped_ != window_stopped_) {
    shown_state_valid_ = true;
    shown_stopped_ = window_stopped_;
    status_[0] = window_stopped_ ? "Break" : "Running";
    view_->show_status(0, status_[0]);
    // While the machine runs the panes keep the last stop's contents on grey.
    for (int p = 0; p < HOST_DBGWIN_PANES; p++) {
      // The grey goes into a copy, so panes_ keeps its own row colours and the next stop can paint
      // them again.
      host_dbgwin_pane_t shown = panes_[p];
      if (!window_stopped_)
        for (host_dbgwin_row_t& r : shown.rows) r.bg = kRunningBackground;
      view_->show_pane(p, shown);
    }
  }
}

// ---- Output

void kv_dbgwin_c::parse_output(const char* text) {
  // Every line of the event is taken, not only its first.
  for (const char* p = text;;) {
    for (; *p && *p != '\n' && *p != '\r'; p++) {
      // An overlong line is dropped together with the rest of this text, and collecting starts
      // again from empty.
      if (partial_.size() + 1 >= kPartialSize) {
        message("Buffer overflow", "Debugger output cannot be parsed -- line too long");
        partial_.clear();
        return;
      }
      partial_ += *p;
    }
    if (!*p) {
      // Text without a line end stays in partial_, since more of the line may follow. If two timer
      // ticks pass without further output, timer() feeds in a newline and the text is shown.
      if (!partial_.empty()) flush_countdown_ = 2;
      return;
    }
    flush_countdown_ = 0;
    std::string line;
    line.swap(partial_);
    p++;
    add_output_line(line);
    if (!*p) return;
  }
}

void kv_dbgwin_c::add_output_line(const std::string& line) {
  if (ignore_next_ && line.compare(0, 9, "Next at t") == 0) return;
  if (ignore_asm_ && kv_dbgwin_is_trace_line(line.c_str())) return;
  std::string kept;
  for (char c : line) {
    // A control character other than tab, or a byte above 127, ends the line there; what follows
    // is not shown.
    if (c != '\t' && (u8(c) < 32 || u8(c) > 127)) break;
    if (kept.size() == 204) break;
    kept += c;
  }
  // Collecting stops at 204 characters, and a line that got that far is shown as its first 200
  // plus three dots. A line of 203 characters passes whole.
  if (kept.size() >= 204) kept = kept.substr(0, 200) + "...";
  std::string add = "\r\n" + kept;
  if (add.size() > kOutputSize) add.resize(kOutputSize);
  // Whole lines are dropped from the front until the new one fits. Stored lines begin with their
  // line break, so the search starts behind the first: with five characters in the oldest line the
  // cut is at 7.
  while (output_.size() + add.size() > kOutputSize) {
    size_t cut = output_.find("\r\n", 2);
    output_.erase(0, cut == std::string::npos ? output_.size() : cut);
  }
  output_ += add;
  view_->show_output(output_);
}

// ---- Commands, history, keys

bool kv_dbgwin_c::send_command(const std::string& text) {
  // command_ holds a single line, so a new one is refused while another waits to be taken or the
  // machine runs.
  if (!window_stopped_ || command_ready_) return false;
  command_ = text;
  command_ready_ = true;
  // The window turns to Running before the simulation thread wakes, so later requests are refused
  // until wait_for_command() is entered again.
  window_stopped_ = false;
  status_due_ = true;
  update_status_bar();
  wake_.notify_all();
  return true;
}

void kv_dbgwin_c::request_step() {
  if (!window_stopped_ || command_ready_) return;
  // wait_for_command() carries out the step on the simulation thread. window_stopped_ stays true,
  // so the panes do not turn grey for it.
  step_requested_ = true;
  wake_.notify_all();
}

void kv_dbgwin_c::run_input_line(const std::string& text) {
  if (!window_stopped_ || command_ready_) return;
  status_due_ = true;
  // An empty line means one step and leaves the history as it is.
  if (text.empty()) {
    request_step();
    return;
  }
  if (text.size() < kHistoryChars) {
    // history_ is a ring of 64 slots: slot 63 is followed by slot 0, and the oldest command is
    // overwritten.
    history_[history_write_] = text;
    history_write_ = (history_write_ + 1) % 64;
  } else {
    message("Command history overflow", "Running command, but history has an 80 char Max.");
  }
  send_command(text);
  input_.clear();
  view_->set_input(input_);
  history_browse_ = 0;
}

void kv_dbgwin_c::browse_history(int delta) {
  // Adding 64 keeps the sum from going below zero for a delta of -1. With history_write_ at 5, the
  // first step back gives 63, and (5 + 63) % 64 = 4 is the newest command.
  history_browse_ = (history_browse_ + unsigned(64 + delta)) % 64;
  input_ = history_[(history_write_ + history_browse_) % 64];
  view_->set_input(input_);
}

// The dialog opens with the model's lock held. The window's timer can still enter, because it runs
// on the same thread and the mutex is recursive; other threads that need the lock wait until the
// dialog closes.
bool kv_dbgwin_c::ask(const char* title, const char* prompt, std::string& text) {
  return view_->ask(title, prompt, text);
}

void kv_dbgwin_c::enable(int command, bool on) { view_->set_menu_item(command, on, false); }

void kv_dbgwin_c::check(int command, bool on) {
  // Check marks belong to option items, which stay enabled (142 follows the mode).
  const bool enabled = command != KV_DBGWIN_CMD_SHOW_32 || is64_;
  view_->set_menu_item(command, enabled && (command != KV_DBGWIN_CMD_SHOW_SSE || target_->has_sse(cpu_)), on);
}

void kv_dbgwin_c::set_option(int command, bool* option) {
  *option = !*option;
  check(command, *option);
}

void kv_dbgwin_c::input_entered(const std::string& text) {
  entry_t hold(this);
  // A step runs without the lock, so the lock alone does not keep this call out. stepping_ does,
  // and the input is dropped.
  if (stepping_) return;
  input_ = text;
  run_input_line(text);
}

void kv_dbgwin_c::menu_command(int command) {
  entry_t hold(this);
  if (stepping_) return;
  menu_command_locked(command);
}

void kv_dbgwin_c::button(int index) {
  entry_t hold(this);
  if (stepping_) return;
  // The order must agree with the button labels in setup(), as the index is the sole link between
  // them.
  static const int commands[] = {KV_DBGWIN_CMD_CONTINUE, KV_DBGWIN_CMD_STEP, KV_DBGWIN_CMD_STEP_N,
                                 KV_DBGWIN_CMD_REFRESH, KV_DBGWIN_CMD_BREAK};
  if (index >= 0 && index < 5) {
    menu_command_locked(commands[index]);
    return;
  }
  // Indexes from 5 up name CPUs, so 6 is CPU 1. A number beyond the last CPU, or the CPU already
  // selected, is ignored.
  const unsigned n = unsigned(index - 5);
  if (index < 5 || n >= cpus_ || n == cpu_) return;
  cpu_ = n;
  std::vector<std::string> labels;
  for (unsigned k = 0; k < cpus_; k++) labels.push_back((k == cpu_ ? "CPU" : "cpu") + std::to_string(k));
  view_->set_cpu_buttons(labels);
  // The other CPU may be at another address or in another mode, so the old listing must not be
  // reused.
  asm_top_ = ~u64(0);
  if (window_stopped_) refresh_after_stop();
}

void kv_dbgwin_c::menu_command_locked(int command) {
  // Both values are taken once, so a command that asks the running machine to break is still
  // handled as running for the rest of this call. idle also rules out the time in which a command
  // waits to be taken.
  const bool stopped = window_stopped_;
  const bool idle = stopped && !command_ready_;
  if (!stopped && command >= KV_DBGWIN_CMD_BREAK && command <= 124) target_->request_break();
  // When the machine is stopped a changed dump option is drawn at once; otherwise the pending flag
  // has the next stop do it. With another view on screen nothing is needed, as the options are
  // read at the next fill.
  auto redraw_dump = [&] {
    if (data_view_ != KV_DBGWIN_VIEW_DUMP || !dump_loaded_) return;
    if (stopped)
      fill_memory_dump_pane();
    else
      data_view_pending_ = true;
  };
  auto refill_registers = [&] {
    if (stopped) fill_register_pane();
  };
  switch (command) {
    case KV_DBGWIN_CMD_CONTINUE:
      if (idle) send_command("c");
      break;
    case KV_DBGWIN_CMD_STEP:
      if (idle) request_step();
      break;
    case KV_DBGWIN_CMD_STEP_N: {
      if (!idle) break;
      std::string text = std::to_string(step_count_);
      if (!ask("Singlestep N times", "Number of steps (use 0x for hex):", text)) break;
      // Unreadable text and a typed zero both give 0 and cancel the command, and step_count_ keeps
      // its last value for the next dialog.
      const u64 n = u64(kv_dbgwin_parse_number(text.c_str(), false));
      if (!n) break;
      step_count_ = unsigned(n);
      char line[48];
      std::snprintf(line, sizeof line, "s %u %u", cpu_, step_count_);
      send_command(line);
      break;
    }
    case KV_DBGWIN_CMD_BREAK: target_->request_break(); break;
    case KV_DBGWIN_CMD_BREAKPOINT:
      if (stopped) toggle_breakpoints_at_selected_lines();
      break;
    case KV_DBGWIN_CMD_WATCH_WRITE: toggle_watchpoint(1); break;
    case KV_DBGWIN_CMD_WATCH_READ: toggle_watchpoint(0); break;
    case KV_DBGWIN_CMD_FIND:
      if (!stopped) break;
      if (last_clicked_pane_ == HOST_DBGWIN_DATA)
        dump_search();
      else
        asm_search();
      break;
    case KV_DBGWIN_CMD_REFRESH:
      asm_top_ = ~u64(0);
      // The flags are set while the machine runs as well, so the refresh is made up for at the
      // next stop.
      full_refresh_ = data_view_pending_ = true;
      if (stopped) {
        refresh_all_panes();
        refresh_data_view();
      }
      break;
    case KV_DBGWIN_CMD_PHYS_DUMP:
    case KV_DBGWIN_CMD_LIN_DUMP:
      if (stopped) load_memory_dump(command == KV_DBGWIN_CMD_LIN_DUMP, dump_addr_, true);
      break;
    case KV_DBGWIN_CMD_STACK: choose_view(KV_DBGWIN_VIEW_STACK); break;
    case KV_DBGWIN_CMD_GDT: choose_view(KV_DBGWIN_VIEW_GDT); break;
    case KV_DBGWIN_CMD_IDT: choose_view(KV_DBGWIN_VIEW_IDT); break;
    case KV_DBGWIN_CMD_PAGE_TABLE: choose_view(KV_DBGWIN_VIEW_PAGE_TABLE); break;
    case KV_DBGWIN_CMD_PARAM_TREE: choose_view(KV_DBGWIN_VIEW_PARAM_TREE); break;
    case KV_DBGWIN_CMD_BREAKPOINTS_VIEW: choose_view(KV_DBGWIN_VIEW_BREAKPOINTS); break;
    case KV_DBGWIN_CMD_MEMDUMP:
      history_browse_ = 0;
      input_.clear();
      view_->set_input(input_);
      show_memory_dump_view(false);
      break;
    case KV_DBGWIN_CMD_DISASSEMBLE:
      if (stopped) disassemble_dialog();
      break;
    case KV_DBGWIN_CMD_MODE_BREAK: {
      // CPU 0 decides the new state and the other CPUs follow it, so one check mark can stand for
      // them.
      const bool on = !target_->mode_break(0);
      for (unsigned n = 0; n < cpus_; n++) target_->set_mode_break(n, on);
      check(command, on);
      break;
    }
    case KV_DBGWIN_CMD_LINES: {
      if (!stopped) break;
      std::string text = std::to_string(default_lines_);
      if (!ask("Disassembly default linecount", "Max. 2048:", text)) break;
      unsigned n = 0;
      if (std::sscanf(text.c_str(), "%u", &n) != 1 || n < 1 || n > 2048) break;
      warn_about_many_lines(n);
      default_lines_ = n;
      break;
    }
    case KV_DBGWIN_CMD_SYNTAX:
      disassembler_.switch_syntax();
      if (stopped)
        disassemble_again();
      else
        asm_top_ = ~u64(0);
      break;
    case KV_DBGWIN_CMD_FONT:
      if (stopped) view_->choose_font();
      break;
    case KV_DBGWIN_CMD_UPPERCASE:
      set_option(command, &uppercase_);
      if (stopped) {
        fill_register_pane();
        disassemble_again();
      } else {
        asm_top_ = ~u64(0);
      }
      break;
    case KV_DBGWIN_CMD_SHOW_IO:
    case KV_DBGWIN_CMD_SHOW_BUTTONS:
      if (!stopped) break;
      set_option(command, command == KV_DBGWIN_CMD_SHOW_IO ? &show_io_ : &show_buttons_);
      view_->set_parts_shown(show_buttons_, show_io_);
      break;
    case KV_DBGWIN_CMD_HEX:
    case KV_DBGWIN_CMD_ASCII: {
      bool& mine = command == KV_DBGWIN_CMD_HEX ? dump_hex_ : dump_ascii_;
      bool& other = command == KV_DBGWIN_CMD_HEX ? dump_ascii_ : dump_hex_;
      if (mine && !other) break;  // one of the two stays on
      set_option(command, &mine);
      // The partner's item is enabled exactly when this option is on. With hex switched off, ASCII
      // is the last form left, so its item is disabled.
      view_->set_menu_item(command == KV_DBGWIN_CMD_HEX ? KV_DBGWIN_CMD_ASCII : KV_DBGWIN_CMD_HEX, mine,
                           other);
      redraw_dump();
      break;
    }
    case KV_DBGWIN_CMD_LITTLE_ENDIAN:
      set_option(command, &little_endian_);
      redraw_dump();
      break;
    case KV_DBGWIN_CMD_IGNORE_ASM: set_option(command, &ignore_asm_); break;
    case KV_DBGWIN_CMD_IGNORE_NEXT: set_option(command, &ignore_next_); break;
    case KV_DBGWIN_CMD_COLORIZE:
      set_option(command, &colorize_);
      refill_registers();
      break;
    case KV_DBGWIN_CMD_SHOW_32:
    case KV_DBGWIN_CMD_SHOW_SEG:
    case KV_DBGWIN_CMD_SHOW_SYS:
    case KV_DBGWIN_CMD_SHOW_CTRL:
    case KV_DBGWIN_CMD_SHOW_FPU:
    case KV_DBGWIN_CMD_SHOW_SSE:
    case KV_DBGWIN_CMD_SHOW_DEBUG: {
      // The array is indexed by the distance from KV_DBGWIN_CMD_SHOW_32, so its order must follow
      // the command numbers, and those must be consecutive.
      bool* options[] = {&show32_, &show_seg_, &show_sys_, &show_ctrl_, &show_fpu_, &show_sse_, &show_debug_};
      if (command == KV_DBGWIN_CMD_SHOW_SSE && !target_->has_sse(cpu_)) break;
      set_option(command, options[command - KV_DBGWIN_CMD_SHOW_32]);
      if (command == KV_DBGWIN_CMD_SHOW_FPU || command == KV_DBGWIN_CMD_SHOW_SSE) full_refresh_ = true;
      refill_registers();
      break;
    }
    case KV_DBGWIN_CMD_ABOUT:
      message("About", "Kelvo Enhanced Debugger\nVersion 1.2\n\nThe internal debugger's window.");
      break;
    default:
      if (command >= KV_DBGWIN_CMD_GROUP_1 && command <= KV_DBGWIN_CMD_GROUP_1 + 4) {
        // The five commands give the sizes 1, 2, 4, 8 and 16, which divide a row evenly. The loop
        // below leaves just the chosen one checked.
        group_size_ = 1u << (command - KV_DBGWIN_CMD_GROUP_1);
        for (int c = KV_DBGWIN_CMD_GROUP_1; c <= KV_DBGWIN_CMD_GROUP_1 + 4; c++) check(c, c == command);
        redraw_dump();
      }
      break;
  }
}

bool kv_dbgwin_c::key(int key, bool alt, bool shift, bool ctrl) {
  entry_t hold(this);
  // The result says whether the key was used. During a step keys are swallowed: true is returned
  // although nothing is done.
  if (stepping_) return true;
  const bool stopped = window_stopped_;
  auto run = [&](int command) {
    menu_command_locked(command);
    return true;
  };
  if (key >= HOST_DBGKEY_F1 && key < HOST_DBGKEY_F1 + 12) {
    // f is the number of the key, 1 to 12. Modifiers are tested in a fixed order, so Ctrl+Shift+F2
    // acts like Ctrl+F2.
    const int f = key - HOST_DBGKEY_F1 + 1;
    switch (f) {
      case 2:
        if (ctrl) return run(KV_DBGWIN_CMD_GDT);
        if (shift) return run(KV_DBGWIN_CMD_IDT);
        if (alt) return run(KV_DBGWIN_CMD_PAGE_TABLE);
        return run(KV_DBGWIN_CMD_STACK);
      case 3:
        if (ctrl) return run(KV_DBGWIN_CMD_PARAM_TREE);
        if (alt) return run(KV_DBGWIN_CMD_SHOW_FPU);
        return run(KV_DBGWIN_CMD_SYNTAX);
      case 4:
        if (ctrl) return target_->has_sse(cpu_) ? run(KV_DBGWIN_CMD_SHOW_SSE) : true;
        if (shift) return run(KV_DBGWIN_CMD_SHOW_DEBUG);
        return run(KV_DBGWIN_CMD_REFRESH);
      case 5: return run(shift ? KV_DBGWIN_CMD_MODE_BREAK : KV_DBGWIN_CMD_CONTINUE);
      case 6:
        if (ctrl) return run(KV_DBGWIN_CMD_BREAKPOINTS_VIEW);
        if (alt) {
          // No test for a stopped machine is needed here, because toggle_watchpoint() makes it
          // itself.
          if (last_clicked_pane_ == HOST_DBGWIN_DATA) toggle_watchpoint(0);
          return true;
        }
        if (!stopped) return true;
        if (last_clicked_pane_ == HOST_DBGWIN_DATA)
          toggle_watchpoint(1);
        else
          toggle_breakpoints_at_selected_lines();
        return true;
      case 7:
        if (shift) return run(KV_DBGWIN_CMD_ASCII);
        if (alt) return run(KV_DBGWIN_CMD_HEX);
        return run(ctrl ? KV_DBGWIN_CMD_PHYS_DUMP : KV_DBGWIN_CMD_LIN_DUMP);
      case 8:
        if (stopped && !command_ready_) send_command("p");
        return true;
      case 9: return run(KV_DBGWIN_CMD_STEP_N);
      case 11: return run(KV_DBGWIN_CMD_STEP);
      default: return false;
    }
  }
  switch (key) {
    case HOST_DBGKEY_ENTER: run_input_line(input_); return true;
    case HOST_DBGKEY_ESC: return run(KV_DBGWIN_CMD_MEMDUMP);
    case HOST_DBGKEY_UP: browse_history(-1); return true;
    case HOST_DBGKEY_DOWN: browse_history(1); return true;
    case HOST_DBGKEY_PAGE_UP:
    case HOST_DBGKEY_PAGE_DOWN:
      // Moves by 2048 bytes, so half of the old rows stay in view; adding u64(-2048) subtracts
      // through wrap-around. An unreadable target leaves the dump where it is, without a message.
      if (stopped && dump_loaded_)
        load_memory_dump(dump_linear_, dump_addr_ + (key == HOST_DBGKEY_PAGE_UP ? u64(-2048) : 2048), false);
      return true;
    default: break;
  }
  if (ctrl && key == 'c') return run(KV_DBGWIN_CMD_BREAK);
  if (ctrl && key == 'd') return run(KV_DBGWIN_CMD_DISASSEMBLE);
  if (ctrl && key == 'f') return run(KV_DBGWIN_CMD_FIND);
  if (alt) {
    // A key press gives one digit, so 6 stands for 16 bytes. The array index i selects the group
    // size 1 << i.
    static const char digits[] = {'1', '2', '4', '8', '6'};
    for (int i = 0; i < 5; i++)
      if (key == digits[i]) return run(KV_DBGWIN_CMD_GROUP_1 + i);
  }
  return false;
}

void kv_dbgwin_c::timer() {
  entry_t hold(this);
  if (flush_countdown_ > 0 && --flush_countdown_ == 0) parse_output("\n");
  update_status_bar();
  // The redraw is just requested here, and the waiting simulation thread is woken to perform it.
  // While the machine runs the flag stays set until the next wait_for_command().
  redraw_due_ = true;
  wake_.notify_all();
}

void kv_dbgwin_c::close_requested() {
  entry_t hold(this);
  // quit_ ends a wait in wait_for_command(), and request_quit() tells the target, which may be
  // running. Unlike clicks and commands, closing is not dropped during a step.
  quit_ = true;
  target_->request_quit();
  wake_.notify_all();
}

void kv_dbgwin_c::clicked(int pane, int row, int column, bool ctrl) {
  entry_t hold(this);
  if (stepping_) return;
  last_clicked_pane_ = pane;
  const bool physical =
      pane == HOST_DBGWIN_DATA && data_view_ == KV_DBGWIN_VIEW_DUMP && dump_loaded_ && !dump_linear_;
  enable(KV_DBGWIN_CMD_BREAKPOINT, pane != HOST_DBGWIN_DATA);
  enable(KV_DBGWIN_CMD_WATCH_WRITE, physical);
  enable(KV_DBGWIN_CMD_WATCH_READ, physical);
  std::vector<bool>* sel = pane == HOST_DBGWIN_ASM    ? &asm_selected_
                           : pane == HOST_DBGWIN_DATA ? &dump_selected_
                                                      : nullptr;
  if (sel) {
    // A plain click replaces the selection and Ctrl adds to it. The register pane has no such
    // list, so sel is null for it.
    if (!ctrl) sel->assign(sel->size(), false);
    if (row >= 0 && size_t(row) < sel->size()) (*sel)[size_t(row)] = true;
  }
  if (physical && row >= 0 && row < 256 && column >= 0 && column <= 16) {
    byte_selected_ = true;
    // Column 0, the address, counts as the first byte. In a dump at 0x1000, row 2 and column 4
    // select 0x1000 + 32 + 3 = 0x1023; the ASCII column selects no byte.
    selected_byte_ = dump_addr_ + 16 * u64(row) + u64(column ? column - 1 : 0);
  }
}

void kv_dbgwin_c::double_clicked(int pane, int row, int column, bool shift, bool alt) {
  entry_t hold(this);
  if (stepping_) return;
  if (!window_stopped_) return;
  if (pane == HOST_DBGWIN_REGS) {
    change_register_value(row);
  } else if (pane == HOST_DBGWIN_ASM) {
    toggle_breakpoint_at_line(row);
  } else if (data_view_ == KV_DBGWIN_VIEW_DUMP) {
    // Shift and Alt act on selected_byte_, which an earlier click has set, and not on this call's
    // row and column.
    if (shift)
      toggle_watchpoint(1);
    else if (alt)
      toggle_watchpoint(0);
    else
      change_memory_row(row);
  } else if (data_view_ == KV_DBGWIN_VIEW_BREAKPOINTS) {
    delete_listed_entry(row);
  }
  (void)column;
}

std::string kv_dbgwin_c::hex64(u64 v) const {
  char t[24];
  std::snprintf(t, sizeof t, uppercase_ ? "%016" PRIX64 : "%016" PRIx64, v);
  return t;
}
// Bits above 31 are dropped, so a 64 bit value can be passed as it is.
std::string kv_dbgwin_c::hex32(u64 v) const {
  char t[24];
  std::snprintf(t, sizeof t, uppercase_ ? "%08X" : "%08x", unsigned(u32(v)));
  return t;
}
std::string kv_dbgwin_c::hex16(u64 v) const {
  char t[24];
  std::snprintf(t, sizeof t, uppercase_ ? "%04X" : "%04x", unsigned(u16(v)));
  return t;
}

// Describes the fixed parts of the window and reads no model state. Check marks and enabled items
// follow with the first refresh_all_panes().
host_dbgwin_setup_t kv_dbgwin_c::setup() {
  host_dbgwin_setup_t s;
  s.title = "Kelvo Enhanced Debugger";
  s.popups = {"Command", "View", "Options", "Help", "Dump 'Wordsize'"};
  auto add = [&](int popup, int command, const char* text, bool checkable = false, int sub = -1) {
    host_dbgwin_menu_item_t m;
    m.popup = popup;
    m.command = command;
    m.text = text;
    m.check = checkable;
    m.subpopup = sub;
    s.items.push_back(m);
  };
  // The key names behind the tab are plain text. key() decides what a key does, so a changed
  // shortcut has to be changed in both places.
  add(0, KV_DBGWIN_CMD_CONTINUE, "Continue [c]\tF5");
  add(0, KV_DBGWIN_CMD_STEP, "Step [s]\tF11");
  add(0, KV_DBGWIN_CMD_STEP_N, "Step #...\tF9");
  add(0, KV_DBGWIN_CMD_BREAK, "Break\tCtrl+C");
  add(0, 0, "");
  add(0, KV_DBGWIN_CMD_BREAKPOINT, "Breakpoint (ASM selected)\tF6");
  add(0, KV_DBGWIN_CMD_WATCH_WRITE, "Watch Write (PhysDump selected)\tF6");
  add(0, KV_DBGWIN_CMD_WATCH_READ, "Watch Read (PhysDump selected)\tAlt+F6");
  add(0, 0, "");
  add(0, KV_DBGWIN_CMD_FIND, "Find...\tCtrl+F");
  add(0, KV_DBGWIN_CMD_REFRESH, "Refresh Screen\tF4");
  add(1, KV_DBGWIN_CMD_PHYS_DUMP, "Physical Dump...\tCtrl+F7");
  add(1, KV_DBGWIN_CMD_LIN_DUMP, "Linear Dump...\tF7");
  add(1, KV_DBGWIN_CMD_STACK, "Stack\tF2");
  add(1, KV_DBGWIN_CMD_GDT, "GDT\tCtrl+F2");
  add(1, KV_DBGWIN_CMD_IDT, "IDT\tShift+F2");
  add(1, KV_DBGWIN_CMD_PAGE_TABLE, "Page Table\tAlt+F2");
  add(1, KV_DBGWIN_CMD_MEMDUMP, "Current MemDump\tEsc");
  add(1, KV_DBGWIN_CMD_PARAM_TREE, "Kelvo param_tree\tCtrl+F3");
  add(1, KV_DBGWIN_CMD_DISASSEMBLE, "Disassemble...\tCtrl+D");
  add(2, KV_DBGWIN_CMD_MODE_BREAK, "Break on CPU mode change\tShift+F5", true);
  add(2, KV_DBGWIN_CMD_LINES, "Default disassembled lines ...");
  add(2, KV_DBGWIN_CMD_SYNTAX, "Toggle Intel/ATT syntax\tF3");
  add(2, KV_DBGWIN_CMD_FONT, "Font...");
  add(2, KV_DBGWIN_CMD_UPPERCASE, "Text in UPPERCASE", true);
  add(2, KV_DBGWIN_CMD_SHOW_IO, "Show Input/Output Windows", true);
  add(2, KV_DBGWIN_CMD_SHOW_BUTTONS, "Show Buttons", true);
  add(2, 0, "");
  add(2, KV_DBGWIN_CMD_HEX, "MemDump in Hex\tAlt+F7", true);
  add(2, KV_DBGWIN_CMD_ASCII, "MemDump in ASCII\tShift+F7", true);
  add(2, KV_DBGWIN_CMD_LITTLE_ENDIAN, "LittleEndian", true);
  add(4, KV_DBGWIN_CMD_GROUP_1, "1 byte\tAlt+1", true, 4);
  add(4, KV_DBGWIN_CMD_GROUP_1 + 1, "2 bytes\tAlt+2", true, 4);
  add(4, KV_DBGWIN_CMD_GROUP_1 + 2, "4 bytes\tAlt+4", true, 4);
  add(4, KV_DBGWIN_CMD_GROUP_1 + 3, "8 bytes\tAlt+8", true, 4);
  add(4, KV_DBGWIN_CMD_GROUP_1 + 4, "16 bytes\tAlt+6 ", true, 4);
  add(2, 0, "");
  add(2, KV_DBGWIN_CMD_IGNORE_ASM, "Ignore extra ASM lines", true);
  add(2, KV_DBGWIN_CMD_IGNORE_NEXT, "Ignore 'Next at t='", true);
  add(2, 0, "");
  add(2, KV_DBGWIN_CMD_COLORIZE, "Colorize Register Types", true);
  add(2, KV_DBGWIN_CMD_SHOW_32, "Show 32bit Registers", true);
  add(2, KV_DBGWIN_CMD_SHOW_SEG, "Show Segment Registers", true);
  add(2, KV_DBGWIN_CMD_SHOW_SYS, "Show System Registers", true);
  add(2, KV_DBGWIN_CMD_SHOW_CTRL, "Show Control Registers", true);
  add(2, KV_DBGWIN_CMD_SHOW_FPU, "Show MMX/FPU Registers\tAlt+F3", true);
  add(2, KV_DBGWIN_CMD_SHOW_SSE, "Show SSE Registers\tCtrl+F4", true);
  add(2, KV_DBGWIN_CMD_SHOW_DEBUG, "Show Debug Registers\tShift+F4", true);
  add(2, KV_DBGWIN_CMD_SHOW_TEST, "Show Test Registers", true);
  add(3, KV_DBGWIN_CMD_ABOUT, "About...");
  s.buttons = {"Continue [c]", "Step [s]", "Step N [s ###]", "Refresh", "Break [^C]"};
  s.pane_titles[HOST_DBGWIN_REGS] = {"Reg Name", "Hex Value", "Decimal"};
  s.pane_titles[HOST_DBGWIN_ASM] = {"L.Address", "Bytes", "Mnemonic"};
  std::vector<std::string> data = {"Address"};
  // With the titles for the address and the ASCII text this makes 18, the number of columns in the
  // data pane.
  for (int i = 0; i < 16; i++) {
    char t[4];
    std::snprintf(t, sizeof t, "%X", i);
    data.push_back(t);
  }
  data.push_back("Ascii");
  s.pane_titles[HOST_DBGWIN_DATA] = data;
  return s;
}

#endif  // KV_DEBUGGER
