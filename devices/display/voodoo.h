// The first-generation 3D accelerator (SST-1, "Voodoo Graphics") beside the VGA card: a
// PCI function with one 16 MB memory window that holds the register file, the linear
// frame buffer and the texture memory, its own 4 MB frame buffer with two or three
// colour buffers and a depth/alpha buffer, and a video output that takes the screen
// over from the VGA while the guest has it switched on.
//
// voodoo_card.cc: the device, its PCI function, start-up and saved state.
// voodoo_regs.cc: the register file, the DAC and the buffer swap.
// voodoo_memory.cc: the memory window, the frame buffer layout and the LFB.
// voodoo_display.cc: the mode change, the refresh and the VGA takeover.
//
// voodoo_raster*.cc, voodoo_fastfill.cc, voodoo_pipeline.h: triangles, the fast fill and
// the pixel pipeline.
//
// Every access is carried out completely inside the guest's memory access: there is no
// command FIFO; a triangle or a fill is finished when its command's write returns.
#pragma once

#include "devices/display/vga_core.h"
#include "framework/types.h"

#define KV_VOODOO_WINDOW_SIZE 0x1000000u
#define KV_VOODOO_RAM_SIZE 0x400000u
#define KV_VOODOO_RAM_MASK 0x3FFFFFu
#define KV_VOODOO_NO_BUFFER 0xFFFFFFFFu
#define KV_VOODOO_CLUT_ENTRIES 33u

// Register numbers (word offsets in the register space) that the card acts on.
enum : u32 {
  VREG_status = 0x000 / 4,
  VREG_vertexAx = 0x008 / 4,
  VREG_vertexCy = 0x01C / 4,
  VREG_startR = 0x020 / 4,
  VREG_dWdY = 0x07C / 4,
  VREG_triangleCMD = 0x080 / 4,
  VREG_fvertexAx = 0x088 / 4,
  VREG_fdWdY = 0x0FC / 4,
  VREG_ftriangleCMD = 0x100 / 4,
  VREG_fbzColorPath = 0x104 / 4,
  VREG_fogMode = 0x108 / 4,
  VREG_alphaMode = 0x10C / 4,
  VREG_fbzMode = 0x110 / 4,
  VREG_lfbMode = 0x114 / 4,
  VREG_clipLeftRight = 0x118 / 4,
  VREG_clipLowYHighY = 0x11C / 4,
  VREG_nopCMD = 0x120 / 4,
  VREG_fastfillCMD = 0x124 / 4,
  VREG_swapbufferCMD = 0x128 / 4,
  VREG_fogColor = 0x12C / 4,
  VREG_zaColor = 0x130 / 4,
  VREG_chromaKey = 0x134 / 4,
  VREG_stipple = 0x140 / 4,
  VREG_color0 = 0x144 / 4,
  VREG_color1 = 0x148 / 4,
  VREG_fbiPixelsIn = 0x14C / 4,
  VREG_fbiChromaFail = 0x150 / 4,
  VREG_fbiZfuncFail = 0x154 / 4,
  VREG_fbiAfuncFail = 0x158 / 4,
  VREG_fbiPixelsOut = 0x15C / 4,
  VREG_fogTable160 = 0x160 / 4,
  VREG_fogTable1dc = 0x1DC / 4,
  VREG_fbiInit4 = 0x200 / 4,
  VREG_vRetrace = 0x204 / 4,
  VREG_backPorch = 0x208 / 4,
  VREG_videoDimensions = 0x20C / 4,
  VREG_fbiInit0 = 0x210 / 4,
  VREG_fbiInit1 = 0x214 / 4,
  VREG_fbiInit2 = 0x218 / 4,
  VREG_fbiInit3 = 0x21C / 4,
  VREG_hSync = 0x220 / 4,
  VREG_vSync = 0x224 / 4,
  VREG_clutData = 0x228 / 4,
  VREG_dacData = 0x22C / 4,
  VREG_maxRgbDelta = 0x230 / 4,
  VREG_fbiSwapHistory = 0x258 / 4,
  VREG_fbiTrianglesOut = 0x25C / 4,
  VREG_textureMode = 0x300 / 4,
  VREG_tLOD = 0x304 / 4,
  VREG_tDetail = 0x308 / 4,
  VREG_texBaseAddr = 0x30C / 4,
  VREG_texBaseAddr_3_8 = 0x318 / 4,
  VREG_trexInit0 = 0x31C / 4,
  VREG_trexInit1 = 0x320 / 4,
  VREG_nccTable0 = 0x324 / 4,
  VREG_nccTable1 = 0x354 / 4,
  VREG_nccTable1_B = 0x380 / 4,
};

