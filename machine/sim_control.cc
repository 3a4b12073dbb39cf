// Hardware start-up, the simulation loop and shutdown.
#include "machine/sim_control.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include "cpu/apic.h"
#include "cpu/cpu.h"
#include "cpu/cpuid_model.h"
#include "devices/bus/device_registry.h"
#include "framework/cmdline.h"
#include "framework/config_checks.h"
#include "framework/config_reader.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"
#include "host/host_signal.h"
#include "kv_build_info.h"
#include "machine/machine_cpus.h"
#include "machine/main_driver.h"
#include "machine/os_loader.h"
#include "memory/guest_memory.h"

#if KV_DEBUGGER
#include "framework/debug_hooks.h"
#endif

// The most CPUs the board can hold whatever the APIC model says; a product beyond it
// cannot be continued from.
static constexpr unsigned KV_MAX_BOARD_CPUS = 255;
unsigned kv_board_cpu_count = 0;

namespace {

// The signals the simulation acts on while the hardware runs.
const int kRunSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Where the log goes when its own stream carries a serial port's output.
const char kDefaultLogFile[] = "kelvo.log";

bool path_unset(const char* value) { return !value || !*value || !strcmp(value, "none"); }

void set_flag(const char* path, bool value) {
  if (kv_bool_param_c* p = kv_siminterface->get_param_bool(path, nullptr)) p->set_value(value);
}

const char* yes_no(bool v) { return v ? "yes" : "no"; }

void report_configuration() {
  logfunctions* log = kv_general_log;
  KV_LOG_INFO(log, "Kelvo x86 Emulator %s", KV_VERSION_TEXT);
  KV_LOG_INFO(log, "  %s", KV_BUILD_TEXT);
  KV_LOG_INFO(log, "Compiled on %s at %s", __DATE__, __TIME__);
  KV_LOG_INFO(log, "System configuration");
  KV_LOG_INFO(log, "  processors: %d (cores=%u, HT threads=%u)", int(kv_board_cpu_count),
              unsigned(kv_param_num(KV_PARAM_CPU_N_CORES, 0)),
              unsigned(kv_param_num(KV_PARAM_CPU_N_THREADS, 0)));
  KV_LOG_INFO(log, "  A20 line support: %s", "yes");
  if (!path_unset(kv_param_string(KV_PARAM_CPU_MSRS, "")))
    KV_LOG_INFO(log, "  load configurable MSRs from file \"%s\"", kv_param_string(KV_PARAM_CPU_MSRS, ""));
  KV_LOG_INFO(log, "IPS is set to %d", int(kv_param_num(KV_PARAM_CPU_IPS, 0)));
  KV_LOG_INFO(log, "CPU configuration");
  KV_LOG_INFO(log, "  level: %d", 6);
  KV_LOG_INFO(log, "  SMP support: yes, quantum=%d", int(kv_param_num(KV_PARAM_CPU_QUANTUM, 0)));
  if (kv_param_enum(KV_PARAM_CPU_MODEL, 0) > 0) {
    KV_LOG_INFO(log, "  Using pre-defined CPU configuration: %s", kv_param_choice(KV_PARAM_CPU_MODEL, ""));
  } else {
    KV_LOG_INFO(log, "  APIC support: %s", kv_param_choice(KV_PARAM_CPUID_APIC, ""));
    KV_LOG_INFO(log, "  FPU support: %s", "yes");
    KV_LOG_INFO(log, "  MMX support: %s", yes_no(kv_param_bool(KV_PARAM_CPUID_MMX, false)));
    KV_LOG_INFO(log, "  3dnow! support: %s", "no");
    KV_LOG_INFO(log, "  SEP support: %s", yes_no(kv_param_bool(KV_PARAM_CPUID_SEP, false)));
    KV_LOG_INFO(log, "  SSE support: %s%s", kv_param_choice(KV_PARAM_CPUID_SSE, ""),
                kv_param_bool(KV_PARAM_CPUID_SSE4A, false) ? "+sse4a" : "");
    KV_LOG_INFO(log, "  XSAVE support: %s %s", kv_param_bool(KV_PARAM_CPUID_XSAVE, false) ? "xsave" : "no",
                kv_param_bool(KV_PARAM_CPUID_XSAVEOPT, false) ? "xsaveopt" : "");
    KV_LOG_INFO(log, "  AES support: %s", yes_no(kv_param_bool(KV_PARAM_CPUID_AES, false)));
    KV_LOG_INFO(log, "  MOVBE support: %s", yes_no(kv_param_bool(KV_PARAM_CPUID_MOVBE, false)));
    KV_LOG_INFO(log, "  ADX support: %s", yes_no(kv_param_bool(KV_PARAM_CPUID_ADX, false)));
    if (kv_build::x86_64) {
      KV_LOG_INFO(log, "  x86-64 support: %s", yes_no(kv_param_bool(KV_PARAM_CPUID_X86_64, false)));
      KV_LOG_INFO(log, "  1G paging support: %s", yes_no(kv_param_bool(KV_PARAM_CPUID_1G_PAGES, false)));
    } else {
      KV_LOG_INFO(log, "  x86-64 support: no");
    }
    KV_LOG_INFO(log, "  MWAIT support: %s", yes_no(kv_param_bool(KV_PARAM_CPUID_MWAIT, false)));
    if (kv_build::x86_64) {
      int avx = int(kv_param_num(KV_PARAM_CPUID_AVX, 0));
      if (avx)
        KV_LOG_INFO(log, "  AVX support: %d%s", avx,
                    kv_param_bool(KV_PARAM_CPUID_AVX_FMA, false) ? " (with FMA)" : "");
      else
        KV_LOG_INFO(log, "  AVX support: no");
      int vmx = kv_vmx_unit_built ? int(kv_param_num(KV_PARAM_CPUID_VMX, 0)) : 0;
      if (vmx)
        KV_LOG_INFO(log, "  VMX support: %d", vmx);
      else
        KV_LOG_INFO(log, "  VMX support: no");
    }
  }
  KV_LOG_INFO(log, "Optimization configuration");
  KV_LOG_INFO(log, "  RepeatSpeedups support: %s", "yes");
  KV_LOG_INFO(log, "  Fast function calls: %s", "yes");
  KV_LOG_INFO(log, "  Handlers Chaining speedups: %s", yes_no(kv_build::handler_chaining));
  KV_LOG_INFO(log, "Devices configuration");
  // What this build holds, not what the configuration language could name.
  KV_LOG_INFO(log, "  NE2000 support: %s", yes_no(kv_feature_built("ne2k")));
  KV_LOG_INFO(log, "  PCI support: %s, enabled=%s", yes_no(kv_feature_built("pci")),
              yes_no(kv_param_bool(KV_PARAM_PCI_ENABLED, false)));
  KV_LOG_INFO(log, "  SB16 support: %s", yes_no(kv_feature_built("sb16")));
  KV_LOG_INFO(log, "  USB support: %s", yes_no(kv_feature_built("usb_uhci") || kv_feature_built("usb_xhci")));
  KV_LOG_INFO(log, "  VGA extension support: vbe%s%s", kv_feature_built("cirrus") ? " cirrus" : "",
              kv_feature_built("voodoo") ? " voodoo" : "");
}

}  // namespace

