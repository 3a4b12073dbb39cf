// The EPT walk's outcome, for the VMX code that turns a failure into its VM exit.
#pragma once

#include "framework/types.h"

// Exit reasons of a failed walk.
enum : u32 { KV_EPT_OK = 0, KV_EPT_VIOLATION = 48, KV_EPT_MISCONFIGURATION = 49 };

struct kv_ept_result_t {
  u64 host_paddr;     // with the page offset of the guest-physical address
  u32 failure;        // KV_EPT_OK, KV_EPT_VIOLATION or KV_EPT_MISCONFIGURATION
  u64 qualification;  // the exit qualification (0 for a misconfiguration)
  bool suppress_ve;   // bit 63 of the entry at which the walk stopped
};
