#include "gui/rfb_server.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "framework/logio.h"
#include "gui/rfb_wire.h"
#include "host/host_clock.h"
#include "host/host_tcp.h"

namespace {

// How long the handshake may stall, and how long a connected viewer may take nothing of
// what is queued for it, before the connection is given up.
constexpr int kHandshakeTimeoutMs = 10000;
constexpr int kSendTimeoutMs = 10000;
// How long a refused second viewer may take to read its refusal, and how long a new
// viewer waits for the one before it to be gone.
constexpr int kRefusalTimeoutMs = 2000;
constexpr int kReturnGraceMs = 2000;
// How often the idle server thread looks at the stop request.
constexpr int kAcceptPollMs = 100;
// Log lines waiting for the simulation thread; more are dropped.
constexpr size_t kMaxLogLines = 128;
// A SetEncodings list is logged up to this many entries.
constexpr unsigned kMaxLoggedEncodings = 32;

enum {
  MSG_SET_PIXEL_FORMAT = 0,
  MSG_FIX_COLOUR_MAP = 1,
  MSG_SET_ENCODINGS = 2,
  MSG_UPDATE_REQUEST = 3,
  MSG_KEY_EVENT = 4,
  MSG_POINTER_EVENT = 5,
  MSG_CLIENT_CUT_TEXT = 6,
};

const char* encoding_name(s32 number, char* buffer, size_t size) {
  switch (number) {
    case 0: return "Raw";
    case 1: return "CopyRect";
    case 2: return "RRE";
    case 4: return "CoRRE";
    case 5: return "Hextile";
    case 6: return "Zlib";
    case 7: return "Tight";
    case 8: return "ZlibHex";
    case 16: return "ZRLE";
    case -239: return "Cursor";
    case RFB_ENCODING_DESKTOP_SIZE: return "DesktopSize";
    default: break;
  }
  if (number >= -256 && number <= -224) {
    snprintf(buffer, size, "TightOption%02X", unsigned(number) & 0xFF);
    return buffer;
  }
  return "Unknown";
}

}  // namespace

void rfb_server_c::log(int level, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> hold(queue_lock_);
  if (lines_.size() < kMaxLogLines) lines_.push_back({level, text});
}

bool rfb_server_c::start(u32 addr) {
  stop();
  for (int port = RFB_FIRST_PORT; port <= RFB_LAST_PORT; port++) {
    log(LOG_LEVEL_INFO, "Trying port %d", port);
    int fd;
    switch (host_tcp_listen_on(addr, u16(port), 5, &fd)) {
      case HOST_TCP_LISTENING: break;
      case HOST_TCP_NO_SOCKET: log(LOG_LEVEL_ERROR, "could not create socket."); continue;
      case HOST_TCP_NO_BIND: log(LOG_LEVEL_INFO, "Could not bind socket."); continue;
      case HOST_TCP_NO_LISTEN: log(LOG_LEVEL_INFO, "Could not listen on socket."); continue;
    }
    log(LOG_LEVEL_INFO, "listening for connections on port %i", port);
    listener_ = fd;
    port_.store(u16(port));
    keep_running_.store(true);
    thread_ = std::thread(&rfb_server_c::run, this);
    acceptor_ = std::thread(&rfb_server_c::accept_viewers, this);
    return true;
  }
  return false;
}

void rfb_server_c::stop() {
  keep_running_.store(false);
  {
    std::lock_guard<std::mutex> hold(connection_lock_);
    host_tcp_shutdown(client_);
    host_tcp_shutdown(handshaking_);
  }
  handover_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> hold(handover_lock_);
    host_tcp_close(pending_);
    pending_ = -1;
    serving_ = false;
  }
  host_tcp_close(listener_);
  listener_ = -1;
  port_.store(0);
}

void rfb_server_c::accept_viewers() {
  while (keep_running_.load()) {
    int fd = host_tcp_accept_within(listener_, kAcceptPollMs);
    if (fd < 0) continue;
    bool taken = false;
    {
      // A viewer that left a moment ago may still be in its goodbye (its reader has not
      // seen the close yet): one that comes back at once waits for that, not refused.
      std::unique_lock<std::mutex> hold(handover_lock_);
      handover_.wait_for(hold, std::chrono::milliseconds(kReturnGraceMs),
                         [&] { return (!serving_ && pending_ < 0) || !keep_running_.load(); });
      if (keep_running_.load() && !serving_ && pending_ < 0) {
        pending_ = fd;
        taken = true;
      }
    }
    if (taken) {
      handover_.notify_one();
      continue;
    }
    // The one viewer's place is taken: this one learns why instead of waiting for it.
    if (keep_running_.load()) refuse(fd);
    host_tcp_close(fd);
  }
}

