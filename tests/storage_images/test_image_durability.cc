// What every image mode keeps of the guest's writes when the host gets in the way: a
// second writer of the same file (another process or another drive), a host disk that
// fills, and a flush that must leave everything in the files.
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <functional>
#include <memory>

#include "image_fixture.h"
#include "images/cdrom_media.h"
#include "images/journal_images.h"
#include "images/redolog.h"

namespace {

constexpr u64 kDiskSectors = 16384;  // 8 MiB

void put32(std::vector<u8>& b, size_t at, u32 v) { memcpy(&b[at], &v, 4); }

// The files of one image of each mode, made fresh in a folder: `path` is what the image
// is opened with; `grows` names the file its writes make longer (empty: a private file
// that starts empty).
struct ModeCase {
  const char* name;
  u8 mode;
  void (*make)(const std::string& path);
  const char* grows_suffix;  // appended to the path; null: the image file itself
  bool persistent;           // reopened, it holds what was written
};

void make_flat(const std::string& p) { write_stamped_raw(p, kDiskSectors); }
void make_sparse(const std::string& p) {
  SparseFile f;
  f.numpages = kDiskSectors * 512 / f.pagesize;
  f.disk = kDiskSectors * 512;
  write_file(p, f.bytes());
}
void make_vmware3(const std::string& p) { write_file(p, cowd_file(kDiskSectors, 128, 0, 1, 0)); }
void make_vmware4(const std::string& p) {
  // As qemu-img makes it where it is installed (then `qemu-img check` can judge the
  // result); else a header at sector 0, the directory at sector 1 naming one grain
  // table at sector 2, whose 512 entries cover 512 grains of 64 KiB.
  if (have_qemu_img() &&
      run_command("qemu-img create -q -f vmdk '" + p + "' " + std::to_string(kDiskSectors * 512)) == 0)
    return;
  std::vector<u8> file = vmdk4_header(kDiskSectors, 128, 512, 0, 1);
  file.resize(512 * 6, 0);
  put32(file, 512, 2);
  write_file(p, file);
}
void make_vpc(const std::string& p) { write_file(p, vhd_dynamic_file(16, 128, 65536)); }
void make_growing(const std::string& p) {
  redolog_file_t journal;
  ASSERT_EQ(journal.create_journal(p.c_str(), REDOLOG_SUBTYPE_GROWING, kDiskSectors * 512), 0);
  journal.close();
}

const ModeCase kWritableModes[] = {
    {"sparse", KV_IMAGE_MODE_SPARSE, make_sparse, nullptr, true},
    {"vmware3", KV_IMAGE_MODE_VMWARE3, make_vmware3, nullptr, true},
    {"vmware4", KV_IMAGE_MODE_VMWARE4, make_vmware4, nullptr, true},
    {"vpc", KV_IMAGE_MODE_VPC, make_vpc, nullptr, true},
    {"growing", KV_IMAGE_MODE_GROWING, make_growing, nullptr, true},
    {"undoable", KV_IMAGE_MODE_UNDOABLE, make_flat, ".redolog", true},
    {"volatile", KV_IMAGE_MODE_VOLATILE, make_flat, "", false},
};

std::unique_ptr<disk_image_t> open_mode(u8 mode, const std::string& path, int flags,
                                        const char* journal = nullptr) {
  std::unique_ptr<disk_image_t> image(make_disk_image(mode, 0, journal));
  if (!image || image->open(path.c_str(), flags) < 0) return nullptr;
  return image;
}

// Lets no file of this process grow past `bytes`; a write beyond fails with EFBIG, as
// one on a full disk fails with ENOSPC. The signal the kernel sends then is ignored.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(u64 bytes) {
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit limit = old_;
    limit.rlim_cur = (rlim_t)bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_;
  sighandler_t old_handler_;
};

}  // namespace

class DurabilityTest : public ImageTest {};

