// Images served by a disk library loaded at run time.
#include "image_fixture.h"
#include "images/dll_image.h"

class DllImageTest : public ImageTest {};

TEST_F(DllImageTest, WithoutTheLibraryOpenAnswersMinusTwo) {
  // A relative name is refused: the current folder is never searched.
  EXPECT_FALSE(dll_disk_image_t::set_library_path("libvdisk_test.so"));
  // An absolute path is accepted even though no file is there; the failure shows only when the
  // library is loaded.
  ASSERT_TRUE(dll_disk_image_t::set_library_path("/nonexistent/libvdisk.so"));
  dll_disk_image_t image;
  EXPECT_FALSE(dll_disk_image_t::library_loaded());
  // The disk file exists, so -2 cannot stem from a missing image.
  write_stamped_raw(path("disk"), 8);
  std::string p = path("disk");
  EXPECT_EQ(image.open(p.c_str()), -2);
  u8 buf[512];
  EXPECT_EQ(image.read(buf, 512), -1);
}

TEST_F(DllImageTest, EverySectorGoesThroughTheLibrary) {
  ASSERT_TRUE(dll_disk_image_t::set_library_path(KV_TEST_VDISK_LIBRARY));
  dll_disk_image_t image;
  ASSERT_TRUE(dll_disk_image_t::library_loaded());
  // The test's own handle, used to reach the library's call record; it is closed separately at the
  // end.
  void* lib = host_library_open(KV_TEST_VDISK_LIBRARY);
  auto calls = reinterpret_cast<int (*)(uint64_t*, int)>(host_library_symbol(lib, "vdisk_test_calls"));
  ASSERT_NE(calls, nullptr);

  write_stamped_raw(path("disk"), 32);
  std::string p = path("disk");
  ASSERT_GE(image.open(p.c_str()), 0);
  EXPECT_EQ(image.hd_size, 32u * 512);
  uint64_t seen[16];
  // Takes out what open recorded, so the 4 expected below counts the sector reads alone.
  calls(seen, 16);
  std::vector<u8> data = read_sectors(&image, 5, 4);
  ASSERT_EQ(data.size(), 2048u);
  EXPECT_TRUE(holds_stamps(data.data(), 5, 4));
  ASSERT_EQ(calls(seen, 16), 4);
  for (int k = 0; k < 4; k++) EXPECT_EQ(seen[k], 5u + k);

  ASSERT_TRUE(write_sectors(&image, 31, stamped_sector(99)));
  // With 32 sectors the last valid one is 31, so a seek to byte 16384 is refused.
  EXPECT_EQ(image.lseek(32 * 512, KV_SEEK_SET), -1);
  EXPECT_EQ(image.lseek(0, KV_SEEK_END), -1);
  image.close();
  // Read from the host file after close, bypassing the image: sector 31 starts at byte 15872.
  EXPECT_TRUE(holds_stamps(read_file(p).data() + 31 * 512, 99, 1));
  host_library_close(lib);
}
