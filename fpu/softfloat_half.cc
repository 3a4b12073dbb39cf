// Half-precision conversions (VCVTPH2PS and VCVTPS2PH).
#include "fpu/softfloat_bits.h"

#if KV_SUPPORT_VEX_XOP

u32 half_to_single(u16 a, fp_control_t& ctl) {
  u32 sign = (u32)(a >> 15) << 31;
  int e = (a >> 10) & 0x1F;
  u32 f = a & 0x3FF;
  if (e == 0x1F) {
    if (f == 0) return sign | 0x7F800000u;
    if (!(f & 0x200)) ctl.flags |= KV_FPE_INVALID;
    return sign | 0x7FC00000u | (f << 13);
  }
  if (e == 0) {
    if (f == 0) return sign;
    // Half denormals are normal singles; the conversion is exact but reports them.
    ctl.flags |= KV_FPE_DENORMAL;
    s16 ne;
    u16 nf;
    normalize_half_subnormal((u16)f, ne, nf);
    return sign + ((u32)(ne + 112) << 23) + ((u32)(nf & 0x3FF) << 13);
  }
  return sign + ((u32)(e + 112) << 23) + (f << 13);
}

u16 single_to_half(u32 a, fp_control_t& ctl) {
  int s = (int)(a >> 31);
  int e = (a >> 23) & 0xFF;
  u32 f = a & 0x7FFFFF;
  u16 sign = (u16)(s << 15);
  if (e == 0xFF) {
    if (f == 0) return sign | 0x7C00;
    if (!(f & 0x400000)) ctl.flags |= KV_FPE_INVALID;
    return (u16)(sign | 0x7E00 | (f >> 13));
  }
  if (e == 0) {
    if (f == 0 || ctl.denormals_are_zero) return sign;
    ctl.flags |= KV_FPE_DENORMAL;
  }
  u16 sig = (u16)(0x4000 | (f >> 9) | (u32)((f & 0x1FF) != 0));
  return round_pack_half(s, (s16)(e - 113), sig, ctl);
}

#endif
