// VMware 3 and VMware 4 images; VMware 4 against qemu-img.
#include <cstring>
#include <memory>

#include "image_fixture.h"
#include "images/flat_image.h"
#include "images/journal_images.h"
#include "images/vmware3_image.h"
#include "images/vmware4_image.h"

// Builds VMware 3 and VMware 4 images in memory or with qemu-img, drives them through the image
// classes and checks both the sectors returned and the bytes left in the files. Handmade images
// are patched through raw 32-bit fields, so a test can place one table entry or spoil one header
// value. Sectors are written as numbered stamps, which lets a later read prove that each one
// landed at its own address. Tests of stored data close or destroy the image before they examine
// the file or reopen it, since a modified grain may still be in memory until then. A failed read
// comes back as an empty vector, while a grain that was never written comes back as zeros.
static void put32(std::vector<u8>& b, size_t at, u32 v) { memcpy(&b[at], &v, 4); }
// The offset counts bytes, need not be aligned because of the memcpy, and must leave four bytes
// before the end of the vector.
static u32 get32(const std::vector<u8>& b, size_t at) {
  u32 v;
  memcpy(&v, &b[at], 4);
  return v;
}

class VMware3Test : public ImageTest {};

// File n of a chain carries the number n + 1 in two digits, placed before the extension: index 1
// gives "-02". Index 0 keeps the name as it is, and a name without an extension gets the number at
// its end.
TEST_F(VMware3Test, ChainFileNames) {
  EXPECT_EQ(vmware3_disk_image_t::make_cow_name("disk.vmdk", 0), "disk.vmdk");
  EXPECT_EQ(vmware3_disk_image_t::make_cow_name("disk.vmdk", 1), "disk-02.vmdk");
  EXPECT_EQ(vmware3_disk_image_t::make_cow_name("disk.vmdk", 2), "disk-03.vmdk");
  EXPECT_EQ(vmware3_disk_image_t::make_cow_name("disk", 2), "disk-03");
}

// What the file holds at any moment is what a run killed then leaves: a copy of it
// opened as a second image.
static std::vector<u8> sectors_of_copy(const std::string& file, const std::string& copy, u64 first,
                                       u64 count) {
  // The copy is taken while the image under test still has the original open, so data held back in
  // memory would be missing from it. A failed open or a short read gives an empty vector, which is
  // why callers check the size before they look at the stamps.
  write_file(copy, read_file(file));
  vmware3_disk_image_t image;
  if (image.open(copy.c_str(), KV_OPEN_RDONLY) != 1) return {};
  image.lseek((s64)first * 512, KV_SEEK_SET);
  std::vector<u8> data(count * 512);
  if (image.read(data.data(), data.size()) != (s64)data.size()) return {};
  return data;
}

