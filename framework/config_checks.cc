// Checks of configuration values, and the one-line refusals that name what is allowed.
#include "framework/config_checks.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/param_tree.h"
#include "framework/siminterface.h"
#include "host/host_file.h"

namespace {

// `count` bytes written as hexadecimal pairs joined by `separator` ("fe:fd:de:ad:be:ef").
bool parse_byte_pairs(const char* text, char separator, int count, std::string* out) {
  out->clear();
  const char* p = text;
  for (int i = 0; i < count; i++) {
    if (i > 0 && separator && *p++ != separator) return false;
    if (!isxdigit(static_cast<unsigned char>(p[0])) || !isxdigit(static_cast<unsigned char>(p[1])))
      return false;
    char pair[3] = {p[0], p[1], 0};
    out->push_back(char(strtoul(pair, nullptr, 16)));
    p += 2;
  }
  return *p == 0;
}

// A maximum of all ones marks a number without any range.
bool has_range(kv_number_param_c* p) { return static_cast<u64>(p->get_max()) != UINT64_MAX; }

std::string printf_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  return text;
}

std::string parameter_names(kv_list_c* list) {
  std::string names;
  for (int i = 0; i < list->get_size(); i++) {
    kv_parameter_c* child = list->child_at(i);
    if (!child || (child->get_options() & KV_PARAM_HIDDEN)) continue;
    if (!names.empty()) names += ", ";
    names += child->get_name();
  }
  return names;
}

// First line of each device keyword, by keyword.
std::map<std::string, std::string>& device_lines() {
  static std::map<std::string, std::string> lines;
  return lines;
}

// Last line of every keyword.
std::map<std::string, std::string>& keyword_lines() {
  static std::map<std::string, std::string> lines;
  return lines;
}

// The file of a line's place ("machine.rc" of "machine.rc:12"), or the command line.
std::string source_of(const std::string& context) {
  size_t colon = context.rfind(':');
  return colon == std::string::npos ? context : context.substr(0, colon);
}

bool unset(const char* path) { return !path || !*path || !strcmp(path, "none"); }

