// A whole board driven by a hostile guest: the fuzz input is a byte program of port
// reads and writes (registered ports and any others), memory-mapped accesses to the VGA
// window, the linear frame buffer and the I/O APIC page, PCI configuration cycles, guest
// RAM contents for the DMA engines and PRD tables to find, and time passing so timers,
// DMA and the display refresh run. The board is built once (building it clears 16 MB of
// video memory, which would cost more than a whole run) and every input starts from a
// hard reset with fresh disk contents and zeroed guest RAM; only video memory and the
// clock carry over, so a finding replays on its own as a rule.
//
// The board: chipset (PIC, PIT, CMOS, DMA, keyboard controller with mouse), the i440FX
// with PIIX3 (PCI-to-ISA, IDE, ACPI), I/O APIC, the VGA with its extension on PCI, a
// stamped hard disk and a small CD image on IDE 0, a 1.44M floppy, serial and parallel
// ports writing to files, speaker, game port and the unmapped-port device.
//
// Several guest mistakes are panics by design (reported, and the run goes on, as when
// the user answers "continue"), so panics are reported, not fatal: KV_FUZZ_LOG names a
// file for the error and panic lines to be reviewed, KV_FUZZ_PANIC_FATAL=1 makes a panic
// end the run so the input that caused it is kept.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devices/bus/device_registry.h"
#include "devices/display/vbe_vga.h"
#include "devices/ports/speaker.h"
#include "devices/storage/floppy.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_tree.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "framework/virtual_timer.h"
#include "gui/host_gui.h"
#include "memory/guest_memory.h"
#include "temp_dir.h"

