// The 8042 keyboard controller: ports, status, command byte, output port, the output
// buffer with its queue, and the service tick.
#include "devices/input/keyboard.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"

// Once per process, neither saved nor reset: the first self test clears what is
// waiting, and the paste pacing counts service ticks across runs.
static u32 self_test_done = 0;
static u32 kv_paste_tick_counter = 0;

static const char kControllerName[] = "8042 Keyboard controller";
// The two parameters watched at run time, by full path. init() hooks both, the destructor unhooks
// them, and kbd_param_handler() compares against these strings to tell which one changed.
static const char kPasteDelay[] = KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_PASTE_DELAY;
static const char kMouseEnabled[] = KV_PARAM_KEYBOARD_MOUSE_MOUSE_ENABLED;

// Port 0x60 data (output buffer / keyboard and controller data), port 0x64 status and
// controller command. Byte accesses only; the read handlers are registered first.
static const u16 kKeyboardPorts[] = {0x60, 0x64};

KV_DEVICE_DECLARE(keyboard, kv_keyb_c, keyboard, KV_DEVICE_AS_LOADED)

kv_keyb_c::kv_keyb_c() { log.set_log_name_and_tag("keyboard", "KBD"); }

// Gives null when there is no simulator interface, so callers test the result before using it.
static kv_number_param_c* number_param(const char* path) {
  return kv_siminterface ? kv_siminterface->get_param_num(path, nullptr) : nullptr;
}

// The hook is a static function that finds the device again through keyboard_model(), so it comes
// off both parameters before the object goes. An unfinished paste still owns its text, which
// release_paste() frees.
kv_keyb_c::~kv_keyb_c() {
  for (const char* path : {kPasteDelay, kMouseEnabled})
    if (kv_number_param_c* p = number_param(path)) p->set_value_hook(nullptr);
  release_paste();
  KV_DLOG_DEBUG("Exit");
}

