// The configuration-file writer.
#include "framework/config_writer.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <string>

#include "framework/config_reader.h"
#include "framework/debug_hooks.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/param_tree.h"
#include "framework/siminterface.h"
#include "host/host_file.h"

namespace {

// Set when a line could not be written as the reader would read it back; the file being
// written is then incomplete and the write as a whole fails.
bool line_refused = false;
// How many config_absolute_paths_scope live.
int absolute_paths = 0;

std::string format(const char* fmt, ...) KV_PRINTF(1, 2);
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(size_t(n) + 1);
    vsnprintf(&out[0], out.size(), fmt, again);
    out.resize(size_t(n));
  }
  va_end(again);
  return out;
}

// Writes one line; a line the reader would cut into pieces is refused instead.
void emit(FILE* fp, const std::string& line) {
  if (line.size() > KV_CONFIG_LINE_MAX || line.find('\n') != std::string::npos) {
    kv_general_log->log_error(
        "configuration line '%.40s...' cannot be written: longer than %d "
        "characters or holding a line end",
        line.c_str(), KV_CONFIG_LINE_MAX);
    line_refused = true;
    return;
  }
  fputs(line.c_str(), fp);
  fputc('\n', fp);
}

bool text_set(const char* path) {
  kv_string_param_c* p = kv_siminterface->get_param_string(path, nullptr);
  return p && !p->is_unset();
}
kv_list_c* list_at(const char* path) {
  kv_parameter_c* p = kv_siminterface->lookup_param(path, nullptr);
  return (p && p->get_type() == KVT_LIST) ? static_cast<kv_list_c*>(p) : nullptr;
}

// A name as a parameter's left side: quoted only when the reader would change it.
std::string config_name(const char* name) {
  if (strpbrk(name, " \t,#$\"=:") == nullptr) return name;
  return config_quoted_text(name);
}

// The "name=value" text of one list child; false for a type the language cannot hold.
bool list_item(kv_parameter_c* child, std::string* out) {
  std::string value;
  switch (child->get_type()) {
    case KVT_NUMBER: {
      kv_number_param_c* n = static_cast<kv_number_param_c*>(child);
      value = (n->get_base() == 10) ? format("%" PRId64, n->get_value64())
                                    : format("0x%" PRIx64, u64(n->get_value64()));
      break;
    }
    case KVT_BOOL: value = format("%d", int(static_cast<kv_number_param_c*>(child)->get_value64())); break;
    case KVT_ENUM: value = static_cast<kv_enum_param_c*>(child)->get_selected(); break;
    case KVT_STRING: {
      kv_string_param_c* s = static_cast<kv_string_param_c*>(child);
      if (s->get_options() & KV_STR_RAW_BYTES) {
        char buffer[512];
        s->format_value(buffer, sizeof(buffer), 0);
        value = buffer;
      } else if (s->get_options() & (KV_STR_FILE_NAME | KV_STR_FOLDER)) {
        value = config_path_text(s->get_text());
      } else {
        value = config_quoted_text(s->get_text());
      }
      break;
    }
    default: kv_general_log->log_error("kv_write_param_list(): unsupported parameter type"); return false;
  }
  *out = config_name(child->get_name()) + "=" + value;
  return true;
}

}  // namespace

std::string config_quoted_text(const char* text) {
  if (!text[0]) return std::string();
  std::string out = "\"";
  for (const char* p = text; *p; p++) {
    if (*p == '$' || *p == '"') out += '$';
    out += *p;
  }
  out += '"';
  return out;
}

config_absolute_paths_scope::config_absolute_paths_scope() { absolute_paths++; }
config_absolute_paths_scope::~config_absolute_paths_scope() { absolute_paths--; }

std::string config_path_text(const char* path) {
  if (!absolute_paths || !path[0] || path[0] == '/') return config_quoted_text(path);
  std::error_code ec;
  std::filesystem::path name(path);
  if (!std::filesystem::exists(name, ec)) return config_quoted_text(path);
  // The current folder is the physical one, so ".." steps taken off here lead where the
  // file system would.
  std::filesystem::path full = std::filesystem::absolute(name, ec);
  if (ec) return config_quoted_text(path);
  return config_quoted_text(full.lexically_normal().string().c_str());
}

