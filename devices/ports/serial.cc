// The 16550A UART model: registers, FIFOs, interrupts, timers, parameters, configuration
// keywords and saved state. The host side and the serial mouse are in serial_mouse.cc.
#include "devices/ports/serial.h"

#include <cstring>

#include "devices/bus/device_registry.h"
#include "framework/config_checks.h"
#include "framework/param.h"
#include "framework/param_tree_helpers.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "host/host_file.h"

// Base address and ISA line of each port; COM3 and COM4 share the lines of COM1 and
// COM2 and so do not claim them. Eight byte-wide registers each.
static const struct {
  // Must be a multiple of 8, since port_index_of() recognises a port by its address without the
  // low three bits.
  u16 base;
  u8 irq;
  bool claims_irq;
} kComPorts[KV_SERIAL_PORTS] = {
    {0x3F8, 4, true},   // COM1
    {0x2F8, 3, true},   // COM2
    {0x3E8, 4, false},  // COM3
    {0x2E8, 3, false},  // COM4
};

// parse_com_option() compares the chosen mode with "file", "term" and "raw" as text, so a renamed
// entry has to be renamed there too. The null pointer ends the list.
static const char* serial_mode_choices[] = {"null",        "file",          "term",          "raw",
                                            "mouse",       "socket-client", "socket-server", "pipe-client",
                                            "pipe-server", nullptr};

// Causes passed to raise_interrupt(). They are not the codes the guest sees; read() derives those
// for the IIR.
enum { SRC_LS, SRC_MS, SRC_RX, SRC_TX, SRC_FIFO };

// Registers by offset.
enum {
  REG_DATA = 0,  // RBR/THR, DLL with DLAB
  REG_IER = 1,   // DLM with DLAB
  REG_IIR = 2,   // FCR on write
  REG_LCR = 3,
  REG_MCR = 4,
  REG_LSR = 5,
  REG_MSR = 6,
  REG_SCR = 7
};

// Maps a register address to a port index: 0x2FD loses its low three bits, becomes 0x2F8 and gives
// 1. An address of no other port falls to index 0.
static int port_index_of(u32 address) {
  switch (address & 0x3F8) {
    case 0x2F8: return 1;
    case 0x3E8: return 2;
    case 0x2E8: return 3;
    default: return 0;
  }
}

// Finds the parameter list of port n, counted from 1 while the array s counts from 0. Null means
// no simulator interface, no such parameter or one that is not a list.
static kv_list_c* port_params(int n) {
  char path[32];
  snprintf(path, sizeof(path), "ports.serial.%d", n);
  kv_parameter_c* p = kv_siminterface ? kv_siminterface->lookup_param(path) : nullptr;
  return (p && p->get_type() == KVT_LIST) ? static_cast<kv_list_c*>(p) : nullptr;
}

// ---------------------------------------------------------------------------------
// Plugin entry and parameters

static void make_serial_params() {
  using namespace kv_tree;
  // Without the parent list there is nowhere to put the ports, and nothing is created.
  kv_parameter_c* ports = kv_siminterface->lookup_param("ports.serial");
  if (!ports || ports->get_type() != KVT_LIST) return;
  kv_list_c* serial = static_cast<kv_list_c*>(ports);
  for (int n = 1; n <= KV_SERIAL_PORTS; n++) {
    char name[8], title[32], label[64], descr[80];
    snprintf(name, sizeof(name), "%d", n);
    // An existing port keeps its list and values, so repeating the call is harmless.
    if (serial->child_named(name)) continue;
    snprintf(title, sizeof(title), "Serial Port %d", n);
    kv_list_c* port = list(serial, name, title, KV_LIST_SERIES);
    snprintf(label, sizeof(label), "Enable serial port #%d (COM%d)", n, n);
    snprintf(descr, sizeof(descr), "Controls whether COM%d is installed or not", n);
    // Only COM1 is enabled by default.
    kv_bool_param_c* enabled = flag(port, "enabled", label, descr, n == 1);
    snprintf(label, sizeof(label), "I/O mode of the serial device for COM%d", n);
    kv_enum_param_c* mode = choice(port, "mode", label,
                                   "The mode can be one these: 'null', 'file', 'term', 'raw', "
                                   "'mouse', 'socket*', 'pipe*'",
                                   serial_mode_choices, KV_SER_MODE_NULL);
    mode->set_prompt_format("Choose I/O mode of the serial device [%s] ");
    snprintf(label, sizeof(label), "Pathname of the serial device for COM%d", n);
    kv_filename_param_c* dev =
        file(port, "dev", label, "The path can be a real serial device or a pty (X/Unix only)", "", 512);
    enabled->set_dependents(refs({mode, dev}));
  }
}

// The ports' parameters and their configuration directives live as long as the model.
static void add_serial_options() {
  make_serial_params();
  // save_com_options() writes the lines of all ports, so it is attached to one keyword alone.
  kv_siminterface->add_addon_option("com1", parse_com_option, save_com_options);
  kv_siminterface->add_addon_option("com2", parse_com_option, nullptr);
  kv_siminterface->add_addon_option("com3", parse_com_option, nullptr);
  kv_siminterface->add_addon_option("com4", parse_com_option, nullptr);
}

static void remove_serial_options() {
  for (const char* k : {"com1", "com2", "com3", "com4"}) kv_siminterface->remove_addon_option(k);
  kv_parameter_c* ports = kv_siminterface->lookup_param("ports.serial");
  if (ports && ports->get_type() == KVT_LIST)
    for (const char* n : {"1", "2", "3", "4"}) static_cast<kv_list_c*>(ports)->remove_child(n);
}

