// The saved-state folder: the configuration, the log actions of every module, one text
// file per top-level state list and binary side files for data blocks and host files.
//
// Saving writes the tree as nested "name = value" lines; a save that cannot write every
// file removes what it wrote. Restoring reads a state file completely and checks every
// line, every side file's size and the lists' own checks of the values together before it
// changes anything, so a damaged or hostile file leaves the machine as it was. Side-file names are never
// taken from the file: they follow from the parameter's path, as the writer made them, and a file that names
// another is refused, so a state folder cannot reach host files outside itself.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/config_writer.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/siminterface_impl.h"
#include "host/host_file.h"

namespace {

// A state line longer than this is damaged: the longest value the tree holds is a text
// of a few kilobytes written as hex pairs.
const size_t kMaxStateLine = 1 << 16;

logfunctions* ctrl() { return kv_interface_log; }

std::string folder_file(const char* folder, const std::string& name) {
  return folder && *folder ? std::string(folder) + "/" + name : name;
}

// A state folder's files are read only when they hold a file's bytes: opening a FIFO
// would block the start-up for good.
FILE* open_state_file(const std::string& path) {
  return host_path_is_no_file(path.c_str()) ? nullptr : fopen(path.c_str(), "r");
}

// A side file must be a regular file of the folder itself: not a FIFO, and not a link,
// through which a folder could pour any host file into the guest's memory or disks.
bool side_file_size(const std::string& path, u64* size) {
  return host_path_is_regular_file(path.c_str(), size);
}

// Reads one line without its line feed (and a final carriage return); false at the end.
// A line longer than kMaxStateLine is skipped whole and reported through `too_long`.
bool read_line(FILE* fp, std::string* line, bool* too_long) {
  line->clear();
  *too_long = false;
  int c;
  bool any = false;
  while ((c = fgetc(fp)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line->size() < kMaxStateLine)
      line->push_back(char(c));
    else
      *too_long = true;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) e--;
  return s.substr(b, e - b);
}

// The side-file name the writer gives a parameter: a data block's dotted path without
// the leading "kelvo.", a host file's "<parent>.<name>". Empty when the name could leave
// the folder.
std::string side_file_name(kv_parameter_c* p) {
  std::string name;
  if (p->get_type() == KVT_DATA) {
    char path[513];
    p->full_path(path, sizeof(path));
    name = path;
    if (name.compare(0, 6, "kelvo.") == 0) name.erase(0, 6);
  } else {
    kv_list_c* parent = p->get_parent();
    name = std::string(parent ? parent->get_name() : "") + "." + p->get_name();
  }
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name == "." || name == ".." || name.compare(0, 3, "../") == 0)
    return "";
  return name;
}

bool parse_number(const std::string& text, u64* out) {
  const char* s = text.c_str();
  bool neg = false;
  int base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  } else if (s[0] == '-') {
    neg = true;
    s++;
  }
  if (!*s) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(s, &end, base);
  if (errno || *end || *s == '-' || *s == '+') return false;
  *out = neg ? u64(0) - u64(v) : u64(v);
  return true;
}

// Whether a restored number lies in its parameter's range. A maximum of all ones, or a
// minimum of -INT64_MAX, is a full 64-bit value without one. The signed shadows' minimum
// leaves out the most negative value their variable holds, which a saved variable may
// still hold, so one below a negative minimum passes too.
bool number_fits(kv_number_param_c* n, s64 v) {
  if (u64(n->get_max()) == UINT64_MAX || n->get_min() == -INT64_MAX) return true;
  s64 low = n->get_min() < 0 ? n->get_min() - 1 : n->get_min();
  return v >= low && v <= n->get_max();
}

