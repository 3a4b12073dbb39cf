// The 82077AA controller: ports, the three phases, the command set, DMA and non-DMA
// transfers, the emulated timing and the reset sequence.
#include "devices/storage/floppy.h"

#include <cstdio>
#include <cstring>

#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"

#if KV_DEBUGGER
#include "framework/debug_hooks.h"
#endif

namespace {

// These bits tell the guest whose turn it is at port 0x3F5: MRQ means the port is ready, DIO set
// means the next byte goes from controller to guest, BUSY means a command is under way. NDMA
// doubles as the stored transfer mode, since data_by_pio() reads it back from the register, so
// code that rewrites the register outside a reset has to carry that bit over.
constexpr u8 FD_MS_MRQ = 0x80;
constexpr u8 FD_MS_DIO = 0x40;
constexpr u8 FD_MS_NDMA = 0x20;
constexpr u8 FD_MS_BUSY = 0x10;

constexpr u8 FLOPPY_DMA_CHAN = 2;
constexpr unsigned FLOPPY_IRQ = 6;
// Time from the release of a reset until timer() carries it out and raises the interrupt.
constexpr u32 RESET_DELAY_USEC = 250;

// Indexed by the two low bits the guest writes to 0x3F4 or 0x3F7. The order is the register's
// encoding, not ascending speed: 3 selects 1000.
const u16 rate_kbps[4] = {500, 300, 250, 1000};

// Command bytes expected for the first bytes that take parameters.
u8 command_length(u8 first) {
  // Lengths include the command byte itself, so seek counts 3: command, drive and head, cylinder.
  // Zero covers both the one-byte commands and the unknown ones; io_write() tells these apart.
  // Matching is on the whole byte, so a flag combination not listed here is refused as invalid.
  switch (first) {
    case 0x03: return 3;  // specify
    case 0x04: return 2;  // sense drive status
    case 0x07: return 2;  // recalibrate
    case 0x0F: return 3;  // seek
    case 0x12: return 2;  // perpendicular mode
    case 0x13: return 4;  // configure
    case 0x45:
    case 0xC5:  // write data
    case 0x46:
    case 0x66:
    case 0xC6:
    case 0xE6:  // read data
      return 9;
    case 0x4A: return 2;  // read ID
    case 0x4D: return 6;  // format track
    default: return 0;
  }
}

// "COMMAND: [03] [af] [02] " and the like; at most the ten bytes of a buffer.
void log_bytes(logfunctions* log, const char* prefix, const u8* bytes, unsigned count) {
  // Leaves before any formatting when debug output is off, as this runs for each command and
  // result. Ten entries of five characters plus the prefix stay below the 80 bytes of text.
  if (!log->wants(LOG_LEVEL_DEBUG)) return;
  char text[80];
  snprintf(text, sizeof(text), "%s", prefix);
  for (unsigned i = 0; i < count && i < 10; i++) {
    size_t used = strlen(text);
    snprintf(text + used, sizeof(text) - used, "[%02x] ", bytes[i]);
  }
  log->log_debug("%s", text);
}

}  // namespace

KV_DEVICE_DECLARE(floppy, kv_fdc_c, floppy, KV_PLUGIN_CORE)

kv_fdc_c::kv_fdc_c() { log.set_log_name_and_tag("floppy", "FDD"); }

// Closes both drives' media and takes back the parameter hooks that init() installed, so that no
// later parameter change calls into a destroyed object.
kv_fdc_c::~kv_fdc_c() {
  close_media(&media[0]);
  close_media(&media[1]);
  install_param_hooks(false);
  KV_DLOG_DEBUG("Exit");
}

void kv_fdc_c::init() {
  KV_DLOG_DEBUG("Init $Id: floppy controller 82077AA $");
  // The DMA callbacks carry no owner pointer, unlike the port and timer handlers, so they find the
  // controller through floppy_model().
  device_registry.active_dma->registerDMA8Channel(FLOPPY_DMA_CHAN, dma_read_cb, dma_write_cb, "Floppy Drive");
  device_registry.claim_irq(FLOPPY_IRQ, "Floppy Drive");
  // 0x3F2 DOR, 0x3F3 tape drive register, 0x3F4 MSR / data rate select, 0x3F5 data,
  // 0x3F6 the hard-drive controller's alternate status, 0x3F7 DIR / configuration control.
  for (u32 port = 0x3F2; port <= 0x3F7; port++) {
    device_registry.add_port_reader(this, read_handler, port, "Floppy Drive", KV_IO_WIDTH_BYTE);
    device_registry.add_port_writer(this, write_handler, port, "Floppy Drive", KV_IO_WIDTH_BYTE);
  }
  setup_drives();
  // The value 10000 marks a timer not yet registered, so a repeated init() keeps the one it has.
  // That single one-shot timer serves seeks, sector delays and resets; timer() tells them apart by
  // pending_command.
  if (timer_id == 10000) {
    timer_id = u32(
        kv_pc_services.timer_register_usec(this, timer_handler, RESET_DELAY_USEC, false, false, "floppy"));
    kv_pc_services.mark_work_timer(int(timer_id));  // the drive's work, not a clock
  }
  main_status_reg &= ~FD_MS_NDMA;
  SRT = HUT = HLT = 0;
  install_param_hooks(true);
#if KV_DEBUGGER
  kv_dbg_add_info_device("floppy", this);
#endif
}

// Serves both the machine's reset and the guest's own, which arrives through timer(). A software
// reset leaves DOR, the data rate and the change lines alone, and keeps config and pretrk if the
// guest has locked them. Both kinds zero the drive positions and drop the non-DMA mode along with
// the rest of main_status_reg.
void kv_fdc_c::reset(unsigned kind) {
  pending_irq = 0;
  reset_sensei = 0;
  main_status_reg = 0;
  status_reg0 = status_reg1 = status_reg2 = status_reg3 = 0;
  if (kind == KV_RESET_KIND_HARD) {
    // Bit 7 is the disk change line. It stays set until the head steps with a medium in the drive,
    // so after power-on the guest sees a change on each drive.
    for (int i = 0; i < 4; i++) DIR[i] |= 0x80;
    DOR = 0x0C;
    data_rate = 2;
    lock = 0;
    config = 0;
    pretrk = 0;
  } else {
    KV_DLOG_INFO("controller reset in software");
    if (!lock) {
      config = 0;
      pretrk = 0;
    }
  }
  for (int i = 0; i < 4; i++) cylinder[i] = head[i] = sector[i] = eot[i] = 0;
  perp_mode = 0;
  // Calls the interrupt controller directly: pending_irq is already zero here, and
  // lower_interrupt() would return without touching the line.
  device_registry.active_pic->lower_irq(FLOPPY_IRQ);
  request_dma(false);
  // Has to follow the clearing of main_status_reg, because it sets MRQ there to show that a
  // command byte is welcome.
  enter_idle_phase();
}

