// The 3D card as a device: the optional plugin, its PCI function on bus 0 (vendor 3Dfx,
// device 1, one 16 MB memory BAR), start-up with the state's defaults, reset, and the
// saved state.
#include <cstdlib>
#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/display/voodoo.h"
#include "devices/display/voodoo_raster.h"
#include "devices/display/voodoo_texture.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/virtual_timer.h"

// Creates, configures, saves and restores the card, whose working state lives in a single heap
// object reached through voodoo_state. init() attaches the PCI function, registers the two timers
// and builds that state; reset() then fills in the configuration bytes, identification included.
// Guest writes to configuration space either move the memory window through map_window() or switch
// the clock, which queues a mode change on a timer. declare_state() lists the fields to save, and
// on_state_restored() checks them, maps the window again and works out afresh who owns the screen.
kv_voodoo_card_c* voodoo_card = nullptr;
voodoo_state_t* voodoo_state = nullptr;

KV_DEVICE_DECLARE_UNSLOTTED(voodoo, kv_voodoo_card_c, KV_PLUGIN_OPTIONAL)

namespace {

// The configuration bytes a reset writes; every other byte keeps its value.
const struct {
  // Multi-byte fields are stored low byte first: 0x1A, 0x12 is vendor 0x121A, and 0x01, 0x00 is
  // device 1. The 1 at 0x3D selects interrupt pin INTA.
  u8 addr, value;
} pci_config_defaults[] = {
    {0x00, 0x1A}, {0x01, 0x12}, {0x02, 0x01}, {0x03, 0x00}, {0x04, 0x00}, {0x05, 0x00}, {0x06, 0x00},
    {0x07, 0x00}, {0x08, 0x01}, {0x09, 0x00}, {0x0A, 0x00}, {0x0B, 0x00}, {0x0E, 0x00}, {0x10, 0x00},
    {0x11, 0x00}, {0x12, 0x00}, {0x13, 0x00}, {0x3C, 0x00}, {0x3D, 0x01}, {0x40, 0x00}, {0x41, 0x00},
    {0x42, 0x00}, {0x43, 0x00}, {0x44, 0x00}, {0x45, 0x00}, {0x46, 0x00}, {0x47, 0x00}, {0x48, 0x00},
    {0x49, 0x00}, {0x4A, 0x00}, {0x4B, 0x00},
};

// Returns null when the host is out of memory; init() checks for that after all three blocks have
// been requested. The blocks must be released with free(), not delete.
u8* zeroed_ram() { return static_cast<u8*>(calloc(KV_VOODOO_RAM_SIZE, 1)); }

}  // namespace

// Sets only the fields whose default is not zero or that need a table, so the caller must pass a
// state that was zeroed first, as init() does. RAM blocks that already exist are kept, with their
// contents.
void init_rasterizer_hash(voodoo_state_t* v) {
  v->index = 0;
  v->type = 0;
  v->chipmask = 0x0F;
  v->register_access_table = register_access_table;
  v->register_names = register_names;
  v->reg[0][VREG_fbiInit0] = 0x00000410;
  v->reg[0][VREG_fbiInit1] = 0x00201102;
  v->reg[0][VREG_fbiInit2] = 0x80000040;
  v->reg[0][VREG_fbiInit3] = 0x001E4000;
  v->reg[0][VREG_fbiInit4] = 0x00000001;
  v->reg[0][VREG_lfbMode] = 0;
  v->alt_regmap = 0;
  v->pci_init_enable = 0x00000005;
  memset(&v->dac, 0, sizeof(v->dac));

  fbi_state_t& f = v->fbi;
  if (!f.ram) f.ram = zeroed_ram();
  f.mask = KV_VOODOO_RAM_MASK;
  f.frontbuf = 0;
  f.backbuf = 1;
  f.width = 640;
  f.height = 480;
  f.rowpixels = 640;
  f.lfb_stride = 10;
  // Every delta bit takes part in fogging from the table.
  f.fogdelta_mask = 0xFF;
  init_rasterizers(v);
  // Grey ramp with the entry's index in the top byte. The 5-bit index is widened to 8 bits by
  // repeating its top bits, so the ramp reaches full white: i = 5 gives 40 | 1 = 0x29 and the
  // entry 0x05292929, i = 31 gives 248 | 7 = 0xFF.
  for (u32 i = 0; i < 32; i++) {
    const u32 g = (i << 3) | (i >> 2);
    f.clut[i] = (i << 24) | (g << 16) | (g << 8) | g;
  }
  // The 33rd entry closes the ramp, with index 0x20 and white. redraw_needed() puts this same
  // value back if the entry is black while entry 31 is not.
  f.clut[32] = 0x20FFFFFF;
  // Stays pending while fbiInit1 bit 12 is set, as it is in the default above; redraw_needed()
  // consumes it once that bit is clear.
  f.clut_dirty = 1;

  build_shared_texel_tables(&v->tmushare);
  for (int t = 0; t < 2; t++) {
    texture_unit_t& u = v->tmu[t];
    if (!u.ram) u.ram = zeroed_ram();
    // Bank 0 holds the card's own registers, so unit 0 gets bank 1 and unit 1 gets bank 2.
    // validate_restored_state() relies on the same mapping.
    init_texture_unit(&u, v->reg[1 + t], &v->tmushare);
  }
}

