// The ATA command engine: the command register, sector addressing (CHS, LBA28,
// LBA48), PIO transfers through the data port and the callbacks of the bus master.
#include <cstring>

#include "devices/device_registry.h"
#include "devices/storage/harddrv.h"
#include "devices/storage/hdimage.h"
#include "framework/param.h"
#include "framework/sim_control.h"
#include "gui/host_gui.h"

#define LOG_DEBUG(...) KV_LOG_DEBUG(&log, __VA_ARGS__)
#define LOG_INFO(...) KV_LOG_INFO(&log, __VA_ARGS__)
#define LOG_ERROR(...) KV_LOG_ERROR(&log, __VA_ARGS__)

namespace {

// Commands this controller knows and refuses; their names go into the message.
const struct {
  u8 code;
  const char* name;
} kUnsupported[] = {
    {0x22, "READ LONG"},
    {0x23, "READ LONG NO RETRY"},
    {0x26, "READ DMA QUEUED EXT"},
    {0x2A, "READ STREAM DMA"},
    {0x2B, "READ STREAM PIO"},
    {0x2F, "READ LOG EXT"},
    {0x31, "WRITE SECTORS NO RETRY"},
    {0x32, "WRITE LONG"},
    {0x33, "WRITE LONG NO RETRY"},
    {0x36, "WRITE DMA QUEUED EXT"},
    {0x37, "SET MAX ADDRESS EXT"},
    {0x38, "CFA WRITE SECTORS W/OUT ERASE"},
    {0x3A, "WRITE STREAM DMA"},
    {0x3B, "WRITE STREAM PIO"},
    {0x3F, "WRITE LOG EXT"},
    {0x50, "FORMAT TRACK"},
    {0x51, "CONFIGURE STREAM"},
    {0x87, "CFA TRANSLATE SECTOR"},
    {0x92, "DOWNLOAD MICROCODE"},
    {0x94, "STANDBY IMMEDIATE"},
    {0x95, "IDLE IMMEDIATE"},
    {0x96, "STANDBY"},
    {0x97, "IDLE"},
    {0x98, "CHECK POWER MODE"},
    {0x99, "SLEEP"},
    {0xB0, "SMART commands"},
    {0xB1, "DEVICE CONFIGURATION commands"},
    {0xC0, "CFA ERASE SECTORS"},
    {0xC7, "READ DMA QUEUED"},
    {0xC9, "READ DMA NO RETRY"},
    {0xCC, "WRITE DMA QUEUED"},
    {0xCD, "CFA WRITE MULTIPLE W/OUT ERASE"},
    {0xD1, "CHECK MEDIA CARD TYPE"},
    {0xDA, "GET MEDIA STATUS"},
    {0xDE, "MEDIA LOCK"},
    {0xDF, "MEDIA UNLOCK"},
    {0xE2, "STANDBY"},
    {0xE3, "IDLE"},
    {0xE4, "READ BUFFER"},
    {0xE6, "SLEEP"},
    {0xE8, "WRITE BUFFER"},
    {0xED, "MEDIA EJECT"},
    {0xF1, "SECURITY SET PASSWORD"},
    {0xF2, "SECURITY UNLOCK"},
    {0xF3, "SECURITY ERASE PREPARE"},
    {0xF4, "SECURITY ERASE UNIT"},
    {0xF5, "SECURITY FREEZE LOCK"},
    {0xF6, "SECURITY DISABLE PASSWORD"},
    {0xF9, "SET MAX ADDRESS"},
};

bool is_read_command(u8 c) { return c == 0x20 || c == 0x21 || c == 0x24 || c == 0x29 || c == 0xC4; }
bool is_write_command(u8 c) { return c == 0x30 || c == 0x34 || c == 0x39 || c == 0xC5; }
bool is_multiple(u8 c) { return c == 0x29 || c == 0xC4 || c == 0x39 || c == 0xC5; }
bool is_48bit(u8 c) { return c == 0x24 || c == 0x29 || c == 0x34 || c == 0x39 || c == 0x25 || c == 0x35 || c == 0x42 || c == 0x27; }

void set_status_item(int item, bool write) {
  if (kv_gui && item >= 0) kv_gui->set_status_item(item, 1, write);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Shared operations

void kv_harddrv_c::raise_drive_interrupt(unsigned channel) {
  if (selected(channel).control_disable_irq) {
    LOG_DEBUG("not raising interrupt {%s}", kind_text(channel));
    return;
  }
  unsigned irq = channels[channel].irq;
  LOG_DEBUG("raising interrupt %d {%s}", irq, kind_text(channel));
  device_registry.active_pci_ide->busmaster_flag_irq(channel);
  if (irq) device_registry.active_pic->raise_irq(irq);
}

void kv_harddrv_c::abort_command(unsigned channel, u8 command) {
  ata_drive_t& d = selected(channel);
  LOG_DEBUG("aborting on command 0x%02x {%s}", command, kind_text(channel));
  d.current_command = 0;
  d.status.busy = 0;
  d.status.drive_ready = 1;
  d.status.err = 1;
  d.error_register = 0x04;
  d.status.drq = 0;
  d.status.corrected_data = 0;
  d.buffer_index = 0;
  raise_drive_interrupt(channel);
}

void kv_harddrv_c::set_transfer_count(ata_drive_t& d, bool lba48) {
  d.addr48 = lba48;
  if (!lba48) {
    d.num_sectors = d.sector_count ? d.sector_count : 256;
  } else {
    d.num_sectors = u32(d.hob_nsector) << 8 | d.sector_count;
    if (d.num_sectors == 0) d.num_sectors = 65536;
  }
}

u32 kv_harddrv_c::multiple_block_bytes(const ata_drive_t& d) {
  u32 sectors = d.num_sectors < d.multiple_sectors ? d.num_sectors : d.multiple_sectors;
  if (sectors > 16) sectors = 16;
  return sectors * 512;
}

// The transfer count and the first block's size of a PIO read or write; a MULTIPLE
// command without a block size aborts.
bool kv_harddrv_c::size_pio_block(unsigned channel, u8 command) {
  ata_drive_t& d = selected(channel);
  set_transfer_count(d, is_48bit(command));
  if (!is_multiple(command)) {
    d.buffer_size = 512;
    return true;
  }
  if (!d.multiple_sectors) {
    abort_command(channel, command);
    return false;
  }
  d.buffer_size = multiple_block_bytes(d);
  return true;
}

// The end of a command without data: ready, no request, and the interrupt.
void kv_harddrv_c::complete_command(unsigned channel) {
  ata_drive_t& d = selected(channel);
  d.status.busy = 0;
  d.status.drive_ready = 1;
  d.status.write_fault = 0;
  d.status.drq = 0;
  raise_drive_interrupt(channel);
}

// The status of a command that has done its part without error: not busy, ready, seek
// complete, error register 0. With `drq` data waits to move, from the buffer's first
// byte.
void kv_harddrv_c::finish_command(unsigned channel, bool drq) {
  ata_drive_t& d = selected(channel);
  d.error_register = 0;
  d.status.busy = 0;
  d.status.drive_ready = 1;
  d.status.seek_complete = 1;
  d.status.drq = drq;
  d.status.corrected_data = 0;
  d.buffer_index = 0;
}

// Ready and seek complete, with the interrupt: the end of the commands that only set
// something (transfer mode, features, the native maximum address).
void kv_harddrv_c::signal_ready(unsigned channel) {
  ata_drive_t& d = selected(channel);
  d.status.drive_ready = 1;
  d.status.seek_complete = 1;
  raise_drive_interrupt(channel);
}

// The commands only a hard disk carries out: another device (a CD-ROM drive, or none)
// aborts them. `what` names the command in the info line that says so; null for the
// commands whose refusal is silent or worded otherwise.
bool kv_harddrv_c::refused_unless_disk(unsigned channel, u8 command, const char* what) {
  if (selected(channel).kind == ATA_DEVICE_DISK) return false;
  if (what) LOG_INFO("ata%d-%d: %s issued to non-disk", channel, channels[channel].drive_select & 1, what);
  abort_command(channel, command);
  return true;
}

// The status of a drive that has its IDENTIFY words ready in the buffer.
void kv_harddrv_c::start_identify_transfer(unsigned channel, u8 command) {
  ata_drive_t& d = selected(channel);
  d.current_command = command;
  d.status.write_fault = 0;
  finish_command(channel, true);
}

bool kv_harddrv_c::calc_log_addr(unsigned channel, s64* sector) {
  ata_drive_t& d = selected(channel);
  s64 lba;
  if (d.lba_mode) {
    if (d.addr48)
      lba = s64(d.hob_hcyl) << 40 | s64(d.hob_lcyl) << 32 | s64(d.hob_sector) << 24 |
            s64(d.cylinder_no) << 8 | d.sector_no;
    else
      lba = s64(d.head_no) << 24 | s64(d.cylinder_no) << 8 | d.sector_no;
  } else {
    u32 heads = d.image ? d.image->heads : 0, spt = d.image ? d.image->spt : 0;
    lba = (s64(d.cylinder_no) * heads + d.head_no) * spt + d.sector_no - 1;
  }
  s64 total = d.image ? s64(d.image->hd_size / 512) : 0;
  *sector = lba;
  if (lba < 0 || lba >= total) {
    LOG_ERROR("calc_log_addr: out of bounds (%lld/%lld)", (long long)lba, (long long)total);
    return false;
  }
  return true;
}

void kv_harddrv_c::advance_address(unsigned channel, s64 sector) {
  ata_drive_t& d = selected(channel);
  d.sector_count--;
  d.num_sectors--;
  if (d.lba_mode) {
    s64 next = sector + 1;
    if (d.addr48) {
      d.hob_hcyl = u8(next >> 40);
      d.hob_lcyl = u8(next >> 32);
      d.hob_sector = u8(next >> 24);
    } else {
      d.head_no = u8((next >> 24) & 0x0F);
    }
    d.cylinder_no = u16(next >> 8);
    d.sector_no = u8(next);
    return;
  }
  d.sector_no++;
  if (d.image && d.sector_no > d.image->spt) {
    d.sector_no = 1;
    d.head_no++;
    if (d.head_no >= d.image->heads) {
      d.head_no = 0;
      d.cylinder_no++;
      if (d.cylinder_no >= d.image->cylinders) d.cylinder_no = u16(d.image->cylinders - 1);
    }
  }
}

// Moves whole sectors between the buffer and the image from the drive's current address
// on, stepping the address after each; a bad address or a failed host transfer aborts the
// command.
bool kv_harddrv_c::transfer_sectors(unsigned channel, u8* buffer, u32 length, bool write) {
  ata_drive_t& d = selected(channel);
  const char* name = write ? "ide_write_sector" : "ide_read_sector";
  for (u32 done = 0; done + 512 <= length; done += 512) {
    s64 lba = 0;
    if (!calc_log_addr(channel, &lba)) {
      LOG_ERROR("%s() reached invalid sector %lu, aborting", name, (unsigned long)lba);
      abort_command(channel, d.current_command);
      return false;
    }
    if (d.image->lseek(lba * 512, KV_SEEK_SET) < 0) {
      if (write)
        LOG_ERROR("could not lseek() hard drive image file at byte %lu", (unsigned long)(lba * 512));
      else
        LOG_ERROR("could not lseek() hard drive image file");
      abort_command(channel, d.current_command);
      return false;
    }
    set_status_item(d.status_item, write);
    s64 moved = write ? d.image->write(buffer + done, 512) : d.image->read(buffer + done, 512);
    if (moved < 512) {
      LOG_ERROR("could not %s() hard drive image file at byte %lu", write ? "write" : "read",
                (unsigned long)(lba * 512));
      abort_command(channel, d.current_command);
      return false;
    }
    advance_address(channel, lba);
  }
  return true;
}

bool kv_harddrv_c::ide_read_sector(unsigned channel, u8* buffer, u32 length) {
  return transfer_sectors(channel, buffer, length, false);
}

bool kv_harddrv_c::ide_write_sector(unsigned channel, const u8* buffer, u32 length) {
  // The write direction only reads the buffer.
  return transfer_sectors(channel, const_cast<u8*>(buffer), length, true);
}

bool kv_harddrv_c::busmaster_available() {
  return pci_present && device_registry.active_pci_ide->busmaster_ready();
}

void kv_harddrv_c::load_device_signature(unsigned channel, unsigned unit) {
  ata_drive_t& d = channels[channel].units[unit & 1];
  d.head_no = 0;
  d.sector_count = 1;
  d.sector_no = 1;
  if (d.kind == ATA_DEVICE_DISK) {
    d.cylinder_no = 0;
    channels[channel].drive_select = 0;
  } else if (d.kind == ATA_DEVICE_CDROM) {
    d.cylinder_no = 0xEB14;
  } else {
    d.cylinder_no = 0xFFFF;
  }
}

// ---------------------------------------------------------------------------------
// The command register

void kv_harddrv_c::write_command(unsigned channel, u32 port, u8 c) {
  ata_channel_t& ch = channels[channel];
  if ((ch.drive_select & 1) && !drive_exists(channel, 1)) return;
  if (ch.irq) device_registry.active_pic->lower_irq(ch.irq);
  ata_drive_t& d = selected(channel);
  if (d.status.busy) {
    LOG_ERROR("ata%d: command 0x%02x sent, controller BSY bit set", channel, c);
    return;
  }
  d.status.err = 0;
  const bool disk = d.kind == ATA_DEVICE_DISK;
  const bool cdrom = d.kind == ATA_DEVICE_CDROM;
  const unsigned unit = ch.drive_select & 1;

  if (c >= 0x10 && c <= 0x1F) {
    if (refused_unless_disk(channel, 0x10, "calibrate drive")) return;
    d.error_register = 0;
    d.cylinder_no = 0;
    d.status.busy = 0;
    d.status.drive_ready = 1;
    d.status.seek_complete = 1;
    d.status.drq = 0;
    raise_drive_interrupt(channel);
    return;
  }

  if (is_read_command(c)) {
    if (refused_unless_disk(channel, c, "read sectors")) return;
    if (!d.lba_mode && !d.head_no && !d.sector_no && !d.cylinder_no) {
      LOG_INFO("ata%d-%d: : read from 0/0/0, aborting command", channel, unit);
      abort_command(channel, c);
      return;
    }
    if (!size_pio_block(channel, c)) return;
    d.current_command = c;
    if (!ide_read_sector(channel, d.buffer, d.buffer_size)) return;
    finish_command(channel, true);
    raise_drive_interrupt(channel);
    return;
  }

  if (is_write_command(c)) {
    if (refused_unless_disk(channel, c, "write sectors")) return;
    if (!size_pio_block(channel, c)) return;
    d.current_command = c;
    // The drive is ready here already (a command is only taken when not busy, and only
    // a reset clears ready, together with busy).
    finish_command(channel, true);
    return;
  }

  switch (c) {
    case 0x08:
      if (!cdrom) {
        LOG_DEBUG("ATAPI Device Reset on non-cd device");
        abort_command(channel, c);
        return;
      }
      load_device_signature(channel, unit);
      d.error_register &= 0x7F;
      d.status.write_fault = d.status.drq = d.status.corrected_data = d.status.busy = 0;
      return;

    case 0xC8:
    case 0x25:
    case 0xCA:
    case 0x35:
      if (disk && busmaster_available()) {
        set_transfer_count(d, is_48bit(c));
        d.status.drive_ready = 1;
        d.status.seek_complete = 1;
        d.status.drq = 1;
        d.current_command = c;
        return;
      }
      if (c == 0xC8 || c == 0x25)
        LOG_ERROR("write cmd 0x%02x (READ DMA) not supported", c);
      else
        LOG_ERROR("write cmd 0x%02x (WRITE DMA) not supported", c);
      abort_command(channel, c);
      return;

    case 0x40:
    case 0x41:
    case 0x42:
      if (refused_unless_disk(channel, c, "read verify")) return;
      set_transfer_count(d, c == 0x42);
      LOG_INFO("ata%d-%d: verify command : 0x%02x !", channel, unit, c);
      complete_command(channel);
      return;

    case 0x70: {
      if (!disk) LOG_INFO("write cmd 0x70 (SEEK) not supported for non-disk");
      if (refused_unless_disk(channel, c, nullptr)) return;
      LOG_DEBUG("write cmd 0x70 (SEEK) executing");
      s64 lba = 0;
      if (!calc_log_addr(channel, &lba)) {
        LOG_ERROR("initial seek to sector %lu out of bounds, aborting", (unsigned long)lba);
        abort_command(channel, c);
        return;
      }
      finish_command(channel, false);
      LOG_DEBUG("ata%d-%d: SEEK completed (IRQ %sabled)", channel, unit,
                d.control_disable_irq ? "dis" : "en");
      raise_drive_interrupt(channel);
      return;
    }

    case 0x90:
      load_device_signature(channel, unit);
      d.error_register = 1;
      d.status.drq = 0;
      raise_drive_interrupt(channel);
      return;

    case 0x91:
      if (refused_unless_disk(channel, c, "initialize drive parameters")) return;
      LOG_DEBUG("ata%d-%d: init drive params: sec=%u, drive sel=%u, head=%u", channel, unit,
                d.sector_count, unit, d.head_no);
      if (d.sector_count != d.image->spt) {
        LOG_ERROR("ata%d-%d: init drive params: logical sector count %d not supported", channel,
                  unit, d.sector_count);
        abort_command(channel, c);
        return;
      }
      if (d.head_no == 0) {
        LOG_ERROR("ata%d-%d: init drive params: max. logical head number 0 not supported",
                  channel, unit);
      } else if (d.head_no != d.image->heads - 1) {
        LOG_ERROR("ata%d-%d: init drive params: max. logical head number %d not supported",
                  channel, unit, d.head_no);
        abort_command(channel, c);
        return;
      }
      complete_command(channel);
      return;

    case 0xA0:  // PACKET and IDENTIFY PACKET DEVICE exist only on the CD-ROM drive
    case 0xA1:
      if (!cdrom)
        abort_command(channel, c);
      else if (c == 0xA0)
        ata_packet(channel, c);
      else
        ata_identify_packet_device(channel, c);
      return;

    case 0xA2:
      if (cdrom) LOG_ERROR("ATAPI SERVICE not implemented");
      abort_command(channel, c);
      return;

    case 0xC6: {
      if (!disk) LOG_INFO("set multiple mode issued to non-disk");
      if (refused_unless_disk(channel, c, nullptr)) return;
      u8 n = d.sector_count;
      if (n >= 1 && n <= 16 && (n & (n - 1)) == 0) {
        LOG_DEBUG("set multiple mode: sectors=%d", n);
        d.multiple_sectors = n;
        complete_command(channel);
      } else {
        abort_command(channel, c);
      }
      return;
    }

    case 0xE7:  // FLUSH CACHE
    case 0xEA:  // FLUSH CACHE EXT
      // Success tells the guest that every sector it wrote is kept: the image must
      // have made them durable first. A host that failed is the command's error.
      if (disk && !d.image->flush()) {
        LOG_ERROR("ata%d-%d: could not flush hard drive image file: %s", channel, unit,
                  host_last_error_text());
        abort_command(channel, c);
        return;
      }
      complete_command(channel);
      return;

    case 0xE0:
    case 0xE1:
    case 0xE5:
      if (c == 0xE5) d.sector_count = 0xFF;
      complete_command(channel);
      return;

    case 0xEC:
      LOG_DEBUG("Drive ID Command issued : 0xec ");
      if (d.kind == ATA_DEVICE_NONE) {
        LOG_INFO("disk ata%d-%d not present, aborting", channel, unit);
        abort_command(channel, c);
        return;
      }
      if (cdrom) {
        load_device_signature(channel, unit);
        abort_command(channel, c);
        return;
      }
      start_identify_transfer(channel, 0xEC);
      if (!d.identify_valid) build_disk_identify(channel, unit);
      copy_identify_to_buffer(d);
      raise_drive_interrupt(channel);
      return;

    case 0xEF: {
      u8 sub = d.features;
      switch (sub) {
        case 0x02:
        case 0x55:
        case 0x66:
        case 0x82:
        case 0xAA:
        case 0xCC:
          LOG_INFO("ata%d-%d: SET FEATURES subcommand 0x%02x not supported, but returning success",
                   channel, unit, sub);
          signal_ready(channel);
          return;
        case 0x03: {
          u8 type = d.sector_count >> 3, n = d.sector_count & 7;
          d.identify_valid = false;
          if (type == 0 || type == 1) {
            LOG_INFO("ata%d-%d: set transfer mode to PIO", channel, unit);
            d.mdma_mode = 0;
            d.udma_mode = 0;
          } else if (type == 4) {
            LOG_INFO("ata%d-%d: set transfer mode to MDMA%d", channel, unit, n);
            d.mdma_mode = u8(1 << n);
            d.udma_mode = 0;
          } else if (type == 8) {
            d.mdma_mode = 0;
            d.udma_mode = u8(1 << n);
          } else {
            LOG_ERROR("ata%d-%d: unknown transfer mode type 0x%02x", channel, unit, type);
            abort_command(channel, c);
            return;
          }
          signal_ready(channel);
          return;
        }
        default:
          LOG_ERROR("ata%d-%d: SET FEATURES with unknown subcommand: 0x%02x", channel, unit, sub);
          abort_command(channel, c);
          return;
      }
    }

    case 0xF8:
    case 0x27: {
      if (refused_unless_disk(channel, c, nullptr)) return;
      set_transfer_count(d, c == 0x27);
      u64 max = d.image->hd_size / 512 - 1;
      if (!d.lba_mode) {
        abort_command(channel, c);
        return;
      }
      if (c == 0x27) {
        d.hob_hcyl = u8(max >> 40);
        d.hob_lcyl = u8(max >> 32);
        d.hob_sector = u8(max >> 24);
      } else {
        d.head_no = u8((max >> 24) & 0x0F);
      }
      d.cylinder_no = u16(max >> 8);
      d.sector_no = u8(max);
      signal_ready(channel);
      return;
    }
  }

  for (const auto& u : kUnsupported) {
    if (u.code == c) {
      LOG_ERROR("write cmd 0x%02X (%s) not supported", c, u.name);
      abort_command(channel, c);
      return;
    }
  }
  LOG_ERROR("IO write to 0x%04x: unknown command 0x%02x", port, c);
  abort_command(channel, c);
}

// ---------------------------------------------------------------------------------
// The data port

namespace {

// `len` bytes of the buffer at `index`, lowest first; bytes at or past `limit` (never
// more than the buffer holds) read as zero.
u32 gather(const u8* buffer, u32 index, unsigned len, u32 limit) {
  if (limit > KV_ATA_BUFFER_BYTES) limit = KV_ATA_BUFFER_BYTES;
  u32 value = 0;
  for (unsigned i = 0; i < len; i++)
    if (index + i < limit) value |= u32(buffer[index + i]) << (8 * i);
  return value;
}

void scatter(u8* buffer, u32 index, u32 value, unsigned len, u32 limit) {
  if (limit > KV_ATA_BUFFER_BYTES) limit = KV_ATA_BUFFER_BYTES;
  for (unsigned i = 0; i < len; i++)
    if (index + i < limit) buffer[index + i] = u8(value >> (8 * i));
}

}  // namespace

u32 kv_harddrv_c::read_data(unsigned channel, u32 port, unsigned len) {
  ata_drive_t& d = selected(channel);
  if (!d.status.drq) {
    LOG_ERROR("IO read(0x%04x) with drq == 0: last command was %02xh", port, d.current_command);
    return 0;
  }
  LOG_DEBUG("IO read(0x%04x): current command is %02xh", port, d.current_command);
  u32 value = 0;
  u8 c = d.current_command;
  if (is_read_command(c)) {
    if (d.buffer_index >= d.buffer_size) {
      LOG_ERROR("IO read(0x%04x): buffer_index >= %d", port, d.buffer_size);
      value = 0;
    } else {
      value = gather(d.buffer, d.buffer_index, len, d.buffer_size);
    }
    d.buffer_index += len;
    // Mixed 16- and 32-bit reads may step past the end: the block ends there too.
    if (d.buffer_index >= d.buffer_size) {
      d.status.busy = 0;
      d.status.drive_ready = 1;
      d.status.write_fault = 0;
      d.status.seek_complete = 1;
      d.status.corrected_data = 0;
      d.status.err = 0;
      if (is_multiple(c)) d.buffer_size = multiple_block_bytes(d);
      if (d.num_sectors > 0) {
        d.status.drq = 1;
        if (ide_read_sector(channel, d.buffer, d.buffer_size)) {
          d.buffer_index = 0;
          raise_drive_interrupt(channel);
        }
      } else {
        d.status.drq = 0;
      }
    }
  } else if (c == 0xEC || c == 0xA1) {
    d.status.busy = 0;
    d.status.drive_ready = 1;
    d.status.write_fault = 0;
    d.status.seek_complete = 1;
    d.status.corrected_data = 0;
    d.status.err = 0;
    value = gather(d.buffer, d.buffer_index, len, 512);
    d.buffer_index += len;
    if (d.buffer_index >= 512) {
      d.status.drq = 0;
      LOG_DEBUG("Read all drive ID Bytes ...");
    }
  } else if (c == 0xA0) {
    value = read_packet_data(channel, port, len);
  } else {
    LOG_ERROR("read from 0x%04x: current command is 0x%02x", port, c);
    LOG_ERROR("hard drive: shouldnt get here!");
    return 0;
  }
  if (len == 4)
    LOG_DEBUG("32-bit read from %04x = %08x {%s}", port, value, kind_text(channel));
  else
    LOG_DEBUG("16-bit read from %04x = %04x {%s}", port, value, kind_text(channel));
  return value;
}

void kv_harddrv_c::write_data(unsigned channel, u32 port, u32 value, unsigned len) {
  ata_drive_t& d = selected(channel);
  u8 c = d.current_command;
  if (is_write_command(c)) {
    if (d.buffer_index >= d.buffer_size) {
      // Bytes past the block have nowhere to go.
      LOG_ERROR("IO write(0x%04x): buffer_index >= %d", port, d.buffer_size);
    } else {
      scatter(d.buffer, d.buffer_index, value, len, d.buffer_size);
    }
    d.buffer_index += len;
    if (d.buffer_index >= d.buffer_size) {
      if (!ide_write_sector(channel, d.buffer, d.buffer_size)) return;
      if (is_multiple(c)) d.buffer_size = multiple_block_bytes(d);
      d.buffer_index = 0;
      d.status.busy = 0;
      d.status.drive_ready = 1;
      d.status.err = 0;
      d.status.corrected_data = 0;
      d.status.drq = d.num_sectors > 0 ? 1 : 0;
      raise_drive_interrupt(channel);
    }
  } else if (c == 0xA0) {
    receive_packet_bytes(channel, port, value, len);
  } else {
    LOG_ERROR("IO write(0x%04x): current command is %02xh", port, c);
  }
}

// ---------------------------------------------------------------------------------
// Bus-master callbacks

bool kv_harddrv_c::bmdma_read_sector(u8 channel, u8* buffer, u32* sector_size) {
  if (channel >= KV_ATA_CHANNELS) return false;
  ata_drive_t& d = selected(channel);
  u8 c = d.current_command;
  if (c == 0x25 || c == 0xC8) {
    // The command's sectors are all moved: a longer PRD table gets no more of the disk.
    if (d.num_sectors == 0) {
      *sector_size = 0;
      return true;
    }
    *sector_size = 512;
    return ide_read_sector(channel, buffer, 512);
  }
  if (c == 0xA0) return packet_dma_read(channel, buffer, sector_size);
  LOG_ERROR("DMA read not active");
  abort_command(channel, c);
  return false;
}

bool kv_harddrv_c::bmdma_write_sector(u8 channel, u8* buffer) {
  if (channel >= KV_ATA_CHANNELS) return false;
  ata_drive_t& d = selected(channel);
  u8 c = d.current_command;
  if (c == 0x35 || c == 0xCA) {
    // Data past the command's count is dropped instead of landing on later sectors.
    if (d.num_sectors == 0) return true;
    return ide_write_sector(channel, buffer, 512);
  }
  LOG_ERROR("DMA write not active");
  abort_command(channel, c);
  return false;
}

void kv_harddrv_c::bmdma_complete(u8 channel) {
  if (channel >= KV_ATA_CHANNELS) return;
  ata_drive_t& d = selected(channel);
  d.status.busy = 0;
  d.status.drive_ready = 1;
  d.status.drq = 0;
  d.status.err = 0;
  if (d.kind == ATA_DEVICE_CDROM) {
    d.sector_count = u8((d.sector_count | 3) & ~4);
  } else {
    d.status.write_fault = 0;
    d.status.seek_complete = 1;
    d.status.corrected_data = 0;
  }
  raise_drive_interrupt(channel);
}
