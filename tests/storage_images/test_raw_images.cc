// Flat, concatenated and sparse images.
#include <cstring>

#include "image_fixture.h"
#include "images/flat_image.h"
#include "images/sparse_image.h"

class RawImageTest : public ImageTest {};

TEST_F(RawImageTest, FlatReadsAndWritesInPlace) {
  write_stamped_raw(path("disk.img"), 100);
  std::string p = path("disk.img");
  flat_disk_image_t image;
  ASSERT_GE(image.open(p.c_str()), 0);
  EXPECT_EQ(image.hd_size, 51200u);
  EXPECT_NE(take_log().find("hd_size: 51200"), std::string::npos);
  std::vector<u8> data = read_sectors(&image, 0, 100);
  ASSERT_EQ(data.size(), 51200u);
  EXPECT_TRUE(holds_stamps(data.data(), 0, 100));
  ASSERT_TRUE(write_sectors(&image, 99, stamped_sector(7)));
  image.close();
  EXPECT_EQ(read_file(p).size(), 51200u);
  EXPECT_TRUE(holds_stamps(read_file(p).data() + 99 * 512, 7, 1));
}

TEST_F(RawImageTest, FlatRefusesFilesWithoutWholeSectors) {
  for (size_t size : {0, 1000}) {
    write_file(path("bad"), std::vector<u8>(size, 0));
    std::string p = path("bad");
    flat_disk_image_t image;
    EXPECT_LT(image.open(p.c_str()), 0) << size;
    EXPECT_NE(take_log().find(size ? "must be multiple of 512" : "not detected / invalid"),
              std::string::npos);
  }
  // Nothing that is not a file is a disk, and a FIFO is never opened (it would block).
  ASSERT_EQ(run_command("mkdir '" + path("folder") + "' && mkfifo '" + path("fifo") + "'"), 0);
  for (const char* name : {"none", "folder", "fifo"}) {
    flat_disk_image_t image;
    std::string p = path(name);
    EXPECT_EQ(image.open(p.c_str()), -1) << name;
    EXPECT_EQ(probe_image_format(p.c_str()), -1) << name;
  }
}

class ConcatTest : public RawImageTest {
 protected:
  // Parts disk0.. of the given sector counts, cut from one stamped disk.
  void make_parts(const std::vector<u64>& sectors) {
    u64 total = 0;
    for (u64 s : sectors) total += s;
    write_stamped_raw(path("whole"), total);
    std::vector<u8> whole = read_file(path("whole"));
    u64 at = 0;
    for (size_t i = 0; i < sectors.size(); i++) {
      std::vector<u8> part(whole.begin() + at * 512, whole.begin() + (at + sectors[i]) * 512);
      write_file(path("disk" + std::to_string(i)), part);
      at += sectors[i];
    }
  }
};

TEST_F(ConcatTest, PartsReadBackEqualToTheWhole) {
  make_parts({10, 3, 7});
  std::string p = path("disk0");
  concat_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 0);
  EXPECT_EQ(image.part_count(), 3);
  EXPECT_EQ(image.hd_size, 20u * 512);
  // One read across all three parts.
  std::vector<u8> all = read_sectors(&image, 0, 20);
  ASSERT_EQ(all.size(), 20u * 512);
  EXPECT_EQ(all, read_file(path("whole")));
  // Positioning on the first byte of part 2 from part 0 moves there in one step.
  ASSERT_EQ(image.lseek(0, KV_SEEK_SET), 0);
  take_log();
  hdimage_log()->set_action(LOG_LEVEL_DEBUG, ACT_REPORT);
  EXPECT_EQ(image.lseek(13 * 512, KV_SEEK_SET), 0);
  hdimage_log()->set_action(LOG_LEVEL_DEBUG, ACT_IGNORE);
  EXPECT_NE(take_log().find("concat_image_t.lseek to earlier image, index=2"), std::string::npos);

  // A write spanning parts 0 and 1 lands in both files, neither grows.
  std::vector<u8> data;
  for (u64 n : {900, 901, 902}) {
    std::vector<u8> s = stamped_sector(n);
    data.insert(data.end(), s.begin(), s.end());
  }
  ASSERT_TRUE(write_sectors(&image, 9, data));
  EXPECT_EQ(file_size(path("disk0")), 10u * 512);
  EXPECT_EQ(file_size(path("disk1")), 3u * 512);
  std::vector<u8> back = read_sectors(&image, 9, 3);
  EXPECT_EQ(back, data);
  // Past the end: the write is refused whole, the read returns what there is.
  ASSERT_EQ(image.lseek(19 * 512, KV_SEEK_SET), 6 * 512);
  EXPECT_EQ(image.write(data.data(), 1024), -1);
  EXPECT_EQ(file_size(path("disk2")), 7u * 512);
  EXPECT_EQ(image.read(data.data(), 1024), 512);
  EXPECT_EQ(image.lseek(20 * 512, KV_SEEK_SET), -1);
  image.close();
}