// Copes with a partly allocated state, since free() ignores null. Clearing the pointers prevents a
// second free and lets init_rasterizer_hash() allocate again.
void free_voodoo_memories(voodoo_state_t* v) {
  free(v->fbi.ram);
  v->fbi.ram = nullptr;
  for (texture_unit_t& u : v->tmu) {
    free(u.ram);
    u.ram = nullptr;
  }
}

kv_voodoo_card_c::kv_voodoo_card_c() {
  log.set_log_name_and_tag("voodoo", "SST-1");
  voodoo_card = this;
}

kv_voodoo_card_c::~kv_voodoo_card_c() {
  if (voodoo_state) {
    // A mem_base of 0 means no window is mapped. The end address is inclusive: a base of
    // 0xE1000000 ends at 0xE1FFFFFF.
    if (mem_base) guest_memory.detachRangeHandlers(this, mem_base, u64(mem_base) + KV_VOODOO_WINDOW_SIZE - 1);
    // The VGA takes the screen back before the frame buffer that the card displays from is freed.
    if (override_on) device_registry.active_vga->set_override(false, nullptr);
    free_voodoo_memories(voodoo_state);
    delete voodoo_state;
    voodoo_state = nullptr;
  }
  // The timers stay registered (the table has no removal); with no owner they do nothing.
  if (mode_change_timer != 10000) kv_virtual_timers.vtimer_disarm(mode_change_timer);
  if (update_timer != 10000) kv_virtual_timers.vtimer_disarm(update_timer);
  if (voodoo_card == this) voodoo_card = nullptr;
  KV_DLOG_DEBUG("Exit");
}

void kv_voodoo_card_c::init() {
  devfunc = 0;
  // When the attach fails, pci_attached keeps map_window() and reset() from touching the bus.
  pci_attached = device_registry.attach_pci_function(this, &devfunc, "voodoo",
                                                     "Experimental 3dfx Voodoo Graphics (SST-1/2)");
  memset(pci_conf, 0, sizeof(pci_conf));
  mem_base = 0;
  // Registered on the first init() only, so a repeated call reuses the timer.
  // request_mode_change() arms it.
  if (mode_change_timer == 10000)
    mode_change_timer =
        kv_virtual_timers.vtimer_register(this, mode_change_entry, 1000, false, false, "voodoo_mode_change");
  // The 50000 here is only a starting value: mode_change() arms the timer with the period derived
  // from the video timing registers.
  if (update_timer == 10000)
    update_timer = kv_virtual_timers.vtimer_register(this, update_entry, 50000, true, false, "voodoo_update");
  clock_enabled = 1;
  if (voodoo_state) {
    free_voodoo_memories(voodoo_state);
    delete voodoo_state;
  }
  // The parentheses matter: they zero the whole object, and init_rasterizer_hash() allocates a RAM
  // block only where it finds a null pointer.
  voodoo_state = new voodoo_state_t();
  init_rasterizer_hash(voodoo_state);
  if (!voodoo_state->fbi.ram || !voodoo_state->tmu[0].ram || !voodoo_state->tmu[1].ram)
    KV_DLOG_PANIC("cannot allocate the card's memories");
  KV_DLOG_INFO("Voodoo initialized");
}

