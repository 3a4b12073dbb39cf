// The PS/2 keyboard and mouse behind the 8042: their commands, the keyboard's scan-code
// sets with the controller's translation, host keys and pasted text, and the mouse's
// modes and packets. Each answers into an internal buffer that the controller's service
// tick drains one byte at a time; mouse command responses go to the controller at once.
#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/input/keyboard.h"
#include "devices/input/ps2_scancodes.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "gui/host_gui.h"

// Null until a keymap installs its lookup. service_paste_buf() tests for that and then logs and
// skips every byte of the paste.
kv_keymap_links_t kv_keymap_links = {nullptr};

// "keyboard_mouse.keyboard.type"
enum { KBD_TYPE_XT = 0, KBD_TYPE_AT = 1, KBD_TYPE_MF = 2 };

// ---------------------------------------------------------------------------------
// Keyboard

void kv_keyb_c::reset_keyboard_buffer() {
  // LED state and scanning survive the keyboard's own resets.
  kbd_internal_buffer.ring = {};
  memset(kbd_internal_buffer.buffer, 0, sizeof(kbd_internal_buffer.buffer));
  kbd_internal_buffer.expecting_typematic = 0;
  expecting_scancodes_set = 0;
  // Index 1 stands for scan-code set 2.
  current_scancodes_set = 1;
  kbd_internal_buffer.expecting_led_write = 0;
  kbd_internal_buffer.delay = 1;
  kbd_internal_buffer.repeat_rate = 0x0B;
}

// Adds a byte behind the waiting ones, wrapping at the end: with head 14 and three bytes waiting
// it goes to (14 + 3) % 16 = 1. A byte that finds the ring full is dropped, so the order of the
// older ones is kept.
void kv_keyb_c::kbd_enQ(u8 scancode) {
  KV_DLOG_DEBUG("kbd_enQ(0x%02x)", scancode);
  kv_byte_ring_t& r = kbd_internal_buffer.ring;
  if (r.num_elements >= KV_KBD_BUFFER_SIZE) {
    KV_DLOG_INFO("internal keyboard buffer full, ignoring scancode.(%02x)", scancode);
    return;
  }
  KV_DLOG_DEBUG("kbd_enQ: putting scancode 0x%02x in internal buffer", scancode);
  kbd_internal_buffer.buffer[(r.head + r.num_elements) % KV_KBD_BUFFER_SIZE] = scancode;
  r.num_elements++;
  // With the output buffer full or the clock off no tick is asked for; read() or enable_clock()
  // does that when the obstacle goes away.
  if (!outb && kbd_clock_enabled) {
    request_service_tick();
    KV_DLOG_DEBUG("activating timer...");
  }
}

// The direct answers of 0x05 and 0xED go straight into the output buffer, over
// whatever waits there.
void kv_keyb_c::kbd_put_immediate(u8 value) {
  if (kbd_internal_buffer.ring.num_elements >= KV_KBD_BUFFER_SIZE) {
    KV_DLOG_ERROR("internal keyboard buffer full (imm)");
    return;
  }
  kbd_output_buffer = value;
  outb = 1;
  if (allow_irq1) irq1_requested = 1;
}

