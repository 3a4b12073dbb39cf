// Device bases, interface stubs and the plugin registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../framework_timers/log_capture.h"
#include "devices/bus/device_registry.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"
#include "temp_dir.h"

namespace {

// ---------------------------------------------------------------------------------
// Interface stubs

std::string stub_text(const char* op, const char* kind) {
  return std::string(op) + " called in " + kind + " stub. you must not have loaded the " + kind + " plugin";
}

TEST(InterfaceStubs, LoudStubsNameTheOperationAndTheMissingPlugin) {
  LogCapture::start();
  kv_device_registry_c& r = device_registry;
  struct Case {
    const char* op;
    const char* kind;
    std::function<u64()> call;  // answers what the operation answered (0 for none)
  };
  const std::vector<Case> cases = {
      {"raise_irq", "pic",
       [&] {
         r.active_pic->raise_irq(3);
         return 0;
       }},
      {"IAC", "pic", [&] { return u64(r.active_pic->IAC()); }},
      {"registerDMA8Channel", "dma",
       [&] { return u64(r.active_dma->registerDMA8Channel(2, nullptr, nullptr, "fd")); }},
      {"raise_HLDA", "dma",
       [&] {
         r.active_dma->raise_HLDA();
         return 0;
       }},
      {"get_reg", "cmos", [&] { return u64(r.active_cmos->get_reg(0x10)); }},
      {"mem_read", "vga", [&] { return u64(r.active_vga->mem_read(0xA0000)); }},
      {"gen_scancode", "keyboard",
       [&] {
         r.active_keyboard->gen_scancode(5);
         return 0;
       }},
      {"set_media_status", "floppy", [&] { return u64(r.active_floppy->set_media_status(0, 1)); }},
      {"set_enabled", "gameport",
       [&] {
         r.active_gameport->set_enabled(true);
         return 0;
       }},
      {"pci_set_irq", "pci2isa",
       [&] {
         r.active_pci2isa->pci_set_irq(0x10, 1, 1);
         return 0;
       }},
      {"init", "HD",
       [&] {
         r.active_hd->init();
         return 0;
       }},
      {"bmdma_read_sector", "HD",
       [&] {
         u32 n = 512;
         return u64(r.active_hd->bmdma_read_sector(0, nullptr, &n));
       }},
      {"init_image", "hdimage_ctl",
       [&] { return u64(r.stub_hdimage_ctl.init_image(0, 0, nullptr) != nullptr); }},
      {"init_module", "netmod_ctl",
       [&] { return u64(r.active_netmod_ctl->init_module(nullptr, nullptr, nullptr, nullptr) != nullptr); }},
      {"init_device", "usb_devctl",
       [&] { return u64(r.active_usb_devctl->init_device(nullptr, nullptr, nullptr, nullptr)); }},
      {"init_module", "soundmod_ctl",
       [&] { return u64(r.active_soundmod_ctl->init_module("wave", nullptr) != nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + "." + c.op);
    LogCapture::take();
    EXPECT_EQ(c.call(), 0u);
    EXPECT_TRUE(contains(LogCapture::take(), stub_text(c.op, c.kind)));
  }
}

TEST(InterfaceStubs, KindsWhoseAbsenceIsNormalStaySilent) {
  LogCapture::start();
  kv_device_registry_c& r = device_registry;
  EXPECT_FALSE(r.active_pci_ide->busmaster_ready());
  r.active_pci_ide->busmaster_flag_irq(0);
  r.active_acpi->on_apm_command(0x55);
  r.active_ioapic->set_mmio_window(true, 0);
  r.active_ioapic->note_eoi(0x30);
  r.active_ioapic->set_irq_level(4, true);
  EXPECT_EQ(r.active_cmos->clock_seconds(), 0);
  r.active_usb_devctl->send_device_message(nullptr, 0);
  EXPECT_FALSE(r.active_soundmod_ctl->start_beep(440.0f));
  EXPECT_FALSE(r.active_soundmod_ctl->stop_beep());
  EXPECT_EQ(LogCapture::take(), "");
  // Devices forward to the I/O APIC only when it is more than its stub.
  EXPECT_EQ(r.active_ioapic, &r.stub_ioapic);
}

struct BeepGui : kv_host_gui_c {
  std::vector<float> on;
  int off = 0;
  void gui_beep_on(float f) override { on.push_back(f); }
  void gui_beep_off() override { off++; }
};

TEST(InterfaceStubs, TheSpeakerStubBeepsThroughTheDisplay) {
  BeepGui gui;
  kv_host_gui_c* saved = kv_gui;
  kv_gui = &gui;
  device_registry.active_speaker->start_beep(880.0f);
  device_registry.active_speaker->stop_beep();
  kv_gui = saved;
  EXPECT_EQ(gui.on, std::vector<float>{880.0f});
  EXPECT_EQ(gui.off, 1);
}

// ---------------------------------------------------------------------------------
// PCI function base

bool mem_rd(u64, u32, void*, void*) { return true; }
bool mem_wr(u64, u32, void*, void*) { return true; }

class PciFunction : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::start();
    guest_memory.configureRam(1 << 20, 1 << 20);
  }
  void TearDown() override { guest_memory.releaseRam(); }
  // The device's claim on the 1 MB block of `addr`, as guest memory keeps it.
  const mem_range_handler_t* claim_at(u64 addr) {
    return guest_memory.range_handler_table[addr >> KV_MEM_BLOCK_SHIFT];
  }
  // The guest's bytes, with the BAR's read-only flag bits kept (the low nibble of a
  // memory BAR, the low two bits of an I/O BAR).
  void write_bar(u8* bar, u32 value, u8 flag_bits = 0x0F) {
    u8 flags = bar[0] & flag_bits;
    for (int i = 0; i < 4; i++) bar[i] = u8(value >> (8 * i));
    bar[0] = u8((bar[0] & ~flag_bits) | flags);
  }
  u32 bar_value(const u8* bar) { return bar[0] | bar[1] << 8 | bar[2] << 16 | u32(bar[3]) << 24; }
  kv_pci_function_c fn;
};

TEST_F(PciFunction, AMemoryBarProbeReadsBackItsSize) {
  u8* bar = &fn.pci_conf[0x10];
  write_bar(bar, 0xFFFFFFFF);
  EXPECT_FALSE(fn.map_pci_mem_bar(&fn, mem_rd, mem_wr, &fn.pci_bar_base[0], bar, 0x2000000));
  EXPECT_EQ(bar_value(bar), 0xFE000000u);
  EXPECT_EQ(claim_at(0xFE000000), nullptr);

  write_bar(bar, 0xE0000000);
  EXPECT_TRUE(fn.map_pci_mem_bar(&fn, mem_rd, mem_wr, &fn.pci_bar_base[0], bar, 0x2000000));
  for (u64 addr : {0xE0000000ull, 0xE1FFFFFFull}) {
    ASSERT_NE(claim_at(addr), nullptr);
    EXPECT_EQ(claim_at(addr)->owner, &fn);
    EXPECT_EQ(claim_at(addr)->begin, 0xE0000000u);
    EXPECT_EQ(claim_at(addr)->end, 0xE1FFFFFFu);
  }
  EXPECT_EQ(claim_at(0xE2000000), nullptr);
  // Writing the current base again changes nothing (a second claim would be refused).
  EXPECT_FALSE(fn.map_pci_mem_bar(&fn, mem_rd, mem_wr, &fn.pci_bar_base[0], bar, 0x2000000));
  write_bar(bar, 0);
  EXPECT_TRUE(fn.map_pci_mem_bar(&fn, mem_rd, mem_wr, &fn.pci_bar_base[0], bar, 0x2000000));
  EXPECT_EQ(claim_at(0xE0000000), nullptr);
  EXPECT_EQ(fn.pci_bar_base[0], 0u);
}

TEST_F(PciFunction, MemoryBarsBelowOneMegabyteOrSixtyFourBitsAreRefused) {
  for (u8 flags : {0x02, 0x04}) {
    u8* bar = &fn.pci_conf[0x14];
    bar[0] = flags;
    write_bar(bar, 0xD0000000);
    EXPECT_FALSE(fn.map_pci_mem_bar(&fn, mem_rd, mem_wr, &fn.pci_bar_base[1], bar, 0x1000));
    char msg[64];
    snprintf(msg, sizeof(msg), "PCI base memory flag 0x%02x not supported", flags);
    EXPECT_TRUE(contains(LogCapture::take(), msg));
  }
  EXPECT_EQ(claim_at(0xD0000000), nullptr);
}

// A window placed over another device's is refused whole and named in the log; the
// function keeps no mapping (a later move maps it from scratch) and the other device
// keeps its own.
TEST_F(PciFunction, AWindowOverAnotherDevicesIsRefusedWhole) {
  kv_pci_function_c other;
  ASSERT_TRUE(guest_memory.attachRangeHandlers(&other, mem_rd, mem_wr, nullptr, 0xFEBC0000, 0xFEBDFFFF));
  fn.pci_conf[0] = 0x86, fn.pci_conf[1] = 0x80, fn.pci_conf[2] = 0x0E, fn.pci_conf[3] = 0x10;
  u8* bar = &fn.pci_conf[0x10];
  write_bar(bar, 0xFEBA0000);
  ASSERT_TRUE(fn.map_pci_mem_bar(&fn, mem_rd, mem_wr, &fn.pci_bar_base[0], bar, 0x20000));
  write_bar(bar, 0xFEBC0000);  // moved onto the other window
  EXPECT_TRUE(fn.map_pci_mem_bar(&fn, mem_rd, mem_wr, &fn.pci_bar_base[0], bar, 0x20000));
  EXPECT_TRUE(contains(LogCapture::take(),
                       "PCI function 8086:100e: memory window 0xfebc0000 - 0xfebdffff "
                       "overlaps another mapping; the window is not mapped"));
  EXPECT_EQ(fn.pci_bar_base[0], 0u);
  EXPECT_EQ(claim_at(0xFEBA0000)->owner, &other);  // the old window is gone
  EXPECT_EQ(claim_at(0xFEBA0000)->next, nullptr);
  write_bar(bar, 0xFEBE0000);
  EXPECT_TRUE(fn.map_pci_mem_bar(&fn, mem_rd, mem_wr, &fn.pci_bar_base[0], bar, 0x20000));
  EXPECT_EQ(fn.pci_bar_base[0], 0xFEBE0000u);
  EXPECT_EQ(claim_at(0xFEBE0000)->owner, &fn);
}

// A restore maps what the saved machine had mapped: a window the saved machine refused
// stays unmapped even when its device comes back before the one that held the place.
TEST_F(PciFunction, ARestoreKeepsARefusedWindowUnmappedInEitherOrder) {
  for (bool refused_first : {true, false}) {
    SCOPED_TRACE(refused_first ? "the refused window restored first" : "the mapped window restored first");
    kv_pci_function_c holder, loser;
    u8* held = &holder.pci_conf[0x10];
    u8* lost = &loser.pci_conf[0x14];
    write_bar(held, 0xFEBF0000);
    write_bar(lost, 0xFEBF1000);
    ASSERT_TRUE(holder.map_pci_mem_bar(&holder, mem_rd, mem_wr, &holder.pci_bar_base[0], held, 0x2000));
    ASSERT_TRUE(loser.map_pci_mem_bar(&loser, mem_rd, mem_wr, &loser.pci_bar_base[1], lost, 0x1000));
    EXPECT_EQ(loser.pci_bar_base[1], 0u);
    EXPECT_EQ(loser.refused_windows, 0x02);
    // The restored machine starts with nothing mapped and maps from the saved registers.
    ASSERT_TRUE(guest_memory.detachRangeHandlers(&holder, 0xFEBF0000, 0xFEBF1FFF));
    holder.pci_bar_base[0] = 0;
    device_registry.restoring_state = true;
    auto restore = [&](kv_pci_function_c& f, u8* bar, u32* base, u32 size) {
      f.map_pci_mem_bar(&f, mem_rd, mem_wr, base, bar, size);
    };
    if (refused_first) restore(loser, lost, &loser.pci_bar_base[1], 0x1000);
    restore(holder, held, &holder.pci_bar_base[0], 0x2000);
    if (!refused_first) restore(loser, lost, &loser.pci_bar_base[1], 0x1000);
    device_registry.restoring_state = false;
    EXPECT_EQ(holder.pci_bar_base[0], 0xFEBF0000u);
    EXPECT_EQ(loser.pci_bar_base[1], 0u);
    EXPECT_EQ(claim_at(0xFEBF1000)->owner, &holder);
    // Once running, the guest may place the window again.
    write_bar(lost, 0xFEBF4000);
    EXPECT_TRUE(loser.map_pci_mem_bar(&loser, mem_rd, mem_wr, &loser.pci_bar_base[1], lost, 0x1000));
    EXPECT_EQ(loser.pci_bar_base[1], 0xFEBF4000u);
    EXPECT_EQ(loser.refused_windows, 0);
    guest_memory.detachRangeHandlers(&holder, 0xFEBF0000, 0xFEBF1FFF);
    guest_memory.detachRangeHandlers(&loser, 0xFEBF4000, 0xFEBF4FFF);
  }
}

u32 io_rd(void*, u32, unsigned) { return 0x5A; }
void io_wr(void*, u32, u32, unsigned) {}

TEST_F(PciFunction, AnIoBarMapsOnlyThePortsWithAWidthMask) {
  kv_device_registry_c& r = device_registry;
  const u8 masks[8] = {1, 1, 3, 0, 7, 0, 0, 0};
  u8* bar = &fn.pci_conf[0x20];
  bar[0] = 0x01;
  write_bar(bar, 0xFFFFFFFF, 0x03);
  EXPECT_FALSE(fn.map_pci_io_bar(&fn, io_rd, io_wr, &fn.pci_bar_base[4], bar, 8, masks, "nic"));
  write_bar(bar, 0xC000, 0x03);
  ASSERT_TRUE(fn.map_pci_io_bar(&fn, io_rd, io_wr, &fn.pci_bar_base[4], bar, 8, masks, "nic"));
  EXPECT_EQ(fn.pci_bar_base[4], 0xC000u);
  for (u32 i = 0; i < 8; i++) {
    io_port_handler_t* h = r.read_port_table[0xC000 + i];
    if (masks[i]) {
      EXPECT_NE(h, &r.io_read_handlers) << i;
      EXPECT_EQ(h->width_mask, masks[i]) << i;
      EXPECT_NE(r.write_port_table[0xC000 + i], &r.io_write_handlers) << i;
    } else {
      EXPECT_EQ(h, &r.io_read_handlers) << i;
    }
  }
  write_bar(bar, 0xD000, 0x03);
  ASSERT_TRUE(fn.map_pci_io_bar(&fn, io_rd, io_wr, &fn.pci_bar_base[4], bar, 8, masks, "nic"));
  EXPECT_EQ(r.read_port_table[0xC004], &r.io_read_handlers);
  EXPECT_EQ(r.port_read(0xD004, 4), 0x5Au);
  write_bar(bar, 0, 0x03);
  ASSERT_TRUE(fn.map_pci_io_bar(&fn, io_rd, io_wr, &fn.pci_bar_base[4], bar, 8, masks, "nic"));
  EXPECT_EQ(r.read_port_table[0xD004], &r.io_read_handlers);
}

TEST_F(PciFunction, RomImagesAreSizedToAPowerOfTwo) {
  struct {
    long size;
    u32 rom_size;  // 0: refused
    const char* message;
  } cases[] = {
      {32768, 32768, nullptr},
      {33280, 65536, nullptr},
      {512, 512, nullptr},
      {131584, 0, "PCI ROM image too large"},
      {1000, 0, "PCI ROM image size must be multiple of 512 (size = 1000)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    kv_test::ScratchDir scratch("rom");
    const std::string file = scratch.file("rom.bin");
    const char* path = file.c_str();
    std::vector<u8> bytes(size_t(c.size), 0xA5);
    FILE* f = fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
    kv_pci_function_c rom;
    LogCapture::take();
    rom.read_pci_rom_image(path);
    std::string log = LogCapture::take();
    EXPECT_EQ(rom.rom_size, c.rom_size);
    if (c.message) {
      EXPECT_TRUE(contains(log, c.message)) << log;
      EXPECT_EQ(rom.rom_image, nullptr);
    } else {
      ASSERT_NE(rom.rom_image, nullptr);
      EXPECT_EQ(rom.rom_image[c.size - 1], 0xA5);
      if (c.rom_size > u32(c.size)) {
        EXPECT_EQ(rom.rom_image[c.size], 0);
      }
    }
  }
  kv_pci_function_c none;
  none.read_pci_rom_image("");
  EXPECT_TRUE(contains(LogCapture::take(), "PCI ROM image undefined"));
  none.read_pci_rom_image("/nonexistent/rom.bin");
  EXPECT_TRUE(contains(LogCapture::take(), "couldn't open PCI ROM image file '/nonexistent/rom.bin'."));
}

// ---------------------------------------------------------------------------------
// Plugin registry

std::vector<std::string> passes;

struct Model : kv_device_model_c {
  std::string name;
  explicit Model(std::string n) : name(std::move(n)) {}
  ~Model() override { passes.push_back("delete " + name); }
  void init() override { passes.push_back("init " + name); }
  void reset(unsigned kind) override { passes.push_back("reset " + name); }
  void declare_state() override { passes.push_back("state " + name); }
};

int serial_loads = 0;
int serial_unloads = 0;
int fake_serial_load(plugin_t*, int kind, int, char**) {
  serial_loads++;
  add_device_record(nullptr, kind, new Model("serial"), "serial");
  return 0;
}
void fake_serial_unload() { serial_unloads++; }

compiled_plugin_t* row_named(const char* name) {
  for (compiled_plugin_t* row = compiled_plugins; strcmp(row->name, "NULL"); row++)
    if (!strcmp(row->name, name)) return row;
  return nullptr;
}

TEST(PluginRegistry, HoldsEveryOptionalDeviceInOrder) {
  std::vector<std::string> names;
  for (compiled_plugin_t* row = compiled_plugins; strcmp(row->name, "NULL"); row++)
    names.push_back(row->name);
  EXPECT_EQ(names, (std::vector<std::string>{"unmapped", "biosdev", "speaker", "extfpuirq", "parallel",
                                             "serial", "e1000", "es1370", "gameport", "ne2k", "sb16",
                                             "usb_uhci", "usb_xhci", "voodoo"}));
  EXPECT_EQ(load_compiled_plugin("floppy"), 0);
  EXPECT_EQ(unload_compiled_plugin("floppy", 1), 0);
}

TEST(PluginRegistry, PassesRunCoreThenStandardThenOptional) {
  LogCapture::start();
  passes.clear();
  compiled_plugin_t* serial = row_named("serial");
  compiled_plugin_t saved = *serial;
  serial->plugin_load = fake_serial_load;
  serial->plugin_unload = fake_serial_unload;
  serial_loads = serial_unloads = 0;

  EXPECT_EQ(load_compiled_plugin("serial"), 1);
  EXPECT_EQ(load_compiled_plugin("serial"), 1);
  EXPECT_EQ(serial_loads, 1);
  add_device_record(nullptr, KV_PLUGIN_STANDARD, new Model("keyboard"), "keyboard");
  add_device_record(nullptr, KV_PLUGIN_CORE, new Model("pic"), "pic");
  add_device_record(nullptr, 42, new Model("odd"), "odd");
  EXPECT_EQ(device_is_present("keyboard"), 1);
  EXPECT_EQ(device_is_present("pic"), 0);  // core devices are not searched

  init_all_devices();
  reset_all_devices(KV_RESET_KIND_HARD);
  declare_all_device_state();
  EXPECT_EQ(passes, (std::vector<std::string>{"init pic", "init keyboard", "init serial", "reset pic",
                                              "reset keyboard", "reset serial", "state pic", "state serial",
                                              "state keyboard", "state odd"}));
  EXPECT_TRUE(contains(LogCapture::take(), "init_dev of 'pic' plugin device by virtual method"));

  // The optional device's own unload deletes it; the registry deletes the others.
  passes.clear();
  unload_optional_devices();
  unload_core_devices();
  EXPECT_EQ(serial_unloads, 1);
  EXPECT_EQ(serial->loaded, 0u);
  EXPECT_EQ(passes, (std::vector<std::string>{"delete keyboard", "delete odd", "delete pic"}));
  EXPECT_EQ(device_is_present("keyboard"), 0);
  passes.clear();
  init_all_devices();
  EXPECT_TRUE(passes.empty());
  *serial = saved;
}

TEST(PluginRegistry, UnloadingAKnownButUnloadedPluginCallsNothing) {
  compiled_plugin_t* serial = row_named("serial");
  compiled_plugin_t saved = *serial;
  serial->plugin_load = fake_serial_load;
  serial->plugin_unload = fake_serial_unload;
  serial_loads = serial_unloads = 0;
  EXPECT_EQ(unload_compiled_plugin("serial", 1), 1);
  EXPECT_EQ(serial_unloads, 0);
  ASSERT_EQ(load_compiled_plugin("serial"), 1);
  EXPECT_EQ(unload_compiled_plugin("serial", 1), 1);
  EXPECT_EQ(serial_unloads, 1);
  EXPECT_EQ(device_is_present("serial"), 0);
  *serial = saved;
}

// ---------------------------------------------------------------------------------
// Device declarations

struct DeclaredPic : kv_pic_iface_c {
  struct {
    u8 imr;
    u32 busy;
  } regs = {0x5A, 1};
  void declare_state() override {
    kv_list_c* list = state_list("declared_pic", "Declared PIC State");
    if (!list) return;
    KV_STATE_NUM(list, regs.imr, 16);
    KV_STATE_FLAG(list, regs.busy);
  }
};

struct DeclaredService : kv_device_model_c {};

struct DeclaredPort : kv_device_model_c {};

int port_options_added = 0;
int port_options_removed = 0;

}  // namespace

KV_DEVICE_DECLARE(declared_pic, DeclaredPic, pic, KV_PLUGIN_CORE)
KV_DEVICE_DECLARE_FULL(declared_service, DeclaredService,
                       KV_PLUGIN_CORE | KV_DEVICE_UNLISTED | KV_DEVICE_ONCE, nullptr, nullptr, nullptr,
                       nullptr)
KV_DEVICE_DECLARE_FULL(
    declared_port, DeclaredPort, KV_DEVICE_AS_LOADED, nullptr, nullptr, [] { port_options_added++; },
    [] { port_options_removed++; })

namespace {

TEST(DeviceDeclaration, ACoreDeviceHoldsItsSlotWhileItLives) {
  device_registry.point_to_stubs();
  EXPECT_EQ(declared_pic_plugin_load(nullptr, KV_PLUGIN_STANDARD, 0, nullptr), -1);
  EXPECT_EQ(declared_pic_model(), nullptr);
  EXPECT_EQ(device_registry.active_pic, &device_registry.stub_pic);

  ASSERT_EQ(declared_pic_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
  DeclaredPic* pic = declared_pic_model();
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(device_registry.active_pic, pic);
  // The registry deletes core devices; the slot and the model's handle go with it.
  unload_core_devices();
  EXPECT_EQ(declared_pic_model(), nullptr);
  EXPECT_EQ(device_registry.active_pic, &device_registry.stub_pic);
}

TEST(DeviceDeclaration, TheSavedStateIsNamedByTheFieldAndGoesWithTheModel) {
  kv_siminterface_c* before = kv_siminterface;
  create_siminterface();
  kv_siminterface->create_state_root();
  kv_list_c* root = kv_siminterface->state_root();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(declared_pic_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
  DeclaredPic* pic = declared_pic_model();
  // A second declaration replaces the first list instead of adding a twin.
  pic->declare_state();
  pic->declare_state();
  int lists = 0;
  for (int i = 0; i < root->get_size(); i++)
    if (!strcmp(root->child_at(i)->get_name(), "declared_pic")) lists++;
  EXPECT_EQ(lists, 1);
  kv_number_param_c* imr = kv_siminterface->get_param_num("declared_pic.imr", root);
  kv_number_param_c* busy = kv_siminterface->get_param_num("declared_pic.busy", root);
  ASSERT_NE(imr, nullptr);
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(imr->get_value64(), 0x5A);
  EXPECT_EQ(busy->get_value64(), 1);
  imr->set_value(0x33);
  EXPECT_EQ(pic->regs.imr, 0x33);

  unload_core_devices();
  EXPECT_EQ(root->child_named("declared_pic"), nullptr);
  if (kv_siminterface != before) delete kv_siminterface;
  kv_siminterface = before;
}

TEST(DeviceDeclaration, AnUnlistedServiceIsMadeOnceAndKeptOutOfThePasses) {
  passes.clear();
  ASSERT_EQ(declared_service_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
  DeclaredService* first = declared_service_model();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(declared_service_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
  EXPECT_EQ(declared_service_model(), first);
  // Not in the core list: the registry's shutdown leaves it to its own unload.
  unload_core_devices();
  EXPECT_EQ(declared_service_model(), first);
  declared_service_plugin_unload();
  EXPECT_EQ(declared_service_model(), nullptr);
}

TEST(DeviceDeclaration, ADeviceJoinsAsItsLoaderAsks) {
  port_options_added = port_options_removed = 0;
  ASSERT_EQ(declared_port_plugin_load(nullptr, KV_PLUGIN_STANDARD, 0, nullptr), 0);
  EXPECT_EQ(port_options_added, 1);
  EXPECT_EQ(device_is_present("declared_port"), 1);
  EXPECT_NE(declared_port_model(), nullptr);
  // A device outside the compiled table is deleted by the registry itself.
  unload_optional_devices();
  EXPECT_EQ(declared_port_model(), nullptr);
  EXPECT_EQ(device_is_present("declared_port"), 0);
}

}  // namespace

namespace {

u32 pic_port_read(void*, u32, unsigned) { return 0x11; }

struct FakePic : kv_pic_iface_c {
  std::vector<unsigned> raised;
  void raise_irq(unsigned line) override { raised.push_back(line); }
};

TEST(BoardShutdown, EveryInterfaceFieldFallsBackToItsStub) {
  LogCapture::start();
  passes.clear();
  FakePic* pic = new FakePic;
  device_registry.active_pic = pic;
  add_device_record(nullptr, KV_PLUGIN_CORE, pic, "pic");
  device_registry.active_pic->raise_irq(4);
  EXPECT_EQ(pic->raised, std::vector<unsigned>{4});
  ASSERT_TRUE(device_registry.add_port_reader(pic, pic_port_read, 0x20, "8259", 1));
  kv_pc_services.timer_register_ticks(nullptr, nullptr, 100, false, false, "a");
  kv_pc_services.timer_register_ticks(nullptr, nullptr, 100, false, false, "b");

  kv_pc_services.system_exit();
  EXPECT_EQ(kv_pc_services.numTimers, 2u);
  EXPECT_EQ(device_registry.active_pic, &device_registry.stub_pic);
  EXPECT_EQ(device_registry.port_read(0x20, 1), 0xFFFFFFFFu);
  LogCapture::take();
  device_registry.active_pic->raise_irq(4);
  EXPECT_TRUE(
      contains(LogCapture::take(), "raise_irq called in pic stub. you must not have loaded the pic plugin"));
}

}  // namespace
