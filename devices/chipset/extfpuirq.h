// The PC's external reporting of x87 errors: the FPU raises ISA line 13 when an error is
// pending with CR0.NE clear; this device owns the line and lowers it when the guest
// writes port 0xF0 and at every reset.
#pragma once

#include "devices/bus/device_model.h"
#include "framework/types.h"

class kv_extfpuirq_c : public kv_device_model_c {
 public:
  kv_extfpuirq_c();
  ~kv_extfpuirq_c() override;

  void init() override;
  void reset(unsigned kind) override;

  static void write_handler(void* owner, u32 port, u32 value, unsigned len);
};

KV_DEVICE_EXTERN(extfpuirq, kv_extfpuirq_c)