u32 kv_fdc_c::read_handler(void* owner, u32 port, unsigned len) {
  return static_cast<kv_fdc_c*>(owner)->io_read(port, len);
}

void kv_fdc_c::write_handler(void* owner, u32 port, u32 value, unsigned len) {
  static_cast<kv_fdc_c*>(owner)->io_write(port, value, len);
}

u16 kv_fdc_c::dma_read_cb(u8* buffer, u16 count) {
  // With no controller object the callback reports zero bytes moved.
  return floppy_model() ? floppy_model()->dma_read(buffer, count) : 0;
}

u16 kv_fdc_c::dma_write_cb(u8* buffer, u16 count) {
  return floppy_model() ? floppy_model()->dma_write(buffer, count) : 0;
}

void kv_fdc_c::timer_handler(void* owner) { static_cast<kv_fdc_c*>(owner)->timer(); }

// A delay of zero is raised to one microsecond, so the event still comes through the timer and not
// within the guest's port access.
void kv_fdc_c::arm_timer(u32 usec) { kv_pc_services.timer_arm_usec(int(timer_id), usec ? usec : 1, false); }

u32 kv_fdc_c::seek_time(unsigned steps) const {
  // A larger SRT means a faster step, and the time stretches at lower data rates. With SRT 0xA at
  // 500 kbps: (5 + 1) * 500000 / 500 = 6000 microseconds per step; at 250 kbps it is 12000. Zero
  // steps are charged as one, so a seek to the current cylinder still takes time before its
  // interrupt.
  u32 one = ((SRT ^ 15) + 1) * 500000u / rate_kbps[data_rate & 3];
  return one * (steps ? steps : 1);
}

u32 kv_fdc_c::sector_time(u8 drive) const {
  u32 spt = media[drive & 3].spt;
  // One turn of 200 ms is shared among the track's sectors: 18 sectors give 11111 microseconds.
  // The fallback of 18 avoids dividing by zero when no geometry is set.
  return 200000u / (spt ? spt : 18);
}

// ---- Phases and the interrupt line.

void kv_fdc_c::enter_idle_phase() {
  // The mask 0x2F drops MRQ, DIO and BUSY but keeps the non-DMA mode and the four drive-seeking
  // bits. Those drive bits therefore outlive the end of a seek and go away when the guest reads a
  // result byte.
  main_status_reg = (main_status_reg & 0x2F) | FD_MS_MRQ;
  command_complete = 1;
  command_index = 0;
  command_size = 0;
  pending_command = 0;
  result_size = 0;
  floppy_buffer_index = 0;
}

// A closed DMA gate keeps the interrupt pending inside the controller; the line rises
// when the gate opens.
void kv_fdc_c::raise_interrupt() {
  if (gate_open()) device_registry.active_pic->raise_irq(FLOPPY_IRQ);
  pending_irq = 1;
  // Any new interrupt cancels the four drive reports owed after a reset. The reset path must
  // therefore set reset_sensei after calling this.
  reset_sensei = 0;
}

void kv_fdc_c::request_dma(bool on) {
  // The wish is remembered even while the gate is shut, so a later write to 0x3F2 that opens the
  // gate can raise the request without the command being issued again.
  drq_wanted = on;
  device_registry.active_dma->set_DRQ(FLOPPY_DMA_CHAN, on && gate_open());
}

void kv_fdc_c::lower_interrupt() {
  if (!pending_irq) return;
  device_registry.active_pic->lower_irq(FLOPPY_IRQ);
  pending_irq = 0;
}

void kv_fdc_c::clear_change_line() {
  // Works on the drive selected in DOR, so commands update DOR before calling it. An empty drive
  // keeps reporting the change, however often its head is stepped.
  u8 drive = selected();
  if (media_present[drive]) DIR[drive] &= 0x7F;
}

// ---- Ports.

