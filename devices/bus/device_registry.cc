/*
 * Keeps, for each of the 65,536 I/O port addresses and each direction, a pointer to the handler
 * record that answers there, and beside that an owner name per IRQ line and a pointer per device
 * slot. Devices claim ports through thin typed entries that meet in `add_port`, `add_port_range`
 * and `remove_port`; equal claims share one counted record. A port nobody claimed points at the
 * list head, which doubles as the fallback handler. Construction sets up the heads, tables and
 * stubs before any claim, and shutdown unloads the devices while the tables still hold their
 * records.
 */
#include "devices/bus/device_registry.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "devices/storage/image_ctl.h"
#include "framework/config_checks.h"
#include "framework/machine_links.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/virtual_timer.h"
#include "images/hdimage.h"

kv_device_registry_c device_registry;
logfunctions kv_registry_log;

// Null text is copied as an empty string, so a null result means only that the allocation failed.
// The caller owns the copy and releases it with `free`, not `delete`.
static char* copy_text(const char* text) {
  if (!text) text = "";
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(n));
  if (copy) memcpy(copy, text, n);
  return copy;
}

kv_device_registry_c::kv_device_registry_c() {
  log.set_log_name_and_tag("devices", "DEV");
  // Both heads must be zero before `setup_port_space`: `free_records` takes a null `next` for a
  // list never set up, and `init_head` frees whatever `name` holds.
  io_read_handlers = {};
  io_write_handlers = {};
  setup_port_space();
  point_to_stubs();
  // The PC system's hardware reset and shutdown reach every device through the registry,
  // wherever it is linked: a board built by a test as well as the programs' machine.
  kv_machine_links.reset_devices = [](unsigned kind) { device_registry.reset_all(kind); };
  kv_machine_links.shutdown_devices = [] { device_registry.shutdown_all(); };
}

// The heads are members, so `free_records` leaves them in place and their names are freed
// separately, after the lists.
kv_device_registry_c::~kv_device_registry_c() {
  timer_id = 10000;
  free_records(&io_read_handlers, read_port_table);
  free_records(&io_write_handlers, write_port_table);
  free(io_read_handlers.name);
  free(io_write_handlers.name);
  for (char*& owner : irq_owner) {
    free(owner);
    owner = nullptr;
  }
}

// Leaves every slot listed here on a stub object rather than null. Loading a device moves its slot
// to the model, and the model's destructor moves it back.
void kv_device_registry_c::point_to_stubs() {
  active_pci2isa = &stub_pci2isa;
  active_pci_ide = &stub_pci_ide;
  active_acpi = &stub_acpi;
  active_keyboard = &stub_keyboard;
  active_dma = &stub_dma;
  active_floppy = &stub_floppy;
  active_cmos = &stub_cmos;
  active_vga = &stub_vga;
  active_pic = &stub_pic;
  active_hd = &stub_hd;
  active_speaker = &stub_speaker;
  active_ioapic = &stub_ioapic;
  active_gameport = &stub_gameport;
  active_usb_devctl = &stub_usb_devctl;
  active_soundmod_ctl = &stub_soundmod_ctl;
  active_netmod_ctl = &stub_netmod_ctl;
}

// ---------------------------------------------------------------------------------
// Handler records

static void init_head(io_port_handler_t* head, io_port_fn_t fn) {
  // A head linked to itself is the empty circular list, so inserting and unlinking need no null
  // checks.
  head->next = head->prev = head;
  head->handler = fn;
  head->owner = nullptr;
  free(head->name);
  head->name = copy_text("Default");
  // Ports that rest on the head are not counted; the count matters only for device records.
  head->use_count = 0;
  // The default handler accepts all three access widths.
  head->width_mask = KV_IO_WIDTH_BYTE | KV_IO_WIDTH_WORD | KV_IO_WIDTH_DWORD;
}

