// The drives of the floppy controller: media types and their geometry, opening a
// medium (image file, host drive or "vvfat:" folder), moving sectors to and from it,
// the drives' parameters with their run-time changes, and the CMOS drive bytes.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "devices/bus/device_registry.h"
#include "devices/storage/floppy.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"
#include "host/host_file.h"
#include "host/host_floppy.h"
#include "images/hdimage.h"

namespace {

// Each row's sectors is tracks * heads * spt, for example 80 * 2 * 18 = 2880. The last column is a
// set of drive types: bit n-1 stands for devtype n, the form setup_drives stores in
// drive_type_mask. So 0x18 lets a 1.44M medium into devtypes 4 and 5, and 0x1F lets a 720K one
// into devtypes 1 to 5.
const floppy_geometry_t media_geometry[] = {
    {FLOPPY_160K, 40, 1, 8, 320, 0x03},   {FLOPPY_180K, 40, 1, 9, 360, 0x03},
    {FLOPPY_320K, 40, 2, 8, 640, 0x03},   {FLOPPY_360K, 40, 2, 9, 720, 0x03},
    {FLOPPY_720K, 80, 2, 9, 1440, 0x1F},  {FLOPPY_1_2, 80, 2, 15, 2400, 0x02},
    {FLOPPY_1_44, 80, 2, 18, 2880, 0x18}, {FLOPPY_2_88, 80, 2, 36, 5760, 0x10},
};

// "1.44M" image files larger than a plain 1.44M disk, taken by their exact size.
const struct {
  // The size must equal tracks * heads * spt * 512, since evaluate_media picks the row by size and
  // takes the geometry from it: 82 * 2 * 21 * 512 = 1763328.
  u32 size;
  u8 tracks, heads, spt;
} oversize_144[] = {
    {1720320, 80, 2, 21},
    {1763328, 82, 2, 21},
    {1884160, 80, 2, 23},
};

// Whether `size` bytes are a whole floppy medium of some type.
bool is_medium_size(u64 size) {
  // Widened to 64 bits to compare with a file size; a 720K row gives 1440 * 512 = 737280.
  for (const auto& row : media_geometry)
    if (u64(row.sectors) * 512 == size) return true;
  for (const auto& big : oversize_144)
    if (big.size == size) return true;
  return false;
}

// The configuration's name of a medium type ("1.44M").
const char* media_name(unsigned type) {
  static const char* const names[] = {"1.2M", "1.44M", "2.88M", "720K", "360K", "160K", "180K", "320K"};
  // The names must stay in the order of the type constants from FLOPPY_1_2 to FLOPPY_320K, because
  // the offset from FLOPPY_1_2 is the index. A type outside that range gives "?" instead of
  // reading past the array.
  return type >= FLOPPY_1_2 && type <= FLOPPY_320K ? names[type - FLOPPY_1_2] : "?";
}

// Any drive number other than 0 selects the second list, so callers must keep to 0 and 1.
const char* drive_list(unsigned drive) { return drive ? KV_PARAM_FLOPPY_1 : KV_PARAM_FLOPPY_0; }

// The path of `member` of the drive's list, in `path`.
const char* member_path(char (&path)[32], unsigned drive, const char* member) {
  // The result points into the caller's array and lives as long as that does. Taking the array by
  // reference keeps its length, so sizeof is 32 and not the size of a pointer.
  snprintf(path, sizeof(path), "%s.%s", drive_list(drive), member);
  return path;
}

kv_parameter_c* drive_param(unsigned drive, const char* member) {
  char path[32];
  return kv_siminterface->lookup_param(member_path(path, drive, member), nullptr);
}

s64 drive_num(unsigned drive, const char* member) {
  char path[32];
  return kv_param_num(member_path(path, drive, member), 0);
}

void set_drive_num(unsigned drive, const char* member, s64 value) {
  // The cast yields null for a missing parameter or one that is not a number, and the store is
  // then skipped.
  auto* p = dynamic_cast<kv_number_param_c*>(drive_param(drive, member));
  if (p) p->set_value(value);
}

const char* drive_text(unsigned drive, const char* member) {
  char path[32];
  return kv_param_string(member_path(path, drive, member), "none");
}

// The drive number of a parameter of "floppy.0" or "floppy.1", or -1.
int drive_of(kv_parameter_c* param) {
  // The parent list's own name decides, so this works for whichever member of the drive's list a
  // hook was called with.
  kv_list_c* parent = param->get_parent();
  if (!parent) return -1;
  const char* name = parent->get_name();
  if (!strcmp(name, "0")) return 0;
  if (!strcmp(name, "1")) return 1;
  return -1;
}

}  // namespace

