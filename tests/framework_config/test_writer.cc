// The writer: what it writes reads back to the same tree, and a write that cannot be
// completed is reported and leaves the destination as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "config_env.h"
#include "framework/config_directives.h"
#include "framework/config_reader.h"
#include "framework/config_writer.h"
#include "framework/debug_hooks.h"
#include "framework/param.h"
#include "framework/param_tree.h"
#include "framework/siminterface.h"

namespace {

using WriterTest = ConfigTest;

std::string contents(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One of everything the writer writes, with texts the reader would change unless quoted.
void set_everything() {
  struct {
    const char* path;
    const char* value;
  } texts[] = {
      {"display.displaylib_options", "a, b # $HOME \"q\""},
      {"memory.standard.rom.path", "/tmp/my bios, v1 #2 $HOME.bin"},
      {"memory.standard.vgarom.path", "vga$$.bin"},
      {"floppy.0.path", "a b.img"},
      {"ata.0.master.path", "disk one.img"},
      {"ata.0.master.journal", "j,1.log"},
      {"ata.0.master.model", "My Disk"},
      {"ata.0.slave.path", "cd.iso"},
      {"memory.optrom.1.path", "opt rom.bin"},
      {"memory.optram.2.path", "ram.bin"},
      {"pci.slot.1", "ne2k"},
      {"pci.slot.3", "usb_xhci"},
      {"display.vga_extension", "none"},
      {"cpu.msrs", "msr file.txt"},
      {"cpuid.vendor_string", "AuthenticAMD"},
      {"cpuid.brand_string", "  My $CPU, \"fast\"  "},
      {"clock_cmos.cmosimage.path", "cmos img.bin"},
      {"boot_params.load32bitos.path", "vm linux"},
      {"boot_params.load32bitos.initrd", "init rd"},
      {"log.filename", "kelvo log.txt"},
      {"log.prefix", "%t %e, %d #"},
      {"log.debugger_filename", "(debugger) log.txt"},
      {"keyboard_mouse.keyboard.keymap", "my keys.map"},
      {"keyboard_mouse.keyboard.user_shortcut", "ctrl+alt+del"},
  };
  // Choices and switches are set here by number too, next to plain numbers. The values are long
  // long because 0xfffe0000 does not fit a signed 32-bit type.
  struct {
    const char* path;
    long long value;
  } numbers[] = {
      {"memory.standard.ram.host_size", 64},
      {"memory.standard.ram.size", 128},
      {"memory.standard.rom.addr", 0xfffe0000},
      {"boot_params.boot_drive1", 3},
      {"boot_params.boot_drive3", 2},
      {"boot_params.floppy_sig_check", 1},
      {"floppy.0.type", 12},
      {"floppy.0.devtype", 4},
      {"floppy.0.readonly", 1},
      {"floppy.0.status", 0},
      {"ata.0.master.type", 1},
      {"ata.0.master.mode", 7},
      {"ata.0.master.cylinders", 20},
      {"ata.0.master.heads", 16},
      {"ata.0.master.spt", 63},
      {"ata.0.master.translation", 1},
      {"ata.0.master.biosdetect", 2},
      {"ata.0.slave.type", 2},
      {"ata.0.slave.status", 0},
      {"ata.1.resources.enabled", 0},
      {"ata.2.resources.enabled", 1},
      {"ata.2.resources.irq", 10},
      {"memory.optrom.1.addr", 0xd0000},
      {"memory.optram.2.addr", 0x10000},
      {"pci.chipset", 0},
      {"display.vga_update_frequency", 10},
      {"cpu.n_processors", 2},
      {"cpu.n_cores", 2},
      {"cpu.ips", 5000000},
      {"cpu.quantum", 8},
      {"cpu.reset_on_triple_fault", 0},
      {"cpu.cpuid_limit_winnt", 1},
      {"cpu.ignore_bad_msrs", 0},
      {"cpu.mwait_is_nop", 1},
      {"cpuid.stepping", 2},
      {"cpuid.family", 15},
      {"cpuid.apic", 3},
      {"cpuid.sse", 6},
      {"cpuid.aes", 1},
      {"cpuid.mwait", 0},
      {"misc.port_e9_hack", 1},
      {"display.private_colormap", 1},
      {"clock_cmos.clock_sync", 3},
      {"clock_cmos.time0", 0},
      {"clock_cmos.rtc_sync", 1},
      {"clock_cmos.cmosimage.enabled", 1},
      {"clock_cmos.cmosimage.rtc_init", 1},
      {"boot_params.load32bitos.which", 1},
      {"keyboard_mouse.keyboard.type", 1},
      {"keyboard_mouse.keyboard.serial_delay", 300},
      {"keyboard_mouse.keyboard.paste_delay", 200000},
      {"keyboard_mouse.keyboard.use_mapping", 1},
      {"keyboard_mouse.mouse.type", 2},
      {"keyboard_mouse.mouse.enabled", 1},
      {"keyboard_mouse.mouse.toggle", 3},
  };
  for (const auto& n : numbers) {
    kv_number_param_c* p = kv_siminterface->get_param_num(n.path, nullptr);
    ASSERT_NE(p, nullptr) << n.path;
    p->set_value(n.value);
  }
  for (const auto& t : texts) {
    kv_string_param_c* p = kv_siminterface->get_param_string(t.path, nullptr);
    ASSERT_NE(p, nullptr) << t.path;
    p->set_text(t.value);
  }
  kv_siminterface->get_param_enum("general.config_interface", nullptr)->select_by_name("textconfig");
  // This setting lives in kv_dbg and not in the tree, so dump_tree does not show it and the test
  // compares it separately.
  kv_dbg.print_timestamps = 1;
  // kelvo writes no debugger lines: its debugger settings stay as they are.
  if (kv_build::debugger) {
    kv_dbg.magic_break_enabled = 1;
    kv_siminterface->get_param_string("log.debugger_filename", nullptr)->set_text("dbg log.txt");
  }
}

// Dumps the filled tree, writes it, wipes it, reads the file and compares the new dump with the
// first. A changed parameter that the writer leaves out or the reader alters shows up as a
// difference between the two texts.
TEST_F(WriterTest, WrittenConfigurationReadsBackToTheSameTree) {
  // The files a saved machine names are there.
  write_file("opt rom.bin", "rom");
  write_file("ram.bin", "ram");
  set_everything();
  ASSERT_EQ(line("error: cpu0=ignore"), 0);
  std::string before = dump_tree(kv_param_root);
  ASSERT_EQ(write_config_file("roundtrip.rc", 1), 0);

  reset_param_tree();
  // These settings are undone by hand next to the reset, so that what is found after reading came
  // from the file.
  kv_siminterface->get_param_enum("general.config_interface", nullptr)->select_by_name("win32config");
  static_cast<kv_list_c*>(kv_siminterface->lookup_param("general.logfn.error", nullptr))
      ->remove_child("cpu0");
  kv_dbg.print_timestamps = 0;
  kv_dbg.magic_break_enabled = 0;
  // If the wipe had changed nothing, the comparison after reading would pass without proving
  // anything.
  ASSERT_NE(dump_tree(kv_param_root), before);
  // Empties the log so that the later search sees messages from the reading alone.
  take_log();

  EXPECT_EQ(read_config_file("roundtrip.rc"), 0) << take_log() << contents("roundtrip.rc");
  EXPECT_EQ(dump_tree(kv_param_root), before) << contents("roundtrip.rc");
  EXPECT_EQ(kv_dbg.print_timestamps, 1u);
  EXPECT_EQ(kv_dbg.magic_break_enabled, kv_build::debugger ? 1u : 0u);
  // The take_log calls streamed into the checks above run only when their check fails, so after a
  // passing read its messages are still here. A panic naming the file counts as a failure even if
  // the read returned 0.
  std::string log = take_log();
  EXPECT_EQ(log.find(">>PANIC<< roundtrip"), std::string::npos) << log;

  // Every line is one the reader takes whole, and no keyword stands alone.
  std::istringstream lines(contents("roundtrip.rc"));
  std::string l;
  while (std::getline(lines, l)) {
    EXPECT_LE(l.size(), size_t(KV_CONFIG_LINE_MAX)) << l;
    // back() on an empty string is undefined, so empty lines are passed over. A blank at the end
    // would mean a keyword with nothing after it.
    if (!l.empty()) {
      EXPECT_NE(l.back(), ' ') << l;
    }
  }
}

// Devices with keywords of their own: a network card and a USB controller whose lines
// their savers write with the shared writers and their parsers read with the shared
// option parsers.
kv_list_c* rt_card = nullptr;
// The parser and saver signatures carry no list pointer, so the callbacks reach their lists
// through these two variables, which must be set before a configuration is read or written.
kv_list_c* rt_usb = nullptr;

int rt_card_parser(const char* context, int count, char* params[]) {
  // The loop starts at 1 because params[0] is the keyword, not an option. The first option refused
  // ends the line with -1, and nothing here takes back the ones before it.
  for (int i = 1; i < count; i++)
    if (apply_nic_options(context, params[i], rt_card) < 0) return -1;
  return 0;
}
int rt_card_saver(FILE* fp) { return kv_write_param_list(fp, rt_card, "rt_card", 0); }
int rt_usb_parser(const char* context, int count, char* params[]) {
  for (int i = 1; i < count; i++) {
    const char* p = params[i];
    // Tells three kinds of option apart by their prefix: enabled= goes to the plain list parser,
    // options to the port parser with 1, and what remains to the same port parser with 0.
    int r = !strncmp(p, "enabled=", 8)  ? apply_list_option(context, p, rt_usb)
            : !strncmp(p, "options", 7) ? parse_usb_port_option(context, 1, p, 2, rt_usb)
                                        : parse_usb_port_option(context, 0, p, 2, rt_usb);
    if (r < 0) return -1;
  }
  return 0;
}
int rt_usb_saver(FILE* fp) { return print_usb_port_options(fp, 2, rt_usb); }

TEST_F(WriterTest, DeviceLinesReadBackThroughTheSharedParsers) {
  kv_list_c* network = static_cast<kv_list_c*>(kv_siminterface->lookup_param("network", nullptr));
  rt_card = make_nic_param_list("RT", new kv_list_c(network, "rt_card", "RT"));
  rt_usb = make_usb_param_list("RTUSB", "rtusb", 2);
  ASSERT_TRUE(kv_siminterface->add_addon_option("rt_card", rt_card_parser, rt_card_saver));
  // The USB saver passes no keyword, so the one its line starts with has to come out as usb_rtusb,
  // the name registered here, for the reader to find the parser.
  ASSERT_TRUE(kv_siminterface->add_addon_option("usb_rtusb", rt_usb_parser, rt_usb_saver));
  // The first byte is zero, so code that took this address for a C string would see it as empty.
  // It has to be handled as six raw bytes.
  kv_siminterface->get_param_string("mac", rt_card)->set_text("\x00\x11\x22\x33\x44\x55");
  kv_siminterface->get_param_string("ethdev", rt_card)->set_text("eth 0, \"wired\" #1");
  kv_siminterface->get_param_string("script", rt_card)->set_text("");
  kv_siminterface->get_param_num("enabled", rt_usb)->set_value(1);
  kv_siminterface->get_param_string("port1.device", rt_usb)->set_text("disk:my disk, 2.img");
  kv_siminterface->get_param_string("port2.options", rt_usb)->set_text("speed:full $x");
  std::string before = dump_tree(kv_param_root);
  ASSERT_EQ(write_config_file("devices.rc", 1), 0);

  // The added lists must stay in place and lose just their values, since the parsers go on writing
  // through rt_card and rt_usb.
  network->reset();
  static_cast<kv_list_c*>(kv_siminterface->lookup_param("ports.usb", nullptr))->reset();
  reset_param_tree();
  ASSERT_NE(dump_tree(kv_param_root), before);
  EXPECT_EQ(read_config_file("devices.rc"), 0) << take_log() << contents("devices.rc");
  EXPECT_EQ(dump_tree(kv_param_root), before) << contents("devices.rc");

  // The callbacks go before the lists, so that neither is left to reach a removed list through the
  // two variables.
  kv_siminterface->remove_addon_option("rt_card");
  kv_siminterface->remove_addon_option("usb_rtusb");
  network->remove_child("rt_card");
  static_cast<kv_list_c*>(kv_siminterface->lookup_param("ports.usb", nullptr))->remove_child("rtusb");
}

// Switching a default plugin off takes it out of the plugin list; the file has to say so,
// since reading starts from the default list.
TEST_F(WriterTest, DefaultPluginSwitchedOffStaysOff) {
  ASSERT_EQ(line("plugin_ctrl: unmapped=0, speaker=1"), 0);
  std::string before = dump_tree(kv_param_root);
  ASSERT_EQ(write_config_file("plugins.rc", 1), 0);
  reset_param_tree();
  // The reset has brought unmapped back, so its absence after the read is the work of the file.
  ASSERT_NE(kv_siminterface->lookup_param("general.plugin_ctrl.unmapped", nullptr), nullptr);
  EXPECT_EQ(read_config_file("plugins.rc"), 0) << take_log() << contents("plugins.rc");
  EXPECT_EQ(kv_siminterface->lookup_param("general.plugin_ctrl.unmapped", nullptr), nullptr)
      << contents("plugins.rc");
  EXPECT_EQ(dump_tree(kv_param_root), before) << contents("plugins.rc");
}

TEST_F(WriterTest, ListLinesSkipWhatCarriesNothing) {
  kv_list_c* list = new kv_list_c(nullptr, "quiet");
  kv_number_param_c* hidden = new kv_number_param_c(list, "h", "", "", 0, 9, 1);
  hidden->set_options(KV_PARAM_HIDDEN);
  new kv_bool_param_c(list, "off", "", "", 0);
  list->child_named("off")->enable(0);
  new kv_string_param_c(list, "empty", "", "", "", 16);
  FILE* fp = tmpfile();
  ASSERT_NE(fp, nullptr);
  // Without a keyword the line starts with the list's own name. The hidden and the disabled entry
  // are left out, while the enabled empty string is written as empty=.
  EXPECT_EQ(kv_write_param_list(fp, list, nullptr, 0), 0);
  list->child_named("empty")->enable(0);
  // Now nothing is left to write, so no line appears, not even the bare keyword all_hidden, and
  // the call still returns 0.
  EXPECT_EQ(kv_write_param_list(fp, list, "all_hidden", 0), 0);
  rewind(fp);
  char buf[256] = {0};
  size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
  fclose(fp);
  EXPECT_EQ(std::string(buf, n), "quiet: empty=\n");
  delete list;
  // A dollar sign is doubled and a quote gets a dollar sign in front, so a$b"c becomes a$$b$"c,
  // with plain quotes around the whole.
  EXPECT_EQ(config_quoted_text("a$b\"c"), "\"a$$b$\"c\"");
}

TEST_F(WriterTest, NoOverwriteCreatesExclusively) {
  write_file("kept.rc", "megs: 16\n");
  EXPECT_EQ(write_config_file("kept.rc", 0), -2);
  EXPECT_EQ(contents("kept.rc"), "megs: 16\n");
  remove("fresh.rc");
  EXPECT_EQ(write_config_file("fresh.rc", 0), 0);
  EXPECT_EQ(contents("fresh.rc").rfind("# configuration file generated by Kelvo\n", 0), 0u);
}

TEST_F(WriterTest, FailedWritesAreReportedAndLoseNothing) {
  // On Linux this device opens normally and fails when data reaches it, so the error shows up in
  // writing or flushing, not in opening.
  EXPECT_EQ(write_config_file("/dev/full", 1), -1);
  EXPECT_EQ(write_config_file("no-such-folder/x.rc", 1), -1);
  mkdir("a-folder", 0700);
  EXPECT_EQ(write_config_file("a-folder", 1), -1);

  // A text too long for one line makes the file incomplete: the old one stays.
  write_file("old.rc", "megs: 16\n");
  set_num("ata.0.master.type", 1);
  // With the type set, the drive's path goes into the file, and 500 characters do not fit on one
  // line.
  set_str("ata.0.master.path", std::string(500, 'p').c_str());
  EXPECT_EQ(write_config_file("old.rc", 1), -1);
  EXPECT_EQ(contents("old.rc"), "megs: 16\n");
  EXPECT_NE(take_log().find("longer than"), std::string::npos);
}

}  // namespace

namespace {

// A saved state's configuration names the machine's files absolutely, so that it reads
// back from any folder; a text that names nothing here (a device, a socket) stays.
TEST_F(WriterTest, AStateNamesItsFilesAbsolutely) {
  // Empty files are enough, since it is their existence that decides whether a name is made
  // absolute.
  write_file("disk.img", "");
  mkdir("sub", 0700);
  write_file("sub/rom.bin", "");
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
  const std::string cwd = here;
  // Names that exist get the working folder in front and lose their .. steps, so
  // sub/../sub/rom.bin ends in /sub/rom.bin. The others keep their text within quotes, and an
  // empty value stays empty without quotes.
  const struct {
    const char* value;
    std::string written;
  } cases[] = {
      {"disk.img", "\"" + cwd + "/disk.img\""},
      {"sub/../sub/rom.bin", "\"" + cwd + "/sub/rom.bin\""},
      {"/no/such/disk.img", "\"/no/such/disk.img\""},
      {"-", "\"-\""},
      {"localhost:8888", "\"localhost:8888\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Absolute naming lasts as long as this object, so it ends with the loop body.
    config_absolute_paths_scope absolute;
    EXPECT_EQ(config_path_text(c.value), c.written) << c.value;
  }
  // Outside a state's save a name is written as the user gave it.
  EXPECT_EQ(config_path_text("disk.img"), "\"disk.img\"");

  set_num("ata.0.master.type", 1);
  set_str("ata.0.master.path", "disk.img");
  {
    // The scope has to cover the whole write, because the names are turned into text while the
    // file is being written.
    config_absolute_paths_scope absolute;
    ASSERT_EQ(write_config_file("state.rc", 1), 0);
  }
  EXPECT_NE(contents("state.rc").find("path=\"" + cwd + "/disk.img\""), std::string::npos);
}

}  // namespace
