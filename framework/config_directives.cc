// The configuration directives: every keyword the framework itself understands, the
// generic name=value option against a parameter list, the log-action directive, and the
// option parsers of the network cards and the USB host controllers.
#include "framework/config_directives.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "framework/config_checks.h"
#include "framework/debug_hooks.h"
#include "framework/logio.h"
#include "framework/machine_links.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/param_tree.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "host/host_file.h"

namespace {

// Both macros write to the general log, and the directives pass their context first, so a report
// begins with the place of the line. Neither leaves the calling function: a directive that refuses
// a line still has to return -1 itself.
#define CFG_PANIC(...) kv_general_log->log_panic(__VA_ARGS__)
#define CFG_ERROR(...) KV_LOG_ERROR(kv_general_log, __VA_ARGS__)

// The value after `prefix` when `text` begins with it, else null. Option names match
// in any case, as the parameters they name do: a line's "TYPE=disk" is the directive's
// own "type=", not a plain parameter setting that passes by its checks.
const char* value_after(const char* text, const char* prefix) {
  // The comparison covers just the prefix, so "TYPE=disk" against "type=" answers a pointer to
  // "disk" inside the caller's text. A text that ends right after the prefix answers an empty
  // string, not null: callers can tell an empty value from an option of another name.
  size_t n = strlen(prefix);
  return strncasecmp(text, prefix, n) == 0 ? text + n : nullptr;
}

// A number of a line for the parameter at `path`, stored only when it is in the
// parameter's range. A value outside it is reported (PANIC when the line is to be
// refused, else ERROR) and the answer is false.
bool set_user_number(const char* context, const char* keyword, const char* path, s64 value,
                     bool refuse = true) {
  kv_number_param_c* p = kv_siminterface->get_param_num(path, nullptr);
  // A path without a number parameter behind it counts as success: nothing is stored and nothing
  // is reported.
  if (!p) return true;
  // A maximum with all 64 bits set stands for a parameter without a range, and then neither bound
  // is tested.
  if (static_cast<u64>(p->get_max()) != UINT64_MAX && (value < p->get_min() || value > p->get_max())) {
    const char* fmt = "%s: %s: value %" FMT_S64 " for '%s' is out of range; it takes %s";
    std::string range = config_range_text(p);
    if (refuse)
      CFG_PANIC(fmt, context, keyword, value, path, range.c_str());
    else
      CFG_ERROR(fmt, context, keyword, value, path, range.c_str());
    return false;
  }
  // Reached with a value inside the range or for a parameter without one. A refused value leaves
  // the parameter as it was.
  p->set_value(value);
  return true;
}

// A number written on a line (digits, or hexadecimal after "0x", and no unit) for the
// parameter at `path`, reported as set_user_number does.
bool set_user_unsigned(const char* context, const char* keyword, const char* path, const char* text,
                       bool refuse = true) {
  u32 value = 0;
  // The text goes through 32 bits first. A number too large for them has no value to print, which
  // is why the report below quotes the text as it was written.
  config_number_t read = config_read_unsigned(text, &value);
  if (read != CONFIG_NUMBER_OK) {
    kv_number_param_c* p = kv_siminterface->get_param_num(path, nullptr);
    std::string range = p ? config_range_text(p) : std::string("a whole number");
    // Both formats take the same five strings in the same order: context, keyword, text, path,
    // range. One call below serves either of them, so a changed format has to keep that order.
    const char* fmt = read == CONFIG_NOT_A_NUMBER
                          ? "%s: %s: '%s' for '%s' is not a number; it takes %s, written without a unit"
                          : "%s: %s: value '%s' for '%s' is out of range; it takes %s";
    if (refuse)
      CFG_PANIC(fmt, context, keyword, text, path, range.c_str());
    else
      CFG_ERROR(fmt, context, keyword, text, path, range.c_str());
    return false;
  }
  // The 32-bit value widens to a signed 64-bit one here, so 4294967295 stays positive and is
  // measured against the parameter's own range.
  return set_user_number(context, keyword, path, value, refuse);
}

// Turns the 0 or -1 of config_apply_line_option into a bool. A refusal has been reported by then,
// so callers return -1 without a message of their own.
bool apply_line_option(const char* context, const char* keyword, const char* text, kv_list_c* list) {
  return config_apply_line_option(context, keyword, text, list) == 0;
}

// The null second argument makes these paths count from the root of the parameter tree. Directives
// that hold a list already pass that list instead and name the parameter relative to it, as with
// "path" or "type" of a drive.
kv_number_param_c* number_at(const char* path) { return kv_siminterface->get_param_num(path, nullptr); }
kv_string_param_c* text_at(const char* path) { return kv_siminterface->get_param_string(path, nullptr); }
kv_enum_param_c* choice_at(const char* path) { return kv_siminterface->get_param_enum(path, nullptr); }
// The lookup can answer a parameter of another kind, so the type is tested before the cast.
// Callers get null both for a missing path and for one that is no list.
kv_list_c* list_at(const char* path) {
  kv_parameter_c* p = kv_siminterface->lookup_param(path, nullptr);
  return (p && p->get_type() == KVT_LIST) ? static_cast<kv_list_c*>(p) : nullptr;
}

// Stores without a range check or a report, and skips a missing parameter. It suits values that
// the directive has chosen or checked itself; a number taken from a line goes through
// set_user_number or set_user_unsigned.
void set_number(const char* path, s64 value) {
  if (kv_number_param_c* p = number_at(path)) p->set_value(value);
}
void set_text(const char* path, const char* value) {
  if (kv_string_param_c* p = text_at(path)) p->set_text(value);
}
// Answers false when the text is none of the choices.
bool select_choice(const char* path, const char* value) {
  // A path without a choice parameter answers false as well, so the caller treats it like an
  // unknown name.
  kv_enum_param_c* p = choice_at(path);
  return p && p->select_by_name(value);
}

// --- disks and boot ------------------------------------------------------------------

int floppy_directive(const char* context, int count, char* params[]) {
  const char* keyword = params[0];
  // The seventh letter picks the drive: 'a' is the first one and anything else the second. The
  // directive table sends just "floppya" and "floppyb" here.
  const char* drive = (keyword[6] == 'a') ? KV_PARAM_FLOPPY_0 : KV_PARAM_FLOPPY_1;
  kv_list_c* list = list_at(drive);
  if (!list) return -1;
  static const struct {
    const char* prefix;
    const char* media;
  } media_keys[] = {{"1_2=", "1.2M"},  {"1_44=", "1.44M"}, {"2_88=", "2.88M"}, {"720k=", "720K"},
                    {"360k=", "360K"}, {"160k=", "160K"},  {"180k=", "180K"},  {"320k=", "320K"}};
  // The position in this table plus one is the value stored in "devtype", so the order has to
  // follow the values of that parameter: "1_44" stands at index 3 and stores 4.
  static const char* const drive_types[] = {"360k", "1_2", "720k", "1_44", "2_88"};
  kv_string_param_c* path = kv_siminterface->get_param_string("path", list);
  kv_enum_param_c* type = kv_siminterface->get_param_enum("type", list);
  // Setting a medium also picks a drive that takes it; a drive type the line names
  // outright is kept whatever medium follows (a 1.44M disk in a 2.88M drive), as the
  // writer, which names the drive first, relies on.
  int drive_type = 0;
  for (int i = 1; i < count; i++) {
    const char* p = params[i];
    const char* v;
    // For a floppy, "type=" names the drive and not the medium. The medium comes from a key such
    // as "1_44=" or from the size of the image.
    if ((v = value_after(p, "type="))) {
      int found = 0;
      for (int t = 0; t < 5; t++)
        if (!strcmp(v, drive_types[t])) found = t + 1;
      if (!found) {
        CFG_PANIC("%s: %s: unknown type '%s'.", context, keyword, v);
        return -1;
      }
      kv_siminterface->get_param_enum("devtype", list)->set_value(found);
      // Kept beside the parameter, because a medium later on the same line may change "devtype"
      // again.
      drive_type = found;
      continue;
    }
    bool media_given = false;
    // One key gives two settings: "720k=a.img" stores "a.img" as the path and selects the medium
    // "720K". The search stops at the first key that matches.
    for (const auto& m : media_keys) {
      if ((v = value_after(p, m.prefix))) {
        path->set_text(v);
        type->select_by_name(m.media);
        media_given = true;
        break;
      }
    }
    if (media_given) continue;
    if ((v = value_after(p, "image="))) {
      path->set_text(v);
      // "image=" leaves the medium open, so it is worked out from the image itself. The path is
      // stored before this test and stays stored when the image is refused.
      int media = floppy_media_of_image(v);
      if (media == KV_FLOPPY_UNKNOWN) {
        u64 size = 0;
        // The probe serves the message alone; size starts at 0 so that there is a number to print
        // even when the probe sets none.
        host_path_probe(v, &size);
        return config_refuse(context, keyword,
                             "the image '%s' holds %" FMT_U64 " bytes, which is no floppy's size; the sizes are "
                             KV_FLOPPY_SIZES_TEXT,
                             v, size);
      }
      type->set_value(media);
    } else if (!strcmp(p, "status=inserted") || !strcmp(p, "status=ejected")) {
      // Seven characters are "status=", so what remains is "inserted" or "ejected", the name of
      // the choice.
      kv_siminterface->get_param_enum("status", list)->select_by_name(p + 7);
    } else if ((v = value_after(p, "write_protected="))) {
      int flag = 0;
      if (!config_read_flag(v, &flag))
        return config_refuse(context, keyword, "%s", config_flag_fault("write_protected", v).c_str());
      kv_siminterface->get_param_num("readonly", list)->set_value(flag);
    } else {
      CFG_PANIC("%s: %s attribute '%s' not understood.", context, keyword, p);
      return -1;
    }
  }
  // Puts back the drive that the line named. "type=2_88, 1_44=a.img" stores 5 for the drive first,
  // the medium may then pick another one, and this restores 5. With no "type=" on the line,
  // drive_type is 0 and the medium's pick stands.
  if (drive_type) kv_siminterface->get_param_enum("devtype", list)->set_value(drive_type);
  return 0;
}

int ata_channel_directive(const char* context, int count, char* params[]) {
  // find_builtin sends any four-letter keyword that begins with "ata" here, so the fourth letter
  // need not be a digit: "ata2" gives 2, while "atax" gives 72 and is refused below.
  int channel = params[0][3] - '0';
  // count includes the keyword itself, so a channel line carries one to four options.
  if (channel < 0 || channel > 3 || count < 2 || count > 5) {
    CFG_PANIC("%s: ataX directive malformed.", context);
    return -1;
  }
  char path[32];
  snprintf(path, sizeof(path), "ata.%d.resources", channel);
  kv_list_c* list = list_at(path);
  for (int i = 1; i < count; i++)
    if (!apply_line_option(context, params[0], params[i], list)) return -1;
  // A channel takes eight command-block ports from ioaddr1 and the control block's
  // ports up to ioaddr2 + 7: a base whose ports run past 0xFFFF would wrap onto the
  // DMA controller at port 0.
  for (const char* name : {"ioaddr1", "ioaddr2"}) {
    // The base is read back from the parameters after the options were applied, so a base that
    // this line does not name is tested too. 0xFFF8 passes, as its last port is 0xFFFF; 0xFFF9 is
    // refused.
    s64 base = kv_param_num(name, 0, list);
    if (base + 7 > 0xFFFF) {
      CFG_PANIC("%s: ata%d: %s=0x%x leaves no room for the channel's ports below 0x10000", context, channel,
                name, unsigned(base));
      return -1;
    }
  }
  return 0;
}

// A geometry number of a drive line, read as the parameter it goes to reads it.
bool read_geometry(const char* context, const char* keyword, const char* name, const char* text,
                   kv_list_c* list, long* out) {
  u32 value = 0;
  kv_number_param_c* p = kv_siminterface->get_param_num(name, list);
  config_number_t read = config_read_unsigned(text, &value);
  // The value is compared as a signed 64-bit number, so a large 32-bit one cannot turn negative
  // and slip under the maximum. Nothing is written to the parameter here: the caller gets the
  // number in `out` and stores it once the whole line is read.
  if (read != CONFIG_NUMBER_OK || (p && (s64(value) < p->get_min() || s64(value) > p->get_max()))) {
    std::string range = p ? config_range_text(p) : std::string("a whole number");
    config_refuse(context, keyword, "%s: '%s' %s; it takes %s", name, text,
                  read == CONFIG_NOT_A_NUMBER ? "is not a number" : "is out of range", range.c_str());
    return false;
  }
  *out = long(value);
  return true;
}

int ata_device_directive(const char* context, int count, char* params[]) {
  const char* keyword = params[0];
  int channel = keyword[3] - '0';
  // Points at the dash of "ata1-slave". find_builtin sends a keyword here when it has at least
  // five characters, so this stays inside the text.
  const char* which = keyword + 4;
  bool valid = channel >= 0 && channel <= 3 && (!strcmp(which, "-master") || !strcmp(which, "-slave"));
  if (!valid) {
    CFG_PANIC("%s: ataX-master/slave directive malformed.", context);
    return -1;
  }
  char path[32];
  // Skips the dash, so "ata1-slave" becomes the path "ata.1.slave".
  snprintf(path, sizeof(path), "ata.%d.%s", channel, which + 1);
  kv_list_c* list = list_at(path);
  if (!list) return -1;
  bool chose_disk = false;
  // The geometry waits in these locals because options come in any order: "type=disk" may stand
  // after the numbers it belongs to. A number left out stays 0.
  long cylinders = 0, heads = 0, spt = 0;
  for (int i = 1; i < count; i++) {
    const char* p = params[i];
    const char* v;
    if ((v = value_after(p, "type="))) {
      kv_enum_param_c* type = kv_siminterface->get_param_enum("type", list);
      if (!type->select_by_name(v)) {
        CFG_PANIC("%s: ataX-master/slave: unknown type '%s'; the types are %s", context, v,
                  config_choices_text(type).c_str());
        return -1;
      }
      chose_disk = !strcmp(v, "disk");
    } else if ((v = value_after(p, "cylinders="))) {
      if (!read_geometry(context, keyword, "cylinders", v, list, &cylinders)) return -1;
    } else if ((v = value_after(p, "heads="))) {
      if (!read_geometry(context, keyword, "heads", v, list, &heads)) return -1;
    } else if ((v = value_after(p, "spt="))) {
      if (!read_geometry(context, keyword, "spt", v, list, &spt)) return -1;
    } else if (!strcmp(p, "translation=echs")) {
      // "echs" is accepted as another spelling of the choice "large". This test has to come before
      // the general option below, which would look for a choice of the name "echs".
      kv_siminterface->get_param_enum("translation", list)->select_by_name("large");
    } else if (!apply_line_option(context, keyword, p, list)) {
      return -1;
    }
  }
  // The geometry belongs to the disk this line describes, and a disk is its image.
  if (chose_disk) {
    // The path is read from the drive's parameters and not from the line, since apply_line_option
    // has stored it there, wherever on the line it stood.
    const char* image = kv_param_string("path", "", list);
    if (!image[0] || !strcmp(image, "none"))
      return config_refuse(context, keyword, "type=disk needs path= (the disk image)");
    // Stored before the autodetection test, which fills in heads and sectors but leaves cylinders
    // at 0.
    kv_siminterface->get_param_num("cylinders", list)->set_value(cylinders);
    // Autodetection needs all three numbers to be 0. A geometry given in part, such as "heads=16"
    // alone, is stored as it stands, with 0 in the other two places.
    if (cylinders == 0 && heads == 0 && spt == 0) {
      // Autodetection is what a line without a geometry asks for: a note, not an error.
      KV_LOG_INFO(kv_general_log, "%s: ataX-master/slave CHS set to 0/0/0 - autodetection enabled", context);
      heads = 16;
      spt = 63;
    }
    kv_siminterface->get_param_num("heads", list)->set_value(heads);
    kv_siminterface->get_param_num("spt", list)->set_value(spt);
  }
  return 0;
}

int boot_directive(const char* context, int count, char* params[]) {
  // The BIOS knows three places in its boot sequence.
  if (count - 1 > 3) {
    CFG_PANIC("%s: boot directive with more than three boot drives.", context);
    return -1;
  }
  for (int i = 1; i < count; i++) {
    const char* p = params[i];
    // -1 means that no name matched. It has to differ from 0, which is what "none" stores.
    int drive = -1;
    if (!strcmp(p, "none")) drive = 0;
    if (!strcmp(p, "a") || !strcmp(p, "floppy")) drive = 1;
    if (!strcmp(p, "c") || !strcmp(p, "disk")) drive = 2;
    if (!strcmp(p, "cdrom")) drive = 3;
    if (!strcmp(p, "network")) drive = 4;
    if (drive < 0) {
      CFG_PANIC(
          "%s: boot directive with unknown boot drive '%s'.  use 'floppy', 'disk', 'cdrom' "
          "or 'network'.",
          context, p);
      return -1;
    }
    if (i == 1 && drive == 0) {
      // The first place has no "none" to hold.
      CFG_PANIC("%s: first boot drive must be one of 'floppy', 'disk' or 'cdrom'.", context);
      return -1;
    }
    char path[32];
    // The place on the line is the number in the parameter's name: the second entry goes to
    // "boot_params.boot_drive2".
    snprintf(path, sizeof(path), "boot_params.boot_drive%d", i);
    set_number(path, drive);
  }
  // The sequence is read back from the parameters, because a line with fewer than three entries
  // leaves the later places at their earlier values, and those take part in the tests below.
  s64 d1 = kv_param_num(KV_PARAM_BOOT_PARAMS_BOOT_DRIVE1, 0);
  s64 d2 = kv_param_num(KV_PARAM_BOOT_PARAMS_BOOT_DRIVE2, 0);
  s64 d3 = kv_param_num(KV_PARAM_BOOT_PARAMS_BOOT_DRIVE3, 0);
  // The loop refuses "none" in the first place, so this catches a line without entries while the
  // first place is still empty.
  if (d1 == 0) {
    CFG_PANIC("%s: first boot drive must be one of 'floppy', 'disk' or 'cdrom'.", context);
    return -1;
  }
  // d1 is not 0 here, so an empty place cannot equal it. The second and third may both be empty,
  // hence the extra test: 2, 0, 0 passes, while 2, 3, 3 is refused.
  if (d1 == d2 || d1 == d3 || (d3 != 0 && d2 == d3)) {
    CFG_PANIC("%s: a boot drive appears twice in boot sequence.", context);
    return -1;
  }
  return 0;
}

int floppy_bootsig_directive(const char* context, int count, char* params[]) {
  // The tests run from left to right, and the last one also stores the flag. By then the prefix is
  // known to be there, and 9 is the length of "disabled=", the position of the digit.
  if (count != 2 || !value_after(params[1], "disabled=") ||
      set_bool_from_digit(params[1], 9, KV_PARAM_BOOT_PARAMS_FLOPPY_SIG_CHECK) < 0) {
    CFG_PANIC("%s: floppy_bootsig_check directive malformed.", context);
    return -1;
  }
  return 0;
}

int load32bit_directive(const char* context, int count, char* params[]) {
  // Counting the keyword, four words are os=, path= and iolog=; the fifth, initrd=, may be left
  // out.
  if (count != 4 && count != 5) {
    CFG_PANIC("%s: load32bitOSImage directive: wrong # args.", context);
    return -1;
  }
  const char* os = value_after(params[1], "os=");
  if (!os) {
    CFG_PANIC("%s: load32bitOSImage: directive malformed.", context);
    return -1;
  }
  // The name is compared exactly and before select_choice, whose answer is therefore not looked
  // at.
  if (strcmp(os, "linux") != 0 && strcmp(os, "nullkernel") != 0) {
    CFG_PANIC("%s: load32bitOSImage: unsupported OS.", context);
    return -1;
  }
  select_choice(KV_PARAM_BOOT_PARAMS_LOAD32BITOS_WHICH, os);
  // The two tables run in parallel, and the options are tied to their places: word 2 has to be
  // path=, word 3 iolog= and word 4 initrd=. The same options in another order are refused as
  // malformed.
  static const char* const keys[] = {"path=", "iolog=", "initrd="};
  static const char* const paths[] = {KV_PARAM_BOOT_PARAMS_LOAD32BITOS_PATH,
                                      KV_PARAM_BOOT_PARAMS_LOAD32BITOS_IOLOG,
                                      KV_PARAM_BOOT_PARAMS_LOAD32BITOS_INITRD};
  for (int i = 2; i < count; i++) {
    const char* v = value_after(params[i], keys[i - 2]);
    if (!v) {
      CFG_PANIC("%s: load32bitOSImage: directive malformed.", context);
      return -1;
    }
    set_text(paths[i - 2], v);
  }
  return 0;
}

// --- processor and memory ------------------------------------------------------------

int cpu_directive(const char* context, int count, char* params[]) {
  kv_list_c* cpu = list_at("cpu");
  for (int i = 1; i < count; i++) {
    if (const char* v = value_after(params[i], "count=")) {
      // processors[:cores[:threads]], each missing one 1.
      u32 n[3] = {1, 1, 1};
      int k = 0;
      bool good = true;
      for (const char* part = v; good; k++) {
        const char* colon = strchr(part, ':');
        // The part is copied out because config_read_unsigned wants a text that is the number and
        // nothing else; the colon and what follows would make it fail.
        std::string number = colon ? std::string(part, size_t(colon - part)) : std::string(part);
        // k < 3 is tested before the address of n[k] is used, so a fourth part, as in "1:2:3:4",
        // ends the loop as an error and writes nothing past the array.
        good = k < 3 && config_read_unsigned(number.c_str(), &n[k]) == CONFIG_NUMBER_OK;
        if (!colon) break;
        part = colon + 1;
      }
      if (!good)
        return config_refuse(context, params[0],
                             "count: '%s' is not processors[:cores[:threads]] written as whole numbers", v);
      // One zero part makes the product zero, so a single test covers processors, cores and
      // threads. The first factor is widened so that the multiplication runs in 64 bits.
      if (u64(n[0]) * n[1] * n[2] == 0) {
        CFG_PANIC("%s: at least one CPU thread should be defined, cpu directive malformed", context);
        return -1;
      }
      // The numbers are stored one after the other, and the first refusal ends the chain. Parts
      // stored before it keep their new values although the line is refused.
      if (!set_user_number(context, params[0], KV_PARAM_CPU_N_PROCESSORS, n[0]) ||
          !set_user_number(context, params[0], KV_PARAM_CPU_N_CORES, n[1]) ||
          !set_user_number(context, params[0], KV_PARAM_CPU_N_THREADS, n[2]))
        return -1;
    } else if (!apply_line_option(context, params[0], params[i], cpu)) {
      return -1;
    }
  }
  return 0;
}

int cpuid_directive(const char* context, int count, char* params[]) {
  kv_list_c* cpuid = list_at("cpuid");
  for (int i = 1; i < count; i++) {
    if (!apply_line_option(context, params[0], params[i], cpuid)) return -1;
  }
  return 0;
}

// One number serves as the size the guest sees and as the size the host sets aside. The "memory"
// directive sets the two apart.
int megs_directive(const char* context, int count, char* params[]) {
  if (count != 2) {
    CFG_PANIC("%s: megs directive: wrong # args.", context);
    return -1;
  }
  // A size with a unit ("1G", "512MB") is refused: read as digits it would be a
  // machine of 1 MB.
  if (!set_user_unsigned(context, "megs", KV_PARAM_MEMORY_STANDARD_RAM_SIZE, params[1]) ||
      !set_user_unsigned(context, "megs", KV_PARAM_MEMORY_STANDARD_RAM_HOST_SIZE, params[1]))
    return -1;
  return 0;
}

int memory_directive(const char* context, int count, char* params[]) {
  // The keyword counts as one word, so the line needs at least two options. The loop takes guest=
  // and host= in either order.
  if (count < 3) {
    CFG_PANIC("%s: memory directive malformed.", context);
    return -1;
  }
  for (int i = 1; i < count; i++) {
    const char* v;
    if ((v = value_after(params[i], "guest="))) {
      if (!set_user_unsigned(context, "memory", KV_PARAM_MEMORY_STANDARD_RAM_SIZE, v)) return -1;
    } else if ((v = value_after(params[i], "host="))) {
      if (!set_user_unsigned(context, "memory", KV_PARAM_MEMORY_STANDARD_RAM_HOST_SIZE, v)) return -1;
    } else {
      CFG_PANIC("%s: memory directive malformed.", context);
      return -1;
    }
  }
  return 0;
}

int romimage_directive(const char* context, int count, char* params[]) {
  if (count != 2 && count != 3) {
    CFG_PANIC("%s: romimage directive: wrong # args.", context);
    return -1;
  }
  const char* file = value_after(params[1], "file=");
  if (!file) {
    CFG_PANIC("%s: romimage directive malformed.", context);
    return -1;
  }
  set_text(KV_PARAM_MEMORY_STANDARD_ROM_PATH, file);
  if (count == 3) {
    const char* address = value_after(params[2], "address=");
    if (!address) {
      CFG_PANIC("%s: romimage directive malformed.", context);
      return -1;
    }
    // The path is stored by now, so a refused address leaves the new file name in place.
    if (!set_user_unsigned(context, "romimage", KV_PARAM_MEMORY_STANDARD_ROM_ADDR, address)) return -1;
  } else {
    // A line without an address sets it back to 0, so an address from an earlier line does not
    // stay with the new image.
    set_number(KV_PARAM_MEMORY_STANDARD_ROM_ADDR, 0);
  }
  return 0;
}

int vgaromimage_directive(const char* context, int count, char* params[]) {
  if (count != 2) {
    CFG_PANIC("%s: vgaromimage directive: wrong # args.", context);
    return -1;
  }
  const char* file = value_after(params[1], "file=");
  if (!file) {
    CFG_PANIC("%s: vgaromimage directive malformed.", context);
    return -1;
  }
  set_text(KV_PARAM_MEMORY_STANDARD_VGAROM_PATH, file);
  return 0;
}

// 'optromimage1' .. 'optromimage4' and 'optramimage1' .. 'optramimage4'.
int optional_image_directive(const char* context, int count, char* params[]) {
  // The fifth letter tells the two families apart: "optromimage1" has 'o' there and "optramimage1"
  // has 'a'. The result is also the middle part of the parameter path, as in
  // "memory.optrom.1.path".
  const char* kind = (params[0][3] == 'r' && params[0][4] == 'o') ? "optrom" : "optram";
  // Both names are 11 letters long, so the number starts right after them. Without a digit there,
  // atoi gives 0, which the range test refuses.
  int n = atoi(params[0] + 11);
  if (n < 1 || n > 4) {
    CFG_PANIC("%s: %simage%d: not supported", context, kind, n);
    return -1;
  }
  if (count != 3) {
    CFG_PANIC("%s: %simage%d directive: wrong # args.", context, kind, n);
    return -1;
  }
  // The two options may stand in either order, and n in the path sends them to the parameters of
  // the same image.
  for (int i = 1; i < count; i++) {
    char path[40];
    const char* v;
    if ((v = value_after(params[i], "file="))) {
      snprintf(path, sizeof(path), "memory.%s.%d.path", kind, n);
      set_text(path, v);
    } else if ((v = value_after(params[i], "address="))) {
      snprintf(path, sizeof(path), "memory.%s.%d.addr", kind, n);
      if (!set_user_unsigned(context, params[0], path, v)) return -1;
    } else {
      CFG_PANIC("%s: %simage%d directive malformed.", context, kind, n);
      return -1;
    }
  }
  return 0;
}

// --- display, keyboard and mouse -----------------------------------------------------

int vga_directive(const char* context, int count, char* params[]) {
  for (int i = 1; i < count; i++) {
    const char* v;
    if ((v = value_after(params[i], "extension="))) {
      // An extension without an adapter would leave the machine with no display at all.
      if (!strcmp(v, "voodoo") && kv_feature_built("voodoo")) {
        // The 3D card sits beside a VGA in a PCI slot of its own and takes the screen
        // over when a program draws with it.
        return config_refuse(
            context, "vga",
            "extension 'voodoo': the 3D card is no VGA extension; add it beside the VGA with "
            "'plugin_ctrl: voodoo=1'; the extensions are: none vbe%s",
            kv_feature_built("cirrus") ? " cirrus" : "");
      }
      // The name is tested before it is stored, so a refused extension leaves the earlier setting
      // as it was. An empty name passes.
      if (!vga_extension_built(v)) {
        CFG_PANIC("%s: vga: extension '%s' is not part of this build; the extensions are: none vbe%s",
                  context, v, kv_feature_built("cirrus") ? " cirrus" : "");
        return -1;
      }
      set_text(KV_PARAM_DISPLAY_VGA_EXTENSION, v);
    } else if ((v = value_after(params[i], "update_freq="))) {
      if (!set_user_unsigned(context, "vga", KV_PARAM_DISPLAY_VGA_UPDATE_FREQUENCY, v)) return -1;
    } else {
      CFG_PANIC("%s: vga directive malformed.", context);
      return -1;
    }
  }
  return 0;
}

int display_library_directive(const char* context, int count, char* params[]) {
  if (count != 2 && count != 3) {
    CFG_PANIC("%s: display_library directive: wrong # args.", context);
    return -1;
  }
  // The library has to be among the choices of the parameter, and the refusal lists those choices.
  if (!select_choice(KV_PARAM_DISPLAY_DISPLAY_LIBRARY, params[1])) {
    CFG_PANIC("%s: display library '%s' not available; the libraries are %s", context, params[1],
              config_choices_text(choice_at(KV_PARAM_DISPLAY_DISPLAY_LIBRARY)).c_str());
    return -1;
  }
  if (count == 3) {
    if (const char* v = value_after(params[2], "options=")) set_text(KV_PARAM_DISPLAY_DISPLAYLIB_OPTIONS, v);
  }
  return 0;
}

int config_interface_directive(const char* context, int count, char* params[]) {
  if (count != 2) {
    CFG_PANIC("%s: config_interface directive: wrong # args.", context);
    return -1;
  }
  if (!select_choice(KV_PARAM_GENERAL_CONFIG_INTERFACE, params[1])) {
    CFG_PANIC("%s: config_interface '%s' not available; the interfaces are %s", context, params[1],
              config_choices_text(choice_at(KV_PARAM_GENERAL_CONFIG_INTERFACE)).c_str());
    return -1;
  }
  return 0;
}

int private_colormap_directive(const char* context, int count, char* params[]) {
  // 8 is the length of "enabled=". set_bool_from_digit both checks and stores the flag, and it is
  // reached after the word count and the prefix have been tested.
  if (count != 2 || !value_after(params[1], "enabled=") ||
      set_bool_from_digit(params[1], 8, KV_PARAM_DISPLAY_PRIVATE_COLORMAP) < 0) {
    CFG_PANIC("%s: private_colormap directive malformed.", context);
    return -1;
  }
  return 0;
}

int keyboard_directive(const char* context, int count, char* params[]) {
  kv_list_c* keyboard = list_at(KV_PARAM_KEYBOARD_MOUSE_KEYBOARD);
  for (int i = 1; i < count; i++) {
    if (const char* v = value_after(params[i], "keymap=")) {
      // An empty name and "none" both mean no key map. The text is stored in either case, but the
      // mapping is switched on just for a real name: "keymap=none" stores "none" and sets the
      // switch to 0.
      const bool mapped = v[0] && strcmp(v, "none");
      set_text(KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_KEYMAP, v);
      set_number(KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_USE_MAPPING, mapped ? 1 : 0);
    } else if (!apply_line_option(context, params[0], params[i], keyboard)) {
      return -1;
    }
  }
  return 0;
}

int mouse_directive(const char* context, int count, char* params[]) {
  kv_list_c* mouse = list_at(KV_PARAM_KEYBOARD_MOUSE_MOUSE);
  for (int i = 1; i < count; i++) {
    if (!apply_line_option(context, params[0], params[i], mouse)) return -1;
  }
  return 0;
}

// "keyboard_serial_delay" and "keyboard_paste_delay", both older spellings of options of
// "keyboard".
int keyboard_delay_directive(const char* context, int count, char* params[]) {
  bool serial = !strcmp(params[0], "keyboard_serial_delay");
  const char* keyword = params[0];
  if (count != 2) {
    CFG_PANIC("%s: %s directive: wrong # args.", context, keyword);
    return -1;
  }
  kv_number_param_c* delay = number_at(serial ? KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_SERIAL_DELAY
                                              : KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_PASTE_DELAY);
  // atol gives 0 for a text without digits. That lies below both minimums tested next, so such a
  // text is refused too.
  delay->set_value(atol(params[1]));
  // The minimum is 5 for the serial delay and 1000 for the paste delay. It is tested on the value
  // read back from the parameter, so a refused line has already changed it.
  if (delay->get_value64() < (serial ? 5 : 1000)) {
    CFG_PANIC("%s: %s not big enough!", context, keyword);
    return -1;
  }
  // The older spelling still works: the value is in place, and this ERROR only points to the newer
  // option while the line counts as taken.
  CFG_ERROR("%s: '%s' will be replaced by new 'keyboard' option.", context, keyword);
  return 0;
}

int keyboard_type_directive(const char* context, int count, char* params[]) {
  if (count != 2) {
    CFG_PANIC("%s: keyboard_type directive: wrong # args.", context);
    return -1;
  }
  if (!select_choice(KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_TYPE, params[1])) {
    CFG_PANIC("%s: keyboard_type directive: wrong arg '%s'.", context, params[1]);
    return -1;
  }
  CFG_ERROR("%s: 'keyboard_type' will be replaced by new 'keyboard' option.", context);
  return 0;
}

// The switch and the map file are set separately here, unlike "keymap=" of the keyboard directive,
// which works out the switch from the file name.
int keyboard_mapping_directive(const char* context, int count, char* params[]) {
  for (int i = 1; i < count; i++) {
    const char* v;
    int flag = 0;
    if ((v = value_after(params[i], "enabled="))) {
      if (!config_read_flag(v, &flag))
        return config_refuse(context, params[0], "%s", config_flag_fault("enabled", v).c_str());
      set_number(KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_USE_MAPPING, flag);
    } else if ((v = value_after(params[i], "map="))) {
      set_text(KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_KEYMAP, v);
    }
  }
  CFG_ERROR("%s: '%s' will be replaced by new 'keyboard' option.", context, params[0]);
  return 0;
}

int user_shortcut_directive(const char* context, int count, char* params[]) {
  if (count != 2) {
    CFG_PANIC("%s: user_shortcut directive: wrong # args.", context);
    return -1;
  }
  const char* keys = value_after(params[1], "keys=");
  if (!keys) {
    CFG_PANIC("%s: user_shortcut directive malformed.", context);
    return -1;
  }
  set_text(KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_USER_SHORTCUT, keys);
  CFG_ERROR("%s: 'user_shortcut' will be replaced by new 'keyboard' option.", context);
  return 0;
}

// The keyword stays in the table so that its line gets this message and not the one for an unknown
// keyword.
int text_snapshot_check_directive(const char* context, int, char*[]) {
  CFG_PANIC("%s: the 'text_snapshot_check' feature has been removed.", context);
  return -1;
}

// Takes "fullscreen" and "screenmode" without reading their options, so a configuration that holds
// them still loads.
int ignored_directive(const char*, int, char*[]) { return 0; }

// --- board, logging and plugins ------------------------------------------------------

// The cards that sit in a PCI slot of their own. A slot holds one card, and a card
// takes one slot: the board would find the card twice and build it once.
const char* const pci_slot_cards[] = {"pcivga", "cirrus", "voodoo",   "ne2k",
                                      "e1000",  "es1370", "usb_uhci", "usb_xhci"};

int check_pci_slot(const char* context, int slot, const char* card) {
  // An empty slot is no card, so any number of slots may be empty or "none" at once.
  if (!*card || !strcmp(card, "none")) return 0;
  bool known = false;
  std::string cards;
  // One pass does two things: it looks for the card and gathers the names this build offers, which
  // the refusal below prints.
  for (const char* name : pci_slot_cards) {
    // The standard VGA's PCI form is built wherever the VGA is.
    if (strcmp(name, "pcivga") != 0 && !kv_feature_built(name)) continue;
    if (!strcmp(name, card)) known = true;
    cards += cards.empty() ? "" : ", ";
    cards += name;
  }
  if (!known)
    return config_refuse(context, "pci", "slot%d: '%s' is no card for a PCI slot; the cards are %s", slot,
                         card, cards.c_str());
  for (int n = 1; n <= 5; n++) {
    char path[16];
    snprintf(path, sizeof(path), "pci.slot.%d", n);
    // The caller stores the name before it calls, so the slot's own entry already holds this card.
    // Without n != slot every card would be found to clash with itself.
    if (n != slot && !strcmp(kv_param_string(path, "", nullptr), card))
      return config_refuse(context, "pci", "slot%d: '%s' is in slot%d already; a card takes one slot", slot,
                           card, n);
  }
  return 0;
}

int pci_directive(const char* context, int count, char* params[]) {
  // -1 means that the line says nothing about enabled=, and then the parameter keeps its value.
  long enabled = -1;
  // Looks at this line alone: a chipset chosen by an earlier line does not count when this one
  // says "enabled=1".
  bool chipset_given = false;
  for (int i = 1; i < count; i++) {
    const char* p = params[i];
    const char* v;
    int flag = 0;
    if ((v = value_after(p, "enabled="))) {
      if (!config_read_flag(v, &flag))
        return config_refuse(context, "pci", "%s", config_flag_fault("enabled", v).c_str());
      enabled = flag;
    } else if ((v = value_after(p, "chipset="))) {
      if (!select_choice(KV_PARAM_PCI_CHIPSET, v)) {
        CFG_PANIC("%s: pci: unknown chipset '%s'; the chipsets are %s", context, v,
                  config_choices_text(choice_at(KV_PARAM_PCI_CHIPSET)).c_str());
        return -1;
      }
      chipset_given = true;
    } else if (!strncmp(p, "slot", 4) && p[4] >= '0' && p[4] <= '9' && p[5] == '=') {
      int slot = p[4] - '0';
      // Slots 0 and 6 to 9 are reported and skipped, and the rest of the line still applies.
      if (slot < 1 || slot > 5) {
        CFG_ERROR("%s: unknown pci slot number ignored.", context);
        continue;
      }
      char path[16];
      snprintf(path, sizeof(path), "pci.slot.%d", slot);
      // Six characters are "slotN=", so the card's name starts at p + 6. It has to be stored
      // before check_pci_slot runs, which leaves out this slot when it compares.
      set_text(path, p + 6);
      if (check_pci_slot(context, slot, p + 6) < 0) {
        // A refused card empties the slot; the name it held before the line is not put back.
        set_text(path, "");
        return -1;
      }
    } else {
      CFG_PANIC("%s: pci: unknown parameter '%s'.", context, p);
      return -1;
    }
  }
  // The switch is applied after the loop, since options come in any order: "enabled=1" may stand
  // before the chipset it needs.
  if (enabled == 0) {
    set_number(KV_PARAM_PCI_ENABLED, 0);
  } else if (enabled == 1) {
    if (!chipset_given) {
      CFG_PANIC("%s: pci: chipset not specified", context);
      return -1;
    }
    set_number(KV_PARAM_PCI_ENABLED, 1);
  }
  return 0;
}

int cmosimage_directive(const char* context, int count, char* params[]) {
  for (int i = 1; i < count; i++) {
    const char* p = params[i];
    if (const char* v = value_after(p, "file="))
      set_text(KV_PARAM_CLOCK_CMOS_CMOSIMAGE_PATH, v);
    else if (!strcmp(p, "rtc_init=time0"))
      set_number(KV_PARAM_CLOCK_CMOS_CMOSIMAGE_RTC_INIT, 0);
    else if (!strcmp(p, "rtc_init=image"))
      set_number(KV_PARAM_CLOCK_CMOS_CMOSIMAGE_RTC_INIT, 1);
    else
      set_text(KV_PARAM_CLOCK_CMOS_CMOSIMAGE_PATH, p);
  }
  // The image is switched on when a path is set after the line is read, whether by this line or an
  // earlier one. A line with rtc_init alone and no path leaves the switch as it was.
  if (kv_param_string(KV_PARAM_CLOCK_CMOS_CMOSIMAGE_PATH, "")[0])
    set_number(KV_PARAM_CLOCK_CMOS_CMOSIMAGE_ENABLED, 1);
  return 0;
}

int clock_directive(const char* context, int count, char* params[]) {
  for (int i = 1; i < count; i++) {
    const char* p = params[i];
    const char* v;
    // A method or time the line names is the one the machine runs with: anything the
    // directive cannot take is refused, not left at the earlier setting.
    if ((v = value_after(p, "sync="))) {
      if (!select_choice(KV_PARAM_CLOCK_CMOS_CLOCK_SYNC, v))
        return config_refuse(context, "clock", "sync: '%s' is none of the methods %s", v,
                             config_choices_text(choice_at(KV_PARAM_CLOCK_CMOS_CLOCK_SYNC)).c_str());
    } else if ((v = value_after(p, "rtc_sync="))) {
      int flag = 0;
      if (!config_read_flag(v, &flag))
        return config_refuse(context, "clock", "%s", config_flag_fault("rtc_sync", v).c_str());
      set_number(KV_PARAM_CLOCK_CMOS_RTC_SYNC, flag);
    } else if (!strcmp(p, "time0=local")) {
      // The two words are tested before the general "time0=" below, which takes numbers and would
      // refuse them. They share the parameter with plain seconds, so "time0=1" stores the same
      // value as "time0=local".
      set_number(KV_PARAM_CLOCK_CMOS_TIME0, 1);
    } else if (!strcmp(p, "time0=utc")) {
      set_number(KV_PARAM_CLOCK_CMOS_TIME0, 2);
    } else if ((v = value_after(p, "time0="))) {
      // Seconds since 1970 do not fit an int after 2038; read them unsigned.
      if (!set_user_unsigned(context, "clock", KV_PARAM_CLOCK_CMOS_TIME0, v)) return -1;
    } else {
      return config_refuse(context, "clock",
                           "unknown parameter '%s'; the parameters are sync, time0, rtc_sync", p);
    }
  }
  return 0;
}

// "port_e9_hack" and "print_timestamps": one "enabled=" digit each.
int port_e9_hack_directive(const char* context, int count, char* params[]) {
  if (count != 2) {
    CFG_PANIC("%s: port_e9_hack directive: wrong # args.", context);
    return -1;
  }
  if (!value_after(params[1], "enabled=") ||
      set_bool_from_digit(params[1], 8, KV_PARAM_MISC_PORT_E9_HACK) < 0) {
    CFG_PANIC("%s: port_e9_hack directive malformed.", context);
    return -1;
  }
  return 0;
}

int print_timestamps_directive(const char* context, int count, char* params[]) {
  if (count != 2) {
    CFG_PANIC("%s: print_timestamps directive: wrong # args.", context);
    return -1;
  }
  const char* v = value_after(params[1], "enabled=");
  int flag = 0;
  if (!config_read_flag(v, &flag)) {
    CFG_PANIC("%s: print_timestamps directive malformed.", context);
    return -1;
  }
  // The flag goes into the debugger's shared state and not into the parameter tree, so it cannot
  // be read back as a parameter.
  kv_dbg.print_timestamps = u32(flag);
  return 0;
}

// "log", "logprefix" and "debugger_log": one text each.
int log_text_directive(const char* context, int count, char* params[]) {
  // Starts with the path for "log"; the two tests below replace it for the other keywords that
  // share this handler.
  const char* path = KV_PARAM_LOG_FILENAME;
  if (!strcmp(params[0], "logprefix")) path = KV_PARAM_LOG_PREFIX;
  if (!strcmp(params[0], "debugger_log")) path = KV_PARAM_LOG_DEBUGGER_FILENAME;
  if (count != 2) {
    CFG_PANIC("%s: %s directive has wrong # args.", context, params[0]);
    return -1;
  }
  set_text(path, params[1]);
  return 0;
}

int plugin_ctrl_directive(const char* context, int count, char* params[]) {
  for (int i = 1; i < count; i++) {
    const char* eq = strchr(params[i], '=');
    // The value has to begin with a digit, or the line is malformed. config_read_flag then narrows
    // it to 0 or 1: "voodoo=2" passes here and is refused below with the name of the plugin.
    if (!eq || eq[1] < '0' || eq[1] > '9') {
      CFG_PANIC("%s: plugin_ctrl directive malformed", context);
      return -1;
    }
    std::string name(params[i], size_t(eq - params[i]));
    int load = 0;
    if (!config_read_flag(eq + 1, &load))
      return config_refuse(context, "plugin_ctrl", "%s", config_flag_fault(name.c_str(), eq + 1).c_str());
    // Acts at once, so plugins named before a refused option on the same line stay loaded or
    // unloaded.
    kv_siminterface->control_optional_plugin(name.c_str(), load);
  }
  return 0;
}

// --- debugger ------------------------------------------------------------------------

int magic_break_directive(const char* context, int count, char* params[]) {
#if KV_DEBUGGER
  if (count != 2) {
    CFG_PANIC("%s: magic_break directive: wrong # args.", context);
    return -1;
  }
  const char* v = value_after(params[1], "enabled=");
  int flag = 0;
  if (!config_read_flag(v, &flag)) {
    CFG_PANIC("%s: magic_break directive malformed.", context);
    return -1;
  }
  kv_dbg.magic_break_enabled = u32(flag);
  KV_LOG_INFO(kv_general_log, flag ? "Stopping on magic break points" : "Ignoring magic break points");
#else
  (void)count;
  (void)params;
  // Without the debugger the line is reported but counts as taken, so the same configuration still
  // starts in such a build.
  CFG_ERROR("%s: Kelvo is not compiled with internal debugger support", context);
#endif
  return 0;
}

int debug_symbols_directive(const char* context, int count, char* params[]) {
#if KV_DEBUGGER
  const char* file = nullptr;
  u64 offset = 0;
  for (int i = 1; i < count; i++) {
    const char* v;
    if ((v = value_after(params[i], "file="))) {
      file = v;
    } else if ((v = value_after(params[i], "offset="))) {
      char* end = nullptr;
      // Base 0 lets the text choose the notation: "0x10" is 16, "16" is 16 and "010" is octal,
      // which is 8. This is wider than config_read_unsigned, and the result has 64 bits.
      offset = strtoull(v, &end, 0);
      // `end` stops at the first character that is no part of the number, so trailing text is
      // refused. The empty text needs a test of its own, since `end` then points at the terminator
      // as well.
      if (!v[0] || *end) {
        CFG_PANIC("%s: debug_symbols: invalid parameter %s", context, params[i]);
        return -1;
      }
    } else {
      CFG_PANIC("%s: debug_symbols: invalid parameter %s", context, params[i]);
      return -1;
    }
  }
  if (!file) {
    CFG_PANIC("%s: debug_symbols: missing file name", context);
    return -1;
  }
  // Loading waits until the loop is done, because offset= may follow file= on the line.
  if (kv_dbg_load_symbol_file(file, 1, offset) < 0) {
    CFG_PANIC("%s: debug_symbols: failed to load symbols from '%s'", context, file);
    return -1;
  }
#else
  (void)context;
  (void)count;
  (void)params;
#endif
  return 0;
}

int gdbstub_directive(const char* context, int, char*[]) {
  CFG_PANIC("%s: Kelvo is not compiled with gdbstub support", context);
  return -1;
}

// What a handler can rely on: params[0] is the keyword, and the options run from 1 to count - 1.
// It answers 0 when the line is taken and a negative number when it is refused.
typedef int (*directive_fn)(const char* context, int count, char* params[]);

// Keywords are matched exactly, capitals included. A handler that serves several keywords tells
// them apart by params[0]. The ATA and optional image keywords are not listed, because they carry
// a number in their names; find_builtin picks them out before it searches here.
const struct {
  const char* keyword;
  directive_fn handler;
} directives[] = {
    {"floppya", floppy_directive},
    {"floppyb", floppy_directive},
    {"boot", boot_directive},
    {"floppy_bootsig_check", floppy_bootsig_directive},
    {"log", log_text_directive},
    {"logprefix", log_text_directive},
    {"debugger_log", log_text_directive},
    {"panic", parse_log_directive},
    {"error", parse_log_directive},
    {"info", parse_log_directive},
    {"debug", parse_log_directive},
    {"cpu", cpu_directive},
    {"cpuid", cpuid_directive},
    {"megs", megs_directive},
    {"memory", memory_directive},
    {"romimage", romimage_directive},
    {"vgaromimage", vgaromimage_directive},
    {"vga", vga_directive},
    {"keyboard", keyboard_directive},
    {"keyboard_serial_delay", keyboard_delay_directive},
    {"keyboard_paste_delay", keyboard_delay_directive},
    {"text_snapshot_check", text_snapshot_check_directive},
    {"mouse", mouse_directive},
    {"private_colormap", private_colormap_directive},
    {"fullscreen", ignored_directive},
    {"screenmode", ignored_directive},
    {"pci", pci_directive},
    {"cmosimage", cmosimage_directive},
    {"clock", clock_directive},
    {"gdbstub", gdbstub_directive},
    {"magic_break", magic_break_directive},
    {"debug_symbols", debug_symbols_directive},
    {"print_timestamps", print_timestamps_directive},
    {"port_e9_hack", port_e9_hack_directive},
    {"load32bitOSImage", load32bit_directive},
    {"keyboard_type", keyboard_type_directive},
    {"keyboard_mapping", keyboard_mapping_directive},
    {"keyboardmapping", keyboard_mapping_directive},
    {"user_shortcut", user_shortcut_directive},
    {"config_interface", config_interface_directive},
    {"display_library", display_library_directive},
    {"plugin_ctrl", plugin_ctrl_directive},
};

// The parameter list of a drive keyword ("floppya", "ata1-slave"), or null.
kv_list_c* drive_list_of(const char* keyword) {
  if (!strcmp(keyword, "floppya")) return list_at(KV_PARAM_FLOPPY_0);
  if (!strcmp(keyword, "floppyb")) return list_at(KV_PARAM_FLOPPY_1);
  // The comparison with "ata" comes first, so the fourth character is read when the text is known
  // to reach that far.
  if (strncmp(keyword, "ata", 3) != 0 || keyword[3] < '0' || keyword[3] > '3') return nullptr;
  if (strcmp(keyword + 4, "-master") != 0 && strcmp(keyword + 4, "-slave") != 0) return nullptr;
  char path[32];
  // Skips four characters and the dash: "ata1-slave" becomes "ata.1.slave", the same path that
  // ata_device_directive builds.
  snprintf(path, sizeof(path), "ata.%c.%s", keyword[3], keyword + 5);
  return list_at(path);
}

// Keywords that each describe one device: a second line for it would merge into the
// first without a word.
bool device_keyword(const char* keyword) {
  if (drive_list_of(keyword)) return true;
  // The channel itself, "ata0" to "ata3", is a device of its own beside its two drives.
  if (!strncmp(keyword, "ata", 3) && strlen(keyword) == 4 && keyword[3] >= '0' && keyword[3] <= '3')
    return true;
  if (!strcmp(keyword, "romimage") || !strcmp(keyword, "vgaromimage")) return true;
  if (!strncmp(keyword, "optromimage", 11) || !strncmp(keyword, "optramimage", 11)) return true;
  // The ports' keywords name a port each; the cards' keywords are their devices' names.
  if ((!strncmp(keyword, "com", 3) || !strncmp(keyword, "parport", 7)) &&
      kv_siminterface->addon_option_known(keyword))
    return true;
  // device_known is a hook that may be unset, so it is tested before the call. Without it the
  // keyword counts as no device.
  return kv_machine_links.device_known && kv_machine_links.device_known(keyword);
}

directive_fn find_builtin(const char* keyword) {
  size_t length = strlen(keyword);
  // "ata0" .. "ata3" and their drives; "ata" alone is no ATA keyword.
  if (!strncmp(keyword, "ata", 3) && length == 4) return ata_channel_directive;
  // Every longer keyword that begins with "ata" ends up here, and the handler refuses those that
  // name no drive, such as "ata9-master". Such a keyword therefore reaches neither the table nor
  // the add-on devices.
  if (!strncmp(keyword, "ata", 3) && length >= 5) return ata_device_directive;
  if (!strncmp(keyword, "optromimage", 11) || !strncmp(keyword, "optramimage", 11))
    return optional_image_directive;
  for (const auto& d : directives)
    if (!strcmp(keyword, d.keyword)) return d.handler;
  return nullptr;
}

}  // namespace