// Frees each device record and points the whole table back at the head. The head itself survives
// with its name and handler, so a fallback that was set stays in force.
void kv_device_registry_c::free_records(io_port_handler_t* head, io_port_handler_t** table) {
  if (!head->next) return;
  io_port_handler_t* rec = head->next;
  while (rec != head) {
    // The link is read before `delete`, since `rec` is gone afterwards.
    io_port_handler_t* next = rec->next;
    free(rec->name);
    delete rec;
    rec = next;
  }
  head->next = head->prev = head;
  // No entry may keep pointing at a freed record.
  for (u32 port = 0; port < KV_PORT_COUNT; port++) table[port] = head;
}

// Returns ports and IRQ lines to the unclaimed state, and can run again on a registry in use. The
// records must be freed first: `init_head` links the head to itself, after which the old chain
// could no longer be reached. It also replaces any fallback with the default handlers.
void kv_device_registry_c::setup_port_space() {
  free_records(&io_read_handlers, read_port_table);
  free_records(&io_write_handlers, write_port_table);
  io_port_fn_t rd, wr;
  rd.read = unclaimed_port_read;
  wr.write = unclaimed_port_write;
  init_head(&io_read_handlers, rd);
  init_head(&io_write_handlers, wr);
  for (u32 port = 0; port < KV_PORT_COUNT; port++) {
    read_port_table[port] = &io_read_handlers;
    write_port_table[port] = &io_write_handlers;
  }
  for (char*& owner : irq_owner) {
    free(owner);
    owner = nullptr;
  }
  bulk_host_address = nullptr;
  bulk_count_requested = bulk_count_done = 0;
}

// Answers a record equal in handler, owner, name and mask, or appends a new one with a use count
// of 0. The caller must add its ports to the count: eight ports claimed alike end up as one record
// with a count of 8. Null means out of memory, with the list unchanged.
io_port_handler_t* kv_device_registry_c::find_or_add_record(io_port_handler_t* head, bool is_read,
                                                            io_port_fn_t fn, void* owner, const char* name,
                                                            u8 mask) {
  if (!name) name = "";
  // The head stands for "unclaimed" and is never shared with a device's ports.
  for (io_port_handler_t* rec = head->next; rec != head; rec = rec->next) {
    // Only the member for the record's own direction was ever set, so `is_read` decides which one
    // is compared.
    bool same_fn = is_read ? rec->handler.read == fn.read : rec->handler.write == fn.write;
    if (same_fn && rec->width_mask == mask && rec->owner == owner && !strcmp(rec->name, name)) return rec;
  }
  io_port_handler_t* rec = new (std::nothrow) io_port_handler_t;
  if (!rec) return nullptr;
  rec->name = copy_text(name);
  if (!rec->name) {
    delete rec;
    return nullptr;
  }
  rec->handler = fn;
  rec->owner = owner;
  rec->use_count = 0;
  rec->width_mask = mask;
  // The node before the head is the tail, so new records go to the end of the list.
  rec->prev = head->prev;
  rec->next = head;
  head->prev->next = rec;
  head->prev = rec;
  return rec;
}

// Takes `count` ports off a record and frees it when none is left. Table entries must be moved off
// the record before the call, and the head must not be passed, as its count is not kept.
void kv_device_registry_c::drop_record_use(io_port_handler_t* rec, u32 count) {
  rec->use_count -= count;
  if (rec->use_count == 0) {
    rec->prev->next = rec->next;
    rec->next->prev = rec->prev;
    free(rec->name);
    delete rec;
  }
}

// ---------------------------------------------------------------------------------
// Claiming and releasing ports

// A port is taken when its entry points at any record but the head; also when the same
// device asks for it again.
bool kv_device_registry_c::port_taken(bool is_read, u32 port, const char* name) {
  io_port_handler_t* head = is_read ? &io_read_handlers : &io_write_handlers;
  io_port_handler_t* cur = (is_read ? read_port_table : write_port_table)[port];
  // A null entry counts as free, the same as one that points at the head.
  if (!cur || cur == head) return false;
  log.log_error(is_read ? "IO device address conflict(read) at IO address %Xh"
                        : "IO device address conflict(write) at IO address %Xh",
                port);
  log.log_error("  conflicting devices: %s & %s", cur->name, name ? name : "");
  return true;
}

