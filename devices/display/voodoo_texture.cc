// The texture units' out-of-line parts: the shared expansion tables, the unit's start-up
// set-up and the recomputation of its derived fields, the NCC tables and the palette,
// the per-triangle preparation with its LOD base, and the guest's texture downloads.
#include "devices/display/voodoo_texture.h"

#include <cmath>

u32 recip_log_table[513 * 2];

namespace {

u32 argb(u32 a, u32 r, u32 g, u32 b) { return (a << 24) | (r << 16) | (g << 8) | b; }
// The high bits are repeated below the shifted value so that full scale reaches 255: 7 gives 224 +
// 28 + 3.
u32 widen3(u32 c) { return (c << 5) | (c << 2) | (c >> 1); }
u32 widen5(u32 c) { return (c << 3) | (c >> 2); }
u32 widen6(u32 c) { return (c << 2) | (c >> 4); }
// The left shift drops everything above the low six bits, so callers shift a register down without
// masking it; 0x3F gives -1 and 0x20 gives -32.
s32 sign_extend6(u32 v) { return s32(v << 26) >> 26; }

// Reports that a guest may repeat at will: a few, then one in 1024.
void report_guest_error(const char* message) {
  if (voodoo_card && voodoo_card->guest_errors.allow()) voodoo_card->log.log_error("%s", message);
}

void build_recip_log_table() {
  // The loop includes n = 1024 because `reciprocal_log` interpolates between pair i and pair i +
  // 1, and i can be 511.
  for (u32 n = 512; n <= 1024; n++) {
    recip_log_table[2 * (n - 512)] = 0x80000000u / n;
    recip_log_table[2 * (n - 512) + 1] = u32(std::log2(double(n) / 512.0) * double(1u << 22));
  }
}

}  // namespace

void build_shared_texel_tables(shared_texel_tables_t* tables) {
  for (u32 v = 0; v < 256; v++) {
    tables->rgb332[v] = argb(255, widen3(v >> 5), widen3((v >> 2) & 7), (v & 3) * 0x55);
    tables->alpha8[v] = argb(v, v, v, v);
    tables->int8[v] = argb(255, v, v, v);
    tables->ai44[v] = argb((v >> 4) * 17, (v & 15) * 17, (v & 15) * 17, (v & 15) * 17);
    tables->undefined[v] = 0;
  }
  for (u32 v = 0; v < 65536; v++) {
    tables->rgb565[v] = argb(255, widen5(v >> 11), widen6((v >> 5) & 0x3F), widen5(v & 0x1F));
    tables->argb1555[v] =
        argb((v & 0x8000) ? 255 : 0, widen5((v >> 10) & 0x1F), widen5((v >> 5) & 0x1F), widen5(v & 0x1F));
    tables->argb4444[v] = argb((v >> 12) * 17, ((v >> 8) & 15) * 17, ((v >> 4) & 15) * 17, (v & 15) * 17);
  }
  build_recip_log_table();
}

// The format tables hold pointers, not copies, so later changes to the palette or to decoded NCC
// texels reach lookups without running this again. The dirty flags start at 1 so that the first
// use decodes the registers.
void init_texture_unit(texture_unit_t* unit, u32* regs, const shared_texel_tables_t* tables) {
  unit->memmask = KV_VOODOO_RAM_MASK;
  unit->regs = regs;
  unit->regdirty = 1;
  // Bilinear filtering ANDs its 8-bit fractions with this, which leaves steps of 1/16 texel.
  unit->fracmask = 0xF0;
  unit->basemask = 0xFFFFF;
  unit->baseshift = 3;
  for (int n = 0; n < 2; n++) {
    unit->ncc[n].dirty = 1;
    unit->ncc[n].regs = &regs[n ? VREG_nccTable1 : VREG_nccTable0];
  }
  unit->ncc[0].palettelink = unit->palette;  // only table 0 carries the palette
  unit->ncc[1].palettelink = nullptr;
  // Entries 8-15 serve 16-bit texels. Only 10-12 are indexed with the whole word; for the others
  // `fetch_texel` looks up the low byte and takes alpha from the high one.
  const u32* const formats[16] = {tables->rgb332,   unit->ncc[0].texel, tables->alpha8,    tables->int8,
                                  tables->ai44,     unit->palette,      tables->undefined, tables->undefined,
                                  tables->rgb332,   unit->ncc[0].texel, tables->rgb565,    tables->argb1555,
                                  tables->argb4444, tables->int8,       unit->palette,     tables->undefined};
  for (int f = 0; f < 16; f++) unit->formattables[f] = formats[f];
  unit->activetable = tables->rgb332;
}

