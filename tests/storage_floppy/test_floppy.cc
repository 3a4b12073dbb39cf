// The floppy controller as a guest driver sees it: commands and results on the data
// port, sectors moved by DMA channel 2 into guest memory, IRQ 6, and the drives' media.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "chipset_board.h"
#include "devices/bus/device_registry.h"
#include "devices/chipset/cmos.h"
#include "devices/chipset/dma.h"
#include "devices/storage/floppy.h"
#include "devices/storage/image_ctl.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "images/hdimage.h"
#include "memory/guest_memory.h"
#include "temp_dir.h"

namespace {

int sh(const std::string& command, std::string* out = nullptr) {
  FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_fat_tools() { return KV_MKFS_FAT[0] && KV_FSCK_FAT[0] && sh("command -v mcopy") == 0; }
#define SKIP_WITHOUT_FAT_TOOLS() \
  if (!have_fat_tools()) GTEST_SKIP() << "needs dosfstools and mtools (Debian packages)"

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr u32 kBuffer = 0x10000;  // guest buffer of the transfers: one 64K DMA page

class Floppy : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    dir_ = kv_test::make_temp_dir("floppy");
    ASSERT_FALSE(dir_.empty());
    sh(std::string(KV_MKFS_FAT) + " -C '" + dir_ +
       "/fd.img' 1440 >/dev/null 2>&1 || "
       "truncate -s 1474560 '" +
       dir_ + "/fd.img'");
    drive(0, 4, FLOPPY_1_44, dir_ + "/fd.img");
    drive(1, 0, FLOPPY_NONE, "none");
  }
  void TearDown() override {
    BoardTest::TearDown();
    hdimage_ctl_plugin_unload();
    kv_test::remove_tree(dir_);
  }
  void drive(int n, int devtype, int type, const std::string& path, bool readonly = false) {
    std::string base = "floppy." + std::to_string(n) + ".";
    set_param((base + "type").c_str(), type);
    set_param((base + "devtype").c_str(), devtype);
    set_text((base + "path").c_str(), path.c_str());
    set_param((base + "status").c_str(), 1);
    set_param((base + "readonly").c_str(), readonly);
  }
  kv_fdc_c* start() {
    load_pic();
    dma = load_dma();
    load_cmos();
    hdimage_ctl_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr);
    EXPECT_EQ(floppy_plugin_load(nullptr, KV_PLUGIN_STANDARD, 0, nullptr), -1);
    EXPECT_EQ(floppy_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
    start_devices();
    program_pics(0xBB);  // IRQ 6 and the cascade open
    outb(0xD6, 0xC0);    // DMA channel 4 cascades controller 1
    outb(0xD4, 0x00);
    outb(0x3F2, 0x1C);  // drive 0 selected, its motor on, DMA and interrupt enabled
    return floppy_model();
  }
  static void command(std::initializer_list<u8> bytes) {
    for (u8 b : bytes) outb(0x3F5, b);
  }
  static std::vector<u8> results() {
    std::vector<u8> r;
    while ((inb(0x3F4) & 0xC0) == 0xC0 && r.size() < 16) r.push_back(inb(0x3F5));
    return r;
  }
  void program_dma(u8 mode, u32 length) {
    outb(0x0A, 0x04 | 2);
    outb(0x0C, 0);
    outb(0x04, kBuffer & 0xFF);
    outb(0x04, (kBuffer >> 8) & 0xFF);
    outb(0x05, (length - 1) & 0xFF);
    outb(0x05, (length - 1) >> 8);
    outb(0x81, kBuffer >> 16);
    outb(0x0B, mode | 2);
    outb(0x0A, 2);
  }
  // Lets time pass and the CPU grant the bus until the controller offers a result.
  std::vector<u8> run_to_result(int max_ms = 2000) {
    for (int ms = 0; ms < max_ms; ms++) {
      while (kv_pc_services.HRQ) dma->raise_HLDA();
      if ((inb(0x3F4) & 0xC0) == 0xC0) return results();
      run_usec(1000);
    }
    return {};
  }
  // Read (mode 0x44, command 0xE6) or write (0x48, 0xC5) of one whole cylinder.
  std::vector<u8> transfer_cylinder(bool write, u8 cyl) {
    program_dma(write ? 0x48 : 0x44, 36 * 512);
    command({u8(write ? 0xC5 : 0xE6), 0x00, cyl, 0, 1, 2, 18, 0x1B, 0xFF});
    return run_to_result();
  }
  static std::string memory(u32 len) {
    std::string out(len, '\0');
    for (u32 done = 0; done < len; done += 4096)
      guest_memory.dmaReadPhysicalPage(kBuffer + done, std::min<u32>(4096, len - done),
                                       reinterpret_cast<u8*>(&out[done]));
    return out;
  }
  static void fill_memory(const std::string& bytes) {
    for (u32 done = 0; done < bytes.size(); done += 4096)
      guest_memory.dmaWritePhysicalPage(kBuffer + done, std::min<u32>(4096, u32(bytes.size()) - done),
                                        reinterpret_cast<u8*>(const_cast<char*>(bytes.data())) + done);
  }

