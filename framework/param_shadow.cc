// Shadow numbers and flags: saved-state entries that read and write a device's own
// variables, so saving or restoring a state copies nothing.
#include <cstdint>

#include "framework/param.h"

// The format of a base-16 shadow, by variable width.
static const char* hex_format_for(int varsize) {
  switch (varsize) {
    case 8: return "0x%02x";
    case 16: return "0x%04x";
    case 32: return "0x%08x";
    default: return "0x%" FMT_X64;
  }
}

// The signed ranges are symmetric: the most negative value of the width is out of range.
#define KV_SHADOW_CTOR(type, bits, lo, hi, is_signed)                                                    \
  kv_shadow_num_c::kv_shadow_num_c(kv_list_c* parent, const char* name, type* ptr, int base, u8 highbit, \
                                   u8 lowbit)                                                            \
      : kv_number_param_c(parent, name, nullptr, nullptr, lo, hi, 0, 1) {                                \
    bind(ptr, bits, is_signed, base, highbit, lowbit);                                                   \
  }

KV_SHADOW_CTOR(s64, 64, -INT64_MAX, INT64_MAX, true)
KV_SHADOW_CTOR(u64, 64, 0, static_cast<s64>(UINT64_MAX), false)
KV_SHADOW_CTOR(s32, 32, -2147483647, 2147483647, true)
KV_SHADOW_CTOR(u32, 32, 0, 4294967295LL, false)
KV_SHADOW_CTOR(s16, 16, -32767, 32767, true)
KV_SHADOW_CTOR(u16, 16, 0, 65535, false)
KV_SHADOW_CTOR(s8, 8, -127, 127, true)
KV_SHADOW_CTOR(u8, 8, 0, 255, false)

#undef KV_SHADOW_CTOR

void kv_shadow_num_c::bind(void* ptr, int varsize, bool is_signed, int base, u8 highbit, u8 lowbit) {
  varsize_ = static_cast<u8>(varsize);
  is_signed_ = is_signed;
  if (highbit >= varsize || lowbit > highbit) {
    kv_assert_module()->log_panic("shadow parameter '%s': bits %d..%d do not fit a %d-bit variable", name_,
                                  lowbit, highbit, varsize);
    highbit = static_cast<u8>(varsize - 1);
    lowbit = 0;
  }
  highbit_ = highbit;
  lowbit_ = lowbit;
  int width = highbit - lowbit + 1;
  u64 field = width >= 64 ? UINT64_MAX : ((u64{1} << width) - 1);
  mask_ = field << lowbit;
  val_.var = ptr;
  bound_to_var_ = true;
  base_ = base;
  if (base == 16) text_format_ = hex_format_for(varsize);
  initial_ = field_of(read_var());
}

u64 kv_shadow_num_c::read_var() const {
  if (!val_.var) return 0;
  switch (varsize_) {
    case 8: return *static_cast<u8*>(val_.var);
    case 16: return *static_cast<u16*>(val_.var);
    case 32: return *static_cast<u32*>(val_.var);
    case 64: return *static_cast<u64*>(val_.var);
  }
  kv_assert_module()->log_panic("unsupported varsize %d", varsize_);
  return 0;
}

void kv_shadow_num_c::write_var(u64 contents) {
  if (!val_.var) return;
  switch (varsize_) {
    case 8: *static_cast<u8*>(val_.var) = static_cast<u8>(contents); return;
    case 16: *static_cast<u16*>(val_.var) = static_cast<u16>(contents); return;
    case 32: *static_cast<u32*>(val_.var) = static_cast<u32>(contents); return;
    case 64: *static_cast<u64*>(val_.var) = contents; return;
  }
}

// Extends the low `bits` bits of `v`: by its top bit when signed, with zeros otherwise.
static s64 extend(u64 v, int bits, bool is_signed) {
  if (bits >= 64) return static_cast<s64>(v);
  u64 field = (u64{1} << bits) - 1;
  v &= field;
  if (is_signed && (v >> (bits - 1)) & 1) v |= ~field;
  return static_cast<s64>(v);
}

s64 kv_shadow_num_c::field_of(u64 contents) const {
  return extend((contents & mask_) >> lowbit_, highbit_ - lowbit_ + 1, is_signed_);
}

s64 kv_shadow_num_c::widen(u64 contents) const { return extend(contents, varsize_, is_signed_); }

s64 kv_shadow_num_c::get_value64() {
  s64 value = field_of(read_var());
  if (value_hook_) {
    value = value_hook_(this, 0, value);
    value = extend(static_cast<u64>(value), highbit_ - lowbit_ + 1, is_signed_);
  }
  return value;
}

void kv_shadow_num_c::set_value(s64 newval) {
  // Full-width 64-bit variables take every value.
  bool unchecked = static_cast<u64>(max_) == UINT64_MAX || min_ == -INT64_MAX;
  if (!unchecked && (newval < min_ || newval > max_)) {
    kv_assert_module()->log_panic("numerical parameter %s was set to %" FMT_S64
                                  ", which is out of range %" FMT_S64 " to %" FMT_S64,
                                  name_, newval, min_, max_);
  }
  u64 contents = 0;
  if (varsize_ == 8 || varsize_ == 16 || varsize_ == 32 || varsize_ == 64) {
    contents = (read_var() & ~mask_) | ((static_cast<u64>(newval) << lowbit_) & mask_);
    write_var(contents);
  } else {
    kv_assert_module()->log_panic("unsupported varsize %d", varsize_);
  }
  if (value_hook_) value_hook_(this, 1, widen(contents));
}

void kv_shadow_num_c::reset() { kv_assert_module()->log_panic("reset not supported on kv_shadow_num_c yet"); }

// ---------------------------------------------------------------------------------
// kv_shadow_flag_c

kv_shadow_flag_c::kv_shadow_flag_c(kv_list_c* parent, const char* name, u32* ptr, u8 bitnum)
    : kv_number_param_c(parent, name, nullptr, nullptr, 0, 1, 0, 1) {
  bind(ptr, bitnum);
}

kv_shadow_flag_c::kv_shadow_flag_c(kv_list_c* parent, const char* name, const char* label, u32* ptr,
                                   u8 bitnum)
    : kv_number_param_c(parent, name, label, nullptr, 0, 1, 0, 1) {
  bind(ptr, bitnum);
}

void kv_shadow_flag_c::bind(u32* ptr, u8 bitnum) {
  if (bitnum > 31) {
    kv_assert_module()->log_panic("shadow flag '%s': bit %d does not fit a 32-bit variable", name_, bitnum);
    bitnum = 0;
  }
  bitnum_ = bitnum;
  val_.var = ptr;
  bound_to_var_ = true;
  initial_ = get_value64();
  set_type(KVT_BOOL);
}

s64 kv_shadow_flag_c::get_value64() {
  if (!var32()) return 0;
  u64 contents = *var32();
  if (value_hook_) contents = static_cast<u64>(value_hook_(this, 0, static_cast<s64>(contents)));
  return (contents >> bitnum_) & 1;
}

void kv_shadow_flag_c::set_value(s64 newval) {
  if (!var32()) return;
  u32 bit = u32{1} << bitnum_;
  if (newval & 1)
    *var32() |= bit;
  else
    *var32() &= ~bit;
  if (value_hook_) value_hook_(this, 1, newval & 1);
}

// No caller resets a tree of saved state; refusing keeps the owner's variable and the
// link to it as they are.
void kv_shadow_flag_c::reset() {
  kv_assert_module()->log_panic("reset not supported on kv_shadow_flag_c yet");
}
