// The console prompts and parameter menus, answered through in-memory streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "framework/console_prompts.h"
#include "framework/param.h"
#include "framework/siminterface.h"

namespace {

// A typed answer as input and a buffer collecting what the prompt printed.
class Console {
 public:
  explicit Console(const std::string& typed) : typed_(typed) {
    // The stream reads straight from typed_, so this copy has to live as long as in_ does; the
    // constructor's argument may be a temporary.
    in_ = fmemopen(typed_.data(), typed_.size(), "r");
    // out_buf_ and out_len_ are brought up to date only by a flush or close of the stream, and the
    // buffer may move as the output grows.
    out_ = open_memstream(&out_buf_, &out_len_);
  }
  ~Console() {
    fclose(in_);
    // Closing still writes to the buffer, so it comes before the free; memory from open_memstream
    // is left to the caller to free.
    fclose(out_);
    free(out_buf_);
  }
  FILE* in() { return in_; }
  FILE* out() { return out_; }
  std::string printed() {
    fflush(out_);
    return std::string(out_buf_, out_len_);
  }

 private:
  std::string typed_;
  FILE* in_;
  FILE* out_;
  char* out_buf_ = nullptr;
  size_t out_len_ = 0;
};

TEST(Prompts, MenuNumbers) {
  struct Case {
    const char* typed;
    int result;
    u32 value;
  };
  // The range is 1 to 5 and the default 2. Blanks around the number and letters after it are
  // ignored, and an empty line gives the default 2. After -1 the prompt asks again and takes 4;
  // after 9 the input has run out, so the result is -1.
  const Case cases[] = {
      {"  3  \n", 0, 3}, {"3abc\n", 0, 3}, {"\n", 0, 2}, {"-1\n4\n", 0, 4}, {"9\n", -1, 0}, {"", -1, 0},
  };
  for (const Case& c : cases) {
    Console con(c.typed);
    u32 v = 0;
    EXPECT_EQ(prompt_menu_number("[%d] ", 1, 5, 2, &v, con.in(), con.out()), c.result) << c.typed;
    if (c.result == 0) {
      EXPECT_EQ(v, c.value) << c.typed;
    }
  }
  // With 0 as the lower limit, -1 must still be refused as a negative number, not wrapped to a
  // large unsigned one. The input ends there, so v may stay unset and is not read.
  Console refused("-1\n");
  u32 v;
  prompt_menu_number("[%d] ", 0, 5, 2, &v, refused.in(), refused.out());
  EXPECT_NE(refused.printed().find("Your choice (-1) was not an integer between 0 and 5."),
            std::string::npos);
}

TEST(Prompts, ChoicesMatchExactly) {
  const char* choices[] = {"cont", "alwayscont", "die"};
  // The first two answers fail by case and by a trailing blank; the third matches, at index 1.
  Console con("Cont\ncont \nalwayscont\n");
  int index = 0;
  ASSERT_EQ(prompt_choice("[%s] ", "", 3, choices, 2, &index, con.in(), con.out()), 0);
  EXPECT_EQ(index, 1);
  std::string printed = con.printed();
  EXPECT_NE(printed.find("Your choice (Cont) did not match any of the choices:\ncont, alwayscont, die\n"),
            std::string::npos);
  EXPECT_NE(printed.find("Your choice (cont ) did not match"), std::string::npos);
  Console empty("\n");
  prompt_choice("[%s] ", "", 3, choices, 2, &index, empty.in(), empty.out());
  EXPECT_EQ(index, 2);
  // The whole output is compared: the default's text once in the prompt, and no refusal.
  EXPECT_EQ(empty.printed(), "[die] ");
}

TEST(Prompts, YesNoTakesTheFirstLetter) {
  struct Case {
    const char* typed;
    int value;
  };
  // The default is 1, which the empty line takes. "maybe" begins with neither letter, so the
  // question is put again and "n" gives 0.
  const Case cases[] = {{"Nope\n", 0}, {"yes please\n", 1}, {"\n", 1}, {"maybe\nn\n", 0}};
  for (const Case& c : cases) {
    Console con(c.typed);
    // Neither answer is -1, so a result that was not stored would show.
    int v = -1;
    ASSERT_EQ(prompt_yes_no("[%s] ", "", 1, &v, con.in(), con.out()), 0) << c.typed;
    EXPECT_EQ(v, c.value) << c.typed;
  }
}

TEST(Prompts, RawBytes) {
  u8 b[6];
  ASSERT_TRUE(parse_raw_bytes("fe:fd:de:ad:be:ef", ':', 6, b));
  EXPECT_EQ(memcmp(b, "\xfe\xfd\xde\xad\xbe\xef", 6), 0);
  ASSERT_TRUE(parse_raw_bytes("fefddeadbeef", ':', 6, b));
  EXPECT_EQ(memcmp(b, "\xfe\xfd\xde\xad\xbe\xef", 6), 0);
  // b still holds the six bytes of the parse before, so the zeros show that a short text clears
  // the rest.
  ASSERT_TRUE(parse_raw_bytes("3A:03", ':', 6, b));
  EXPECT_EQ(memcmp(b, "\x3a\x03\0\0\0\0", 6), 0);
  EXPECT_FALSE(parse_raw_bytes("zz:01", ':', 6, b));
  ASSERT_TRUE(parse_raw_bytes("1", ':', 6, b));  // a last single digit stays in bounds
  EXPECT_EQ(b[0], 1);
}

class ParamMenus : public ::testing::Test {
 protected:
  void SetUp() override {
    create_siminterface();
    list = new kv_list_c(nullptr, "menu", "Test Options");
    count = new kv_number_param_c(list, "count", "Count", "how many", 0, 100, 5);
    flag = new kv_bool_param_c(list, "flag", "Flag", "", 0);
    static const char* modes[] = {"off", "on", "auto", nullptr};
    mode = new kv_enum_param_c(list, "mode", "Mode", "", modes, 0);
  }
  void TearDown() override { delete list; }
  kv_list_c* list;
  kv_number_param_c* count;
  kv_bool_param_c* flag;
  kv_enum_param_c* mode;
};

TEST_F(ParamMenus, ListMenuShowsChildrenAndRefusesZeroWithoutReturnEntry) {
  // Three children and no return entry make the range 1 to 3: 0 is refused, then 2 is taken and
  // remembered.
  Console con("0\n2\n");
  ASSERT_EQ(list->menu_ask(con.in(), con.out()), 0);
  EXPECT_EQ(list->get_choice(), 2);
  const std::string menu =
      "\n------------\nTest Options\n------------\n1. Count: 5\n2. Flag: no\n3. Mode: off\n\n"
      "Please choose one: [1] ";  // a new list remembers choice 1
  // Only the beginning is compared, because the refusal of 0 and a second prompt follow it.
  EXPECT_EQ(con.printed().substr(0, menu.size()), menu);
  EXPECT_NE(con.printed().find("Your choice (0) was not an integer between 1 and 3."), std::string::npos);
}

TEST_F(ParamMenus, ValuesAreAskedAndStored) {
  // "?" prints the description and the range, 250 is above the maximum of 100, and 42 is stored.
  Console number("?\n250\n42\n");
  ASSERT_EQ(count->menu_ask(number.in(), number.out()), 0);
  EXPECT_EQ(count->get_value(), 42);
  EXPECT_NE(number.printed().find("\nhow many\nYour choice must be an integer between 0 and 100."),
            std::string::npos);
  Console yes("y\n");
  ASSERT_EQ(flag->menu_ask(yes.in(), yes.out()), 0);
  EXPECT_EQ(flag->get_value(), 1);
  Console choice("auto\n");
  ASSERT_EQ(mode->menu_ask(choice.in(), choice.out()), 0);
  EXPECT_STREQ(mode->get_selected(), "auto");
  // At the end of input the call returns -1 and the earlier choice stays.
  Console eof("");
  EXPECT_EQ(mode->menu_ask(eof.in(), eof.out()), -1);
  EXPECT_STREQ(mode->get_selected(), "auto");
}

}  // namespace
