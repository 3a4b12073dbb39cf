// The triangle command: texture unit count, sub-pixel correction, destination buffer,
// then the walk of the covered scanlines from top to bottom with a span per scanline;
// the rasterizer records, their 97-bucket hash and the generic records made for mode
// combinations that no predefined row covers; the generic rasterizers; and the pipelined
// LFB write, which runs the pipeline's stages on one pixel.
#include <cmath>
#include <cstring>
#include <utility>

#include "devices/display/voodoo_pipeline.h"

// ---- Selection and hash

u32 normalize_texture_mode(u32 mode) {
  // Reduces the texture format to a class so that formats sharing a class share a record: 0 to 7
  // give 0, 10 to 12 give 0xA00, and 8, 9 and 13 to 15 give 0x800. Bits 5 and 31 are dropped too.
  const u32 format = (mode >> 8) & 0xF;
  u32 cls = 0x000;
  if (format >= 10 && format <= 12)
    cls = 0xA00;
  else if (format >= 8)
    cls = 0x800;
  return (mode & 0x7FFFF0DF) | cls;
}

u32 compute_raster_hash(u32 fbzColorPath, u32 alphaMode, u32 fogMode, u32 fbzMode, u32 textureMode0,
                        u32 textureMode1) {
  u32 h = fbzColorPath;
  // The rotation makes the position of a word count, so equal words in two fields do not simply
  // cancel. Storing and looking up must both hash through here to reach the same bucket.
  for (u32 w : {fbzMode, alphaMode, fogMode, textureMode0, textureMode1}) h = ((h << 1) | (h >> 31)) ^ w;
  return h % KV_VOODOO_RASTER_BUCKETS;
}

namespace {

struct effective_modes_t {
  u32 fbzColorPath, alphaMode, fogMode, fbzMode, textureMode0, textureMode1;
};

effective_modes_t effective_modes(const voodoo_state_t* v, int texcount) {
  const u32* r = v->reg[0];
  effective_modes_t m;
  m.fbzColorPath = r[VREG_fbzColorPath] & 0xF3FFFFFF;
  const u32 am = r[VREG_alphaMode];
  // The reference value in the top byte is left out because pixel_tests reads it from the
  // register; with the alpha test off, its function bits 1 to 3 go too.
  m.alphaMode = am & ((am & 1) ? 0x00FFFFFF : 0x00FFFFF1);
  if (!(am & 0x10)) m.alphaMode &= 0xFF0000FF;
  m.fogMode = (r[VREG_fogMode] & 1) ? r[VREG_fogMode] : 0;
  m.fbzMode = r[VREG_fbzMode] & 0xFFFF3FFF;
  // All ones marks an unused unit. A normalized mode has bit 31 clear, so keys for different unit
  // counts can never match.
  m.textureMode0 = texcount >= 1 ? normalize_texture_mode(v->reg[1][VREG_textureMode]) : 0xFFFFFFFF;
  m.textureMode1 = texcount >= 2 ? normalize_texture_mode(v->reg[2][VREG_textureMode]) : 0xFFFFFFFF;
  return m;
}

bool matches(const rasterizer_entry_t& e, const effective_modes_t& m) {
  return e.fbzColorPath == m.fbzColorPath && e.alphaMode == m.alphaMode && e.fogMode == m.fogMode &&
         e.fbzMode == m.fbzMode && e.textureMode0 == m.textureMode0 && e.textureMode1 == m.textureMode1;
}

scanline_callback_t generic_callback(int texcount) {
  return texcount == 0   ? scanline_runtime_0tmu
         : texcount == 1 ? scanline_runtime_1tmu
                         : scanline_runtime_2tmu;
}

u32 bucket_of(const rasterizer_entry_t& e) {
  return compute_raster_hash(e.fbzColorPath, e.alphaMode, e.fogMode, e.fbzMode, e.textureMode0,
                             e.textureMode1);
}

// The slot for a new record, or null once the pool is full (reported the first time).
rasterizer_entry_t* take_pool_slot(voodoo_state_t* v) {
  if (v->rasterizer_count < KV_VOODOO_RASTER_POOL) return &v->rasterizer_pool[v->rasterizer_count++];
  // The count stops at one past the pool size: equal to the size means full but not yet reported,
  // one more means reported.
  if (v->rasterizer_count == KV_VOODOO_RASTER_POOL) {
    v->rasterizer_count++;  // past the pool: the report is not repeated
    if (voodoo_card && voodoo_card->guest_errors.allow())
      KV_LOG_ERROR(&voodoo_card->log, "Out of space for new rasterizers!");
  }
  return nullptr;
}

// Stand-ins for combinations that find no room in the full pool: never in the hash.
rasterizer_entry_t overflow_records[3];

}  // namespace

