// The 82093AA I/O APIC.
#include "devices/chipset/ioapic.h"

#include <cstdio>
#include <cstring>

#include "cpu/apic.h"
#include "devices/bus/apic_bus.h"
#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "memory/guest_memory.h"

#if KV_DEBUGGER
#include "framework/debug_hooks.h"
#endif

// Both links start out null. service_ioapic tests the delivery link before calling it and treats a
// null one as a refusal, so the request stays pending.
kv_apic_bus_links_t kv_apic_bus_links = {nullptr, nullptr};

// Consecutive refused deliveries, over all inputs.
static unsigned delivery_failures = 0;

// IOREGSEL values.
enum : u32 {
  IOAPIC_ID = 0x00,
  IOAPIC_VERSION = 0x01,
  IOAPIC_ARBITRATION = 0x02,
  IOAPIC_REDTBL = 0x10,  // entry n: lo at 0x10 + 2n, hi at 0x11 + 2n
};
// Bits 16-23 hold the highest entry number, 0x17 = 23, which must stay equal to KV_IOAPIC_INPUTS -
// 1.
static const u32 kVersion = 0x00170011;  // version 0x11, highest entry 0x17
static const u32 kWindowSize = 0x1000;
// The 82093AA's id is four bits (24-27) whatever the processors' APIC ids are; its
// arbitration id, read-only, is loaded from it.
static const u32 kIdMask = 0x0F;
// In this delivery mode service_ioapic takes the vector from the interrupt controller instead of
// the entry.
static const u8 kExtInt = 7;

KV_DEVICE_DECLARE(ioapic, kv_io_apic_c, ioapic, KV_DEVICE_AS_LOADED)

void ioapic_entry_t::describe(char* buffer, unsigned size) const {
  snprintf(buffer, size,
           "dest=%02x, masked=%d, trig_mode=%d, remote_irr=%d, polarity=%d, delivery_status=%d, "
           "dest_mode=%d, delivery_mode=%d, vector=%02x",
           destination(), masked(), trigger_mode(), (lo >> 14) & 1, polarity(), (lo >> 12) & 1, dest_mode(),
           delivery_mode(), vector());
}

// The id is the CPU link count cut to four bits: a count of 4 gives id 4, a count of 16 wraps to
// 0. All entries start masked, so nothing is delivered until the guest programs one.
kv_io_apic_c::kv_io_apic_c() {
  log.set_log_name_and_tag("ioapic", "IOAP");
  // The I/O APIC's id follows the CPUs' APIC ids.
  id = kv_cpu_links.count & kIdMask;
  arbitration_id = id;
  for (auto& e : ioredtbl) e = {IOAPIC_MASKED, 0};
}

// The registered range handlers carry this object as their owner, so they have to go before it
// does.
kv_io_apic_c::~kv_io_apic_c() {
  if (enabled) detach_window();
  KV_DLOG_DEBUG("Exit");
}

void kv_io_apic_c::init() {
  KV_DLOG_INFO("initializing I/O APIC");
  // enabled is still 0 on a new object, so this call takes the attach branch and maps the window
  // at the default base.
  set_mmio_window(true, 0);
  reset(KV_RESET_KIND_HARD);
#if KV_DEBUGGER
  kv_dbg_add_info_device("ioapic", this);
#endif
}

void kv_io_apic_c::reset(unsigned kind) {
  // The id and the window stay where the guest put them.
  for (auto& e : ioredtbl) e = {IOAPIC_MASKED, 0};
  // With intin cleared, an input that is still high counts as low, and the next high report for it
  // latches a new request.
  intin = irr = ioregsel = 0;
}

