// The TFTP server: transfers both ways, 32-bit block counting, and the folder it must
// never leave.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "devices/network/vnet.h"
#include "periph_board.h"

// Feeds hand-built TFTP packets straight to tftp_server(), with no card or network between, and
// checks the answers and the files left on disk. The request builders make the packets, serve()
// passes one packet with the client's port, and the small decoders take the answer apart. The
// transfer's progress lives in the state struct between calls, so the order of serve() calls
// within a test matters. SetUp() clears that struct and points it at a temporary folder for each
// test.
class TftpTest : public PeriphTest {
 protected:
  void SetUp() override {
    PeriphTest::SetUp();
    root = temp_dir("root");
    // The parent of the served folder, so "../secret" requested by a client names a file in it.
    outside = root.substr(0, root.rfind('/'));
    memset(&state, 0, sizeof(state));
    snprintf(state.rootdir, sizeof(state.rootdir), "%s", root.c_str());
  }
  // Each word gets its own closing zero: request(1, {"f", "octet"}) is 00 01, "f" 00, "octet" 00,
  // ten bytes in all.
  static std::vector<u8> request(unsigned opcode, const std::vector<std::string>& words) {
    std::vector<u8> r = {u8(opcode >> 8), u8(opcode)};
    for (const std::string& w : words) {
      r.insert(r.end(), w.begin(), w.end());
      r.push_back(0);
    }
    return r;
  }
  // ACK (4) and DATA (3) share this four-byte header; an ACK just has no data behind it. Only the
  // low 16 bits of n go out.
  static std::vector<u8> block(unsigned opcode, unsigned n, const std::string& data = "") {
    std::vector<u8> r = {u8(opcode >> 8), u8(opcode), u8(n >> 8), u8(n)};
    r.insert(r.end(), data.begin(), data.end());
    return r;
  }
  // No answer comes back as an empty vector, so a test checks for silence with empty().
  std::vector<u8> serve(const std::vector<u8>& req, u16 port = 1000) {
    u8 answer[KV_TFTP_ANSWER_MAX];
    int n = tftp_server(&log, req.data(), unsigned(req.size()), port, answer, &state);
    return n > 0 ? std::vector<u8>(answer, answer + n) : std::vector<u8>();
  }
  // An answer too short to hold an opcode gives 0, which is no TFTP opcode, so silence fails a
  // comparison instead of reading past the end.
  static unsigned op(const std::vector<u8>& a) { return a.size() >= 2 ? unsigned(a[0] << 8 | a[1]) : 0; }
  static unsigned num(const std::vector<u8>& a) { return a.size() >= 4 ? unsigned(a[2] << 8 | a[3]) : 0; }
  // Skips opcode and error code, and drops the message's closing zero.
  static std::string text(const std::vector<u8>& a) {
    return a.size() > 4 ? std::string(a.begin() + 4, a.end() - 1) : "";
  }
  void write_file(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }

  logfunctions log;
  tftp_state_t state;
  std::string root, outside;
};

TEST_F(TftpTest, ReadServesBlocksAndEndsWithAShortOne) {
  std::string data(1024, 'x');
  // A zero byte inside the second block (512 to 1023) shows that file data is not handled as a C
  // string.
  data[600] = 0;
  write_file(root + "/f", data);
  std::vector<u8> a = serve(request(1, {"f", "octet"}));
  ASSERT_EQ(op(a), 3u);
  EXPECT_EQ(num(a), 1u);
  EXPECT_EQ(a.size(), 516u);
  a = serve(block(4, 1));
  EXPECT_EQ(num(a), 2u);
  EXPECT_EQ(std::string(a.begin() + 4, a.end()), data.substr(512));
  // 1024 bytes fill exactly two blocks, and only a block shorter than 512 ends a transfer, so ACK
  // 2 must bring a third, empty one.
  a = serve(block(4, 2));
  EXPECT_EQ(a.size(), 4u);  // the empty last block ends the transfer
  EXPECT_TRUE(serve(block(4, 3)).empty());
  // With tsize the size comes first, and ACK 0 starts the data.
  a = serve(request(1, {"f", "octet", "tsize", "0"}));
  EXPECT_EQ(op(a), 6u);
  // The length is given because of the embedded zeros: 6 + 5 + 8 + 4 = 23. Three-digit octal
  // escapes keep the digits after them separate.
  EXPECT_EQ(std::string(a.begin() + 2, a.end()), std::string("tsize\0001024\000blksize\000512\000", 23));
  EXPECT_EQ(num(serve(block(4, 0))), 1u);
}