KV_DEVICE_DECLARE_FULL(serial, kv_serial_c, KV_DEVICE_AS_LOADED, nullptr, nullptr, add_serial_options,
                       remove_serial_options)

int parse_com_option(const char* context, int num_params, char* params[]) {
  // Without a model the messages go to the general log.
  logfunctions* log = serial_model() ? &serial_model()->log : kv_general_log;
  const char* keyword = params[0];
  // Three letters and exactly one more character, so keyword[3] is the whole port number.
  if (strncmp(keyword, "com", 3) != 0 || strlen(keyword) != 4) {
    log->log_panic("%s: unknown directive '%s'", context, keyword);
    return 0;
  }
  // com5 to com9 are reported as out of range; com0 or a letter, such as 'x' giving 72, is
  // malformed. In both cases base stays null and the line is refused.
  int n = keyword[3] - '0';
  kv_list_c* base = nullptr;
  if (n < 1 || n > 9) {
    log->log_panic("%s: comX directive malformed.", context);
  } else if (n > KV_SERIAL_PORTS) {
    log->log_panic("%s: comX port number out of range.", context);
  } else {
    base = port_params(n);
  }
  if (!base) return -1;
  // A value the port cannot take refuses the line: the port would run otherwise than
  // it says.
  for (int i = 1; i < num_params; i++)
    if (kv_siminterface->apply_device_option(context, keyword, params[i], base) < 0) return -1;
  // What the port cannot do once the machine is built is refused while the line's place
  // is known: a host terminal this build has no support for, or an output file that
  // cannot be written, which would lose the guest's serial output without a word.
  const char* mode = kv_param_choice("mode", "", base);
  const char* dev = kv_param_string("dev", "", base);
  // A disabled port may name an unsupported mode, since it is never opened. The output file check
  // further down applies to disabled ports as well.
  if (kv_param_bool("enabled", false, base)) {
    const char* missing = nullptr;
    if (!strcmp(mode, "term")) missing = "serial terminal support not available";
    if (!strcmp(mode, "raw")) missing = "raw serial support not present";
    if (missing) {
      log->log_panic("%s: com%d: mode=%s: %s", context, n, mode, missing);
      return -1;
    }
  }
  std::string fault = !strcmp(mode, "file") && dev[0] ? config_output_file_fault(dev) : std::string();
  if (!fault.empty()) {
    log->log_panic("%s: com%d: %s", context, n, fault.c_str());
    return -1;
  }
  return 0;
}

int save_com_options(FILE* fp) {
  for (int n = 1; n <= KV_SERIAL_PORTS; n++) {
    char keyword[8];
    snprintf(keyword, sizeof(keyword), "com%d", n);
    kv_list_c* base = port_params(n);
    if (base) kv_siminterface->write_list_options(fp, base, keyword, 0);
  }
  return 0;
}

// ---------------------------------------------------------------------------------
// Life cycle

kv_serial_c::kv_serial_c() {
  // Every port gets values that mean "nothing held" before init() runs, because the destructor
  // calls close_host() for all ports, enabled or not. The timer number 10000 marks a timer that is
  // not registered yet.
  log.set_log_name_and_tag("serial", "SER");
  memset(s, 0, sizeof(s));
  for (serial_port_t& p : s) {
    p.tx_timer = p.rx_timer = p.fifo_timer = 10000;
    p.io_mode = KV_SER_MODE_NULL;
    p.host_socket = -1;
    p.host_pipe = -1;
  }
}

kv_serial_c::~kv_serial_c() {
  for (int i = 0; i < KV_SERIAL_PORTS; i++) close_host(i);
  KV_DLOG_DEBUG("Exit");
}

