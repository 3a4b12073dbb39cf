// The predefined rasterizer variants: one entry point per row of the predefined table,
// `scanline_variant_NNN` for row NNN, each the card's pixel pipeline with the row's six
// mode words as compile-time constants. The rows' words are in voodoo_raster_rows.inc; the
// build splits them over several translation units (voodoo_variants_part.h), and the
// table (voodoo_raster_table.cc) binds each row to its entry.
#pragma once

#include "devices/display/voodoo_raster.h"

#define KV_VOODOO_ROW(row, cp, am, fm, fbz, t0, t1)                                                       \
  void scanline_variant_##row(u16* dest, s32 y, const span_extent_t* span, const triangle_setup_t* setup, \
                              s32 threadid);
#include "devices/display/voodoo_raster_rows.inc"
#undef KV_VOODOO_ROW