// Sets the whole power-on state explicitly instead of leaning on the member initialisers, so a
// repeated call starts from the same values. mouse_type has to be read before the test near the
// end that decides whether host motion is attached.
void kv_keyb_c::init() {
  device_registry.claim_irq(1, "8042 Keyboard controller");
  device_registry.claim_irq(12, "8042 Keyboard controller (PS/2 mouse)");
  for (u16 port : kKeyboardPorts)
    device_registry.add_port_reader(this, read_handler, port, kControllerName, KV_IO_WIDTH_BYTE);
  for (u16 port : kKeyboardPorts)
    device_registry.add_port_writer(this, write_handler, port, kControllerName, KV_IO_WIDTH_BYTE);

  const u32 serial_delay = u32(kv_param_num(KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_SERIAL_DELAY, 250));
  // 10000 marks a timer that is not registered yet, so a repeated init() does not register a
  // second one. The period is the serial delay in microseconds, which makes that parameter the
  // length of one service tick.
  if (timer_handle == 10000)
    timer_handle = kv_pc_services.timer_register_usec(this, keyboard_timer_handler, serial_delay, true, true,
                                                      kControllerName);

  reset_keyboard_buffer();
  // LED state and scanning are set here because reset_keyboard_buffer() leaves both as they are.
  kbd_internal_buffer.led_status = 0;
  kbd_internal_buffer.scanning_enabled = 1;
  parity_error = tim = auxb = 0;
  // With the values set here a first read of port 0x64 gives 0x18: keyboard_unlocked in bit 4, c_d
  // in bit 3, the rest clear.
  keyboard_unlocked = 1;
  c_d = 1;
  sysf = inpb = outb = 0;
  kbd_clock_enabled = 1;
  // The auxiliary clock starts off, so mouse packets stay in their internal buffer until the guest
  // sends command 0xA8 or writes a command byte with bit 5 clear.
  aux_clock_enabled = 0;
  allow_irq1 = allow_irq12 = 1;
  kbd_output_buffer = aux_output_buffer = 0;
  last_comm = expecting_port60h = 0;
  expecting_mouse_parameter = last_mouse_command = 0;
  timer_pending = 0;
  irq1_requested = irq12_requested = 0;
  scancodes_translate = 1;
  bat_in_progress = 0;
  mouse_type = u8(kv_param_num(KV_PARAM_KEYBOARD_MOUSE_MOUSE_TYPE, KV_MOUSE_TYPE_PS2));
  reset_mouse_state();
  memset(controller_Q, 0, sizeof(controller_Q));
  controller_Qsize = controller_Qsource = 0;
  release_paste();

  // Both parameters are in microseconds, so the quotient is a count of service ticks: 100000 / 250
  // = 400. A serial delay of zero divides by 1 instead. A result of 0 makes the paste run on every
  // tick that has the keyboard clock on.
  paste_delay_ticks = u32(kv_param_num(kPasteDelay, 100000)) / (serial_delay ? serial_delay : 1);
  KV_DLOG_INFO("will paste characters every %d keyboard ticks", paste_delay_ticks);
  paste_in_service = paste_stop = 0;

  // Equipment byte: a pointing device is installed.
  device_registry.active_cmos->set_reg(0x14, device_registry.active_cmos->get_reg(0x14) | 0x04);

  if (kv_gui) {
    status_item_num = kv_gui->add_status_item("NUM", 0);
    status_item_caps = kv_gui->add_status_item("CAPS", 0);
    status_item_scrl = kv_gui->add_status_item("SCRL", 0);
  }

  // For other mouse types no host motion arrives here. kbd_ctrl_to_mouse() still takes their
  // commands, but refuses enable and reset with 0xFE.
  if (mouse_type == KV_MOUSE_TYPE_PS2 || mouse_type == KV_MOUSE_TYPE_IMPS2)
    device_registry.attach_primary_mouse(this, mouse_motion_hook, mouse_enabled_changed);

  for (const char* path : {kPasteDelay, kMouseEnabled}) {
    if (kv_number_param_c* p = number_param(path)) {
      p->set_value_hook(kbd_param_hook);
      p->set_runtime_changeable(1);
    }
  }
}

// A running paste is not freed here. The flag makes the next service_paste_buf() skip its loop and
// release the text, so the buffer has one place where a paste ends normally.
void kv_keyb_c::reset(unsigned kind) {
  // The controller, keyboard and mouse keep their state across every reset.
  if (paste_buffer) paste_stop = 1;
}

// A state file is input like any other: ring positions and counts that would index
// outside their buffers are brought back into range.
static void sanitize_ring(kv_byte_ring_t& ring, s32 size) {
  // A count equal to the size is a full ring and stays. The head must be below the size because
  // service_keyboard() indexes with it directly, before any wrap-around.
  if (ring.num_elements < 0 || ring.num_elements > size) ring.num_elements = 0;
  if (ring.head < 0 || ring.head >= size) ring.head = 0;
}

void kv_keyb_c::on_state_restored() {
  sanitize_ring(kbd_internal_buffer.ring, KV_KBD_BUFFER_SIZE);
  sanitize_ring(mouse_internal_buffer.ring, KV_MOUSE_BUFFER_SIZE);
  // Five queued bytes fill controller_Q and are valid; a larger count would describe bytes the
  // array does not hold, so the queue is emptied.
  if (controller_Qsize > KV_KBD_CONTROLLER_QSIZE) controller_Qsize = 0;
  // The set number is zero-based, so the fallback 1 means scan-code set 2, the same default that
  // reset_keyboard_buffer() uses.
  if (current_scancodes_set > 2) current_scancodes_set = 1;
  if (kbd_internal_buffer.led_status) show_leds(kbd_internal_buffer.led_status);
}

