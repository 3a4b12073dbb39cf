// The format probe, the factory, the shared routines and the saved-state hooks.
#include <time.h>

#include <memory>

#include "framework/param.h"
#include "framework/siminterface.h"
#include "image_fixture.h"
#include "images/flat_image.h"
#include "images/redolog.h"
#include "images/vmware4_image.h"
#include "images/vpc_image.h"

// Checks the code around the image formats: the probe that picks a mode from a file's bytes, the
// factory that turns a mode into an object, a few shared helpers, and backup and restore through
// the parameter tree. The probe tests write small files and compare the mode returned. The state
// test registers an image's "image" flag under a list; reading the flag writes a backup and
// setting it copies the backup back, both steered by the shared "general.restore_path" parameter.
// That parameter therefore has to be set before each use of the flag.
class ProbeTest : public ImageTest {};

TEST_F(ProbeTest, ClassifiesFilesByTheirFormat) {
  struct Case {
    const char* name;
    std::vector<u8> bytes;
    int mode;
  };
  std::vector<u8> sparse_v1(1024, 0);
  sparse_v1[0] = 0xCE, sparse_v1[1] = 0x8A, sparse_v1[2] = 0x46, sparse_v1[3] = 0x02, sparse_v1[4] = 1;
  // The sparse magic wins even when the file also ends in a Virtual PC footer.
  std::vector<u8> footer = vhd_footer(20, 16, 63, VHD_FIXED, ~0ull);
  // The footer fills bytes 512 to 1023 of this 1,024-byte file, so the sparse magic and version in
  // bytes 0 to 4 stay intact and both signatures are present.
  std::copy(footer.begin(), footer.end(), sparse_v1.end() - 512);

  std::vector<u8> fixed_vhd(4096 + 512, 0x11);
  std::copy(footer.begin(), footer.end(), fixed_vhd.end() - 512);

  std::vector<u8> vmdk = vmdk4_header(2048, 128, 512, 1, 2);
  vmdk.resize(4096);
  std::vector<u8> vmdk_stream = vmdk;
  vmdk_stream[4] = 3;  // stream-optimised extents carry version 3

  // Both marks count: the version 3 at byte 4 and the "2" at byte 1680. The short case below keeps
  // 1,024 bytes, which ends before the second mark but is still a whole number of sectors, so it
  // falls back to flat.
  std::vector<u8> cowd(4096, 0);
  memcpy(cowd.data(), "COWD", 4);
  cowd[4] = 3;
  cowd[1680] = 2;

  // Flat is the answer for a file with no known signature, provided its size is a nonzero multiple
  // of 512: 1,048,576 passes, while 1,048,575 and 0 give -1.
  std::vector<Case> cases = {
      {"flat", std::vector<u8>(1048576, 0), KV_IMAGE_MODE_FLAT},
      {"odd", std::vector<u8>(1048575, 0), -1},
      {"empty", {}, -1},
      {"sparse", sparse_v1, KV_IMAGE_MODE_SPARSE},
      {"fixed.vhd", fixed_vhd, KV_IMAGE_MODE_VPC},
      {"disk.vmdk", vmdk, KV_IMAGE_MODE_VMWARE4},
      {"stream.vmdk", vmdk_stream, KV_IMAGE_MODE_FLAT},
      {"cowd", cowd, KV_IMAGE_MODE_VMWARE3},
      // Cut before the product version: the missing bytes are not "2".
      {"short cowd", std::vector<u8>(cowd.begin(), cowd.begin() + 1024), KV_IMAGE_MODE_FLAT},
  };
  for (const Case& c : cases) {
    write_file(path(c.name), c.bytes);
    EXPECT_EQ(probe_image_format(path(c.name).c_str()), c.mode) << c.name;
  }

  redolog_file_t journal;
  ASSERT_EQ(journal.create_journal(path("grow").c_str(), REDOLOG_SUBTYPE_GROWING, 10 << 20), 0);
  journal.close();
  // Discards whatever creating the journal logged, so that it can't reach the check for an empty
  // log at the end.
  take_log();
  EXPECT_EQ(probe_image_format(path("grow").c_str()), KV_IMAGE_MODE_GROWING);
  ASSERT_EQ(journal.create_journal(path("undo").c_str(), REDOLOG_SUBTYPE_UNDOABLE, 10 << 20), 0);
  journal.close();
  take_log();
  // Only growing journals are disks of their own; an undoable journal is 4,608 bytes
  // of nothing that the probe recognises, so it is taken for a flat file.
  EXPECT_EQ(probe_image_format(path("undo").c_str()), KV_IMAGE_MODE_FLAT);
  EXPECT_EQ(probe_image_format(path("missing").c_str()), -1);
  EXPECT_EQ(take_log(), "") << "the probe never logs";
}