const floppy_geometry_t* floppy_geometry_of(unsigned type) {
  // The result points into the static table and is never to be freed; a type without a row gives
  // null, which evaluate_media refuses.
  for (const auto& row : media_geometry)
    if (row.type == type) return &row;
  return nullptr;
}

// ---- Drive set-up at init.

void kv_fdc_c::setup_drives() {
  // Slots 2 and 3 have no parameters and keep a zero mask, which is how floppy_xfer knows there is
  // no drive. The slots are overwritten without close_media, so no medium may be open here.
  for (int i = 0; i < 4; i++) {
    media[i] = floppy_t{};
    media_present[i] = 0;
    drive_type_mask[i] = 0;
  }
  drive_count = 0;
  for (unsigned d = 0; d < 2; d++) {
    s64 devtype = drive_num(d, "devtype");
    if (devtype > 0 && devtype <= FDRIVE_350ED) {
      // Devtypes count from 1, so devtype 4 becomes 1 << 3 = 0x08. A devtype outside the range
      // leaves the mask at 0, and then no medium matches the drive.
      drive_type_mask[d] = u8(1 << (devtype - 1));
      drive_count++;
      status_item[d] = kv_gui ? kv_gui->add_status_item(d ? " B: " : " A: ", 0) : -1;
    } else {
      status_item[d] = -1;
    }
    s64 type = drive_num(d, "type");
    if (type != FLOPPY_NONE && drive_num(d, "status") == KV_MEDIA_INSERTED) {
      // This has to be set before evaluate_media, which chooses the open mode from it and may
      // itself raise it.
      media[d].write_protected = drive_num(d, "readonly") ? 1 : 0;
      const char* path = drive_text(d, "path");
      if (evaluate_media(drive_type_mask[d], u8(type), path, &media[d])) {
        media_present[d] = 1;
        KV_DLOG_INFO(d ? "fd1: '%s' ro=%d, h=%d,t=%d,spt=%d" : "fd0: '%s' ro=%d, h=%d,t=%d,spt=%d", path,
                     media[d].write_protected, media[d].heads, media[d].tracks, media[d].spt);
        // The medium may have been opened read-only after a failed read/write attempt; the
        // parameter then follows what really happened.
        if (media[d].write_protected) set_drive_num(d, "readonly", 1);
      } else {
        // A medium that did not open must not stay listed as inserted.
        set_drive_num(d, "status", KV_MEDIA_EJECTED);
      }
    }
  }
  kv_cmos_iface_c* cmos = device_registry.active_cmos;
  if (cmos == &device_registry.stub_cmos) return;
  u32 type_a = u32(drive_num(0, "devtype")) & 0x0F;
  u32 type_b = u32(drive_num(1, "devtype")) & 0x0F;
  // Drive A goes in the high nibble and drive B in the low one: devtypes 4 and 2 give 0x42.
  cmos->set_reg(0x10, (type_a << 4) | type_b);
  // Bits 0, 6 and 7 of the equipment byte describe the floppy drives and are rebuilt here; the
  // other bits are kept. Bit 0 says there is a drive and bits 6-7 hold the count less one, so two
  // drives add 0x41 and no drive adds nothing.
  u32 equipment = cmos->get_reg(0x14) & 0x3E;
  if (drive_count) equipment |= ((drive_count - 1) << 6) | 0x01;
  cmos->set_reg(0x14, equipment);
}

// ---- Opening and closing a medium.

