// The block journal and the growing, undoable and volatile images.
#include <sys/stat.h>

#include <cstring>

#include "image_fixture.h"
#include "images/journal_images.h"
#include "images/redolog.h"

// Exercises the block journal on its own, through redolog_file_t, and beneath the growing,
// undoable and volatile images that keep their writes in it. The file layout ties the tests
// together: a 512-byte header, a catalog of 4-byte entries, then extents appended on first write,
// each with a bitmap of the sectors it holds. The undoable and volatile tests lay a journal over a
// raw base and compare checksums to show that the base stays as it was. Several later tests take
// the bytes of a small good journal, patch or cut them, and expect the open or the transfer to
// fail.
class JournalTest : public ImageTest {
 protected:
  // The shell does the hashing; cut keeps the 64 hex digits and drops the file name that sha256sum
  // prints after them. The quoting allows spaces in the path but not a single quote.
  std::string checksum(const std::string& file) {
    std::string out;
    run_command("sha256sum '" + file + "' | cut -c1-64", &out);
    return out;
  }
};

TEST_F(JournalTest, HeaderSizesCoverTheDisk) {
  // Two relations hold in each row: bitmap * 8 * 512 equals the extent, one bit per sector, and
  // catalog * extent is at least the disk. For 10,485,760 bytes, 4 * 8 * 512 = 16,384, and 1,024 *
  // 16,384 = 16 MiB covers the 10 MiB; the 2 MiB row fits exactly, 512 * 4,096.
  struct Case {
    u64 disk;
    u32 catalog, bitmap, extent;
  } cases[] = {
      {2097152, 512, 1, 4096},
      {10485760, 1024, 4, 16384},
      {10737418240ull, 32768, 128, 524288},
  };
  for (const Case& c : cases) {
    redolog_file_t journal;
    ASSERT_EQ(journal.build_header(REDOLOG_SUBTYPE_GROWING, c.disk), 0);
    EXPECT_EQ(journal.header().catalog, c.catalog) << c.disk;
    EXPECT_EQ(journal.header().bitmap, c.bitmap) << c.disk;
    EXPECT_EQ(journal.header().extent, c.extent) << c.disk;
  }
}

TEST_F(JournalTest, GrowingImageGrowsByOneExtentPerNewExtent) {
  std::string p = path("grow.img");
  redolog_file_t journal;
  ASSERT_EQ(journal.create_journal(p.c_str(), REDOLOG_SUBTYPE_GROWING, 10485760), 0);
  journal.close();
  // Header and catalog only: 512 + 1,024 entries * 4 bytes = 4,608.
  EXPECT_EQ(file_size(p), 4608u);
  // An existing journal is never replaced by a new one.
  EXPECT_EQ(journal.create_journal(p.c_str(), REDOLOG_SUBTYPE_GROWING, 10485760), -1);

  growing_disk_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 0);
  EXPECT_EQ(image.hd_size, 10485760u);
  EXPECT_EQ(read_sectors(&image, 1000, 2), std::vector<u8>(1024, 0));
  EXPECT_EQ(file_size(p), 4608u);
  ASSERT_TRUE(write_sectors(&image, 1000, stamped_sector(1000)));
  // An extent covers 32 sectors here, so sector 1000 falls in extent 31, sectors 992 to 1023. The
  // file gains one 512-byte sector for the bitmap and 16,384 bytes of data: 4,608 + 16,896 =
  // 21,504.
  EXPECT_EQ(file_size(p), 21504u);
  // The same sector again, and another sector of the same extent: no growth.
  ASSERT_TRUE(write_sectors(&image, 1000, stamped_sector(1000)));
  ASSERT_TRUE(write_sectors(&image, 1001, stamped_sector(1001)));
  EXPECT_EQ(file_size(p), 21504u);
  image.close();

  ASSERT_EQ(image.open(p.c_str()), 0);
  // Sector 999 lies in the same extent but was never written, so its zeros show that each sector
  // is tracked and not just the extent.
  std::vector<u8> data = read_sectors(&image, 999, 3);
  ASSERT_EQ(data.size(), 1536u);
  EXPECT_EQ(std::vector<u8>(data.begin(), data.begin() + 512), std::vector<u8>(512, 0));
  EXPECT_TRUE(holds_stamps(data.data() + 512, 1000, 2));
  // The last sector is usable, the end of the disk is not.
  EXPECT_TRUE(write_sectors(&image, 20479, stamped_sector(20479)));
  // lseek accepts the position right after the last sector, 20,480 * 512, and leaves it to read to
  // fail there; one sector further is refused by lseek itself.
  EXPECT_EQ(image.lseek(10485760, KV_SEEK_SET), 10485760);
  u8 buf[512];
  EXPECT_EQ(image.read(buf, 512), -1);
  EXPECT_EQ(image.lseek(10485760 + 512, KV_SEEK_SET), -1);
  image.close();
}

