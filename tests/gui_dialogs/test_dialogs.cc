// The desktop dialogs' behaviour, driven through their forms without a display: what
// the parameter dialog lays out, how dependents follow the controls, what "OK" and
// "Cancel" store, the file chooser's start and cancel, the start menu, the log options,
// the questions and the removable-medium dialog.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/logio.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "gui/param_dialog_model.h"
#include "gui/win32_config.h"
#include "temp_dir.h"

namespace {

// Scripted answers in place of the desktop.
struct FakeDesktop {
  std::vector<std::string> messages;  // "caption: text"
  // Grows together with messages, so the same index in both belongs to one box. It holds the
  // default answer the dialog code asked for, not the answer given.
  std::vector<bool> message_defaults;
  // Answer handed back for a question box, 1 for yes and 0 for no. It stays as set until a test
  // changes it, so a later question in the same test gets the same answer.
  int yes = 1;
  std::vector<std::string> forms;  // the titles of the forms run
  // Plays the user while a form is up: it may change items and call the handler, as a click would.
  // When it is empty the form ends at once with whatever result it already had.
  std::function<void(host_form_t&, host_form_handler_c&)> on_form;
  // What the chooser returns. A value above 0 means a file was picked and copies chosen into the
  // caller's name; the -1 set here stands for a cancel and leaves that name alone.
  int choose_result = -1;
  std::string chosen;
  std::string offered;  // the name the chooser started at
  // Mode of the last chooser call, with -1 meaning that no call has come yet. A test that sets it
  // back to -1 can tell a new call from an old one.
  int choose_mode = -1;
  std::vector<host_file_filter_t> filters;
};
// The hooks in kv_dialog_ui are plain functions with no object of their own, so they find the
// running test's script through this pointer. SetUp points it at the fixture's member and TearDown
// clears it; a hook called outside that span would dereference null.
FakeDesktop* desk = nullptr;

// There is no event loop here: the script runs once, and the result is whatever the handler left
// in the form by then. The title is recorded first, so a form opened from inside a script is
// listed after its opener.
int fake_run_form(host_form_t& form, host_form_handler_c& handler) {
  desk->forms.push_back(form.title);
  if (desk->on_form) desk->on_form(form, handler);
  return form.result;
}

// Message and default are recorded for both kinds of box, but desk->yes counts for questions
// alone. A plain notice returns 0, so a script that answers yes does not leak into it.
int fake_message_box(const char* title, const char* text, int kind, bool default_yes) {
  desk->messages.push_back(std::string(title) + ": " + text);
  desk->message_defaults.push_back(default_yes);
  return kind == HOST_MSG_QUESTION ? desk->yes : 0;
}

int fake_choose_file(int mode, const char*, const std::string&, std::string& name,
                     const std::vector<host_file_filter_t>& filters) {
  // The name is both input and output. The offered value has to be copied before a successful
  // choice overwrites it, or the tests would see the chosen file as the starting point.
  desk->offered = name;
  desk->choose_mode = mode;
  desk->filters = filters;
  if (desk->choose_result > 0) name = desk->chosen;
  return desk->choose_result;
}

// A form's user: changes an item as the view does, then tells the handler.
void tick(host_form_t& form, host_form_handler_c& h, int item, bool on) {
  form.items[size_t(item)].checked = on;
  h.changed(form, item);
}
void select_row(host_form_t& form, host_form_handler_c& h, int item, int row) {
  form.items[size_t(item)].selected = row;
  h.changed(form, item);
}
void type_text(host_form_t& form, host_form_handler_c& h, int item, const std::string& text) {
  form.items[size_t(item)].text = text;
  h.changed(form, item);
}

// Choices shared by the enum tests, ended by a null pointer: row 0 is "off", 1 is "on" and 2 is
// "auto". The dependents test ties its bit masks to these positions, so the order matters.
const char* modes[] = {"off", "on", "auto", nullptr};

// Gives a test an empty list named "dlg" under the parameter root and the scripted desktop in
// place of the real hooks. A test first adds parameters to the list and then opens a dialog, since
// the controls are laid out from what the list holds at that time.
class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    create_siminterface();
    // One test switches this flag to 1 to get the run-time layout. Setting it to 0 here puts the
    // next test back in the configuration phase, where fixed parameters have controls too.
    kv_siminterface->set_init_finished(0);
    // The real hooks must be copied before the next line replaces them, since TearDown puts this
    // copy back.
    saved_ui_ = kv_dialog_ui;
    kv_dialog_ui = {fake_run_form, fake_message_box, fake_choose_file};
    desk = &fake_;
    list = new kv_list_c(kv_param_root, "dlg", "Test Options");
  }
  // Removing "dlg" by name lets the next SetUp add a list of that name again. The hooks are
  // restored before desk is cleared, so the fakes are no longer installed once their pointer is
  // null.
  void TearDown() override {
    kv_param_root->remove_child("dlg");
    kv_dialog_ui = saved_ui_;
    desk = nullptr;
  }
  // Opens the dialog of the test list.
  void open() { ASSERT_TRUE(dialog.open("dlg")); }
  // Looks in the fixture's own dialog, not in one a test declares locally. An unknown path is
  // reported but does not stop the test; item 0 is returned instead of indexing with -1, which
  // needs a form with at least one item.
  const host_form_item_t& item_of(const char* path) {
    int i = dialog.item_for(path);
    EXPECT_GE(i, 0) << path;
    return dialog.form.items[size_t(i < 0 ? 0 : i)];
  }

  FakeDesktop fake_;
  kv_dialog_ui_t saved_ui_;
  kv_list_c* list = nullptr;
  param_dialog_c dialog;
};