// A byte is a parameter if an earlier command left one of the three expecting flags set, whatever
// its value; 0xED after 0xF3 is a typematic setting, not a command. Each flag is cleared by the
// byte it waits for, and the command switch is reached with none set.
void kv_keyb_c::kbd_ctrl_to_kbd(u8 value) {
  KV_DLOG_DEBUG("controller passed byte %02xh to keyboard", value);
  auto& kb = kbd_internal_buffer;
  if (kb.expecting_typematic) {
    static const char* const kDelays[4] = {
        "setting delay to 250 mS (unused)", "setting delay to 500 mS (unused)",
        "setting delay to 750 mS (unused)", "setting delay to 1000 mS (unused)"};
    kb.expecting_typematic = 0;
    // Bits 5 and 6 choose the delay, bits 0 to 4 the rate. 0x2B gives delay 1 (500 mS) and rate
    // 0x0B, which is 1 / ((8 + 3) * 2 * 0.00417), about 10.9 characters a second. Both are just
    // stored and logged; nothing repeats keys by them.
    kb.delay = (value >> 5) & 3;
    KV_DLOG_INFO("%s", kDelays[kb.delay]);
    kb.repeat_rate = value & 0x1F;
    const double rate = 1.0 / ((8 + (value & 7)) * double(1 << ((value >> 3) & 3)) * 0.00417);
    KV_DLOG_INFO("setting repeat rate to %.1f cps (unused)", rate);
    kbd_enQ(0xFA);
    return;
  }
  if (kb.expecting_led_write) {
    kb.led_status = value;
    kb.expecting_led_write = 0;
    KV_DLOG_DEBUG("LED status set to %02x", value);
    show_leds(value);
    kbd_enQ(0xFA);
    return;
  }
  if (expecting_scancodes_set) {
    expecting_scancodes_set = 0;
    // Zero is a question, not a set number: the acknowledgement is followed by the current set
    // counted from one, so index 1 answers 0x02. Values 1 to 3 select a set and are stored as 0 to
    // 2.
    if (value == 0) {
      kbd_enQ(0xFA);
      kbd_enQ(u8(current_scancodes_set + 1));
    } else if (value <= 3) {
      current_scancodes_set = u8(value - 1);
      KV_DLOG_INFO("Switched to scancode set %d", value);
      kbd_enQ(0xFA);
    } else {
      KV_DLOG_ERROR("Received scancodes set out of range: %d", value);
      kbd_enQ(0xFF);
    }
    return;
  }
  switch (value) {
    case 0x00:
    case 0xD3: kbd_enQ(0xFA); break;
    case 0x05:
      sysf = 1;
      kbd_put_immediate(0xFE);
      break;
    case 0xED:  // set LEDs
      kb.expecting_led_write = 1;
      kbd_put_immediate(0xFA);
      break;
    case 0xEE:  // echo
      kbd_enQ(0xEE);
      break;
    case 0xF0:  // select scan-code set
      expecting_scancodes_set = 1;
      KV_DLOG_DEBUG("Expecting scancode set info...");
      kbd_enQ(0xFA);
      break;
    case 0xF2: {  // identify
      KV_DLOG_INFO("identify keyboard command received");
      const s64 type = kv_param_num(KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_TYPE, KBD_TYPE_MF);
      // An XT keyboard stays silent, an AT keyboard just acknowledges, and an MF keyboard adds its
      // two ID bytes.
      if (type == KBD_TYPE_XT) break;
      kbd_enQ(0xFA);
      if (type == KBD_TYPE_AT) break;
      kbd_enQ(0xAB);
      // Translation is applied in gen_scancode(), not in kbd_enQ(), so the second ID byte is
      // picked here in its translated form 0x41 or its raw form 0x83.
      kbd_enQ(scancodes_translate ? 0x41 : 0x83);
      break;
    }
    case 0xF3:  // typematic rate and delay
      kb.expecting_typematic = 1;
      KV_DLOG_INFO("setting typematic info");
      kbd_enQ(0xFA);
      break;
    case 0xF4:
      kb.scanning_enabled = 1;
      kbd_enQ(0xFA);
      break;
    case 0xF5:
      // The reset empties the ring, so the acknowledgement has to be queued after it or it would
      // be wiped out. The same order holds for 0xF6 and 0xFF.
      reset_keyboard_buffer();
      kbd_enQ(0xFA);
      // With scanning off gen_scancode() drops host keys, while command answers still go through
      // kbd_enQ().
      kb.scanning_enabled = 0;
      KV_DLOG_INFO("reset-disable command received");
      break;
    case 0xF6:
      reset_keyboard_buffer();
      kbd_enQ(0xFA);
      kb.scanning_enabled = 1;
      KV_DLOG_INFO("reset-enable command received");
      break;
    case 0xFE: KV_DLOG_ERROR("got 0xFE (resend)"); break;
    case 0xFF:
      KV_DLOG_DEBUG("reset command received");
      reset_keyboard_buffer();
      kbd_enQ(0xFA);
      // Lets service_keyboard() hand over the answer even if the clock is off; read() clears it.
      bat_in_progress = 1;
      kbd_enQ(0xAA);
      break;
    default:
      KV_DLOG_ERROR("kbd_ctrl_to_kbd(): got value of 0x%02x", value);
      kbd_enQ(0xFE);
      break;
  }
}

