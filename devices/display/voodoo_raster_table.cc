// The predefined rasterizer rows, each bound to its own variant (voodoo_variants.h).
#include "devices/display/voodoo_variants.h"

#define KV_VOODOO_ROW(row, cp, am, fm, fbz, t0, t1) \
  {nullptr, scanline_variant_##row, 0, 0, 0, 0, cp, am, fm, fbz, t0, t1},

const rasterizer_entry_t builtin_rasterizer_table[] = {
#include "devices/display/voodoo_raster_rows.inc"
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

static_assert(sizeof(builtin_rasterizer_table) / sizeof(builtin_rasterizer_table[0]) ==
                  KV_VOODOO_BUILTIN_ROWS + 1,
              "every predefined row and the terminator");
