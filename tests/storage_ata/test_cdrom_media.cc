// The CD medium object on image files: the tables of contents it builds, raw blocks,
// capacity, and what it refuses.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "ata_fixture.h"
#include "devices/storage/harddrv.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "images/cdrom_media.h"

namespace {

// Holds at most one medium per test: medium_of_bytes() or the test itself stores it in cd, and
// TearDown() deletes it, so a second one in the same test would leak the first.
class CdromMediaTest : public AtaTest {
 protected:
  // Fills each whole block with the low byte of its number, so block 487 holds 0xE7 (487 - 256 =
  // 231), and loads the image. A size that is no multiple of 2048 leaves a short tail of zeros.
  kv_cdrom_c* medium_of_bytes(u64 bytes) {
    std::string path = temp_path("medium.iso");
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::vector<u8> block(2048);
    for (u64 at = 0; at + 2048 <= bytes; at += 2048) {
      memset(block.data(), int((at / 2048) & 0xFF), block.size());
      fwrite(block.data(), 1, block.size(), f);
    }
    // Stdio may still hold blocks that fclose() writes out later. They all end at or below
    // `bytes`, so the size set here stays.
    EXPECT_EQ(ftruncate(fileno(f), off_t(bytes)), 0);
    fclose(f);
    cd = new kv_cdrom_c(path.c_str());
    EXPECT_TRUE(cd->load_cdrom(nullptr));
    return cd;
  }
  void TearDown() override {
    delete cd;
    AtaTest::TearDown();
  }
  // The 0xEE filler makes bytes counted in the length but never written show up in a comparison. A
  // refused request returns an empty vector.
  std::vector<u8> toc(bool msf, int track, int format, bool* ok) {
    std::vector<u8> buf(KV_CDROM_TOC_BUFFER, 0xEE);
    int length = 0;
    *ok = cd->read_toc(buf.data(), &length, msf, track, format);
    buf.resize(*ok ? size_t(length) : 0);
    return buf;
  }
  kv_cdrom_c* cd = nullptr;
};

TEST_F(CdromMediaTest, TablesOfContents) {
  medium_of_bytes(1000 * 2048);
  bool ok;
  // The first two bytes count what follows them: 0x12 is 18 of 20 bytes. Track 0xAA is the
  // lead-out, at block 1000 (0x03E8). As minute, second and frame it is 1000 + 150 = 1150 frames,
  // or 15 * 75 + 25, hence 0x0F, 0x19.
  struct {
    bool msf;
    int track, format;
    std::vector<u8> expected;
  } cases[] = {
      {false, 1, 0, {0x00, 0x12, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0, 0, 0x16, 0xAA, 0, 0, 0, 0x03, 0xE8}},
      {true, 1, 0, {0x00, 0x12, 1, 1, 0, 0x14, 1, 0, 0, 0, 2, 0, 0, 0x16, 0xAA, 0, 0, 0, 0x0F, 0x19}},
      {false, 0xAA, 0, {0x00, 0x0A, 1, 1, 0, 0x16, 0xAA, 0, 0, 0, 0x03, 0xE8}},
      {false, 1, 1, {0x00, 0x0A, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(toc(c.msf, c.track, c.format, &ok), c.expected) << c.track << "/" << c.format << "/" << c.msf;
    EXPECT_TRUE(ok);
  }
  toc(false, 2, 0, &ok);
  EXPECT_FALSE(ok) << "no track 2";
  std::vector<u8> full = toc(false, 0, 2, &ok);
  // A 4-byte header and four descriptors of 11 bytes; the length byte leaves out its own two
  // bytes, hence 46.
  ASSERT_EQ(full.size(), 48u);
  EXPECT_EQ(full[1], 46);
  const u8 points[4] = {0xA0, 0xA1, 0xA2, 0x01};
  for (int i = 0; i < 4; i++) EXPECT_EQ(full[4 + i * 11 + 3], points[i]);
  toc(false, 0, 5, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(contains(take_log(), "cdrom: create_toc(): unknown format"));
}

TEST_F(CdromMediaTest, RawBlockAndCapacity) {
  medium_of_bytes(1000000);
  // 1000000 / 2048 is 488 whole blocks and 576 bytes over, which do not count.
  EXPECT_EQ(cd->get_capacity(), 488u);
  u8 raw[2352];
  ASSERT_TRUE(cd->read_block(raw, 0, 2352));
  // Twelve sync bytes, then the address 0:2:0 (block 0 lies 150 frames in) and mode 1; user data
  // starts at byte 16.
  const u8 head[16] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0, 1};
  EXPECT_EQ(memcmp(raw, head, 16), 0);
  EXPECT_EQ(raw[16], 0);
  EXPECT_EQ(raw[2351], 0);
  ASSERT_TRUE(cd->read_block(raw, 487, 2048));
  EXPECT_EQ(raw[0], 487 & 0xFF);
  EXPECT_FALSE(cd->read_block(raw, 488, 2048)) << "the partial block is not addressable";
}

TEST_F(CdromMediaTest, MissingFileAndUnloadedMedium) {
  cd = new kv_cdrom_c(temp_path("none.iso").c_str());
  EXPECT_FALSE(cd->load_cdrom(nullptr));
  EXPECT_TRUE(contains(take_log(), "open cd failed for"));
  int length = 0;
  std::vector<u8> buf(KV_CDROM_TOC_BUFFER);
  EXPECT_FALSE(cd->read_toc(buf.data(), &length, false, 1, 0));
  EXPECT_TRUE(contains(take_log(), "cdrom: read_toc: file not open."));
  // A folder is no medium.
  EXPECT_FALSE(cd->load_cdrom(folder.c_str()));
}

}  // namespace

namespace {

class CdromChangeTest : public AtaTest {
 protected:
  std::string medium_file(const std::string& name, u32 blocks) {
    std::string path = temp_path(name);
    FILE* f = fopen(path.c_str(), "wb");
    std::vector<u8> block(2048, 0x11);
    for (u32 i = 0; i < blocks; i++) fwrite(block.data(), 1, block.size(), f);
    fclose(f);
    return path;
  }
};

TEST_F(CdromChangeTest, PathChangeAtRunTimeReloadsAndLockRefusesEject) {
  configure_cdrom(0, 0, medium_file("a.iso", 10), true);
  start();
  ata_drive_t& d = hd->channels[0].units[0];
  EXPECT_EQ(d.block_count, 10u);
  EXPECT_EQ(hd->get_first_cd_handle(), 0u);
  EXPECT_EQ(hd->set_cd_media_status(0, 1), 1u) << "the current status answers unchanged";

  set_text("ata.0.master.path", medium_file("b.iso", 20).c_str());
  kv_siminterface->apply_runtime_options();
  EXPECT_EQ(d.block_count, 20u);
  EXPECT_EQ(d.medium_present, 1u);
  // Sense key 6 is unit attention and code 0x28 a possible medium change, which is how the guest
  // learns of the swap.
  EXPECT_EQ(d.sense.sense_key, 6u);
  EXPECT_EQ(d.sense.asc, 0x28);

  d.cdrom_locked = 1;
  // The return value is the resulting status, so 1 means that the locked drive kept its medium.
  EXPECT_EQ(hd->set_cd_media_status(0, 0), 1u);
  EXPECT_EQ(d.medium_present, 1u);
  d.cdrom_locked = 0;
  EXPECT_EQ(hd->set_cd_media_status(0, 0), 0u);
  // The eject must also reach the parameter, or the configuration would still show a medium
  // inserted.
  kv_enum_param_c* status = kv_siminterface->get_param_enum("ata.0.master.status", nullptr);
  EXPECT_EQ(status->get_value(), 0);
}

}  // namespace