void kv_io_apic_c::declare_state() {
  kv_list_c* list = state_list("ioapic", "IOAPIC State");
  if (!list) return;
  KV_STATE_NUM(list, ioregsel, 16);
  KV_STATE_NUM(list, intin, 16);
  KV_STATE_NUM(list, irr, 16);
  kv_list_c* table = new kv_list_c(list, "ioredtbl");
  char name[8];
  for (unsigned i = 0; i < KV_IOAPIC_INPUTS; i++) {
    snprintf(name, sizeof(name), "0x%02x", i);
    kv_list_c* entry = new kv_list_c(table, name);
    KV_STATE_NUM(entry, ioredtbl[i].lo, 16);
    KV_STATE_NUM(entry, ioredtbl[i].hi, 16);
  }
}

// ---------------------------------------------------------------------------------
// The memory window

void kv_io_apic_c::attach_window() {
  guest_memory.attachRangeHandlers(this, mem_read_handler, mem_write_handler, nullptr, base_address,
                                   base_address + kWindowSize - 1);
}

// The range is computed from base_address, so this must run while that field still holds the
// address used for attaching.
void kv_io_apic_c::detach_window() {
  guest_memory.detachRangeHandlers(this, base_address, base_address + kWindowSize - 1);
}

// Attaches, detaches or moves the window; a call that changes nothing only logs. The low 16 bits
// of the default base are zero, so the offset can be ORed in and read back with u16(): offset
// 0x0400 gives 0xFEC00400. The offset is ignored when disabling.
void kv_io_apic_c::set_mmio_window(bool enable, u16 offset) {
  if (enable != (enabled != 0)) {
    if (enable) {
      base_address = KV_IOAPIC_DEFAULT_BASE | offset;
      attach_window();
    } else {
      detach_window();
    }
    enabled = enable;
  } else if (enable && u16(base_address) != offset) {
    // Detach first, then change the base: the other order would try to remove a range that was not
    // attached.
    detach_window();
    base_address = KV_IOAPIC_DEFAULT_BASE | offset;
    attach_window();
  }
  KV_DLOG_INFO("IOAPIC %sabled (base address = 0x%08x)", enabled ? "en" : "dis", u32(base_address));
}

// What a guest does wrong in the window is its own error: it is reported (the log bounds
// a guest that repeats it) and the machine goes on. A refused read answers zeros, so the
// caller's buffer never carries host memory into the guest.
bool kv_io_apic_c::mem_read_handler(u64 addr, u32 len, void* data, void* owner) {
  kv_io_apic_c* self = static_cast<kv_io_apic_c*>(owner);
  logfunctions* log = &self->log;
  // The access must stay inside one 32-bit word: two bytes at offset 2 fit (2 + 2 = 4), four bytes
  // at offset 2 do not (6).
  if ((addr & 3) + len > 4) {
    KV_LOG_ERROR(log, "I/O APIC read at address 0x%012" FMT_X64 " spans 32-bit boundary !", addr);
    memset(data, 0, len);
    return true;
  }
  u32 value = self->read_aligned(addr & ~u64(3));
  if (len == 4) {
    memcpy(data, &value, 4);
    return true;
  }
  // Narrow reads take their bytes from the full register, so a one-byte read at offset 0x11
  // returns bits 8-15 of the selected one.
  value >>= 8 * (addr & 3);
  if (len == 1) {
    *static_cast<u8*>(data) = u8(value);
  } else if (len == 2) {
    u16 v16 = u16(value);
    memcpy(data, &v16, 2);
  } else {
    KV_LOG_ERROR(log, "Unsupported I/O APIC read at address 0x%012" FMT_X64 ", len=%d", addr, len);
    memset(data, 0, len);
  }
  return true;
}

