/*
 * Runs one SDL window on a thread of its own. Other threads reach it in two ways: they mark a
 * changed rectangle of a shared pixel buffer under `frame_lock`, which the thread copies into a
 * texture and shows, or they queue a function under `call_lock` and wait until the thread has run
 * it. A registered SDL event wakes the thread for either. Input goes the other way: SDL events are
 * translated and given to the handler on the window's thread, along with a regular TICK. Opening
 * waits until the window is made or has failed; closing raises `quit` and joins the thread.
 */
#include "host/host_window.h"

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

// PC make codes (set 1, 0x100 for the E0 keys) of the host's keys, by SDL's scan codes
// (the USB usage of the key's position, whatever the layout prints on it).
struct key_row_t {
  SDL_Scancode host;
  u16 pc;
};
// Two host keys may share a PC code, as the two backslash positions do with 0x2B, but a host key
// needs a single row, since a later row would overwrite an earlier one.
const key_row_t key_rows[] = {
    {SDL_SCANCODE_ESCAPE, 0x01},
    {SDL_SCANCODE_1, 0x02},
    {SDL_SCANCODE_2, 0x03},
    {SDL_SCANCODE_3, 0x04},
    {SDL_SCANCODE_4, 0x05},
    {SDL_SCANCODE_5, 0x06},
    {SDL_SCANCODE_6, 0x07},
    {SDL_SCANCODE_7, 0x08},
    {SDL_SCANCODE_8, 0x09},
    {SDL_SCANCODE_9, 0x0A},
    {SDL_SCANCODE_0, 0x0B},
    {SDL_SCANCODE_MINUS, 0x0C},
    {SDL_SCANCODE_EQUALS, 0x0D},
    {SDL_SCANCODE_BACKSPACE, 0x0E},
    {SDL_SCANCODE_TAB, 0x0F},
    {SDL_SCANCODE_Q, 0x10},
    {SDL_SCANCODE_W, 0x11},
    {SDL_SCANCODE_E, 0x12},
    {SDL_SCANCODE_R, 0x13},
    {SDL_SCANCODE_T, 0x14},
    {SDL_SCANCODE_Y, 0x15},
    {SDL_SCANCODE_U, 0x16},
    {SDL_SCANCODE_I, 0x17},
    {SDL_SCANCODE_O, 0x18},
    {SDL_SCANCODE_P, 0x19},
    {SDL_SCANCODE_LEFTBRACKET, 0x1A},
    {SDL_SCANCODE_RIGHTBRACKET, 0x1B},
    {SDL_SCANCODE_RETURN, 0x1C},
    {SDL_SCANCODE_LCTRL, 0x1D},
    {SDL_SCANCODE_A, 0x1E},
    {SDL_SCANCODE_S, 0x1F},
    {SDL_SCANCODE_D, 0x20},
    {SDL_SCANCODE_F, 0x21},
    {SDL_SCANCODE_G, 0x22},
    {SDL_SCANCODE_H, 0x23},
    {SDL_SCANCODE_J, 0x24},
    {SDL_SCANCODE_K, 0x25},
    {SDL_SCANCODE_L, 0x26},
    {SDL_SCANCODE_SEMICOLON, 0x27},
    {SDL_SCANCODE_APOSTROPHE, 0x28},
    {SDL_SCANCODE_GRAVE, 0x29},
    {SDL_SCANCODE_LSHIFT, 0x2A},
    {SDL_SCANCODE_BACKSLASH, 0x2B},
    {SDL_SCANCODE_NONUSHASH, 0x2B},
    {SDL_SCANCODE_Z, 0x2C},
    {SDL_SCANCODE_X, 0x2D},
    {SDL_SCANCODE_C, 0x2E},
    {SDL_SCANCODE_V, 0x2F},
    {SDL_SCANCODE_B, 0x30},
    {SDL_SCANCODE_N, 0x31},
    {SDL_SCANCODE_M, 0x32},
    {SDL_SCANCODE_COMMA, 0x33},
    {SDL_SCANCODE_PERIOD, 0x34},
    {SDL_SCANCODE_SLASH, 0x35},
    {SDL_SCANCODE_RSHIFT, 0x36},
    {SDL_SCANCODE_KP_MULTIPLY, 0x37},
    {SDL_SCANCODE_LALT, 0x38},
    {SDL_SCANCODE_SPACE, 0x39},
    {SDL_SCANCODE_CAPSLOCK, 0x3A},
    {SDL_SCANCODE_F1, 0x3B},
    {SDL_SCANCODE_F2, 0x3C},
    {SDL_SCANCODE_F3, 0x3D},
    {SDL_SCANCODE_F4, 0x3E},
    {SDL_SCANCODE_F5, 0x3F},
    {SDL_SCANCODE_F6, 0x40},
    {SDL_SCANCODE_F7, 0x41},
    {SDL_SCANCODE_F8, 0x42},
    {SDL_SCANCODE_F9, 0x43},
    {SDL_SCANCODE_F10, 0x44},
    {SDL_SCANCODE_PAUSE, 0x45},
    {SDL_SCANCODE_SCROLLLOCK, 0x46},
    {SDL_SCANCODE_KP_7, 0x47},
    {SDL_SCANCODE_KP_8, 0x48},
    {SDL_SCANCODE_KP_9, 0x49},
    {SDL_SCANCODE_KP_MINUS, 0x4A},
    {SDL_SCANCODE_KP_4, 0x4B},
    {SDL_SCANCODE_KP_5, 0x4C},
    {SDL_SCANCODE_KP_6, 0x4D},
    {SDL_SCANCODE_KP_PLUS, 0x4E},
    {SDL_SCANCODE_KP_1, 0x4F},
    {SDL_SCANCODE_KP_2, 0x50},
    {SDL_SCANCODE_KP_3, 0x51},
    {SDL_SCANCODE_KP_0, 0x52},
    {SDL_SCANCODE_KP_PERIOD, 0x53},
    {SDL_SCANCODE_NONUSBACKSLASH, 0x56},
    {SDL_SCANCODE_F11, 0x57},
    {SDL_SCANCODE_F12, 0x58},
    {SDL_SCANCODE_INTERNATIONAL2, 0x70},
    {SDL_SCANCODE_INTERNATIONAL1, 0x73},
    {SDL_SCANCODE_INTERNATIONAL4, 0x79},
    {SDL_SCANCODE_INTERNATIONAL5, 0x7B},
    {SDL_SCANCODE_INTERNATIONAL3, 0x7D},
    {SDL_SCANCODE_LANG2, 0xF1},
    {SDL_SCANCODE_LANG1, 0xF2},
    {SDL_SCANCODE_KP_ENTER, 0x11C},
    {SDL_SCANCODE_RCTRL, 0x11D},
    {SDL_SCANCODE_CALCULATOR, 0x121},
    {SDL_SCANCODE_AC_HOME, 0x132},
    {SDL_SCANCODE_KP_DIVIDE, 0x135},
    {SDL_SCANCODE_PRINTSCREEN, 0x137},
    {SDL_SCANCODE_RALT, 0x138},
    {SDL_SCANCODE_NUMLOCKCLEAR, 0x145},
    {SDL_SCANCODE_HOME, 0x147},
    {SDL_SCANCODE_UP, 0x148},
    {SDL_SCANCODE_PAGEUP, 0x149},
    {SDL_SCANCODE_LEFT, 0x14B},
    {SDL_SCANCODE_RIGHT, 0x14D},
    {SDL_SCANCODE_END, 0x14F},
    {SDL_SCANCODE_DOWN, 0x150},
    {SDL_SCANCODE_PAGEDOWN, 0x151},
    {SDL_SCANCODE_INSERT, 0x152},
    {SDL_SCANCODE_DELETE, 0x153},
    {SDL_SCANCODE_LGUI, 0x15B},
    {SDL_SCANCODE_RGUI, 0x15C},
    {SDL_SCANCODE_APPLICATION, 0x15D},
    {SDL_SCANCODE_POWER, 0x15E},
    {SDL_SCANCODE_SLEEP, 0x15F},
    {SDL_SCANCODE_AC_SEARCH, 0x165},
    {SDL_SCANCODE_AC_BOOKMARKS, 0x166},
    {SDL_SCANCODE_AC_STOP, 0x168},
    {SDL_SCANCODE_AC_FORWARD, 0x169},
    {SDL_SCANCODE_AC_BACK, 0x16A},
    {SDL_SCANCODE_COMPUTER, 0x16B},
    {SDL_SCANCODE_MAIL, 0x16C},
};

