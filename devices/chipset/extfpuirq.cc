/*
 * Claims IRQ 13 and a byte-wide writer on port 0xF0 at init, then lowers that line on the active
 * interrupt controller after a port write or a reset; nothing here raises it.
 */
#include "devices/chipset/extfpuirq.h"

#include "devices/bus/device_registry.h"
#include "framework/plugin.h"

enum : u32 { KV_PORT_FPU_ACK = 0xF0, KV_FPU_IRQ = 13 };

KV_DEVICE_DECLARE_UNSLOTTED(extfpuirq, kv_extfpuirq_c, KV_DEVICE_AS_LOADED)

kv_extfpuirq_c::kv_extfpuirq_c() { log.set_log_name_and_tag("extfpuirq", "EFIRQ"); }

kv_extfpuirq_c::~kv_extfpuirq_c() { KV_LOG_DEBUG(&log, "Exit"); }

void kv_extfpuirq_c::init() {
  // Port 0xF0 is write-only (reads stay unclaimed); any value acknowledges the error.
  device_registry.add_port_writer(this, write_handler, KV_PORT_FPU_ACK, "External FPU IRQ", KV_IO_WIDTH_BYTE);
  device_registry.claim_irq(KV_FPU_IRQ, "External FPU IRQ");
}

void kv_extfpuirq_c::reset(unsigned kind) { device_registry.active_pic->lower_irq(KV_FPU_IRQ); }

void kv_extfpuirq_c::write_handler(void* owner, u32 port, u32 value, unsigned len) {
  // The line is reached through the global registry, so the owner pointer is not needed.
  device_registry.active_pic->lower_irq(KV_FPU_IRQ);
}
