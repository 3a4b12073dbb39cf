// Log modules and the log sink.
#include "framework/logio.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "framework/machine_links.h"
#include "host/host_output.h"
#include "framework/siminterface.h"

#if KV_DEBUGGER
#include "framework/debug_hooks.h"
#endif

// Turns printf-style messages of log modules into prefixed lines on one stream and carries out the
// action each module has set for the level. A message goes from log_at through the repeat limiter
// to write_log_line and emit, and after that may open a prompt or end the run. While the sink is
// holding, emit gathers lines in memory until a stream is attached or the log is closed. Modules
// register themselves with their sink, which must therefore outlive them, and the table below
// gives each new module its starting actions.
int default_log_actions[N_LOGLEV] = {ACT_IGNORE, ACT_REPORT, ACT_REPORT, ACT_ASK};

logstream* kv_logstream = nullptr;
logfunctions* kv_general_log = nullptr;
// Nonzero while ask() runs; log_at tests it so that a message logged during a prompt does not open
// a second prompt.
int ask_active = 0;
bool kv_log_start_refusals = false;

// While this is null, %t in the prefix prints zeros.
u64 (*logstream::tick_source)() = nullptr;
// While this is null, or when it returns false, admit_repeat has no clock to work with and lets
// the line through.
bool (*logstream::guest_usec_source)(u64* usec) = nullptr;
int log_dump_scope::depth_ = 0;

static const char kv_level_letters[] = "diep";
static const char* const kv_level_names[N_LOGLEV] = {"DEBUG", "INFO", "ERROR", "PANIC"};
static const char* const kv_action_names[N_ACT] = {"ignore", "report", "ask", "fatal"};
// Marks a held line's level once the line is on standard error.
constexpr int kHeldShown = 0x100;
static const char kv_rule72[] = "========================================================================";
static_assert(sizeof(kv_rule72) == 73, "the rule around fatal messages is 72 characters");

// Writes straight to standard error instead of through the log, so it needs no sink to exist.
void kv_runtime_assert_fail(const char* expr, const char* file, int line) {
  fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, kv_source_basename(file), line);
  fflush(stderr);
  abort();
}

// An unknown level gives "?", whereas log_action_name_of asserts on an unknown action, so its
// caller must check the range first.
const char* log_level_name_of(int level) {
  if (level < 0 || level >= N_LOGLEV) return "?";
  return kv_level_names[level];
}

const char* log_action_name_of(int action) {
  KV_RT_ASSERT(action >= ACT_IGNORE && action < N_ACT);
  return kv_action_names[action];
}

// Built on first use, so that a module constructed during static initialization already finds a
// sink.
logstream* kv_log_sink() {
  if (!kv_logstream) kv_logstream = new logstream();
  return kv_logstream;
}

logfunctions* kv_assert_module() {
  if (kv_general_log) return kv_general_log;
  return kv_log_sink()->own_log();
}

static char* kv_strdup(const char* s) {
  size_t n = strlen(s) + 1;
  char* copy = static_cast<char*>(malloc(n));
  KV_RT_ASSERT(copy != NULL);
  memcpy(copy, s, n);
  return copy;
}

// "[" + up to 5 characters of the text, blank-padded + "]".
static char* kv_make_tag(const char* text) {
  // Eight bytes hold the brackets, five characters and the terminator: "IO" becomes "[IO   ]", and
  // a null text gives five blanks.
  char* tag = static_cast<char*>(malloc(8));
  KV_RT_ASSERT(tag != NULL);
  tag[0] = '[';
  size_t i = 0;
  for (; i < 5 && text && text[i]; i++) tag[1 + i] = text[i];
  for (; i < 5; i++) tag[1 + i] = ' ';
  tag[6] = ']';
  tag[7] = 0;
  return tag;
}

// ---------------------------------------------------------------------------------
// The sink

