// Directory entries of host names: the long-name entries and the unique 8.3 name.
#include <cstring>

#include "images/vvfat.h"

namespace {

// Offsets of the 13 characters of a long-name entry, two bytes each.
int long_name_offset(int k) { return k < 10 ? 1 + k : k < 22 ? 4 + k : 6 + k; }

bool invalid_short_char(u8 c) { return c < 0x20 || c > 0x7F || strchr(".*?<>|\":/\\[];,+='", c) != nullptr; }

u8 short_name_checksum(const u8* name) {
  u8 c = 0;
  for (int i = 0; i < 11; i++) c = u8((((c & 1) << 7) | (c >> 1)) + name[i]);
  return c;
}

}  // namespace

int vvfat_disk_image_t::add_long_name_entries(const std::string& name) {
  size_t length = name.size() > 129 ? 129 : name.size();
  std::vector<u8> chars;
  for (size_t i = 0; i < length; i++) {
    chars.push_back(u8(name[i]));
    chars.push_back(0);
  }
  int entries;
  if (name.size() >= 129) {
    chars.resize(260, 0);  // the zero character ends a cut name
    entries = 10;
  } else {
    if (length % 13) {
      chars.push_back(0);
      chars.push_back(0);
    }
    while (chars.size() % 26) chars.push_back(0xFF);
    entries = int(chars.size() / 26);
  }
  int first = int(directory_.size());
  for (int i = 0; i < entries; i++) {
    fat_direntry_t e = {};
    e.attributes = 0x0F;
    e.name[0] = u8((entries - i) | (i == 0 ? 0x40 : 0));
    directory_.push_back(e);
  }
  int last = int(directory_.size()) - 1;
  for (int j = 0; j < entries; j++) {
    u8* entry = reinterpret_cast<u8*>(&directory_[last - j]);
    for (int k = 0; k < 26; k++) entry[long_name_offset(k)] = chars[size_t(j) * 26 + k];
  }
  return first;
}

int vvfat_disk_image_t::add_name_entries(int first_entry_index, const std::string& name, bool is_dot) {
  if (is_dot) {
    fat_direntry_t e = {};
    memset(e.name, ' ', 11);
    memcpy(e.name, name.data(), name.size() < 11 ? name.size() : 11);
    directory_.push_back(e);
    return int(directory_.size()) - 1;
  }
  int long_first = add_long_name_entries(name);
  std::string bare;
  for (char c : name)
    if (c != ' ') bare += c;
  size_t dot = bare.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = std::string::npos;
  fat_direntry_t e = {};
  memset(e.name, ' ', 11);
  std::string base = dot == std::string::npos ? bare : bare.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : bare.substr(dot + 1);
  memcpy(e.name, base.data(), base.size() < 8 ? base.size() : 8);
  memcpy(e.name + 8, ext.data(), ext.size() < 3 ? ext.size() : 3);
  int i = 10;
  while (i >= 8 && e.name[i] == ' ') i--;
  for (; i >= 0; i--) {
    if (i == 7) {
      // skip the blanks that end the name part
      while (i >= 0 && e.name[i] == ' ') i--;
      if (i < 0) break;
    }
    u8& c = e.name[i];
    if (invalid_short_char(c))
      c = '_';
    else if (c >= 'a' && c <= 'z')
      c = u8(c - 'a' + 'A');
  }
  if (e.name[0] == 0xE5) e.name[0] = 0x05;

  // Make the 8.3 name unique in this folder: a "~" filler and a number from byte 7 down.
  // The candidates of one base name always come in the same order and the folder only
  // gains names, so the search for the next name of a base resumes where the last one
  // ended: a folder of many long names that share their first characters (photos,
  // numbered reports) would otherwise cost the square of their count in steps, each a
  // scan of the whole folder.
  if (first_entry_index != short_names_first_) {
    short_names_first_ = first_entry_index;
    short_names_.clear();
    short_name_resume_.clear();
    for (size_t k = size_t(first_entry_index); k < directory_.size(); k++)
      if (directory_[k].attributes != 0x0F)
        short_names_.insert(std::string(reinterpret_cast<const char*>(directory_[k].name), 11));
  }
  std::string candidate(reinterpret_cast<const char*>(e.name), 11);
  const std::string built = candidate;
  auto resume = short_name_resume_.find(built);
  if (resume != short_name_resume_.end()) candidate = resume->second;
  for (int guard = 0; guard < 100000 && short_names_.count(candidate); guard++) {
    if (candidate[7] == ' ' && candidate[6] == ' ') {
      for (int j = 6; j >= 1 && candidate[size_t(j)] == ' '; j--) candidate[size_t(j)] = '~';
    }
    for (int j = 7; j >= 1; j--) {
      char& c = candidate[size_t(j)];
      if (c == '9') {
        c = '0';
        continue;
      }
      if (c >= '0' && c < '9')
        c++;
      else
        c = '0';
      break;
    }
  }
  short_name_resume_[built] = candidate;
  short_names_.insert(candidate);
  memcpy(e.name, candidate.data(), 11);
  u8 checksum = short_name_checksum(e.name);
  for (int k = long_first; k < int(directory_.size()); k++) directory_[k].reserved[1] = checksum;
  directory_.push_back(e);
  return int(directory_.size()) - 1;
}
