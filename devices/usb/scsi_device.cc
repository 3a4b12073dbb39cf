#include "devices/usb/scsi_device.h"

#include <cstdio>
#include <cstring>

#include "devices/bus/device_model.h"
#include "framework/param.h"
#include "images/cdrom_media.h"
#include "images/hdimage.h"

namespace {

// Released records, reused by the next command of any target: a steady stream of
// commands allocates nothing after the first one.
scsi_request_t* free_requests = nullptr;
u32 serial_counter = 12345678;

u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u16 be16(const u8* p) { return u16(p[0] << 8 | p[1]); }
void put_be32(u8* p, u32 v) {
  p[0] = u8(v >> 24);
  p[1] = u8(v >> 16);
  p[2] = u8(v >> 8);
  p[3] = u8(v);
}

const u8 kNotPresentSense[18] = {0xF0, 0, 0x02, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x3A, 0, 0, 0, 0, 0};
const u8 kCachingPage[20] = {0x08, 0x12, 0x04};

}  // namespace

kv_scsi_device_c::kv_scsi_device_c(disk_image_t* image, int tcq_flag, scsi_completion_fn callback,
                                   void* owner)
    : type(KV_SCSI_DEV_DISK),
      hdimage(image),
      cluster(1),
      tcq(tcq_flag),
      completion(callback),
      completion_owner(owner) {
  log.set_log_name_and_tag("SCSID", "SCSID");
  init_common();
}

kv_scsi_device_c::kv_scsi_device_c(kv_cdrom_c* cd, int tcq_flag, scsi_completion_fn callback, void* owner)
    : type(KV_SCSI_DEV_CDROM),
      cdrom(cd),
      cluster(4),
      tcq(tcq_flag),
      completion(callback),
      completion_owner(owner) {
  log.set_log_name_and_tag("SCSIC", "SCSIC");
  init_common();
}

void kv_scsi_device_c::init_common() {
  snprintf(serial_text, sizeof(serial_text), "%u", serial_counter++);
  compute_capacity();
}

void kv_scsi_device_c::compute_capacity() {
  if (type == KV_SCSI_DEV_CDROM)
    block_count = cdrom && inserted ? cdrom->get_capacity() : 0;
  else
    block_count = hdimage ? hdimage->hd_size / 512 : 0;
  max_lba = block_count ? block_count - 1 : 0;
}

kv_scsi_device_c::~kv_scsi_device_c() {
  while (requests) {
    scsi_request_t* next = requests->next;
    delete requests;
    requests = next;
  }
  while (free_requests) {
    scsi_request_t* next = free_requests->next;
    delete free_requests;
    free_requests = next;
  }
}

void kv_scsi_device_c::set_inserted(bool in) {
  inserted = in ? 1 : 0;
  compute_capacity();
}

u32 kv_scsi_device_c::request_count() const {
  u32 n = 0;
  for (scsi_request_t* r = requests; r; r = r->next) n++;
  return n;
}

u32 kv_scsi_device_c::free_request_count() {
  u32 n = 0;
  for (scsi_request_t* r = free_requests; r; r = r->next) n++;
  return n;
}

void kv_scsi_device_c::register_scsi_state(kv_list_c* parent, const char* name) {
  if (!parent) return;
  kv_list_c* list = new kv_list_c(parent, name, "");
  new kv_shadow_num_c(list, "sense", reinterpret_cast<s32*>(&sense));
}

scsi_request_t* kv_scsi_device_c::find_request(u32 tag) {
  for (scsi_request_t* r = requests; r; r = r->next)
    if (r->tag == tag) return r;
  return nullptr;
}

scsi_request_t* kv_scsi_device_c::new_request(u32 tag) {
  scsi_request_t* r = find_request(tag);
  if (r) {
    KV_DLOG_ERROR("tag 0x%x already in use", tag);
    KV_DLOG_DEBUG("cancel tag=0x%x", tag);
    // Taken over where it stands in the list: the old command gets no completion.
  } else {
    if (free_requests) {
      r = free_requests;
      free_requests = r->next;
    } else {
      r = new scsi_request_t;
    }
    r->next = requests;
    requests = r;
  }
  r->dev = this;
  r->tag = tag;
  r->sector = 0;
  r->sector_count = 0;
  r->buf_len = 0;
  r->dir = KV_SCSI_DIR_NONE;
  return r;
}

void kv_scsi_device_c::release_request(scsi_request_t* r) {
  for (scsi_request_t** p = &requests; *p; p = &(*p)->next) {
    if (*p == r) {
      *p = r->next;
      r->next = free_requests;
      free_requests = r;
      return;
    }
  }
  KV_DLOG_ERROR("orphaned request");
}