TEST_F(Dialogs, ControlsFollowTheParameterTypes) {
  new kv_number_param_c(list, "count", "Count", "how many", 0, 100, 5);
  auto* hex = new kv_number_param_c(list, "addr", "Address", "", 0, 0xfffff, 0xe0000);
  // The base decides both how the value is written and which keys the entry takes: 0xe0000 is
  // expected as the text "0xe0000" with the hex character set, while the plain "count" shows "5"
  // and takes decimal digits.
  hex->set_base(16);
  auto* spin = new kv_number_param_c(list, "megs", "Memory", "", 1, 2048, 32);
  spin->set_options(KV_NUM_SPIN);
  new kv_bool_param_c(list, "flag", "Flag", "", 1);
  new kv_enum_param_c(list, "mode", "Mode", "", modes, 2);
  new kv_string_param_c(list, "name", "Name", "", "abc", 16);
  new kv_filename_param_c(list, "image", "Image", "", "disk.img", 512);
  open();
  const struct {
    const char* path;
    int kind;
    const char* text;
    const char* accept;
    bool browse;
  } cases[] = {
      {"count", HOST_FORM_ENTRY, "5", "0123456789", false},
      {"addr", HOST_FORM_ENTRY, "0xe0000", kv_hex_field_chars, false},
      {"megs", HOST_FORM_SPIN, "", "", false},
      {"flag", HOST_FORM_CHECK, "", "", false},
      {"mode", HOST_FORM_COMBO, "", "", false},
      {"name", HOST_FORM_ENTRY, "abc", "", false},
      {"image", HOST_FORM_ENTRY, "disk.img", "", true},
  };
  for (const auto& c : cases) {
    const host_form_item_t& item = item_of(c.path);
    EXPECT_EQ(item.kind, c.kind) << c.path;
    EXPECT_EQ(item.text, c.text) << c.path;
    EXPECT_EQ(item.accept, c.accept) << c.path;
    // Two numberings are in play: item_for gives a position in form.items, while index_of gives
    // the parameter's number, which is what browse_item and value_item take. Mixing them would
    // check the wrong control.
    int n = dialog.index_of(kv_siminterface->lookup_param(c.path, list));
    EXPECT_EQ(dialog.browse_item(n) >= 0, c.browse) << c.path;
  }
  // A spin control carries its number in value and max, which is why the table above expects an
  // empty text for "megs". The check box and the combo likewise keep their state in checked and
  // selected.
  EXPECT_EQ(item_of("megs").value, 32);
  EXPECT_EQ(item_of("megs").max, 2048);
  EXPECT_TRUE(item_of("flag").checked);
  EXPECT_EQ(item_of("mode").selected, 2);
  EXPECT_EQ(item_of("mode").rows, (std::vector<std::string>{"off", "on", "auto"}));
  EXPECT_EQ(item_of("count").label, "Count");
  EXPECT_EQ(item_of("count").tooltip, "how many");
  EXPECT_EQ(dialog.form.title, "Test Options");
  // The focus starts in the first control.
  EXPECT_EQ(dialog.form.focus, dialog.item_for("count"));
}

TEST_F(Dialogs, NestedListsBecomeFramesPagesOrAScroller) {
  list->set_options(KV_LIST_TABS);
  kv_list_c* first = new kv_list_c(list, "first", "First Page");
  kv_list_c* second = new kv_list_c(list, "second", "Second Page");
  new kv_number_param_c(first, "a", "A", "", 0, 9, 1);
  kv_list_c* boxed = new kv_list_c(second, "boxed", "Boxed");
  boxed->set_options(KV_LIST_BOX_TITLE);
  new kv_number_param_c(boxed, "b", "B", "", 0, 9, 2);
  // The two counts sit on either side of the limit: a list of 16 parameters is still expected as a
  // plain group although it asks for scrolling, and 17 turn it into a scroller.
  for (int count : {16, 17}) {
    kv_list_c* many = new kv_list_c(second, "many", "Many");
    many->set_options(KV_LIST_SCROLL);
    // Names run from f0 to f15 in the first pass and to f16 in the second, so f15 exists in both
    // and can be looked up below whatever the count.
    for (int i = 0; i < count; i++) new kv_bool_param_c(many, ("f" + std::to_string(i)).c_str(), "", "", 0);
    param_dialog_c d;
    ASSERT_TRUE(d.open("dlg"));
    const std::vector<host_form_item_t>& items = d.form.items;
    // Index 0 is the opened list itself, and its item is the tab control. The pages, the box and
    // the scroller are then checked through their parent fields, which hold positions in the same
    // items vector.
    int tabs = d.value_item(0);
    ASSERT_GE(tabs, 0);
    EXPECT_EQ(items[size_t(tabs)].kind, HOST_FORM_TABS);
    int page1 = d.value_item(d.index_of(first)), page2 = d.value_item(d.index_of(second));
    EXPECT_EQ(items[size_t(page1)].parent, tabs);
    EXPECT_EQ(items[size_t(page2)].parent, tabs);
    EXPECT_EQ(items[size_t(page2)].label, "Second Page");
    int box = d.value_item(d.index_of(boxed));
    EXPECT_EQ(items[size_t(box)].kind, HOST_FORM_GROUP);
    EXPECT_EQ(items[size_t(box)].label, "Boxed");
    EXPECT_EQ(items[size_t(box)].parent, page2);
    EXPECT_EQ(items[size_t(d.item_for("second.boxed.b"))].parent, box);
    int scroller = d.value_item(d.index_of(many));
    EXPECT_EQ(items[size_t(scroller)].kind, count > 16 ? HOST_FORM_SCROLL : HOST_FORM_GROUP) << count;
    EXPECT_EQ(items[size_t(d.item_for("second.many.f15"))].parent, scroller);
    // The second pass adds a list with this same name, so the first one has to go. The local
    // dialog built on it is not used again after this point.
    second->remove_child("many");
  }
}

