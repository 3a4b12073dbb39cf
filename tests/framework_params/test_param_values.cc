// Values of numbers, shadows, booleans, choices and texts: ranges, hooks, formatting and
// the dependents that follow them.
#include <cstdint>
#include <cstring>
#include <string>

#include "framework/param.h"
#include "param_log_capture.h"

namespace {

using ParamValues = ParamTest;

// One write to a plain number: what is stored and what is reported.
TEST_F(ParamValues, NumberRangeIsReportedNotClamped) {
  struct Case {
    s64 min, max, write;
    const char* message;  // null: nothing reported
  } cases[] = {
      {0, 255, 300, "numerical parameter 'n' was set to 300, which is out of range 0 to 255"},
      {0, 255, 255, nullptr},
      {-5, 5, -6, "numerical parameter 'n' was set to -6, which is out of range -5 to 5"},
      {0, -1, INT64_MIN, nullptr},  // a maximum of all ones means no range at all
      {0, -1, 12345678901LL, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    kv_number_param_c n(nullptr, "n", "label", "desc", c.min, c.max, 0);
    take_log();
    // The range decides what is reported, not what is stored: 300 written to a range of 0 to 255
    // reads back as 300.
    n.set_value(c.write);
    EXPECT_EQ(n.get_value64(), c.write);
    std::string log = take_log();
    if (c.message) {
      // Even at panic level the test runs on, because the fixture sets each level's action to
      // report.
      EXPECT_NE(log.find(std::string(">>PANIC<< ") + c.message), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

// Every width and signedness of shadow over an owner's variable.
struct Vars {
  s64 sq = 0;
  u64 uq = 0;
  s32 sd = 0;
  u32 ud = 0;
  s16 sw = 0;
  u16 uw = 0;
  s8 sb = 0;
  u8 ub = 0;
};

enum Kind { SQ, UQ, SD, UD, SW, UW, SB, UB };

// The variable is filled before the shadow is built, because the shadow takes its initial value
// from it. The pointer's type selects the constructor and with it the width and sign. The caller
// deletes the result, and v must outlive it.
kv_shadow_num_c* make_shadow(Kind k, Vars& v, u64 contents, int base = 10) {
  switch (k) {
    case SQ: v.sq = static_cast<s64>(contents); return new kv_shadow_num_c(nullptr, "v", &v.sq, base);
    case UQ: v.uq = contents; return new kv_shadow_num_c(nullptr, "v", &v.uq, base);
    case SD: v.sd = static_cast<s32>(contents); return new kv_shadow_num_c(nullptr, "v", &v.sd, base);
    case UD: v.ud = static_cast<u32>(contents); return new kv_shadow_num_c(nullptr, "v", &v.ud, base);
    case SW: v.sw = static_cast<s16>(contents); return new kv_shadow_num_c(nullptr, "v", &v.sw, base);
    case UW: v.uw = static_cast<u16>(contents); return new kv_shadow_num_c(nullptr, "v", &v.uw, base);
    case SB: v.sb = static_cast<s8>(contents); return new kv_shadow_num_c(nullptr, "v", &v.sb, base);
    case UB: v.ub = static_cast<u8>(contents); return new kv_shadow_num_c(nullptr, "v", &v.ub, base);
  }
  return nullptr;
}

// The variable's bits, zero-extended.
u64 contents_of(Kind k, const Vars& v) {
  switch (k) {
    case SQ: return static_cast<u64>(v.sq);
    case UQ: return v.uq;
    // Casting to the unsigned type of the same width first prevents sign extension: an s32 of -1
    // gives 0xFFFFFFFF, not 64 set bits.
    case SD: return static_cast<u32>(v.sd);
    case UD: return v.ud;
    case SW: return static_cast<u16>(v.sw);
    case UW: return v.uw;
    case SB: return static_cast<u8>(v.sb);
    case UB: return v.ub;
  }
  return 0;
}

TEST_F(ParamValues, ShadowNumbersReadAndWriteTheOwnersVariable) {
  struct Case {
    Kind kind;
    u64 before;
    // Rows with false leave the variable as it was and test the read alone.
    bool write;
    s64 value;
    u64 after;  // the variable's bits afterwards
    s64 read;
    const char* message;
  } cases[] = {
      {SW, 0xFFFB, false, 0, 0xFFFB, -5, nullptr},
      {SW, 0, true, -5, 0xFFFB, -5, nullptr},
      {SW, 0, true, -32768, 0x8000, -32768,
       "numerical parameter v was set to -32768, which is out of range -32767 to 32767"},
      {UW, 0, true, 65536, 0, 0, "numerical parameter v was set to 65536, which is out of range 0 to 65535"},
      {SB, 0x80, false, 0, 0x80, -128, nullptr},
      {UB, 0, true, 0x1FF, 0xFF, 255, "numerical parameter v was set to 511, which is out of range 0 to 255"},
      {SD, 0, true, -1, 0xFFFFFFFF, -1, nullptr},
      {UD, 0xFFFFFFFF, false, 0, 0xFFFFFFFF, 4294967295LL, nullptr},
      {UQ, 0, true, -1, UINT64_MAX, -1, nullptr},  // every value, no range message
      {UQ, 0, true, INT64_MIN, 0x8000000000000000ull, INT64_MIN, nullptr},
      {SQ, 0, true, INT64_MIN, 0x8000000000000000ull, INT64_MIN, nullptr},
  };
  // An out-of-range write is reported and then cut to the variable's width: 0x1FF into a u8
  // reports 511, stores 0xFF and reads back as 255. In the s16 case -32768 is reported although it
  // fits, because the range starts at -32767; it is still stored as 0x8000.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " value " << c.value);
    // A new set of variables for each row, so no value carries over; the shadow is deleted before
    // they go out of scope.
    Vars v;
    kv_shadow_num_c* p = make_shadow(c.kind, v, c.before);
    EXPECT_EQ(p->get_type(), KVT_NUMBER);
    take_log();
    if (c.write) p->set_value(c.value);
    EXPECT_EQ(contents_of(c.kind, v), c.after);
    EXPECT_EQ(p->get_value64(), c.read);
    std::string log = take_log();
    if (c.message) {
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
    delete p;
  }
}

TEST_F(ParamValues, ShadowNumberFormatsInitialValueAndRefusedReset) {
  Vars v;
  kv_shadow_num_c* w = make_shadow(UW, v, 0x1234, 16);
  // In base 16 the format pads to two digits per byte of the variable, so a u16 gets four. The
  // 64-bit format further down has no padding.
  EXPECT_STREQ(w->get_format(), "0x%04x");
  EXPECT_EQ(w->get_base(), 16);
  // The initial value is what the variable held when the shadow was built.
  EXPECT_EQ(w->get_initial(), 0x1234);
  EXPECT_EQ(w->is_shadow(), 1);
  EXPECT_EQ(w->get_label(), nullptr);
  // Reset is refused with a message and must leave the owner's variable alone.
  w->reset();
  EXPECT_NE(take_log().find("reset not supported on kv_shadow_num_c yet"), std::string::npos);
  EXPECT_EQ(v.uw, 0x1234);
  delete w;

  const struct {
    Kind kind;
    const char* format;
  } formats[] = {{UB, "0x%02x"}, {SD, "0x%08x"}, {UD, "0x%08x"}, {SQ, "0x%" FMT_X64}};
  for (const auto& f : formats) {
    kv_shadow_num_c* p = make_shadow(f.kind, v, 0, 16);
    EXPECT_STREQ(p->get_format(), f.format);
    delete p;
  }
  kv_shadow_num_c* dec = make_shadow(UD, v, 0);
  // In base 10 no format is set, and readers of get_format have to expect null.
  EXPECT_EQ(dec->get_format(), nullptr);
  delete dec;
}

// A field narrower than its variable leaves the other bits alone.
TEST_F(ParamValues, ShadowFieldKeepsOtherBits) {
  u16 reg = 0xA5F0;
  kv_shadow_num_c field(nullptr, "mid", &reg, 10, 11, 4);
  // Bits 11 to 4 of 0xA5F0 are 0x5F.
  EXPECT_EQ(field.get_value64(), 0x5F);
  field.set_value(0x3C);
  // 0x3C moves up four bits to 0x3C0, and the top digit 0xA and the low digit 0 stay as they were.
  EXPECT_EQ(reg, 0xA3C0);
  s16 sreg = 0x0F00;  // field bits 11..8 = 0xF: -1 when signed
  kv_shadow_num_c sfield(nullptr, "s", &sreg, 10, 11, 8);
  // The sign comes from the field's own top bit, bit 11, not from bit 15 of the variable.
  EXPECT_EQ(sfield.get_value64(), -1);
}

s64 hook_calls = 0;
s64 last_hook_value = 0;
// On a read the hook's result replaces the value, which makes its effect visible as one more than
// the contents. On a write it returns 0, and the tests check that this 0 is not what gets stored.
s64 plus_one_hook(kv_parameter_c*, int set, s64 val) {
  hook_calls++;
  last_hook_value = val;
  return set ? 0 : val + 1;
}

TEST_F(ParamValues, ShadowHooksSeeTheVariable) {
  s16 var = -2;
  kv_shadow_num_c p(nullptr, "p", &var);
  p.set_value_hook(plus_one_hook);
  hook_calls = 0;
  // The variable holds -2, and the hook adds one.
  EXPECT_EQ(p.get_value64(), -1);
  p.set_value(-7);
  // The variable has the written value, not the 0 that the hook returned for the write.
  EXPECT_EQ(var, -7);
  EXPECT_EQ(last_hook_value, -7);  // the new contents, widened by sign
  EXPECT_EQ(hook_calls, 2);

  u32 flags = 0x10;  // bit 4 set, bit 0 clear
  kv_shadow_flag_c f(nullptr, "f", &flags, 0);
  f.set_value_hook(plus_one_hook);
  // The hook works on the whole variable before the bit is picked: 0x10 becomes 0x11, so the flag
  // reads 1 although bit 0 is clear in the variable.
  EXPECT_EQ(f.get_value64(), 1);  // bit 0 of contents + 1
}

TEST_F(ParamValues, ShadowFlagFollowsOneBit) {
  u32 var = 1;
  // Without a bit number the flag follows bit 0.
  kv_shadow_flag_c flag(nullptr, "flag", &var);
  EXPECT_EQ(flag.get_type(), KVT_BOOL);
  EXPECT_EQ(flag.get_value(), 1);
  flag.set_value(0);
  EXPECT_EQ(var, 0u);
  EXPECT_EQ(flag.get_value(), 0);

  u32 reg = 0xF0;
  kv_shadow_flag_c bit5(nullptr, "bit5", "Bit five", &reg, 5);
  EXPECT_STREQ(bit5.get_label(), "Bit five");
  EXPECT_EQ(bit5.get_value(), 1);
  // The lowest bit of 2 is 0, so this clears bit 5: 0xF0 without 0x20 is 0xD0.
  bit5.set_value(2);  // only the lowest bit counts
  EXPECT_EQ(reg, 0xD0u);
  bit5.reset();
  EXPECT_EQ(reg, 0xD0u);
  EXPECT_NE(take_log().find("reset not supported"), std::string::npos);
}

kv_parameter_c* restored_param = nullptr;
// This hook and restore_hook reach the device through dev, the pointer registered with them, so
// the value lives outside the parameter.
s64 save_hook(void* dev, kv_parameter_c*) { return *static_cast<s64*>(dev); }
void restore_hook(void* dev, kv_parameter_c* p, s64 val) {
  *static_cast<s64*>(dev) = val;
  restored_param = p;
}

TEST_F(ParamValues, NumberStateHooksReplaceTheStoredValue) {
  s64 device_field = 42;
  kv_number_param_c n(nullptr, "eflags", nullptr, nullptr, 0, -1, 0, 1);
  n.set_state_hooks(&device_field, save_hook, restore_hook);
  // The save hook supplies the value, so the parameter's own initial 0 is not seen.
  EXPECT_EQ(n.get_value64(), 42);
  n.set_value(7);
  // Writing the parameter runs the restore hook, which passes the value on to the device.
  EXPECT_EQ(device_field, 7);
  EXPECT_EQ(restored_param, &n);
  n.set_value_hook(plus_one_hook);
  EXPECT_EQ(n.get_value64(), 7);  // the save hook wins over the value hook
  n.set_state_hooks(nullptr, nullptr, nullptr);
  // With the state hooks gone the value hook applies to the stored number: 7 + 1 = 8. So the
  // earlier write reached the parameter's own storage as well as the device.
  EXPECT_EQ(n.get_value64(), 8);
  EXPECT_EQ(n.get_value(), 8);
}

TEST_F(ParamValues, NumberResetAndInitial) {
  kv_number_param_c n(nullptr, "n", nullptr, nullptr, 0, 100, 10);
  n.set_value(50);
  n.reset();
  EXPECT_EQ(n.get_value64(), 10);
  // Setting the initial value changes the current value at once, and later resets go back to the
  // new one.
  n.set_initial(20);
  EXPECT_EQ(n.get_value64(), 20);
  n.set_value(30);
  n.reset();
  EXPECT_EQ(n.get_value64(), 20);
}

TEST_F(ParamValues, EnumSelectsByExactName) {
  // The null entry ends the list and is not a choice, so three names give a maximum of 2.
  static const char* kinds[] = {"none", "disk", "cdrom", nullptr};
  kv_enum_param_c e(nullptr, "type", "Type", "", kinds, 0, 0);
  EXPECT_EQ(e.get_type(), KVT_ENUM);
  EXPECT_EQ(e.get_min(), 0);
  EXPECT_EQ(e.get_max(), 2);
  EXPECT_EQ(e.select_by_name(kinds[2]), 1);
  EXPECT_EQ(e.get_value(), 2);
  EXPECT_STREQ(e.get_selected(), "cdrom");
  // Choice names are case sensitive, unlike parameter names. A failed or null selection returns 0
  // and leaves the current choice in place.
  EXPECT_EQ(e.select_by_name("CDROM"), 0);
  EXPECT_EQ(e.select_by_name(nullptr), 0);
  EXPECT_EQ(e.get_value(), 2);
  EXPECT_EQ(e.choice_index("disk"), 1);

  // Values count from the base value; the initial value is a value, not an index.
  kv_enum_param_c b(nullptr, "mode", "", "", kinds, 11, 10);
  // 11 is one above the base 10, so index 1, "disk". The maximum is 10 + 3 - 1 = 12.
  EXPECT_EQ(b.get_value(), 11);
  EXPECT_STREQ(b.get_selected(), "disk");
  EXPECT_EQ(b.get_max(), 12);
  take_log();
  b.set_value(13);
  EXPECT_NE(take_log().find("out of range 10 to 12"), std::string::npos);
  // 13 would be index 3, where the list's null terminator sits, so the selected name reads as an
  // empty string.
  EXPECT_STREQ(b.get_selected(), "");
}

TEST_F(ParamValues, TextsAreCutAndFormatted) {
  // The size of 6 includes the terminator, so at most five characters are kept.
  kv_string_param_c s(nullptr, "s", "", "", "", 6);
  s.set_text("abcdefgh");
  EXPECT_STREQ(s.get_text(), "abcde");
  EXPECT_EQ(s.is_unset(), 0);
  char buf[16];
  // The last argument asks for quotes, which add two to the five characters. The result is the
  // length written, so a small buffer gives a smaller number.
  EXPECT_EQ(s.format_value(buf, sizeof(buf), 1), 7);
  EXPECT_STREQ(buf, "\"abcde\"");
  EXPECT_EQ(s.format_value(buf, 4, 0), 3);  // cut to the buffer
  EXPECT_STREQ(buf, "abc");
  // copy_text also cuts and terminates, but answers 0, not a length.
  EXPECT_EQ(s.copy_text(buf, 3), 0);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(s.text_equals("abcde"), 1);
  EXPECT_EQ(s.text_equals("abcd"), 0);

  // An empty text and the word "none" are treated alike: both count as unset and are shown as
  // none, without quotes even when quotes are asked for.
  for (const char* unset : {"", "none"}) {
    s.set_text(unset);
    EXPECT_EQ(s.is_unset(), 1);
    EXPECT_EQ(s.format_value(buf, sizeof(buf), 1), 4);
    EXPECT_STREQ(buf, "none");
  }

  // Buffer sizes follow the initial text when no size is given, and cut it otherwise.
  const struct {
    // -1 takes the length of the initial text plus one, 6 for "hello". A size of 0 is raised to 1,
    // which leaves room for the terminator alone.
    int maxsize;
    const char* initial;
    int size;
    const char* text;
  } sizes[] = {{-1, "hello", 6, "hello"}, {3, "hello", 3, "he"}, {10, "hi", 10, "hi"}, {0, "hello", 1, ""}};
  for (const auto& c : sizes) {
    kv_string_param_c t(nullptr, "t", "", "", c.initial, c.maxsize);
    EXPECT_EQ(t.get_maxsize(), c.size);
    EXPECT_STREQ(t.get_text(), c.text);
    // Longer than any of the sizes, so it also tests the cut. Reset brings back the initial text
    // as it was shortened, "he" for a size of 3.
    t.set_text("zzzzzzzzzzzzzzzzzzzz");
    t.reset();
    EXPECT_STREQ(t.get_text(), c.text);
  }
}

TEST_F(ParamValues, RawBytesShowAsHexPairs) {
  // Exactly six bytes with no terminator, so this must not be handled as a C string.
  static const char mac[6] = {'\xfe', '\xfd', '\xde', '\xad', '\xbe', '\xef'};
  kv_string_param_c m(nullptr, "mac", "MAC Address", "", "", 6);
  // Raw mode is switched on before the value goes in: as text, a size of 6 would keep five bytes
  // and a terminator.
  m.set_options(m.get_options() | KV_STR_RAW_BYTES);
  m.set_separator(':');
  m.set_initial_text(mac);
  char buf[32];
  // Six pairs and five separators make 6 * 2 + 5 = 17 characters.
  EXPECT_EQ(m.format_value(buf, sizeof(buf), 0), 17);
  EXPECT_STREQ(buf, "fe:fd:de:ad:be:ef");
  // The cut falls at seven characters, even in the middle of a pair.
  EXPECT_EQ(m.format_value(buf, 8, 0), 7);
  EXPECT_STREQ(buf, "fe:fd:d");
  EXPECT_EQ(m.text_equals(mac), 1);

  // Raw values hold zero bytes and are copied whole.
  static const char zeros[6] = {0, 1, 0, 2, 0, 3};
  // The first byte is zero, so a copy or comparison that stops at a terminator would see an empty
  // value.
  m.set_text(zeros);
  EXPECT_EQ(m.format_value(buf, sizeof(buf), 0), 17);
  EXPECT_STREQ(buf, "00:01:00:02:00:03");
  char out[6];
  m.copy_text(out, sizeof(out));
  EXPECT_EQ(memcmp(out, zeros, 6), 0);
  m.reset();
  // The bytes given to set_initial_text have replaced the constructor's empty text as the value to
  // reset to.
  EXPECT_EQ(m.text_equals(mac), 1);
}

std::string hook_old, hook_new;
// The texts are copied into strings because the pointers need not stay valid after the call. The
// returned pointer supplies the text to store, so handing back newval accepts the change.
const char* recording_text_hook(kv_parameter_c*, int set, const char* oldval, const char* newval, int) {
  if (set) {
    hook_old = oldval;
    hook_new = newval;
  }
  return newval;
}

TEST_F(ParamValues, TextHookSeesOldAndNewText) {
  kv_string_param_c s(nullptr, "s", "", "", "first", 32);
  // Installed after construction, so the initial "first" is seen as the old text of the next
  // write, not as a write of its own.
  s.set_text_hook(recording_text_hook);
  s.set_text("second");
  EXPECT_EQ(hook_old, "first");
  EXPECT_EQ(hook_new, "second");
  EXPECT_STREQ(s.get_text(), "second");
}

TEST_F(ParamValues, FileNamesRememberTheirExtension) {
  const struct {
    const char* initial;
    const char* ext;
  } cases[] = {
      {"parport.out", "out"}, {"a.img", "img"}, {".img", nullptr}, {"noext", nullptr}, {"", nullptr}};
  for (const auto& c : cases) {
    kv_filename_param_c f(nullptr, "file", "", "", c.initial, 512);
    EXPECT_EQ(f.get_type(), KVT_STRING);
    EXPECT_EQ(f.get_options(), KV_STR_FILE_NAME);
    if (c.ext) {
      EXPECT_STREQ(f.get_extension(), c.ext);
    } else {
      EXPECT_EQ(f.get_extension(), nullptr);
    }
  }
}

// The enabled state of dependents follows the value and the enabled state of their
// master, through chains.
TEST_F(ParamValues, DependentsFollowTheirMaster) {
  kv_list_c owner(nullptr, "owner");
  kv_bool_param_c* on = new kv_bool_param_c(&owner, "enabled", "", "", 1);
  kv_number_param_c* port = new kv_number_param_c(&owner, "port", "", "", 0, 10, 1);
  kv_string_param_c* dev = new kv_string_param_c(&owner, "dev", "", "", "none", 16);
  kv_number_param_c* opt = new kv_number_param_c(&owner, "opt", "", "", 0, 10, 0);
  // The dependents belong to owner, so this parentless list holds references. It is handed to its
  // master and not deleted by the test.
  kv_list_c* deps = new kv_list_c(nullptr);
  deps->add(port);
  deps->add(dev);
  deps->add(on);  // the master itself is passed over
  on->set_dependents(deps);
  kv_list_c* dev_deps = new kv_list_c(nullptr);
  dev_deps->add(opt);
  // The state is applied as soon as the list is set, without waiting for a change of the master.
  dev->set_dependents(dev_deps);
  EXPECT_EQ(opt->get_enabled(), 0);  // "none" counts as unset

  // The value is still 1; disabling the master is enough to switch its dependents off.
  on->enable(0);
  EXPECT_EQ(port->get_enabled(), 0);
  EXPECT_EQ(dev->get_enabled(), 0);
  EXPECT_EQ(on->get_enabled(), 0);
  on->set_value(0);
  on->enable(1);
  EXPECT_EQ(port->get_enabled(), 0);  // enabled again, but the value is 0
  on->set_value(1);
  EXPECT_EQ(port->get_enabled(), 1);
  EXPECT_EQ(dev->get_enabled(), 1);
  // A real device name makes dev set, and since dev is enabled too, opt comes on.
  dev->set_text("com1");
  EXPECT_EQ(opt->get_enabled(), 1);
  // The text of dev is still "com1". It is disabled by its master, and that alone switches opt
  // off.
  on->set_value(0);
  EXPECT_EQ(opt->get_enabled(), 0);  // cascaded through dev
}

TEST_F(ParamValues, ChoiceMasksDecideWhichDependentsAreOn) {
  static const char* models[] = {"generic", "p4", "core", nullptr};
  kv_list_c owner(nullptr, "owner");
  kv_enum_param_c* model = new kv_enum_param_c(&owner, "model", "", "", models, 0);
  kv_bool_param_c* a = new kv_bool_param_c(&owner, "a", "", "", 1);
  kv_bool_param_c* b = new kv_bool_param_c(&owner, "b", "", "", 1);
  kv_list_c* deps = new kv_list_c(nullptr);
  deps->add(a);
  deps->add(b);
  // The 0 starts the choices with an empty mask, and the current choice takes effect at once, so
  // both flags go off.
  model->set_choice_dependent_list(deps, 0);
  EXPECT_EQ(a->get_enabled(), 0);
  EXPECT_EQ(b->get_enabled(), 0);
  // Bit i of the mask stands for entry i of the dependents list, here bit 0 for a and bit 1 for b.
  // Bits beyond the list have no effect. Choice 0 is the current one, so the change shows
  // immediately.
  model->set_choice_dependents(0, ~u64{0});
  EXPECT_EQ(a->get_enabled(), 1);
  EXPECT_EQ(b->get_enabled(), 1);
  // Choice 2 is not selected yet, so this mask waits until select_by_name("core"); 0x2 then turns
  // b on and a off.
  model->set_choice_dependents(2, 0x2);
  EXPECT_EQ(model->choice_dependents_mask(2), 0x2u);
  model->select_by_name("core");
  EXPECT_EQ(a->get_enabled(), 0);
  EXPECT_EQ(b->get_enabled(), 1);
  // "p4" was given no mask, so it still has the empty one and switches both off.
  model->select_by_name("p4");
  EXPECT_EQ(b->get_enabled(), 0);
  model->set_value(0);
  model->enable(0);
  EXPECT_EQ(a->get_enabled(), 0);
  // Enabling the master again applies the mask of its current choice.
  model->enable(1);
  EXPECT_EQ(a->get_enabled(), 1);

  // All on: every choice starts with every dependent enabled.
  kv_enum_param_c* m2 = new kv_enum_param_c(&owner, "m2", "", "", models, 1);
  kv_list_c* deps2 = new kv_list_c(nullptr);
  deps2->add(a);
  deps2->add(b);
  // This switches a and b off first, so that seeing a enabled below is the work of m2.
  model->enable(0);
  m2->set_choice_dependent_list(deps2, 1);
  EXPECT_EQ(a->get_enabled(), 1);
  // Two dependents fill bits 0 and 1, so the mask is 0x3 and not all ones.
  EXPECT_EQ(m2->choice_dependents_mask(1), 0x3u);
}

// The hook's result is stored in place of the requested state, so enable(1) ends as 0.
int refuse_enable(kv_parameter_c*, int) { return 0; }

TEST_F(ParamValues, EnableHookDecidesTheStoredFlag) {
  kv_number_param_c n(nullptr, "n", "", "", 0, 1, 1);
  n.set_enable_hook(refuse_enable);
  n.enable(1);
  EXPECT_EQ(n.get_enabled(), 0);
  // Text parameters are checked separately, so both a number and a text have to ask the hook.
  kv_string_param_c s(nullptr, "s", "", "", "x", 4);
  s.set_enable_hook(refuse_enable);
  s.enable(1);
  EXPECT_EQ(s.get_enabled(), 0);
}

TEST_F(ParamValues, ProcessWideDefaultsApplyToNewNumbers) {
  // The swaps return the old defaults, which are kept so that they can be put back; they are
  // shared by the whole process and would otherwise change parameters built in later tests.
  const char* old_format = kv_parameter_c::swap_default_format("0x%x");
  int old_base = kv_parameter_c::swap_default_base(16);
  kv_number_param_c n(nullptr, "n", "", "", 0, 10, 1);
  // The std::string operand makes this a comparison of contents, not of pointers.
  EXPECT_EQ(kv_parameter_c::swap_default_format(old_format), std::string("0x%x"));
  EXPECT_EQ(kv_parameter_c::swap_default_base(old_base), 16);
  // The defaults are taken at construction, so n keeps base 16 after they have been restored,
  // while m, built later, gets base 10 and no format.
  EXPECT_EQ(n.get_base(), 16);
  EXPECT_STREQ(n.get_format(), "0x%x");
  EXPECT_STREQ(n.get_long_format(), "0x%x");
  kv_number_param_c m(nullptr, "m", "", "", 0, 10, 1);
  EXPECT_EQ(m.get_base(), 10);
  EXPECT_EQ(m.get_format(), nullptr);
}

}  // namespace
