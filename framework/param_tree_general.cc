// The fixed parameter tree, first half: the lists "general", "menu", "cpu", "cpuid",
// "memory", "clock_cmos" and "pci", and the construction order of the whole tree.
#include <cstdio>

#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/param_tree.h"
#include "framework/param_tree_helpers.h"
#include "framework/siminterface.h"
#include "host/host_paths.h"

using namespace kv_tree;

// Built in the second file of the tree.
void build_display_list(kv_list_c* root);
void build_keyboard_mouse_list(kv_list_c* root);
void build_boot_params_list(kv_list_c* root);
void build_floppy_list(kv_list_c* root);
void build_ata_list(kv_list_c* root);
void build_disk_menus(kv_list_c* root);
void build_device_lists(kv_list_c* root);
void build_misc_list(kv_list_c* root);
void build_log_list(kv_list_c* root);
void build_runtime_menu(kv_list_c* root);

namespace {

const char* config_interface_choices[] = {"win32config", "textconfig", nullptr};
const char* start_mode_choices[] = {"quick", "load", "edit", "run", nullptr};
const char* default_plugins[] = {"unmapped", "biosdev", "speaker", "extfpuirq",
                                 "parallel", "serial",  "gameport"};

#if KV_ALL_CPU_MODELS
const char* cpu_model_choices[] = {"kv_generic",
                                   "p2_klamath",
                                   "p3_katmai",
                                   "p4_willamette",
                                   "core_duo_t2400_yonah",
                                   "atom_n270",
                                   "p4_prescott_celeron_336",
                                   "athlon64_clawhammer",
                                   "athlon64_venice",
                                   "turion64_tyler",
                                   "phenom_8650_toliman",
                                   "core2_penryn_t9600",
                                   "corei5_lynnfield_750",
                                   "corei5_arrandale_m520",
                                   "zambezi",
                                   "corei7_sandy_bridge_2600k",
                                   "corei7_ivy_bridge_3770k",
                                   nullptr};
#else
const char* cpu_model_choices[] = {"kv_generic",           "p2_klamath", "p3_katmai", "p4_willamette",
                                   "core_duo_t2400_yonah", "atom_n270",  nullptr};
#endif
const char* apic_choices[] = {"legacy", "xapic", "xapic_ext", "x2apic", nullptr};
const char* sse_choices[] = {"none", "sse", "sse2", "sse3", "ssse3", "sse4_1", "sse4_2", nullptr};
const char* clock_sync_choices[] = {"none", "realtime", "slowdown", "both", nullptr};
const char* chipset_choices[] = {"i430fx", "i440fx", nullptr};

// The formats of the optional ROM and RAM lists are kept by pointer, so their formatted
// texts live here for the life of the process.
char optional_image_formats[2][4][2][64];

void build_general_list(kv_list_c* root) {
  kv_list_c* general = list(root, "general", "");
  kv_enum_param_c* ci = choice(general, "config_interface", "Configuration interface",
                               "Select configuration interface", config_interface_choices, 0);
  // The desktop dialogs need a window system, which a run on a console, in a script or
  // in a test may not have: the console's menus are the default, and
  // "config_interface: win32config" chooses the dialogs.
  ci->select_by_name(KV_DEFAULT_CONFIG_INTERFACE);
  ci->set_initial(ci->get_value64());  // a reset keeps the build's default
  choice(general, "start_mode", "Kelvo start types", nullptr, start_mode_choices, KV_START_RUN,
         KV_START_QUICK);
  flag(general, "restore", "Restore Kelvo session", nullptr, 0);
  text(general, "restore_path", "Path to data for restore", nullptr, "", 512);
  number(general, "benchmark", "benchmark mode", "set benchmark mode", 0, 4294967295LL, 0);
  kv_list_c* logfn = list(general, "logfn", "Logfunctions");
  for (const char* level : {"debug", "info", "error", "panic"}) list(logfn, level, "");
  list(general, "plugin_ctrl", "Optional Plugin Control");
  make_plugin_ctrl_list(0);
}

void build_cpu_list(kv_list_c* root) {
  kv_list_c* cpu = list(root, "cpu", "CPU Options", KV_LIST_MENU_RETURN);
  choice(cpu, "model", "CPU configuration", "Choose pre-defined CPU configuration", cpu_model_choices, 0);
  // The counts are set by the "cpu" directive's count= only, never by name=value.
  const struct {
    const char* name;
    const char* label;
    s64 max;
  } counts[] = {{"n_processors", "Number of processors in SMP mode", 255},
                {"n_cores", "Number of cores in each processor in SMP mode", 8},
                {"n_threads", "Number of HT threads per each core in SMP mode", 4}};
  for (const auto& c : counts) {
    kv_number_param_c* p = number(cpu, c.name, c.label, nullptr, 1, c.max, 1);
    p->enable(1);
    p->set_options(p->get_options() | KV_PARAM_HIDDEN);
  }
  number(cpu, "ips", "Emulated instructions per second (IPS)",
         "Emulated instructions per second, used to calibrate kelvo emulated time with wall "
         "clock time.",
         1000000, 4294967295LL, 4000000);
  number(cpu, "quantum", "Quantum ticks in SMP simulation",
         "Maximum amount of instructions allowed to execute before returning control to "
         "another CPU.",
         1, 32, 16);
  flag(cpu, "reset_on_triple_fault", "Enable CPU reset on triple fault",
       "Enable CPU reset if triple fault occured (highly recommended)", 1);
  flag(cpu, "ignore_bad_msrs", "Ignore RDMSR / WRMSR to unknown MSR register", nullptr, 1);
  flag(cpu, "cpuid_limit_winnt", "Limit max CPUID function to 3",
       "Limit max CPUID function reported to 3 to workaround WinNT issue", 0);
  flag(cpu, "mwait_is_nop", "Don't put CPU to sleep state by MWAIT", nullptr, 0);
  file(cpu, "msrs", "Configurable MSR definition file", "Set path to the configurable MSR definition file",
       "");
}

void build_cpuid_list(kv_list_c* root) {
  kv_list_c* cpuid = list(root, "cpuid", "CPUID Options", KV_LIST_MENU_RETURN | KV_LIST_SCROLL);
  text(cpuid, "vendor_string", "CPUID vendor string", "Set the CPUID vendor string", "GenuineIntel", 13);
  text(cpuid, "brand_string", "CPUID brand string", "Set the CPUID brand string",
       "              Intel(R) Pentium(R) 4 CPU        ", 49);
  number(cpuid, "stepping", "Stepping ID", "Processor 4-bits stepping ID", 0, 15, 3);
  number(cpuid, "model", "Model ID", "Processor model ID, extended model ID", 0, 255, 3);
  number(cpuid, "family", "Family ID", "Processor family ID, extended family ID", 6, 4095, 6);
  flag(cpuid, "mmx", "Support for MMX instruction set", nullptr, 1);
  choice(cpuid, "apic", "APIC configuration",
         "Select APIC configuration (Legacy APIC/XAPIC/XAPIC_EXT/X2APIC)", apic_choices, 1);
  choice(cpuid, "sse", "Support for SSE instruction set",
         "Support for SSE/SSE2/SSE3/SSSE3/SSE4_1/SSE4_2 instruction set", sse_choices, 2);
  flag(cpuid, "sse4a", "Support for AMD SSE4A instructions", nullptr, 0);
  flag(cpuid, "misaligned_sse", "Support for AMD Misaligned SSE mode", nullptr, 0);
  flag(cpuid, "sep", "Support for SYSENTER/SYSEXIT instructions", nullptr, 1);
  flag(cpuid, "movbe", "Support for MOVBE instruction", nullptr, 0);
  flag(cpuid, "adx", "Support for ADX instructions", "Support for ADCX/ADOX instructions", 0);
  flag(cpuid, "aes", "Support for AES instruction set", nullptr, 0);
  flag(cpuid, "xsave", "Support for XSAVE extensions", nullptr, 0);
  flag(cpuid, "xsaveopt", "Support for XSAVEOPT instruction", nullptr, 0);
#if KV_SUPPORT_VEX_XOP
  number(cpuid, "avx", "Support for AVX instruction set", nullptr, 0, 2, 0);
  flag(cpuid, "avx_f16c", "Support for AVX F16 convert instructions", nullptr, 0);
  flag(cpuid, "avx_fma", "Support for AVX FMA instructions", nullptr, 0);
  number(cpuid, "bmi", "Support for BMI instructions", "Support for Bit Manipulation Instructions (BMI)", 0,
         2, 0);
  flag(cpuid, "xop", "Support for AMD XOP instructions", nullptr, 0);
  flag(cpuid, "fma4", "Support for AMD four operand FMA instructions", "Support for AMD FMA4 instructions",
       0);
  flag(cpuid, "tbm", "Support for AMD TBM instructions",
       "Support for AMD Trailing Bit Manipulation (TBM) instructions", 0);
#endif
#if KV_SUPPORT_X86_64
  flag(cpuid, "x86_64", "x86-64 and long mode", "Support for x86-64 and long mode", 1);
  flag(cpuid, "1g_pages", "1G pages support in long mode", "Support for 1G pages in long mode", 0);
  flag(cpuid, "pcid", "PCID support in long mode", "Support for process context ID (PCID) in long mode", 0);
  flag(cpuid, "fsgsbase", "FS/GS BASE access instructions support",
       "FS/GS BASE access instructions support in long mode", 0);
#endif
  flag(cpuid, "smep", "Supervisor Mode Execution Protection support", nullptr, 0);
  flag(cpuid, "smap", "Supervisor Mode Access Protection support", nullptr, 0);
  flag(cpuid, "mwait", "MONITOR/MWAIT instructions support", nullptr, 1);
#if KV_SUPPORT_VMX
  number(cpuid, "vmx", "Support for Intel VMX extensions emulation", nullptr, 0, 2, 1);
#endif

  // Every CPUID setting applies to the generic model only; a predefined model brings
  // its own, so choosing one greys them all out.
  kv_enum_param_c* model = kv_siminterface->get_param_enum(KV_PARAM_CPU_MODEL, nullptr);
  model->set_choice_dependent_list(cpuid->duplicate(), 0);
  model->set_choice_dependents(0, ~u64(0));
}

void build_optional_images(kv_list_c* memory, int ram) {
  const char* kind = ram ? "RAM" : "ROM";
  kv_list_c* images = list(memory, ram ? "optram" : "optrom",
                           ram ? "Optional RAM Images" : "Optional ROM Images", KV_LIST_MENU_RETURN);
  for (int n = 1; n <= 4; n++) {
    char name[8], title[64], description[96];
    snprintf(name, sizeof(name), "%d", n);
    snprintf(title, sizeof(title), "Optional %s image #%d", kind, n);
    kv_list_c* image = list(images, name, title, KV_LIST_BOX_TITLE | KV_LIST_SERIES);

    snprintf(description, sizeof(description), "Pathname of optional %s image #%d to load", kind, n);
    kv_filename_param_c* path = file(image, "path", "Path", description, "");
    char* path_format = optional_image_formats[ram][n - 1][0];
    snprintf(path_format, 64, "Name of optional %s image #%d : %%s", kind, n);
    path->set_format(path_format);

    snprintf(description, sizeof(description),
             "The address at which the optional %s image #%d should be loaded", kind, n);
    kv_number_param_c* addr = hex_number(image, "addr", "Address", description, 0, 4294967295LL, 0);
    addr->set_format("0x%05x");
    char* addr_format = optional_image_formats[ram][n - 1][1];
    snprintf(addr_format, 64, "Optional %s #%d address: 0x%%05x", kind, n);
    addr->set_long_format(addr_format);
  }
}

void build_memory_list(kv_list_c* root) {
  kv_list_c* memory = list(root, "memory", "Memory Options", KV_LIST_TABS | KV_LIST_MENU_RETURN);
  kv_list_c* standard = list(memory, "standard", "Standard Options");
  kv_list_c* ram = list(standard, "ram", "RAM size options", KV_LIST_SERIES);
  kv_list_c* rom = list(standard, "rom", "BIOS ROM options", KV_LIST_SERIES);
  kv_list_c* vgarom = list(standard, "vgarom", "VGABIOS ROM options", KV_LIST_SERIES);

  number(ram, "size", "Memory size (megabytes)", "Amount of RAM in megabytes", 1, 1048576, 32)
      ->set_prompt_format("Enter memory size (MB): [%d] ");
  number(ram, "host_size", "Host allocated memory size (megabytes)",
         "Amount of host allocated memory in megabytes", 1, 2048, 32)
      ->set_prompt_format("Enter host memory size (MB): [%d] ");

  // The images are looked for in the installation folder, which the host layer always
  // answers (falling back to the executable's folder).
  const char* folder = host_install_folder();
  char path[512];
  snprintf(path, sizeof(path), "%s/BIOS-kelvo-latest", folder);
  file(rom, "path", "ROM BIOS image", "Pathname of ROM image to load", path)
      ->set_format("Name of ROM BIOS image: %s");
  kv_number_param_c* addr =
      hex_number(rom, "addr", "ROM BIOS address", "The address at which the ROM image should be loaded", 0,
                 4294967295LL, 0);
  addr->set_format("0x%05x");
  addr->set_long_format("ROM BIOS address: 0x%05x");
  snprintf(path, sizeof(path), "%s/VGABIOS-kelvo-latest", folder);
  file(vgarom, "path", "VGA BIOS image", "Pathname of VGA ROM image to load", path)
      ->set_format("Name of VGA BIOS image: %s");

  build_optional_images(memory, 0);
  build_optional_images(memory, 1);
}

void build_clock_cmos_list(kv_list_c* root) {
  kv_list_c* clock = list(root, "clock_cmos", "Clock & CMOS Options", KV_LIST_MENU_RETURN);
  kv_enum_param_c* sync = choice(clock, "clock_sync", "Synchronisation method",
                                 "Host to guest time synchronization method", clock_sync_choices, 0);
  sync->set_prompt_format("Enter Synchronisation method: [%s] ");
  number(clock, "time0", "Initial CMOS time for Kelvo\n(1:localtime, 2:utc, other:time in seconds)",
         "Initial time for Kelvo CMOS clock, used if you really want two runs to be identical", 0,
         4294967295LL, 1)
      ->set_prompt_format("Enter Initial CMOS time (1:localtime, 2:utc, other:time in seconds): [%d] ");
  kv_bool_param_c* rtc_sync = flag(clock, "rtc_sync", "Sync RTC speed with realtime",
                                   "If enabled, the RTC runs at realtime speed", 0);
  kv_list_c* image = list(clock, "cmosimage", "CMOS Image Options", KV_LIST_MENU_RETURN);
  kv_bool_param_c* enabled =
      flag(image, "enabled", "Use a CMOS image", "Controls the usage of a CMOS image", 0);
  kv_filename_param_c* path = file(image, "path", "Pathname of CMOS image", nullptr, "");
  kv_bool_param_c* rtc_init =
      flag(image, "rtc_init", "Initialize RTC from image",
           "Controls whether to initialize the RTC with values stored in the image", 0);

  // The RTC speed option only means something with real-time synchronisation.
  sync->set_choice_dependent_list(refs({rtc_sync}), 0);
  sync->set_choice_dependents(1, 1);  // realtime
  sync->set_choice_dependents(3, 1);  // both
  enabled->set_dependents(refs({path, rtc_init}));
}

void build_pci_list(kv_list_c* root) {
  kv_list_c* pci = list(root, "pci", "PCI Options", KV_LIST_MENU_RETURN);
  kv_bool_param_c* enabled =
      flag(pci, "enabled", "Enable PCI Support", "Controls whether to emulate a PCI chipset", 1);
  kv_enum_param_c* chipset =
      choice(pci, "chipset", "PCI chipset", "Select PCI chipset to emulate", chipset_choices, 1);
  kv_list_c* slots = list(pci, "slot", "PCI Slots", KV_LIST_MENU_RETURN);
  kv_list_c* deps = refs({chipset, slots});
  for (int n = 1; n <= 5; n++) {
    char name[8], label[64], description[96];
    snprintf(name, sizeof(name), "%d", n);
    snprintf(label, sizeof(label), "PCI slot #%d device", n);
    snprintf(description, sizeof(description), "Name of the device connected to PCI slot #%d", n);
    deps->add(text(slots, name, label, description, "", 512));
  }
  enabled->set_dependents(deps);
}

// Re-applies every parameter's enable rule, in tree order, so that parameters greyed out
// by a setting that a reset took back are offered again (a reset itself stores values
// only). Controlling parameters come before the ones they control.
void refresh_enabled_states(kv_list_c* list) {
  for (int i = 0; i < list->get_size(); i++) {
    kv_parameter_c* p = list->child_at(i);
    if (p->get_parent() != list) continue;  // a reference; handled where it lives
    if (p->get_type() == KVT_LIST)
      refresh_enabled_states(static_cast<kv_list_c*>(p));
    else
      p->enable(p->get_enabled());
  }
}

}  // namespace