namespace {

constexpr u64 kRamBytes = 8ull << 20;     // ISA DMA reaches 16 MB: the top half is beyond RAM
constexpr u32 kDiskSectors = 4 * 4 * 17;  // cylinders x heads x sectors per track
constexpr u32 kCdBlocks = 64;
constexpr u32 kFloppyBytes = 1474560;

class FuzzGui : public kv_host_gui_c {};
FuzzGui gui;
bool intr_line = false;
std::string folder;
std::vector<u16> ports;  // every port some device claimed

void cpu_intr_line(unsigned cpu, bool high) {
  if (cpu == 0) intr_line = high;
}

kv_parameter_c* param(const char* path) {
  kv_parameter_c* p = kv_siminterface->lookup_param(path, nullptr);
  if (!p) {
    fprintf(stderr, "board fuzzer: no parameter %s\n", path);
    abort();
  }
  return p;
}
void set_num(const char* path, s64 value) { static_cast<kv_number_param_c*>(param(path))->set_value(value); }
void set_text(const char* path, const std::string& text) {
  static_cast<kv_string_param_c*>(param(path))->set_text(text.c_str());
}
void set_choice(const char* path, const char* choice) {
  if (!static_cast<kv_enum_param_c*>(param(path))->select_by_name(choice)) {
    fprintf(stderr, "board fuzzer: %s has no choice %s\n", path, choice);
    abort();
  }
}

// Writes `bytes` of a pattern to `path`: every 512 bytes carry their own index, so a
// transfer that lands in the wrong place is at least visible when debugging.
void write_image(const std::string& path, u32 bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  u8 sector[512];
  for (u32 n = 0; n < bytes / 512; n++) {
    for (int i = 0; i < 128; i++) memcpy(sector + 4 * i, &n, 4);
    fwrite(sector, 1, sizeof(sector), f);
  }
  fclose(f);
}

void configure() {
  set_choice("ata.0.master.type", "disk");
  set_text("ata.0.master.path", folder + "/hd.img");
  set_choice("ata.0.master.mode", "flat");
  set_num("ata.0.master.cylinders", 4);
  set_num("ata.0.master.heads", 4);
  set_num("ata.0.master.spt", 17);
  set_choice("ata.0.slave.type", "cdrom");
  set_text("ata.0.slave.path", folder + "/cd.iso");
  set_choice("ata.0.slave.status", "inserted");
  set_num("ata.0.resources.enabled", 1);
  set_num("ata.1.resources.enabled", 0);
  set_num("floppy.0.type", FLOPPY_1_44);
  set_num("floppy.0.devtype", 4);
  set_text("floppy.0.path", folder + "/fd.img");
  set_num("floppy.0.status", 1);
  set_num("pci.enabled", 1);
  set_text("pci.slot.1", "pcivga");
  set_text("display.vga_extension", "vbe");
  set_text("memory.standard.vgarom.path", KV_SEABIOS_DIR "/vgabios-stdvga.bin");
  set_choice("keyboard_mouse.mouse.type", "imps2");
}

// Optional devices are loaded by name; their parameters exist once they are.
void load_optional_devices() {
  // The guest's tones stay silent: a fuzzing run sounds nothing on the host.
  kv_speaker_c::play_host_beep = [](u32, u32) {};
  kv_speaker_c::open_host_beep = [](char* why, size_t size) {
    snprintf(why, size, "the fuzzer's host");
    return false;
  };
  for (const char* name : {"unmapped", "biosdev", "speaker", "parallel", "serial", "gameport"})
    load_compiled_plugin(name);
  set_num("ports.serial.1.enabled", 1);
  set_num("ports.serial.1.mode", 1);  // file
  set_text("ports.serial.1.dev", folder + "/com1.out");
  set_text("ports.parallel.1.file", folder + "/lpt1.out");
}

void fresh_media() {
  write_image(folder + "/hd.img", kDiskSectors * 512);
  // The floppy starts blank (sparse): a guest formats or writes what it likes.
  FILE* fd = fopen((folder + "/fd.img").c_str(), "wb");
  if (!fd || ftruncate(fileno(fd), kFloppyBytes) != 0) abort();
  fclose(fd);
}

void fresh_ram() {
  for (u32 n = 0; n < guest_memory.block_count(); n++) {
    u8* block = guest_memory.blocks[n];
    if (block && block != kv_guest_memory_c::KV_MEM_BLOCK_SWAPPED) memset(block, 0, KV_MEM_BLOCK_LEN);
  }
}

void build_board() {
  fresh_media();
  write_image(folder + "/cd.iso", kCdBlocks * 2048);
  kv_pc_services.numTimers = 1;
  kv_pc_services.start_pc_system(1000000);
  kv_cpu_links = kv_cpu_links_t{};
  kv_cpu_links.count = 1;
  kv_cpu_links.intr_line = cpu_intr_line;
  intr_line = false;
  load_optional_devices();
  device_registry.start_board(&guest_memory);
  device_registry.reset_all(KV_RESET_KIND_HARD);
}

// The fuzz input read front to back; past its end every read gives zeros.
struct Program {
  const u8* data;
  size_t size, at = 0;
  bool done() const { return at >= size; }
  u32 take(unsigned bytes) {
    u32 v = 0;
    for (unsigned i = 0; i < bytes; i++) v |= u32(at < size ? data[at++] : 0) << (8 * i);
    return v;
  }
};

// An operation byte: bits 0-3 the operation, bits 4-5 the access width (1, 2, 4, 1
// bytes), bit 6 its direction or variant.
unsigned width_of(u32 op) { return (op >> 4 & 3) == 1 ? 2 : (op >> 4 & 3) == 2 ? 4 : 1; }
bool variant(u32 op) { return op & 0x40; }

u16 pick_port(Program& p, bool registered) {
  if (registered && !ports.empty()) return ports[p.take(2) % ports.size()];
  return u16(p.take(2));
}

// The memory-mapped windows a guest can reach: the legacy VGA window, the linear frame
// buffer wherever BAR0 put it, the I/O APIC page and the top of the PCI hole.
u64 pick_mmio(Program& p) {
  u32 offset = p.take(3);
  switch (p.take(1) % 4) {
    case 0: return 0xA0000 + (offset & 0x1FFFF);
    case 1: {
      auto* vga = static_cast<kv_vbe_vga_c*>(device_registry.active_vga);
      u32 base = vga->lfb_base ? vga->lfb_base : VBE_ISA_LFB_BASE;
      return u64(base) + (offset & 0xFFFFFF);
    }
    case 2: return 0xFEC00000 + (offset & 0xFFF);
    default: return 0xFE000000 + offset;
  }
}

// Each input gets a bounded amount of emulated time and string-port elements: a guest
// may program the timer to 600 kHz, which costs one timer event per emulated
// microsecond, and a run must stay well inside the fuzzer's time-out.
constexpr u32 kTimeBudgetUsec = 250000;
constexpr u32 kElementBudget = 200000;

// A reset the guest asked for (0xCF9, the keyboard controller, port 0x92, an ACPI
// suspend) comes at the end of the asking instruction, as the simulation loop does it.
void carry_out_reset_request() {
  if (unsigned kind = kv_pc_services.take_reset_request()) kv_pc_services.Reset(kind);
}

void run_program(Program& p) {
  kv_dma_iface_c* dma = device_registry.active_dma;
  int steps = 0;
  u32 time_left = kTimeBudgetUsec, elements_left = kElementBudget;
  while (!p.done() && steps++ < 4096) {
    u32 op = p.take(1);
    unsigned len = width_of(op);
    switch (op & 15) {
      case 0:
      case 1: {
        u16 port = pick_port(p, (op & 15) == 0);
        device_registry.port_write(port, p.take(len), len);
        break;
      }
      case 2:
      case 3: device_registry.port_read(pick_port(p, (op & 15) == 2), len); break;
      case 4:
      case 5: {  // a string instruction: many elements to or from one port
        u16 port = pick_port(p, (op & 15) == 4);
        unsigned count = 1 + p.take(2) % 2048;
        if (count > elements_left) count = elements_left;
        elements_left -= count;
        u32 value = p.take(len);
        for (unsigned i = 0; i < count; i++) {
          if (variant(op))
            device_registry.port_read(port, len);
          else
            device_registry.port_write(port, value, len);
        }
        break;
      }
      case 6: {
        u64 addr = pick_mmio(p);
        u32 value = p.take(len);
        guest_memory.writePhysicalPage(nullptr, addr, len, &value);
        break;
      }
      case 7: {
        u64 addr = pick_mmio(p);
        u32 value = 0;
        guest_memory.readPhysicalPage(nullptr, addr, len, &value);
        break;
      }
      case 9: {                // guest RAM the devices will read: PRD tables, DMA buffers, packets
        u32 addr = p.take(3);  // the low 16 MB, all ISA DMA reaches
        unsigned n = 1 + p.take(1) % 32;
        for (unsigned i = 0; i < n; i++) {
          u8 b = u8(p.take(1));
          guest_memory.writePhysicalPage(nullptr, (addr + i) & 0xFFFFFF, 1, &b);
        }
        break;
      }
      case 10: {  // a configuration cycle on bus 0
        u32 devfunc = p.take(1);
        u32 reg = p.take(1);
        device_registry.port_write(0xCF8, 0x80000000u | devfunc << 8 | (reg & 0xFC), 4);
        if (variant(op))
          device_registry.port_read(0xCFC + (reg & 3), len);
        else
          device_registry.port_write(0xCFC + (reg & 3), p.take(len), len);
        break;
      }
      case 11:  // the CPU acknowledges an interrupt
        if (intr_line) device_registry.active_pic->IAC();
        break;
      case 12:  // a device raises or drops an ISA line
        if (variant(op))
          device_registry.active_pic->raise_irq(p.take(1) % 16);
        else
          device_registry.active_pic->lower_irq(p.take(1) % 16);
        break;
      default: {  // time passes: up to 65 ms (a 600 kHz timer makes longer runs slow)
        u32 usec = 1 + p.take(variant(op) ? 2 : 1);
        if (usec > time_left) usec = time_left;
        time_left -= usec;
        if (usec) kv_pc_services.tick_many(usec);
        break;
      }
    }
    // The CPU grants the bus at the instruction boundary; a transfer that keeps asking
    // is given a bounded number of cycles, as the CPU would run in between.
    for (int i = 0; i < 64 && kv_pc_services.HRQ; i++) dma->raise_HLDA();
    carry_out_reset_request();
  }
  // Let whatever was started finish.
  kv_pc_services.tick_many(20000);
  for (int i = 0; i < 4096 && kv_pc_services.HRQ; i++) dma->raise_HLDA();
  carry_out_reset_request();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The folder goes when the fuzzer ends.
  static kv_test::ScratchDir scratch("fuzz-board");
  folder = scratch.path();
  if (folder.empty()) abort();
  create_siminterface();
  const char* log_path = getenv("KV_FUZZ_LOG");
  kv_log_sink()->open_log_path(log_path ? log_path : "/dev/null");
  if (!kv_general_log) kv_general_log = new logfunctions(kv_log_sink());
  build_param_tree();
  kv_siminterface->create_state_root();
  guest_memory.configureRam(kRamBytes, kRamBytes);
  kv_gui = &gui;
  configure();
  const char* fatal = getenv("KV_FUZZ_PANIC_FATAL");
  int panic = fatal && *fatal == '1' ? ACT_FATAL : ACT_REPORT;
  // Without a log file errors are not even formatted: a guest can make thousands a second.
  int errors = log_path ? ACT_REPORT : ACT_IGNORE;
  int actions[N_LOGLEV] = {ACT_IGNORE, ACT_IGNORE, errors, panic};
  for (int level = 0; level < N_LOGLEV; level++) default_log_actions[level] = actions[level];
  // The registered ports, found once on a built board.
  build_board();
  for (int level = 0; level < N_LOGLEV; level++) kv_log_sink()->set_action_for_all(level, actions[level]);
  for (u32 port = 0; port < KV_PORT_COUNT; port++)
    if (device_registry.read_port_table[port] != &device_registry.io_read_handlers ||
        device_registry.write_port_table[port] != &device_registry.io_write_handlers)
      ports.push_back(u16(port));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fresh_media();
  fresh_ram();
  intr_line = false;
  device_registry.reset_all(KV_RESET_KIND_HARD);
  Program p{data, size};
  run_program(p);
  return 0;
}