// Does the same for every kind of reset. The table must be written first, because the interrupt is
// lowered on the pin read from byte 0x3D. Registers, frame buffer and texture memory keep their
// contents.
void kv_voodoo_card_c::reset(unsigned) {
  for (const auto& d : pci_config_defaults) pci_conf[d.addr] = d.value;
  if (pci_attached) device_registry.active_pci2isa->pci_set_irq(devfunc, pci_conf[0x3D], 0);
}

// ---- PCI configuration space

u32 kv_voodoo_card_c::read_config(u8 address, unsigned len) {
  if (len == 0) return 0;
  u32 value = 0;
  // Bytes past the end of the space read as a missing function's would.
  for (unsigned i = 0; i < len && i < 4; i++) {
    // The sum is wider than the u8 address, so it does not wrap: a 4-byte read at 0xFE takes two
    // real bytes and then 0xFF twice.
    const unsigned a = address + i;
    value |= u32(a < 256 ? pci_conf[a] : 0xFF) << (8 * i);
  }
  if (len == 1)
    KV_DLOG_DEBUG("read  PCI register 0x%02x value 0x%02x", address, value);
  else if (len == 2)
    KV_DLOG_DEBUG("read  PCI register 0x%02x value 0x%04x", address, value);
  else if (len == 4)
    KV_DLOG_DEBUG("read  PCI register 0x%02x value 0x%08x", address, value);
  return value;
}

// Passes the BAR bytes and mem_base to the mapping helper, so the bytes must be complete before
// the call.
void kv_voodoo_card_c::map_window() {
  if (!pci_attached) return;
  if (map_pci_mem_bar(this, voodoo_mem_read, voodoo_mem_write, &mem_base, &pci_conf[0x10],
                      KV_VOODOO_WINDOW_SIZE))
    KV_DLOG_INFO("new mem base address: 0x%08x", mem_base);
}

void kv_voodoo_card_c::write_config(u8 address, u32 value, unsigned len) {
  // Tests only the first byte's address. A write that starts lower and runs into this range still
  // has those bytes dropped, by the default case below.
  if (len == 0 || (address >= 0x14 && address <= 0x33)) return;
  // Collected over the loop so that a 4-byte BAR write moves the window once, with the full new
  // address, and not once per byte.
  bool bar_changed = false;
  for (unsigned i = 0; i < len && i < 4; i++) {
    const unsigned a = address + i;
    if (a > 0xFF) break;  // past the end of the space: dropped
    const u8 v = u8(value >> (8 * i));
    const u8 old = pci_conf[a];
    switch (a) {
      // Only bit 1, memory space enable, can be set: writing 0x07 stores 0x02.
      case 0x04: pci_conf[a] = v & 0x02; break;
      case 0x10:
        // The low four bits of a memory BAR are read-only type flags, so the old ones are kept.
        pci_conf[a] = u8((v & 0xF0) | (old & 0x0F));
        bar_changed |= pci_conf[a] != old;
        break;
      case 0x11:
      case 0x12:
      case 0x13:
        pci_conf[a] = v;
        bar_changed |= v != old;
        break;
      case 0x3C:
        pci_conf[a] = v;
        if (v != old) KV_DLOG_INFO("new irq line = %d", v);
        break;
      case 0x40:
      case 0x41:
        pci_conf[a] = v;
        // Replaces one byte of the copy the card works with. With the value at 0x00000005, writing
        // 0x12 to 0x41 gives 0x00001205; bits 16-31 cannot be reached from here.
        voodoo_state->pci_init_enable =
            (voodoo_state->pci_init_enable & ~(0xFFu << (8 * (a - 0x40)))) | (u32(v) << (8 * (a - 0x40)));
        break;
      case 0xC0:
        pci_conf[a] = v;
        // The write itself is the command and its value is not looked at. The screen changes hands
        // later, when the timer armed by request_mode_change() runs mode_change().
        clock_enabled = 1;
        request_mode_change();
        break;
      case 0xE0:
        pci_conf[a] = v;
        // With the clock off, mode_change() gives the screen back to the VGA if the card has it.
        clock_enabled = 0;
        request_mode_change();
        break;
      default: break;
    }
  }
  if (bar_changed) map_window();
  if (len == 1)
    KV_DLOG_DEBUG("write PCI register 0x%02x value 0x%02x", address, value);
  else if (len == 2)
    KV_DLOG_DEBUG("write PCI register 0x%02x value 0x%04x", address, value);
  else if (len == 4)
    KV_DLOG_DEBUG("write PCI register 0x%02x value 0x%08x", address, value);
}

