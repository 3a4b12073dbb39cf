// IDENTIFY DEVICE and IDENTIFY PACKET DEVICE words, decoded by hdparm --Istdin.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ata_fixture.h"
#include "devices/storage/harddrv.h"

namespace {

class AtaIdentifyTest : public AtaTest {
 protected:
  // The 256 words of an IDENTIFY command on channel 0's selected drive.
  std::vector<u16> identify(u8 command) {
    outp(0x1F7, command);
    EXPECT_EQ(status() & 0x09, 0x08);
    std::vector<u16> words;
    for (int i = 0; i < 256; i++) words.push_back(u16(inp(0x1F0, 2)));
    EXPECT_EQ(status() & 0x08, 0);
    return words;
  }
  // hdparm's report of the words, or empty when hdparm is missing.
  std::string hdparm(const std::vector<u16>& words) {
    std::string in = temp_path("identify.txt"), out = temp_path("hdparm.txt");
    FILE* f = fopen(in.c_str(), "w");
    for (int i = 0; i < 256; i++) fprintf(f, "%04x%c", words[i], i % 8 == 7 ? '\n' : ' ');
    fclose(f);
    std::string cmd = "hdparm --Istdin < '" + in + "' > '" + out + "' 2>&1";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "hdparm failed";
    std::string text;
    f = fopen(out.c_str(), "r");
    char buf[512];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    if (f) fclose(f);
    return text;
  }
  void program_bus_master() {
    cfg_write(0x09, 0x20, 0xC000, 4);
    cfg_write(0x09, 0x04, 0x05, 1);
  }
};

TEST_F(AtaIdentifyTest, DiskDecodesWithHdparm) {
  if (!tool_available("hdparm")) GTEST_SKIP() << "hdparm is not installed";
  // 200 GiB, sparse: beyond 28-bit addressing and beyond the 16383-cylinder CHS limit.
  std::string path = temp_path("big.img");
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const u64 sectors = 200ull << 21;
  ASSERT_EQ(ftruncate(fileno(f), off_t(sectors * 512)), 0);
  fclose(f);
  configure_disk(0, 0, path, 16383, 16, 63);
  set_text("ata.0.master.model", "Kelvo Test Disk");
  start(true);
  program_bus_master();
  // MDMA2 through SET FEATURES: the next IDENTIFY shows it.
  outp(0x1F1, 0x03);
  outp(0x1F2, 0x22);
  outp(0x1F7, 0xEF);
  ASSERT_EQ(status() & 0x01, 0);
  std::vector<u16> w = identify(0xEC);
  EXPECT_EQ(w[1], 16383);
  EXPECT_EQ(w[63], 0x0407);
  EXPECT_EQ(u64(w[100]) | u64(w[101]) << 16 | u64(w[102]) << 32 | u64(w[103]) << 48, sectors);

  std::string text = hdparm(w);
  EXPECT_TRUE(contains(text, "Model Number:       Kelvo Test Disk")) << text;
  EXPECT_TRUE(contains(text, "Serial Number:      KVHD00011")) << text;
  EXPECT_TRUE(contains(text, "LBA48  user addressable sectors:   419430400")) << text;
  EXPECT_TRUE(contains(text, "DMA: mdma0 mdma1 *mdma2")) << text;
  EXPECT_TRUE(contains(text, "udma0 udma1 udma2 udma3 udma4 udma5")) << text;
  EXPECT_TRUE(contains(text, "48-bit Address feature set")) << text;
}

TEST_F(AtaIdentifyTest, DiskWithoutBusMasterOffersNoDma) {
  configure_disk(0, 1, make_stamped_image("disk.img", 2016), 2, 16, 63);
  set_param("ata.0.resources.enabled", 1);
  start(false);
  outp(0x1F6, 0xB0);
  std::vector<u16> w = identify(0xEC);
  EXPECT_EQ(w[49], 0x0200);
  EXPECT_EQ(w[63], 0);
  EXPECT_EQ(w[88], 0);
  // Serial number words: "KVHD00012" and blanks, two characters a word, first one high.
  std::string serial;
  for (int i = 10; i < 20; i++) serial += char(w[i] >> 8), serial += char(w[i] & 0xFF);
  EXPECT_EQ(serial, "KVHD00012           ");
  EXPECT_EQ(u32(w[60]) | u32(w[61]) << 16, 2016u);
}

TEST_F(AtaIdentifyTest, PacketDeviceDecodesWithHdparm) {
  configure_cdrom(0, 0, temp_path("none.iso"), false);
  start(false);
  outp(0x1F7, 0xEC);  // a CD-ROM answers only the packet form
  EXPECT_EQ(status() & 0x09, 0x01);
  EXPECT_EQ(inp(0x1F4) | inp(0x1F5) << 8, 0xEB14u);
  std::vector<u16> p = identify(0xA1);
  EXPECT_EQ(p[0], 0x85C0);
  if (!tool_available("hdparm")) GTEST_SKIP() << "hdparm is not installed";
  std::string text = hdparm(p);
  EXPECT_TRUE(contains(text, "ATAPI CD-ROM")) << text;
  EXPECT_TRUE(contains(text, "Model Number:       Generic 1234")) << text;
  EXPECT_TRUE(contains(text, "Serial Number:      KVCD00001")) << text;
  EXPECT_TRUE(contains(text, "Firmware Revision:  ALPHA1")) << text;
}

}  // namespace
