// Direct start of a 32-bit operating system image. The machine has been built and
// reset; this copies the image (and an initial RAM disk) into RAM, leaves what a Linux
// kernel expects in its boot parameter page, and puts CPU 0 into 32-bit protected mode
// at the image's entry point. A replay file of port accesses can first bring the
// devices into a known state.
#include "machine/os_loader.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "cpu/cpu.h"
#include "devices/bus/device_registry.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "host/host_file.h"
#include "memory/guest_memory.h"

namespace {

// The parameter page and the GDT share one 4 KB page: kGdtBase is offset 0x400 in it, so the
// descriptors written at page[0x410] and page[0x418] are entries 2 and 3 of that table. Moving one
// constant means moving the other.
const u64 kBootParams = 0x90000;
const u64 kGdtBase = 0x90400;
const u64 kKernelBase = 0x100000;
const u64 kInitrdBase = 0x800000;

// Stores the low byte first whatever the host's byte order: 0xAA55 at 0x1FE becomes 55 at 0x1FE
// and AA at 0x1FF.
void put16(u8* page, unsigned off, u16 v) {
  page[off] = u8(v);
  page[off + 1] = u8(v >> 8);
}

void put32(u8* page, unsigned off, u32 v) {
  for (int i = 0; i < 4; i++) page[off + i] = u8(v >> (8 * i));
}

FILE* open_regular(const char* path, const char* mode) {
  return host_path_is_no_file(path) ? nullptr : fopen(path, mode);
}

// Each line holds a decimal length and operation, then a hexadecimal port and value: "1 1 70 80"
// writes the byte 0x80 to port 0x70. A line that does not parse is skipped if the panic returns,
// and reads need a fourth field too although it is not used.
void replay_io_file(const char* path) {
  FILE* fp = open_regular(path, "r");
  if (!fp) {
    kv_general_log->log_panic("could not open IO init file.");
    return;
  }
  char line[256];
  while (fgets(line, sizeof(line), fp)) {
    unsigned len, op, port, value;
    if (sscanf(line, "%u %u %x %x", &len, &op, &port, &value) != 4) {
      kv_general_log->log_panic("could not open IO init file.");
      continue;
    }
    if (len != 1 && len != 2 && len != 4) {
      kv_general_log->log_error("IO init file: access length %u ignored", len);
      continue;
    }
    // The value read is dropped; the read is made for its effect on the device.
    if (op == 0)
      device_registry.port_read(port & 0xFFFF, len);
    else if (op == 1)
      device_registry.port_write(port & 0xFFFF, value, len);
    else
      kv_general_log->log_panic("bad IO op in init filen");
  }
  fclose(fp);
}

// The descriptor cache of a flat 4 GB segment.
void load_flat_segment(kv_processor_c* cpu, unsigned seg, u16 selector, bool code) {
  seg_register_t& s = cpu->sregs[seg];
  s.selector.value = selector;
  // A selector carries its table index above three low bits, so 0x10 gives index 2 with RPL 0.
  s.selector.index = selector >> 3;
  s.selector.ti = 0;
  s.selector.rpl = selector & 3;
  s.cache.valid = KV_SEG_VALID_CACHE;
  s.cache.p = 1;
  s.cache.dpl = 0;
  s.cache.segment = 1;
  // Type 0xB is execute/read code and 0x3 read/write data, both already marked accessed.
  s.cache.type = code ? 0xB : 0x3;
  s.cache.u.segment.base = 0;
  s.cache.u.segment.limit_scaled = 0xFFFFFFFFu;
  s.cache.u.segment.granularity = 1;
  s.cache.u.segment.d_b = 1;
}

// Writes into guest RAM page by page, as a bus master would.
void write_ram(u64 addr, u8* data, size_t len) {
  while (len) {
    // Bytes left in the current page: at 0x100F00 the first part is 0x100 long and later ones
    // start on a page boundary. This keeps dmaWritePhysicalPage from logging a cross-page error.
    size_t n = 0x1000 - (addr & 0xFFF);
    if (n > len) n = len;
    guest_memory.dmaWritePhysicalPage(addr, unsigned(n), data);
    addr += n;
    data += n;
    len -= n;
  }
}

}  // namespace

