// The predefined rasterizer rows. Each row's mode words are those of one specialised
// rasterizer; until the specialisations are built, every row points at the generic
// rasterizer of its texture unit count, which draws the same pixels for those words.
#include "devices/display/voodoo_raster.h"

#define KV_VOODOO_ROW(row, cp, am, fm, fbz, t0, t1)                              \
  {nullptr, (t0) == 0xFFFFFFFFu ? scanline_runtime_0tmu : scanline_runtime_2tmu, \
   0,       0,                                                                   \
   0,       0,                                                                   \
   cp,      am,                                                                  \
   fm,      fbz,                                                                 \
   t0,      t1},

const rasterizer_entry_t builtin_rasterizer_table[] = {
#include "devices/display/voodoo_raster_rows.inc"
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

static_assert(sizeof(builtin_rasterizer_table) / sizeof(builtin_rasterizer_table[0]) ==
                  KV_VOODOO_BUILTIN_ROWS + 1,
              "every predefined row and the terminator");