// Brings the enabled ports to their start state, registers their I/O addresses and opens their
// host side. It can run again: registers are reset, while timers registered earlier are kept.
void kv_serial_c::init() {
  detect_mouse = 0;
  mouse_port = -1;
  mouse_type = 0;
  mouse_delayed_dx = mouse_delayed_dy = mouse_delayed_dz = 0;
  memset(&mouse_internal_buffer, 0, sizeof(mouse_internal_buffer));

  int count = 0;
  for (int i = 0; i < KV_SERIAL_PORTS; i++) {
    kv_list_c* params = port_params(i + 1);
    // A disabled port keeps its unregistered timers and gets no I/O handlers.
    if (!params || !kv_param_bool("enabled", false, params)) continue;
    serial_port_t& p = s[i];
    char name[32];
    snprintf(name, sizeof(name), "Serial Port %d", i + 1);
    p.irq = kComPorts[i].irq;
    if (kComPorts[i].claims_irq) device_registry.claim_irq(p.irq, name);

    // There is no pending flag for the transmitter: its cause can be rebuilt from thr_empty when
    // its interrupt is enabled.
    p.ls_interrupt = p.ms_interrupt = p.rx_interrupt = p.tx_interrupt = p.fifo_interrupt = 0;
    p.ls_ipending = p.ms_ipending = p.rx_ipending = p.fifo_ipending = 0;
    // Registered once and started later by write_thr(). Registering again on each init() would use
    // up another timer.
    if (p.tx_timer == 10000) {
      p.tx_timer = kv_pc_services.timer_register_usec(this, tx_timer_handler, 0, false, false, "serial.tx");
      // A character's time on the line is the port's work, not a clock of the guest's.
      kv_pc_services.mark_work_timer(p.tx_timer);
    }
    if (p.rx_timer == 10000)
      p.rx_timer = kv_pc_services.timer_register_usec(this, rx_timer_handler, 0, false, false, "serial.rx");
    if (p.fifo_timer == 10000)
      p.fifo_timer =
          kv_pc_services.timer_register_usec(this, fifo_timer_handler, 0, false, false, "serial.fifo");

    p.rx_pollstate = 0;
    p.rxdata_enable = p.txhold_enable = p.rxlstat_enable = p.modstat_enable = 0;
    // Inverted sense, as in bit 0 of the IIR: 1 means that no interrupt is waiting.
    p.ipending = 1;
    p.int_ID = 0;
    p.enable = 0;
    p.rxtrigger = 0;
    p.rx_fifo_end = p.tx_fifo_end = 0;
    p.wordlen_sel = 0;
    p.stopbits = p.parity_enable = p.evenparity_sel = p.stick_parity = p.break_cntl = p.dlab = 0;
    p.dtr = p.rts = p.out1 = p.out2 = p.local_loopback = 0;
    p.rxdata_ready = p.overrun_error = p.parity_error = p.framing_error = p.break_int = 0;
    p.fifo_error = 0;
    // Both transmit stages start empty, so the first byte written goes straight to the shift
    // register.
    p.thr_empty = p.tsr_empty = 1;
    p.delta_cts = p.delta_dsr = p.ri_trailedge = p.delta_dcd = 0;
    p.cts = p.dsr = p.ri = p.dcd = 0;
    p.scratch = 0;
    // A divisor of 1 matches the rate below: 1843200 / (16 * 1) = 115200.
    p.divisor_lsb = 1;
    p.divisor_msb = 0;
    p.baudrate = 115200;

    u16 base = kComPorts[i].base;
    for (u16 addr = base; addr < base + 8; addr++) {
      KV_DLOG_DEBUG("com%d initialize register for read/write: 0x%04x", i + 1, addr);
      device_registry.add_port_reader(this, read_handler, addr, name, KV_IO_WIDTH_BYTE);
      device_registry.add_port_writer(this, write_handler, addr, name, KV_IO_WIDTH_BYTE);
    }
    open_host(i);
    // Outside loopback the other end always counts as ready; write_modem_control() restores the
    // same levels when loopback is off.
    p.cts = p.dsr = 1;
    KV_DLOG_INFO("com%d at 0x%04x irq %d", i + 1, base, p.irq);
    count++;
  }
  if (count == 0) {
    KV_DLOG_INFO("serial ports disabled");
    kv_bool_param_c* ctrl = kv_siminterface->get_param_bool("general.plugin_ctrl.serial");
    if (ctrl) ctrl->set_value(0);
    return;
  }
  // Tested after the loop because mouse_type was cleared at the top and the ports have now been
  // opened.
  if (mouse_type >= 3 && mouse_type <= 5)
    device_registry.attach_primary_mouse(this, serial_mouse_motion, nullptr);
}

// Declares all ports, including disabled ones, named from 0. The line number, I/O mode, timer
// numbers and host handles are not part of the state; they belong to the running configuration.
void kv_serial_c::declare_state() {
  kv_list_c* list = state_list("serial", "Serial Port State");
  if (!list) return;
  for (int i = 0; i < KV_SERIAL_PORTS; i++) {
    serial_port_t& p = s[i];
    char name[8];
    snprintf(name, sizeof(name), "%d", i);
    kv_list_c* port = new kv_list_c(list, name);
    KV_STATE_FLAG(port, p.ls_interrupt);
    KV_STATE_FLAG(port, p.ms_interrupt);
    KV_STATE_FLAG(port, p.rx_interrupt);
    KV_STATE_FLAG(port, p.tx_interrupt);
    KV_STATE_FLAG(port, p.fifo_interrupt);
    KV_STATE_FLAG(port, p.ls_ipending);
    KV_STATE_FLAG(port, p.ms_ipending);
    KV_STATE_FLAG(port, p.rx_ipending);
    KV_STATE_FLAG(port, p.fifo_ipending);
    KV_STATE_NUM(port, p.rx_fifo_end);
    KV_STATE_NUM(port, p.tx_fifo_end);
    KV_STATE_NUM(port, p.baudrate);
    KV_STATE_NUM(port, p.rx_pollstate);
    KV_STATE_NUM(port, p.rxbuffer, 16);
    KV_STATE_NUM(port, p.thrbuffer, 16);
    kv_list_c* l = new kv_list_c(port, "int_enable");
    KV_STATE_FLAG(l, p.rxdata_enable);
    KV_STATE_FLAG(l, p.txhold_enable);
    KV_STATE_FLAG(l, p.rxlstat_enable);
    KV_STATE_FLAG(l, p.modstat_enable);
    l = new kv_list_c(port, "int_ident");
    KV_STATE_FLAG(l, p.ipending);
    KV_STATE_NUM(l, p.int_ID, 16);
    l = new kv_list_c(port, "fifo_cntl");
    KV_STATE_FLAG(l, p.enable);
    KV_STATE_NUM(l, p.rxtrigger, 16);
    l = new kv_list_c(port, "line_cntl");
    KV_STATE_NUM(l, p.wordlen_sel, 16);
    KV_STATE_FLAG(l, p.stopbits);
    KV_STATE_FLAG(l, p.parity_enable);
    KV_STATE_FLAG(l, p.evenparity_sel);
    KV_STATE_FLAG(l, p.stick_parity);
    KV_STATE_FLAG(l, p.break_cntl);
    KV_STATE_FLAG(l, p.dlab);
    l = new kv_list_c(port, "modem_cntl");
    KV_STATE_FLAG(l, p.dtr);
    KV_STATE_FLAG(l, p.rts);
    KV_STATE_FLAG(l, p.out1);
    KV_STATE_FLAG(l, p.out2);
    KV_STATE_FLAG(l, p.local_loopback);
    l = new kv_list_c(port, "line_status");
    KV_STATE_FLAG(l, p.rxdata_ready);
    KV_STATE_FLAG(l, p.overrun_error);
    KV_STATE_FLAG(l, p.parity_error);
    KV_STATE_FLAG(l, p.framing_error);
    KV_STATE_FLAG(l, p.break_int);
    KV_STATE_FLAG(l, p.thr_empty);
    KV_STATE_FLAG(l, p.tsr_empty);
    KV_STATE_FLAG(l, p.fifo_error);
    l = new kv_list_c(port, "modem_status");
    KV_STATE_FLAG(l, p.delta_cts);
    KV_STATE_FLAG(l, p.delta_dsr);
    KV_STATE_FLAG(l, p.ri_trailedge);
    KV_STATE_FLAG(l, p.delta_dcd);
    KV_STATE_FLAG(l, p.cts);
    KV_STATE_FLAG(l, p.dsr);
    KV_STATE_FLAG(l, p.ri);
    KV_STATE_FLAG(l, p.dcd);
    KV_STATE_NUM(port, p.scratch, 16);
    KV_STATE_NUM(port, p.tsrbuffer, 16);
    // All slots are declared, but only the first rx_fifo_end or tx_fifo_end of them hold waiting
    // bytes, so slots and counts belong together.
    kv_list_c* rx = new kv_list_c(port, "rx_fifo");
    kv_list_c* tx = new kv_list_c(port, "tx_fifo");
    for (int j = 0; j < KV_UART_FIFO; j++) {
      char idx[8];
      snprintf(idx, sizeof(idx), "0x%02x", j);
      new kv_shadow_num_c(rx, idx, &p.rx_fifo[j], 16);
      new kv_shadow_num_c(tx, idx, &p.tx_fifo[j], 16);
    }
    KV_STATE_NUM(port, p.divisor_lsb, 16);
    KV_STATE_NUM(port, p.divisor_msb, 16);
  }
  KV_STATE_NUM(list, detect_mouse);
  KV_STATE_NUM(list, mouse_delayed_dx);
  KV_STATE_NUM(list, mouse_delayed_dy);
  KV_STATE_NUM(list, mouse_delayed_dz);
  kv_list_c* mb = new kv_list_c(list, "mouse_internal_buffer");
  KV_STATE_NUM(mb, mouse_internal_buffer.num_elements);
  kv_list_c* buf = new kv_list_c(mb, "buffer");
  for (int j = 0; j < KV_MOUSE_BUFFER; j++) {
    char idx[8];
    snprintf(idx, sizeof(idx), "0x%02x", j);
    new kv_shadow_num_c(buf, idx, &mouse_internal_buffer.buffer[j], 16);
  }
  KV_STATE_NUM(mb, mouse_internal_buffer.head);
}