int dispatch_directive(const char* context, int count, char* params[]) {
  const char* keyword = params[0];
  // Noted before the handler runs, so that config_line_of can name this line even when the handler
  // refuses it.
  config_note_line(context, keyword);
  if (device_keyword(keyword)) {
    std::string replaced;
    // Answers the place of an earlier line when this one may not replace it. That has to be
    // settled before the handler runs, which would write into the same parameters.
    std::string earlier = config_note_device_line(context, keyword, &replaced);
    if (!earlier.empty())
      return config_refuse(context, keyword, "this device is described at %s already; one line a device",
                           earlier.c_str());
    // A drive described anew takes the place of the earlier drive whole: what the earlier
    // line said of another medium must not stay with the new one.
    if (!replaced.empty()) {
      KV_LOG_INFO(kv_general_log, "%s: %s replaces the line at %s", context, keyword, replaced.c_str());
      // drive_list_of answers null for a device that is no floppy or ATA drive, so the reset is
      // limited to drives. The parameters of other devices keep what the earlier line set unless
      // the new line sets it again.
      if (kv_list_c* drive = drive_list_of(keyword)) drive->reset();
    }
  }
  // The framework's own keywords come first, so an add-on cannot take one of them over.
  if (directive_fn handler = find_builtin(keyword)) return handler(context, count, params);
  // The question is asked again further down, after the optional device has been brought in,
  // because a keyword may become known by loading its plugin.
  if (kv_siminterface->addon_option_known(keyword))
    return kv_siminterface->dispatch_addon_option(context, count, params);
  // A keyword that names an optional device brings that device in. One that names none
  // is an unknown keyword, reported once, with its line, below.
  if (kv_machine_links.device_known && kv_machine_links.device_known(keyword) &&
      kv_siminterface->control_optional_plugin(keyword, 1) && kv_siminterface->addon_option_known(keyword))
    return kv_siminterface->dispatch_addon_option(context, count, params);
  CFG_PANIC("%s: directive '%s' not understood", context, keyword);
  return -1;
}