// Takes the byte of the keyboard's 0xED command: bit 0 is scroll lock, bit 1 num lock, bit 2 caps
// lock. 0x06 lights NUM and CAPS and leaves SCRL dark.
void kv_keyb_c::show_leds(u8 leds) {
  if (!kv_gui) return;
  kv_gui->set_status_item(status_item_num, (leds >> 1) & 1, 0);
  kv_gui->set_status_item(status_item_caps, (leds >> 2) & 1, 0);
  kv_gui->set_status_item(status_item_scrl, leds & 1, 0);
}

// Does nothing when no list is handed out. The paste fields, the timer handle and mouse_type are
// not registered: mouse_type comes from its parameter in init(), and a paste belongs to the
// running process. parity_error and keyboard_unlocked are left out too, as they keep the values
// init() gives them.
void kv_keyb_c::declare_state() {
  kv_list_c* list = state_list("keyboard", "Keyboard State");
  if (!list) return;

  kv_list_c* ctrl = new kv_list_c(list, "controller");
  KV_STATE_FLAG(ctrl, tim);
  KV_STATE_FLAG(ctrl, auxb);
  KV_STATE_FLAG(ctrl, c_d);
  KV_STATE_FLAG(ctrl, sysf);
  KV_STATE_FLAG(ctrl, inpb);
  KV_STATE_FLAG(ctrl, outb);
  KV_STATE_FLAG(ctrl, kbd_clock_enabled);
  KV_STATE_FLAG(ctrl, aux_clock_enabled);
  KV_STATE_FLAG(ctrl, allow_irq1);
  KV_STATE_FLAG(ctrl, allow_irq12);
  KV_STATE_NUM(ctrl, kbd_output_buffer, 16);
  KV_STATE_NUM(ctrl, aux_output_buffer, 16);
  KV_STATE_NUM(ctrl, last_comm, 16);
  KV_STATE_NUM(ctrl, expecting_port60h);
  KV_STATE_NUM(ctrl, expecting_mouse_parameter);
  KV_STATE_NUM(ctrl, last_mouse_command, 16);
  KV_STATE_NUM(ctrl, timer_pending);
  KV_STATE_FLAG(ctrl, irq1_requested);
  KV_STATE_FLAG(ctrl, irq12_requested);
  KV_STATE_FLAG(ctrl, scancodes_translate);
  KV_STATE_FLAG(ctrl, expecting_scancodes_set);
  KV_STATE_NUM(ctrl, current_scancodes_set);
  KV_STATE_FLAG(ctrl, bat_in_progress);

  kv_list_c* m = new kv_list_c(list, "mouse");
  KV_STATE_NUM(m, mouse.sample_rate);
  KV_STATE_NUM(m, mouse.resolution_cpmm);
  KV_STATE_NUM(m, mouse.scaling);
  KV_STATE_NUM(m, mouse.mode);
  KV_STATE_NUM(m, mouse.saved_mode);
  KV_STATE_FLAG(m, mouse.enable);
  KV_STATE_NUM(m, mouse.button_status);
  KV_STATE_NUM(m, mouse.delayed_dx);
  KV_STATE_NUM(m, mouse.delayed_dy);
  KV_STATE_NUM(m, mouse.delayed_dz);
  KV_STATE_NUM(m, mouse.im_request);
  KV_STATE_FLAG(m, mouse.im_mode);

  char name[8];
  // Registers one ring as its own sub-list: the count, one entry per byte slot, then the head. The
  // slots are registered whether or not they hold waiting bytes, because the ring may start
  // anywhere. The list is returned so that the keyboard's other fields can join it.
  auto add_ring = [&](const char* list_name, kv_byte_ring_t& ring, u8* bytes, unsigned size) {
    kv_list_c* l = new kv_list_c(list, list_name);
    KV_STATE_NUM(l, ring.num_elements);
    kv_list_c* buf = new kv_list_c(l, "buffer");
    for (unsigned i = 0; i < size; i++) {
      // The highest index is 47, from the mouse ring, so eight characters are enough for the name.
      snprintf(name, sizeof(name), "%u", i);
      new kv_shadow_num_c(buf, name, &bytes[i], 16);
    }
    KV_STATE_NUM(l, ring.head);
    return l;
  };
  kv_list_c* kb = add_ring("kbd_internal_buffer", kbd_internal_buffer.ring, kbd_internal_buffer.buffer,
                           KV_KBD_BUFFER_SIZE);
  KV_STATE_FLAG(kb, kbd_internal_buffer.expecting_typematic);
  KV_STATE_FLAG(kb, kbd_internal_buffer.expecting_led_write);
  KV_STATE_NUM(kb, kbd_internal_buffer.delay);
  KV_STATE_NUM(kb, kbd_internal_buffer.repeat_rate);
  KV_STATE_NUM(kb, kbd_internal_buffer.led_status);
  KV_STATE_FLAG(kb, kbd_internal_buffer.scanning_enabled);
  add_ring("mouse_internal_buffer", mouse_internal_buffer.ring, mouse_internal_buffer.buffer,
           KV_MOUSE_BUFFER_SIZE);

  kv_list_c* q = new kv_list_c(list, "controller_Q");
  for (unsigned i = 0; i < KV_KBD_CONTROLLER_QSIZE; i++) {
    snprintf(name, sizeof(name), "%u", i);
    new kv_shadow_num_c(q, name, &controller_Q[i], 16);
  }
  KV_STATE_NUM(list, controller_Qsize);
  KV_STATE_NUM(list, controller_Qsource);
}

