// The fixed parameter tree: defaults, the enable rules between parameters, the value
// hook of the floppy media, and the builders devices call.
#include <cstdio>
#include <cstring>
#include <string>

#include "config_env.h"
#include "framework/build_options.h"
#include "framework/cmdline.h"
#include "framework/param.h"
#include "framework/param_tree.h"
#include "framework/siminterface.h"

namespace {

using TreeTest = ConfigTest;

TEST_F(TreeTest, FreshTreeHoldsTheDefaults) {
  struct {
    const char* path;
    long long value;
  } numbers[] = {
      {"cpu.ips", 4000000},
      {"memory.standard.ram.size", 32},
      {"general.start_mode", 203},
      {"pci.chipset", 1},
      {"clock_cmos.time0", 1},
      {"ata.0.resources.ioaddr1", 0x1F0},
      {"ata.0.resources.ioaddr2", 0x3F0},
      {"ata.0.resources.irq", 14},
      {"ata.1.resources.ioaddr1", 0x170},
      {"ata.1.resources.irq", 15},
      {"ata.0.resources.enabled", 1},
      {"ata.1.resources.enabled", 1},
      {"ata.2.resources.enabled", 0},
      {"ata.3.resources.enabled", 0},
      {"boot_params.boot_drive1", 1},
      {"floppy.0.type", 10},
      {"keyboard_mouse.keyboard.paste_delay", 100000},
      {"cpuid.family", 6},
  };
  // The path is streamed into the message because a failure inside the loop would not tell which
  // entry it belongs to.
  for (const auto& n : numbers) EXPECT_EQ(num(n.path), n.value) << n.path;
#ifdef KV_DEFAULT_CONFIG_INTERFACE
  // A build may name its own two defaults through these macros. The second must then be defined
  // along with the first, as the condition tests the first alone.
  EXPECT_EQ(choice("general.config_interface"), KV_DEFAULT_CONFIG_INTERFACE);
  EXPECT_EQ(choice("display.display_library"), KV_DEFAULT_DISPLAY_LIBRARY);
#else
  EXPECT_EQ(choice("general.config_interface"), "win32config");
  EXPECT_EQ(choice("display.display_library"), "win32");
#endif
  // The front ends of other hosts stay among the choices under their own names.
  EXPECT_EQ(kv_siminterface->get_param_enum("general.config_interface", nullptr)->choice_index("win32config"),
            0);
  EXPECT_EQ(kv_siminterface->get_param_enum("display.display_library", nullptr)->choice_index("rfb"), 1);
  EXPECT_EQ(str("display.vga_extension"), "vbe");
  EXPECT_EQ(str("log.prefix"), "%t%e%d");
  EXPECT_EQ(str("cpuid.brand_string"), "              Intel(R) Pentium(R) 4 CPU        ");
  EXPECT_NE(str("memory.standard.rom.path").find("/BIOS-kelvo-latest"), std::string::npos);
  // ata.2 is off in the table above, and a parameter below a switched-off channel is off as well.
  EXPECT_FALSE(enabled("ata.2.resources.irq"));
  EXPECT_FALSE(enabled("misc.gdbstub"));
  EXPECT_EQ(kv_siminterface->get_param_enum("cpu.model", nullptr)->choice_count(),
            kv_build::all_cpu_models ? 17 : 6);
  // In a build without 64-bit support the parameter is missing from the tree, not merely disabled,
  // so the lookup gives null.
  EXPECT_EQ(kv_siminterface->lookup_param("cpuid.x86_64", nullptr) != nullptr, kv_build::x86_64);
  kv_list_c* plugins = static_cast<kv_list_c*>(kv_siminterface->lookup_param("general.plugin_ctrl", nullptr));
  ASSERT_NE(plugins, nullptr);
  EXPECT_EQ(plugins->get_size(), 7);
}

// The changes pile up within the test: a later step starts from what the earlier ones left, so the
// order of the steps on one drive matters.
TEST_F(TreeTest, EnableRulesFollowTheirParameters) {
  set_choice("cpu.model", "p2_klamath");
  EXPECT_FALSE(enabled("cpuid.mmx"));
  EXPECT_FALSE(enabled("cpuid.vendor_string"));
  set_choice("cpu.model", "kv_generic");
  EXPECT_TRUE(enabled("cpuid.mmx"));

  EXPECT_FALSE(enabled("clock_cmos.rtc_sync"));
  for (const char* sync : {"realtime", "both"}) {
    set_choice("clock_cmos.clock_sync", sync);
    EXPECT_TRUE(enabled("clock_cmos.rtc_sync")) << sync;
  }
  // Going back to slowdown shows that the rule also switches the parameter off again after it was
  // on.
  set_choice("clock_cmos.clock_sync", "slowdown");
  EXPECT_FALSE(enabled("clock_cmos.rtc_sync"));

  set_num("pci.enabled", 0);
  EXPECT_FALSE(enabled("pci.chipset"));
  EXPECT_FALSE(enabled("pci.slot.5"));

  set_choice("ata.0.master.type", "cdrom");
  for (const char* on : {"path", "status", "model", "biosdetect"})
    EXPECT_TRUE(enabled(("ata.0.master." + std::string(on)).c_str())) << on;
  for (const char* off : {"cylinders", "heads", "spt", "mode", "translation"})
    EXPECT_FALSE(enabled(("ata.0.master." + std::string(off)).c_str())) << off;
  set_choice("ata.0.master.type", "disk");
  EXPECT_FALSE(enabled("ata.0.master.status"));
  EXPECT_TRUE(enabled("ata.0.master.cylinders"));
  // A disk alone is not enough for a journal; the mode has to be undoable too.
  EXPECT_FALSE(enabled("ata.0.master.journal"));
  set_choice("ata.0.master.mode", "undoable");
  EXPECT_TRUE(enabled("ata.0.master.journal"));
  set_num("ata.0.resources.enabled", 0);
  // The drive is still an undoable disk here, yet switching its channel off closes the whole
  // drive.
  EXPECT_FALSE(enabled("ata.0.master"));
  EXPECT_FALSE(enabled("ata.0.resources.irq"));

  set_num("floppy.0.devtype", 4);
  EXPECT_FALSE(enabled("floppy.0.readonly"));  // path "none"
  set_str("floppy.0.path", "a.img");
  EXPECT_TRUE(enabled("floppy.0.readonly"));
  EXPECT_FALSE(enabled("boot_params.load32bitos.path"));
  set_choice("boot_params.load32bitos.which", "linux");
  EXPECT_TRUE(enabled("boot_params.load32bitos.initrd"));
}

TEST_F(TreeTest, AutoFloppyMediaIsDetectedFromTheImage) {
  FILE* fp = fopen("auto.img", "wb");
  ASSERT_NE(fp, nullptr);
  // Writing one byte at offset 1474559 gives a file of 1474560 bytes, which is 80 tracks x 2 sides
  // x 18 sectors x 512 bytes, without writing the rest.
  fseek(fp, 1474560 - 1, SEEK_SET);
  fputc(0, fp);
  fclose(fp);
  set_str("floppy.0.path", "auto.img");
  // The path has to be set first, since choosing auto is what makes the hook look at the image.
  set_choice("floppy.0.type", "auto");
  EXPECT_EQ(num("floppy.0.type"), KV_FLOPPY_1_44);
  EXPECT_EQ(num("floppy.0.devtype"), 4);
  set_str("floppy.0.path", "no-such.img");
  // The first detection replaced auto by a fixed type, so auto is chosen again for the new path.
  // An image that cannot be found gives KV_FLOPPY_NONE.
  set_choice("floppy.0.type", "auto");
  EXPECT_EQ(num("floppy.0.type"), KV_FLOPPY_NONE);
}

TEST_F(TreeTest, ResetBringsBackTheDefaults) {
  set_num("cpu.ips", 5000000);
  set_str("log.filename", "x.log");
  kv_bool_param_c* speaker = kv_siminterface->get_param_bool("general.plugin_ctrl.speaker", nullptr);
  ASSERT_NE(speaker, nullptr);
  speaker->set_value(0);
  reset_param_tree();
  EXPECT_EQ(num("cpu.ips"), 4000000);
  EXPECT_EQ(str("log.filename"), "-");
  // Looked up by path again, so the check does not lean on the pointer taken before the reset.
  EXPECT_EQ(num("general.plugin_ctrl.speaker"), 1);
}

TEST_F(TreeTest, DeviceListBuilders) {
  kv_list_c* usb = make_usb_param_list("UHCI", "uhci_test", 2);
  ASSERT_NE(usb, nullptr);
  // Three entries for two ports: enabled, port1 and port2.
  EXPECT_EQ(usb->get_size(), 3);
  EXPECT_EQ(std::string(usb->get_title()), "UHCI Configuration");
  EXPECT_FALSE(enabled("ports.usb.uhci_test.port2.options"));
  set_num("ports.usb.uhci_test.enabled", 1);
  EXPECT_TRUE(enabled("ports.usb.uhci_test.port1"));
  EXPECT_TRUE(enabled("ports.usb.uhci_test.port2.options"));
  static_cast<kv_list_c*>(kv_siminterface->lookup_param("ports.usb", nullptr))->remove_child("uhci_test");

  kv_list_c* network = static_cast<kv_list_c*>(kv_siminterface->lookup_param("network", nullptr));
  kv_list_c* card = make_nic_param_list("NE2000", new kv_list_c(network, "nic_test", "NE2000"));
  char mac[64];
  // With card given, the name is looked up relative to that list, not from the root.
  kv_siminterface->get_param_string("mac", card)->format_value(mac, sizeof(mac), 0);
  EXPECT_STREQ(mac, "fe:fd:de:ad:be:ef");
  EXPECT_EQ(choice("network.nic_test.ethmod"), "null");
  network->remove_child("nic_test");
}

TEST(CommandLineTest, ConfigFolderOfANamedFile) {
  struct {
    const char* path;
    const char* folder;
  } cases[] = {{"C:\\vm\\a.rc", "C:\\vm\\"},
               {"a.rc", "a"},
               {"/etc/kelvo/x.rc", "/etc/kelvo/"},
               {"/x.rc", "/"},
               {"", ""}};
  for (const auto& c : cases) {
    // The folder keeps its last separator, slash or backslash, so /x.rc gives /. Without a
    // separator the name up to the dot is left, so a.rc gives a.
    remember_config_folder(c.path);
    EXPECT_STREQ(config_folder, c.folder) << c.path;
  }
  // A longer path is cut to the buffer first; the folder is what the cut part names.
  std::string long_path = std::string(200, 'd') + "/" + std::string(200, 'e') + "/f.rc";
  // The path has 200 + 1 + 200 + 5 = 406 characters. The cut falls before the second slash, which
  // leaves the one after the d run as the last.
  remember_config_folder(long_path.c_str());
  EXPECT_EQ(std::string(config_folder), std::string(200, 'd') + "/");
}

}  // namespace
