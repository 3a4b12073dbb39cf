// Four 16550A UARTs, COM1 to COM4, with their FIFOs, trigger levels, interrupt
// identification, modem control with loopback and the OUT2 gate of the PC's interrupt
// line; each connects its line to a host endpoint chosen by its "mode" parameter, or to
// the emulated serial mouse.
//
// Simplifications: a character time counts data bits only, parity and framing are
// neither generated nor checked, the receive-timeout interrupt is a timer of its own, and
// outside loopback the modem inputs are fixed (CTS and DSR on).
#pragma once

#include <cstdio>

#include "devices/bus/device_model.h"
#include "framework/types.h"

class kv_list_c;

#define KV_SERIAL_PORTS 4
#define KV_UART_FIFO 16
#define KV_MOUSE_BUFFER 48

// Host connection of a port: the "mode" choice, by index.
enum {
  KV_SER_MODE_NULL = 0,
  KV_SER_MODE_FILE,
  KV_SER_MODE_TERM,
  KV_SER_MODE_RAW,
  KV_SER_MODE_MOUSE,
  KV_SER_MODE_SOCKET_CLIENT,
  KV_SER_MODE_SOCKET_SERVER,
  KV_SER_MODE_PIPE_CLIENT,
  KV_SER_MODE_PIPE_SERVER
};

// Flags are u32 so the saved state can shadow them directly.
struct serial_port_t {
  u32 ls_interrupt, ms_interrupt, rx_interrupt, tx_interrupt, fifo_interrupt;
  u32 ls_ipending, ms_ipending, rx_ipending, fifo_ipending;
  u8 irq;
  u8 rx_fifo_end, tx_fifo_end;
  s32 baudrate;
  int tx_timer, rx_timer, fifo_timer;
  s32 rx_pollstate;
  int io_mode;
  int host_socket;  // socket modes, -1 when none
  FILE* output_file;
  int host_pipe;  // pipe modes (a local socket here), -1 when none
  u8 rxbuffer, thrbuffer;
  // Interrupt enable register.
  u32 rxdata_enable, txhold_enable, rxlstat_enable, modstat_enable;
  // Interrupt identification.
  u32 ipending;
  u8 int_ID;
  // FIFO control.
  u32 enable;
  u8 rxtrigger;
  // Line control.
  u8 wordlen_sel;
  u32 stopbits, parity_enable, evenparity_sel, stick_parity, break_cntl, dlab;
  // Modem control.
  u32 dtr, rts, out1, out2, local_loopback;
  // Line status.
  u32 rxdata_ready, overrun_error, parity_error, framing_error, break_int, thr_empty, tsr_empty, fifo_error;
  // Modem status.
  u32 delta_cts, delta_dsr, ri_trailedge, delta_dcd, cts, dsr, ri, dcd;
  u8 scratch;
  u8 tsrbuffer;
  u8 rx_fifo[KV_UART_FIFO];
  u8 tx_fifo[KV_UART_FIFO];
  u8 divisor_lsb, divisor_msb;
};

struct serial_mouse_queue_t {
  s32 num_elements;
  u8 buffer[KV_MOUSE_BUFFER];
  s32 head;
};

class kv_serial_c : public kv_device_model_c {
 public:
  kv_serial_c();
  ~kv_serial_c() override;

  void init() override;
  // A machine reset leaves the ports as they are.
  void reset(unsigned kind) override {}
  void declare_state() override;

  static u32 read_handler(void* owner, u32 port, unsigned len);
  static void write_handler(void* owner, u32 port, u32 value, unsigned len);
  static void tx_timer_handler(void* owner);
  static void rx_timer_handler(void* owner);
  static void fifo_timer_handler(void* owner);
  static void serial_mouse_motion(void* owner, int dx, int dy, int dz, unsigned buttons, bool absolute);

  // One character time in microseconds at the current word length and rate.
  u32 char_time_usec(int port) const;

  serial_port_t s[KV_SERIAL_PORTS];
  // Serial mouse.
  s32 detect_mouse = 0;  // 0 idle, 1 DTR seen without RTS, 2 DTR and RTS seen
  int mouse_port = -1;
  int mouse_type = 0;
  s32 mouse_delayed_dx = 0, mouse_delayed_dy = 0, mouse_delayed_dz = 0;
  serial_mouse_queue_t mouse_internal_buffer = {};

 private:
  u32 read(u32 address);
  void write(u32 address, u8 value);
  void write_interrupt_enable(int port, u8 value);
  void write_line_control(int port, u8 value);
  void write_modem_control(int port, u8 value);
  void write_thr(int port, u8 value);
  void set_divisor(int port, bool msb, u8 value);
  void raise_interrupt(int port, int source);
  void lower_if_idle(int port);
  void receive_byte(int port, u8 byte);
  void tx_expired(int port);
  void rx_expired(int port);
  void fifo_expired(int port);
  int port_of_timer() const;

  // Host side.
  void open_host(int port);
  void close_host(int port);
  void send_to_host(int port, u8 byte);
  bool fetch_from_host(int port, u8* byte);
  void mouse_detect_step(int port, u8 mcr);
  void mouse_identify_step(int port);
  void mouse_motion(int dx, int dy, int dz, unsigned buttons);
  void queue_mouse_bytes(const u8* bytes, int count);
};

// The loaded device, null while the plugin is not loaded.
KV_DEVICE_EXTERN(serial, kv_serial_c)
int parse_com_option(const char* context, int num_params, char* params[]);
int save_com_options(FILE* fp);
