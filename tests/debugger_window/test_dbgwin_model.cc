// The debugger window's model without a display: a machine and a view of the test's own
// stand behind it, the simulation thread's wait runs on a thread of the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "cpu/cpu.h"
#include "debugger/dbgwin_model.h"

namespace {

// Holds the latest state the model pushed, for the tests to read in place of a screen; the
// overrides with empty bodies take what no test looks at. There is no lock here, and calls arrive
// on the test's thread as well as on others, so the tests read the fields after a join or once the
// stop has been seen.
struct fake_view_c : host_dbgwin_view_c {
  host_dbgwin_pane_t panes[HOST_DBGWIN_PANES];
  std::vector<int> selected[HOST_DBGWIN_PANES];
  std::vector<std::string> messages;  // "title: text"
  std::deque<std::string> answers;    // what the prompts get; an empty deque cancels
  std::vector<std::string> prompts;
  std::string output, input;
  std::map<int, bool> enabled, checked;
  std::function<void()> while_message;  // run inside message(), as the user reads the box

  void show_pane(int pane, const host_dbgwin_pane_t& c) override { panes[pane] = c; }
  void select_rows(int pane, const std::vector<int>& rows) override { selected[pane] = rows; }
  void show_tree(bool, const std::vector<host_dbgwin_tree_item_t>&) override {}
  void show_output(const std::string& text) override { output = text; }
  void show_status(int, const std::string&) override {}
  void set_input(const std::string& text) override { input = text; }
  void set_menu_item(int command, bool on, bool check) override {
    enabled[command] = on;
    checked[command] = check;
  }
  void set_parts_shown(bool, bool) override {}
  void set_cpu_buttons(const std::vector<std::string>&) override {}
  void set_focus() override {}
  void message(const std::string& title, const std::string& text) override {
    messages.push_back(title + ": " + text);
    if (while_message) while_message();
  }
  // On entry `text` carries the prompt's preset value, so the record is "prompt|preset". With no
  // answer left it returns false and leaves `text` as it was, which is how a cancelled prompt
  // looks to the model.
  bool ask(const std::string&, const std::string& prompt, std::string& text) override {
    prompts.push_back(prompt + "|" + text);
    if (answers.empty()) return false;
    text = answers.front();
    answers.pop_front();
    return true;
  }
  bool choose_font() override { return false; }
  void close() override {}
};

// 1 MB of memory; linear addresses are physical ones except where `offset` moves a page.
struct fake_target_c : kv_dbgwin_target_c {
  std::vector<u8> mem = std::vector<u8>(1 << 20, 0);
  std::map<unsigned, u64> slots;
  std::map<u64, u64> moved;  // linear page -> physical page
  unsigned mode = KV_MODE_IA32_PROTECTED;
  bool d32 = true;
  std::vector<kv_dbgwin_breakpoint_t> lin;
  std::vector<kv_dbgwin_watch_t> watches[2];
  u32 next_number = 1;
  int steps = 0;
  u64 tick = 0;

