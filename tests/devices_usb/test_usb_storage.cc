// The SCSI target over real disk and CD images, the bulk-only transport of USB mass
// storage, the external hub and the printer, driven with packets as a host controller
// drives them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "devices/bus/device_registry.h"
#include "devices/storage/image_ctl.h"
#include "devices/usb/scsi_device.h"
#include "devices/usb/usb_hid.h"
#include "devices/usb/usb_hub.h"
#include "devices/usb/usb_msd.h"
#include "devices/usb/usb_printer.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "images/cdrom_media.h"
#include "images/hdimage.h"
#include "temp_dir.h"
#include "usb_fixture.h"

namespace {

typedef std::vector<u8> bytes_t;

// A file of `blocks` blocks, block i filled with the byte i + 1 (so a block read from
// the wrong place shows).
std::string make_file(const std::string& path, unsigned blocks, unsigned block_size) {
  std::ofstream f(path, std::ios::binary);
  // The byte wraps at 256, so blocks 256 apart look alike: block 2045 holds 2046 mod 256 = 0xFE,
  // and block 255 holds 0.
  for (unsigned i = 0; i < blocks; i++) f << std::string(block_size, char(i + 1));
  return path;
}

// A file that cannot be opened gives an empty vector, just as an empty file does, so a check for
// "not empty" also proves that the file exists.
bytes_t read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return bytes_t(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class StorageTest : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    // Both controllers are needed by the derived fixtures: one makes the disk and CD images, the
    // other turns port texts into devices. TearDown unloads them in the reverse order.
    ASSERT_EQ(hdimage_ctl_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
    ASSERT_EQ(usb_devctl_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
  }
  void TearDown() override {
    usb_devctl_plugin_unload();
    hdimage_ctl_plugin_unload();
    UsbTest::TearDown();
  }

  // A SETUP and status stage of a host-to-device request without data.
  static int control_out(kv_usb_device_c* dev, u8 type, u8 request, u16 value, u16 index, u8 addr = 0) {
    int r = setup(dev, type, request, value, index, 0, addr);
    // A refusal at SETUP is passed on at once. Otherwise the request runs in the status stage, and
    // the answer of that IN is the result: 0 when done, negative when the device stalls.
    if (r < 0) return r;
    bytes_t b;
    return in(dev, b, 0, 0, addr);
  }

  kv_test::ScratchDir dir{"usb-storage"};
};

// ---- the SCSI target --------------------------------------------------------------------

// What one command came to: the chunks of data handed over, the status, the sense.
struct outcome_t {
  // The sign gives the direction: positive is the number of bytes for the host, negative the
  // number wanted from it, and 0 means no data. A write of two 512-byte blocks gives -1024.
  s64 answer = 0;
  std::vector<u32> chunks;
  bytes_t data;
  // Stays at -1 until the target reports completion, which run_command uses as its "still running"
  // test.
  int status = -1;
};

// Turns the target's callbacks into something the test can poll. `out` must point to a live
// outcome before a command is sent, because completion may be reported while send_command is still
// running.
struct recorder_t {
  kv_scsi_device_c* dev = nullptr;
  outcome_t* out = nullptr;
  u32 pending_data = 0;
  // Static because the target takes a plain function pointer, with the recorder handed back as
  // `owner`. For data `arg` is the size of the chunk, for any other reason it is the status.
  static void callback(void* owner, int reason, u32 tag, u32 arg) {
    recorder_t* self = static_cast<recorder_t*>(owner);
    if (reason == KV_SCSI_REASON_DATA) {
      self->pending_data = arg;
    } else {
      self->out->status = int(arg);
    }
  }
};

// Runs a command to its end: every chunk of data to the host is collected, every buffer
// the target asks to fill is filled with `fill`.
outcome_t run_command(kv_scsi_device_c* dev, recorder_t* rec, bytes_t cdb, int lun = 0, u8 fill = 0x5A) {
  outcome_t o;
  rec->out = &o;
  // send_command gets only a pointer and no length, so the block is padded with zeros to 16 bytes.
  // This lets the table rows list just the bytes that matter.
  cdb.resize(16);
  o.answer = dev->send_command(7, cdb.data(), lun);
  rec->pending_data = 0;
  // For a write the first call carries no data: it makes the target announce how much it wants.
  // The loop then fills the buffer and calls again, so a 1024-byte write takes two calls.
  if (o.status < 0 && o.answer < 0) dev->write_data(7);
  // The guard ends the loop for a target that never completes. The status then stays at -1 and the
  // caller's check fails instead of the test hanging.
  for (int guard = 0; o.status < 0 && guard < 100; guard++) {
    if (o.answer > 0) {
      rec->pending_data = 0;
      dev->read_data(7);
      // The call after the last chunk brings the status and no data. For 300 blocks the three
      // calls give 131072 bytes, 22528 bytes and then the completion.
      if (!rec->pending_data) continue;
      o.chunks.push_back(rec->pending_data);
      u8* buf = dev->get_buf(7);
      o.data.insert(o.data.end(), buf, buf + rec->pending_data);
    } else {
      // Nothing requested and nothing completed means no progress is possible, so the command is
      // given up with its status still at -1.
      if (!rec->pending_data) break;
      o.chunks.push_back(rec->pending_data);
      memset(dev->get_buf(7), fill, rec->pending_data);
      // Cleared before write_data, not after it, because the callback may announce the next chunk
      // during that call.
      rec->pending_data = 0;
      dev->write_data(7);
    }
  }
  return o;
}

bytes_t be_cdb10(u8 op, u32 lba, u16 count) {
  // Address and count are stored high byte first: block 2047 becomes 0, 0, 0x07, 0xFF and a count
  // of 300 becomes 0x01, 0x2C.
  return {op, 0, u8(lba >> 24), u8(lba >> 16), u8(lba >> 8), u8(lba), 0, u8(count >> 8), u8(count), 0};
}

class ScsiTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // 2048 blocks of 512 bytes make exactly 1 MB, with block 2047 as the last valid one. The CD
    // has 40 blocks of 2048 bytes, with block 39 as its last.
    make_file(dir.path() + "/disk.img", 2048, 512);
    make_file(dir.path() + "/cd.iso", 40, 2048);
    disk_image.reset(device_registry.active_hdimage_ctl->init_image(KV_IMAGE_MODE_FLAT, 0, ""));
    ASSERT_GE(disk_image->open((dir.path() + "/disk.img").c_str()), 0);
    cd.reset(device_registry.active_hdimage_ctl->init_cdrom((dir.path() + "/cd.iso").c_str()));
    ASSERT_TRUE(cd->load_cdrom(nullptr));
    // The target is given bare pointers to the image and the recorder, so both have to outlive it.
    disk.reset(new kv_scsi_device_c(disk_image.get(), 0, recorder_t::callback, &disk_rec));
    cdrom.reset(new kv_scsi_device_c(cd.get(), 0, recorder_t::callback, &cd_rec));
  }
  void TearDown() override {
    // The targets go before the images they point to, and the images before the base class unloads
    // the controller that made them.
    disk.reset();
    cdrom.reset();
    disk_image.reset();
    cd.reset();
    StorageTest::TearDown();
  }
  std::unique_ptr<disk_image_t> disk_image;
  std::unique_ptr<kv_cdrom_c> cd;
  // Declared before the targets that hold their addresses. Members are destroyed in reverse order,
  // so the recorders go last even if TearDown did not release the targets.
  recorder_t disk_rec, cd_rec;
  std::unique_ptr<kv_scsi_device_c> disk, cdrom;
};