int kv_write_param_list(FILE* fp, kv_list_c* list, const char* keyword, int multiline) {
  if (!list || !list->get_enabled()) return -1;
  if (list->get_size() == 0) {
    fputs("\n", fp);
    return 0;
  }
  const std::string head = std::string(keyword ? keyword : list->get_name()) + ": ";
  std::string line = head;
  bool line_has_items = false;
  for (int i = 0; i < list->get_size(); i++) {
    kv_parameter_c* child = list->child_at(i);
    std::string item;
    bool wanted = child->get_enabled() && !(child->get_options() & KV_PARAM_HIDDEN);
    if (wanted && list_item(child, &item)) {
      size_t grown = line.size() + (line_has_items ? 2 : 0) + item.size();
      if (line_has_items && grown > KV_CONFIG_LINE_MAX) {
        if (!multiline) {
          // The items of a one-line list belong together (a drive's type needs its
          // geometry on the same line), so a list that does not fit is not written.
          kv_general_log->log_error(
              "kv_write_param_list(): the line of '%s' is longer than %d "
              "characters",
              head.c_str(), KV_CONFIG_LINE_MAX);
          line_refused = true;
          return -1;
        }
        emit(fp, line);
        line = head;
        line_has_items = false;
      }
      if (line_has_items) line += ", ";
      line += item;
      line_has_items = true;
    }
    if (multiline && line.size() > 80 && i + 1 < list->get_size()) {
      if (line_has_items) emit(fp, line);
      line = head;
      line_has_items = false;
    }
  }
  // A keyword without parameters is refused by the reader: such a line is left out.
  if (line_has_items) emit(fp, line);
  return 0;
}

int write_floppy_options(FILE* fp, int drive) {
  KV_ASSERT(drive == 0 || drive == 1);
  char path[32];
  char letter = drive ? 'b' : 'a';
  snprintf(path, sizeof(path), "floppy.%d.devtype", drive);
  s64 devtype = kv_param_num(path, 0);
  if (devtype == 0) {
    emit(fp, format("# no floppy%c", letter));
    return 0;
  }
  static const char* const drive_names[] = {"", "360k", "1_2", "720k", "1_44", "2_88"};
  static const char* const media_names[] = {"1_2", "1_44", "2_88", "720k", "360k", "160k", "180k", "320k"};
  std::string line =
      format("floppy%c: type=%s", letter, (devtype >= 1 && devtype <= 5) ? drive_names[devtype] : "none");
  snprintf(path, sizeof(path), "floppy.%d.type", drive);
  s64 type = kv_param_num(path, 0);
  if (type >= 11 && type <= 18) {
    char image[32], status[32], readonly[32];
    snprintf(image, sizeof(image), "floppy.%d.path", drive);
    snprintf(status, sizeof(status), "floppy.%d.status", drive);
    snprintf(readonly, sizeof(readonly), "floppy.%d.readonly", drive);
    line += format(", %s=", media_names[type - 11]) + config_path_text(kv_param_string(image, "")) +
            format(", status=%s, write_protected=%d", kv_param_choice(status, ""),
                   int(kv_param_num(readonly, 0)));
  }
  emit(fp, line);
  return 0;
}

