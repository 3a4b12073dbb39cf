// Fixed-width integer names used throughout the emulator.
#pragma once

#include <cinttypes>
#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

// printf conversions for the 64-bit types: "%" FMT_U64 prints a u64 in decimal.
#define FMT_U64 PRIu64
#define FMT_S64 PRId64
#define FMT_X64 PRIx64

#if defined(__GNUC__)
#define KV_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#define KV_NORETURN [[noreturn]]
#define KV_LIKELY(x) __builtin_expect(!!(x), 1)
#define KV_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define KV_PRINTF(fmt, first)
#define KV_NORETURN [[noreturn]]
#define KV_LIKELY(x) (x)
#define KV_UNLIKELY(x) (x)
#endif