TEST_F(VMware3Test, WritesReachTheFileBeforeTheyAreAnswered) {
  // One second-level table has 4096 entries for grains of 16 sectors, so it covers 65536 sectors
  // or 32 MiB. Sector 5 therefore belongs to the first table and sector 70000 to the second.
  const u32 sectors = 131072;  // 64 MiB: two first-level entries
  write_file(path("disk.vmdk"), cowd_file(sectors, 16, 0, 1, 0));
  std::string p = path("disk.vmdk");
  std::string copy = path("copy.vmdk");
  u64 fresh = file_size(p);
  vmware3_disk_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 1);
  EXPECT_EQ(image.hd_size, (u64)sectors * 512);
  EXPECT_EQ(image.heads, 16u);
  EXPECT_EQ(image.capabilities(), (u32)KV_IMAGE_CAP_OWN_GEOMETRY);
  EXPECT_EQ(read_sectors(&image, 5, 2), std::vector<u8>(1024, 0));
  EXPECT_EQ(file_size(p), fresh) << "reading a missing grain writes nothing";

  // The first write into a grain appends its table and the grain at once.
  ASSERT_TRUE(write_sectors(&image, 5, stamped_sector(5)));
  // The table takes 4096 * 4 bytes, which is 32 sectors, and the grain takes 16. The whole grain
  // is appended although one sector was written.
  EXPECT_EQ(file_size(p), fresh + (32 + 16) * 512);
  std::vector<u8> kept = sectors_of_copy(p, copy, 5, 1);
  ASSERT_EQ(kept.size(), 512u);
  EXPECT_TRUE(holds_stamps(kept.data(), 5, 1));
  // A second write inside the same grain goes to its place in the file.
  ASSERT_TRUE(write_sectors(&image, 6, stamped_sector(6)));
  EXPECT_EQ(file_size(p), fresh + (32 + 16) * 512);
  kept = sectors_of_copy(p, copy, 5, 2);
  ASSERT_EQ(kept.size(), 1024u);
  EXPECT_TRUE(holds_stamps(kept.data(), 5, 2));

  // A write across the grain boundary (sectors 14..17), then the second table.
  std::vector<u8> span;
  for (u64 n = 14; n < 18; n++) {
    std::vector<u8> s = stamped_sector(n);
    span.insert(span.end(), s.begin(), s.end());
  }
  // Sectors 14 and 15 lie in grain 0, which already exists, and 16 and 17 in grain 1, so this
  // write appends one grain and no table.
  ASSERT_TRUE(write_sectors(&image, 14, span));
  // 70000 - 65536 = 4464 falls in the second table, which does not exist yet, so a table and a
  // grain are appended.
  ASSERT_TRUE(write_sectors(&image, 70000, stamped_sector(70000)));
  std::vector<u8> back = read_sectors(&image, 13, 6);
  ASSERT_EQ(back.size(), 6u * 512);
  // Sector 13 shares grain 0 with written sectors but was never written itself, so it must read as
  // zeros.
  EXPECT_EQ(std::vector<u8>(back.begin(), back.begin() + 512), std::vector<u8>(512, 0));
  EXPECT_TRUE(holds_stamps(back.data() + 512, 14, 4));
  kept = sectors_of_copy(p, copy, 70000, 1);
  ASSERT_EQ(kept.size(), 512u);
  EXPECT_TRUE(holds_stamps(kept.data(), 70000, 1));
  EXPECT_TRUE(image.flush());
  image.close();
  // Two second-level tables (32 sectors each) and three grains (16 each) appended.
  EXPECT_EQ(file_size(p), fresh + (2 * 32 + 3 * 16) * 512);
  // Bytes 28 to 31 of the header hold the next free sector. It has to move on by the same 112
  // sectors as the file grew, or the next allocation would land on tables or grains already in
  // use.
  EXPECT_EQ(get32(read_file(p), 28), (fresh / 512) + 2 * 32 + 3 * 16);

  ASSERT_EQ(image.open(p.c_str()), 1);
  back = read_sectors(&image, 4, 3);
  ASSERT_EQ(back.size(), 1536u);
  EXPECT_TRUE(holds_stamps(back.data() + 512, 5, 2));
  back = read_sectors(&image, 70000, 1);
  ASSERT_EQ(back.size(), 512u);
  EXPECT_TRUE(holds_stamps(back.data(), 70000, 1));
  // Seeking to the end answers from the header's count for the whole disk, not from hd_size, which
  // is 64 MiB here.
  EXPECT_EQ(image.lseek(0, KV_SEEK_END), 0) << "whole-disk sectors are 0 in this header";
}

TEST_F(VMware3Test, GrainsBeyondFourGiBUseTheirOwnTableSlots) {
  // An 8 GiB file: the first-level entries past 4 GiB must pick second-level slots from
  // the offset within their own 32 MiB, not from bits above 4 GiB.
  write_file(path("big.vmdk"), cowd_file(1u << 24, 16, 0, 1, 0));
  std::string p = path("big.vmdk");
  // The first sector lies 4096 bytes past 4 GiB and the last one 4096 bytes past 0, so they would
  // fall on the same place if the offset were cut to 32 bits. They belong to first-level entries
  // 128 and 0. The middle one is the last sector of the disk: entry 255, grain 4095.
  const u64 sectors[] = {(1ull << 23) + 8, (1ull << 24) - 1, 8};
  {
    vmware3_disk_image_t image;
    ASSERT_EQ(image.open(p.c_str()), 1);
    EXPECT_EQ(read_sectors(&image, sectors[0], 1), std::vector<u8>(512, 0));
    // All three are written before any is read back, so a write that hit another's slot would show
    // as a wrong stamp after the reopen.
    for (u64 s : sectors) ASSERT_TRUE(write_sectors(&image, s, stamped_sector(s))) << s;
  }
  vmware3_disk_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 1);
  for (u64 s : sectors) {
    std::vector<u8> back = read_sectors(&image, s, 1);
    ASSERT_EQ(back.size(), 512u) << s;
    EXPECT_TRUE(holds_stamps(back.data(), s, 1)) << s;
  }
  // This is the next grain under a table that now exists, so the zeros come from an empty grain
  // entry and not from a missing table.
  EXPECT_EQ(read_sectors(&image, sectors[0] + 16, 1), std::vector<u8>(512, 0));
}