// Spreads the rows into an array indexed by SDL scan code on first use, so that a lookup is a
// single read. The array is static and starts as zeros, so a key without a row gives 0, as does a
// code out of range. The up arrow gives 0x148.
u16 pc_scancode(SDL_Scancode host) {
  static u16 table[SDL_NUM_SCANCODES];
  static std::once_flag built;
  std::call_once(built, [] {
    for (const key_row_t& row : key_rows) table[row.host] = row.pc;
  });
  return unsigned(host) < SDL_NUM_SCANCODES ? table[host] : 0;
}

// The bits are 1, 2 and 4 for left, right and middle, whereas SDL numbers the middle button before
// the right one. Any other button gives 0, and handle() then drops its event.
unsigned button_bit(Uint8 sdl_button) {
  switch (sdl_button) {
    case SDL_BUTTON_LEFT: return 1;
    case SDL_BUTTON_RIGHT: return 2;
    case SDL_BUTTON_MIDDLE: return 4;
    default: return 0;
  }
}

// Repacks SDL's mask of held buttons into the bits of button_bit(): left and middle held together
// give 1 | 4 = 5.
unsigned button_bits(Uint32 state) {
  return (state & SDL_BUTTON_LMASK ? 1 : 0) | (state & SDL_BUTTON_RMASK ? 2 : 0) |
         (state & SDL_BUTTON_MMASK ? 4 : 0);
}