rasterizer_entry_t* find_rasterizer(voodoo_state_t* v, int texcount) {
  const effective_modes_t m = effective_modes(v, texcount);
  const u32 bucket =
      compute_raster_hash(m.fbzColorPath, m.alphaMode, m.fogMode, m.fbzMode, m.textureMode0, m.textureMode1);
  rasterizer_entry_t** head = &v->rasterizer_hash[bucket];
  rasterizer_entry_t* prev = nullptr;
  for (rasterizer_entry_t* e = *head; e; prev = e, e = e->next) {
    if (!matches(*e, m)) continue;
    // A hit moves to the front of its bucket, so combinations in current use are found first.
    // Without `prev` it is there already.
    if (prev) {
      prev->next = e->next;
      e->next = *head;
      *head = e;
    }
    return e;
  }
  rasterizer_entry_t* e = take_pool_slot(v);
  const bool pooled = e != nullptr;
  if (!pooled) e = &overflow_records[texcount];
  *e = {};
  e->callback = generic_callback(texcount);
  e->is_generic = 1;
  e->fbzColorPath = m.fbzColorPath;
  e->alphaMode = m.alphaMode;
  e->fogMode = m.fogMode;
  e->fbzMode = m.fbzMode;
  e->textureMode0 = m.textureMode0;
  e->textureMode1 = m.textureMode1;
  if (pooled) {
    e->next = *head;
    *head = e;
  }
  return e;
}

void init_rasterizers(voodoo_state_t* v) {
  for (u32 y = 0; y < 4; y++)
    for (u32 x = 0; x < 4; x++)
      for (u32 c = 0; c < 256; c++) {
        // Row in bits 11 and 12, component in bits 3 to 10, column in bits 1 and 2, green in bit
        // 0, as the pixel writers index it. Row 1, component 255, column 2 is entry 2048 + 2040 +
        // 4 = 4092, with green at 4093.
        const u32 i = (y << 11) | (c << 3) | (x << 1);
        const u32 d4 = voodoo_pipe::dither_matrix_4x4[y * 4 + x],
                  d2 = voodoo_pipe::dither_matrix_2x2[y * 4 + x];
        v->dither4_lookup[i] = u8((2 * c - (c >> 4) + (c >> 7) + d4) >> 4);
        v->dither4_lookup[i | 1] = u8((4 * c - (c >> 4) + (c >> 6) + d4) >> 4);
        v->dither2_lookup[i] = u8((2 * c - (c >> 4) + (c >> 7) + d2) >> 4);
        v->dither2_lookup[i | 1] = u8((4 * c - (c >> 4) + (c >> 6) + d2) >> 4);
      }
  v->rasterizer_count = 0;
  for (rasterizer_entry_t*& b : v->rasterizer_hash) b = nullptr;
  // A null callback ends the table. Each record goes to the front of its bucket, so later rows are
  // found before earlier ones.
  for (const rasterizer_entry_t* row = builtin_rasterizer_table; row->callback; row++) {
    rasterizer_entry_t* e = take_pool_slot(v);
    if (!e) break;
    *e = *row;
    e->hits = e->polys = 0;
    const u32 bucket = bucket_of(*e);
    e->next = v->rasterizer_hash[bucket];
    v->rasterizer_hash[bucket] = e;
  }
}

// ---- The triangle command and the walk

