// The ATAPI side of a CD-ROM drive: the PACKET protocol, the SCSI commands the drive
// accepts, their data phases through the data port or the bus master, and sense data.
#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/storage/harddrv.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"
#include "images/cdrom_media.h"

namespace {

enum : u8 {
  // Sense keys. atapi_cmd_error stores the key for REQUEST SENSE and also puts it in the upper
  // four bits of the error register.
  SENSE_NOT_READY = 2,
  SENSE_MEDIUM_ERROR = 3,
  SENSE_ILLEGAL_REQUEST = 5,
  SENSE_UNIT_ATTENTION = 6,
};
enum : u8 {
  // Additional sense codes, which narrow down the key they are passed with. The qualifier that
  // goes with them is set to 0 by atapi_cmd_error.
  ASC_INV_COMMAND_OPCODE = 0x20,
  ASC_LBA_OUT_OF_RANGE = 0x21,
  ASC_INV_FIELD_IN_CDB = 0x24,
  ASC_SAVING_NOT_SUPPORTED = 0x39,
  ASC_MEDIUM_NOT_PRESENT = 0x3A,
  ASC_UNRECOVERED_READ_ERROR = 0x11,
};

// SCSI packets carry their numbers with the high byte first, whatever the host's byte order: the
// bytes 00 00 01 10 read through be32 as 0x110. The pointer needs no alignment, because single
// bytes are read.
u32 be16(const u8* p) { return u32(p[0]) << 8 | p[1]; }
u32 be24(const u8* p) { return u32(p[0]) << 16 | u32(p[1]) << 8 | p[2]; }
u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
void put_be32(u8* p, u32 v) {
  p[0] = u8(v >> 24);
  p[1] = u8(v >> 16);
  p[2] = u8(v >> 8);
  p[3] = u8(v);
}

// The MMC opcodes of the packet commands.
enum : u8 {
  KV_ATAPI_TEST_UNIT_READY = 0x00,
  KV_ATAPI_REQUEST_SENSE = 0x03,
  KV_ATAPI_INQUIRY = 0x12,
  KV_ATAPI_MODE_SENSE_6 = 0x1A,
  KV_ATAPI_START_STOP_UNIT = 0x1B,
  KV_ATAPI_PREVENT_ALLOW_MEDIUM_REMOVAL = 0x1E,
  KV_ATAPI_READ_CAPACITY = 0x25,
  KV_ATAPI_READ_10 = 0x28,
  KV_ATAPI_SEEK_10 = 0x2B,
  KV_ATAPI_READ_SUBCHANNEL = 0x42,
  KV_ATAPI_READ_TOC = 0x43,
  KV_ATAPI_READ_HEADER = 0x44,
  KV_ATAPI_PLAY_AUDIO_10 = 0x45,
  KV_ATAPI_GET_CONFIGURATION = 0x46,
  KV_ATAPI_PLAY_AUDIO_MSF = 0x47,
  KV_ATAPI_GET_EVENT_STATUS_NOTIFICATION = 0x4A,
  KV_ATAPI_PAUSE_RESUME = 0x4B,
  KV_ATAPI_STOP_PLAY_SCAN = 0x4E,
  KV_ATAPI_READ_DISC_INFORMATION = 0x51,
  KV_ATAPI_MODE_SELECT_10 = 0x55,
  KV_ATAPI_MODE_SENSE_10 = 0x5A,
  KV_ATAPI_LOAD_UNLOAD_CD = 0xA6,
  KV_ATAPI_READ_12 = 0xA8,
  KV_ATAPI_READ_CD_MSF = 0xB9,
  KV_ATAPI_SCAN = 0xBA,
  KV_ATAPI_SET_CD_SPEED = 0xBB,
  KV_ATAPI_PLAY_CD = 0xBC,
  KV_ATAPI_MECHANISM_STATUS = 0xBD,
  KV_ATAPI_READ_CD = 0xBE,
};

// What the dispatcher settles before a command's handler runs, and how its data moves.
enum : u8 {
  // Without a medium the command ends NOT READY / MEDIUM NOT PRESENT before it starts.
  ATAPI_NEEDS_MEDIUM = 1 << 0,
  // The data comes block by block from the medium, loaded as the host drains the buffer.
  ATAPI_MEDIUM_READ = 1 << 1,
  // A command the drive knows but does not carry out: an invalid opcode, only noted in
  // the debug log (guests probe these routinely).
  ATAPI_NOT_IMPLEMENTED = 1 << 2,
};

// What execute_packet needs to know about one opcode. A null `run` means there is nothing to call,
// so the flags and the pointer have to be checked before the call.
struct atapi_command_t {
  void (kv_harddrv_c::*run)(unsigned channel, const u8* cdb);
  u8 flags;
};

struct atapi_command_row_t {
  u8 opcode;
  atapi_command_t command;
};

// The source list, one row per opcode the drive knows. A new command needs a row here, and one
// that streams from the disc also needs ATAPI_MEDIUM_READ, or the data paths will not load its
// blocks.
constexpr atapi_command_row_t kAtapiCommands[] = {
    {KV_ATAPI_TEST_UNIT_READY, {&kv_harddrv_c::atapi_test_unit_ready, 0}},
    {KV_ATAPI_REQUEST_SENSE, {&kv_harddrv_c::atapi_request_sense, 0}},
    {KV_ATAPI_INQUIRY, {&kv_harddrv_c::atapi_inquiry, 0}},
    {KV_ATAPI_MODE_SENSE_6, {&kv_harddrv_c::atapi_mode_sense, 0}},
    {KV_ATAPI_START_STOP_UNIT, {&kv_harddrv_c::atapi_start_stop_unit, 0}},
    {KV_ATAPI_PREVENT_ALLOW_MEDIUM_REMOVAL,
     {&kv_harddrv_c::atapi_prevent_allow_medium_removal, ATAPI_NEEDS_MEDIUM}},
    // READ CAPACITY checks for the medium itself, after it has set up its transfer.
    {KV_ATAPI_READ_CAPACITY, {&kv_harddrv_c::atapi_read_capacity, 0}},
    {KV_ATAPI_READ_10, {&kv_harddrv_c::atapi_read, ATAPI_NEEDS_MEDIUM | ATAPI_MEDIUM_READ}},
    {KV_ATAPI_SEEK_10, {&kv_harddrv_c::atapi_seek, ATAPI_NEEDS_MEDIUM}},
    {KV_ATAPI_READ_SUBCHANNEL, {&kv_harddrv_c::atapi_read_subchannel, ATAPI_NEEDS_MEDIUM}},
    {KV_ATAPI_READ_TOC, {&kv_harddrv_c::atapi_read_toc, ATAPI_NEEDS_MEDIUM}},
    {KV_ATAPI_READ_HEADER, {nullptr, ATAPI_NOT_IMPLEMENTED}},
    {KV_ATAPI_PLAY_AUDIO_10, {nullptr, ATAPI_NOT_IMPLEMENTED}},
    {KV_ATAPI_GET_CONFIGURATION, {nullptr, ATAPI_NOT_IMPLEMENTED}},
    {KV_ATAPI_PLAY_AUDIO_MSF, {nullptr, ATAPI_NOT_IMPLEMENTED}},
    {KV_ATAPI_GET_EVENT_STATUS_NOTIFICATION, {nullptr, ATAPI_NOT_IMPLEMENTED}},
    {KV_ATAPI_PAUSE_RESUME, {nullptr, ATAPI_NOT_IMPLEMENTED}},
    {KV_ATAPI_STOP_PLAY_SCAN, {nullptr, ATAPI_NOT_IMPLEMENTED}},
    {KV_ATAPI_READ_DISC_INFORMATION, {&kv_harddrv_c::atapi_read_disc_information, 0}},
    {KV_ATAPI_MODE_SELECT_10, {nullptr, ATAPI_NOT_IMPLEMENTED}},
    {KV_ATAPI_MODE_SENSE_10, {&kv_harddrv_c::atapi_mode_sense, 0}},
    {KV_ATAPI_LOAD_UNLOAD_CD, {nullptr, ATAPI_NOT_IMPLEMENTED}},
    {KV_ATAPI_READ_12, {&kv_harddrv_c::atapi_read, ATAPI_NEEDS_MEDIUM | ATAPI_MEDIUM_READ}},
    {KV_ATAPI_READ_CD_MSF, {nullptr, ATAPI_NOT_IMPLEMENTED}},
    {KV_ATAPI_SCAN, {nullptr, ATAPI_NOT_IMPLEMENTED}},
    {KV_ATAPI_SET_CD_SPEED, {nullptr, ATAPI_NOT_IMPLEMENTED}},
    {KV_ATAPI_PLAY_CD, {nullptr, ATAPI_NOT_IMPLEMENTED}},
    {KV_ATAPI_MECHANISM_STATUS, {&kv_harddrv_c::atapi_mechanism_status, 0}},
    {KV_ATAPI_READ_CD, {&kv_harddrv_c::atapi_read_cd, ATAPI_NEEDS_MEDIUM | ATAPI_MEDIUM_READ}},
};

// The list spread out at compile time so that the opcode byte itself is the index, which spares
// execute_packet a search.
constexpr auto kAtapiCommandTable = kv_opcode_table_t<atapi_command_t>::build(kAtapiCommands);

// Callers pass d.packet_command, so that field must keep the opcode of the running command until
// its last data byte is delivered.
bool is_medium_read(u8 opcode) { return kAtapiCommandTable.rows[opcode].flags & ATAPI_MEDIUM_READ; }

}  // namespace

