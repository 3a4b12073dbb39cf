// The card's register file: the names and access bits of the 256 register numbers, the
// alternate map, the conversions of the floating-point setup registers, the register
// reads (the computed status word) and writes, the DAC behind dacData, and the buffer
// swap of swapbufferCMD.
#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/display/voodoo.h"
#include "devices/display/voodoo_raster.h"
#include "framework/pc_system.h"

// Numbers 225-255 have no name; the log shows them as "reserved".
const char* const register_names[256] = {
    "status",
    "{intrCtrl}",
    "vertexAx",
    "vertexAy",
    "vertexBx",
    "vertexBy",
    "vertexCx",
    "vertexCy",
    "startR",
    "startG",
    "startB",
    "startZ",
    "startA",
    "startS",
    "startT",
    "startW",
    "dRdX",
    "dGdX",
    "dBdX",
    "dZdX",
    "dAdX",
    "dSdX",
    "dTdX",
    "dWdX",
    "dRdY",
    "dGdY",
    "dBdY",
    "dZdY",
    "dAdY",
    "dSdY",
    "dTdY",
    "dWdY",
    "triangleCMD",
    "reserved084",
    "fvertexAx",
    "fvertexAy",
    "fvertexBx",
    "fvertexBy",
    "fvertexCx",
    "fvertexCy",
    "fstartR",
    "fstartG",
    "fstartB",
    "fstartZ",
    "fstartA",
    "fstartS",
    "fstartT",
    "fstartW",
    "fdRdX",
    "fdGdX",
    "fdBdX",
    "fdZdX",
    "fdAdX",
    "fdSdX",
    "fdTdX",
    "fdWdX",
    "fdRdY",
    "fdGdY",
    "fdBdY",
    "fdZdY",
    "fdAdY",
    "fdSdY",
    "fdTdY",
    "fdWdY",
    "ftriangleCMD",
    "fbzColorPath",
    "fogMode",
    "alphaMode",
    "fbzMode",
    "lfbMode",
    "clipLeftRight",
    "clipLowYHighY",
    "nopCMD",
    "fastfillCMD",
    "swapbufferCMD",
    "fogColor",
    "zaColor",
    "chromaKey",
    "{chromaRange}",
    "{userIntrCMD}",
    "stipple",
    "color0",
    "color1",
    "fbiPixelsIn",
    "fbiChromaFail",
    "fbiZfuncFail",
    "fbiAfuncFail",
    "fbiPixelsOut",
    "fogTable160",
    "fogTable164",
    "fogTable168",
    "fogTable16c",
    "fogTable170",
    "fogTable174",
    "fogTable178",
    "fogTable17c",
    "fogTable180",
    "fogTable184",
    "fogTable188",
    "fogTable18c",
    "fogTable190",
    "fogTable194",
    "fogTable198",
    "fogTable19c",
    "fogTable1a0",
    "fogTable1a4",
    "fogTable1a8",
    "fogTable1ac",
    "fogTable1b0",
    "fogTable1b4",
    "fogTable1b8",
    "fogTable1bc",
    "fogTable1c0",
    "fogTable1c4",
    "fogTable1c8",
    "fogTable1cc",
    "fogTable1d0",
    "fogTable1d4",
    "fogTable1d8",
    "fogTable1dc",
    "{cmdFifoBaseAddr}",
    "{cmdFifoBump}",
    "{cmdFifoRdPtr}",
    "{cmdFifoAMin}",
    "{cmdFifoAMax}",
    "{cmdFifoDepth}",
    "{cmdFifoHoles}",
    "reserved1fc",
    "fbiInit4",
    "vRetrace",
    "backPorch",
    "videoDimensions",
    "fbiInit0",
    "fbiInit1",
    "fbiInit2",
    "fbiInit3",
    "hSync",
    "vSync",
    "clutData",
    "dacData",
    "maxRgbDelta",
    "{hBorder}",
    "{vBorder}",
    "{borderColor}",
    "{hvRetrace}",
    "{fbiInit5}",
    "{fbiInit6}",
    "{fbiInit7}",
    "reserved250",
    "reserved254",
    "{fbiSwapHistory}",
    "{fbiTrianglesOut}",
    "{sSetupMode}",
    "{sVx}",
    "{sVy}",
    "{sARGB}",
    "{sRed}",
    "{sGreen}",
    "{sBlue}",
    "{sAlpha}",
    "{sVz}",
    "{sWb}",
    "{sWtmu0}",
    "{sS/Wtmu0}",
    "{sT/Wtmu0}",
    "{sWtmu1}",
    "{sS/Wtmu1}",
    "{sT/Wtmu1}",
    "{sDrawTriCMD}",
    "{sBeginTriCMD}",
    "reserved2a8",
    "reserved2ac",
    "reserved2b0",
    "reserved2b4",
    "reserved2b8",
    "reserved2bc",
    "{bltSrcBaseAddr}",
    "{bltDstBaseAddr}",
    "{bltXYStrides}",
    "{bltSrcChromaRange}",
    "{bltDstChromaRange}",
    "{bltClipX}",
    "{bltClipY}",
    "reserved2dc",
    "{bltSrcXY}",
    "{bltDstXY}",
    "{bltSize}",
    "{bltRop}",
    "{bltColor}",
    "reserved2f4",
    "{bltCommand}",
    "{bltData}",
    "textureMode",
    "tLOD",
    "tDetail",
    "texBaseAddr",
    "texBaseAddr_1",
    "texBaseAddr_2",
    "texBaseAddr_3_8",
    "trexInit0",
    "trexInit1",
    "nccTable0.0",
    "nccTable0.1",
    "nccTable0.2",
    "nccTable0.3",
    "nccTable0.4",
    "nccTable0.5",
    "nccTable0.6",
    "nccTable0.7",
    "nccTable0.8",
    "nccTable0.9",
    "nccTable0.A",
    "nccTable0.B",
    "nccTable1.0",
    "nccTable1.1",
    "nccTable1.2",
    "nccTable1.3",
    "nccTable1.4",
    "nccTable1.5",
    "nccTable1.6",
    "nccTable1.7",
    "nccTable1.8",
    "nccTable1.9",
    "nccTable1.A",
    "nccTable1.B",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
};