void kv_scsi_device_c::complete(scsi_request_t* r, int status, int new_sense) {
  u32 tag = r->tag;
  KV_DLOG_DEBUG("command complete tag=0x%x status=%d sense=%d", tag, status, sense);
  sense = new_sense;
  release_request(r);
  completion(completion_owner, KV_SCSI_REASON_DONE, tag, u32(status));
}

void kv_scsi_device_c::finish_bad_tag(u32 tag) {
  sense = KV_SENSE_HARDWARE_ERROR;
  completion(completion_owner, KV_SCSI_REASON_DONE, tag, KV_SCSI_STATUS_CHECK_CONDITION);
}

void kv_scsi_device_c::cancel_request(u32 tag) {
  KV_DLOG_DEBUG("cancel tag=0x%x", tag);
  if (scsi_request_t* r = find_request(tag)) release_request(r);
}

u8* kv_scsi_device_c::get_buf(u32 tag) {
  scsi_request_t* r = find_request(tag);
  if (!r) {
    KV_DLOG_ERROR("bad buffer tag 0x%x", tag);
    return nullptr;
  }
  return r->dma_buf;
}

s64 kv_scsi_device_c::reply(scsi_request_t* r, int length, u32 allocation) {
  // A reply longer than the host allocated would leave bytes the data phase never
  // takes, and the transfer would stall on them.
  if (u32(length) > allocation) length = int(allocation);
  if (length == 0) {
    complete(r, KV_SCSI_STATUS_GOOD, KV_SENSE_NO_SENSE);
    return 0;
  }
  r->buf_len = length;
  r->sector_count = -1;
  r->dir = KV_SCSI_DIR_IN;
  return length;
}