// Claims one port for one direction. Every check and the allocation come before the table is
// touched, so a false answer leaves the port as it was.
bool kv_device_registry_c::add_port(bool is_read, void* owner, io_port_fn_t fn, u32 port, const char* name,
                                    u8 mask) {
  if (is_read ? !fn.read : !fn.write) return false;
  // Port numbers wrap at 16 bits: 0x10060 claims port 0x0060.
  port &= 0xFFFF;
  io_port_handler_t* head = is_read ? &io_read_handlers : &io_write_handlers;
  io_port_handler_t** table = is_read ? read_port_table : write_port_table;
  if (port_taken(is_read, port, name)) return false;
  io_port_handler_t* rec = find_or_add_record(head, is_read, fn, owner, name, mask);
  if (!rec) return false;
  // The record may be one already serving other ports, so the count is raised rather than set.
  rec->use_count++;
  table[port] = rec;
  return true;
}

bool kv_device_registry_c::add_port_range(bool is_read, void* owner, io_port_fn_t fn, u32 first, u32 last,
                                          const char* name, u8 mask) {
  // The bounds are masked before they are compared, so a range running past the top is refused
  // rather than wrapped: 0xFFF0 to 0x1000F becomes 0xFFF0 to 0x000F.
  first &= 0xFFFF;
  last &= 0xFFFF;
  if (last < first) {
    log.log_error("!!! end_addr < begin_addr !!!");
    return false;
  }
  if (is_read ? !fn.read : !fn.write) {
    log.log_error("!!! f == NULL !!!");
    return false;
  }
  io_port_handler_t* head = is_read ? &io_read_handlers : &io_write_handlers;
  io_port_handler_t** table = is_read ? read_port_table : write_port_table;
  // All or nothing: test every port before mapping any.
  for (u32 port = first; port <= last; port++)
    if (port_taken(is_read, port, name)) return false;
  io_port_handler_t* rec = find_or_add_record(head, is_read, fn, owner, name, mask);
  if (!rec) return false;
  // `last` is included: 0x3F0 to 0x3F5 adds 6 uses.
  rec->use_count += last - first + 1;
  // `port` is wider than 16 bits, so the loop still ends when `last` is 0xFFFF.
  for (u32 port = first; port <= last; port++) table[port] = rec;
  return true;
}

// Releases a port only to a caller that gives the handler, owner and width mask it was claimed
// with; the name is not compared. On any mismatch the claim stays.
bool kv_device_registry_c::remove_port(bool is_read, void* owner, io_port_fn_t fn, u32 port, u8 mask) {
  port &= 0xFFFF;
  io_port_handler_t* head = is_read ? &io_read_handlers : &io_write_handlers;
  io_port_handler_t** table = is_read ? read_port_table : write_port_table;
  io_port_handler_t* rec = table[port];
  // Only the read side reports why it refuses.
  if (!rec) {
    if (is_read) log.log_error(">>> NO IO_READ_HANDLER <<<");
    return false;
  }
  if (rec == head) {
    if (is_read) log.log_error(">>> CANNOT UNREGISTER THE DEFAULT IO_READ_HANDLER <<<");
    return false;
  }
  if (is_read ? rec->handler.read != fn.read : rec->handler.write != fn.write) {
    if (is_read) log.log_error(">>> NOT THE SAME IO_READ_HANDLER FUNC <<<");
    return false;
  }
  if (rec->owner != owner) {
    if (is_read) log.log_error(">>> NOT THE SAME IO_READ_HANDLER THIS_PTR <<<");
    return false;
  }
  if (rec->width_mask != mask) {
    if (is_read) log.log_error(">>> NOT THE SAME IO_READ_HANDLER MASK <<<");
    return false;
  }
  // The entry goes back to the head first, because dropping the last use deletes the record.
  table[port] = head;
  drop_record_use(rec, 1);
  return true;
}