TEST_F(JournalTest, UndoableNeverChangesItsBase) {
  write_stamped_raw(path("base.img"), 2048);
  std::string base = path("base.img");
  std::string sum = checksum(base);
  {
    // Without a name the journal goes beside the base, with ".redolog" added. The block destroys
    // this object, so the next one has to find the write in the file.
    undoable_disk_image_t image(nullptr);
    ASSERT_EQ(image.open(base.c_str()), 0);
    EXPECT_EQ(image.journal_name(), base + ".redolog");
    EXPECT_EQ(image.hd_size, 2048u * 512);
    ASSERT_TRUE(write_sectors(&image, 101, stamped_sector(7777)));
    // Base, journal, base, base.
    std::vector<u8> data = read_sectors(&image, 100, 4);
    ASSERT_EQ(data.size(), 2048u);
    EXPECT_TRUE(holds_stamps(data.data(), 100, 1));
    EXPECT_TRUE(holds_stamps(data.data() + 512, 7777, 1));
    EXPECT_TRUE(holds_stamps(data.data() + 1024, 102, 2));
    image.close();
  }
  EXPECT_EQ(checksum(base), sum);
  {
    // The journal survives the run and is used again.
    undoable_disk_image_t image("none");
    ASSERT_EQ(image.open(base.c_str()), 0);
    std::vector<u8> data = read_sectors(&image, 101, 1);
    ASSERT_EQ(data.size(), 512u);
    EXPECT_TRUE(holds_stamps(data.data(), 7777, 1));
  }
  EXPECT_EQ(checksum(base), sum);

  // A base replaced by one of another size no longer fits the journal.
  write_stamped_raw(base, 1024);
  undoable_disk_image_t image(nullptr);
  EXPECT_EQ(image.open(base.c_str()), -1);
  EXPECT_NE(take_log().find("size reported by redolog doesn't match r/o disk size"), std::string::npos);
}

TEST_F(JournalTest, UndoableRefusesABaseModifiedAfterItsJournal) {
  write_stamped_raw(path("base.img"), 64);
  std::string base = path("base.img");
  {
    undoable_disk_image_t image(nullptr);
    ASSERT_EQ(image.open(base.c_str()), 0);
  }
  // Same size, later modification time.
  struct stat st;
  ASSERT_EQ(stat(base.c_str(), &st), 0);
  // Contents and size stay the same, so only the time can cause the refusal. A whole hour keeps
  // the result independent of how finely the file system stores times.
  run_command("touch -d '@" + std::to_string(st.st_mtime + 3600) + "' '" + base + "'");
  undoable_disk_image_t image(nullptr);
  EXPECT_EQ(image.open(base.c_str()), -1);
  EXPECT_NE(take_log().find("unexpected modification time of the r/o disk"), std::string::npos);
}