// ---------------------------------------------------------------------------------
// Interrupts

void kv_serial_c::raise_interrupt(int port, int source) {
  // Records a cause and raises the port's line if it may. An enabled cause sets its interrupt
  // flag; a masked one sets its pending flag, which write_interrupt_enable() turns into an
  // interrupt once the guest enables it.
  serial_port_t& p = s[port];
  bool active = false;
  switch (source) {
    case SRC_LS:
      if (p.rxlstat_enable) {
        p.ls_interrupt = 1;
        active = true;
      } else {
        p.ls_ipending = 1;
      }
      break;
    case SRC_MS:
      if (p.modstat_enable) {
        p.ms_interrupt = 1;
        active = true;
      } else {
        p.ms_ipending = 1;
      }
      break;
    case SRC_RX:
      if (p.rxdata_enable) {
        p.rx_interrupt = 1;
        active = true;
      } else {
        p.rx_ipending = 1;
      }
      break;
    case SRC_TX:
      // The transmitter records nothing while its interrupt is off.
      if (p.txhold_enable) {
        p.tx_interrupt = 1;
        active = true;
      }
      break;
    case SRC_FIFO:
      if (p.rxdata_enable) {
        p.fifo_interrupt = 1;
        active = true;
      } else {
        p.fifo_ipending = 1;
      }
      break;
  }
  // On a PC, OUT2 connects the UART to the interrupt controller. With OUT2 off the flag is still
  // set, so a guest that polls the IIR finds the cause.
  if (active && p.out2) device_registry.active_pic->raise_irq(p.irq);
}

// Five causes share one line, so it may drop only when none is left. Callers clear their own flag
// first; pending flags of masked causes do not hold the line.
void kv_serial_c::lower_if_idle(int port) {
  serial_port_t& p = s[port];
  if (!(p.ls_interrupt || p.ms_interrupt || p.rx_interrupt || p.tx_interrupt || p.fifo_interrupt))
    device_registry.active_pic->lower_irq(p.irq);
}

// ---------------------------------------------------------------------------------
// Registers

u32 kv_serial_c::read_handler(void* owner, u32 port, unsigned len) {
  // One handler pair serves all ports; read() and write() work out the port from the address.
  return static_cast<kv_serial_c*>(owner)->read(port);
}

void kv_serial_c::write_handler(void* owner, u32 port, u32 value, unsigned len) {
  static_cast<kv_serial_c*>(owner)->write(port, u8(value));
}

// Time of one character in microseconds, counting data bits only: word length code 3 means 8 bits,
// which takes 69 at 115200 baud and 833 at 9600. A rate of zero or less counts as 1, so the
// division is defined.
u32 kv_serial_c::char_time_usec(int port) const {
  const serial_port_t& p = s[port];
  s32 baud = p.baudrate > 0 ? p.baudrate : 1;
  return u32((u64(p.wordlen_sel) + 5) * 1000000u / u64(baud));
}

