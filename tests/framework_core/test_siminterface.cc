// The simulator interface: lookups by dotted path, quitting, add-on keywords and the
// questions it sends to the configuration interface.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "framework/param.h"
#include "framework/siminterface.h"
#include "temp_dir.h"

namespace {

// Each test gets a small tree of its own, kelvo > keyboard_mouse > mouse, and passes its root to
// the lookups as the starting point. The tree is separate from the interface, which is reached
// through a global pointer and may carry state from one test to the next.
class SimInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    create_siminterface();
    // Lookups of bad paths panic; here that must report, not end the test process.
    kv_interface_log->set_action(LOG_LEVEL_PANIC, ACT_REPORT);
    si = kv_siminterface;
    // With a null parent this list belongs to the fixture. The nodes below attach through their
    // constructor's parent argument and are owned by their lists, so the one delete in TearDown
    // frees the whole tree.
    root = new kv_list_c(nullptr, "kelvo", "test root");
    kv_list_c* km = new kv_list_c(root, "keyboard_mouse", "");
    kv_list_c* mouse = new kv_list_c(km, "mouse", "");
    enabled = new kv_bool_param_c(mouse, "enabled", "", "", 0);
    count = new kv_number_param_c(mouse, "count", "", "", 0, 100, 5);
  }
  void TearDown() override {
    delete root;
    // Tests install handlers that point at a Recorder on their own stack; clearing the handler
    // here keeps the interface from calling into a frame that is gone.
    si->install_event_handler(nullptr, nullptr);
    si->enable_debugger_window(0);
  }
  kv_siminterface_c* si = nullptr;
  kv_list_c* root = nullptr;
  kv_bool_param_c* enabled = nullptr;
  kv_number_param_c* count = nullptr;
};