namespace {

// Rounds a position to its pixel: a fraction of exactly one half goes down.
s32 snap(double v) {
  // 2.5 gives 2 and 2.75 gives 3. The clamp keeps the result within s16, the type the span ends
  // are cast to.
  const double f = std::floor(v);
  const double r = v - f > 0.5 ? f + 1 : f;
  return r < -32768 ? -32768 : r > 32767 ? 32767 : s32(r);
}

struct vertex_t {
  float x, y;
};

void subpixel_correct(voodoo_state_t* v, int texcount) {
  fbi_state_t& f = v->fbi;
  // Distance in sixteenths from vertex A to the centre of its pixel, -7 to 8. With ax = 0x25 (2
  // and 5/16) dx is 3, and a colour start value moves by 3/16 of its x gradient.
  const s32 dx = 8 - (f.ax & 15), dy = 8 - (f.ay & 15);
  // The products are formed in 32 bits as the chip forms them; they wrap like its adders.
  auto mul = [](s32 a, s32 b) { return s32(u32(a) * u32(b)); };
  auto c32w = [&](s32& start, s32 ddx, s32 ddy) {
    start = s32(u32(start) + u32(s32(u32(mul(dx, ddx)) + u32(mul(dy, ddy))) >> 4));
  };
  c32w(f.startr, f.drdx, f.drdy);
  c32w(f.startg, f.dgdx, f.dgdy);
  c32w(f.startb, f.dbdx, f.dbdy);
  c32w(f.starta, f.dadx, f.dady);
  auto c64 = [&](s64& start, s64 ddx, s64 ddy) {
    start = s64(u64(start) + u64(s64(u64(s64(dy)) * u64(ddy) + u64(s64(dx)) * u64(ddx)) >> 4));
  };
  c64(f.startw, f.dwdx, f.dwdy);
  f.startz = s32(u32(s32((s64(dy) * f.dzdy) >> 4)) + u32(s32((s64(dx) * f.dzdx) >> 4)));
  for (int t = 0; t < texcount; t++) {
    texture_unit_t& u = v->tmu[t];
    c64(u.startw, u.dwdx, u.dwdy);
    c64(u.starts, u.dsdx, u.dsdy);
    c64(u.startt, u.dtdx, u.dtdy);
  }
}

}  // namespace

u32 draw_triangle(voodoo_state_t* v, u16* dest, int texcount) {
  fbi_state_t& f = v->fbi;
  triangle_setup_t s;
  memset(&s, 0, sizeof(s));
  s.entry = find_rasterizer(v, texcount);
  s.state = v;
  s.ax = f.ax, s.ay = f.ay;
  s.startr = f.startr, s.startg = f.startg, s.startb = f.startb, s.starta = f.starta, s.startz = f.startz;
  s.startw = f.startw;
  s.drdx = f.drdx, s.dgdx = f.dgdx, s.dbdx = f.dbdx, s.dadx = f.dadx, s.dzdx = f.dzdx, s.dwdx = f.dwdx;
  s.drdy = f.drdy, s.dgdy = f.dgdy, s.dbdy = f.dbdy, s.dady = f.dady, s.dzdy = f.dzdy, s.dwdy = f.dwdy;
  // Unit 0 before unit 1: each brought up to date, with its LOD base for this triangle.
  if (texcount >= 1) fill_tmu_setup(&s.tmu0, v->tmu[0], prepare_texture_unit(v, &v->tmu[0]));
  if (texcount >= 2) fill_tmu_setup(&s.tmu1, v->tmu[1], prepare_texture_unit(v, &v->tmu[1]));
  s.entry->polys++;

  vertex_t a = {f.ax / 16.0f, f.ay / 16.0f}, b = {f.bx / 16.0f, f.by / 16.0f},
           c = {f.cx / 16.0f, f.cy / 16.0f};
  const vertex_t *top = &a, *mid = &b, *bot = &c;
  // Three compares sort the vertices by y. Vertex `a` remains the origin of the iterators,
  // whichever place it takes here.
  if (top->y > mid->y) std::swap(top, mid);
  if (mid->y > bot->y) {
    std::swap(mid, bot);
    if (top->y > mid->y) std::swap(top, mid);
  }
  // A row is covered when its centre lies at or below the top and above the bottom: a top of 2.5
  // includes row 2, a bottom of 2.5 leaves it out. Triangles that meet at that height therefore do
  // not both draw the row.
  const s32 startscan = snap(top->y), stopscan = snap(bot->y);
  if (stopscan - startscan <= 0) return 0;
  auto slope = [](const vertex_t* p, const vertex_t* q) {
    // A horizontal edge gets slope 0 to avoid dividing by zero; with a flat top or bottom the walk
    // never samples that edge.
    return p->y == q->y ? 0.0f : (q->x - p->x) / (q->y - p->y);
  };
  const double long_slope = slope(top, bot), upper_slope = slope(top, mid), lower_slope = slope(mid, bot);
  u32 pixels = 0;
  for (s32 y = startscan; y < stopscan; y++) {
    const double fy = y + 0.5;
    const double x1 = top->x + (fy - top->y) * long_slope;
    const double x2 =
        fy < mid->y ? top->x + (fy - top->y) * upper_slope : mid->x + (fy - mid->y) * lower_slope;
    const s32 i1 = snap(x1), i2 = snap(x2);
    span_extent_t span = {0, 0};
    // Ordered by value, so winding does not matter. The right end is exclusive: edges at 3.5 and
    // 7.25 snap to 3 and 7 and cover pixels 3 to 6.
    if (i1 != i2) span = {s16(i1 < i2 ? i1 : i2), s16(i1 < i2 ? i2 : i1)};
    s.entry->callback(dest, y, &span, &s, 0);
    // Span widths before clipping and pixel tests, so the total can exceed what was written.
    pixels += u32(span.stopx - span.startx);
  }
  return pixels;
}