// Host keys and pasted characters both come through here; paste_in_service tells them apart, since
// it is set just while service_paste_buf() makes its own calls.
void kv_keyb_c::gen_scancode(u32 key) {
  // A host key while a paste runs stops the paste and is itself lost.
  if (paste_buffer && !paste_in_service) {
    paste_stop = 1;
    return;
  }
  const bool release = (key & KV_KEY_RELEASE_BIT) != 0;
  KV_DLOG_DEBUG("gen_scancode(): %s %s", kv_key_name(key), release ? "released" : "pressed");
  if (!scancodes_translate) KV_DLOG_DEBUG("keyboard: gen_scancode with scancode_translate cleared");
  // Keys pressed while the clock or scanning is off are lost, not kept for later.
  if (!kbd_clock_enabled || !kbd_internal_buffer.scanning_enabled) return;
  const u32 code = key & 0xFF;
  // The masked code indexes the table directly, so it is checked first.
  if (code >= KV_KEY_NBKEYS) {
    KV_DLOG_ERROR("gen_scancode(): unknown key code 0x%x", key);
    return;
  }
  // An index outside the three sets falls back to 1, which is set 2.
  const kv_scancode_entry_t& e =
      scancode_table.key[code][current_scancodes_set < 3 ? current_scancodes_set : 1];
  const u8* seq = release ? e.brk.bytes : e.make.bytes;
  // The sequence is offered to another taker first; if that accepts it, nothing enters this
  // keyboard's ring.
  if (device_registry.deliver_extra_key(seq)) return;
  if (scancodes_translate) {
    // The controller turns the keyboard's codes into set 1: an 0xF0 release prefix
    // becomes bit 7 of the byte after it.
    u8 release_bit = 0;
    for (const u8* p = seq; *p; p++) {
      if (*p == 0xF0) {
        release_bit = 0x80;
        continue;
      }
      // With the standard 8042 table a set 2 press 0x1C becomes 0x1E, and its release 0xF0 0x1C
      // becomes the single byte 0x9E. The bit is cleared after each byte, so it marks just the one
      // behind the prefix.
      const u8 b = translation8042.map[*p] | release_bit;
      KV_DLOG_DEBUG("gen_scancode(): writing translated %02x", b);
      kbd_enQ(b);
      release_bit = 0;
    }
  } else {
    for (const u8* p = seq; *p; p++) {
      KV_DLOG_DEBUG("gen_scancode(): writing raw %02x", *p);
      kbd_enQ(*p);
    }
  }
}

// ---------------------------------------------------------------------------------
// Pasting

void kv_keyb_c::release_paste() {
  // A non-null paste_buffer is also the sign that a paste is running, so the pointer is cleared as
  // well as freed. With no paste this does nothing.
  delete[] paste_buffer;
  paste_buffer = nullptr;
}

// Takes ownership of bytes, which must come from new[] because release_paste() uses delete[]. A
// paste still running is cut off and freed. A zero or negative length makes an empty paste,
// released again by the call at the end.
void kv_keyb_c::paste_bytes(u8* bytes, s32 length) {
  KV_DLOG_DEBUG("paste_bytes: %d bytes", length);
  if (paste_buffer) {
    KV_DLOG_ERROR("previous paste was not completed!  %d chars lost", int(paste_length - paste_position));
    release_paste();
  }
  paste_buffer = bytes;
  paste_length = length > 0 ? u32(length) : 0;
  paste_position = 0;
  service_paste_buf();
}