namespace {

constexpr u8 REG_READ = 1, REG_WRITE = 2;

// Every register is readable; the braced registers of the later chips, the counters, the
// status word and vRetrace are not writable.
struct access_table_builder {
  u8 bits[256];
  constexpr access_table_builder() : bits() {
    // The constructor is constexpr, so the table is built at compile time. Numbers from 225 up
    // start as read-only here; the steps below then clear the write bit from chosen numbers under
    // 225.
    for (unsigned n = 0; n < 256; n++) bits[n] = n < 225 ? REG_READ | REG_WRITE : REG_READ;
    // These are byte offsets, four per register, hence the division by 4: 0x204 / 4 = 129, which
    // is vRetrace.
    const unsigned read_only[] = {0x000, 0x004, 0x084, 0x138, 0x13C, 0x14C,
                                  0x150, 0x154, 0x158, 0x15C, 0x204};
    for (unsigned offset : read_only) bits[offset / 4] = REG_READ;
    for (unsigned offset = 0x1E0; offset <= 0x1FC; offset += 4) bits[offset / 4] = REG_READ;
    for (unsigned offset = 0x234; offset <= 0x2FC; offset += 4) bits[offset / 4] = REG_READ;
  }
};
constexpr access_table_builder access_bits;

}  // namespace

// Expands the builder into a plain constant array: each KV_ROW yields 16 consecutive entries, so
// 16 rows with starts 16 apart fill all 256. A wrong start would shift access bits onto other
// registers without a compile error.
const u8 register_access_table[256] = {
#define KV_ROW(n)                                                                                           \
  access_bits.bits[n], access_bits.bits[n + 1], access_bits.bits[n + 2], access_bits.bits[n + 3],           \
      access_bits.bits[n + 4], access_bits.bits[n + 5], access_bits.bits[n + 6], access_bits.bits[n + 7],   \
      access_bits.bits[n + 8], access_bits.bits[n + 9], access_bits.bits[n + 10], access_bits.bits[n + 11], \
      access_bits.bits[n + 12], access_bits.bits[n + 13], access_bits.bits[n + 14], access_bits.bits[n + 15]
    KV_ROW(0),   KV_ROW(16),  KV_ROW(32),  KV_ROW(48),  KV_ROW(64),  KV_ROW(80),  KV_ROW(96),  KV_ROW(112),
    KV_ROW(128), KV_ROW(144), KV_ROW(160), KV_ROW(176), KV_ROW(192), KV_ROW(208), KV_ROW(224), KV_ROW(240),
#undef KV_ROW
};