TEST_F(ProbeTest, FactoryRefusesExternalAndUnknownModes) {
  EXPECT_EQ(make_disk_image(KV_IMAGE_MODE_EXTERNAL, 0, nullptr), nullptr);
  EXPECT_NE(take_log().find("unsupported HD mode : 'external'"), std::string::npos);
  EXPECT_EQ(make_disk_image(200, 0, nullptr), nullptr);
  EXPECT_NE(take_log().find("unsupported HD mode"), std::string::npos);
  // Making an object opens nothing, which is why hd_size is still 0 for each mode. The caller owns
  // the result.
  for (u8 mode : {0, 1, 3, 4, 5, 6, 7, 8, 9, 11}) {
    std::unique_ptr<disk_image_t> image(make_disk_image(mode, 0, nullptr));
    EXPECT_NE(image, nullptr) << hdimage_mode_names[mode];
    EXPECT_EQ(image->hd_size, 0u);
  }
  // The name table ends in a null entry, right after the last valid mode.
  EXPECT_EQ(hdimage_mode_names[KV_IMAGE_MODE_COUNT], nullptr);
}

TEST_F(ProbeTest, CapabilitiesFollowTheGeometryRule) {
  flat_disk_image_t flat;
  EXPECT_EQ(flat.capabilities(), (u32)KV_IMAGE_CAP_DERIVE_GEOMETRY);
  // With no cylinder count the image asks for a geometry to be derived; once one is set, here 20,
  // the request goes away. The two formats below bring their own geometry and say so even before
  // they are opened.
  flat.cylinders = 20;
  EXPECT_EQ(flat.capabilities(), 0u);
  EXPECT_EQ(vpc_disk_image_t().capabilities(), (u32)KV_IMAGE_CAP_OWN_GEOMETRY);
  EXPECT_EQ(vmware4_disk_image_t().capabilities(), (u32)KV_IMAGE_CAP_OWN_GEOMETRY);
}

TEST_F(ProbeTest, FatTimestampPacksLocalTime) {
  struct tm tm = {};
  tm.tm_year = 2013 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 14;
  tm.tm_min = 30;
  tm.tm_sec = 59;
  // -1 lets mktime work out daylight saving time itself. The time goes from local to absolute and
  // back to local, so the expected value is the same in every time zone.
  tm.tm_isdst = -1;
  flat_disk_image_t flat;
  flat.file_time = (s64)mktime(&tm);
  // The date is the high half: (2013 - 1980) << 9 | 3 << 5 | 1 = 0x4261. The time is the low half:
  // 14 << 11 | 30 << 5 | 29 = 0x73DD, with seconds stored in steps of two, so 59 becomes 29.
  EXPECT_EQ(flat.fat_timestamp(), 0x426173DDu);
}

TEST_F(ProbeTest, IncrementNameChangesTheLastCharacter) {
  // A writable array, since the name is changed in place: 'g' + 1 gives 'h', then 'h' - 2 gives
  // 'f'.
  char name[] = "d.img";
  increment_name(name, 1);
  EXPECT_STREQ(name, "d.imh");
  increment_name(name, -2);
  EXPECT_STREQ(name, "d.imf");
  char empty[] = "";
  increment_name(empty, 1);
  EXPECT_STREQ(empty, "");
  // Only the full build checks its own invariants.
  EXPECT_EQ(take_log().find("failed assertion \"p>str\"") != std::string::npos, kv_build::module_assertions);
}