TEST_F(VMware3Test, ChainOfFilesCoversConsecutiveStretches) {
  const u32 part = 65536;
  // Both headers carry the total of 131072 sectors beside their own 65536. With that total
  // present, seeking to the end gives the full size of the chain.
  write_file(path("disk.vmdk"), cowd_file(part, 16, 0, 2, 2 * part));
  write_file(path("disk-02.vmdk"), cowd_file(part, 16, 1, 2, 2 * part));
  std::string p = path("disk.vmdk");
  vmware3_disk_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 1);
  EXPECT_EQ(image.chain_length(), 2u);
  EXPECT_EQ(image.hd_size, 2ull * part * 512);
  EXPECT_EQ(image.lseek(0, KV_SEEK_END), (s64)(2ull * part * 512));
  std::vector<u8> span;
  // Sectors 65534 to 65537 put two sectors in each file, so a single write has to be split where
  // the first file ends.
  for (u64 n = part - 2; n < part + 2; n++) {
    std::vector<u8> s = stamped_sector(n);
    span.insert(span.end(), s.begin(), s.end());
  }
  ASSERT_TRUE(write_sectors(&image, part - 2, span));
  image.close();
  // 2560 bytes are five sectors, which hold the header and the first-level table that starts at
  // byte 2048. Anything larger means that a table and a grain were appended to the second file.
  EXPECT_GT(file_size(path("disk-02.vmdk")), 2560u) << "the second half went to the second file";
  ASSERT_EQ(image.open(p.c_str()), 1);
  std::vector<u8> back = read_sectors(&image, part - 2, 4);
  ASSERT_EQ(back.size(), 2048u);
  EXPECT_TRUE(holds_stamps(back.data(), part - 2, 4));
  EXPECT_EQ(read_sectors(&image, 2 * part, 1), std::vector<u8>()) << "beyond the chain";
}

TEST_F(VMware3Test, HostileHeadersAreRefused) {
  // Each case changes one 32-bit header field of an image that is otherwise valid, so the refusal
  // can be put down to that field. For example, a grain of 1 << 17 sectors is twice the 65536
  // sectors that one table covers.
  struct Case {
    const char* what;
    size_t offset;
    u32 value;
  } cases[] = {
      {"grain size 0", 16, 0},
      {"grain size not a power of two", 16, 24},
      {"grain larger than a table's stretch", 16, 1u << 17},
      {"first-level table beyond the file", 24, 0x01000000},
      {"first-level table offset beyond the file", 20, 0x00FFFFFF},
      {"missing chain file", 1652, 3},
      // New tables and grains would be written 1 TiB past the end, or over the header.
      {"next free sector beyond the file", 28, 0x7FFFFF00},
      {"next free sector inside the header", 28, 0},
  };
  for (const Case& c : cases) {
    std::vector<u8> b = cowd_file(65536, 16, 0, 1, 0);
    put32(b, c.offset, c.value);
    write_file(path("bad.vmdk"), b);
    std::string p = path("bad.vmdk");
    vmware3_disk_image_t image;
    EXPECT_EQ(image.open(p.c_str()), -1) << c.what;
    EXPECT_NE(take_log().find("vmware3 COW Disk"), std::string::npos) << c.what;
  }
  // A second-level entry beyond the file fails the read instead of serving garbage.
  std::vector<u8> b = cowd_file(65536, 16, 0, 1, 0);
  put32(b, 2048, 5);  // first-level entry 0 -> table at sector 5
  // The table at sector 5 needs its full 4096 entries of 4 bytes inside the file. All are zero, so
  // only the entry set next is bad.
  b.resize(5 * 512 + 4096 * 4, 0);
  put32(b, 5 * 512, 0x00FFFFFF);  // grain 0 far beyond the end
  write_file(path("bad.vmdk"), b);
  std::string p = path("bad.vmdk");
  vmware3_disk_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 1);
  EXPECT_EQ(read_sectors(&image, 0, 1), std::vector<u8>());
  // Sector 16 is in grain 1, whose entry is 0. A bad entry fails its own grain and leaves its
  // neighbours readable.
  EXPECT_EQ(read_sectors(&image, 16, 1), std::vector<u8>(512, 0));
}

