// Lists: attaching, name clashes, references, removal, duplicates and dotted paths.
#include <cstring>
#include <string>

#include "framework/param.h"
#include "framework/siminterface.h"
#include "param_log_capture.h"

namespace {

using ParamLists = ParamTest;

// Counts its own deletions, so ownership shows.
int deleted = 0;
class counted_c : public kv_bool_param_c {
 public:
  counted_c(kv_list_c* parent, const char* name) : kv_bool_param_c(parent, name, "", "", 0) {}
  // The base destructor is virtual, so the count also rises when a list deletes the node through a
  // base pointer. The counter is shared by the tests, which zero it just before the steps they
  // measure.
  ~counted_c() override { deleted++; }
};

TEST_F(ParamLists, CaseOnlyNameClashIsRefused) {
  kv_list_c list(nullptr, "ports", "Ports");
  counted_c* first = new counted_c(&list, "com1");
  take_log();
  // The constructor tries to attach the node to its parent. The clash is reported and the list
  // keeps its single child, but the object itself is still fully built.
  counted_c* clash = new counted_c(&list, "COM1");
  EXPECT_NE(take_log().find(">>PANIC<< parameter 'COM1' already exists in list 'ports'"), std::string::npos);
  EXPECT_EQ(list.get_size(), 1);
  EXPECT_EQ(list.child_named("Com1"), first);
  EXPECT_EQ(clash->get_parent(), &list);  // detached, but its parent field names the list
  // The list did not take this node, so the test has to free it.
  delete clash;

  // A node of another list is appended as a reference, even under a taken name.
  kv_list_c other(nullptr, "other");
  counted_c* foreign = new counted_c(&other, "com1");
  list.add(foreign);
  EXPECT_EQ(take_log(), "");
  EXPECT_EQ(list.get_size(), 2);
  EXPECT_EQ(list.child_at(1), foreign);
  EXPECT_EQ(list.child_named("COM1"), first);  // the first match wins
  list.add(first);                             // its own child again: refused
  EXPECT_EQ(list.get_size(), 2);
}

TEST_F(ParamLists, ListsDeleteOnlyWhatTheyOwn) {
  kv_list_c* other = new kv_list_c(nullptr, "other");
  counted_c* ref = new counted_c(other, "ref");
  kv_list_c* list = new kv_list_c(nullptr, "list", "title");
  new counted_c(list, "a");
  new counted_c(list, "b");
  new counted_c(list, "c");
  // The list now holds four entries: a, b and c are its own, and ref belongs to other.
  list->add(ref);
  deleted = 0;

  // Removal ignores case as lookup does, so "B" finds b. Later entries move up, which puts c at
  // index 1.
  list->remove_child("B");
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(list->get_size(), 3);
  EXPECT_STREQ(list->child_at(1)->get_name(), "c");
  list->remove_child("ref");  // a reference is only unlinked
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(other->child_named("ref"), ref);
  // An unknown name changes nothing: the size is still the 2 left by the two removals before it.
  list->remove_child("missing");
  EXPECT_EQ(list->get_size(), 2);
  new counted_c(list, "d");  // appends after the removals
  EXPECT_STREQ(list->child_at(2)->get_name(), "d");

  list->add(ref);
  list->remove_all();
  // The count is b from before plus a, c and d now. The reference was linked in again but is not
  // deleted.
  EXPECT_EQ(deleted, 4);
  EXPECT_EQ(list->get_size(), 0);
  EXPECT_EQ(list->child_at(0), nullptr);
  // A list emptied by remove_all can be filled again, and its destructor then deletes the new
  // child.
  new counted_c(list, "e");
  delete list;
  EXPECT_EQ(deleted, 5);
  delete other;
  // The sixth deletion is ref, freed by its real owner.
  EXPECT_EQ(deleted, 6);
}

TEST_F(ParamLists, DuplicateHoldsReferencesOnly) {
  kv_list_c src(nullptr, "cpuid", "CPUID Options");
  src.set_options(KV_LIST_SCROLL);
  // The choice is moved off its default so that the 1 read from the copy shows a fresh start, not
  // a copied value. Options, name and title do carry over.
  src.set_choice(3);
  new counted_c(&src, "sse");
  new counted_c(&src, "aes");
  kv_list_c* copy = src.duplicate();
  EXPECT_EQ(copy->get_parent(), nullptr);
  EXPECT_STREQ(copy->get_name(), "cpuid");
  EXPECT_STREQ(copy->get_title(), "CPUID Options");
  EXPECT_EQ(copy->get_options(), KV_LIST_SCROLL);
  EXPECT_EQ(copy->get_choice(), 1);
  ASSERT_EQ(copy->get_size(), 2);
  // The same node object sits in both lists. Its parent is still src, which is why deleting the
  // copy below frees none of the children.
  EXPECT_EQ(copy->child_at(0), src.child_at(0));
  deleted = 0;
  delete copy;
  EXPECT_EQ(deleted, 0);
  EXPECT_STREQ(src.child_at(1)->get_name(), "aes");
}

TEST_F(ParamLists, InitialChildrenAndTitles) {
  kv_list_c holder(nullptr, "holder");
  kv_bool_param_c* x = new kv_bool_param_c(&holder, "x", "", "", 0);
  kv_bool_param_c* y = new kv_bool_param_c(&holder, "y", "", "", 1);
  // The null entry ends the array. Both nodes belong to holder, so menu links them as references;
  // holder is declared first and therefore outlives menu.
  kv_parameter_c* init[] = {x, y, nullptr};
  kv_list_c menu(nullptr, "menu", "Menu", init);
  EXPECT_EQ(menu.get_size(), 2);
  EXPECT_EQ(menu.child_at(1), y);
  kv_list_c unnamed(nullptr);
  // A list made without a name gets "list", and its missing title reads as an empty string, not
  // null.
  EXPECT_STREQ(unnamed.get_name(), "list");
  EXPECT_STREQ(unnamed.get_title(), "");
  EXPECT_EQ(unnamed.get_type(), KVT_LIST);
  menu.set_options(KV_LIST_SERIES);
  menu.set_choice(2);
  menu.set_title("Other");
  EXPECT_STREQ(menu.get_title(), "Other");
  // The options and the choice set above do not outlast the new title: they read as 0 and 1 again.
  EXPECT_EQ(menu.get_options(), 0u);
  EXPECT_EQ(menu.get_choice(), 1);

  // Reset reaches every child in order.
  x->set_value(1);
  // Both values are moved off their initial 0 and 1, so a reset that skips either child is
  // noticed. The children are references here, so reset does not stop at what the list owns.
  y->set_value(0);
  menu.reset();
  EXPECT_EQ(x->get_value(), 0);
  EXPECT_EQ(y->get_value(), 1);
}

TEST_F(ParamLists, SetParentMovesOwnership) {
  kv_list_c* a = new kv_list_c(nullptr, "a");
  kv_list_c* b = new kv_list_c(nullptr, "b");
  kv_list_c* child = new kv_list_c(nullptr, "child");
  new counted_c(child, "leaf");
  // Clearing the parent of a node that has none is harmless and leaves it free to be attached.
  child->set_parent(nullptr);
  EXPECT_EQ(child->get_parent(), nullptr);
  child->set_parent(a);
  EXPECT_EQ(a->child_named("child"), child);
  take_log();
  // The move is reported as unsupported, yet the parent field changes to b. The link in a stays,
  // so a holds child like a reference from here on.
  child->set_parent(b);
  EXPECT_NE(take_log().find("changing from one parent to another is not supported"), std::string::npos);
  EXPECT_EQ(child->get_parent(), b);
  deleted = 0;
  // Deletion goes by the parent field, not by the link. Here a goes first, while child is still
  // alive.
  delete a;  // still links the child, but no longer owns it
  EXPECT_EQ(deleted, 0);
  delete b;
  // Deleting b frees child, and child frees leaf; leaf is the one counted node among them.
  EXPECT_EQ(deleted, 1);
}

TEST_F(ParamLists, ChildIndexOutOfRange) {
  kv_list_c list(nullptr, "l");
  new counted_c(&list, "only");
  take_log();
  // Index 1 is one past the single child and -1 lies before the first; both must give null and not
  // read outside the list.
  EXPECT_EQ(list.child_at(1), nullptr);
  EXPECT_EQ(list.child_at(-1), nullptr);
  std::string log = take_log();
  // The null results hold in either build; the message appears where module assertions are
  // compiled in. The match ends before the line number, so edits to param_list.cc do not break it.
  if (kv_build::module_assertions)
    EXPECT_NE(log.find("failed assertion \"index >= 0 && index < size\" at param_list.cc:"),
              std::string::npos)
        << log;
  else
    EXPECT_EQ(log, "");
}

TEST_F(ParamLists, FullPathStartsBelowTheRoot) {
  kv_list_c* km = new kv_list_c(kv_param_root, "keyboard_mouse", "Keyboard & Mouse");
  kv_list_c* mouse = new kv_list_c(km, "mouse");
  kv_bool_param_c* enabled = new kv_bool_param_c(mouse, "enabled", "", "", 1);
  char buf[64];
  // The result is the length without the terminator: 14 + 1 + 5 + 1 + 7 = 28. The name of
  // kv_param_root is left out.
  EXPECT_EQ(enabled->full_path(buf, sizeof(buf)), 28);
  EXPECT_STREQ(buf, "keyboard_mouse.mouse.enabled");
  // A buffer of 10 takes 9 characters and the terminator. With a size of 1, as below, there is
  // room for the terminator alone.
  EXPECT_EQ(enabled->full_path(buf, 10), 9);  // cut, never past the buffer
  EXPECT_STREQ(buf, "keyboard_");
  EXPECT_EQ(enabled->full_path(buf, 1), 0);
  EXPECT_STREQ(buf, "");
  // Asked for its own path, the root does give its name.
  EXPECT_EQ(kv_param_root->full_path(buf, sizeof(buf)), 5);
  EXPECT_STREQ(buf, "kelvo");

  // Outside the tree the top-most list is part of the path.
  kv_list_c state(nullptr, "kelvo_state");
  kv_list_c* cpu = new kv_list_c(&state, "cpu0");
  u32 eax = 0;
  kv_shadow_num_c* reg = new kv_shadow_num_c(cpu, "EAX", &eax, 16);
  reg->full_path(buf, sizeof(buf));
  EXPECT_STREQ(buf, "kelvo_state.cpu0.EAX");

  // The global root outlives this test, so the subtree has to be taken out or a later list of the
  // same name would clash with it. Removing km also deletes mouse and enabled.
  kv_param_root->remove_child("keyboard_mouse");
  EXPECT_EQ(kv_param_root->child_named("keyboard_mouse"), nullptr);
}

TEST_F(ParamLists, OverlongNamesAreCut) {
  std::string name(600, 'n');
  // The constructor still builds a usable parameter from the 600 characters: the name is shortened
  // and the cut is reported.
  kv_bool_param_c p(nullptr, name.c_str(), "", "", 0);
  EXPECT_EQ(strlen(p.get_name()), static_cast<size_t>(KV_PARAM_NAME_MAX));
  EXPECT_NE(take_log().find("is longer than 511 characters"), std::string::npos);
}

TEST_F(ParamLists, IdsCountUpAndTextsAreCopies) {
  // A writable array, so that changing it after construction shows whether the parameter kept a
  // copy.
  char label[] = "Label";
  kv_data_param_c a(nullptr, "a", nullptr, 0);
  kv_filedata_param_c b(nullptr, "b", nullptr);
  kv_number_param_c c(nullptr, "c", label, "desc", 0, 1, 0);
  // Ids are consecutive because the three objects are built back to back; another parameter
  // constructed between them would break the check.
  EXPECT_EQ(b.get_id(), a.get_id() + 1);
  EXPECT_EQ(c.get_id(), b.get_id() + 1);
  EXPECT_EQ(a.get_type(), KVT_DATA);
  EXPECT_EQ(b.get_type(), KVT_FILEDATA);
  EXPECT_STREQ(a.get_description(), "");
  label[0] = 'X';
  EXPECT_STREQ(c.get_label(), "Label");
  c.set_group_label("USB %s");
  c.set_prompt_format("Enter %s: ");
  // Unlike the description, which reads as "" when none is given, the label can be null.
  c.set_label(nullptr);
  EXPECT_STREQ(c.get_group_label(), "USB %s");
  EXPECT_STREQ(c.get_prompt_format(), "Enter %s: ");
  EXPECT_EQ(c.get_label(), nullptr);
  EXPECT_EQ(c.get_enabled(), 1);
  EXPECT_EQ(c.get_runtime_changeable(), 0);
  EXPECT_EQ(c.menu_ask(stdin, stdout), -1);
}

int file_hook_calls = 0;
// The result is read through dev, so the 7 seen below proves both that the device pointer arrives
// and that the hook's result is passed back.
int count_file_hook(void* dev, FILE*) {
  file_hook_calls++;
  return *static_cast<int*>(dev);
}

TEST_F(ParamLists, FileDataHooks) {
  FILE* fp = nullptr;
  // The parameter takes the address of the owner's FILE pointer, not the file itself, so the
  // pointer may still be null at this time.
  kv_filedata_param_c f(nullptr, "image", &fp);
  EXPECT_EQ(f.get_file_ptr(), &fp);
  // Without a hook, saving answers 0 and calls nothing, so the count at the end is 2.
  EXPECT_EQ(f.run_save_hook(nullptr), 0);
  int answer = 7;
  f.set_file_hooks(&answer, count_file_hook, count_file_hook);
  EXPECT_EQ(f.run_save_hook(nullptr), 7);
  EXPECT_EQ(f.run_restore_hook(nullptr), 7);
  EXPECT_EQ(file_hook_calls, 2);
}

// The readers by path: the value where the path names a parameter of the kind read, the
// caller's fallback where it names none, one of another kind, or there is no interface.
TEST_F(ParamLists, ReadersFallBackWhereThereIsNoValue) {
  static const char* choices[] = {"off", "slow", "fast", nullptr};
  kv_list_c* top = new kv_list_c(kv_param_root, "readers");
  new kv_bool_param_c(top, "flag", "", "", 1);
  new kv_number_param_c(top, "num", "", "", -100, 100, -7);
  // Values start at 10, so the initial 12 is index 2, "fast". The numeric readers below give 12,
  // and the choice reader gives the name.
  new kv_enum_param_c(top, "mode", "", "", choices, 12, 10);
  new kv_string_param_c(top, "text", "", "", "hello", 16);
  // This list has a "num" of its own, so the base handed to a reader decides whether 42 or the
  // outer -7 is meant.
  kv_list_c* inner = new kv_list_c(top, "inner");
  new kv_number_param_c(inner, "num", "", "", 0, 100, 42);

  struct Case {
    const char* path;
    // With a null base the path is followed from kv_param_root.
    kv_parameter_c* base;
    // The boolean and numeric readers accept flags, numbers and choices alike. Nonzero counts as
    // true, so -7 and 12 both read as true. The other three readers accept a single kind.
    bool flag;           // kv_param_bool(path, false)
    s64 num;             // kv_param_num(path, -1)
    unsigned mode;       // kv_param_enum(path, 99)
    const char* text;    // kv_param_string(path, "fb")
    const char* choice;  // kv_param_choice(path, "fb")
  } cases[] = {
      {"readers.flag", nullptr, true, 1, 99, "fb", "fb"},
      {"readers.num", nullptr, true, -7, 99, "fb", "fb"},
      {"readers.mode", nullptr, true, 12, 12, "fb", "fast"},
      {"readers.text", nullptr, false, -1, 99, "hello", "fb"},
      {"num", inner, true, 42, 99, "fb", "fb"},
      {"inner.num", top, true, 42, 99, "fb", "fb"},
      {"readers.inner", nullptr, false, -1, 99, "fb", "fb"},  // a list is no value
      {"readers.missing", nullptr, false, -1, 99, "fb", "fb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(kv_param_bool(c.path, false, c.base), c.flag);
    EXPECT_EQ(kv_param_num(c.path, -1, c.base), c.num);
    EXPECT_EQ(kv_param_enum(c.path, 99, c.base), c.mode);
    EXPECT_STREQ(kv_param_string(c.path, "fb", c.base), c.text);
    EXPECT_STREQ(kv_param_choice(c.path, "fb", c.base), c.choice);
  }
  // A missing parameter is the caller's expected case: no error is reported.
  std::string log = take_log();
  EXPECT_EQ(log.find("could not find"), std::string::npos) << log;
  EXPECT_TRUE(kv_param_bool("readers.missing", true));

  // Before the interface exists every reader answers its fallback.
  kv_siminterface_c* si = kv_siminterface;
  // Checks up to the restore are EXPECTs, which carry on after a failure. An ASSERT would return
  // early and leave the interface pointer null for later tests.
  kv_siminterface = nullptr;
  EXPECT_TRUE(kv_param_bool("readers.flag", true));
  EXPECT_FALSE(kv_param_bool("readers.flag", false));
  EXPECT_EQ(kv_param_num("readers.num", 5), 5);
  EXPECT_EQ(kv_param_enum("readers.mode", 3u), 3u);
  EXPECT_STREQ(kv_param_string("readers.text", "fb"), "fb");
  // A null fallback is handed back unchanged.
  EXPECT_EQ(kv_param_string("readers.text", nullptr), nullptr);
  EXPECT_STREQ(kv_param_choice("readers.mode", "fb"), "fb");
  kv_siminterface = si;

  // Frees the whole subtree and keeps it out of the global root for tests that follow.
  kv_param_root->remove_child("readers");
}

}  // namespace
