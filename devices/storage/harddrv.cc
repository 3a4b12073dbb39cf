// The hard-drive controller: configuration, port map, task-file registers, software
// reset, CMOS bytes, CD-ROM media changes and saved state.
#include "devices/storage/harddrv.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "devices/bus/device_registry.h"
#include "framework/config_checks.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"
#include "images/cdrom_media.h"
#include "images/hdimage.h"

// Indexed by unit; the same words appear in the parameter paths ("ata.0.master") and in the
// configuration keywords ("ata0-master").
static const char* const kUnitNames[2] = {"master", "slave"};

namespace {

// Register offsets after decoding: 0-7 the command block, 16 + n the control block.
enum : unsigned { REG_ALT_STATUS = 22, REG_DRIVE_ADDRESS = 23 };

// The cast is unchecked, so the path must name a list. Callers that may meet an absent list test
// the result for null.
kv_list_c* drive_params(unsigned channel, unsigned unit) {
  char path[32];
  snprintf(path, sizeof(path), "ata.%u.%s", channel, kUnitNames[unit & 1]);
  return static_cast<kv_list_c*>(kv_siminterface->lookup_param(path, nullptr));
}

void set_status_param(kv_list_c* params, unsigned status) {
  if (kv_enum_param_c* p = kv_siminterface->get_param_enum("status", params)) p->set_value(status);
}

kv_host_gui_c* gui() { return kv_gui; }

// "kelvorc.txt:5: " for the drive whose line is known, so its mistake is found there.
std::string line_place(unsigned channel, unsigned unit) {
  // An unknown place gives an empty string, so callers can put the result in front of a message
  // without a test. They use c_str() inside the logging call, where the temporary string is still
  // alive.
  char keyword[16];
  snprintf(keyword, sizeof(keyword), "ata%u-%s", channel, kUnitNames[unit & 1]);
  const char* place = config_line_of(keyword);
  return place ? std::string(place) + ": " : std::string();
}

}  // namespace

KV_DEVICE_DECLARE(harddrv, kv_harddrv_c, hd, KV_DEVICE_AS_LOADED)

kv_harddrv_c::kv_harddrv_c() {
  log.set_log_name_and_tag("harddrv", "HD");
  // Clears the drives byte by byte, so the channel and drive types must stay plain data without
  // members that have constructors of their own.
  memset(channels, 0, sizeof(channels));
  static const u8 recovery[8] = {0x01, 0x06, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00};
  for (ata_channel_t& ch : channels) {
    for (ata_drive_t& d : ch.units) {
      memcpy(d.recovery_page_bytes, recovery, sizeof(recovery));
      d.image = nullptr;
      d.host_cd = nullptr;
      d.status_item = -1;
    }
  }
  // 10000 means that no timer is registered yet; init registers one just while this value stands.
  seek_timer_slot = 10000;
}

kv_harddrv_c::~kv_harddrv_c() {
  for (unsigned c = 0; c < KV_ATA_CHANNELS; c++) {
    for (unsigned u = 0; u < 2; u++) {
      ata_drive_t& d = channels[c].units[u];
      // The order matters: flush while the image is still open, then close, then delete. A failed
      // flush is logged and the drive is released all the same.
      if (d.image) {
        // The end of the run is a power-off: the drive keeps what it was given.
        if (!d.image->flush()) KV_DLOG_ERROR("ata%u-%u: could not flush hard drive image file", c, u);
        d.image->close();
        delete d.image;
        d.image = nullptr;
      }
      delete d.host_cd;
      d.host_cd = nullptr;
      // The parameters can outlive the controller, so its hooks are taken off them here.
      if (kv_siminterface) remove_drive_hooks(c, u);
    }
  }
  KV_DLOG_DEBUG("Exit");
}

// Run for every unit and not just CD-ROM drives; clearing a hook that was never set changes
// nothing.
void kv_harddrv_c::remove_drive_hooks(unsigned channel, unsigned unit) {
  kv_list_c* params = drive_params(channel, unit);
  if (!params) return;
  if (kv_string_param_c* path = kv_siminterface->get_param_string("path", params))
    path->set_text_hook(nullptr);
  if (kv_enum_param_c* status = kv_siminterface->get_param_enum("status", params))
    status->set_value_hook(nullptr);
}

// ---------------------------------------------------------------------------------
// Initialisation

