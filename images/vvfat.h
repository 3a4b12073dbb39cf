// The folder disk: a host folder presented as a FAT12, FAT16 or FAT32 disk.
//
// `open` builds the metadata in memory (MBR, boot sector, both FATs, every directory
// with long names) and a table of cluster ranges, each naming a host file or folder;
// file clusters are read from the host files on demand. Guest writes go to a private
// volatile journal and never reach the folder while the guest runs. At `close`, after
// the user agreed, the write-back reads the guest's FAT and directories through the
// image and makes the folder match (vvfat_writeback.cc).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/host_dir.h"
#include "images/hdimage.h"
#include "images/redolog.h"

struct __attribute__((packed)) fat_direntry_t {
  u8 name[11];
  u8 attributes;
  u8 reserved[2];
  u16 ctime;
  u16 cdate;
  u16 adate;
  u16 begin_hi;
  u16 mtime;
  u16 mdate;
  u16 begin;
  u32 size;
};
static_assert(sizeof(fat_direntry_t) == 32);

// Entry `c` of a FAT12 table; the half byte it shares with its neighbour keeps its value.
inline void vvfat_put_fat12(u8* fat, u32 c, u32 value) {
  u8* p = fat + size_t(c) * 3 / 2;
  if (c & 1) {
    p[0] = u8((p[0] & 0x0F) | ((value & 0x0F) << 4));
    p[1] = u8(value >> 4);
  } else {
    p[0] = u8(value);
    p[1] = u8((p[1] & 0xF0) | ((value >> 8) & 0x0F));
  }
}

enum : u8 { MODE_UNDEFINED = 0, MODE_NORMAL = 1, MODE_DIRECTORY = 4, MODE_DELETED = 16 };

struct vvfat_mapping_t {
  u32 begin = 0;
  u32 end = 0;
  int dir_index = 0;  // its short-name entry in the directory array
  int first_mapping_index = -1;
  int parent_mapping_index = -1;  // folders
  int first_dir_index = 0;        // folders: their first entry
  u32 offset = 0;                 // files
  std::string path;               // the folder path, then "/" and each name
  u8 mode = MODE_UNDEFINED;
  bool read_only = false;
};

// Sectors 0-95 are kept in memory: the MBR, the rest of the first track, the boot
// sector and the reserved sectors.
constexpr u32 VVFAT_FIRST_SECTORS = 96;

class vvfat_disk_image_t : public disk_image_t {
 public:
  vvfat_disk_image_t(u64 disk_size, const char* journal);
  ~vvfat_disk_image_t() override;
  KV_DISK_IMAGE_SLOTS;
  u32 capabilities() override { return KV_IMAGE_CAP_OWN_GEOMETRY; }

  // For tests and the debugger: the built layout.
  u8 fat_type() const { return fat_type_; }
  u32 sector_count() const { return sector_count_; }
  u32 data_offset() const { return offset_to_data_; }
  u32 fat_offset() const { return offset_to_fat_; }
  u32 root_dir_offset() const { return offset_to_root_dir_; }
  u32 sectors_per_fat() const { return sectors_per_fat_; }
  u32 root_cluster() const { return root_cluster_; }
  u32 boot_sector_offset() const { return offset_to_bootsector_; }
  u32 cluster_count() const { return cluster_count_; }
  u8 sectors_per_cluster() const { return sectors_per_cluster_; }
  bool modified() const { return modified_; }
  const std::string& journal_temp_name() const { return temp_name_; }
  const std::vector<fat_direntry_t>& directory() const { return directory_; }
  const std::vector<vvfat_mapping_t>& mappings() const { return mappings_; }

 private:
  friend class vvfat_writeback_c;

  // Layout and metadata (vvfat.cc).
  bool read_mbr_file();
  int read_boot_file();
  void choose_fat_layout();
  void build_mbr();
  void build_boot_sector();
  void build_fat();
  void set_fat_entry(u32 cluster, u32 value);
  u32 fat_entry(const std::vector<u8>& fat, u32 cluster) const;
  int build_tree(const char* folder);
  int scan_folder(int mapping_index);
  void drop_unplaced(size_t first_unplaced);
  int find_mapping(u32 cluster) const;
  int load_cluster(u32 cluster);
  void close_current_file();
  void read_attribute_file();
  bool read_sector(u32 sector, u8* out);
  std::string relative_path(const std::string& path) const;

  // Names (vvfat_names.cc).
  int add_long_name_entries(const std::string& name);
  int add_name_entries(int first_entry_index, const std::string& name, bool is_dot);

  // Write-back (vvfat_writeback.cc).
  void write_back();

  u8 first_sectors_[VVFAT_FIRST_SECTORS * 512] = {};
  u8 built_boot_sector_[512] = {};
  u32 offset_to_bootsector_ = 0;
  u32 offset_to_fat_ = 0;
  u32 offset_to_root_dir_ = 0;
  u32 offset_to_data_ = 0;
  u32 cluster_size_ = 0;
  u8 sectors_per_cluster_ = 0;
  u32 sectors_per_fat_ = 0;
  u32 sector_count_ = 0;
  u32 cluster_count_ = 0;
  u32 fat_end_ = 0;
  u32 root_cluster_ = 0;
  u16 root_entries_ = 0;
  u16 reserved_sectors_ = 0;
  u8 fat_type_ = 0;
  u8 mbr_fat_type_ = 0;  // the FAT type an MBR file asked for
  std::vector<u8> fat_;
  std::vector<fat_direntry_t> directory_;
  std::vector<vvfat_mapping_t> mappings_;
  std::set<std::string> empty_files_;  // the files shown without clusters (0 bytes)
  // The short names of the folder being scanned (from entry `short_names_first_` on),
  // and for each built 8.3 name the last unique name made from it.
  int short_names_first_ = -1;
  std::set<std::string> short_names_;
  std::map<std::string, std::string> short_name_resume_;
  int current_fd_ = -1;
  int current_mapping_ = -1;
  u32 current_cluster_ = 0xFFFFFFFFu;
  std::vector<u8> cluster_buffer_;
  std::string folder_;
  u32 sector_num_ = 0;
  bool use_mbr_file_ = false;
  bool use_boot_file_ = false;
  bool modified_ = false;
  host_dir_c dir_;
  redolog_file_t redolog_;
  std::string journal_name_;
  std::string temp_name_;
};