class VMware4Test : public ImageTest {
 protected:
  // Reads the whole image through kelvo's class.
  std::vector<u8> read_all(const std::string& file) {
    vmware4_disk_image_t image;
    if (image.open(file.c_str(), KV_OPEN_RDONLY) < 0) return {};
    return read_sectors(&image, 0, image.hd_size / 512);
  }
};

TEST_F(VMware4Test, GeometryFromTheHeader) {
  // 1032192 sectors are 1024 * 16 * 63, or 528482304 bytes. The resize to eight sectors puts the
  // directories named at sectors 1 and 2 inside the file.
  std::vector<u8> h = vmdk4_header(1032192, 128, 512, 1, 2);
  h.resize(4096);
  write_file(path("g.vmdk"), h);
  std::string p = path("g.vmdk");
  vmware4_disk_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 1);
  EXPECT_EQ(image.cylinders, 1024u);
  EXPECT_EQ(image.heads, 16u);
  EXPECT_EQ(image.spt, 63u);
  EXPECT_EQ(image.hd_size, 528482304u);
  EXPECT_EQ(image.lseek(0, KV_SEEK_END), 528482304);
}

TEST_F(VMware4Test, ReadsWhatQemuImgWrote) {
  SKIP_WITHOUT_QEMU_IMG();
  write_stamped_raw(path("raw.img"), 20480);
  ASSERT_EQ(run_command("qemu-img convert -f raw -O vmdk '" + path("raw.img") + "' '" + path("a.vmdk") + "'"),
            0);
  // The image is converted back to raw so that qemu-img's own reading of it is the reference.
  // Checking the stamps as well ties both readings to the original data.
  ASSERT_EQ(
      run_command("qemu-img convert -f vmdk -O raw '" + path("a.vmdk") + "' '" + path("qemu.raw") + "'"), 0);
  EXPECT_EQ(probe_image_format(path("a.vmdk").c_str()), KV_IMAGE_MODE_VMWARE4);
  std::vector<u8> ours = read_all(path("a.vmdk"));
  ASSERT_EQ(ours.size(), 20480u * 512);
  EXPECT_TRUE(ours == read_file(path("qemu.raw")));
  EXPECT_TRUE(holds_stamps(ours.data(), 0, 20480));
}

TEST_F(VMware4Test, WritesPassQemuImgCheckAndCompare) {
  SKIP_WITHOUT_QEMU_IMG();
  std::string img = path("w.vmdk");
  ASSERT_EQ(run_command("qemu-img create -f vmdk '" + img + "' 16M"), 0);
  std::string ref = path("ref.raw");
  write_file(ref, std::vector<u8>(16 << 20, 0));
  {
    // Every write goes to the image and to a flat file of the same 32768 sectors, which then
    // serves as the expected content.
    vmware4_disk_image_t image;
    ASSERT_EQ(image.open(img.c_str()), 1);
    flat_disk_image_t mirror;
    ASSERT_GE(mirror.open(ref.c_str()), 0);
    // Scattered writes, some spanning grains, with reads of other grains between them
    // so that a modified grain is written back after the file was used elsewhere.
    const u64 starts[] = {0, 127, 130, 5000, 32765, 200, 1, 16000, 129};
    for (u64 s : starts) {
      std::vector<u8> data;
      for (u64 n = s; n < s + 3; n++) {
        std::vector<u8> st = stamped_sector(n + 100000);
        data.insert(data.end(), st.begin(), st.end());
      }
      ASSERT_TRUE(write_sectors(&image, s, data)) << s;
      ASSERT_TRUE(write_sectors(&mirror, s, data));
      // The read position jumps about the disk: 127 * 7919 % 32000 gives sector 13713. The
      // remainder keeps the two sectors below 32768.
      ASSERT_EQ(read_sectors(&image, (s * 7919) % 32000, 2).size(), 1024u);
    }
    std::string backup = path("backup.vmdk");
    // The backup is made while the image is still open, so it must include a modified grain that
    // has not been written back yet.
    ASSERT_TRUE(image.save_backup(backup.c_str()));
    // An image open for writing is locked against every other reader, qemu-img too.
    mirror.close();
    EXPECT_EQ(run_command("qemu-img compare -f vmdk -F raw '" + backup + "' '" + ref + "'"), 0)
        << "the backup holds every write";
    // The image has to be closed before qemu-img opens the same file, both to release the lock and
    // to finish its writes.
    image.close();
  }
  std::string out;
  EXPECT_EQ(run_command("qemu-img check -f vmdk '" + img + "'", &out), 0) << out;
  EXPECT_EQ(run_command("qemu-img compare -f vmdk -F raw '" + img + "' '" + ref + "'", &out), 0) << out;
}