TEST_F(Dialogs, LabelsShowTheirGroupAndRunTimeHidesFixedParameters) {
  list->set_options(KV_LIST_GROUP_PREFIX);
  auto* fixed = new kv_number_param_c(list, "fixed", "Fixed", "", 0, 9, 1);
  auto* live = new kv_number_param_c(list, "live", "Live", "", 0, 9, 2);
  live->set_runtime_changeable(1);
  live->set_group_label("Port 1");
  auto* off = new kv_bool_param_c(list, "off", "Off", "", 0);
  off->set_runtime_changeable(1);
  // Disabled after being marked changeable, so the parameter tests both phases: greyed but present
  // during configuration, and without a control at run time.
  off->enable(0);
  open();
  EXPECT_EQ(item_of("live").label, "Port 1 Live");
  EXPECT_FALSE(item_of("off").enabled);
  EXPECT_TRUE(item_of("fixed").enabled);
  kv_siminterface->set_init_finished(1);
  param_dialog_c runtime;
  ASSERT_TRUE(runtime.open("dlg"));
  // The fixed parameter has no control at run time, but keeps its index.
  EXPECT_EQ(runtime.value_item(runtime.index_of(fixed)), -1);
  // Numbers count parameters, not visible controls: the list is 0, "fixed" is 1 and "live" is 2.
  // Dropping the control of "fixed" must not shift "live" down to 1.
  EXPECT_EQ(runtime.index_of(live), 2);
  EXPECT_GE(runtime.value_item(2), 0);
  EXPECT_EQ(runtime.value_item(runtime.index_of(off)), -1);  // disabled: not changeable now
}

TEST_F(Dialogs, DependentsFollowTheControlsInTurn) {
  auto* on = new kv_bool_param_c(list, "on", "On", "", 1);
  auto* sub = new kv_bool_param_c(list, "sub", "Sub", "", 1);
  auto* x = new kv_number_param_c(list, "x", "X", "", 0, 9, 1);
  auto* deep = new kv_number_param_c(list, "deep", "Deep", "", 0, 9, 1);
  auto* pick = new kv_enum_param_c(list, "pick", "Pick", "", modes, 0);
  auto* p0 = new kv_number_param_c(list, "p0", "P0", "", 0, 9, 0);
  auto* p1 = new kv_number_param_c(list, "p1", "P1", "", 0, 9, 0);
  // The dependency lists are built without a parent and refer to parameters that already sit in
  // the test list. Together they form a chain: "on" governs "sub" and "x", and "sub" governs
  // "deep".
  kv_list_c* on_deps = new kv_list_c(nullptr, "deps_on");
  on_deps->add(sub);
  on_deps->add(x);
  on->set_dependents(on_deps);
  kv_list_c* sub_deps = new kv_list_c(nullptr, "deps_sub");
  sub_deps->add(deep);
  sub->set_dependents(sub_deps);
  kv_list_c* pick_deps = new kv_list_c(nullptr, "deps_pick");
  pick_deps->add(p0);
  pick_deps->add(p1);
  pick->set_choice_dependent_list(pick_deps, 0);
  // Bit n of the mask stands for the n-th entry of the dependents list. For row 1 the mask 0x2 has
  // bit 0 clear and bit 1 set, so p0 is greyed and p1 enabled; 0x3 for row 2 enables both.
  pick->set_choice_dependents(1, 0x2);  // "on" enables the second only
  pick->set_choice_dependents(2, 0x3);
  open();
  host_form_t& f = dialog.form;
  // "sub" keeps its own tick here, yet "deep" has to go grey with it. A dependent therefore
  // follows whether its controller is enabled as well as whether it is ticked, and ticking "on"
  // again brings the whole chain back.
  tick(f, dialog, dialog.item_for("on"), false);
  for (const char* p : {"sub", "x", "deep"}) EXPECT_FALSE(item_of(p).enabled) << p;
  tick(f, dialog, dialog.item_for("on"), true);
  for (const char* p : {"sub", "x", "deep"}) EXPECT_TRUE(item_of(p).enabled) << p;
  const struct {
    int row;
    bool p0, p1;
  } rows[] = {{1, false, true}, {2, true, true}, {0, false, false}};
  // The pick starts at row 0, so beginning with row 1 makes the first step a real change. Ending
  // on row 0 shows that dependents enabled by a later choice are greyed again.
  for (const auto& r : rows) {
    select_row(f, dialog, dialog.item_for("pick"), r.row);
    EXPECT_EQ(item_of("p0").enabled, r.p0) << r.row;
    EXPECT_EQ(item_of("p1").enabled, r.p1) << r.row;
  }
  // Nothing is stored before "OK".
  EXPECT_EQ(on->get_value(), 1);
  EXPECT_EQ(pick->get_value(), 0);
}

TEST_F(Dialogs, OkStoresWhatChangedAndCancelNothing) {
  auto* count = new kv_number_param_c(list, "count", "Count", "", 0, 1000, 5);
  auto* hex = new kv_number_param_c(list, "addr", "Address", "", 0, 0xfffff, 0x10);
  hex->set_base(16);
  auto* untouched = new kv_number_param_c(list, "untouched", "Untouched", "", 0, 1000, 3);
  auto* flag = new kv_bool_param_c(list, "flag", "Flag", "", 0);
  auto* mode = new kv_enum_param_c(list, "mode", "Mode", "", modes, 0);
  auto* name = new kv_string_param_c(list, "name", "Name", "", "abc", 16);
  auto* mac = new kv_string_param_c(list, "mac", "MAC", "", "", 6);
  mac->set_options(KV_STR_RAW_BYTES);
  mac->set_separator(':');
  // Cancel has to come first: its expectations are the values the parameters were created with,
  // and the OK pass replaces those for good.
  for (int response : {KV_DLG_CANCEL, KV_DLG_OK}) {
    param_dialog_c d;
    ASSERT_TRUE(d.open("dlg"));
    host_form_t& f = d.form;
    type_text(f, d, d.item_for("count"), "250");
    type_text(f, d, d.item_for("addr"), "0x1f");
    tick(f, d, d.item_for("flag"), true);
    select_row(f, d, d.item_for("mode"), 2);
    type_text(f, d, d.item_for("name"), "xyz");
    // Reading stops at "zz", which is no hex pair. The first two bytes become 0xfe and 0xfd, the
    // valid "01" behind the bad pair is dropped, and the other four bytes stay zero.
    type_text(f, d, d.item_for("mac"), "fe:fd:zz:01");
    // Changed behind the dialog: a control that was not touched does not write it back.
    untouched->set_value(7);
    // A true return means that the form may close, and it is expected for both buttons. Which one
    // was pressed shows in form.result: 1 for OK, -1 for Cancel.
    ASSERT_TRUE(d.response(f, response));
    bool ok = response == KV_DLG_OK;
    EXPECT_EQ(f.result, ok ? 1 : -1);
    EXPECT_EQ(count->get_value(), ok ? 250 : 5);
    EXPECT_EQ(hex->get_value(), ok ? 0x1f : 0x10);
    EXPECT_EQ(flag->get_value(), ok ? 1 : 0);
    EXPECT_STREQ(mode->get_selected(), ok ? "auto" : "off");
    EXPECT_STREQ(name->get_text(), ok ? "xyz" : "abc");
    EXPECT_EQ(untouched->get_value(), 7);
    // A raw-byte text keeps the pairs before the first one that does not read.
    const u8 want[6] = {0xfe, 0xfd, 0, 0, 0, 0};
    // The value is raw bytes with zeros among them, so a string comparison would stop at the first
    // zero; memcmp covers the six bytes of the parameter.
    if (ok) {
      EXPECT_EQ(memcmp(mac->get_text(), want, 6), 0);
    }
  }
}