// READ CAPACITY gives the address of the last block, so 2048 blocks read back as 0x07FF, followed
// by the block size 0x0200. READ FORMAT CAPACITIES gives the number of blocks instead, 0x0800 for
// the same disk.
TEST_F(ScsiTest, CommandTable) {
  const int GOOD = KV_SCSI_STATUS_GOOD, CHECK = KV_SCSI_STATUS_CHECK_CONDITION;
  const int NONE = KV_SENSE_NO_SENSE, HW = KV_SENSE_HARDWARE_ERROR, ILLEGAL = KV_SENSE_ILLEGAL_REQUEST;
  // Fields left off the end of a row are value-initialized, so a row without a message has a null
  // pointer there and its log is not checked.
  struct row_t {
    const char* name;
    bool on_cd;
    bytes_t cdb;
    int lun;
    int status, sense;
    // One entry for each chunk, so a row checks how the data was split as well as its total. An
    // empty list means that no data may be handed over.
    std::vector<u32> chunks;
    bytes_t head;  // the first bytes of the data handed over
    const char* message;
  } rows[] = {
      {"read capacity of 1 MB", false, {0x25}, 0, GOOD, NONE, {8}, {0, 0, 0x07, 0xFF, 0, 0, 0x02, 0}},
      {"read capacity of the CD", true, {0x25}, 0, GOOD, NONE, {8}, {0, 0, 0, 39, 0, 0, 0x08, 0}},
      {"read format capacities",
       false,
       {0x23, 0, 0, 0, 0, 0, 0, 0, 12},
       0,
       GOOD,
       NONE,
       {12},
       {0, 0, 0, 0x0C, 0, 0, 0x08, 0, 0x02, 0, 0x02, 0}},
      {"read format capacities cut to 8", false, {0x23, 0, 0, 0, 0, 0, 0, 0, 8}, 0, GOOD, NONE, {8}, {}},
      {"READ(10) of the last block", false, be_cdb10(0x28, 2047, 1), 0, GOOD, NONE, {512}, {0, 0, 0}},
      {"READ(10) past the end", false, be_cdb10(0x28, 2048, 1), 0, CHECK, HW, {}, {}},
      {"READ(10) running past the end", false, be_cdb10(0x28, 2047, 2), 0, CHECK, HW, {}, {}},
      {"WRITE(10) running past the end", false, be_cdb10(0x2A, 2040, 9), 0, CHECK, HW, {}, {}},
      {"READ(16) of 2^31 blocks is too long, not negative",
       false,
       {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0},
       0,
       CHECK,
       HW,
       {},
       {}},
      {"READ(10) of 300 blocks comes in two chunks",
       false,
       be_cdb10(0x28, 0, 300),
       0,
       GOOD,
       NONE,
       {131072, 22528},
       {1}},
      {"READ(10) of 0 blocks", false, be_cdb10(0x28, 5, 0), 0, GOOD, NONE, {}, {}},
      {"CD READ(10) of 3 blocks", true, be_cdb10(0x28, 2, 3), 0, GOOD, NONE, {6144}, {3, 3}},
      {"CD write", true, be_cdb10(0x2A, 2, 1), 0, CHECK, HW, {}, {}, "CD-ROM: write not supported"},
      {"inquiry 36 on the CD",
       true,
       {0x12, 0, 0, 0, 36},
       0,
       GOOD,
       NONE,
       {36},
       {0x05, 0x80, 0x03, 0x02, 0x1F, 0, 0, 0x10, 'K', 'E', 'L', 'V', 'O', ' ', ' ', 0, 'K'}},
      {"inquiry on LUN 1", false, {0x12, 0, 0, 0, 36}, 1, GOOD, NONE, {36}, {0x7F}, "unimplemented LUN 1"},
      {"inquiry of 4 bytes", false, {0x12, 0, 0, 0, 4}, 0, CHECK, ILLEGAL, {}, {}},
      {"EVPD device identification cut to 8",
       false,
       {0x12, 1, 0x83, 0, 8},
       0,
       GOOD,
       NONE,
       {8},
       {0, 0x83, 0, 0x0D}},
      {"EVPD serial number cut to 6", false, {0x12, 1, 0x80, 0, 6}, 0, GOOD, NONE, {6}, {0, 0x80, 0, 6, '1'}},
      {"EVPD supported pages", true, {0x12, 1, 0, 0, 255}, 0, GOOD, NONE, {7}, {5, 0, 0, 3, 0, 0x80, 0x83}},
      {"EVPD of 3 bytes", false, {0x12, 1, 0, 0, 3}, 0, CHECK, ILLEGAL, {}, {}},
      {"EVPD page 0x81", false, {0x12, 1, 0x81, 0, 64}, 0, CHECK, ILLEGAL, {}, {}},
      {"mode sense all pages on the CD",
       true,
       {0x1A, 0, 0x3F, 0, 255},
       0,
       GOOD,
       NONE,
       {46},
       {0x2A, 0, 0x80, 0, 0x08, 0x12, 0x04}},
      {"mode sense all pages on the disk",
       false,
       {0x1A, 0, 0x3F, 0, 255},
       0,
       GOOD,
       NONE,
       {24},
       {0x14, 0, 0, 0}},
      {"mode sense cut to 8", true, {0x1A, 0, 0x3F, 0, 8}, 0, GOOD, NONE, {8}, {0x2A}},
      {"get configuration cut to 4", false, {0x46, 0, 0, 0, 0, 0, 0, 0, 4}, 0, GOOD, NONE, {4}, {0, 0, 0, 0}},
      {"read TOC on a disk", false, {0x43, 0, 0, 0, 0, 0, 0, 0, 255}, 0, CHECK, ILLEGAL, {}, {}},
      {"read TOC on the CD", true, {0x43, 0, 0, 0, 0, 0, 1, 0, 255}, 0, GOOD, NONE, {}, {}},
      {"report LUNs with 8 bytes", false, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 8}, 0, CHECK, ILLEGAL, {}, {}},
      {"report LUNs", false, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16}, 0, GOOD, NONE, {16}, {0, 0, 0, 8, 0}},
      {"a group-3 operation code",
       false,
       {0x7E},
       0,
       CHECK,
       ILLEGAL,
       {},
       {},
       "Unsupported command length, command 7e"},
      {"an unknown operation code", false, {0x4A}, 0, CHECK, ILLEGAL, {}, {}, "Unknown SCSI command (4a)"},
      {"TEST UNIT READY on LUN 2", false, {0x00, 0x40}, 0, CHECK, ILLEGAL, {}, {}, "unimplemented LUN 2"},
      {"reserve(6) of a third party", false, {0x16, 1}, 0, CHECK, ILLEGAL, {}, {}},
      {"synchronize cache", false, {0x35}, 0, GOOD, NONE, {}, {}},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    kv_scsi_device_c* dev = row.on_cd ? cdrom.get() : disk.get();
    // Drops what earlier commands logged, so a message can be matched only by the row that should
    // cause it.
    take_log();
    outcome_t o = run_command(dev, row.on_cd ? &cd_rec : &disk_rec, row.cdb, row.lun);
    std::string log = take_log();
    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(dev->get_sense(), row.sense);
    // For a successful READ TOC on the CD the chunk sizes are left unchecked. The status and sense
    // are still compared.
    if (!(row.on_cd && row.cdb[0] == 0x43 && row.status == GOOD)) {
      EXPECT_EQ(o.chunks, row.chunks);
    }
    // Has to be an ASSERT: the next line slices head.size() bytes off the front, which would run
    // past the end of shorter data.
    ASSERT_GE(o.data.size(), row.head.size());
    EXPECT_EQ(bytes_t(o.data.begin(), o.data.begin() + row.head.size()), row.head);
    if (row.message) {
      EXPECT_NE(log.find(row.message), std::string::npos) << log;
    }
    EXPECT_EQ(dev->request_count(), 0u) << "every command leaves the pending list";
  }
  // A stream of commands reuses the released records.
  u32 pooled = kv_scsi_device_c::free_request_count();
  // Fifty commands in a row must leave the free list at the size it had before. A record lost or
  // newly allocated on each command would show up as a different count.
  for (int i = 0; i < 50; i++) run_command(disk.get(), &disk_rec, be_cdb10(0x28, 0, 1));
  EXPECT_EQ(kv_scsi_device_c::free_request_count(), pooled);
}

