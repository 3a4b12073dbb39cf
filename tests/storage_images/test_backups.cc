// Saved-state backups: every format writes its medium out and takes it back.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "image_fixture.h"
#include "images/redolog.h"

class BackupTest : public ImageTest {};

// One image of every format that keeps a backup, each made fresh at a path.
struct BackupCase {
  const char* name;
  u8 mode;
  std::function<void(const std::string&)> make;
};

const std::vector<BackupCase>& backup_cases() {
  static const std::vector<BackupCase> cases = {
      {"flat", KV_IMAGE_MODE_FLAT, [](const std::string& p) { write_stamped_raw(p, 64); }},
      {"concat", KV_IMAGE_MODE_CONCAT,
       [](const std::string& p) {
         write_stamped_raw(p, 4);  // sector 5 lies in the second part
         std::string next = p;
         next.back()++;
         write_stamped_raw(next, 8);
       }},
      {"sparse", KV_IMAGE_MODE_SPARSE, [](const std::string& p) { write_file(p, SparseFile().bytes()); }},
      {"growing", KV_IMAGE_MODE_GROWING,
       [](const std::string& p) {
         redolog_file_t journal;
         ASSERT_EQ(journal.create_journal(p.c_str(), REDOLOG_SUBTYPE_GROWING, 1 << 20), 0);
       }},
      {"undoable", KV_IMAGE_MODE_UNDOABLE, [](const std::string& p) { write_stamped_raw(p, 64); }},
      {"volatile", KV_IMAGE_MODE_VOLATILE, [](const std::string& p) { write_stamped_raw(p, 64); }},
      {"vmware3", KV_IMAGE_MODE_VMWARE3,
       [](const std::string& p) { write_file(p, cowd_file(65536, 16, 0, 1, 0)); }},
      {"vmware4", KV_IMAGE_MODE_VMWARE4,
       [](const std::string& p) {
         std::vector<u8> file = vmdk4_header(2048, 16, 512, 1, 0);
         file.resize(512 * 6, 0);
         file[512] = 2;  // the directory's only table at sector 2
         write_file(p, file);
       }},
      {"vpc", KV_IMAGE_MODE_VPC, [](const std::string& p) { write_file(p, vhd_dynamic_file(20, 5)); }},
  };
  return cases;
}

TEST_F(BackupTest, EveryFormatRestoresWhatItSaved) {
  for (const BackupCase& c : backup_cases()) {
    std::string p = path(std::string(c.name) + "0");
    c.make(p);
    std::unique_ptr<disk_image_t> image(make_disk_image(c.mode, 0, nullptr));
    ASSERT_NE(image, nullptr);
    ASSERT_GE(image->open(p.c_str()), 0) << c.name;
    ASSERT_TRUE(write_sectors(image.get(), 5, stamped_sector(111))) << c.name;
    std::string backup = path(std::string(c.name) + ".backup");
    ASSERT_TRUE(image->save_backup(backup.c_str())) << c.name;
    ASSERT_TRUE(write_sectors(image.get(), 5, stamped_sector(222))) << c.name;
    EXPECT_TRUE(image->check_backup(backup.c_str())) << c.name;
    image->restore_backup(backup.c_str());
    std::vector<u8> back = read_sectors(image.get(), 5, 1);
    ASSERT_EQ(back.size(), 512u) << c.name;
    EXPECT_TRUE(holds_stamps(back.data(), 111, 1)) << c.name;
    // The restored image still knows its own name: a second restore finds it.
    EXPECT_TRUE(image->check_backup(backup.c_str())) << c.name;
    image->restore_backup(backup.c_str());
    EXPECT_TRUE(holds_stamps(read_sectors(image.get(), 5, 1).data(), 111, 1)) << c.name;
    image->close();
  }
  EXPECT_EQ(take_log().find(">>PANIC<<"), std::string::npos);
}

TEST_F(BackupTest, RestoreRefusesABackupOfAnotherFormat) {
  std::string p = path("disk.vhd");
  write_file(p, vhd_dynamic_file(20, 5));
  std::unique_ptr<disk_image_t> image(make_disk_image(KV_IMAGE_MODE_VPC, 0, nullptr));
  ASSERT_EQ(image->open(p.c_str()), 0);
  ASSERT_TRUE(write_sectors(image.get(), 5, stamped_sector(111)));
  std::string bogus = path("bogus");
  write_file(bogus, std::vector<u8>(4096, 0));
  image->restore_backup(bogus.c_str());
  EXPECT_NE(take_log().find("Could not detect vpc image header"), std::string::npos);
  std::vector<u8> back = read_sectors(image.get(), 5, 1);
  ASSERT_EQ(back.size(), 512u) << "the medium stays open and unchanged";
  EXPECT_TRUE(holds_stamps(back.data(), 111, 1));
}