TEST_F(DurabilityTest, ASecondWriterIsRefusedAndReadersShare) {
  const std::string base = path("base.img");
  make_flat(base);
  struct Case {
    const char* what;
    std::function<std::unique_ptr<disk_image_t>()> first, second;
    bool shared;
  } cases[] = {
      {"two writers", [&] { return open_mode(KV_IMAGE_MODE_FLAT, base, KV_OPEN_RDWR); },
       [&] { return open_mode(KV_IMAGE_MODE_FLAT, base, KV_OPEN_RDWR); }, false},
      {"a reader beside a writer", [&] { return open_mode(KV_IMAGE_MODE_FLAT, base, KV_OPEN_RDWR); },
       [&] { return open_mode(KV_IMAGE_MODE_FLAT, base, KV_OPEN_RDONLY); }, false},
      {"a writer beside a reader", [&] { return open_mode(KV_IMAGE_MODE_FLAT, base, KV_OPEN_RDONLY); },
       [&] { return open_mode(KV_IMAGE_MODE_FLAT, base, KV_OPEN_RDWR); }, false},
      {"two readers", [&] { return open_mode(KV_IMAGE_MODE_FLAT, base, KV_OPEN_RDONLY); },
       [&] { return open_mode(KV_IMAGE_MODE_FLAT, base, KV_OPEN_RDONLY); }, true},
      {"undoable drives with their own journals share the base",
       [&] { return open_mode(KV_IMAGE_MODE_UNDOABLE, base, KV_OPEN_RDWR, path("a.redolog").c_str()); },
       [&] { return open_mode(KV_IMAGE_MODE_UNDOABLE, base, KV_OPEN_RDWR, path("b.redolog").c_str()); },
       true},
      {"volatile drives share the base",
       [&] { return open_mode(KV_IMAGE_MODE_VOLATILE, base, KV_OPEN_RDWR); },
       [&] { return open_mode(KV_IMAGE_MODE_VOLATILE, base, KV_OPEN_RDWR); }, true},
      {"a writer of a volatile drive's base",
       [&] { return open_mode(KV_IMAGE_MODE_VOLATILE, base, KV_OPEN_RDWR); },
       [&] { return open_mode(KV_IMAGE_MODE_FLAT, base, KV_OPEN_RDWR); }, false},
      {"two undoable drives on one journal",
       [&] { return open_mode(KV_IMAGE_MODE_UNDOABLE, base, KV_OPEN_RDWR, path("j.redolog").c_str()); },
       [&] { return open_mode(KV_IMAGE_MODE_UNDOABLE, base, KV_OPEN_RDWR, path("j.redolog").c_str()); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    take_log();
    std::unique_ptr<disk_image_t> first = c.first();
    ASSERT_NE(first, nullptr);
    std::unique_ptr<disk_image_t> second = c.second();
    EXPECT_EQ(second != nullptr, c.shared);
    if (!c.shared) {
      EXPECT_NE(take_log().find("' is in use"), std::string::npos);
      // The first keeps its medium, and the lock goes with it.
      EXPECT_EQ(read_sectors(first.get(), 7, 1).size(), 512u);
      first->close();
      EXPECT_NE(c.second(), nullptr) << "free again once the first is closed";
    }
  }
  // A concatenated image whose second part is in use fails whole, rather than serve a
  // shorter disk without that part.
  write_stamped_raw(path("part0"), 64);
  write_stamped_raw(path("part1"), 64);
  std::unique_ptr<disk_image_t> holder = open_mode(KV_IMAGE_MODE_FLAT, path("part1"), KV_OPEN_RDWR);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(open_mode(KV_IMAGE_MODE_CONCAT, path("part0"), KV_OPEN_RDWR), nullptr);
  holder.reset();
  std::unique_ptr<disk_image_t> concat = open_mode(KV_IMAGE_MODE_CONCAT, path("part0"), KV_OPEN_RDWR);
  ASSERT_NE(concat, nullptr);
  EXPECT_EQ(concat->hd_size, 128u * 512);
  EXPECT_EQ(open_mode(KV_IMAGE_MODE_FLAT, path("part1"), KV_OPEN_RDONLY), nullptr);
  concat.reset();

  // Every writable mode takes its files for itself.
  for (const ModeCase& m : kWritableModes) {
    if (m.mode == KV_IMAGE_MODE_VOLATILE) continue;  // its base is only read
    SCOPED_TRACE(m.name);
    std::string p = path(std::string("locked.") + m.name);
    m.make(p);
    std::unique_ptr<disk_image_t> first = open_mode(m.mode, p, KV_OPEN_RDWR);
    ASSERT_NE(first, nullptr);
    take_log();
    EXPECT_EQ(open_mode(m.mode, p, KV_OPEN_RDWR), nullptr);
    EXPECT_NE(take_log().find("is in use"), std::string::npos);
  }
}

TEST_F(DurabilityTest, CdImagesShareWithReadersOnly) {
  const std::string iso = path("cd.iso");
  write_file(iso, std::vector<u8>(2048 * 32, 0));
  kv_cdrom_c one(iso.c_str()), two(iso.c_str());
  ASSERT_TRUE(one.load_cdrom(iso.c_str()));
  EXPECT_TRUE(two.load_cdrom(iso.c_str())) << "two drives read one image";
  std::unique_ptr<disk_image_t> reader = open_mode(KV_IMAGE_MODE_FLAT, iso, KV_OPEN_RDONLY);
  EXPECT_NE(reader, nullptr);
  EXPECT_EQ(open_mode(KV_IMAGE_MODE_FLAT, iso, KV_OPEN_RDWR), nullptr) << "but nobody writes it";
  one.unload_cdrom();
  two.unload_cdrom();
  reader.reset();
  std::unique_ptr<disk_image_t> writer = open_mode(KV_IMAGE_MODE_FLAT, iso, KV_OPEN_RDWR);
  ASSERT_NE(writer, nullptr);
  kv_cdrom_c three(iso.c_str());
  EXPECT_FALSE(three.load_cdrom(iso.c_str())) << "an image being written is no CD";
}

// A host disk that fills while the guest writes: each mode answers the writes that did
// not fit with an error, goes on serving the others (writes into space it already has
// included), and loses nothing it answered as written.
TEST_F(DurabilityTest, AFullHostDiskFailsOnlyTheWritesThatDidNotFit) {
  for (const ModeCase& m : kWritableModes) {
    SCOPED_TRACE(m.name);
    std::string p = path(std::string("full.") + m.name);
    m.make(p);
    std::unique_ptr<disk_image_t> image = open_mode(m.mode, p, KV_OPEN_RDWR);
    ASSERT_NE(image, nullptr);
    u64 start = 0;
    if (m.grows_suffix && m.grows_suffix[0]) start = file_size(p + m.grows_suffix);
    if (!m.grows_suffix) start = file_size(p);

    // One sector in each 64 KiB of the disk: every write wants new space.
    std::vector<u64> written, failed;
    {
      FileSizeLimit limit(start + (320 << 10));
      for (u64 lba = 3; lba < image->hd_size / 512; lba += 128) {
        if (write_sectors(image.get(), lba, stamped_sector(lba)))
          written.push_back(lba);
        else
          failed.push_back(lba);
      }
      ASSERT_FALSE(written.empty());
      ASSERT_FALSE(failed.empty()) << "the limit was never reached";
      // Space already taken still takes writes, and a sector that failed may be tried
      // again where there is room.
      for (u64 lba : {written.front() + 1, written.back() + 1}) {
        ASSERT_TRUE(write_sectors(image.get(), lba, stamped_sector(lba))) << lba;
        written.push_back(lba);
      }
    }
    for (u64 lba : written) {
      std::vector<u8> back = read_sectors(image.get(), lba, 1);
      ASSERT_EQ(back.size(), 512u) << lba;
      EXPECT_TRUE(holds_stamps(back.data(), lba, 1)) << lba;
    }
    EXPECT_TRUE(image->flush());
    image->close();
    if (!m.persistent) continue;
    // The files are whole: they open again and hold every sector answered as written,
    // and a failed sector can be written now that there is room.
    image = open_mode(m.mode, p, KV_OPEN_RDWR);
    ASSERT_NE(image, nullptr);
    for (u64 lba : written) {
      std::vector<u8> back = read_sectors(image.get(), lba, 1);
      ASSERT_EQ(back.size(), 512u) << lba;
      EXPECT_TRUE(holds_stamps(back.data(), lba, 1)) << lba;
    }
    EXPECT_TRUE(write_sectors(image.get(), failed.front(), stamped_sector(failed.front())));
    std::vector<u8> back = read_sectors(image.get(), failed.front(), 1);
    ASSERT_EQ(back.size(), 512u);
    EXPECT_TRUE(holds_stamps(back.data(), failed.front(), 1));
    image->close();
    if (m.mode == KV_IMAGE_MODE_VMWARE4 && have_qemu_img()) {
      std::string out;
      EXPECT_EQ(run_command("qemu-img check -f vmdk '" + p + "'", &out), 0) << out;
    }
  }
}
