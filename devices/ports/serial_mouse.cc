// The host side of the serial ports (output file, TCP sockets, local sockets in place of
// named pipes) and the serial mouse with its detection handshake and motion packets.
#include <cstdlib>
#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/chipset/unmapped.h"
#include "devices/ports/serial.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/siminterface.h"
#include "host/host_output.h"
#include "host/host_socket.h"

static const char* port_text(int port, const char* name) {
  char path[48];
  snprintf(path, sizeof(path), "ports.serial.%d.%s", port + 1, name);
  return kv_param_string(path, "");
}

static int port_mode(int port) {
  char path[48];
  snprintf(path, sizeof(path), "ports.serial.%d.mode", port + 1);
  return int(kv_param_enum(path, KV_SER_MODE_NULL));
}

void kv_serial_c::open_host(int port) {
  serial_port_t& p = s[port];
  p.io_mode = KV_SER_MODE_NULL;
  int mode = port_mode(port);
  const char* dev = port_text(port, "dev");
  switch (mode) {
    case KV_SER_MODE_NULL: break;
    case KV_SER_MODE_FILE:
      if (dev[0]) {
        p.output_file = host_open_transcript(dev);
        if (p.output_file) p.io_mode = KV_SER_MODE_FILE;
      }
      break;
    case KV_SER_MODE_TERM: KV_DLOG_PANIC("serial terminal support not available"); break;
    case KV_SER_MODE_RAW: KV_DLOG_PANIC("raw serial support not present"); break;
    case KV_SER_MODE_MOUSE:
      p.io_mode = KV_SER_MODE_MOUSE;
      mouse_port = port;
      mouse_type = int(kv_param_enum(KV_PARAM_KEYBOARD_MOUSE_MOUSE_TYPE, 0));
      break;
    case KV_SER_MODE_SOCKET_CLIENT:
    case KV_SER_MODE_SOCKET_SERVER: {
      p.io_mode = mode;
      bool server = mode == KV_SER_MODE_SOCKET_SERVER;
      char host[512];
      snprintf(host, sizeof(host), "%s", dev);
      char* colon = strchr(host, ':');
      if (!colon) {
        // Without an address the port stays unconnected.
        KV_DLOG_PANIC("com%d: inet address is wrong (%s)", port + 1, dev);
        break;
      }
      *colon = 0;
      char* end = nullptr;
      long tcp_port = strtol(colon + 1, &end, 10);
      if (end == colon + 1 || *end || tcp_port < 0 || tcp_port > 65535) {
        KV_DLOG_PANIC("com%d: inet address is wrong (%s)", port + 1, dev);
        break;
      }
      u32 addr;
      char ip[64];
      if (!host_resolve_ipv4(host, &addr, ip, sizeof(ip))) {
        KV_DLOG_PANIC("com%d: gethostbyname failed (%s)", port + 1, host);
        break;
      }
      if (!server) {
        p.host_socket = host_tcp_connect(addr, u16(tcp_port));
        if (p.host_socket < 0)
          KV_DLOG_INFO("com%d: connect() failed (host:%s, port:%d)", port + 1, host, int(tcp_port));
      } else {
        int listener = host_tcp_listen(addr, u16(tcp_port), 5);
        if (listener < 0) {
          KV_DLOG_PANIC("com%d: bind() or listen() failed (host:%s, port:%d)", port + 1, host, int(tcp_port));
          break;
        }
        KV_DLOG_INFO("com%d: waiting for client to connect (host:%s, port:%d)", port + 1, host,
                     int(tcp_port));
        p.host_socket = host_socket_accept(listener);
        host_socket_close(listener);
      }
      if (p.host_socket > 0)
        KV_DLOG_INFO("com%d - inet %s - socket_id: %d, ip:%s, port:%d", port + 1,
                     server ? "server" : "client", p.host_socket, host, int(tcp_port));
      break;
    }
    case KV_SER_MODE_PIPE_CLIENT:
    case KV_SER_MODE_PIPE_SERVER:
      if (!dev[0]) break;
      p.io_mode = mode;
      if (mode == KV_SER_MODE_PIPE_SERVER) {
        // A local socket created for the owner alone stands in for the named pipe.
        int listener = host_local_listen(dev);
        if (listener < 0) {
          KV_DLOG_PANIC("com%d: CreateNamedPipe(%s) failed", port + 1, dev);
          break;
        }
        KV_DLOG_INFO("com%d: waiting for client to connect to %s", port + 1, dev);
        int fd = host_socket_accept(listener);
        host_socket_close(listener);
        // One client only: the name goes away once it is connected.
        host_local_unlink(dev);
        if (fd < 0) {
          KV_DLOG_PANIC("com%d: ConnectNamedPipe(%s) failed", port + 1, dev);
          break;
        }
        p.host_pipe = fd;
      } else {
        p.host_pipe = host_local_connect(dev);
        if (p.host_pipe < 0) KV_DLOG_INFO("com%d: failed to open pipe %s", port + 1, dev);
      }
      break;
    default: KV_DLOG_PANIC("unknown serial i/o mode %d", mode);
  }
}

void kv_serial_c::close_host(int port) {
  serial_port_t& p = s[port];
  host_close_transcript(p.output_file);
  p.output_file = nullptr;
  host_socket_close(p.host_socket);
  p.host_socket = -1;
  host_socket_close(p.host_pipe);
  p.host_pipe = -1;
}