void logstream::init_common() {
  // Set first, because the sink's methods assert on it.
  magic = MAGIC_LOGNUM;
  strcpy(prefix_, "%t%e%d");
  // Must be zero before own_log_ is built: that module registers itself and takes slot 0.
  n_logfn = 0;
  logfd = stderr;
  file_name_ = const_cast<char*>("/dev/stderr");
  file_name_owned_ = false;
  repeats_ = new log_repeat_limiter(write_repeat_count, this);
  // The sink is passed explicitly. The default constructor would call kv_log_sink(), which may be
  // what is constructing this object, and with kv_logstream still null it would start another one
  // without end.
  own_log_ = new logfunctions(this);
  own_log_->set_log_name_and_tag("logio", "IO");
  KV_LOG_DEBUG(own_log_, "Init(log file: '%s').", file_name_);
}

logstream::logstream() { init_common(); }
logstream::logstream(FILE* stream) {
  init_common();
  attach_log_stream(stream);
}
logstream::logstream(int fd) {
  init_common();
  attach_log_stream(fd);
}
logstream::logstream(const char* path) {
  init_common();
  open_log_path(path);
}

// `owned` asks for a private copy, freed at the next change; otherwise the pointer itself is kept
// and must stay valid, as the literals passed here do. open_log_path also reads the flag as the
// sign that the current log was opened by path.
void logstream::set_file_name(const char* name, bool owned) {
  if (file_name_owned_) free(file_name_);
  file_name_ = owned ? kv_strdup(name) : const_cast<char*>(name);
  file_name_owned_ = owned;
}

bool logstream::open_log_path(const char* path) {
  KV_RT_ASSERT(magic == MAGIC_LOGNUM);
  if (!strcmp(path, "-")) {
    attach_log_stream(stderr);
    return true;
  }
  // Naming the current file again does not reopen it. While lines are held this shortcut is not
  // taken, since attach_log_stream has to run to release them.
  if (!holding_ && logfd != stderr && file_name_owned_ && !strcmp(file_name_, path)) return true;
  // The previous file stays open: a module may still hold lines for it in flight.
  FILE* f = host_open_log_file(path);
  if (!f) return false;  // errno tells why; the log stays where it was
  attach_log_stream(f);
  // Comes after the attach, which has just set the name to "(unknown)". For the two standard
  // streams the attach has already chosen the right name.
  if (f != stderr && f != stdout) set_file_name(path, true);
  KV_LOG_DEBUG(own_log_, "Opened log file '%s'.", path);
  return true;
}

void logstream::hold_until_opened() {
  holding_ = true;
  held_.clear();
}

// Writes the held lines to logfd in their order of arrival, so logfd must already be the new
// stream. Without a hold it does nothing.
void logstream::release_held() {
  if (!holding_) return;
  holding_ = false;
  for (const auto& line : held_) {
    // A line already shown on standard error is left out only when the log is standard error
    // itself; a file still gets the complete sequence.
    if ((line.first & kHeldShown) && logfd == stderr) continue;
    fputs(line.second.c_str(), logfd);
  }
  held_.clear();
  fflush(logfd);
}

void logstream::attach_log_stream(FILE* stream) {
  KV_RT_ASSERT(magic == MAGIC_LOGNUM);
  logfd = stream;
  // A new stream has its own reader, so a log switched off by a broken pipe comes back on here.
  lost_ = false;
  release_held();
  if (stream == stderr)
    set_file_name("/dev/stderr", false);
  else if (stream == stdout)
    set_file_name("/dev/stdout", false);
  else
    set_file_name("(unknown)", false);
}

// When the descriptor cannot be opened, the current stream stays attached, and the PANIC follows
// the action set for the sink's own module.
void logstream::attach_log_stream(int fd) {
  KV_RT_ASSERT(magic == MAGIC_LOGNUM);
  FILE* f = fdopen(fd, "w");
  if (!f) {
    own_log_->log_panic("Couldn't open fd %d as a stream for writing", fd);
    return;
  }
  attach_log_stream(f);
}

void logstream::set_prefix_format(const char* text) {
  strncpy(prefix_, text, KV_LOG_PREFIX_MAX);
  // strncpy writes no terminator when the text fills the limit, so longer formats are cut and
  // ended here.
  prefix_[KV_LOG_PREFIX_MAX] = 0;
}

void logstream::add_log_module(logfunctions* mod) {
  KV_RT_ASSERT(n_logfn < MAX_LOGFNS);
  modules_[n_logfn++] = mod;
}