u32 load_kernel_image(const char* path, u64 addr) {
  FILE* fp = open_regular(path, "rb");
  if (!fp) {
    KV_LOG_INFO(kv_general_log, "load_kernel_image: couldn't open image file '%s'.", path);
    kv_siminterface->quit_sim(1);
    return 0;
  }
  struct stat st;
  if (fstat(fileno(fp), &st) != 0) {
    fclose(fp);
    KV_LOG_INFO(kv_general_log, "load_kernel_image: couldn't stat image file '%s'.", path);
    kv_siminterface->quit_sim(1);
    return 0;
  }
  u64 size = u64(st.st_size);
  u64 ram = guest_memory.get_memory_len();
  if (ram < (u64(1) << 32) && addr + size > ram) {
    fclose(fp);
    kv_general_log->log_panic("load_kernel_image: address range > physical memsize!");
    kv_siminterface->quit_sim(1);
    return 0;
  }
  static u8 piece[KV_MEM_BLOCK_LEN];
  u64 done = 0;
  while (done < size) {
    u64 at = addr + done;
    // Distance to the next block boundary, so no piece crosses one or outgrows the buffer. The
    // mask needs KV_MEM_BLOCK_LEN to be a power of two.
    u64 room = KV_MEM_BLOCK_LEN - (at & (KV_MEM_BLOCK_LEN - 1));
    u64 n = size - done < room ? size - done : room;
    size_t got = fread(piece, 1, size_t(n), fp);
    // A short read is fine, since `done` advances by what arrived. Zero bytes before the expected
    // end must stop the loop, which would otherwise never finish.
    if (got == 0) {
      fclose(fp);
      KV_LOG_INFO(kv_general_log, "load_kernel_image: read failed on image");
      kv_siminterface->quit_sim(1);
      return 0;
    }
    write_ram(at, piece, got);
    done += got;
  }
  fclose(fp);
  KV_LOG_INFO(kv_general_log, "load_kernel_image: '%s', size=%u read into memory at %08x", path,
              unsigned(size), unsigned(addr));
  // Rounds up to whole pages: 5000 gives 8192, while 4096 stays 4096.
  return u32((size + 4095) & ~u64(4095));
}