void kv_serial_c::send_to_host(int port, u8 byte) {
  serial_port_t& p = s[port];
  switch (p.io_mode) {
    case KV_SER_MODE_FILE:
      if (p.output_file) {
        fputc(byte, p.output_file);
        fflush(p.output_file);
      }
      break;
    case KV_SER_MODE_MOUSE: KV_DLOG_INFO("com%d: write to mouse ignored: 0x%02x", port + 1, byte); break;
    case KV_SER_MODE_SOCKET_CLIENT:
    case KV_SER_MODE_SOCKET_SERVER:
      if (log.wants(LOG_LEVEL_INFO)) {
        char text[5];
        kv_guest_char_text(byte, text, sizeof(text));
        log.log_info("attempting to write win32 : %s", text);
      }
      host_socket_send_byte(p.host_socket, byte);
      break;
    case KV_SER_MODE_PIPE_CLIENT:
    case KV_SER_MODE_PIPE_SERVER:
      if (p.host_pipe >= 0) host_socket_send_byte(p.host_pipe, byte);
      break;
  }
}

bool kv_serial_c::fetch_from_host(int port, u8* byte) {
  serial_port_t& p = s[port];
  switch (p.io_mode) {
    case KV_SER_MODE_PIPE_CLIENT:
    case KV_SER_MODE_PIPE_SERVER: return p.host_pipe >= 0 && host_socket_poll_byte(p.host_pipe, byte);
    case KV_SER_MODE_MOUSE:
      if (mouse_internal_buffer.num_elements <= 0) return false;
      *byte = mouse_internal_buffer.buffer[mouse_internal_buffer.head];
      mouse_internal_buffer.head = (mouse_internal_buffer.head + 1) % KV_MOUSE_BUFFER;
      mouse_internal_buffer.num_elements--;
      return true;
    case KV_SER_MODE_SOCKET_CLIENT:
    case KV_SER_MODE_SOCKET_SERVER:
      // The peer's bytes reach the guest as a pipe's do, one per poll, never waiting.
      return p.host_socket >= 0 && host_socket_poll_byte(p.host_socket, byte);
    default: return false;
  }
}

// ---------------------------------------------------------------------------------
// Serial mouse

void kv_serial_c::mouse_detect_step(int port, u8 mcr) {
  if (s[port].io_mode != KV_SER_MODE_MOUSE || s[port].wordlen_sel < 2) return;
  bool dtr = mcr & 1, rts = mcr & 2;
  if (dtr && !rts)
    detect_mouse = 1;
  else if (dtr && rts && detect_mouse == 1)
    detect_mouse = 2;
}

void kv_serial_c::mouse_identify_step(int port) {
  if (s[port].io_mode != KV_SER_MODE_MOUSE || detect_mouse != 2) return;
  mouse_internal_buffer.head = 0;
  mouse_internal_buffer.num_elements = 0;
  static const u8 kWheelId[6] = {0x4D, 0x5A, 0x40, 0, 0, 0};
  if (mouse_type == 4)
    queue_mouse_bytes(kWheelId, 6);
  else
    queue_mouse_bytes(kWheelId, 1);  // "M"
  detect_mouse = 0;
}

void kv_serial_c::queue_mouse_bytes(const u8* bytes, int count) {
  serial_mouse_queue_t& q = mouse_internal_buffer;
  for (int i = 0; i < count && q.num_elements < KV_MOUSE_BUFFER; i++) {
    q.buffer[(q.head + q.num_elements) % KV_MOUSE_BUFFER] = bytes[i];
    q.num_elements++;
  }
}

void kv_serial_c::serial_mouse_motion(void* owner, int dx, int dy, int dz, unsigned buttons, bool absolute) {
  static_cast<kv_serial_c*>(owner)->mouse_motion(dx, dy, dz, buttons);
}

static int clamp_motion(int d) {
  if (d < -1 || d > 1) d /= 2;
  if (d < -128) d = -128;
  if (d > 127) d = 127;
  return d;
}

// The packet's share of an accumulator: at most 127 or -128, the rest stays.
static int take_motion(s32* acc) {
  int d;
  if (*acc > 127) {
    d = 127;
    *acc -= 127;
  } else if (*acc < -128) {
    d = -128;
    *acc += 128;
  } else {
    d = *acc;
    *acc = 0;
  }
  return d;
}

void kv_serial_c::mouse_motion(int dx, int dy, int dz, unsigned buttons) {
  if (mouse_port < 0) {
    KV_DLOG_ERROR("mouse not connected to a serial port");
    return;
  }
  if (!(s[mouse_port].dtr && s[mouse_port].rts)) return;
  mouse_delayed_dx += clamp_motion(dx);
  mouse_delayed_dy -= clamp_motion(dy);
  mouse_delayed_dz = dz;
  if (mouse_internal_buffer.num_elements > 43) return;
  int x = take_motion(&mouse_delayed_dx);
  int y = take_motion(&mouse_delayed_dy);
  bool left = buttons & 1, right = buttons & 2, middle = buttons & 4;
  u8 packet[5];
  int len;
  if (mouse_type == 5) {  // serial_msys
    packet[0] = u8(0x80 | (left ? 0 : 4) | (middle ? 0 : 2) | (right ? 0 : 1));
    packet[1] = u8(x / 2);
    packet[2] = u8(-(y / 2));
    packet[3] = packet[4] = 0;
    len = 5;
  } else {
    packet[0] = u8(0x40 | (left << 5) | (right << 4) | ((y & 0xC0) >> 4) | ((x & 0xC0) >> 6));
    packet[1] = u8(x & 0x3F);
    packet[2] = u8(y & 0x3F);
    packet[3] = u8((middle << 4) | ((-dz) & 0x0F));
    len = mouse_type == 4 ? 4 : 3;
  }
  queue_mouse_bytes(packet, len);
}