void kv_fdc_c::close_media(floppy_t* m) {
  // A closed medium has fd -1, so closing twice does no harm. write_protected is left alone on
  // purpose: evaluate_media closes first and then still needs the mode its caller set.
  if (m->fd >= 0) {
    // A folder medium carries fd 0 merely as a sign that it is open. That number is no handle of
    // ours, so this branch must not pass it to host_file_close.
    if (m->is_vvfat) {
      if (m->image) {
        m->image->close();
        delete m->image;
      }
      m->image = nullptr;
      m->is_vvfat = 0;
    } else {
      // Ejected or powered off, the medium keeps every sector it took.
      if (!m->write_protected) host_file_sync(m->fd);
      host_file_close(m->fd);
    }
  }
  m->fd = -1;
  m->short_file_bytes = 0;
}

bool kv_fdc_c::evaluate_media(u8 devtype_mask, u8 type, const char* path, floppy_t* m) {
  // From here to a successful open fd is -1, so the early returns below leave a properly closed
  // medium.
  close_media(m);
  if (type == FLOPPY_NONE) return false;
  const floppy_geometry_t* row = floppy_geometry_of(type);
  if (!row) {
    KV_DLOG_ERROR("evaluate_media: unknown media type %d", type);
    return false;
  }
  // A 1.2M medium (0x02) in a drive with mask 0x08 shares no bit and is refused. A missing drive
  // has mask 0 and refuses all types.
  if ((row->allowed_drives & devtype_mask) == 0) {
    KV_DLOG_ERROR("evaluate_media: media type %d not valid for this floppy drive", type);
    return false;
  }

  // If the drive has another mask or the folder does not open, control falls through and the whole
  // text, prefix included, is tried as an ordinary path.
  if (!strncmp(path, "vvfat:", 6) && devtype_mask == 0x08) {
    kv_hdimage_ctl_iface_c* ctl = device_registry.active_hdimage_ctl;
    // 1474560 is 2880 * 512, the size of a 1.44M disk.
    disk_image_t* image = ctl ? ctl->init_image(KV_IMAGE_MODE_VVFAT, 1474560, "") : nullptr;
    if (image && image->open(path + 6) == 0) {
      m->type = FLOPPY_1_44;
      m->tracks = image->cylinders;
      m->heads = image->heads;
      m->spt = image->spt;
      m->sectors = 2880;
      m->is_vvfat = 1;
      // The medium owns the image from here on; close_media closes and deletes it.
      m->image = image;
      m->fd = 0;
      return true;
    }
    delete image;
  }

  if (host_floppy_is_drive_path(path)) {
    // This first open is read-only and serves to learn the geometry; the drive is then reopened in
    // the mode the medium needs.
    int fd = host_floppy_open(path, true);
    if (fd < 0) {
      KV_DLOG_ERROR("Cannot open floppy drive");
      return false;
    }
    host_floppy_geometry_t geometry;
    bool known = host_floppy_geometry(fd, &geometry);
    host_file_close(fd);
    if (!known) {
      KV_DLOG_ERROR("No media in floppy drive");
      return false;
    }
    fd = host_floppy_open(path, m->write_protected != 0);
    // A medium that refuses writing is tried again read-only. write_protected stays raised, and
    // the callers copy it to the "readonly" parameter.
    if (fd < 0 && !m->write_protected) {
      KV_DLOG_INFO("tried to open '%s' read/write: %s", path, host_last_error_text());
      m->write_protected = 1;
      fd = host_floppy_open(path, true);
    }
    if (fd < 0) {
      KV_DLOG_INFO("tried to open '%s' read only: %s", path, host_last_error_text());
      m->type = type;
      return false;
    }
    m->fd = fd;
    m->type = type;
    m->tracks = geometry.tracks;
    m->heads = geometry.heads;
    m->spt = geometry.spt;
    m->sectors = m->tracks * m->heads * m->spt;
    // The geometry comes from the host and not from the table, so it is checked here: a zero in it
    // makes sectors 0, and the other limits are two heads, 255 tracks and 255 sectors per track.
    if (m->sectors == 0 || m->heads > 2 || m->spt > 255 || m->tracks > 255) {
      close_media(m);
      return false;
    }
    return true;
  }

  int fd = host_file_open(path, m->write_protected ? KV_OPEN_RDONLY : KV_OPEN_RDWR);
  if (fd < 0 && !m->write_protected) {
    KV_DLOG_INFO("tried to open '%s' read/write: %s", path, host_last_error_text());
    m->write_protected = 1;
    fd = host_file_open(path, KV_OPEN_RDONLY);
  }
  if (fd < 0) {
    KV_DLOG_INFO("tried to open '%s' read only: %s", path, host_last_error_text());
    m->type = type;
    return false;
  }
  // Stored before the checks that follow, so that close_media can release the file when one of
  // them fails.
  m->fd = fd;
  u64 size = 0;
  // A writer takes the image for itself; readers share it with each other only.
  if (!lock_image_medium(fd, path, !m->write_protected)) {
    close_media(m);
    return false;
  }
  switch (host_medium_kind(fd, &size)) {
    case HOST_MEDIUM_FAILED:
      KV_DLOG_PANIC("fstat floppy 0 drive image file returns error: %s", host_last_error_text());
      close_media(m);
      return false;
    case HOST_MEDIUM_REGULAR: break;
    case HOST_MEDIUM_CHAR:
    case HOST_MEDIUM_BLOCK:
      m->tracks = m->heads = m->spt = m->sectors = 0;
      close_media(m);
      return false;
    default:
      KV_DLOG_ERROR("unknown mode type");
      close_media(m);
      return false;
  }
  // A smaller medium in a bigger drive's type, or an image of fewer whole sectors, is a
  // disk with fewer sectors (its missing ones are not found); any other size is no
  // floppy image.
  if (size < u64(row->sectors) * 512 && !is_medium_size(size) && (size == 0 || size % 512 != 0)) {
    KV_DLOG_ERROR(
        "fd%c: the image '%s' holds %llu bytes, which is no floppy's size; a %s floppy holds %u bytes",
        m == &media[1] ? '1' : '0', path, static_cast<unsigned long long>(size), media_name(type),
        unsigned(row->sectors) * 512);
    close_media(m);
    return false;
  }
  m->type = type;
  m->tracks = row->tracks;
  m->heads = row->heads;
  m->spt = row->spt;
  m->sectors = row->sectors;
  // The geometry stays that of the full type; this field remembers where the file really ends, and
  // 0 means it is not short. floppy_xfer uses it to refuse writes past that point.
  m->short_file_bytes = size < u64(row->sectors) * 512 ? size : 0;
  // A file larger than its type is accepted just for the 1.44M type and on an exact size match:
  // 1720320 bytes become 80 tracks, 2 heads and 21 sectors, 3360 in all.
  if (size > u64(row->sectors) * 512) {
    bool known = false;
    if (type == FLOPPY_1_44) {
      for (const auto& big : oversize_144) {
        if (size != big.size) continue;
        m->tracks = big.tracks;
        m->heads = big.heads;
        m->spt = big.spt;
        m->sectors = u32(big.tracks) * big.heads * big.spt;
        known = true;
      }
      if (!known) KV_DLOG_ERROR("evaluate_media: file '%s' of unknown size %lu", path, (unsigned long)size);
    } else {
      KV_DLOG_ERROR("evaluate_media: size of file '%s' (%lu) too large for selected type", path,
                    (unsigned long)size);
    }
    if (!known) {
      close_media(m);
      return false;
    }
  }
  return m->sectors != 0;
}

