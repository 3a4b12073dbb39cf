// The hard-drive controller: four ATA channels of a master and a slave drive each, every
// drive a hard disk (a disk image) or an ATAPI CD-ROM drive (a CD medium).
//
// The controller is split by concern: this header holds the records and the object;
// harddrv.cc the configuration, the port map, the task-file registers, the software
// reset, the CMOS bytes, media changes and saved state; ata_commands.cc the ATA
// command engine with PIO and bus-master transfers; ata_identify.cc the IDENTIFY words;
// atapi.cc the packet commands of the CD-ROM drives.
#pragma once

#include "devices/bus/iface.h"
#include "framework/siminterface.h"
#include "framework/types.h"

class disk_image_t;
class kv_cdrom_c;
class kv_list_c;
class kv_parameter_c;

#define KV_ATA_CHANNELS 4
// 16 sectors of 512 bytes plus 4: room for the largest MULTIPLE block or one raw CD block.
#define KV_ATA_BUFFER_BYTES 8196
#define KV_ATA_STATE_BUFFER_BYTES 8192
#define KV_ATAPI_PACKET_SIZE 12
// A drive handle: channel * 2 + (1 for the slave); this one names no drive.
#define KV_ATA_NO_DRIVE 8

// A command set indexed by opcode, built at compile time from a list of `{opcode,
// command}` rows; a row left empty (no handler, no flags) is an unknown command, and an
// opcode listed twice fails the build.
template <typename Command>
struct kv_opcode_table_t {
  Command rows[256];

  template <typename Row, unsigned N>
  static constexpr kv_opcode_table_t build(const Row (&list)[N]) {
    kv_opcode_table_t table{};
    for (const Row& row : list) {
      const Command& slot = table.rows[row.opcode];
      if (slot.run || slot.flags) throw "opcode listed twice";
      table.rows[row.opcode] = row.command;
    }
    return table;
  }
};

// Saved flags are 32-bit booleans.
struct ata_status_flags_t {
  u32 busy;
  u32 drive_ready;
  u32 write_fault;
  u32 seek_complete;
  u32 drq;
  u32 corrected_data;
  u32 index_pulse;
  u32 index_pulse_count;
  u32 err;
};

struct atapi_sense_t {
  u32 sense_key;
  u8 information[4];
  u8 command_specific[4];
  u8 key_specific[3];
  u8 fru_code;
  u8 asc;
  u8 ascq;
};

struct ata_drive_t {
  disk_image_t* image;
  ata_device_type_t kind;
  u16 identify_data[256];
  bool identify_valid;
  ata_status_flags_t status;
  u8 error_register;
  u8 head_no;
  u8 sector_count;
  u8 sector_no;
  u16 cylinder_no;
  u8 buffer[KV_ATA_BUFFER_BYTES];
  u32 buffer_size;
  u32 buffer_index;
  u32 drq_index;
  u8 current_command;
  u8 multiple_sectors;
  u32 lba_mode;
  u32 packet_dma;
  u8 mdma_mode;
  u8 udma_mode;
  u32 control_reset;
  u32 control_disable_irq;
  u8 reset_in_progress;
  u8 features;
  u8 hob_feature, hob_nsector, hob_sector, hob_lcyl, hob_hcyl;
  u32 num_sectors;
  bool addr48;
  u32 medium_present;
  u32 cdrom_locked;
  kv_cdrom_c* host_cd;
  u32 block_count;
  u32 read_lba;
  s64 read_blocks_left;
  u8 recovery_page_bytes[8];
  atapi_sense_t sense;
  u8 packet_command;
  s64 drq_block_size;
  s64 transfer_left;
  char model_name[41];
  int status_item;
  char device_number_char;
  bool media_change_pending;
};

struct ata_channel_t {
  ata_drive_t units[2];
  u32 drive_select;
  u16 ioaddr1;
  u16 ioaddr2;
  u8 irq;
};

class kv_harddrv_c : public kv_hd_iface_c {
 public:
  kv_harddrv_c();
  ~kv_harddrv_c() override;

  void init() override;
  void reset(unsigned kind) override;
  void declare_state() override;
  void on_state_restored() override;