// Wraps a typed read handler so that both directions can share the same code; it must travel with
// `is_read` true, as only `read` is set.
static io_port_fn_t rd_fn(port_read_fn f) {
  io_port_fn_t u;
  u.read = f;
  return u;
}
static io_port_fn_t wr_fn(port_write_fn f) {
  io_port_fn_t u;
  u.write = f;
  return u;
}

// The public entries differ only in the direction flag and the wrapper, which must agree: true
// with `rd_fn`, false with `wr_fn`.
bool kv_device_registry_c::add_port_reader(void* owner, port_read_fn handler, u32 port, const char* name,
                                           u8 mask) {
  return add_port(true, owner, rd_fn(handler), port, name, mask);
}
bool kv_device_registry_c::add_port_writer(void* owner, port_write_fn handler, u32 port, const char* name,
                                           u8 mask) {
  return add_port(false, owner, wr_fn(handler), port, name, mask);
}
bool kv_device_registry_c::add_port_reader_range(void* owner, port_read_fn handler, u32 first, u32 last,
                                                 const char* name, u8 mask) {
  return add_port_range(true, owner, rd_fn(handler), first, last, name, mask);
}
bool kv_device_registry_c::add_port_writer_range(void* owner, port_write_fn handler, u32 first, u32 last,
                                                 const char* name, u8 mask) {
  return add_port_range(false, owner, wr_fn(handler), first, last, name, mask);
}
bool kv_device_registry_c::remove_port_reader(void* owner, port_read_fn handler, u32 port, u8 mask) {
  return remove_port(true, owner, rd_fn(handler), port, mask);
}
bool kv_device_registry_c::remove_port_writer(void* owner, port_write_fn handler, u32 port, u8 mask) {
  return remove_port(false, owner, wr_fn(handler), port, mask);
}

bool kv_device_registry_c::remove_port_reader_range(void* owner, port_read_fn handler, u32 first, u32 last,
                                                    u8 mask) {
  first &= 0xFFFF;
  last &= 0xFFFF;
  // The call stands to the left of `&&`, so a port that fails does not stop the rest from being
  // released. The result is true only if no port failed.
  bool all = true;
  for (u32 port = first; port <= last; port++)
    all = remove_port(true, owner, rd_fn(handler), port, mask) && all;
  return all;
}

bool kv_device_registry_c::remove_port_writer_range(void* owner, port_write_fn handler, u32 first, u32 last,
                                                    u8 mask) {
  first &= 0xFFFF;
  last &= 0xFFFF;
  // As on the read side, each port is tried even after a failure, though here a refusal is not
  // logged.
  bool all = true;
  for (u32 port = first; port <= last; port++)
    all = remove_port(false, owner, wr_fn(handler), port, mask) && all;
  return all;
}

// Changes the head in place, so ports already pointing at it use the new handler at once, and they
// still count as free to claim. The name is copied before anything is replaced, so a failed
// allocation keeps the old fallback whole.
static bool set_fallback(io_port_handler_t* head, void* owner, io_port_fn_t fn, const char* name, u8 mask) {
  char* copy = copy_text(name);
  if (!copy) return false;
  free(head->name);
  head->name = copy;
  head->handler = fn;
  head->owner = owner;
  head->width_mask = mask;
  return true;
}

bool kv_device_registry_c::set_fallback_reader(void* owner, port_read_fn handler, const char* name, u8 mask) {
  // Every unclaimed port dispatches through the head: it must never lose its handler.
  if (!handler) return false;
  return set_fallback(&io_read_handlers, owner, rd_fn(handler), name, mask);
}