  kv_dma_c* dma = nullptr;
  std::string dir_;
};

TEST_F(Floppy, CommandsAndTheirResults) {
  start();
  struct Case {
    const char* what;
    std::vector<u8> bytes;
    std::vector<u8> expect;
  } cases[] = {
      {"version", {0x10}, {0x90}},
      {"lock", {0x94}, {0x10}},
      {"unlock", {0x14}, {0x00}},
      {"sense drive status, cylinder 0, drive present", {0x04, 0x00}, {0x38}},
      {"specify: no result", {0x03, 0xAF, 0x02}, {}},
      {"configure: no result", {0x13, 0x00, 0x57, 0x05}, {}},
      {"dump registers", {0x0E}, {0, 0, 0, 0, 0xAF, 0x02, 0, 0, 0x57, 0x05}},
      {"invalid command", {0x42}, {0x80}},
      {"ST0 left at 0x80 answers the next version", {0x10}, {0x80}},
      // A byte after a one-byte command is refused, never stored past the buffer.
      {"byte after version", {0x10, 0x55, 0x66}, {0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (u8 b : c.bytes) outb(0x3F5, b);
    EXPECT_EQ(results(), c.expect);
    EXPECT_EQ(inb(0x3F4) & 0xD0, 0x80);
  }
}

TEST_F(Floppy, ResetRaisesIrq6AndFourSenseInterrupts) {
  start();
  EXPECT_EQ(inb(0x3F2), 0x1C);
  outb(0x3F2, 0x18);  // into reset
  EXPECT_EQ(inb(0x3F4) & 0x80, 0);
  outb(0x3F2, 0x1C);
  run_usec(300);
  EXPECT_TRUE(g_cpu.intr);
  for (u8 d = 0; d < 4; d++) {
    command({0x08});
    EXPECT_EQ(results(), (std::vector<u8>{u8(0xC0 | d), 0}));
  }
  command({0x08});
  EXPECT_EQ(results(), std::vector<u8>{0x80});
  // The disk change line shows with the motor on, and a seek clears it.
  EXPECT_EQ(device_registry.port_read(0x3F7, 1) & 0x80, 0x80);
  command({0x0F, 0x00, 5});
  run_usec(5 * 32000 + 10);  // five steps at 250 kbit/s, the rate after a reset
  command({0x08});
  EXPECT_EQ(results(), (std::vector<u8>{0x20, 5}));
  EXPECT_EQ(device_registry.port_read(0x3F7, 1) & 0x80, 0);
}

TEST_F(Floppy, DmaReadsOfAMkfsImageEqualItsBytes) {
  SKIP_WITHOUT_FAT_TOOLS();
  std::string payload = dir_ + "/payload.bin";
  sh("head -c 300000 /dev/urandom > '" + payload + "' && mcopy -i '" + dir_ + "/fd.img' '" + payload +
     "' ::PAYLOAD.BIN");
  start();
  std::string image = read_file(dir_ + "/fd.img");
  ASSERT_EQ(image.size(), 1474560u);
  for (u8 cyl = 0; cyl < 80; cyl++) {
    std::vector<u8> r = transfer_cylinder(false, cyl);
    ASSERT_EQ(r.size(), 7u) << int(cyl);
    EXPECT_EQ(r[0] & 0xC0, 0) << int(cyl);
    ASSERT_EQ(memory(36 * 512), image.substr(size_t(cyl) * 36 * 512, 36 * 512)) << int(cyl);
  }
}

TEST_F(Floppy, DmaWritesLeaveAnImageThatFsckAndMtypeRead) {
  SKIP_WITHOUT_FAT_TOOLS();
  std::string source = dir_ + "/source.img";
  sh(std::string(KV_MKFS_FAT) + " -C '" + source + "' 1440 >/dev/null && printf 'written by DMA\\n' > '" +
     dir_ + "/note.txt' && mcopy -i '" + source + "' '" + dir_ + "/note.txt' ::NOTE.TXT");
  std::string bytes = read_file(source);
  ASSERT_EQ(bytes.size(), 1474560u);
  start();
  for (u8 cyl = 0; cyl < 80; cyl++) {
    fill_memory(bytes.substr(size_t(cyl) * 36 * 512, 36 * 512));
    std::vector<u8> r = transfer_cylinder(true, cyl);
    ASSERT_EQ(r.size(), 7u) << int(cyl);
    EXPECT_EQ(r[0] & 0xC0, 0) << int(cyl);
  }
  unload_core_devices();  // closes the image
  device_registry.point_to_stubs();
  std::string out;
  EXPECT_EQ(sh(std::string(KV_FSCK_FAT) + " -n '" + dir_ + "/fd.img'", &out), 0) << out;
  ASSERT_EQ(sh("mtype -i '" + dir_ + "/fd.img' ::NOTE.TXT", &out), 0) << out;
  EXPECT_EQ(out, "written by DMA\n");
}

TEST_F(Floppy, FailedTransfersEndAbnormally) {
  drive(0, 4, FLOPPY_1_44, dir_ + "/fd.img", true);
  start();
  struct Case {
    const char* what;
    bool write;
    u8 cyl, head, sector;
    u8 st0, st1, st2;
  } cases[] = {
      {"write to a write-protected medium", true, 0, 0, 1, 0x40, 0x27, 0x31},
      {"sector 0 does not exist", false, 0, 0, 0, 0x40, 0x04, 0x00},
      {"sector past the track", false, 3, 1, 19, 0x44, 0x04, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    program_dma(c.write ? 0x48 : 0x44, 512);
    command({u8(c.write ? 0xC5 : 0xE6), u8(c.head << 2), c.cyl, c.head, c.sector, 2, 18, 0x1B, 0xFF});
    std::vector<u8> r = run_to_result(100);
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0], c.st0);
    EXPECT_EQ(r[1], c.st1);
    EXPECT_EQ(r[2], c.st2);
    EXPECT_FALSE(kv_pc_services.HRQ) << "the request is withdrawn";
  }
}

// Commands a guest can give that the image cannot carry out, and the ones that ended the
// run before: each gets the controller's status (ST0 abnormal termination, ST1 "no data"
// or "not ready") and the machine goes on; the image is never touched.
TEST_F(Floppy, CommandsTheMediumCannotTakeEndWithAnErrorStatus) {
  kv_fdc_c* fdc = start();
  const std::string before = read_file(dir_ + "/fd.img");
  struct Case {
    const char* what;
    std::vector<u8> bytes;
    u8 st0, st1;
  } cases[] = {
      {"read data of 1,024-byte sectors", {0xE6, 0x00, 0, 0, 1, 3, 18, 0x1B, 0xFF}, 0x40, 0x04},
      {"write data of 256-byte sectors", {0xC5, 0x00, 0, 0, 1, 1, 18, 0x1B, 0xFF}, 0x40, 0x04},
      {"format with N=3", {0x4D, 0x00, 3, 9, 0x54, 0xF6}, 0x40, 0x04},
      {"format of 9 sectors on an 18-sector medium", {0x4D, 0x00, 2, 9, 0x54, 0xF6}, 0x40, 0x04},
      {"read data on a drive that is not there", {0xE6, 0x01, 0, 0, 1, 2, 18, 0x1B, 0xFF}, 0x49, 0x00},
      {"format on a drive that is not there", {0x4D, 0x01, 2, 18, 0x54, 0xF6}, 0x49, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    program_dma(0x48, 512);
    for (u8 b : c.bytes) outb(0x3F5, b);
    std::vector<u8> r = run_to_result(100);
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0], c.st0);
    EXPECT_EQ(r[1], c.st1);
    EXPECT_FALSE(kv_pc_services.HRQ) << "no transfer was started";
    outb(0x3F2, 0x1C);
  }
  EXPECT_EQ(read_file(dir_ + "/fd.img"), before);

  // A seek whose time runs out after the guest moved on to a command without a timer.
  command({0x0F, 0x00, 5});
  command({0x0E});
  EXPECT_EQ(results().size(), 10u);
  run_usec(5 * 32000 + 10);
  EXPECT_EQ(fdc->pending_command, 0);
  EXPECT_EQ(take_log().find(">>PANIC<<"), std::string::npos);
}