TEST_F(ConcatTest, EightPartsAtMostAndNamesIncrementTheLastCharacter) {
  make_parts({1, 1, 1, 1, 1, 1, 1, 1, 1});
  std::string p = path("disk0");
  concat_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 0);
  EXPECT_EQ(image.part_count(), 8);
  EXPECT_EQ(image.hd_size, 8u * 512);
  image.close();

  write_file(path("d.img"), std::vector<u8>(512, 1));
  write_file(path("d.imh"), std::vector<u8>(1024, 2));
  write_file(path("d.imi"), std::vector<u8>(512, 3));
  p = path("d.img");
  ASSERT_EQ(image.open(p.c_str()), 0);
  EXPECT_EQ(image.part_count(), 3);
  EXPECT_EQ(image.hd_size, 2048u);
  image.close();
}

TEST_F(ConcatTest, ReadOnlyOpenNeverWritesAPart) {
  make_parts({2, 2});
  std::string p = path("disk0");
  concat_image_t image;
  ASSERT_EQ(image.open(p.c_str(), KV_OPEN_RDONLY), 0);
  ASSERT_GE(image.lseek(2 * 512, KV_SEEK_SET), 0);
  EXPECT_LT(image.write(stamped_sector(5).data(), 512), 0);
  image.close();
  EXPECT_EQ(read_file(path("disk0")).size() + read_file(path("disk1")).size(), 2048u);
  EXPECT_TRUE(holds_stamps(read_file(path("disk1")).data(), 2, 2));
}

TEST_F(ConcatTest, EmptyPartsHoldNoSectors) {
  // Empty parts first and in the middle: every sector comes from the part that holds
  // it, and a transfer from the start never stalls on the empty first part.
  make_parts({0, 3, 0, 2});
  std::string p = path("disk0");
  concat_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 0);
  ASSERT_EQ(image.hd_size, 5u * 512);
  std::vector<u8> all = read_sectors(&image, 0, 5);
  ASSERT_EQ(all.size(), 5u * 512);
  EXPECT_TRUE(holds_stamps(all.data(), 0, 5));
  ASSERT_TRUE(write_sectors(&image, 0, stamped_sector(40)));
  EXPECT_EQ(file_size(path("disk0")), 0u) << "an empty part is never written";
  EXPECT_TRUE(holds_stamps(read_file(path("disk1")).data(), 40, 1));
}

TEST_F(ConcatTest, PartOfBrokenSizeIsRefused) {
  write_file(path("disk0"), std::vector<u8>(512, 0));
  write_file(path("disk1"), std::vector<u8>(700, 0));
  std::string p = path("disk0");
  concat_image_t image;
  EXPECT_EQ(image.open(p.c_str()), -1);
  EXPECT_NE(take_log().find("size of disk image must be multiple of 512 bytes"), std::string::npos);
}

class SparseTest : public RawImageTest {};

TEST_F(SparseTest, UnallocatedPagesReadZerosAndFirstWriteGrowsOnePage) {
  SparseFile f;
  write_file(path("x"), f.bytes());
  u64 before = file_size(path("x"));
  std::string p = path("x");
  sparse_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 0);
  EXPECT_EQ(image.hd_size, 65536u);
  EXPECT_EQ(image.parent(), nullptr);
  EXPECT_EQ(read_sectors(&image, 9, 2), std::vector<u8>(1024, 0));
  EXPECT_EQ(file_size(path("x")), before);
  ASSERT_TRUE(write_sectors(&image, 9, stamped_sector(9)));
  image.close();
  std::vector<u8> after = read_file(path("x"));
  ASSERT_EQ(after.size(), before + 4096);
  // Only entry 1 (sector 9 lies in page 1) names the new physical page 0.
  u32 entry;
  memcpy(&entry, &after[256 + 4], 4);
  EXPECT_EQ(entry, 0u);
  memcpy(&entry, &after[256], 4);
  EXPECT_EQ(entry, 0xFFFFFFFFu);
  ASSERT_EQ(image.open(p.c_str()), 0);
  std::vector<u8> back = read_sectors(&image, 8, 2);
  ASSERT_EQ(back.size(), 1024u);
  EXPECT_EQ(std::vector<u8>(back.begin(), back.begin() + 512), std::vector<u8>(512, 0));
  EXPECT_TRUE(holds_stamps(back.data() + 512, 9, 1));
}