// Many registers change when read, so this is not free of side effects: the data register consumes
// a byte, and IIR, LSR and MSR clear causes. In each case the value is assembled before anything
// is cleared.
u32 kv_serial_c::read(u32 address) {
  int i = port_index_of(address);
  serial_port_t& p = s[i];
  u8 val = 0;
  switch (address & 7) {
    case REG_DATA:
      if (p.dlab) {
        val = p.divisor_lsb;
      } else if (!p.enable) {
        // Without the FIFO there is one byte, so reading it ends the received-data cause at once.
        val = p.rxbuffer;
        p.rxdata_ready = 0;
        p.rx_interrupt = 0;
        p.rx_ipending = 0;
        lower_if_idle(i);
      } else {
        // The oldest byte is always in slot 0. Reading an empty FIFO returns whatever that slot
        // last held and leaves the count at 0.
        val = p.rx_fifo[0];
        if (p.rx_fifo_end > 0) {
          // The length is in bytes, which equals the number of slots only while a slot is one byte
          // wide.
          memmove(p.rx_fifo, p.rx_fifo + 1, KV_UART_FIFO - 1);
          p.rx_fifo_end--;
        }
        // Data-ready and both receive causes last until the FIFO is drained, so a guest that takes
        // only some of the bytes is still told about the rest.
        if (p.rx_fifo_end == 0) {
          p.rxdata_ready = 0;
          p.rx_interrupt = p.rx_ipending = 0;
          p.fifo_interrupt = p.fifo_ipending = 0;
          lower_if_idle(i);
        }
      }
      break;
    case REG_IER:
      if (p.dlab)
        val = p.divisor_msb;
      else
        val =
            u8(p.rxdata_enable | (p.txhold_enable << 1) | (p.rxlstat_enable << 2) | (p.modstat_enable << 3));
      break;
    case REG_IIR: {
      // Highest priority first: line status, FIFO timeout, received data, THR empty,
      // modem status.
      p.ipending = 0;
      if (p.ls_interrupt)
        p.int_ID = 3;
      else if (p.fifo_interrupt)
        p.int_ID = 6;
      else if (p.rx_interrupt)
        p.int_ID = 2;
      else if (p.tx_interrupt)
        p.int_ID = 1;
      else if (p.ms_interrupt)
        p.int_ID = 0;
      else {
        p.int_ID = 0;
        p.ipending = 1;
      }
      // Reading the IIR acknowledges the transmitter cause. The receive, line status and modem
      // status causes stay until the data register, LSR or MSR is read.
      p.tx_interrupt = 0;
      lower_if_idle(i);
      // The cause code sits above the inverted pending bit, and the top two bits report the FIFO.
      // Received data with the FIFO on gives (2 << 1) | 0xC0 = 0xC4; no cause with the FIFO off
      // gives 0x01.
      val = u8(p.ipending | (p.int_ID << 1) | (p.enable ? 0xC0 : 0));
      break;
    }
    case REG_LCR:
      val = u8(p.wordlen_sel | (p.stopbits << 2) | (p.parity_enable << 3) | (p.evenparity_sel << 4) |
               (p.stick_parity << 5) | (p.break_cntl << 6) | (p.dlab << 7));
      break;
    case REG_MCR:
      val = u8(p.dtr | (p.rts << 1) | (p.out1 << 2) | (p.out2 << 3) | (p.local_loopback << 4));
      break;
    case REG_LSR:
      // An idle port reads 0x60: holding and shift registers both empty.
      val = u8(p.rxdata_ready | (p.overrun_error << 1) | (p.parity_error << 2) | (p.framing_error << 3) |
               (p.break_int << 4) | (p.thr_empty << 5) | (p.tsr_empty << 6) | (p.fifo_error << 7));
      // These error bits report what happened since the last read, so they are cleared once the
      // guest has them, together with their interrupt.
      p.overrun_error = p.framing_error = p.break_int = 0;
      p.ls_interrupt = p.ls_ipending = 0;
      lower_if_idle(i);
      break;
    case REG_MSR:
      val = u8(p.delta_cts | (p.delta_dsr << 1) | (p.ri_trailedge << 2) | (p.delta_dcd << 3) | (p.cts << 4) |
               (p.dsr << 5) | (p.ri << 6) | (p.dcd << 7));
      // The change bits are relative to the last read and start over here; the levels in the upper
      // half stay.
      p.delta_cts = p.delta_dsr = p.ri_trailedge = p.delta_dcd = 0;
      p.ms_interrupt = p.ms_ipending = 0;
      lower_if_idle(i);
      break;
    case REG_SCR: val = p.scratch; break;
  }
  KV_DLOG_DEBUG("com%d register read from address: 0x%04x = 0x%02x", i + 1, address, val);
  return val;
}

void kv_serial_c::write(u32 address, u8 value) {
  int i = port_index_of(address);
  serial_port_t& p = s[i];
  KV_DLOG_DEBUG("com%d register write to  address: 0x%04x = 0x%02x", i + 1, address, value);
  switch (address & 7) {
    case REG_DATA:
      if (p.dlab)
        set_divisor(i, false, value);
      else
        write_thr(i, value);
      break;
    case REG_IER:
      if (p.dlab)
        set_divisor(i, true, value);
      else
        write_interrupt_enable(i, value);
      break;
    case REG_IIR:  // FIFO control
      // Only the change from off to on empties both FIFOs. Writing the register again with the
      // FIFO already on keeps the waiting bytes unless a clear bit is set.
      if ((value & 0x01) && !p.enable) {
        KV_DLOG_INFO("com%d: FIFO enabled", i + 1);
        p.rx_fifo_end = p.tx_fifo_end = 0;
      }
      p.enable = value & 0x01;
      // Clearing resets the count alone; the old bytes stay in their slots but are no longer
      // reachable as waiting data.
      if (value & 0x02) p.rx_fifo_end = 0;
      if (value & 0x04) p.tx_fifo_end = 0;
      // An index into the trigger table in receive_byte(), not a byte count: a value of 0xC7 turns
      // the FIFO on, empties both directions and selects index 3, which is 14 bytes.
      p.rxtrigger = (value >> 6) & 3;
      break;
    case REG_LCR: write_line_control(i, value); break;
    case REG_MCR: write_modem_control(i, value); break;
    case REG_LSR: KV_DLOG_ERROR("com%d: write to line status register ignored", i + 1); break;
    case REG_MSR: KV_DLOG_ERROR("com%d: write to MODEM status register ignored", i + 1); break;
    case REG_SCR: p.scratch = value; break;
  }
}