TEST_F(ScsiTest, WritesLandOnTheImageAndNeverGrowIt) {
  outcome_t o = run_command(disk.get(), &disk_rec, be_cdb10(0x2A, 2046, 2), 0, 0xC3);
  // Two blocks of 512 bytes are wanted from the host, hence the negative sign.
  EXPECT_EQ(o.answer, -1024);
  EXPECT_EQ(o.status, KV_SCSI_STATUS_GOOD);
  // Block 2047 exists and 2048 does not. The command is refused as a whole, so the last byte of
  // the file must still be 0xC3 from the first write and not 0xEE.
  o = run_command(disk.get(), &disk_rec, be_cdb10(0x2A, 2047, 2), 0, 0xEE);
  EXPECT_EQ(o.status, KV_SCSI_STATUS_CHECK_CONDITION);
  disk_image.reset();
  disk.reset();
  bytes_t file = read_file(dir.path() + "/disk.img");
  ASSERT_EQ(file.size(), 1048576u) << "a write past the end must not grow a flat image";
  EXPECT_EQ(file[2046 * 512], 0xC3);
  EXPECT_EQ(file[1048575], 0xC3);
  // The block just below the written range keeps its own fill byte, which shows that the write
  // started at 2046 and no earlier.
  EXPECT_EQ(file[2045 * 512], u8(2046));
}

TEST_F(ScsiTest, SenseAfterEject) {
  EXPECT_EQ(run_command(cdrom.get(), &cd_rec, {0x00}).status, KV_SCSI_STATUS_GOOD);
  // START STOP UNIT with 0x02 in byte 4 sets the load/eject bit and leaves the start bit clear,
  // which ejects the medium.
  EXPECT_EQ(run_command(cdrom.get(), &cd_rec, {0x1B, 0, 0, 0, 0x02}).status, KV_SCSI_STATUS_GOOD);
  EXPECT_EQ(run_command(cdrom.get(), &cd_rec, {0x00}).status, KV_SCSI_STATUS_CHECK_CONDITION);
  // Reports the failed TEST UNIT READY: sense key 2 (not ready) in byte 2 and additional code 0x3A
  // (medium not present) in byte 12.
  outcome_t o = run_command(cdrom.get(), &cd_rec, {0x03, 0, 0, 0, 18});
  EXPECT_EQ(o.data, (bytes_t{0xF0, 0, 0x02, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x3A, 0, 0, 0, 0, 0}));
  // Reading the sense clears it, so the same request now yields a 4-byte answer with key 0,
  // although the drive is still empty.
  o = run_command(cdrom.get(), &cd_rec, {0x03, 0, 0, 0, 18});
  EXPECT_EQ(o.data, (bytes_t{0xF0, 0, 0, 0}));
  EXPECT_EQ(run_command(cdrom.get(), &cd_rec, {0x25}).status, KV_SCSI_STATUS_CHECK_CONDITION)
      << "no medium, no capacity";
  // REQUEST SENSE of 2 bytes is refused; one of 3 from a NOT READY state too.
  EXPECT_EQ(run_command(cdrom.get(), &cd_rec, {0x03, 0, 0, 0, 2}).status, KV_SCSI_STATUS_CHECK_CONDITION);
}

// ---- mass storage -------------------------------------------------------------------------

bytes_t cbw(u32 tag, u32 length, bool in, bytes_t cdb, u32 size = 31) {
  bytes_t b(size, 0);
  // The command wrapper's signature, the letters USBC. The status wrapper that comes back ends in
  // S instead.
  const u8 head[] = {0x55, 0x53, 0x42, 0x43};
  memcpy(b.data(), head, 4);
  for (int i = 0; i < 4; i++) {
    // Tag and length go low byte first, unlike the big-endian fields inside the command block: a
    // length of 4096 becomes 0, 0x10, 0, 0.
    b[4 + i] = u8(tag >> (8 * i));
    b[8 + i] = u8(length >> (8 * i));
  }
  // The direction is given by the caller and not derived from the command, so a test can announce
  // a phase that contradicts it. Byte 13, the LUN, stays 0.
  b[12] = in ? 0x80 : 0;
  b[14] = u8(cdb.size());
  // The second condition keeps the copy inside a wrapper made short on purpose, such as the
  // 30-byte one that must be refused.
  for (size_t i = 0; i < cdb.size() && 15 + i < b.size(); i++) b[15 + i] = cdb[i];
  return b;
}