// ---- Sector transfer.

floppy_xfer_status_t kv_fdc_c::floppy_xfer(u8 drive, u32 offset, u8* buf, u32 count, floppy_dir_t dir) {
  // Keeps the index inside the four slots.
  drive &= 3;
  if (drive_type_mask[drive] == 0) {
    KV_DLOG_PANIC("floppy_xfer: bad drive #%d", drive);
    return FLOPPY_XFER_NO_DRIVE;
  }
  floppy_t& m = media[drive];
  KV_DLOG_DEBUG("floppy_xfer: drive=%u, offset=%u, bytes=%u, direction=%s floppy", drive, offset, count,
                dir == FROM_FLOPPY ? "from" : "to");
  // Nothing outside the medium is ever read or written.
  if (m.fd < 0 || u64(offset) + count > u64(m.sectors) * 512) return FLOPPY_XFER_NO_SECTOR;
  // The folder image has a current position and must be moved first; the host file calls take the
  // offset themselves.
  if (m.is_vvfat && (!m.image || m.image->lseek(offset, KV_SEEK_SET) < 0)) {
    KV_DLOG_PANIC("could not perform lseek() to %d on floppy image file", offset);
    return FLOPPY_XFER_NO_SECTOR;
  }
  if (dir == FROM_FLOPPY) {
    s64 got = m.is_vvfat ? m.image->read(buf, count) : host_file_read_at(m.fd, offset, buf, count);
    // What was not delivered is zeroed, so the caller never sees old contents of buf: 200 bytes of
    // 512 leave 312 to clear.
    if (got < s64(count)) {
      if (got > 0) {
        KV_DLOG_INFO("partial read() on floppy image returns %u/%u", unsigned(got), count);
        memset(buf + got, 0, count - size_t(got));
      } else {
        KV_DLOG_INFO("read() on floppy image returns 0");
        memset(buf, 0, count);
      }
    }
    return FLOPPY_XFER_OK;
  }
  // Callers are expected to have tested write protection already; if execution gets past the
  // assertion, the write is still refused.
  KV_ASSERT(!m.write_protected);
  if (m.write_protected) return FLOPPY_XFER_WRITE_FAILED;
  // With a 737280-byte image, sector 1439 ends exactly at the limit and is written, while sector
  // 1440 is refused.
  if (m.short_file_bytes && u64(offset) + count > m.short_file_bytes) {
    // The sector lies past what the image holds: there is no such sector on this
    // medium, and writing it would grow the file into another medium's size.
    KV_DLOG_ERROR("write to sector %u beyond the end of the %lu-byte image refused", offset / 512,
                  (unsigned long)m.short_file_bytes);
    return FLOPPY_XFER_NO_SECTOR;
  }
  s64 put = m.is_vvfat ? m.image->write(buf, count) : host_file_write_at(m.fd, offset, buf, count);
  // A partial write counts as a failure just like an error does.
  if (put != s64(count)) {
    // The guest learns it from the command's status; the run goes on.
    KV_DLOG_ERROR("could not perform write() on floppy image file: %s", host_last_error_text());
    return FLOPPY_XFER_WRITE_FAILED;
  }
  return FLOPPY_XFER_OK;
}

