// The debugger window's model: the run state and the hand-off of command lines to the
// debugger's command loop, the output text, the command history, the status line, and
// the three panes (registers, disassembly, and the data pane's seven views). It draws on
// a `host_dbgwin_view_c` and reaches the machine through a `kv_dbgwin_target_c`, so a
// test runs it with a view and a machine of its own, without a display.
//
// Two threads use it: the window's thread (user actions, the timer) and the simulation
// thread (the stop, the output events, the wait for a command). Every entry point takes
// the model's lock; the simulation thread waits for a command on a condition variable of
// that lock, so the window's thread acts on the stopped machine only while the
// simulation thread sleeps there. Message boxes are modal and wait for the user: the
// model queues them and shows them only once the lock is given back, so that neither
// thread (nor the window's timer inside a box) can wait for a lock the other holds.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "debugger/disasm.h"
#include "framework/build_options.h"
#include "framework/types.h"
#include "host/host_dbgwin.h"

#if KV_DEBUGGER

class kv_list_c;

// The register slots of a CPU, by the window's numbering.
enum : unsigned {
  KV_DBGWIN_SLOT_RAX = 0,  // to 16: rax ... rip, r8 ... r15
  KV_DBGWIN_SLOT_RIP = 8,
  KV_DBGWIN_SLOT_EFLAGS = 17,
  KV_DBGWIN_SLOT_CS = 27,    // 27-32: cs, ds, es, ss, fs, gs selectors
  KV_DBGWIN_SLOT_GDTR = 33,  // 33-36: the bases of gdtr, idtr, ldtr, tr
  KV_DBGWIN_SLOT_CR0 = 37,   // 37-41: cr0, cr2, cr3, cr4, efer
  KV_DBGWIN_SLOT_ST = 42,    // 42-49: the x87 significands
  KV_DBGWIN_SLOT_XMM_LO = 50,
  KV_DBGWIN_SLOT_DR = 66,  // 66-71: dr0-dr3, dr6, dr7
  KV_DBGWIN_SLOT_GDTR_LIMIT = 72,
  KV_DBGWIN_SLOT_IDTR_LIMIT = 73,
  KV_DBGWIN_SLOT_ST_EXP = 74,
  KV_DBGWIN_SLOT_XMM_HI = 82,
  KV_DBGWIN_SLOTS = 100,
};

enum { KV_DBGWIN_REGISTERS = 42 };

struct kv_dbgwin_breakpoint_t {
  u64 addr;
  u32 number;
  bool enabled;
  u64 selector = 0;  // virtual breakpoints
};

struct kv_dbgwin_watch_t {
  u64 addr;
  u32 len;
};

// What the window needs of the machine and the debugger core.
class kv_dbgwin_target_c {
 public:
  virtual ~kv_dbgwin_target_c() {}
  virtual unsigned cpu_count() = 0;
  virtual unsigned cpu_mode(unsigned cpu) = 0;  // KV_MODE_*
  virtual bool cs_default_32(unsigned cpu) = 0;
  virtual u64 cs_base(unsigned cpu) = 0;
  virtual u64 ss_base(unsigned cpu) = 0;
  // A register slot; false when the CPU has no such parameter.
  virtual bool get_slot(unsigned cpu, unsigned slot, u64* value) = 0;
  virtual bool set_slot(unsigned cpu, unsigned slot, u64 value) = 0;
  virtual bool has_sse(unsigned cpu) = 0;
  virtual bool read_linear(unsigned cpu, u64 laddr, unsigned len, u8* buf) = 0;
  virtual bool read_physical(unsigned cpu, u64 paddr, unsigned len, u8* buf) = 0;
  virtual bool write_physical(unsigned cpu, u64 paddr, unsigned len, const u8* buf) = 0;
  virtual bool translate(unsigned cpu, u64 laddr, u64* paddr) = 0;
  virtual u64 ticks() = 0;
  // The core's breakpoint tables: kind 0 linear, 1 physical, 2 virtual.
  virtual std::vector<kv_dbgwin_breakpoint_t> breakpoints(int kind) = 0;
  virtual int add_linear_breakpoint(u64 laddr) = 0;  // the number, or -1
  virtual bool delete_breakpoint(int kind, u32 number) = 0;
  // The watchpoint tables: 0 read, 1 write.
  virtual std::vector<kv_dbgwin_watch_t> watchpoints(int type) = 0;
  virtual void set_watchpoints(int type, const std::vector<kv_dbgwin_watch_t>& table) = 0;
  virtual bool mode_break(unsigned cpu) = 0;
  virtual void set_mode_break(unsigned cpu, bool on) = 0;
  virtual kv_list_c* param_root() = 0;
  // The single step of the core (on the simulation thread).
  virtual void step(unsigned cpu) = 0;
  virtual void request_break() = 0;
  // The user closed the window: the run ends at the next stop.
  virtual void request_quit() = 0;
  virtual void redraw_guest_screen() = 0;
  virtual void shutdown() = 0;  // does not return in the program
};