// Only opens the command phase: the host now writes the packet through the data port, and
// receive_packet_bytes starts the command once it is complete. The DMA choice is taken from the
// features register here and holds for the data phase that follows.
void kv_harddrv_c::ata_packet(unsigned channel, u8 command) {
  ata_drive_t& d = selected(channel);
  d.packet_dma = d.features & 1;
  if (d.features & 2) {
    KV_DLOG_ERROR("PACKET-overlapped not supported");
    abort_command(channel, command);
    return;
  }
  // For packet commands the sector count register is the interrupt reason: bit 0 marks a command
  // rather than data, bit 1 the direction to the host. The value 1 asks for the packet.
  d.sector_count = 1;
  d.status.busy = 0;
  d.status.write_fault = 0;
  d.status.drq = 1;
  d.current_command = command;
  d.buffer_index = 0;
}

void kv_harddrv_c::ata_identify_packet_device(unsigned channel, u8 command) {
  ata_drive_t& d = selected(channel);
  start_identify_transfer(channel, command);
  // The words are built only when the cached set is not valid. The interrupt comes last, since the
  // host may read the buffer as soon as it sees it.
  if (!d.identify_valid) build_packet_identify(channel, channels[channel].drive_select);
  copy_identify_to_buffer(d);
  raise_drive_interrupt(channel);
}