bool kv_device_registry_c::set_fallback_writer(void* owner, port_write_fn handler, const char* name,
                                               u8 mask) {
  // The head needs a write handler for the same reason as on the read side.
  if (!handler) return false;
  return set_fallback(&io_write_handlers, owner, wr_fn(handler), name, mask);
}

// ---------------------------------------------------------------------------------
// Dispatch fallbacks

u32 kv_device_registry_c::refused_read(u32 port, unsigned len) {
  // All ones in the width of the access: 0xFF for one byte, 0xFFFF for two, 0xFFFFFFFF otherwise.
  u32 value = len == 1 ? 0xFFu : len == 2 ? 0xFFFFu : 0xFFFFFFFFu;
  // The PCI configuration address register is probed with byte reads by guests.
  if (port != 0xCF8)
    KV_LOG_ERROR(&log, "read from port 0x%04x with len %d returns 0x%x", port, int(len), value);
  return value;
}

void kv_device_registry_c::refused_write(u32 port, unsigned len) {
  // Port 0xCF8 is kept out of the log here as it is for reads.
  if (port != 0xCF8) KV_LOG_ERROR(&log, "write to port 0x%04x with len %d ignored", port, int(len));
}

// All ones in every bit; the port instruction keeps the bits of its own width.
u32 kv_device_registry_c::unclaimed_port_read(void* owner, u32 port, unsigned len) { return 0xFFFFFFFFu; }

// Writes to unclaimed ports are dropped without a log message.
void kv_device_registry_c::unclaimed_port_write(void* owner, u32 port, u32 value, unsigned len) {}

// ---------------------------------------------------------------------------------
// Port 0x92, system control

u32 kv_device_registry_c::board_port_read(void* owner, u32 port, unsigned len) {
  // The handler is static to fit `port_read_fn`, so it has to be registered with the registry
  // itself as `owner`; any other pointer would make this cast wrong.
  kv_device_registry_c* reg = static_cast<kv_device_registry_c*>(owner);
  switch (port) {
    case 0xCF8:
    case 0xCFC:
    case 0xCFD:
    case 0xCFE:
    case 0xCFF: return reg->pci_config_read(port, len);
    case 0x92: {
      KV_LOG_DEBUG(&reg->log, "port92h read partially supported!!!");
      // The A20 state is reported in bit 1, so an enabled gate reads as 0x02. No other bit of port
      // 0x92 is modelled on reads.
      u32 value = kv_pc_services.enable_a20 << 1;
      KV_LOG_DEBUG(&reg->log, "  returning %02x", value);
      return value;
    }
  }
  reg->log.log_error("unsupported IO read to port 0x%x", port);
  return 0xFFFFFFFFu;
}

void kv_device_registry_c::board_port_write(void* owner, u32 port, u32 value, unsigned len) {
  kv_device_registry_c* reg = static_cast<kv_device_registry_c*>(owner);
  switch (port) {
    case 0xCF8:
    case 0xCFC:
    case 0xCFD:
    case 0xCFE:
    case 0xCFF: reg->pci_config_write(port, value, len); return;
    case 0x92:
      KV_LOG_DEBUG(&reg->log, "port92h write of %02x partially supported!!!", value);
      KV_LOG_DEBUG(&reg->log, "A20: set_enable_a20() called");
      // Bit 1 sets the gate on every write, so a guest that only wants the reset bit changes A20
      // too. Writing 0x03 enables A20 and then requests a soft reset; 0x01 disables it first.
      kv_pc_services.set_enable_a20((value & 0x02) != 0);
      KV_LOG_DEBUG(&reg->log, "A20: now %u", kv_pc_services.enable_a20);
      if (value & 0x01) {
        KV_LOG_INFO(&reg->log, "iowrite to port0x92 : reset resquested");
        kv_pc_services.request_reset(KV_RESET_KIND_SOFT);
      }
      return;
  }
  reg->log.log_error("IO write to port 0x%x ignored", port);
}

// ---------------------------------------------------------------------------------
// IRQ ownership: only guards against two devices taking one line.