s64 kv_scsi_device_c::send_command(u32 tag, const u8* cdb, int lun) {
  scsi_request_t* r = new_request(tag);
  u8 op = cdb[0];
  KV_DLOG_DEBUG("command: lun=%d tag=0x%x data=0x%02x", lun, tag, op);
  u64 lba;
  u32 length;
  switch (op >> 5) {
    case 0:
      lba = u64(cdb[1] & 0x1F) << 16 | u64(cdb[2]) << 8 | cdb[3];
      length = cdb[4];
      break;
    case 1:
    case 2:
      lba = be32(cdb + 2);
      length = be16(cdb + 7);
      break;
    case 5:
      lba = be32(cdb + 2);
      length = be32(cdb + 6);
      break;
    case 4:
      lba = u64(be32(cdb + 2)) << 32 | be32(cdb + 6);
      length = be32(cdb + 10);
      break;
    default:
      KV_DLOG_ERROR("Unsupported command length, command %x", op);
      fail(r, KV_SENSE_ILLEGAL_REQUEST);
      return 0;
  }
  if (!lun) lun = cdb[1] >> 5;
  if (lun) {
    KV_DLOG_ERROR("unimplemented LUN %d", lun);
    if (op != 0x03 && op != 0x12) {
      fail(r, KV_SENSE_ILLEGAL_REQUEST);
      return 0;
    }
  }
  u8* buf = r->dma_buf;
  switch (op) {
    case 0x00:
      KV_DLOG_DEBUG("Test Unit Ready");
      if (!inserted) {
        fail(r, KV_SENSE_NOT_READY);
        return 0;
      }
      break;
    case 0x03: {
      KV_DLOG_DEBUG("request Sense (len %d)", int(length));
      if (length < 4) {
        fail(r, KV_SENSE_ILLEGAL_REQUEST);
        return 0;
      }
      if (sense == KV_SENSE_NOT_READY && length >= 18) {
        memcpy(buf, kNotPresentSense, 18);
        return reply(r, 18, length);
      }
      u8 head[4] = {0xF0, 0, u8(sense), 0};
      memcpy(buf, head, 4);
      return reply(r, 4, length);
    }
    case 0x08:
    case 0x28:
    case 0x88:
    case 0x0A:
    case 0x2A:
    case 0x8A: {
      bool is_read = (op & 0x0F) == 0x08;
      KV_DLOG_DEBUG(is_read ? "Read (sector %lld, count %d)" : "Write (sector %lld, count %d)",
                    (long long)lba, int(length));
      // The whole range must lie on the medium: a write past the end would make a
      // flat image file grow, a read past it hand out bytes of no block.
      if (length && (!block_count || lba >= block_count || u64(length) > block_count - lba)) {
        fail(r, KV_SENSE_HARDWARE_ERROR);
        return 0;
      }
      if (!length) {
        complete(r, KV_SCSI_STATUS_GOOD, KV_SENSE_NO_SENSE);
        return 0;
      }
      r->sector = lba;
      r->sector_count = length;
      r->dir = is_read ? KV_SCSI_DIR_IN : KV_SCSI_DIR_OUT;
      s64 bytes = s64(length) * 512 * cluster;
      return is_read ? bytes : -bytes;
    }
    case 0x12: return inquiry(r, cdb, lun, length);
    case 0x16:
    case 0x17:
      KV_DLOG_INFO(op == 0x16 ? "Reserve(6)" : "Release(6)");
      if (cdb[1] & 1) {
        fail(r, KV_SENSE_ILLEGAL_REQUEST);
        return 0;
      }
      break;
    case 0x1A:
    case 0x5A: return mode_sense(r, cdb, length);
    case 0x1B:
      KV_DLOG_INFO("Start Stop Unit");
      if (type == KV_SCSI_DEV_CDROM && (cdb[4] & 3) == 2) {
        cdrom->unload_cdrom();
        set_inserted(false);
      }
      break;
    case 0x1E:
      KV_DLOG_INFO("Prevent Allow Medium Removal (prevent = %d)", cdb[4] & 3);
      locked = cdb[4] & 1;
      break;
    case 0x23: {
      KV_DLOG_INFO("READ FORMAT CAPACITIES (MMC)");
      memset(buf, 0, 12);
      buf[3] = 0x0C;
      put_be32(buf + 4, u32(block_count));
      buf[8] = 0x02;
      u32 block = 512u * cluster;
      buf[9] = u8(block >> 16);
      buf[10] = u8(block >> 8);
      buf[11] = u8(block);
      return reply(r, 12, be16(cdb + 7));
    }
    case 0x25:
      KV_DLOG_DEBUG("Read Capacity");
      if (!block_count) {
        fail(r, KV_SENSE_NOT_READY);
        return 0;
      }
      put_be32(buf, u32(block_count - 1 > 0xFFFFFFFFu ? 0xFFFFFFFFu : block_count - 1));
      put_be32(buf + 4, 512u * cluster);
      return reply(r, 8, 8);
    case 0x2F: KV_DLOG_INFO("Verify"); break;
    case 0x35: KV_DLOG_DEBUG("Syncronise cache (sector %lld, count %d)", (long long)lba, int(length)); break;
    case 0x43: {
      int msf = (cdb[1] >> 1) & 1, format = cdb[2] & 0x0F, track = cdb[6];
      KV_DLOG_DEBUG("Read TOC (track %d format %d msf %d)", track, format, msf);
      if (type != KV_SCSI_DEV_CDROM) {
        fail(r, KV_SENSE_ILLEGAL_REQUEST);
        return 0;
      }
      int toc_len = 0;
      if (!inserted || !cdrom->read_toc(buf, &toc_len, msf != 0, track, format) || toc_len <= 0) {
        KV_DLOG_ERROR("Read TOC error");
        fail(r, KV_SENSE_ILLEGAL_REQUEST);
        return 0;
      }
      return reply(r, toc_len, length);
    }
    case 0x46: {
      KV_DLOG_DEBUG("Get Configuration (rt %d, maxlen %d)", cdb[1] & 3, int(length));
      static const u8 kConfig[8] = {0, 0, 0, 0, 0, 0, 0, 0x08};
      memcpy(buf, kConfig, 8);
      return reply(r, 8, length);
    }
    case 0x56:
    case 0x57:
      KV_DLOG_INFO(op == 0x56 ? "Reserve(10)" : "Release(10)");
      if (cdb[1] & 3) {
        fail(r, KV_SENSE_ILLEGAL_REQUEST);
        return 0;
      }
      break;
    case 0xA0:
      KV_DLOG_INFO("Report LUNs (len %d)", int(length));
      if (length < 16) {
        fail(r, KV_SENSE_ILLEGAL_REQUEST);
        return 0;
      }
      memset(buf, 0, 16);
      buf[3] = 8;
      return reply(r, 16, length);
    default:
      KV_DLOG_ERROR("Unknown SCSI command (%2.2x)", op);
      fail(r, KV_SENSE_ILLEGAL_REQUEST);
      return 0;
  }
  complete(r, KV_SCSI_STATUS_GOOD, KV_SENSE_NO_SENSE);
  return 0;
}