  // The page part of the address is looked up and the low 12 bits are carried over: with
  // moved[0x5000] = 0x9000, 0x5010 becomes 0x9010. The result is false when it falls outside
  // `mem`, and `*p` has been written by then too.
  bool phys(u64 laddr, u64* p) {
    auto it = moved.find(laddr & ~u64(0xFFF));
    *p = it != moved.end() ? it->second + (laddr & 0xFFF) : laddr;
    return *p < mem.size();
  }
  unsigned cpu_count() override { return 1; }
  unsigned cpu_mode(unsigned) override { return mode; }
  bool cs_default_32(unsigned) override { return d32; }
  u64 cs_base(unsigned) override { return 0; }
  u64 ss_base(unsigned) override { return 0; }
  // Slots 18 to 26 are reported as absent. Other slots read as zero until a test or the model sets
  // them, and the count() check keeps a read from adding an entry to the map.
  bool get_slot(unsigned, unsigned slot, u64* v) override {
    if (slot >= 18 && slot <= 26) return false;
    *v = slots.count(slot) ? slots[slot] : 0;
    return true;
  }
  bool set_slot(unsigned, unsigned slot, u64 v) override {
    slots[slot] = v;
    return true;
  }
  bool has_sse(unsigned) override { return true; }
  // Each byte is translated on its own because a read may cross into a page that `moved` sends
  // elsewhere. On failure the bytes before the bad one are already in `buf`.
  bool read_linear(unsigned, u64 laddr, unsigned len, u8* buf) override {
    for (unsigned i = 0; i < len; i++) {
      u64 p;
      if (!phys(laddr + i, &p)) return false;
      buf[i] = mem[p];
    }
    return true;
  }
  bool read_physical(unsigned, u64 paddr, unsigned len, u8* buf) override {
    if (paddr + len > mem.size()) return false;
    std::memcpy(buf, &mem[paddr], len);
    return true;
  }
  bool write_physical(unsigned, u64 paddr, unsigned len, const u8* buf) override {
    if (paddr + len > mem.size()) return false;
    std::memcpy(&mem[paddr], buf, len);
    return true;
  }
  bool translate(unsigned, u64 laddr, u64* paddr) override { return phys(laddr, paddr); }
  u64 ticks() override { return tick; }
  // Only kind 0, the linear breakpoints, has a list behind it; other kinds come back empty.
  std::vector<kv_dbgwin_breakpoint_t> breakpoints(int kind) override {
    return kind == 0 ? lin : std::vector<kv_dbgwin_breakpoint_t>{};
  }
  // A seventeenth breakpoint is refused with -1. Numbers start at 1 and are not used again after a
  // delete, so a number is not an index into `lin`.
  int add_linear_breakpoint(u64 laddr) override {
    if (lin.size() >= 16) return -1;
    lin.push_back({laddr, next_number, true});
    return int(next_number++);
  }
  // Finds the entry by its number and returns straight after the erase, since the later entries
  // have moved down by one and the loop's index no longer fits them.
  bool delete_breakpoint(int, u32 number) override {
    for (size_t i = 0; i < lin.size(); i++)
      if (lin[i].number == number) {
        lin.erase(lin.begin() + long(i));
        return true;
      }
    return false;
  }
  // `type` indexes the array directly, so it must be 0 (read) or 1 (write).
  std::vector<kv_dbgwin_watch_t> watchpoints(int type) override { return watches[type]; }
  void set_watchpoints(int type, const std::vector<kv_dbgwin_watch_t>& t) override { watches[type] = t; }
  bool mode_break(unsigned) override { return false; }
  void set_mode_break(unsigned, bool) override {}
  kv_list_c* param_root() override { return nullptr; }
  // No instruction is executed: a step is counted and the instruction pointer moves one byte, the
  // length of a nop.
  void step(unsigned) override {
    steps++;
    slots[KV_DBGWIN_SLOT_RIP]++;
  }
  void request_break() override {}
  void request_quit() override {}
  void redraw_guest_screen() override {}
  void shutdown() override {}
};

// Gives each test a fresh model between the two fakes. `target` and `view` are declared before
// `model`, so they are destroyed after it and its pointers to them stay valid for its whole life.
// `sim` plays the simulation thread and is joinable between stop() and release().
class DbgWin : public ::testing::Test {
 protected:
  fake_target_c target;
  fake_view_c view;
  std::unique_ptr<kv_dbgwin_c> model;
  std::thread sim;
  // Written by the `sim` thread just before it ends, so it may be read only after the join in
  // release() or in the test itself.
  std::string received;

  void SetUp() override { model.reset(new kv_dbgwin_c(&target, &view)); }
  // A test may end while still stopped. The waiting thread has to be let go and joined here,
  // because destroying a joinable std::thread terminates the program.
  void TearDown() override {
    if (sim.joinable()) release();
  }