// Types as many characters as fit and then returns; service_keyboard() calls again at the paste
// pace until the text is used up or paste_stop is set.
void kv_keyb_c::service_paste_buf() {
  if (!paste_buffer) return;
  KV_DLOG_DEBUG("service_paste_buf: ptr at %d out of %d", paste_position, paste_length);
  paste_in_service = 1;
  while (paste_position < paste_length && !paste_stop) {
    // Leave room in the keyboard's buffer: the paste goes on at a later step.
    if (kbd_internal_buffer.ring.num_elements > 7) {
      // A character starts with at most 7 of 16 bytes waiting. A shifted letter in set 2 without
      // translation takes 6 bytes, so two of them bring the ring to 12 and the third waits. The
      // flag is dropped before leaving, otherwise a host key could not stop the paste.
      paste_in_service = 0;
      return;
    }
    const u8 c = paste_buffer[paste_position];
    u32 base_key = 0;
    s32 modifier = -1;
    if (kv_keymap_links.findAsciiChar && kv_keymap_links.findAsciiChar(c, &base_key, &modifier)) {
      KV_DLOG_DEBUG("pasting character 0x%02x. baseKey is %04x", c, base_key);
      // The modifier is pressed before the key and released after it, as a typist would do.
      if (modifier != -1) gen_scancode(u32(modifier));
      gen_scancode(base_key);
      gen_scancode(base_key | KV_KEY_RELEASE_BIT);
      if (modifier != -1) gen_scancode(u32(modifier) | KV_KEY_RELEASE_BIT);
    } else {
      KV_DLOG_ERROR("paste character 0x%02x ignored", c);
    }
    // Bytes that the keymap cannot type are passed over too, so one of them does not hold up the
    // rest.
    paste_position++;
  }
  release_paste();
  paste_stop = 0;
  paste_in_service = 0;
}

// ---------------------------------------------------------------------------------
// Mouse

static bool is_ps2_mouse(u8 type) { return type == KV_MOUSE_TYPE_PS2 || type == KV_MOUSE_TYPE_IMPS2; }

void kv_keyb_c::reset_mouse_state() {
  // Brings back the initialisers of the struct: rate 100, resolution 4, scaling 1, reset mode,
  // disabled, with no buttons and no gathered motion.
  mouse = {};
  mouse_internal_buffer.ring = {};
  memset(mouse_internal_buffer.buffer, 0, sizeof(mouse_internal_buffer.buffer));
}

// Carries packet bytes, which wait for the auxiliary clock and a free output buffer. Command
// answers use mouse_respond() instead and go to the controller directly.
void kv_keyb_c::mouse_enQ(u8 value) {
  KV_DLOG_DEBUG("mouse_enQ(%02x)", value);
  kv_byte_ring_t& r = mouse_internal_buffer.ring;
  if (r.num_elements >= KV_MOUSE_BUFFER_SIZE) {
    KV_DLOG_ERROR("[mouse] internal mouse buffer full, ignoring mouse data.(%02x)", value);
    return;
  }
  mouse_internal_buffer.buffer[(r.head + r.num_elements) % KV_MOUSE_BUFFER_SIZE] = value;
  r.num_elements++;
  if (!outb && aux_clock_enabled) request_service_tick();
}