// The DOR's DMA gate holds a DMA transfer (no request, no data, no interrupt) until it
// opens; only the non-DMA mode that SPECIFY chooses moves data through the data port,
// with the gate open or closed.
TEST_F(Floppy, TheDmaGateHoldsDmaTransfersAndOnlyNonDmaModeUsesTheDataPort) {
  start();
  std::string image = read_file(dir_ + "/fd.img");
  const std::string sector = image.substr(18 * 512, 512);  // head 1, sector 1
  const std::string untouched(512, '\x5A');
  auto take_interrupt = [] {
    device_registry.active_pic->IAC();
    outb(0x20, 0x20);
  };
  struct Case {
    const char* what;
    bool non_dma;  // SPECIFY's ND bit, kept by the rows after
    u8 dor;
  } cases[] = {
      {"DMA mode, gate closed until the transfer has waited", false, 0x14},
      {"non-DMA mode, gate open", true, 0x1C},
      {"non-DMA mode, gate closed", true, 0x14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fill_memory(untouched);
    if (g_cpu.intr) take_interrupt();
    if (c.non_dma) command({0x03, 0xAF, 0x03});
    outb(0x3F2, c.dor);
    if (!c.non_dma) program_dma(0x44, 512);
    // A read of the track's last sector (head 1, sector 1 of a one-sector track).
    command({0x66, 0x04, 0, 1, 1, 2, 1, 0x1B, 0xFF});
    std::string got;
    for (int ms = 0; ms < 50; ms++) {
      run_usec(1000);
      while (c.non_dma && (inb(0x3F4) & 0xC0) == 0xC0 && got.size() < 512) got += char(inb(0x3F5));
      ASSERT_FALSE(kv_pc_services.HRQ) << ms;
      ASSERT_FALSE(g_cpu.intr && !(c.dor & 0x08)) << ms;
    }
    EXPECT_EQ(memory(512), untouched) << "nothing moved by DMA";
    if (c.non_dma) {
      EXPECT_EQ(got, sector);
      EXPECT_EQ(inb(0x3F4) & 0xD0, 0x80) << "the last byte read ends the command";
      outb(0x3F2, 0x1C);
      continue;
    }
    EXPECT_NE(inb(0x3F4) & 0xC0, 0xC0) << "no data and no result through the data port";
    outb(0x3F2, 0x1C);  // the gate opens: the transfer goes on
    std::vector<u8> r;
    for (int ms = 0; ms < 100 && (inb(0x3F4) & 0xC0) != 0xC0; ms++) {
      while (kv_pc_services.HRQ) dma->raise_HLDA();
      run_usec(1000);
    }
    EXPECT_TRUE(g_cpu.intr);
    r = results();
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0] & 0xC0, 0);
    EXPECT_EQ(memory(512), sector);
  }
  // A seek that ends while the gate is closed keeps its interrupt until the gate opens.
  if (g_cpu.intr) take_interrupt();
  outb(0x3F2, 0x14);
  command({0x0F, 0x00, 3});
  run_usec(200000);
  EXPECT_FALSE(g_cpu.intr);
  outb(0x3F2, 0x1C);
  EXPECT_TRUE(g_cpu.intr);
  command({0x08});
  EXPECT_EQ(results(), (std::vector<u8>{0x20, 3}));
  EXPECT_EQ(take_log().find(">>PANIC<<"), std::string::npos);
}