// The time between TICK events, and so also the longest the thread sleeps in its event wait: a
// `quit` raised without a wake-up, as the destructor does, is noticed within about this time.
constexpr Uint32 kTickMs = 50;

struct window_t {
  // The frame, under `frame_lock`.
  std::mutex frame_lock;
  // The pixels belong to the caller; only the pointer is kept, so the buffer has to live until
  // another frame is set or the window is closed.
  const u32* pixels = nullptr;
  unsigned frame_w = 0, frame_h = 0;
  bool dirty = false;
  // The changed rectangle, with `x1` and `y1` just past its last column and row; it means
  // something only while `dirty` is set.
  unsigned x0 = 0, y0 = 0, x1 = 0, y1 = 0;

  // Calls waiting to run on the window's thread, under `call_lock`.
  std::mutex call_lock;
  std::condition_variable call_done;
  std::deque<std::function<void()>> calls;
  u64 calls_queued = 0, calls_run = 0;

  std::thread thread;
  std::atomic<bool> started{false}, ended{false}, quit{false};
  // Set while a wake event is on its way, so that many presents between two turns of the loop push
  // one event and do not flood SDL's queue.
  std::atomic<bool> wake_pending{false};
  Uint32 wake_event = 0;
  std::atomic<host_window_handler> handler{nullptr};
  void* context = nullptr;

  // Owned by the window's thread.
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  unsigned texture_w = 0, texture_h = 0;
  bool fullscreen = false;
  unsigned desktop_w = 0, desktop_h = 0;
  // The last known pointer position, put into events that carry none of their own, such as keys.
  int last_x = 0, last_y = 0;

  ~window_t() {
    // A run that ends without closing the window (a fatal message) stops the thread
    // before its state goes.
    handler = nullptr;  // the caller's state may be gone already
    quit.store(true);
    if (thread.joinable()) thread.join();
  }
};
window_t win;

void wake() {
  // exchange() answers the old value, so only the caller that turns the flag from false to true
  // pushes an event; the others rely on the one under way.
  if (!win.started.load() || win.ended.load() || win.wake_pending.exchange(true)) return;
  SDL_Event e;
  SDL_zero(e);
  e.type = win.wake_event;
  SDL_PushEvent(&e);
}

// Runs `call` on the window's thread and waits for it; answers false when the thread is
// not there to run it.
bool run_on_window(std::function<void()> call) {
  if (!win.started.load() || win.ended.load()) return false;
  // An event handler already runs on the window's thread; queuing its call and waiting would block
  // that thread on itself.
  if (std::this_thread::get_id() == win.thread.get_id()) {
    call();
    return true;
  }
  u64 ticket;
  {
    std::lock_guard<std::mutex> hold(win.call_lock);
    win.calls.push_back(std::move(call));
    // The ticket is the call's place in the running count: after 4 queued calls this one gets 5,
    // and it is done once `calls_run` reaches 5.
    ticket = ++win.calls_queued;
  }
  // Clearing the flag first makes wake() push an event even if an earlier one is still marked as
  // pending.
  win.wake_pending.store(false);
  wake();
  std::unique_lock<std::mutex> hold(win.call_lock);
  // The end of the thread also ends the wait, and the ticket then tells whether this call was run.
  win.call_done.wait(hold, [&] { return win.calls_run >= ticket || win.ended.load(); });
  return win.calls_run >= ticket;
}

