// The command line: options, help texts, start modes, and the configuration file.
#include "framework/cmdline.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/config_checks.h"
#include "framework/config_directives.h"
#include "framework/config_reader.h"
#include "framework/config_writer.h"
#include "framework/debug_hooks.h"
#include "framework/logio.h"
#include "framework/machine_links.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/param_tree.h"
#include "framework/plugin.h"
#include "framework/sim_services.h"
#include "framework/siminterface.h"
#include "host/host_file.h"
#include "kv_build_info.h"

const char* config_file_path = nullptr;
char config_folder[260] = "";
const char* command_line_log_file = nullptr;

namespace {

bool banner_shown = false;

// The banner, once. It waits until the configuration is known: a serial port may write
// the guest's console to standard output, which then carries nothing else.
void show_banner(FILE* stream) {
  if (banner_shown || !kv_machine_links.print_banner) return;
  banner_shown = true;
  kv_machine_links.print_banner(stream);
}

void show_banner_for_configuration() { show_banner(config_port_writing_to(1) ? stderr : stdout); }

// A network card's parameters live in the list of its name below "network".
kv_list_c* nic_params_for(int card, const char* name) {
  (void)card;
  kv_list_c* network = static_cast<kv_list_c*>(kv_siminterface->lookup_param("network", nullptr));
  if (!network || !name) return nullptr;
  kv_parameter_c* existing = network->child_named(name);
  kv_list_c* list = (existing && existing->get_type() == KVT_LIST) ? static_cast<kv_list_c*>(existing)
                                                                   : new kv_list_c(network, name, name);
  return make_nic_param_list(name, list);
}

// A USB host controller's list below "ports.usb", described by its name in capitals.
kv_list_c* usb_params_for(kv_list_c* parent, const char* name, int ports) {
  (void)parent;
  char description[32];
  size_t i = 0;
  for (; name && name[i] && i + 1 < sizeof(description); i++)
    description[i] = char(toupper(static_cast<unsigned char>(name[i])));
  description[i] = 0;
  return make_usb_param_list(description, name, ports);
}

void show_help(const char* word) {
  if (!word) {
    show_usage_text();
  } else if (!strcmp(word, "features")) {
    fprintf(stderr, "Supported features:\n\n");
    for (unsigned i = 0; i < kv_machine_links.feature_count; i++)
      if (kv_machine_links.features[i].built) fprintf(stderr, "%s\n", kv_machine_links.features[i].name);
    fprintf(stderr, "\n");
  } else if (!strcmp(word, "cpu")) {
    fprintf(stderr, "Supported CPU models:\n\n");
    kv_enum_param_c* model = kv_siminterface->get_param_enum(KV_PARAM_CPU_MODEL, nullptr);
    for (int i = 0; model && i < model->choice_count(); i++) fprintf(stderr, "%s\n", model->choice_text(i));
    fprintf(stderr, "\n");
  } else {
    fprintf(stderr, "--help: unknown topic '%s'; the topics are 'features' and 'cpu'\n", word);
  }
}

void set_start_mode(int mode) {
  if (kv_number_param_c* p = kv_siminterface->get_param_num(KV_PARAM_GENERAL_START_MODE, nullptr))
    p->set_value(mode);
}

s64 start_mode() { return kv_param_num(KV_PARAM_GENERAL_START_MODE, KV_START_RUN); }

// "-benchmark n": a decimal count. A text that is no number is refused (taken as 0 it
// would switch the benchmark off and run without end), and so is a number the parameter
// cannot hold rather than wrapped into some other count.
void set_benchmark_ticks(const char* text) {
  kv_number_param_c* ticks = kv_siminterface->get_param_num(KV_PARAM_GENERAL_BENCHMARK, nullptr);
  errno = 0;
  char* end = nullptr;
  long long n = strtoll(text, &end, 10);
  if (end == text || *end) {
    kv_general_log->log_panic("-benchmark number '%s' is not a decimal number", text);
    return;
  }
  if (errno == ERANGE || n < ticks->get_min() || n > ticks->get_max()) {
    kv_general_log->log_panic("-benchmark number '%s' is out of range %" FMT_S64 " to %" FMT_S64, text,
                              ticks->get_min(), ticks->get_max());
    return;
  }
  ticks->set_value(n);
}

// A command line that cannot be what was meant: one line on standard error, status 1.
// Nothing is built yet, so the run ends through the interface's quit.
void refuse_command_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void refuse_command_line(const char* fmt, ...) {
  char what[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(what, sizeof(what), fmt, ap);
  va_end(ap);
  fprintf(stderr, "%s: %s\n", KV_DEBUGGER ? "kelvodbg" : "kelvo", what);
  fflush(stderr);
  kv_siminterface->quit_sim(1);
  exit(1);  // only when quit_sim returned
}

// The options of other PC emulators that people type first, with the configuration
// lines that do the same here. "%s" stands for the option's value.
struct foreign_option_t {
  const char* option;
  bool takes_value;
  const char* lines;
};
const foreign_option_t foreign_options[] = {
    {"-m", true, "'megs: %s'"},
    {"-cdrom", true, "'ata0-slave: type=cdrom, path=%s, status=inserted' 'boot: cdrom'"},
    {"-hda", true, "'ata0-master: type=disk, path=%s, mode=flat' 'boot: disk'"},
    {"-hdb", true, "'ata0-slave: type=disk, path=%s, mode=flat'"},
    {"-hdc", true, "'ata1-master: type=disk, path=%s, mode=flat'"},
    {"-hdd", true, "'ata1-slave: type=disk, path=%s, mode=flat'"},
    {"-fda", true, "'floppya: image=%s, status=inserted' 'boot: floppy'"},
    {"-fdb", true, "'floppyb: image=%s, status=inserted'"},
    {"-boot", true, "'boot: %s'"},
    {"-smp", true, "'cpu: count=%s'"},
    {"-nographic", false, "'display_library: nogui' 'com1: enabled=1, mode=file, dev=/dev/stdout'"},
    {"-display", true, "'display_library: win32', 'rfb' or 'nogui'"},
    {"-serial", true, "'com1: enabled=1, mode=file, dev=/dev/stdout' (or mode=socket-server, dev=localhost:4555)"},
};

// "-boot d": the drive letters name the devices of a "boot:" line.
void boot_devices(const char* letters, char* out, size_t size) {
  out[0] = 0;
  for (const char* p = letters; *p; p++) {
    const char* name = *p == 'a' ? "floppy" : *p == 'c' ? "disk" : *p == 'd' ? "cdrom" : *p == 'n' ? "network" : nullptr;
    if (!name) {
      out[0] = 0;
      break;
    }
    const size_t used = strlen(out);
    snprintf(out + used, size - used, "%s%s", used ? ", " : "", name);
  }
  if (!out[0]) snprintf(out, size, "cdrom, disk");
}

// An option not known here: refused, with the lines to use for another emulator's. The
// texts are kept in arrays, not string objects: the refusal leaves by the quit point,
// past every destructor here.
void refuse_unknown_option(const char* option, const char* value) {
  for (const foreign_option_t& f : foreign_options) {
    if (strcmp(option, f.option) != 0 && !(option[0] == '-' && option[1] == '-' && !strcmp(option + 1, f.option)))
      continue;
    char shown[256];
    snprintf(shown, sizeof(shown), "%s", f.takes_value && value ? value : "...");
    if (!strcmp(f.option, "-boot") && value) boot_devices(value, shown, sizeof(shown));
    char lines[600];
    snprintf(lines, sizeof(lines), f.lines, shown);
    const bool several = strstr(lines, "' '") != nullptr;
    refuse_command_line("the option '%s' is not known here; the configuration line%s %s %s that", option,
                        several ? "s" : "", lines, several ? "do" : "does");
  }
  if (!KV_DEBUGGER && (!strcmp(option, "-rc") || !strcmp(option, "-dbglog")))
    refuse_command_line("the option '%s' belongs to kelvodbg, the build with the debugger", option);
  if (!strcmp(option, "-enable-kvm") || !strcmp(option, "-accel"))
    refuse_command_line("the option '%s' is not known here: there is no hardware acceleration, every instruction is emulated", option);
  refuse_command_line("the option '%s' is not known (--help lists the options)", option);
}

// A configuration line is "keyword: settings"; a single word such as an image's name is
// not one. It is refused with the lines that would use it.
void refuse_word_arguments(int first, int argc, char** argv) {
  for (int i = first; i < argc; i++) {
    const char* word = argv[i];
    while (isspace(static_cast<unsigned char>(*word))) word++;
    if (!*word || *word == '#' || strchr(word, ':') || strpbrk(word, " \t")) continue;
    size_t n = strlen(word);
    u64 size = 0;
    const bool is_file = host_path_probe(word, &size) == HOST_PATH_FILE;
    const char* lines;
    if (n > 4 && !strcasecmp(word + n - 4, ".iso"))
      lines = "'ata0-slave: type=cdrom, path=%s, status=inserted' 'boot: cdrom'";
    else if (is_file && size <= 2949120)
      lines = "'floppya: image=%s, status=inserted' 'boot: floppy'";
    else
      lines = "'ata0-master: type=disk, path=%s, mode=flat' 'boot: disk'";
    char use[600];
    snprintf(use, sizeof(use), lines, word);
    refuse_command_line("'%s' is not a configuration line (keyword: settings); an image is given with the lines %s", word, use);
  }
}

}  // namespace

void install_config_services() {
  kv_services.reset_param_tree = reset_param_tree;
  kv_services.find_config_file = find_config_file;
  kv_services.read_config_file = read_config_file;
  kv_services.write_config_file = write_config_file;
  kv_services.make_nic_param_list = nic_params_for;
  kv_services.make_usb_param_list = usb_params_for;
  kv_services.apply_list_option = apply_list_option;
  kv_services.apply_nic_options = apply_nic_options;
  kv_services.parse_usb_port_option = parse_usb_port_option;
  kv_services.write_param_list = kv_write_param_list;
  kv_services.print_usb_port_options = print_usb_port_options;
}

// The folder part of a configuration path: up to and including its last separator
// after the first character; only the first character when there is none.
void apply_command_line_log_file() {
  if (!command_line_log_file) return;
  if (kv_string_param_c* p = kv_siminterface->get_param_string(KV_PARAM_LOG_FILENAME, nullptr))
    p->set_text(command_line_log_file);
}

void remember_config_folder(const char* path) {
  snprintf(config_folder, sizeof(config_folder), "%s", path);
  char* cut = nullptr;
  for (char* p = config_folder + 1; *p; p++)
    if (*p == '\\' || *p == '/') cut = p;
  if (cut)
    cut[1] = 0;
  else if (config_folder[0])
    config_folder[1] = 0;
}

void show_usage_text() {
  fprintf(stderr,
          "Usage: kelvo [flags] [kelvorc options]\n"
          "\n"
          "  -n               no configuration file\n"
          "  -f configfile    specify configuration file\n"
          "  -q               quick start (skip configuration interface)\n"
          "  -benchmark n     run kelvo in benchmark mode for millions of emulated ticks\n"
          "  -r path          restore the Kelvo state from path\n"
          "  -log filename    specify Kelvo log file name\n");
#if KV_DEBUGGER
  fprintf(stderr,
          "  -rc filename     execute debugger commands stored in file\n"
          "  -dbglog filename specify Kelvo internal debugger log file name\n");
#endif
  fprintf(stderr,
          "  -noconsole       disable console window\n"
          "  --help           display this help and exit\n"
          "  --version        display the version and the build and exit\n"
          "  --help features  display available features / devices and exit\n"
          "  --help cpu       display supported CPU models and exit\n"
          "\n"
          "For information on Kelvo configuration file arguments, see the\n"
          "kelvorc section in the user documentation.\n"
          "That is the KELVORC section of the manual page (man kelvo); configuration.md\n"
          "lists every keyword and parameter with its default (docs/ in the source\n"
          "tree, share/doc/kelvo once installed).\n");
}

// "--version": one line for scripts and bug reports, before anything else is started.
static void show_version_line() {
  printf("%s %s (git revision %s, %s, %s)\n", KV_DEBUGGER ? "kelvodbg" : "kelvo", KV_VERSION_TEXT,
         KV_GIT_REVISION, KV_DEBUGGER ? "full build with the debugger" : "plain build", KV_BUILD_TYPE);
}

// Why a log file cannot be opened, for its refusal. Static text, not a string object:
// the refusal leaves by the quit point, past every destructor of its caller.
static const char* log_file_fault(const char* path) {
  const int why = errno;
  switch (host_path_probe(path)) {
    case HOST_PATH_FOLDER: return "it is a folder; the log is a file";
    case HOST_PATH_OTHER: return "it is not a regular file (a FIFO or a socket)";
    default: return why == EINVAL ? "it is not a regular file" : strerror(why);
  }
}

// The log goes where the configuration read says; a file that cannot be the log is a
// refusal of the line that named it. The log on standard error keeps its lines until
// the machine runs: a start refused on a terminal then shows its one line.
static void open_configured_log() {
  const char* path = kv_param_string(KV_PARAM_LOG_FILENAME, "-");
  if (!strcmp(path, "-") || kv_log_sink()->open_log_path(path)) return;
  const char* fault = log_file_fault(path);
  const char* place = config_line_of("log");
  if (command_line_log_file) refuse_command_line("-log %s: %s", path, fault);
  kv_general_log->log_panic("%s%slog: '%s': %s", place ? place : "", place ? ": " : "", path, fault);
}

int load_command_line(int argc, char** argv) {
  // The -log of an earlier command line does not outlive it (its text may be gone).
  command_line_log_file = nullptr;
  for (int i = 1; i < argc && argv[i][0] == '-'; i++)
    if (!strcmp(argv[i], "--version")) {
      show_version_line();
      fflush(stdout);
      // Nothing runs yet (no log, no parameter tree, no device) that would need closing.
      exit(0);
    }
  install_config_services();
  // What the start logs goes where the configuration puts the log, once it is read.
  kv_log_sink()->hold_until_opened();
  if (!kv_general_log) kv_general_log = new logfunctions(kv_log_sink());
  if (kv_machine_links.reset_debug_state) kv_machine_links.reset_debug_state();
  build_param_tree();
  banner_shown = false;
  set_start_mode(KV_START_RUN);

  bool read_config = true;
  int arg = 1;
  // Options taking a parameter: the parameter, or null (after the PANIC naming the
  // option) when the option is the last argument.
  auto parameter = [&](const char* option, const char* what) -> const char* {
    if (arg + 1 >= argc) {
      kv_general_log->log_panic("%s must be followed by a %s", option, what);
      return nullptr;
    }
    return argv[++arg];
  };
  for (; arg < argc && argv[arg][0] == '-'; arg++) {
    const char* a = argv[arg];
    const char* v;
    if (!strcmp(a, "--help") || !strcmp(a, "-h") || !strcmp(a, "-help") || !strcmp(a, "/?")) {
      show_banner(stdout);
      show_help(arg + 1 < argc ? argv[arg + 1] : nullptr);
      kv_siminterface->quit_sim(0);
      return 0;  // only when quit_sim returned
    } else if (!strcmp(a, "-n")) {
      read_config = false;
    } else if (!strcmp(a, "-q")) {
      set_start_mode(KV_START_QUICK);
    } else if (!strcmp(a, "-log")) {
      if (!(v = parameter(a, "filename"))) break;
      // The file's "log:" line (a saved configuration always has one) must not take
      // the place of what this run was told: it is set again after the file is read.
      command_line_log_file = v;
      kv_siminterface->get_param_string(KV_PARAM_LOG_FILENAME, nullptr)->set_text(v);
      // Open at once: what the rest of the start logs belongs in it, not on the terminal.
      if (!kv_log_sink()->open_log_path(v))
        refuse_command_line("-log %s: %s", v, log_file_fault(v));
#if KV_DEBUGGER
    } else if (!strcmp(a, "-dbglog")) {
      if (!(v = parameter(a, "filename"))) break;
      kv_siminterface->get_param_string(KV_PARAM_LOG_DEBUGGER_FILENAME, nullptr)->set_text(v);
#endif
    } else if (!strcmp(a, "-f")) {
      if (!(v = parameter(a, "filename"))) break;
      config_file_path = v;
    } else if (!strcmp(a, "-qf")) {
      set_start_mode(KV_START_QUICK);
      if (!(v = parameter(a, "filename"))) break;
      config_file_path = v;
    } else if (!strcmp(a, "-benchmark")) {
      set_start_mode(KV_START_QUICK);
      if (!(v = parameter(a, "number"))) break;
      set_benchmark_ticks(v);
    } else if (!strcmp(a, "-r")) {
      if (!(v = parameter(a, "path"))) break;
      set_start_mode(KV_START_QUICK);
      kv_siminterface->get_param_bool(KV_PARAM_GENERAL_RESTORE, nullptr)->set_value(1);
      kv_siminterface->get_param_string(KV_PARAM_GENERAL_RESTORE_PATH, nullptr)->set_text(v);
    } else if (!strcmp(a, "-noconsole")) {
      // acted on before the command line was read
#if KV_DEBUGGER
    } else if (!strcmp(a, "-rc")) {
      if (!(v = parameter(a, "filename"))) break;
      kv_dbg_push_command_file(v);
#endif
    } else {
      refuse_unknown_option(a, arg + 1 < argc ? argv[arg + 1] : nullptr);
    }
  }
  // An option whose parameter is missing ends the options; what follows (nothing) is
  // no configuration line.
  int first_line = arg;
  while (first_line < argc && argv[first_line][0] == '-') first_line++;

  kv_siminterface->control_optional_plugin("*", 1);
  kv_siminterface->create_state_root();

  bool restore = kv_param_bool(KV_PARAM_GENERAL_RESTORE, false);
  if (!restore) {
    bool config_read = false;
    if (read_config) {
      char* found = nullptr;
      const char* path = config_file_path;
      if (path) {
        remember_config_folder(path);
      } else {
        config_folder[0] = 0;
        path = found = find_config_file();
        // The found name stays known for the rest of the run.
        if (found) config_file_path = found;
      }
      if (path) config_read = read_config_file(path) == 0;
    }
    if (!config_read) {
      if (start_mode() == KV_START_QUICK) {
        if (kv_siminterface->text_console_usable())
          KV_LOG_ERROR(kv_general_log, "Switching off quick start, because no configuration file was found.");
        else
          kv_general_log->log_panic("Unable to start Kelvo without a kelvorc.txt and without a text console");
      }
      set_start_mode(KV_START_LOAD);
    }
  }

  if (restore) {
    show_banner(stdout);
    if (first_line < argc)
      KV_LOG_ERROR(kv_general_log, "WARNING: kelvorc options are ignored in restore mode!");
    return 0;
  }
  refuse_word_arguments(first_line, argc, argv);
  if (first_line < argc && parse_command_line_options(first_line, argc, argv) < 0) {
    kv_general_log->log_panic("There were errors while parsing the command line");
    return -1;
  }
  apply_command_line_log_file();
  open_configured_log();
  show_banner_for_configuration();
  return 0;
}
