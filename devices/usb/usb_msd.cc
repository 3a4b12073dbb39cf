/*
 * Carries SCSI commands for a disk or CD-ROM image over the USB bulk-only transport. handle_data
 * moves through a cycle held in mode: a command wrapper arrives, data flows one way if any was
 * announced, and a status wrapper closes the command. Host packets (usb_buf, usb_len) and target
 * buffers (scsi_buf, scsi_len) advance independently, and move_data copies wherever both have
 * bytes. The target reports through msd_command_complete, possibly from inside the call that
 * started it, so state is set up before calling it. When it is not ready, the packet is held by
 * keep_packet and answered when the host offers it again.
 */
#include "devices/usb/usb_msd.h"

#include <cstdio>
#include <cstring>

#include "devices/bus/device_model.h"
#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/siminterface.h"
#include "images/cdrom_media.h"
#include "images/hdimage.h"

namespace {

const u8 kDevice[18] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
const u8 kConfig[32] = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00, 0x09, 0x04,
                        0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00, 0x07, 0x05, 0x81, 0x02,
                        0x40, 0x00, 0x00, 0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00};
const u8 kQualifier[10] = {0x0a, 0x06, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00};
// At SuperSpeed: USB 3.0, a 512-byte default pipe (2^9), bulk packets of 1024 bytes each
// followed by its endpoint companion (no burst, no streams), and the BOS with the
// SuperSpeed device capability (full, high and super speed; full speed is enough to
// work; U1 and U2 exit latencies as a typical drive gives them).
const u8 kDeviceSuper[18] = {0x12, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x09, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
const u8 kConfigSuper[44] = {0x09, 0x02, 0x2c, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00, 0x09, 0x04,
                             0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00, 0x07, 0x05, 0x81, 0x02,
                             0x00, 0x04, 0x00, 0x06, 0x30, 0x00, 0x00, 0x00, 0x00, 0x07, 0x05,
                             0x02, 0x02, 0x00, 0x04, 0x00, 0x06, 0x30, 0x00, 0x00, 0x00, 0x00};
const u8 kBos[15] = {0x05, 0x0f, 0x0f, 0x00, 0x01, 0x0a, 0x10, 0x03,
                     0x00, 0x0e, 0x00, 0x01, 0x0a, 0xff, 0x07};
const char* const kStatusChoices[] = {"ejected", "inserted", nullptr};

// Compared with and written as little-endian values, so on the wire the first one is the byte
// sequence 55 53 42 43.
const u32 kCbwSignature = 0x43425355, kCswSignature = 0x53425355;
int cdrom_counter = 0;

// Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
void put_le32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = u8(v >> (8 * i));
}
kv_list_c* runtime_usb_menu() {
  return static_cast<kv_list_c*>(kv_siminterface->lookup_param(KV_PARAM_MENU_RUNTIME_USB));
}
bool no_path(const char* path) { return !path || !*path || !strcmp(path, "none"); }

}  // namespace