// Commands of the window's menu.
enum : int {
  KV_DBGWIN_CMD_CONTINUE = 101,
  KV_DBGWIN_CMD_STEP = 102,
  KV_DBGWIN_CMD_STEP_N = 103,
  KV_DBGWIN_CMD_BREAK = 104,
  KV_DBGWIN_CMD_BREAKPOINT = 107,
  KV_DBGWIN_CMD_WATCH_WRITE = 108,
  KV_DBGWIN_CMD_WATCH_READ = 109,
  KV_DBGWIN_CMD_FIND = 110,
  KV_DBGWIN_CMD_REFRESH = 111,
  KV_DBGWIN_CMD_PHYS_DUMP = 113,
  KV_DBGWIN_CMD_LIN_DUMP = 114,
  KV_DBGWIN_CMD_STACK = 115,
  KV_DBGWIN_CMD_GDT = 116,
  KV_DBGWIN_CMD_IDT = 117,
  KV_DBGWIN_CMD_PAGE_TABLE = 118,
  KV_DBGWIN_CMD_BREAKPOINTS_VIEW = 119,  // no menu item: Ctrl+F6 only
  KV_DBGWIN_CMD_MEMDUMP = 121,
  KV_DBGWIN_CMD_PARAM_TREE = 122,
  KV_DBGWIN_CMD_DISASSEMBLE = 123,
  KV_DBGWIN_CMD_MODE_BREAK = 125,
  KV_DBGWIN_CMD_LINES = 128,
  KV_DBGWIN_CMD_SYNTAX = 129,
  KV_DBGWIN_CMD_FONT = 130,
  KV_DBGWIN_CMD_UPPERCASE = 131,
  KV_DBGWIN_CMD_SHOW_IO = 132,
  KV_DBGWIN_CMD_SHOW_BUTTONS = 133,
  KV_DBGWIN_CMD_HEX = 134,
  KV_DBGWIN_CMD_ASCII = 135,
  KV_DBGWIN_CMD_LITTLE_ENDIAN = 136,
  KV_DBGWIN_CMD_IGNORE_ASM = 139,
  KV_DBGWIN_CMD_IGNORE_NEXT = 140,
  KV_DBGWIN_CMD_COLORIZE = 141,
  KV_DBGWIN_CMD_SHOW_32 = 142,
  KV_DBGWIN_CMD_SHOW_SEG = 143,
  KV_DBGWIN_CMD_SHOW_SYS = 144,
  KV_DBGWIN_CMD_SHOW_CTRL = 145,
  KV_DBGWIN_CMD_SHOW_FPU = 146,
  KV_DBGWIN_CMD_SHOW_SSE = 147,
  KV_DBGWIN_CMD_SHOW_DEBUG = 148,
  KV_DBGWIN_CMD_SHOW_TEST = 149,
  KV_DBGWIN_CMD_ABOUT = 150,
  KV_DBGWIN_CMD_GROUP_1 = 160,  // to 164: dump groups of 1, 2, 4, 8, 16 bytes
};

enum kv_dbgwin_view_t {
  KV_DBGWIN_VIEW_DUMP,
  KV_DBGWIN_VIEW_GDT,
  KV_DBGWIN_VIEW_IDT,
  KV_DBGWIN_VIEW_PAGE_TABLE,
  KV_DBGWIN_VIEW_STACK,
  KV_DBGWIN_VIEW_BREAKPOINTS,
  KV_DBGWIN_VIEW_PARAM_TREE,
};