// In the alternate map each parameter's start value and its X and Y gradients lie next
// to each other, for the fixed-point (8-31) and the floating-point (40-63) forms.
const u8 register_alias_map[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  16, 24, 9,  17, 25, 10, 18, 26, 11, 19, 27, 12, 20,
    28, 13, 21, 29, 14, 22, 30, 15, 23, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 48, 56, 41,
    49, 57, 42, 50, 58, 43, 51, 59, 44, 52, 60, 45, 53, 61, 46, 54, 62, 47, 55, 63,
};

// What a read of DAC register 5 answers, by DAC register 7: the PLL parameters an ICS
// clock chip reports after its reset.
const u8 dac_id_table[16] = {0xFF, 0x55, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x71,
                             0xFF, 0xFF, 0xFF, 0x79, 0xFF, 0xFF, 0xFF, 0xFF};

s32 float_to_fixed32(u32 data, int fraction_bits) {
  const int e = int((data >> 23) & 0xFF);
  const u32 m = (data & 0x7FFFFF) | 0x800000;
  // 150 is the exponent bias 127 plus the 23 mantissa bits, the exponent at which m is already a
  // whole number. A zero input still gets the implicit bit in m, but its e of 0 makes s so
  // negative that the result is 0.
  const int s = e - (150 - fraction_bits);
  u32 r;
  if (s >= 0)
    r = s <= 31 ? u32(u64(m) << s) : 0x7FFFFFFFu;
  else
    r = s >= -31 ? m >> -s : 0;
  // Negating in unsigned arithmetic avoids signed overflow.
  if (data & 0x80000000u) r = 0u - r;
  return s32(r);
}

// The same method with 32 fraction bits and a 64-bit result: for 1.0, e = 127 gives s = 9, and
// 0x800000 << 9 is 2^32. The range checks keep each shift count below 64, since C++ leaves wider
// shifts undefined.
s64 float_to_fixed64(u32 data) {
  const int e = int((data >> 23) & 0xFF);
  const u64 m = (data & 0x7FFFFF) | 0x800000;
  const int s = e - (150 - 32);
  u64 r;
  if (s >= 0)
    r = s <= 63 ? m << s : 0x7FFFFFFFFFFFFFFFull;
  else
    r = s >= -63 ? m >> -s : 0;
  if (data & 0x80000000u) r = 0ull - r;
  return s64(r);
}

void write_ncc_register(ncc_table_t* table, unsigned index, u32 data) {
  if ((data & 0x80000000u) && index >= 4 && table->palettelink) {
    // Bits 24-30 give the upper seven bits of the palette entry and the register's parity gives
    // the lowest. Data 0x85123456 at index 5 gives 0x0A | 1 = entry 11, stored as 0xFF123456 with
    // the top byte forced to FF. The table's own registers stay untouched.
    const unsigned e = ((data >> 23) & 0xFE) | (index & 1);
    table->palettelink[e] = data | 0xFF000000u;
    return;
  }
  // Rewriting the same value leaves `dirty` alone. This relies on the unpacked fields below being
  // updated together with `regs`.
  if (table->regs[index] == data) return;
  table->regs[index] = data;
  table->dirty = 1;
  // Moving bit 8 up to bit 31 discards everything above the 9-bit field, so callers need no mask;
  // the shift back copies the sign. 0x0FF stays 255 and 0x1FF becomes -1.
  auto sext9 = [](u32 v) { return s32(v << 23) >> 23; };
  if (index < 4) {
    // Four Y values per register, lowest byte first: byte 3 of register 2 lands in y[11].
    for (unsigned k = 0; k < 4; k++) table->y[4 * index + k] = s32((data >> (8 * k)) & 0xFF);
  } else if (index < 8) {
    table->ir[index & 3] = sext9(data >> 18);
    table->ig[index & 3] = sext9(data >> 9);
    table->ib[index & 3] = sext9(data);
  } else {
    table->qr[index & 3] = sext9(data >> 18);
    table->qg[index & 3] = sext9(data >> 9);
    table->qb[index & 3] = sext9(data);
  }
}