TEST_F(JournalTest, VolatileJournalLeavesNoFileEvenWhileOpen) {
  write_stamped_raw(path("base.img"), 256);
  std::string base = path("base.img");
  std::string sum = checksum(base);
  volatile_disk_image_t image(nullptr);
  ASSERT_EQ(image.open(base.c_str()), 0);
  std::string temp = image.temp_name();
  ASSERT_EQ(temp.rfind(base + ".", 0), 0u);
  // The seven extra characters are the dot and a six-character suffix.
  EXPECT_EQ(temp.size(), base.size() + 7);
  // Unnamed once open, so a run that is killed leaves nothing beside the image.
  EXPECT_FALSE(file_exists(temp));
  std::string listing;
  // ls -A also lists names that start with a dot, so a hidden leftover would show up too.
  run_command("ls -A '" + dir_ + "'", &listing);
  EXPECT_EQ(listing, "base.img\n");
  ASSERT_TRUE(write_sectors(&image, 10, stamped_sector(4242)));
  std::vector<u8> data = read_sectors(&image, 9, 3);
  ASSERT_EQ(data.size(), 1536u);
  EXPECT_TRUE(holds_stamps(data.data(), 9, 1));
  EXPECT_TRUE(holds_stamps(data.data() + 512, 4242, 1));
  EXPECT_TRUE(holds_stamps(data.data() + 1024, 11, 1));
  EXPECT_TRUE(image.flush());
  image.close();
  EXPECT_EQ(checksum(base), sum);
}

// A valid journal file for 1 MiB with one extent holding sector 0, to damage.
static std::vector<u8> sample_journal(const std::string& file, const char* subtype) {
  redolog_file_t journal;
  EXPECT_EQ(journal.create_journal(file.c_str(), subtype, 1 << 20), 0);
  EXPECT_EQ(journal.lseek(0, KV_SEEK_SET), 0);
  std::vector<u8> s = stamped_sector(0);
  EXPECT_EQ(journal.write(s.data(), 512), 512);
  journal.close();
  return read_file(file);
}

TEST_F(JournalTest, HostileJournalsAreRefusedAndNeverReplaced) {
  struct Case {
    const char* what;
    size_t offset;
    u32 value;
    const char* message;
  };
  // Header fields: catalog 72, bitmap 76, extent 80, header size 68; catalog at 512.
  const Case cases[] = {
      {"extent size 0", 80, 0, "bad header geometry"},
      {"extent size not sectors", 80, 1000, "bad header geometry"},
      {"bitmap too small", 76, 0, "bad header geometry"},
      {"too few catalog entries", 72, 4, "bad header geometry"},
      {"catalog beyond file", 72, 0x10000000, "bad header geometry"},
      {"header size", 68, 4096, "bad header geometry"},
      {"catalog entry out of range", 512, 0x7FFFFFFF, "bad catalog entry"},
      {"wrong version", 64, 0x00030000, "Bad header version"},
      {"wrong magic", 0, 0x6c654b4c, "Bad header magic"},
  };
  write_stamped_raw(path("base.img"), 2048);
  std::string base = path("base.img");
  std::string journal_path = base + ".redolog";
  for (const Case& c : cases) {
    std::vector<u8> bytes = sample_journal(journal_path + ".good", REDOLOG_SUBTYPE_UNDOABLE);
    memcpy(&bytes[c.offset], &c.value, 4);
    write_file(journal_path, bytes);
    undoable_disk_image_t image(nullptr);
    EXPECT_EQ(image.open(base.c_str()), -1) << c.what;
    // take_log empties the log as it returns it, so the text is kept for both searches.
    std::string log = take_log();
    EXPECT_NE(log.find(c.message), std::string::npos) << c.what << "\n" << log;
    EXPECT_NE(log.find("Can't open or create redolog"), std::string::npos) << c.what;
    EXPECT_EQ(read_file(journal_path), bytes) << c.what << ": the journal must be kept";
    // The next round creates this file again, which fails while the old one is still there.
    host_file_remove((journal_path + ".good").c_str());
  }
  // A journal of another kind is refused the same way.
  host_file_remove(journal_path.c_str());
  std::vector<u8> growing = sample_journal(journal_path, REDOLOG_SUBTYPE_GROWING);
  undoable_disk_image_t image(nullptr);
  EXPECT_EQ(image.open(base.c_str()), -1);
  EXPECT_NE(take_log().find("redolog : Bad header type or subtype"), std::string::npos);
  EXPECT_EQ(read_file(journal_path), growing);
}