int write_clock_options(FILE* fp) {
  std::string line = format("clock: sync=%s", kv_param_choice(KV_PARAM_CLOCK_CMOS_CLOCK_SYNC, ""));
  u32 time0 = u32(kv_param_num(KV_PARAM_CLOCK_CMOS_TIME0, 0));
  if (time0 == 1)
    line += ", time0=local";
  else if (time0 == 2)
    line += ", time0=utc";
  else
    line += format(", time0=%u", time0);  // 0 too: the reader's default is "local"
  line += format(", rtc_sync=%d", int(kv_param_num(KV_PARAM_CLOCK_CMOS_RTC_SYNC, 0)));
  emit(fp, line);
  const char* image = kv_param_string(KV_PARAM_CLOCK_CMOS_CMOSIMAGE_PATH, "");
  if (image[0]) {
    emit(fp, "cmosimage: file=" + config_path_text(image) + ", rtc_init=" +
                 (kv_param_num(KV_PARAM_CLOCK_CMOS_CMOSIMAGE_RTC_INIT, 0) == 1 ? "image" : "time0"));
  } else {
    emit(fp, "# no cmosimage");
  }
  return 0;
}

int write_loader_options(FILE* fp) {
  if (kv_param_num(KV_PARAM_BOOT_PARAMS_LOAD32BITOS_WHICH, 0) == 0) {
    emit(fp, "# no loader");
    return 0;
  }
  emit(fp,
       format("load32bitOSImage: os=%s, path=", kv_param_choice(KV_PARAM_BOOT_PARAMS_LOAD32BITOS_WHICH, "")) +
           config_path_text(kv_param_string(KV_PARAM_BOOT_PARAMS_LOAD32BITOS_PATH, "")) +
           ", iolog=" + config_path_text(kv_param_string(KV_PARAM_BOOT_PARAMS_LOAD32BITOS_IOLOG, "")) +
           ", initrd=" + config_path_text(kv_param_string(KV_PARAM_BOOT_PARAMS_LOAD32BITOS_INITRD, "")));
  return 0;
}

int write_log_options(FILE* fp, kv_list_c* log) {
  const char* filename = log ? kv_param_string("filename", "", log) : "";
  const char* prefix = log ? kv_param_string("prefix", "", log) : "";
  // An empty text cannot be given to these keywords; the line is left out.
  if (filename[0]) emit(fp, "log: " + config_path_text(filename));
  if (prefix[0]) emit(fp, "logprefix: " + config_quoted_text(prefix));

  kv_list_c* logfn = list_at(KV_PARAM_GENERAL_LOGFN);
  if (!logfn) return 0;
  for (int level = 0; level < logfn->get_size() && level < N_LOGLEV; level++) {
    kv_parameter_c* node = logfn->child_at(level);
    int dflt = kv_siminterface->query_default_action(level);
    std::string line = format("%s: action=%s", node->get_name(), kv_siminterface->log_action_name(dflt));
    for (int m = 0; m < kv_siminterface->log_module_count(); m++) {
      int action = kv_siminterface->query_log_action(m, level);
      if (action != dflt)
        line += ", " + config_name(kv_siminterface->log_module_name(m)) + "=" +
                kv_siminterface->log_action_name(action);
    }
    if (node->get_type() == KVT_LIST) {
      kv_list_c* entries = static_cast<kv_list_c*>(node);
      for (int i = 0; i < entries->get_size(); i++) {
        kv_parameter_c* e = entries->child_at(i);
        if (e->get_type() != KVT_NUMBER) continue;
        s64 action = static_cast<kv_number_param_c*>(e)->get_value64();
        if (action >= 0 && action < N_ACT && action != dflt)
          line += ", " + config_name(e->get_name()) + "=" + kv_siminterface->log_action_name(int(action));
      }
    }
    emit(fp, line);
  }
  return 0;
}

namespace {

// A USB port's device text; the image or file of "disk:", "cdrom:" and "printer:" is a
// path.
std::string usb_device_text(const char* device) {
  for (const char* kind : {"disk:", "cdrom:", "printer:"}) {
    size_t n = strlen(kind);
    if (strncmp(device, kind, n) != 0) continue;
    std::string path = config_path_text(device + n);
    // Quoted again as a whole: the kind goes inside the quotes.
    return path.empty() ? config_quoted_text(device) : "\"" + std::string(kind) + path.substr(1);
  }
  return config_quoted_text(device);
}

}  // namespace