// ---- Buffer swap

void do_buffer_swap(voodoo_state_t* v) {
  fbi_state_t& f = v->fbi;
  f.video_changed = 1;
  u32& history = v->reg[0][VREG_fbiSwapHistory];
  // One hex digit per swap, newest lowest: a history of 0x12 and a count of 3 give 0x123. The
  // count is capped at 15 so it cannot spill into older digits, and it must be recorded before it
  // is reset further down.
  history = (history << 4) | (f.vblank_count < 15 ? f.vblank_count : 15);
  // Without a third buffer, front and back trade places between 0 and 1. With one, the front
  // advances modulo 3 and the back is the buffer after it: front 2 becomes front 0, back 1.
  if (f.rgboffs[2] == KV_VOODOO_NO_BUFFER) {
    const u8 old = f.frontbuf;
    f.frontbuf = u8(1 - (old & 1));
    f.backbuf = old & 1;
  } else {
    f.frontbuf = u8((f.frontbuf + 1) % 3);
    f.backbuf = u8((f.frontbuf + 1) % 3);
  }
  // Swaps that were never counted as pending also come through here, so the counter is guarded
  // against dropping below zero.
  if (f.swaps_pending) f.swaps_pending--;
  v->stats.swaps++;
  v->stats.triangles = 0;
  v->stats.lfb_accesses = 0;
  v->stats.texture_writes = 0;
  f.vblank_count = 0;
  f.vblank_swap_pending = 0;
}

// Records the fields of the command, then swaps before returning: data 3 stores a `vblank_swap` of
// 1 but does not delay anything. `do_buffer_swap` clears the pending flag again, so it is 0 when
// this returns.
void swap_buffers(voodoo_state_t* v, u32 data) {
  v->fbi.vblank_swap_pending = 1;
  v->fbi.vblank_swap = u8((data >> 1) & 0xFF);
  v->fbi.vblank_dont_swap = u8((data >> 9) & 1);
  do_buffer_swap(v);
}

// ---- Reads

namespace {

u32 last_register = 255;  // only to keep status polling out of the log

}  // namespace

// The low 8 bits of the offset are the register number. The chip bits above them only reach the
// log; the value comes from bank 0 whichever chip is addressed.
u32 voodoo_reg_read(u32 offset) {
  voodoo_state_t* v = voodoo_state;
  kv_voodoo_card_c* card = voodoo_card;
  const u32 n = offset & 0xFF;
  // A status read is logged only if the previous access was to another register. Writes update
  // `last_register` too, so the first poll after a write does appear.
  if (n != 0 || last_register != 0)
    KV_LOG_DEBUG(&card->log, "Voodoo:read chip %x reg %x (%s)", (offset >> 8) & 0xF, n * 4,
                 register_names[n]);
  last_register = n;
  if (n != VREG_status) {
    // While bit 2 of `pci_init_enable` is set, fbiInit2 becomes the return path for DAC reads and
    // gives the value latched by the last dacData read command.
    if (n == VREG_fbiInit2 && (v->pci_init_enable & 4)) return v->dac.read_result;
    return v->reg[0][n];
  }
  // The status word is built anew on each read. With front buffer 1, two swaps pending and no
  // retrace it is 0x2FFFF43F; bits 0-5 and 12-27 are constant.
  u32 status = 0x3F;
  if (card->in_vertical_retrace()) status |= 1u << 6;
  status |= u32(v->fbi.frontbuf & 3) << 10;
  status |= 0xFFFFu << 12;
  // The clamp to 7 keeps the count within bits 28-30.
  status |= u32(v->fbi.swaps_pending < 7 ? v->fbi.swaps_pending : 7) << 28;
  return status;
}

// ---- Writes