// The subformat has to be turned down twice: by open, with a message in the log, and by the format
// probe, which must not report it as VMware 4.
TEST_F(VMware4Test, StreamOptimisedIsRefused) {
  SKIP_WITHOUT_QEMU_IMG();
  write_stamped_raw(path("raw.img"), 2048);
  ASSERT_EQ(run_command("qemu-img convert -f raw -O vmdk -o subformat=streamOptimized '" + path("raw.img") +
                        "' '" + path("s.vmdk") + "'"),
            0);
  std::string p = path("s.vmdk");
  vmware4_disk_image_t image;
  EXPECT_EQ(image.open(p.c_str()), -1);
  EXPECT_NE(take_log().find("unsupported vmware4 image version"), std::string::npos);
  EXPECT_NE(probe_image_format(p.c_str()), KV_IMAGE_MODE_VMWARE4);
}

TEST_F(VMware4Test, AnAbsentDirectoryIsNeverWritten) {
  // Header at sector 0, one directory at sector 1 naming one grain table at sector 2;
  // the other directory is absent (offset 0), whichever of the two it is.
  for (int absent = 0; absent < 2; absent++) {
    // The last two arguments are the sectors of the two directories. An offset of 0 would lead a
    // careless update into the header, which is why the header is compared byte for byte
    // afterwards.
    std::vector<u8> file = absent ? vmdk4_header(2048, 16, 512, 1, 0) : vmdk4_header(2048, 16, 512, 0, 1);
    // The six sectors are the header, one directory and a grain table of 512 * 4 bytes, which
    // fills sectors 2 to 5. That table covers 512 * 16 = 8192 sectors, so one directory entry is
    // enough for the 2048 of this disk.
    file.resize(512 * 6, 0);
    put32(file, 512, 2);
    write_file(path("n.vmdk"), file);
    std::vector<u8> header(file.begin(), file.begin() + 512);
    std::string p = path("n.vmdk");
    {
      vmware4_disk_image_t image;
      ASSERT_EQ(image.open(p.c_str()), 1);
      ASSERT_TRUE(write_sectors(&image, 3, stamped_sector(3)));
      // Sector 40 is in grain 2 and sector 3 in grain 0, so two grains are allocated through the
      // one directory.
      ASSERT_TRUE(write_sectors(&image, 40, stamped_sector(40)));
    }
    std::vector<u8> after = read_file(p);
    EXPECT_EQ(std::vector<u8>(after.begin(), after.begin() + 512), header) << absent;
    vmware4_disk_image_t image;
    ASSERT_EQ(image.open(p.c_str()), 1);
    std::vector<u8> back = read_sectors(&image, 3, 1);
    ASSERT_EQ(back.size(), 512u);
    EXPECT_TRUE(holds_stamps(back.data(), 3, 1));
    back = read_sectors(&image, 40, 1);
    ASSERT_EQ(back.size(), 512u);
    EXPECT_TRUE(holds_stamps(back.data(), 40, 1));
  }
}