class MsdTest : public StorageTest {
 protected:
  // A started device behind port text `text`, reset and at address 1.
  kv_usb_device_c* plug(const std::string& text, const std::string& options = "") {
    port_list.reset(new kv_list_c(nullptr, "port1"));
    new kv_string_param_c(port_list.get(), "device", "", "", text.c_str(), 512);
    new kv_string_param_c(port_list.get(), "options", "", "", options.c_str(), 512);
    kv_usb_device_c* dev = nullptr;
    // A type of 0 means the text was refused, and no device exists to be kept.
    if (!device_registry.active_usb_devctl->init_device(port_list.get(), &log, &dev, nullptr)) return nullptr;
    // Ownership is taken before the start is tried, so a device that fails to start is still
    // released later.
    owned.reset(dev);
    // A device that is already connected after its creation is not started a second time.
    if (!dev->connected && !dev->start_device()) return nullptr;
    reset(dev);
    // SET_ADDRESS goes out to address 0, where the reset left the device, and moves it to 1. Tests
    // that use the returned device must therefore pass 1 as the address.
    control_out(dev, 0, 5, 1, 0);
    return dev;
  }
  // The IN data of `count` packets of `room` bytes, then the 13-byte CSW.
  bytes_t data_in(kv_usb_device_c* dev, int count, int room, bytes_t* csw) {
    bytes_t all, b;
    for (int i = 0; i < count; i++) {
      // Each packet has to fill the room offered, so count * room must be exactly the length
      // announced in the wrapper, as with 64 * 64 = 4096.
      EXPECT_EQ(in(dev, b, room, 1, 1), room);
      all.insert(all.end(), b.begin(), b.end());
    }
    EXPECT_EQ(in(dev, *csw, 13, 1, 1), 13);
    return all;
  }
  // The residue is stored low byte first from byte 8. The top byte is left out, which is enough
  // for the values compared here, at most 512.
  static u32 residue_of(const bytes_t& csw) { return u32(csw[8]) | u32(csw[9]) << 8 | u32(csw[10]) << 16; }

  logfunctions log;
  std::unique_ptr<kv_list_c> port_list;
  // Declared last and so destroyed first, while the port list and the log handed to init_device
  // still exist.
  std::unique_ptr<kv_usb_device_c> owned;
};