void logstream::remove_log_module(logfunctions* mod) {
  KV_RT_ASSERT(n_logfn > 0);
  for (int i = 0; i < n_logfn; i++) {
    if (modules_[i] == mod) {
      // Closes the gap and keeps the order: removing index 2 of 5 moves 5 - 2 - 1 = 2 entries
      // down.
      memmove(&modules_[i], &modules_[i + 1], sizeof(modules_[0]) * size_t(n_logfn - i - 1));
      n_logfn--;
      return;
    }
  }
}

// Reaches the modules registered at this moment; one created later starts from
// default_log_actions.
void logstream::set_action_for_all(int level, int action) {
  KV_RT_ASSERT(level >= 0 && level < N_LOGLEV);
  for (int i = 0; i < n_logfn; i++) modules_[i]->set_action(level, action);
}

// Expands the prefix format and adds a blank. With "%t%e%d", tick 1234, level ERROR and tag "[IO
// ]" the result is "00000001234e[IO   ] ".
std::string logstream::line_prefix(int level, const char* tag) const {
  std::string out;
  char number[32];
  for (const char* p = prefix_; *p; p++) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    char c = p[1];
    if (!c) break;  // a trailing '%' is dropped
    p++;
    switch (c) {
      case 't':
        snprintf(number, sizeof(number), "%011" FMT_U64, tick_source ? tick_source() : u64(0));
        out += number;
        break;
      case 'e': out += (level >= 0 && level < N_LOGLEV) ? kv_level_letters[level] : ' '; break;
      case 'd':
        if (tag) out += tag;
        break;
      // Accepted but prints nothing, unlike an unknown letter, which is copied together with its
      // percent sign.
      case 'i': break;
      case '%': out += '%'; break;
      default:
        out += '%';
        out += c;
        break;
    }
  }
  out += ' ';
  if (level == LOG_LEVEL_PANIC) out += ">>PANIC<< ";
  return out;
}

// Sends a finished line to the hold buffer or to the log, and a PANIC to standard error as well,
// once, even if the log is that stream.
void logstream::emit(int level, const std::string& line) {
  const bool panic = level == LOG_LEVEL_PANIC;
  if (holding_) {
    // Bounded: a start that logs without end keeps only its first lines.
    if (panic) {
      // The errors that led to it come first (an image's reason before the drive's
      // refusal).
      for (auto& earlier : held_) {
        // Needs an exact match: an error shown before an earlier PANIC carries kHeldShown as well,
        // so it is not printed twice. The test in drop_held relies on the same thing.
        if (earlier.first != LOG_LEVEL_ERROR) continue;
        fputs(earlier.second.c_str(), stderr);
        earlier.first |= kHeldShown;
      }
      fputs(line.c_str(), stderr);
      fflush(stderr);
    }
    // Past the limit new lines are dropped, though a PANIC has already reached standard error by
    // this point.
    if (held_.size() < 20000) held_.emplace_back(panic ? level | kHeldShown : level, line);
    return;
  }
  if (!lost_) {
    fputs(line.c_str(), logfd);
    // Only a broken pipe turns the log off; after another write error the next line is tried as
    // usual.
    if (fflush(logfd) != 0 && errno == EPIPE) {
      // Nobody reads the log any more (the other end of its pipe closed): the run goes
      // on without it, and says so where a person may still see it.
      lost_ = true;
      clearerr(logfd);
      if (logfd != stderr) {
        fprintf(stderr, "%s: the log's reader went away (%s); the log is off from here\n", file_name_,
                strerror(EPIPE));
        fflush(stderr);
      }
    }
  }
  // Does not depend on lost_, so a PANIC still reaches the terminal after a separate log has lost
  // its reader.
  if (panic && logfd != stderr) {
    fputs(line.c_str(), stderr);
    fflush(stderr);
  }
}

