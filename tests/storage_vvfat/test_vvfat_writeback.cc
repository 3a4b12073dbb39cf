// The write-back: changes made with mtools on a dump of the disk, written through the
// image as a guest writes them, reach the folder after "yes"; damaged or hostile
// volumes change nothing, and nothing outside the folder ever changes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "vvfat_fixture.h"
#include "vvfat_raw.h"

namespace {

const DiskShape kFloppy = {"floppy", 1474560, 0, 0, 0};
// With no size or geometry given, the image picks its own: the boot sector then sits past sector
// 0, so dump() and feed_changes() must both get boot_sector_offset() as `first`.
const DiskShape kHardDisk = {"hd", 0, 0, 0, 0};

// A host rename keeps the inode and a copy gets a new one, which lets the test below tell them
// apart. 0 means stat() failed.
ino_t inode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(VvfatTest, MtoolsChangesAreWrittenBackToTheFolder) {
  SKIP_WITHOUT_FAT_TOOLS();
  for (const DiskShape& shape : {kFloppy, kHardDisk}) {
    SCOPED_TRACE(shape.label);
    // The second shape must not start from the first one's results, such as Renamed File.txt or
    // the saved attributes.
    sh("rm -rf '" + folder_ + "'/* '" + folder_ + "'/vvfat_attr.cfg");
    fill_folder();
    ino_t renamed_inode = inode_of(folder_ + "/long file name 1.txt");
    auto disk = open_disk(shape);
    ASSERT_NE(disk, nullptr);
    u32 first = disk->boot_sector_offset();
    std::string original = scratch_ + "/orig.img", changed = scratch_ + "/changed.img";
    dump(disk.get(), original, first);
    // The default hard disk has 1032192 sectors, about 504 MiB, nearly all zero; a sparse copy
    // keeps the second image small on the host too.
    ASSERT_EQ(sh("cp --sparse=always '" + original + "' '" + changed + "'"), 0);
    write_text(scratch_ + "/new.txt", "a new file\n");
    write_text(scratch_ + "/readme.txt", "changed by the guest, and longer than before\n");
    std::string i = " -i '" + changed + "' ";
    std::string out;
    // The && chain stops at the first tool that fails, and `out` then shows its message. Order
    // matters for sub/deeper: mrd removes only an empty folder, so Mixed Case.C goes first.
    ASSERT_EQ(sh("mcopy" + i + "'" + scratch_ +
                     "/new.txt' ::new.txt && "
                     "mcopy -o" +
                     i + "'" + scratch_ +
                     "/readme.txt' ::readme.txt && "
                     "mren" +
                     i +
                     "'::long file name 1.txt' '::Renamed File.txt' && "
                     "mdel" +
                     i +
                     "'::long file name 2.txt' && "
                     "mmd" +
                     i +
                     "::newdir && "
                     "mcopy" +
                     i + "'" + scratch_ +
                     "/new.txt' '::newdir/inside new.txt' && "
                     "mrd" +
                     i +
                     "::gone && "
                     "mdel" +
                     i + "'::sub/deeper/Mixed Case.C' && mrd" + i +
                     "::sub/deeper && "
                     "mattrib" +
                     i +
                     "+h +r ::sub/inner.dat && "
                     "mattrib" +
                     i + "-a +s ::empty.bin",
                 &out),
              0)
        << out;
    // Up to here the tools have changed only the copy; the disk learns of it now, as sector
    // writes.
    feed_changes(disk.get(), original, changed, first);
    ASSERT_TRUE(close_answering(disk, true));

    std::string expect = scratch_ + "/expect";
    sh("rm -rf '" + expect + "'; mkdir '" + expect + "'");
    // The reference is what mtools itself reads from the changed volume, so the folder is compared
    // with the guest's view and not with a list kept by hand. The attribute file is left out
    // because the write-back adds it on the host side only.
    ASSERT_EQ(sh("mcopy -s -n" + i + "::/* '" + expect + "/'", &out), 0) << out;
    EXPECT_EQ(sh("diff -r -x vvfat_attr.cfg '" + folder_ + "' '" + expect + "'", &out), 0) << out;
    EXPECT_EQ(inode_of(folder_ + "/Renamed File.txt"), renamed_inode) << "a rename, not a copy";
    std::string attrs = read_text(folder_ + "/vvfat_attr.cfg");
    // Capitals set a bit and a small letter clears it. inner.dat keeps its archive bit, so only H
    // and R are listed; empty.bin lost archive and gained system, hence aS.
    EXPECT_NE(attrs.find("\"" + folder_ + "/sub/inner.dat\":HR\n"), std::string::npos) << attrs;
    EXPECT_NE(attrs.find("\"" + folder_ + "/empty.bin\":aS\n"), std::string::npos) << attrs;

    // The next disk of the folder shows those attributes again.
    auto again = open_disk(shape);
    ASSERT_NE(again, nullptr);
    bool found = false;
    for (const auto& m : again->mappings())
      if (m.path == folder_ + "/sub/inner.dat") {
        // 0x23 is archive 0x20 + hidden 0x02 + read-only 0x01.
        EXPECT_EQ(again->directory()[m.dir_index].attributes, 0x23);
        found = true;
      }
    EXPECT_TRUE(found);
    EXPECT_FALSE(close_answering(again, true));
  }
  EXPECT_TRUE(sentinel_intact());
}

TEST_F(VvfatTest, AnsweringNoLeavesTheFolderAlone) {
  SKIP_WITHOUT_FAT_TOOLS();
  fill_folder();
  std::string before = tree_snapshot(folder_);
  auto disk = open_disk(kFloppy);
  ASSERT_NE(disk, nullptr);
  std::string original = scratch_ + "/orig.img", changed = scratch_ + "/changed.img";
  dump(disk.get(), original);
  sh("cp '" + original + "' '" + changed + "' && mdel -i '" + changed + "' ::readme.txt");
  feed_changes(disk.get(), original, changed);
  EXPECT_TRUE(disk->modified());
  // The question must have been asked, or the unchanged folder would prove nothing about the
  // answer "no".
  EXPECT_TRUE(close_answering(disk, false));
  EXPECT_EQ(tree_snapshot(folder_), before);
}

// Raw access to the FAT12 floppy dump: FAT at sector 1, root at 19, data at 33.
struct FloppyVolume {
  std::string bytes;
  // Two FAT12 entries share three bytes. Entry 2 is the low 12 bits of bytes 3-4, entry 3 the high
  // 12 bits of bytes 4-5.
  u32 fat(u32 c) const {
    const u8* f = reinterpret_cast<const u8*>(bytes.data()) + 512;
    u16 v = u16(f[c * 3 / 2] | (f[c * 3 / 2 + 1] << 8));
    return (c & 1) ? v >> 4 : v & 0xFFF;
  }
  // Both FAT copies, at sectors 1 and 10, get the value, so that they never disagree and the chain
  // itself is the only damage.
  void set_fat(u32 c, u32 value) {
    for (u32 copy = 0; copy < 2; copy++)
      vvfat_put_fat12(reinterpret_cast<u8*>(&bytes[512 + copy * 9 * 512]), c, value);
  }
  // Scans 14 sectors, the size of the root (224 entries, 16 a sector), without stopping at the end
  // mark. For a sub-folder this runs on into the sectors after it. The pointer leads into `bytes`
  // and dies when `bytes` is assigned anew.
  fat_direntry_t* entry_in(u32 sector, const char* short_name) {
    for (u32 s = sector; s < sector + 14; s++)
      for (u32 i = 0; i < 16; i++) {
        auto* e = reinterpret_cast<fat_direntry_t*>(&bytes[s * 512 + i * 32]);
        if (!memcmp(e->name, short_name, 11)) return e;
      }
    return nullptr;
  }
  fat_direntry_t* root(const char* short_name) { return entry_in(19, short_name); }
  // Clusters are numbered from 2 and are one sector long here, so cluster 2 is sector 33 and
  // cluster 4 is sector 35.
  u32 cluster_sector(u32 c) const { return 33 + c - 2; }
};

// `prepare` may be null, `damage` may not. `readme_kept` is looked at only when `folder_unchanged`
// is false, since an equal snapshot already covers readme.txt.
struct HostileCase {
  const char* name;
  std::function<void(VvfatTest*, const std::string& folder)> prepare;   // on the host, before open
  std::function<void(FloppyVolume&, const std::string& image)> damage;  // on the dump
  bool folder_unchanged;     // the whole write-back must be refused
  bool readme_kept = false;  // readme.txt must come out of the write-back as it was
};

// Writes the long name `text` (repeated until it needs `count` entries) and its short
// entry into free root slots.
void add_raw_long_name(FloppyVolume& v, int count, const char* text, const char* short_name) {
  std::string name;
  while (name.size() < size_t(count - 1) * 13 + 1) name += text;
  // Cuts what the repeats overshot, but never below one whole `text`: with count 1 the formula
  // gives 1, which would shorten ".." to ".". With count 21 it gives 20 * 13 + 1 = 261 characters,
  // just enough to need a 21st entry.
  name.resize(std::max<size_t>(strlen(text), size_t(count - 1) * 13 + 1));
  std::vector<u16> chars(name.begin(), name.end());
  // A 0 ends the name and 0xFFFF fills the last entry: "a/b" becomes 3 characters, the 0 and nine
  // fillers, 13 in all.
  chars.push_back(0);
  while (chars.size() % 13) chars.push_back(0xFFFF);
  chars.resize(size_t(count) * 13, 0xFFFF);
  // The first entry whose name starts with 0 ends the used part of the root; count + 1 free slots
  // are needed from there on.
  u32 slot = 0;
  auto* base = reinterpret_cast<fat_direntry_t*>(&v.bytes[19 * 512]);
  while (base[slot].name[0] != 0) slot++;
  fat_direntry_t e = {};
  memcpy(e.name, short_name, 11);
  e.attributes = 0x20;
  // Long entries belong to a short one only if they carry its checksum; with a wrong sum a reader
  // would drop the long name, and the case would test nothing.
  u8 sum = vvfat_short_checksum(e.name);
  // On disk the pieces stand last first, right before the short entry, so the entry with the 0x40
  // mark comes at the lowest slot.
  for (int n = count; n >= 1; n--)
    base[slot++] = vvfat_long_name_entry(n, n == count, sum, &chars[size_t(n - 1) * 13]);
  base[slot] = e;
}

// An ASSERT inside these lambdas leaves only the lambda; the test is marked failed but its loop
// goes on.
const HostileCase kHostile[] = {
    {"symlink to outside",
     [](VvfatTest* t, const std::string& f) {
       (void)t;
       // The folder lies directly in the scratch folder, so ".." leads to the sentinel.
       ASSERT_EQ(symlink((f + "/../sentinel.txt").c_str(), (f + "/link").c_str()), 0);
     },
     [](FloppyVolume& v, const std::string&) {
       // The guest makes a file of that name: the link is kept and never written through.
       fat_direntry_t* e = v.root("README  TXT");
       ASSERT_NE(e, nullptr);
       memcpy(e->name, "LINK       ", 11);
       e->ctime ^= 1;  // another file, not a rename
       e->mdate ^= 1;
     },
     false},
    {"names with .., a/b and control bytes", nullptr,
     [](FloppyVolume& v, const std::string&) {
       // The short names are harmless; only the long names try to climb out, name a sub-folder or
       // carry a control byte.
       add_raw_long_name(v, 1, "..", "DOTS    TXT");
       add_raw_long_name(v, 1, "a/b", "SLASH   TXT");
       add_raw_long_name(v, 1, "\x01x", "CTRL    TXT");
     },
     false},
    {"more than 20 long-name entries", nullptr,
     [](FloppyVolume& v, const std::string&) { add_raw_long_name(v, 21, "x", "EVIL    TXT"); }, false},
    {"cyclic cluster chain", nullptr,
     [](FloppyVolume& v, const std::string&) {
       fat_direntry_t* e = v.root("LONGFILETXT");
       ASSERT_NE(e, nullptr);
       // Walks to the last cluster, whose entry is an end mark (0xFF8 or above), and links it back
       // to the first. A reader that waits for the end mark would never finish.
       u32 c = e->begin;
       while (v.fat(c) < 0xFF8) c = v.fat(c);
       v.set_fat(c, e->begin);
     },
     true},
    {"folder at cluster 0", nullptr,
     [](FloppyVolume& v, const std::string&) {
       fat_direntry_t* e = v.root("SUB        ");
       ASSERT_NE(e, nullptr);
       // Data clusters start at 2, and 0 is what an empty file carries, so this folder has no
       // contents of its own to read.
       e->begin = 0;
     },
     true},
    {"sub-folder pointing at its parent", nullptr,
     [](FloppyVolume& v, const std::string&) {
       fat_direntry_t* sub = v.root("SUB        ");
       ASSERT_NE(sub, nullptr);
       fat_direntry_t* inner = v.entry_in(v.cluster_sector(sub->begin), "INNER   DAT");
       ASSERT_NE(inner, nullptr);
       // inner.dat turns into a folder whose contents are those of sub, so a plain walk would go
       // sub, inner, sub and so on without end.
       inner->attributes = 0x10;
       inner->begin = sub->begin;
     },
     true},
    {"folder bit flipped on a file and a folder", nullptr,
     [](FloppyVolume& v, const std::string&) {
       fat_direntry_t* readme = v.root("README  TXT");
       fat_direntry_t* sub = v.root("SUB        ");
       ASSERT_NE(readme, nullptr);
       ASSERT_NE(sub, nullptr);
       // 0x10 marks a folder and 0x20 a plain file, so each entry now contradicts the kind of its
       // host counterpart.
       readme->attributes = 0x10;
       sub->attributes = 0x20;
     },
     false, true},
    {"reformatted FAT", nullptr,
     [](FloppyVolume& v, const std::string& image) {
       // mkfs.fat works on a file, so the volume goes out to the path the test uses next anyway.
       // The fixed volume id makes each run produce the same one.
       write_text(image, v.bytes);
       ASSERT_EQ(sh(std::string(KV_MKFS_FAT) + " -i 12345678 '" + image + "' >/dev/null"), 0);
       v.bytes = read_text(image);
     },
     true},
};

TEST_F(VvfatTest, HostileVolumesAndFoldersChangeNothingOutside) {
  SKIP_WITHOUT_FAT_TOOLS();
  for (const HostileCase& c : kHostile) {
    SCOPED_TRACE(c.name);
    sh("rm -rf '" + folder_ + "'/* '" + folder_ + "'/vvfat_attr.cfg");
    fill_folder();
    if (c.prepare) c.prepare(this, folder_);
    // Taken after prepare(), so that what the case added to the host counts as part of the folder.
    std::string before = tree_snapshot(folder_);
    auto disk = open_disk(kFloppy);
    ASSERT_NE(disk, nullptr);
    std::string original = scratch_ + "/orig.img", changed = scratch_ + "/changed.img";
    dump(disk.get(), original);
    FloppyVolume v{read_text(original)};
    c.damage(v, changed);
    write_text(changed, v.bytes);
    feed_changes(disk.get(), original, changed);
    ASSERT_TRUE(close_answering(disk, true));
    EXPECT_TRUE(sentinel_intact());
    std::string out;
    sh("ls -la '" + scratch_ + "'", &out);
    // The control-byte name ends in x, and nothing that belongs in the scratch folder does, so a
    // line ending in x is a file that escaped.
    EXPECT_EQ(out.find("x\n"), std::string::npos) << out;
    if (c.folder_unchanged) {
      EXPECT_EQ(tree_snapshot(folder_), before);
    } else {
      // Whatever was written went into the folder, and every host file is still there.
      EXPECT_EQ(access((folder_ + "/sub/inner.dat").c_str(), F_OK), 0);
      EXPECT_EQ(access((folder_ + "/long file name 1.txt").c_str(), F_OK), 0);
      struct stat st;
      // lstat() looks at the link itself; stat() would follow it and report the sentinel, a plain
      // file.
      if (lstat((folder_ + "/link").c_str(), &st) == 0) {
        EXPECT_TRUE(S_ISLNK(st.st_mode));
      }
      // Taking "a/b" as a path would have made a folder "a".
      EXPECT_NE(access((folder_ + "/a").c_str(), F_OK), 0);
      if (c.readme_kept) {
        EXPECT_EQ(read_text(folder_ + "/readme.txt"), "read me\n");
      }
    }
  }
}

}  // namespace