u32 triangle_command(voodoo_state_t* v) {
  fbi_state_t& f = v->fbi;
  const u32 cp = v->reg[0][VREG_fbzColorPath];
  int texcount = 0;
  if (!(v->reg[0][VREG_fbiInit3] & (1u << 6)) && (cp & FBZCP_TEXTURE_ENABLE))
    texcount = (v->chipmask & 4) ? 2 : 1;
  // Changes the start values in place, so it runs once per command and before draw_triangle copies
  // them.
  if (cp & FBZCP_SUBPIXEL) subpixel_correct(v, texcount);
  u32 offs;
  switch ((v->reg[0][VREG_fbzMode] >> FBZ_DRAW_BUFFER_SHIFT) & 3) {
    case 0:
      offs = f.rgboffs[f.frontbuf];
      f.video_changed = 1;
      break;
    case 1: offs = f.rgboffs[f.backbuf]; break;
    // Selections 2 and 3 draw nothing and leave the triangle counter alone, whereas a missing
    // buffer below still counts.
    default: return 100;
  }
  u32 pixels = 0;
  // A buffer that does not exist gets nothing; an odd offset (clamped to the end of the
  // RAM) is taken even, so that every pixel is a whole 16-bit word.
  if (offs != KV_VOODOO_NO_BUFFER)
    pixels = draw_triangle(v, reinterpret_cast<u16*>(f.ram + (offs & ~1u)), texcount);
  v->reg[0][VREG_fbiTrianglesOut]++;
  return pixels + 100;
}

// ---- The generic rasterizers

namespace {

// The pipeline with every mode word taken from the registers.
template <int kUnits>
void scanline_runtime(u16* dest, s32 y, const span_extent_t* span, const triangle_setup_t* setup,
                      s32 threadid) {
  // Reads the full registers on each scanline and not the record's key, from which bits such as
  // the exact texture format have been cleared.
  const voodoo_state_t* v = setup->state;
  const u32* r = v->reg[0];
  const u32 t0 = kUnits >= 1 ? v->reg[1][VREG_textureMode] : 0xFFFFFFFF;
  const u32 t1 = kUnits >= 2 ? v->reg[2][VREG_textureMode] : 0xFFFFFFFF;
  scanline_pipeline<kUnits>(dest, y, span, setup, threadid, runtime_word_t{r[VREG_fbzColorPath]},
                            runtime_word_t{r[VREG_alphaMode]}, runtime_word_t{r[VREG_fogMode]},
                            runtime_word_t{r[VREG_fbzMode]}, runtime_word_t{t0}, runtime_word_t{t1});
}

}  // namespace