namespace {

// Clears the per-thread statistics along with the register copies. fbiTrianglesOut is left out
// because nopCMD has a separate bit for it; callers wanting both clear it themselves.
void clear_pixel_counters(voodoo_state_t* v) {
  memset(v->stats.thread_blocks, 0, sizeof(v->stats.thread_blocks));
  v->fbi.lfb_reads = v->fbi.lfb_writes = 0;
  v->reg[0][VREG_fbiPixelsIn] = v->reg[0][VREG_fbiChromaFail] = v->reg[0][VREG_fbiZfuncFail] = 0;
  v->reg[0][VREG_fbiAfuncFail] = v->reg[0][VREG_fbiPixelsOut] = 0;
}

// The triangle parameters: which field a register number (8-31, or its floating-point
// twin 40-63) feeds.
enum param_kind : u8 { P_NONE, P_VERTEX, P_COLOR, P_DEPTH, P_ST, P_W };

struct setup_param_t {
  param_kind kind;
  u8 slot;  // the vertex coordinate, colour or S/T field within its kind
};

// Registers 2-31: vertices, then start, dX and dY of R, G, B, Z, A, S, T, W.
setup_param_t setup_param(u32 n) {
  if (n >= 2 && n <= 7) return {P_VERTEX, u8(n - 2)};
  if (n < 8 || n > 31) return {P_NONE, 0};
  // Register 20 (dAdX) gives group 1 and which 4, so it becomes P_COLOR with slot 1 * 4 + 3 = 7,
  // the `dadx` entry in `store_color`.
  const u32 group = (n - 8) / 8, which = (n - 8) % 8;  // group 0 start, 1 dX, 2 dY
  switch (which) {
    case 0:
    case 1:
    case 2: return {P_COLOR, u8(group * 4 + which)};
    case 3: return {P_DEPTH, u8(group)};
    // Depth sits between blue and alpha in register order, so alpha is remapped from position 4 to
    // component 3.
    case 4: return {P_COLOR, u8(group * 4 + 3)};
    case 5:
    case 6: return {P_ST, u8(group * 2 + which - 5)};
    default: return {P_W, u8(group)};
  }
}

// The pointer order here and in the other store functions must match the slots `setup_param` hands
// out. Slots are not range-checked, so a change on one side needs the same change on the other.
void store_vertex(fbi_state_t& f, unsigned slot, s16 value) {
  s16* const fields[6] = {&f.ax, &f.ay, &f.bx, &f.by, &f.cx, &f.cy};
  *fields[slot] = value;
}

void store_color(fbi_state_t& f, unsigned slot, s32 value) {
  // slot = group * 4 + component, components R, G, B, A.
  s32* const fields[12] = {&f.startr, &f.startg, &f.startb, &f.starta, &f.drdx, &f.dgdx,
                           &f.dbdx,   &f.dadx,   &f.drdy,   &f.dgdy,   &f.dbdy, &f.dady};
  *fields[slot] = value;
}

void store_depth(fbi_state_t& f, unsigned group, s32 value) {
  s32* const fields[3] = {&f.startz, &f.dzdx, &f.dzdy};
  *fields[group] = value;
}

void store_st(texture_unit_t& u, unsigned slot, s64 value) {
  // slot = group * 2 + (0 for S, 1 for T).
  s64* const fields[6] = {&u.starts, &u.startt, &u.dsdx, &u.dtdx, &u.dsdy, &u.dtdy};
  *fields[slot] = value;
}

// W is the one parameter that both the frame buffer side and the texture units keep. Bit 0 of
// `chips` selects the former, bits 1 and 2 the two units, and one write may update all three.
void store_w(voodoo_state_t* v, unsigned group, unsigned chips, s64 value) {
  s64* const fbi[3] = {&v->fbi.startw, &v->fbi.dwdx, &v->fbi.dwdy};
  if (chips & 1) *fbi[group] = value;
  for (int t = 0; t < 2; t++) {
    if (!(chips & (2u << t))) continue;
    texture_unit_t& u = v->tmu[t];
    s64* const tmu[3] = {&u.startw, &u.dwdx, &u.dwdy};
    *tmu[group] = value;
  }
}

// Drops the top byte and copies bit 23 into it: 0xFFFFFF becomes -1.
s32 sext24(u32 data) { return s32(data << 8) >> 8; }

// Both register forms end in the same fields at the same scale. Subtracting 32 folds the
// floating-point numbers 34-63 onto 2-31, so `setup_param` needs only one layout.
void write_setup_param(voodoo_state_t* v, u32 n, unsigned chips, u32 data, bool is_float) {
  const setup_param_t p = setup_param(is_float ? n - 32 : n);
  fbi_state_t& f = v->fbi;
  switch (p.kind) {
    case P_VERTEX:
      // Vertices carry 4 fraction bits in 16 bits: 10.5 as a float is stored as 168. The integer
      // form just keeps its low 16 bits.
      if (chips & 1) store_vertex(f, p.slot, s16(is_float ? float_to_fixed32(data, 4) : s32(data)));
      break;
    case P_COLOR:
      // Colours have 12 fraction bits and are sign-extended from 24 bits in both forms, whereas
      // depth below keeps its full 32 bits.
      if (chips & 1) store_color(f, p.slot, sext24(is_float ? u32(float_to_fixed32(data, 12)) : data));
      break;
    case P_DEPTH:
      if (chips & 1) store_depth(f, p.slot, is_float ? float_to_fixed32(data, 12) : s32(data));
      break;
    case P_ST: {
      // Fixed-point S and T arrive with 18 fraction bits, so 14 more bring them to the 32 that
      // `float_to_fixed64` gives: 0x40000 becomes 2^32, the same as 1.0f. W arrives with 30 and
      // needs only a factor of 4.
      const s64 value = is_float ? float_to_fixed64(data) : s64(s32(data)) * (s64(1) << 14);
      for (int t = 0; t < 2; t++)
        if (chips & (2u << t)) store_st(v->tmu[t], p.slot, value);
      break;
    }
    case P_W: store_w(v, p.slot, chips, is_float ? float_to_fixed64(data) : s64(s32(data)) * 4); break;
    case P_NONE: break;
  }
}

void write_video_timing(voodoo_state_t* v, kv_voodoo_card_c* card, u32 n) {
  const u32* r = v->reg[0];
  // The timing registers arrive one at a time, so nothing happens until these three are all
  // nonzero. backPorch is not required.
  if (!r[VREG_hSync] || !r[VREG_vSync] || !r[VREG_videoDimensions]) return;
  const u32 htotal = (r[VREG_hSync] & 0xFF) + ((r[VREG_hSync] >> 16) & 0x3FF) + 2;
  const u32 vtotal = (r[VREG_vSync] & 0xFFF) + ((r[VREG_vSync] >> 16) & 0xFFF);
  const u32 hvis = r[VREG_videoDimensions] & 0x3FF, vvis = (r[VREG_videoDimensions] >> 16) & 0x3FF;
  const u32 hbp = (r[VREG_backPorch] & 0xFF) + 2, vbp = (r[VREG_backPorch] >> 16) & 0xFF;
  KV_LOG_DEBUG(&card->log, "hSync=%08X  vSync=%08X  backPorch=%08X  videoDimensions=%08X", r[VREG_hSync],
               r[VREG_vSync], r[VREG_backPorch], r[VREG_videoDimensions]);
  // The ends are inclusive and limited to the last position of the total. The signed 64-bit
  // arithmetic lets an empty range come out as -1 instead of wrapping. They feed only the log;
  // width and height come straight from videoDimensions.
  const s64 hend = s64(hbp) + hvis - 1 < s64(htotal) - 1 ? s64(hbp) + hvis - 1 : s64(htotal) - 1;
  const s64 vend = s64(vbp) + vvis - 1 < s64(vtotal) - 1 ? s64(vbp) + vvis - 1 : s64(vtotal) - 1;
  KV_LOG_DEBUG(&card->log, "Horiz: %d-%d (%d total)  Vert: %d-%d (%d total) -- ", int(hbp), int(hend),
               int(htotal), int(vbp), int(vend), int(vtotal));
  v->fbi.width = hvis;
  v->fbi.height = vvis;
  if (n == VREG_videoDimensions) recompute_video_memory(v);
  card->request_mode_change();
}

}  // namespace