void kv_serial_c::set_divisor(int port, bool msb, u8 value) {
  // The guest writes the divisor in two halves, and the rate is worked out after each one, so it
  // may pass through an intermediate value.
  serial_port_t& p = s[port];
  if (msb)
    p.divisor_msb = value;
  else
    p.divisor_lsb = value;
  // A zero divisor would mean an infinite rate: the previous rate stays.
  if (value == 0 && (msb ? p.divisor_lsb : p.divisor_msb) == 0) return;
  // Not zero here, as the return above covers both halves being zero. Divisor 12 gives 1843200 /
  // 192 = 9600; the largest, 65535, still gives 1.
  u32 divisor = (u32(p.divisor_msb) << 8) | p.divisor_lsb;
  p.baudrate = s32(1843200u / (16u * divisor));
}

// Applies changed enable bits. Masking a cause moves its interrupt flag to the pending flag and
// enabling moves it back, so receive and status events survive a masked period. Unchanged bits are
// left alone, so rewriting the same value raises nothing.
void kv_serial_c::write_interrupt_enable(int port, u8 value) {
  serial_port_t& p = s[port];
  bool raise = false;
  // Bits 0 to 3 are received data, transmitter empty, line status and modem status.
  u32 ms = (value >> 3) & 1, tx = (value >> 1) & 1, rx = value & 1, ls = (value >> 2) & 1;
  if (ms != p.modstat_enable) {
    p.modstat_enable = ms;
    if (ms) {
      if (p.ms_ipending) {
        p.ms_interrupt = 1;
        p.ms_ipending = 0;
        raise = true;
      }
    } else if (p.ms_interrupt) {
      p.ms_interrupt = 0;
      p.ms_ipending = 1;
      lower_if_idle(port);
    }
  }
  if (tx != p.txhold_enable) {
    p.txhold_enable = tx;
    if (tx) {
      // Enabling the transmitter interrupt while the holding register is empty raises it at once.
      // Interrupt-driven guests count on this to get their first byte going.
      p.tx_interrupt = p.thr_empty;
      if (p.tx_interrupt) raise = true;
    } else {
      p.tx_interrupt = 0;
      lower_if_idle(port);
    }
  }
  if (rx != p.rxdata_enable) {
    p.rxdata_enable = rx;
    if (rx) {
      // The timeout and received-data causes share one enable bit, so both are moved together,
      // here and when the bit is cleared.
      if (p.fifo_ipending) {
        p.fifo_interrupt = 1;
        p.fifo_ipending = 0;
        raise = true;
      }
      if (p.rx_ipending) {
        p.rx_interrupt = 1;
        p.rx_ipending = 0;
        raise = true;
      }
    } else {
      if (p.rx_interrupt) {
        p.rx_interrupt = 0;
        p.rx_ipending = 1;
        lower_if_idle(port);
      }
      if (p.fifo_interrupt) {
        p.fifo_interrupt = 0;
        p.fifo_ipending = 1;
        lower_if_idle(port);
      }
    }
  }
  if (ls != p.rxlstat_enable) {
    p.rxlstat_enable = ls;
    if (ls) {
      if (p.ls_ipending) {
        p.ls_interrupt = 1;
        p.ls_ipending = 0;
        if (p.out2) device_registry.active_pic->raise_irq(p.irq);
      }
    } else if (p.ls_interrupt) {
      p.ls_interrupt = 0;
      p.ls_ipending = 1;
      lower_if_idle(port);
    }
  }
  // One raise is enough for the causes collected above, as they share the line. Line status has
  // already raised it on its own.
  if (raise && p.out2) device_registry.active_pic->raise_irq(p.irq);
}

void kv_serial_c::write_line_control(int port, u8 value) {
  serial_port_t& p = s[port];
  p.wordlen_sel = value & 3;
  p.stopbits = (value >> 2) & 1;
  p.parity_enable = (value >> 3) & 1;
  p.evenparity_sel = (value >> 4) & 1;
  p.stick_parity = (value >> 5) & 1;
  p.break_cntl = (value >> 6) & 1;
  // In loopback the port hears its own break: a zero byte arrives with the break and framing error
  // bits set.
  if (p.local_loopback && p.break_cntl) {
    p.break_int = 1;
    p.framing_error = 1;
    raise_interrupt(port, SRC_LS);
    receive_byte(port, 0);
  }
  // Compares the new DLAB bit with the old one, so it has to run before p.dlab is overwritten at
  // the end.
  if (!(value & 0x80) && p.dlab) {
    // Closing the divisor latch starts the receive poll.
    if (p.rx_pollstate == 0 && p.baudrate != 0) {
      // Marks the poll as started, so later divisor changes do not start it again; rx_expired()
      // rearms the timer itself from here on. Until the divisor latch has been closed once after
      // init(), nothing is fetched from the host.
      p.rx_pollstate = 1;
      kv_pc_services.timer_arm_usec(p.rx_timer, char_time_usec(port), false);
    }
    KV_DLOG_DEBUG("com%d: baud rate set - %d", port + 1, p.baudrate);
  }
  p.dlab = (value >> 7) & 1;
}