  // The core asks for a command: the machine stops and the window shows it.
  void stop() {
    // A thread still waiting from an earlier stop is sent "c" first, so there is one waiter at a
    // time and assigning to `sim` does not hit a joinable thread.
    if (sim.joinable()) release();
    sim = std::thread([this] {
      // The line is a heap array that the caller owns, hence the delete[]; a null result is
      // recorded as an empty string.
      char* line = model->wait_for_command();
      received = line ? line : "";
      delete[] line;
    });
    // Polls for about ten seconds at least, so a model that does not stop gives a failed test and
    // not an endless loop.
    for (int i = 0; i < 10000 && !model->stopped(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A fatal assertion returns only from stop(), not from the test that called it, so the test's
    // own lines still run after a failure here.
    ASSERT_TRUE(model->stopped());
  }
  // The window sends "c": the wait ends.
  void release(const char* command = "c") {
    model->input_entered(command);
    sim.join();
  }
  // The register pane's row of a name.
  const host_dbgwin_row_t* reg_row(const char* name) {
    // The result points into the pane's stored rows, so it should be fetched anew after anything
    // that makes the model show the pane again.
    for (const host_dbgwin_row_t& r : view.panes[HOST_DBGWIN_REGS].rows)
      if (r.cells[0] == name) return &r;
    return nullptr;
  }
};

TEST(DbgWinText, NumbersInThePromptsForms) {
  // A bare number is decimal unless hex letters make it a whole hex number: "17" is 17 and "12ab"
  // is 0x12AB, but in "12ag" the g spoils the hex reading and the leading 12 remains. A 0x number
  // with a bad digit gives 0. A sign counts only when `minus` is set, and then only for decimal:
  // "-12a" is -12, "-0x10" is 0.
  struct {
    const char* text;
    bool minus;
    s64 want;
  } cases[] = {
      {"12ab", false, 0x12AB}, {"12ag", false, 12},    {"0x1g", false, 0}, {"ag", false, 0},
      {"-5", true, -5},        {"-12a", true, -12},    {"-0x10", true, 0}, {" \t0x10", false, 16},
      {"0X1F", false, 0x1F},   {"ff 1", false, 0xFF},  {"-5", false, 0},   {"17", false, 17},
      {"x12", false, 0},       {"12ab", true, 0x12AB},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kv_dbgwin_parse_number(c.text, c.minus), c.want) << c.text << (c.minus ? " (minus)" : "");
}

TEST(DbgWinText, WildcardMatching) {
  // With `exact` set, letter case matters only before the first star: "MOV eax" fails against
  // "mov*", yet "mov EAX" passes "mov*eax" and "f000" passes "*F000*". The pattern must cover the
  // whole text, so "a?c" rejects "abcd".
  struct {
    const char* text;
    const char* pattern;
    bool exact;
    bool want;
  } cases[] = {
      {"mov eax, 1", "*eax*", true, true}, {"mov eax, 1", "mov*", true, true},
      {"MOV eax", "mov*", true, false},    {"MOV eax", "mov*", false, true},
      {"mov EAX", "mov*eax", true, true},  {"abc", "a?c", true, true},
      {"abcd", "a?c", true, false},        {"", "*", true, true},
      {"ab", "*b*c", true, false},         {"jmp far f000:005a", "*F000*", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kv_dbgwin_wildcard_match(c.text, c.pattern, c.exact), c.want) << c.text << " ~ " << c.pattern;
  // Both lines begin with "(0)"; the trace line goes on with a dot and the bracketed time, the
  // breakpoint notice does not.
  EXPECT_TRUE(kv_dbgwin_is_trace_line("(0).[42] [0x000f0800] f000:0800 (unk. ctxt): mov al, 0x2e ; b02e"));
  EXPECT_FALSE(kv_dbgwin_is_trace_line("(0) Breakpoint 1, 0x000f0800 in ?? ()"));
}

// Panes of 200, 280 and 320 pixels with characters 8 wide: every pane keeps 32 pixels,
// and a drag that goes past that leaves the widths as they were.
TEST(DbgWinText, SeparatorsKeepFourCharactersAndCancelPastThem) {
  // `x` is counted from the left edge of the first pane, and a separator shares out only the two
  // panes beside it. Separator 0 has 200 + 280 = 480 pixels to divide, so x may run from 32 to
  // 448. Separator 1 starts at 200 and divides 600, so its range is 232 to 768; at 400 the panes
  // become 200 and 600 - 200 = 400.
  const int widths[HOST_DBGWIN_PANES] = {200, 280, 320};
  struct {
    int separator, x;
    bool moved;
    int want[HOST_DBGWIN_PANES];
  } cases[] = {
      {0, 100, true, {100, 380, 320}},  {0, 32, true, {32, 448, 320}},   {0, 31, false, {200, 280, 320}},
      {0, 24, false, {200, 280, 320}},  {0, 448, true, {448, 32, 320}},  {0, 449, false, {200, 280, 320}},
      {0, -5, false, {200, 280, 320}},  {1, 400, true, {200, 200, 400}}, {1, 232, true, {200, 32, 568}},
      {1, 231, false, {200, 280, 320}}, {1, 768, true, {200, 568, 32}},  {1, 769, false, {200, 280, 320}},
      {1, 900, false, {200, 280, 320}},
  };
  for (const auto& c : cases) {
    // Every case presses again from the same starting widths, so the cases do not build on each
    // other.
    host_dbgwin_separator_drag_t drag = host_dbgwin_separator_press(c.separator, widths, 8);
    int got[HOST_DBGWIN_PANES];
    EXPECT_EQ(host_dbgwin_separator_move(drag, c.x, got), c.moved) << c.separator << " at " << c.x;
    for (int k = 0; k < HOST_DBGWIN_PANES; k++) EXPECT_EQ(got[k], c.want[k]) << c.separator << " at " << c.x;
  }
  // Panes too narrow to share leave no place for either separator.
  const int narrow[HOST_DBGWIN_PANES] = {30, 30, 30};
  // Two neighbours have 60 pixels together, less than the 64 that two minimum widths take, so no x
  // can be accepted.
  int got[HOST_DBGWIN_PANES];
  for (int separator : {0, 1})
    for (int x = 0; x <= 90; x++)
      EXPECT_FALSE(host_dbgwin_separator_move(host_dbgwin_separator_press(separator, narrow, 8), x, got));
}

TEST_F(DbgWin, CommandHistoryAndItsLimit) {
  // Each command needs its own stop, because sending one ends the wait. What the simulation thread
  // receives must be the typed text unchanged.
  for (const char* cmd : {"r", "x /4 0", "info cpu"}) {
    stop();
    release(cmd);
    EXPECT_EQ(received, cmd);
  }
  stop();
  model->key(HOST_DBGKEY_UP, false, false, false);
  EXPECT_EQ(view.input, "info cpu");
  // The first Up gave the newest entry; these three go on to "x /4 0", then "r", then past the
  // oldest.
  for (int i = 0; i < 3; i++) model->key(HOST_DBGKEY_UP, false, false, false);
  EXPECT_EQ(view.input, "");  // the fourth Up: an entry never written
  model->key(HOST_DBGKEY_DOWN, false, false, false);
  EXPECT_EQ(view.input, "r");
  model->key(HOST_DBGKEY_ESC, false, false, false);
  EXPECT_EQ(view.input, "");

  // "calc " has 5 characters, so with 74 digits c79 is the longest command the history takes and
  // c80 is one too long.
  const std::string c79 = "calc " + std::string(74, '1'), c80 = c79 + "1";
  release(c79.c_str());
  EXPECT_EQ(received, c79);
  EXPECT_TRUE(view.messages.empty());
  stop();
  release(c80.c_str());
  EXPECT_EQ(received, c80);  // it still runs
  ASSERT_EQ(view.messages.size(), 1u);
  EXPECT_EQ(view.messages[0], "Command history overflow: Running command, but history has an 80 char Max.");
  stop();
  // Up still brings c79, which shows that the oversized command was run but not stored.
  model->key(HOST_DBGKEY_UP, false, false, false);
  EXPECT_EQ(view.input, c79);
}

// A message box waits for the user; meanwhile the window's timer (and the other thread)
// must get the model's lock, or the two threads would wait for each other.
TEST_F(DbgWin, MessageBoxesWaitWithoutTheModelsLock) {
  // The futures are kept out here because the destructor of a std::async future waits for its
  // task. If one were destroyed inside the callback, a timer blocked on the lock would hang the
  // box, and the test would never get to report it.
  std::vector<std::future<void>> timers;
  std::vector<bool> timer_ran;
  view.while_message = [&] {
    timers.push_back(std::async(std::launch::async, [&] { model->timer(); }));
    // Five seconds is the limit for timer() to finish while the box is still open; a timeout is
    // recorded as false and checked at the end.
    timer_ran.push_back(timers.back().wait_for(std::chrono::seconds(5)) == std::future_status::ready);
  };
  // From the window's side: the About box.
  model->menu_command(KV_DBGWIN_CMD_ABOUT);
  // From the simulation thread: an output line longer than the line buffer.
  std::thread([&] { model->debugger_output(std::string(20000, 'x').c_str()); }).join();
  // The callback refers to locals of this test, so it is taken out of the view before they go
  // away.
  view.while_message = nullptr;
  for (auto& t : timers) t.wait();
  ASSERT_EQ(view.messages.size(), 2u);
  ASSERT_EQ(timer_ran.size(), 2u);
  EXPECT_EQ(view.messages[0].substr(0, 30), "About: Kelvo Enhanced Debugger");
  EXPECT_EQ(view.messages[1], "Buffer overflow: Debugger output cannot be parsed -- line too long");
  for (size_t i = 0; i < timer_ran.size(); i++) EXPECT_TRUE(timer_ran[i]) << view.messages[i];
}

TEST_F(DbgWin, EveryOutputLineReachesTheOutputPane) {
  // Each line is added with "\r\n" in front of it, so the text begins with a line break and has
  // none at its end.
  model->debugger_output("first line\nsecond line\n");
  // This line and the trace line after it leave nothing in the pane's text, as the comparison
  // below shows.
  model->debugger_output("Next at t=5\n");
  model->debugger_output("(0).[5] [0x00000000] 0008:00000000 (unk. ctxt): nop ; 90\n");
  // Without a newline the two pieces wait and are joined. The first timer tick leaves them
  // waiting, so a line that is still arriving is not cut in two.
  model->debugger_output("half ");
  model->debugger_output("a line");
  EXPECT_EQ(view.output, "\r\nfirst line\r\nsecond line");
  model->timer();
  EXPECT_EQ(view.output, "\r\nfirst line\r\nsecond line");
  model->timer();  // the second tick completes the waiting line
  EXPECT_EQ(view.output, "\r\nfirst line\r\nsecond line\r\nhalf a line");
  // A line of 250 characters is shown as its first 200 and three dots.
  model->debugger_output((std::string(250, 'z') + "\n").c_str());
  EXPECT_EQ(view.output.substr(view.output.rfind("\r\n") + 2), std::string(200, 'z') + "...");
  // Old lines leave at the front; the text stays within its 10240 bytes.
  for (int i = 0; i < 200; i++)
    model->debugger_output((std::to_string(i) + std::string(60, '.') + "\n").c_str());
  // The 200 lines come to 12890 bytes with their line breaks, more than the limit, so the front
  // must have been dropped while the newest line is still there.
  EXPECT_LE(view.output.size(), 10240u);
  EXPECT_EQ(view.output.find("first line"), std::string::npos);
  EXPECT_NE(view.output.find("\r\n199...."), std::string::npos);
}

TEST_F(DbgWin, ChangedRegistersAreRedUntilTheyStayTheSame) {
  // The first stop only sets the values to compare with; red can be judged from the second stop
  // on.
  target.slots[KV_DBGWIN_SLOT_RAX] = 0x1234;
  stop();
  release();
  target.slots[KV_DBGWIN_SLOT_RAX] = 0x1235;  // the step changed eax, not ebx
  stop();
  ASSERT_TRUE(reg_row("eax") && reg_row("ebx"));
  // Colours are written blue, green, red from the high byte down, so 0x0000FF is red.
  EXPECT_EQ(reg_row("eax")->fg, 0x0000FFu);
  EXPECT_EQ(reg_row("eax")->cells[1], "00001235");
  EXPECT_EQ(reg_row("ebx")->fg, 0x000000u);
  EXPECT_EQ(reg_row("eax")->bg, 0xFFFFC8u);  // the 32-bit group's colour
  // Going through another stop with the same value takes the red away again.
  release();
  stop();
  EXPECT_EQ(reg_row("eax")->fg, 0x000000u);
  // In 16-bit code the instruction pointer is "ip", cut to 16 bits.
  target.d32 = false;
  target.mode = KV_MODE_IA32_REAL;
  // Only the low 16 bits are kept, so 0x1FFF0 shows as fff0, still padded to eight digits.
  target.slots[KV_DBGWIN_SLOT_RIP] = 0x1FFF0;
  release();
  stop();
  ASSERT_TRUE(reg_row("ip"));
  EXPECT_EQ(reg_row("ip")->cells[1], "0000fff0");
  EXPECT_EQ(reg_row("eip"), nullptr);
  // An edit of eax stores the whole number into rax.
  int row = -1;
  for (size_t i = 0; i < view.panes[HOST_DBGWIN_REGS].rows.size(); i++)
    if (view.panes[HOST_DBGWIN_REGS].rows[i].cells[0] == "eax") row = int(i);
  // The number needs more than 32 bits on purpose: an edit cut to the width of eax would lose the
  // leading 1.
  view.answers = {"0x123456789"};
  model->double_clicked(HOST_DBGWIN_REGS, row, 1, false, false);
  EXPECT_EQ(target.slots[KV_DBGWIN_SLOT_RAX], 0x123456789u);
}

TEST_F(DbgWin, DisassemblyFollowsTheInstructionPointer) {
  std::memset(&target.mem[0x10000], 0x90, 0x4000);  // nops: line n is at 0x10000 + n
  target.slots[KV_DBGWIN_SLOT_RIP] = 0x10000;
  stop();
  ASSERT_EQ(view.panes[HOST_DBGWIN_ASM].rows.size(), 512u);
  EXPECT_EQ(view.panes[HOST_DBGWIN_ASM].rows[0].cells[1], "(1) 90");
  EXPECT_EQ(view.panes[HOST_DBGWIN_ASM].rows[0].fg, 0x006400u);  // the current line
  // Reads the pane again on each call, since every stop in the loop may replace its rows.
  auto first = [&] { return view.panes[HOST_DBGWIN_ASM].rows[0].cells[0]; };
  struct {
    u64 rip;
    const char* first_line;
  } stops[] = {{0x10000 + 506, "00010000"},
               {0x10000 + 507, "000101f8"},
               {0x10000 + 100, "00010064"},
               {0x20000, "00020000"}};
  for (const auto& s : stops) {
    release();
    target.slots[KV_DBGWIN_SLOT_RIP] = s.rip;
    stop();
    EXPECT_EQ(first(), s.first_line) << std::hex << s.rip;
  }
  // A breakpoint toggled twice on one line leaves neither it nor its mark.
  model->double_clicked(HOST_DBGWIN_ASM, 2, 2, false, false);
  ASSERT_EQ(target.lin.size(), 1u);
  EXPECT_EQ(target.lin[0].addr, 0x20004u);  // zero bytes: two-byte adds
  // A breakpoint is marked by both a colour and a font; row 0 is the current line, so row 2 shows
  // the mark by itself.
  EXPECT_EQ(view.panes[HOST_DBGWIN_ASM].rows[2].fg, 0x000096u);
  EXPECT_EQ(view.panes[HOST_DBGWIN_ASM].rows[2].font, 2);
  model->double_clicked(HOST_DBGWIN_ASM, 2, 2, false, false);
  EXPECT_TRUE(target.lin.empty());
  EXPECT_EQ(view.panes[HOST_DBGWIN_ASM].rows[2].fg, 0x000000u);
}

TEST_F(DbgWin, TheWindowsStepRunsOnTheSimulationThread) {
  target.slots[KV_DBGWIN_SLOT_RIP] = 0x10000;
  stop();
  model->key(HOST_DBGKEY_F1 + 10, false, false, false);  // F11
  // key() only hands the step over, so the test waits until the thread inside wait_for_command()
  // has done it. The wait itself goes on: the model is still stopped and a later "c" is what it
  // returns.
  for (int i = 0; i < 10000 && model->stepping(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(target.steps, 1);
  EXPECT_TRUE(model->stopped());
  release();
  EXPECT_EQ(received, "c");
  stop();
  model->key(HOST_DBGKEY_F1 + 7, false, false, false);  // F8
  // F8 ends the wait by itself with "p", so the thread is joined directly; release() would send a
  // second command that nobody waits for.
  sim.join();
  EXPECT_EQ(received, "p");
}

TEST_F(DbgWin, StackMarksFollowWhatChanged) {
  target.slots[7] = 0x8000;  // esp
  // Entries are four bytes, low byte first, so setting one byte per entry gives entry i the value
  // i.
  for (int i = 0; i < 50; i++) target.mem[0x8000 + 4 * i] = u8(i);
  stop();
  model->key(HOST_DBGKEY_F1 + 1, false, false, false);  // F2: the stack
  ASSERT_EQ(model->data_view(), KV_DBGWIN_VIEW_STACK);
  // At the first stop there is no earlier stack to compare with, and all entries count as changed.
  for (int i = 0; i < 50; i++) EXPECT_TRUE(model->stack_changed(i)) << i;
  EXPECT_EQ(view.panes[HOST_DBGWIN_DATA].rows[1].cells[0], "00008004");
  EXPECT_EQ(view.panes[HOST_DBGWIN_DATA].rows[1].cells[1], "00000001");
  release();
  // After the push entry i lies where entry i - 1 was: entry 1 is at 0x8000 and still holds 0.
  // Compared row by row, the shifted entries would look changed; matched by address, only the new
  // one at 0x7FFC does.
  target.slots[7] = 0x7FFC;  // a push of one entry
  target.mem[0x7FFC] = 0x77;
  stop();
  EXPECT_TRUE(model->stack_changed(0));
  for (int i = 1; i < 50; i++) EXPECT_FALSE(model->stack_changed(i)) << i;
  EXPECT_EQ(view.panes[HOST_DBGWIN_DATA].rows[0].fg, 0x0000FFu);
  EXPECT_EQ(view.panes[HOST_DBGWIN_DATA].rows[1].fg, 0x000000u);
  // Choosing the shown view again gives the memory dump view.
  model->key(HOST_DBGKEY_F1 + 1, false, false, false);
  EXPECT_EQ(model->data_view(), KV_DBGWIN_VIEW_DUMP);
}

TEST_F(DbgWin, DumpSearchSelectsTheRowsWhereTheTextBegins) {
  const u8 seq[] = {0x00, 0xFE, 0xFA};
  std::memcpy(&target.mem[0x1000 + 0x20 + 15], seq, 3);  // row 2, running into row 3
  std::memcpy(&target.mem[0x1000 + 0x50], "00FEFA", 6);  // row 5
  std::memcpy(&target.mem[0x1000 + 0x70], "hello", 5);   // row 7
  target.mem[0x1000 + 0x90] = 0xAB;                      // row 9
  std::memcpy(&target.mem[0x1000 + 0xA4], "abc", 3);     // row 10
  // Zeros left in the 4096 bytes of the dump are overwritten so they cannot match by chance. That
  // also hits the 0x00 of `seq` at 0x102F, which is why it is put back right after.
  for (size_t i = 0; i < 4096; i++)
    if (target.mem[0x1000 + i] == 0) target.mem[0x1000 + i] = 0x11;
  target.mem[0x1000 + 0x20 + 15] = 0;
  stop();
  ASSERT_TRUE(model->load_dump(false, 0x1000));
  model->clicked(HOST_DBGWIN_DATA, 0, 1, false);
  // The search text is tried both as hex bytes and as characters. "00FEFA" finds the three bytes
  // that begin in row 2 and the six letters in row 5. "abc" finds the text in row 10 and also the
  // byte 0xAB in row 9, as the odd last digit is left out of the hex form.
  struct {
    const char* text;
    std::vector<int> rows;
  } cases[] = {{"00FEFA", {2, 5}}, {"hello", {7}}, {"abc", {9, 10}}};
  for (const auto& c : cases) {
    view.answers = {c.text};
    model->key('f', false, false, true);  // Ctrl+F
    EXPECT_EQ(view.selected[HOST_DBGWIN_DATA], c.rows) << c.text;
  }
}

TEST_F(DbgWin, DumpGroupsAndRowEdits) {
  const u8 bytes[] = {0x78, 0x56, 0x34, 0x12};
  std::memcpy(&target.mem[0x3000], bytes, 4);
  stop();
  ASSERT_TRUE(model->load_dump(false, 0x3000));
  // Groups of four are read low byte first, so 78 56 34 12 shows as 12345678. Columns 1 and 5
  // carry the groups, and the columns between are shut with a width of 0.
  model->key('4', true, false, false);  // Alt+4
  const host_dbgwin_pane_t& p = view.panes[HOST_DBGWIN_DATA];
  EXPECT_EQ(p.rows[0].cells[0], "0x00003000");
  EXPECT_EQ(p.rows[0].cells[1], "12345678");
  EXPECT_EQ(p.widths[1], -1);
  EXPECT_EQ(p.widths[2], 0);
  EXPECT_EQ(p.widths[5], -1);

  // A linear dump's edit writes where the address shown translates to.
  model->key('1', true, false, false);
  target.moved[0x5000] = 0x9000;
  ASSERT_TRUE(model->load_dump(true, 0x5000));
  // Either letter case is accepted. The bytes go in from the start of row 1, at 0x5010, although
  // column 3 was clicked.
  view.answers = {"AA bb 0C"};
  model->double_clicked(HOST_DBGWIN_DATA, 1, 3, false, false);
  EXPECT_EQ(target.mem[0x9010], 0xAA);
  EXPECT_EQ(target.mem[0x9011], 0xBB);
  EXPECT_EQ(target.mem[0x9012], 0x0C);
  // The physical byte with the same number as the linear address must stay untouched.
  EXPECT_EQ(target.mem[0x5010], 0x00);
  EXPECT_EQ(view.panes[HOST_DBGWIN_DATA].rows[1].cells[2], "BB");
  view.answers = {"01 0G"};
  model->double_clicked(HOST_DBGWIN_DATA, 1, 3, false, false);
  EXPECT_EQ(target.mem[0x9010], 0x01);  // written before the bad pair
  EXPECT_EQ(view.messages.back(), "Input Format Error: Improper char hex format");
  // The last row's edit ends with the copy: nothing lands past its 4096 bytes.
  ASSERT_TRUE(model->load_dump(false, 0x6000));
  // Row 255 holds 0x6FF0 to 0x6FFF. Of the 18 pairs the sixteenth, 01, goes into its last byte; 02
  // and 03 are dropped and the message tells the user.
  view.answers = {"11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 01 02 03"};
  model->double_clicked(HOST_DBGWIN_DATA, 255, 1, false, false);
  EXPECT_EQ(target.mem[0x6FFF], 0x01);
  EXPECT_EQ(target.mem[0x7000], 0x00);
  EXPECT_EQ(view.messages.back(), "Memory Error: The dump ends here: the bytes after it were not written");
}

TEST_F(DbgWin, WatchpointsOnDumpBytes) {
  stop();
  ASSERT_TRUE(model->load_dump(false, 0x2000));
  // Column 0 is the address, so column 5 is the byte at offset 4: 0x2000 + 3 * 16 + 4.
  model->clicked(HOST_DBGWIN_DATA, 3, 5, false);        // the byte 0x2034
  model->key(HOST_DBGKEY_F1 + 5, false, false, false);  // F6: write watchpoint
  ASSERT_EQ(target.watches[1].size(), 1u);
  EXPECT_EQ(target.watches[1][0].addr, 0x2034u);
  EXPECT_EQ(view.panes[HOST_DBGWIN_DATA].rows[3].cell_fg[5], 0x9600FFu);
  // The same key on the same byte removes the watchpoint again.
  model->key(HOST_DBGKEY_F1 + 5, false, false, false);
  EXPECT_TRUE(target.watches[1].empty());
  model->key(HOST_DBGKEY_F1 + 5, true, false, false);  // Alt+F6: read watchpoint
  EXPECT_EQ(target.watches[0].size(), 1u);
}

TEST_F(DbgWin, GdtRows) {
  // Eight bytes per descriptor, base and limit split as the processor wants them. In 0xCF the F is
  // the top of the limit 0xFFFFF and the C sets 4 KB units, giving a size of 0xFFFFFFFF. The bit
  // in 0x20 marks 64-bit code, where the limit does not count and the size is shown as all ones.
  u8 gdt[5][8] = {{0},
                  {0xFF, 0xFF, 0, 0, 0, 0x9A, 0xCF, 0},            // flat 32-bit code
                  {0xFF, 0xFF, 0, 0, 0, 0x92, 0xCF, 0},            // flat 32-bit data
                  {0, 0, 0, 0, 0, 0x9A, 0x20, 0},                  // 64-bit code
                  {0x67, 0, 0x00, 0x40, 0x01, 0x89, 0x00, 0x00}};  // a TSS at 0x14000
  std::memcpy(&target.mem[0x500], gdt, sizeof gdt);
  target.slots[KV_DBGWIN_SLOT_GDTR] = 0x500;
  // The limit is the last valid offset, not the size: 40 bytes give 39, from which the view gets
  // (39 + 1) / 8 = 5 rows.
  target.slots[KV_DBGWIN_SLOT_GDTR_LIMIT] = sizeof gdt - 1;
  stop();
  model->key(HOST_DBGKEY_F1 + 1, false, false, true);  // Ctrl+F2
  ASSERT_EQ(model->data_view(), KV_DBGWIN_VIEW_GDT);
  // The reference stays good through later updates because show_pane() assigns into the same array
  // element.
  const auto& rows = view.panes[HOST_DBGWIN_DATA].rows;
  ASSERT_EQ(rows.size(), 5u);
  struct {
    const char* c0;
    const char* base;
    const char* size;
    const char* info;
  } want[] = {{"00 (Selector 0x0000)", "0x0", "0x0", "Unused"},
              {"01 (Selector 0x0008)", "0x0", "0xFFFFFFFF", "32-bit code"},
              {"02 (Selector 0x0010)", "0x0", "0xFFFFFFFF", "32-bit data"},
              {"03 (Selector 0x0018)", "0x0", "0xFFFFFFFFFFFFFFFF", "64-bit code"},
              {"04 (Selector 0x0020)", "0x14000", "0x67", "Available 32bit TSS"}};
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(rows[i].cells[0], want[i].c0);
    EXPECT_EQ(rows[i].cells[1], want[i].base) << i;
    EXPECT_EQ(rows[i].cells[2], want[i].size) << i;
    EXPECT_EQ(rows[i].cells[17], want[i].info) << i;
  }
  // A limit of 0x10000 refuses the view.
  model->key(HOST_DBGKEY_ESC, false, false, false);
  release();
  // The largest limit a GDT can have is 0xFFFF, so this is the first value to be refused.
  target.slots[KV_DBGWIN_SLOT_GDTR_LIMIT] = 0x10000;
  stop();
  model->key(HOST_DBGKEY_F1 + 1, false, false, true);
  EXPECT_EQ(model->data_view(), KV_DBGWIN_VIEW_DUMP);
  EXPECT_EQ(view.messages.back(), "Simulation error: GDT limit is illegal");
}

TEST_F(DbgWin, StatusLineAtAStop) {
  // 0x3246 has bits 12 and 13 for IOPL 3, then bits 9, 6 and 2 for the flags named; bit 1 is
  // reserved and set. In the status text a set flag is in capitals and a clear one in small
  // letters.
  target.slots[KV_DBGWIN_SLOT_EFLAGS] = 0x3246;  // IOPL 3, IF, ZF, PF
  // Bit 31 turns paging on and bit 0 protected mode; together they give the "(PG)" form of the
  // mode text.
  target.slots[KV_DBGWIN_SLOT_CR0] = 0x80000011;
  target.tick = 1234;
  stop();
  EXPECT_EQ(model->status(0), "Break");
  EXPECT_EQ(model->status(1), "CPU: Protected Mode 32 (PG)");
  EXPECT_EQ(model->status(2), "t= 1234");
  EXPECT_EQ(model->status(3), "IOPL=3 id vip vif ac vm rf nt of df IF tf sf ZF af PF cf");
  release();
  EXPECT_EQ(model->status(0), "Running");
  // While the machine runs the register rows stay in place but are given a grey background.
  EXPECT_EQ(view.panes[HOST_DBGWIN_REGS].rows[0].bg, 0xD2D2D2u);
}

TEST_F(DbgWin, PageMappingAndIdtViews) {
  target.slots[KV_DBGWIN_SLOT_CR0] = 0x80000011;
  target.moved[0x5000] = 0x9000;  // one page mapped elsewhere splits the identity run
  stop();
  model->key(HOST_DBGKEY_F1 + 1, true, false, false);  // Alt+F2
  ASSERT_EQ(model->data_view(), KV_DBGWIN_VIEW_PAGE_TABLE);
  const auto& rows = view.panes[HOST_DBGWIN_DATA].rows;
  // Neighbouring pages join into one row while linear and physical addresses advance together.
  // Pages 0 to 4 make the first row, the moved page the second, and the rest run to 0xFFFFF, where
  // the fake's 1 MB ends and translate() fails.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].cells[0], "0x00000000 - 0x00004FFF");
  EXPECT_EQ(rows[0].cells[17], "0x0000000000000000 - 0x0000000000004FFF");
  EXPECT_EQ(rows[1].cells[0], "0x00005000 - 0x00005FFF");
  EXPECT_EQ(rows[1].cells[17], "0x0000000000009000 - 0x0000000000009FFF");
  EXPECT_EQ(rows[2].cells[0], "0x00006000 - 0x000FFFFF");

  // A protected-mode IDT: 8-byte gates, at most 256 rows however large the limit.
  const u8 gate[8] = {0x34, 0x12, 0x08, 0x00, 0x00, 0x8E, 0x78, 0x56};
  for (int i = 0; i < 256; i++) std::memcpy(&target.mem[0x20000 + 8 * i], gate, 8);
  // The slot after the GDT's base is the IDT's base.
  target.slots[KV_DBGWIN_SLOT_GDTR + 1] = 0x20000;
  // This limit would hold 65536 / 8 = 8192 gates, but there are only 256 interrupt vectors, so the
  // last row is FF.
  target.slots[KV_DBGWIN_SLOT_IDTR_LIMIT] = 0xFFFF;
  release();
  stop();
  model->key(HOST_DBGKEY_F1 + 1, false, true, false);  // Shift+F2
  ASSERT_EQ(model->data_view(), KV_DBGWIN_VIEW_IDT);
  ASSERT_EQ(rows.size(), 256u);
  EXPECT_EQ(rows[255].cells[0], "FF");
  EXPECT_EQ(rows[255].cells[17], "0x0008:0x56781234");
}

}  // namespace