int print_usb_port_options(FILE* fp, int ports, kv_list_c* list) {
  if (!list) return 0;
  int on = int(kv_param_num("enabled", 0, list));
  std::string line = format("usb_%s: enabled=%d", list->get_name(), on);
  if (on) {
    for (int p = 1; p <= ports; p++) {
      char device[32], options[32];
      snprintf(device, sizeof(device), "port%d.device", p);
      snprintf(options, sizeof(options), "port%d.options", p);
      line += format(", port%d=", p) + usb_device_text(kv_param_string(device, "", list)) +
              format(", options%d=", p) + config_quoted_text(kv_param_string(options, "", list));
    }
  }
  emit(fp, line);
  return 0;
}

namespace {

void write_sections(FILE* fp) {
  fputs("# configuration file generated by Kelvo\n", fp);
  kv_write_param_list(fp, list_at(KV_PARAM_GENERAL_PLUGIN_CTRL), "plugin_ctrl", 0);
  // A default plugin that was switched off has left the list; reading starts from the
  // default list, so the file has to switch it off again.
  if (kv_list_c* plugins = list_at(KV_PARAM_GENERAL_PLUGIN_CTRL)) {
    std::string off;
    for (int i = 0; const char* name = default_plugin_name(i); i++)
      if (!plugins->child_named(name)) off += std::string(off.empty() ? "" : ", ") + name + "=0";
    if (!off.empty()) emit(fp, "plugin_ctrl: " + off);
  }
  emit(fp, format("config_interface: %s", kv_param_choice(KV_PARAM_GENERAL_CONFIG_INTERFACE, "")));
  std::string line = format("display_library: %s", kv_param_choice(KV_PARAM_DISPLAY_DISPLAY_LIBRARY, ""));
  if (text_set(KV_PARAM_DISPLAY_DISPLAYLIB_OPTIONS))
    line += ", options=" + config_quoted_text(kv_param_string(KV_PARAM_DISPLAY_DISPLAYLIB_OPTIONS, ""));
  emit(fp, line);
  emit(fp, format("memory: host=%d, guest=%d", int(kv_param_num(KV_PARAM_MEMORY_STANDARD_RAM_HOST_SIZE, 0)),
                  int(kv_param_num(KV_PARAM_MEMORY_STANDARD_RAM_SIZE, 0))));
  if (text_set(KV_PARAM_MEMORY_STANDARD_ROM_PATH)) {
    line = "romimage: file=" + config_path_text(kv_param_string(KV_PARAM_MEMORY_STANDARD_ROM_PATH, ""));
    u32 address = u32(kv_param_num(KV_PARAM_MEMORY_STANDARD_ROM_ADDR, 0));
    if (address) line += format(", address=0x%08x", address);
    emit(fp, line);
  } else {
    emit(fp, "# no romimage");
  }
  if (text_set(KV_PARAM_MEMORY_STANDARD_VGAROM_PATH))
    emit(fp, "vgaromimage: file=" +
                 config_path_text(kv_param_string(KV_PARAM_MEMORY_STANDARD_VGAROM_PATH, "")));
  else
    emit(fp, "# no vgaromimage");

  // A later place is written when it or the one after it is in use, so that reading the
  // line back leaves every place as it is now.
  line = format("boot: %s", kv_param_choice(KV_PARAM_BOOT_PARAMS_BOOT_DRIVE1, ""));
  bool third = kv_param_num(KV_PARAM_BOOT_PARAMS_BOOT_DRIVE3, 0) != 0;
  if (third || kv_param_num(KV_PARAM_BOOT_PARAMS_BOOT_DRIVE2, 0) != 0)
    line += format(", %s", kv_param_choice(KV_PARAM_BOOT_PARAMS_BOOT_DRIVE2, ""));
  if (third) line += format(", %s", kv_param_choice(KV_PARAM_BOOT_PARAMS_BOOT_DRIVE3, ""));
  emit(fp, line);
  emit(fp, format("floppy_bootsig_check: disabled=%d",
                  int(kv_param_num(KV_PARAM_BOOT_PARAMS_FLOPPY_SIG_CHECK, 0))));
  write_floppy_options(fp, 0);
  write_floppy_options(fp, 1);

  for (int c = 0; c < 4; c++) {
    char path[32], keyword[32];
    static const char* const parts[] = {"resources", "master", "slave"};
    for (int i = 0; i < 3; i++) {
      snprintf(path, sizeof(path), "ata.%d.%s", c, parts[i]);
      if (i == 0)
        snprintf(keyword, sizeof(keyword), "ata%d", c);
      else
        snprintf(keyword, sizeof(keyword), "ata%d-%s", c, parts[i]);
      kv_write_param_list(fp, list_at(path), keyword, 0);
    }
  }
  for (int ram = 0; ram < 2; ram++) {
    for (int n = 1; n <= 4; n++) {
      char path[40], addr[40];
      snprintf(path, sizeof(path), "memory.%s.%d.path", ram ? "optram" : "optrom", n);
      snprintf(addr, sizeof(addr), "memory.%s.%d.addr", ram ? "optram" : "optrom", n);
      if (!text_set(path)) continue;
      emit(fp, format("%s%d: file=", ram ? "optramimage" : "optromimage", n) +
                   config_path_text(kv_param_string(path, "")) +
                   format(", address=0x%05x", u32(kv_param_num(addr, 0))));
    }
  }

  line = format("pci: enabled=%d", int(kv_param_num(KV_PARAM_PCI_ENABLED, 0)));
  if (kv_param_num(KV_PARAM_PCI_ENABLED, 0) == 1) {
    line += format(", chipset=%s", kv_param_choice(KV_PARAM_PCI_CHIPSET, ""));
    for (int n = 1; n <= 5; n++) {
      char path[16];
      snprintf(path, sizeof(path), "pci.slot.%d", n);
      if (text_set(path)) line += format(", slot%d=", n) + config_quoted_text(kv_param_string(path, ""));
    }
  }
  emit(fp, line);
  emit(fp, "vga: extension=" + config_quoted_text(kv_param_string(KV_PARAM_DISPLAY_VGA_EXTENSION, "")) +
               format(", update_freq=%u", u32(kv_param_num(KV_PARAM_DISPLAY_VGA_UPDATE_FREQUENCY, 0))));

  line = format("cpu: count=%u:%u:%u, ips=%u, quantum=%d, ", u32(kv_param_num(KV_PARAM_CPU_N_PROCESSORS, 0)),
                u32(kv_param_num(KV_PARAM_CPU_N_CORES, 0)), u32(kv_param_num(KV_PARAM_CPU_N_THREADS, 0)),
                u32(kv_param_num(KV_PARAM_CPU_IPS, 0)), int(kv_param_num(KV_PARAM_CPU_QUANTUM, 0)));
  line += format("model=%s, reset_on_triple_fault=%d, cpuid_limit_winnt=%d",
                 kv_param_choice(KV_PARAM_CPU_MODEL, ""),
                 int(kv_param_num(KV_PARAM_CPU_RESET_ON_TRIPLE_FAULT, 0)),
                 int(kv_param_num(KV_PARAM_CPU_CPUID_LIMIT_WINNT, 0)));
  line += format(", ignore_bad_msrs=%d", int(kv_param_num(KV_PARAM_CPU_IGNORE_BAD_MSRS, 0)));
  line += format(", mwait_is_nop=%d", int(kv_param_num(KV_PARAM_CPU_MWAIT_IS_NOP, 0)));
  if (text_set(KV_PARAM_CPU_MSRS))
    line += ", msrs=" + config_path_text(kv_param_string(KV_PARAM_CPU_MSRS, ""));
  emit(fp, line);
  if (kv_param_num(KV_PARAM_CPU_MODEL, 0) == 0) kv_write_param_list(fp, list_at("cpuid"), nullptr, 1);

  emit(fp, format("print_timestamps: enabled=%u", kv_dbg.print_timestamps));
  // Both programs read the debugger's log name, so both write it: a file kelvo saves
  // keeps it for kelvodbg.
  if (kv_param_string(KV_PARAM_LOG_DEBUGGER_FILENAME, "")[0])
    emit(fp, "debugger_log: " + config_path_text(kv_param_string(KV_PARAM_LOG_DEBUGGER_FILENAME, "")));
#if KV_DEBUGGER
  emit(fp, format("magic_break: enabled=%u", kv_dbg.magic_break_enabled));
#endif
  emit(fp, format("port_e9_hack: enabled=%d", int(kv_param_num(KV_PARAM_MISC_PORT_E9_HACK, 0))));
  emit(fp, format("private_colormap: enabled=%d", int(kv_param_num(KV_PARAM_DISPLAY_PRIVATE_COLORMAP, 0))));
  write_clock_options(fp);
  write_loader_options(fp);
  write_log_options(fp, list_at("log"));
  kv_write_param_list(fp, list_at(KV_PARAM_KEYBOARD_MOUSE_KEYBOARD), "keyboard", 0);
  kv_write_param_list(fp, list_at(KV_PARAM_KEYBOARD_MOUSE_MOUSE), "mouse", 0);
  kv_siminterface->write_addon_options(fp);
}

// Writes everything to `fp` and closes it; false when any write or the close failed.
bool write_and_close(FILE* fp) {
  line_refused = false;
  write_sections(fp);
  bool ok = !line_refused && fflush(fp) == 0 && !ferror(fp);
  if (fclose(fp) != 0) ok = false;
  return ok;
}

}  // namespace