// Only the description of the device is set up here: the image is opened in start_device, which
// also sets connected. The text must not be null, as it is searched and copied without a check.
kv_usb_msd_c::kv_usb_msd_c(int kind, const char* text) {
  log.set_log_name_and_tag("usb_msd", "USBMS");
  type = kind;
  // Full speed unless a USB 3.0 port runs the device at SuperSpeed (or the options ask
  // for high speed).
  max_speed = KV_USB_SPEED_SUPER;
  speed = KV_USB_SPEED_FULL;
  bool cd = kind == KV_USB_DEV_TYPE_CDROM;
  snprintf(devname, sizeof(devname), cd ? "KELVO USB CDROM" : "KELVO USB HARDDRIVE");
  if (cd) {
    image_path = text;
    menu_number = ++cdrom_counter;
    if (kv_list_c* usb = runtime_usb_menu()) {
      char name[16], title[48];
      snprintf(name, sizeof(name), "cdrom%d", menu_number);
      snprintf(title, sizeof(title), "USB CD-ROM #%d Configuration", menu_number);
      cdrom_menu = new kv_list_c(usb, name, title);
      cdrom_menu->set_options(KV_LIST_SERIES | KV_LIST_BOX_TITLE);
      cdrom_menu->set_runtime_changeable(1);
      // Set before the hooks are installed, because both handlers reach the device through it.
      cdrom_menu->device_ptr = this;
      kv_string_param_c* path = new kv_string_param_c(cdrom_menu, "path", "Path", "", "", 512);
      // The initial path is stored before the hook is attached, so the handler does not see it as
      // a change by the user.
      path->set_text(text);
      path->set_runtime_changeable(1);
      path->set_text_hook(cd_param_string_handler);
      kv_enum_param_c* status =
          new kv_enum_param_c(cdrom_menu, "status", "Status", "CD-ROM media status (inserted / ejected)",
                              const_cast<const char**>(kStatusChoices), 1, 0);
      status->set_prompt_format("Is the device inserted or ejected? [%s] ");
      status->set_runtime_changeable(1);
      status->set_value_hook(cd_param_status_handler);
    }
    return;
  }
  // "mode:path" names the image mode; a one-letter first part is a drive letter and
  // stays in the path.
  const char* colon = strchr(text, ':');
  // For "c:disk.img" the colon is at offset 1, so the whole text is a path in flat mode. A
  // four-letter mode name puts the colon at offset 4 and the path starts at offset 5.
  if (colon && colon - text > 1) {
    std::string mode_name(text, size_t(colon - text));
    int m = kv_siminterface->disk_image_mode_number(mode_name.c_str());
    if (m < 0) {
      log.log_error("unknown disk image mode '%s'", mode_name.c_str());
      m = KV_IMAGE_MODE_COUNT;  // refused by start_device
    }
    image_mode = u8(m);
    image_path = colon + 1;
  } else {
    image_mode = KV_IMAGE_MODE_FLAT;
    image_path = text;
  }
}

kv_usb_msd_c::~kv_usb_msd_c() {
  // The target was built on the image object's pointer, so it goes before the image does.
  delete scsi_dev;
  delete hdimage;
  if (cdrom) delete cdrom;
  if (cdrom_menu) {
    kv_list_c* usb = runtime_usb_menu();
    char name[16];
    snprintf(name, sizeof(name), "cdrom%d", menu_number);
    // The menu tree owns the list; once the tree is gone, so is the list.
    if (usb && usb->child_named(name) == cdrom_menu) usb->remove_child(name);
  }
}

// Opens the image and builds the SCSI target on it. Each failure path clears its pointer after the
// delete, so that the destructor does not free the image a second time, and leaves connected
// unset.
bool kv_usb_msd_c::start_device() {
  kv_hdimage_ctl_iface_c* ctl = device_registry.active_hdimage_ctl;
  if (type == KV_USB_DEV_TYPE_DISK) {
    if (image_mode >= KV_IMAGE_MODE_COUNT) return false;
    // The journal path is read here, so a journal option has to be applied before the device
    // starts.
    hdimage = ctl ? ctl->init_image(image_mode, 0, journal_path) : nullptr;
    if (!hdimage || hdimage->open(image_path.c_str()) < 0) {
      KV_DLOG_ERROR("could not open hard drive image file '%s'", image_path.c_str());
      delete hdimage;
      hdimage = nullptr;
      return false;
    }
    scsi_dev = new kv_scsi_device_c(hdimage, 0, msd_command_complete, this);
    snprintf(info_text, sizeof(info_text), "USB HD: path='%s', mode='%s'", image_path.c_str(),
             hdimage_mode_names[image_mode]);
  } else {
    cdrom = ctl ? ctl->init_cdrom(image_path.c_str()) : nullptr;
    // Called without a path at start-up; set_medium_inserted passes one when the medium is changed
    // later.
    if (!cdrom || !cdrom->load_cdrom(nullptr)) {
      KV_DLOG_ERROR("could not open cdrom image file '%s'", image_path.c_str());
      delete cdrom;
      cdrom = nullptr;
      return false;
    }
    scsi_dev = new kv_scsi_device_c(cdrom, 0, msd_command_complete, this);
    snprintf(info_text, sizeof(info_text), "USB CD: path='%s'", image_path.c_str());
  }
  scsi_dev->register_scsi_state(msd_state_list, "scsidev");
  mode = KV_MSD_MODE_CBW;
  connected = 1;
  return true;
}