void kv_fdc_c::io_write(u32 port, u32 value32, unsigned len) {
  u8 value = u8(value32);
  KV_DLOG_DEBUG("write access to port 0x%04x, value=0x%02x", port, value);
  switch (port) {
    case 0x3F2: {
      u8 old = DOR;
      if (kv_gui) {
        if (status_item[0] >= 0 && ((value ^ old) & 0x10))
          kv_gui->set_status_item(status_item[0], value & 0x10, 0);
        if (status_item[1] >= 0 && ((value ^ old) & 0x20))
          kv_gui->set_status_item(status_item[1], value & 0x20, 0);
      }
      if (!(value & 0x08)) KV_DLOG_DEBUG("DMA and interrupt capabilities disabled");
      // Stored before the gate is consulted below, so that gate_open() judges by the new value.
      DOR = value;
      if ((value ^ old) & 0x08) {
        // The gate passes on, or holds, what the controller asks for.
        device_registry.active_dma->set_DRQ(FLOPPY_DMA_CHAN, drq_wanted && gate_open());
        if (gate_open() && pending_irq)
          device_registry.active_pic->raise_irq(FLOPPY_IRQ);
        else if (!gate_open())
          device_registry.active_pic->lower_irq(FLOPPY_IRQ);
      }
      // A reset through this register takes two writes. Clearing bit 2 marks the reset as pending
      // with the internal code 0xFE, and setting it again starts the delay after which timer()
      // performs it. For example 0x08 followed by 0x0C resets the controller; writing 0x0C twice
      // does nothing.
      if ((value & 0x04) && !(old & 0x04)) {
        arm_timer(RESET_DELAY_USEC);
      } else if (!(value & 0x04) && (old & 0x04)) {
        main_status_reg &= FD_MS_NDMA;
        pending_command = 0xFE;
      }
      KV_DLOG_DEBUG("io_write: digital output register");
      KV_DLOG_DEBUG("  motor on, drive1 = %d", (value & 0x20) > 0);
      KV_DLOG_DEBUG("  motor on, drive0 = %d", (value & 0x10) > 0);
      KV_DLOG_DEBUG("  dma_and_interrupt_enable=%02x", value & 0x08);
      KV_DLOG_DEBUG("  normal_operation=%02x", value & 0x04);
      KV_DLOG_DEBUG("  drive_select=%02x", value & 0x03);
      if (drive_type_mask[value & 3] == 0) KV_DLOG_DEBUG("WARNING: non existing drive selected");
      break;
    }
    case 0x3F4:
      data_rate = value & 3;
      // Unlike the reset bit in 0x3F2, this one needs no second write to release it, so the timer
      // is armed at once.
      if (value & 0x80) {
        main_status_reg &= FD_MS_NDMA;
        pending_command = 0xFE;
        arm_timer(RESET_DELAY_USEC);
      }
      if (value & 0x7C) KV_DLOG_ERROR("write to data rate select register: unsupported bits set");
      break;
    case 0x3F5:
      KV_DLOG_DEBUG("command = 0x%02x", value);
      // In non-DMA mode, while a write command is pending, the byte is sector data and not a
      // command. The mask 0x4F lets both 0x45 and 0xC5 match.
      if (data_by_pio() && (pending_command & 0x4F) == 0x45) {
        dma_read(&value, 1);
        lower_interrupt();
        break;
      }
      if (command_complete) {
        // A driver that gave up on a command starts the next one; the controller takes it.
        if (pending_command != 0)
          KV_DLOG_ERROR("write 0x03f5: receiving new command 0x%02x, old one (0x%02x) pending", value,
                        pending_command);
        command_complete = 0;
        command_index = 1;
        command[0] = value;
        // Clears DIO, as the following bytes also come from the guest, and shows BUSY with MRQ set
        // so that the guest may send the next one.
        main_status_reg = (main_status_reg & 0xBF) | FD_MS_MRQ | FD_MS_BUSY;
        command_size = command_length(value);
        if (command_size) break;
        switch (value) {
          case 0x08:  // sense interrupt status
            command_size = 1;
            // Sense interrupt has no parameters, so it runs straight away. Setting
            // command_complete afterwards makes the next write count as a new command, even if the
            // guest leaves the result unread.
            floppy_command();
            command_complete = 1;
            break;
          case 0x0E:
          case 0x10:
          case 0x14:
          case 0x94:  // dump registers, version, (un)lock
            // These skip floppy_command(), so pending_command is set here; begin_result_phase()
            // picks the result bytes by it. command_complete stays 0 until the result has been
            // read, and a byte written before that is refused.
            pending_command = value;
            begin_result_phase();
            break;
          case 0x18:
            KV_DLOG_DEBUG("io_write: 0x3f5: unsupported floppy command 0x%02x", value);
            status_reg0 = 0x80;
            begin_result_phase();
            break;
          default:
            KV_DLOG_ERROR("io_write: 0x3f5: invalid floppy command 0x%02x", value);
            status_reg0 = 0x80;
            begin_result_phase();
            break;
        }
      } else if (command_index >= command_size || command_index >= sizeof(command)) {
        // No byte is expected (a one-byte command waits in its result phase): the byte
        // is refused as an invalid command, never stored beyond the command buffer.
        KV_DLOG_ERROR("io_write: 0x3f5: invalid floppy command 0x%02x", value);
        command_size = 0;
        status_reg0 = 0x80;
        begin_result_phase();
      } else {
        // The parameter that fills command_size starts the command. command_complete is set after
        // the command has run, and it does not mean that the execution phase is over, only that
        // the next byte written opens a new command.
        command[command_index++] = value;
        if (command_index == command_size) {
          floppy_command();
          command_complete = 1;
        }
      }
      KV_DLOG_DEBUG("io_write: diskette controller data");
      break;
    case 0x3F6:
      KV_DLOG_DEBUG("io_write: reserved register 0x3f6 unsupported");
      device_registry.active_hd->virt_write_handler(port, value, len);
      break;
    case 0x3F7:
      if ((value & 3) != data_rate) KV_DLOG_INFO("io_write: config control register: 0x%02x", value);
      data_rate = value & 3;
      switch (data_rate) {
        case 0: KV_DLOG_DEBUG("  500 Kbps"); break;
        case 1: KV_DLOG_DEBUG("  300 Kbps"); break;
        case 2: KV_DLOG_DEBUG("  250 Kbps"); break;
        case 3: KV_DLOG_DEBUG("  1 Mbps"); break;
      }
      break;
    default:  // 0x3F3 and anything outside the block
      KV_DLOG_ERROR("io_write ignored: 0x%04x = 0x%02x", port, value);
      break;
  }
}

u32 kv_fdc_c::io_read(u32 port, unsigned len) {
  if (port < 0x3F2 || port > 0x3F7) {
    KV_DLOG_ERROR("io_read: unsupported address 0x%04x", port);
    return 0;
  }
  // Kept for the log line at the end, since reading the last result byte returns to the idle phase
  // and clears pending_command.
  u8 pending = pending_command;
  u8 value = 0;
  switch (port) {
    case 0x3F2: value = DOR; break;
    case 0x3F3: {
      u8 drive = selected();
      if (media_present[drive]) {
        switch (media[drive].type) {
          case FLOPPY_1_44: value = 0x80; break;
          case FLOPPY_2_88: value = 0x40; break;
          case FLOPPY_720K: value = 0xC0; break;
          default: value = 0x00; break;
        }
      } else {
        value = 0x20;
      }
      break;
    }
    case 0x3F4: value = main_status_reg; break;
    case 0x3F5:
      if (data_by_pio() && (pending_command & 0x4F) == 0x46) {
        dma_write(&value, 1);
        lower_interrupt();
        if (TC) enter_idle_phase();
      } else if (result_size == 0) {
        // A read with nothing to deliver returns the stale first result byte and does not disturb
        // the command in progress beyond the status bits.
        KV_DLOG_ERROR("port 0x3f5: no results to read");
        main_status_reg &= FD_MS_NDMA;
        value = result[0];
      } else {
        value = result[result_index < sizeof(result) ? result_index : 0];
        result_index++;
        // Reading a result byte clears the drive-seeking bits and acknowledges the interrupt.
        // After a seek, this is how sense interrupt status frees the drive bits left set by
        // enter_idle_phase(). The last byte returns the controller to idle.
        main_status_reg &= 0xF0;
        lower_interrupt();
        if (result_index >= result_size) enter_idle_phase();
      }
      break;
    case 0x3F6: value = u8(device_registry.active_hd->virt_read_handler(port, len)); break;
    case 0x3F7: {
      // The port is shared: the low seven bits belong to the hard-drive controller and bit 7 is
      // the floppy's change line. That line shows only while the selected drive's motor is on, bit
      // 0x10 for drive 0 and 0x20 for drive 1.
      value = u8(device_registry.active_hd->virt_read_handler(port, len) & 0x7F);
      u8 drive = selected();
      if (DOR & (0x10 << drive)) value |= DIR[drive] & 0x80;
      break;
    }
  }
  KV_DLOG_DEBUG("read(): during command 0x%02x, port 0x%04x returns 0x%02x", pending, port, value);
  return value;
}

// ---- Commands.

