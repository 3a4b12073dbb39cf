/*
 * Answers the printer's control requests from fixed tables and passes bulk OUT data on to a host
 * file. start_device has to succeed first: it opens the file that handle_data writes to, and the
 * destructor closes it. A reset leaves the file open, so later output follows on from what is
 * already there.
 */
#include "devices/usb/usb_printer.h"

#include <cstring>

#include "devices/bus/device_model.h"
#include "framework/param.h"
#include "host/host_file.h"
#include "host/host_output.h"

namespace {

// handle_control sends this table with a literal count of 18 and kConfig with 32, so a table that
// changes size needs its count changed there too.
const u8 kDevice[18] = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0xf0,
                        0x03, 0x04, 0x15, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
const u8 kConfig[32] = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x02, 0x09, 0x04,
                        0x00, 0x00, 0x02, 0x07, 0x01, 0x02, 0x00, 0x07, 0x05, 0x81, 0x02,
                        0x40, 0x00, 0x00, 0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00};
const char kDeviceId[] =
    "MFG:HEWLETT-PACKARD;MDL:DESKJET 920C;CMD:MLC,PCL,PML;CLASS:PRINTER;DESCRIPTION:Hewlett-Packard DeskJet "
    "920C;SERN:CN21R1C0BPIS;VSTATUS:$HBO,$NCO,ff,DN,IDLE,CUT,K0,C0,SM,NR,KP093,CP097;VP:0800,FL,B0;VJ: ;";
static_assert(sizeof(kDeviceId) == 203, "the IEEE 1284 device ID is 202 characters");

}  // namespace

kv_usb_printer_c::kv_usb_printer_c(int kind, const char* path) : output_path(path) {
  log.set_log_name_and_tag("usb_printer", "USBPR");
  // The xHCI controller starts a device only if this type equals the one it is connecting. The
  // full-speed maximum also makes it turn the printer away from its USB 3.0 ports.
  type = kind;
  max_speed = speed = KV_USB_SPEED_FULL;
  snprintf(devname, sizeof(devname), "USB Printer");
}

kv_usb_printer_c::~kv_usb_printer_c() {
  if (output_file) fclose(output_file);
}

bool kv_usb_printer_c::start_device() {
  // Only a regular file, never through a symbolic link: what the guest prints must not
  // land on a device or on a file a link points at.
  output_file = host_open_regular_output(output_path.c_str());
  if (!output_file) {
    KV_DLOG_ERROR("Could not create/open %s", output_path.c_str());
    return false;
  }
  snprintf(info_text, sizeof(info_text), "USB printer: file=%s", output_path.c_str());
  // Set only once the file is open. The xHCI controller calls start_device while this is 0 and
  // empties the port again when the call fails.
  connected = 1;
  return true;
}

void kv_usb_printer_c::reset_device() {
  KV_DLOG_INFO("Opened %s for USB HP Deskjet 920C printer emulation.", output_path.c_str());
  KV_DLOG_DEBUG("Reset");
}

void kv_usb_printer_c::register_device_state(kv_list_c* parent) {
  kv_list_c* s = new kv_list_c(parent, "s", "USB PRINTER Device State");
  KV_STATE_NUM(s, printer_status);
}

int kv_usb_printer_c::handle_control(int request, int value, int index, int length, u8* data) {
  KV_DLOG_DEBUG("Printer: request: 0x%04X  value: 0x%04X  index: 0x%04X  len: %i", request, value, index,
                length);
  int answer;
  if (standard_request(request, value, data, &answer)) return answer;
  switch (request) {
    case 0x020B:
    case 0x2102: return 0;
    case 0x8006:
      // The high byte of value selects the descriptor type and the low byte the index: 0x0302 asks
      // for string 2.
      switch (value >> 8) {
        case 1: return usb_copy_out(data, kDevice, 18);
        case 2: return usb_copy_out(data, kConfig, 32);
        case 3:
          switch (value & 0xFF) {
            case 1: return set_usb_string(data, "Hewlett-Packard");
            case 2: return set_usb_string(data, "Deskjet 920C");
            case 3: return set_usb_string(data, "HU18L6P2DNBI");
            default:
              KV_DLOG_ERROR("USB Printer handle_control: unknown string descriptor 0x%02x", value & 0xFF);
              return fail();
          }
        default:
          KV_DLOG_ERROR("USB Printer handle_control: unknown descriptor type 0x%02x", value >> 8);
          return fail();
      }
    // The ID follows a two-byte length, high byte first, that counts itself. sizeof includes the
    // closing NUL, so 203 + 2 gives 205, which fits the low byte; a sum above 255 would need
    // data[0] as well.
    case 0xA100:
      data[0] = 0;
      data[1] = u8(sizeof(kDeviceId) + 2);
      memcpy(data + 2, kDeviceId, sizeof(kDeviceId));
      return int(sizeof(kDeviceId) + 2);
    case 0xA101:
      // Stored as well as sent, so the registered device state shows the status last reported.
      printer_status = 0x18;
      data[0] = printer_status;
      return 1;
    default: KV_DLOG_ERROR("USB PRINTER handle_control: unknown request 0x%04x", request); return fail();
  }
}

int kv_usb_printer_c::handle_data(usb_packet_t* p) {
  // A negative length counts as empty; the casts below would turn it into a huge size.
  int len = p->len < 0 ? 0 : p->len;
  // Each packet is flushed at once, so a host error surfaces with the packet that met it. An empty
  // packet succeeds, since fwrite then returns 0, which equals len.
  if (p->pid == USB_TOKEN_OUT && p->devep == 2) {
    KV_DLOG_DEBUG("Sent %i bytes to the 'usb printer': %s", len, output_path.c_str());
    dump_packet(p->data, unsigned(len));
    // A write the host refused is the guest's I/O error, not print data silently lost.
    if (!output_file || fwrite(p->data, 1, size_t(len), output_file) != size_t(len) || fflush(output_file)) {
      KV_DLOG_ERROR("could not write to %s: %s", output_path.c_str(), host_last_error_text());
      return fail();
    }
    return len;
  }
  if (p->pid == USB_TOKEN_IN && p->devep == 1) {
    // The status channel carries nothing yet: an empty answer, never stale bytes.
    KV_DLOG_INFO("Printer: handle_data: IN: len = %i", len);
    return 0;
  }
  return fail();
}