void run_calls() {
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> hold(win.call_lock);
      if (win.calls.empty()) return;
      call = std::move(win.calls.front());
      win.calls.pop_front();
    }
    // The lock is not held while the call runs, so other threads can go on queuing. The count
    // rises only after the call has returned, because callers pass references to their own locals
    // and read them once released.
    call();
    {
      std::lock_guard<std::mutex> hold(win.call_lock);
      win.calls_run++;
    }
    // Callers with different tickets share one condition, so all are woken and each checks its
    // own.
    win.call_done.notify_all();
  }
}

// Replaces the texture by one of the new size. After a failure the recorded size is 0 by 0, which
// no drawable frame matches, so the next upload() tries again.
bool make_texture(unsigned w, unsigned h) {
  if (win.texture) SDL_DestroyTexture(win.texture);
  win.texture =
      SDL_CreateTexture(win.renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, int(w), int(h));
  win.texture_w = win.texture ? w : 0;
  win.texture_h = win.texture ? h : 0;
  if (!win.texture) return false;
  // With a logical size SDL scales the picture to the window and keeps its proportions, so the
  // frame fills as much of a full screen as it can.
  SDL_RenderSetLogicalSize(win.renderer, int(w), int(h));
  if (!win.fullscreen) SDL_SetWindowSize(win.window, int(w), int(h));
  return true;
}

void render() {
  // Black is what shows in the bars beside a picture whose proportions differ from the window's.
  SDL_SetRenderDrawColor(win.renderer, 0, 0, 0, 255);
  SDL_RenderClear(win.renderer);
  if (win.texture) SDL_RenderCopy(win.renderer, win.texture, nullptr, nullptr);
  SDL_RenderPresent(win.renderer);
}

// Copies what changed of the frame into the texture and shows it.
void upload() {
  bool shown = false;
  {
    std::lock_guard<std::mutex> hold(win.frame_lock);
    if (!win.pixels || !win.frame_w || !win.frame_h) return;
    if (win.frame_w != win.texture_w || win.frame_h != win.texture_h) {
      if (!make_texture(win.frame_w, win.frame_h)) return;
      // A new texture holds nothing of the frame yet, so the whole frame counts as changed,
      // whatever was marked before.
      win.dirty = true;
      win.x0 = win.y0 = 0;
      win.x1 = win.frame_w;
      win.y1 = win.frame_h;
    }
    if (win.dirty) {
      // A marked rectangle may reach past the frame and is cut here: columns 600 to 700 of a frame
      // 640 wide become 600 to 640.
      const unsigned x1 = win.x1 < win.frame_w ? win.x1 : win.frame_w;
      const unsigned y1 = win.y1 < win.frame_h ? win.y1 : win.frame_h;
      if (win.x0 < x1 && win.y0 < y1) {
        SDL_Rect r = {int(win.x0), int(win.y0), int(x1 - win.x0), int(y1 - win.y0)};
        // The source starts at the first changed pixel, but the pitch stays that of a full row:
        // for x0 = 10 and y0 = 2 in a frame 640 wide, the copy starts at pixel 1290 and steps 2560
        // bytes a row.
        SDL_UpdateTexture(win.texture, &r, win.pixels + size_t(win.y0) * win.frame_w + win.x0,
                          int(win.frame_w * 4));
        shown = true;
      }
      win.dirty = false;
    }
  }
  // Showing the picture can take a while, so it happens after `frame_lock` is released and does
  // not hold up whoever draws the frame.
  if (shown) render();
}

void deliver(host_window_event_t& e) {
  // The pointer is read once, so the test and the call use the same value even if the destructor
  // clears the handler in between.
  const host_window_handler handler = win.handler.load();
  if (handler) handler(e, win.context);
}

host_window_event_t blank_event(host_window_event_t::kind_t kind) {
  host_window_event_t e;
  // Fields that a kind of event does not use reach the handler as zero.
  memset(&e, 0, sizeof(e));
  e.kind = kind;
  e.x = win.last_x;
  e.y = win.last_y;
  return e;
}