void kv_keyb_c::kbd_ctrl_to_mouse(u8 value) {
  KV_DLOG_DEBUG("MOUSE: kbd_ctrl_to_mouse(%02xh)", value);
  KV_DLOG_DEBUG("  enable = %u", mouse.enable);
  KV_DLOG_DEBUG("  allow_irq12 = %u", allow_irq12);
  KV_DLOG_DEBUG("  aux_clock_enabled = %u", aux_clock_enabled);
  const bool is_ps2 = is_ps2_mouse(mouse_type);

  // A parameter is recognised before the wrap-mode test and before the command switch, and
  // last_mouse_command says what it belongs to.
  if (expecting_mouse_parameter) {
    expecting_mouse_parameter = 0;
    switch (last_mouse_command) {
      case 0xF3:  // sample rate; 200, 100, 80 in a row asks for the wheel
        mouse.sample_rate = value;
        KV_DLOG_DEBUG("mouse: sampling rate set: %d Hz", value);
        // im_request counts how far the sequence has come: 200 makes it 1, then 100 makes it 2,
        // then 80 completes it. Any other value in between starts over from 0. The rates are also
        // stored as ordinary sample rates, and the acknowledgement is the same whether or not the
        // wheel is granted.
        if (value == 200 && mouse.im_request == 0) {
          mouse.im_request = 1;
        } else if (value == 100 && mouse.im_request == 1) {
          mouse.im_request = 2;
        } else if (value == 80 && mouse.im_request == 2) {
          if (mouse_type == KV_MOUSE_TYPE_IMPS2) {
            KV_DLOG_INFO("wheel mouse mode enabled");
            mouse.im_mode = 1;
          } else {
            KV_DLOG_INFO("wheel mouse mode request rejected");
          }
          mouse.im_request = 0;
        } else {
          mouse.im_request = 0;
        }
        mouse_respond(0xFA);
        break;
      case 0xE8:  // resolution
        // The parameter is a power of two: 0 to 3 mean 1, 2, 4 and 8 counts per mm. A larger value
        // leaves the old resolution in place but is still acknowledged.
        if (value <= 3)
          mouse.resolution_cpmm = u8(1 << value);
        else
          KV_DLOG_ERROR("mouse: unknown resolution %d", value);
        KV_DLOG_DEBUG("mouse: resolution set to %d counts per mm", mouse.resolution_cpmm);
        mouse_respond(0xFA);
        break;
      default: KV_DLOG_ERROR("MOUSE: unknown last command (%02xh)", last_mouse_command); break;
    }
    return;
  }

  last_mouse_command = value;
  // In wrap mode a byte is echoed, not obeyed, apart from 0xEC, which ends the mode, and 0xFF,
  // which resets. A second 0xEE is echoed as well, so saved_mode cannot be overwritten with wrap
  // mode itself.
  if (mouse.mode == MOUSE_MODE_WRAP && value != 0xEC && value != 0xFF) {
    KV_DLOG_DEBUG("mouse: wrap mode: ignoring command 0x%02x", value);
    mouse_respond(value);
    return;
  }
  switch (value) {
    case 0xBB: KV_DLOG_ERROR("mouse: ignoring 0xbb command"); break;
    case 0xE6:
    case 0xE7:
      mouse_respond(0xFA);
      mouse.scaling = value == 0xE6 ? 1 : 2;
      KV_DLOG_DEBUG(value == 0xE6 ? "mouse: scaling set to 1:1" : "mouse: scaling set to 2:1");
      break;
    case 0xE8:
    case 0xF3:
      mouse_respond(0xFA);
      expecting_mouse_parameter = 1;
      break;
    case 0xE9: {  // status request
      // Sends four bytes in a fixed order: acknowledgement, status, resolution code, sample rate.
      // With the output buffer empty the first goes there and the other three fit in the
      // controller's queue of five. An enabled mouse with 2:1 scaling and no button down reports
      // status 0x30.
      mouse_respond(0xFA);
      const u8 status =
          u8((mouse.mode == MOUSE_MODE_REMOTE ? 0x40 : 0) | mouse.enable << 5 |
             (mouse.scaling != 1 ? 0x10 : 0) | (mouse.button_status & 1) << 2 | (mouse.button_status & 2));
      mouse_respond(status);
      u8 code = 0;
      // Turns counts per mm back into the parameter of 0xE8, so 8 reports as 3.
      switch (mouse.resolution_cpmm) {
        case 1: code = 0; break;
        case 2: code = 1; break;
        case 4: code = 2; break;
        case 8: code = 3; break;
        default:
          if (kv_general_log) kv_general_log->log_error("mouse: invalid resolution_cpmm");
          break;
      }
      mouse_respond(code);
      mouse_respond(mouse.sample_rate);
      KV_DLOG_DEBUG("mouse: get mouse information");
      break;
    }
    case 0xEA:
      KV_DLOG_DEBUG("mouse: stream mode on");
      mouse.mode = MOUSE_MODE_STREAM;
      mouse_respond(0xFA);
      break;
    case 0xEB: {  // read data: one packet without motion
      mouse_respond(0xFA);
      const int size = mouse.im_mode ? 4 : 3;
      // The packet is queued whole or not at all, because the guest finds packet boundaries by
      // counting bytes.
      if (mouse_internal_buffer.ring.num_elements + size <= KV_MOUSE_BUFFER_SIZE - 1) {
        mouse_enQ(u8((mouse.button_status & 7) | 0x08));
        mouse_enQ(0x00);
        mouse_enQ(0x00);
        if (mouse.im_mode) mouse_enQ(0x00);
      }
      KV_DLOG_ERROR("mouse: Warning: Read Data command partially supported.");
      break;
    }
    case 0xEC:
      if (mouse.mode == MOUSE_MODE_WRAP) {
        KV_DLOG_DEBUG("mouse: wrap mode off");
        mouse.mode = mouse.saved_mode;
        mouse_respond(0xFA);
      }
      break;
    case 0xEE:
      KV_DLOG_DEBUG("mouse: wrap mode on");
      // Remembered so that 0xEC can return to the mode in use before.
      mouse.saved_mode = mouse.mode;
      mouse.mode = MOUSE_MODE_WRAP;
      mouse_respond(0xFA);
      break;
    case 0xF0:
      KV_DLOG_DEBUG("mouse: remote mode on");
      mouse.mode = MOUSE_MODE_REMOTE;
      mouse_respond(0xFA);
      break;
    case 0xF2:
      mouse_respond(0xFA);
      // The ID tells the guest the packet length: 3 for a wheel mouse with four-byte packets, 0
      // for three-byte ones.
      mouse_respond(mouse.im_mode ? 3 : 0);
      KV_DLOG_DEBUG("mouse: read mouse ID");
      break;
    case 0xF4:
      if (is_ps2) {
        mouse.enable = 1;
        mouse_respond(0xFA);
        KV_DLOG_DEBUG("mouse enabled (stream mode)");
      } else {
        mouse_respond(0xFE);
        // Without a PS/2 mouse the command is refused, and the timeout flag shows in bit 6 of the
        // next status read.
        tim = 1;
      }
      break;
    case 0xF5:
      mouse.enable = 0;
      mouse_respond(0xFA);
      KV_DLOG_DEBUG("mouse disabled (stream mode)");
      break;
    case 0xF6:
      // Restores the defaults but keeps the wheel mode, so the packet length stays the same. 0xFF
      // below turns the wheel off as well and leaves the mouse in reset mode instead of stream
      // mode.
      mouse.sample_rate = 100;
      mouse.resolution_cpmm = 4;
      mouse.scaling = 1;
      mouse.enable = 0;
      mouse.mode = MOUSE_MODE_STREAM;
      mouse_respond(0xFA);
      KV_DLOG_DEBUG("mouse: set defaults");
      break;
    case 0xFF:
      if (is_ps2) {
        mouse.sample_rate = 100;
        mouse.resolution_cpmm = 4;
        mouse.scaling = 1;
        mouse.mode = MOUSE_MODE_RESET;
        mouse.enable = 0;
        if (mouse.im_mode) KV_DLOG_INFO("wheel mouse mode disabled");
        mouse.im_mode = 0;
        mouse_respond(0xFA);
        mouse_respond(0xAA);
        mouse_respond(0x00);
        KV_DLOG_DEBUG("mouse reset");
      } else {
        mouse_respond(0xFE);
        tim = 1;
      }
      break;
    default:
      if (is_ps2) {
        KV_DLOG_ERROR("kbd_ctrl_to_mouse(): got value of 0x%02x", value);
        mouse_respond(0xFE);
      }
      break;
  }
}