void kv_fdc_c::floppy_command() {
  log_bytes(&log, "COMMAND: ", command, command_size);
  pending_command = command[0];
  u8 d = command[1] & 3;
  u8 h = (command[1] >> 2) & 1;
  switch (pending_command) {
    case 0x03:  // specify
      // The bytes 03 AF 02 give SRT 0xA, HUT 0xF and HLT 1, with DMA transfers since bit 0 of the
      // last byte is clear.
      SRT = command[1] >> 4;
      HUT = command[1] & 0x0F;
      HLT = command[2] >> 1;
      if (command[2] & 1) main_status_reg |= FD_MS_NDMA;
      if (main_status_reg & FD_MS_NDMA) KV_DLOG_ERROR("non DMA mode not fully implemented yet");
      enter_idle_phase();
      return;
    case 0x04:  // sense drive status
      head[d] = h;
      // Drive 0, head 1, on cylinder 0 with a writable medium gives 0x04 | 0x28 | 0x10 = 0x3C. The
      // track-zero bit 0x10 is reported only for a drive that is fitted.
      status_reg3 = d | (h << 2) | 0x28;
      if (media[d].write_protected) status_reg3 |= 0x40;
      if (drive_type_mask[d] && cylinder[d] == 0) status_reg3 |= 0x10;
      begin_result_phase();
      return;
    case 0x07: {  // recalibrate
      // The command's drive becomes the selected one, because timer() later completes the seek for
      // whichever drive DOR names then.
      DOR = (DOR & 0xFC) | d;
      KV_DLOG_DEBUG("floppy_command(): recalibrate drive %u", d);
      // Taken before the cylinder is zeroed below, since the travel time depends on the distance.
      // A drive already at cylinder 0 does not step, so its change line stays as it was.
      unsigned steps = cylinder[d];
      if (steps) clear_change_line();
      arm_timer(seek_time(steps));
      cylinder[d] = 0;
      // MRQ and BUSY go off and the drive's own bit comes on: the guest cannot send a command
      // until timer() ends the movement.
      main_status_reg = (main_status_reg & FD_MS_NDMA) | (1 << d);
      return;
    }
    case 0x08:  // sense interrupt status
      // After a reset the guest collects one status for each of four drives. reset_sensei counts
      // 4, 3, 2, 1, so r runs 0, 1, 2, 3 and status_reg0 reads 0xC0 to 0xC3. Outside that
      // sequence, asking with no interrupt pending is answered as an invalid command, 0x80.
      if (reset_sensei > 0) {
        u8 r = 4 - reset_sensei;
        reset_sensei--;
        status_reg0 = (status_reg0 & 0xF8) | r | (head[r] << 2);
      } else if (!pending_irq) {
        status_reg0 = 0x80;
      }
      KV_DLOG_DEBUG("sense interrupt status");
      begin_result_phase();
      return;
    case 0x0F: {  // seek
      DOR = (DOR & 0xFC) | d;
      head[d] = h;
      unsigned steps = 1;
      if (command[2] != cylinder[d]) {
        steps = command[2] > cylinder[d] ? command[2] - cylinder[d] : cylinder[d] - command[2];
        clear_change_line();
      }
      arm_timer(seek_time(steps));
      cylinder[d] = command[2];
      main_status_reg = (main_status_reg & FD_MS_NDMA) | (1 << d);
      return;
    }
    case 0x12:  // perpendicular mode
      perp_mode = command[1];
      KV_DLOG_INFO("perpendicular mode: config=0x%02x", perp_mode);
      enter_idle_phase();
      return;
    case 0x13:  // configure
      KV_DLOG_DEBUG("configure (eis     = 0x%02x)", command[2] & 0x40);
      KV_DLOG_DEBUG("configure (efifo   = 0x%02x)", command[2] & 0x20);
      KV_DLOG_DEBUG("configure (no poll = 0x%02x)", command[2] & 0x10);
      KV_DLOG_DEBUG("configure (fifothr = 0x%02x)", command[2] & 0x0F);
      KV_DLOG_DEBUG("configure (pretrk  = 0x%02x)", command[3]);
      config = command[2];
      pretrk = command[3];
      enter_idle_phase();
      return;
    case 0x4A:  // read ID
      head[d] = h;
      DOR = (DOR & 0xFC) | d;
      // In the three failing cases no timer is armed, so no result and no interrupt follow. The
      // command stays pending until the guest resets the controller or starts another command.
      if (!motor_on(d)) {
        KV_DLOG_ERROR("floppy_command(): read ID: motor not on");
      } else if (drive_type_mask[d] == 0) {
        KV_DLOG_ERROR("floppy_command(): read ID: bad drive #%d", d);
      } else if (!media_present[d]) {
        KV_DLOG_INFO("attempt to read sector ID with media not present");
      } else {
        status_reg0 = (h << 2) | d;
        arm_timer(sector_time(d));
      }
      main_status_reg = (main_status_reg & FD_MS_NDMA) | FD_MS_BUSY;
      return;
    case 0x4D: format_command(d, h); return;
    case 0x45:
    case 0x46:
    case 0x66:
    case 0xC5:
    case 0xC6:
    case 0xE6: read_write_command(); return;
    default: KV_DLOG_PANIC("You should never get here! cmd = 0x%02x", pending_command); return;
  }
}

// Checks the request against the medium, then asks for the ID bytes by DMA. The sectors themselves
// are written in dma_read(), one for each group of four ID bytes received.
void kv_fdc_c::format_command(u8 d, u8 h) {
  DOR = (DOR & 0xFC) | d;
  if (!motor_on(d)) KV_DLOG_ERROR("floppy_command(): format track: motor not on");
  head[d] = h;
  format_count = command[3];
  format_fillbyte = command[5];
  if (drive_type_mask[d] == 0) {
    KV_DLOG_ERROR("floppy_command(): format track: bad drive #%d", d);
    end_after_xfer_failure(d, FLOPPY_XFER_NO_DRIVE);
    return;
  }
  // The image keeps the medium's geometry: a track of other sizes or another number of
  // sectors cannot be laid down, and the command ends without writing anything.
  if (command[2] != 2 || command[3] != media[d].spt) {
    if (command[2] != 2)
      KV_DLOG_ERROR("format track: sector size %d not supported", 128 << (command[2] & 7));
    else
      KV_DLOG_ERROR("format track: %d sectors/track requested (%d expected)", command[3], media[d].spt);
    end_with_error(d, 0x04, 0);
    return;
  }
  if (!media_present[d]) {
    // The command is left without a result or an interrupt, as nothing turns under the head; the
    // guest has to time out.
    KV_DLOG_INFO("attempt to format track with media not present");
    return;
  }
  if (media[d].write_protected) {
    KV_DLOG_INFO("attempt to format track with media write-protected");
    end_with_error(d, 0x27, 0x31);
    return;
  }
  // From here on the counter holds ID bytes instead of sectors, four to a sector: 18 sectors
  // become 72. dma_read() counts it down and timer() ends the command at zero.
  format_count = u8(format_count * 4);
  if (main_status_reg & FD_MS_NDMA)
    KV_DLOG_DEBUG("non-DMA floppy format unimplemented");
  else
    request_dma(true);
  main_status_reg = (main_status_reg & FD_MS_NDMA) | FD_MS_BUSY;
  KV_DLOG_DEBUG("format track");
}