// Media smaller than the drive: a guest probing or writing where the medium has no
// sector gets "not found" (ST1 ND), the image keeps its size, and the drive goes on.
TEST_F(Floppy, SectorsTheMediumLacksAreNotFoundAndTheImageNeverGrows) {
  std::string small = dir_ + "/small.img";
  sh("truncate -s 163840 '" + small + "'");
  drive(0, 4, FLOPPY_1_44, small);  // a 160K image forced into a 1.44M drive
  kv_fdc_c* fdc = start();
  struct Case {
    const char* what;
    bool write;
    u8 cyl, head, sector;
    u8 st0, st1;
  } cases[] = {
      {"the last sector of the drive's medium", true, 79, 1, 18, 0x44, 0x04},
      {"a sector past the image", true, 10, 0, 1, 0x40, 0x04},
      {"a sector the image holds", true, 0, 0, 1, 0x00, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    program_dma(0x48, 512);
    command({0xC5, u8(c.head << 2), c.cyl, c.head, c.sector, 2, 18, 0x1B, 0xFF});
    std::vector<u8> r = run_to_result(100);
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0], c.st0);
    EXPECT_EQ(r[1], c.st1);
  }
  EXPECT_EQ(read_file(small).size(), 163840u);

  // A 160K medium in a 5.25" 1.2M drive: the second side and the tracks past 40 are not
  // there. These were panics that ended the run.
  fdc->set_media_status(0, 0);
  fdc->drive_type_mask[0] = 0x02;
  set_param("floppy.0.type", FLOPPY_160K);
  ASSERT_EQ(fdc->set_media_status(0, 1), 1u);
  for (auto [cyl, head] : {std::pair<u8, u8>{50, 0}, {3, 1}}) {
    SCOPED_TRACE("cylinder " + std::to_string(cyl) + " head " + std::to_string(head));
    program_dma(0x44, 512);
    command({0xE6, u8(head << 2), cyl, head, 1, 2, 8, 0x1B, 0xFF});
    std::vector<u8> r = run_to_result(100);
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0] & 0xC0, 0x40);
    EXPECT_EQ(r[1], 0x04);
  }
  program_dma(0x44, 512);
  command({0xE6, 0x00, 39, 0, 8, 2, 8, 0x1B, 0xFF});
  std::vector<u8> r = run_to_result(100);
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[0] & 0xC0, 0x00) << "the medium's own last sector reads";
}

