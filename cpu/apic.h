// kv_local_apic_c: the local interrupt controller embedded in every processor. It holds
// the request, in-service and trigger-mode state of the 256 vectors, decides when its CPU
// is interrupted and with which vector, carries interrupt messages between CPUs over the
// APIC bus, runs the APIC timer on the PC system's timers, and shows its registers to the
// guest as a 4 KB page (xAPIC) and as the x2APIC MSR range.
#pragma once

#include "framework/build_options.h"
#include "framework/logio.h"
#include "framework/types.h"

class kv_processor_c;

// Bits of the shadow error status.
enum : u32 {
  KV_APIC_ERR_ILLEGAL_ADDR = 0x80,
  KV_APIC_ERR_RX_ILLEGAL_VEC = 0x40,
  KV_APIC_ERR_TX_ACCEPT_ERR = 0x04
};

// APIC states (APIC base bits 10-11).
enum : u32 { KV_APIC_DISABLED = 0, KV_APIC_INVALID = 1, KV_APIC_XAPIC = 2, KV_APIC_X2APIC = 3 };

// The local vector table entries, in register order.
enum : unsigned {
  KV_LVT_TIMER = 0,
  KV_LVT_THERMAL = 1,
  KV_LVT_PERFMON = 2,
  KV_LVT_LINT0 = 3,
  KV_LVT_LINT1 = 4,
  KV_LVT_ERROR = 5,
  KV_LVT_ENTRIES = 6
};

enum : u32 { KV_APIC_DEFAULT_BASE = 0xFEE00000u };

class kv_local_apic_c {
 public:
  explicit kv_local_apic_c(kv_processor_c* cpu);
  ~kv_local_apic_c();
  kv_local_apic_c(const kv_local_apic_c&) = delete;
  kv_local_apic_c& operator=(const kv_local_apic_c&) = delete;

  // The APIC's part of a CPU reset: registers to their power-on values, the APIC base MSR
  // to 0xFEE00900 (bootstrap flag on CPU 0 only), the id from the CPU's index.
  void reset(unsigned kind);
  void reset_registers();
  void enable_xapic_extensions();
  void set_base(u64 value);
  u32 get_id() const { return apic_id; }

  // The memory-mapped page.
  bool is_selected(u64 paddr);
  void mmio_read(u64 paddr, unsigned len, void* data);
  void mmio_write(u64 paddr, unsigned len, u32 value);
  // Register reads and writes by offset within the page (aligned dwords).
  u32 read_aligned(u32 offset);
  void write_aligned(u32 offset, u32 value);

  // The x2APIC MSRs 0x800-0xBFF; false makes the caller raise #GP(0).
  bool read_x2apic(u32 index, u64* value);
  bool write_x2apic(u32 index, u64 value);

  // Interrupt acceptance at an instruction boundary (KV_PEND_LAPIC_INTR pending).
  u8 acknowledge_int();
  void set_tpr(u8 value);
  u8 get_tpr() const { return u8(task_priority); }

  // One message addressed to this APIC; false when the delivery mode is not accepted.
  bool deliver(u8 vector, u8 delivery_mode, u8 trigger_mode);
  void trigger_irq(u8 vector, unsigned trigger_mode, bool bypass_irr_isr);
  bool match_logical_addr(u32 dest);
  u8 get_apr();
  u8 get_ppr();
  bool is_focus(u8 vector) const { return !focus_disable && (irr[vector] || isr[vector]); }

  // The timer.
  void set_tsc_deadline(u64 deadline);
  u64 get_tsc_deadline() const;
  u32 get_current_timer_count();
#if KV_SUPPORT_VMX
  void vmx_timer_arm(u32 value);
  u32 vmx_timer_remaining();
  void vmx_timer_disarm();
#endif

  logfunctions log;
  u64 base_addr = KV_APIC_DEFAULT_BASE;
  u32 mode = KV_APIC_XAPIC;
  bool xapic = false;  // at least an xAPIC (not the legacy APIC choice)
  u32 xapic_ext = 0;
  u32 apic_id = 0;
  u32 version = 0;
  bool software_enabled = false;
  u8 spurious_vector = 0xFF;
  bool focus_disable = false;
  u32 task_priority = 0;
  u32 ldr = 0;
  u32 dest_format = 0xF;
  u8 isr[256] = {}, tmr[256] = {}, irr[256] = {}, ier[256] = {};
  u32 error_status = 0, shadow_error_status = 0;
  u32 icr_hi = 0, icr_lo = 0;
  u32 lvt[KV_LVT_ENTRIES] = {};
  u32 timer_initial = 0, timer_current = 0;
  u64 ticksInitial = 0;
  u32 timer_divconf = 0, timer_divide_factor = 1;
  bool timer_active = false;
  int timer_handle;
#if KV_SUPPORT_VMX
  int vmx_timer_handle;
  u32 vmx_preemption_timer_value = 0;
  u64 vmx_preemption_timer_initial = 0, vmx_preemption_timer_fire = 0;
  u32 vmx_preemption_timer_rate = 0;
  bool vmx_timer_active = false;
#endif
  kv_processor_c* cpu;

  logfunctions* kv_assert_module() { return &log; }

 private:
  int highest_priority_int(const u8* array) const;
  void service_local_apic();
  void receive_eoi(u32 value);
  void receive_seoi(u8 vector);
  void eoi_vector(int vector);
  void set_spurious_vector(u32 value);
  void set_lvt(unsigned index, u32 value);
  void set_divide_configuration(u32 value);
  void set_initial_timer_count(u32 value);
  void send_ipi(u32 dest, u32 lo_cmd);
  void write_ier(unsigned n, u32 value);
  bool tsc_deadline_mode() const { return (lvt[KV_LVT_TIMER] >> 18) & 1; }
  bool has_ext_registers() const;
  void timer_disarm();
  static void periodic_handler(void* owner);
  void periodic();
#if KV_SUPPORT_VMX
  static void vmx_preemption_timer_expired(void* owner);
#endif
  void raise_pending_intr();
};

// The APIC bus: what the I/O APIC and the ICR send to the processors' local APICs.
bool deliver_on_apic_bus(u8 vector, u32 dest, u8 delivery_mode, bool logical, u8 level, u8 trigger_mode);
bool deliver_lowest_priority(u8 vector, u32 dest, u8 trigger_mode, bool broadcast);
bool broadcast_lowest_priority(u8 vector, u8 trigger_mode);
void send_smi_to_bsp();
void send_smi_to_all_cpus();

// Connects the board's side of the APIC bus: the I/O APIC's messages and the ACPI SMI
// reach the local APICs, and the local APICs' EOIs of level-triggered vectors reach the
// I/O APIC. The board calls it once its devices and CPUs exist.
void kv_connect_apic_bus();
// The I/O APIC's EOI notice, set by kv_connect_apic_bus (null: nobody listens).
extern void (*kv_lapic_eoi_notice)(u8 vector);
// The APIC model's limits, read by the local and I/O APICs: whether the model is an
// xAPIC, and the mask of the APIC ID bits it decodes.
extern u32 kv_apic_xapic;
extern u32 kv_apic_id_mask;

// A start-up IPI reaching a CPU: the CPU waiting for one begins in real mode at
// vector x 256 : 0.
void kv_start_cpu_from_sipi(kv_processor_c* cpu, u8 vector);