void kv_harddrv_c::receive_packet_bytes(unsigned channel, u32 port, u32 value, unsigned len) {
  ata_drive_t& d = selected(channel);
  if (d.buffer_index >= KV_ATAPI_PACKET_SIZE) {
    KV_DLOG_ERROR("IO write(0x%04x): buffer_index >= PACKET_SIZE", port);
  }
  // The low byte of the value is stored first, so a 16-bit write of 0x0028 puts opcode 0x28 in
  // byte 0 and 0x00 in byte 1. Bytes beyond the packet are dropped, although the index still moves
  // on.
  for (unsigned i = 0; i < len; i++)
    if (d.buffer_index + i < KV_ATAPI_PACKET_SIZE) d.buffer[d.buffer_index + i] = u8(value >> (8 * i));
  d.buffer_index += len;
  if (d.buffer_index >= KV_ATAPI_PACKET_SIZE) {
    // Each packet starts with the plain data block size again, because an earlier READ CD may have
    // left 2352 here. This has to precede execute_packet, whose handlers rely on it or replace it.
    d.buffer_size = 2048;
    d.packet_command = d.buffer[0];
    KV_DLOG_DEBUG("ata%d-%d: ATAPI command 0x%02x started", channel, channels[channel].drive_select,
                  d.packet_command);
    execute_packet(channel);
  }
}

// ---------------------------------------------------------------------------------
// Phases

void kv_harddrv_c::begin_atapi_transfer(unsigned channel, u8 opcode, s64 required, s64 allocation,
                                        bool lazy) {
  // Sets up the data phase to the host but neither fills the buffer nor raises an interrupt, so a
  // handler may write its answer before or after this call and then calls atapi_data_ready.
  // `required` is the full answer length, `allocation` the most the packet allows.
  ata_drive_t& d = selected(channel);
  // The host left its limit for one DRQ block in the cylinder registers. The largest odd value is
  // taken as 0xFFFE, and another odd limit below the allocation length is rounded down, so that
  // blocks before the last stay even.
  s64 b = d.cylinder_no;
  if (b == 0xFFFF) b = 0xFFFE;
  if ((b & 1) && b < allocation) {
    KV_DLOG_INFO("Odd byte count (0x%04x) to ATAPI command 0x%02x, using 0x%04x", unsigned(b), opcode,
                 unsigned(b - 1));
    b--;
  }
  if (b == 0 && !d.packet_dma) KV_DLOG_ERROR("ATAPI command 0x%02x with zero byte count", opcode);
  if (allocation < 0) KV_DLOG_ERROR("Allocation length < 0");
  // Without a positive allocation length the host's byte count becomes the limit on the whole
  // transfer.
  if (allocation <= 0) allocation = b;
  // Sets the direction bit and clears the command bit: data is on its way to the host.
  d.sector_count = u8((d.sector_count | 2) & ~1);
  d.status.busy = 0;
  d.status.drq = 1;
  d.status.err = 0;
  // A lazy transfer starts with the index at the end of the buffer, so the first data port read
  // finds it drained and loads the first block. buffer_size must therefore have its final value
  // before this call.
  d.buffer_index = lazy ? d.buffer_size : 0;
  d.drq_index = 0;
  if (b > required) b = required;
  if (b > allocation) b = allocation;
  // The register now tells the host how much this DRQ block holds. An answer of 6144 bytes with a
  // host limit of 4096 starts with a block of 4096 and transfer_left at 6144, and read_packet_data
  // announces the other 2048 later.
  d.cylinder_no = u16(b);
  d.packet_command = opcode;
  d.drq_block_size = b;
  d.transfer_left = required < allocation ? required : allocation;
}

void kv_harddrv_c::atapi_data_ready(unsigned channel) {
  // In a DMA transfer the data does not pass through the data port, so no interrupt announces a
  // DRQ block here.
  if (!selected(channel).packet_dma) raise_drive_interrupt(channel);
}

void kv_harddrv_c::finish_atapi_without_data(unsigned channel) {
  ata_drive_t& d = selected(channel);
  // Both low bits set mean command complete, the status phase. No interrupt is raised here, which
  // lets a caller finish its own work before it signals the host.
  d.sector_count = u8((d.sector_count | 3) & ~4);
  d.status.busy = 0;
  d.status.drive_ready = 1;
  d.status.drq = 0;
  d.status.err = 0;
}