const char* default_plugin_name(int index) {
  constexpr int count = int(sizeof(default_plugins) / sizeof(default_plugins[0]));
  return index >= 0 && index < count ? default_plugins[index] : nullptr;
}

void make_plugin_ctrl_list(int reload) {
  kv_list_c* plugins =
      static_cast<kv_list_c*>(kv_siminterface->lookup_param(KV_PARAM_GENERAL_PLUGIN_CTRL, nullptr));
  if (!plugins) return;
  if (reload) {
    for (int i = 0; i < plugins->get_size(); i++) {
      kv_parameter_c* p = plugins->child_at(i);
      if (p->get_type() == KVT_BOOL) static_cast<kv_bool_param_c*>(p)->set_value(0);
    }
    kv_siminterface->control_optional_plugin("*", 0);
  }
  for (const char* name : default_plugins) {
    if (!plugins->child_named(name)) flag(plugins, name, "", "", 1);
  }
  if (reload) kv_siminterface->control_optional_plugin("*", 1);
}

void build_param_tree() {
  kv_list_c* root = kv_param_root;
  build_general_list(root);
  list(root, "menu", "");
  build_cpu_list(root);
  build_cpuid_list(root);
  build_memory_list(root);
  build_clock_cmos_list(root);
  build_pci_list(root);
  build_display_list(root);
  build_keyboard_mouse_list(root);
  build_boot_params_list(root);
  build_floppy_list(root);
  build_ata_list(root);
  build_disk_menus(root);
  build_device_lists(root);
  build_misc_list(root);
  build_log_list(root);
  build_runtime_menu(root);
}

void reset_param_tree() {
  make_plugin_ctrl_list(1);
  for (const char* name : {"cpu", "cpuid", "memory", "clock_cmos", "pci", "display", "keyboard_mouse",
                           "boot_params", "floppy", "ata", "ports", "network", "sound", "misc", "log"}) {
    kv_parameter_c* list = kv_siminterface->lookup_param(name, nullptr);
    if (list && list->get_type() == KVT_LIST) {
      list->reset();
      refresh_enabled_states(static_cast<kv_list_c*>(list));
    }
  }
}