struct dac_state_t {
  u8 reg[8];
  u8 read_result;
};

// The frame buffer interface: the frame buffer RAM and its layout, the buffer indices,
// the triangle setup registers, the fog tables, the CLUT and the swap fields.
struct fbi_state_t {
  u8* ram;
  u32 mask;
  u32 rgboffs[3];
  u32 auxoffs;
  u8 frontbuf, backbuf, swaps_pending;
  u32 video_changed;
  u32 yorigin;
  u32 lfb_stride;
  u32 width, height, rowpixels;
  u8 vblank, vblank_count;
  u32 vblank_swap_pending;
  u8 vblank_swap, vblank_dont_swap;
  u32 cheating_allowed;
  s32 sign;
  s16 ax, ay, bx, by, cx, cy;
  s32 startr, startg, startb, starta, startz;
  s64 startw;
  s32 drdx, dgdx, dbdx, dadx, dzdx;
  s64 dwdx;
  s32 drdy, dgdy, dbdy, dady, dzdy;
  s64 dwdy;
  u32 lfb_reads, lfb_writes;
  u8 fogblend[64];
  u8 fogdelta[64];
  u8 fogdelta_mask;
  u32 clut[512];
  u32 clut_dirty;
};

struct ncc_table_t {
  u32 dirty;
  u32* regs;         // the twelve registers in the unit's bank
  u32* palettelink;  // the unit's palette (table 0 only)
  s32 ir[4], ig[4], ib[4], qr[4], qg[4], qb[4];
  s32 y[16];
  u32 texel[256];
};

// Texel expansion tables that both texture units share, ARGB (alpha in bits 24-31).
struct shared_texel_tables_t {
  u32 rgb332[256];
  u32 alpha8[256];
  u32 int8[256];
  u32 ai44[256];
  u32 rgb565[65536];
  u32 argb1555[65536];
  u32 argb4444[65536];
  // Formats 6, 7 and 15 name no texel layout: they expand through this all-zero table.
  u32 undefined[256];
};

struct texture_unit_t {
  u8* ram;
  u32 memmask;  // every texture memory address is masked with it
  u32* regs;    // this unit's register bank
  u32 regdirty;
  u32 basemask;
  u8 baseshift;
  s64 starts, startt, startw, dsdx, dtdx, dwdx, dsdy, dtdy, dwdy;
  s32 lodmin, lodmax, lodbias;  // LOD values: 1/256 of a level
  u32 lodmask;                  // bit n: the unit holds level n
  u32 lodoffset[9];
  s32 detailmax, detailbias;
  u8 detailshift;
  u32 wmask, hmask;
  u32 fracmask;
  ncc_table_t ncc[2];
  const u32* activetable;
  const u32* formattables[16];
  u32 palette[256];
  u32 palettea[256];
};

// The counters a rasterizer keeps for the thread index it is given (always block 0).
struct voodoo_thread_stats_t {
  u32 pixels_in, pixels_out, chroma_fail, zfunc_fail, afunc_fail, clip_fail, stipple_count;
  u32 unused[9];
};

struct voodoo_stats_t {
  u32 swaps;
  u32 triangles;
  u32 lfb_accesses;
  u32 texture_writes;
  u32 texture_mode[16];  // triangles drawn per texel format
  u32 total_clipped;     // pixels removed by the clip rectangle's left and right edges
  u32 total_stippled;    // pixels rejected by the stipple test
  voodoo_thread_stats_t thread_blocks[16];
};

struct span_extent_t {
  s16 startx, stopx;
};
struct triangle_setup_t;

// One scanline rasterizer: (destination colour buffer, y, span, setup, thread index).
typedef void (*scanline_callback_t)(u16* dest, s32 y, const span_extent_t* span,
                                    const triangle_setup_t* setup, s32 threadid);

// A rasterizer record: the mode words it was chosen for and its entry point.
struct rasterizer_entry_t {
  rasterizer_entry_t* next;
  scanline_callback_t callback;
  u8 is_generic;
  u8 display;
  u32 hits;
  u32 polys;
  u32 fbzColorPath, alphaMode, fogMode, fbzMode, textureMode0, textureMode1;
};