void kv_fdc_c::log_position(u8 drive, bool with_eot, const char* first) {
  if (!log.wants(LOG_LEVEL_DEBUG)) return;
  KV_DLOG_DEBUG("%s", first);
  KV_DLOG_DEBUG("  drive    = %u", drive);
  KV_DLOG_DEBUG("  head     = %u", head[drive]);
  KV_DLOG_DEBUG("  cylinder = %u", cylinder[drive]);
  KV_DLOG_DEBUG("  sector   = %u", sector[drive]);
  if (with_eot) KV_DLOG_DEBUG("  eot      = %u", eot[drive]);
}

// Validates the request in order, from drive to medium to sector address, before any data moves. A
// read then fills the buffer at once and lets the timer announce it, while a write asks for the
// guest's data first, as there is nothing to put on the medium yet.
void kv_fdc_c::read_write_command() {
  u8 cmd = command[0];
  u8 d = command[1] & 3;
  u8 h = (command[1] >> 2) & 1;
  u8 cyl = command[2];
  u8 hd = command[3] & 1;
  u8 sec = command[4];
  multi_track = (cmd & 0x80) ? 1 : 0;
  // A DMA transfer waits while the DOR holds the request off; only the non-DMA mode moves
  // data through the data port.
  if (!gate_open() && !data_by_pio()) KV_DLOG_DEBUG("read/write command with DMA and int disabled");
  DOR = (DOR & 0xFC) | d;
  if (!motor_on(d)) KV_DLOG_ERROR("floppy_command(): read/write: motor not on");
  KV_DLOG_DEBUG("read/write normal data");
  KV_DLOG_DEBUG("BEFORE");
  KV_DLOG_DEBUG("  drive    = %u", d);
  KV_DLOG_DEBUG("  head     = %u", hd);
  KV_DLOG_DEBUG("  cylinder = %u", cyl);
  KV_DLOG_DEBUG("  sector   = %u", sec);
  KV_DLOG_DEBUG("  eot      = %u", command[6]);
  if (drive_type_mask[d] == 0) {
    // Nothing answers on that drive's cable: the command ends with "not ready".
    KV_DLOG_ERROR("floppy_command(): read/write: bad drive #%d", d);
    end_after_xfer_failure(d, FLOPPY_XFER_NO_DRIVE);
    return;
  }
  if (h != hd) {
    KV_DLOG_ERROR("head number in command[1] doesn't match head field");
    end_with_error(d, 0x04, 0);
    return;
  }
  if (!media_present[d]) {
    KV_DLOG_INFO("attempt to read/write sector %u with media not present", sec);
    // No result phase and no interrupt: the command stays pending until a reset or a new command
    // byte replaces it.
    return;
  }
  const floppy_t& m = media[d];
  if (command[5] != 2) {
    // The medium's sectors are all of 512 bytes: no ID field matches another size, and
    // the sector is not found, as on the drive itself.
    KV_DLOG_ERROR("read/write command: sector size %d not supported", 128 << (command[5] & 7));
    // The requested address is stored even though the command fails, because the result phase
    // reports cylinder, head and sector from these arrays.
    cylinder[d] = cyl;
    head[d] = hd;
    sector[d] = sec;
    end_with_error(d, 0x04, 0);
    return;
  }
  if (cyl >= m.tracks) {
    // A guest probing its medium (a 360K disk in a drive of 80 tracks) asks for tracks
    // the medium does not have: the sector is not found, as on the drive itself.
    KV_DLOG_ERROR("io: norm r/w parms out of range: sec#%02xh cyl#%02xh eot#%02xh head#%02xh", sec, cyl,
                  command[6], hd);
    cylinder[d] = cyl;
    head[d] = hd;
    sector[d] = sec;
    end_with_error(d, 0x04, 0);
    return;
  }
  if (sec > m.spt) {
    KV_DLOG_INFO("attempt to read/write sector %u past last sector %u", sec, m.spt);
    cylinder[d] = cyl;
    head[d] = hd;
    sector[d] = sec;
    end_with_error(d, 0x04, 0);
    return;
  }
  if (cyl != cylinder[d]) {
    KV_DLOG_DEBUG("io: cylinder request != current cylinder");
    clear_change_line();
  }
  cylinder[d] = cyl;
  head[d] = hd;
  sector[d] = sec;
  // An end-of-track value of 0 stands for the medium's last sector. Without this,
  // increment_sector() would wrap after the first sector.
  eot[d] = command[6] ? command[6] : u8(m.spt);
  s64 lsector = logical_sector(d);
  if (lsector < 0) {
    // The second side of a single-sided medium, or past its last sector: not found.
    KV_DLOG_ERROR("io: logical sector out of bounds");
    end_with_error(d, 0x04, 0);
    return;
  }
  if ((cmd & 0x4F) == 0x46) {
    // The sector is fetched before its delay starts, so a failing read ends the command here and
    // the guest is never offered a buffer that was not filled.
    floppy_xfer_status_t st = floppy_xfer(d, u32(lsector) * 512, buffer, 512, FROM_FLOPPY);
    if (st != FLOPPY_XFER_OK) {
      end_after_xfer_failure(d, st);
      return;
    }
    main_status_reg = data_by_pio() ? u8(0xD0 | (main_status_reg & FD_MS_NDMA)) : FD_MS_BUSY;
    arm_timer(sector_time(d));
  } else if ((cmd & 0x7F) == 0x45) {
    main_status_reg = (main_status_reg & FD_MS_NDMA) | FD_MS_BUSY;
    if (data_by_pio())
      main_status_reg |= FD_MS_MRQ | FD_MS_BUSY;
    else
      request_dma(true);
  } else {
    KV_DLOG_PANIC("floppy_command(): unknown read/write command");
  }
}

s64 kv_fdc_c::logical_sector(u8 d) const {
  const floppy_t& m = media[d];
  // On a medium with 2 heads and 18 sectors per track, cylinder 1, head 0, sector 1 gives (1 * 2 +
  // 0) * 18 + 1 - 1 = 36, and cylinder 79, head 1, sector 18 gives 2879. Sector numbers start at
  // 1. The head and sector tests are needed beside the range test: head 1 of a single-sided medium
  // would otherwise land on the next cylinder.
  s64 l = (s64(cylinder[d]) * m.heads + head[d]) * m.spt + s64(sector[d]) - 1;
  if (l < 0 || l >= s64(m.sectors) || head[d] >= m.heads || sector[d] == 0 || sector[d] > m.spt) return -1;
  return l;
}