// Works like config_apply_line_option but reports a fault as an ERROR, not a PANIC, and leaves it
// to the caller what the -1 means for the line.
int apply_list_option(const char* context, const char* text, kv_list_c* list) {
  if (!list) {
    CFG_ERROR("%s: parameter list == NULL!", context);
    return -1;
  }
  bool hidden = false;
  std::string fault = config_apply_option(text, list, &hidden);
  // A hidden parameter is tested before the fault, so it is reported as skipped and answers 0.
  if (hidden) {
    config_report_hidden(context, text);
    return 0;
  }
  if (!fault.empty()) {
    CFG_ERROR("%s: %s", context, fault.c_str());
    return -1;
  }
  return 0;
}

int parse_log_directive(const char* context, int count, char* params[]) {
  const char* keyword = params[0];
  // "debug" is the default, and the three tests below cover the other keywords that the table
  // sends here.
  int level = LOG_LEVEL_DEBUG;
  if (!strcmp(keyword, "panic")) level = LOG_LEVEL_PANIC;
  if (!strcmp(keyword, "error")) level = LOG_LEVEL_ERROR;
  if (!strcmp(keyword, "info")) level = LOG_LEVEL_INFO;
  for (int i = 1; i < count; i++) {
    const char* eq = strchr(params[i], '=');
    // Stays -1 both when the '=' is missing and when the word after it is unknown. Past the test
    // below, eq is therefore not null and may be used freely.
    int action = -1;
    if (eq) {
      const char* v = eq + 1;
      if (!strcmp(v, "fatal")) action = ACT_FATAL;
      if (!strcmp(v, "report")) action = ACT_REPORT;
      if (!strcmp(v, "ignore")) action = ACT_IGNORE;
      if (!strcmp(v, "ask")) action = ACT_ASK;
    }
    if (action < 0) {
      CFG_PANIC("%s: %s directive malformed.", context, keyword);
      return -1;
    }
    // Not every action fits every level, so the pair is checked before anything is stored.
    if (!log_action_allowed(level, action)) {
      CFG_PANIC("%s: event type '%s' does not support log action '%s'.", context, keyword, eq + 1);
      return -1;
    }
    std::string name(params[i], size_t(eq - params[i]));
    // "action=" sets the default for the whole level. Any other name is taken as a log module and
    // gets an entry of its own: in "info: action=ignore, cpu=report" the second option changes
    // "cpu" alone.
    if (name == "action") {
      kv_siminterface->change_default_action(level, action);
      continue;
    }
    std::string path = std::string("general.logfn.") + keyword;
    kv_list_c* entries = list_at(path.c_str());
    kv_parameter_c* entry = entries ? entries->child_named(name.c_str()) : nullptr;
    // An entry from an earlier line is overwritten, so for the same module the last line counts.
    if (entry && entry->get_type() == KVT_NUMBER) {
      static_cast<kv_number_param_c*>(entry)->set_value(action);
      continue;
    }
    // A module without an entry gets one, with this action as its first value. The pointer is not
    // kept because the new parameter hangs in the list given as its parent, where the next lookup
    // finds it.
    if (entries && !entry) new kv_number_param_c(entries, name.c_str(), "", "", -1, 0xFFFFFFFFLL, action);
    entry = entries ? entries->child_named(name.c_str()) : nullptr;
    // Catches a missing module list as well as an entry that did not end up in it.
    if (!entry || entry->get_parent() != entries) {
      CFG_PANIC("%s: %s: failed to add log module.", context, name.c_str());
      return -1;
    }
  }
  return 0;
}

