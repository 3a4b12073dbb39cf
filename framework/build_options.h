// The differences between the two programs, decided at compile time.
//
// kelvodbg is the full build (KV_FULL_BUILD=1): 64-bit mode, VMX, VEX/XOP encodings,
// the internal debugger, module assertions and every CPU model. kelvo is the plain
// build (KV_FULL_BUILD=0): 32-bit modes only, handlers chained within a trace, the
// generic CPU model plus five predefined ones, no debugger and no module assertions.
// The build system sets KV_FULL_BUILD per target; every switch below follows from it,
// and each one is usable both in #if and as a constexpr bool.
#pragma once

#ifndef KV_FULL_BUILD
#error "KV_FULL_BUILD must be set by the build (1 for kelvodbg, 0 for kelvo)"
#endif

#if KV_FULL_BUILD
#define KV_SUPPORT_X86_64 1
#define KV_SUPPORT_VMX 1
#define KV_SUPPORT_VEX_XOP 1
#define KV_DEBUGGER 1
#define KV_MODULE_ASSERTIONS 1
#define KV_HANDLER_CHAINING 0
#define KV_ALL_CPU_MODELS 1
#else
#define KV_SUPPORT_X86_64 0
#define KV_SUPPORT_VMX 0
#define KV_SUPPORT_VEX_XOP 0
#define KV_DEBUGGER 0
#define KV_MODULE_ASSERTIONS 0
#define KV_HANDLER_CHAINING 1
#define KV_ALL_CPU_MODELS 0
#endif

// The configuration interface and display front end a run uses unless told otherwise.
#define KV_DEFAULT_CONFIG_INTERFACE "textconfig"
#define KV_DEFAULT_DISPLAY_LIBRARY "nogui"

namespace kv_build {
inline constexpr bool full = KV_FULL_BUILD != 0;
inline constexpr bool x86_64 = KV_SUPPORT_X86_64 != 0;
inline constexpr bool vmx = KV_SUPPORT_VMX != 0;
inline constexpr bool vex_xop = KV_SUPPORT_VEX_XOP != 0;
inline constexpr bool debugger = KV_DEBUGGER != 0;
inline constexpr bool module_assertions = KV_MODULE_ASSERTIONS != 0;
inline constexpr bool handler_chaining = KV_HANDLER_CHAINING != 0;
inline constexpr bool all_cpu_models = KV_ALL_CPU_MODELS != 0;
}  // namespace kv_build
