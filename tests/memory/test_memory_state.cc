// The saved state: RAM by way of the overflow file, the block mapping and its checks.
#include <cstring>

#include "framework/param.h"
#include "memory_fixture.h"

namespace {

// Copies a whole file, as the saved-state writer does with a file-data parameter.
FILE* copy_of(FILE* from) {
  FILE* to = tmpfile();
  if (from) {
    fseek(from, 0, SEEK_SET);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), from)) > 0) fwrite(buf, 1, n, to);
  }
  fflush(to);
  return to;
}

kv_number_param_c* number(kv_list_c* root, const char* path) {
  kv_list_c* mem = static_cast<kv_list_c*>(root->child_named("memory"));
  const char* dot = strchr(path, '.');
  if (!dot) return static_cast<kv_number_param_c*>(mem->child_named(path));
  std::string list(path, dot);
  return static_cast<kv_number_param_c*>(
      static_cast<kv_list_c*>(mem->child_named(list.c_str()))->child_named(dot + 1));
}

}  // namespace

TEST_F(MemoryTest, SaveAndRestoreWithEvictedBlocks) {
  configure(8, 3);
  kv_list_c root(nullptr, "state");
  guest_memory.declareMemoryStateIn(&root);
  for (u32 b = 0; b < 6; b++) write8(b * MB + 0x10, u8(0xA0 + b));
  guest_memory.setMemtype(5, 1, 1);

  // Save: the writer copies the overflow file, then the hook adds the resident blocks.
  FILE* saved = copy_of(guest_memory.overflow_file);
  kv_filedata_param_c* ram_param = static_cast<kv_filedata_param_c*>(
      static_cast<kv_list_c*>(root.child_named("memory"))->child_named("ram"));
  ASSERT_EQ(ram_param->get_file_ptr(), &guest_memory.overflow_file);
  ASSERT_EQ(ram_param->run_save_hook(saved), 0);
  s64 mapping[8];
  char name[16];
  for (int b = 0; b < 8; b++) {
    snprintf(name, sizeof(name), "mapping.blk%d", b);
    mapping[b] = number(&root, name)->get_value64();
  }
  EXPECT_EQ(mapping[1], -2);  // blocks 1, 2 and 3 were evicted in turn
  EXPECT_EQ(mapping[7], -1);
  EXPECT_GE(mapping[5], 0);
  u32 used = guest_memory.used_blocks;

  // Restore into a freshly configured memory of the same geometry.
  configure(8, 3);
  kv_list_c root2(nullptr, "state");
  guest_memory.declareMemoryStateIn(&root2);
  guest_memory.overflow_file = saved;
  number(&root2, "len")->set_value(8 * MB);
  number(&root2, "allocated")->set_value(3 * MB);
  number(&root2, "used_blocks")->set_value(used);
  for (int b = 0; b < 8; b++) {
    snprintf(name, sizeof(name), "mapping.blk%d", b);
    number(&root2, name)->set_value(mapping[b]);
  }
  number(&root2, "memtype.5_w")->set_value(1);
  for (u32 b = 0; b < 6; b++) EXPECT_EQ(read8(b * MB + 0x10), u8(0xA0 + b)) << "block " << b;
  EXPECT_EQ(read8(7 * MB + 0x10), 0);
  EXPECT_EQ(guest_memory.memtype[5][1], 1u);
}