// Puts the drive in the error state and keeps the sense data for a later REQUEST SENSE. The caller
// must raise the interrupt. `show` only selects the log level and changes nothing the guest can
// see.
void kv_harddrv_c::atapi_cmd_error(unsigned channel, u8 key, u8 asc, bool show) {
  ata_drive_t& d = selected(channel);
  if (show)
    KV_DLOG_ERROR("ata%d-%d: atapi_cmd_error: key=%02x asc=%02x", channel, channels[channel].drive_select,
                  key, asc);
  else
    KV_DLOG_DEBUG("ata%d-%d: atapi_cmd_error: key=%02x asc=%02x", channel, channels[channel].drive_select,
                  key, asc);
  // ILLEGAL REQUEST, key 5, reads back as 0x50.
  d.error_register = u8(key << 4);
  d.status.busy = 0;
  d.status.drive_ready = 1;
  d.status.write_fault = 0;
  d.sector_count = u8((d.sector_count | 3) & ~4);
  // Dropping DRQ also ends a data phase that was already set up, so this may be called after
  // begin_atapi_transfer or in the middle of a read.
  d.status.drq = 0;
  d.status.err = 1;
  d.sense.sense_key = key;
  d.sense.asc = asc;
  d.sense.ascq = 0;
}

// Both data paths, port and DMA, fetch their disc blocks here. The destination must have room for
// buffer_size bytes, which is 2048 or, for a raw READ CD, 2352. When it returns false, the error
// state is set and the interrupt raised, so the caller just stops.
bool kv_harddrv_c::load_next_cd_block(unsigned channel, u8* destination) {
  ata_drive_t& d = selected(channel);
  // A read that has delivered its blocks, lost its medium or hits a bad block ends with
  // the matching sense instead of handing out what the buffer held before.
  if (!d.medium_present || !d.host_cd) {
    KV_DLOG_ERROR("Read with CDROM not ready");
    atapi_cmd_error(channel, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT, true);
    raise_drive_interrupt(channel);
    return false;
  }
  if (d.read_blocks_left <= 0) {
    atapi_cmd_error(channel, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE, true);
    raise_drive_interrupt(channel);
    return false;
  }
  if (kv_gui && d.status_item >= 0) kv_gui->set_status_item(d.status_item, 1, 0);
  if (!d.host_cd->read_block(destination, d.read_lba, int(d.buffer_size))) {
    KV_DLOG_ERROR("CDROM: read block %d failed", d.read_lba);
    atapi_cmd_error(channel, SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR, true);
    raise_drive_interrupt(channel);
    return false;
  }
  // The position moves only after a successful read, so after a failure read_lba still names the
  // bad block.
  d.read_lba++;
  d.read_blocks_left--;
  if (d.read_blocks_left)
    KV_DLOG_DEBUG("CDROM: READ block loaded (%d remaining)", int(d.read_blocks_left));
  else
    KV_DLOG_DEBUG("CDROM: last READ block loaded");
  return true;
}

// Two counters run side by side: buffer_index is the place in the loaded block, drq_index the
// progress in the current DRQ block. They need not end together, as a DRQ block may span several
// disc blocks or end inside one.
u32 kv_harddrv_c::read_packet_data(unsigned channel, u32 port, unsigned len) {
  ata_drive_t& d = selected(channel);
  u32 limit = d.buffer_size > KV_ATA_BUFFER_BYTES ? KV_ATA_BUFFER_BYTES : d.buffer_size;
  if (d.buffer_index >= limit) {
    if (d.buffer_index > limit) KV_DLOG_ERROR("index > %d : %d", limit, d.buffer_index);
    // Only disc reads refill the buffer. Other answers lie in it completely from the start, and
    // reading on past its end yields zeros.
    if (is_medium_read(d.packet_command)) {
      // The failed load has already dropped DRQ and raised the interrupt, so the counters below
      // must not be touched.
      if (!load_next_cd_block(channel, d.buffer)) return 0;
      d.buffer_index = 0;
    }
  }
  u32 value = 0;
  for (unsigned i = 0; i < len; i++)
    if (d.buffer_index + i < limit) value |= u32(d.buffer[d.buffer_index + i]) << (8 * i);
  d.buffer_index += len;
  d.drq_index += len;
  // The last access may overshoot an odd length: 5 bytes read as words take drq_index to 6. Hence
  // the test is not for equality, and the block size is subtracted rather than the bytes read,
  // which brings transfer_left to exactly 0.
  if (s64(d.drq_index) >= d.drq_block_size) {
    d.status.drq = 0;
    d.drq_index = 0;
    d.transfer_left -= d.drq_block_size;
    if (d.transfer_left > 0) {
      KV_DLOG_DEBUG("PACKET drq bytes read");
      d.sector_count = u8((d.sector_count | 2) & ~1);
      d.status.busy = 0;
      d.status.drq = 1;
      // The next block is as large as the last one or whatever is left, if that is less. With 6144
      // bytes in blocks of 4096, the second block is 2048, and the register is lowered to match
      // before the interrupt.
      s64 next = d.cylinder_no < d.transfer_left ? d.cylinder_no : d.transfer_left;
      d.cylinder_no = u16(next);
      d.drq_block_size = next;
      raise_drive_interrupt(channel);
    } else {
      KV_DLOG_DEBUG("PACKET all bytes read");
      d.status.drive_ready = 1;
      // With everything delivered, the command moves on to its status phase, and one more
      // interrupt tells the host to read the result.
      d.sector_count = u8((d.sector_count | 3) & ~4);
      d.status.busy = 0;
      d.status.drq = 0;
      d.status.err = 0;
      raise_drive_interrupt(channel);
    }
  }
  return value;
}