// The protocol's own refusal: the version, then "connection failed" with its reason,
// which a viewer shows to its user.
void rfb_server_c::refuse(int fd) {
  host_tcp_set_timeouts(fd, kRefusalTimeoutMs, kRefusalTimeoutMs);
  log(LOG_LEVEL_INFO, "refused a second viewer: another viewer is connected.");
  char version[13];
  snprintf(version, sizeof(version), "RFB %03d.%03d\n", 3, 3);
  if (!host_tcp_write_all(fd, version, 12)) return;
  u8 reply[12];
  if (host_tcp_read_exact(fd, reply, sizeof(reply)) != long(sizeof(reply))) return;
  static const char reason[] = "Another viewer is connected to this machine; it takes one viewer at a time.";
  u8 failure[8];
  rfb_put32(failure, 0);  // connection failed
  rfb_put32(failure + 4, u32(sizeof(reason) - 1));
  if (host_tcp_write_all(fd, failure, sizeof(failure))) host_tcp_write_all(fd, reason, sizeof(reason) - 1);
}

void rfb_server_c::run() {
  while (keep_running_.load()) {
    int fd = -1;
    {
      std::unique_lock<std::mutex> hold(handover_lock_);
      handover_.wait_for(hold, std::chrono::milliseconds(kAcceptPollMs),
                         [&] { return pending_ >= 0 || !keep_running_.load(); });
      if (pending_ < 0) continue;
      fd = pending_;
      pending_ = -1;
      serving_ = true;
    }
    {
      std::lock_guard<std::mutex> hold(connection_lock_);
      // A stop that came meanwhile has no socket to wake: it is closed here.
      if (!keep_running_.load()) {
        host_tcp_close(fd);
        break;
      }
      handshaking_ = fd;
    }
    serve(fd);
    {
      std::lock_guard<std::mutex> hold(connection_lock_);
      client_ = -1;
      handshaking_ = -1;
      connected_.store(false);
    }
    host_tcp_close(fd);
    {
      std::lock_guard<std::mutex> hold(handover_lock_);
      serving_ = false;
    }
    handover_.notify_all();
  }
}

bool rfb_server_c::handshake(int fd) {
  host_tcp_set_no_delay(fd);
  host_tcp_set_timeouts(fd, kHandshakeTimeoutMs, kSendTimeoutMs);
  log(LOG_LEVEL_INFO, "accepted client connection.");
  char version[13];
  snprintf(version, sizeof(version), "RFB %03d.%03d\n", 3, 3);
  if (!host_tcp_write_all(fd, version, 12)) {
    log(LOG_LEVEL_ERROR, "could not send protocol version.");
    return false;
  }
  u8 reply[12];
  if (host_tcp_read_exact(fd, reply, sizeof(reply)) != long(sizeof(reply))) {
    log(LOG_LEVEL_ERROR, "could not receive client protocol version.");
    return false;
  }
  // The viewer's text reaches the log only as printable characters.
  char shown[12];
  for (int i = 0; i < 11; i++) shown[i] = reply[i] >= 0x20 && reply[i] < 0x7F ? char(reply[i]) : '.';
  shown[11] = 0;
  log(LOG_LEVEL_INFO, "Client protocol version is '%s'", shown);
  if (memcmp(reply, "RFB ", 4) != 0 || reply[7] != '.' || reply[11] != '\n') {
    log(LOG_LEVEL_ERROR, "client protocol version is not valid.");
    return false;
  }
  u8 security[4];
  rfb_put32(security, 1);  // no authentication
  if (!host_tcp_write_all(fd, security, sizeof(security))) {
    log(LOG_LEVEL_ERROR, "could not send authorization method.");
    return false;
  }
  u8 shared;
  if (host_tcp_read_exact(fd, &shared, 1) != 1) {
    log(LOG_LEVEL_ERROR, "could not receive client initialization message.");
    return false;
  }
  static const char name[] = "Kelvo-RFB";
  u8 init[24];
  rfb_put16(init, width_.load());
  rfb_put16(init + 2, height_.load());
  rfb_encode_pixel_format(rfb_native_format(), init + 4);
  rfb_put32(init + 20, u32(sizeof(name) - 1));
  if (!host_tcp_write_all(fd, init, sizeof(init))) {
    log(LOG_LEVEL_ERROR, "could send server initialization message.");
    return false;
  }
  if (!host_tcp_write_all(fd, name, sizeof(name) - 1)) {
    log(LOG_LEVEL_ERROR, "could not send server name.");
    return false;
  }
  return true;
}