TEST_F(ProbeTest, CopyReplacesTheDestinationOnlyWhenComplete) {
  // 300 sectors are 153,600 bytes, so the copy needs a second step after the first 131,072.
  write_stamped_raw(path("src"), 300);  // more than one 128 KiB step
  write_file(path("dst"), std::vector<u8>(512, 0xAA));
  ASSERT_TRUE(copy_file(path("src").c_str(), path("dst").c_str()));
  EXPECT_EQ(read_file(path("dst")), read_file(path("src")));

  write_file(path("dst"), std::vector<u8>(512, 0xAA));
  EXPECT_FALSE(copy_file(path("nothing").c_str(), path("dst").c_str()));
  EXPECT_FALSE(copy_file(path("src").c_str(), path("no/such/folder").c_str()));
  EXPECT_EQ(read_file(path("dst")), std::vector<u8>(512, 0xAA));
  std::string listing;
  run_command("ls -A '" + dir_ + "'", &listing);
  EXPECT_EQ(listing, "dst\nsrc\n") << "no temporary file is left behind";
}

// The backup protocol through the parameter tree: the "image" boolean's saved value is
// whether a backup was written, and restoring it copies the backup back.
class ImageStateTest : public ImageTest {
 protected:
  // This hides the base class's function of the same name, so that one is called explicitly. The
  // parameter tree is global; the lookup keeps a second "general" list from being added when the
  // parameter already exists.
  static void SetUpTestSuite() {
    ImageTest::SetUpTestSuite();
    create_siminterface();
    if (!kv_siminterface->get_param_string("general.restore_path")) {
      auto* general = new kv_list_c(kv_param_root, "general");
      new kv_string_param_c(general, "restore_path", "", "", "none", 512);
    }
  }
  void set_restore_path(const std::string& text) {
    kv_siminterface->get_param_string("general.restore_path")->set_text(text.c_str());
  }
};

TEST_F(ImageStateTest, BackupFollowsTheRestorePath) {
  write_stamped_raw(path("disk.img"), 64);
  std::string image_path = path("disk.img");
  flat_disk_image_t image;
  ASSERT_GE(image.open(image_path.c_str()), 0);
  // The list's name gives both the lookup path of the flag and the name of the backup file,
  // "ata0-master.image".
  auto* list = new kv_list_c(kv_param_root, "ata0-master");
  image.register_image_state(list);
  auto* flag = dynamic_cast<kv_bool_param_c*>(kv_siminterface->lookup_param("ata0-master.image"));
  ASSERT_NE(flag, nullptr);

  set_restore_path("none");
  // Reading the value is what triggers the backup, so this is more than a query; 0 means that none
  // was written.
  EXPECT_EQ(flag->get_value64(), 0);
  EXPECT_FALSE(file_exists(path("ata0-master.image")));

  set_restore_path(dir_);
  EXPECT_EQ(flag->get_value64(), 1);
  EXPECT_EQ(read_file(path("ata0-master.image")), read_file(image_path));

  // The guest changes the disk; restoring brings the saved contents back.
  ASSERT_TRUE(write_sectors(&image, 3, std::vector<u8>(512, 0xEE)));
  set_restore_path("none");
  flag->set_value(1);  // without a restore path nothing is copied
  EXPECT_NE(take_log().find("no restore path set"), std::string::npos);
  EXPECT_EQ(read_sectors(&image, 3, 1), std::vector<u8>(512, 0xEE));
  set_restore_path(dir_);
  flag->set_value(1);
  std::vector<u8> sector = read_sectors(&image, 3, 1);
  ASSERT_EQ(sector.size(), 512u);
  EXPECT_TRUE(holds_stamps(sector.data(), 3, 1));
  image.close();
  // The registered flag acts on the local image, so its list leaves the global tree before that
  // image is destroyed.
  kv_param_root->remove_child("ata0-master");
}
