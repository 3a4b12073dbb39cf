// Virtual PC images, fixed and dynamic, against qemu-img.
#include <cstring>

#include "image_fixture.h"
#include "images/flat_image.h"
#include "images/vpc_image.h"

// Checks fixed and dynamic Virtual PC images by writing stamped sectors, reading them back and
// comparing the results with qemu-img where it is installed. Handmade files cover the geometry,
// the allocation of blocks and the refusal of damaged headers, with fields patched in the
// big-endian order that the format uses. A dynamic image grows by a bitmap and a block when a
// sector in an unallocated block is first written, and its footer must stay last in the file. The
// tests therefore check file sizes and the final 512 bytes as well as the data. An image is closed
// before qemu-img opens its file.
static void put_be32(std::vector<u8>& b, size_t at, u32 v) {
  b[at] = (u8)(v >> 24), b[at + 1] = (u8)(v >> 16), b[at + 2] = (u8)(v >> 8), b[at + 3] = (u8)v;
}

class VpcTest : public ImageTest {
 protected:
  // Returns an empty string on success and the tool's output on failure, or "failed" if it printed
  // nothing. Comparing the result with "" makes the test report show what qemu-img said.
  std::string qemu(const std::string& args, std::string* out = nullptr) {
    std::string text;
    int rc = run_command("qemu-img " + args, &text);
    if (out) *out = text;
    return rc == 0 ? "" : text.empty() ? "failed" : text;
  }
  // An open that fails gives an empty vector, so compare the size first.
  std::vector<u8> read_all(const std::string& file) {
    vpc_disk_image_t image;
    if (image.open(file.c_str(), KV_OPEN_RDONLY) < 0) return {};
    return read_sectors(&image, 0, image.hd_size / 512);
  }
};

TEST_F(VpcTest, FixedDiskGeometryComesFromTheFooter) {
  write_stamped_raw(path("f.vhd"), 20 * 16 * 63);
  std::vector<u8> bytes = read_file(path("f.vhd"));
  // 20 * 16 * 63 = 20160 sectors give 10321920 bytes of data, and the footer adds 512 to make
  // 10322432. The all-ones offset says that no dynamic header follows, as the format requires for
  // a fixed disk.
  std::vector<u8> footer = vhd_footer(20, 16, 63, VHD_FIXED, ~0ull);
  bytes.insert(bytes.end(), footer.begin(), footer.end());
  write_file(path("f.vhd"), bytes);
  EXPECT_EQ(file_size(path("f.vhd")), 10322432u);
  EXPECT_EQ(probe_image_format(path("f.vhd").c_str()), KV_IMAGE_MODE_VPC);
  std::string p = path("f.vhd");
  vpc_disk_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 0);
  EXPECT_EQ(image.hd_size, 10321920u);
  EXPECT_EQ(image.cylinders, 20u);
  EXPECT_EQ(image.capabilities(), (u32)KV_IMAGE_CAP_OWN_GEOMETRY);
  // A successful seek returns 0 here and not the new offset. The last sector is accepted and the
  // offset just behind it, where the footer starts, is refused.
  EXPECT_EQ(image.lseek((20 * 16 * 63 - 1) * 512, KV_SEEK_SET), 0);
  EXPECT_EQ(image.lseek(20 * 16 * 63 * 512, KV_SEEK_SET), -1);
  // Sequential reads move on like a file does.
  ASSERT_EQ(image.lseek(100 * 512, KV_SEEK_SET), 0);
  u8 buf[1024];
  ASSERT_EQ(image.read(buf, 512), 512);
  ASSERT_EQ(image.read(buf + 512, 512), 512);
  EXPECT_TRUE(holds_stamps(buf, 100, 2));
  // The footer is never overwritten: the last sector is the disk's end.
  ASSERT_EQ(image.lseek((20 * 16 * 63 - 1) * 512, KV_SEEK_SET), 0);
  // The second half of these 1024 bytes would fall on the footer, so the call must fail.
  EXPECT_EQ(image.write(buf, 1024), -1);
  image.close();
  std::vector<u8> after = read_file(p);
  ASSERT_EQ(after.size(), 10322432u);
  EXPECT_EQ(std::vector<u8>(after.end() - 512, after.end()), footer);
}

TEST_F(VpcTest, ReadsWhatQemuImgWrote) {
  SKIP_WITHOUT_QEMU_IMG();
  write_stamped_raw(path("raw.img"), 20 * 16 * 63);
  for (const char* sub : {"dynamic", "fixed"}) {
    std::string vhd = path(std::string(sub) + ".vhd"), out = path(std::string(sub) + ".raw");
    ASSERT_EQ(qemu("convert -f raw -O vpc -o subformat=" + std::string(sub) + " '" + path("raw.img") + "' '" +
                   vhd + "'"),
              "");
    // qemu-img reads the file back to raw as the reference. Sizes are compared with that output
    // and not with 20160 sectors, because the geometry stored in the image decides its size.
    ASSERT_EQ(qemu("convert -f vpc -O raw '" + vhd + "' '" + out + "'"), "");
    EXPECT_EQ(probe_image_format(vhd.c_str()), KV_IMAGE_MODE_VPC) << sub;
    std::vector<u8> ours = read_all(vhd);
    std::vector<u8> theirs = read_file(out);
    ASSERT_EQ(ours.size(), theirs.size()) << sub;
    EXPECT_TRUE(ours == theirs) << sub;
    EXPECT_TRUE(holds_stamps(ours.data(), 0, 20 * 16 * 63)) << sub;
  }
}