bool kv_usb_msd_c::apply_option(const char* text) {
  if (strncmp(text, "journal:", 8)) return false;
  // A path longer than the buffer is cut to fit and still terminated.
  snprintf(journal_path, sizeof(journal_path), "%s", text + 8);
  return true;
}

void kv_usb_msd_c::reset_device() {
  KV_DLOG_DEBUG("Reset");
  mode = KV_MSD_MODE_CBW;
}

void kv_usb_msd_c::register_device_state(kv_list_c* parent) {
  msd_state_list = new kv_list_c(parent, "s", "USB MSD Device State");
  KV_STATE_NUM(msd_state_list, mode);
  KV_STATE_NUM(msd_state_list, scsi_len);
  KV_STATE_NUM(msd_state_list, usb_len);
  KV_STATE_NUM(msd_state_list, data_len);
  KV_STATE_NUM(msd_state_list, residue);
  KV_STATE_NUM(msd_state_list, tag);
  KV_STATE_NUM(msd_state_list, result);
  // A target started before the state tree was declared joins it now.
  if (scsi_dev) scsi_dev->register_scsi_state(msd_state_list, "scsidev");
}

// Class requests for the transport are accepted in two encodings each, and both lead to the same
// answer. The speed chosen for the port decides which descriptors are sent and whether the
// SuperSpeed requests are accepted at all.
int kv_usb_msd_c::handle_control(int request, int value, int index, int length, u8* data) {
  int answer;
  // Mass storage answers GET_STATUS in every state, for the device and its endpoints.
  if (request != 0x8000 && standard_request(request, value, data, &answer)) return answer;
  switch (request) {
    case 0x0030:  // SET_SEL: the exit latencies of the link, nothing to keep
    case 0x0031:  // SET_ISOCH_DELAY
      if (speed != KV_USB_SPEED_SUPER) return fail();
      return 0;
    case 0x000B:
    case 0x010B: return 0;
    // The answer is the highest unit number, so 0 tells the host that there is a single unit.
    case 0x00FE:
    case 0xA1FE: data[0] = 0; return 1;
    // The transport's own reset makes the next bulk OUT packet count as a new command wrapper.
    case 0x00FF:
    case 0x21FF: mode = KV_MSD_MODE_CBW; return 0;
    case 0x0201:
      if (index != 0x81 && value == 0) return fail();
      return 0;
    case 0x8000:
    case 0x8200:
      // Bit 1 carries remote wakeup above a fixed bit 0, giving 1 when it is off and 3 when it is
      // on.
      data[0] = u8(1 + 2 * remote_wakeup);
      data[1] = 0;
      return 2;
    case 0x8006:
      switch (value >> 8) {
        case 1:
          return speed == KV_USB_SPEED_SUPER ? usb_copy_out(data, kDeviceSuper, 18)
                                             : usb_copy_out(data, kDevice, 18);
        case 2: return copy_config(data);
        case 6:
          // A SuperSpeed device has no other speed to describe.
          if (speed == KV_USB_SPEED_SUPER) return fail();
          return usb_copy_out(data, kQualifier, 10);
        case 15:
          if (speed != KV_USB_SPEED_SUPER) return fail();
          return usb_copy_out(data, kBos, 15);
        case 3:
          switch (value & 0xFF) {
            case 1: return set_usb_string(data, "KELVO");
            case 2:
              if (!devname[0]) return fail();
              return set_usb_string(data, devname);
            // The serial number comes from the SCSI target, so before start_device has succeeded
            // the string is empty.
            case 3: return set_usb_string(data, scsi_dev ? scsi_dev->get_serial_number() : "");
            default:
              KV_DLOG_ERROR("USB MSD handle_control: unknown string descriptor 0x%02x", value & 0xFF);
              return fail();
          }
        default:
          KV_DLOG_ERROR("USB MSD handle_control: unknown descriptor type 0x%02x", value >> 8);
          return fail();
      }
    default: KV_DLOG_ERROR("USB MSD handle_control: unknown request 0x%04x", request); return fail();
  }
}