void kv_harddrv_c::init() {
  // The steps build on each other: addresses first, then the port map, then the drives, which need
  // ioaddr1, and last the CMOS bytes, which need the drives' final geometry.
  for (unsigned c = 0; c < KV_ATA_CHANNELS; c++) {
    char path[40];
    snprintf(path, sizeof(path), "ata.%u.resources", c);
    kv_list_c* res = static_cast<kv_list_c*>(kv_siminterface->lookup_param(path, nullptr));
    ata_channel_t& ch = channels[c];
    if (res && kv_param_num("enabled", 0, res) == 1) {
      ch.ioaddr1 = u16(kv_param_num("ioaddr1", 0, res));
      ch.ioaddr2 = u16(kv_param_num("ioaddr2", 0, res));
      ch.irq = u8(kv_param_num("irq", 0, res));
      if (ch.ioaddr1 == 0 || ch.ioaddr2 == 0 || ch.irq == 0)
        KV_DLOG_PANIC("incoherency for ata channel %d: io1=0x%x, io2=%x, irq=%d", c, ch.ioaddr1, ch.ioaddr2,
                      ch.irq);
      // Ports past 0xFFFF would wrap onto the DMA controller: such a channel gets none.
      if (ch.ioaddr1 > 0xFFF8 || ch.ioaddr2 > 0xFFF8) {
        KV_DLOG_PANIC("ata channel %d: io1=0x%x, io2=0x%x run past port 0xffff", c, ch.ioaddr1, ch.ioaddr2);
        // 0xFFF8 is the last base whose eight registers still fit, ending at 0xFFFF. With both
        // addresses at 0 the loops below map no ports and set up no drives for this channel.
        ch.ioaddr1 = ch.ioaddr2 = 0;
      }
    } else {
      // Address 0 is the mark of an unused channel: decode_port skips it, and irq 0 keeps the
      // interrupt calls away.
      ch.ioaddr1 = ch.ioaddr2 = 0;
      ch.irq = 0;
    }
  }

  // The port map: the data port takes 16- and 32-bit accesses, every other register
  // bytes only. With ioaddr2 0x3F0 the control ports 0x3F6/0x3F7 belong to the floppy
  // controller, which forwards them through virt_read_handler/virt_write_handler.
  for (unsigned c = 0; c < KV_ATA_CHANNELS; c++) {
    ata_channel_t& ch = channels[c];
    char name[8];
    snprintf(name, sizeof(name), "ATA%u", c);
    if (ch.irq) device_registry.claim_irq(ch.irq, name);
    if (ch.ioaddr1) {
      // The last argument is a set of access widths in bytes: 6 is 2 + 4 for the data port, while
      // the registers below pass 1.
      device_registry.add_port_reader(this, read_handler, ch.ioaddr1, name, 6);
      device_registry.add_port_writer(this, write_handler, ch.ioaddr1, name, 6);
      for (unsigned off = 1; off <= 7; off++) {
        device_registry.add_port_reader(this, read_handler, ch.ioaddr1 + off, name, 1);
        device_registry.add_port_writer(this, write_handler, ch.ioaddr1 + off, name, 1);
      }
    }
    if (ch.ioaddr2 && ch.ioaddr2 != 0x3F0) {
      // Two registers of the control block are mapped, at base + 6 and base + 7; a base of 0x370
      // gives ports 0x376 and 0x377.
      for (unsigned off = 6; off <= 7; off++) {
        device_registry.add_port_reader(this, read_handler, ch.ioaddr2 + off, name, 1);
        device_registry.add_port_writer(this, write_handler, ch.ioaddr2 + off, name, 1);
      }
    }
    ch.drive_select = 0;
  }
  // Reset before the drive loop, since init_cdrom_drive numbers the drives by it.
  cdrom_drive_count = 0;

  for (unsigned c = 0; c < KV_ATA_CHANNELS; c++) {
    for (unsigned u = 0; u < 2; u++) {
      ata_drive_t& d = channels[c].units[u];
      // The values are positional, so they depend on the order of the fields in the status
      // structure.
      d.status = {0, 1, 0, 1, 0, 0, 0, 0, 0};
      // Error 1, count 1, sector 1 and cylinder 0 are what an ATA disk shows after a reset; a
      // CD-ROM drive gets its own count in init_cdrom_drive.
      d.error_register = 1;
      d.head_no = 0;
      d.sector_count = 1;
      d.sector_no = 1;
      d.cylinder_no = 0;
      d.current_command = 0;
      d.buffer_index = 0;
      d.control_reset = 0;
      d.control_disable_irq = 0;
      d.reset_in_progress = 0;
      d.multiple_sectors = 0;
      d.lba_mode = 0;
      d.features = 0;
      d.mdma_mode = 0;
      d.udma_mode = 0;
      // The unit counts as absent until init_disk or init_cdrom_drive sets its kind, so the two
      // continue statements below need no clean-up.
      d.kind = ATA_DEVICE_NONE;
      d.status_item = -1;
      d.identify_valid = false;

      kv_list_c* params = drive_params(c, u);
      if (!params || !channels[c].ioaddr1) continue;
      const unsigned type = kv_param_enum("type", ATA_DEVICE_NONE, params);
      if (type == ATA_DEVICE_NONE) continue;

      const char* model = kv_param_string("model", "", params);
      // The name is padded with spaces or cut to exactly 40 characters, the length of the model
      // field in ATA identify data.
      snprintf(d.model_name, sizeof(d.model_name), "%-40.40s", model);

      if (type == ATA_DEVICE_DISK) {
        // A drive that cannot be set up is left absent; the others still start.
        if (!init_disk(c, u, params)) {
          // init_disk can fail with the image object still attached. It has closed the image if it
          // was opened, and the object is freed here.
          if (d.image) {
            delete d.image;
            d.image = nullptr;
          }
          d.kind = ATA_DEVICE_NONE;
        }
      } else if (type == ATA_DEVICE_CDROM) {
        init_cdrom_drive(c, u, params);
      }
    }
  }

  // A CMOS loaded from an image file keeps its own contents.
  if (!kv_param_bool(KV_PARAM_CLOCK_CMOS_CMOSIMAGE_ENABLED, false)) write_cmos_bytes();

  // The slot is kept over repeated calls of init, so one controller registers a single timer.
  if (seek_timer_slot == 10000) {
    seek_timer_slot = kv_pc_services.timer_register_usec(this, seek_tick, 100000, false, false, "HD/CD seek");
    kv_pc_services.mark_work_timer(seek_timer_slot);  // the drive's work, not a clock
  }
  pci_present = kv_param_bool(KV_PARAM_PCI_ENABLED, false);
  // The list of run-time handlers has no removal, and a controller may be made again
  // (a new run in the same process): the handler is registered once and reaches the
  // controller of the moment through the global pointer, never a deleted one.
  static bool runtime_handler_added = false;
  // The flag takes the result of the registration, so one that failed is tried again at the next
  // init.
  if (!runtime_handler_added)
    runtime_handler_added = kv_siminterface->add_runtime_option_handler(nullptr, cdrom_runtime_handler);
}

// Returns false when the disk cannot be used. The caller then frees the image and sets the kind
// back, so nothing here undoes those two.
bool kv_harddrv_c::init_disk(unsigned c, unsigned u, kv_list_c* params) {
  ata_drive_t& d = channels[c].units[u];
  KV_DLOG_DEBUG("Hard-Disk on target %d/%d", c, u);
  d.kind = ATA_DEVICE_DISK;
  if (gui()) {
    char label[16];
    snprintf(label, sizeof(label), "HD:%u-%s", c, u ? "S" : "M");
    d.status_item = gui()->add_status_item(label, 1);
  }
  u32 cyl = u32(kv_param_num("cylinders", 0, params));
  u32 heads = u32(kv_param_num("heads", 0, params));
  u32 spt = u32(kv_param_num("spt", 0, params));
  u8 mode_value = u8(kv_param_enum("mode", 0, params));
  // The first factor is widened so that the product is made in 64 bits: 16383/16/63 is 8455200768
  // bytes, more than 32 bits hold.
  u64 disk_size = u64(cyl) * heads * spt * 512;
  d.image = device_registry.active_hdimage_ctl
                ? device_registry.active_hdimage_ctl->init_image(mode_value, disk_size,
                                                                 kv_param_string("journal", "", params))
                : nullptr;
  // Covers both a missing image controller and one that made no image.
  if (!d.image) return false;
  const char* path = kv_param_string("path", "", params);
  KV_DLOG_INFO("HD on ata%d-%d: '%s', '%s' mode", c, u, path,
               mode_value < KV_IMAGE_MODE_COUNT ? hdimage_mode_names[mode_value] : "?");
  // The configured geometry goes into the image before it is opened. apply_geometry later reads it
  // back from there, because an image with its own geometry reports that one instead.
  d.image->cylinders = cyl;
  d.image->heads = heads;
  d.image->spt = spt;
  if (d.image->open(path) < 0) {
    KV_DLOG_PANIC("%sata%d-%d: could not open hard drive image file '%s'", line_place(c, u).c_str(), c, u,
                  path);
    return false;
  }
  // The image is open by now, so this failure has to close it, unlike the one above.
  if (!apply_geometry(c, u)) {
    d.image->close();
    return false;
  }
  return true;
}