TEST_F(TftpTest, WriteCreatesANewFileOnly) {
  std::vector<u8> a = serve(request(2, {"new", "octet"}));
  ASSERT_EQ(op(a), 4u);
  EXPECT_EQ(num(a), 0u);
  std::string part1(512, 'a'), part2("b\0c", 3);
  EXPECT_EQ(num(serve(block(3, 1, part1))), 1u);
  EXPECT_EQ(num(serve(block(3, 1, part1))), 1u);  // a repeat lands on the same place
  EXPECT_EQ(num(serve(block(3, 2, part2))), 2u);
  EXPECT_EQ(read_file(root + "/new"), part1 + part2);
  // DATA after the end, and a second put of the same name, are refused.
  a = serve(block(3, 3, "zz"));
  EXPECT_EQ(op(a), 5u);
  EXPECT_EQ(text(a), "Illegal request");
  a = serve(request(2, {"new", "octet"}));
  // In an error packet num() reads the error code; 6 is "file already exists".
  EXPECT_EQ(num(a), 6u);
  EXPECT_EQ(text(a), "File exists");
  EXPECT_EQ(read_file(root + "/new"), part1 + part2);
}

TEST_F(TftpTest, DataFromAnotherPortLeavesTheTransferAlone) {
  serve(request(2, {"w", "octet"}), 1000);
  std::vector<u8> a = serve(block(3, 1, "evil"), 0);
  EXPECT_EQ(text(a), "Illegal request");
  // Block 1 is still the one expected here, and the file must hold nothing of the refused data.
  EXPECT_EQ(num(serve(block(3, 1, "good"), 1000)), 1u);
  EXPECT_EQ(read_file(root + "/w"), "good");
}

TEST_F(TftpTest, NamesThatLeaveTheFolderAreRefused) {
  write_file(outside + "/secret", "secret");
  ASSERT_EQ(symlink((outside + "/secret").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (root + "/dir").c_str()), 0);
  struct Case {
    unsigned opcode;
    const char* name;
    const char* error;
  } cases[] = {
      {1, "../secret", "Access violation"},
      {1, "/etc/passwd", "Access violation"},
      {1, "a/../../secret", "Access violation"},
      {1, "link", "File not found: link"},
      {1, "dir/secret", "File not found: dir/secret"},
      {1, "missing", "File not found: missing"},
      {2, "../created", "Access violation"},
      {2, "link", "File exists"},
      {2, "dir/created", "Access violation"},
      {1, "f", "Unsupported transfer mode"},
  };
  for (const Case& c : cases) {
    // Only the row expecting "Unsupported transfer mode" is sent as netascii. Its file "f" does
    // not exist in this test, so the mode is refused before a missing file is reported.
    std::vector<u8> a = serve(request(c.opcode, {c.name, c.error[0] == 'U' ? "netascii" : "octet"}));
    EXPECT_EQ(op(a), 5u) << c.name;
    EXPECT_EQ(text(a), c.error) << c.name;
  }
  EXPECT_EQ(read_file(outside + "/secret"), "secret");
  struct stat st;
  // Both "../created" and "dir/created" would end up at this one path.
  EXPECT_NE(stat((outside + "/created").c_str(), &st), 0);
  // An empty root would be the host's own root folder.
  state.rootdir[0] = 0;
  EXPECT_EQ(text(serve(request(1, {"etc/passwd", "octet"}))), "Access violation");
}

// Past 65,535 blocks the wire's block number wraps; the file offset must not.
TEST_F(TftpTest, BlockNumbersWrapWithoutRestartingTheFile) {
  const u32 blocks = 65540;
  FILE* f = fopen((root + "/big").c_str(), "wb");
  std::string b(512, 0);
  for (u32 n = 1; n <= blocks; n++) {
    // Each block begins with its own number as text, so the content tells which part of the file
    // was served.
    snprintf(&b[0], 16, "%u", n);
    fwrite(b.data(), 1, b.size(), f);
  }
  fclose(f);
  std::vector<u8> a = serve(request(1, {"big", "octet"}));
  // ACK n brings block n + 1, so the last one, for 65539, brings block 65540. On the wire that is
  // number 4; an offset taken from the wire number would serve the text "4" instead.
  for (u32 n = 1; n < blocks; n++) a = serve(block(4, n & 0xFFFF));
  ASSERT_EQ(a.size(), 516u);
  EXPECT_EQ(num(a), blocks & 0xFFFF);
  EXPECT_STREQ(reinterpret_cast<const char*>(&a[4]), "65540");
}