// Order matters here: the number is remapped first, then checked for write access, then handled by
// range, and what remains goes to the switch. Every later test therefore sees the real register
// number.
void voodoo_reg_write(u32 offset, u32 data) {
  voodoo_state_t* v = voodoo_state;
  kv_voodoo_card_c* card = voodoo_card;
  fbi_state_t& f = v->fbi;
  u32 n = offset & 0xFF;
  unsigned chips = (offset >> 8) & 0xF;
  KV_LOG_DEBUG(&card->log, "V3D:WR chip %x reg %x value %08x(%s)", chips, n * 4, data, register_names[n]);
  last_register = n;
  // A chip field of 0 addresses all chips, so it becomes the full mask before any chip test.
  if (chips == 0) chips = 0xF;
  // Requiring bits 6 and 7 to be clear keeps the index within the 64-entry map. With the map
  // enabled, a write to number 9 lands in 16, dRdX.
  if ((offset & (1u << 19)) && !(offset & 0xC0) && v->alt_regmap) n = register_alias_map[n];
  if (!(register_access_table[n] & REG_WRITE)) {
    KV_LOG_DEBUG(&card->log, "VOODOO.%d.ERROR:Invalid attempt to write %s", v->index, register_names[n]);
    return;
  }
  const bool fbi = chips & 1;
  // The fbiInit registers accept a value only while bit 0 of `pci_init_enable` is set and the
  // write addresses chip bit 0.
  const bool init_writable = fbi && (v->pci_init_enable & 1);
  if (n >= 2 && n <= 31) {
    write_setup_param(v, n, chips, data, false);
    return;
  }
  if (n >= 34 && n <= 63) {
    write_setup_param(v, n, chips, data, true);
    return;
  }
  if (n >= VREG_fogTable160 && n <= VREG_fogTable1dc) {
    if (!fbi) return;
    // Each register holds two table entries as delta and blend byte pairs: fogTable164 has k = 1
    // and fills entries 2 and 3. The 32 registers cover 64 entries.
    const u32 k = n - VREG_fogTable160;
    f.fogdelta[2 * k] = u8(data);
    f.fogblend[2 * k] = u8(data >> 8);
    f.fogdelta[2 * k + 1] = u8(data >> 16);
    f.fogblend[2 * k + 1] = u8(data >> 24);
    return;
  }
  if (n >= VREG_textureMode && n <= VREG_texBaseAddr_3_8) {
    for (int t = 0; t < 2; t++) {
      if (!(chips & (2u << t))) continue;
      // Each texture unit has its own bank, 1 or 2, so the units can hold different modes.
      // `regdirty` marks that its registers were written.
      v->reg[1 + t][n] = data;
      v->tmu[t].regdirty = 1;
    }
    return;
  }
  if (n >= VREG_nccTable0 && n <= VREG_nccTable1_B) {
    const unsigned table = n >= VREG_nccTable1 ? 1 : 0;
    const unsigned index = n - (table ? VREG_nccTable1 : VREG_nccTable0);
    for (int t = 0; t < 2; t++)
      if (chips & (2u << t)) write_ncc_register(&v->tmu[t].ncc[table], index, data);
    return;
  }
  switch (n) {
    case VREG_triangleCMD:
      // Cleared only when A is at the origin, B lies on the top edge and C on the left edge, with
      // offsets of at most 50. With 4 fraction bits that is 50 / 16 = 3.125 pixels.
      f.cheating_allowed =
          (f.ax == 0 && f.ay == 0 && f.bx <= 50 && f.by == 0 && f.cx == 0 && f.cy <= 50) ? 0 : 1;
      f.sign = s32(data);
      v->stats.triangles++;
      triangle_command(v);
      break;
    case VREG_ftriangleCMD:
      f.cheating_allowed = 1;
      // The raw float bits are stored without conversion. An IEEE float keeps its sign in bit 31
      // just as an integer does, so the sign of `f.sign` is right, but its magnitude is not the
      // float's value.
      f.sign = s32(data);
      v->stats.triangles++;
      triangle_command(v);
      break;
    case VREG_nopCMD:
      if (data & 1) clear_pixel_counters(v);
      if (data & 2) v->reg[0][VREG_fbiTrianglesOut] = 0;
      break;
    case VREG_fastfillCMD: fast_fill_command(v); break;
    case VREG_swapbufferCMD: swap_buffers(v, data); break;
    case VREG_fbzColorPath:
      if (fbi) v->reg[0][n] = data & 0x0FFFFFFF;
      break;
    case VREG_fogMode:
      if (fbi) v->reg[0][n] = data & 0x3F;
      break;
    case VREG_fbzMode:
      // Keeps bits 0-20, which covers the highest fbzMode flag, FBZ_DEPTH_SOURCE_ZACOLOR.
      if (fbi) v->reg[0][n] = data & 0x1FFFFF;
      break;
    // Latches one bit, then falls through so the word is also stored in the banks like the
    // registers below.
    case VREG_trexInit1: v->send_config = (data >> 18) & 1; [[fallthrough]];
    case VREG_alphaMode:
    case VREG_lfbMode:
    case VREG_clipLeftRight:
    case VREG_clipLowYHighY:
    case VREG_fogColor:
    case VREG_zaColor:
    case VREG_chromaKey:
    case VREG_stipple:
    case VREG_color0:
    case VREG_color1:
    case VREG_maxRgbDelta:
    case VREG_trexInit0:
      // Stores the word in the bank of each addressed chip; a chip field of 0 has become 0xF and
      // fills all four.
      for (int b = 0; b < 4; b++)
        if (chips & (1u << b)) v->reg[b][n] = data;
      break;
    case VREG_fbiInit0:
      // The output switch is handled before the write-enable check, so it works even while the
      // init registers are locked. Comparing first avoids a mode change request when the bit stays
      // the same.
      if ((data & 1) != card->output_on) {
        card->output_on = data & 1;
        card->request_mode_change();
      }
      if (!init_writable) break;
      v->reg[0][n] = data;
      if (data & 2) {
        clear_pixel_counters(v);
        v->reg[0][VREG_fbiTrianglesOut] = 0;
      }
      // `recompute_video_memory` gets no data argument, so the register has to be stored before
      // this call.
      recompute_video_memory(v);
      break;
    case VREG_fbiInit1:
    case VREG_fbiInit2:
    case VREG_fbiInit4:
      if (!init_writable) break;
      v->reg[0][n] = data;
      recompute_video_memory(v);
      f.video_changed = 1;
      break;
    case VREG_fbiInit3:
      if (!init_writable) break;
      // The remapping is decided at the top of this function, so a change takes effect from the
      // next register write.
      v->alt_regmap = data & 1;
      v->reg[0][n] = data;
      f.yorigin = (data >> 22) & 0x3FF;
      recompute_video_memory(v);
      break;
    case VREG_backPorch:
    case VREG_videoDimensions:
    case VREG_hSync:
    case VREG_vSync:
      if (!fbi) break;
      v->reg[0][n] = data;
      write_video_timing(v, card, n);
      break;
    case VREG_clutData: {
      if (!fbi) break;
      if (v->reg[0][VREG_fbiInit1] & (1u << 8)) {
        KV_LOG_DEBUG(&card->log, "clutData ignored because video timing reset = 1");
        break;
      }
      // The top byte selects the entry: 0x10FF8040 goes to entry 16, index byte included. Entries
      // beyond the table are dropped.
      const u32 entry = data >> 24;
      if (entry >= KV_VOODOO_CLUT_ENTRIES) break;
      f.clut[entry] = data;
      f.clut_dirty = 1;
      break;
    }
    case VREG_dacData: {
      // Bits 8-10 select the DAC register and bit 11 means read. Writing 0x0701 puts 1 in register
      // 7; 0x0D00 then reads register 5, which latches dac_id_table[1] = 0x55 for a later fbiInit2
      // read. The check against 16 keeps the index inside the table.
      const unsigned r = (data >> 8) & 7;
      if (!(data & (1u << 11)))
        v->dac.reg[r] = u8(data);
      else
        v->dac.read_result = r != 5 ? v->dac.reg[r] : v->dac.reg[7] < 16 ? dac_id_table[v->dac.reg[7]] : 0xFF;
      break;
    }
    // Every number marked writable in the access table is handled by a range or case above, so
    // making another register writable takes both a table change and a handler here.
    default: break;
  }
}