// Settles the geometry in one of three ways: the image's own, the configured one, or a cylinder
// count derived from the size. Heads and sectors per track are checked before they are used as
// divisors.
bool kv_harddrv_c::apply_geometry(unsigned c, unsigned u) {
  disk_image_t* img = channels[c].units[u].image;
  u32 caps = img->capabilities();
  // An image that knows its own geometry is accepted as it is, without the size comparison below.
  if (caps & KV_IMAGE_CAP_OWN_GEOMETRY) {
    KV_DLOG_INFO("ata%d-%d: image geometry: CHS=%d/%d/%d", c, u, img->cylinders, img->heads, img->spt);
    return true;
  }
  // A cylinder count other than 0 means the geometry was specified; 0 asks for it to be derived,
  // which the image must support.
  if (img->cylinders != 0) {
    if (img->heads == 0 || img->spt == 0) {
      KV_DLOG_PANIC("ata%d-%d cannot have zero cylinders, heads, or sectors/track", c, u);
      return false;
    }
    KV_DLOG_INFO("ata%d-%d: using specified geometry: CHS=%d/%d/%d", c, u, img->cylinders, img->heads,
                 img->spt);
  } else if (caps & KV_IMAGE_CAP_DERIVE_GEOMETRY) {
    if (img->heads == 0 || img->spt == 0) {
      // Without heads or sectors there is no cylinder count to derive: the drive is absent.
      KV_DLOG_PANIC("ata%d-%d cannot have zero heads, or sectors/track", c, u);
      return false;
    }
    // Rounds down: 104857600 bytes with 16 heads and 63 sectors are 203 cylinders of 516096 bytes,
    // and the remaining 90112 bytes lie outside the CHS range. An image smaller than one cylinder
    // gives 0 and is refused by the last line of this method.
    img->cylinders = u32(img->hd_size / (u64(img->heads) * img->spt * 512));
    KV_DLOG_INFO("ata%d-%d: autodetect geometry: CHS=%d/%d/%d", c, u, img->cylinders, img->heads, img->spt);
  } else {
    KV_DLOG_PANIC("ata%d-%d cannot have zero cylinders, heads, or sectors/track", c, u);
    return false;
  }
  u64 chs = u64(img->cylinders) * img->heads * img->spt * 512;
  // With the image of 104857600 bytes and 16/63, 204 cylinders would need 105283584 bytes and are
  // reported. Heads and spt are not zero here, so the division in the message is defined.
  if (chs > img->hd_size) {
    KV_DLOG_PANIC(
        "%sata%d-%d: specified geometry doesn't fit on disk image: %u/%u/%u (cylinders/heads/spt) hold "
        "%llu bytes, the image %llu (%llu cylinders of %u/%u)",
        line_place(c, u).c_str(), c, u, img->cylinders, img->heads, img->spt,
        static_cast<unsigned long long>(chs), static_cast<unsigned long long>(img->hd_size),
        static_cast<unsigned long long>(img->hd_size / (u64(img->heads) * img->spt * 512)), img->heads,
        img->spt);
  } else if (chs < img->hd_size) {
    // This is no error; the surplus is merely out of reach of CHS addressing.
    KV_DLOG_INFO("ata%d-%d: extra data outside of CHS address range", c, u);
  }
  // A geometry of no sectors at all leaves nothing to address.
  return img->cylinders != 0;
}

// Unlike init_disk this has no failure result: without a host drive or a disc the unit still
// exists, with no medium in it.
void kv_harddrv_c::init_cdrom_drive(unsigned c, unsigned u, kv_list_c* params) {
  ata_drive_t& d = channels[c].units[u];
  if (kv_list_c* runtime =
          static_cast<kv_list_c*>(kv_siminterface->lookup_param("menu.runtime.cdrom", nullptr)))
    runtime->add(params);
  params->set_options(KV_LIST_SERIES | KV_LIST_BOX_TITLE);
  params->set_runtime_changeable(1);
  kv_string_param_c* path = kv_siminterface->get_param_string("path", params);
  kv_enum_param_c* status = kv_siminterface->get_param_enum("status", params);
  if (path) {
    // The two hooks only mark the drive as changed; apply_cdrom_changes does the work later.
    path->set_text_hook(cdrom_path_handler);
    path->set_runtime_changeable(1);
  }
  if (status) {
    status->set_value_hook(cdrom_status_handler);
    status->set_runtime_changeable(1);
  }
  KV_DLOG_DEBUG("CDROM on target %d/%d", c, u);
  d.kind = ATA_DEVICE_CDROM;
  d.cdrom_locked = 0;
  d.sense.sense_key = 0;
  d.sense.asc = 0;
  d.sense.ascq = 0;
  if (gui()) {
    char label[16];
    snprintf(label, sizeof(label), "CD:%u-%s", c, u ? "S" : "M");
    d.status_item = gui()->add_status_item(label, 1);
  }
  // Drives are numbered in the order they are found, the first one being '1'.
  d.device_number_char = char('1' + cdrom_drive_count);
  cdrom_drive_count++;
  // Replaces the count of 1 that init gave the unit as a disk's value.
  d.sector_count = 0;
  const char* path_text = path ? path->get_text() : "";
  // This may stay null; the places here that use host_cd test it first.
  d.host_cd = device_registry.active_hdimage_ctl ? device_registry.active_hdimage_ctl->init_cdrom(path_text)
                                                 : nullptr;
  KV_DLOG_INFO("CD on ata%d-%d: '%s'", c, u, path_text);
  if (status && status->get_value() == 1) {
    // No path is passed, since init_cdrom has just been given it; set_cd_media_status passes the
    // current path instead.
    if (d.host_cd && d.host_cd->load_cdrom(nullptr)) {
      KV_DLOG_INFO("Media present in CD-ROM drive");
      d.medium_present = 1;
      d.block_count = d.host_cd->get_capacity();
      // CD blocks hold 2048 bytes, so 512 of them make one megabyte: 333000 blocks are shown as
      // 650.39 MB.
      KV_DLOG_INFO("Capacity is %d sectors (%.2f MB)", d.block_count, d.block_count / 512.0);
    } else {
      KV_DLOG_INFO("Could not locate CD-ROM, continuing with media not present");
      d.medium_present = 0;
      // The parameter must not go on saying that a disc is inserted when none could be loaded.
      set_status_param(params, 0);
    }
  } else {
    KV_DLOG_INFO("Media not present in CD-ROM drive");
    d.medium_present = 0;
  }
}

