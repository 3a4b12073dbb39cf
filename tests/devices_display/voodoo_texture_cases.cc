// Prints random texture-unit programs and what the card's texture stage makes of them, for
// voodoo_texture_ref.py to replay through its own plain implementation and compare:
//   reg N VALUE            a write of register N (word index) of the unit's bank
//   ncc TABLE INDEX VALUE  an NCC register write
//   grad DSDX DTDX DSDY DTDY, then prep LODBASE: the triangle's preparation and its result
//   pix X Y S T W LODBASE OTHER RESULT: one pixel through texture_pipeline
// Texture memory holds byte (a * 2654435761) >> 24 at address a, which the script rebuilds.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "devices/display/voodoo_texture.h"

int main(int argc, char** argv) {
  const int programs = argc > 1 ? atoi(argv[1]) : 1000;
  auto* v = new voodoo_state_t();
  texture_unit_t& u = v->tmu[0];
  u.ram = static_cast<u8*>(malloc(KV_VOODOO_RAM_SIZE));
  for (u32 a = 0; a < KV_VOODOO_RAM_SIZE; a++) u.ram[a] = u8((a * 2654435761u) >> 24);
  build_shared_texel_tables(&v->tmushare);
  init_texture_unit(&u, v->reg[1], &v->tmushare);
  std::mt19937_64 rng(0x3DF);
  auto wide = [&rng] { return s64(rng()) >> (rng() % 40); };
  for (int p = 0; p < programs; p++) {
    for (int k = 0; k < 6; k++) {
      const u32 n = VREG_nccTable0 + u32(rng() % 24), value = u32(rng());
      const unsigned table = n >= VREG_nccTable1 ? 1 : 0;
      const unsigned index = n - (table ? VREG_nccTable1 : VREG_nccTable0);
      write_ncc_register(&u.ncc[table], index, value);
      printf("ncc %u %u %u\n", table, index, value);
    }
    const u32 regs[4] = {VREG_textureMode, VREG_tLOD, VREG_tDetail, VREG_texBaseAddr};
    for (u32 n : regs) {
      u32 value = u32(rng());
      if (n == VREG_tLOD) value &= ~(1u << 27);  // no direct-write reports
      if (n == VREG_tDetail) value &= ~(1u << 21);
      if (n == VREG_tLOD && rng() % 2) value = (value & ~0xFFFu) | u32(rng() % 40) | (u32(rng() % 64) << 6);
      u.regs[n] = value;
      u.regdirty = 1;
      printf("reg %u %u\n", n, value);
    }
    u.dsdx = wide();
    u.dtdx = wide();
    u.dsdy = wide();
    u.dtdy = wide();
    printf("grad %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 "\n", u.dsdx, u.dtdx, u.dsdy, u.dtdy);
    printf("prep %d\n", prepare_texture_unit(v, &u));
    for (int i = 0; i < 40; i++) {
      const s32 x = s32(rng() % 1024), y = s32(rng() % 1024);
      const s64 S = wide(), T = wide(), W = rng() % 8 ? wide() : 0;
      const s32 lodbase = s32(rng() % 6000) - 2000;
      const u32 other = u32(rng());
      const u32 r =
          texture_pipeline(u, runtime_word_t{u.regs[VREG_textureMode]}, x, y, S, T, W, lodbase, other);
      printf("pix %d %d %" PRId64 " %" PRId64 " %" PRId64 " %d %u %u\n", x, y, S, T, W, lodbase, other, r);
    }
  }
  free(u.ram);
  delete v;
  return 0;
}
