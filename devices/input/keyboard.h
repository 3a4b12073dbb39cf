// The board's 8042 keyboard controller with a PS/2 keyboard on its keyboard port and a
// PS/2 mouse on its auxiliary port, all three in one device model.
//
// The controller (keyboard.cc) owns ports 0x60 and 0x64, the status register, the
// command byte, the output port (A20 gate and processor reset), the output buffer with
// its small queue, and a service timer that moves one byte per tick from the keyboard's
// and the mouse's internal buffers into the output buffer and raises IRQ 1 or IRQ 12 on
// the tick after. The keyboard and the mouse (ps2_keyboard_mouse.cc) answer their
// commands into those internal buffers and turn host keys and motion into codes and
// packets.
//
// Unlike a real 8042, a byte written to a port is consumed at once (the input buffer is
// never full), parity and keyboard lock never change, and transfers are paced by one
// fixed service tick instead of serial timing.
#pragma once

#include "devices/bus/iface.h"
#include "framework/types.h"

class kv_parameter_c;

#define KV_KBD_BUFFER_SIZE 16
#define KV_MOUSE_BUFFER_SIZE 48
#define KV_KBD_CONTROLLER_QSIZE 5

// What pasting needs of the host keymap: the emulated key, and the modifier key to hold
// with it (-1 for none), that type a byte. The keymap installs this when it loads; with
// none installed no byte can be pasted.
struct kv_keymap_links_t {
  bool (*findAsciiChar)(u8 ascii, u32* key, s32* modifier);
};
extern kv_keymap_links_t kv_keymap_links;

// Mouse modes.
enum { MOUSE_MODE_RESET = 10, MOUSE_MODE_STREAM = 11, MOUSE_MODE_REMOTE = 12, MOUSE_MODE_WRAP = 13 };
// "keyboard_mouse.mouse.type" values; 1 and 2 are the PS/2 mouse.
enum { KV_MOUSE_TYPE_NONE = 0, KV_MOUSE_TYPE_PS2 = 1, KV_MOUSE_TYPE_IMPS2 = 2 };

struct kv_byte_ring_t {
  s32 num_elements;
  s32 head;  // index of the oldest byte
};

class kv_keyb_c : public kv_keyboard_iface_c {
 public:
  kv_keyb_c();
  ~kv_keyb_c() override;

  void init() override;
  void reset(unsigned kind) override;
  void declare_state() override;
  void on_state_restored() override;

  void gen_scancode(u32 key) override;
  void paste_bytes(u8* bytes, s32 length) override;

  static u32 read_handler(void* owner, u32 port, unsigned len);
  static void write_handler(void* owner, u32 port, u32 value, unsigned len);
  static void keyboard_timer_handler(void* owner);
  static s64 kbd_param_hook(kv_parameter_c* param, int set, s64 value);
  static void mouse_motion_hook(void* owner, int dx, int dy, int dz, unsigned buttons, bool absolute);
  static void mouse_enabled_changed(void* owner, bool enabled);

  u32 read(u32 port);
  void write(u32 port, u32 value);
  // One service tick's work; bit 0 of the answer asks for IRQ 1, bit 1 for IRQ 12.
  unsigned service_keyboard(u32 ticks);

  // ---- controller (keyboard.cc)
  u32 parity_error = 0;
  u32 tim = 0;
  u32 auxb = 0;
  u32 keyboard_unlocked = 1;
  u32 c_d = 1;
  u32 sysf = 0;
  u32 inpb = 0;
  u32 outb = 0;
  u32 kbd_clock_enabled = 1;
  u32 aux_clock_enabled = 0;
  u32 allow_irq1 = 1;
  u32 allow_irq12 = 1;
  u8 kbd_output_buffer = 0;
  u8 aux_output_buffer = 0;
  u8 last_comm = 0;
  u8 expecting_port60h = 0;
  u8 expecting_mouse_parameter = 0;
  u8 last_mouse_command = 0;
  u32 timer_pending = 0;
  u32 irq1_requested = 0;
  u32 irq12_requested = 0;
  u32 scancodes_translate = 1;
  u32 expecting_scancodes_set = 0;
  u8 current_scancodes_set = 1;  // 0, 1, 2 for sets 1, 2, 3
  u32 bat_in_progress = 0;
  u8 mouse_type = KV_MOUSE_TYPE_PS2;

  // ---- mouse (ps2_keyboard_mouse.cc)
  struct {
    u8 sample_rate = 100;
    u8 resolution_cpmm = 4;
    u8 scaling = 1;
    u8 mode = MOUSE_MODE_RESET;
    u8 saved_mode = 0;
    u32 enable = 0;
    u8 button_status = 0;
    s16 delayed_dx = 0;
    s16 delayed_dy = 0;
    s16 delayed_dz = 0;
    u8 im_request = 0;
    u32 im_mode = 0;
  } mouse;

  // ---- keyboard internal buffer and state (ps2_keyboard_mouse.cc)
  struct {
    kv_byte_ring_t ring = {};
    u8 buffer[KV_KBD_BUFFER_SIZE] = {};
    u32 expecting_typematic = 0;
    u32 expecting_led_write = 0;
    u8 delay = 1;
    u8 repeat_rate = 0x0B;
    u8 led_status = 0;
    u32 scanning_enabled = 1;
  } kbd_internal_buffer;

  struct {
    kv_byte_ring_t ring = {};
    u8 buffer[KV_MOUSE_BUFFER_SIZE] = {};
  } mouse_internal_buffer;

  u8 controller_Q[KV_KBD_CONTROLLER_QSIZE] = {};
  u32 controller_Qsize = 0;
  u32 controller_Qsource = 0;

  // ---- paste (ps2_keyboard_mouse.cc)
  u8* paste_buffer = nullptr;
  u32 paste_length = 0;
  u32 paste_position = 0;
  u32 paste_delay_ticks = 0;
  u32 paste_in_service = 0;
  u32 paste_stop = 0;

  int timer_handle = 10000;
  int status_item_num = -1;
  int status_item_caps = -1;
  int status_item_scrl = -1;

  // Hands a response byte to the controller; source 0 keyboard side, 1 mouse side.
  void controller_enQ(u8 data, unsigned source);
  void request_service_tick() {
    if (timer_pending == 0) timer_pending = 1;
  }
  void set_kbd_clock_enable(bool on) { enable_clock(kbd_clock_enabled, on); }
  void set_aux_clock_enable(bool on) { enable_clock(aux_clock_enabled, on); }

  // Keyboard and mouse, called by the controller.
  void kbd_ctrl_to_kbd(u8 value);
  void kbd_ctrl_to_mouse(u8 value);
  void make_mouse_packet(bool force);
  void service_paste_buf();
  void mouse_motion(int dx, int dy, int dz, unsigned buttons);
  void reset_keyboard_buffer();
  void reset_mouse_state();

 private:
  void enable_clock(u32& clock, bool on);
  void kbd_enQ(u8 scancode);
  void kbd_put_immediate(u8 value);
  void mouse_enQ(u8 value);
  void mouse_respond(u8 value) { controller_enQ(value, 1); }
  void show_leds(u8 leds);
  void kbd_param_handler(kv_parameter_c* param, s64 value);
  u8 command_byte() const;
  u8 output_port() const;
  void write_command(u8 value);
  void write_data(u8 value);
  void release_paste();
};

KV_DEVICE_EXTERN(keyboard, kv_keyb_c)
