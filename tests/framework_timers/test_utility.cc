// CRC-32, the host clock and private temporary files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/utility.h"
#include "temp_dir.h"

namespace {

// This variant takes bits most significant first, so "123456789" gives FC891918 where the
// reflected CRC-32 of zlib gives CBF43926.
TEST(Crc32, MatchesTheBzip2Variant) {
  struct {
    const char* text;
    u32 crc;
  } cases[] = {{"123456789", 0xFC891918u}, {"abc", 0x648CBB73u}, {"", 0}};
  for (auto& c : cases)
    EXPECT_EQ(crc32_checksum(reinterpret_cast<const u8*>(c.text), int(strlen(c.text))), c.crc) << c.text;
  // A negative length counts as no data: the result is 0 and the null pointer is not read.
  EXPECT_EQ(crc32_checksum(nullptr, -5), 0u);
}

TEST(HostClock, NeverGoesBackwards) {
  u64 last = host_clock_usec();
  for (int i = 0; i < 1000; i++) {
    u64 now = host_clock_usec();
    // Equal readings are allowed, since two calls can fall within the same microsecond.
    EXPECT_GE(now, last);
    last = now;
  }
}

class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = kv_test::make_temp_dir("tmpdir");
    ASSERT_FALSE(dir.empty());
    const char* old = getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    saved = old ? old : "";
    // Tells an unset variable from an empty one, so TearDown can restore either state.
    had = old != nullptr;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  void TearDown() override {
    if (had)
      setenv("TMPDIR", saved.c_str(), 1);
    else
      unsetenv("TMPDIR");
    kv_test::remove_tree(dir);
  }
  std::string dir, saved;
  bool had = false;
};

TEST_F(TempFiles, AreCreatedPrivatelyInTheHostTemporaryFolder) {
  // Only the template's last component is kept, and the buffer receives the full path under
  // TMPDIR, so it needs room for more than the template.
  char name[512] = "/some/image/disk.img.XXXXXX";
  int fd = make_temp_file(name, sizeof(name));
  ASSERT_GE(fd, 0);
  std::string path = name;
  EXPECT_EQ(path.rfind(dir + "/disk.img.", 0), 0u) << path;
  EXPECT_EQ(path.find("XXXXXX"), std::string::npos);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(write(fd, "redo", 4), 4);
  close(fd);

  // A second file from the same template gets a name of its own.
  char again[512] = "/some/image/disk.img.XXXXXX";
  int fd2 = make_temp_file(again, sizeof(again));
  ASSERT_GE(fd2, 0);
  EXPECT_STRNE(again, name);
  close(fd2);
}

TEST_F(TempFiles, RefuseBadTemplatesAndShortBuffers) {
  char no_x[64] = "disk.img";
  EXPECT_EQ(make_temp_file(no_x, sizeof(no_x)), -1);
  // The template fits in 16 bytes but the folder's path in front of it does not; the refusal must
  // leave the text untouched.
  char small[16] = "d.XXXXXX";
  EXPECT_EQ(make_temp_file(small, sizeof(small)), -1);
  EXPECT_STREQ(small, "d.XXXXXX");
  // A TMPDIR that doesn't exist is an error, with no fallback to another folder.
  setenv("TMPDIR", (dir + "/missing").c_str(), 1);
  char in_missing[512] = "d.XXXXXX";
  EXPECT_EQ(make_temp_file(in_missing, sizeof(in_missing)), -1);
}

}  // namespace
