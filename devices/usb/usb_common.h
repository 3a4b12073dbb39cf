// The contract between the USB host controllers and the USB devices: one packet per
// transaction handed synchronously to the device behind a port, the endpoint-0 control
// pipe every device model inherits, and the device-control object that creates devices
// from a port's "device" text.
#pragma once

#include "devices/bus/iface.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "framework/types.h"

class kv_list_c;

#define USB_TOKEN_SETUP 0x2D
#define USB_TOKEN_IN 0x69
#define USB_TOKEN_OUT 0xE1
#define KV_USB_MSG_ATTACH 0x100
#define KV_USB_MSG_DETACH 0x101
#define KV_USB_MSG_RESET 0x102

#define KV_USB_NO_DEVICE (-1)
#define KV_USB_NAK (-2)
#define KV_USB_STALL (-3)
#define KV_USB_BABBLE (-4)
// The device holds the transfer until its data is ready: the controller leaves the
// transfer pending and offers it again later, and the device answers that offer with
// the finished result (or KV_USB_ASYNC while it still waits).
#define KV_USB_ASYNC (-5)

enum usb_device_type_t {
  KV_USB_DEV_TYPE_NONE = 0,
  KV_USB_DEV_TYPE_MOUSE = 1,
  KV_USB_DEV_TYPE_TABLET = 2,
  KV_USB_DEV_TYPE_KEYPAD = 3,
  KV_USB_DEV_TYPE_DISK = 4,
  KV_USB_DEV_TYPE_CDROM = 5,
  KV_USB_DEV_TYPE_HUB = 6,
  KV_USB_DEV_TYPE_PRINTER = 7,
};

enum {
  KV_USB_SPEED_LOW = 0,
  KV_USB_SPEED_FULL = 1,
  KV_USB_SPEED_HIGH = 2,
  KV_USB_SPEED_SUPER = 3,
};

enum {
  KV_USB_STATE_DETACHED = 0,
  KV_USB_STATE_ATTACHED = 1,
  KV_USB_STATE_DEFAULT = 3,
  KV_USB_STATE_ADDRESS = 4,
  KV_USB_STATE_CONFIGURED = 5,
};

enum {
  KV_SETUP_STATE_IDLE = 0,
  KV_SETUP_STATE_DATA = 1,
  KV_SETUP_STATE_ACK = 2,
};

#define KV_USB_CONTROL_BUF 1024

class kv_usb_device_c;

struct usb_packet_t {
  u32 pid;
  u8 devaddr;
  u8 devep;
  u8* data;
  int len;
  kv_usb_device_c* owner_dev;
};

class kv_usb_device_c {
 public:
  kv_usb_device_c();
  virtual ~kv_usb_device_c() {}
  kv_usb_device_c(const kv_usb_device_c&) = delete;
  kv_usb_device_c& operator=(const kv_usb_device_c&) = delete;

  virtual bool start_device() { return true; }
  virtual const char* describe() { return nullptr; }
  virtual int process_packet(usb_packet_t* p);
  virtual void reset_device() {}
  // request = bmRequestType * 256 + bRequest; answers the bytes written into data, 0 for
  // done, or KV_USB_STALL after setting `stall`.
  virtual int handle_control(int request, int value, int index, int length, u8* data) { return 0; }
  virtual int handle_data(usb_packet_t* p) { return 0; }
  virtual void register_device_state(kv_list_c* list) {}
  virtual void restore_device_state() {}
  virtual void abort_packet(usb_packet_t* p) {}
  virtual bool apply_option(const char* text) { return false; }
  virtual void apply_runtime_config() {}

  // The common state ("d") and the model's own list under `parent`.
  void register_state(kv_list_c* parent);
  // Writes the bytes at DEBUG level through the device's log module.
  void dump_packet(const u8* data, unsigned count);
  int fail() {
    stall = 1;
    return KV_USB_STALL;
  }
  // The standard requests every model answers alike: CLEAR_FEATURE and SET_FEATURE of
  // the device's remote wakeup, SET_ADDRESS, SET_CONFIGURATION, GET_CONFIGURATION,
  // GET_INTERFACE, the device's GET_STATUS (refused before an address) and the language
  // list (string descriptor 0). True, with the request's answer in `*answer`, when
  // `request` is one of them.
  bool standard_request(int request, int value, u8* data, int* answer);

  logfunctions log;
  int type = KV_USB_DEV_TYPE_NONE;
  int connected = 0;
  int max_speed = KV_USB_SPEED_LOW;
  int speed = KV_USB_SPEED_LOW;
  u8 addr = 0;
  char devname[32] = {};
  int state = KV_USB_STATE_DETACHED;
  u8 setup_buf[8] = {};
  u8 data_buf[KV_USB_CONTROL_BUF] = {};
  int remote_wakeup = 0;
  int setup_state = KV_SETUP_STATE_IDLE;
  int setup_len = 0;
  int setup_index = 0;
  int stall = 0;