// The BIOS reads the first channel's disk geometry, the translation of every disk and
// the boot sequence from the CMOS.
void kv_harddrv_c::write_cmos_bytes() {
  kv_cmos_iface_c* cmos = device_registry.active_cmos;
  ata_drive_t& m = channels[0].units[0];
  ata_drive_t& s = channels[0].units[1];
  // The high nibble belongs to the master and the low one to the slave. It is cleared first
  // because the disks below add their nibble with OR.
  cmos->set_reg(0x12, 0);
  if (m.kind == ATA_DEVICE_DISK && m.image) {
    disk_image_t* img = m.image;
    // Nibble 0xF says that the real type is in the extended byte, 0x19 here and 0x1A for the
    // slave. 0x2F is type 47, the user-defined one, whose geometry follows in the next registers.
    cmos->set_reg(0x12, cmos->get_reg(0x12) | 0xF0);
    cmos->set_reg(0x19, 0x2F);
    // Low byte first: 1024 cylinders are stored as 0x00 and 0x04.
    cmos->set_reg(0x1B, img->cylinders & 0xFF);
    cmos->set_reg(0x1C, (img->cylinders >> 8) & 0xFF);
    cmos->set_reg(0x1D, img->heads);
    // A write precompensation cylinder of 0xFFFF means none.
    cmos->set_reg(0x1E, 0xFF);
    cmos->set_reg(0x1F, 0xFF);
    cmos->set_reg(0x20, img->heads < 9 ? 0xC0 : 0xC8);
    // The landing zone is set to the cylinder count by copying the two bytes written above, so
    // those must come first.
    cmos->set_reg(0x21, cmos->get_reg(0x1B));
    cmos->set_reg(0x22, cmos->get_reg(0x1C));
    cmos->set_reg(0x23, img->spt);
  }
  // The same layout for the slave, in registers 0x24 to 0x2C.
  if (s.kind == ATA_DEVICE_DISK && s.image) {
    disk_image_t* img = s.image;
    cmos->set_reg(0x12, cmos->get_reg(0x12) | 0x0F);
    cmos->set_reg(0x1A, 0x2F);
    cmos->set_reg(0x24, img->cylinders & 0xFF);
    cmos->set_reg(0x25, (img->cylinders >> 8) & 0xFF);
    cmos->set_reg(0x26, img->heads);
    cmos->set_reg(0x27, 0xFF);
    cmos->set_reg(0x28, 0xFF);
    cmos->set_reg(0x29, img->heads < 9 ? 0x00 : 0x80);
    cmos->set_reg(0x2A, cmos->get_reg(0x24));
    cmos->set_reg(0x2B, cmos->get_reg(0x25));
    cmos->set_reg(0x2C, img->spt);
  }

  // Two bits per disk are added with OR below, so both registers start from zero.
  cmos->set_reg(0x39, 0);
  cmos->set_reg(0x3A, 0);
  static const char* const translation_names[] = {"none", "lba", "large", "rechs", "auto"};
  for (unsigned c = 0; c < KV_ATA_CHANNELS; c++) {
    for (unsigned u = 0; u < 2; u++) {
      ata_drive_t& d = channels[c].units[u];
      if (d.kind != ATA_DEVICE_DISK || !d.image) continue;
      kv_list_c* params = drive_params(c, u);
      u32 translation = kv_param_enum("translation", 0, params);
      // Auto picks a translation from the geometry. 1024/16/63 fits the BIOS limits and gets none;
      // 2048/16/63 has 32768 tracks, at most 131072, and gets large; 16383/16/63 has 262128 and
      // gets lba.
      if (translation == 4) {
        u16 cyl = u16(d.image->cylinders), heads = u16(d.image->heads), spt = u16(d.image->spt);
        if (heads > 16 || cyl > 1024 || spt > 63)
          translation = (u32(cyl) * heads < 0x20001) ? 2 : 1;
        else
          translation = 0;
        KV_DLOG_INFO("translation on ata%d-%d set to '%s'", c, u, translation_names[translation]);
      }
      // None is already there as zero bits, and a value above 3 would spill into the next disk's
      // field.
      if (translation == 0 || translation > 3) continue;
      // Register 0x39 serves channels 0 and 1, and 0x3A channels 2 and 3. The slave of channel 1
      // gets shift 4 + 2 = 6, so lba there adds 0x40.
      unsigned reg = 0x39 + c / 2;
      unsigned shift = (c & 1) * 4 + (u ? 2 : 0);
      cmos->set_reg(reg, cmos->get_reg(reg) | (translation << shift));
    }
  }

  u32 d1 = kv_param_enum(KV_PARAM_BOOT_PARAMS_BOOT_DRIVE1, 0);
  u32 d2 = kv_param_enum(KV_PARAM_BOOT_PARAMS_BOOT_DRIVE2, 0);
  u32 d3 = kv_param_enum(KV_PARAM_BOOT_PARAMS_BOOT_DRIVE3, 0);
  u32 r2d = cmos->get_reg(0x2D);
  // Bit 0x20 depends on the first boot choice alone and is cleared when that is not 1; the other
  // bits of the register are kept.
  cmos->set_reg(0x2D, d1 == 1 ? (r2d | 0x20) : (r2d & ~0x20u));
  KV_DLOG_INFO("Using boot sequence %s, %s, %s", kv_param_choice(KV_PARAM_BOOT_PARAMS_BOOT_DRIVE1, ""),
               kv_param_choice(KV_PARAM_BOOT_PARAMS_BOOT_DRIVE2, ""),
               kv_param_choice(KV_PARAM_BOOT_PARAMS_BOOT_DRIVE3, ""));
  // First choice in the low nibble, second in the high one: 2 and 3 give 0x32.
  cmos->set_reg(0x3D, (d1 | (d2 << 4)) & 0xFF);
  u32 sig_value = u32(kv_param_num(KV_PARAM_BOOT_PARAMS_FLOPPY_SIG_CHECK, 0));
  // The third boot choice shares this register with the signature setting: choice 1 with the check
  // disabled gives 0x11. A value other than 0 disables the check.
  cmos->set_reg(0x38, (sig_value | (d3 << 4)) & 0xFF);
  KV_DLOG_INFO("Floppy boot signature check is %sabled", sig_value ? "dis" : "en");
}