int enter_simulation(int argc, char* argv[]) {
  user_quit_requested = 0;
  // Until the machine runs, a PANIC is a configuration mistake and ends the run.
  kv_log_start_refusals = true;
  if (kv_param_bool(KV_PARAM_GENERAL_RESTORE, false)) {
    if (!kv_siminterface->load_saved_config()) {
      kv_general_log->log_panic("cannot restore configuration");
      set_flag(KV_PARAM_GENERAL_RESTORE, false);
    }
  } else {
    kv_siminterface->control_optional_plugin("*", 1);
  }
  // A log file named with -log wins over the one of any configuration read since (a
  // restored state's, one loaded in the menu).
  apply_command_line_log_file();
  // The files the machine is built from are looked at before any of it is built, so a
  // missing one is reported with the line that named it. A machine without its BIOS
  // has nothing to run, whatever the answer to the question was.
  bool can_run = true;
  if (!config_check_machine(&can_run) && !can_run) {
    kv_general_log->fatal_text(kv_general_log->log_tag(),
                               "romimage: the machine cannot start without its system BIOS", 1);
    return 1;
  }
  load_display_library();

  // Computed wide so that a product the APIC model refuses cannot wrap.
  u64 cpus = u64(kv_param_num(KV_PARAM_CPU_N_PROCESSORS, 0)) * u64(kv_param_num(KV_PARAM_CPU_N_CORES, 0)) *
             u64(kv_param_num(KV_PARAM_CPU_N_THREADS, 0));
  kv_apic_xapic = kv_param_enum(KV_PARAM_CPUID_APIC, 0) > 0;
  if (kv_apic_xapic) {
    kv_apic_id_mask = 0xFF;
    if (cpus >= 255)
      kv_general_log->log_panic("cpu: too many SMP threads defined, only %u threads supported by %sAPIC",
                                254u, "x");
  } else {
    kv_apic_id_mask = 0xF;
    if (cpus > 14)
      kv_general_log->log_panic("cpu: too many SMP threads defined, only %u threads supported by %sAPIC", 14u,
                                "legacy ");
  }
  if (cpus == 0 || cpus > KV_MAX_BOARD_CPUS) {
    kv_general_log->fatal_text(kv_general_log->log_tag(), "cpu: the number of processors cannot be built", 1);
    return 0;
  }
  kv_board_cpu_count = unsigned(cpus);

  kv_init_hardware();
  // The machine is built: what it meets from here on is its run's (a loaded image's
  // port replay among it), where a PANIC asks again.
  kv_log_start_refusals = false;
  if (kv_param_enum(KV_PARAM_BOOT_PARAMS_LOAD32BITOS_WHICH, 0) > 0) load_32bit_os_image();
  kv_siminterface->set_init_finished(1);
  // The start's lines, kept while it could still be refused, go to the log now.
  kv_log_sink()->end_hold();
  if (kv_gui) kv_gui->refresh_media_buttons();
  if (kv_param_bool(KV_PARAM_GENERAL_RESTORE, false)) {
    if (kv_string_param_c* rp = kv_siminterface->get_param_string(KV_PARAM_GENERAL_RESTORE_PATH, nullptr))
      rp->set_text("none");
  } else if (kv_gui) {
    kv_gui->set_status_item(-1, 0, 0);
  }
  if (kv_bool_param_c* capture =
          kv_siminterface->get_param_bool(KV_PARAM_KEYBOARD_MOUSE_MOUSE_ENABLED, nullptr))
    capture->set_value(capture->get_value());

  // The start menu's stand-still ends here: from now on the guest's clocks run, and a
  // run-time menu or a dialog holds them anew.
  kv_siminterface->change_display_mode(KV_DISPLAY_SIM_MODE);
#if KV_DEBUGGER
  // The command loop ends the process itself; it returns only when no command can ever
  // come (standard input is the null device and no command file was given).
  kv_dbg_start();
#endif
  kv_run_cpu_loop();
  KV_LOG_INFO(kv_general_log, "cpu loop quit, shutting down simulator");
  // What each processor ran, for measuring a whole run from the outside.
  for (unsigned n = 0; n < kv_cpu_count; n++)
    KV_LOG_INFO(kv_general_log, "CPU%u: %" FMT_U64 " instructions", n, kv_cpu_table[n]->icount);
  shutdown_simulation();
  return 0;
}