// ---------------------------------------------------------------------------------
// Parameters changed at run time

s64 kv_keyb_c::kbd_param_hook(kv_parameter_c* param, int set, s64 value) {
  // The hook has no owner argument, so it looks up the current device and does nothing when there
  // is none. Calls with set at 0 are plain reads. The value is passed back unchanged either way.
  if (set && keyboard_model()) keyboard_model()->kbd_param_handler(param, value);
  return value;
}

void kv_keyb_c::kbd_param_handler(kv_parameter_c* param, s64 value) {
  char path[128];
  param->full_path(path, sizeof(path));
  if (!strcmp(path, kPasteDelay)) {
    const u32 serial_delay = u32(kv_param_num(KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_SERIAL_DELAY, 250));
    // The new pace takes hold without resetting the tick counter. If the counter is already past a
    // shortened delay, the >= test in service_keyboard() lets the paste step run on the next tick
    // with the clock on.
    paste_delay_ticks = u32(value) / (serial_delay ? serial_delay : 1);
    KV_DLOG_INFO("will paste characters every %d keyboard ticks", paste_delay_ticks);
  } else if (!strcmp(path, kMouseEnabled)) {
    const bool enabled = value != 0;
    if (kv_gui) kv_gui->show_mouse_capture(enabled);
    device_registry.set_mouse_enabled(enabled);
  } else {
    // init() installs the hook on the two paths above and no others, so another path here means a
    // programming error.
    KV_DLOG_PANIC("kbd_param_handler called with unexpected parameter '%s'", path);
  }
}

// ---------------------------------------------------------------------------------
// Registers

u8 kv_keyb_c::command_byte() const {
  // The two clock bits are inverted: 0x10 and 0x20 mean disabled. After init() both interrupts and
  // translation are on, the keyboard clock runs and the auxiliary clock is off, which gives 0x01 |
  // 0x02 | 0x20 | 0x40 = 0x63.
  return u8(allow_irq1 | allow_irq12 << 1 | sysf << 2 | (kbd_clock_enabled ? 0 : 0x10) |
            (aux_clock_enabled ? 0 : 0x20) | scancodes_translate << 6);
}

// Bit 0 is the processor reset line, which reads as inactive. Bits 4 and 5 show interrupts that
// wait for the next service tick, so they drop once the tick has collected them. With A20 on and
// nothing waiting the answer is 0x03.
u8 kv_keyb_c::output_port() const {
  return u8(0x01 | (kv_pc_services.a20_enabled() ? 0x02 : 0) | irq1_requested << 4 | irq12_requested << 5);
}