void handle(const SDL_Event& sdl) {
  switch (sdl.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      host_window_event_t e = blank_event(host_window_event_t::KEY);
      e.scancode = pc_scancode(sdl.key.keysym.scancode);
      // The host's own code goes along, so a handler can still tell keys apart whose `scancode` is
      // 0.
      e.host_key = u32(sdl.key.keysym.scancode);
      e.down = sdl.type == SDL_KEYDOWN;
      e.repeat = sdl.key.repeat != 0;
      e.alt = (sdl.key.keysym.mod & KMOD_ALT) != 0;
      e.buttons = button_bits(SDL_GetMouseState(nullptr, nullptr));
      deliver(e);
      break;
    }
    case SDL_MOUSEMOTION: {
      host_window_event_t e = blank_event(host_window_event_t::MOTION);
      e.x = win.last_x = sdl.motion.x;
      e.y = win.last_y = sdl.motion.y;
      e.dx = sdl.motion.xrel;
      e.dy = sdl.motion.yrel;
      e.buttons = button_bits(sdl.motion.state);
      deliver(e);
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      host_window_event_t e = blank_event(host_window_event_t::BUTTON);
      e.x = win.last_x = sdl.button.x;
      e.y = win.last_y = sdl.button.y;
      e.down = sdl.type == SDL_MOUSEBUTTONDOWN;
      e.button = button_bit(sdl.button.button);
      e.buttons = button_bits(SDL_GetMouseState(nullptr, nullptr));
      if (e.button) deliver(e);
      break;
    }
    case SDL_MOUSEWHEEL: {
      host_window_event_t e = blank_event(host_window_event_t::WHEEL);
      // Undoes the reversal that SDL reports for a flipped wheel. A purely sideways scroll has a
      // `y` of 0 and is not delivered.
      e.wheel = sdl.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -sdl.wheel.y : sdl.wheel.y;
      e.buttons = button_bits(SDL_GetMouseState(nullptr, nullptr));
      if (e.wheel) deliver(e);
      break;
    }
    case SDL_QUIT: {
      host_window_event_t e = blank_event(host_window_event_t::CLOSE);
      deliver(e);
      break;
    }
    case SDL_WINDOWEVENT:
      // Closing is only reported: the window stays and the loop runs on until `quit` is raised.
      if (sdl.window.event == SDL_WINDOWEVENT_CLOSE) {
        host_window_event_t e = blank_event(host_window_event_t::CLOSE);
        deliver(e);
      } else if (sdl.window.event == SDL_WINDOWEVENT_EXPOSED ||
                 sdl.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
        // The texture still holds the last picture, so redrawing needs neither the frame nor its
        // lock.
        render();
      }
      break;
    default: break;
  }
}

// Carries the outcome of opening from the new thread to host_window_open(), on whose stack it
// lives. The thread may not touch it after finish(), since the opener can have returned by then.
struct open_result_t {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false, ok = false;
  char why[256] = "";
};

