// The two cascaded 8259A interrupt controllers.
#include "devices/chipset/pic.h"

#include <initializer_list>

#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"

#if KV_DEBUGGER
#include "framework/debug_hooks.h"
#endif

// The ports of both chips: command and data port each, byte accesses only.
static const struct {
  // Both ends are part of the range, so 0x20 to 0x21 covers two ports.
  u16 first, last;
  u8 widths;
} kPicPorts[] = {
    {0x20, 0x21, KV_IO_WIDTH_BYTE},  // master: command (ICW1, OCW2, OCW3), data (ICW2-4, OCW1)
    {0xA0, 0xA1, KV_IO_WIDTH_BYTE},  // slave: the same
};

KV_DEVICE_DECLARE(pic, kv_pic_c, pic, KV_PLUGIN_CORE)

kv_pic_c::kv_pic_c() : master{}, slave{} { log.set_log_name_and_tag("PIC", "PIC"); }

kv_pic_c::~kv_pic_c() { KV_DLOG_DEBUG("Exit"); }

void kv_pic_c::init() {
  for (const auto& r : kPicPorts) {
    device_registry.add_port_reader_range(this, read_handler, r.first, r.last, "8259 PIC", r.widths);
    device_registry.add_port_writer_range(this, write_handler, r.first, r.last, "8259 PIC", r.widths);
  }
  // The assignment zeroes the whole chip, so it has to come before the offsets, masks and
  // priorities below.
  master = pic_chip_t{};
  slave = pic_chip_t{};
  master.interrupt_offset = 0x08;
  slave.interrupt_offset = 0x70;
  for (pic_chip_t* pic : {&master, &slave}) {
    // A masked line still collects its request in irr; it is signalled once the guest clears the
    // mask bit.
    pic->imr = 0xFF;
    pic->lowest_priority = 7;
  }
#if KV_DEBUGGER
  kv_dbg_add_info_device("pic", this);
#endif
}

void kv_pic_c::declare_state() {
  kv_list_c* list = state_list("pic", "PIC State");
  if (!list) return;
  const char* names[2] = {"master", "slave"};
  pic_chip_t* chips[2] = {&master, &slave};
  for (int i = 0; i < 2; i++) {
    pic_chip_t& c = *chips[i];
    kv_list_c* ctrl = new kv_list_c(list, names[i]);
    KV_STATE_NUM(ctrl, c.interrupt_offset, 16);
    KV_STATE_NUM(ctrl, c.auto_eoi, 16);
    KV_STATE_NUM(ctrl, c.imr, 16);
    KV_STATE_NUM(ctrl, c.isr, 16);
    KV_STATE_NUM(ctrl, c.irr, 16);
    KV_STATE_NUM(ctrl, c.read_reg_select);
    KV_STATE_NUM(ctrl, c.irq, 16);
    KV_STATE_NUM(ctrl, c.lowest_priority, 16);
    KV_STATE_FLAG(ctrl, c.INT);
    KV_STATE_NUM(ctrl, c.IRQ_in, 16);
    KV_STATE_FLAG(ctrl, c.in_init);
    KV_STATE_FLAG(ctrl, c.requires_4);
    KV_STATE_NUM(ctrl, c.byte_expected);
    KV_STATE_FLAG(ctrl, c.special_mask);
    KV_STATE_FLAG(ctrl, c.polled);
    KV_STATE_FLAG(ctrl, c.rotate_on_autoeoi);
    KV_STATE_NUM(ctrl, c.edge_level, 16);
  }
  // drive() works out each pin from these two maps, not from IRQ_in. They must be restored with
  // the chips, or the first lowering of a shared line would drop a pin the other source still
  // holds.
  KV_STATE_NUM(list, isa_lines, 16);
  KV_STATE_NUM(list, pci_lines, 16);
}