// Abnormal termination of the drive's command with the given ST1 and ST2.
void kv_fdc_c::end_with_error(u8 d, u8 st1, u8 st2) {
  // Bit 0x40 marks abnormal termination; head 1 of drive 0 gives 0x44. begin_result_phase() reads
  // the three status registers, so they are set before it is called.
  status_reg0 = u8((head[d] << 2) | 0x40 | d);
  status_reg1 = st1;
  status_reg2 = st2;
  begin_result_phase();
}

// The medium could not supply or take the sector: the command ends abnormally and
// the DMA request is withdrawn, so the guest sees the failure instead of success.
void kv_fdc_c::end_after_xfer_failure(u8 d, floppy_xfer_status_t st) {
  if (!data_by_pio()) request_dma(false);
  switch (st) {
    case FLOPPY_XFER_NO_DRIVE:
      status_reg0 = u8((head[d] << 2) | 0x48 | d);  // abnormal, not ready
      status_reg1 = 0;
      status_reg2 = 0;
      begin_result_phase();
      break;
    case FLOPPY_XFER_WRITE_FAILED:
      end_with_error(d, 0x20, 0x20);  // data error in the data field
      break;
    default:
      end_with_error(d, 0x04, 0);  // no data: the sector was not found
      break;
  }
}

// Fills result[] according to pending_command and turns the data port towards the guest. The
// transfer commands, read ID and format also raise the interrupt, after their seven bytes are in
// place; the others leave the guest to poll the status register.
void kv_fdc_c::begin_result_phase() {
  u8 s = selected();
  result_index = 0;
  main_status_reg |= FD_MS_MRQ | FD_MS_DIO | FD_MS_BUSY;
  // Status 0x80 means an invalid command: a single byte is returned, whatever command is pending,
  // and no interrupt is raised.
  if ((status_reg0 & 0xC0) == 0x80) {
    result_size = 1;
    result[0] = status_reg0;
    return;
  }
  switch (pending_command) {
    case 0x04:
      result_size = 1;
      result[0] = status_reg3;
      break;
    case 0x08:
      result_size = 2;
      result[0] = status_reg0;
      result[1] = cylinder[s];
      break;
    case 0x0E:
      // This answer uses all ten bytes of the buffer. After the specify bytes AF 02, result[4] is
      // 0xAF again and result[5] is 0x02.
      result_size = 10;
      result[0] = cylinder[0];
      result[1] = cylinder[1];
      result[2] = cylinder[2];
      result[3] = cylinder[3];
      result[4] = u8((SRT << 4) | HUT);
      result[5] = u8((HLT << 1) | ((main_status_reg & FD_MS_NDMA) ? 1 : 0));
      result[6] = eot[s];
      result[7] = u8((lock << 7) | (perp_mode & 0x7F));
      result[8] = config;
      result[9] = pretrk;
      break;
    case 0x10:
      result_size = 1;
      result[0] = 0x90;
      break;
    case 0x14:
    case 0x94:
      // Bit 7 of the command is the new lock state: 0x94 locks and returns 0x10, 0x14 unlocks and
      // returns 0. The lock decides whether a software reset keeps config and pretrk.
      lock = (pending_command & 0x80) ? 1 : 0;
      result_size = 1;
      result[0] = u8(lock << 4);
      break;
    case 0x45:
    case 0x46:
    case 0x4A:
    case 0x4D:
    case 0x66:
    case 0xC5:
    case 0xC6:
    case 0xE6:
      result_size = 7;
      result[0] = status_reg0;
      result[1] = status_reg1;
      result[2] = status_reg2;
      result[3] = cylinder[s];
      result[4] = head[s];
      result[5] = sector[s];
      // Size code 2 stands for 128 << 2 = 512 bytes, the one sector size accepted here.
      result[6] = 2;
      raise_interrupt();
      break;
    default: break;
  }
  log_bytes(&log, "RESULT: ", result, result_size);
}

// Continues whichever command is pending when the delay runs out: it completes a seek or a reset,
// offers the next sector's transfer, or opens the result phase.
void kv_fdc_c::timer() {
  u8 s = selected();
  switch (pending_command) {
    case 0x00: break;
    case 0x07:
      status_reg0 = 0x20 | s;
      if (drive_type_mask[s] == 0 || !motor_on(s)) status_reg0 = 0x70 | s;
      // Idle comes first so that the controller already accepts the sense interrupt command when
      // the interrupt reaches the guest. A seek has no result bytes of its own; status_reg0 is
      // kept for that command.
      enter_idle_phase();
      raise_interrupt();
      break;
    case 0x0F:
      status_reg0 = u8(0x20 | (head[s] << 2) | s);
      enter_idle_phase();
      raise_interrupt();
      break;
    case 0x45:
    case 0xC5:
      // dma_read() arms the timer after storing a sector. If that sector was the last one, the
      // write ends here, once its time on the medium has passed; otherwise the next 512 bytes are
      // requested.
      if (TC) {
        status_reg0 = u8(s | (head[s] << 2));
        status_reg1 = 0;
        status_reg2 = 0;
        KV_DLOG_DEBUG("<<WRITE DONE>>");
        log_position(s, false, "AFTER");
        begin_result_phase();
      } else if (!data_by_pio()) {
        request_dma(true);
      }
      break;
    case 0x4A: begin_result_phase(); break;
    case 0x4D:
      if (format_count == 0 || TC) {
        format_count = 0;
        status_reg0 = u8(s | (head[s] << 2));
        begin_result_phase();
      } else if (!(main_status_reg & FD_MS_NDMA)) {
        request_dma(true);
      }
      break;
    case 0x46:
    case 0x66:
    case 0xC6:
    case 0xE6:
      if (data_by_pio())
        main_status_reg = (main_status_reg & 0x2F) | FD_MS_MRQ | FD_MS_DIO;
      else
        request_dma(true);
      break;
    case 0xFE:
      // The order matters: reset() clears the status registers and the interrupt state, so 0xC0 is
      // set afterwards, and reset_sensei comes last because raise_interrupt() zeroes it.
      reset(KV_RESET_KIND_SOFT);
      pending_command = 0;
      status_reg0 = 0xC0;
      raise_interrupt();
      reset_sensei = 4;
      break;
    // A seek's or a sector's time ran out after the guest started a command that uses
    // no timer: nothing is due for it.
    default: KV_DLOG_ERROR("floppy:timer(): unknown case %02x", pending_command); break;
  }
}

// ---- Data transfer.

bool kv_fdc_c::data_by_pio() const { return (main_status_reg & FD_MS_NDMA) != 0; }