// The high speed case patches the copy and not the shared table, so one device's speed does not
// show up in another's descriptor. The bytes 0x00, 0x02 are 0x0200 with the low byte first,
// written once for each endpoint.
int kv_usb_msd_c::copy_config(u8* data) {
  if (speed == KV_USB_SPEED_SUPER) return usb_copy_out(data, kConfigSuper, 44);
  usb_copy_out(data, kConfig, 32);
  if (speed == KV_USB_SPEED_HIGH) {
    // Bulk packets of 512 bytes at high speed.
    data[22] = data[29] = 0x00;
    data[23] = data[30] = 0x02;
  }
  return 32;
}

// Writes 13 bytes, so the caller must have that much room. The tag repeats the one from the
// command wrapper, which lets the host match the two, and residue is the count of announced bytes
// the command did not move.
void kv_usb_msd_c::write_csw(u8* data) {
  put_le32(data, kCswSignature);
  put_le32(data + 4, tag);
  put_le32(data + 8, residue);
  data[12] = u8(result);
}

// Copies the smaller of the two remainders and repeats. With 64 bytes of packet and 512 in the
// target's buffer, one pass moves 64 and leaves scsi_len at 448, with scsi_buf advanced for the
// next packet. The loop ends with usb_len above zero when the target has nothing ready, which
// tells handle_data to hold the packet.
void kv_usb_msd_c::move_data() {
  // The outer loop picks up the new scsi_buf and scsi_len by itself once the callback returns;
  // copying here as well would move the counters under it.
  if (moving) return;  // the target's callback, from inside the loop below
  moving = true;
  while (usb_len && scsi_len && scsi_buf) {
    u32 n = usb_len < scsi_len ? usb_len : scsi_len;
    if (mode == KV_MSD_MODE_DATAIN)
      memcpy(usb_buf, scsi_buf, n);
    else
      memcpy(scsi_buf, usb_buf, n);
    usb_buf += n;
    scsi_buf += n;
    usb_len -= n;
    scsi_len -= n;
    data_len -= n;
    // A non-zero residue means the command has already ended short, so the target must not be
    // asked for more.
    if (scsi_len == 0 && residue == 0) {
      // The target fills (or takes) the next buffer at once, or completes.
      if (mode == KV_MSD_MODE_DATAIN)
        scsi_dev->read_data(tag);
      else
        scsi_dev->write_data(tag);
    }
  }
  moving = false;
}

void kv_usb_msd_c::end_if_host_done() {
  // The host announced fewer bytes than the command moves: once they are through, the
  // command cannot go on, so it ends failed instead of leaving the transport in a data
  // phase the host will never serve.
  if (data_len || residue || (mode != KV_MSD_MODE_DATAIN && mode != KV_MSD_MODE_DATAOUT)) return;
  if (mode == KV_MSD_MODE_DATAIN && usb_len) return;
  // If the host announced 512 bytes and the target offered 4096, data_len is 0 here with 3584
  // bytes left over. Those are dropped and the status wrapper reports failure through result.
  scsi_dev->cancel_request(tag);
  scsi_len = 0;
  result = 1;
  mode = KV_MSD_MODE_CSW;
}

// The answer is the byte count the host will finally be given, and usb_len is the part of it still
// to move. With 64 and 16, done is 48: an IN packet saves the 48 bytes already read, an OUT packet
// saves the 16 not yet taken, and usb_buf then points at offset 48 of the copy.
void kv_usb_msd_c::keep_packet(usb_packet_t* p, int answer) {
  KV_DLOG_INFO("deferring packet %p", static_cast<void*>(p));
  // The controller's packet buffer is its own between offers: the bytes wait here.
  u32 done = u32(answer) - usb_len;
  // At least 13 bytes, because msd_command_complete may write a status wrapper into this buffer.
  kept_data.assign(size_t(answer > 13 ? answer : 13), 0);
  if (p->pid == USB_TOKEN_IN)
    memcpy(kept_data.data(), p->data, done);
  else
    memcpy(kept_data.data() + done, usb_buf, usb_len);
  // Must come after the copy above, which for an OUT packet still reads through the old usb_buf.
  usb_buf = kept_data.data() + done;
  kept = *p;
  kept.data = kept_data.data();
  kept.owner_dev = this;
  kept_answer = answer;
  kept_done = false;
  kept_packet = &kept;
}