TEST_F(SimInterface, LookupByPath) {
  struct Case {
    const char* path;
    kv_parameter_c* expected;
  };
  // Names match without regard to case. A missing leaf, an empty component in the middle or at the
  // end, and a step below a parameter that is no list all give null.
  const Case cases[] = {
      {"keyboard_mouse.mouse.enabled", enabled},
      {"KEYBOARD_MOUSE.Mouse.ENABLED", enabled},
      {"keyboard_mouse.mouse.count", count},
      {"keyboard_mouse.mouse.missing", nullptr},
      {"keyboard_mouse..enabled", nullptr},
      {"keyboard_mouse.mouse.", nullptr},
      {"keyboard_mouse.mouse.enabled.deeper", nullptr},
      {std::string(600, 'x').c_str(), nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(si->lookup_param(c.path, root), c.expected) << c.path;
  // A lone dot names the starting list itself.
  EXPECT_EQ(si->lookup_param(".", root), root);
  char path[128];
  // The lookups above start below the root, but the path written out includes its name, because
  // this root is a free-standing list and not kv_param_root.
  enabled->full_path(path, sizeof(path));
  EXPECT_STREQ(path, "kelvo.keyboard_mouse.mouse.enabled");
}

TEST_F(SimInterface, TypedGettersCheckTheType) {
  EXPECT_EQ(si->get_param_bool("keyboard_mouse.mouse.count", root), nullptr);
  // The numeric getter accepts a boolean as well, while the boolean getter above refuses a number.
  EXPECT_EQ(si->get_param_num("keyboard_mouse.mouse.enabled", root), enabled);
  EXPECT_EQ(si->get_param_num("keyboard_mouse.mouse.count", root), count);
  EXPECT_EQ(si->get_param_enum("keyboard_mouse.mouse.count", root), nullptr);
  EXPECT_EQ(si->get_param_string("keyboard_mouse.mouse", root), nullptr);
}

TEST_F(SimInterface, QuitReturnsToTheQuitPointWithItsCode) {
  static jmp_buf point;
  volatile int returned = 0;
  // The direct call of setjmp gives 0, so quit_sim runs. Its jump lands here again with a nonzero
  // result and takes the else branch, so returned stays 0 if quit_sim merely returns.
  if (setjmp(point) == 0) {
    si->set_quit_jump_buffer(&point);
    si->quit_sim(3);
  } else {
    returned = 1;
  }
  // The saved point refers to this function's frame, so it has to be withdrawn before the test
  // returns.
  si->set_quit_jump_buffer(nullptr);
  EXPECT_EQ(returned, 1);
  EXPECT_EQ(si->quit_code(), 3);
}

int addon_calls = 0;
// Returning n lets the dispatch test see that the parser's own result is passed back.
int addon_parser(const char* context, int n, char* params[]) {
  addon_calls++;
  return n;
}

TEST_F(SimInterface, AddonKeywordsAreRegisteredOnce) {
  EXPECT_EQ(si->add_addon_option("test_a", addon_parser, nullptr), 1);
  EXPECT_EQ(si->add_addon_option("test_b", addon_parser, nullptr), 1);
  // Both the newest and the oldest keyword are offered again, so a duplicate check that looks at
  // one end of the table would fail.
  EXPECT_EQ(si->add_addon_option("test_b", addon_parser, nullptr), 0);
  EXPECT_EQ(si->add_addon_option("test_a", addon_parser, nullptr), 0);
  EXPECT_EQ(si->addon_option_known("test_b"), 1);
  char kw[] = "test_b", p1[] = "x=1";
  char* params[] = {kw, p1};
  // The first entry is the keyword that selects the parser, and it is included in the count of 2.
  EXPECT_EQ(si->dispatch_addon_option("cmdline args", 2, params), 2);
  EXPECT_EQ(addon_calls, 1);
  EXPECT_EQ(si->remove_addon_option("test_a"), 1);
  EXPECT_EQ(si->remove_addon_option("test_b"), 1);
  EXPECT_EQ(si->remove_addon_option("test_b"), 0);
  EXPECT_EQ(si->dispatch_addon_option("cmdline args", 2, params), -1);
}

TEST_F(SimInterface, DiskImageFileHasTheRequestedLength) {
  kv_test::ScratchDir scratch("siminterface");
  std::string path = scratch.file("floppy.img");
  // A zero last argument refuses to replace a file, hence -1 on the second call; 1 allows it.
  // Sizes are in sectors of 512 bytes: 2880 * 512 = 1474560.
  EXPECT_EQ(si->make_disk_image_file(path.c_str(), 2880, 0), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1474560);
  EXPECT_EQ(si->make_disk_image_file(path.c_str(), 2880, 0), -1);
  EXPECT_EQ(si->make_disk_image_file(path.c_str(), 16, 1), 0);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 16 * 512 = 8192. The file must shrink, so replacing it may not leave the old tail behind.
  EXPECT_EQ(st.st_size, 8192);
  EXPECT_EQ(si->make_disk_image_file("/nonexistent-folder/x.img", 16, 1), -2);
  remove(path.c_str());
}

TEST_F(SimInterface, DiskImageModeNumbers) {
  EXPECT_EQ(si->disk_image_mode_number("flat"), 0);
  EXPECT_EQ(si->disk_image_mode_number("vvfat"), 10);
  EXPECT_EQ(si->disk_image_mode_number("vpc"), 11);
  EXPECT_EQ(si->disk_image_mode_number("FLAT"), -1);
}

// The question's own message is logged before it is asked: with nobody to ask, the
// answer says so without a second line. Other events still report the missing handler.
TEST_F(SimInterface, LogQuestionWithoutHandlerAnswersNoHandler) {
  si->install_event_handler(nullptr, nullptr);
  testing::internal::CaptureStderr();
  int answer = si->log_msg("[PIC  ]", LOG_LEVEL_PANIC, "broken");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, LOG_ANSWER_NO_HANDLER);
  EXPECT_EQ(err, "");
  testing::internal::CaptureStderr();
  kv_sim_event_t ev = {};
  ev.code = KV_EVENT_HEARTBEAT;
  // The event is on the stack, so send_event must not free it when no handler takes it.
  EXPECT_EQ(si->send_event(&ev), nullptr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("notify called, but no kvevent_callback function is registered"), std::string::npos);
}

// A configuration interface stand-in that records what it was asked.
struct Recorder {
  std::vector<u32> codes;
  std::string prompt;
  std::string label;
  // A negative answer stands for a cancelled question: record_event then leaves the parameter
  // unchanged.
  s32 answer = 0;
  s64 new_value = -1;
  std::string new_text;
};

// Ownership depends on the event code: refresh and debug output events are deleted here and null
// is returned, while others go back to the sender with retcode filled in. Log questions get a
// fixed answer, so r->answer affects just the remaining kinds.
kv_sim_event_t* record_event(void* arg, kv_sim_event_t* ev) {
  Recorder* r = static_cast<Recorder*>(arg);
  r->codes.push_back(ev->code);
  if (ev->code == KV_EVENT_PARAM_QUESTION) {
    kv_parameter_c* p = ev->a.param;
    // A std::string cannot be assigned from a null pointer, so a missing prompt is recorded as
    // empty.
    r->prompt = p->get_prompt_format() ? p->get_prompt_format() : "";
    r->label = p->get_label() ? p->get_label() : "";
    if (r->answer >= 0 && p->get_type() == KVT_BOOL && r->new_value >= 0)
      static_cast<kv_bool_param_c*>(p)->set_value(r->new_value);
    if (r->answer >= 0 && p->get_type() == KVT_STRING && !r->new_text.empty())
      static_cast<kv_string_param_c*>(p)->set_text(r->new_text.c_str());
  }
  if (ev->code == KV_EVENT_REFRESH || ev->code == KV_EVENT_DEBUG_OUTPUT) {
    delete ev;
    return nullptr;
  }
  ev->retcode = (ev->code == KV_EVENT_LOG_QUESTION) ? LOG_ANSWER_ALWAYS : r->answer;
  return ev;
}

TEST_F(SimInterface, YesNoQuestionKeepsPercentSignsLiteral) {
  Recorder r;
  r.new_value = 1;
  si->install_event_handler(record_event, &r);
  EXPECT_EQ(si->query_user_yes_no("Overwrite 100%d.img?", "The file %s exists.", 0), 1);
  // Percent signs from the title and the text are doubled, which leaves the final %s as the one
  // live conversion in the prompt.
  EXPECT_EQ(r.prompt, "Overwrite 100%%d.img?\n\nThe file %%s exists. [%s] ");
  r.answer = -2;
  // The negative retcode is returned as it is, not replaced by the default answer 1.
  EXPECT_EQ(si->query_user_yes_no("t", "x", 1), -2);
}

TEST_F(SimInterface, CancelledFileNameQuestionLeavesTheBuffer) {
  Recorder r;
  r.answer = -1;
  r.new_text = "/tmp/new.img";
  si->install_event_handler(record_event, &r);
  char buf[64] = "untouched";
  EXPECT_EQ(si->query_user_file_name(buf, sizeof(buf), "Save as", "old.img", 0), -1);
  // The handler skips set_text on -1, and the old name "old.img" must not reach the buffer either.
  EXPECT_STREQ(buf, "untouched");
  r.answer = 0;
  EXPECT_EQ(si->query_user_file_name(buf, sizeof(buf), "Save as", "old.img", 0), 0);
  EXPECT_STREQ(buf, "/tmp/new.img");
  EXPECT_EQ(r.label, "Save as");
}

TEST_F(SimInterface, FiftiethHeartbeatRefreshesTheDebuggerWindow) {
  Recorder r;
  si->install_event_handler(record_event, &r);
  si->enable_debugger_window(1);
  // Whatever earlier heartbeats counted, a refresh arrives once in every 50.
  for (int i = 0; i < 100; i++) si->heartbeat();
  int heartbeats = 0, refreshes = 0;
  for (u32 c : r.codes) {
    heartbeats += c == KV_EVENT_HEARTBEAT;
    refreshes += c == KV_EVENT_REFRESH;
  }
  EXPECT_EQ(heartbeats, 100);
  // A run of 100 beats holds two multiples of 50 from any starting count: with 7 already counted,
  // the refreshes come at beats 43 and 93.
  EXPECT_EQ(refreshes, 2);
}

}  // namespace