int set_bool_from_digit(const char* text, int position, const char* path) {
  // The digit is the whole value: "0x1" or "10" is no flag.
  int flag = 0;
  // The length is tested first, so the position cannot lie past the end of the text. "enabled="
  // has 8 characters, and with position 8 there is no digit left, which answers -1; "enabled=1"
  // hands "1" to config_read_flag.
  if (int(strlen(text)) <= position || !config_read_flag(text + position, &flag)) return -1;
  set_number(path, flag);
  return 0;
}

// The answer tells the card more than success: 0x80 for "enabled=0", 4 when a MAC address was
// given, 0 for other options that were taken and -1 for a refusal. The list may be null, and the
// messages then print an empty name.
int apply_nic_options(const char* context, const char* text, kv_list_c* list) {
  const char* v;
  if ((v = value_after(text, "enabled="))) {
    int enabled = 0;
    if (!config_read_flag(v, &enabled))
      return config_refuse(context, list ? list->get_name() : "", "%s",
                           config_flag_fault("enabled", v).c_str());
    if (kv_number_param_c* p = kv_siminterface->get_param_num("enabled", list)) p->set_value(enabled);
    // Switching the card off has a code of its own, so the caller can tell it from an ordinary
    // option.
    return enabled == 0 ? 0x80 : 0;
  }
  if ((v = value_after(text, "mac="))) {
    unsigned b[6];
    // All six groups have to be read as hexadecimal numbers. With fewer, part of `b` would stay
    // unset, so the line is refused before the array is used.
    if (sscanf(v, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
      CFG_PANIC("%s: '%s' mac address malformed.", context, list ? list->get_name() : "");
      return -1;
    }
    char bytes[6];
    // The address is handed on as raw bytes and not as the text of the line: the group "1f"
    // becomes the single byte 0x1F.
    for (int i = 0; i < 6; i++) bytes[i] = char(b[i]);
    if (kv_string_param_c* mac = kv_siminterface->get_param_string("mac", list)) mac->set_text(bytes);
    return 4;
  }
  if ((v = value_after(text, "ethmod="))) {
    kv_enum_param_c* ethmod = kv_siminterface->get_param_enum("ethmod", list);
    if (!ethmod || !ethmod->select_by_name(v)) {
      CFG_PANIC("%s: ethernet module '%s' not available", context, v);
      return -1;
    }
    return 0;
  }
  // The card would run otherwise than its line says: the line is refused.
  return config_apply_line_option(context, list ? list->get_name() : "", text, list) < 0 ? -1 : 0;
}

int parse_usb_port_option(const char* context, int is_options, const char* text, int ports, kv_list_c* list) {
  const char* prefix = is_options ? "options" : "port";
  size_t position = strlen(prefix);
  const char* name = list ? list->get_name() : "";
  // Gives 0 when the text ends before the digit. The test below then stops at digit < '1' and does
  // not read the character after it.
  char digit = strlen(text) > position ? text[position] : 0;
  if (strncmp(text, prefix, position) != 0 || digit < '1' || digit > '9' || text[position + 1] != '=') {
    CFG_PANIC("%s: usb_%s: portX / optionsX parameter malformed.", context, name);
    return -1;
  }
  int port = digit - '0';
  // The digit allows 1 to 9, while the caller says how many ports its controller has.
  if (port > ports) {
    CFG_PANIC("%s: usb_%s: port number out of range.", context, name);
    return -1;
  }
  char path[32];
  // The path is relative to the controller's list. "port2=mouse" becomes "port2.device", and its
  // value starts two characters after the prefix, past the digit and the '='.
  snprintf(path, sizeof(path), "port%d.%s", port, is_options ? "options" : "device");
  if (kv_string_param_c* p = kv_siminterface->get_param_string(path, list)) p->set_text(text + position + 2);
  return 0;
}

// The display extensions this build's adapters have: the standard VGA's own ("vbe"),
// plain VGA ("none"), and the card that stands in for the VGA once it is built. The 3D
// card is no VGA: it sits beside one in a PCI slot of its own.
bool vga_extension_built(const char* name) {
  // An empty name counts as built, so an extension that was left blank is no error. Names are
  // compared exactly, capitals included.
  return !name[0] || !strcmp(name, "none") || !strcmp(name, "vbe") ||
         (!strcmp(name, "cirrus") && kv_feature_built(name));
}