// Call this before increment_sector(), as the non-DMA test compares the sector just moved. Without
// a DMA controller there is no terminal count signal, so the end is taken to be a full buffer at
// the last sector of the last head.
void kv_fdc_c::decide_tc(u16 count, u16 moved) {
  u8 s = selected();
  if (data_by_pio()) {
    TC = floppy_buffer_index >= 512 && sector[s] == eot[s] && head[s] + 1u == media[s].heads;
  } else {
    TC = device_registry.active_dma->get_TC();
  }
  // Terminal count belongs to the last byte the DMA controller offered. If 1024 bytes are offered
  // and the sector has room for 512, the transfer is not over yet, so the flag is dropped.
  if (count != moved) TC = 0;
}

// Named from the memory side: it takes bytes from guest memory, so it serves disk writes and
// format. Returns how many bytes were consumed, at most what is left of the current sector; zero
// means that no command wants them.
u16 kv_fdc_c::dma_read(u8* buf, u16 count) {
  u8 s = selected();
  bool ndma = data_by_pio();
  if (count == 0) return 0;
  if (pending_command == 0x4D) {
    format_count--;
    // With 18 sectors the count goes from 72 to 71, 70, 69, 68, and the inverted low bits give 0,
    // 1, 2, 3: cylinder, head, sector and size code. The fourth byte completes an ID, and only
    // then is the sector written with the fill byte.
    switch ((~format_count) & 3) {
      case 0: cylinder[s] = buf[0]; break;
      case 1:
        if (buf[0] != head[s]) KV_DLOG_ERROR("head number does not match head field");
        break;
      case 2: sector[s] = buf[0]; break;
      case 3: {
        if (buf[0] != 2) KV_DLOG_ERROR("dma_read: sector size %d not supported", 128 << (buf[0] & 7));
        KV_DLOG_DEBUG("formatting cylinder %u head %u sector %u", cylinder[s], head[s], sector[s]);
        memset(buffer, format_fillbyte, 512);
        s64 l = logical_sector(s);
        floppy_xfer_status_t st =
            l < 0 ? FLOPPY_XFER_NO_SECTOR : floppy_xfer(s, u32(l) * 512, buffer, 512, TO_FLOPPY);
        if (st != FLOPPY_XFER_OK) {
          // An ID naming a sector outside the medium formats nothing there.
          end_after_xfer_failure(s, st);
          format_count = 0;
          return 1;
        }
        // The request is withdrawn for one sector's time; timer() then asks for the next ID or
        // ends the command.
        if (!ndma) request_dma(false);
        arm_timer(sector_time(s));
        break;
      }
    }
    decide_tc(count, 1);
    return 1;
  }
  if ((pending_command & 0x7F) != 0x45) return 0;
  if (floppy_buffer_index >= 512) return 0;
  u32 n = 512 - floppy_buffer_index;
  if (n > count) n = count;
  memcpy(buffer + floppy_buffer_index, buf, n);
  floppy_buffer_index += n;
  decide_tc(count, u16(n));
  // A terminal count in the middle of a sector also flushes the buffer, since no further bytes
  // will come to fill it.
  if (floppy_buffer_index >= 512 || TC) {
    if (media[s].write_protected) {
      KV_DLOG_INFO("tried to write disk %u, which is write-protected", s);
      // The request is withdrawn with the abnormal end: a request left standing would
      // keep the bus granted to a controller that takes no more bytes.
      if (!ndma) request_dma(false);
      end_with_error(s, 0x27, 0x31);
      return u16(n);
    }
    s64 l = logical_sector(s);
    floppy_xfer_status_t st =
        l < 0 ? FLOPPY_XFER_NO_SECTOR : floppy_xfer(s, u32(l) * 512, buffer, 512, TO_FLOPPY);
    if (st != FLOPPY_XFER_OK) {
      end_after_xfer_failure(s, st);
      return u16(n);
    }
    // Advancing after the write makes the result phase report the address that follows the last
    // sector written.
    increment_sector();
    floppy_buffer_index = 0;
    // Pauses the DMA channel while the sector is being laid down. timer() either raises the
    // request again or, when TC is set, finishes the command.
    if (!ndma) request_dma(false);
    arm_timer(sector_time(s));
    if (ndma && TC) begin_result_phase();
  }
  return u16(n);
}

// The counterpart of dma_read(): hands sector data to guest memory, so it serves disk reads. The
// buffer already holds a sector when this is called, loaded by read_write_command() or by the
// previous call that emptied it.
u16 kv_fdc_c::dma_write(u8* buf, u16 count) {
  u8 s = selected();
  bool ndma = data_by_pio();
  if ((pending_command & 0x4F) != 0x46 || floppy_buffer_index >= 512 || count == 0) return 0;
  u32 n = 512 - floppy_buffer_index;
  if (n > count) n = count;
  memcpy(buf, buffer + floppy_buffer_index, n);
  floppy_buffer_index += n;
  decide_tc(count, u16(n));
  // The sector is not used up and more is wanted: the request stays raised and the next call
  // continues at floppy_buffer_index.
  if (floppy_buffer_index < 512 && !TC) return u16(n);
  if (floppy_buffer_index >= 512) {
    increment_sector();
    floppy_buffer_index = 0;
    // The next sector is loaded ahead, and its failure ends the command at once. The bytes of the
    // sector just emptied still count as delivered, so n is returned in that case too.
    if (!TC) {
      s64 l = logical_sector(s);
      floppy_xfer_status_t st =
          l < 0 ? FLOPPY_XFER_NO_SECTOR : floppy_xfer(s, u32(l) * 512, buffer, 512, FROM_FLOPPY);
      if (st != FLOPPY_XFER_OK) {
        end_after_xfer_failure(s, st);
        return u16(n);
      }
      if (!ndma) request_dma(false);
      arm_timer(sector_time(s));
      return u16(n);
    }
  }
  // Terminal count ends a read immediately, with no timer involved. If it came in mid-sector, the
  // address was not advanced and the result names that same sector.
  status_reg0 = u8(s | (head[s] << 2));
  status_reg1 = 0;
  status_reg2 = 0;
  KV_DLOG_DEBUG("<<READ DONE>>");
  log_position(s, false, "AFTER");
  if (!ndma) request_dma(false);
  begin_result_phase();
  return u16(n);
}