TEST_F(MsdTest, BulkOnlyPhases) {
  make_file(dir.path() + "/disk.img", 2048, 512);
  kv_usb_device_c* dev = plug("disk:" + dir.path() + "/disk.img");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->type, KV_USB_DEV_TYPE_DISK);
  EXPECT_STREQ(dev->describe(), ("USB HD: path='" + dir.path() + "/disk.img', mode='flat'").c_str());
  bytes_t csw;
  // READ(10) of 8 blocks in 64 packets of 64 bytes, then the CSW.
  ASSERT_EQ(out(dev, cbw(0x11, 4096, true, be_cdb10(0x28, 3, 8)), 2, 1), 31);
  bytes_t data = data_in(dev, 64, 64, &csw);
  // The read starts at block 3, filled with 4, and covers 8 blocks, so the last byte comes from
  // block 10, filled with 11.
  EXPECT_EQ(data.front(), 4);
  EXPECT_EQ(data.back(), 11);
  // The status wrapper opens with the letters USBS and repeats the tag, which is how a host
  // matches it to its command.
  EXPECT_EQ(bytes_t(csw.begin(), csw.begin() + 4), (bytes_t{0x55, 0x53, 0x42, 0x53}));
  EXPECT_EQ(csw[4], 0x11);
  EXPECT_EQ(residue_of(csw), 0u);
  EXPECT_EQ(csw[12], 0);
  // A REQUEST SENSE announcing 18 bytes while the target has 4: zeros fill the rest.
  ASSERT_EQ(out(dev, cbw(0x12, 18, true, {0x03, 0, 0, 0, 18}), 2, 1), 31);
  bytes_t b;
  EXPECT_EQ(in(dev, b, 18, 1, 1), 18);
  EXPECT_EQ(b, (bytes_t{0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(in(dev, csw, 13, 1, 1), 13);
  // The residue counts the bytes announced but not really supplied: 18 - 4 = 14. The padding zeros
  // do not count as data, and the status is still 0.
  EXPECT_EQ(residue_of(csw), 14u);
  EXPECT_EQ(csw[12], 0);
  // An unknown command with a 512-byte IN phase: 512 zeros, residue 512, status 1.
  ASSERT_EQ(out(dev, cbw(0x13, 512, true, {0x4A}), 2, 1), 31);
  // Even a failed command has to serve the whole announced phase, or the host would take the
  // status wrapper for data.
  data = data_in(dev, 8, 64, &csw);
  EXPECT_EQ(data, bytes_t(512, 0));
  EXPECT_EQ(residue_of(csw), 512u);
  EXPECT_EQ(csw[12], 1);
  // A CSW asked with 12 bytes of room answers nothing and keeps the phase.
  ASSERT_EQ(out(dev, cbw(0x14, 0, false, {0x00}), 2, 1), 31);
  EXPECT_EQ(in(dev, b, 12, 1, 1), 0);
  EXPECT_EQ(in(dev, csw, 13, 1, 1), 13);
  // WRITE(10) of 2 blocks in 16 packets, then read back from the host file.
  ASSERT_EQ(out(dev, cbw(0x15, 1024, false, be_cdb10(0x2A, 100, 2)), 2, 1), 31);
  // Each packet has its own byte, 0xA0 to 0xAF, over 16 * 64 = 1024 bytes, so a packet stored out
  // of place would show in the file.
  for (int i = 0; i < 16; i++) EXPECT_EQ(out(dev, bytes_t(64, u8(0xA0 + i)), 2, 1), 64);
  ASSERT_EQ(in(dev, csw, 13, 1, 1), 13);
  EXPECT_EQ(csw[12], 0);
  bytes_t file = read_file(dir.path() + "/disk.img");
  // Packet 0 opens block 100 and packet 15 closes block 101, so these two bytes mark both ends of
  // the write.
  EXPECT_EQ(file[100 * 512], 0xA0);
  EXPECT_EQ(file[102 * 512 - 1], 0xAF);
  // A READ CBW that announces an OUT phase is refused rather than written to the disk.
  ASSERT_EQ(out(dev, cbw(0x16, 512, false, be_cdb10(0x28, 0, 1)), 2, 1), 31);
  // The device still takes all 512 announced bytes and drops them. Only then can the host fetch
  // the failed status.
  for (int i = 0; i < 8; i++) EXPECT_EQ(out(dev, bytes_t(64, 0xEE), 2, 1), 64);
  ASSERT_EQ(in(dev, csw, 13, 1, 1), 13);
  EXPECT_EQ(csw[12], 1);
  // Block 0 keeps its fill byte 1, so none of the 0xEE data reached the image.
  EXPECT_EQ(read_file(dir.path() + "/disk.img")[0], 1);
  // The host announcing fewer bytes than the command moves: the command ends failed once
  // they are through, and the next CBW is taken.
  ASSERT_EQ(out(dev, cbw(0x19, 8, true, {0x12, 0, 0, 0, 36}), 2, 1), 31);
  // Room for 64 bytes is offered and the command has 36, but the announced 8 set the limit.
  EXPECT_EQ(in(dev, b, 64, 1, 1), 8);
  ASSERT_EQ(in(dev, csw, 13, 1, 1), 13);
  EXPECT_EQ(csw[12], 1);
  ASSERT_EQ(out(dev, cbw(0x1A, 512, false, be_cdb10(0x2A, 200, 2)), 2, 1), 31);
  // The command wants 1024 bytes and the host announces 512, so eight packets end the phase with
  // the target still short of data.
  for (int i = 0; i < 8; i++) EXPECT_EQ(out(dev, bytes_t(64, 0x77), 2, 1), 64);
  ASSERT_EQ(in(dev, csw, 13, 1, 1), 13);
  EXPECT_EQ(csw[12], 1);
  // A wrapper accepted in full and a status of 0 show that the two cut-off commands left nothing
  // pending.
  EXPECT_EQ(out(dev, cbw(0x1B, 0, false, {0x00}), 2, 1), 31);
  ASSERT_EQ(in(dev, csw, 13, 1, 1), 13);
  EXPECT_EQ(csw[12], 0);
  // A CBW of 30 bytes stalls, and so does every bulk token until a SETUP.
  take_log();
  EXPECT_EQ(out(dev, cbw(0x17, 0, false, {0x00}, 30), 2, 1), KV_USB_STALL);
  EXPECT_NE(take_log().find("bad CBW len"), std::string::npos);
  // This wrapper is well formed, so the refusal comes from the stall that the short one left
  // behind.
  EXPECT_EQ(out(dev, cbw(0x17, 0, false, {0x00}), 2, 1), KV_USB_STALL);
  // Any SETUP lifts the stall, and this one also resets the transport, so the next wrapper is
  // taken as a fresh command.
  EXPECT_EQ(control_out(dev, 0x21, 0xFF, 0, 0, 1), 0) << "bulk-only mass storage reset";
  EXPECT_EQ(out(dev, cbw(0x18, 0, false, {0x00}), 2, 1), 31);
}

// A transfer the target cannot serve at once is held (KV_USB_ASYNC); offered again it
// waits, and once the data is ready the next offer gets it whole.
TEST_F(MsdTest, HeldTransferCompletesWhenTheDataIsReady) {
  make_file(dir.path() + "/disk.img", 16, 512);
  // The cast holds because a "disk:" text creates a mass-storage device. The test needs the
  // concrete type to reach the target and the transport state.
  kv_usb_msd_c* dev = static_cast<kv_usb_msd_c*>(plug("disk:" + dir.path() + "/disk.img"));
  ASSERT_NE(dev, nullptr);
  // A READ(10) whose first chunk the target has not produced yet.
  bytes_t cdb = be_cdb10(0x28, 5, 1);
  cdb.resize(16);
  // The command goes straight to the target, past the bulk pipe. The answer promises 512 bytes,
  // but read_data has not been called, so no chunk is ready.
  ASSERT_EQ(dev->scsi_dev->send_command(0x21, cdb.data(), 0), 512);
  // These three fields put the transport in the state of an IN data phase: tag, bytes still owed
  // and mode. The tag must match the one given to the target, as it also comes back in the status
  // wrapper.
  dev->tag = 0x21;
  dev->data_len = 512;
  dev->mode = KV_MSD_MODE_DATAIN;
  bytes_t b;
  EXPECT_EQ(in(dev, b, 64, 1, 1), KV_USB_ASYNC);
  EXPECT_EQ(in(dev, b, 64, 1, 1), KV_USB_ASYNC) << "still waiting";
  // Produces the chunk that the held transfer is waiting for. The next offer is then served in
  // full, all 64 bytes at once.
  dev->scsi_dev->read_data(0x21);
  EXPECT_EQ(in(dev, b, 64, 1, 1), 64);
  // Block 5 is filled with 6.
  EXPECT_EQ(b, bytes_t(64, 6));
  bytes_t rest, csw;
  // Seven packets of 64 make 448 bytes, which with the first 64 complete the block. A byte lost or
  // sent twice around the hold would upset the count.
  for (int i = 0; i < 7; i++) {
    EXPECT_EQ(in(dev, b, 64, 1, 1), 64);
    rest.insert(rest.end(), b.begin(), b.end());
  }
  EXPECT_EQ(rest, bytes_t(448, 6));
  ASSERT_EQ(in(dev, csw, 13, 1, 1), 13);
  EXPECT_EQ(csw[4], 0x21);
  EXPECT_EQ(csw[12], 0);
}

// The descriptors follow the speed the port runs the disk at: full speed as before,
// 512-byte bulk packets at high speed, and at SuperSpeed USB 3.0 with a 512-byte default
// pipe, 1024-byte bulk packets with their companions and the BOS, no qualifier.
TEST_F(MsdTest, DescriptorsFollowTheSpeed) {
  make_file(dir.path() + "/disk.img", 16, 512);
  kv_usb_device_c* dev = plug("disk:" + dir.path() + "/disk.img");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->max_speed, KV_USB_SPEED_SUPER);
  struct {
    int speed;
    u16 bcd_usb;
    // At SuperSpeed this field is an exponent: 9 stands for 2^9 = 512 bytes. At the lower speeds
    // it is the size itself.
    u8 max_packet0;
    // 32 is 9 for the configuration, 9 for the interface and 7 for each of two endpoints.
    // SuperSpeed adds a 6-byte companion to each endpoint, which makes 44.
    size_t config_length;
    u16 bulk_packet;
    bool qualifier, bos;
  } cases[] = {
      {KV_USB_SPEED_FULL, 0x0200, 64, 32, 64, true, false},
      {KV_USB_SPEED_HIGH, 0x0200, 64, 32, 512, true, false},
      {KV_USB_SPEED_SUPER, 0x0300, 9, 44, 1024, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    // Changed on the running device without a new reset, so the descriptors have to be chosen at
    // the time of each request.
    dev->speed = c.speed;
    bytes_t d = control_in(dev, 0x80, 6, 0x100, 0, 18, 1);
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[2] | d[3] << 8, c.bcd_usb);
    EXPECT_EQ(d[7], c.max_packet0);
    bytes_t conf = control_in(dev, 0x80, 6, 0x200, 0, 255, 1);
    ASSERT_EQ(conf.size(), c.config_length);
    // Only the low byte of the 16-bit total is compared, which is enough while the lengths stay
    // below 256.
    EXPECT_EQ(conf[2], c.config_length) << "total length";
    // The two bulk endpoints, each followed at SuperSpeed by its companion.
    size_t ep1 = 18, ep2 = c.speed == KV_USB_SPEED_SUPER ? 31 : 25;
    // The first endpoint starts at 9 + 9 = 18 and the second at 18 + 7 = 25, or at 31 when a
    // 6-byte companion lies between them. 0x81 is IN endpoint 1, 0x02 is OUT endpoint 2.
    EXPECT_EQ(conf[ep1 + 2], 0x81);
    EXPECT_EQ(conf[ep2 + 2], 0x02);
    EXPECT_EQ(conf[ep1 + 4] | conf[ep1 + 5] << 8, c.bulk_packet);
    EXPECT_EQ(conf[ep2 + 4] | conf[ep2 + 5] << 8, c.bulk_packet);
    if (c.speed == KV_USB_SPEED_SUPER) {
      // Each companion begins right after its 7-byte endpoint descriptor, at 18 + 7 = 25 and 31 +
      // 7 = 38, with its length 6 and type 0x30.
      EXPECT_EQ((bytes_t{conf[25], conf[26]}), (bytes_t{6, 0x30}));
      EXPECT_EQ((bytes_t{conf[38], conf[39]}), (bytes_t{6, 0x30}));
    }
    // A refused request comes back from control_in as an empty vector, so a size of 0 stands for
    // "no such descriptor".
    EXPECT_EQ(control_in(dev, 0x80, 6, 0x600, 0, 10, 1).size(), c.qualifier ? 10u : 0u);
    bytes_t bos = control_in(dev, 0x80, 6, 0xF00, 0, 255, 1);
    if (c.bos) {
      ASSERT_EQ(bos.size(), 15u);
      // Length 5, type 0x0F, total length 15 and one capability: the 5-byte header plus the
      // 10-byte SuperSpeed entry checked on the next line.
      EXPECT_EQ((bytes_t{bos[0], bos[1], bos[2], bos[4]}), (bytes_t{5, 0x0F, 15, 1}));
      EXPECT_EQ((bytes_t{bos[5], bos[6], bos[7]}), (bytes_t{10, 0x10, 3})) << "SuperSpeed device capability";
    } else {
      EXPECT_TRUE(bos.empty());
    }
  }
  take_log();
}

TEST_F(MsdTest, DeviceTextsAndFailedStarts) {
  make_file(dir.path() + "/disk.img", 16, 512);
  struct row_t {
    std::string text;
    bool starts;
    const char* message;
  } rows[] = {
      {"disk:growing:" + dir.path() + "/missing.img", false, "could not open hard drive image file"},
      {"disk:" + dir.path() + "/missing.img", false, "could not open hard drive image file"},
      {"disk:flat:" + dir.path() + "/disk.img", true, nullptr},
      {"disk:bogus:" + dir.path() + "/disk.img", false, "unknown disk image mode 'bogus'"},
      {"cdrom:" + dir.path() + "/missing.iso", false, "could not open cdrom image file"},
      {"printer:" + dir.path(), false, "Could not create/open"},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.text);
    take_log();
    // plug returns null both for a text the factory refuses and for a device that fails to start.
    // The message tells the two apart.
    EXPECT_EQ(plug(row.text) != nullptr, row.starts);
    std::string log = take_log();
    if (row.message) {
      EXPECT_NE(log.find(row.message), std::string::npos) << log;
    }
  }
  // A drive-letter path keeps its colon and the flat mode.
  kv_usb_msd_c letter(KV_USB_DEV_TYPE_DISK, "c:\\disk.img");
  EXPECT_EQ(letter.image_path, "c:\\disk.img");
  EXPECT_EQ(letter.image_mode, KV_IMAGE_MODE_FLAT);
}

