// Log lines as the user sees them: prefix expansion, levels, actions and the error exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "framework/logio.h"
#include "framework/siminterface.h"
#include "temp_dir.h"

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

// The start's lines wait for the log's place and are written there first; a file
// reopened under the same name keeps what it has.
TEST(LogSink, HeldLinesGoToTheLogOnceItIsOpen) {
  kv_test::ScratchDir dir("loghold");
  ASSERT_FALSE(dir.path().empty());
  logstream sink;
  logfunctions mod(&sink);
  mod.set_action(LOG_LEVEL_INFO, ACT_REPORT);
  sink.hold_until_opened();
  mod.log_info("before the file");
  const std::string path = dir.file("k.log");
  ASSERT_TRUE(sink.open_log_path(path.c_str()));
  mod.log_info("after the file");
  ASSERT_TRUE(sink.open_log_path(path.c_str()));
  mod.log_info("still the same file");
  sink.flush_log();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  const size_t first = log.find("before the file"), second = log.find("after the file");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_NE(log.find("still the same file"), std::string::npos) << log;
  sink.close_log_file();
}

// A FIFO or a folder is no log: refused at once (a FIFO's open would wait for a reader).
TEST(LogSink, AFifoOrAFolderIsRefusedWithoutWaiting) {
  kv_test::ScratchDir dir("logfifo");
  ASSERT_FALSE(dir.path().empty());
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  logstream sink;
  EXPECT_FALSE(sink.open_log_path(fifo.c_str()));
  EXPECT_FALSE(sink.open_log_path(dir.path().c_str()));
  EXPECT_EQ(sink.log_file(), stderr);
  EXPECT_TRUE(sink.open_log_path("/dev/null"));
  sink.close_log_file();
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

// ---- Lines a guest repeats

// A guest clock the tests move by hand.
u64 guest_now = 0;
bool read_guest_now(u64* usec) {
  *usec = guest_now;
  return true;
}

class RepeatedLines : public ::testing::Test {
 protected:
  void SetUp() override {
    guest_now = 0;
    logstream::guest_usec_source = read_guest_now;
    cap_.sink()->set_prefix_format("%e%d");
    mod_.set_log_name_and_tag("hd", "HD");
  }
  void TearDown() override { logstream::guest_usec_source = nullptr; }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string text = cap_.text(), line;
    for (char c : text) {
      if (c != '\n') {
        line += c;
        continue;
      }
      out.push_back(line);
      line.clear();
    }
    return out;
  }
  // The lines written plus the repetitions the count lines name.
  u64 accounted_for(const std::vector<std::string>& got) {
    u64 total = 0;
    for (const std::string& l : got) {
      unsigned long long n;
      total += sscanf(l.c_str(), "e[HD   ] repeated %llu more times", &n) == 1 ? n : 1;
    }
    return total;
  }

  SinkCapture cap_;
  logfunctions mod_{cap_.sink()};
};

TEST_F(RepeatedLines, AFloodWritesItsBurstThenOneCountASecond) {
  // A guest loop at 1000 faults a second for ten seconds of guest time.
  for (int i = 0; i < 10000; i++) {
    guest_now = u64(i) * 1000;
    mod_.log_error("IO read(0x%04x) with drq == 0", 0x1f0);
  }
  cap_.sink()->report_held_repeats();
  std::vector<std::string> got = lines();
  ASSERT_GE(got.size(), 11u);
  EXPECT_LE(got.size(), 10u + 10u);  // the burst, then one count per second at most
  for (int i = 0; i < 10; i++) EXPECT_EQ(got[i], "e[HD   ] IO read(0x01f0) with drq == 0");
  EXPECT_EQ(got[10], "e[HD   ] repeated 990 more times: IO read(0x01f0) with drq == 0");
  EXPECT_EQ(accounted_for(got), 10000u);
}

TEST_F(RepeatedLines, AMessageThatComesBackNowAndThenIsAlwaysWritten) {
  for (int i = 0; i < 100; i++) {
    guest_now = u64(i) * 100000;  // ten a second: within the burst
    mod_.log_error("sector %d unreadable", i);
  }
  EXPECT_EQ(lines().size(), 100u);
  // After a flood, a calm second gives the site its burst back.
  for (int i = 0; i < 50; i++) mod_.log_info("poll");
  guest_now += 1000000;
  mod_.log_info("poll");  // closes the flood's second
  guest_now += 1000000;
  mod_.log_info("poll");
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 113u);
  EXPECT_EQ(got[110], "i[HD   ] repeated 40 more times: poll");
  EXPECT_EQ(got[111], "i[HD   ] repeated 1 more times: poll");  // the flood's last second
  EXPECT_EQ(got[112], "i[HD   ] poll");
}

TEST_F(RepeatedLines, SitesAreTheFormatAndForStringsTheTextsShape) {
  for (int i = 0; i < 30; i++) {
    mod_.log_error("%s", "first kind");
    mod_.log_error("%s", "second kind");
    char numbered[32];
    snprintf(numbered, sizeof(numbered), "drive %d busy", i);
    mod_.log_error("%s", numbered);  // numbers alone do not make a new site
    mod_.log_error("%s(): segment limit violation", i & 1 ? "read_virtual_word_32" : "read_virtual_dword_32");
  }
  cap_.sink()->report_held_repeats();
  const std::vector<std::string> got = lines();
  auto count = [&](const std::string& text) {
    int n = 0;
    for (const std::string& l : got) n += l == "e[HD   ] " + text;
    return n;
  };
  EXPECT_EQ(count("first kind"), 10);
  EXPECT_EQ(count("second kind"), 10);
  EXPECT_EQ(count("repeated 20 more times: drive 9 busy"), 1);
  EXPECT_EQ(count("read_virtual_word_32(): segment limit violation"), 10);
  EXPECT_EQ(count("read_virtual_dword_32(): segment limit violation"), 10);
  EXPECT_EQ(accounted_for(got), 120u);
}

TEST_F(RepeatedLines, NothingIsHeldBackWithoutAGuestClockOrAtDebug) {
  mod_.set_action(LOG_LEVEL_DEBUG, ACT_REPORT);
  for (int i = 0; i < 50; i++) mod_.log_debug("trace %d", i);
  logstream::guest_usec_source = nullptr;  // start-up: a configuration's errors are all shown
  for (int i = 0; i < 50; i++) mod_.log_error("line %d: bad value", i);
  EXPECT_EQ(lines().size(), 100u);
}

TEST_F(RepeatedLines, AHeldBackPanicDoesNotAskAgain) {
  // Without a configuration interface a question ends the run: only the burst may ask.
  mod_.set_action(LOG_LEVEL_PANIC, ACT_IGNORE);
  for (int i = 0; i < 20; i++) mod_.log_panic("bad access");
  mod_.set_action(LOG_LEVEL_PANIC, ACT_FATAL);
  mod_.log_panic("bad access");  // held back: counted, and the run goes on
  cap_.sink()->report_held_repeats();
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got.back(), "p[HD   ] >>PANIC<< repeated 11 more times: bad access");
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