// Only marks the packet as finished; the bytes and the count are handed over by answer_kept when
// the host offers the packet again.
void kv_usb_msd_c::release_kept() {
  if (!kept_packet) return;
  KV_DLOG_INFO("packet complete %p", static_cast<void*>(kept_packet));
  kept_done = true;
}

// Returns true when it has settled the offer. False means the offer belongs to a different
// direction or endpoint, and handle_data goes on to treat it as a new packet.
bool kv_usb_msd_c::answer_kept(usb_packet_t* p, int* answer) {
  if (p->pid != kept.pid || p->devep != kept.devep) {
    // The host gave up on the held transfer and moved on.
    kept_packet = nullptr;
    return false;
  }
  if (!kept_done) {
    *answer = KV_USB_ASYNC;
    return true;
  }
  int n = kept_answer;
  if (p->pid == USB_TOKEN_IN) {
    // The repeated offer may have less room than the first, so the count is limited again.
    if (n > p->len) n = p->len;
    memcpy(p->data, kept_data.data(), size_t(n));
  }
  kept_packet = nullptr;
  *answer = n;
  return true;
}

int kv_usb_msd_c::handle_data(usb_packet_t* p) {
  int answer;
  // A held packet is looked at before anything else, since a repeated OUT offer would otherwise be
  // taken as new data and moved twice.
  if (kept_packet && answer_kept(p, &answer)) return answer;
  if (!scsi_dev) return fail();
  if (p->pid == USB_TOKEN_OUT) {
    dump_packet(p->data, p->len > 0 ? unsigned(p->len) : 0);
    if (p->devep != 2) return fail();
    if (mode == KV_MSD_MODE_CBW) {
      // Checked before any field is read: the command block copied below starts at offset 15 and
      // takes 16 bytes, which ends exactly at 31.
      if (p->len != 31) {
        KV_DLOG_ERROR("bad CBW len");
        return fail();
      }
      u32 signature = le32(p->data);
      if (signature != kCbwSignature) {
        KV_DLOG_ERROR("bad signature %08x", signature);
        return fail();
      }
      int lun = p->data[13];
      KV_DLOG_DEBUG("command on LUN %d", lun);
      tag = le32(p->data + 4);
      data_len = le32(p->data + 8);
      u8 flags = p->data[12];
      // Mode, counters and result are all set before send_command, because the target may complete
      // inside that call and the callback reads and changes them.
      mode = data_len == 0 ? KV_MSD_MODE_CSW : (flags & 0x80) ? KV_MSD_MODE_DATAIN : KV_MSD_MODE_DATAOUT;
      KV_DLOG_DEBUG("command tag 0x%x flags %08x len %d data %d", tag, flags, p->data[14], int(data_len));
      residue = 0;
      result = 0;
      scsi_len = 0;
      scsi_buf = nullptr;
      usb_len = 0;
      u8 cdb[16];
      memcpy(cdb, p->data + 15, 16);
      scsi_dev->send_command(tag, cdb, lun);
      // A command that failed at once with 36 bytes announced leaves residue at 36, so no transfer
      // is started. The data phase then runs on zeros, and the status wrapper reports the 36
      // bytes.
      if (residue == 0) {
        if (mode == KV_MSD_MODE_DATAIN)
          scsi_dev->read_data(tag);
        else if (mode == KV_MSD_MODE_DATAOUT)
          scsi_dev->write_data(tag);
      }
      return 31;
    }
    if (mode != KV_MSD_MODE_DATAOUT) {
      KV_DLOG_ERROR("USB MSD handle_data: unexpected mode at USB_TOKEN_OUT");
      return fail();
    }
    KV_DLOG_DEBUG("data out %d/%d", p->len, int(data_len));
    // Refuses a packet that carries more than the command still expects, which also keeps data_len
    // from wrapping below zero.
    if (p->len < 0 || u32(p->len) > data_len) return fail();
    usb_len = u32(p->len);
    usb_buf = p->data;
    move_data();
    end_if_host_done();
    if (residue != 0 || mode != KV_MSD_MODE_DATAOUT) {
      // The command has completed: what found no room is swallowed.
      data_len -= usb_len < data_len ? usb_len : data_len;
      if (data_len == 0) mode = KV_MSD_MODE_CSW;
      usb_len = 0;
      return p->len;
    }
    if (usb_len) {
      // The target has not taken all the bytes yet, so the rest waits in the copy until its
      // callback drains it.
      keep_packet(p, p->len);
      return KV_USB_ASYNC;
    }
    return p->len;
  }
  if (p->pid != USB_TOKEN_IN) {
    KV_DLOG_ERROR("USB MSD handle_data: bad token");
    return fail();
  }
  if (p->devep != 1) return fail();
  int room = p->len < 0 ? 0 : p->len;
  switch (mode) {
    case KV_MSD_MODE_DATAIN: {
      KV_DLOG_DEBUG("data in %d/%d", room, int(data_len));
      // The reply never exceeds what the host announced, even if the packet has more room: with 36
      // bytes left and 64 of room, k is 36.
      u32 k = data_len < u32(room) ? data_len : u32(room);
      usb_len = k;
      usb_buf = p->data;
      move_data();
      end_if_host_done();
      if (residue != 0 || mode != KV_MSD_MODE_DATAIN) {
        // The command ended short of what the host announced: the rest reads as zeros.
        memset(usb_buf, 0, usb_len);
        data_len -= usb_len;
        if (data_len == 0) mode = KV_MSD_MODE_CSW;
        usb_len = 0;
      } else if (usb_len) {
        // Bytes already copied are kept along with the gap, and the full count k is returned once
        // the target has filled it.
        keep_packet(p, int(k));
        return KV_USB_ASYNC;
      }
      if (k > 0) dump_packet(p->data, k);
      return int(k);
    }
    case KV_MSD_MODE_CSW:
      KV_DLOG_DEBUG("command status %d tag 0x%x, len %d", result, tag, room);
      // Too little room for the wrapper sends nothing and leaves the mode alone, so the status is
      // still there for the next read.
      if (room <= 12) return 0;
      write_csw(p->data);
      mode = KV_MSD_MODE_CBW;
      dump_packet(p->data, 13);
      return 13;
    case KV_MSD_MODE_DATAOUT:
      // A held OUT packet can drain through the callback before the target finishes the write. The
      // host's status read then arrives early and is held until completion supplies its 13 bytes.
      if (data_len == 0) {
        if (room <= 12) return fail();
        usb_len = 0;
        keep_packet(p, 13);
        return KV_USB_ASYNC;
      }
      if (room != 13) return fail();
      write_csw(p->data);
      return 13;
    default: KV_DLOG_ERROR("USB MSD handle_data: unexpected mode at USB_TOKEN_IN"); return fail();
  }
}