// An undoable image with its redo log named by the "journal:" option: the guest's
// writes go to the journal, the base image stays as it was.
TEST_F(MsdTest, JournalOptionTakesTheWrites) {
  make_file(dir.path() + "/base.img", 64, 512);
  std::string journal = dir.path() + "/redo.log";
  kv_usb_device_c* dev = plug("disk:undoable:" + dir.path() + "/base.img", "journal:" + journal);
  ASSERT_NE(dev, nullptr);
  bytes_t csw, b;
  // Writes block 3, whose original fill byte is 4. That value is looked for in the base image at
  // the end.
  ASSERT_EQ(out(dev, cbw(1, 512, false, be_cdb10(0x2A, 3, 1)), 2, 1), 31);
  for (int i = 0; i < 8; i++) EXPECT_EQ(out(dev, bytes_t(64, 0x99), 2, 1), 64);
  ASSERT_EQ(in(dev, csw, 13, 1, 1), 13);
  EXPECT_EQ(csw[12], 0);
  ASSERT_EQ(out(dev, cbw(2, 512, true, be_cdb10(0x28, 3, 1)), 2, 1), 31);
  EXPECT_EQ(in(dev, b, 64, 1, 1), 64);
  EXPECT_EQ(b, bytes_t(64, 0x99)) << "the write reads back";
  // The device is released before the files are read, so both are examined in the state it leaves
  // behind.
  owned.reset();
  EXPECT_EQ(read_file(dir.path() + "/base.img")[3 * 512], 4) << "the base image is untouched";
  EXPECT_FALSE(read_file(journal).empty());
}