// ---- Insert and eject.

unsigned kv_fdc_c::set_media_status(unsigned drive, unsigned status) {
  if (drive > 1) return 0;
  u32 type = u32(drive_num(drive, "type"));
  // Returns whether a medium is in the drive afterwards. An unchanged state ends here, except that
  // a present medium whose type parameter differs goes on to be opened again. A changed path alone
  // is not noticed, which is why apply_changes ejects first.
  if (media_present[drive] == status) {
    if (status == 0) return 0;
    if (media[drive].type == type) return 1;
  }
  if (status == 0) {
    close_media(&media[drive]);
    media_present[drive] = 0;
    set_drive_num(drive, "status", KV_MEDIA_EJECTED);
    // Bit 7 of the digital input register is the disk-change line, by which the guest learns that
    // the medium went away.
    DIR[drive] |= 0x80;
    return 0;
  }
  const char* path = drive_text(drive, "path");
  if (!strcmp(path, "none")) return 0;
  if (evaluate_media(drive_type_mask[drive], u8(type), path, &media[drive])) {
    media_present[drive] = 1;
    KV_DLOG_INFO(drive ? "fd1: '%s' ro=%d, h=%d,t=%d,spt=%d" : "fd0: '%s' ro=%d, h=%d,t=%d,spt=%d", path,
                 media[drive].write_protected, media[drive].heads, media[drive].tracks, media[drive].spt);
    if (media[drive].write_protected) set_drive_num(drive, "readonly", 1);
    set_drive_num(drive, "status", KV_MEDIA_INSERTED);
    return 1;
  }
  // evaluate_media has already closed the old medium, so the drive is empty now and the parameters
  // are brought in line with that.
  media_present[drive] = 0;
  set_drive_num(drive, "status", KV_MEDIA_EJECTED);
  set_drive_num(drive, "type", FLOPPY_NONE);
  return 0;
}