void rfb_server_c::serve(int fd) {
  if (!handshake(fd)) return;
  // A connected viewer may be idle for as long as it likes.
  host_tcp_set_timeouts(fd, 0, kSendTimeoutMs);
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    format_ = rfb_native_format();
    format_generation_++;
    events_.clear();
  }
  desktop_resize_.store(false);
  update_request_.store(false);
  full_request_.store(false);
  {
    std::lock_guard<std::mutex> hold(connection_lock_);
    if (!keep_running_.load()) return;
    handshaking_ = -1;
    client_ = fd;
    queue_.clear();
    queued_at_ = 0;
    connected_.store(true);
  }
  while (keep_running_.load()) {
    u8 type;
    long n = host_tcp_read_exact(fd, &type, 1);
    if (n == 0) {
      log(LOG_LEVEL_ERROR, "client closed connection.");
      return;
    }
    if (n < 0) {
      if (keep_running_.load()) log(LOG_LEVEL_ERROR, "error receiving data.");
      return;
    }
    if (!read_message(fd, type)) return;
  }
}

bool rfb_server_c::discard(int fd, u64 length) {
  u8 chunk[4096];
  while (length) {
    size_t n = length < sizeof(chunk) ? size_t(length) : sizeof(chunk);
    if (host_tcp_read_exact(fd, chunk, n) != long(n)) return false;
    length -= n;
  }
  return true;
}

void rfb_server_c::queue_event(const rfb_event_t& e) {
  std::lock_guard<std::mutex> hold(queue_lock_);
  if (events_.size() < RFB_MAX_EVENTS) events_.push_back(e);
}

// Reads the rest of one message whose type byte has been read. False ends the
// connection: a read failed or the viewer broke the protocol.
bool rfb_server_c::read_message(int fd, u8 type) {
  // Lengths after the type byte of the fixed-size messages.
  u8 m[19];
  auto body = [&](size_t n) {
    if (host_tcp_read_exact(fd, m, n) == long(n)) return true;
    log(LOG_LEVEL_ERROR, "error receiving data.");
    return false;
  };
  switch (type) {
    case MSG_SET_PIXEL_FORMAT: {
      if (!body(19)) return false;
      const rfb_pixel_format_t f = rfb_decode_pixel_format(m + 3);
      if (!rfb_format_supported(f)) {
        log(LOG_LEVEL_ERROR, "client has wrong pixel format (%d %d %d %d %d %d %d %d %d)", f.bits_per_pixel,
            f.depth, f.true_colour, f.red_max, f.green_max, f.blue_max, f.red_shift, f.green_shift,
            f.blue_shift);
        return false;
      }
      if (!rfb_is_native_format(f))
        log(LOG_LEVEL_INFO, "client pixel format: %d bpp, depth %d, %s endian, max %d/%d/%d, shift %d/%d/%d",
            f.bits_per_pixel, f.depth, f.big_endian ? "big" : "little", f.red_max, f.green_max, f.blue_max,
            f.red_shift, f.green_shift, f.blue_shift);
      std::lock_guard<std::mutex> hold(queue_lock_);
      format_ = f;
      format_generation_++;
      return true;
    }
    case MSG_FIX_COLOUR_MAP:
      // Colour-map entries have no use in a true-colour server: they are read and dropped.
      if (!body(5)) return false;
      if (discard(fd, u64(rfb_get16(m + 3)) * 6)) return true;
      log(LOG_LEVEL_ERROR, "error receiving data.");
      return false;
    case MSG_SET_ENCODINGS: {
      if (!body(3)) return false;
      const unsigned count = rfb_get16(m + 1);
      log(LOG_LEVEL_INFO, "rfbSetEncodings : client supported encodings:");
      bool desktop_size = false;
      for (unsigned i = 0; i < count; i++) {
        if (!body(4)) return false;
        const s32 number = s32(rfb_get32(m));
        if (number == RFB_ENCODING_DESKTOP_SIZE) desktop_size = true;
        if (i < kMaxLoggedEncodings) {
          char name[16];
          log(LOG_LEVEL_INFO, "%08x %s", u32(number), encoding_name(number, name, sizeof(name)));
        }
      }
      desktop_resize_.store(desktop_size);
      return true;
    }
    case MSG_UPDATE_REQUEST:
      if (!body(9)) return false;
      if (!m[0]) full_request_.store(true);
      update_request_.store(true);
      return true;
    case MSG_KEY_EVENT:
      if (!body(7)) return false;
      queue_event({rfb_event_t::KEY, u8(m[0] != 0), 0, 0, rfb_get32(m + 3)});
      return true;
    case MSG_POINTER_EVENT: {
      if (!body(5)) return false;
      // The protocol's mask is left 1, middle 2, right 4; the machine's left 1, right 2,
      // middle 4.
      const u8 mask = m[0];
      const u8 buttons = u8((mask & 1) | (mask & 4) >> 1 | (mask & 2) << 1);
      queue_event({rfb_event_t::POINTER, buttons, rfb_get16(m + 1), rfb_get16(m + 3), 0});
      return true;
    }
    case MSG_CLIENT_CUT_TEXT:
      // The text is not used: it is read in bounded pieces and dropped.
      if (!body(7)) return false;
      if (discard(fd, rfb_get32(m + 3))) return true;
      log(LOG_LEVEL_ERROR, "error receiving data.");
      return false;
    default:
      // No length is known for other types: the stream cannot be followed any further.
      log(LOG_LEVEL_ERROR, "unknown client message type %d", type);
      return false;
  }
}