#define KV_VOODOO_RASTER_POOL 1024
#define KV_VOODOO_RASTER_BUCKETS 97

struct voodoo_state_t {
  u8 index;
  u8 type;
  u8 chipmask;
  u32 reg[4][256];
  const u8* register_access_table;
  const char* const* register_names;
  u8 alt_regmap;
  u32 pci_init_enable;
  dac_state_t dac;
  fbi_state_t fbi;
  texture_unit_t tmu[2];
  shared_texel_tables_t tmushare;
  u32 send_config;
  voodoo_stats_t stats;
  // The rasterizer records (voodoo_raster.cc): never freed, not saved.
  rasterizer_entry_t rasterizer_pool[KV_VOODOO_RASTER_POOL];
  s32 rasterizer_count;
  rasterizer_entry_t* rasterizer_hash[KV_VOODOO_RASTER_BUCKETS];
  // The dither tables: index (y & 3) << 11 | value << 3 | (x & 3) << 1 | green.
  u8 dither4_lookup[8192];
  u8 dither2_lookup[8192];
};

class kv_voodoo_card_c : public kv_override_device_c, public kv_pci_function_c {
 public:
  kv_voodoo_card_c();
  ~kv_voodoo_card_c() override;

  void init() override;
  void reset(unsigned kind) override;
  void declare_state() override;
  void on_state_restored() override;
  void redraw_area(unsigned x0, unsigned y0, unsigned width, unsigned height) override;
  void refresh_display(bool redraw) override;
  u32 read_config(u8 address, unsigned len) override;
  void write_config(u8 address, u32 value, unsigned len) override;

  // The video output (voodoo_display.cc).
  void request_mode_change();
  void mode_change();
  void update_display();
  bool redraw_needed();
  // The refresh period and retrace start of the timing registers; false when they
  // describe no usable frame (a vertical total of 0, no sync values).
  bool derive_timing(u64* period_usec, u64* retrace_usec, u32* vfreq) const;
  // Status bit 6: whether the beam is in the vertical retrace now.
  bool in_vertical_retrace() const;

  u32 out_width = 0, out_height = 0;
  u64 update_period_usec = 0;
  u64 retrace_start_usec = 0;
  u64 frame_start_usec = 0;
  u32 clock_enabled = 0, output_on = 0, override_on = 0, mode_change_pending = 0;
  int mode_change_timer = 10000, update_timer = 10000;
  u8 devfunc = 0;
  u32 mem_base = 0;
  bool pci_attached = false;  // a failed attach leaves the card off the bus for good

  kv_rate_limit_t guest_errors;

 private:
  static void mode_change_entry(void* owner);
  static void update_entry(void* owner);
  void map_window();
  void give_screen_back();
  void validate_restored_state();

  bool size_clamp_logged = false;
};

// The one card and its state.
extern kv_voodoo_card_c* voodoo_card;
extern voodoo_state_t* voodoo_state;

extern const char* const register_names[256];
extern const u8 register_access_table[256];
extern const u8 register_alias_map[64];
extern const u8 dac_id_table[16];

// The state's defaults, memories and tables, and the predefined rasterizers' records.
void init_rasterizer_hash(voodoo_state_t* v);
void free_voodoo_memories(voodoo_state_t* v);

// The memory window (voodoo_memory.cc). `len` may be anything: the access is split into
// naturally aligned dwords.
bool voodoo_mem_read(u64 addr, u32 len, void* data, void* param);
bool voodoo_mem_write(u64 addr, u32 len, void* data, void* param);
u32 lfb_read(u32 offset);
void lfb_write(u32 offset, u32 data, u32 mem_mask);
void recompute_video_memory(voodoo_state_t* v);
// Pixels a buffer at byte offset `offs` holds before the RAM ends (0 for no buffer).
u32 buffer_pixel_limit(u32 offs);
void texture_memory_write(u32 offset, u32 data);

// The register file (voodoo_regs.cc).
u32 voodoo_reg_read(u32 offset);
void voodoo_reg_write(u32 offset, u32 data);
s32 float_to_fixed32(u32 data, int fraction_bits);
s64 float_to_fixed64(u32 data);
void swap_buffers(voodoo_state_t* v, u32 data);
void do_buffer_swap(voodoo_state_t* v);
void write_ncc_register(ncc_table_t* table, unsigned index, u32 data);

KV_DEVICE_EXTERN(voodoo, kv_voodoo_card_c)