TEST_F(MemoryTest, RestoredValuesThatDoNotFitAreRefused) {
  kv_list_c root(nullptr, "state");
  guest_memory.declareMemoryStateIn(&root);
  number(&root, "len")->set_value(64 * MB);  // the block table has 32 entries
  EXPECT_EQ(guest_memory.len, 32 * MB);
  number(&root, "used_blocks")->set_value(1000);
  EXPECT_EQ(guest_memory.used_blocks, 32u);
  number(&root, "used_blocks")->set_value(2);
  number(&root, "mapping.blk4")->set_value(5);  // storage 5 was never handed out
  EXPECT_EQ(guest_memory.blocks[4], nullptr);
  EXPECT_NE(take_log().find("restored mapping of block 4"), std::string::npos);
  // Two blocks on one piece of storage would see each other's writes.
  number(&root, "mapping.blk1")->set_value(0);
  number(&root, "mapping.blk3")->set_value(0);
  EXPECT_EQ(guest_memory.blocks[1], guest_memory.vector);
  EXPECT_EQ(guest_memory.blocks[3], nullptr);
  EXPECT_NE(take_log().find("block 3 names storage 0, which block 1 holds"), std::string::npos);
  // A count below storage already given out (a reordered file) would hand it out again.
  number(&root, "mapping.blk2")->set_value(1);
  number(&root, "used_blocks")->set_value(1);
  EXPECT_EQ(guest_memory.used_blocks, 2u);
  EXPECT_NE(take_log().find("restored used_blocks 1 is below storage 1 in use"), std::string::npos);
  write8(5 * MB, 0x77);  // a fresh block takes storage 2
  EXPECT_EQ(guest_memory.blocks[5], guest_memory.vector + 2 * MB);
  // Declaring again (a second configureRam) replaces the list.
  guest_memory.declareMemoryStateIn(&root);
  EXPECT_EQ(root.get_size(), 1);
}

// The reset machine's blocks hold storage of their own when the restore begins; a saved
// mapping that gives the same storage to other blocks takes it over without a message.
TEST_F(MemoryTest, RestoredMappingTakesOverStorageOfBlocksNotRestoredYet) {
  configure(8, 3);
  kv_list_c root(nullptr, "state");
  guest_memory.declareMemoryStateIn(&root);
  write8(0x10, 0xA0);       // block 0: storage 0
  write8(MB + 0x10, 0xA1);  // block 1: storage 1
  FILE* saved = tmpfile();  // the saved RAM: block 0 holds 0xB0, block 1 0xB1
  fseek(saved, 0x10, SEEK_SET);
  fputc(0xB0, saved);
  fseek(saved, MB + 0x10, SEEK_SET);
  fputc(0xB1, saved);
  fflush(saved);
  kv_filedata_param_c* ram_param = static_cast<kv_filedata_param_c*>(
      static_cast<kv_list_c*>(root.child_named("memory"))->child_named("ram"));
  if (guest_memory.overflow_file) fclose(guest_memory.overflow_file);
  guest_memory.overflow_file = saved;
  ram_param->run_restore_hook(saved);
  take_log();
  number(&root, "used_blocks")->set_value(2);
  number(&root, "mapping.blk0")->set_value(1);
  number(&root, "mapping.blk1")->set_value(0);
  for (int b = 2; b < 8; b++) number(&root, ("mapping.blk" + std::to_string(b)).c_str())->set_value(-1);
  EXPECT_EQ(take_log().find("names storage"), std::string::npos);
  EXPECT_EQ(guest_memory.blocks[0], guest_memory.vector + MB);
  EXPECT_EQ(guest_memory.blocks[1], guest_memory.vector);
  EXPECT_EQ(read8(0x10), 0xB0);
  EXPECT_EQ(read8(MB + 0x10), 0xB1);
}

// A mapping that names none of the counted storage leaves it free: the next first touch
// takes it instead of looking for a victim that does not exist.
TEST_F(MemoryTest, StorageNoRestoredBlockHoldsIsTakenAgain) {
  configure(8, 3);
  kv_list_c root(nullptr, "state");
  guest_memory.declareMemoryStateIn(&root);
  number(&root, "used_blocks")->set_value(3);
  for (int b = 0; b < 8; b++) number(&root, ("mapping.blk" + std::to_string(b)).c_str())->set_value(-1);
  for (u32 b = 0; b < 4; b++) write8(b * MB + 0x20, u8(0xC0 + b));
  for (u32 b = 0; b < 4; b++) EXPECT_EQ(read8(b * MB + 0x20), u8(0xC0 + b)) << "block " << b;
  EXPECT_EQ(take_log().find("Insufficient working RAM"), std::string::npos);
}