// ---- Saved state

void kv_voodoo_card_c::declare_state() {
  // The entries below are given addresses inside the state and its RAM blocks, so init() must have
  // run first.
  if (!voodoo_state) return;
  voodoo_state_t* v = voodoo_state;
  kv_list_c* list = state_list("voodoo", "Voodoo State");
  if (!list) return;
  char name[16];
  kv_list_c* vstate = new kv_list_c(list, "vstate", "Voodoo Device State");
  // Saved as one raw block of 4 banks x 256 registers x 4 bytes = 4096 bytes, in the host's byte
  // order.
  new kv_data_param_c(vstate, "reg", reinterpret_cast<u8*>(v->reg), int(sizeof(v->reg)));
  KV_STATE_NUM(vstate, v->alt_regmap);
  KV_STATE_NUM(vstate, v->pci_init_enable, 16);
  kv_list_c* dac = new kv_list_c(vstate, "dac", "DAC");
  for (int i = 0; i < 8; i++) {
    snprintf(name, sizeof(name), "reg%d", i);
    new kv_shadow_num_c(dac, name, &v->dac.reg[i], 16);
  }
  KV_STATE_NUM(dac, v->dac.read_result, 16);

  fbi_state_t& f = v->fbi;
  kv_list_c* fbi = new kv_list_c(vstate, "fbi", "framebuffer");
  new kv_data_param_c(fbi, "ram", f.ram, int(KV_VOODOO_RAM_SIZE));
  for (int i = 0; i < 3; i++) {
    snprintf(name, sizeof(name), "rgboffs%d", i);
    new kv_shadow_num_c(fbi, name, &f.rgboffs[i], 16);
  }
  KV_STATE_NUM(fbi, f.auxoffs, 16);
  KV_STATE_NUM(fbi, f.frontbuf);
  KV_STATE_NUM(fbi, f.backbuf);
  KV_STATE_NUM(fbi, f.swaps_pending);
  KV_STATE_NUM(fbi, f.yorigin);
  KV_STATE_NUM(fbi, f.width);
  KV_STATE_NUM(fbi, f.height);
  KV_STATE_NUM(fbi, f.rowpixels);
  KV_STATE_NUM(fbi, f.vblank);
  KV_STATE_NUM(fbi, f.vblank_count);
  KV_STATE_FLAG(fbi, f.vblank_swap_pending);
  KV_STATE_NUM(fbi, f.vblank_swap);
  KV_STATE_NUM(fbi, f.vblank_dont_swap);
  KV_STATE_FLAG(fbi, f.cheating_allowed);
  KV_STATE_NUM(fbi, f.sign);
  KV_STATE_NUM(fbi, f.ax);
  KV_STATE_NUM(fbi, f.ay);
  KV_STATE_NUM(fbi, f.bx);
  KV_STATE_NUM(fbi, f.by);
  KV_STATE_NUM(fbi, f.cx);
  KV_STATE_NUM(fbi, f.cy);
  KV_STATE_NUM(fbi, f.startr);
  KV_STATE_NUM(fbi, f.startg);
  KV_STATE_NUM(fbi, f.startb);
  KV_STATE_NUM(fbi, f.starta);
  KV_STATE_NUM(fbi, f.startz);
  KV_STATE_NUM(fbi, f.startw);
  KV_STATE_NUM(fbi, f.drdx);
  KV_STATE_NUM(fbi, f.dgdx);
  KV_STATE_NUM(fbi, f.dbdx);
  KV_STATE_NUM(fbi, f.dadx);
  KV_STATE_NUM(fbi, f.dzdx);
  KV_STATE_NUM(fbi, f.dwdx);
  KV_STATE_NUM(fbi, f.drdy);
  KV_STATE_NUM(fbi, f.dgdy);
  KV_STATE_NUM(fbi, f.dbdy);
  KV_STATE_NUM(fbi, f.dady);
  KV_STATE_NUM(fbi, f.dzdy);
  KV_STATE_NUM(fbi, f.dwdy);
  kv_list_c* fogblend = new kv_list_c(fbi, "fogblend");
  kv_list_c* fogdelta = new kv_list_c(fbi, "fogdelta");
  for (int i = 0; i < 64; i++) {
    snprintf(name, sizeof(name), "%d", i);
    new kv_shadow_num_c(fogblend, name, &f.fogblend[i]);
    new kv_shadow_num_c(fogdelta, name, &f.fogdelta[i]);
  }
  new kv_data_param_c(fbi, "clut", reinterpret_cast<u8*>(f.clut), int(sizeof(f.clut)));
  KV_STATE_FLAG(fbi, f.clut_dirty);

  kv_list_c* tmu = new kv_list_c(vstate, "tmu", "textures");
  // The units' table and register pointers are host addresses that mean nothing in another run, so
  // they are left out.
  for (int t = 0; t < 2; t++) {
    texture_unit_t& u = v->tmu[t];
    snprintf(name, sizeof(name), "%d", t);
    kv_list_c* unit = new kv_list_c(tmu, name);
    new kv_data_param_c(unit, "ram", u.ram, int(KV_VOODOO_RAM_SIZE));
    KV_STATE_FLAG(unit, u.regdirty);
    KV_STATE_NUM(unit, u.starts);
    KV_STATE_NUM(unit, u.startt);
    KV_STATE_NUM(unit, u.startw);
    KV_STATE_NUM(unit, u.dsdx);
    KV_STATE_NUM(unit, u.dtdx);
    KV_STATE_NUM(unit, u.dwdx);
    KV_STATE_NUM(unit, u.dsdy);
    KV_STATE_NUM(unit, u.dtdy);
    KV_STATE_NUM(unit, u.dwdy);
    KV_STATE_NUM(unit, u.lodmin);
    KV_STATE_NUM(unit, u.lodmax);
    KV_STATE_NUM(unit, u.lodbias);
    KV_STATE_NUM(unit, u.lodmask);
    kv_list_c* lodoffset = new kv_list_c(unit, "lodoffset");
    for (int i = 0; i < 9; i++) {
      snprintf(name, sizeof(name), "%d", i);
      new kv_shadow_num_c(lodoffset, name, &u.lodoffset[i]);
    }
    KV_STATE_NUM(unit, u.detailmax);
    KV_STATE_NUM(unit, u.detailbias);
    KV_STATE_NUM(unit, u.wmask);
    KV_STATE_NUM(unit, u.hmask);
    kv_list_c* ncc = new kv_list_c(unit, "ncc");
    for (int n = 0; n < 2; n++) {
      ncc_table_t& table = u.ncc[n];
      snprintf(name, sizeof(name), "%d", n);
      kv_list_c* tl = new kv_list_c(ncc, name);
      KV_STATE_FLAG(tl, table.dirty);
      // The order must match quad_names, because position is all that ties an array to its saved
      // name.
      s32* const quads[6] = {table.ir, table.ig, table.ib, table.qr, table.qg, table.qb};
      static const char* const quad_names[6] = {"ir", "ig", "ib", "qr", "qg", "qb"};
      for (int q = 0; q < 6; q++) {
        kv_list_c* ql = new kv_list_c(tl, quad_names[q]);
        for (int i = 0; i < 4; i++) {
          snprintf(name, sizeof(name), "%d", i);
          new kv_shadow_num_c(ql, name, &quads[q][i]);
        }
      }
      kv_list_c* yl = new kv_list_c(tl, "y");
      for (int i = 0; i < 16; i++) {
        snprintf(name, sizeof(name), "%d", i);
        new kv_shadow_num_c(yl, name, &table.y[i]);
      }
      new kv_data_param_c(tl, "texel", reinterpret_cast<u8*>(table.texel), int(sizeof(table.texel)));
    }
    new kv_data_param_c(unit, "palette", reinterpret_cast<u8*>(u.palette), int(sizeof(u.palette)));
    new kv_data_param_c(unit, "palettea", reinterpret_cast<u8*>(u.palettea), int(sizeof(u.palettea)));
  }
  KV_STATE_NUM(vstate, v->send_config);

  kv_list_c* vdraw = new kv_list_c(list, "vdraw", "Voodoo Draw State");
  KV_STATE_FLAG(vdraw, clock_enabled);
  KV_STATE_FLAG(vdraw, output_on);
  KV_STATE_FLAG(vdraw, override_on);
  // mem_base is not declared with the flags above; after a restore map_window() sets it from the
  // BAR bytes.
  add_pci_config_state(list);
}