void update_texture_params(texture_unit_t* unit) {
  const u32 mode = unit->regs[VREG_textureMode];
  const u32 tlod = unit->regs[VREG_tLOD];
  const u32 detail = unit->regs[VREG_tDetail];

  // LODs count 1/256 of a level while the register fields have two fraction bits: a minimum of 4
  // becomes 256, level 1. The maximum field already sits six bits up.
  unit->lodmin = s32((tlod & 0x3F) << 6);
  unit->lodmax = s32(tlod & 0xFC0);
  unit->lodbias = sign_extend6(tlod >> 12) * 64;

  unit->lodmask = 0x1FF;
  // A split unit holds only the odd levels (0xAA: 1, 3, 5, 7) or the even ones (0x155: 0, 2, 4, 6,
  // 8).
  if (tlod & (1u << 19)) unit->lodmask = (tlod & (1u << 18)) ? 0xAA : 0x155;

  unit->wmask = unit->hmask = 0xFF;
  const u32 aspect = (tlod >> 21) & 3;
  if (tlod & (1u << 20))
    unit->hmask = 0xFF >> aspect;
  else
    unit->wmask = 0xFF >> aspect;

  const u32 texel_shift = (mode & TEXMODE_16BIT) ? 1 : 0;
  u32 base = (unit->regs[VREG_texBaseAddr] & unit->basemask) << unit->baseshift;
  unit->lodoffset[0] = base & unit->memmask;
  for (u32 n = 1; n <= 8; n++) {
    // A level outside `lodmask` takes no room, so the level after it gets the same offset. With
    // all levels present, a 256 x 256 texture of 8-bit texels has level 1 at base + 65536 and
    // level 2 at base + 81920.
    if (unit->lodmask & (1u << (n - 1))) {
      u32 size = ((unit->wmask >> (n - 1)) + 1) * ((unit->hmask >> (n - 1)) + 1);
      // The card stores the small levels 3-7 in blocks of at least four texels.
      if (n - 1 >= 3 && size < 4) size = 4;
      base += size << texel_shift;
    }
    unit->lodoffset[n] = base & unit->memmask;
  }

  // This must come before `activetable` is picked, or formats 1 and 9 could keep the NCC table
  // selected earlier.
  unit->formattables[1] = unit->formattables[9] = unit->ncc[(mode & TEXMODE_NCC_TABLE_SELECT) ? 1 : 0].texel;
  unit->activetable = unit->formattables[(mode >> TEXMODE_FORMAT_SHIFT) & 0xF];

  unit->detailmax = s32(detail & 0xFF);
  // The bias is in whole signed levels. With a bias of 4 (1024), a pixel LOD of 768 and a shift of
  // 3, the detail factor is (256 << 3) >> 8 = 8, then limited to `detailmax`.
  unit->detailbias = sign_extend6(detail >> 8) * 256;
  unit->detailshift = u8((detail >> 14) & 7);
  unit->regdirty = 0;
  if (detail & (1u << 21)) report_guest_error("Separate RGBA filters!");
}

void rebuild_ncc_texels(ncc_table_t* table) {
  auto clamp = [](s32 c) { return u32(c < 0 ? 0 : c > 255 ? 255 : c); };
  for (u32 i = 0; i < 256; i++) {
    const s32 y = table->y[i >> 4];
    const u32 ii = (i >> 2) & 3, q = i & 3;
    table->texel[i] = argb(255, clamp(y + table->ir[ii] + table->qr[q]),
                           clamp(y + table->ig[ii] + table->qg[q]), clamp(y + table->ib[ii] + table->qb[q]));
  }
  table->dirty = 0;
}