TEST_F(VMware4Test, NeverWrittenGrainsReadAsZerosWithoutGrowingTheFile) {
  std::vector<u8> file = vmdk4_header(2048, 16, 512, 1, 0);
  file.resize(512 * 6, 0);
  put32(file, 512, 2);
  write_file(path("e.vmdk"), file);
  std::string p = path("e.vmdk");
  {
    vmware4_disk_image_t image;
    ASSERT_EQ(image.open(p.c_str(), KV_OPEN_RDONLY), 1);
    // Sectors 100 to 119 cross from grain 6 into grain 7, and neither has been allocated.
    EXPECT_EQ(read_sectors(&image, 100, 20), std::vector<u8>(20 * 512, 0));
  }
  EXPECT_EQ(read_file(p), file);
  // As the read-only base of an undoable disk.
  undoable_disk_image_t image(nullptr);
  ASSERT_EQ(image.open(p.c_str()), 0);
  // The stamp number 9 differs from the sector number 101, so the check below looks for 9. The
  // write must go to the undoable layer, and the base file is compared at the end to prove it.
  ASSERT_TRUE(write_sectors(&image, 101, stamped_sector(9)));
  std::vector<u8> back = read_sectors(&image, 100, 3);
  ASSERT_EQ(back.size(), 1536u);
  EXPECT_EQ(std::vector<u8>(back.begin(), back.begin() + 512), std::vector<u8>(512, 0));
  EXPECT_TRUE(holds_stamps(back.data() + 512, 9, 1));
  image.close();
  EXPECT_EQ(read_file(p), file);
}

TEST_F(VMware4Test, HostileHeadersAndTablesAreRefused) {
  struct Case {
    const char* what;
    std::vector<u8> header;
  } cases[] = {
      {"grain size 0", vmdk4_header(2048, 0, 512, 1, 2)},
      {"grain table length 0", vmdk4_header(2048, 16, 0, 1, 2)},
      {"no directory at all", vmdk4_header(2048, 16, 512, 0, 0)},
      {"huge grain", vmdk4_header(2048, 1ull << 40, 512, 1, 2)},
      {"huge disk", vmdk4_header(1ull << 62, 16, 512, 1, 2)},
  };
  for (auto& c : cases) {
    // With eight sectors in the file, the directories at sectors 1 and 2 exist, so the numbers in
    // the header are what causes the refusal.
    c.header.resize(4096);
    write_file(path("bad.vmdk"), c.header);
    std::string p = path("bad.vmdk");
    vmware4_disk_image_t image;
    EXPECT_EQ(image.open(p.c_str()), -1) << c.what;
    EXPECT_NE(take_log().find("unable to read vmware4 virtual disk header"), std::string::npos) << c.what;
  }
  // Directory and grain entries that point beyond the file fail the transfer.
  std::vector<u8> file = vmdk4_header(20000, 16, 512, 1, 0);
  file.resize(512 * 6, 0);
  put32(file, 512, 0x00FFFFFF);   // table 0 far away
  put32(file, 516, 2);            // table 1 at sector 2
  put32(file, 1024, 0x00FFFFFF);  // whose first grain is far away
  write_file(path("bad.vmdk"), file);
  std::string p = path("bad.vmdk");
  vmware4_disk_image_t image;
  // The open succeeds because the header itself is valid. The bad entries come to light when a
  // transfer needs them.
  ASSERT_EQ(image.open(p.c_str()), 1);
  EXPECT_EQ(read_sectors(&image, 0, 1), std::vector<u8>());
  EXPECT_EQ(read_sectors(&image, 512 * 16, 1), std::vector<u8>());
  EXPECT_EQ(read_sectors(&image, 20000, 1), std::vector<u8>()) << "beyond the disk";
  u8 buf[512] = {};
  // The seek puts the write on sector 0, whose table lies beyond the file, so the write must fail
  // as the read did.
  ASSERT_EQ(image.lseek(0, KV_SEEK_SET), 0);
  EXPECT_EQ(image.write(buf, 512), -1);
}

TEST_F(VMware4Test, ADamagedCopyDirectoryNeverGrowsTheFile) {
  // The first directory (sector 1) names the grain table at sector 3; the copy (sector 2)
  // names a table some 8 GiB beyond the end of the file.
  std::vector<u8> file = vmdk4_header(2048, 8, 512, 1, 2);
  file.resize(512 * 7, 0);
  put32(file, 512, 3);
  put32(file, 1024, 0x00FFFFFF);
  write_file(path("c.vmdk"), file);
  std::string p = path("c.vmdk");
  vmware4_disk_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 1);
  EXPECT_EQ(read_sectors(&image, 0, 1), std::vector<u8>(512, 0)) << "reads use the first";
  // An allocation has to be entered in both tables. If the write went ahead, storing the entry
  // through the copy would extend the file to about 8 GiB, so it must fail and leave every byte as
  // it was.
  EXPECT_FALSE(write_sectors(&image, 0, stamped_sector(0)));
  image.close();
  EXPECT_EQ(read_file(p), file);
}