void logstream::write_log_line(int level, const char* tag, const char* fmt, va_list ap) {
  KV_RT_ASSERT(magic == MAGIC_LOGNUM);
  KV_RT_ASSERT(logfd != NULL);
  char text[4096];
  // A message over 4095 characters is cut; the prefix and newline are added afterwards, so even a
  // cut line ends properly.
  vsnprintf(text, sizeof(text), fmt, ap);
  emit(level, line_prefix(level, tag) + text + "\n");
}

void logstream::write_log_text(int level, const char* tag, const char* text) {
  KV_RT_ASSERT(magic == MAGIC_LOGNUM);
  KV_RT_ASSERT(logfd != NULL);
  emit(level, line_prefix(level, tag) + text + "\n");
}

// Callback given to the repeat limiter. It writes through write_log_text, past log_at, so the
// count is neither limited again nor subject to a module's action.
void logstream::write_repeat_count(void* self, int level, const char* tag, u64 count, const char* text) {
  logstream* sink = static_cast<logstream*>(self);
  if (sink->magic != MAGIC_LOGNUM || !sink->logfd) return;
  // The 64 extra bytes cover the fixed words and the longest count: 9 + 20 + 13 = 42 characters
  // and the terminator.
  char line[log_repeat_limiter::kTextMax + 64];
  snprintf(line, sizeof(line), "repeated %" FMT_U64 " more times: %s", count, text);
  sink->write_log_text(level, tag, line);
}

void logstream::report_held_repeats() { repeats_->drain(); }

// Keeps actions for a tag until a module takes that tag. A negative entry leaves that level's
// action as it is.
void logstream::defer_actions(const char* tag, const int actions[N_LOGLEV]) {
  deferred_actions_t entry;
  entry.tag = tag;
  memcpy(entry.actions, actions, sizeof(entry.actions));
  deferred_.push_back(entry);
}

// Runs whenever a module is named. The first entry with an equal tag is applied and removed, so a
// second module with the same tag does not get it.
void logstream::take_deferred_actions(logfunctions* mod) {
  for (size_t i = 0; i < deferred_.size(); i++) {
    if (deferred_[i].tag != mod->log_tag()) continue;
    for (int level = 0; level < N_LOGLEV; level++)
      if (deferred_[i].actions[level] >= 0) mod->set_action(level, deferred_[i].actions[level]);
    deferred_.erase(deferred_.begin() + long(i));
    return;
  }
}

// Returns the tags that no module has claimed and forgets their actions.
std::vector<std::string> logstream::drop_deferred_actions() {
  std::vector<std::string> tags;
  for (const deferred_actions_t& entry : deferred_) tags.push_back(entry.tag);
  deferred_.clear();
  return tags;
}

void logstream::flush_log() {
  if (magic == MAGIC_LOGNUM && logfd) fflush(logfd);
  if (lost_ && logfd) clearerr(logfd);
}

// The order matters: dropping the hold first lets the repeat counts reach the stream instead of
// the buffer, and they must be written before it is closed. Standard output is flushed but left
// open.
void logstream::close_log_file() {
  drop_held();
  if (magic == MAGIC_LOGNUM && logfd) report_held_repeats();
  flush_log();
  if (logfd && logfd != stderr) {
    if (logfd != stdout) fclose(logfd);
    logfd = stderr;
    set_file_name("/dev/stderr", false);
  }
}

void logstream::drop_held() {
  if (!holding_) return;
  holding_ = false;
  // The run ends before its log had a place: its errors still reach the terminal (its
  // PANIC lines did when they came), the rest of its start is not worth a screen.
  for (const auto& line : held_)
    if (line.first == LOG_LEVEL_ERROR) fputs(line.second.c_str(), stderr);
  held_.clear();
  fflush(stderr);
}

void logstream::end_logging() {
  drop_held();
  if (magic == MAGIC_LOGNUM && logfd) report_held_repeats();
  flush_log();
  // From here write_log_line and write_log_text assert, while write_repeat_count and flush_log's
  // flush quietly do nothing.
  magic = 0;
}

// ---------------------------------------------------------------------------------
// Log modules

logfunctions::logfunctions() : logfunctions(kv_log_sink()) {}