// Turning an interface's clock on lets waiting bytes flow again.
void kv_keyb_c::enable_clock(u32& clock, bool on) {
  // The old value matters: just a change from off to on asks for a tick. With the output buffer
  // full no tick is needed, since read() asks for one when the guest takes the byte.
  const u32 was = clock;
  clock = on ? 1 : 0;
  if (on && !was && !outb) request_service_tick();
}

// The output buffer holds one byte. While it is full a new byte goes to the end of controller_Q,
// and read() moves it up later. Otherwise it becomes visible at once and its interrupt is
// requested; service_keyboard() collects that request on its next run even when timer_pending is
// 0, so no tick has to be asked for here.
void kv_keyb_c::controller_enQ(u8 data, unsigned source) {
  KV_DLOG_DEBUG("controller_enQ(%02x) source=%02x", data, source);
  if (outb) {
    // A sixth byte has nowhere to go: it is reported and dropped.
    if (controller_Qsize >= KV_KBD_CONTROLLER_QSIZE) {
      KV_DLOG_ERROR("controller_enq(): controller_Q full!");
      return;
    }
    controller_Q[controller_Qsize++] = data;
    controller_Qsource = source;
    return;
  }
  // auxb tells read() which of the two byte registers to return and which interrupt line to lower,
  // so it is set together with outb.
  outb = 1;
  inpb = 0;
  if (source == 0) {
    kbd_output_buffer = data;
    auxb = 0;
    if (allow_irq1) irq1_requested = 1;
  } else {
    aux_output_buffer = data;
    auxb = 1;
    if (allow_irq12) irq12_requested = 1;
  }
}

// ---------------------------------------------------------------------------------
// Ports

u32 kv_keyb_c::read_handler(void* owner, u32 port, unsigned len) {
  return static_cast<kv_keyb_c*>(owner)->read(port);
}

void kv_keyb_c::write_handler(void* owner, u32 port, u32 value, unsigned len) {
  static_cast<kv_keyb_c*>(owner)->write(port, value);
}

u32 kv_keyb_c::read(u32 port) {
  if (port == 0x64) {
    const u8 status = u8(parity_error << 7 | tim << 6 | auxb << 5 | keyboard_unlocked << 4 | c_d << 3 |
                         sysf << 2 | inpb << 1 | outb);
    // The timeout flag is reported once: it is already in the status built above and is cleared by
    // this read.
    tim = 0;
    return status;
  }
  if (port != 0x60) {
    KV_DLOG_ERROR("unknown address in io read to keyboard port %x", port);
    return 0xFF;
  }
  // Takes the next queued response into the output buffer; it is presented on the
  // auxiliary side whichever side just emptied the buffer.
  auto take_from_queue = [this]() {
    aux_output_buffer = controller_Q[0];
    outb = 1;
    auxb = 1;
    // The oldest byte sits at index 0, so the other four slots move down by one after it is taken.
    memmove(controller_Q, controller_Q + 1, KV_KBD_CONTROLLER_QSIZE - 1);
    controller_Qsize--;
  };
  if (auxb) {
    const u8 value = aux_output_buffer;
    aux_output_buffer = 0;
    // An interrupt requested for this byte but not yet raised is dropped with it. If a queued byte
    // follows, the request is made again for that one.
    outb = auxb = irq12_requested = 0;
    if (controller_Qsize) {
      take_from_queue();
      if (allow_irq12) irq12_requested = 1;
    }
    // The line goes low on every read of this kind, so the raise_irq() for a following byte, which
    // comes on a later tick, is a new rise.
    device_registry.active_pic->lower_irq(12);
    // Mouse and keyboard bytes move up one per tick, and a tick that moved one leaves
    // timer_pending at 0. This request is what keeps the rest flowing after the guest has read.
    request_service_tick();
    KV_DLOG_DEBUG("[mouse] read from 0x%02x returns 0x%02x", port, value);
    return value;
  }
  if (outb) {
    const u8 value = kbd_output_buffer;
    // The byte itself stays in kbd_output_buffer, so reading again with nothing waiting returns
    // the same value. bat_in_progress ends with the first keyboard byte that is read.
    outb = auxb = irq1_requested = bat_in_progress = 0;
    if (controller_Qsize) {
      KV_DLOG_DEBUG("s.controller_Qsize: %02X", controller_Qsize);
      take_from_queue();
      if (allow_irq1) irq1_requested = 1;
    }
    device_registry.active_pic->lower_irq(1);
    request_service_tick();
    KV_DLOG_DEBUG("READ(%02x) = %02x", port, value);
    return value;
  }
  KV_DLOG_DEBUG("num_elements = %d", kbd_internal_buffer.ring.num_elements);
  KV_DLOG_DEBUG("read from port 60h with outb empty");
  return kbd_output_buffer;
}