void kv_serial_c::write_modem_control(int port, u8 value) {
  serial_port_t& p = s[port];
  // Called before the new levels are stored, so p still holds the previous RTS and DTR while value
  // carries the new ones.
  mouse_detect_step(port, value);
  p.rts = (value >> 1) & 1;
  p.dtr = value & 1;
  p.out2 = (value >> 3) & 1;
  p.out1 = (value >> 2) & 1;
  u32 loop = (value >> 4) & 1;
  if (loop != p.local_loopback) {
    p.local_loopback = loop;
    // Entering loopback with a break already switched on has the same effect as starting a break
    // in loopback.
    if (loop && p.break_cntl) {
      p.break_int = 1;
      p.framing_error = 1;
      raise_interrupt(port, SRC_LS);
      receive_byte(port, 0);
    }
  }
  if (p.local_loopback) {
    // In loopback the four outputs feed the four modem inputs. Writing 0x1A (loopback, OUT2, RTS)
    // from the normal state gives CTS and DCD on, DSR and RI off; DSR and DCD have changed, so
    // with no older changes waiting the MSR reads 0x9A.
    u32 cts = p.rts, dsr = p.dtr, ri = p.out1, dcd = p.out2;
    if (cts != p.cts) p.delta_cts = p.ms_ipending = 1;
    if (dsr != p.dsr) p.delta_dsr = p.ms_ipending = 1;
    if (ri != p.ri) {
      p.ms_ipending = 1;
      // The ring bit reports only the end of a ring, 1 to 0, though either change counts as a
      // modem status event.
      if (p.ri && !ri) p.ri_trailedge = 1;
    }
    if (dcd != p.dcd) p.delta_dcd = p.ms_ipending = 1;
    p.cts = cts;
    p.dsr = dsr;
    p.ri = ri;
    p.dcd = dcd;
    // The changes above were noted as pending without looking at the enable bit; here they become
    // an interrupt if the guest wants one.
    if (p.ms_ipending && p.modstat_enable) {
      p.ms_interrupt = 1;
      p.ms_ipending = 0;
      if (p.out2) device_registry.active_pic->raise_irq(p.irq);
    }
  } else {
    // Runs after RTS and DTR have been stored, unlike the detection step at the top.
    mouse_identify_step(port);
    p.cts = p.dsr = 1;
    p.ri = p.dcd = 0;
  }
}

// Takes a byte from the guest. With both stages empty it goes straight to the shift register and
// the timer starts; otherwise it waits in the holding register or FIFO until tx_expired() fetches
// it. With the FIFO on, thr_empty stands for an empty FIFO.
void kv_serial_c::write_thr(int port, u8 value) {
  serial_port_t& p = s[port];
  // Keeps only the bits of the chosen word length: code 0 gives 0xFF >> 3 = 0x1F, five bits, and
  // code 3 keeps all eight.
  u8 byte = u8(value & (0xFF >> (3 - p.wordlen_sel)));
  if (p.thr_empty) {
    if (p.enable) {
      if (p.tx_fifo_end < KV_UART_FIFO) p.tx_fifo[p.tx_fifo_end++] = byte;
    } else {
      p.thrbuffer = byte;
    }
    p.thr_empty = 0;
    if (p.tsr_empty) {
      if (!p.enable) {
        p.tsrbuffer = p.thrbuffer;
        p.thr_empty = 1;
      } else {
        // The byte appended just above makes sure that there is one to take.
        p.tsrbuffer = p.tx_fifo[0];
        memmove(p.tx_fifo, p.tx_fifo + 1, KV_UART_FIFO - 1);
        p.tx_fifo_end--;
        p.thr_empty = (p.tx_fifo_end == 0);
      }
      p.tsr_empty = 0;
      // The byte has already left the holding stage, so the guest is told at once that there is
      // room for another, while the first is still on the line.
      raise_interrupt(port, SRC_TX);
      kv_pc_services.timer_arm_usec(p.tx_timer, char_time_usec(port), false);
    } else {
      // The holding stage is now occupied and the shift register busy, so an earlier "empty"
      // interrupt no longer holds and is withdrawn.
      p.tx_interrupt = 0;
      lower_if_idle(port);
    }
  } else if (!p.enable) {
    // The new byte is dropped and the one already waiting is kept.
    KV_DLOG_ERROR("com%d: write to tx hold register when not empty", port + 1);
  } else if (p.tx_fifo_end < KV_UART_FIFO) {
    p.tx_fifo[p.tx_fifo_end++] = byte;
  } else {
    KV_DLOG_ERROR("com%d: transmit FIFO overflow", port + 1);
  }
}

// ---------------------------------------------------------------------------------
// Receive and transmit paths