// Runs for two reasons: a buffer is ready, or the command has ended. A mismatched tag is logged
// and the call is still processed. Without a held packet, a ready buffer is only recorded, and the
// host's next packet moves it.
void kv_usb_msd_c::msd_command_complete(void* owner, int reason, u32 tag, u32 arg) {
  kv_usb_msd_c* self = static_cast<kv_usb_msd_c*>(owner);
  if (tag != self->tag) KV_LOG_ERROR(&self->log, "usb-msd_command_complete: unexpected SCSI tag 0x%x", tag);
  bool held = self->kept_packet && !self->kept_done;
  if (reason == KV_SCSI_REASON_DATA) {
    self->scsi_len = arg;
    self->scsi_buf = self->scsi_dev->get_buf(tag);
    if (held) {
      self->move_data();
      // The packet is released only when it is fully served; otherwise it waits for the next
      // buffer.
      if (self->usb_len == 0) self->release_kept();
    }
    return;
  }
  KV_LOG_DEBUG(&self->log, "command complete %d", int(arg));
  self->result = arg != 0 ? 1 : 0;
  // Taken before data_len is reduced below, since it must record what was outstanding when the
  // command ended.
  self->residue = self->data_len;
  self->scsi_len = 0;
  if (held) {
    if (self->data_len) {
      // The command ended while a packet was waiting: an IN packet is completed with zeros, and
      // bytes of an OUT packet are counted as received without being stored. If more was
      // announced, the mode stays and later packets carry on the same way.
      u32 n = self->usb_len < self->data_len ? self->usb_len : self->data_len;
      if (self->mode == KV_MSD_MODE_DATAIN) memset(self->usb_buf, 0, self->usb_len);
      self->data_len -= n;
      self->usb_len = 0;
      if (self->data_len == 0) self->mode = KV_MSD_MODE_CSW;
    } else if (self->mode == KV_MSD_MODE_DATAOUT) {
      // For a status read that was held, the wrapper goes straight into its buffer. The command is
      // then finished, so the mode returns to waiting for the next one.
      self->write_csw(self->kept_data.data());
      self->mode = KV_MSD_MODE_CBW;
    } else {
      self->mode = KV_MSD_MODE_CSW;
    }
    self->release_kept();
  } else if (self->data_len == 0) {
    self->mode = KV_MSD_MODE_CSW;
  }
}