void kv_harddrv_c::seek_tick(void* owner) {}

// Drops the interrupt lines and nothing else; the drives' registers and media stay as they are.
void kv_harddrv_c::reset(unsigned kind) {
  for (ata_channel_t& ch : channels)
    if (ch.irq) device_registry.active_pic->lower_irq(ch.irq);
}

// ---------------------------------------------------------------------------------
// Ports

u32 kv_harddrv_c::read_handler(void* owner, u32 port, unsigned len) {
  // The owner is the pointer given to add_port_reader in init, which is this controller.
  return static_cast<kv_harddrv_c*>(owner)->read_port(port, len);
}

void kv_harddrv_c::write_handler(void* owner, u32 port, u32 value, unsigned len) {
  static_cast<kv_harddrv_c*>(owner)->write_port(port, value, len);
}

u32 kv_harddrv_c::virt_read_handler(u32 port, unsigned len) { return read_port(port, len); }

void kv_harddrv_c::virt_write_handler(u32 port, u32 value, unsigned len) { write_port(port, value, len); }

bool kv_harddrv_c::decode_port(u32 port, bool is_read, unsigned* channel, unsigned* offset) {
  // Tells which channel and register a port means. The configured blocks are tried first: with
  // bases 0x1F0 and 0x370, port 0x1F6 gives offset 6, and 0x376 gives 6 + 16 = 22, the alternate
  // status. The mask takes away the low three bits, so a base must be a multiple of 8. When the
  // result is false, channel and offset are not set.
  for (unsigned c = 0; c < KV_ATA_CHANNELS; c++) {
    const ata_channel_t& ch = channels[c];
    if (ch.ioaddr1 && (port & 0xFFF8) == ch.ioaddr1) {
      *channel = c;
      *offset = port - ch.ioaddr1;
      return true;
    }
    if (ch.ioaddr2 && (port & 0xFFF8) == ch.ioaddr2) {
      *channel = c;
      *offset = port - ch.ioaddr2 + 16;
      return true;
    }
  }
  // These two ports go to channel 0 even if no channel has its control block at 0x3F0. A write to
  // 0x3F7 is not taken here.
  if (port == 0x3F6 || (is_read && port == 0x3F7)) {
    *channel = 0;
    *offset = port == 0x3F6 ? REG_ALT_STATUS : REG_DRIVE_ADDRESS;
    return true;
  }
  return false;
}

u8 kv_harddrv_c::status_byte(unsigned channel) {
  // This does more than look: each call moves the index counter of the selected drive, and reads
  // of the alternate status count as well.
  ata_drive_t& d = selected(channel);
  const ata_status_flags_t& s = d.status;
  u8 value = u8((s.busy ? 0x80 : 0) | (s.drive_ready ? 0x40 : 0) | (s.write_fault ? 0x20 : 0) |
                (s.seek_complete ? 0x10 : 0) | (s.drq ? 0x08 : 0) | (s.corrected_data ? 0x04 : 0) |
                (s.index_pulse ? 0x02 : 0) | (s.err ? 0x01 : 0));
  // One status read in ten shows the index mark, as of the read before.
  d.status.index_pulse_count++;
  if (d.status.index_pulse_count > 9) {
    d.status.index_pulse = 1;
    d.status.index_pulse_count = 0;
  } else {
    d.status.index_pulse = 0;
  }
  return value;
}

u32 kv_harddrv_c::read_port(u32 port, unsigned len) {
  unsigned channel, offset;
  if (!decode_port(port, true, &channel, &offset)) {
    // Nothing decodes the port: the bus floats.
    KV_DLOG_ERROR("read: unable to find ATA channel, ioport=0x%04x", port);
    // All bits of the access width are ones: 0xFF for one byte, 0xFFFF for two. The width must be
    // 1, 2 or 4, since 0 would shift by 32, which is undefined.
    return 0xFFFFFFFFu >> (32 - 8 * len);
  }
  if (offset == 0) return read_data(channel, port, len);
  return read_register(channel, offset, port, len);
}

u32 kv_harddrv_c::read_register(unsigned channel, unsigned offset, u32 port, unsigned len) {
  ata_channel_t& ch = channels[channel];
  ata_drive_t& d = selected(channel);
  // With no drive on the channel the task-file registers read as 0. If one of the two exists, the
  // selected unit's copy is shown even when that unit is absent; writes keep both copies alike.
  bool any = any_drive_exists(channel);
  u32 value = 0;
  switch (offset) {
    case 1: value = any ? d.error_register : 0; break;
    case 2: value = any ? d.sector_count : 0; break;
    case 3: value = any ? d.sector_no : 0; break;
    case 4: value = any ? (d.cylinder_no & 0xFF) : 0; break;
    case 5: value = any ? (d.cylinder_no >> 8) : 0; break;
    // Bits 7 and 5 are always set. Unit 1 in LBA mode with head 3 reads as 0xA0 + 0x40 + 0x10 + 3
    // = 0xF3.
    case 6: value = 0xA0 | (d.lba_mode ? 0x40 : 0) | ((ch.drive_select & 1) << 4) | (d.head_no & 0x0F); break;
    case 7:
    case REG_ALT_STATUS:
      // An absent unit shows 0, neither busy nor ready, which lets the guest find out that it is
      // not there.
      value = selected_exists(channel) ? status_byte(channel) : 0;
      // Reading the status register acknowledges the interrupt; the alternate status shows the
      // same byte without doing so.
      if (offset == 7 && ch.irq) device_registry.active_pic->lower_irq(ch.irq);
      break;
    case REG_DRIVE_ADDRESS: value = 0xFF; break;
    default:
      KV_DLOG_ERROR("hard drive: io read to address %x unsupported", port);
      return 0xFF;
  }
  KV_DLOG_DEBUG("8-bit read from %04x = %02x {%s}", port, value, kind_text(channel));
  return value;
}