void kv_keyb_c::write(u32 port, u32 value) {
  KV_DLOG_DEBUG("keyboard: 8-bit write to %04x = %02x", port, value);
  if (port == 0x64)
    write_command(u8(value));
  else if (port == 0x60)
    write_data(u8(value));
  else
    KV_DLOG_ERROR("unknown address in kv_keyb_c::write(): port %x ignored", port);
}

void kv_keyb_c::write_command(u8 value) {
  last_comm = value;
  c_d = 1;
  // A new command cancels a data byte still expected by the previous one; the cases below set the
  // flag again where they need a parameter.
  expecting_port60h = 0;
  // Commands that answer through the output buffer refuse while it is full.
  // A guest that does not read the buffer first gets an error line, not a panic.
  auto buffer_busy = [this, value]() {
    if (!outb) return false;
    KV_DLOG_ERROR("kbd: OUTB set and command 0x%02x encountered", value);
    return true;
  };
  switch (value) {
    case 0x20:
      KV_DLOG_DEBUG("get keyboard command byte");
      if (!buffer_busy()) controller_enQ(command_byte(), 0);
      break;
    case 0x60:
      KV_DLOG_DEBUG("write command byte");
      expecting_port60h = 1;
      break;
    case 0xA0: KV_DLOG_DEBUG("keyboard BIOS name not supported"); break;
    case 0xA1: KV_DLOG_DEBUG("keyboard BIOS version not supported"); break;
    case 0xA7:
      KV_DLOG_DEBUG("set_aux_clock_enable(%u)", 0u);
      set_aux_clock_enable(false);
      KV_DLOG_DEBUG("aux device disabled");
      break;
    case 0xA8:
      set_aux_clock_enable(true);
      KV_DLOG_DEBUG("aux device enabled");
      break;
    case 0xA9:  // test the auxiliary interface: no error
    case 0xAB:  // test the keyboard interface: no error
      if (!buffer_busy()) controller_enQ(0x00, 0);
      break;
    case 0xAA:
      KV_DLOG_DEBUG("Self Test");
      if (!self_test_done) {
        // The first self test after power-on also empties what was waiting.
        controller_Qsize = 0;
        // With outb cleared, controller_enQ() puts 0x55 straight into the output buffer instead of
        // behind the old byte.
        outb = 0;
        self_test_done = 1;
      } else if (buffer_busy()) {
        break;
      }
      sysf = 1;
      controller_enQ(0x55, 0);
      break;
    case 0xAD:
      set_kbd_clock_enable(false);
      KV_DLOG_DEBUG("keyboard disabled");
      break;
    case 0xAE:
      set_kbd_clock_enable(true);
      KV_DLOG_DEBUG("keyboard enabled");
      break;
    case 0xAF: KV_DLOG_INFO("'get controller version' not supported yet"); break;
    case 0xC0:  // the input port
      if (!buffer_busy()) controller_enQ(0x80, 0);
      break;
    case 0xC1:
    case 0xC2:
    case 0xE0: KV_DLOG_ERROR("io write 0x64: command = %02xh", value); break;
    case 0xCA:  // controller mode: PS/2
      controller_enQ(0x01, 0);
      break;
    case 0xCB:
      KV_DLOG_DEBUG("write keyboard controller mode");
      expecting_port60h = 1;
      break;
    case 0xD0:
      KV_DLOG_DEBUG("io write to port 64h, command d0h (partial)");
      if (!buffer_busy()) controller_enQ(output_port(), 0);
      break;
    case 0xD1:
      KV_DLOG_DEBUG("write output port");
      expecting_port60h = 1;
      break;
    case 0xD2:
      KV_DLOG_DEBUG("io write 0x64: write keyboard output buffer");
      expecting_port60h = 1;
      break;
    case 0xD3:
      KV_DLOG_DEBUG("io write 0x64: command = 0xD3(write mouse outb)");
      expecting_port60h = 1;
      break;
    case 0xD4:
      KV_DLOG_DEBUG("io write 0x64: command = 0xD4 (write to mouse)");
      expecting_port60h = 1;
      break;
    // 0xDD and 0xDF switch the A20 gate directly, without the data byte that 0xD1 needs.
    case 0xDD: kv_pc_services.set_enable_a20(0); break;
    case 0xDF: kv_pc_services.set_enable_a20(1); break;
    case 0xFE:
      KV_DLOG_INFO("io write 0x64: command 0xfe: reset cpu");
      kv_pc_services.request_reset(KV_RESET_KIND_SOFT);
      break;
    default:
      if (value >= 0xF0)  // pulse output port lines: nothing wired here
        KV_DLOG_DEBUG("io write to port 64h, useless command %02x", value);
      else
        KV_DLOG_ERROR("unsupported io write to keyboard port %x, value = %x", 0x64, value);
      break;
  }
}

