// Log lines as the user sees them: prefix expansion, levels, actions and the error exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "framework/logio.h"
#include "framework/siminterface.h"

namespace {

// Captures what a sink writes, through a temporary file.
class SinkCapture {
 public:
  SinkCapture() : file_(tmpfile()) { sink_ = new logstream(file_); }
  ~SinkCapture() { fclose(file_); }
  logstream* sink() { return sink_; }
  std::string text() {
    fflush(file_);
    std::string out;
    rewind(file_);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  FILE* file_;
  logstream* sink_;  // sinks live for the whole process, like the real one
};

struct PrefixCase {
  const char* prefix;
  int level;
  u64 ticks;
  const char* expected;
};

u64 fixed_ticks = 0;
u64 read_fixed_ticks() { return fixed_ticks; }

TEST(LogLine, PrefixExpansion) {
  const PrefixCase cases[] = {
      {"%t%e%d", LOG_LEVEL_INFO, 0, "00000000000i[CTRL ] hello\n"},
      {"%t%e%d", LOG_LEVEL_ERROR, 1234, "00000001234e[CTRL ] hello\n"},
      {"%t%e%d", LOG_LEVEL_DEBUG, 99999999999999ull, "99999999999999d[CTRL ] hello\n"},
      {"%i%%%x", LOG_LEVEL_INFO, 0, "%%x hello\n"},
      {"abc%", LOG_LEVEL_INFO, 0, "abc hello\n"},
      {"", LOG_LEVEL_INFO, 0, " hello\n"},
      {"%e|%d", LOG_LEVEL_PANIC, 0, "p|[CTRL ] >>PANIC<< hello\n"},
  };
  logstream::tick_source = read_fixed_ticks;
  for (const PrefixCase& c : cases) {
    SinkCapture cap;
    logfunctions mod(cap.sink());
    mod.set_log_name_and_tag("siminterface", "CTRL");
    for (int l = 0; l < N_LOGLEV; l++) mod.set_action(l, ACT_REPORT);
    cap.sink()->set_prefix_format(c.prefix);
    fixed_ticks = c.ticks;
    switch (c.level) {
      case LOG_LEVEL_DEBUG: mod.log_debug("hello"); break;
      case LOG_LEVEL_INFO: mod.log_info("hello"); break;
      case LOG_LEVEL_ERROR: mod.log_error("hello"); break;
      default: mod.log_panic("hello"); break;
    }
    // The sink's own module logs its start at DEBUG, which is ignored by default.
    EXPECT_EQ(cap.text(), c.expected) << "prefix '" << c.prefix << "'";
  }
  logstream::tick_source = nullptr;
}

TEST(LogLine, TagsAreFiveCharactersInBrackets) {
  SinkCapture cap;
  logfunctions mod(cap.sink());
  EXPECT_STREQ(mod.log_tag(), "[     ]");
  EXPECT_STREQ(mod.log_name(), "?");
  mod.set_log_name_and_tag("pit", "ABCDEFGH");
  EXPECT_STREQ(mod.log_tag(), "[ABCDE]");
  mod.set_log_name_and_tag("pit", "");
  EXPECT_STREQ(mod.log_tag(), "[     ]");
  mod.set_log_name("cmos");
  EXPECT_STREQ(mod.log_tag(), "[cmos ]");
}

TEST(LogLine, IgnoredLevelsWriteNothingButPanicsAlwaysDo) {
  SinkCapture cap;
  logfunctions mod(cap.sink());
  mod.set_log_name_and_tag("pic", "PIC");
  cap.sink()->set_prefix_format("%d");
  for (int l = 0; l < N_LOGLEV; l++) mod.set_action(l, ACT_IGNORE);
  mod.log_debug("d");
  mod.log_info("i");
  mod.log_error("e");
  mod.log_panic("p %d", 3);
  EXPECT_EQ(cap.text(), "[PIC  ] >>PANIC<< p 3\n");
}

TEST(LogLine, NewModulesTakeTheDefaultActions) {
  SinkCapture cap;
  logfunctions mod(cap.sink());
  EXPECT_EQ(mod.action(LOG_LEVEL_DEBUG), ACT_IGNORE);
  EXPECT_EQ(mod.action(LOG_LEVEL_INFO), ACT_REPORT);
  EXPECT_EQ(mod.action(LOG_LEVEL_ERROR), ACT_REPORT);
  EXPECT_EQ(mod.action(LOG_LEVEL_PANIC), ACT_ASK);
}

TEST(LogLine, NamesOfLevelsAndActions) {
  EXPECT_STREQ(log_level_name_of(0), "DEBUG");
  EXPECT_STREQ(log_level_name_of(3), "PANIC");
  EXPECT_STREQ(log_level_name_of(4), "?");
  EXPECT_STREQ(log_action_name_of(ACT_ASK), "ask");
  EXPECT_STREQ(log_action_name_of(ACT_FATAL), "fatal");
}

TEST(LogSink, OpenPathDashMeansStandardError) {
  logstream sink;
  sink.open_log_path("-");
  EXPECT_STREQ(sink.log_file_name(), "/dev/stderr");
  EXPECT_EQ(sink.log_file(), stderr);
  sink.open_log_path("/nonexistent-folder/x.log");
  EXPECT_STREQ(sink.log_file_name(), "/dev/stderr");
}

TEST(LogSink, RemovingAModuleKeepsTheOrderOfTheOthers) {
  logstream sink;
  int base = sink.module_count();  // the sink's own module
  logfunctions a(&sink), b(&sink), c(&sink);
  EXPECT_EQ(sink.module_count(), base + 3);
  sink.remove_log_module(&b);
  EXPECT_EQ(sink.module(base), &a);
  EXPECT_EQ(sink.module(base + 1), &c);
  logfunctions stranger(&sink);
  sink.remove_log_module(&stranger);
  sink.remove_log_module(&stranger);  // not in the list any more: nothing changes
  EXPECT_EQ(sink.module_count(), base + 2);
}

using LogDeathTest = ::testing::Test;

TEST_F(LogDeathTest, FatalActionPrintsTheMessageBetweenRulesAndExitsWithOne) {
  
  EXPECT_EXIT(
      {
        create_siminterface();
        logfunctions mod;
        mod.set_log_name_and_tag("pit", "PIT");
        mod.set_action(LOG_LEVEL_ERROR, ACT_FATAL);
        mod.log_error("counter %d broken", 2);
      },
      ::testing::ExitedWithCode(1),
      "========================================================================\n"
      "Kelvo is exiting with the following message:\n"
      "\\[PIT  \\] counter 2 broken\n"
      "========================================================================\n");
}

TEST_F(LogDeathTest, The513thModuleIsARunTimeAssertion) {
  
  EXPECT_DEATH(
      {
        logstream sink;
        for (int i = 0; i < MAX_LOGFNS; i++) new logfunctions(&sink);
      },
      "n_logfn < MAX_LOGFNS");
}

}  // namespace