void kv_harddrv_c::write_port(u32 port, u32 value, unsigned len) {
  unsigned channel, offset;
  if (!decode_port(port, false, &channel, &offset)) {
    KV_DLOG_ERROR("write: unable to find ATA channel, ioport=0x%04x", port);
    return;
  }
  // Tested first so that ordinary port writes do not pay for the texts of messages nobody sees.
  if (log.wants(LOG_LEVEL_DEBUG)) {
    const char* kind = kind_text(channel);
    if (len == 1)
      log.log_debug("8-bit write to %04x = %02x {%s}", port, value, kind);
    else if (len == 2)
      log.log_debug("16-bit write to %04x = %04x {%s}", port, value, kind);
    else if (len == 4)
      log.log_debug("32-bit write to %04x = %08x {%s}", port, value, kind);
    else
      log.log_debug("unknown-size write to %04x = %08x {%s}", port, value, kind);
  }
  if (offset == 0) {
    write_data(channel, port, value, len);
    return;
  }
  // Offset 7 is the status register on reads but starts a command on writes, so it never reaches
  // write_register.
  if (offset == 7) {
    write_command(channel, port, u8(value));
    return;
  }
  write_register(channel, offset, port, value, len);
}

void kv_harddrv_c::write_register(unsigned channel, unsigned offset, u32 port, u32 value, unsigned len) {
  ata_channel_t& ch = channels[channel];
  u8 v = u8(value);
  switch (offset) {
    case 1:
      // Both units take the write, as the two drives on an ATA cable do, whichever one is
      // selected. The old value moves to the hob field first, because 48-bit commands write a
      // register twice.
      for (ata_drive_t& d : ch.units) {
        d.hob_feature = d.features;
        d.features = v;
      }
      if (v == 0xFF)
        KV_DLOG_DEBUG("no precompensation {%s}", kind_text(channel));
      else
        KV_DLOG_DEBUG("precompensation value %02x {%s}", v, kind_text(channel));
      break;
    case 2:
      // For a 48-bit count of 256 the guest writes 1 and then 0, which leaves hob_nsector 1 and
      // sector_count 0.
      for (ata_drive_t& d : ch.units) {
        d.hob_nsector = d.sector_count;
        d.sector_count = v;
      }
      KV_DLOG_DEBUG("sector count = %u {%s}", v, kind_text(channel));
      break;
    case 3:
      for (ata_drive_t& d : ch.units) {
        d.hob_sector = d.sector_no;
        d.sector_no = v;
      }
      KV_DLOG_DEBUG("sector number = %u {%s}", v, kind_text(channel));
      break;
    case 4:
      for (ata_drive_t& d : ch.units) {
        // Just the low half moves to the hob field and is replaced; the high half belongs to
        // register 5.
        d.hob_lcyl = u8(d.cylinder_no);
        d.cylinder_no = u16((d.cylinder_no & 0xFF00) | v);
      }
      KV_DLOG_DEBUG("cylinder low = %02xh {%s}", v, kind_text(channel));
      break;
    case 5:
      for (ata_drive_t& d : ch.units) {
        d.hob_hcyl = u8(d.cylinder_no >> 8);
        d.cylinder_no = u16((v << 8) | (d.cylinder_no & 0xFF));
      }
      KV_DLOG_DEBUG("cylinder high = %02xh {%s}", v, kind_text(channel));
      break;
    case 6: {
      // Missing fixed bits are logged and the write still takes effect.
      if ((v & 0xA0) != 0xA0) KV_DLOG_DEBUG("IO write 0x%04x (%02x): not 1x1xxxxxb", port, v);
      // Read before drive_select changes, so it is the mode of the unit selected until now.
      bool was_lba = selected(channel).lba_mode != 0;
      // 0xF3 selects unit 1 with LBA on and head bits 3. Head and mode go to both units, so they
      // hold after a later switch of drives too.
      ch.drive_select = (v >> 4) & 1;
      u32 lba = (v >> 6) & 1;
      if (!was_lba && lba) KV_DLOG_DEBUG("enabling LBA mode");
      for (ata_drive_t& d : ch.units) {
        d.head_no = v & 0x0F;
        d.lba_mode = lba;
      }
      if (!selected_exists(channel))
        KV_DLOG_DEBUG("ata%d: device set to %d which does not exist", channel, ch.drive_select);
      break;
    }
    case REG_ALT_STATUS: write_device_control(channel, v); break;
    // The drive address register only drives the bus on reads.
    case REG_DRIVE_ADDRESS:
      KV_DLOG_ERROR("hard drive: write of %02x to the read-only drive address register %x ignored", v, port);
      break;
    default: KV_DLOG_ERROR("hard drive: io write to address %x = %02x ignored", port, v); break;
  }
}