  unsigned get_first_cd_handle() override;
  unsigned get_cd_media_status(u32 handle) override;
  unsigned set_cd_media_status(u32 handle, unsigned status) override;
  u32 virt_read_handler(u32 port, unsigned len) override;
  void virt_write_handler(u32 port, u32 value, unsigned len) override;
  bool bmdma_read_sector(u8 channel, u8* buffer, u32* sector_size) override;
  bool bmdma_write_sector(u8 channel, u8* buffer) override;
  void bmdma_complete(u8 channel) override;

  static u32 read_handler(void* owner, u32 port, unsigned len);
  static void write_handler(void* owner, u32 port, u32 value, unsigned len);
  static void seek_tick(void* owner);
  static const char* cdrom_path_handler(kv_parameter_c* param, int set, const char* oldval,
                                        const char* newval, int maxlen);
  static s64 cdrom_status_handler(kv_parameter_c* param, int set, s64 val);
  static int cdrom_runtime_handler(void* owner);

  u32 read_port(u32 port, unsigned len);
  void write_port(u32 port, u32 value, unsigned len);

  ata_drive_t& selected(unsigned channel) {
    return channels[channel].units[channels[channel].drive_select & 1];
  }
  bool drive_exists(unsigned channel, unsigned unit) const {
    return channels[channel].units[unit & 1].kind != ATA_DEVICE_NONE;
  }
  bool selected_exists(unsigned channel) const {
    return drive_exists(channel, channels[channel].drive_select);
  }
  bool any_drive_exists(unsigned channel) const {
    return drive_exists(channel, 0) || drive_exists(channel, 1);
  }
  const char* kind_text(unsigned channel) {
    return selected(channel).kind == ATA_DEVICE_CDROM ? "CD-ROM" : "DISK";
  }

  // ---- Command engine (ata_commands.cc).
  void raise_drive_interrupt(unsigned channel);
  void abort_command(unsigned channel, u8 command);
  void set_transfer_count(ata_drive_t& drive, bool lba48);
  bool calc_log_addr(unsigned channel, s64* sector);
  void advance_address(unsigned channel, s64 sector);
  bool ide_read_sector(unsigned channel, u8* buffer, u32 length);
  bool ide_write_sector(unsigned channel, const u8* buffer, u32 length);
  bool transfer_sectors(unsigned channel, u8* buffer, u32 length, bool write);
  void complete_command(unsigned channel);
  void finish_command(unsigned channel, bool drq);
  void signal_ready(unsigned channel);
  bool refused_unless_disk(unsigned channel, u8 command, const char* what);
  bool busmaster_available();
  void load_device_signature(unsigned channel, unsigned unit);
  void write_command(unsigned channel, u32 port, u8 command);
  u32 read_data(unsigned channel, u32 port, unsigned len);
  void write_data(unsigned channel, u32 port, u32 value, unsigned len);
  bool size_pio_block(unsigned channel, u8 command);
  void start_identify_transfer(unsigned channel, u8 command);
  // The block size of the MULTIPLE commands in bytes, never past the buffer.
  u32 multiple_block_bytes(const ata_drive_t& drive);

  // One handler per ATA command (a family that differs only in its row's flags shares
  // one), run by `write_command` through its table once the checks its row names have
  // passed; `command` is the opcode.
  void ata_recalibrate(unsigned channel, u8 command);
  void ata_read_sectors(unsigned channel, u8 command);
  void ata_write_sectors(unsigned channel, u8 command);
  void ata_device_reset(unsigned channel, u8 command);
  void ata_start_dma(unsigned channel, u8 command);
  void ata_read_verify_sectors(unsigned channel, u8 command);
  void ata_seek(unsigned channel, u8 command);
  void ata_execute_device_diagnostic(unsigned channel, u8 command);
  void ata_initialize_device_parameters(unsigned channel, u8 command);
  void ata_service(unsigned channel, u8 command);
  void ata_set_multiple_mode(unsigned channel, u8 command);
  void ata_flush_cache(unsigned channel, u8 command);
  void ata_standby_or_idle_immediate(unsigned channel, u8 command);
  void ata_check_power_mode(unsigned channel, u8 command);
  void ata_identify_device(unsigned channel, u8 command);
  void ata_set_features(unsigned channel, u8 command);
  void ata_read_native_max_address(unsigned channel, u8 command);