// The CD-ROM's run-time menu: eject and insert, and a medium of another size.
TEST_F(MsdTest, CdromMenuEjectsAndInserts) {
  make_file(dir.path() + "/small.iso", 40, 2048);
  make_file(dir.path() + "/big.iso", 100, 2048);
  kv_usb_msd_c* dev = static_cast<kv_usb_msd_c*>(plug("cdrom:" + dir.path() + "/small.iso"));
  ASSERT_NE(dev, nullptr);
  ASSERT_NE(dev->cdrom_menu, nullptr);
  // The drive's number is taken from the menu's own name, past its first five characters, so the
  // test does not depend on how many drives were created before.
  EXPECT_STREQ(dev->cdrom_menu->get_title(),
               ("USB CD-ROM #" + std::string(dev->cdrom_menu->get_name() + 5) + " Configuration").c_str());
  kv_enum_param_c* status = kv_siminterface->get_param_enum("status", dev->cdrom_menu);
  kv_string_param_c* path = kv_siminterface->get_param_string("path", dev->cdrom_menu);
  ASSERT_TRUE(status && path);
  // Sends TEST UNIT READY through the bulk pipe and returns the status byte of the wrapper: 0 with
  // a medium in, 1 without.
  auto tur = [&]() {
    bytes_t csw;
    EXPECT_EQ(out(dev, cbw(1, 0, false, {0x00}), 2, 1), 31);
    EXPECT_EQ(in(dev, csw, 13, 1, 1), 13);
    return csw[12];
  };
  auto capacity = [&]() {
    bytes_t data, csw;
    EXPECT_EQ(out(dev, cbw(2, 8, true, {0x25}), 2, 1), 31);
    EXPECT_EQ(in(dev, data, 8, 1, 1), 8);
    EXPECT_EQ(in(dev, csw, 13, 1, 1), 13);
    // Reads the low 16 bits of the last block's address, so a disc of 40 blocks gives 39 and one
    // of 100 gives 99.
    return u32(data[2]) << 8 | data[3];
  };
  EXPECT_EQ(tur(), 0);
  EXPECT_EQ(capacity(), 39u);
  // The menu acts as soon as the value is set, with no separate apply step as the hub's device
  // texts need.
  status->set_value(0);
  EXPECT_EQ(tur(), 1) << "an ejected medium is not ready";
  // A new path while nothing is in is stored; inserting loads it with its own size.
  path->set_text((dir.path() + "/big.iso").c_str());
  EXPECT_STREQ(path->get_text(), (dir.path() + "/big.iso").c_str());
  status->set_value(1);
  EXPECT_EQ(tur(), 0);
  EXPECT_EQ(capacity(), 99u);
  // Changing the path while a medium is in sets it to "none" and ejects.
  take_log();
  path->set_text((dir.path() + "/small.iso").c_str());
  EXPECT_NE(take_log().find("direct path change not supported (setting to 'none')"), std::string::npos);
  EXPECT_STREQ(path->get_text(), "none");
  // The forced ejection shows in the menu too, so its status agrees with the drive.
  EXPECT_EQ(status->get_value(), 0);
  EXPECT_EQ(tur(), 1);
  // Inserted with the path "none" loads nothing.
  status->set_value(1);
  EXPECT_EQ(tur(), 1);
  // A path that cannot be loaded puts the status back to ejected.
  path->set_text((dir.path() + "/missing.iso").c_str());
  status->set_value(1);
  // The failed load resets the parameter itself, so the menu does not show a medium that the drive
  // lacks.
  EXPECT_EQ(status->get_value(), 0);
  EXPECT_EQ(tur(), 1);
}

// ---- the hub ------------------------------------------------------------------------------

TEST_F(MsdTest, HubPortsAndForwarding) {
  kv_usb_hub_c* hub = static_cast<kv_usb_hub_c*>(plug("hub"));
  ASSERT_NE(hub, nullptr);
  // Four ports are the default when the text gives no count.
  EXPECT_EQ(hub->port_count, 4);
  bytes_t b;
  EXPECT_EQ(in(hub, b, 1, 1, 1), KV_USB_NAK) << "no changes";
  EXPECT_EQ(control_in(hub, 0xA0, 6, 0x2900, 0, 64, 1), (bytes_t{9, 0x29, 4, 0xa9, 0, 0x32, 0x64, 0, 0xff}));
  // A low-speed mouse on port 1 through the run-time menu.
  kv_list_c* menu = hub->menu_list;
  kv_string_param_c* device = kv_siminterface->get_param_string("port1.device", menu);
  ASSERT_NE(device, nullptr);
  device->set_text("mouse");
  // Setting the text only records the wish. The device appears when apply_runtime_config runs, so
  // a port must not be expected to fill before that call.
  EXPECT_EQ(hub->ports[0].device, nullptr) << "created when the run-time options are applied";
  hub->apply_runtime_config();
  ASSERT_NE(hub->ports[0].device, nullptr);
  // The first two bytes are the port status, low byte first: 0x0301 is connected, powered and low
  // speed. The last two are the changes, here a new connection.
  EXPECT_EQ(control_in(hub, 0xA3, 0, 0, 1, 4, 1), (bytes_t{0x01, 0x03, 0x01, 0x00}));
  EXPECT_EQ(in(hub, b, 1, 1, 1), 1);
  // Bit 0 belongs to the hub itself and bit n to port n, so a change on port 1 reads as 0x02.
  EXPECT_EQ(b, bytes_t{0x02});
  // The mouse answers nothing until its port is reset.
  EXPECT_EQ(setup(hub, 0x80, 6, 0x100, 0, 18, 0), KV_USB_NO_DEVICE);
  // Request 3 sets feature 4, the port reset, on the port named by the index. The hub resets the
  // mouse behind it, which is what makes the mouse answer at address 0.
  EXPECT_EQ(control_out(hub, 0x23, 3, 4, 1, 1), 0);
  // The port is now enabled too, 0x0303, and the changes are 0x11: the connection that is still
  // unacknowledged and the finished reset.
  EXPECT_EQ(control_in(hub, 0xA3, 0, 0, 1, 4, 1), (bytes_t{0x03, 0x03, 0x11, 0x00}));
  // Change bits stay set until the host clears them: feature 20 is the reset change and feature 16
  // the connection change.
  EXPECT_EQ(control_out(hub, 0x23, 1, 20, 1, 1), 0);
  EXPECT_EQ(control_out(hub, 0x23, 1, 16, 1, 1), 0);
  EXPECT_EQ(control_in(hub, 0xA3, 0, 0, 1, 4, 1), (bytes_t{0x03, 0x03, 0x00, 0x00}));
  EXPECT_EQ(control_in(hub, 0x80, 6, 0x100, 0, 18, 0).size(), 18u)
      << "the mouse at address 0, through the hub";
  // Class 9 is a hub. The mouse at address 0 and the hub at address 1 answer through the same
  // object, told apart by the address of the token alone.
  EXPECT_EQ(control_in(hub, 0x80, 6, 0x100, 0, 18, 1)[8], 0x09) << "the hub's own address is the hub";
  // Reset of an empty port changes nothing; a connected port ignores a new text.
  EXPECT_EQ(control_out(hub, 0x23, 3, 4, 3, 1), 0);
  // Only the power bit is set, and no reset change is reported for a port with nothing on it.
  EXPECT_EQ(control_in(hub, 0xA3, 0, 0, 3, 4, 1), (bytes_t{0x00, 0x01, 0x00, 0x00}));
  device->set_text("tablet");
  hub->apply_runtime_config();
  EXPECT_EQ(hub->ports[0].device->type, KV_USB_DEV_TYPE_MOUSE);
  device->set_text("none");
  // Unlike a connection, a removal takes effect as soon as the text is set, without
  // apply_runtime_config.
  EXPECT_EQ(hub->ports[0].device, nullptr);
  EXPECT_EQ(control_in(hub, 0xA3, 0, 0, 1, 4, 1), (bytes_t{0x00, 0x03, 0x03, 0x00}))
      << "connection and enable changed; the low-speed bit stays until the next connect";
  // Unknown features and ports stall.
  take_log();
  EXPECT_EQ(control_out(hub, 0x23, 3, 9, 1, 1), KV_USB_STALL);
  EXPECT_NE(take_log().find("Unknown SetPortFeature: 9"), std::string::npos);
  // The hub has four ports, so index 5 is out of range although feature 4 is valid.
  EXPECT_EQ(control_out(hub, 0x23, 3, 4, 5, 1), KV_USB_STALL);
}