logfunctions::logfunctions(logstream* sink) {
  // Heap placeholders from the start, so that renaming and destruction can free both strings
  // without a test.
  name_ = kv_strdup("?");
  tag_ = kv_make_tag("");
  memcpy(actions_, default_log_actions, sizeof(actions_));
  logio = sink;
  sink->add_log_module(this);
}

logfunctions::~logfunctions() {
  // The sink holds a plain pointer to this module, so it has to forget it before the module goes.
  if (logio) logio->remove_log_module(this);
  free(name_);
  free(tag_);
}

void logfunctions::set_log_stream(logstream* sink) {
  logio = sink;
  sink->add_log_module(this);
}

void logfunctions::set_log_name(const char* text) { set_log_name_and_tag(text, text); }

void logfunctions::set_log_name_and_tag(const char* name, const char* tag) {
  // Both copies are made before the old strings are freed, so the arguments may point into the
  // current name or tag.
  char* new_name = kv_strdup(name);
  char* new_tag = kv_make_tag(tag);
  free(name_);
  free(tag_);
  name_ = new_name;
  tag_ = new_tag;
  // Deferred actions are matched by tag, so this has to follow the change of tag_.
  if (logio) logio->take_deferred_actions(this);
}

// A debug line is asked for by whoever traces: it is never held back.
bool logfunctions::admit_repeat(int level, const char* fmt, va_list ap) {
  // Filled by the last test of the condition below, and used only when that test succeeds.
  u64 now;
  if (level == LOG_LEVEL_DEBUG || log_dump_scope::active() || !logstream::guest_usec_source ||
      !logstream::guest_usec_source(&now))
    return true;
  char text[512];
  va_list copy;
  // When the format takes a string, the resulting text is part of what identifies a repetition, so
  // it is formatted before the limiter is asked. Otherwise the module and format are enough, and a
  // held line costs no formatting.
  const bool formatted = log_repeat_limiter::format_has_string(fmt);
  if (formatted) {
    va_copy(copy, ap);
    vsnprintf(text, sizeof(text), fmt, copy);
    va_end(copy);
  }
  const u64 shape = formatted ? log_repeat_limiter::text_shape(text) : 0;
  if (!logio->repeats().admit(this, fmt, shape, level, tag_, now)) return false;
  if (!formatted) {
    va_copy(copy, ap);
    vsnprintf(text, log_repeat_limiter::kTextMax + 1, fmt, copy);
    va_end(copy);
  }
  logio->repeats().remember_text(this, fmt, shape, text);
  return true;
}

void logfunctions::log_at(int level, const char* fmt, va_list ap) {
  KV_RT_ASSERT(logio != NULL);
  // A PANIC is written even when its action is "ignore"; that action then only spares the run the
  // prompt and the exit.
  if (level != LOG_LEVEL_PANIC && actions_[level] == ACT_IGNORE) return;
  // A line held back is only counted: it neither asks nor ends the run (its first
  // repetitions did whatever their action says).
  if (!admit_repeat(level, fmt, ap)) return;
  va_list copy;
  // Formatting uses up an argument list, and one message may be formatted several times, so each
  // use gets its own copy of `ap`.
  va_copy(copy, ap);
  logio->write_log_line(level, tag_, fmt, copy);
  va_end(copy);
  if (actions_[level] == ACT_ASK) {
    if (ask_active) {
      fputs("logfunctions::ask() should not reenter!!\n", stderr);
    } else {
      va_copy(copy, ap);
      ask(level, tag_, fmt, copy);
      va_end(copy);
    }
  }
  // Read again after the prompt, since ask() may have changed this action to "report".
  if (actions_[level] == ACT_FATAL) {
    va_copy(copy, ap);
    fatal(tag_, fmt, copy, 1);
    va_end(copy);
  }
}

#define KV_LOG_LEVEL_BODY(level) \
  va_list ap;                    \
  va_start(ap, fmt);             \
  log_at(level, fmt, ap);        \
  va_end(ap)

void logfunctions::log_debug(const char* fmt, ...) { KV_LOG_LEVEL_BODY(LOG_LEVEL_DEBUG); }
void logfunctions::log_info(const char* fmt, ...) { KV_LOG_LEVEL_BODY(LOG_LEVEL_INFO); }
void logfunctions::log_error(const char* fmt, ...) { KV_LOG_LEVEL_BODY(LOG_LEVEL_ERROR); }
void logfunctions::log_panic(const char* fmt, ...) { KV_LOG_LEVEL_BODY(LOG_LEVEL_PANIC); }