// With scsi_len at zero, move_data cannot copy from the buffer of the command just cancelled.
void kv_usb_msd_c::abort_packet(usb_packet_t* p) {
  if (scsi_dev) scsi_dev->cancel_request(tag);
  kept_packet = nullptr;
  scsi_len = 0;
}

// ---- CD-ROM media from the run-time menu ------------------------------------------------

static kv_usb_msd_c* msd_of(kv_parameter_c* param) {
  // Gives null for a parameter without a parent list; both handlers log that and leave the value
  // as it is.
  kv_list_c* list = param->get_parent();
  return list ? static_cast<kv_usb_msd_c*>(list->device_ptr) : nullptr;
}

// A path can be changed only while no medium is inserted: eject, set the new path, then set the
// status to inserted. An empty path or "none" turns the status to 0, and a direct change is
// replaced by "none".
const char* kv_usb_msd_c::cd_param_string_handler(kv_parameter_c* param, int set, const char* oldval,
                                                  const char* newval, int maxlen) {
  if (!set) return newval;
  kv_usb_msd_c* self = msd_of(param);
  if (!self) {
    if (kv_general_log) kv_general_log->log_panic("cd_param_string_handler: cdrom not found");
    return newval;
  }
  kv_list_c* list = param->get_parent();
  if (no_path(newval)) {
    if (kv_enum_param_c* status = kv_siminterface->get_param_enum("status", list)) status->set_value(0);
    return newval;
  }
  if (self->scsi_dev && self->scsi_dev->get_inserted()) {
    KV_LOG_ERROR(&self->log, "direct path change not supported (setting to 'none')");
    static_cast<kv_string_param_c*>(param)->set_text("none");
    return "none";
  }
  return newval;
}

s64 kv_usb_msd_c::cd_param_status_handler(kv_parameter_c* param, int set, s64 val) {
  if (!set) return val;
  kv_usb_msd_c* self = msd_of(param);
  if (!self) {
    if (kv_general_log) kv_general_log->log_panic("cd_param_status_handler: cdrom not found");
    return val;
  }
  const char* path = kv_param_string("path", "", param->get_parent());
  // Without a path there is nothing to insert, so a status of 1 is treated as ejected.
  bool wanted = no_path(path) ? false : (val & 1);
  // Acting only on a difference avoids loading the same medium twice, and it ends the round trip
  // when a failed load sets the status back to 0.
  if (self->scsi_dev && wanted != self->scsi_dev->get_inserted()) self->set_medium_inserted(wanted);
  return val;
}

// Loads the medium before the target is told about it, so a failed load leaves the drive empty and
// puts the menu status back to 0. The path is taken from the menu when there is one, as it may
// have changed since the device was created.
void kv_usb_msd_c::set_medium_inserted(bool in) {
  if (!scsi_dev || !cdrom) return;
  if (in) {
    const char* path = cdrom_menu ? kv_param_string("path", "", cdrom_menu) : image_path.c_str();
    if (!cdrom->load_cdrom(path)) {
      if (cdrom_menu)
        if (kv_enum_param_c* status = kv_siminterface->get_param_enum("status", cdrom_menu))
          status->set_value(0);
      return;
    }
    scsi_dev->set_inserted(true);
  } else {
    cdrom->unload_cdrom();
    scsi_dev->set_inserted(false);
  }
}