void kv_harddrv_c::write_device_control(unsigned channel, u8 value) {
  ata_channel_t& ch = channels[channel];
  // Taken before the loop stores the new bits, because a reset begins when bit 2 goes from 0 to 1
  // and not while it merely stays set.
  u32 previous_reset = selected(channel).control_reset;
  for (ata_drive_t& d : ch.units) {
    // The bits are kept in place, as 4 and 2 rather than 1; the saved state relies on that form.
    d.control_reset = value & 0x04;
    d.control_disable_irq = value & 0x02;
  }
  KV_DLOG_DEBUG("ata%d: adapter control reg: reset controller = %d", channel, (value & 4) ? 1 : 0);
  KV_DLOG_DEBUG("ata%d: adapter control reg: disable irq = %d", channel, (value & 2) ? 1 : 0);
  // Start of a software reset: both units turn busy and not ready, and a command under way is
  // dropped along with its buffer position. They stay so until the guest clears the bit, normally
  // by writing 0x04 and then 0x00.
  if (!previous_reset && (value & 0x04)) {
    KV_DLOG_DEBUG("Enter RESET mode");
    for (ata_drive_t& d : ch.units) {
      d.status.busy = 1;
      d.status.drive_ready = 0;
      d.reset_in_progress = 1;
      d.status.write_fault = 0;
      d.status.seek_complete = 1;
      d.status.drq = 0;
      d.status.corrected_data = 0;
      d.status.err = 0;
      d.error_register = 1;
      d.current_command = 0;
      d.buffer_index = 0;
      d.multiple_sectors = 0;
      d.lba_mode = 0;
      // This overrides the bit stored above: a write of 0x06 that begins a reset leaves interrupts
      // enabled.
      d.control_disable_irq = 0;
    }
    // An interrupt still pending from the dropped command must not reach the guest after the
    // reset.
    if (ch.irq) device_registry.active_pic->lower_irq(ch.irq);
  } else if (selected(channel).reset_in_progress && !(value & 0x04)) {
    KV_DLOG_DEBUG("Reset complete {%s}", kind_text(channel));
    for (unsigned u = 0; u < 2; u++) {
      ata_drive_t& d = ch.units[u];
      d.status.busy = 0;
      d.status.drive_ready = 1;
      d.reset_in_progress = 0;
      load_device_signature(channel, u);
    }
  }
  KV_DLOG_DEBUG("ata%d: adapter control reg: disable irq = %d", channel,
                selected(channel).control_disable_irq ? 1 : 0);
}

// ---------------------------------------------------------------------------------
// CD-ROM media

unsigned kv_harddrv_c::get_first_cd_handle() {
  // A handle is channel * 2 + unit, so handle 5 is the slave of channel 2. The lowest one that is
  // a CD-ROM drive wins.
  for (unsigned h = 0; h < 8; h++)
    if (channels[h / 2].units[h % 2].kind == ATA_DEVICE_CDROM) return h;
  return KV_ATA_NO_DRIVE;
}

unsigned kv_harddrv_c::get_cd_media_status(u32 handle) {
  if (handle > 7) return 0;
  return channels[handle / 2].units[handle % 2].medium_present;
}

unsigned kv_harddrv_c::set_cd_media_status(u32 handle, unsigned status) {
  KV_DLOG_DEBUG("set_cd_media_status handle=%d status=%d", handle, status);
  if (handle > 7) return 0;
  unsigned channel = handle / 2, unit = handle % 2;
  ata_drive_t& d = channels[channel].units[unit];
  kv_list_c* params = drive_params(channel, unit);
  // Returns the state the drive ends up in, which need not be the one asked for. A request that
  // changes nothing ends here, with no reload and no interrupt.
  if (status == d.medium_present) return status;
  if (d.kind != ATA_DEVICE_CDROM) return 0;
  if (status == 0) {
    // The guest has locked the tray, so the eject is refused and the answer is that the medium is
    // still in.
    if (d.cdrom_locked) return 1;
    if (d.host_cd) d.host_cd->unload_cdrom();
    d.medium_present = 0;
    set_status_param(params, 0);
    return 0;
  }
  const char* path = kv_param_string("path", "", params);
  if (d.host_cd && d.host_cd->load_cdrom(path)) {
    KV_DLOG_INFO("Media present in CD-ROM drive");
    d.medium_present = 1;
    d.block_count = d.host_cd->get_capacity();
    KV_DLOG_INFO("Capacity is %d sectors (%.2f MB)", d.block_count, d.block_count / 512.0);
    set_status_param(params, 1);
    // Sense key 6 with code 0x28 is the SCSI unit attention "medium may have changed". It is set
    // before the interrupt so that the guest finds it when it asks.
    d.sense.sense_key = 6;
    d.sense.asc = 0x28;
    d.sense.ascq = 0;
    raise_drive_interrupt(channel);
    return 1;
  }
  KV_DLOG_INFO("Could not locate CD-ROM, continuing with media not present");
  // The old disc is gone or was never there, so both the drive and its parameter say empty.
  d.medium_present = 0;
  set_status_param(params, 0);
  return 0;
}

int kv_harddrv_c::drive_handle_of_param(kv_parameter_c* param) {
  kv_list_c* parent = param->get_parent();
  if (!parent) return -1;
  char path[64];
  parent->full_path(path, sizeof(path));
  if (strncmp(path, "ata.", 4) != 0) return -1;
  // The digit after "ata." is the channel: for a member of "ata.1.slave" the handle is 1 * 2 + 1 =
  // 3. A parameter outside the ATA lists gives -1.
  int channel = path[4] - '0';
  if (channel < 0 || channel >= KV_ATA_CHANNELS) return -1;
  return channel * 2 + (!strcmp(parent->get_name(), "slave") ? 1 : 0);
}

const char* kv_harddrv_c::cdrom_path_handler(kv_parameter_c* param, int set, const char* oldval,
                                             const char* newval, int maxlen) {
  // A plain read of the parameter passes through unchanged.
  if (!set) return newval;
  if (!newval || !*newval) {
    // An empty path means no medium; storing it runs this hook again with "none".
    static_cast<kv_string_param_c*>(param)->set_text("none");
    return "none";
  }
  int handle = drive_handle_of_param(param);
  if (handle < 0) {
    if (harddrv_model())
      harddrv_model()->log.log_panic("cdrom_path_handler called with unexpected parameter '%s'",
                                     param->get_name());
    return newval;
  }
  // The drive is only marked, and the medium changes later in apply_cdrom_changes. While no
  // controller exists there is nothing to mark.
  if (harddrv_model() && !strcmp(param->get_name(), "path"))
    harddrv_model()->channels[handle / 2].units[handle % 2].media_change_pending = true;
  return newval;
}

s64 kv_harddrv_c::cdrom_status_handler(kv_parameter_c* param, int set, s64 val) {
  if (!set) return val;
  int handle = drive_handle_of_param(param);
  if (handle < 0) {
    if (harddrv_model())
      harddrv_model()->log.log_panic("cdrom_status_handler called with unexpected parameter '%s'",
                                     param->get_name());
    return val;
  }
  // Marks the drive for an insert or eject from the menu, in the same way as a new path.
  if (harddrv_model() && !strcmp(param->get_name(), "status"))
    harddrv_model()->channels[handle / 2].units[handle % 2].media_change_pending = true;
  return val;
}