s64 kv_scsi_device_c::inquiry(scsi_request_t* r, const u8* cdb, int lun, u32 allocation) {
  KV_DLOG_DEBUG("inquiry (len %d)", int(allocation));
  u8* buf = r->dma_buf;
  u8 t = type == KV_SCSI_DEV_CDROM ? 5 : 0;
  if (cdb[1] & 2) {
    KV_DLOG_ERROR("optional INQUIRY command support request not implemented");
    fail(r, KV_SENSE_ILLEGAL_REQUEST);
    return 0;
  }
  if (cdb[1] & 1) {
    u8 page = cdb[2];
    if (allocation < 4) {
      KV_DLOG_ERROR("Error: Inquiry (EVPD[%02X]) buffer size %d is less than 4", page, int(allocation));
      fail(r, KV_SENSE_ILLEGAL_REQUEST);
      return 0;
    }
    switch (page) {
      case 0x00: {
        KV_DLOG_DEBUG("Inquiry EVPD[Supported pages] buffer size %d", int(allocation));
        const u8 pages[7] = {t, 0, 0, 3, 0x00, 0x80, 0x83};
        memcpy(buf, pages, 7);
        return reply(r, 7, allocation);
      }
      case 0x80: {
        KV_DLOG_DEBUG("Inquiry EVPD[Serial number] buffer size %d\n", int(allocation));
        u32 n = u32(strlen(serial_text));
        if (n > allocation) n = allocation;
        buf[0] = t;
        buf[1] = 0x80;
        buf[2] = 0;
        buf[3] = u8(n);
        memcpy(buf + 4, serial_text, n);
        return reply(r, int(4 + n), allocation);
      }
      case 0x83: {
        KV_DLOG_DEBUG("Inquiry EVPD[Device identification] buffer size %d", int(allocation));
        const u8 head[8] = {t, 0x83, 0, 0x0D, 0x02, 0, 0, 0x0A};
        memcpy(buf, head, 8);
        memcpy(buf + 8, "SCSI drive", 10);
        return reply(r, 18, allocation);
      }
      default:
        KV_DLOG_ERROR("Error: unsupported Inquiry (EVPD[%02X]) buffer size %d", page, int(allocation));
        fail(r, KV_SENSE_ILLEGAL_REQUEST);
        return 0;
    }
  }
  if (cdb[2]) {
    KV_DLOG_ERROR("Error: Inquiry (STANDARD) page or code is non-zero [%02X]", cdb[2]);
    fail(r, KV_SENSE_ILLEGAL_REQUEST);
    return 0;
  }
  if (allocation <= 4) {
    KV_DLOG_ERROR("Error: Inquiry (STANDARD) buffer size %d is less than 5", int(allocation));
    fail(r, KV_SENSE_ILLEGAL_REQUEST);
    return 0;
  }
  if (allocation < 36)
    KV_DLOG_ERROR("Error: Inquiry (STANDARD) buffer size %d is less than 36 (TODO: only 5 required)",
                  int(allocation));
  int len = allocation > 256 ? 256 : int(allocation);
  u8 data[256] = {};
  data[0] = lun ? 0x7F : t;
  data[1] = type == KV_SCSI_DEV_CDROM ? 0x80 : 0;
  data[2] = 3;
  data[3] = 2;
  data[4] = u8(len - 5);
  data[7] = tcq ? 0x12 : 0x10;
  memcpy(data + 8, "KELVO  ", 8);
  if (!lun) memcpy(data + 16, type == KV_SCSI_DEV_CDROM ? "KELVO CD-ROM   " : "KELVO HARDDISK ", 16);
  memcpy(data + 32, "1.0", 4);
  memcpy(buf, data, len);
  return reply(r, len, allocation);
}

s64 kv_scsi_device_c::mode_sense(scsi_request_t* r, const u8* cdb, u32 allocation) {
  int page = cdb[2] & 0x3F;
  KV_DLOG_DEBUG("mode sense (page %d, len %d)", page, int(allocation));
  u8* buf = r->dma_buf;
  int n = 4;
  buf[1] = 0;
  buf[2] = type == KV_SCSI_DEV_CDROM ? 0x80 : 0;
  buf[3] = 0;
  if (page == 4 || page == 5) KV_DLOG_ERROR("mode sense: page %d not implemented", page);
  if (page == 8 || page == 0x3F) {
    memcpy(buf + n, kCachingPage, 20);
    n += 20;
  }
  if ((page == 0x2A || page == 0x3F) && type == KV_SCSI_DEV_CDROM) {
    const u8 caps[22] = {0x2A, 0x14, 0x03, 0x00, 0x7F, 0xFF, u8(locked ? 0x2F : 0x2D),
                         0x00, 0x22, 0x60, 0x00, 0x00, 0x08, 0x00,
                         0x0B, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x0B,
                         0x00};
    memcpy(buf + n, caps, 22);
    n += 22;
  }
  buf[0] = u8(n - 4);
  return reply(r, n, allocation);
}