void window_thread(std::string title, unsigned width, unsigned height, open_result_t* result) {
  auto finish = [&](bool ok, const char* why) {
    std::lock_guard<std::mutex> hold(result->lock);
    result->ok = ok;
    if (why) snprintf(result->why, sizeof(result->why), "%s", why);
    result->finished = true;
    // Notifying under the lock keeps the opener from returning, and the result from being
    // destroyed, before the notification is over.
    result->done.notify_all();
  };
  // The program's own signal handling stays in force, and a click that gives the
  // window the focus is a click too.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    char why[256];
    snprintf(why, sizeof(why), "cannot reach the window system: %s", SDL_GetError());
    win.ended.store(true);
    finish(false, why);
    return;
  }
  SDL_DisplayMode desktop;
  if (SDL_GetDesktopDisplayMode(0, &desktop) == 0) {
    win.desktop_w = unsigned(desktop.w);
    win.desktop_h = unsigned(desktop.h);
  }
  win.wake_event = SDL_RegisterEvents(1);
  win.window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, int(width),
                                int(height), SDL_WINDOW_SHOWN);
  if (win.window) win.renderer = SDL_CreateRenderer(win.window, -1, 0);
  // SDL_RegisterEvents() answers Uint32(-1) when it has no event number left. Whatever was not
  // made is still null here, so one cleanup serves every failure.
  if (!win.window || !win.renderer || win.wake_event == Uint32(-1) || !make_texture(width, height)) {
    char why[256];
    // The reason is copied before the cleanup, whose own SDL calls could replace the error text.
    snprintf(why, sizeof(why), "cannot make the window: %s", SDL_GetError());
    if (win.texture) SDL_DestroyTexture(win.texture);
    if (win.renderer) SDL_DestroyRenderer(win.renderer);
    if (win.window) SDL_DestroyWindow(win.window);
    win.texture = nullptr;
    win.renderer = nullptr;
    win.window = nullptr;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    win.ended.store(true);
    finish(false, why);
    return;
  }
  // Keys arrive as keys: no input method composes text from them.
  SDL_StopTextInput();
  render();
  // Raised before the opener is released, so that its first present or queued call already finds
  // the window.
  win.started.store(true);
  finish(true, nullptr);

  Uint32 next_tick = SDL_GetTicks() + kTickMs;
  while (!win.quit.load()) {
    SDL_Event e;
    const Uint32 now = SDL_GetTicks();
    // With `now` at 1000 and the tick due at 1030 the wait is at most 30 ms; once the tick is due
    // it is 0 and only events already queued are taken.
    const int wait = SDL_TICKS_PASSED(now, next_tick) ? 0 : int(next_tick - now);
    if (SDL_WaitEventTimeout(&e, wait)) {
      if (e.type == win.wake_event)
        win.wake_pending.store(false);
      else
        handle(e);
      // The queue is emptied before drawing, so a burst of events costs one upload at most.
      while (SDL_PollEvent(&e)) {
        if (e.type == win.wake_event)
          win.wake_pending.store(false);
        else
          handle(e);
      }
    }
    // The wake flag is cleared before the work is looked at: a call or a present that comes later
    // pushes a new event and is not missed.
    run_calls();
    upload();
    if (SDL_TICKS_PASSED(SDL_GetTicks(), next_tick)) {
      // Counted from now and not from the time that was due, so a long delay yields one tick
      // instead of a burst.
      next_tick = SDL_GetTicks() + kTickMs;
      host_window_event_t tick = blank_event(host_window_event_t::TICK);
      deliver(tick);
    }
  }
  SDL_SetRelativeMouseMode(SDL_FALSE);
  // SDL's renderer owns its textures and draws to the window, so they go in this order.
  if (win.texture) SDL_DestroyTexture(win.texture);
  SDL_DestroyRenderer(win.renderer);
  SDL_DestroyWindow(win.window);
  win.texture = nullptr;
  win.renderer = nullptr;
  win.window = nullptr;
  win.texture_w = win.texture_h = 0;
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  win.ended.store(true);
  // Callers waiting for a call that will not run now go on.
  {
    std::lock_guard<std::mutex> hold(win.call_lock);
    win.calls.clear();
  }
  win.call_done.notify_all();
}

}  // namespace

bool host_window_display_available(char* why, size_t why_size) {
  const char* x11 = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as not set.
  if ((x11 && x11[0]) || (wayland && wayland[0])) return true;
  if (why && why_size)
    snprintf(why, why_size, "no window system: neither DISPLAY nor WAYLAND_DISPLAY is set");
  return false;
}

bool host_window_open(const char* title, unsigned width, unsigned height, host_window_handler handler,
                      void* context, char* why, size_t why_size) {
  // The thread stays joinable until host_window_close() joins it, even when its loop has ended, so
  // opening again needs a close first.
  if (win.thread.joinable()) {
    if (why && why_size) snprintf(why, why_size, "the window is open already");
    return false;
  }
  if (!host_window_display_available(why, why_size)) return false;
  // The handler and its context are in place before the thread starts, so its first event already
  // finds both.
  win.handler = handler;
  win.context = context;
  win.started.store(false);
  win.ended.store(false);
  win.quit.store(false);
  win.wake_pending.store(false);
  open_result_t result;
  win.thread = std::thread(window_thread, std::string(title ? title : ""), width ? width : 640,
                           height ? height : 480, &result);
  std::unique_lock<std::mutex> hold(result.lock);
  result.done.wait(hold, [&] { return result.finished; });
  if (!result.ok) {
    hold.unlock();
    // Joining the failed thread leaves `win.thread` free for another attempt.
    win.thread.join();
    if (why && why_size) snprintf(why, why_size, "%s", result.why);
    return false;
  }
  return true;
}