static int clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Gathers host motion and decides whether it must go out now. Nothing is gathered while the mouse
// is disabled or in remote mode.
void kv_keyb_c::mouse_motion(int dx, int dy, int dz, unsigned buttons) {
  if (mouse.mode == MOUSE_MODE_REMOTE || !mouse.enable) return;
  // Host motion comes in at twice the rate a guest pointer expects.
  if (dx < -1 || dx > 1) dx /= 2;
  // Steps of one are kept, because halving would turn them into 0 and slow movement would vanish.
  // 5 becomes 2 and -5 becomes -2.
  if (dy < -1 || dy > 1) dy /= 2;
  if (!mouse.im_mode) dz = 0;
  const u8 new_buttons = u8(buttons & 7);
  bool force;
  // With no motion left, just a changed button is worth a packet, and it is forced because
  // make_mouse_packet() would otherwise find nothing to send.
  if (!dx && !dy && !dz) {
    if (new_buttons == mouse.button_status) {
      KV_DLOG_DEBUG("Ignoring useless mouse_motion call:");
      KV_DLOG_DEBUG("This should be fixed in the gui code.");
      return;
    }
    force = true;
  } else {
    KV_DLOG_DEBUG("[mouse] Dx=%d Dy=%d Dz=%d", dx, dy, dz);
    // Button changes and wheel steps go out at once, so a click is not merged with later movement;
    // plain motion may wait and add up.
    force = new_buttons != mouse.button_status || dz != 0;
  }
  mouse.button_status = new_buttons;
  mouse.delayed_dx = s16(mouse.delayed_dx + clamp(dx, -256, 255));
  mouse.delayed_dy = s16(mouse.delayed_dy + clamp(dy, -256, 255));
  mouse.delayed_dz = s16(dz);
  // The sum no longer fits one packet, so it is sent even if older bytes are still waiting.
  if (mouse.delayed_dx < -256 || mouse.delayed_dx > 255 || mouse.delayed_dy < -256 || mouse.delayed_dy > 255)
    force = true;
  make_mouse_packet(force);
}