void kv_init_hardware() {
  kv_pc_services.start_pc_system(u32(kv_param_num(KV_PARAM_CPU_IPS, 0)));
  // "realtime" and "both": every clock the guest reads follows the host's.
  const s64 sync = kv_param_enum(KV_PARAM_CLOCK_CMOS_CLOCK_SYNC, 0);
  kv_pc_services.follow_host_clock(sync == 1 || sync == 3);
  const char* logname = kv_param_string(KV_PARAM_LOG_FILENAME, "");
  if (logname[0] != '-') {
    KV_LOG_INFO(kv_general_log, "using log file %s", logname);
    if (!kv_log_sink()->open_log_path(logname))
      kv_general_log->log_panic("log: '%s' cannot be the log: %s", logname,
                                errno == EINVAL ? "it is not a regular file" : strerror(errno));
  } else if (const char* port = config_port_writing_to(2)) {
    // The guest's console and the log in one stream would be read as one: the log
    // moves to a file of its own, named here on the stream it leaves.
    // Said on the terminal as well: nobody asked for this file.
    KV_LOG_INFO(kv_general_log, "using log file %s (%s writes to standard error)", kDefaultLogFile, port);
    fprintf(stderr, "using log file %s (%s writes to standard error)\n", kDefaultLogFile, port);
    if (!kv_log_sink()->open_log_path(kDefaultLogFile))
      kv_general_log->log_panic("log: '%s' cannot be the log: %s", kDefaultLogFile, strerror(errno));
  }
  kv_log_sink()->set_prefix_format(kv_param_string(KV_PARAM_LOG_PREFIX, ""));
  report_configuration();

  if (path_unset(kv_param_string(KV_PARAM_MEMORY_STANDARD_ROM_PATH, "")))
    kv_general_log->log_error("No romimage to load. Is your kelvorc file loaded/valid ?");

  s64 bench = kv_param_num(KV_PARAM_GENERAL_BENCHMARK, 0);
  if (bench) {
    KV_LOG_INFO(kv_general_log, "Kelvo benchmark mode is ON (~%d millions of ticks)", int(bench));
    kv_pc_services.timer_register_ticks(&kv_pc_services, kv_pc_system_c::benchmark_expired,
                                        u64(bench) * 1000000u, false, true, "benchmark.timer");
  }

  u64 guest = u64(kv_param_num(KV_PARAM_MEMORY_STANDARD_RAM_SIZE, 0)) << 20;
  u64 host = u64(kv_param_num(KV_PARAM_MEMORY_STANDARD_RAM_HOST_SIZE, 0)) << 20;
  guest_memory.configureRam(guest, host < guest ? host : guest);

  guest_memory.loadRomImage(kv_param_string(KV_PARAM_MEMORY_STANDARD_ROM_PATH, ""),
                            u64(s64(s32(kv_param_num(KV_PARAM_MEMORY_STANDARD_ROM_ADDR, 0)))),
                            KV_ROM_SYSTEM_BIOS);
  for (int n = 1; n <= 4; n++) {
    char path[48], addr[48];
    snprintf(path, sizeof(path), "memory.optrom.%d.path", n);
    snprintf(addr, sizeof(addr), "memory.optrom.%d.addr", n);
    if (!path_unset(kv_param_string(path, "")))
      guest_memory.loadRomImage(kv_param_string(path, ""), u64(kv_param_num(addr, 0)), KV_ROM_OPTIONAL);
  }
  for (int n = 1; n <= 4; n++) {
    char path[48], addr[48];
    snprintf(path, sizeof(path), "memory.optram.%d.path", n);
    snprintf(addr, sizeof(addr), "memory.optram.%d.addr", n);
    if (!path_unset(kv_param_string(path, "")))
      guest_memory.loadRamImage(kv_param_string(path, ""), u64(kv_param_num(addr, 0)));
  }

  for (unsigned i = 0; i < kv_board_cpu_count; i++) kv_create_cpu(i);
  kv_attach_cpus_to_board();

  device_registry.start_board(&guest_memory);
  // The local APICs and the I/O APIC reach each other once both sides exist.
  kv_connect_apic_bus();
  kv_siminterface->control_optional_plugin("*", 0);

  kv_pc_services.declare_pc_system_state();
  device_registry.declare_registry_state();

  const bool restoring = kv_param_bool(KV_PARAM_GENERAL_RESTORE, false);
  if (restoring) {
    if (!kv_siminterface->restore_logopts()) {
      kv_general_log->log_panic("cannot restore log options");
      set_flag(KV_PARAM_GENERAL_RESTORE, false);
    }
  } else {
    set_module_log_actions(false);
  }

  kv_pc_services.Reset(KV_RESET_KIND_HARD);
  // The devices behind a USB controller make their log modules in the reset: only now
  // does a directive's module that is still missing name none of this machine's.
  if (!restoring) set_module_log_actions(true);

  if (kv_param_bool(KV_PARAM_GENERAL_RESTORE, false)) {
    if (kv_siminterface->load_saved_hardware()) {
      after_restore_all();
    } else {
      kv_general_log->log_panic("cannot restore hardware state");
      set_flag(KV_PARAM_GENERAL_RESTORE, false);
    }
  }
  if (kv_gui) kv_gui->on_hardware_ready();
  KV_LOG_DEBUG(kv_general_log, "kv_init_hardware is setting signal handlers");
  // kelvodbg catches Ctrl-C as kelvo does until its debugger's command loop takes it over.
  // SIGTERM and SIGHUP end the run through the shutdown, which closes every image; they
  // also end a console prompt that waits for its answer (the run-time menu's, a log
  // question's), so a machine whose menu is open still stops when told to.
  for (int sig : kRunSignals) host_catch_signal(sig, true, sig != SIGINT);
}

int shutdown_simulation() {
  if (!kv_siminterface || !kv_siminterface->init_finished()) return 1;
  // Marked first: a message below whose log action ends the run comes back here, and
  // must find the shutdown under way.
  kv_siminterface->set_init_finished(0);
  kv_siminterface->change_display_mode(KV_DISPLAY_CONFIG_MODE);
  if (!kv_build::debugger) kv_cpus_exit_state_dump();
  guest_memory.releaseRam();
  kv_pc_services.system_exit();
  KV_LOG_INFO(kv_general_log, "restoring default signal behavior");
  for (int sig : kRunSignals) host_catch_signal(sig, false);
  kv_siminterface->clear_state_root();
  return 0;
}