// The number reader of the window's prompts: "0x1F", "12ab" (hexadecimal when it ends
// there), "12" and, with `allow_minus`, "-12".
s64 kv_dbgwin_parse_number(const char* text, bool allow_minus);
// '*' matches any run, '?' any one character; with `exact` the characters before the
// first '*' compare with their case.
bool kv_dbgwin_wildcard_match(const char* text, const char* pattern, bool exact);
// Whether a line is one of the core's instruction traces: "(0).[123] ...: ...; ...".
bool kv_dbgwin_is_trace_line(const char* line);
// The upper-case form of a disassembly text, "0x" prefixes kept.
std::string kv_dbgwin_upper(const std::string& text);

class kv_dbgwin_c : public host_dbgwin_handler_c {
 public:
  kv_dbgwin_c(kv_dbgwin_target_c* target, host_dbgwin_view_c* view);

  // The menu, buttons and columns of the window, for `host_dbgwin_open`.
  static host_dbgwin_setup_t setup();

  // ---- The simulation thread's side.
  // The core wants a command line: stops, refreshes the panes and waits for the window.
  // Answers the line (a new[] text), or null when the user quit.
  char* wait_for_command();
  // One output event of the core.
  void debugger_output(const char* text);

  // ---- The window's side (host_dbgwin_handler_c).
  void menu_command(int command) override;
  bool key(int key, bool alt, bool shift, bool ctrl) override;
  void input_entered(const std::string& text) override;
  void clicked(int pane, int row, int column, bool ctrl) override;
  void double_clicked(int pane, int row, int column, bool shift, bool alt) override;
  void button(int index) override;
  void timer() override;
  void close_requested() override;