void rfb_server_c::take_events(std::vector<rfb_event_t>* events, std::vector<rfb_log_line_t>* lines) {
  std::lock_guard<std::mutex> hold(queue_lock_);
  events->insert(events->end(), events_.begin(), events_.end());
  events_.clear();
  for (rfb_log_line_t& line : lines_) lines->push_back(std::move(line));
  lines_.clear();
}

const rfb_pixel_converter_t& rfb_server_c::converter() {
  std::lock_guard<std::mutex> hold(queue_lock_);
  if (converter_generation_ != format_generation_) {
    converter_.set_format(format_);
    converter_generation_ = format_generation_;
  }
  return converter_;
}

void rfb_server_c::drop_client_locked(const char* why) {
  log(LOG_LEVEL_ERROR, "%s", why);
  // The server thread wakes from its read, closes the socket and waits for a new viewer.
  host_tcp_shutdown(client_);
  client_ = -1;
  connected_.store(false);
  queue_.clear();
  queued_at_ = 0;
}

// Sends queued bytes as far as the connection takes them now. False when the viewer is
// gone or was dropped.
bool rfb_server_c::flush_locked() {
  if (client_ < 0) return false;
  const u64 now = host_monotonic_usec();
  while (queued_at_ < queue_.size()) {
    const long n = host_tcp_write_some(client_, queue_.data() + queued_at_, queue_.size() - queued_at_);
    if (n < 0) {
      drop_client_locked("could not send to client, closing the connection.");
      return false;
    }
    if (n == 0) {
      // A viewer that takes nothing for this long holds the one viewer's place for
      // nothing: it is let go, and another may connect.
      if (now - last_progress_usec_ > u64(kSendTimeoutMs) * 1000) {
        drop_client_locked("could not send to client, closing the connection.");
        return false;
      }
      return true;
    }
    queued_at_ += size_t(n);
    last_progress_usec_ = now;
  }
  queue_.clear();
  queued_at_ = 0;
  last_progress_usec_ = now;
  return true;
}

bool rfb_server_c::ready_to_send() {
  std::lock_guard<std::mutex> hold(connection_lock_);
  return flush_locked() && queue_.size() - queued_at_ < RFB_QUEUE_LIMIT;
}

bool rfb_server_c::send(const u8* data, size_t length) {
  std::lock_guard<std::mutex> hold(connection_lock_);
  if (!flush_locked()) return false;
  // Whole messages only: the queue takes the message's every byte, so the stream stays
  // in step with the protocol whatever the viewer reads.
  queue_.erase(queue_.begin(), queue_.begin() + long(queued_at_));
  queued_at_ = 0;
  queue_.insert(queue_.end(), data, data + length);
  return flush_locked();
}
