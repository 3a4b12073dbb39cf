// One translation unit of the predefined variants: the build generates a few files that
// each include this header and then a share of the rows of voodoo_raster_rows.inc, so that
// the 292 instantiations compile in parallel.
//
// A variant is the generic pipeline instantiated over the row's words as `fixed_word_t`:
// the same code as `scanline_runtime_0tmu` and `scanline_runtime_2tmu`, with every mode
// test decided at compile time. The rows hold effective words (the bits that selection
// drops are 0, and a texture word holds its texel format's class); the pipeline reads no
// dropped bit and only that class of the format, so a variant draws what the generic
// rasterizer draws for every register state that selects its row.
#pragma once

#include "devices/display/voodoo_pipeline.h"
#include "devices/display/voodoo_variants.h"

#define KV_VOODOO_ROW(row, cp, am, fm, fbz, t0, t1)                                                       \
  void scanline_variant_##row(u16* dest, s32 y, const span_extent_t* span, const triangle_setup_t* setup, \
                              s32 threadid) {                                                             \
    scanline_pipeline<((t0) == 0xFFFFFFFFu ? 0 : 2)>(                                                     \
        dest, y, span, setup, threadid, fixed_word_t<cp>{}, fixed_word_t<am>{}, fixed_word_t<fm>{},       \
        fixed_word_t<fbz>{}, fixed_word_t<t0>{}, fixed_word_t<t1>{});                                     \
  }