TEST_F(MsdTest, EightPortHubStatusChangesAndStartupPorts) {
  std::string lp = dir.path() + "/lp.out";
  port_list.reset(new kv_list_c(nullptr, "port1"));
  new kv_string_param_c(port_list.get(), "device", "", "", "hub:8", 512);
  new kv_string_param_c(port_list.get(), "options", "", "", ("port8:printer:" + lp).c_str(), 512);
  kv_usb_device_c* dev = nullptr;
  // Called directly instead of through plug, so that the returned type can be checked and the port
  // examined before the first reset.
  ASSERT_EQ(device_registry.active_usb_devctl->init_device(port_list.get(), &log, &dev, nullptr),
            KV_USB_DEV_TYPE_HUB);
  owned.reset(dev);
  kv_usb_hub_c* hub = static_cast<kv_usb_hub_c*>(dev);
  // Ports count from 1 in the texts and from 0 in the array. A port named in the startup options
  // is filled during init_device, with no apply step.
  ASSERT_NE(hub->ports[7].device, nullptr);
  EXPECT_EQ(hub->ports[7].device->type, KV_USB_DEV_TYPE_PRINTER);
  reset(hub);
  control_out(hub, 0, 5, 1, 0);
  bytes_t b;
  EXPECT_EQ(in(hub, b, 2, 1, 1), 2);
  // Eight ports and the hub's own bit need 9 bits, so port 8 lands in bit 0 of the second byte.
  EXPECT_EQ(b, (bytes_t{0x00, 0x01}));
  EXPECT_EQ(in(hub, b, 1, 1, 1), 1) << "one byte offered: port 8's bit is not sent";
  EXPECT_EQ(b, bytes_t{0x00});
  EXPECT_EQ(in(hub, b, 0, 1, 1), KV_USB_BABBLE);
  bytes_t desc = control_in(hub, 0xA0, 6, 0x2900, 0, 64, 1);
  // One byte longer than the four-port descriptor, because the bitmap of removable devices also
  // needs 9 bits here. The closing 0xff is still a single byte.
  EXPECT_EQ(desc.size(), 10u);
  EXPECT_EQ(bytes_t(desc.end() - 3, desc.end()), (bytes_t{0, 0, 0xff}));
}

// ---- the printer --------------------------------------------------------------------------

TEST_F(MsdTest, PrinterWritesTheJobAndAnswersItsRequests) {
  std::string lp = dir.path() + "/lp.out";
  kv_usb_device_c* dev = plug("printer:" + lp);
  ASSERT_NE(dev, nullptr);
  // The identifier opens with its own length, high byte first: 0x00CD is 205, the size of the full
  // answer. A request for 2 bytes gets just this prefix.
  EXPECT_EQ(control_in(dev, 0xA1, 0, 0, 0, 2, 1), (bytes_t{0x00, 0xCD}));
  bytes_t id = control_in(dev, 0xA1, 0, 0, 0, 1024, 1);
  ASSERT_EQ(id.size(), 205u);
  // Starts at offset 2 to step over the length prefix.
  EXPECT_EQ(std::string(id.begin() + 2, id.begin() + 22), "MFG:HEWLETT-PACKARD;");
  EXPECT_EQ(id.back(), 0);
  EXPECT_EQ(control_in(dev, 0xA1, 1, 0, 0, 1, 1), bytes_t{0x18});
  bytes_t job(10000);
  // Adding i >> 8 keeps the pattern from repeating every 256 bytes, so lost or swapped packets
  // change the comparison.
  for (size_t i = 0; i < job.size(); i++) job[i] = u8(i * 7 + (i >> 8));
  for (size_t at = 0; at < job.size(); at += 64) {
    // 10000 bytes are 156 full packets and a last one of 16, so a short packet is covered as well.
    size_t n = job.size() - at < 64 ? job.size() - at : 64;
    ASSERT_EQ(out(dev, bytes_t(job.begin() + at, job.begin() + at + n), 2, 1), int(n));
  }
  bytes_t status;
  EXPECT_EQ(in(dev, status, 64, 1, 1), 0) << "the status channel hands out no bytes it did not write";
  // The file is read while the printer is still plugged in, so the job must be in the host file by
  // now and not only after the device is closed.
  EXPECT_EQ(read_file(lp), job);
  take_log();
  EXPECT_TRUE(control_in(dev, 0x80, 6, 0x304, 0, 255, 1).empty());
  EXPECT_NE(take_log().find("USB Printer handle_control: unknown string descriptor 0x04"), std::string::npos);
  // GET_STATUS stalls before an address, answers 01 00 after it.
  reset(dev);
  EXPECT_TRUE(control_in(dev, 0x80, 0, 0, 0, 2).empty());
  control_out(dev, 0, 5, 1, 0);
  EXPECT_EQ(control_in(dev, 0x80, 0, 0, 0, 2, 1), (bytes_t{0x01, 0x00}));
}

TEST_F(MsdTest, PrinterRefusesLinksAndNonFiles) {
  std::string target = dir.path() + "/target";
  make_file(target, 1, 16);
  std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string fifo = dir.path() + "/fifo";
  // Opening a FIFO for writing normally waits for a reader, so the printer has to refuse it
  // without getting stuck.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The last entry is wrapped in std::string because a braced list needs one common element type
  // for the loop to deduce.
  for (const std::string& path : {link, fifo, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    take_log();
    EXPECT_EQ(plug("printer:" + path), nullptr);
    EXPECT_NE(take_log().find("Could not create/open " + path), std::string::npos);
  }
  // The size is still 16, so the refused open did not truncate the target on the way.
  EXPECT_EQ(read_file(target).size(), 16u) << "the file behind the link is left alone";
}

}  // namespace