bool kv_io_apic_c::mem_write_handler(u64 addr, u32 len, void* data, void* owner) {
  kv_io_apic_c* self = static_cast<kv_io_apic_c*>(owner);
  logfunctions* log = &self->log;
  // Both IOREGSEL (0x00) and IOWIN (0x10) lie on 16-byte boundaries, so any other address is
  // dropped here. The handler returns true even for dropped writes.
  if (addr & 0xF) {
    KV_LOG_ERROR(log, "I/O apic write at unaligned address 0x%012" FMT_X64, addr);
    return true;
  }
  u32 value = 0;
  if (len == 4) {
    memcpy(&value, data, 4);
  } else {
    // Short writes are zero-extended and carried out. Those to IOREGSEL pass without a message, as
    // a register number fits in a byte; elsewhere they are logged, since a one-byte write supplies
    // zeros for bits 8-31.
    if ((addr & 0xFF) != 0)
      KV_LOG_ERROR(log, "I/O apic write with len=%d (should be 4) at address 0x%012" FMT_X64, len, addr);
    if (len == 2) {
      u16 v16;
      memcpy(&v16, data, 2);
      value = v16;
    } else if (len == 1) {
      value = *static_cast<u8*>(data);
    } else {
      KV_LOG_ERROR(log, "Unsupported I/O APIC write at address 0x%012" FMT_X64 ", len=%d", addr, len);
      return true;
    }
  }
  self->write_aligned(addr, value);
  return true;
}

u32 kv_io_apic_c::read_aligned(u64 addr) {
  KV_DLOG_DEBUG("IOAPIC: read aligned addr=0x%012" FMT_X64, addr);
  // Only the low eight address bits are decoded, so the register pair repeats every 256 bytes of
  // the window.
  const u32 offset = u32(addr & 0xFF);
  if (offset == 0x00) return ioregsel;
  if (offset != 0x10) KV_DLOG_ERROR("IOAPIC: read from unsupported address");
  return read_register();
}

void kv_io_apic_c::write_aligned(u64 addr, u32 value) {
  KV_DLOG_DEBUG("IOAPIC: write aligned addr=%08x, data=%08x", u32(addr), value);
  const u32 offset = u32(addr & 0xFF);
  if (offset == 0x00) {
    // The whole value is kept, without a range check; read_register and write_register check it on
    // each use.
    ioregsel = value;
    return;
  }
  if (offset != 0x10) KV_DLOG_ERROR("IOAPIC: write to unsupported address");
  write_register(value);
}

u32 kv_io_apic_c::read_register() {
  switch (ioregsel) {
    case IOAPIC_ID: return id << 24;
    case IOAPIC_VERSION: return kVersion;
    case IOAPIC_ARBITRATION: return arbitration_id << 24;
    default: break;
  }
  // Two selectors map to one entry: 0x15 gives index (0x15 - 0x10) >> 1 = 2 and, being odd, its
  // high word. The last valid selector is 0x3F, index 23. Below 0x10 the subtraction wraps, which
  // the next test catches before the table is touched.
  const u32 index = (ioregsel - IOAPIC_REDTBL) >> 1;
  if (ioregsel < IOAPIC_REDTBL || index >= KV_IOAPIC_INPUTS) {
    KV_DLOG_ERROR("IOAPIC: IOREGSEL points to undefined register %02x", ioregsel);
    return 0;
  }
  return (ioregsel & 1) ? ioredtbl[index].hi : ioredtbl[index].lo;
}

void kv_io_apic_c::write_register(u32 value) {
  switch (ioregsel) {
    case IOAPIC_ID:
      id = (value >> 24) & kIdMask;
      arbitration_id = id;
      KV_DLOG_INFO("IOAPIC: setting id to 0x%x", id);
      return;
    case IOAPIC_VERSION:
    case IOAPIC_ARBITRATION: KV_DLOG_INFO("IOAPIC: could not write, IOREGSEL=0x%02x", ioregsel); return;
    default: break;
  }
  const u32 index = (ioregsel - IOAPIC_REDTBL) >> 1;
  if (ioregsel < IOAPIC_REDTBL || index >= KV_IOAPIC_INPUTS) {
    KV_DLOG_ERROR("IOAPIC: IOREGSEL points to undefined register %02x", ioregsel);
    return;
  }
  // Either half takes effect at once. The guest cannot set the two status bits in the low word;
  // writing that word also clears a recorded delivery failure until the next attempt.
  ioapic_entry_t& e = ioredtbl[index];
  if (ioregsel & 1)
    e.hi = value;
  else
    e.lo = value & ~(IOAPIC_DELIVERY_STATUS | IOAPIC_REMOTE_IRR);
  // The level is tested first so that the text is formatted only when it will be logged.
  if (log.wants(LOG_LEVEL_DEBUG)) {
    char text[200];
    e.describe(text, sizeof(text));
    KV_DLOG_DEBUG("IOAPIC: now entry[%d] is %s", index, text);
  }
  // A request may have been waiting on a mask or a refused destination, and this write may have
  // removed the obstacle, so delivery is tried again.
  service_ioapic();
}