bool kv_device_registry_c::claim_irq(unsigned line, const char* name) {
  // Null names become empty strings, as they are printed and compared below.
  if (!name) name = "";
  if (line >= KV_IRQ_LINES) {
    log.log_panic("IO device %s registered with IRQ=%d above %u", name, int(line), KV_IRQ_LINES - 1);
    return false;
  }
  // A second claim is refused even under the same name; `share_irq` is the entry that tolerates an
  // owned line.
  if (irq_owner[line]) {
    // An ISA line belongs to one device; the other one's line names another irq=. The
    // line of the device that asks second is named, where it has one.
    const char* place = device_in_init ? config_line_of(device_in_init) : nullptr;
    log.log_panic("%s%s%s%sIRQ %u conflict, %s with %s: two devices cannot share an ISA interrupt line",
                  place ? place : "", place ? ": " : "", place ? device_in_init : "", place ? ": " : "", line,
                  irq_owner[line], name);
    return false;
  }
  irq_owner[line] = copy_text(name);
  // If the copy fails, the entry stays null, so the line remains free and the caller gets false.
  return irq_owner[line] != nullptr;
}

// Claims a free line, but on an owned one only logs an error where `claim_irq` would panic. False
// then means that the first owner stays recorded, not that the line is unusable; a repeat under
// the same name is silent. A line out of range falls through to `claim_irq`, which reports it.
bool kv_device_registry_c::share_irq(unsigned line, const char* name) {
  if (!name) name = "";
  if (line < KV_IRQ_LINES && irq_owner[line]) {
    if (strcmp(irq_owner[line], name) != 0)
      log.log_error("IRQ %u conflict, %s with %s: the two share the line", line, irq_owner[line], name);
    return false;
  }
  return claim_irq(line, name);
}

// Frees a line only under the name that claimed it, compared as text. An unowned line or another
// owner's line is merely logged, while a number out of range panics.
bool kv_device_registry_c::release_irq(unsigned line, const char* name) {
  if (!name) name = "";
  if (line >= KV_IRQ_LINES) {
    log.log_panic("IO device %s tried to unregister IRQ %d above %u", name, int(line), KV_IRQ_LINES - 1);
    return false;
  }
  if (!irq_owner[line]) {
    KV_LOG_INFO(&log, "IO device %s tried to unregister IRQ %d, not registered", name, int(line));
    return false;
  }
  if (strcmp(irq_owner[line], name) != 0) {
    KV_LOG_INFO(&log, "IRQ %u not registered to %s but to %s", line, name, irq_owner[line]);
    return false;
  }
  free(irq_owner[line]);
  // Null marks the line as free, and keeps later cleanup from freeing the name twice.
  irq_owner[line] = nullptr;
  return true;
}

// ---------------------------------------------------------------------------------
// Machine-wide passes

void kv_device_registry_c::reset_all(unsigned kind) {
  // The registry's own PCI address latch and the SMRAM control are cleared before the devices run
  // their resets.
  if (pci_enabled) confAddr = 0;
  if (memory) memory->clearSmramControl();
  reset_all_devices(kind);
}

// Tears the machine down in a fixed order: timers, optional devices, core devices, the disk image
// plugin, then leftover port records. The heads stay usable, so ports dispatch to the fallback
// afterwards.
void kv_device_registry_c::shutdown_all() {
  kv_virtual_timers.clear_virtual_timers();
  kv_slowdown_pacer.release_pacer_timer();
  // A device gives its ports back as it is deleted (the sound cards do): the tables
  // must still hold them then. What no device gave back goes afterwards.
  unload_optional_devices();
  unload_core_devices();
  hdimage_ctl_plugin_unload();
  // Frees the records of ports that were never released and resets their table entries, so none
  // leads to a deleted device.
  free_records(&io_read_handlers, read_port_table);
  free_records(&io_write_handlers, write_port_table);
  // Comes last to catch any slot that an unloaded device did not hand back itself.
  point_to_stubs();
}