#if KV_DEBUGGER
void kv_pic_c::show_info(int argc, char* argv[]) {
  kv_dbg_print_text("i8259A PIC\n\n");
  kv_dbg_print_text("master IMR = %02x\n", master.imr);
  kv_dbg_print_text("master ISR = %02x\n", master.isr);
  kv_dbg_print_text("master IRR = %02x\n", master.irr);
  kv_dbg_print_text("master IRQ = %02x\n", master.irq);
  kv_dbg_print_text("slave IMR = %02x\n", slave.imr);
  kv_dbg_print_text("slave ISR = %02x\n", slave.isr);
  kv_dbg_print_text("slave IRR = %02x\n", slave.irr);
  kv_dbg_print_text("slave IRQ = %02x\n", slave.irq);
  if (argc > 0) kv_dbg_print_text("\nAdditional options not supported\n");
}
#endif

// ---------------------------------------------------------------------------------
// Priorities and the service pass

static inline u8 highest_priority(const pic_chip_t& pic) { return (pic.lowest_priority + 1) & 7; }

// Ends the in-service interrupt of the highest priority, if any.
void kv_pic_c::clear_highest_isr(pic_chip_t& pic) {
  // The walk follows the rotated order: with lowest_priority 2 it visits 3, 4, 5, 6, 7, 0, 1, 2.
  // One bit is cleared at most, so an outer interrupt that was pre-empted stays in service, and an
  // empty isr is left as it is.
  u8 line = highest_priority(pic);
  for (int i = 0; i < 8; i++) {
    if (pic.isr & (1 << line)) {
      pic.isr &= static_cast<u8>(~(1 << line));
      return;
    }
    line = (line + 1) & 7;
  }
}

// Picks the first eligible request in priority order and raises the chip's output for it. It
// changes neither irr nor isr; that is left to acknowledge(), once the CPU takes the interrupt.
void kv_pic_c::service(pic_chip_t& pic, bool is_master) {
  if (pic.INT) return;  // only IAC or ICW1 takes the output down
  const u8 highest = highest_priority(pic);
  u8 stop = highest;
  if (!pic.special_mask && pic.isr) {
    // Nothing below the highest line in service may pre-empt it.
    stop = highest;
    while (!(pic.isr & (1 << stop))) stop = (stop + 1) & 7;
    // The highest line itself is in service, so nothing may interrupt it. Going on would make the
    // loop take the equal bounds for a full round.
    if (stop == highest) return;
  }
  u8 requests = pic.irr & static_cast<u8>(~pic.imr);
  if (!requests) return;
  u8 line = highest;
  do {
    u8 bit = static_cast<u8>(1 << line);
    // Special mask mode lets lower lines through while another is in service, but a line already
    // in service still may not interrupt itself.
    if ((requests & bit) && !(pic.special_mask && (pic.isr & bit))) {
      pic.INT = 1;
      pic.irq = line;
      if (is_master) {
        KV_DLOG_DEBUG("signalling IRQ(%u)", line);
        kv_pc_services.assert_intr();
      } else {
        KV_DLOG_DEBUG("slave: signalling IRQ(%u)", line + 8);
        // The slave's output reaches the CPU as an ordinary edge on master input 2, which runs the
        // master's own service pass from within drive().
        raise_irq(2);
      }
      return;
    }
    line = (line + 1) & 7;
  } while (line != stop);
}

// ---------------------------------------------------------------------------------
// The lines

static inline bool ioapic_present() { return device_registry.active_ioapic != &device_registry.stub_ioapic; }

// Each source is one bit, not a count: two raises of the same line are undone by a single lower.
void kv_pic_c::raise_irq(unsigned line) { drive(line, &isa_lines, true); }

void kv_pic_c::lower_irq(unsigned line) { drive(line, &isa_lines, false); }

// PCI levels are kept in a map of their own, so dropping one leaves the pin high while an ISA
// device still holds the line.
void kv_pic_c::set_pci_line(unsigned line, bool level) { drive(line, &pci_lines, level); }