TEST_F(VpcTest, WritesMatchQemuImg) {
  SKIP_WITHOUT_QEMU_IMG();
  for (const char* sub : {"dynamic", "fixed"}) {
    std::string vhd = path(std::string(sub) + ".vhd"), ref = path(std::string(sub) + ".ref");
    ASSERT_EQ(qemu("create -f vpc -o subformat=" + std::string(sub) + " '" + vhd + "' 10M"), "");
    vpc_disk_image_t image;
    ASSERT_EQ(image.open(vhd.c_str()), 0) << sub;
    // The flat copy takes its size from the opened image, not from the 10M asked for, since the
    // geometry may round the size. Equal lengths let the comparison at the end cover the whole
    // disk.
    write_file(ref, std::vector<u8>(image.hd_size, 0));
    flat_disk_image_t mirror;
    ASSERT_GE(mirror.open(ref.c_str()), 0);
    u64 sectors = image.hd_size / 512;
    // Block boundaries (4096 sectors per 2 MiB block), the first and the last sector.
    const u64 starts[] = {0, 4094, 9000, sectors - 3, 4096 * 3 + 7, 2};
    for (u64 s : starts) {
      std::vector<u8> data;
      for (u64 n = s; n < s + 3; n++) {
        std::vector<u8> st = stamped_sector(n + 50000);
        data.insert(data.end(), st.begin(), st.end());
      }
      ASSERT_TRUE(write_sectors(&image, s, data)) << sub << " " << s;
      ASSERT_TRUE(write_sectors(&mirror, s, data));
    }
    image.close();
    mirror.close();
    std::string out;
    int rc = run_command("qemu-img check -f vpc '" + vhd + "'", &out);
    // Exit code 63 passes only together with the message that the format has no checks. Any other
    // failure, or 63 for another reason, fails the test.
    EXPECT_TRUE(rc == 0 || (rc == 63 && out.find("does not support checks") != std::string::npos)) << out;
    EXPECT_EQ(qemu("compare -f vpc -F raw '" + vhd + "' '" + ref + "'"), "") << sub;
  }
}

TEST_F(VpcTest, DynamicReadsZerosUntilABlockIsAllocated) {
  // 20160 sectors in blocks of 4096 need five table entries, the last of them partly used.
  write_file(path("d.vhd"), vhd_dynamic_file(20, 5));
  std::string p = path("d.vhd");
  u64 before = file_size(p);
  vpc_disk_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 0);
  // Sectors 4000 to 4199 cross from block 0 into block 1, both unallocated.
  EXPECT_EQ(read_sectors(&image, 4000, 200), std::vector<u8>(200 * 512, 0));
  ASSERT_TRUE(write_sectors(&image, 4095, stamped_sector(4095)));
  // Bitmap (512) and block (2 MiB) appended, then the footer moved behind them.
  EXPECT_EQ(file_size(p), before + 512 + (2 << 20));
  // Sector 4095 is the last of block 0, which now exists, while 4096 and 4097 belong to block 1,
  // which still doesn't. One read has to join stored data and zeros.
  std::vector<u8> three = read_sectors(&image, 4095, 3);
  ASSERT_EQ(three.size(), 1536u);
  EXPECT_TRUE(holds_stamps(three.data(), 4095, 1));
  EXPECT_EQ(std::vector<u8>(three.begin() + 512, three.end()), std::vector<u8>(1024, 0));
  image.close();
  std::vector<u8> file = read_file(p);
  EXPECT_EQ(std::vector<u8>(file.end() - 512, file.end()), vhd_footer(20, 16, 63, VHD_DYNAMIC, 512));
  // Opening the file again proves that the table entry for block 0 was stored and not just kept in
  // memory.
  ASSERT_EQ(image.open(p.c_str()), 0);
  std::vector<u8> again = read_sectors(&image, 4095, 1);
  ASSERT_EQ(again.size(), 512u);
  EXPECT_TRUE(holds_stamps(again.data(), 4095, 1));
}