// "<place>: <keyword>: <what>" with the place of the line that named the keyword, or
// the keyword alone for a default or a value set in a menu.
bool refuse_setting(const char* keyword, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool refuse_setting(const char* keyword, const char* fmt, ...) {
  char what[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(what, sizeof(what), fmt, ap);
  va_end(ap);
  if (const char* place = config_line_of(keyword))
    kv_general_log->log_panic("%s: %s: %s", place, keyword, what);
  else
    kv_general_log->log_panic("%s: %s", keyword, what);
  return false;
}

bool check_rom(const char* keyword, const char* what, const char* path) {
  u64 size = 0;
  std::string fault = config_file_fault(path, false, &size);
  if (fault.empty() && size == 0) fault = std::string("'") + path + "' is empty";
  return fault.empty() || refuse_setting(keyword, "the %s %s", what, fault.c_str());
}

bool check_floppy(int drive) {
  const char* keyword = drive ? "floppyb" : "floppya";
  kv_parameter_c* list = kv_siminterface->lookup_param(drive ? "floppy.1" : "floppy.0", nullptr);
  if (!list) return true;
  const char* path = kv_param_string("path", "", list);
  if (unset(path) || strcmp(kv_param_choice("status", "", list), "inserted") != 0) return true;
  if (!strncmp(path, "vvfat:", 6)) {
    std::string fault = config_file_fault(path + 6, true);
    return fault.empty() || refuse_setting(keyword, "the folder %s", fault.c_str());
  }
  u64 size = 0;
  std::string fault = config_file_fault(path, false, &size);
  if (!fault.empty()) {
    if (host_path_probe(path) == HOST_PATH_FOLDER)
      return refuse_setting(keyword, "the image %s; a folder is shown as a disk with 'vvfat:%s'",
                            fault.c_str(), path);
    return refuse_setting(keyword, "the image %s", fault.c_str());
  }
  int type = int(kv_param_enum("type", 0, list));
  u64 wanted = config_floppy_media_bytes(type);
  // A host drive (a block device) tells its medium itself.
  if (!wanted || !host_path_is_regular_file(path)) return true;
  // A smaller image of whole sectors is that medium with fewer sectors.
  if (size == wanted || floppy_media_of_image(path) == type || (size && size % 512 == 0 && size < wanted))
    return true;
  return refuse_setting(keyword,
                        "the image '%s' holds %" FMT_U64 " bytes, but a %s floppy holds %" FMT_U64
                        " bytes; the sizes are " KV_FLOPPY_SIZES_TEXT,
                        path, size, kv_param_choice("type", "", list), wanted);
}

// Why a file named as a raw image (or a CD's) is in a container format instead, told
// by its first bytes; empty when it is none this program knows of. A format that a mode
// reads names that mode.
std::string image_format_fault(const char* path) {
  unsigned char head[0x48] = {};
  const int fd = host_file_open(path, KV_OPEN_RDONLY);
  if (fd < 0) return "";
  const s64 got = host_file_read_at(fd, 0, head, sizeof(head));
  host_file_close(fd);
  if (got < 8) return "";
  if (!memcmp(head, "QFI\xfb", 4))
    return head[7] == 1 ? "a QEMU qcow image, a format this program does not read (convert it to a raw image)"
                        : "a QEMU qcow2 image, a format this program does not read (convert it to a raw image)";
  if (!memcmp(head, "vhdxfile", 8)) return "a VHDX image, a format this program does not read";
  if (got >= 0x44 && !memcmp(head + 0x40, "\x7f\x10\xda\xbe", 4))
    return "a VirtualBox VDI image, a format this program does not read";
  if (!memcmp(head, "KDMV", 4)) return "a VMware disk image, read with mode=vmware4";
  if (!memcmp(head, "conectix", 8)) return "a Virtual PC disk image, read with mode=vpc";
  return "";
}

bool check_ata(int channel, const char* which) {
  char list_path[32], keyword[16];
  snprintf(list_path, sizeof(list_path), "ata.%d.%s", channel, which);
  snprintf(keyword, sizeof(keyword), "ata%d-%s", channel, which);
  const char* type = kv_param_choice((std::string(list_path) + ".type").c_str(), "");
  auto member = [&](const char* name) { return std::string(list_path) + "." + name; };
  const char* path = kv_param_string(member("path").c_str(), "");
  if (!strcmp(type, "disk")) {
    if (unset(path)) return refuse_setting(keyword, "a disk needs its image (path=)");
  } else if (!strcmp(type, "cdrom")) {
    // An empty drive is a drive without a disc.
    if (unset(path) || strcmp(kv_param_choice(member("status").c_str(), ""), "inserted") != 0) return true;
  } else {
    return true;
  }
  const bool disk = !strcmp(type, "disk");
  const char* mode = disk ? kv_param_choice(member("mode").c_str(), "flat") : "flat";
  // These two hand the path to an image module that gives it its own meaning.
  if (!strcmp(mode, "external") || !strcmp(mode, "dll")) return true;
  const bool folder = !strcmp(mode, "vvfat");
  u64 size = 0;
  std::string fault = config_file_fault(path, folder, &size);
  if (!fault.empty()) {
    if (!folder && host_path_probe(path) == HOST_PATH_FOLDER)
      return refuse_setting(keyword, "the image %s; a folder is shown as a disk with mode=vvfat",
                            fault.c_str());
    return refuse_setting(keyword, "the image %s", fault.c_str());
  }
  // A container format read as raw sectors would give the guest its headers as data.
  const bool raw = !disk || !strcmp(mode, "flat") || !strcmp(mode, "volatile") || !strcmp(mode, "undoable") ||
                   !strcmp(mode, "concat");
  if (raw && !folder) {
    std::string format = image_format_fault(path);
    if (!format.empty()) return refuse_setting(keyword, "the image '%s' is %s", path, format.c_str());
  }
  // A flat image is its disk: the geometry must fit in it.
  u64 cylinders = u64(kv_param_num(member("cylinders").c_str(), 0));
  u64 heads = u64(kv_param_num(member("heads").c_str(), 0));
  u64 spt = u64(kv_param_num(member("spt").c_str(), 0));
  if (disk && !strcmp(mode, "flat") && cylinders && cylinders * heads * spt * 512 > size)
    return refuse_setting(keyword,
                          "the geometry %" FMT_U64 "/%" FMT_U64 "/%" FMT_U64
                          " (cylinders/heads/spt) holds %" FMT_U64 " bytes, but the image '%s' has %" FMT_U64
                          " bytes (%" FMT_U64 " cylinders of %" FMT_U64 "/%" FMT_U64 ")",
                          cylinders, heads, spt, cylinders * heads * spt * 512, path, size,
                          heads && spt ? size / (heads * spt * 512) : 0, heads, spt);
  return true;
}

const char* const kCommandLine = "cmdline args";

// The files of the add-on devices, looked at when the device is on (and, where a mode
// says whether the parameter names a file at all, when that mode writes one).
const struct device_file_t {
  const char* keyword;
  const char* enabled;  // the device's switch
  const char* file;
  const char* option;  // the line's name for it
  bool output;         // written (a file in an existing folder), else read
  const char* mode;    // null, or a number that must be at least `min_mode`
  int min_mode;
} kDeviceFiles[] = {
    {"ne2k", "network.ne2k.enabled", "network.ne2k.bootrom", "bootrom", false, nullptr, 0},
    {"ne2k", "network.ne2k.enabled", "network.ne2k.txlog", "txlog", true, nullptr, 0},
    {"ne2k", "network.ne2k.enabled", "network.ne2k.txdump", "txdump", true, nullptr, 0},
    {"ne2k", "network.ne2k.enabled", "network.ne2k.pktlog", "pktlog", true, nullptr, 0},
    {"e1000", "network.e1000.enabled", "network.e1000.bootrom", "bootrom", false, nullptr, 0},
    {"e1000", "network.e1000.enabled", "network.e1000.txlog", "txlog", true, nullptr, 0},
    {"e1000", "network.e1000.enabled", "network.e1000.txdump", "txdump", true, nullptr, 0},
    {"e1000", "network.e1000.enabled", "network.e1000.pktlog", "pktlog", true, nullptr, 0},
    // Modes 2 and 3 write the sound into a file; 1 names a host device.
    {"sb16", "sound.sb16.enabled", "sound.sb16.wave", "wave", true, "sound.sb16.wavemode", 2},
    {"sb16", "sound.sb16.enabled", "sound.sb16.midi", "midi", true, "sound.sb16.midimode", 2},
    {"sb16", "sound.sb16.enabled", "sound.sb16.log", "log", true, "sound.sb16.loglevel", 1},
    {"cmosimage", KV_PARAM_CLOCK_CMOS_CMOSIMAGE_ENABLED, KV_PARAM_CLOCK_CMOS_CMOSIMAGE_PATH, "file", false,
     nullptr, 0},
};

// The virtual network serves its TFTP files from the folder "ethdev" names. The
// parameter's own default names no folder (the network then serves none); a folder a
// line names must be there.
bool check_tftp_folder(const char* card) {
  const std::string list = std::string("network.") + card;
  if (!kv_param_bool((list + ".enabled").c_str(), false) ||
      strcmp(kv_param_choice((list + ".ethmod").c_str(), ""), "vnet") != 0)
    return true;
  kv_string_param_c* ethdev = kv_siminterface->get_param_string((list + ".ethdev").c_str(), nullptr);
  if (!ethdev || unset(ethdev->get_text()) || !strcmp(ethdev->get_text(), ethdev->get_initial_text()))
    return true;
  std::string fault = config_file_fault(ethdev->get_text(), true);
  return fault.empty() || refuse_setting(card, "ethdev: the TFTP folder %s", fault.c_str());
}

bool check_device_file(const device_file_t& f) {
  if (!kv_param_bool(f.enabled, false) || (f.mode && kv_param_num(f.mode, 0) < f.min_mode)) return true;
  const char* path = kv_param_string(f.file, "");
  if (unset(path)) return true;
  std::string fault = f.output ? config_output_file_fault(path) : config_file_fault(path, false);
  return fault.empty() || refuse_setting(f.keyword, "%s: %s", f.option, fault.c_str());
}

}  // namespace

config_number_t config_read_unsigned(const char* text, u32* out) {
  bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = hex ? text + 2 : text;
  if (!*digits) return CONFIG_NOT_A_NUMBER;
  u64 value = 0;
  for (const char* p = digits; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (hex ? !isxdigit(c) : !isdigit(c)) return CONFIG_NOT_A_NUMBER;
    unsigned digit = isdigit(c) ? unsigned(c - '0') : unsigned(tolower(c) - 'a' + 10);
    value = value * (hex ? 16 : 10) + digit;
    // Read to the end first: a long run of digits followed by a letter is no number.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
  }
  if (value > 0xFFFFFFFFull) return CONFIG_NUMBER_TOO_BIG;
  *out = u32(value);
  return CONFIG_NUMBER_OK;
}

bool config_read_flag(const char* text, int* out) {
  if (!text || (strcmp(text, "0") != 0 && strcmp(text, "1") != 0)) return false;
  *out = text[0] - '0';
  return true;
}

std::string config_flag_fault(const char* name, const char* text) {
  return printf_text("%s: '%s' is neither 0 nor 1", name, text ? text : "");
}

std::string config_range_text(kv_number_param_c* p) {
  if (!has_range(p)) return "a whole number";
  if (p->get_base() == 16)
    return printf_text("a number from 0x%llx to 0x%llx", static_cast<unsigned long long>(p->get_min()),
                       static_cast<unsigned long long>(p->get_max()));
  return printf_text("a whole number from %lld to %lld", static_cast<long long>(p->get_min()),
                     static_cast<long long>(p->get_max()));
}

std::string config_choices_text(kv_enum_param_c* p) {
  std::string text;
  for (int i = 0; i < p->choice_count(); i++) {
    if (i) text += ", ";
    text += p->choice_text(i);
  }
  return text;
}

std::string config_apply_option(const char* text, kv_list_c* list, bool* hidden) {
  *hidden = false;
  if (!list) return "there is no such parameter list";
  while (*text == '=') text++;
  const char* eq = strchr(text, '=');
  if (!eq)
    return printf_text("'%s' is no name=value pair; the parameters are: %s", text,
                       parameter_names(list).c_str());
  std::string name(text, size_t(eq - text));
  const char* value = eq[1] ? eq + 1 : nullptr;
  kv_parameter_c* child = list->child_named(name.c_str());
  if (!child)
    return printf_text("unknown parameter '%s'; the parameters are: %s", name.c_str(),
                       parameter_names(list).c_str());
  if (child->get_options() & KV_PARAM_HIDDEN) {
    *hidden = true;
    return "";
  }
  switch (child->get_type()) {
    case KVT_NUMBER: {
      if (!value) break;
      kv_number_param_c* n = static_cast<kv_number_param_c*>(child);
      u32 number = 0;
      config_number_t read = config_read_unsigned(value, &number);
      if (read == CONFIG_NOT_A_NUMBER)
        return printf_text("%s: '%s' is not a number; it takes %s, written without a unit", name.c_str(),
                           value, config_range_text(n).c_str());
      if (read == CONFIG_NUMBER_TOO_BIG ||
          (has_range(n) && (s64(number) < n->get_min() || s64(number) > n->get_max())))
        return printf_text("%s: %s is out of range; it takes %s", name.c_str(), value,
                           config_range_text(n).c_str());
      n->set_value(number);
      break;
    }
    case KVT_BOOL: {
      // An empty flag is neither on nor off: it is refused like any other text.
      int flag = 0;
      if (!config_read_flag(value, &flag)) return config_flag_fault(name.c_str(), value);
      static_cast<kv_number_param_c*>(child)->set_value(flag);
      break;
    }
    case KVT_ENUM: {
      if (!value) break;
      kv_enum_param_c* e = static_cast<kv_enum_param_c*>(child);
      if (!e->select_by_name(value))
        return printf_text("%s: '%s' is none of the choices %s", name.c_str(), value,
                           config_choices_text(e).c_str());
      break;
    }
    case KVT_STRING: {
      kv_string_param_c* s = static_cast<kv_string_param_c*>(child);
      if (!(s->get_options() & KV_STR_RAW_BYTES)) {
        s->set_text(value ? value : "");
        break;
      }
      // A byte string is stored whole, so it is taken only in the form the writer gives
      // it: every byte as a hexadecimal pair.
      std::string bytes;
      if (!value || !parse_byte_pairs(value, s->get_separator(), s->get_maxsize(), &bytes))
        return printf_text("%s: '%s' is not %d bytes written as hexadecimal pairs (01%c02%c...)",
                           name.c_str(), value ? value : "", s->get_maxsize(),
                           s->get_separator() ? s->get_separator() : ' ',
                           s->get_separator() ? s->get_separator() : ' ');
      s->set_text(bytes.data());
      break;
    }
    default: return printf_text("parameter '%s': unknown type", name.c_str());
  }
  return "";
}

void config_report_hidden(const char* context, const char* text) {
  while (*text == '=') text++;
  std::string name(text, strcspn(text, "="));
  KV_LOG_ERROR(kv_general_log, "%s: ignoring hidden parameter '%s'", context, name.c_str());
}

int config_apply_line_option(const char* context, const char* keyword, const char* text, kv_list_c* list) {
  bool hidden = false;
  std::string fault = config_apply_option(text, list, &hidden);
  if (hidden) config_report_hidden(context, text);
  if (fault.empty()) return 0;
  return config_refuse(context, keyword, "%s", fault.c_str());
}

int config_refuse(const char* context, const char* keyword, const char* fmt, ...) {
  char what[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(what, sizeof(what), fmt, ap);
  va_end(ap);
  kv_general_log->log_panic("%s: %s: %s", context, keyword, what);
  return -1;
}

std::string config_file_fault(const char* path, bool folder_wanted, u64* size) {
  host_path_kind_t kind = host_path_probe(path, size);
  switch (kind) {
    case HOST_PATH_MISSING: return printf_text("'%s' does not exist", path);
    case HOST_PATH_UNREADABLE: return printf_text("'%s' cannot be read: %s", path, host_last_error_text());
    case HOST_PATH_FOLDER: return folder_wanted ? "" : printf_text("'%s' is a folder, not a file", path);
    case HOST_PATH_OTHER: return printf_text("'%s' is neither a file nor a disk drive", path);
    case HOST_PATH_FILE: return folder_wanted ? printf_text("'%s' is a file, not a folder", path) : "";
  }
  return "";
}

std::string config_output_file_fault(const char* path) {
  if (host_path_probe(path) == HOST_PATH_FOLDER) return printf_text("the output file '%s' is a folder", path);
  if (!host_file_folder_exists(path))
    return printf_text("the folder of the output file '%s' does not exist", path);
  return "";
}

u64 config_floppy_media_bytes(int type) {
  switch (type) {
    case KV_FLOPPY_1_2: return 1228800;
    case KV_FLOPPY_1_44: return 1474560;
    case KV_FLOPPY_2_88: return 2949120;
    case KV_FLOPPY_720K: return 737280;
    case KV_FLOPPY_360K: return 368640;
    case KV_FLOPPY_160K: return 163840;
    case KV_FLOPPY_180K: return 184320;
    case KV_FLOPPY_320K: return 327680;
    default: return 0;
  }
}

void config_note_line(const char* context, const char* keyword) { keyword_lines()[keyword] = context; }

bool config_check_machine(bool* can_run) {
  *can_run = true;
  const char* bios = kv_param_string("memory.standard.rom.path", "");
  if (unset(bios)) {
    *can_run = false;
    return refuse_setting("romimage", "no system BIOS image is named; name it with 'romimage: file=...'");
  }
  if (!check_rom("romimage", "system BIOS image", bios)) {
    *can_run = false;
    return false;
  }
  // An address of its own puts the BIOS below 1 MB, where it must end at 0xfffff.
  const u64 bios_addr = u64(s64(s32(kv_param_num("memory.standard.rom.addr", 0))));
  u64 bios_size = 0;
  host_path_probe(bios, &bios_size);
  if (bios_addr && (bios_addr >= 0x100000 || bios_addr + bios_size != 0x100000)) {
    *can_run = false;
    return refuse_setting("romimage",
                          "address=0x%" FMT_X64 " does not end the system BIOS at 0xfffff: its %" FMT_U64
                          " bytes start at 0x%" FMT_X64 " (or leave address= out)",
                          bios_addr, bios_size, bios_size < 0x100000 ? 0x100000 - bios_size : u64(0));
  }
  const char* vgabios = kv_param_string("memory.standard.vgarom.path", "");
  if (!unset(vgabios) && !check_rom("vgaromimage", "VGA BIOS image", vgabios)) return false;
  for (const char* kind : {"optrom", "optram"}) {
    for (int n = 1; n <= 4; n++) {
      char path[40], keyword[16];
      snprintf(path, sizeof(path), "memory.%s.%d.path", kind, n);
      snprintf(keyword, sizeof(keyword), "%simage%d", kind, n);
      const char* file = kv_param_string(path, "");
      if (!unset(file) && !check_rom(keyword, "image", file)) return false;
    }
  }
  for (int drive = 0; drive < 2; drive++)
    if (!check_floppy(drive)) return false;
  s64 channel_irq[4] = {};
  for (int channel = 0; channel < 4; channel++) {
    char path[40];
    snprintf(path, sizeof(path), "ata.%d.resources.enabled", channel);
    if (!kv_param_bool(path, false)) continue;
    if (!check_ata(channel, "master") || !check_ata(channel, "slave")) return false;
    // Each channel raises an interrupt line of its own.
    snprintf(path, sizeof(path), "ata.%d.resources.irq", channel);
    channel_irq[channel] = kv_param_num(path, 0);
    for (int other = 0; other < channel; other++) {
      if (!channel_irq[channel] || channel_irq[other] != channel_irq[channel]) continue;
      char keyword[8];
      snprintf(keyword, sizeof(keyword), "ata%d", channel);
      return refuse_setting(keyword,
                            "irq=%d is the interrupt line of ata%d already; each channel needs its own",
                            int(channel_irq[channel]), other);
    }
  }
  for (const device_file_t& f : kDeviceFiles)
    if (!check_device_file(f)) return false;
  for (const char* card : {"ne2k", "e1000"})
    if (!check_tftp_folder(card)) return false;
  const char* msrs = kv_param_string(KV_PARAM_CPU_MSRS, "");
  if (!unset(msrs)) {
    std::string fault = config_file_fault(msrs, false);
    if (!fault.empty()) return refuse_setting("cpu", "the MSR file %s", fault.c_str());
  }
  const char* debugger_log = kv_param_string(KV_PARAM_LOG_DEBUGGER_FILENAME, "");
  if (!unset(debugger_log) && strcmp(debugger_log, "-") != 0) {
    std::string fault = config_output_file_fault(debugger_log);
    if (!fault.empty()) return refuse_setting("debugger_log", "%s", fault.c_str());
  }
  if (kv_param_bool("keyboard_mouse.keyboard.use_mapping", false)) {
    const char* keymap = kv_param_string("keyboard_mouse.keyboard.keymap", "");
    std::string fault = unset(keymap) ? std::string() : config_file_fault(keymap, false);
    if (!fault.empty()) return refuse_setting("keyboard", "the keymap file %s", fault.c_str());
  }
  return true;
}

std::string config_note_device_line(const char* context, const char* keyword, std::string* replaced) {
  replaced->clear();
  auto& lines = device_lines();
  auto found = lines.find(keyword);
  if (found == lines.end()) {
    lines[keyword] = context;
    return "";
  }
  // The same line read again (a file that includes itself) describes nothing new.
  if (found->second == context && strcmp(context, kCommandLine) != 0) return "";
  const bool from_file = strcmp(context, kCommandLine) != 0;
  const bool earlier_from_file = found->second != kCommandLine;
  // Within one file (or the command line) a second line would merge into the first
  // without a word. A line of another file, or of the command line, describes the
  // device anew: a file that includes a shared machine sets its own disk that way, as
  // the command line changes a saved machine for one run. Only the command line's own
  // lines are not overridden by a file.
  if (source_of(context) == source_of(found->second) || (from_file && !earlier_from_file))
    return found->second;
  *replaced = found->second;
  found->second = context;
  return "";
}

void config_forget_device_lines() {
  device_lines().clear();
  keyword_lines().clear();
}

const char* config_line_of(const char* keyword) {
  auto found = keyword_lines().find(keyword);
  return found == keyword_lines().end() ? nullptr : found->second.c_str();
}

const char* config_port_writing_to(int fd) {
  static char keyword[16];
  for (int n = 1; n <= 4; n++) {
    char path[48];
    snprintf(path, sizeof(path), "ports.serial.%d.enabled", n);
    if (!kv_param_bool(path, false)) continue;
    snprintf(path, sizeof(path), "ports.serial.%d.mode", n);
    const char* mode = kv_param_choice(path, "");
    if (strcmp(mode, "file") != 0 && strcmp(mode, "term") != 0) continue;
    snprintf(path, sizeof(path), "ports.serial.%d.dev", n);
    if (!host_path_is_open_file(kv_param_string(path, ""), fd)) continue;
    snprintf(keyword, sizeof(keyword), "com%d", n);
    return keyword;
  }
  for (int n = 1; n <= 2; n++) {
    char path[48];
    snprintf(path, sizeof(path), "ports.parallel.%d.enabled", n);
    if (!kv_param_bool(path, false)) continue;
    snprintf(path, sizeof(path), "ports.parallel.%d.file", n);
    if (!host_path_is_open_file(kv_param_string(path, ""), fd)) continue;
    snprintf(keyword, sizeof(keyword), "parport%d", n);
    return keyword;
  }
  return nullptr;
}