TEST_F(SparseTest, ChainReadsThroughParentsAndWritesOnlyTheChild) {
  // x0 holds page 0, x1 holds page 1, x2 (the child) holds page 2.
  SparseFile base;
  base.table = {0};
  base.pages = {stamped_page(0, 4096)};
  write_file(path("x0"), base.bytes());
  SparseFile middle;
  middle.table = {0xFFFFFFFFu, 0};
  middle.pages = {stamped_page(8, 4096)};
  write_file(path("x1"), middle.bytes());
  SparseFile child;
  child.table = {0xFFFFFFFFu, 0xFFFFFFFFu, 0};
  child.pages = {stamped_page(16, 4096)};
  write_file(path("x2"), child.bytes());
  std::vector<u8> x0 = read_file(path("x0")), x1 = read_file(path("x1"));

  std::string p = path("x2");
  sparse_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 0);
  ASSERT_NE(image.parent(), nullptr);
  ASSERT_NE(image.parent()->parent(), nullptr);
  EXPECT_EQ(image.parent()->parent()->parent(), nullptr);
  std::vector<u8> data = read_sectors(&image, 0, 24);
  ASSERT_EQ(data.size(), 24u * 512);
  EXPECT_TRUE(holds_stamps(data.data(), 0, 24));
  EXPECT_EQ(read_sectors(&image, 24, 8), std::vector<u8>(4096, 0));

  // One sector into page 0 copies the parent's page first: the rest still reads it.
  ASSERT_TRUE(write_sectors(&image, 3, stamped_sector(333)));
  data = read_sectors(&image, 0, 8);
  EXPECT_TRUE(holds_stamps(data.data(), 0, 3));
  EXPECT_TRUE(holds_stamps(data.data() + 3 * 512, 333, 1));
  EXPECT_TRUE(holds_stamps(data.data() + 4 * 512, 4, 4));
  image.close();
  EXPECT_EQ(read_file(path("x0")), x0);
  EXPECT_EQ(read_file(path("x1")), x1);
}

TEST_F(SparseTest, VersionOneTakesItsSizeFromThePages) {
  SparseFile f;
  f.version = 1;
  f.disk = 0;
  write_file(path("v1"), f.bytes());
  std::string p = path("v1");
  sparse_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 0);
  EXPECT_EQ(image.hd_size, 16u * 4096);
}

TEST_F(SparseTest, HostileHeadersAreRefusedAtOpen) {
  struct Case {
    const char* what;
    SparseFile file;
    size_t cut;  // bytes to keep, 0 for all
    const char* message;
  };
  SparseFile zero_page;
  zero_page.pagesize = 0;
  SparseFile odd_page;
  odd_page.pagesize = 3000;
  // A page count whose table could never be in the file (the table itself is left out).
  SparseFile huge_count;
  huge_count.numpages = 0x40000000;
  huge_count.emit_table = false;
  SparseFile beyond;
  beyond.table = {5};
  beyond.pages = {stamped_page(0, 4096)};
  SparseFile too_big;
  too_big.disk = 1ull << 40;
  SparseFile ragged;
  ragged.table = {0};
  ragged.pages = {stamped_page(0, 4096)};
  std::vector<Case> cases = {
      {"page size 0", zero_page, 0, "failed block size header check"},
      {"page size 3000", odd_page, 0, "failed block size header check"},
      {"table beyond file", huge_count, 0, "could not read entire block table"},
      {"entry beyond file", beyond, 0, "beyond the end of the file"},
      {"disk beyond pages", too_big, 0, "exceeds the pages"},
      {"ragged data", ragged, 4096 + 100, "not multiple of page size"},
      {"short header", SparseFile(), 100, "could not read entire header"},
  };
  for (const Case& c : cases) {
    std::vector<u8> bytes = c.file.bytes();
    if (c.cut) bytes.resize(c.cut);
    write_file(path("bad"), bytes);
    std::string p = path("bad");
    sparse_image_t image;
    EXPECT_EQ(image.open(p.c_str()), -1) << c.what;
    EXPECT_NE(take_log().find(c.message), std::string::npos) << c.what;
  }
}

TEST_F(SparseTest, TransfersAtTheEndAndFileErrorsAnswerFailure) {
  SparseFile f;
  f.table = {0};
  f.pages = {stamped_page(0, 4096)};
  write_file(path("x"), f.bytes());
  std::string p = path("x");
  sparse_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 0);
  u8 buf[1024];
  // The position at the very end is reachable but holds no sector.
  ASSERT_EQ(image.lseek(65536, KV_SEEK_SET), 0);
  EXPECT_EQ(image.read(buf, 512), -1);
  EXPECT_EQ(image.write(buf, 512), -1);
  ASSERT_EQ(image.lseek(65536 - 512, KV_SEEK_SET), 0);
  EXPECT_EQ(image.read(buf, 1024), -1);
  EXPECT_EQ(image.lseek(65536 + 512, KV_SEEK_SET), -1);
  // The file loses its data behind the image's back: the read fails, it never
  // answers success with a short page.
  ASSERT_EQ(run_command("truncate -s 4096 '" + p + "'"), 0);
  ASSERT_EQ(image.lseek(0, KV_SEEK_SET), 0);
  EXPECT_EQ(image.read(buf, 512), -1);
  EXPECT_NE(take_log().find("could not read from sparse disk"), std::string::npos);
  image.close();
  write_file(p, f.bytes());

  // Opened read-only, a write that must allocate a page fails and says so.
  ASSERT_EQ(image.open(p.c_str(), KV_OPEN_RDONLY), 0);
  ASSERT_EQ(image.lseek(8 * 512, KV_SEEK_SET), 0);
  EXPECT_EQ(image.write(buf, 512), -1);
  // The failed allocation left the page unallocated: it still reads zeros.
  EXPECT_EQ(read_sectors(&image, 8, 1), std::vector<u8>(512, 0));
}