int write_config_file(const char* path, int overwrite) {
  KV_LOG_INFO(kv_general_log, "write current configuration to %s", path);
  if (!overwrite) {
    // One exclusive create: no other file can slip in between a check and the open.
    int fd = host_file_open(path, KV_OPEN_WRONLY | KV_OPEN_CREAT | KV_OPEN_EXCL, 0644);
    if (fd < 0) return host_file_exists(path) ? -2 : -1;
    FILE* fp = fdopen(fd, "w");
    if (!fp) {
      host_file_close(fd);
      host_file_remove(path);
      return -1;
    }
    if (!write_and_close(fp)) {
      kv_general_log->log_error("writing configuration to %s failed", path);
      host_file_remove(path);
      return -1;
    }
    return 0;
  }

  unsigned mode = 0644;
  std::error_code ec;
  std::filesystem::path target(path);
  std::filesystem::file_status status = std::filesystem::status(target, ec);
  if (!ec && std::filesystem::exists(status)) {
    if (!std::filesystem::is_regular_file(status)) {
      // A device or pipe is written in place; there is nothing to replace.
      FILE* fp = fopen(path, "w");
      if (!fp) return -1;
      return write_and_close(fp) ? 0 : -1;
    }
    // Through a symbolic link the file it names gets the new contents; the link stays.
    std::filesystem::path real = std::filesystem::canonical(target, ec);
    if (!ec) target = real;
    // A file we may not write stays as it is, even where its folder would let us
    // replace it.
    int fd = host_file_open(target.c_str(), KV_OPEN_WRONLY);
    if (fd < 0) return -1;
    host_file_close(fd);
    host_file_mode(target.c_str(), &mode);
  }
  // The new contents go to a private file beside the old one, which is replaced only
  // when everything was written: a full disk leaves the old configuration intact.
  std::string temp = target.string() + ".XXXXXX";
  int fd = host_file_create_temp(&temp[0]);
  if (fd < 0) return -1;
  host_file_set_mode(fd, mode & 07777);
  FILE* fp = fdopen(fd, "w");
  if (!fp) {
    host_file_close(fd);
    host_file_remove(temp.c_str());
    return -1;
  }
  if (!write_and_close(fp) || !host_file_rename(temp.c_str(), target.c_str())) {
    kv_general_log->log_error("writing configuration to %s failed", path);
    host_file_remove(temp.c_str());
    return -1;
  }
  return 0;
}