void host_window_close() {
  if (!win.thread.joinable()) return;
  win.quit.store(true);
  // Makes sure an event is pushed, so the thread sees `quit` now and not at its next tick.
  win.wake_pending.store(false);
  wake();
  win.thread.join();
  win.started.store(false);
}

bool host_window_ended() { return win.ended.load(); }

void host_window_lock() { win.frame_lock.lock(); }
void host_window_unlock() { win.frame_lock.unlock(); }

// Takes no lock itself, so the caller has to hold host_window_lock() around it; locking here would
// block such a caller, as std::mutex is not recursive. It sends no wake-up either: the new frame
// shows at the loop's next turn.
void host_window_set_frame(const u32* pixels, unsigned width, unsigned height) {
  win.pixels = pixels;
  win.frame_w = width;
  win.frame_h = height;
  win.dirty = true;
  win.x0 = win.y0 = 0;
  win.x1 = width;
  win.y1 = height;
}

void host_window_present(unsigned x, unsigned y, unsigned w, unsigned h) {
  if (!w || !h) return;
  {
    std::lock_guard<std::mutex> hold(win.frame_lock);
    if (!win.dirty) {
      win.x0 = x;
      win.y0 = y;
      win.x1 = x + w;
      win.y1 = y + h;
      win.dirty = true;
    } else {
      // Only one rectangle is kept, so it grows to enclose both: columns 0 to 10 and 100 to 110
      // become 0 to 110.
      if (x < win.x0) win.x0 = x;
      if (y < win.y0) win.y0 = y;
      if (x + w > win.x1) win.x1 = x + w;
      if (y + h > win.y1) win.y1 = y + h;
    }
  }
  wake();
}

void host_window_set_fullscreen(bool on) {
  run_on_window([on] {
    if (!win.window || win.fullscreen == on) return;
    if (SDL_SetWindowFullscreen(win.window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) return;
    win.fullscreen = on;
    // A frame that changed size in full screen left the window's size alone, so it is applied on
    // the way out.
    if (!on && win.texture_w) SDL_SetWindowSize(win.window, int(win.texture_w), int(win.texture_h));
    render();
  });
}

bool host_window_fullscreen() {
  bool on = false;
  // The wait in run_on_window() keeps `on` alive for the call; without a window the answer stays
  // false.
  run_on_window([&on] { on = win.fullscreen; });
  return on;
}

void host_window_capture_mouse(bool on) {
  run_on_window([on] { SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE); });
}

void host_window_desktop_size(unsigned* width, unsigned* height) {
  // Before the window exists (the display adapter asks for its limits first) the window
  // system is asked once from here.
  static std::once_flag asked;
  // A height of 0 stands for a desktop size not yet known. If the one attempt learns nothing, the
  // caller gets 0 by 0 until a window finds out.
  if (!win.started.load() && !win.desktop_h) {
    std::call_once(asked, [] {
      if (!host_window_display_available(nullptr, 0)) return;
      SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
      if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return;
      SDL_DisplayMode desktop;
      if (SDL_GetDesktopDisplayMode(0, &desktop) == 0) {
        win.desktop_w = unsigned(desktop.w);
        win.desktop_h = unsigned(desktop.h);
      }
      SDL_QuitSubSystem(SDL_INIT_VIDEO);
    });
  }
  *width = win.desktop_w;
  *height = win.desktop_h;
}

bool host_window_set_clipboard(const char* text) {
  bool ok = false;
  run_on_window([&] { ok = SDL_SetClipboardText(text) == 0; });
  return ok;
}

bool host_window_get_clipboard(char** text, size_t* length) {
  bool ok = false;
  run_on_window([&] {
    if (!SDL_HasClipboardText()) return;
    char* got = SDL_GetClipboardText();
    if (!got) return;
    // An empty text counts as none: the answer is false and the outputs stay untouched. Otherwise
    // the caller owns a new[] array with a terminating zero that `length` does not count.
    const size_t n = strlen(got);
    if (n) {
      *text = new char[n + 1];
      memcpy(*text, got, n + 1);
      *length = n;
      ok = true;
    }
    SDL_free(got);
  });
  return ok;
}