// A number field that reads as no number of its range is refused in the dialog: it
// says why, shows the parameter's value again and stores nothing; the dialog stays.
TEST_F(Dialogs, AnEmptyOrWrongNumberFieldIsRefusedInTheDialog) {
  auto* size = new kv_number_param_c(list, "size", "Memory size", "", 1, 1048576, 32);
  auto* other = new kv_number_param_c(list, "other", "Other", "", 0, 9, 1);
  auto* hex = new kv_number_param_c(list, "addr", "Address", "", 0, 0xffff, 0x1f0);
  hex->set_base(16);
  // The message column holds only the start of the expected text, which lets the out-of-range
  // cases leave off the range. The value 99999999999 does not fit in 32 bits, so it has to be
  // refused rather than wrapped into some number inside the range.
  const struct {
    const char* item;
    const char* typed;
    const char* message;
    const char* shown;
  } cases[] = {
      {"size", "",
       "Invalid value: Memory size: the field is empty; it takes a whole number from 1 to 1048576.", "32"},
      {"size", "0",
       "Invalid value: Memory size: 0 is out of range; it takes a whole number from 1 to 1048576.", "32"},
      {"size", "99999999999", "Invalid value: Memory size: 99999999999 is out of range", "32"},
      {"addr", "0x", "Invalid value: Address: the field is empty; it takes a number from 0x0 to 0xffff.",
       "0x1f0"},
      {"addr", "0x10000", "Invalid value: Address: 0x10000 is out of range", "0x1f0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.item) + " '" + c.typed + "'");
    // The fake keeps messages across cases, so they are cleared here to let the check below demand
    // exactly one for this case.
    fake_.messages.clear();
    param_dialog_c d;
    ASSERT_TRUE(d.open("dlg"));
    host_form_t& f = d.form;
    // A valid change is left pending beside the bad field. If OK stored fields one by one as it
    // checked them, this 7 would reach the parameter before the refusal.
    type_text(f, d, d.item_for("other"), "7");
    type_text(f, d, d.item_for(c.item), c.typed);
    // Taken after the typing and before OK, so a higher count afterwards comes from the dialog
    // putting the old value back and not from the user's own edit.
    u32 before = f.items[size_t(d.item_for(c.item))].revision;
    EXPECT_FALSE(d.response(f, KV_DLG_OK));
    ASSERT_EQ(fake_.messages.size(), 1u);
    // Searching backwards from position 0 can match at the very start and nowhere else, so this is
    // a prefix test.
    EXPECT_EQ(fake_.messages[0].rfind(c.message, 0), 0u) << fake_.messages[0];
    const host_form_item_t& field = f.items[size_t(d.item_for(c.item))];
    EXPECT_EQ(field.text, c.shown);
    EXPECT_GT(field.revision, before);
    EXPECT_EQ(size->get_value(), 32);
    EXPECT_EQ(other->get_value(), 1) << "nothing is stored while a field is refused";
    // The field shows a value it takes again: the next "OK" stores the other changes.
    EXPECT_TRUE(d.response(f, KV_DLG_OK));
    EXPECT_EQ(other->get_value(), 7);
    // The accepted OK has just stored 7. The next case opens a new dialog and again expects 1
    // after its refusal, so the starting value is put back.
    other->set_value(1);
  }
}

TEST_F(Dialogs, HexFieldsTakeHexDigitsOnly) {
  const struct {
    char c;
    bool hex, decimal;
  } cases[] = {{'0', true, true},  {'9', true, true},   {'a', true, false},  {'F', true, false},
               {'x', true, false}, {'g', false, false}, {'-', false, false}, {' ', false, false}};
  // The letter x is in the hex set because such fields show their value with a 0x prefix. A minus
  // sign and a blank are in neither set, while an empty set, tested last, takes whatever is typed.
  for (const auto& c : cases) {
    EXPECT_EQ(host_form_accepts(kv_hex_field_chars, c.c), c.hex) << c.c;
    EXPECT_EQ(host_form_accepts("0123456789", c.c), c.decimal) << c.c;
    EXPECT_TRUE(host_form_accepts("", c.c));
  }
}

TEST_F(Dialogs, FileChooserStartsAtTheValueAndCancelKeepsIt) {
  auto* image = new kv_filename_param_c(list, "image", "Disk image", "", "disk.img", 512);
  const struct {
    const char* value;
    int result;
    const char* offered;
    const char* after;
  } cases[] = {
      {"A:", -1, "", "A:"},                                        // a host drive names no file
      {"images/old.img", -1, "images/old.img", "images/old.img"},  // cancelled: as it was
      {"old.img", 1, "old.img", "/data/new.img"},                  // chosen: stored, '/' kept
  };
  for (const auto& c : cases) {
    // Starting values differ on purpose: "A:" must be offered as an empty name, yet it is still
    // the parameter's text after the cancel. A file path is offered unchanged.
    image->set_text(c.value);
    fake_.choose_result = c.result;
    // Set in the cancelled cases too, so a chooser result that was wrongly taken over would show
    // up as this path in the parameter.
    fake_.chosen = "/data/new.img";
    EXPECT_EQ(choose_file(image, nullptr), c.result) << c.value;
    EXPECT_EQ(fake_.offered, c.offered) << c.value;
    EXPECT_STREQ(image->get_text(), c.after) << c.value;
  }
  EXPECT_EQ(fake_.choose_mode, HOST_CHOOSE_OPEN);
  ASSERT_EQ(fake_.filters.size(), 2u);
  EXPECT_EQ(fake_.filters[0].name, "Disk image files (*.img)");
  EXPECT_EQ(fake_.filters[1].name, "All files (*.*)");
  // A buffer is offered and written instead of the parameter; the save form is asked for.
  image->set_options(KV_STR_SAVE_DIALOG);
  std::string buffer = "typed.img";
  // The chooser still answers 1 from the last case of the table. With a buffer given, both the
  // offered name and the result go through the buffer.
  EXPECT_EQ(choose_file(image, &buffer), 1);
  EXPECT_EQ(fake_.offered, "typed.img");
  EXPECT_EQ(buffer, "/data/new.img");
  EXPECT_EQ(fake_.choose_mode, HOST_CHOOSE_SAVE);

  // Browse... in the dialog fills the entry, and "OK" stores it.
  image->set_options(KV_STR_FILE_NAME);
  image->set_text("disk.img");
  open();
  int n = dialog.index_of(image);
  fake_.chosen = "/data/other.img";
  // Presses the button belonging to the entry. The chosen path lands in the form item first, and
  // the parameter still reads "disk.img" until OK is answered.
  dialog.activated(dialog.form, dialog.browse_item(n));
  EXPECT_EQ(item_of("image").text, "/data/other.img");
  EXPECT_STREQ(image->get_text(), "disk.img");
  dialog.response(dialog.form, KV_DLG_OK);
  EXPECT_STREQ(image->get_text(), "/data/other.img");
}

TEST_F(Dialogs, AFolderQuestionOpensTheFolderChooser) {
  // The header bar's save asks for a folder that may be new, a restore for one that is
  // there; "none" offers nothing to start from, and a cancel keeps the value.
  auto* folder = new kv_filename_param_c(list, "folder", "Save Kelvo state to folder...", "", "none", 512);
  const struct {
    u32 options;
    int mode;
    int chosen;
    int retcode;
    const char* after;
  } cases[] = {
      {KV_STR_FOLDER | KV_STR_SAVE_DIALOG, HOST_CHOOSE_NEW_FOLDER, 1, 0, "/data/state1"},
      {KV_STR_FOLDER, HOST_CHOOSE_FOLDER, 1, 0, "/data/state1"},
      {KV_STR_FOLDER | KV_STR_SAVE_DIALOG, HOST_CHOOSE_NEW_FOLDER, -1, -1, "none"},
  };
  for (const auto& c : cases) {
    folder->set_options(KV_STR_FILE_NAME | c.options);
    // An earlier case may have stored a folder, so the value goes back to "none". The reset of the
    // mode below likewise makes a missing chooser call visible.
    folder->set_text("none");
    fake_.choose_mode = -1;
    fake_.choose_result = c.chosen;
    fake_.chosen = "/data/state1";
    kv_sim_event_t ev = {};
    ev.code = KV_EVENT_PARAM_QUESTION;
    ev.a.param = folder;
    // The event is handled within the call and the answer comes back in ev.retcode: 0 once a
    // folder is stored, -1 on cancel.
    win32config_event_handler(nullptr, &ev);
    EXPECT_EQ(ev.retcode, c.retcode) << c.options;
    EXPECT_EQ(fake_.choose_mode, c.mode) << c.options;
    EXPECT_EQ(fake_.offered, "") << c.options;
    EXPECT_STREQ(folder->get_text(), c.after) << c.options;
  }
}

TEST_F(Dialogs, StartMenuButtonsAndSections) {
  start_menu_dialog_c start(0);
  host_form_t& f = start.form;
  EXPECT_EQ(f.title, "Kelvo Start Menu");
  EXPECT_FALSE(f.items[start_menu_dialog_c::EDIT].enabled);
  EXPECT_EQ(f.items[start_menu_dialog_c::SECTIONS].rows.size(), 15u);
  EXPECT_EQ(f.items[start_menu_dialog_c::SECTIONS].rows[10], "Disk & Boot");
  EXPECT_EQ(f.items[start_menu_dialog_c::START].text, "Sta&rt");
  // "Other" names "misc", which has nothing here.
  new kv_list_c(kv_param_root, "misc", "Misc");
  // Row 14 is the last of the 15 sections. Choosing a row is also what enables the Edit button,
  // which starts out grey.
  select_row(f, start, start_menu_dialog_c::SECTIONS, 14);
  EXPECT_TRUE(f.items[start_menu_dialog_c::EDIT].enabled);
  EXPECT_FALSE(start.activated(f, start_menu_dialog_c::EDIT));
  ASSERT_EQ(fake_.messages.size(), 1u);
  EXPECT_EQ(fake_.messages[0], "Warning: Nothing to configure in this section");
  kv_param_root->remove_child("misc");
  // A section with parameters opens its dialog, and the menu stays open.
  kv_list_c* memory = new kv_list_c(kv_param_root, "memory", "Memory Options");
  new kv_number_param_c(memory, "size", "Size", "", 1, 64, 32);
  // Row 5 leads to the list named "memory". No form script is set in this test, so the dialog it
  // opens returns at once and just leaves its title in the record.
  select_row(f, start, start_menu_dialog_c::SECTIONS, 5);
  EXPECT_FALSE(start.activated(f, start_menu_dialog_c::SECTIONS));  // a double click
  EXPECT_EQ(fake_.forms, (std::vector<std::string>{"Memory Options"}));
  kv_param_root->remove_child("memory");
  EXPECT_TRUE(start.activated(f, start_menu_dialog_c::START));
  EXPECT_EQ(f.result, 1);

  const struct {
    int mode;
    int item;  // -1: the close box
    int result;
  } ends[] = {
      {0, start_menu_dialog_c::QUIT, -1}, {0, -1, -1}, {1, -1, 1}, {1, start_menu_dialog_c::QUIT, -1}};
  for (const auto& e : ends) {
    start_menu_dialog_c d(e.mode);
    // This is a global that a quitting case leaves set. Without the reset, the case that continues
    // would see the request of the one before it.
    user_quit_requested = 0;
    if (e.item < 0)
      EXPECT_TRUE(d.response(d.form, HOST_FORM_CLOSED));
    else
      EXPECT_TRUE(d.activated(d.form, e.item));
    EXPECT_EQ(d.form.result, e.result) << e.mode << " " << e.item;
    EXPECT_EQ(user_quit_requested != 0, e.result < 0) << e.mode << " " << e.item;
  }
  user_quit_requested = 0;
  start_menu_dialog_c runtime(1);
  EXPECT_EQ(runtime.form.title, "Kelvo Runtime Menu");
  EXPECT_EQ(runtime.form.items[start_menu_dialog_c::START].text, "&Continue");
  for (int item :
       {int(start_menu_dialog_c::LOAD), int(start_menu_dialog_c::RESET), int(start_menu_dialog_c::RESTORE)})
    EXPECT_FALSE(runtime.form.items[size_t(item)].enabled) << item;
  EXPECT_EQ(runtime.form.items[start_menu_dialog_c::SECTIONS].rows,
            (std::vector<std::string>{"CD-ROM", "USB", "Misc", "Log Options"}));
}

TEST_F(Dialogs, StartMenuLoadsAndSavesThroughTheChooser) {
  // The writing itself is the configuration writer's; here: what the chooser is asked.
  start_menu_dialog_c start(0);
  // A cancelled chooser ends the action there, so no configuration is written or loaded, while the
  // mode, the offered name and the filters have already been recorded.
  fake_.choose_result = -1;
  const struct {
    int item;
    int mode;
  } cases[] = {{start_menu_dialog_c::SAVE, HOST_CHOOSE_SAVE}, {start_menu_dialog_c::LOAD, HOST_CHOOSE_OPEN}};
  for (const auto& c : cases) {
    EXPECT_FALSE(start.activated(start.form, c.item));
    EXPECT_EQ(fake_.choose_mode, c.mode);
    EXPECT_EQ(fake_.offered, "kelvorc.kvrc");
    ASSERT_FALSE(fake_.filters.empty());
    EXPECT_EQ(fake_.filters[0].name, "Kelvo config files (*.kvrc)");
  }
  // "Reset" asks first; "No" keeps everything.
  fake_.yes = 0;
  EXPECT_FALSE(start.activated(start.form, start_menu_dialog_c::RESET));
  EXPECT_EQ(fake_.messages.back(), "Reset Configuration: Reset all options back to their factory defaults ?");
}

class LogOptions : public Dialogs {
 protected:
  // Runs once, before the first SetUp of this suite. The two log functions are function statics,
  // so they live until the program ends and are still registered modules for each test here. The
  // names keep them apart from other modules.
  static void SetUpTestSuite() {
    // Two modules of their own, so the actions can differ between modules.
    static logfunctions one(kv_log_sink()), two(kv_log_sink());
    one.set_log_name_and_tag("zzone", "[ZZ1 ]");
    two.set_log_name_and_tag("zztwo", "[ZZ2 ]");
  }
};

TEST_F(LogOptions, EachLevelOffersItsActions) {
  // The argument picks the scope: 0 acts on all modules together and greys the module list, 1 acts
  // on the selected module. For panic the first form has four rows and the second three.
  log_options_dialog_c all(0);
  const struct {
    int level;
    std::vector<std::string> rows;
  } cases[] = {
      {LOG_LEVEL_DEBUG, {"ignore", "log", "no change"}},
      {LOG_LEVEL_INFO, {"ignore", "log", "no change"}},
      {LOG_LEVEL_ERROR, {"ignore", "log", "ask user", "end simulation", "no change"}},
      {LOG_LEVEL_PANIC, {"log", "ask user", "end simulation", "no change"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(all.form.items[size_t(log_options_dialog_c::LEVEL_COMBO + c.level)].rows, c.rows) << c.level;
  EXPECT_FALSE(all.form.items[log_options_dialog_c::MODULES].enabled);
  log_options_dialog_c one(1);
  EXPECT_TRUE(one.form.items[log_options_dialog_c::MODULES].enabled);
  EXPECT_EQ(one.form.items[log_options_dialog_c::MODULES].selected, 0);
  EXPECT_EQ(one.form.items[size_t(int(log_options_dialog_c::LEVEL_COMBO) + LOG_LEVEL_PANIC)].rows.size(), 3u);
}

TEST_F(LogOptions, DifferentActionsShowNoChangeAndApplyLeavesThem) {
  int count = kv_siminterface->log_module_count();
  ASSERT_GE(count, 2);
  for (int m = 0; m < count; m++) {
    // Module 1 alone differs for the info level, while debug is set alike everywhere. One level is
    // thus mixed and the other uniform, which the two combos must show differently.
    kv_siminterface->change_log_action(m, LOG_LEVEL_INFO, m == 1 ? ACT_IGNORE : ACT_REPORT);
    kv_siminterface->change_log_action(m, LOG_LEVEL_DEBUG, ACT_IGNORE);
  }
  log_options_dialog_c d(0);
  host_form_t& f = d.form;
  int info = int(log_options_dialog_c::LEVEL_COMBO) + LOG_LEVEL_INFO;
  int debug = int(log_options_dialog_c::LEVEL_COMBO) + LOG_LEVEL_DEBUG;
  // Rows have to be translated because they differ by level: row 0 is "ignore" for info but "log"
  // for panic. The 4 expected here is the code for "no change", not a row number.
  EXPECT_EQ(d.row_action(LOG_LEVEL_INFO, f.items[size_t(info)].selected), 4);
  EXPECT_EQ(d.row_action(LOG_LEVEL_DEBUG, f.items[size_t(debug)].selected), ACT_IGNORE);
  select_row(f, d, debug, 1);  // "log"
  EXPECT_FALSE(f.items[log_options_dialog_c::PER_MODULE].enabled);
  EXPECT_TRUE(d.response(f, KV_DLG_OK));
  EXPECT_EQ(f.result, 1);
  for (int m = 0; m < count; m++) {
    // Debug changes in every module because a row was picked for it. Info was left on "no change",
    // so module 1 must still ignore and the others still report; writing one common action would
    // erase that difference.
    EXPECT_EQ(kv_siminterface->query_log_action(m, LOG_LEVEL_DEBUG), ACT_REPORT) << m;
    EXPECT_EQ(kv_siminterface->query_log_action(m, LOG_LEVEL_INFO), m == 1 ? ACT_IGNORE : ACT_REPORT) << m;
  }
  // Cancel applies nothing.
  log_options_dialog_c again(0);
  select_row(again.form, again, debug, 0);
  again.response(again.form, KV_DLG_CANCEL);
  // Cancel gives 0 in this dialog, whereas the parameter and medium dialogs give -1. Code that
  // tests the result must not treat them alike.
  EXPECT_EQ(again.form.result, 0);
  EXPECT_EQ(kv_siminterface->query_log_action(0, LOG_LEVEL_DEBUG), ACT_REPORT);
}

TEST_F(Dialogs, QuestionsAreAnsweredByTheirDialogs) {
  // A log question: Cancel ends the simulation, OK answers the row chosen.
  for (int response : {KV_DLG_CANCEL, KV_DLG_OK}) {
    // The lambda refers to the loop's response variable, so it must not run after the loop. The
    // list question below installs a new script before it opens a form.
    fake_.on_form = [&](host_form_t& f, host_form_handler_c& h) {
      EXPECT_EQ(f.items[2].selected, LOG_ANSWER_DIE);
      f.items[2].selected = LOG_ANSWER_ALWAYS;
      h.response(f, response);
    };
    kv_sim_event_t ev = {};
    ev.code = KV_EVENT_LOG_QUESTION;
    ev.a.num = LOG_LEVEL_PANIC;
    ev.b.text = "[DEV ]";
    ev.c.text = "broken";
    win32config_event_handler(nullptr, &ev);
    // The row was already changed to ALWAYS when Cancel is pressed, so the expected DIE shows that
    // a cancelled question ignores the selection.
    EXPECT_EQ(ev.retcode, response == KV_DLG_OK ? LOG_ANSWER_ALWAYS : LOG_ANSWER_DIE);
  }
  // A list question opens the list it names.
  kv_list_c* drive = new kv_list_c(list, "drive", "Second Drive");
  new kv_number_param_c(drive, "n", "N", "", 0, 9, 1);
  fake_.on_form = [](host_form_t& f, host_form_handler_c& h) { h.response(f, KV_DLG_OK); };
  kv_sim_event_t ev = {};
  ev.code = KV_EVENT_PARAM_QUESTION;
  ev.a.param = drive;
  win32config_event_handler(nullptr, &ev);
  EXPECT_EQ(ev.retcode, 1);
  EXPECT_EQ(fake_.forms.back(), "Second Drive");
  // A yes/no question: the default follows the value, the answer is stored.
  auto* flag = new kv_bool_param_c(list, "flag", "Really?", "Do it now", 0);
  fake_.yes = 1;
  // The event is reused with its code still set to a parameter question. The kind of parameter
  // decides which dialog answers it: a list opens a form, a bool a message box, a string a text
  // form.
  ev.a.param = flag;
  win32config_event_handler(nullptr, &ev);
  // Here 0 means that the question was answered, and the answer itself is in the parameter. The
  // list and text questions report 1 for OK instead.
  EXPECT_EQ(ev.retcode, 0);
  EXPECT_EQ(fake_.messages.back(), "Really?: Do it now");
  EXPECT_FALSE(fake_.message_defaults.back());
  EXPECT_EQ(flag->get_value(), 1);
  // A text question stores what was typed.
  auto* text = new kv_string_param_c(list, "text", "Text", "", "old", 8);
  fake_.on_form = [](host_form_t& f, host_form_handler_c& h) {
    f.items[0].text = "new";
    h.response(f, KV_DLG_OK);
  };
  ev.a.param = text;
  win32config_event_handler(nullptr, &ev);
  EXPECT_EQ(ev.retcode, 1);
  EXPECT_STREQ(text->get_text(), "new");
  // The event still holds 1 from the text question, so the 0 expected for an unrelated event
  // cannot be a leftover.
  ev.code = KV_EVENT_HEARTBEAT;
  EXPECT_EQ(win32config_event_handler(nullptr, &ev)->retcode, 0);
}

// Adds a floppy drive's list to the test list. Tests hand the dialog just the path parameter, and
// the type, status and read-only settings it shows and stores are the ones next to it in that
// list.
class Media : public Dialogs {
 protected:
  void SetUp() override {
    // The base has to run first, because the drive is added to the list it creates.
    Dialogs::SetUp();
    // Tests pick media by row in this table: 2 is 1.44M, 4 is 720K and 9 is "auto". The drive
    // types below are ordered differently, with 1.44M at row 4, so the two numberings cannot be
    // exchanged.
    static const char* types[] = {"none", "1.2M", "1.44M", "2.88M", "720K", "360K",
                                  "160K", "180K", "320K",  "auto",  nullptr};
    static const char* devtypes[] = {"none", "360K", "1.2M", "720K", "1.44M", "2.88M", nullptr};
    static const char* status_choices[] = {"ejected", "inserted", nullptr};
    drive = new kv_list_c(list, "fd0", "Floppy 0");
    new kv_enum_param_c(drive, "devtype", "Type", "", devtypes, 4);
    path = new kv_filename_param_c(drive, "path", "First floppy image/device", "", "none", 512);
    type = new kv_enum_param_c(drive, "type", "Media", "", types, 2);
    readonly = new kv_bool_param_c(drive, "readonly", "RO", "", 0);
    status = new kv_enum_param_c(drive, "status", "Status", "", status_choices, 1);
  }
  kv_list_c* drive;
  kv_filename_param_c* path;
  kv_enum_param_c *type, *status;
  kv_bool_param_c* readonly;
};

TEST_F(Media, OkStoresThePathOnlyWhenInserted) {
  const struct {
    bool inserted;
    const char* text;
    const char* path;
    int status;
  } cases[] = {{false, "a.img", "none", 0}, {true, "", "none", 0}, {true, "/img/b.img", "/img/b.img", 1}};
  // Ejected with a name and inserted without one both end as path "none" and status 0. The case
  // with a real path comes last, because the Cancel check afterwards expects to find "/img/b.img"
  // still stored.
  for (const auto& c : cases) {
    media_dialog_c d(path);
    host_form_t& f = d.form;
    EXPECT_EQ(f.items[media_dialog_c::DEVTYPE].text, "3.5\" 1.44M");
    EXPECT_EQ(f.items[media_dialog_c::MEDIA_TYPE].selected, 2);
    f.items[media_dialog_c::INSERTED].checked = c.inserted;
    f.items[media_dialog_c::PATH].text = c.text;
    // Stored whether or not a medium is in: the check below expects 1 even in the two cases that
    // end ejected.
    f.items[media_dialog_c::READ_ONLY].checked = true;
    ASSERT_TRUE(d.response(f, KV_DLG_OK));
    EXPECT_STREQ(path->get_text(), c.path) << c.text;
    EXPECT_EQ(status->get_value(), c.status) << c.text;
    EXPECT_EQ(readonly->get_value(), 1);
  }
  // Cancel changes nothing.
  media_dialog_c d(path);
  d.form.items[media_dialog_c::PATH].text = "other.img";
  d.response(d.form, KV_DLG_CANCEL);
  EXPECT_EQ(d.form.result, -1);
  EXPECT_STREQ(path->get_text(), "/img/b.img");
}

TEST_F(Media, ADriveWithoutMediumTypesStoresItsPath) {
  // A CD-ROM drive's list has a status and a path only.
  static const char* status_choices[] = {"ejected", "inserted", nullptr};
  kv_list_c* cd = new kv_list_c(list, "cd", "CD-ROM");
  auto* cd_path = new kv_filename_param_c(cd, "path", "Path", "", "", 512);
  auto* cd_status = new kv_enum_param_c(cd, "status", "Status", "", status_choices, 0);
  media_dialog_c d(cd_path);
  // This list has no drive type, medium type or read-only entry, so the dialog has to do without
  // them and shows "none" for the drive.
  EXPECT_EQ(d.form.items[media_dialog_c::DEVTYPE].text, "none");
  d.form.items[media_dialog_c::PATH].text = "/iso/disc.iso";
  d.form.items[media_dialog_c::INSERTED].checked = true;
  ASSERT_TRUE(d.response(d.form, KV_DLG_OK));
  EXPECT_STREQ(cd_path->get_text(), "/iso/disc.iso");
  EXPECT_EQ(cd_status->get_value(), 1);
}

TEST_F(Media, CreateImageMakesAFloppyOfTheChosenSize) {
  kv_test::ScratchDir dir("dialogs");
  media_dialog_c d(path);
  host_form_t& f = d.form;
  // "auto" has no size: the button goes grey, and pressed anyway it says why.
  select_row(f, d, media_dialog_c::MEDIA_TYPE, 9);
  EXPECT_FALSE(f.items[media_dialog_c::CREATE].enabled);
  // Calling the handler directly gets past the greyed button, which a real view would not allow.
  // The handler therefore has to check the size itself.
  d.activated(f, media_dialog_c::CREATE);
  EXPECT_EQ(fake_.messages.back(), "Invalid size: The disk size is invalid.");
  select_row(f, d, media_dialog_c::MEDIA_TYPE, 2);
  EXPECT_TRUE(f.items[media_dialog_c::CREATE].enabled);
  // The path is still "none" from the fixture, and that counts as no file name, so the size passes
  // and the name is refused.
  d.activated(f, media_dialog_c::CREATE);
  EXPECT_EQ(fake_.messages.back(), "Bad filename: You must type a file name for the new disk image.");
  std::string name = dir.file("new.img");
  f.items[media_dialog_c::PATH].text = name;
  d.activated(f, media_dialog_c::CREATE);
  EXPECT_EQ(fake_.messages.back(), "Image created: Created a 1.44M disk image called " + name);
  struct stat st;
  // A fatal check, since st would hold no meaningful size if the file were not there.
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  // A 1.44M floppy has 2880 sectors of 512 bytes, which makes 1474560 bytes.
  EXPECT_EQ(st.st_size, 2880 * 512);
  // An existing file is overwritten only when the user says so.
  fake_.yes = 0;
  // Switching to 720K makes an overwrite visible in the file size: it stays at 2880 sectors after
  // "No" and drops to 1440 sectors, or 737280 bytes, after "Yes".
  select_row(f, d, media_dialog_c::MEDIA_TYPE, 4);
  d.activated(f, media_dialog_c::CREATE);
  EXPECT_EQ(fake_.messages.back(), "File exists: File exists.  Do you want to overwrite it?");
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2880 * 512);
  fake_.yes = 1;
  d.activated(f, media_dialog_c::CREATE);
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1440 * 512);
}

}  // namespace
