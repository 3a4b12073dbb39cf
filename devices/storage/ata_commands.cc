// The ATA command engine: the command register, sector addressing (CHS, LBA28,
// LBA48), PIO transfers through the data port and the callbacks of the bus master.
#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/storage/harddrv.h"
#include "framework/param.h"
#include "gui/host_gui.h"
#include "images/hdimage.h"

namespace {

// The opcodes of the ATA command set.
enum : u8 {
  KV_ATA_DEVICE_RESET = 0x08,
  // 0x10-0x1F: the low nibble is an old step rate, the sixteen codes are one command.
  KV_ATA_RECALIBRATE = 0x10,
  KV_ATA_READ_SECTORS = 0x20,
  KV_ATA_READ_SECTORS_NO_RETRY = 0x21,
  KV_ATA_READ_LONG = 0x22,
  KV_ATA_READ_LONG_NO_RETRY = 0x23,
  KV_ATA_READ_SECTORS_EXT = 0x24,
  KV_ATA_READ_DMA_EXT = 0x25,
  KV_ATA_READ_DMA_QUEUED_EXT = 0x26,
  KV_ATA_READ_NATIVE_MAX_ADDRESS_EXT = 0x27,
  KV_ATA_READ_MULTIPLE_EXT = 0x29,
  KV_ATA_READ_STREAM_DMA = 0x2A,
  KV_ATA_READ_STREAM_PIO = 0x2B,
  KV_ATA_READ_LOG_EXT = 0x2F,
  KV_ATA_WRITE_SECTORS = 0x30,
  KV_ATA_WRITE_SECTORS_NO_RETRY = 0x31,
  KV_ATA_WRITE_LONG = 0x32,
  KV_ATA_WRITE_LONG_NO_RETRY = 0x33,
  KV_ATA_WRITE_SECTORS_EXT = 0x34,
  KV_ATA_WRITE_DMA_EXT = 0x35,
  KV_ATA_WRITE_DMA_QUEUED_EXT = 0x36,
  KV_ATA_SET_MAX_ADDRESS_EXT = 0x37,
  KV_ATA_CFA_WRITE_SECTORS_WITHOUT_ERASE = 0x38,
  KV_ATA_WRITE_MULTIPLE_EXT = 0x39,
  KV_ATA_WRITE_STREAM_DMA = 0x3A,
  KV_ATA_WRITE_STREAM_PIO = 0x3B,
  KV_ATA_WRITE_LOG_EXT = 0x3F,
  KV_ATA_READ_VERIFY_SECTORS = 0x40,
  KV_ATA_READ_VERIFY_SECTORS_NO_RETRY = 0x41,
  KV_ATA_READ_VERIFY_SECTORS_EXT = 0x42,
  KV_ATA_FORMAT_TRACK = 0x50,
  KV_ATA_CONFIGURE_STREAM = 0x51,
  KV_ATA_SEEK = 0x70,
  KV_ATA_CFA_TRANSLATE_SECTOR = 0x87,
  KV_ATA_EXECUTE_DEVICE_DIAGNOSTIC = 0x90,
  KV_ATA_INITIALIZE_DEVICE_PARAMETERS = 0x91,
  KV_ATA_DOWNLOAD_MICROCODE = 0x92,
  // 0x94-0x99: the power commands' first codes, kept by later drives beside 0xE0-0xE6.
  KV_ATA_STANDBY_IMMEDIATE_OLD = 0x94,
  KV_ATA_IDLE_IMMEDIATE_OLD = 0x95,
  KV_ATA_STANDBY_OLD = 0x96,
  KV_ATA_IDLE_OLD = 0x97,
  KV_ATA_CHECK_POWER_MODE_OLD = 0x98,
  KV_ATA_SLEEP_OLD = 0x99,
  KV_ATA_PACKET = 0xA0,
  KV_ATA_IDENTIFY_PACKET_DEVICE = 0xA1,
  KV_ATA_SERVICE = 0xA2,
  KV_ATA_SMART = 0xB0,
  KV_ATA_DEVICE_CONFIGURATION = 0xB1,
  KV_ATA_CFA_ERASE_SECTORS = 0xC0,
  KV_ATA_READ_MULTIPLE = 0xC4,
  KV_ATA_WRITE_MULTIPLE = 0xC5,
  KV_ATA_SET_MULTIPLE_MODE = 0xC6,
  KV_ATA_READ_DMA_QUEUED = 0xC7,
  KV_ATA_READ_DMA = 0xC8,
  KV_ATA_READ_DMA_NO_RETRY = 0xC9,
  KV_ATA_WRITE_DMA = 0xCA,
  KV_ATA_WRITE_DMA_QUEUED = 0xCC,
  KV_ATA_CFA_WRITE_MULTIPLE_WITHOUT_ERASE = 0xCD,
  KV_ATA_CHECK_MEDIA_CARD_TYPE = 0xD1,
  KV_ATA_GET_MEDIA_STATUS = 0xDA,
  KV_ATA_MEDIA_LOCK = 0xDE,
  KV_ATA_MEDIA_UNLOCK = 0xDF,
  KV_ATA_STANDBY_IMMEDIATE = 0xE0,
  KV_ATA_IDLE_IMMEDIATE = 0xE1,
  KV_ATA_STANDBY = 0xE2,
  KV_ATA_IDLE = 0xE3,
  KV_ATA_READ_BUFFER = 0xE4,
  KV_ATA_CHECK_POWER_MODE = 0xE5,
  KV_ATA_SLEEP = 0xE6,
  KV_ATA_FLUSH_CACHE = 0xE7,
  KV_ATA_WRITE_BUFFER = 0xE8,
  KV_ATA_FLUSH_CACHE_EXT = 0xEA,
  KV_ATA_IDENTIFY_DEVICE = 0xEC,
  KV_ATA_MEDIA_EJECT = 0xED,
  KV_ATA_SET_FEATURES = 0xEF,
  KV_ATA_SECURITY_SET_PASSWORD = 0xF1,
  KV_ATA_SECURITY_UNLOCK = 0xF2,
  KV_ATA_SECURITY_ERASE_PREPARE = 0xF3,
  KV_ATA_SECURITY_ERASE_UNIT = 0xF4,
  KV_ATA_SECURITY_FREEZE_LOCK = 0xF5,
  KV_ATA_SECURITY_DISABLE_PASSWORD = 0xF6,
  KV_ATA_READ_NATIVE_MAX_ADDRESS = 0xF8,
  KV_ATA_SET_MAX_ADDRESS = 0xF9,
};

// What the dispatcher settles before a command's handler runs, and how its data moves.
enum : u16 {
  // Only a hard disk carries the command out: another device (a CD-ROM drive, or none)
  // aborts it, with the row's message as the info line "... issued to non-disk"
  // (none when the row has no message).
  ATA_DISK_ONLY = 1 << 0,
  // The refusal's info line is the row's message as it stands.
  ATA_PLAIN_NOTE = 1 << 1,
  // Only the ATAPI device carries the command out: a disk aborts it, noting the row's
  // message (if any) in the debug log.
  ATA_PACKET_ONLY = 1 << 2,
  // The bus master moves the sectors: without a disk and a ready bus master the command
  // aborts with the error "write cmd 0x.. (<message>) not supported".
  ATA_DMA = 1 << 3,
  // The sectors move through the data port.
  ATA_PIO = 1 << 4,
  // The data goes to the disk (with ATA_PIO or ATA_DMA).
  ATA_WRITE = 1 << 5,
  // PIO in blocks of the MULTIPLE size, one interrupt each.
  ATA_MULTIPLE = 1 << 6,
  // Address and count are 48 bits: the task file holds both halves.
  ATA_LBA48 = 1 << 7,
  // A command this controller knows and refuses, with the row's message as its name.
  ATA_UNSUPPORTED = 1 << 8,
};

struct ata_command_t {
  void (kv_harddrv_c::*run)(unsigned channel, u8 command);
  u16 flags;
  // The words of the message the dispatcher logs about the command (see the flags).
  const char* message;
};

struct ata_command_row_t {
  u8 opcode;
  ata_command_t command;
};

using hd = kv_harddrv_c;

constexpr ata_command_row_t kAtaCommands[] = {
    {KV_ATA_DEVICE_RESET, {&hd::ata_device_reset, ATA_PACKET_ONLY, "ATAPI Device Reset on non-cd device"}},
    {KV_ATA_RECALIBRATE, {&hd::ata_recalibrate, ATA_DISK_ONLY, "calibrate drive"}},
    {KV_ATA_READ_SECTORS, {&hd::ata_read_sectors, ATA_DISK_ONLY | ATA_PIO, "read sectors"}},
    {KV_ATA_READ_SECTORS_NO_RETRY, {&hd::ata_read_sectors, ATA_DISK_ONLY | ATA_PIO, "read sectors"}},
    {KV_ATA_READ_LONG, {nullptr, ATA_UNSUPPORTED, "READ LONG"}},
    {KV_ATA_READ_LONG_NO_RETRY, {nullptr, ATA_UNSUPPORTED, "READ LONG NO RETRY"}},
    {KV_ATA_READ_SECTORS_EXT, {&hd::ata_read_sectors, ATA_DISK_ONLY | ATA_PIO | ATA_LBA48, "read sectors"}},
    {KV_ATA_READ_DMA_EXT, {&hd::ata_start_dma, ATA_DMA | ATA_LBA48, "READ DMA"}},
    {KV_ATA_READ_DMA_QUEUED_EXT, {nullptr, ATA_UNSUPPORTED, "READ DMA QUEUED EXT"}},
    {KV_ATA_READ_NATIVE_MAX_ADDRESS_EXT,
     {&hd::ata_read_native_max_address, ATA_DISK_ONLY | ATA_LBA48, nullptr}},
    {KV_ATA_READ_MULTIPLE_EXT,
     {&hd::ata_read_sectors, ATA_DISK_ONLY | ATA_PIO | ATA_MULTIPLE | ATA_LBA48, "read sectors"}},
    {KV_ATA_READ_STREAM_DMA, {nullptr, ATA_UNSUPPORTED, "READ STREAM DMA"}},
    {KV_ATA_READ_STREAM_PIO, {nullptr, ATA_UNSUPPORTED, "READ STREAM PIO"}},
    {KV_ATA_READ_LOG_EXT, {nullptr, ATA_UNSUPPORTED, "READ LOG EXT"}},
    {KV_ATA_WRITE_SECTORS, {&hd::ata_write_sectors, ATA_DISK_ONLY | ATA_PIO | ATA_WRITE, "write sectors"}},
    {KV_ATA_WRITE_SECTORS_NO_RETRY, {nullptr, ATA_UNSUPPORTED, "WRITE SECTORS NO RETRY"}},
    {KV_ATA_WRITE_LONG, {nullptr, ATA_UNSUPPORTED, "WRITE LONG"}},
    {KV_ATA_WRITE_LONG_NO_RETRY, {nullptr, ATA_UNSUPPORTED, "WRITE LONG NO RETRY"}},
    {KV_ATA_WRITE_SECTORS_EXT,
     {&hd::ata_write_sectors, ATA_DISK_ONLY | ATA_PIO | ATA_WRITE | ATA_LBA48, "write sectors"}},
    {KV_ATA_WRITE_DMA_EXT, {&hd::ata_start_dma, ATA_DMA | ATA_WRITE | ATA_LBA48, "WRITE DMA"}},
    {KV_ATA_WRITE_DMA_QUEUED_EXT, {nullptr, ATA_UNSUPPORTED, "WRITE DMA QUEUED EXT"}},
    {KV_ATA_SET_MAX_ADDRESS_EXT, {nullptr, ATA_UNSUPPORTED, "SET MAX ADDRESS EXT"}},
    {KV_ATA_CFA_WRITE_SECTORS_WITHOUT_ERASE, {nullptr, ATA_UNSUPPORTED, "CFA WRITE SECTORS W/OUT ERASE"}},
    {KV_ATA_WRITE_MULTIPLE_EXT,
     {&hd::ata_write_sectors, ATA_DISK_ONLY | ATA_PIO | ATA_WRITE | ATA_MULTIPLE | ATA_LBA48,
      "write sectors"}},
    {KV_ATA_WRITE_STREAM_DMA, {nullptr, ATA_UNSUPPORTED, "WRITE STREAM DMA"}},
    {KV_ATA_WRITE_STREAM_PIO, {nullptr, ATA_UNSUPPORTED, "WRITE STREAM PIO"}},
    {KV_ATA_WRITE_LOG_EXT, {nullptr, ATA_UNSUPPORTED, "WRITE LOG EXT"}},
    {KV_ATA_READ_VERIFY_SECTORS, {&hd::ata_read_verify_sectors, ATA_DISK_ONLY, "read verify"}},
    {KV_ATA_READ_VERIFY_SECTORS_NO_RETRY, {&hd::ata_read_verify_sectors, ATA_DISK_ONLY, "read verify"}},
    {KV_ATA_READ_VERIFY_SECTORS_EXT,
     {&hd::ata_read_verify_sectors, ATA_DISK_ONLY | ATA_LBA48, "read verify"}},
    {KV_ATA_FORMAT_TRACK, {nullptr, ATA_UNSUPPORTED, "FORMAT TRACK"}},
    {KV_ATA_CONFIGURE_STREAM, {nullptr, ATA_UNSUPPORTED, "CONFIGURE STREAM"}},
    {KV_ATA_SEEK,
     {&hd::ata_seek, ATA_DISK_ONLY | ATA_PLAIN_NOTE, "write cmd 0x70 (SEEK) not supported for non-disk"}},
    {KV_ATA_CFA_TRANSLATE_SECTOR, {nullptr, ATA_UNSUPPORTED, "CFA TRANSLATE SECTOR"}},
    {KV_ATA_EXECUTE_DEVICE_DIAGNOSTIC, {&hd::ata_execute_device_diagnostic, 0, nullptr}},
    {KV_ATA_INITIALIZE_DEVICE_PARAMETERS,
     {&hd::ata_initialize_device_parameters, ATA_DISK_ONLY, "initialize drive parameters"}},
    {KV_ATA_DOWNLOAD_MICROCODE, {nullptr, ATA_UNSUPPORTED, "DOWNLOAD MICROCODE"}},
    {KV_ATA_STANDBY_IMMEDIATE_OLD, {nullptr, ATA_UNSUPPORTED, "STANDBY IMMEDIATE"}},
    {KV_ATA_IDLE_IMMEDIATE_OLD, {nullptr, ATA_UNSUPPORTED, "IDLE IMMEDIATE"}},
    {KV_ATA_STANDBY_OLD, {nullptr, ATA_UNSUPPORTED, "STANDBY"}},
    {KV_ATA_IDLE_OLD, {nullptr, ATA_UNSUPPORTED, "IDLE"}},
    {KV_ATA_CHECK_POWER_MODE_OLD, {nullptr, ATA_UNSUPPORTED, "CHECK POWER MODE"}},
    {KV_ATA_SLEEP_OLD, {nullptr, ATA_UNSUPPORTED, "SLEEP"}},
    {KV_ATA_PACKET, {&hd::ata_packet, ATA_PACKET_ONLY, nullptr}},
    {KV_ATA_IDENTIFY_PACKET_DEVICE, {&hd::ata_identify_packet_device, ATA_PACKET_ONLY, nullptr}},
    {KV_ATA_SERVICE, {&hd::ata_service, 0, nullptr}},
    {KV_ATA_SMART, {nullptr, ATA_UNSUPPORTED, "SMART commands"}},
    {KV_ATA_DEVICE_CONFIGURATION, {nullptr, ATA_UNSUPPORTED, "DEVICE CONFIGURATION commands"}},
    {KV_ATA_CFA_ERASE_SECTORS, {nullptr, ATA_UNSUPPORTED, "CFA ERASE SECTORS"}},
    {KV_ATA_READ_MULTIPLE, {&hd::ata_read_sectors, ATA_DISK_ONLY | ATA_PIO | ATA_MULTIPLE, "read sectors"}},
    {KV_ATA_WRITE_MULTIPLE,
     {&hd::ata_write_sectors, ATA_DISK_ONLY | ATA_PIO | ATA_WRITE | ATA_MULTIPLE, "write sectors"}},
    {KV_ATA_SET_MULTIPLE_MODE,
     {&hd::ata_set_multiple_mode, ATA_DISK_ONLY | ATA_PLAIN_NOTE, "set multiple mode issued to non-disk"}},
    {KV_ATA_READ_DMA_QUEUED, {nullptr, ATA_UNSUPPORTED, "READ DMA QUEUED"}},
    {KV_ATA_READ_DMA, {&hd::ata_start_dma, ATA_DMA, "READ DMA"}},
    {KV_ATA_READ_DMA_NO_RETRY, {nullptr, ATA_UNSUPPORTED, "READ DMA NO RETRY"}},
    {KV_ATA_WRITE_DMA, {&hd::ata_start_dma, ATA_DMA | ATA_WRITE, "WRITE DMA"}},
    {KV_ATA_WRITE_DMA_QUEUED, {nullptr, ATA_UNSUPPORTED, "WRITE DMA QUEUED"}},
    {KV_ATA_CFA_WRITE_MULTIPLE_WITHOUT_ERASE, {nullptr, ATA_UNSUPPORTED, "CFA WRITE MULTIPLE W/OUT ERASE"}},
    {KV_ATA_CHECK_MEDIA_CARD_TYPE, {nullptr, ATA_UNSUPPORTED, "CHECK MEDIA CARD TYPE"}},
    {KV_ATA_GET_MEDIA_STATUS, {nullptr, ATA_UNSUPPORTED, "GET MEDIA STATUS"}},
    {KV_ATA_MEDIA_LOCK, {nullptr, ATA_UNSUPPORTED, "MEDIA LOCK"}},
    {KV_ATA_MEDIA_UNLOCK, {nullptr, ATA_UNSUPPORTED, "MEDIA UNLOCK"}},
    {KV_ATA_STANDBY_IMMEDIATE, {&hd::ata_standby_or_idle_immediate, 0, nullptr}},
    {KV_ATA_IDLE_IMMEDIATE, {&hd::ata_standby_or_idle_immediate, 0, nullptr}},
    {KV_ATA_STANDBY, {nullptr, ATA_UNSUPPORTED, "STANDBY"}},
    {KV_ATA_IDLE, {nullptr, ATA_UNSUPPORTED, "IDLE"}},
    {KV_ATA_READ_BUFFER, {nullptr, ATA_UNSUPPORTED, "READ BUFFER"}},
    {KV_ATA_CHECK_POWER_MODE, {&hd::ata_check_power_mode, 0, nullptr}},
    {KV_ATA_SLEEP, {nullptr, ATA_UNSUPPORTED, "SLEEP"}},
    {KV_ATA_FLUSH_CACHE, {&hd::ata_flush_cache, 0, nullptr}},
    {KV_ATA_WRITE_BUFFER, {nullptr, ATA_UNSUPPORTED, "WRITE BUFFER"}},
    {KV_ATA_FLUSH_CACHE_EXT, {&hd::ata_flush_cache, 0, nullptr}},
    {KV_ATA_IDENTIFY_DEVICE, {&hd::ata_identify_device, 0, nullptr}},
    {KV_ATA_MEDIA_EJECT, {nullptr, ATA_UNSUPPORTED, "MEDIA EJECT"}},
    {KV_ATA_SET_FEATURES, {&hd::ata_set_features, 0, nullptr}},
    {KV_ATA_SECURITY_SET_PASSWORD, {nullptr, ATA_UNSUPPORTED, "SECURITY SET PASSWORD"}},
    {KV_ATA_SECURITY_UNLOCK, {nullptr, ATA_UNSUPPORTED, "SECURITY UNLOCK"}},
    {KV_ATA_SECURITY_ERASE_PREPARE, {nullptr, ATA_UNSUPPORTED, "SECURITY ERASE PREPARE"}},
    {KV_ATA_SECURITY_ERASE_UNIT, {nullptr, ATA_UNSUPPORTED, "SECURITY ERASE UNIT"}},
    {KV_ATA_SECURITY_FREEZE_LOCK, {nullptr, ATA_UNSUPPORTED, "SECURITY FREEZE LOCK"}},
    {KV_ATA_SECURITY_DISABLE_PASSWORD, {nullptr, ATA_UNSUPPORTED, "SECURITY DISABLE PASSWORD"}},
    {KV_ATA_READ_NATIVE_MAX_ADDRESS, {&hd::ata_read_native_max_address, ATA_DISK_ONLY, nullptr}},
    {KV_ATA_SET_MAX_ADDRESS, {nullptr, ATA_UNSUPPORTED, "SET MAX ADDRESS"}},
};

constexpr auto kAtaCommandTable = kv_opcode_table_t<ata_command_t>::build(kAtaCommands);

u16 flags_of(u8 c) { return kAtaCommandTable.rows[c].flags; }
bool is_read_command(u8 c) { return (flags_of(c) & (ATA_PIO | ATA_WRITE)) == ATA_PIO; }
bool is_write_command(u8 c) { return (flags_of(c) & (ATA_PIO | ATA_WRITE)) == (ATA_PIO | ATA_WRITE); }
bool is_dma_read(u8 c) { return (flags_of(c) & (ATA_DMA | ATA_WRITE)) == ATA_DMA; }
bool is_dma_write(u8 c) { return (flags_of(c) & (ATA_DMA | ATA_WRITE)) == (ATA_DMA | ATA_WRITE); }
bool is_multiple(u8 c) { return flags_of(c) & ATA_MULTIPLE; }
bool is_48bit(u8 c) { return flags_of(c) & ATA_LBA48; }

void set_status_item(int item, bool write) {
  if (kv_gui && item >= 0) kv_gui->set_status_item(item, 1, write);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Shared operations

void kv_harddrv_c::raise_drive_interrupt(unsigned channel) {
  if (selected(channel).control_disable_irq) {
    KV_DLOG_DEBUG("not raising interrupt {%s}", kind_text(channel));
    return;
  }
  unsigned irq = channels[channel].irq;
  KV_DLOG_DEBUG("raising interrupt %d {%s}", irq, kind_text(channel));
  device_registry.active_pci_ide->busmaster_flag_irq(channel);
  if (irq) device_registry.active_pic->raise_irq(irq);
}

void kv_harddrv_c::abort_command(unsigned channel, u8 command) {
  ata_drive_t& d = selected(channel);
  KV_DLOG_DEBUG("aborting on command 0x%02x {%s}", command, kind_text(channel));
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
  if (what)
    KV_DLOG_INFO("ata%d-%d: %s issued to non-disk", channel, channels[channel].drive_select & 1, what);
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
    KV_DLOG_ERROR("calc_log_addr: out of bounds (%lld/%lld)", (long long)lba, (long long)total);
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
      KV_DLOG_ERROR("%s() reached invalid sector %lu, aborting", name, (unsigned long)lba);
      abort_command(channel, d.current_command);
      return false;
    }
    if (d.image->lseek(lba * 512, KV_SEEK_SET) < 0) {
      if (write)
        KV_DLOG_ERROR("could not lseek() hard drive image file at byte %lu", (unsigned long)(lba * 512));
      else
        KV_DLOG_ERROR("could not lseek() hard drive image file");
      abort_command(channel, d.current_command);
      return false;
    }
    set_status_item(d.status_item, write);
    s64 moved = write ? d.image->write(buffer + done, 512) : d.image->read(buffer + done, 512);
    if (moved < 512) {
      KV_DLOG_ERROR("could not %s() hard drive image file at byte %lu", write ? "write" : "read",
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

void kv_harddrv_c::write_command(unsigned channel, u32 port, u8 value) {
  ata_channel_t& ch = channels[channel];
  if ((ch.drive_select & 1) && !drive_exists(channel, 1)) return;
  if (ch.irq) device_registry.active_pic->lower_irq(ch.irq);
  ata_drive_t& d = selected(channel);
  if (d.status.busy) {
    KV_DLOG_ERROR("ata%d: command 0x%02x sent, controller BSY bit set", channel, value);
    return;
  }
  d.status.err = 0;
  const u8 c = (value & 0xF0) == KV_ATA_RECALIBRATE ? u8(KV_ATA_RECALIBRATE) : value;
  const ata_command_t& command = kAtaCommandTable.rows[c];
  if (command.flags & ATA_UNSUPPORTED) {
    KV_DLOG_ERROR("write cmd 0x%02X (%s) not supported", c, command.message);
    abort_command(channel, c);
    return;
  }
  if (!command.run) {
    KV_DLOG_ERROR("IO write to 0x%04x: unknown command 0x%02x", port, c);
    abort_command(channel, c);
    return;
  }
  if (command.flags & ATA_DISK_ONLY) {
    const bool plain = command.flags & ATA_PLAIN_NOTE;
    if (plain && d.kind != ATA_DEVICE_DISK) KV_DLOG_INFO("%s", command.message);
    if (refused_unless_disk(channel, c, plain ? nullptr : command.message)) return;
  }
  if ((command.flags & ATA_PACKET_ONLY) && d.kind != ATA_DEVICE_CDROM) {
    if (command.message) KV_DLOG_DEBUG("%s", command.message);
    abort_command(channel, c);
    return;
  }
  if ((command.flags & ATA_DMA) && !(d.kind == ATA_DEVICE_DISK && busmaster_available())) {
    KV_DLOG_ERROR("write cmd 0x%02x (%s) not supported", c, command.message);
    abort_command(channel, c);
    return;
  }
  (this->*command.run)(channel, c);
}

// ---------------------------------------------------------------------------------
// The commands, one handler each (several for a family that differs only in its flags)

void kv_harddrv_c::ata_recalibrate(unsigned channel, u8) {
  ata_drive_t& d = selected(channel);
  d.error_register = 0;
  d.cylinder_no = 0;
  d.status.busy = 0;
  d.status.drive_ready = 1;
  d.status.seek_complete = 1;
  d.status.drq = 0;
  raise_drive_interrupt(channel);
}

// READ SECTORS, READ MULTIPLE and their EXT forms: the first block is read at once.
void kv_harddrv_c::ata_read_sectors(unsigned channel, u8 c) {
  ata_drive_t& d = selected(channel);
  if (!d.lba_mode && !d.head_no && !d.sector_no && !d.cylinder_no) {
    KV_DLOG_INFO("ata%d-%d: : read from 0/0/0, aborting command", channel,
                 channels[channel].drive_select & 1);
    abort_command(channel, c);
    return;
  }
  if (!size_pio_block(channel, c)) return;
  d.current_command = c;
  if (!ide_read_sector(channel, d.buffer, d.buffer_size)) return;
  finish_command(channel, true);
  raise_drive_interrupt(channel);
}

// WRITE SECTORS, WRITE MULTIPLE and their EXT forms: the drive waits for the first block.
void kv_harddrv_c::ata_write_sectors(unsigned channel, u8 c) {
  if (!size_pio_block(channel, c)) return;
  selected(channel).current_command = c;
  // The drive is ready here already (a command is only taken when not busy, and only
  // a reset clears ready, together with busy).
  finish_command(channel, true);
}

void kv_harddrv_c::ata_device_reset(unsigned channel, u8) {
  ata_drive_t& d = selected(channel);
  load_device_signature(channel, channels[channel].drive_select & 1);
  d.error_register &= 0x7F;
  d.status.write_fault = d.status.drq = d.status.corrected_data = d.status.busy = 0;
}

// READ DMA and WRITE DMA (and EXT): the sectors move once the guest starts the bus master.
void kv_harddrv_c::ata_start_dma(unsigned channel, u8 c) {
  ata_drive_t& d = selected(channel);
  set_transfer_count(d, is_48bit(c));
  d.status.drive_ready = 1;
  d.status.seek_complete = 1;
  d.status.drq = 1;
  d.current_command = c;
}

void kv_harddrv_c::ata_read_verify_sectors(unsigned channel, u8 c) {
  set_transfer_count(selected(channel), is_48bit(c));
  KV_DLOG_INFO("ata%d-%d: verify command : 0x%02x !", channel, channels[channel].drive_select & 1, c);
  complete_command(channel);
}

void kv_harddrv_c::ata_seek(unsigned channel, u8 c) {
  ata_drive_t& d = selected(channel);
  KV_DLOG_DEBUG("write cmd 0x70 (SEEK) executing");
  s64 lba = 0;
  if (!calc_log_addr(channel, &lba)) {
    KV_DLOG_ERROR("initial seek to sector %lu out of bounds, aborting", (unsigned long)lba);
    abort_command(channel, c);
    return;
  }
  finish_command(channel, false);
  KV_DLOG_DEBUG("ata%d-%d: SEEK completed (IRQ %sabled)", channel, channels[channel].drive_select & 1,
                d.control_disable_irq ? "dis" : "en");
  raise_drive_interrupt(channel);
}

void kv_harddrv_c::ata_execute_device_diagnostic(unsigned channel, u8) {
  ata_drive_t& d = selected(channel);
  load_device_signature(channel, channels[channel].drive_select & 1);
  d.error_register = 1;
  d.status.drq = 0;
  raise_drive_interrupt(channel);
}

// The geometry a guest asks for must be the image's own: the drive does not translate.
void kv_harddrv_c::ata_initialize_device_parameters(unsigned channel, u8 c) {
  ata_drive_t& d = selected(channel);
  const unsigned unit = channels[channel].drive_select & 1;
  KV_DLOG_DEBUG("ata%d-%d: init drive params: sec=%u, drive sel=%u, head=%u", channel, unit, d.sector_count,
                unit, d.head_no);
  if (d.sector_count != d.image->spt) {
    KV_DLOG_ERROR("ata%d-%d: init drive params: logical sector count %d not supported", channel, unit,
                  d.sector_count);
    abort_command(channel, c);
    return;
  }
  if (d.head_no == 0) {
    KV_DLOG_ERROR("ata%d-%d: init drive params: max. logical head number 0 not supported", channel, unit);
  } else if (d.head_no != d.image->heads - 1) {
    KV_DLOG_ERROR("ata%d-%d: init drive params: max. logical head number %d not supported", channel, unit,
                  d.head_no);
    abort_command(channel, c);
    return;
  }
  complete_command(channel);
}

void kv_harddrv_c::ata_service(unsigned channel, u8 c) {
  if (selected(channel).kind == ATA_DEVICE_CDROM) KV_DLOG_ERROR("ATAPI SERVICE not implemented");
  abort_command(channel, c);
}

void kv_harddrv_c::ata_set_multiple_mode(unsigned channel, u8 c) {
  ata_drive_t& d = selected(channel);
  u8 n = d.sector_count;
  if (n >= 1 && n <= 16 && (n & (n - 1)) == 0) {
    KV_DLOG_DEBUG("set multiple mode: sectors=%d", n);
    d.multiple_sectors = n;
    complete_command(channel);
  } else {
    abort_command(channel, c);
  }
}

// FLUSH CACHE and FLUSH CACHE EXT.
void kv_harddrv_c::ata_flush_cache(unsigned channel, u8 c) {
  ata_drive_t& d = selected(channel);
  // Success tells the guest that every sector it wrote is kept: the image must have
  // made them durable first. A host that failed is the command's error.
  if (d.kind == ATA_DEVICE_DISK && !d.image->flush()) {
    KV_DLOG_ERROR("ata%d-%d: could not flush hard drive image file: %s", channel,
                  channels[channel].drive_select & 1, host_last_error_text());
    abort_command(channel, c);
    return;
  }
  complete_command(channel);
}

// The drive has no power states: it is always active and answers at once.
void kv_harddrv_c::ata_standby_or_idle_immediate(unsigned channel, u8) { complete_command(channel); }

void kv_harddrv_c::ata_check_power_mode(unsigned channel, u8) {
  selected(channel).sector_count = 0xFF;  // active or idle
  complete_command(channel);
}

void kv_harddrv_c::ata_identify_device(unsigned channel, u8 c) {
  ata_drive_t& d = selected(channel);
  const unsigned unit = channels[channel].drive_select & 1;
  KV_DLOG_DEBUG("Drive ID Command issued : 0xec ");
  if (d.kind == ATA_DEVICE_NONE) {
    KV_DLOG_INFO("disk ata%d-%d not present, aborting", channel, unit);
    abort_command(channel, c);
    return;
  }
  if (d.kind == ATA_DEVICE_CDROM) {
    // An ATAPI device answers with its signature, for the host to send IDENTIFY PACKET.
    load_device_signature(channel, unit);
    abort_command(channel, c);
    return;
  }
  start_identify_transfer(channel, c);
  if (!d.identify_valid) build_disk_identify(channel, unit);
  copy_identify_to_buffer(d);
  raise_drive_interrupt(channel);
}

void kv_harddrv_c::ata_set_features(unsigned channel, u8 c) {
  ata_drive_t& d = selected(channel);
  const unsigned unit = channels[channel].drive_select & 1;
  u8 sub = d.features;
  switch (sub) {
    case 0x02:
    case 0x55:
    case 0x66:
    case 0x82:
    case 0xAA:
    case 0xCC:
      KV_DLOG_INFO("ata%d-%d: SET FEATURES subcommand 0x%02x not supported, but returning success", channel,
                   unit, sub);
      signal_ready(channel);
      return;
    case 0x03: {
      u8 type = d.sector_count >> 3, n = d.sector_count & 7;
      d.identify_valid = false;
      if (type == 0 || type == 1) {
        KV_DLOG_INFO("ata%d-%d: set transfer mode to PIO", channel, unit);
        d.mdma_mode = 0;
        d.udma_mode = 0;
      } else if (type == 4) {
        KV_DLOG_INFO("ata%d-%d: set transfer mode to MDMA%d", channel, unit, n);
        d.mdma_mode = u8(1 << n);
        d.udma_mode = 0;
      } else if (type == 8) {
        d.mdma_mode = 0;
        d.udma_mode = u8(1 << n);
      } else {
        KV_DLOG_ERROR("ata%d-%d: unknown transfer mode type 0x%02x", channel, unit, type);
        abort_command(channel, c);
        return;
      }
      signal_ready(channel);
      return;
    }
    default:
      KV_DLOG_ERROR("ata%d-%d: SET FEATURES with unknown subcommand: 0x%02x", channel, unit, sub);
      abort_command(channel, c);
      return;
  }
}

// READ NATIVE MAX ADDRESS (EXT): the last sector's address into the task file.
void kv_harddrv_c::ata_read_native_max_address(unsigned channel, u8 c) {
  ata_drive_t& d = selected(channel);
  const bool lba48 = is_48bit(c);
  set_transfer_count(d, lba48);
  u64 max = d.image->hd_size / 512 - 1;
  if (!d.lba_mode) {
    abort_command(channel, c);
    return;
  }
  if (lba48) {
    d.hob_hcyl = u8(max >> 40);
    d.hob_lcyl = u8(max >> 32);
    d.hob_sector = u8(max >> 24);
  } else {
    d.head_no = u8((max >> 24) & 0x0F);
  }
  d.cylinder_no = u16(max >> 8);
  d.sector_no = u8(max);
  signal_ready(channel);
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
    KV_DLOG_ERROR("IO read(0x%04x) with drq == 0: last command was %02xh", port, d.current_command);
    return 0;
  }
  KV_DLOG_DEBUG("IO read(0x%04x): current command is %02xh", port, d.current_command);
  u32 value = 0;
  u8 c = d.current_command;
  if (is_read_command(c)) {
    if (d.buffer_index >= d.buffer_size) {
      KV_DLOG_ERROR("IO read(0x%04x): buffer_index >= %d", port, d.buffer_size);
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
  } else if (c == KV_ATA_IDENTIFY_DEVICE || c == KV_ATA_IDENTIFY_PACKET_DEVICE) {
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
      KV_DLOG_DEBUG("Read all drive ID Bytes ...");
    }
  } else if (c == KV_ATA_PACKET) {
    value = read_packet_data(channel, port, len);
  } else {
    KV_DLOG_ERROR("read from 0x%04x: current command is 0x%02x", port, c);
    KV_DLOG_ERROR("hard drive: shouldnt get here!");
    return 0;
  }
  if (len == 4)
    KV_DLOG_DEBUG("32-bit read from %04x = %08x {%s}", port, value, kind_text(channel));
  else
    KV_DLOG_DEBUG("16-bit read from %04x = %04x {%s}", port, value, kind_text(channel));
  return value;
}

void kv_harddrv_c::write_data(unsigned channel, u32 port, u32 value, unsigned len) {
  ata_drive_t& d = selected(channel);
  u8 c = d.current_command;
  if (is_write_command(c)) {
    if (d.buffer_index >= d.buffer_size) {
      // Bytes past the block have nowhere to go.
      KV_DLOG_ERROR("IO write(0x%04x): buffer_index >= %d", port, d.buffer_size);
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
  } else if (c == KV_ATA_PACKET) {
    receive_packet_bytes(channel, port, value, len);
  } else {
    KV_DLOG_ERROR("IO write(0x%04x): current command is %02xh", port, c);
  }
}

// ---------------------------------------------------------------------------------
// Bus-master callbacks

bool kv_harddrv_c::bmdma_read_sector(u8 channel, u8* buffer, u32* sector_size) {
  if (channel >= KV_ATA_CHANNELS) return false;
  ata_drive_t& d = selected(channel);
  u8 c = d.current_command;
  if (is_dma_read(c)) {
    // The command's sectors are all moved: a longer PRD table gets no more of the disk.
    if (d.num_sectors == 0) {
      *sector_size = 0;
      return true;
    }
    *sector_size = 512;
    return ide_read_sector(channel, buffer, 512);
  }
  if (c == KV_ATA_PACKET) return packet_dma_read(channel, buffer, sector_size);
  KV_DLOG_ERROR("DMA read not active");
  abort_command(channel, c);
  return false;
}

bool kv_harddrv_c::bmdma_write_sector(u8 channel, u8* buffer) {
  if (channel >= KV_ATA_CHANNELS) return false;
  ata_drive_t& d = selected(channel);
  u8 c = d.current_command;
  if (is_dma_write(c)) {
    // Data past the command's count is dropped instead of landing on later sectors.
    if (d.num_sectors == 0) return true;
    return ide_write_sector(channel, buffer, 512);
  }
  KV_DLOG_ERROR("DMA write not active");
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
