// Cutting lines into texts, reading files and includes, and the default file search.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config_env.h"
#include "framework/config_reader.h"
#include "framework/siminterface.h"
#include "host/host_paths.h"

namespace {

// An add-on keyword that records what the reader handed it.
std::vector<std::string> probe_texts;
std::vector<std::string> probe_contexts;

int probe_parser(const char* context, int count, char* params[]) {
  std::string joined;
  for (int i = 0; i < count; i++) joined += (i ? "|" : "") + std::string(params[i]);
  probe_texts.push_back(joined);
  probe_contexts.push_back(context);
  return 0;
}

class ReaderTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    if (!kv_siminterface->addon_option_known("probe"))
      kv_siminterface->add_addon_option("probe", probe_parser, nullptr);
    probe_texts.clear();
    probe_contexts.clear();
    setenv("KVT_A", "alpha", 1);
    unsetenv("KVT_UNSET");
  }
  // The texts the probe saw for one line, or "<none>".
  std::string cut(const char* text, int expect_result = 0) {
    probe_texts.clear();
    EXPECT_EQ(line(text), expect_result) << text;
    return probe_texts.empty() ? "<none>" : probe_texts.back();
  }
};

TEST_F(ReaderTest, CutsLinesIntoTexts) {
  struct {
    const char* line;
    const char* texts;
  } cases[] = {
      // Blanks go at the ends and around '='; between two characters of a value they stay.
      {"probe: 1_44 = My Disk.img , status=inserted", "probe|1_44=My Disk.img|status=inserted"},
      {"probe: a b  c=d  e", "probe|a b  c=d  e"},
      {"probe: 1_44=\"My Disk.img\"", "probe|1_44=My Disk.img"},
      {"probe: a=\"x, y\", b", "probe|a=x, y|b"},
      {"probe: a, \"b, c", "probe|a"},  // an unclosed quote loses its parameter
      {"probe: 64 # comment, more", "probe|64"},
      {"probe:,,a,,b", "probe|a|b"},
      {"probe: a, ,b", "probe|a"},  // a piece of blanks ends the list
      {"probe: mac=fe:fd:00:00:00:01", "probe|mac=fe:fd:00:00:00:01"},
      {"probe: x=\"#not a comment\"", "probe|x=#not a comment"},
      {"probe: p=$KVT_A/x, q=$KVT_A2, r=$KVT_A$KVT_UNSET", "probe|p=alpha/x|q=alpha2|r=alpha$KVT_UNSET"},
      // Escapes the writer relies on: '$$' is a '$', '$"' a '"'; commas in quotes stay.
      {"probe: t=\"a$$b$\"c, d,,e\"", "probe|t=a$b\"c, d,,e"},
      {"  probe  :  spaced  ", "probe|spaced"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut(c.line), c.texts) << c.line;
  EXPECT_EQ(take_log().find("could not look up"), std::string::npos);
}

TEST_F(ReaderTest, EmptyAndCommentLinesDoNothing) {
  for (const char* text : {"", "   ", "# comment", "   # indented comment", "   : 64"})
    EXPECT_EQ(cut(text), "<none>") << '"' << text << '"';
  EXPECT_EQ(take_log(), "");
}

TEST_F(ReaderTest, RefusesKeywordWithoutParameters) {
  EXPECT_EQ(cut("probe", -1), "<none>");
  EXPECT_NE(take_log().find(">>PANIC<< t:1: a kelvorc option needs at least one parameter"),
            std::string::npos);
  // Leading blanks make "#include" an ordinary keyword, which then has no parameter.
  EXPECT_EQ(line("  #include other.rc"), -1);
}

TEST_F(ReaderTest, UnknownVariableInsertsNothingAndGoesOn) {
  EXPECT_EQ(cut("probe: a$KVT_UNSET/b, c"), "probe|a/b|c");
  // Named with its line: in a long file the variable's name alone does not say where.
  EXPECT_NE(take_log().find("t:1: could not look up environment variable 'KVT_UNSET'"), std::string::npos);
  EXPECT_EQ(cut("probe: cost$5"), "probe|cost5");
  EXPECT_NE(take_log().find("could not look up environment variable ''"), std::string::npos);
}

TEST_F(ReaderTest, KvshareFallsBackToTheInstallationFolder) {
  const char* saved = getenv("KVSHARE");
  std::string keep = saved ? saved : "";
  unsetenv("KVSHARE");
  EXPECT_EQ(cut("probe: $KVSHARE/bios"), "probe|" + std::string(host_install_folder()) + "/bios");
  if (saved) setenv("KVSHARE", keep.c_str(), 1);
  EXPECT_EQ(take_log().find("could not look up"), std::string::npos);
}

TEST_F(ReaderTest, ParameterLimitDropsTheExtraTexts) {
  std::string text = "probe: ";
  for (int i = 1; i <= 44; i++) text += (i > 1 ? "," : "") + std::to_string(i);
  std::string texts = cut(text.c_str());
  EXPECT_EQ(texts.substr(texts.size() - 6), "|38|39");
  std::string log = take_log();
  size_t count = 0;
  for (size_t at = 0; (at = log.find("too many parameters, max is 40", at)) != std::string::npos; at++)
    count++;
  EXPECT_EQ(count, 5u);
}

TEST_F(ReaderTest, OverlongTextsAreRefusedNotOverflowed) {
  std::string big(700, 'x');
  EXPECT_EQ(cut(("probe: v=" + big).c_str(), -1), "<none>");
  setenv("KVT_BIG", big.c_str(), 1);
  EXPECT_EQ(cut("probe: v=$KVT_BIG", -1), "<none>");
  std::string name(600, 'N');
  EXPECT_EQ(cut(("probe: v=$" + name).c_str(), -1), "<none>");
  EXPECT_NE(take_log().find("t:1: a text of this line is longer than 511 characters"), std::string::npos);
}

TEST_F(ReaderTest, LongFileLineIsReadInPieces) {
  // 510 characters fill the first piece; the rest of the line is a line of its own.
  std::string first = "probe: " + std::string(503, 'a') + "probe: b";
  write_file("long.rc", first + "\nprobe: next\n");
  EXPECT_EQ(read_config_file("long.rc"), 0);
  ASSERT_EQ(probe_contexts.size(), 3u);
  EXPECT_EQ(probe_contexts[0], "long.rc:1");
  EXPECT_EQ(probe_contexts[1], "long.rc:2");  // the second piece of line 1 ...
  EXPECT_EQ(probe_contexts[2], "long.rc:3");  // ... shifts the later line numbers
}

TEST_F(ReaderTest, RefusedLineEndsTheFile) {
  write_file("stop.rc", "probe: one\nbogus_keyword: 1\nprobe: never\n");
  EXPECT_EQ(read_config_file("stop.rc"), -1);
  EXPECT_EQ(probe_texts, std::vector<std::string>{"probe|one"});
  std::string log = take_log();
  EXPECT_NE(log.find("stop.rc:2: directive 'bogus_keyword' not understood"), std::string::npos);
  // The line was the reason, not the file: no system error text is given.
  EXPECT_NE(log.find("reading from stop.rc failed\n"), std::string::npos) << log;
}

// A file that cannot be read says why, in the system's words; a folder is no empty
// configuration.
TEST_F(ReaderTest, UnreadableFileGivesTheSystemsReason) {
  EXPECT_EQ(read_config_file("no-such-file.rc"), -1);
  EXPECT_NE(take_log().find("reading from no-such-file.rc failed: No such file or directory"),
            std::string::npos);
  ASSERT_TRUE(mkdir("folder.rc", 0700) == 0 || errno == EEXIST);
  EXPECT_EQ(read_config_file("folder.rc"), -1);
  EXPECT_NE(take_log().find("reading from folder.rc failed: Is a directory"), std::string::npos);
}

// A NUL byte belongs to no text: the line is refused, which also ends the reading of a
// device that yields nothing else (it used to take /dev/zero for endless empty lines).
TEST_F(ReaderTest, NulByteRefusesTheLine) {
  const char text[] = "probe: one\nprobe: t\0wo\nprobe: never\n";
  FILE* fp = fopen("nul.rc", "wb");
  ASSERT_NE(fp, nullptr);
  fwrite(text, 1, sizeof(text) - 1, fp);
  fclose(fp);
  EXPECT_EQ(read_config_file("nul.rc"), -1);
  EXPECT_EQ(probe_texts, std::vector<std::string>{"probe|one"});
  std::string log = take_log();
  EXPECT_NE(log.find("nul.rc:2: a configuration line cannot hold a NUL character"), std::string::npos) << log;
  EXPECT_EQ(read_config_file("/dev/zero"), -1);
  EXPECT_EQ(config_include_depth(), 0);
}

// Only a file's bytes are included: a device, a folder or a FIFO (which would hold the
// start-up until a writer came) refuses the line, and the file ends there.
TEST_F(ReaderTest, IncludeOfWhatIsNoFileIsRefused) {
  ASSERT_TRUE(mkdir("folder.rc", 0700) == 0 || errno == EEXIST);
  unlink("fifo.rc");
  ASSERT_EQ(mkfifo("fifo.rc", 0600), 0);
  struct {
    const char* name;
    const char* message;
  } cases[] = {
      {"/dev/zero", "inc.rc:1: #include: '/dev/zero' is no regular file, not a configuration file"},
      {"folder.rc", "inc.rc:1: #include: 'folder.rc' is a folder, not a configuration file"},
      {"fifo.rc", "inc.rc:1: #include: 'fifo.rc' is no regular file, not a configuration file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe_texts.clear();
    write_file("inc.rc", std::string("#include ") + c.name + "\nprobe: after\n");
    EXPECT_EQ(read_config_file("inc.rc"), -1);
    EXPECT_TRUE(probe_texts.empty());
    std::string log = take_log();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(config_include_depth(), 0);
  }
}

TEST_F(ReaderTest, IncludesNestTwoLevelsDeep) {
  write_file("top.rc", "#include a.rc\nprobe: top\n");
  write_file("a.rc", "#include b.rc\nprobe: a\n");
  write_file("b.rc", "#include c.rc\nprobe: b\n");
  write_file("c.rc", "probe: c\n");
  EXPECT_EQ(read_config_file("top.rc"), 0);
  EXPECT_EQ(probe_texts, (std::vector<std::string>{"probe|a", "probe|top"}));
  std::string log = take_log();
  EXPECT_NE(log.find("b.rc:1: maximum include level exceeded (limit = 2)."), std::string::npos);
  EXPECT_NE(log.find("reading from b.rc failed"), std::string::npos);
  EXPECT_EQ(config_include_depth(), 0);

  write_file("missing.rc", "#include nope.rc\nprobe: after\n");
  EXPECT_EQ(read_config_file("missing.rc"), 0);
  EXPECT_EQ(probe_texts.back(), "probe|after");
  EXPECT_NE(take_log().find("reading from nope.rc failed"), std::string::npos);
  EXPECT_EQ(line("#include a.rc, b.rc"), -1);
  EXPECT_NE(take_log().find("t:1: ignoring malformed #include directive."), std::string::npos);
}

TEST_F(ReaderTest, DefaultFileSearchOrder) {
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
  ASSERT_EQ(mkdir("search", 0700) == 0 || errno == EEXIST, true);
  ASSERT_EQ(chdir("search"), 0);
  for (const char* n : {".kelvorc", "kelvorc", "kelvorc.txt", "kelvorc.kvrc"}) remove(n);
  EXPECT_EQ(find_config_file(), nullptr);
  write_file("kelvorc.txt", "");
  write_file(".kelvorc", "");
  char* found = find_config_file();
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, ".kelvorc");
  free(found);
  ASSERT_EQ(chdir(here), 0);
}

}  // namespace
