// Saved-state backups: every format writes its medium out and takes it back.
#include <cstring>
#include <functional>
#include <memory>

#include "devices/storage/redolog.h"
#include "image_fixture.h"

class BackupTest : public ImageTest {};

TEST_F(BackupTest, EveryFormatRestoresWhatItSaved) {
  struct Case {
    const char* name;
    u8 mode;
    std::function<void(const std::string&)> make;
  };
  std::vector<Case> cases = {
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
  for (const Case& c : cases) {
    std::string p = path(std::string(c.name) + "0");
    c.make(p);
    std::unique_ptr<disk_image_t> image(make_disk_image(c.mode, 0, nullptr));
    ASSERT_NE(image, nullptr);
    ASSERT_GE(image->open(p.c_str()), 0) << c.name;
    ASSERT_TRUE(write_sectors(image.get(), 5, stamped_sector(111))) << c.name;
    std::string backup = path(std::string(c.name) + ".backup");
    ASSERT_TRUE(image->save_backup(backup.c_str())) << c.name;
    ASSERT_TRUE(write_sectors(image.get(), 5, stamped_sector(222))) << c.name;
    image->restore_backup(backup.c_str());
    std::vector<u8> back = read_sectors(image.get(), 5, 1);
    ASSERT_EQ(back.size(), 512u) << c.name;
    EXPECT_TRUE(holds_stamps(back.data(), 111, 1)) << c.name;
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