// A request withdrawn before the acknowledge leaves INTR up; the acknowledge then finds
// nothing and answers the spurious vector.
void kv_pic_c::drive(unsigned line, u16* sources, bool level) {
  // Lines above 15 have no pin on either chip. They go to the I/O APIC alone, and are dropped when
  // there is none.
  if (line > 15) {
    if (ioapic_present()) device_registry.active_ioapic->set_irq_level(u8(line), level);
    return;
  }
  const u16 pin = static_cast<u16>(1u << line);
  *sources = static_cast<u16>(level ? (*sources | pin) : (*sources & ~pin));
  const bool high = ((isa_lines | pci_lines) & pin) != 0;
  if (ioapic_present() && line != 2) device_registry.active_ioapic->set_irq_level(u8(line), high);
  pic_chip_t& pic = line < 8 ? master : slave;
  u8 bit = static_cast<u8>(1 << (line & 7));
  if (high) {
    if (pic.IRQ_in & bit) return;  // only a rising edge counts
    KV_DLOG_DEBUG("IRQ line %d now high", line);
    // IRQ_in remembers the level and irr the request. An acknowledge clears only the request, so
    // an edge line that stays high asks once and must drop before it can ask again.
    pic.IRQ_in |= bit;
    pic.irr |= bit;
    service(pic, line < 8);
    return;
  }
  if (!(pic.IRQ_in & bit)) return;
  KV_DLOG_DEBUG("IRQ line %d now low", line);
  pic.IRQ_in &= static_cast<u8>(~bit);
  pic.irr &= static_cast<u8>(~bit);
}

// Replaces the mode of all eight lines of one chip at once. The bits matter only in acknowledge(),
// so no service pass is needed here.
void kv_pic_c::set_mode(int is_master, u8 mode) {
  if (is_master)
    master.edge_level = mode;
  else
    slave.edge_level = mode;
}

// The acknowledge steps shared by both chips for the line in `irq`.
void kv_pic_c::acknowledge(pic_chip_t& pic) {
  u8 bit = static_cast<u8>(1 << pic.irq);
  // A level request disappears when drive() sees the pin fall. If the device still holds the line
  // at EOI, the service pass signals it again.
  if (!(pic.edge_level & bit)) pic.irr &= static_cast<u8>(~bit);  // level requests stay
  if (!pic.auto_eoi)
    pic.isr |= bit;
  else if (pic.rotate_on_autoeoi)
    pic.lowest_priority = pic.irq;
}

// Turns the signalled request into a vector for the CPU, then looks for the next one. Both INT
// flags have to be down before the service passes, which return at once while a chip's output is
// up.
u8 kv_pic_c::IAC() {
  // This must precede the service passes, as they may assert the CPU's line again for another
  // request.
  kv_pc_services.deassert_intr();
  master.INT = 0;
  if (!master.irr) return static_cast<u8>(master.interrupt_offset + 7);  // spurious IRQ 7
  acknowledge(master);
  u8 vector;
  unsigned line;
  if (master.irq == 2) {
    // Lowering the cascade pin lets the slave's next signal count as a new rising edge; otherwise
    // drive() would ignore it.
    master.IRQ_in &= static_cast<u8>(~0x04);
    slave.INT = 0;
    if (!slave.irr) return static_cast<u8>(slave.interrupt_offset + 7);  // spurious IRQ 15
    acknowledge(slave);
    vector = static_cast<u8>(slave.interrupt_offset + slave.irq);
    line = slave.irq + 8u;
    service_slave_pic();
    service_master_pic();
  } else {
    vector = static_cast<u8>(master.interrupt_offset + master.irq);
    line = master.irq;
    service_master_pic();
  }
#if KV_DEBUGGER
  if (kv_dbg_event_reports) kv_dbg_note_irq(vector, line);
#else
  (void)line;
#endif
  return vector;
}

// ---------------------------------------------------------------------------------
// Ports

u32 kv_pic_c::read_handler(void* owner, u32 port, unsigned len) {
  return static_cast<kv_pic_c*>(owner)->read(port);
}