 private:
  int control_token(usb_packet_t* p);
};

// A port of a full-speed bus (UHCI's, the hub's) runs a faster device at full speed.
inline void usb_full_speed_port(kv_usb_device_c* dev) {
  if (dev->speed > KV_USB_SPEED_FULL) dev->speed = KV_USB_SPEED_FULL;
}

// Copies a descriptor of `n` bytes into a request's data; answers n.
int usb_copy_out(u8* data, const u8* src, int n);

// Builds a string descriptor in `buf` (room for 66 bytes); answers its length, 0 for a
// text longer than 32 characters.
int set_usb_string(u8* buf, const char* text);

// A host controller's configuration: its keyword "usb_<name>" (enabled=, portN=,
// optionsN=) over its port list "ports.usb.<name>", made when the model is loaded and
// dropped with it. The controller's parser and saver call the first two; `keyword` is a
// literal, which the option registry keeps.
int usb_controller_parse_options(const char* keyword, int ports, logfunctions* log, const char* context,
                                 int num_params, char* params[]);
int usb_controller_save_options(const char* keyword, int ports, FILE* fp);
void usb_controller_add_options(const char* keyword, int ports, addon_parser_t parser, addon_saver_t saver);
void usb_controller_remove_options(const char* keyword);

// The ports of the controllers and the hub: the saved-state list of the device at a
// controller's port ("usb_uhci.hub.port1.device"), or null before the state tree exists.
kv_list_c* usb_port_device_state(const char* controller, int port_number);
// Creates the device a port's configuration names into `*device`; nothing when it names
// none, an error when the port has a device already. Answers the device's type.
int usb_create_port_device(kv_list_c* portconf, logfunctions* log, kv_usb_device_c** device, kv_list_c* state,
                           int port_number);
// Deletes a port's device and empties its saved-state list.
void usb_delete_port_device(kv_usb_device_c** device, kv_list_c* state);

// The root ports of a host controller as the run-time menu changes them. A port's
// "device" text set to "none" (or emptied) disconnects the port's device at once; any
// other text on a port without a connection marks the port, and the run-time handler
// (after the menu closes) connects the marked ports from their parameters.
class kv_usb_root_ports_c {
 public:
  virtual ~kv_usb_root_ports_c() = default;
  kv_usb_root_ports_c(const kv_usb_root_ports_c&) = delete;
  kv_usb_root_ports_c& operator=(const kv_usb_root_ports_c&) = delete;

  virtual void set_connect_status(int port, int type, int connected) = 0;
  virtual void init_port_device(int port, kv_list_c* portconf) = 0;
  virtual void remove_device(int port) = 0;

  // Shows the port list in the run-time menu as `menu_name`, with each port's "device"
  // (changes go through `hook`, the controller's text hook) and "options" changeable,
  // and registers the run-time handler.
  void publish_ports(const char* menu_name, param_text_hook_t hook);
  // Takes the ports out of the menu again and deletes their devices.
  void withdraw_ports(const char* menu_name);

  // The text hook's work for port parameter `param` (a "device" under "portN"); answers
  // the text.
  const char* port_text_changed(kv_parameter_c* param, const char* text);
  // The run-time handler's work: the marked ports connect, each device hears of the
  // run-time change.
  void connect_pending_ports();
  static int runtime_config_handler(void* ports);

  // Bit N: port N + 1 waits for the run-time handler.
  u8 pending_connects = 0;

 protected:
  // `ports_path` ("ports.usb.uhci") is a literal; `log` is the controller's.
  kv_usb_root_ports_c(const char* ports_path, int count, logfunctions* log)
      : ports_path(ports_path), port_count(count), ports_log(log) {}
  virtual kv_usb_device_c* root_port_device(int port) = 0;
  virtual bool root_port_connected(int port) = 0;

 private:
  kv_list_c* port_list();
  const char* ports_path;
  int port_count;
  logfunctions* ports_log;
};

class kv_usb_device_factory_c : public kv_usb_devctl_iface_c {
 public:
  kv_usb_device_factory_c();
  ~kv_usb_device_factory_c() override;
  int init_device(kv_list_c* port, logfunctions* caller_log, kv_usb_device_c** slot,
                  kv_list_c* state) override;
  void send_device_message(kv_usb_device_c* device, int message) override;

  // Creates the device a "device" text names; reports through `caller_log`.
  // `where` names the configuration's place of the port ("kelvorc.txt:7: usb_uhci:
  // port1") for the refusals, or is empty.
  static kv_usb_device_c* create_device(const char* text, logfunctions* caller_log, const char* where = "");
  // Applies an "options" text to a device; errors go through this object's log.
  void parse_device_options(const char* text, kv_usb_device_c* device);
};

KV_DEVICE_EXTERN(usb_devctl, kv_usb_device_factory_c)