// ---- Parameter hooks and the run-time option handler.

const char* kv_fdc_c::path_hook(kv_parameter_c* param, int set, const char* oldval, const char* newval,
                                int maxlen) {
  // A null, empty or "none" path all mean no medium and are answered with one spelling.
  const char* answer = (!newval || !*newval || !strcmp(newval, "none")) ? "none" : newval;
  char name[64];
  param->full_path(name, sizeof(name));
  if (strcmp(name, "floppy.0.path") != 0 && strcmp(name, "floppy.1.path") != 0) {
    if (floppy_model())
      KV_LOG_PANIC(&floppy_model()->log, "floppy_param_string_handler called with unknown parameter '%s'",
                   name);
    return answer;
  }
  if (!set || !floppy_model()) return answer;
  // "floppy." is seven characters long, so index 7 is the drive digit; the comparison above has
  // made sure it is 0 or 1.
  int drive = name[7] - '0';
  kv_fdc_c* fdc = floppy_model();
  if (drive_num(drive, "devtype") == 0) {
    KV_LOG_ERROR(&fdc->log, "Cannot add a floppy drive at runtime");
    auto* text = static_cast<kv_string_param_c*>(param);
    // The hook is taken off while "none" is stored, so that set_text does not call back into this
    // function.
    text->set_text_hook(nullptr);
    text->set_text("none");
    text->set_text_hook(path_hook);
  }
  // The hook just marks the drive; apply_changes does the reopening once the options are applied.
  if (drive_num(drive, "status") == KV_MEDIA_INSERTED) fdc->media[drive].param_changed = 1;
  return answer;
}

s64 kv_fdc_c::status_hook(kv_parameter_c* param, int set, s64 val) {
  if (!set || !floppy_model()) return val;
  int drive = drive_of(param);
  if (drive < 0) return val;
  floppy_t& m = floppy_model()->media[drive];
  if (!strcmp(param->get_name(), "status")) {
    m.param_changed = 1;
  } else if (!strcmp(param->get_name(), "readonly")) {
    // evaluate_media reads the mode from the medium and not from the parameter, so the new value
    // has to be stored here.
    m.write_protected = val ? 1 : 0;
    m.param_changed = 1;
  }
  return val;
}

int kv_fdc_c::apply_changes(void* owner) {
  kv_fdc_c* fdc = floppy_model();
  if (!fdc) return 0;
  for (unsigned d = 0; d < 2; d++) {
    if (!fdc->media[d].param_changed) continue;
    // Read before the eject below, which itself sets the status parameter to ejected and would
    // lose the request.
    s64 status = drive_num(d, "status");
    // Ejecting first raises the disk-change bit and keeps the insert below from returning early
    // because the type is the same.
    if (fdc->media_present[d]) fdc->set_media_status(d, 0);
    if (status == KV_MEDIA_INSERTED) fdc->set_media_status(d, 1);
    // Cleared last, so that marks the hooks make while set_media_status stores parameters do not
    // start another round.
    fdc->media[d].param_changed = 0;
  }
  return 0;
}

void kv_fdc_c::install_param_hooks(bool install) {
  if (!kv_siminterface) return;
  for (unsigned d = 0; d < 2; d++) {
    // Parameters that are missing or of another type are skipped. Removing the hooks leaves the
    // run-time changeable mark as it is.
    if (auto* path = dynamic_cast<kv_string_param_c*>(drive_param(d, "path"))) {
      path->set_text_hook(install ? path_hook : nullptr);
      if (install) path->set_runtime_changeable(1);
    }
    for (const char* member : {"readonly", "status"}) {
      if (auto* p = dynamic_cast<kv_number_param_c*>(drive_param(d, member))) {
        p->set_value_hook(install ? status_hook : nullptr);
        if (install) p->set_runtime_changeable(1);
      }
    }
  }
  if (install) kv_siminterface->add_runtime_option_handler(this, apply_changes);
}