void kv_pic_c::write_handler(void* owner, u32 port, u32 value, unsigned len) {
  static_cast<kv_pic_c*>(owner)->write(port, value);
}

u8 kv_pic_c::poll(pic_chip_t& pic, bool is_master) {
  clear_highest_isr(pic);
  pic.polled = 0;
  service(pic, is_master);
  return pic.irq;
}

u32 kv_pic_c::read(u32 port) {
  KV_DLOG_DEBUG("IO read from %04x", port);
  if (port != 0x20 && port != 0x21 && port != 0xA0 && port != 0xA1) {
    KV_DLOG_ERROR("io read to address %04x", port);
    return 0xFF;
  }
  bool is_master = port < 0xA0;
  pic_chip_t& pic = is_master ? master : slave;
  const char* who = is_master ? "master" : "slave";
  if (pic.polled) return poll(pic, is_master);
  if (port & 1) {
    KV_DLOG_DEBUG("read %s IMR = %02x", who, pic.imr);
    return pic.imr;
  }
  // The selection holds for later reads too, until another OCW3 changes it.
  if (pic.read_reg_select) {
    KV_DLOG_DEBUG("read %s ISR = %02x", who, pic.isr);
    return pic.isr;
  }
  KV_DLOG_DEBUG("read %s IRR = %02x", who, pic.irr);
  return pic.irr;
}

void kv_pic_c::write(u32 port, u32 value) {
  KV_DLOG_DEBUG("IO write to %04x = %02x", port, value);
  u8 v = static_cast<u8>(value);
  switch (port) {
    case 0x20: write_command(master, true, v); break;
    case 0x21: write_data(master, true, v); break;
    case 0xA0: write_command(slave, false, v); break;
    case 0xA1: write_data(slave, false, v); break;
  }
}

// Bits 4 and 3 tell the commands apart: 0x11 is an ICW1, 0x0B an OCW3 that selects ISR, and 0x20
// an OCW2.
void kv_pic_c::write_command(pic_chip_t& pic, bool is_master, u8 value) {
  const char* who = is_master ? "master" : "slave";
  if (value & 0x10) {  // ICW1
    KV_DLOG_DEBUG("%s: init command 1 found", who);
    KV_DLOG_DEBUG("        requires 4 = %u", value & 1);
    KV_DLOG_DEBUG("        cascade mode: [0=cascade,1=single] %u", (value >> 1) & 1);
    pic.in_init = 1;
    pic.requires_4 = value & 1;
    // From here write_data() takes the data-port bytes as ICW2, ICW3 and perhaps ICW4 instead of
    // as a mask.
    pic.byte_expected = 2;
    pic.imr = 0x00;
    pic.isr = 0x00;
    // Requests are dropped but IRQ_in is kept, so a line held high across the initialisation must
    // fall and rise again to be seen.
    pic.irr = 0x00;
    pic.lowest_priority = 7;
    pic.INT = 0;
    pic.auto_eoi = 0;
    pic.rotate_on_autoeoi = 0;
    if (value & 0x02) KV_DLOG_ERROR("%s: ICW1: single mode not supported", who);
    if (value & 0x08)
      KV_DLOG_ERROR("%s: ICW1: level sensitive mode not supported", who);
    else
      KV_DLOG_DEBUG("%s: ICW1: edge triggered mode selected", who);
    // The output just cleared also has to fall at its far end: the CPU's line for the master,
    // input 2 of the master for the slave.
    if (is_master)
      kv_pc_services.deassert_intr();
    else
      master.IRQ_in &= static_cast<u8>(~0x04);
    return;
  }

  if ((value & 0x18) == 0x08) {  // OCW3
    if (value & 0x04) {
      pic.polled = 1;
      return;
    }
    // The values 0 and 1 leave the selection alone.
    if ((value & 0x03) == 0x02) pic.read_reg_select = 0;
    if ((value & 0x03) == 0x03) pic.read_reg_select = 1;
    if ((value & 0x60) == 0x40) {
      pic.special_mask = 0;
    } else if ((value & 0x60) == 0x60) {
      pic.special_mask = 1;
      // Turning the mode on can free requests that an in-service line held back. Turning it off
      // only restricts, so that branch needs no pass.
      service(pic, is_master);
    }
    return;
  }

  // OCW2 and the rest, by the whole byte.
  switch (value) {
    case 0x00: pic.rotate_on_autoeoi = 0; return;
    case 0x80: pic.rotate_on_autoeoi = 1; return;
    case 0x02: return;
    case 0x20:  // non-specific EOI
    case 0xA0:  // ... and rotate: the lowest priority advances by one
      clear_highest_isr(pic);
      if (value == 0xA0) pic.lowest_priority = (pic.lowest_priority + 1) & 7;
      // With the in-service bit gone, lower requests waiting in irr may now be signalled.
      service(pic, is_master);
      return;
    case 0x40: KV_DLOG_INFO("IRQ no-op"); return;
  }
  // The low three bits name the line, so 0x62 ends the cascade line on the master.
  if (value >= 0x60 && value <= 0x67) {  // specific EOI
    pic.isr &= static_cast<u8>(~(1 << (value - 0x60)));
    service(pic, is_master);
  } else if (value >= 0xC0 && value <= 0xC7) {  // set priority
    KV_DLOG_INFO("IRQ lowest command 0x%x", value);
    pic.lowest_priority = value - 0xC0;
  } else if (value >= 0xE0 && value <= 0xE7) {  // rotate on specific EOI
    pic.lowest_priority = value - 0xE0;
    pic.isr &= static_cast<u8>(~(1 << (value - 0xE0)));
    service(pic, is_master);
  } else if (is_master) {
    KV_DLOG_ERROR("write to port 20h = %02x", value);
  } else {
    KV_DLOG_ERROR("write to port A0h = %02x", value);
  }
}