// Hands the bus master its next piece of data. `size` holds the room offered on entry and the
// bytes delivered on return. Zero bytes with a true result mean the data has run out, while false
// means the command has failed.
bool kv_harddrv_c::packet_dma_read(unsigned channel, u8* buffer, u32* size) {
  ata_drive_t& d = selected(channel);
  if (!d.packet_dma) {
    KV_DLOG_ERROR("PACKET-DMA not active");
    abort_command(channel, d.current_command);
    return false;
  }
  if (is_medium_read(d.packet_command)) {
    // This must be tested before the load, since load_next_cd_block would treat a request beyond
    // the last block as an error.
    if (d.read_blocks_left <= 0) {
      // Every block of the command is delivered: nothing more for this table.
      *size = 0;
      return true;
    }
    *size = d.buffer_size;
    // A whole block is delivered regardless of the size passed in, so the buffer must be able to
    // take buffer_size bytes.
    return load_next_cd_block(channel, buffer);
  }
  // Any other answer is in the drive's buffer: hand out what is left of it, no more.
  s64 left = d.transfer_left;
  u32 held = d.buffer_size > KV_ATA_BUFFER_BYTES ? KV_ATA_BUFFER_BYTES : d.buffer_size;
  // The remainder is bounded by the transfer and by what the buffer holds after the index. A
  // 36-byte INQUIRY answer with 512 bytes of room gives 36 now and 0 on the next call.
  if (left > s64(held) - s64(d.buffer_index)) left = s64(held) - s64(d.buffer_index);
  if (left < 0) left = 0;
  u32 n = *size < u64(left) ? *size : u32(left);
  // A guest that went on writing the data port after its packet has left the index far
  // past the buffer: then nothing is left to hand out, and no pointer is formed there.
  if (n) memcpy(buffer, d.buffer + d.buffer_index, n);
  d.buffer_index += n;
  d.transfer_left -= n;
  *size = n;
  return true;
}

// ---------------------------------------------------------------------------------
// Commands

void kv_harddrv_c::fill_mode_sense_page(unsigned channel, const u8* page, int page_length) {
  ata_drive_t& d = selected(channel);
  u8* b = d.buffer;
  // The length field does not count its own two bytes: a 20-byte page plus the 8-byte header makes
  // 28 bytes and is stored as 26. Callers must pass the same total, page length plus 8, to
  // begin_atapi_transfer.
  u32 len = u32(page_length + 6);
  b[0] = u8(len >> 8);
  b[1] = u8(len);
  b[2] = d.medium_present ? 0x12 : 0x70;
  b[3] = b[4] = b[5] = b[6] = b[7] = 0;
  memcpy(b + 8, page, size_t(page_length));
}

// The usual way for a handler to end in an error: sense data first, then the interrupt. The
// handler must return right after it.
void kv_harddrv_c::atapi_fail(unsigned channel, u8 key, u8 asc) {
  atapi_cmd_error(channel, key, asc, true);
  raise_drive_interrupt(channel);
}

// The counterpart for success without a data phase.
void kv_harddrv_c::atapi_done(unsigned channel) {
  finish_atapi_without_data(channel);
  raise_drive_interrupt(channel);
}