void kv_scsi_device_c::read_data(u32 tag) {
  scsi_request_t* r = find_request(tag);
  if (!r) {
    KV_DLOG_ERROR("bad read tag 0x%x", tag);
    finish_bad_tag(tag);
    return;
  }
  if (r->sector_count == -1) {
    KV_DLOG_DEBUG("read buf_len=%d", r->buf_len);
    r->sector_count = 0;
    completion(completion_owner, KV_SCSI_REASON_DATA, tag, u32(r->buf_len));
    return;
  }
  KV_DLOG_DEBUG("read sector_count=%lld", (long long)r->sector_count);
  if (r->sector_count == 0) {
    complete(r, KV_SCSI_STATUS_GOOD, KV_SENSE_NO_SENSE);
    return;
  }
  if (r->dir != KV_SCSI_DIR_IN) {
    // The host asked for data of a command that takes data: a phase error of its own.
    fail(r, KV_SENSE_ILLEGAL_REQUEST);
    return;
  }
  s64 n = KV_SCSI_DMA_BUF_SIZE / (512 * cluster);
  if (r->sector_count < n) n = r->sector_count;
  r->buf_len = int(n * 512 * cluster);
  if (type == KV_SCSI_DEV_CDROM) {
    for (s64 i = 0; i < n; i++) {
      if (!inserted || !cdrom->read_block(r->dma_buf + i * 2048, u32(r->sector + i), 2048)) {
        fail(r, KV_SENSE_HARDWARE_ERROR);
        return;
      }
    }
  } else {
    if (hdimage->lseek(s64(r->sector * 512), 0) < 0) {
      KV_DLOG_ERROR("could not lseek() hard drive image file");
      fail(r, KV_SENSE_HARDWARE_ERROR);
      return;
    }
    if (hdimage->read(r->dma_buf, size_t(r->buf_len)) != r->buf_len) {
      KV_DLOG_ERROR("could not read() hard drive image file");
      fail(r, KV_SENSE_HARDWARE_ERROR);
      return;
    }
  }
  r->sector += u64(n);
  r->sector_count -= n;
  KV_DLOG_DEBUG("data ready tag=0x%x len=%d", tag, r->buf_len);
  completion(completion_owner, KV_SCSI_REASON_DATA, tag, u32(r->buf_len));
}

void kv_scsi_device_c::write_data(u32 tag) {
  scsi_request_t* r = find_request(tag);
  if (!r) {
    KV_DLOG_ERROR("bad write tag 0x%x", tag);
    finish_bad_tag(tag);
    return;
  }
  if (type == KV_SCSI_DEV_CDROM) {
    KV_DLOG_ERROR("CD-ROM: write not supported");
    fail(r, KV_SENSE_HARDWARE_ERROR);
    return;
  }
  if (r->dir != KV_SCSI_DIR_OUT && r->sector_count) {
    // Data sent for a command that hands data out (or holds a reply): never onto the disk.
    fail(r, KV_SENSE_ILLEGAL_REQUEST);
    return;
  }
  s64 n = r->buf_len / 512;
  if (n > 0) {
    if (hdimage->lseek(s64(r->sector * 512), 0) < 0) {
      KV_DLOG_ERROR("could not lseek() hard drive image file");
      fail(r, KV_SENSE_HARDWARE_ERROR);
      return;
    }
    s64 written = hdimage->write(r->dma_buf, size_t(r->buf_len));
    r->sector += u64(n);
    r->sector_count -= n;
    if (written != r->buf_len) {
      KV_DLOG_ERROR("could not write() hard drive image file");
      fail(r, KV_SENSE_HARDWARE_ERROR);
      return;
    }
  }
  if (r->sector_count == 0) {
    complete(r, KV_SCSI_STATUS_GOOD, KV_SENSE_NO_SENSE);
    return;
  }
  s64 want = r->sector_count * 512;
  r->buf_len = int(want < KV_SCSI_DMA_BUF_SIZE ? want : KV_SCSI_DMA_BUF_SIZE);
  KV_DLOG_DEBUG("write complete tag=0x%x more=%d", tag, r->buf_len);
  completion(completion_owner, KV_SCSI_REASON_DATA, tag, u32(r->buf_len));
}