void kv_pic_c::set_mask(pic_chip_t& pic, bool is_master, u8 value) {
  KV_DLOG_DEBUG(is_master ? "setting master pic IMR to %02x" : "setting slave pic IMR to %02x", value);
  pic.imr = value;
  // Unmasking may release a request that has been waiting in irr. Masking does not take down an
  // output already raised.
  service(pic, is_master);
}

void kv_pic_c::write_data(pic_chip_t& pic, bool is_master, u8 value) {
  if (!pic.in_init) {
    set_mask(pic, is_master, value);
    return;
  }
  const char* who = is_master ? "master" : "slave";
  switch (pic.byte_expected) {
    case 2:
      // The low three bits are replaced by the line number, so an ICW2 of 0x73 gives the offset
      // 0x70.
      pic.interrupt_offset = value & 0xF8;
      pic.byte_expected = 3;
      KV_DLOG_DEBUG("%s: init command 2 = %02x", who, value);
      KV_DLOG_DEBUG(is_master ? "        offset = INT %02x" : "       offset = INT %02x",
                    pic.interrupt_offset);
      return;
    case 3:
      KV_DLOG_DEBUG("%s: init command 3 = %02x", who, value);
      if (pic.requires_4)
        pic.byte_expected = 4;
      else
        pic.in_init = 0;
      return;
    case 4:
      KV_DLOG_DEBUG("%s: init command 4 = %02x", who, value);
      pic.auto_eoi = (value >> 1) & 1;
      if (pic.auto_eoi)
        KV_DLOG_DEBUG("       auto EOI");
      else
        KV_DLOG_DEBUG("normal EOI interrupt");
      if (value & 0x01)
        KV_DLOG_DEBUG("       80x86 mode");
      else
        KV_DLOG_ERROR("       not 80x86 mode");
      pic.in_init = 0;
      return;
  }
  if (is_master)
    KV_DLOG_ERROR("master expecting bad init command");
  else
    KV_DLOG_ERROR("slave: expecting bad init command");
  set_mask(pic, is_master, value);
}