s32 prepare_texture_unit(voodoo_state_t* v, texture_unit_t* unit) {
  const u32 mode = unit->regs[VREG_textureMode];
  if (unit->regdirty) update_texture_params(unit);
  // NCC tables are decoded here, per triangle: a guest that rewrites a table between
  // triangles sees its new colours on the next one.
  if (((mode >> TEXMODE_FORMAT_SHIFT) & 7) == 1) {
    ncc_table_t* table = &unit->ncc[(mode & TEXMODE_NCC_TABLE_SELECT) ? 1 : 0];
    unit->formattables[1] = unit->formattables[9] = table->texel;
    if (table->dirty) rebuild_ncc_texels(table);
  }
  // Gradients go from 32 to 18 fraction bits before squaring. A negative one still squares
  // correctly, because unsigned multiplication wraps modulo 2^64.
  auto sq = [](s64 d) {
    const u64 c = u64(d >> 14);
    return c * c;
  };
  const s64 dx = s64(sq(unit->dsdx) + sq(unit->dtdx));
  const s64 dy = s64(sq(unit->dsdy) + sq(unit->dtdy));
  const s64 m = (dx > dy ? dx : dy) >> 16;
  // The larger squared gradient has 20 fraction bits here but is read as having 32, which adds 12
  // levels (0xC00) to the log; halving undoes the square. One texel per pixel gives 0, two give
  // (3072 - 2560) / 2 = 256, one level. Zero gradients give a large negative base.
  const s32 lodbase = (0xC00 - reciprocal_log(m).log) / 2;
  v->stats.texture_mode[(mode >> TEXMODE_FORMAT_SHIFT) & 0xF]++;
  return lodbase;
}

// The LOD base is a parameter because `prepare_texture_unit` returns it and does not store it in
// the unit.
void fill_tmu_setup(tmu_setup_t* setup, const texture_unit_t& unit, s32 lodbase) {
  setup->starts = unit.starts;
  setup->startt = unit.startt;
  setup->startw = unit.startw;
  setup->dsdx = unit.dsdx;
  setup->dtdx = unit.dtdx;
  setup->dwdx = unit.dwdx;
  setup->dsdy = unit.dsdy;
  setup->dtdy = unit.dtdy;
  setup->dwdy = unit.dwdy;
  setup->lodbase = lodbase;
}

// ---- Texture downloads

void texture_memory_write(u32 offset, u32 data) {
  voodoo_state_t* v = voodoo_state;
  const u32 index = (offset >> 19) & 3;
  KV_LOG_DEBUG(&voodoo_card->log, "V3D:write TMU%x offset %X value %X", index, offset, data);
  v->stats.texture_writes++;
  if (index > 1) return;
  texture_unit_t* unit = &v->tmu[index];
  const u32 tlod = unit->regs[VREG_tLOD];
  if (tlod & (1u << 27)) report_guest_error("Texture direct write!");
  // The address below depends on `lodoffset` and `wmask`, so pending register changes must be
  // decoded first.
  if (unit->regdirty) update_texture_params(unit);
  if (tlod & (1u << 25)) data = __builtin_bswap32(data);
  // With both swaps on, the bytes trade places within each half: 0x11223344 becomes 0x22114433.
  if (tlod & (1u << 26)) data = (data >> 16) | (data << 16);

  const u32 lod = (offset >> 15) & 0xF;
  if (lod > 8) return;
  const u32 tt = (offset >> 7) & 0xFF;
  const u32 w = (unit->wmask >> lod) + 1;
  // Every byte and word is masked on its own: a write at the top of texture memory wraps
  // to its start instead of running past the end.
  if (!(unit->regs[VREG_textureMode] & TEXMODE_16BIT)) {
    // Sequential downloads advance four texels per offset; otherwise two neighbouring offsets name
    // the same four. Low bits of 3 give column 12 or column 4. TMU0's mode bit decides for both
    // units.
    const u32 ts = (v->tmu[0].regs[VREG_textureMode] & TEXMODE_SEQ_8_DOWNLOAD) ? (offset << 2) & 0xFC
                                                                               : (offset << 1) & 0xFC;
    const u32 addr = unit->lodoffset[lod] + tt * w + ts;
    for (u32 k = 0; k < 4; k++) unit->ram[(addr + k) & unit->memmask] = u8(data >> (8 * k));
  } else {
    const u32 ts = (offset << 1) & 0xFE;
    const u32 addr = unit->lodoffset[lod] + 2 * (tt * w + ts);
    for (u32 k = 0; k < 2; k++) {
      // Clearing bit 0 keeps a texel's two bytes together, with the same masking that
      // `fetch_texel` uses to read them.
      const u32 a = (addr + 2 * k) & unit->memmask & ~1u;
      unit->ram[a] = u8(data >> (16 * k));
      unit->ram[a + 1] = u8(data >> (16 * k + 8));
    }
  }
}