  // ---- Read by the tests.
  // Under the lock: true once the stop's refresh is done and the wait has begun.
  bool stopped() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return window_stopped_;
  }
  bool stepping() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return stepping_ || step_requested_;
  }
  const std::string& output_text() const { return output_; }
  const std::string& status(int part) const { return status_[part]; }
  const std::string& history(int index) const { return history_[index & 63]; }
  const host_dbgwin_pane_t& pane(int which) const { return panes_[which]; }
  kv_dbgwin_view_t data_view() const { return data_view_; }
  const std::string& input_line() const { return input_; }
  bool stack_changed(int entry) const { return stack_marks_[entry]; }
  // The dump at `addr`, as 'xp'/'x' would load it; false when it cannot be read.
  bool load_dump(bool linear, u64 addr);
  bool dump_loaded() const { return dump_loaded_; }
  void select_dump_byte(u64 paddr);
  u32 group_size() const { return group_size_; }

 private:
  // An entry point's hold on the lock; the messages queued under it are shown when the
  // thread's outermost entry gives the lock back.
  class entry_t {
   public:
    explicit entry_t(kv_dbgwin_c* model);
    ~entry_t();
    entry_t(const entry_t&) = delete;
    entry_t& operator=(const entry_t&) = delete;

   private:
    kv_dbgwin_c* model_;
    std::unique_lock<std::recursive_mutex> hold_;
  };
  void show_queued_messages(std::unique_lock<std::recursive_mutex>& hold);

  // Everything below runs under `lock_`.
  // A message box, shown once the lock is given back.
  void message(const char* title, const char* text);
  void enter_stopped_state();
  void refresh_after_stop();
  void refresh_all_panes();
  void update_status_bar();
  void parse_output(const char* text);
  void add_output_line(const std::string& line);
  bool send_command(const std::string& text);
  void request_step();
  void run_input_line(const std::string& text);
  void browse_history(int delta);
  bool ask(const char* title, const char* prompt, std::string& text);
  void set_option(int command, bool* option);
  void enable(int command, bool on);
  void check(int command, bool on);
  void menu_command_locked(int command);

  // Registers (dbgwin_regs.cc).
  void load_register_values();
  void fill_register_pane();
  void register_row(unsigned id, const std::string& name, const std::string& hex, const std::string& dec);
  void change_register_value(int row);
  std::string reg_name(unsigned id) const;
  // Disassembly.
  void fill_disassembly_pane(u64 start, unsigned count);
  void draw_disassembly_pane();
  void scroll_to_current_line();
  void rebuild_breakpoint_marks();
  void toggle_breakpoint_at_line(int line);
  void toggle_breakpoints_at_selected_lines();
  u64 restart_address() const;
  void disassemble_again();
  void disassemble_dialog();
  void warn_about_many_lines(unsigned lines);
  void asm_search();

  // The data pane (dbgwin_data.cc).
  void choose_view(kv_dbgwin_view_t view);
  void refresh_data_view();
  void show_memory_dump_view(bool new_dump);
  void set_data_columns(const std::vector<std::string>& titles, const std::vector<int>& widths);
  bool load_memory_dump(bool linear, u64 addr, bool ask_user);
  void fill_memory_dump_pane();
  void change_memory_row(int row);
  void dump_search();
  void toggle_watchpoint(int type);
  void fill_gdt_view();
  void fill_idt_view();
  void fill_page_table_view();
  void fill_stack_view();
  void fill_breakpoint_list_view();
  void delete_listed_entry(int row);
  void fill_param_tree_view();
  void show_data_pane();

  std::string hex64(u64 v) const;
  std::string hex32(u64 v) const;
  std::string hex16(u64 v) const;

  kv_dbgwin_target_c* target_;
  host_dbgwin_view_c* view_;
  mutable std::recursive_mutex lock_;
  std::condition_variable_any wake_;

  // Run state and the hand-off.
  bool window_stopped_ = false;
  bool command_ready_ = false;
  std::string command_;
  bool step_requested_ = false;
  bool stepping_ = false;  // the window's single step runs (without the lock)
  bool redraw_due_ = false;
  bool quit_ = false;
  unsigned cpu_ = 0;
  unsigned cpus_ = 1;

  // The mode of the last stop.
  unsigned mode_ = 0;
  bool is64_ = false, is32_ = false, paging_ = false, mode_changed_ = true;
  bool status_due_ = true, full_refresh_ = false, data_view_pending_ = false, first_refresh_ = true;
  bool shown_stopped_ = false, shown_state_valid_ = false;

  // Options.
  bool show32_ = true, show_seg_ = true, show_sys_ = true, show_ctrl_ = true, show_fpu_ = false,
       show_sse_ = false, show_debug_ = false, colorize_ = true, uppercase_ = false, show_io_ = true,
       show_buttons_ = true, dump_hex_ = true, dump_ascii_ = true, little_endian_ = true, ignore_asm_ = true,
       ignore_next_ = true;
  u32 group_size_ = 1;
  unsigned default_lines_ = 512;
  unsigned step_count_ = 50;
  bool warned_lines_ = false;

  // Message boxes waiting for the lock to be given back: title and text.
  std::vector<std::pair<std::string, std::string>> queued_messages_;

  // Output.
  std::string output_;
  std::string partial_;
  int flush_countdown_ = 0;

  // History.
  std::string history_[64];
  unsigned history_write_ = 0, history_browse_ = 0;
  std::string input_;

  std::string status_[4];

  // Registers.
  u64 cur_[KV_DBGWIN_REGISTERS] = {}, prev_[KV_DBGWIN_REGISTERS] = {};
  u32 gdtr_limit_ = 0, idtr_limit_ = 0;
  bool changed_[KV_DBGWIN_REGISTERS] = {};
  std::vector<unsigned> reg_row_ids_;

  // Disassembly.
  kv_disassembler_c disassembler_;
  std::vector<u64> asm_addr_;
  u64 asm_top_ = ~u64(0), asm_end_ = 0, current_ = 0;
  std::vector<kv_dbgwin_breakpoint_t> marks_;
  std::vector<bool> asm_selected_;

  // The panes as last drawn.
  host_dbgwin_pane_t panes_[HOST_DBGWIN_PANES];
  int last_clicked_pane_ = HOST_DBGWIN_REGS;

  // The data pane.
  kv_dbgwin_view_t data_view_ = KV_DBGWIN_VIEW_DUMP;
  u64 dump_addr_ = 0;
  bool dump_linear_ = true, dump_loaded_ = false;
  u8 dump_[4096] = {};
  bool byte_selected_ = false;
  u64 selected_byte_ = 0;
  std::vector<bool> dump_selected_;
  u64 stack_prev_base_ = 1;
  u8 stack_prev_[400] = {};
  bool stack_marks_[50] = {};
  std::vector<int> list_kind_;  // breakpoint list rows: kind (0-2 breakpoints, 3-4 watchpoints) or -1
  std::vector<u64> list_value_;
};

#endif  // KV_DEBUGGER