// With multi-track and an eot of 18, head 0 sector 18 is followed by head 1 sector 1 on the same
// cylinder, and head 1 sector 18 by head 0 sector 1 on the next. Without multi-track the head
// stays and the cylinder moves on at the end of the track.
void kv_fdc_c::increment_sector() {
  u8 s = selected();
  const floppy_t& m = media[s];
  sector[s]++;
  if (sector[s] > eot[s] || sector[s] > m.spt) {
    sector[s] = 1;
    bool next_cylinder = true;
    if (multi_track) {
      head[s]++;
      if (head[s] == 1) {
        next_cylinder = false;
      } else {
        head[s] = 0;
      }
    }
    if (next_cylinder) {
      cylinder[s]++;
      if (media_present[s]) DIR[s] &= 0x7F;
    }
    if (cylinder[s] >= m.tracks) {
      // Clamps to one past the last cylinder, not to the last. With 80 tracks, cylinder 80 makes
      // logical_sector() return -1, so a transfer that runs on ends with an error instead of
      // reading the last track again.
      cylinder[s] = u8(m.tracks);
      KV_DLOG_INFO("increment_sector: clamping cylinder to max");
    }
  }
}

// ---- Saved state and the debugger.

void kv_fdc_c::declare_state() {
  kv_list_c* list = state_list("floppy", "Floppy State");
  if (!list) return;
  KV_STATE_NUM(list, data_rate);
  kv_list_c* cmd = new kv_list_c(list, "command");
  // Room for the longest name made here, "drive3" with its terminator.
  char name[8];
  for (int i = 0; i < 10; i++) {
    snprintf(name, sizeof(name), "%d", i);
    new kv_shadow_num_c(cmd, name, &command[i], 16);
  }
  KV_STATE_NUM(list, command_index);
  KV_STATE_NUM(list, command_size);
  KV_STATE_FLAG(list, command_complete);
  KV_STATE_NUM(list, pending_command, 16);
  KV_STATE_FLAG(list, multi_track);
  KV_STATE_FLAG(list, pending_irq);
  KV_STATE_FLAG(list, drq_wanted);
  KV_STATE_NUM(list, reset_sensei);
  KV_STATE_NUM(list, format_count);
  KV_STATE_NUM(list, format_fillbyte, 16);
  kv_list_c* res = new kv_list_c(list, "result");
  for (int i = 0; i < 10; i++) {
    snprintf(name, sizeof(name), "%d", i);
    new kv_shadow_num_c(res, name, &result[i], 16);
  }
  KV_STATE_NUM(list, result_index);
  KV_STATE_NUM(list, result_size);
  KV_STATE_NUM(list, DOR, 16);
  KV_STATE_NUM(list, TDR, 16);
  KV_STATE_FLAG(list, TC);
  KV_STATE_NUM(list, main_status_reg, 16);
  KV_STATE_NUM(list, status_reg0, 16);
  KV_STATE_NUM(list, status_reg1, 16);
  KV_STATE_NUM(list, status_reg2, 16);
  KV_STATE_NUM(list, status_reg3, 16);
  KV_STATE_NUM(list, floppy_buffer_index);
  KV_STATE_FLAG(list, lock);
  KV_STATE_NUM(list, SRT, 16);
  KV_STATE_NUM(list, HUT, 16);
  KV_STATE_NUM(list, HLT, 16);
  KV_STATE_NUM(list, config, 16);
  KV_STATE_NUM(list, pretrk);
  KV_STATE_NUM(list, perp_mode);
  KV_STATE_DATA(list, buffer);
  for (int i = 0; i < 4; i++) {
    snprintf(name, sizeof(name), "drive%d", i);
    kv_list_c* drive = new kv_list_c(list, name);
    new kv_shadow_num_c(drive, "cylinder", &cylinder[i]);
    new kv_shadow_num_c(drive, "head", &head[i]);
    new kv_shadow_num_c(drive, "sector", &sector[i]);
    new kv_shadow_num_c(drive, "eot", &eot[i]);
    new kv_shadow_flag_c(drive, "media_present", &media_present[i]);
    new kv_shadow_num_c(drive, "DIR", &DIR[i], 16);
  }
}

void kv_fdc_c::on_state_restored() {
  // A saved state is outside input: indices are brought back inside their buffers.
  if (command_size > sizeof(command)) command_size = sizeof(command);
  if (command_index > sizeof(command)) command_index = sizeof(command);
  if (result_size > sizeof(result)) result_size = sizeof(result);
  // Limited by the result_size just corrected, so the two lines must keep this order.
  if (result_index > result_size) result_index = result_size;
  if (floppy_buffer_index > 512) floppy_buffer_index = 512;
  if (reset_sensei > 4) reset_sensei = 4;
  data_rate &= 3;
  // These fields come from 4-bit and 7-bit parts of the specify command. seek_time() relies on SRT
  // being at most 15, or its inversion would yield a huge step time.
  SRT &= 0x0F;
  HUT &= 0x0F;
  HLT &= 0x7F;
  for (int i = 0; i < 4; i++) {
    head[i] &= 1;
    // The configuration in force now decides: a medium cannot be present in a drive that is not
    // fitted.
    if (!drive_type_mask[i]) media_present[i] = 0;
  }
  if (kv_gui) {
    if (status_item[0] >= 0 && (DOR & 0x10)) kv_gui->set_status_item(status_item[0], 1, 0);
    if (status_item[1] >= 0 && (DOR & 0x20)) kv_gui->set_status_item(status_item[1], 1, 0);
  }
}

#if KV_DEBUGGER
void kv_fdc_c::show_info(int argc, char* argv[]) {
  kv_dbg_print_text("i82077AA FDC\n\n");
  for (int i = 0; i < 2; i++) {
    kv_dbg_print_text("fd%d: ", i);
    if (drive_type_mask[i] == 0)
      kv_dbg_print_text("not installed\n");
    else if (media[i].type == FLOPPY_NONE)
      kv_dbg_print_text("media not present\n");
    else
      kv_dbg_print_text("tracks=%d, heads=%d, spt=%d, readonly=%d\n", media[i].tracks, media[i].heads,
                        media[i].spt, media[i].write_protected);
  }
  kv_dbg_print_text("\ncontroller status: ");
  // The phase is not stored anywhere, so it is derived: a pending command with result bytes is in
  // its result phase, one without is executing. With nothing pending, command_complete separates
  // idle from a command whose parameters are still arriving.
  if (pending_command) {
    if (result_size)
      kv_dbg_print_text("result phase (command=0x%02x)\n", pending_command);
    else
      kv_dbg_print_text("execution phase (command=0x%02x)\n", pending_command);
  } else if (command_complete) {
    kv_dbg_print_text("idle phase\n");
  } else {
    kv_dbg_print_text("command phase (command=0x%02x)\n", command[0]);
  }
  kv_dbg_print_text("DOR = 0x%02x\n", DOR);
  kv_dbg_print_text("MSR = 0x%02x\n", main_status_reg);
  kv_dbg_print_text("DSR = 0x%02x\n", data_rate);
  if (argc >= 1) kv_dbg_print_text("\nAdditional options not supported\n");
}
#endif