// ---------------------------------------------------------------------------------
// Inputs and delivery

void kv_io_apic_c::note_eoi(u8 vector) { KV_DLOG_DEBUG("IOAPIC: received EOI for vector %d", vector); }

void kv_io_apic_c::set_irq_level(u8 input, bool level) {
  if (input == 0) input = 2;  // the timer's ISA line 0 is wired to input 2
  KV_DLOG_DEBUG("set_irq_level(): INTIN%d: level=%d", input, level);
  // This check must precede the shift and the table access: input numbers of 32 and up would make
  // the shift undefined.
  if (input >= KV_IOAPIC_INPUTS) return;
  const u32 bit = 1u << input;
  // Only a change of level counts. A repeated high report neither latches a second request nor
  // starts another delivery pass.
  if (((intin & bit) != 0) == level) return;
  if (!level) {
    intin &= ~bit;
    // An edge-triggered request stays pending after its input falls.
    if (ioredtbl[input].lo & IOAPIC_TRIGGER_LEVEL) irr &= ~bit;
  } else {
    intin |= bit;
    irr |= bit;
    service_ioapic();
  }
}

// Offers each pending, unmasked input to the APIC bus, lowest number first. It runs after a rising
// input and after a table write, and nothing here retries on a timer: a masked or refused request
// keeps its irr bit until the next such pass. A level-triggered input that stays high is delivered
// again on each pass.
void kv_io_apic_c::service_ioapic() {
  KV_DLOG_DEBUG("IOAPIC: servicing");
  for (unsigned n = 0; n < KV_IOAPIC_INPUTS; n++) {
    const u32 bit = 1u << n;
    if (!(irr & bit)) continue;
    ioapic_entry_t& e = ioredtbl[n];
    if (e.masked()) {
      KV_DLOG_DEBUG("service_ioapic(): INTIN%d is masked", n);
      continue;
    }
    const u8 mode = e.delivery_mode();
    const u8 vector = mode == kExtInt ? device_registry.active_pic->IAC() : e.vector();
    const bool accepted = kv_apic_bus_links.deliver_on_apic_bus &&
                          kv_apic_bus_links.deliver_on_apic_bus(vector, e.destination(), mode, e.dest_mode(),
                                                                e.polarity(), e.trigger_mode());
    if (accepted) {
      // A level-triggered request stays while its input is high.
      if (!e.trigger_mode()) irr &= ~bit;
      // The status bit shows the outcome of the latest attempt, so a success clears what an
      // earlier refusal set.
      e.lo &= ~IOAPIC_DELIVERY_STATUS;
      delivery_failures = 0;
    } else {
      e.lo |= IOAPIC_DELIVERY_STATUS;
      // The message starts with the sixth refusal in a row; one accepted delivery on any input
      // restarts the count.
      if (++delivery_failures > 5) KV_DLOG_INFO("vector %#x stuck?", vector);
    }
  }
}

#if KV_DEBUGGER
void kv_io_apic_c::show_info(int argc, char* argv[]) {
  kv_dbg_print_text("82093AA I/O APIC\n\n");
  char text[200];
  for (unsigned i = 0; i < KV_IOAPIC_INPUTS; i++) {
    ioredtbl[i].describe(text, sizeof(text));
    kv_dbg_print_text("entry[%d]: %s\n", i, text);
  }
  if (argc > 0) kv_dbg_print_text("\nAdditional options not supported\n");
}
#endif