  // ---- IDENTIFY words (ata_identify.cc).
  void build_disk_identify(unsigned channel, unsigned unit);
  void build_packet_identify(unsigned channel, unsigned unit);
  void copy_identify_to_buffer(ata_drive_t& drive);

  // ---- ATAPI packet commands (atapi.cc).
  void ata_packet(unsigned channel, u8 command);
  void ata_identify_packet_device(unsigned channel, u8 command);
  void receive_packet_bytes(unsigned channel, u32 port, u32 value, unsigned len);
  void execute_packet(unsigned channel);
  u32 read_packet_data(unsigned channel, u32 port, unsigned len);
  bool packet_dma_read(unsigned channel, u8* buffer, u32* size);
  void begin_atapi_transfer(unsigned channel, u8 opcode, s64 required, s64 allocation, bool lazy);
  void atapi_cmd_error(unsigned channel, u8 key, u8 asc, bool show);
  void finish_atapi_without_data(unsigned channel);
  void atapi_data_ready(unsigned channel);
  void fill_mode_sense_page(unsigned channel, const u8* page, int page_length);
  // Loads the next medium block of a READ into the buffer; false (with the command
  // ended by its sense data) when the medium cannot give it.
  bool load_next_cd_block(unsigned channel, u8* destination);
  // The command ends with the sense `key`/`asc`, shown in the log, and the interrupt.
  void atapi_fail(unsigned channel, u8 key, u8 asc);
  // The command ends without data, with the interrupt.
  void atapi_done(unsigned channel);

  // One handler per packet command, run by `execute_packet` through its table once the
  // checks its row names have passed; `cdb` is the command packet.
  void atapi_test_unit_ready(unsigned channel, const u8* cdb);
  void atapi_request_sense(unsigned channel, const u8* cdb);
  void atapi_inquiry(unsigned channel, const u8* cdb);
  void atapi_mode_sense(unsigned channel, const u8* cdb);
  void atapi_start_stop_unit(unsigned channel, const u8* cdb);
  void atapi_prevent_allow_medium_removal(unsigned channel, const u8* cdb);
  void atapi_read_capacity(unsigned channel, const u8* cdb);
  void atapi_read(unsigned channel, const u8* cdb);
  void atapi_seek(unsigned channel, const u8* cdb);
  void atapi_read_subchannel(unsigned channel, const u8* cdb);
  void atapi_read_toc(unsigned channel, const u8* cdb);
  void atapi_read_disc_information(unsigned channel, const u8* cdb);
  void atapi_mechanism_status(unsigned channel, const u8* cdb);
  void atapi_read_cd(unsigned channel, const u8* cdb);

  // ---- Media changes (harddrv.cc).
  void apply_cdrom_changes();
  static int drive_handle_of_param(kv_parameter_c* param);

  // Messages name the channel and the drive: "ata%d-%d".
  logfunctions* kv_assert_module() { return &log; }

  ata_channel_t channels[KV_ATA_CHANNELS];
  int seek_timer_slot = 10000;
  u8 cdrom_drive_count = 0;
  u32 pci_present = 0;

 private:
  bool init_disk(unsigned channel, unsigned unit, kv_list_c* params);
  void init_cdrom_drive(unsigned channel, unsigned unit, kv_list_c* params);
  bool apply_geometry(unsigned channel, unsigned unit);
  void write_cmos_bytes();
  void write_device_control(unsigned channel, u8 value);
  void write_register(unsigned channel, unsigned offset, u32 port, u32 value, unsigned len);
  u32 read_register(unsigned channel, unsigned offset, u32 port, unsigned len);
  u8 status_byte(unsigned channel);
  bool decode_port(u32 port, bool is_read, unsigned* channel, unsigned* offset);
  void remove_drive_hooks(unsigned channel, unsigned unit);
};

KV_DEVICE_EXTERN(harddrv, kv_harddrv_c)