TEST_F(JournalTest, VersionOneJournalsOpen) {
  std::string p = path("grow.img");
  std::vector<u8> bytes = sample_journal(p, REDOLOG_SUBTYPE_GROWING);
  u32 v1 = REDOLOG_VERSION_V1;
  // Only the version field at offset 64 changes; the rest of the file is read the same way under
  // either version.
  memcpy(&bytes[64], &v1, 4);
  write_file(p, bytes);
  growing_disk_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 0);
  std::vector<u8> data = read_sectors(&image, 0, 1);
  ASSERT_EQ(data.size(), 512u);
  EXPECT_TRUE(holds_stamps(data.data(), 0, 1));
}

TEST_F(JournalTest, FailedJournalWritesAnswerFailure) {
  std::string p = path("grow.img");
  // Extents of this journal hold eight sectors, so sector 1 shares extent 0 with the stored sector
  // 0, while sector 1500 belongs to extent 187, which has no space in the file yet.
  sample_journal(p, REDOLOG_SUBTYPE_GROWING);
  growing_disk_image_t image;
  // Read-only: every write fails, both into a held extent and into a new one.
  ASSERT_EQ(image.open(p.c_str(), KV_OPEN_RDONLY), 0);
  EXPECT_FALSE(write_sectors(&image, 1, stamped_sector(1)));
  EXPECT_FALSE(write_sectors(&image, 1500, stamped_sector(1)));
  // Nothing was recorded by the failed writes.
  EXPECT_EQ(read_sectors(&image, 1500, 1), std::vector<u8>(512, 0));
  image.close();

  // A bitmap that cannot be read: the journal is cut inside its first extent.
  std::vector<u8> bytes = read_file(p);
  // The 2,560 bytes kept are enough for the header and the catalog, so the open below still
  // succeeds and the failure comes only when a transfer needs the extent's bitmap.
  bytes.resize(512 + 4 * 512);
  write_file(p, bytes);
  ASSERT_EQ(image.open(p.c_str()), 0);
  EXPECT_FALSE(write_sectors(&image, 2, stamped_sector(2)));
  u8 buf[512];
  ASSERT_EQ(image.lseek(0, KV_SEEK_SET), 0);
  EXPECT_EQ(image.read(buf, 512), -1);
}

TEST_F(JournalTest, ACatalogNamingExtentsPastTheEndNeverGrowsTheFile) {
  // The file holds one extent, but its catalog entry says 300: a new extent would go
  // after extent 300, some 1.3 MiB past the end.
  std::string p = path("grow.img");
  std::vector<u8> bytes = sample_journal(p, REDOLOG_SUBTYPE_GROWING);
  // Open accepts 300, unlike the 0x7FFFFFFF in the table of damaged journals, so the write path
  // has to compare the new extent's place with the file size itself.
  u32 entry = 300;
  memcpy(&bytes[512], &entry, 4);
  write_file(p, bytes);
  growing_disk_image_t image;
  ASSERT_EQ(image.open(p.c_str()), 0);
  EXPECT_FALSE(write_sectors(&image, 1500, stamped_sector(1)));
  EXPECT_NE(take_log().find("would lie beyond the end of the file"), std::string::npos);
  EXPECT_EQ(read_sectors(&image, 1500, 1), std::vector<u8>(512, 0));
  image.close();
  EXPECT_EQ(file_size(p), bytes.size());
}

TEST_F(JournalTest, BackupAndRestoreOfTheJournal) {
  write_stamped_raw(path("base.img"), 128);
  std::string base = path("base.img");
  undoable_disk_image_t image(nullptr);
  ASSERT_EQ(image.open(base.c_str()), 0);
  ASSERT_TRUE(write_sectors(&image, 5, stamped_sector(555)));
  std::string backup = path("state.image");
  ASSERT_TRUE(image.save_backup(backup.c_str()));
  ASSERT_TRUE(write_sectors(&image, 5, stamped_sector(666)));
  // The restore happens while the image is open, and the next read must already come from the
  // restored journal: 555 from before the backup, not the later 666.
  image.restore_backup(backup.c_str());
  std::vector<u8> data = read_sectors(&image, 5, 1);
  ASSERT_EQ(data.size(), 512u);
  EXPECT_TRUE(holds_stamps(data.data(), 555, 1));
}