// Builds one packet from the gathered motion. Without force it acts just when the mouse buffer is
// empty and there is movement; service_keyboard() calls it that way, mouse_motion() with either
// value.
void kv_keyb_c::make_mouse_packet(bool force) {
  const s32 waiting = mouse_internal_buffer.ring.num_elements;
  if (waiting && !force) return;  // the motion accumulates until the buffer drains
  if (!waiting && !force && !mouse.delayed_dx && !mouse.delayed_dy) return;
  // One packet carries at most 254 in either direction and the rest stays for the next: 300 sends
  // 254 and leaves 46.
  const int x = clamp(mouse.delayed_dx, -254, 254);
  const int y = clamp(mouse.delayed_dy, -254, 254);
  // The movement bytes hold the low eight bits, and the sign goes into bit 4 for x and bit 5 for
  // y. For x = -10, y = 0 and no buttons the packet is 0x18, 0xF6, 0x00.
  const u8 b1 = u8((mouse.button_status & 7) | 0x08 | (x < 0 ? 0x10 : 0) | (y < 0 ? 0x20 : 0));
  mouse.delayed_dx = s16(mouse.delayed_dx - x);
  mouse.delayed_dy = s16(mouse.delayed_dy - y);
  const int size = mouse.im_mode ? 4 : 3;
  if (waiting + size > KV_MOUSE_BUFFER_SIZE - 1) return;
  mouse_enQ(b1);
  mouse_enQ(u8(x));
  mouse_enQ(u8(y));
  // The wheel byte has the opposite sign of the host's value, so a dz of 1 goes out as 0xFF.
  if (mouse.im_mode) mouse_enQ(u8(-mouse.delayed_dz));
}

// Motion is taken as relative whatever absolute says.
void kv_keyb_c::mouse_motion_hook(void* owner, int dx, int dy, int dz, unsigned buttons, bool absolute) {
  static_cast<kv_keyb_c*>(owner)->mouse_motion(dx, dy, dz, buttons);
}

void kv_keyb_c::mouse_enabled_changed(void* owner, bool enabled) {
  kv_keyb_c* self = static_cast<kv_keyb_c*>(owner);
  // Motion gathered so far is sent before the switch takes effect, then cleared, so that none of
  // it shows up as a jump later.
  if (self->mouse.delayed_dx || self->mouse.delayed_dy || self->mouse.delayed_dz)
    self->make_mouse_packet(true);
  self->mouse.delayed_dx = self->mouse.delayed_dy = self->mouse.delayed_dz = 0;
  KV_LOG_DEBUG(&self->log, "PS/2 mouse %s", enabled ? "enabled" : "disabled");
}
