// The network side of the remote frame buffer: one listening socket, one viewer at a
// time, and the server thread that does the handshake and reads the viewer's messages.
//
// The server thread never touches machine state. It turns what the viewer sends into
// events, requests and log lines, queued here; the simulation thread takes them when it
// polls the front end, draws, and sends the updates itself. Messages therefore never
// interleave on the connection: the server thread writes only during the handshake,
// before the connection is handed over.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/types.h"
#include "gui/rfb_pixels.h"

#define RFB_FIRST_PORT 5900
#define RFB_LAST_PORT 5949
#define RFB_MAX_EVENTS 512
// Bytes queued for a viewer beyond which no new update is built.
#define RFB_QUEUE_LIMIT (1u << 20)

// The pseudo-encoding with which a viewer says it follows changes of the screen size.
#define RFB_ENCODING_DESKTOP_SIZE (-223)

struct rfb_event_t {
  enum kind_t : u8 { POINTER = 0, KEY = 1 };
  kind_t kind;
  u8 value;  // key: 1 when pressed; pointer: buttons, bit 0 left, bit 1 right, bit 2 middle
  u16 x, y;
  u32 keysym;
};

struct rfb_log_line_t {
  int level;  // LOG_LEVEL_*
  std::string text;
};

class rfb_server_c {
 public:
  ~rfb_server_c() { stop(); }

  // Binds the first port from 5900 to 5949 that is free on `addr` (network order) and
  // starts the server threads: one accepts every viewer, the other serves the one
  // viewer there is; a viewer that comes while another is served is refused with a
  // reason it can show. The attempts are reported through the log queue; false
  // when no port could be bound.
  bool start(u32 addr);
  // Stops the server thread and closes every socket; waits for the thread.
  void stop();

  u16 port() const { return port_.load(); }
  bool connected() const { return connected_.load(); }
  bool desktop_resize() const { return desktop_resize_.load(); }

  // ServerInit announces this size; the simulation thread keeps it current.
  void set_screen_size(u16 width, u16 height) {
    width_.store(width);
    height_.store(height);
  }

  // ---- Simulation thread
  // Moves the queued events and log lines to the end of the given lists (the queues are
  // emptied).
  void take_events(std::vector<rfb_event_t>* events, std::vector<rfb_log_line_t>* lines);
  // True once after the viewer asked for the whole screen.
  bool take_full_request() { return full_request_.exchange(false); }
  // True (and the request used up) when the viewer waits for an update.
  bool take_update_request() { return update_request_.exchange(false); }
  // The converter for the viewer's format, refreshed when the viewer changed it.
  const rfb_pixel_converter_t& converter();
  // The simulation thread never waits for the viewer: a message goes out as far as the
  // connection takes it at once, the rest waits in this viewer's queue and leaves at
  // later polls. While the queue holds a frame's worth (`RFB_QUEUE_LIMIT`) the viewer
  // is not ready: the front end builds no update, its changes gather, and the next
  // update carries them all (a slow viewer loses frames, not the guest's time).
  // Moves queued bytes on; true when the viewer may be sent another message.
  bool ready_to_send();
  // Queues one whole message and sends what it can; false when no viewer is connected
  // (a viewer that failed or took nothing for `kSendTimeoutMs` is dropped).
  bool send(const u8* data, size_t length);

 private:
  void run();
  void accept_viewers();
  void refuse(int fd);
  void serve(int fd);
  bool handshake(int fd);
  bool read_message(int fd, u8 type);
  bool discard(int fd, u64 length);
  void queue_event(const rfb_event_t& e);
  void log(int level, const char* fmt, ...) KV_PRINTF(3, 4);

  int listener_ = -1;
  std::thread thread_;
  std::thread acceptor_;
  // The connection the acceptor hands to the serving thread (-1: none), and whether
  // that thread is busy with a viewer; under the hand-over lock.
  std::mutex handover_lock_;
  std::condition_variable handover_;
  int pending_ = -1;
  bool serving_ = false;
  std::atomic<bool> keep_running_{false};
  std::atomic<u16> port_{0};
  std::atomic<u16> width_{0}, height_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> desktop_resize_{false};
  std::atomic<bool> update_request_{false};
  std::atomic<bool> full_request_{false};

  // The queue lock: events, log lines and the viewer's pixel format.
  std::mutex queue_lock_;
  std::vector<rfb_event_t> events_;
  std::vector<rfb_log_line_t> lines_;
  rfb_pixel_format_t format_ = rfb_native_format();
  u32 format_generation_ = 0;

  // The connection lock: the viewer's socket, while the simulation thread sends and
  // while the server thread hands it over or closes it; and a socket still in its
  // handshake, which a stop wakes as well.
  std::mutex connection_lock_;
  int client_ = -1;
  int handshaking_ = -1;
  // What the viewer has not taken yet (from `queued_at_` on), and when it last took
  // something; both under the connection lock.
  std::vector<u8> queue_;
  size_t queued_at_ = 0;
  u64 last_progress_usec_ = 0;
  bool flush_locked();
  void drop_client_locked(const char* why);

  // Simulation thread only.
  rfb_pixel_converter_t converter_;
  u32 converter_generation_ = ~0u;
};