TEST_F(Floppy, ImageSizesAndTheirGeometry) {
  struct Case {
    u64 size;
    int type;
    int devtype;
    bool taken;
    u32 tracks, heads, spt;
  } cases[] = {
      {1474560, FLOPPY_1_44, 4, true, 80, 2, 18},
      {1720320, FLOPPY_1_44, 4, true, 80, 2, 21},
      {1763328, FLOPPY_1_44, 4, true, 82, 2, 21},
      {1884160, FLOPPY_1_44, 4, true, 80, 2, 23},
      {1500000, FLOPPY_1_44, 4, false, 0, 0, 0},
      {737280, FLOPPY_1_44, 4, true, 80, 2, 18},
      {368640, FLOPPY_360K, 4, false, 0, 0, 0},
      {737280, FLOPPY_720K, 2, true, 80, 2, 9},
      {800000, FLOPPY_720K, 3, false, 0, 0, 0},
      // No medium has this size: it is refused, not read as a 1.44M disk of zeros.
      {1000, FLOPPY_1_44, 4, false, 0, 0, 0},
      {1474559, FLOPPY_1_44, 4, false, 0, 0, 0},
  };
  kv_fdc_c* fdc = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " as type " + std::to_string(c.type));
    std::string path = dir_ + "/size.img";
    sh("rm -f '" + path + "' && truncate -s " + std::to_string(c.size) + " '" + path + "'");
    fdc->drive_type_mask[0] = u8(1 << (c.devtype - 1));
    fdc->set_media_status(0, 0);
    set_param("floppy.0.type", c.type);
    set_text("floppy.0.path", path.c_str());
    EXPECT_EQ(fdc->set_media_status(0, 1), c.taken ? 1u : 0u);
    if (!c.taken) continue;
    EXPECT_EQ(fdc->media[0].tracks, c.tracks);
    EXPECT_EQ(fdc->media[0].heads, c.heads);
    EXPECT_EQ(fdc->media[0].spt, c.spt);
  }
}

TEST_F(Floppy, CmosDescribesTheDrives) {
  drive(1, 2, FLOPPY_NONE, "none");
  start();
  kv_cmos_iface_c* cmos = device_registry.active_cmos;
  EXPECT_EQ(cmos->get_reg(0x10), 0x42u);
  EXPECT_EQ(cmos->get_reg(0x14) & 0xC1, 0x41u);
}

TEST_F(Floppy, AFolderIsAFloppy) {
  std::string share = dir_ + "/share";
  mkdir(share.c_str(), 0755);
  sh("echo hello > '" + share + "/hello.txt'");
  drive(0, 4, FLOPPY_1_44, "vvfat:" + share);
  kv_fdc_c* fdc = start();
  ASSERT_TRUE(fdc->media_present[0]);
  EXPECT_EQ(fdc->media[0].sectors, 2880u);
  EXPECT_EQ(inb(0x3F3), 0x80);
  std::vector<u8> r = transfer_cylinder(false, 0);
  ASSERT_EQ(r.size(), 7u);
  std::string boot = memory(512);
  EXPECT_EQ(boot.substr(0x36, 8), "FAT12   ");
  EXPECT_EQ(boot.substr(0x2B, 11), "KELVO VVFAT");
}

TEST_F(Floppy, RestoredIndicesAreBroughtBackIntoTheirBuffers) {
  kv_fdc_c* fdc = start();
  fdc->result_size = 200;
  fdc->result_index = 250;
  fdc->command_index = 99;
  fdc->floppy_buffer_index = 100000;
  fdc->on_state_restored();
  EXPECT_LE(fdc->result_size, 10);
  EXPECT_LE(fdc->result_index, fdc->result_size);
  EXPECT_LE(fdc->command_index, 10);
  EXPECT_LE(fdc->floppy_buffer_index, 512u);
  for (int i = 0; i < 12; i++) inb(0x3F5);  // reads stay inside the result buffer
}

}  // namespace