void kv_serial_c::receive_byte(int port, u8 byte) {
  // Entry point for bytes from the host, from loopback and from a looped-back break. How an
  // overrun ends depends on the mode: without the FIFO the new byte replaces the unread one, with
  // a full FIFO the new byte is lost.
  serial_port_t& p = s[port];
  if (!p.enable) {
    if (p.rxdata_ready) {
      KV_DLOG_ERROR("com%d: overrun error", port + 1);
      p.overrun_error = 1;
      raise_interrupt(port, SRC_LS);
    }
    p.rxbuffer = byte;
    p.rxdata_ready = 1;
    raise_interrupt(port, SRC_RX);
    return;
  }
  if (p.rx_fifo_end >= KV_UART_FIFO) {
    KV_DLOG_ERROR("com%d: receive FIFO overflow", port + 1);
    p.overrun_error = 1;
    raise_interrupt(port, SRC_LS);
    return;
  }
  p.rx_fifo[p.rx_fifo_end++] = byte;
  static const u8 kTrigger[4] = {1, 4, 8, 14};
  // Tests for equality, so the interrupt comes when the level is reached and not again for each
  // byte above it. With index 2, byte 8 raises it, while bytes 1 to 7 and 9 onwards arm the
  // timeout instead. Index 0 raises it for every byte.
  bool reached = p.rxtrigger == 0 || p.rx_fifo_end == kTrigger[p.rxtrigger & 3];
  if (reached) {
    kv_pc_services.timer_disarm(p.fifo_timer);
    // In FIFO mode data-ready is set only here and in fifo_expired(), so a guest polling the LSR
    // sees the first bytes of a group when the level or the timeout is reached.
    p.rxdata_ready = 1;
    raise_interrupt(port, SRC_RX);
  } else {
    // Each byte below or above the level sets the timeout anew, so it expires only after the line
    // has been quiet for 16 character times: 69 * 16 = 1104 microseconds at 115200 baud with 8
    // bits.
    kv_pc_services.timer_arm_usec(p.fifo_timer, char_time_usec(port) * 16, false);
  }
}

// Timer handlers receive only the model, which is the same for all ports, so the port is found by
// the number of the timer now firing. The handlers ignore -1, which means that no port owns it.
int kv_serial_c::port_of_timer() const {
  u32 id = kv_pc_services.firing_timer;
  for (int i = 0; i < KV_SERIAL_PORTS; i++)
    if (u32(s[i].tx_timer) == id || u32(s[i].rx_timer) == id || u32(s[i].fifo_timer) == id) return i;
  return -1;
}

void kv_serial_c::tx_timer_handler(void* owner) {
  kv_serial_c* self = static_cast<kv_serial_c*>(owner);
  int i = self->port_of_timer();
  if (i >= 0) self->tx_expired(i);
}

void kv_serial_c::rx_timer_handler(void* owner) {
  kv_serial_c* self = static_cast<kv_serial_c*>(owner);
  int i = self->port_of_timer();
  if (i >= 0) self->rx_expired(i);
}

void kv_serial_c::fifo_timer_handler(void* owner) {
  kv_serial_c* self = static_cast<kv_serial_c*>(owner);
  int i = self->port_of_timer();
  if (i >= 0) self->fifo_expired(i);
}

void kv_serial_c::tx_expired(int port) {
  // The character in the shift register has now been on the line for its full time. It is
  // delivered, then the next one is loaded. For A, B, C written to the FIFO, A goes out first; B
  // loads without an interrupt as C still waits; loading C empties the FIFO and raises the
  // interrupt.
  serial_port_t& p = s[port];
  if (p.local_loopback)
    receive_byte(port, p.tsrbuffer);
  else
    send_to_host(port, p.tsrbuffer);
  p.tsr_empty = 1;
  if (!p.enable || p.tx_fifo_end == 0) {
    // The timer is not armed again here; the next write_thr() finds both stages empty and starts
    // it.
    if (p.thr_empty) return;  // the transmitter is idle
    p.tsrbuffer = p.thrbuffer;
    p.tsr_empty = 0;
  } else {
    p.tsrbuffer = p.tx_fifo[0];
    memmove(p.tx_fifo, p.tx_fifo + 1, KV_UART_FIFO - 1);
    p.tx_fifo_end--;
    p.tsr_empty = 0;
    // More bytes wait, so the FIFO is not empty yet and the guest is not interrupted.
    if (p.tx_fifo_end > 0) {
      kv_pc_services.timer_arm_usec(p.tx_timer, char_time_usec(port), false);
      return;
    }
  }
  p.thr_empty = 1;
  raise_interrupt(port, SRC_TX);
  kv_pc_services.timer_arm_usec(p.tx_timer, char_time_usec(port), false);
}

// Polls the host for one character and sets the time of the next poll. Every path ends in arming
// the timer again, since it fires only once and nothing else keeps reception going.
void kv_serial_c::rx_expired(int port) {
  serial_port_t& p = s[port];
  // Characters per second. The guest picks the divisor, and a rate below the number of
  // data bits would make it 0: at least one character a second is polled.
  u32 rate = u32(p.baudrate > 0 ? p.baudrate : 1) / (u32(p.wordlen_sel) + 5);
  if (rate < 1) rate = 1;
  u32 period;
  // The guest has not read the last byte. Nothing is fetched, so the host's data waits instead of
  // causing an overrun, and the port looks again after a quarter of a character time: 17
  // microseconds at 115200 baud with 8 bits.
  if (p.rxdata_ready && !p.enable) {
    period = 1000000u / (4 * rate);
  } else {
    u8 byte;
    if (fetch_from_host(port, &byte)) {
      // In loopback the receiver is cut off from the line, so a byte fetched from the host is
      // discarded.
      if (!p.local_loopback) receive_byte(port, byte);
      period = 1000000u / rate;
    } else {
      // With no input the port without a FIFO checks only every tenth of a second, while the FIFO
      // mode keeps polling at the character rate.
      period = p.enable ? 1000000u / rate : 100000u;
    }
  }
  if (period == 0) period = 1;
  kv_pc_services.timer_arm_usec(p.rx_timer, period, false);
}

void kv_serial_c::fifo_expired(int port) {
  // Bytes that never reached the trigger level become visible now. The cause is separate from
  // received data: the IIR shows code 6, so 0xCC with the FIFO on.
  s[port].rxdata_ready = 1;
  raise_interrupt(port, SRC_FIFO);
}