void load_32bit_os_image() {
  const char* iolog = kv_param_string(KV_PARAM_BOOT_PARAMS_LOAD32BITOS_IOLOG, "");
  // The replay comes first, so the interrupt controller and CPU settings made below have the last
  // word over whatever the file did.
  if (*iolog) replay_io_file(iolog);

  int os = int(kv_param_enum(KV_PARAM_BOOT_PARAMS_LOAD32BITOS_WHICH, 0));
  const char* path = kv_param_string(KV_PARAM_BOOT_PARAMS_LOAD32BITOS_PATH, "");
  kv_processor_c* cpu = kv_cpu_count ? kv_cpu_table[0] : nullptr;
  if (os == 1) {
    load_kernel_image(path, kKernelBase);
    const char* initrd = kv_param_string(KV_PARAM_BOOT_PARAMS_LOAD32BITOS_INITRD, "");
    // Both stay zero when no RAM disk is named, and go into the page that way.
    u32 initrd_addr = 0, initrd_size = 0;
    if (*initrd) {
      initrd_size = load_kernel_image(initrd, kInitrdBase);
      initrd_addr = u32(kInitrdBase);
    }
    static u8 page[4096];
    // The buffer is static, so it is cleared on each call; fields not set below then reach the
    // kernel as zero.
    memset(page, 0, sizeof(page));
    page[0x006] = 3;
    page[0x007] = 80;
    put16(page, 0x00A, 3);
    page[0x00E] = 25;
    page[0x00F] = 1;
    put16(page, 0x010, 16);
    // Memory above the first megabyte in KB: 32 MB of RAM gives 31 * 1024 = 31744.
    put32(page, 0x1E0, u32(((guest_memory.get_memory_len() >> 20) - 1) * 1024));
    put16(page, 0x1FC, 0x0100);
    put16(page, 0x1FE, 0xAA55);
    put32(page, 0x210, 1);
    put32(page, 0x218, initrd_addr);
    put32(page, 0x21C, initrd_size);
    // Entry 2 (selector 0x10) is flat 32-bit code and entry 3 (selector 0x18) flat data, low half
    // first. CS is loaded directly below, so the guest needs the table once it reloads a segment
    // register itself.
    put32(page, 0x410, 0x0000FFFF);
    put32(page, 0x414, 0x00CF9A00);
    put32(page, 0x418, 0x0000FFFF);
    put32(page, 0x41C, 0x00CF9200);
    write_ram(kBootParams, page, sizeof(page));

    // The entry point at 1 MB has address bit 20 set; with A20 masked, fetches from it would land
    // at address 0.
    kv_pc_services.set_enable_a20(1);
    // The order matters: after 0x11 to a controller's command port, its data port takes the vector
    // base, the cascade wiring and the mode in turn, and only then mask bits. The bases 0x20 and
    // 0x28 keep IRQs clear of the CPU's exception vectors 0 to 31.
    static const u8 pic_setup[][2] = {{0x20, 0x11}, {0xA0, 0x11}, {0x21, 0x20}, {0xA1, 0x28}, {0x21, 0x04},
                                      {0xA1, 0x02}, {0x21, 0x01}, {0xA1, 0x01}, {0x21, 0xFF}, {0xA1, 0xFB}};
    for (const auto& w : pic_setup) device_registry.port_write(w[0], w[1], 1);
    if (cpu) {
      cpu->EFLAGS &= ~u32(KV_EFLAGS_IF);
      cpu->update_interrupt_mask();
    }
    // Bit 7 of the CMOS index port masks NMI, which clearing IF does not hold back.
    device_registry.port_write(0x70, 0x80, 1);
    if (cpu) {
      cpu->CR0 |= KV_CR0_PE;
      // The kernel's 32-bit entry finds its parameter page through ESI, so this must equal
      // kBootParams.
      cpu->set_reg32(KV_ESI, 0x90000);
      cpu->GDTR.base = kGdtBase;
      cpu->GDTR.limit = 0x400;
      // The far jump through descriptor 2: a flat 32-bit code segment.
      load_flat_segment(cpu, KV_SEG_REG_CS, 0x10, true);
      cpu->RIP() = kKernelBase;
      cpu->prev_rip = kKernelBase;
      // CR0, CS and RIP were written directly, so these two calls must follow the last of those
      // writes.
      cpu->change_cpu_mode();
      cpu->invalidate_fetch_window();
    }
  } else if (os == 2) {
    load_kernel_image(path, kKernelBase);
    if (cpu) {
      cpu->RIP() = kKernelBase;
      cpu->prev_rip = kKernelBase;
      // This system gets no parameter page, GDT or interrupt controller set-up. Only the base,
      // limit and size fields change; selectors and the rest of the cache stay as the reset left
      // them.
      for (unsigned seg : {unsigned(KV_SEG_REG_CS), unsigned(KV_SEG_REG_DS)}) {
        auto& c = cpu->sregs[seg].cache.u.segment;
        c.base = 0;
        c.limit_scaled = 0xFFFFFFFFu;
        c.granularity = 1;
        c.d_b = 1;
      }
      cpu->CR0 |= KV_CR0_PE;
      cpu->change_cpu_mode();
      cpu->invalidate_fetch_window();
    }
  } else {
    kv_general_log->log_panic("load32bitOSImage: OS not recognized");
  }
}