// Puts the message to the user through the simulator interface and acts on the answer. The line is
// already in the log by then, so it survives whatever the user chooses.
void logfunctions::ask(int level, const char* tag, const char* fmt, va_list ap) {
  ask_active = 1;
  char msg[1024];
  vsnprintf(msg, sizeof(msg), fmt, ap);
  // Before the simulator interface exists nobody can answer: end as for "fatal".
  int answer = LOG_ANSWER_NO_HANDLER;
  if (kv_log_start_refusals) {
    // A start-up line is its own answer: a PANIC ends the run, anything else goes on.
    if (level != LOG_LEVEL_PANIC) answer = LOG_ANSWER_CONTINUE;
  } else if (kv_siminterface) {
    kv_siminterface->redraw_guest_screen();
    kv_siminterface->change_display_mode(KV_DISPLAY_CONFIG_MODE);
    answer = kv_siminterface->log_msg(tag, level, msg);
  }
  switch (answer) {
    case LOG_ANSWER_CONTINUE: break;
    // Changes this level of this module alone; other modules go on asking.
    case LOG_ANSWER_ALWAYS: actions_[level] = ACT_REPORT; break;
    case LOG_ANSWER_DIE:
    case LOG_ANSWER_NO_HANDLER:
      user_quit_requested = (answer == LOG_ANSWER_DIE) ? 1 : 0;
      // Cleared before the exit path, which is not expected to come back to the reset at the end.
      ask_active = 0;
      // Nobody could be asked: the line just written is the whole story, and when it
      // went to standard error a second copy under a banner says nothing new.
      // A PANIC line always reaches standard error (see logstream::emit).
      fatal_text(tag, msg, 1, answer == LOG_ANSWER_NO_HANDLER && level == LOG_LEVEL_PANIC);
      fputs("fatal() should never return, but it just did\n", stderr);
      kv_general_log->log_panic("in ask(), fatal() should never return!");
      break;
    case LOG_ANSWER_DUMP_CORE: fputs("User chose to dump core...\n", stderr); abort();
#if KV_DEBUGGER
    // Only raises the request flag and returns; the CPU stops at its next check of it.
    case LOG_ANSWER_DEBUGGER: kv_dbg_request_stop(); break;
#endif
    default: fprintf(stderr, "WARNING: log_msg returned unexpected value %d\n", answer); break;
  }
  if (kv_siminterface) kv_siminterface->change_display_mode(KV_DISPLAY_SIM_MODE);
  ask_active = 0;
}

void logfunctions::fatal(const char* tag, const char* fmt, va_list ap, int exit_code) {
  char msg[1024];
  vsnprintf(msg, sizeof(msg), fmt, ap);
  fatal_text(tag, msg, exit_code);
}

void logfunctions::fatal_text(const char* tag, const char* text, int exit_code, bool already_shown) {
  // Formed before the shutdown: it deletes the devices, and with them the module whose
  // tag and message these may be.
  char line[1100];
  snprintf(line, sizeof(line), "%s %s", tag ? tag : "", text);
  // In a debugger build this step is left to kv_dbg_shutdown, which shuts the simulation down
  // itself when no debugger has filled its link.
  if (!kv_build::debugger && kv_machine_links.shutdown_simulation) kv_machine_links.shutdown_simulation();
  if (!already_shown) {
    fprintf(stderr, "%s\n", kv_rule72);
    fputs("Kelvo is exiting with the following message:\n", stderr);
    fputs(line, stderr);
    fprintf(stderr, "\n%s\n", kv_rule72);
  }
#if KV_DEBUGGER
  kv_dbg_shutdown(exit_code);
#else
  if (kv_siminterface) kv_siminterface->quit_sim(exit_code);
  // Ends the process if there is no interface or quit_sim returns.
  exit(exit_code);
#endif
  fputs("fatal() should never return, but it just did\n", stderr);
}