void scanline_runtime_0tmu(u16* dest, s32 y, const span_extent_t* span, const triangle_setup_t* setup,
                           s32 threadid) {
  scanline_runtime<0>(dest, y, span, setup, threadid);
}

void scanline_runtime_1tmu(u16* dest, s32 y, const span_extent_t* span, const triangle_setup_t* setup,
                           s32 threadid) {
  scanline_runtime<1>(dest, y, span, setup, threadid);
}

void scanline_runtime_2tmu(u16* dest, s32 y, const span_extent_t* span, const triangle_setup_t* setup,
                           s32 threadid) {
  scanline_runtime<2>(dest, y, span, setup, threadid);
}

// ---- Pipelined LFB writes

void lfb_pipeline_pixel(voodoo_state_t* v, u32 dest_offs, s32 x, s32 y, u32 r, u32 g, u32 b, u32 a,
                        u32 depth) {
  using namespace voodoo_pipe;
  fbi_state_t& f = v->fbi;
  const u32* reg = v->reg[0];
  const u32 fbz = reg[VREG_fbzMode], am = reg[VREG_alphaMode], fm = reg[VREG_fogMode];
  voodoo_thread_stats_t& st = v->stats.thread_blocks[0];
  // The flipped row serves clipping and addressing; the dither row below is taken from the
  // unflipped y.
  const s32 sy = (fbz & FBZ_Y_ORIGIN) ? s32((f.yorigin - u32(y)) & 0x3FF) : y;
  st.pixels_in++;
  if (fbz & FBZ_CLIP) {
    const u32 clx = reg[VREG_clipLeftRight], cly = reg[VREG_clipLowYHighY];
    if (sy < s32((cly >> 16) & 0x3FF) || sy >= s32(cly & 0x3FF) || x < s32((clx >> 16) & 0x3FF) ||
        x >= s32(clx & 0x3FF)) {
      st.clip_fail++;
      return;
    }
  }
  if ((fbz & FBZ_STIPPLE) && !stipple_passes(v, fbz, x, sy)) {
    v->stats.total_stippled++;
    return;
  }
  // Each buffer on its own: a pixel past one buffer's end may still lie inside the other.
  const u32 index = u32(sy) * f.rowpixels + u32(x);
  u16* const ram16 = reinterpret_cast<u16*>(f.ram);
  dest_offs &= ~1u;
  u16* const color = index < buffer_pixel_limit(dest_offs) ? ram16 + dest_offs / 2 + index : nullptr;
  const u32 aux_offs = f.auxoffs & ~1u;
  u16* const aux = f.auxoffs != KV_VOODOO_NO_BUFFER && index < buffer_pixel_limit(aux_offs)
                       ? ram16 + aux_offs / 2 + index
                       : nullptr;
  // Shifted so that wrapped_z returns the depth unchanged: 0x1234 becomes 0x1234000, and shifting
  // back by 12 gives 0x1234.
  const s32 iterz = s32(depth << 12);
  // At most 0xFFFF << 14, so the integer part in the upper 32 bits is 0 and float_w works from the
  // fraction: depth 0x8000 gives 0x20000000 and a W value of 0x3000.
  const s64 iterw = s64(u64(depth) << 14);
  const s32 wfloat = float_w(iterw);
  s32 depthval;
  if (!depth_stage(v, fbz, iterz, wfloat, aux, &depthval, st)) return;
  // With no combine step here, the written colour and alpha are themselves what the tests examine.
  if (!pixel_tests(v, fbz, am, (r << 16) | (g << 8) | b, s32(a), st)) return;
  rgba_t c = {s32(r), s32(g), s32(b), s32(a)};
  // Kept before fog_stage changes `c`, because destination factor 15 blends with the colour before
  // fog.
  s32 prefog[3] = {c.r, c.g, c.b};
  // There is no iterated alpha here, so the top byte of zaColor takes its place in the fog.
  fog_stage(v, fm, wfloat, wrapped_z(iterz), iterw, s32(reg[VREG_zaColor] >> 24), &c);
  blend_and_write(fbz, am, c, prefog, depthval, dither_row(v, fbz, y), x, color, aux);
  st.pixels_out++;
}