TEST_F(VpcTest, HostileImagesAreRefused) {
  struct Case {
    const char* what;
    std::vector<u8> bytes;
    int result;
  };
  // Each bad image starts from a sound layout with one thing wrong. Here the copy of the footer at
  // the start of the file is replaced by one with disk type 4, a differencing disk.
  std::vector<u8> differencing = vhd_dynamic_file(20, 5);
  std::vector<u8> diff_footer = vhd_footer(20, 16, 63, 4, 512);
  std::copy(diff_footer.begin(), diff_footer.end(), differencing.begin());
  // The file has 4096 bytes of data while its footer claims 20160 sectors.
  std::vector<u8> fixed_short(4096, 0);
  std::vector<u8> fixed_footer = vhd_footer(20, 16, 63, VHD_FIXED, ~0ull);
  fixed_short.insert(fixed_short.end(), fixed_footer.begin(), fixed_footer.end());
  std::vector<u8> huge(512 * 4, 0);
  // 65535 * 16 * 255 is 267382800 sectors, about 127 GiB. This case expects -27 where the others
  // expect -1, so the table holds a result for each case.
  std::vector<u8> huge_footer = vhd_footer(65535, 16, 255, VHD_FIXED, ~0ull);
  huge.insert(huge.end(), huge_footer.begin(), huge_footer.end());
  std::vector<u8> table_beyond = vhd_dynamic_file(20, 5);
  // The dynamic header starts at byte 512, and its field at 28 is the number of table entries.
  // 0x40000000 entries of 4 bytes would make a table of 4 GiB.
  put_be32(table_beyond, 512 + 28, 0x40000000);
  std::vector<u8> block_beyond = vhd_dynamic_file(20, 5);
  // The block table follows the 1024-byte header, so byte 1536 is the entry for block 0. It is a
  // sector number, here almost 8 GiB into the file.
  put_be32(block_beyond, 1536, 0x00FFFFFF);
  std::vector<Case> cases = {
      {"differencing", differencing, -1},
      {"block size 0", vhd_dynamic_file(20, 5, 0), -1},
      {"block size 3000", vhd_dynamic_file(20, 5, 3000), -1},
      {"table beyond file", table_beyond, -1},
      {"block beyond file", block_beyond, -1},
      {"fixed file shorter than its disk", fixed_short, -1},
      {"geometry too large", huge, -27},
      {"no cookie", std::vector<u8>(4096, 0), -1},
  };
  for (const Case& c : cases) {
    write_file(path("bad.vhd"), c.bytes);
    std::string p = path("bad.vhd");
    vpc_disk_image_t image;
    EXPECT_EQ(image.open(p.c_str()), c.result) << c.what;
  }
  // A wrong checksum is reported and accepted.
  std::vector<u8> bad_sum = vhd_dynamic_file(20, 5);
  // Byte 64 belongs to the footer's checksum field, so flipping a bit there spoils the sum and
  // leaves the values it protects alone.
  bad_sum[64] ^= 1;
  write_file(path("sum.vhd"), bad_sum);
  std::string p = path("sum.vhd");
  vpc_disk_image_t image;
  // Messages from the cases above are taken out first, so that the text found below comes from
  // this open.
  take_log();
  EXPECT_EQ(image.open(p.c_str()), 0);
  EXPECT_NE(take_log().find("header checksum"), std::string::npos);
}

TEST_F(VpcTest, SmallBlocksStillHaveABitmapSector) {
  // 512-byte blocks: every sector is a block of its own, preceded by a bitmap sector.
  write_file(path("s.vhd"), vhd_dynamic_file(1, 16 * 63, 512));
  std::string p = path("s.vhd");
  u64 before = file_size(p);
  vpc_disk_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 0);
  std::vector<u8> data;
  for (u64 n = 7; n < 10; n++) {
    std::vector<u8> s = stamped_sector(n);
    data.insert(data.end(), s.begin(), s.end());
  }
  ASSERT_TRUE(write_sectors(&image, 7, data));
  // Sectors 7, 8 and 9 are three blocks, each adding 512 bytes of bitmap and 512 of data. A
  // 512-byte block needs just one bitmap bit, but the bitmap still fills a sector.
  EXPECT_EQ(file_size(p), before + 3 * 1024);
  std::vector<u8> back = read_sectors(&image, 6, 5);
  ASSERT_EQ(back.size(), 5u * 512);
  EXPECT_EQ(std::vector<u8>(back.begin(), back.begin() + 512), std::vector<u8>(512, 0));
  EXPECT_TRUE(holds_stamps(back.data() + 512, 7, 3));
}

TEST_F(VpcTest, FailedAllocationLeavesTheBlockUnallocated) {
  write_file(path("d.vhd"), vhd_dynamic_file(20, 5));
  std::string p = path("d.vhd");
  std::vector<u8> before = read_file(p);
  vpc_disk_image_t image;
  ASSERT_EQ(image.open(p.c_str(), KV_OPEN_RDONLY), 0);
  // The file is open for reading, so the block cannot be appended. The table entry in memory must
  // stay unallocated too, or the next read would look for data that isn't in the file.
  EXPECT_FALSE(write_sectors(&image, 10, stamped_sector(10)));
  EXPECT_EQ(read_sectors(&image, 10, 1), std::vector<u8>(512, 0));
  image.close();
  EXPECT_EQ(read_file(p), before);
  // Opened for writing afterwards, the block is allocated at the old free offset.
  ASSERT_EQ(image.open(p.c_str()), 0);
  ASSERT_TRUE(write_sectors(&image, 10, stamped_sector(10)));
  image.close();
  EXPECT_EQ(file_size(p), before.size() + 512 + (2 << 20));
}