void kv_harddrv_c::execute_packet(unsigned channel) {
  ata_drive_t& d = selected(channel);
  // The answer overwrites the buffer: the handlers work on a copy of the packet.
  u8 cdb[KV_ATAPI_PACKET_SIZE];
  memcpy(cdb, d.buffer, sizeof(cdb));
  const u8 op = cdb[0];
  const atapi_command_t& command = kAtapiCommandTable.rows[op];
  // These rows have a null `run`, so they must be caught before the next test, which would log
  // them as unknown opcodes. The guest gets the same sense data either way.
  if (command.flags & ATAPI_NOT_IMPLEMENTED) {
    KV_DLOG_DEBUG("ATAPI command 0x%x not implemented yet", op);
    atapi_cmd_error(channel, SENSE_ILLEGAL_REQUEST, ASC_INV_COMMAND_OPCODE, false);
    raise_drive_interrupt(channel);
    return;
  }
  if (!command.run) {
    KV_DLOG_ERROR("Unknown ATAPI command 0x%x (%d)", op, op);
    atapi_fail(channel, SENSE_ILLEGAL_REQUEST, ASC_INV_COMMAND_OPCODE);
    return;
  }
  // Handlers with this flag can take the medium as present. The others must check medium_present
  // themselves if their answer depends on it.
  if ((command.flags & ATAPI_NEEDS_MEDIUM) && !d.medium_present) {
    atapi_fail(channel, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
    return;
  }
  (this->*command.run)(channel, cdb);
}

void kv_harddrv_c::atapi_test_unit_ready(unsigned channel, const u8*) {
  if (selected(channel).medium_present) {
    atapi_done(channel);
    return;
  }
  // Polling for a medium is routine: the answer is no error worth showing.
  atapi_cmd_error(channel, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT, false);
  raise_drive_interrupt(channel);
}

void kv_harddrv_c::atapi_request_sense(unsigned channel, const u8* cdb) {
  ata_drive_t& d = selected(channel);
  u8* b = d.buffer;
  // The answer is 18 bytes, cut to the allocation length in byte 4 of the packet.
  begin_atapi_transfer(channel, cdb[0], 18, cdb[4], false);
  memset(b, 0, 18);
  // Response code 0x70, current error, with the top bit marking the information field as valid.
  b[0] = 0xF0;
  b[2] = u8(d.sense.sense_key);
  memcpy(b + 3, d.sense.information, 4);
  // Ten more bytes follow this one, which makes 18 in all.
  b[7] = 0x0A;
  memcpy(b + 8, d.sense.command_specific, 4);
  b[12] = d.sense.asc;
  b[13] = d.sense.ascq;
  b[14] = d.sense.fru_code;
  memcpy(b + 15, d.sense.key_specific, 3);
  // A unit attention is reported once, then its key is cleared. Other keys stay as they are, so
  // asking again gives the same answer.
  if (d.sense.sense_key == SENSE_UNIT_ATTENTION) d.sense.sense_key = 0;
  atapi_data_ready(channel);
}

void kv_harddrv_c::atapi_inquiry(unsigned channel, const u8* cdb) {
  ata_drive_t& d = selected(channel);
  u8* b = d.buffer;
  begin_atapi_transfer(channel, cdb[0], 36, cdb[4], false);
  // The head describes a removable CD-ROM device. Its fifth byte, 0x1F, counts the 31 bytes after
  // it, which must stay in step with the total of 36.
  static const u8 head[8] = {0x05, 0x80, 0x00, 0x21, 0x1F, 0, 0, 0};
  memcpy(b, head, 8);
  memcpy(b + 8, "KELVO   ", 8);
  memcpy(b + 16, "Generic CD-ROM  ", 16);
  // With several drives, the last padding space of the product name becomes the drive's number, so
  // that the guest can tell them apart.
  if (cdrom_drive_count > 1) b[31] = u8(d.device_number_char);
  memcpy(b + 32, "1.0 ", 4);
  atapi_data_ready(channel);
}

// MODE SENSE (6) and (10): the same pages, the allocation length in another place.
void kv_harddrv_c::atapi_mode_sense(unsigned channel, const u8* cdb) {
  ata_drive_t& d = selected(channel);
  const u8 op = cdb[0];
  s64 alloc = op == KV_ATAPI_MODE_SENSE_6 ? cdb[4] : be16(cdb + 7);
  // The top two bits select current, changeable, default or saved values, the lower six the page.
  // 0xAA asks for the default values, 2, of page 0x2A.
  u8 pc = cdb[2] >> 6, page = cdb[2] & 0x3F;
  // Saved values do not exist on this drive, so this is refused for every page before the page
  // code is looked at.
  if (pc == 3) {
    atapi_fail(channel, SENSE_ILLEGAL_REQUEST, ASC_SAVING_NOT_SUPPORTED);
    return;
  }
  if (pc == 0 && page == 0x01) {
    begin_atapi_transfer(channel, op, 16, alloc, false);
    fill_mode_sense_page(channel, d.recovery_page_bytes, 8);
    atapi_data_ready(channel);
    return;
  }
  if ((pc == 0 || pc == 2) && page == 0x2A) {
    begin_atapi_transfer(channel, op, 28, alloc, false);
    // The one byte that varies reflects the lock set by PREVENT/ALLOW MEDIUM REMOVAL: 0x2B when
    // locked, 0x29 when not.
    const u8 caps[20] = {0x2A, 0x12, 0x00, 0x00, 0x70, 0x60, u8(d.cdrom_locked ? 0x2B : 0x29),
                         0x00, 0x02, 0xC2, 0x00, 0x02, 0x02, 0x00,
                         0x02, 0xC2, 0x00, 0x00, 0x00, 0x00};
    fill_mode_sense_page(channel, caps, 20);
    atapi_data_ready(channel);
    return;
  }
  // This only chooses the log message. Whatever the page, the guest gets the same invalid field
  // error.
  bool known = page == 0x01 || page == 0x0D || page == 0x0E || page == 0x2A || page == 0x3F;
  if (pc == 0 && known)
    KV_DLOG_ERROR("cdrom: MODE SENSE (curr), code=%x not implemented yet", page);
  else if (pc == 1 && known)
    KV_DLOG_ERROR("cdrom: MODE SENSE (chg), code=%x not implemented yet", page);
  else if (pc == 2 && known)
    KV_DLOG_ERROR("cdrom: MODE SENSE (dflt), code=%x not implemented", page);
  else
    KV_DLOG_INFO("cdrom: MODE SENSE PC=%x, PageCode=%x, not implemented by device", pc, page);
  atapi_fail(channel, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CDB);
}

void kv_harddrv_c::atapi_start_stop_unit(unsigned channel, const u8* cdb) {
  ata_drive_t& d = selected(channel);
  // Bit 0 asks for start, bit 1 for the tray to move. Together they mean load, which just reports
  // success here, while bit 1 alone ejects.
  bool start = cdb[4] & 1, loej = cdb[4] & 2;
  if (!loej && !start) {
    KV_DLOG_ERROR("FIXME: Stop disc not implemented");
    atapi_done(channel);
  } else if (!loej && start) {
    if (d.host_cd) d.host_cd->start_cdrom();
    KV_DLOG_ERROR("FIXME: ATAPI start disc not reading TOC");
    atapi_done(channel);
  } else if (loej && !start) {
    // The status is prepared first, but the interrupt waits until the medium is gone and the
    // settings are updated. With no medium present the eject still succeeds.
    finish_atapi_without_data(channel);
    if (d.medium_present) {
      if (d.host_cd) d.host_cd->unload_cdrom();
      d.medium_present = 0;
      char path[32];
      snprintf(path, sizeof(path), "ata.%u.%s.status", channel,
               channels[channel].drive_select ? "slave" : "master");
      if (kv_enum_param_c* status = kv_siminterface->get_param_enum(path, nullptr)) {
        // The drive itself ejected: no media change is pending afterwards.
        status->set_value(0);
        // Cleared after set_value, so the flag ends up false whatever that call did to it.
        d.media_change_pending = false;
      }
      if (kv_gui) kv_gui->refresh_media_buttons();
    }
    raise_drive_interrupt(channel);
  } else {
    atapi_done(channel);
  }
}

void kv_harddrv_c::atapi_prevent_allow_medium_removal(unsigned channel, const u8* cdb) {
  // The lock is only recorded here, and the capabilities page of MODE SENSE reports it.
  selected(channel).cdrom_locked = cdb[4] & 1;
  atapi_done(channel);
}

void kv_harddrv_c::atapi_read_capacity(unsigned channel, const u8* cdb) {
  ata_drive_t& d = selected(channel);
  // The transfer is set up first: without a medium the byte count registers still show
  // the answer's length.
  begin_atapi_transfer(channel, cdb[0], 8, 8, false);
  if (!d.medium_present) {
    atapi_fail(channel, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
    return;
  }
  // The answer is the address of the last block, not the number of blocks: a disc of 1000 blocks
  // reports 999.
  put_be32(d.buffer, d.block_count - 1);
  put_be32(d.buffer + 4, 2048);
  atapi_data_ready(channel);
}

// READ (10) and (12): the transfer length is 16 or 32 bits wide.
void kv_harddrv_c::atapi_read(unsigned channel, const u8* cdb) {
  ata_drive_t& d = selected(channel);
  const u8 op = cdb[0];
  int which = op == KV_ATAPI_READ_10 ? 10 : 12;
  u32 lba = be32(cdb + 2);
  // The 16-bit length is in bytes 7 and 8, the 32-bit one in bytes 6 to 9. Keeping it in 64 bits
  // lets the sum with the address below exceed 32 bits without wrapping.
  s64 length = op == KV_ATAPI_READ_10 ? s64(be16(cdb + 7)) : s64(be32(cdb + 6));
  if (lba > d.block_count) {
    atapi_fail(channel, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
    return;
  }
  // A read that runs past the end is shortened, not refused: 20 blocks from 990 on a disc of 1000
  // become 10. READ CD refuses such a request instead.
  if (s64(lba) + length > s64(d.block_count)) length = s64(d.block_count) - lba;
  if (length <= 0) {
    atapi_done(channel);
    KV_DLOG_INFO("READ(%d) with transfer length <= 0, ok (%i)", which, int(length));
    return;
  }
  KV_DLOG_DEBUG("cdrom: READ (%d) LBA=%d LEN=%d", which, lba, int(length));
  // Passing the same value twice means that no allocation length limits the read. Nothing is read
  // from the disc yet, so a bad block shows up only when the host fetches the data.
  begin_atapi_transfer(channel, op, length * 2048, length * 2048, true);
  d.read_blocks_left = length;
  d.read_lba = lba;
  atapi_data_ready(channel);
}

void kv_harddrv_c::atapi_seek(unsigned channel, const u8* cdb) {
  ata_drive_t& d = selected(channel);
  u32 lba = be32(cdb + 2);
  if (lba > d.block_count) {
    atapi_fail(channel, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
    return;
  }
  // The address is checked even when there is no host_cd to move.
  if (d.host_cd) d.host_cd->seek_block(lba);
  atapi_done(channel);
}

void kv_harddrv_c::atapi_read_subchannel(unsigned channel, const u8* cdb) {
  ata_drive_t& d = selected(channel);
  u8* b = d.buffer;
  s64 alloc = be16(cdb + 7);
  bool subq = cdb[2] & 0x40;
  u8 format = cdb[3];
  // The largest answer is cleared up front, which is why only nonzero bytes need setting below.
  // begin_atapi_transfer leaves the buffer alone.
  memset(b, 0, 24);
  // Without the SubQ bit the host wants only the 4-byte header, here all zeros.
  if (!subq) {
    begin_atapi_transfer(channel, cdb[0], 4, alloc, false);
    atapi_data_ready(channel);
    return;
  }
  if (format == 2 || format == 3) {
    b[4] = format;
    if (format == 3) {
      b[5] = 0x14;
      b[6] = 1;
    }
    // The valid bit for the catalogue number (format 2) or the track's recording code (format 3)
    // is in this byte. Zero tells the host that none was found.
    b[8] = 0;
    begin_atapi_transfer(channel, cdb[0], 24, alloc, false);
    atapi_data_ready(channel);
    return;
  }
  KV_DLOG_ERROR("Read sub-channel with SubQ not implemented (format=%d)", format);
  atapi_fail(channel, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CDB);
}

void kv_harddrv_c::atapi_read_toc(unsigned channel, const u8* cdb) {
  ata_drive_t& d = selected(channel);
  int start = cdb[6];
  s64 alloc = be16(cdb + 7);
  bool msf = (cdb[1] >> 1) & 1;
  // The format is taken from the top two bits of the last byte used: 0x80 gives 2.
  int format = cdb[9] >> 6;
  if ((format == 2 || format == 3) && !msf) KV_DLOG_ERROR("READ_TOC_EX: msf not set for format %i", format);
  int length = 0;
  // The medium writes at most the TOC buffer's size; the drive's buffer is larger.
  static_assert(KV_ATA_BUFFER_BYTES >= KV_CDROM_TOC_BUFFER, "TOC fits the drive buffer");
  // The table is read before the transfer is set up, because its length is known only afterwards.
  // A drive without host_cd fails in the same way as an unreadable table.
  if (d.host_cd && d.host_cd->read_toc(d.buffer, &length, msf, start, format)) {
    if (length < 0) length = 0;
    if (length > KV_CDROM_TOC_BUFFER) length = KV_CDROM_TOC_BUFFER;
    begin_atapi_transfer(channel, cdb[0], length, alloc, false);
    atapi_data_ready(channel);
  } else {
    atapi_fail(channel, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CDB);
  }
}

// No disc information is kept for a read-only medium.
void kv_harddrv_c::atapi_read_disc_information(unsigned channel, const u8*) {
  atapi_fail(channel, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CDB);
}

void kv_harddrv_c::atapi_mechanism_status(unsigned channel, const u8* cdb) {
  ata_drive_t& d = selected(channel);
  s64 alloc = be16(cdb + 8);
  // The command still goes on: begin_atapi_transfer uses the host's byte count as the limit
  // instead, so a count of 0xFFFE delivers all 8 bytes.
  if (alloc == 0) KV_DLOG_ERROR("Zero allocation length to MECHANISM STATUS not impl.");
  begin_atapi_transfer(channel, cdb[0], 8, alloc, false);
  // The 1 in byte 5 reports a single disc slot.
  static const u8 status[8] = {0, 0, 0, 0, 0, 1, 0, 0};
  memcpy(d.buffer, status, 8);
  atapi_data_ready(channel);
}

void kv_harddrv_c::atapi_read_cd(unsigned channel, const u8* cdb) {
  ata_drive_t& d = selected(channel);
  u32 lba = be32(cdb + 2);
  s64 length = be24(cdb + 6);
  // The upper five bits choose the parts of a sector to return. The lower three are ignored, so a
  // request for error flags has no effect.
  u8 selection = cdb[9] & 0xF8;
  // No blocks, or no part of them, is a valid request that moves no data.
  if (length == 0 || selection == 0x00) {
    atapi_done(channel);
    return;
  }
  if (selection == 0x10) {
    // User data alone is 2048 bytes a block, and all parts together make the raw sector of 2352.
    // Other combinations are refused.
    d.buffer_size = 2048;
  } else if (selection == 0xF8) {
    d.buffer_size = 2352;
  } else {
    KV_DLOG_ERROR("Read CD: unknown format");
    atapi_fail(channel, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CDB);
    return;
  }
  // Blocks past the end of the medium are refused before any data moves.
  if (u64(lba) + u64(length) > d.block_count) {
    atapi_fail(channel, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
    return;
  }
  // buffer_size is settled by now, as the lazy start needs it. Two raw sectors make 4704 bytes,
  // loaded one at a time by load_next_cd_block.
  s64 bytes = length * s64(d.buffer_size);
  begin_atapi_transfer(channel, cdb[0], bytes, bytes, true);
  d.read_blocks_left = length;
  d.read_lba = lba;
  atapi_data_ready(channel);
}