// A flag as the writer gives it ("true", "false"), or as 0 and 1; anything else is no
// flag, not a false one.
bool parse_flag(const std::string& text, s64* out) {
  if (text == "true" || text == "1") {
    *out = 1;
    return true;
  }
  if (text == "false" || text == "0") {
    *out = 0;
    return true;
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a raw-byte text: for each of the parameter's bytes an optional separator and
// two hex digits. False when the text runs short or holds anything else.
bool decode_raw_bytes(kv_string_param_c* s, const std::string& value, std::vector<char>* bytes) {
  int size = s->get_maxsize();
  bytes->assign(size_t(size > 0 ? size : 0), 0);
  char sep = s->get_separator();
  size_t at = 0;
  for (int i = 0; i < size; i++) {
    if (at < value.size() && value[at] == sep) at++;
    int hi = at < value.size() ? hex_digit(value[at]) : -1;
    int lo = at + 1 < value.size() ? hex_digit(value[at + 1]) : -1;
    if (hi < 0 || lo < 0) return false;
    (*bytes)[size_t(i)] = char(hi * 16 + lo);
    at += 2;
  }
  return true;
}

// Copies a whole stream into another in 64-byte blocks; false on a read or write error.
bool copy_stream(FILE* from, FILE* to, u64* copied) {
  u8 block[64];
  size_t n;
  *copied = 0;
  while ((n = fread(block, 1, sizeof(block), from)) > 0) {
    if (fwrite(block, 1, n, to) != n) return false;
    *copied += n;
  }
  return !ferror(from);
}

// One checked line of a state file, applied once the whole file is known to be sound.
struct pending_value_t {
  kv_parameter_c* param;
  std::string value;
  u64 side_size;  // of a data block's or host file's side file
};

// The planned values of one state file, as the state lists' own checks see them.
class file_plan_c : public kv_restore_plan_c {
 public:
  file_plan_c(const std::vector<pending_value_t>& plan, size_t first) {
    for (size_t i = first; i < plan.size(); i++) by_param_[plan[i].param] = &plan[i];
  }
  bool number(kv_parameter_c* param, s64* value) const override {
    const pending_value_t* e = find(param);
    if (!e) return false;
    if (param->get_type() == KVT_BOOL) return parse_flag(e->value, value);
    u64 v;
    if (param->get_type() != KVT_NUMBER || !parse_number(e->value, &v)) return false;
    *value = s64(v);
    return true;
  }
  bool side_file_size(kv_parameter_c* param, u64* size) const override {
    const pending_value_t* e = find(param);
    if (!e || (param->get_type() != KVT_DATA && param->get_type() != KVT_FILEDATA)) return false;
    *size = e->side_size;
    return true;
  }

 private:
  const pending_value_t* find(kv_parameter_c* param) const {
    auto it = by_param_.find(param);
    return it == by_param_.end() ? nullptr : it->second;
  }
  std::unordered_map<kv_parameter_c*, const pending_value_t*> by_param_;
};

// Runs the checks of `list` and of every list below it; false at the first refusal.
bool run_restore_checks(kv_list_c* list, const kv_restore_plan_c& plan) {
  if (!list->run_restore_check(plan)) return false;
  for (int i = 0; i < list->get_size(); i++) {
    kv_parameter_c* child = list->child_at(i);
    if (child->get_type() == KVT_LIST && child->get_parent() == list &&
        !run_restore_checks(static_cast<kv_list_c*>(child), plan))
      return false;
  }
  return true;
}

// Reads and checks a state file into `plan`. Nothing in the tree changes here.
bool plan_state_file(kv_list_c* list, const char* folder, const char* name,
                     std::vector<pending_value_t>* plan) {
  kv_parameter_c* top = list ? list->child_named(name) : nullptr;
  if (!top) {
    ctrl()->log_error("restore_kelvo_param(): unknown parameter to restore");
    return false;
  }
  std::string path = folder_file(folder, name);
  KV_LOG_INFO(ctrl(), "restoring '%s'", path.c_str());
  FILE* fp = open_state_file(path);
  if (!fp) {
    ctrl()->log_error("restore_kelvo_param(): error in file open");
    return false;
  }
  kv_list_c* current = list;
  std::string line;
  bool too_long = false;
  bool ok = true;
  bool holds_top = false;
  int number = 0;
  const size_t first = plan->size();
  u64 side_size = 0;
  // A field named twice would be stored twice, the second silently winning.
  std::unordered_set<kv_parameter_c*> seen;
  while (ok && read_line(fp, &line, &too_long)) {
    number++;
    if (too_long) {
      ctrl()->log_error("restore_kelvo_param(): %s:%d: line too long", path.c_str(), number);
      ok = false;
      break;
    }
    std::string text = trim(line);
    if (text.empty()) continue;
    if (text == "}") {
      // Never above the list the file belongs to.
      if (current == list) {
        ctrl()->log_error("restore_kelvo_param(): %s:%d: unbalanced '}'", path.c_str(), number);
        ok = false;
      } else {
        current = current->get_parent();
      }
      continue;
    }
    size_t sep = text.find(" = ");
    std::string pname, value;
    if (sep != std::string::npos) {
      pname = text.substr(0, sep);
      value = text.substr(sep + 3);
    } else if (text.size() >= 2 && text.compare(text.size() - 2, 2, " =") == 0) {
      pname = text.substr(0, text.size() - 2);  // an empty value
    }
    if (pname.empty() || pname.find(' ') != std::string::npos) {
      ctrl()->log_error("restore_kelvo_param(): %s:%d: malformed line", path.c_str(), number);
      ok = false;
      break;
    }
    kv_parameter_c* p = kv_siminterface->lookup_param(pname.c_str(), current);
    if (!p || (current == list && p != top)) {
      ctrl()->log_panic("cannot find param!");
      ok = false;
      break;
    }
    if (p == top) holds_top = true;
    if (!seen.insert(p).second) {
      ctrl()->log_error("restore_kelvo_param(): %s:%d: '%s' is given twice", path.c_str(), number,
                        pname.c_str());
      ok = false;
      break;
    }
    if (p->get_type() == KVT_LIST) {
      if (value != "{") {
        ctrl()->log_error("restore_kelvo_param(): %s:%d: malformed line", path.c_str(), number);
        ok = false;
        break;
      }
      current = static_cast<kv_list_c*>(p);
      continue;
    }
    side_size = 0;
    if (value.empty() && p->get_type() != KVT_STRING) {
      ctrl()->log_error("restore_kelvo_param(): %s:%d: value missing", path.c_str(), number);
      ok = false;
      break;
    }
    switch (p->get_type()) {
      case KVT_NUMBER: {
        u64 v;
        if (!parse_number(value, &v)) {
          ctrl()->log_error("restore_kelvo_param(): %s:%d: bad number '%s'", path.c_str(), number,
                            value.c_str());
          ok = false;
        } else if (!number_fits(static_cast<kv_number_param_c*>(p), s64(v))) {
          ctrl()->log_error("restore_kelvo_param(): %s:%d: %s is out of range for '%s'", path.c_str(), number,
                            value.c_str(), pname.c_str());
          ok = false;
        }
        break;
      }
      case KVT_BOOL: {
        s64 flag;
        if (!parse_flag(value, &flag)) {
          ctrl()->log_error("restore_kelvo_param(): %s:%d: '%s' for '%s' is neither true nor false",
                            path.c_str(), number, value.c_str(), pname.c_str());
          ok = false;
        }
        break;
      }
      case KVT_ENUM:
        if (static_cast<kv_enum_param_c*>(p)->choice_index(value.c_str()) < 0) {
          ctrl()->log_error("restore_kelvo_param(): %s:%d: '%s' is no choice", path.c_str(), number,
                            value.c_str());
          ok = false;
        }
        break;
      case KVT_STRING: {
        kv_string_param_c* s = static_cast<kv_string_param_c*>(p);
        std::vector<char> bytes;
        if ((s->get_options() & KV_STR_RAW_BYTES) && !decode_raw_bytes(s, value, &bytes)) {
          ctrl()->log_error("restore_kelvo_param(): %s:%d: bad byte text for '%s'", path.c_str(), number,
                            p->get_name());
          ok = false;
        }
        break;
      }
      case KVT_DATA:
      case KVT_FILEDATA: {
        std::string side = side_file_name(p);
        if (side.empty() || value != side) {
          ctrl()->log_error("restore_kelvo_param(): %s:%d: side file '%s' refused (expected '%s')",
                            path.c_str(), number, value.c_str(), side.c_str());
          ok = false;
          break;
        }
        // The side file is looked at now, so that a missing or short one refuses the
        // folder before anything is stored.
        std::string side_path = folder_file(folder, side);
        if (!side_file_size(side_path, &side_size)) {
          ctrl()->log_error("restore_kelvo_param(): %s:%d: '%s' is no regular file of the folder",
                            path.c_str(), number, side_path.c_str());
          ok = false;
        } else if (p->get_type() == KVT_DATA &&
                   side_size != u64(static_cast<kv_data_param_c*>(p)->get_size())) {
          // A block's file is the block: one of another length was made for another
          // machine or damaged, and its tail or its missing part would go unnoticed.
          ctrl()->log_error("restore_kelvo_param(): %s:%d: '%s' holds %" FMT_U64
                            " bytes, but its block '%s' has %d",
                            path.c_str(), number, side_path.c_str(), side_size, pname.c_str(),
                            static_cast<kv_data_param_c*>(p)->get_size());
          ok = false;
        }
        break;
      }
      default: ctrl()->log_error("restore_sr_param(): unknown parameter type"); ok = false;
    }
    if (ok) plan->push_back({p, value, side_size});
  }
  fclose(fp);
  if (ok && current != list) {
    ctrl()->log_error("restore_kelvo_param(): %s: list not closed", path.c_str());
    ok = false;
  }
  // An empty file (or one cut before its first line) would restore nothing without a word.
  if (ok && !holds_top) {
    ctrl()->log_error("restore_kelvo_param(): %s holds no state for '%s'", path.c_str(), name);
    ok = false;
  }
  if (ok && top->get_type() == KVT_LIST) {
    file_plan_c view(*plan, first);
    ok = run_restore_checks(static_cast<kv_list_c*>(top), view);
  }
  return ok;
}

// Opens a planned side file for reading (its name was checked when planned); reports
// a failure. `path` gets the file's path for later messages.
FILE* open_side_file(const char* folder, const std::string& name, std::string* path) {
  *path = folder_file(folder, name);
  FILE* fp = fopen(path->c_str(), "rb");
  if (!fp) ctrl()->log_error("restore_kelvo_param(): cannot open '%s'", path->c_str());
  return fp;
}

// Stores the checked values. Errors left here are host-side: a side file that cannot be
// read. They are reported and the load answers failure.
bool apply_plan(const std::vector<pending_value_t>& plan, const char* folder) {
  bool ok = true;
  for (const pending_value_t& e : plan) {
    kv_parameter_c* p = e.param;
    if (ctrl()->wants(LOG_LEVEL_DEBUG)) {
      char path[81];
      p->full_path(path, sizeof(path));
      ctrl()->log_debug("restoring parameter '%s'", path);
    }
    switch (p->get_type()) {
      case KVT_NUMBER: {
        u64 v = 0;
        parse_number(e.value, &v);
        static_cast<kv_number_param_c*>(p)->set_value(s64(v));
        break;
      }
      case KVT_BOOL: {
        s64 flag = 0;
        parse_flag(e.value, &flag);  // checked when planned
        static_cast<kv_number_param_c*>(p)->set_value(flag);
        break;
      }
      case KVT_ENUM: static_cast<kv_enum_param_c*>(p)->select_by_name(e.value.c_str()); break;
      case KVT_STRING: {
        kv_string_param_c* s = static_cast<kv_string_param_c*>(p);
        if (s->get_options() & KV_STR_RAW_BYTES) {
          std::vector<char> bytes;
          decode_raw_bytes(s, e.value, &bytes);  // checked when planned
          if (!bytes.empty()) s->set_text(bytes.data());
        } else {
          // The writer shows an empty text as "none".
          s->set_text(e.value == "none" ? "" : e.value.c_str());
        }
        break;
      }
      case KVT_DATA: {
        kv_data_param_c* d = static_cast<kv_data_param_c*>(p);
        std::string path;
        FILE* fp = open_side_file(folder, e.value, &path);
        if (!fp) {
          ok = false;
          break;
        }
        size_t got = d->get_size() > 0 ? fread(d->get_data(), 1, size_t(d->get_size()), fp) : 0;
        fclose(fp);
        if (got != size_t(d->get_size() > 0 ? d->get_size() : 0)) {
          ctrl()->log_error("restore_kelvo_param(): '%s' is shorter than its block", path.c_str());
          ok = false;
        }
        break;
      }
      case KVT_FILEDATA: {
        kv_filedata_param_c* f = static_cast<kv_filedata_param_c*>(p);
        std::string path;
        FILE* saved = open_side_file(folder, e.value, &path);
        if (!saved) {
          ok = false;
          break;
        }
        FILE** owner = f->get_file_ptr();
        if (owner && !*owner) *owner = tmpfile();
        if (owner && *owner) {
          // The owner's file gets the saved contents exactly: from its start, cut to the
          // saved length, so restoring twice gives the same file.
          fflush(*owner);
          fseek(*owner, 0, SEEK_SET);
          u64 copied = 0;
          if (!copy_stream(saved, *owner, &copied)) {
            ctrl()->log_error("restore_kelvo_param(): copying '%s' failed", path.c_str());
            ok = false;
          }
          fflush(*owner);
          host_file_truncate(fileno(*owner), copied);
          fseek(*owner, 0, SEEK_END);
        }
        rewind(saved);
        f->run_restore_hook(saved);
        fclose(saved);
        break;
      }
    }
  }
  return ok;
}

// One save in progress: every file it made (so that a failed save can take them away
// again) and whether every one of them was written whole.
struct save_run_t {
  bool ok = true;
  std::vector<std::string> files;
  std::string reason;  // the first failure, for the user

  FILE* create(const std::string& path, const char* mode) {
    errno = 0;
    FILE* fp = fopen(path.c_str(), mode);
    if (fp) files.push_back(path);
    return fp;
  }
  // Logs a failure about `path` and keeps the first one, with the host's reason when a
  // host call gave one since the last create.
  void failed(const char* what, const std::string& path) {
    std::string text = std::string(what) + " '" + path + "'";
    if (errno) text += std::string(": ") + host_last_error_text();
    ctrl()->log_error("save_state_folder(): %s", text.c_str());
    if (reason.empty()) reason = text;
    ok = false;
  }
  // A folder that lost a part could be taken for whole by a later restore: whatever
  // this save wrote goes, so that the restore refuses the folder.
  void discard() {
    for (const std::string& f : files) host_file_remove(f.c_str());
    files.clear();
  }
};

int save_sr_param(FILE* fp, kv_parameter_c* p, const char* folder, int depth, save_run_t* run);

void indent(FILE* fp, int depth) {
  for (int i = 0; i < depth; i++) fputs("  ", fp);
}

int save_sr_param(FILE* fp, kv_parameter_c* p, const char* folder, int depth, save_run_t* run) {
  indent(fp, depth);
  if (!p) {
    ctrl()->log_error("NULL pointer");
    return 0;
  }
  fprintf(fp, "%s = ", p->get_name());
  switch (p->get_type()) {
    case KVT_NUMBER: {
      kv_number_param_c* n = static_cast<kv_number_param_c*>(p);
      s64 v = n->get_value64();
      // A maximum of all ones is a number without a range: a full 64-bit value.
      bool wide = n->get_max() >= (s64(1) << 32) || n->get_max() == -1;
      if (n->get_base() == 10) {
        if (n->get_min() < 0) {
          if (!wide)
            fprintf(fp, "%d\n", int(s32(v)));
          else
            fprintf(fp, "%" PRId64 "\n", v);
        } else if (wide) {
          fprintf(fp, "%" PRIu64 "\n", u64(v));
        } else {
          fprintf(fp, "%u\n", unsigned(v));
        }
      } else if (n->get_format()) {
        fprintf(fp, n->get_format(), u64(v));
        fputc('\n', fp);
      } else if (wide) {
        fprintf(fp, "0x%" PRIx64 "\n", u64(v));
      } else {
        fprintf(fp, "0x%x\n", unsigned(v));
      }
      return 1;
    }
    case KVT_BOOL:
      fprintf(fp, "%s\n", static_cast<kv_number_param_c*>(p)->get_value() ? "true" : "false");
      return 1;
    case KVT_ENUM: {
      kv_enum_param_c* e = static_cast<kv_enum_param_c*>(p);
      const char* text = e->choice_text(int(e->get_value64() - e->get_min()));
      fprintf(fp, "%s\n", text ? text : "");
      return 1;
    }
    case KVT_STRING: {
      kv_string_param_c* s = static_cast<kv_string_param_c*>(p);
      int size = s->get_maxsize() * 3 + 8;
      if (size < 512) size = 512;
      std::vector<char> buf(size_t(size), 0);
      s->format_value(buf.data(), size, 0);
      fprintf(fp, "%s\n", buf.data());
      return 1;
    }
    case KVT_DATA:
    case KVT_FILEDATA: {
      std::string side = side_file_name(p);
      fprintf(fp, "%s\n", side.c_str());
      if (side.empty()) {
        errno = 0;
        run->failed("no side file can be named for", p->get_name());
        return 1;
      }
      std::string path = folder_file(folder, side);
      FILE* out = run->create(path, "wb");
      if (!out) {
        run->failed("cannot create", path);
        return 1;
      }
      bool side_ok = true;
      if (p->get_type() == KVT_DATA) {
        kv_data_param_c* d = static_cast<kv_data_param_c*>(p);
        if (d->get_size() > 0 &&
            fwrite(d->get_data(), 1, size_t(d->get_size()), out) != size_t(d->get_size()))
          side_ok = false;
      } else {
        kv_filedata_param_c* f = static_cast<kv_filedata_param_c*>(p);
        FILE** owner = f->get_file_ptr();
        if (owner && *owner) {
          fflush(*owner);
          long pos = ftell(*owner);
          fseek(*owner, 0, SEEK_SET);
          u64 copied;
          if (!copy_stream(*owner, out, &copied)) side_ok = false;
          if (pos >= 0) fseek(*owner, pos, SEEK_SET);
          fflush(*owner);
        }
        if (f->run_save_hook(out) != 0) side_ok = false;
      }
      if (fclose(out) != 0) side_ok = false;
      if (!side_ok) run->failed("cannot write", path);
      return 1;
    }
    case KVT_LIST: {
      fputs("{\n", fp);
      kv_list_c* l = static_cast<kv_list_c*>(p);
      for (int i = 0; i < l->get_size(); i++)
        if (!save_sr_param(fp, l->child_at(i), folder, depth + 1, run)) return 0;
      indent(fp, depth);
      fputs("}\n", fp);
      return 1;
    }
    default: ctrl()->log_error("save_sr_param(): unknown parameter type"); return 0;
  }
}

// Sets "general.restore_path" for the duration of a save and puts the previous text
// back on every way out.
class restore_path_scope {
 public:
  explicit restore_path_scope(const char* folder) {
    param_ = kv_siminterface->get_param_string(KV_PARAM_GENERAL_RESTORE_PATH);
    if (param_) {
      previous_ = param_->get_text();
      param_->set_text(folder);
    }
  }
  ~restore_path_scope() {
    if (param_) param_->set_text(previous_.empty() ? "none" : previous_.c_str());
  }

 private:
  kv_string_param_c* param_;
  std::string previous_;
};

std::string restore_folder() { return kv_param_string(KV_PARAM_GENERAL_RESTORE_PATH, ""); }

// Every file is checked before any value is stored: a folder that fails anywhere leaves
// the machine as the reset made it.
int load_state_files(kv_list_c* root, const std::string& folder) {
  if (!root) return 0;
  std::vector<pending_value_t> plan;
  for (int i = 0; i < root->get_size(); i++)
    if (!plan_state_file(root, folder.c_str(), root->child_at(i)->get_name(), &plan)) return 0;
  return apply_plan(plan, folder.c_str()) ? 1 : 0;
}

}  // namespace

void kv_siminterface_impl_c::state_save_failed(const char* what) {
  std::string text = std::string("'") + (what ? what : "") + "' could not be saved";
  if (errno) text += std::string(": ") + host_last_error_text();
  ctrl()->log_error("save_state_folder(): %s", text.c_str());
  if (!save_faults_++ && save_error_.empty()) save_error_ = text;
}

namespace {

// A missing folder is made (its parent must exist): a user names the folder the state
// goes to, and making it first is one step fewer for the same answer.
bool make_state_folder(const char* folder, std::string* reason) {
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(folder, ec);
  if (std::filesystem::is_directory(status)) return true;
  if (std::filesystem::exists(status)) {
    *reason = std::string("'") + folder + "' is no folder";
    return false;
  }
  if (!std::filesystem::create_directory(folder, ec) && ec) {
    *reason = std::string("the folder '") + folder + "' cannot be made: " + ec.message();
    return false;
  }
  KV_LOG_INFO(ctrl(), "made the state folder '%s'", folder);
  return true;
}

}  // namespace

int kv_siminterface_impl_c::save_state_folder(const char* folder) {
  save_error_.clear();
  if (!folder || !*folder) {
    save_error_ = "no folder was given";
    ctrl()->log_error("save_state_folder(): %s", save_error_.c_str());
    return 0;
  }
  // Every way out of a save, a folder that cannot be made among them, leaves the
  // restore path as a failed save does.
  restore_path_scope scope(folder);
  if (!make_state_folder(folder, &save_error_)) {
    ctrl()->log_error("save_state_folder(): %s", save_error_.c_str());
    return 0;
  }
  // A save is a stand-still of its own: the guest does not see the time it takes, and
  // a clock that follows the host is saved as it stands.
  kv_clock_hold_c hold;
  save_run_t run;
  save_faults_ = 0;
  int modules = log_module_count();
  // Answers the save's failure, leaving nothing of it in the folder.
  auto fail = [this, &run](const char* what, const std::string& path) {
    if (run.reason.empty()) run.failed(what, path);
    if (save_error_.empty()) save_error_ = run.reason;
    run.discard();
    return 0;
  };
  std::string config = folder_file(folder, "config");
  run.files.push_back(config);
  errno = 0;
  int written_config;
  {
    // Read back from another folder, the state still names the machine's own files.
    config_absolute_paths_scope absolute;
    written_config = save_config_file(config.c_str(), 1);
  }
  if (written_config < 0) return fail("cannot write", config);
  std::string logopts = folder_file(folder, "logopts");
  FILE* fp = run.create(logopts, "w");
  if (!fp) return fail("cannot create", logopts);
  for (int m = 0; m < modules; m++) {
    const char* tag = log_module_tag(m);
    std::string t = tag ? tag : "";
    if (!t.empty() && t[0] == '[') t.erase(0, 1);
    if (!t.empty() && t.back() == ']') t.pop_back();
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (t.empty()) continue;
    fprintf(fp, "%s: ", t.c_str());
    for (int level = 0; level < N_LOGLEV; level++)
      fprintf(fp, "%s%s=%s", level ? ", " : "", log_level_name(level),
              log_action_name(query_log_action(m, level)));
    fputc('\n', fp);
  }
  if (fclose(fp) != 0) return fail("cannot write", logopts);
  kv_list_c* root = state_root();
  for (int i = 0; root && i < root->get_size(); i++) {
    kv_parameter_c* child = root->child_at(i);
    std::string path = folder_file(folder, child->get_name());
    FILE* out = run.create(path, "w");
    if (!out) return fail("cannot create", path);
    int written = save_sr_param(out, child, folder, 0, &run);
    bool closed = fclose(out) == 0;
    if (!written || !closed || !run.ok || save_faults_) return fail("cannot write", path);
  }
  return 1;
}

int kv_siminterface_impl_c::load_saved_config() {
  std::string path = folder_file(restore_folder().c_str(), "config");
  KV_LOG_INFO(ctrl(), "restoring '%s'", path.c_str());
  return load_config_file(path.c_str()) >= 0 ? 1 : 0;
}

// A line's module is the first one with its tag that no earlier line of the tag took, so
// that devices of one kind (two USB disks) each get their own line back. A line whose
// module does not exist yet waits for it: the devices behind a USB controller make
// their modules only at the machine's reset, which follows this. What no module took
// by the end of the restore is reported then.
int kv_siminterface_impl_c::restore_logopts() {
  kv_log_sink()->drop_deferred_actions();
  int modules = log_module_count();
  std::string path = folder_file(restore_folder().c_str(), "logopts");
  KV_LOG_INFO(ctrl(), "restoring '%s'", path.c_str());
  FILE* fp = open_state_file(path);
  if (!fp) return 0;
  static const char* const kPrefix[N_LOGLEV] = {"DEBUG=", "INFO=", "ERROR=", "PANIC="};
  std::unordered_map<std::string, int> lines_of_tag;
  std::string line;
  bool too_long = false;
  while (read_line(fp, &line, &too_long)) {
    if (too_long || trim(line).empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      ctrl()->log_error("restore_logopts(): malformed line '%s'", trim(line).c_str());
      continue;
    }
    std::string tag = trim(line.substr(0, colon));
    char bracketed[64];
    snprintf(bracketed, sizeof(bracketed), "[%-5s]", tag.c_str());
    int actions[N_LOGLEV] = {-1, -1, -1, -1};
    std::string rest = line.substr(colon + 1);
    size_t at = 0;
    while (at <= rest.size()) {
      size_t comma = rest.find(',', at);
      std::string piece = trim(rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      at = comma == std::string::npos ? rest.size() + 1 : comma + 1;
      if (piece.empty()) continue;
      int level = -1, action = -1;
      for (int l = 0; l < N_LOGLEV; l++)
        if (piece.compare(0, strlen(kPrefix[l]), kPrefix[l]) == 0) level = l;
      std::string act = level >= 0 ? piece.substr(strlen(kPrefix[level])) : "";
      for (int a = 0; a < N_ACT; a++)
        if (act == log_action_name(a)) action = a;
      if (level < 0 || action < 0) {
        ctrl()->log_error("restore_logopts(): bad log action '%s' for '%s'", piece.c_str(), bracketed);
        continue;
      }
      // What the log directives refuse, a state folder cannot give either: an info
      // message that ends the run would end it again from the shutdown's own messages.
      if (!log_action_allowed(level, action)) {
        ctrl()->log_error("restore_logopts(): log action '%s' refused for '%s'", piece.c_str(), bracketed);
        continue;
      }
      actions[level] = action;
    }
    int wanted = lines_of_tag[bracketed]++;
    int module = -1;
    for (int m = 0; m < modules && module < 0; m++) {
      const char* t = log_module_tag(m);
      if (t && !strcmp(t, bracketed) && wanted-- == 0) module = m;
    }
    if (module < 0) {
      kv_log_sink()->defer_actions(bracketed, actions);
      continue;
    }
    for (int level = 0; level < N_LOGLEV; level++)
      if (actions[level] >= 0) change_log_action(module, level, actions[level]);
  }
  fclose(fp);
  return 1;
}

int kv_siminterface_impl_c::load_saved_hardware() {
  int loaded = load_state_files(state_root(), restore_folder());
  // The reset before this made every module the machine has: a log option still
  // waiting names none of them.
  for (const std::string& tag : kv_log_sink()->drop_deferred_actions())
    ctrl()->log_error("restore_logopts(): log module '%s' not found", tag.c_str());
  return loaded;
}

int kv_siminterface_impl_c::restore_kelvo_param(kv_list_c* list, const char* folder, const char* name) {
  std::vector<pending_value_t> plan;
  if (!plan_state_file(list, folder, name, &plan)) return 0;
  return apply_plan(plan, folder) ? 1 : 0;
}