int kv_harddrv_c::cdrom_runtime_handler(void* owner) {
  // The owner was registered as null; the controller of the moment is looked up at each call, and
  // there may be none.
  if (harddrv_model()) harddrv_model()->apply_cdrom_changes();
  return 0;
}

void kv_harddrv_c::apply_cdrom_changes() {
  for (unsigned h = 0; h < 8; h++) {
    ata_drive_t& d = channels[h / 2].units[h % 2];
    if (!d.media_change_pending) continue;
    // Read before the eject, which sets the status parameter to 0 and would lose the request.
    unsigned wanted = kv_param_enum("status", 0, drive_params(h / 2, h % 2));
    // Ejecting first makes a new path take effect, since an insert into a full drive returns at
    // once. If the tray is locked, the old disc stays and the insert below changes nothing.
    set_cd_media_status(h, 0);
    if (wanted == 1) set_cd_media_status(h, 1);
    // Cleared last, because storing the status parameter above may run the hook and set the mark
    // again.
    d.media_change_pending = false;
  }
}

// ---------------------------------------------------------------------------------
// Saved state

void kv_harddrv_c::declare_state() {
  // Absent units get no entry, so this must run after init, and the layout of the saved state
  // follows the configured drives.
  kv_list_c* list = state_list("hard_drive", "Hard Drive State");
  if (!list) return;
  for (unsigned c = 0; c < KV_ATA_CHANNELS; c++) {
    char name[8];
    snprintf(name, sizeof(name), "%u", c);
    kv_list_c* chan = new kv_list_c(list, name);
    for (unsigned u = 0; u < 2; u++) {
      ata_drive_t& d = channels[c].units[u];
      if (d.kind == ATA_DEVICE_NONE) continue;
      kv_list_c* drive = new kv_list_c(chan, u ? "drive1" : "drive0");
      if (d.image) d.image->register_image_state(drive);
      new kv_data_param_c(drive, "buffer", d.buffer, KV_ATA_STATE_BUFFER_BYTES);
      kv_list_c* status = new kv_list_c(drive, "status");
      KV_STATE_FLAG(status, d.status.busy);
      KV_STATE_FLAG(status, d.status.drive_ready);
      KV_STATE_FLAG(status, d.status.write_fault);
      KV_STATE_FLAG(status, d.status.seek_complete);
      KV_STATE_FLAG(status, d.status.drq);
      KV_STATE_FLAG(status, d.status.corrected_data);
      KV_STATE_FLAG(status, d.status.index_pulse);
      KV_STATE_NUM(status, d.status.index_pulse_count);
      KV_STATE_FLAG(status, d.status.err);
      KV_STATE_NUM(drive, d.error_register, 16);
      KV_STATE_NUM(drive, d.head_no, 16);
      KV_STATE_NUM(drive, d.sector_count, 16);
      KV_STATE_NUM(drive, d.sector_no, 16);
      KV_STATE_NUM(drive, d.cylinder_no, 16);
      KV_STATE_NUM(drive, d.buffer_size, 16);
      KV_STATE_NUM(drive, d.buffer_index, 16);
      KV_STATE_NUM(drive, d.drq_index, 16);
      KV_STATE_NUM(drive, d.current_command, 16);
      KV_STATE_NUM(drive, d.multiple_sectors, 16);
      KV_STATE_FLAG(drive, d.lba_mode);
      KV_STATE_NUM(drive, d.packet_dma, 16);
      // The last argument is the bit the flag occupies: 4 is bit 2 and, on the next line, 2 is bit
      // 1, as write_device_control stores them.
      KV_STATE_FLAG(drive, d.control_reset, 2);
      KV_STATE_FLAG(drive, d.control_disable_irq, 1);
      KV_STATE_NUM(drive, d.reset_in_progress, 16);
      KV_STATE_NUM(drive, d.features, 16);
      KV_STATE_NUM(drive, d.mdma_mode, 16);
      KV_STATE_NUM(drive, d.udma_mode, 16);
      KV_STATE_NUM(drive, d.hob_feature, 16);
      KV_STATE_NUM(drive, d.hob_nsector, 16);
      KV_STATE_NUM(drive, d.hob_sector, 16);
      KV_STATE_NUM(drive, d.hob_lcyl, 16);
      KV_STATE_NUM(drive, d.hob_hcyl, 16);
      KV_STATE_NUM(drive, d.num_sectors, 16);
      KV_STATE_FLAG(drive, d.cdrom_locked);
    }
    KV_STATE_NUM(chan, channels[c].drive_select);
  }
}

// A saved state is outside input: every number that indexes the buffer or picks a drive
// is brought back into range before the guest touches the data port again.
void kv_harddrv_c::on_state_restored() {
  for (ata_channel_t& ch : channels) {
    // It indexes the two units of the channel, so just bit 0 may remain.
    ch.drive_select &= 1;
    for (ata_drive_t& d : ch.units) {
      // Brings the flags back to the bit values write_device_control uses, whatever nonzero number
      // was loaded.
      d.control_reset = d.control_reset ? 4 : 0;
      d.control_disable_irq = d.control_disable_irq ? 2 : 0;
      // Allowed are 0 and the powers of two up to 16. Subtracting 1 and masking finds the rest: 12
      // & 11 is 8, so 12 becomes 0, while 8 & 7 is 0 and 8 stays.
      if (d.multiple_sectors > 16 || (d.multiple_sectors & (d.multiple_sectors - 1))) d.multiple_sectors = 0;
      // The size is limited first, since the index on the next line is held against it.
      if (d.buffer_size > KV_ATA_BUFFER_BYTES) d.buffer_size = KV_ATA_BUFFER_BYTES;
      if (d.buffer_index > d.buffer_size) d.buffer_index = d.buffer_size;
      if (d.drq_index > KV_ATA_BUFFER_BYTES) d.drq_index = 0;
      // The packet state is not saved; a packet command in flight ends at its next block.
      d.drq_block_size = d.buffer_size;
      d.transfer_left = 0;
      d.read_blocks_left = 0;
    }
  }
}