// A byte on port 0x60 belongs to the last controller command if that command waits for one;
// otherwise it is meant for the keyboard.
void kv_keyb_c::write_data(u8 value) {
  if (!expecting_port60h) {
    c_d = 0;
    // Talking to the keyboard turns its clock back on. This comes first because kbd_enQ() asks for
    // a service tick just when the clock runs, and the keyboard's answer depends on that tick.
    if (!kbd_clock_enabled) set_kbd_clock_enable(true);
    kbd_ctrl_to_kbd(value);
    return;
  }
  // Cleared before the dispatch, so one command takes exactly one data byte.
  expecting_port60h = 0;
  c_d = 0;
  switch (last_comm) {
    case 0x60: {
      sysf = (value >> 2) & 1;
      allow_irq1 = value & 1;
      allow_irq12 = (value >> 1) & 1;
      set_kbd_clock_enable(!(value & 0x10));
      const bool aux_on = !(value & 0x20);
      KV_DLOG_DEBUG("set_aux_clock_enable(%u)", unsigned(aux_on));
      set_aux_clock_enable(aux_on);
      // Interrupt requests are normally made when a byte enters the output buffer. A byte that
      // came in while interrupts were off would stay silent, so enabling them with a byte waiting
      // requests one now.
      if (allow_irq12 && auxb)
        irq12_requested = 1;
      else if (allow_irq1 && outb)
        irq1_requested = 1;
      KV_DLOG_DEBUG(" allow_irq12 set to %u", allow_irq12);
      if (!(value & 0x40)) KV_DLOG_INFO("keyboard: scan convert turned off");
      scancodes_translate = (value >> 6) & 1;
      break;
    }
    case 0xCB: KV_DLOG_DEBUG("write keyboard controller mode with value %02xh", value); break;
    case 0xD1:
      KV_DLOG_DEBUG("write output port with value %02xh", value);
      KV_DLOG_DEBUG("write output port : %sable A20", (value & 0x02) ? "en" : "dis");
      kv_pc_services.set_enable_a20((value >> 1) & 1);
      // Bit 0 is the reset line and is active low: writing 0x03 turns A20 on and runs on, writing
      // 0x02 turns A20 on and resets the processor.
      if (!(value & 0x01)) {
        KV_DLOG_INFO("write output port : processor reset requested!");
        kv_pc_services.request_reset(KV_RESET_KIND_SOFT);
      }
      break;
    // 0xD2 and 0xD3 make a byte from the guest look like keyboard or mouse input; it takes the
    // same path as a device response, interrupt included.
    case 0xD2: controller_enQ(value, 0); break;
    case 0xD3: controller_enQ(value, 1); break;
    case 0xD4: kbd_ctrl_to_mouse(value); break;
    default: KV_DLOG_ERROR("=== unsupported write to port 60h(lastcomm=%02x): %02x", last_comm, value); break;
  }
}