TEST_F(BackupTest, ALongRestoreFolderKeepsTheWholeBackupPath) {
  // A restore folder nested past 1,100 characters: the backup path must never be cut
  // short, or the copy would land on some other file, possibly outside the folder.
  std::string folder = dir_;
  while (folder.size() < 1100) {
    folder += "/" + std::string(60, 'd');
    ASSERT_EQ(run_command("mkdir '" + folder + "'"), 0);
  }
  std::string p = path("disk.img");
  write_stamped_raw(p, 8);
  std::unique_ptr<disk_image_t> image(make_disk_image(KV_IMAGE_MODE_FLAT, 0, nullptr));
  ASSERT_GE(image->open(p.c_str()), 0);
  ASSERT_TRUE(image_state_save(image.get(), folder.c_str(), "kelvo.ata.0.master.image"));
  EXPECT_EQ(read_file(folder + "/ata.0.master.image"), read_file(p));
  std::string listing;
  run_command("find '" + dir_ + "' -type f | sort", &listing);
  EXPECT_EQ(listing, folder + "/ata.0.master.image\n" + p + "\n");

  ASSERT_TRUE(write_sectors(image.get(), 3, stamped_sector(99)));
  image_state_restore(image.get(), folder.c_str(), "kelvo.ata.0.master.image", 1);
  std::vector<u8> back = read_sectors(image.get(), 3, 1);
  ASSERT_EQ(back.size(), 512u);
  EXPECT_TRUE(holds_stamps(back.data(), 3, 1));
}

// Every file of the scratch folder with its bytes, for showing that nothing changed.
static std::map<std::string, std::vector<u8>> folder_contents(const std::string& dir) {
  std::map<std::string, std::vector<u8>> files;
  std::string listing;
  run_command("cd '" + dir + "' && find . -type f -o -type l | sort", &listing);
  size_t at = 0;
  while (at < listing.size()) {
    size_t end = listing.find('\n', at);
    std::string name = listing.substr(at, end - at);
    files[name] = read_file(dir + "/" + name);
    at = end == std::string::npos ? listing.size() : end + 1;
  }
  return files;
}

// A damaged backup in a saved state: the check that comes before anything of the state
// is stored refuses it, so does the restore, and the configured image's files stay
// exactly as they were, with the medium still open on them. Damaged here is a
// backup cut to 1,000 bytes, or a symbolic link (to a sound copy, so only the link is
// wrong).
struct DamagedBackup {
  const BackupCase* image;
  bool link;
};
void PrintTo(const DamagedBackup& d, std::ostream* os) {
  *os << d.image->name << (d.link ? " backup as a link" : " backup cut to 1,000 bytes");
}

class DamagedBackupTest : public ImageTest, public ::testing::WithParamInterface<DamagedBackup> {};

TEST_P(DamagedBackupTest, LeavesTheImageAsItWas) {
  const BackupCase& c = *GetParam().image;
  std::string images = path("images");
  std::string saved = path("state");
  ASSERT_EQ(run_command("mkdir '" + images + "' '" + saved + "'"), 0);
  std::string p = images + "/" + c.name + "0";
  c.make(p);
  std::unique_ptr<disk_image_t> image(make_disk_image(c.mode, 0, nullptr));
  ASSERT_NE(image, nullptr);
  ASSERT_GE(image->open(p.c_str()), 0);
  ASSERT_TRUE(write_sectors(image.get(), 5, stamped_sector(111)));
  std::string backup = saved + "/ata.0.master.image";
  ASSERT_TRUE(image->save_backup(backup.c_str()));
  ASSERT_TRUE(write_sectors(image.get(), 5, stamped_sector(222)));
  // The formats of several files keep one backup file per file, numbered from 0.
  std::string first = file_exists(backup) ? backup : backup + "0";
  if (GetParam().link) {
    ASSERT_EQ(rename(first.c_str(), path("sound-copy").c_str()), 0);
    ASSERT_EQ(symlink(path("sound-copy").c_str(), first.c_str()), 0);
  } else {
    ASSERT_EQ(truncate(first.c_str(), 1000), 0);
  }
  const auto before = folder_contents(images);
  take_log();

  EXPECT_FALSE(image->check_backup(backup.c_str()));
  EXPECT_NE(take_log().find("refused"), std::string::npos) << "the refusal is reported";
  image->restore_backup(backup.c_str());
  EXPECT_NE(take_log().find(">>PANIC<<"), std::string::npos) << "the refusal is reported";
  const auto after = folder_contents(images);
  ASSERT_EQ(after.size(), before.size()) << "no copy is left beside the image";
  for (const auto& [name, bytes] : before) {
    ASSERT_TRUE(after.count(name)) << name;
    EXPECT_TRUE(after.at(name) == bytes) << name << " changed";
  }
  std::vector<u8> back = read_sectors(image.get(), 5, 1);
  ASSERT_EQ(back.size(), 512u) << "the medium stays open";
  EXPECT_TRUE(holds_stamps(back.data(), 222, 1));
}

static std::vector<DamagedBackup> damaged_backups() {
  std::vector<DamagedBackup> all;
  for (const BackupCase& c : backup_cases())
    for (bool link : {false, true}) all.push_back({&c, link});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Formats, DamagedBackupTest, ::testing::ValuesIn(damaged_backups()),
                         [](const ::testing::TestParamInfo<DamagedBackup>& info) {
                           return std::string(info.param.image->name) + (info.param.link ? "_link" : "_cut");
                         });