// A saved state is outside input: indices and offsets that the card uses to address its
// memories are brought back into range before anything reads them.
void kv_voodoo_card_c::validate_restored_state() {
  voodoo_state_t* v = voodoo_state;
  fbi_state_t& f = v->fbi;
  // KV_VOODOO_NO_BUFFER is a legal value and passes through; any other offset beyond the RAM is
  // clamped, so 0x500000 becomes 0x3FFFFF.
  for (int i = 0; i < 3; i++)
    if (f.rgboffs[i] != KV_VOODOO_NO_BUFFER && f.rgboffs[i] > KV_VOODOO_RAM_MASK)
      f.rgboffs[i] = KV_VOODOO_RAM_MASK;
  // Only the third colour buffer may be absent. The first two must have a real offset, since the
  // buffer indices can always select them.
  if (f.rgboffs[0] == KV_VOODOO_NO_BUFFER) f.rgboffs[0] = 0;
  if (f.rgboffs[1] == KV_VOODOO_NO_BUFFER) f.rgboffs[1] = 0;
  if (f.auxoffs != KV_VOODOO_NO_BUFFER && f.auxoffs > KV_VOODOO_RAM_MASK) f.auxoffs = KV_VOODOO_RAM_MASK;
  // The index limit depends on the third buffer: a frontbuf of 2 is kept when that buffer exists
  // and becomes 0 when it does not.
  const u8 buffers = f.rgboffs[2] == KV_VOODOO_NO_BUFFER ? 2 : 3;
  if (f.frontbuf >= buffers) f.frontbuf = 0;
  if (f.backbuf >= buffers) f.backbuf = 1;
  // Masking keeps these three within 0-1023 by dropping the higher bits, so 1024 becomes 0,
  // whereas rowpixels below is clamped to 960.
  f.yorigin &= 0x3FF;
  f.width &= 0x3FF;
  f.height &= 0x3FF;
  if (f.rowpixels > 15 * 64) f.rowpixels = 15 * 64;
  v->alt_regmap &= 1;
  v->send_config &= 1;
  // The derived texture state is not saved: it is rebuilt from the registers.
  for (texture_unit_t& u : v->tmu) {
    // The pointer difference is the unit's index, 0 or 1, which selects bank 1 or 2.
    u.regs = v->reg[1 + (&u - v->tmu)];
    u.regdirty = 1;
    u.ncc[0].dirty = u.ncc[1].dirty = 1;
  }
}

// Validation has to come first, because mode_change() can draw a frame at once from the restored
// offsets and indices.
void kv_voodoo_card_c::on_state_restored() {
  if (!voodoo_state) return;
  validate_restored_state();
  map_window();
  voodoo_state->fbi.video_changed = 1;
  // Frame times belong to the running session, and in_vertical_retrace() subtracts this one from
  // the current time, so it starts again from now.
  frame_start_usec = kv_pc_services.time_in_usec();
  // Whether the card shows the screen follows from the restored registers alone: the
  // flag saved with them says only whether the VGA must be given the screen back.
  const bool was_shown = override_on != 0;
  // Left set, this flag could make mode_change() return early as already showing the same picture,
  // without claiming the screen from the VGA.
  override_on = 0;
  mode_change_pending = 0;
  mode_change();
  // Reached when the clock or output is off or the timing is unusable. With the flag cleared
  // above, mode_change() does not call give_screen_back(), so its steps are carried out here.
  if (!override_on) {
    if (update_timer != 10000) kv_virtual_timers.vtimer_disarm(update_timer);
    if (was_shown) device_registry.active_vga->set_override(false, nullptr);
  }
}