// ---------------------------------------------------------------------------------
// The service tick

unsigned kv_keyb_c::service_keyboard(u32 ticks) {
  if (kbd_clock_enabled) {
    // Pacing counts ticks with the keyboard clock on. While the clock is off gen_scancode() would
    // drop the keys, so a paste waits.
    if (++kv_paste_tick_counter >= paste_delay_ticks) {
      service_paste_buf();
      kv_paste_tick_counter = 0;
    }
  }
  // Requests are collected before a byte is moved below. A byte moved in this call therefore gets
  // its interrupt on the next tick, when the guest can already find it in the output buffer.
  const unsigned result = irq1_requested | irq12_requested << 1;
  irq1_requested = irq12_requested = 0;
  if (timer_pending == 0) return result;
  if (timer_pending > ticks) {
    timer_pending -= ticks;
    return result;
  }
  timer_pending = 0;
  // The tick is used up although nothing moved. That loses nothing, as read() asks for another one
  // when it empties the buffer.
  if (outb) return result;

  kv_byte_ring_t& kr = kbd_internal_buffer.ring;
  // Keyboard bytes go ahead of mouse bytes. bat_in_progress lets them through even with the clock
  // off, so the answer to a keyboard reset can reach the guest.
  if (kr.num_elements && (kbd_clock_enabled || bat_in_progress)) {
    KV_DLOG_DEBUG("service_keyboard: key in internal buffer waiting");
    kbd_output_buffer = kbd_internal_buffer.buffer[kr.head];
    outb = 1;
    kr.head = (kr.head + 1) % KV_KBD_BUFFER_SIZE;
    kr.num_elements--;
    if (allow_irq1) irq1_requested = 1;
    return result;
  }
  // Motion gathered while the mouse buffer was occupied becomes a packet here, once that buffer is
  // empty, and its first byte can leave in this same tick.
  make_mouse_packet(false);
  kv_byte_ring_t& mr = mouse_internal_buffer.ring;
  if (aux_clock_enabled && mr.num_elements) {
    KV_DLOG_DEBUG("service_keyboard: key(from mouse) in internal buffer waiting");
    aux_output_buffer = mouse_internal_buffer.buffer[mr.head];
    outb = 1;
    auxb = 1;
    mr.head = (mr.head + 1) % KV_MOUSE_BUFFER_SIZE;
    mr.num_elements--;
    if (allow_irq12) irq12_requested = 1;
  } else {
    KV_DLOG_DEBUG("service_keyboard(): no keys waiting");
  }
  return result;
}

// The timer calls this once per period, so timer_pending counts these calls. Bits 0 and 1 of the
// result are raised as separate lines because both can be due in one tick.
void kv_keyb_c::keyboard_timer_handler(void* owner) {
  kv_keyb_c* self = static_cast<kv_keyb_c*>(owner);
  const unsigned result = self->service_keyboard(1);
  if (result & 1) device_registry.active_pic->raise_irq(1);
  if (result & 2) device_registry.active_pic->raise_irq(12);
}
