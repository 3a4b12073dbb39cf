// Log modules and the log sink.
//
// Every component owns a `logfunctions` object with a module name, a bracketed tag and
// one action per level. All modules write through the one sink `kv_logstream`, which
// turns each message into one line of the log file. A message whose level is ignored
// costs one comparison: the format is never evaluated.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/build_options.h"
#include "framework/logio_repeats.h"
#include "framework/types.h"

enum { LOG_LEVEL_DEBUG = 0, LOG_LEVEL_INFO = 1, LOG_LEVEL_ERROR = 2, LOG_LEVEL_PANIC = 3, N_LOGLEV = 4 };

enum { ACT_IGNORE = 0, ACT_REPORT = 1, ACT_ASK = 2, ACT_FATAL = 3, N_ACT = 4 };

// Answers of the user to a log question.
enum {
  LOG_ANSWER_CONTINUE = 0,
  LOG_ANSWER_ALWAYS = 1,
  LOG_ANSWER_DIE = 2,
  LOG_ANSWER_DUMP_CORE = 3,
  LOG_ANSWER_DEBUGGER = 4,
  LOG_ANSWER_NO_HANDLER = 6
};

#define MAGIC_LOGNUM 0x12345678u
#define MAX_LOGFNS 512
#define KV_LOG_PREFIX_MAX 51

class logstream;

// The action per level copied into every module when it is constructed.
extern int default_log_actions[N_LOGLEV];

const char* log_level_name_of(int level);
const char* log_action_name_of(int action);

// Whether a level may take an action: debug and info messages never stop the run, and a
// panic is never silent. The log directives and a restored state's log options hold to it.
inline bool log_action_allowed(int level, int action) {
  if (level < 0 || level >= N_LOGLEV || action < 0 || action >= N_ACT) return false;
  if (level <= LOG_LEVEL_INFO) return action != ACT_FATAL && action != ACT_ASK;
  return !(level == LOG_LEVEL_PANIC && action == ACT_IGNORE);
}

class logfunctions {
 public:
  logfunctions();
  explicit logfunctions(logstream* sink);
  ~logfunctions();
  logfunctions(const logfunctions&) = delete;
  logfunctions& operator=(const logfunctions&) = delete;

  void set_log_stream(logstream* sink);
  void set_log_name(const char* text);
  void set_log_name_and_tag(const char* name, const char* tag);
  const char* log_name() const { return name_; }
  const char* log_tag() const { return tag_; }

  int action(int level) const { return actions_[level]; }
  void set_action(int level, int act) { actions_[level] = act; }

  // The action test sits in the caller: an ignored level never formats anything.
  bool wants(int level) const { return level == LOG_LEVEL_PANIC || actions_[level] != ACT_IGNORE; }

  void log_debug(const char* fmt, ...) KV_PRINTF(2, 3);
  void log_info(const char* fmt, ...) KV_PRINTF(2, 3);
  void log_error(const char* fmt, ...) KV_PRINTF(2, 3);
  void log_panic(const char* fmt, ...) KV_PRINTF(2, 3);
  void log_at(int level, const char* fmt, va_list ap);

  void ask(int level, const char* tag, const char* fmt, va_list ap);
  void fatal(const char* tag, const char* fmt, va_list ap, int exit_code);
  // The error exit with a message that is already formatted.
  void fatal_text(const char* tag, const char* text, int exit_code, bool already_shown = false);

 private:
  // False when the bound on repeated lines holds this one back.
  bool admit_repeat(int level, const char* fmt, va_list ap);

  char* name_;
  char* tag_;
  int actions_[N_LOGLEV];
  logstream* logio;
};

class logstream {
 public:
  logstream();
  explicit logstream(FILE* stream);
  explicit logstream(int fd);
  explicit logstream(const char* path);

  // The log's file: "-" is standard error. A path already open stays as it is (its
  // lines are kept). False, with errno set and the log where it was, when the file
  // cannot be the log (it cannot be opened, or it is a FIFO, a socket or a folder).
  bool open_log_path(const char* path);
  // Lines written from now on are kept in memory until the log's place is known (the
  // next open_log_path or attach_log_stream, which writes them there first, or
  // end_hold); a PANIC line shows on standard error at once. When the run ends first,
  // only the kept ERROR lines are shown: a start refused on a terminal shows its line.
  void hold_until_opened();
  // Writes the kept lines to the log as it is now and keeps no more.
  void end_hold() { release_held(); }
  void attach_log_stream(FILE* stream);
  void attach_log_stream(int fd);
  void set_prefix_format(const char* text);
  const char* prefix_format() const { return prefix_; }
  void add_log_module(logfunctions* mod);
  void remove_log_module(logfunctions* mod);
  void set_action_for_all(int level, int action);
  void write_log_line(int level, const char* tag, const char* fmt, va_list ap);
  // One line whose message is already formatted.
  void write_log_text(int level, const char* tag, const char* text);
  void flush_log();
  void close_log_file();
  void end_logging();

  int module_count() const { return n_logfn; }
  logfunctions* module(int i) const { return (i >= 0 && i < n_logfn) ? modules_[i] : nullptr; }
  const char* log_file_name() const { return file_name_; }
  FILE* log_file() const { return logfd; }
  logfunctions* own_log() const { return own_log_; }

  // The tick count shown by "%t"; the PC system installs its clock here.
  static u64 (*tick_source)();
  // Guest time in microseconds for the bound on repeated lines; false while the
  // machine's clock does not run, when no line is held back.
  static bool (*guest_usec_source)(u64* usec);

  // The bound on repeated lines of this sink (see logio_repeats.h).
  log_repeat_limiter& repeats() { return *repeats_; }
  // Writes the counts of repeated lines still held back.
  void report_held_repeats();

  // Actions waiting for a module that does not exist yet: a restored state's log options
  // name the modules of devices that the machine's reset creates only after they are
  // read. The next module that takes `tag` (bracketed, as modules show it) gets them; an
  // action of -1 leaves its level alone. Entries for one tag go to its modules in turn.
  void defer_actions(const char* tag, const int actions[N_LOGLEV]);
  // Gives `mod` the first entry deferred for its tag, if there is one (a module asks as it
  // takes its tag).
  void take_deferred_actions(logfunctions* mod);
  // Forgets what no module took; answers those entries' tags in the order they came.
  std::vector<std::string> drop_deferred_actions();

 private:
  void init_common();
  void set_file_name(const char* name, bool owned);
  std::string line_prefix(int level, const char* tag) const;
  // One whole line to the log; a PANIC line also to standard error when the log is not
  // there, so that a terminal shows every PANIC whatever the log's place.
  void emit(int level, const std::string& line);
  void release_held();
  void drop_held();
  static void write_repeat_count(void* self, int level, const char* tag, u64 count, const char* text);

  struct deferred_actions_t {
    std::string tag;
    int actions[N_LOGLEV];
  };

  u32 magic;
  char prefix_[KV_LOG_PREFIX_MAX + 1];
  FILE* logfd;
  logfunctions* own_log_;
  int n_logfn;
  logfunctions* modules_[MAX_LOGFNS];
  char* file_name_;
  bool file_name_owned_;
  log_repeat_limiter* repeats_;
  std::vector<deferred_actions_t> deferred_;
  bool holding_ = false;
  std::vector<std::pair<int, std::string>> held_;
  // The log's reader went away (a pipe closed): its lines are dropped from then on.
  bool lost_ = false;
};

// The program's own dumps (every CPUID leaf, every CPU's registers) write many lines
// through one format at once; they are not a guest's repetition. While one of these
// scopes lives, no line is held back.
class log_dump_scope {
 public:
  log_dump_scope() { depth_++; }
  ~log_dump_scope() { depth_--; }
  log_dump_scope(const log_dump_scope&) = delete;
  log_dump_scope& operator=(const log_dump_scope&) = delete;
  static bool active() { return depth_ != 0; }

 private:
  static int depth_;
};

extern logstream* kv_logstream;
extern logfunctions* kv_general_log;
extern int ask_active;
// True while the command line and the configuration are read and the machine is built:
// a PANIC then refuses what was asked, and ends the run with status 1 after its line
// instead of asking whether to go on (there is nothing to go on with). Other questions
// are not asked then either.
extern bool kv_log_start_refusals;

// Creates the sink on first use (it must exist before any module is constructed).
logstream* kv_log_sink();

// Run-time assertions of the log sink and other low-level code: in both programs a
// failure prints the expression and ends the process at once.
KV_NORETURN void kv_runtime_assert_fail(const char* expr, const char* file, int line);
#define KV_RT_ASSERT(expr) ((expr) ? (void)0 : kv_runtime_assert_fail(#expr, __FILE__, __LINE__))

// Module assertions: a panic of the module in kelvodbg, nothing in kelvo. The module is
// whatever `kv_assert_module()` names at the point of use: a class may declare a member
// of that name returning its own log module; elsewhere the general module is used.
logfunctions* kv_assert_module();
#if KV_MODULE_ASSERTIONS
#define KV_ASSERT(expr)                                                                \
  ((expr) ? (void)0                                                                    \
          : kv_assert_module()->log_panic("failed assertion \"%s\" at %s:%d\n", #expr, \
                                          kv_source_basename(__FILE__), __LINE__))
#else
#define KV_ASSERT(expr) ((void)0)
#endif

// The file name of a source path without its folders.
constexpr const char* kv_source_basename(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

// Level-tested logging through a module pointer: `KV_LOG_INFO(mod, "x=%d", x)`.
#define KV_LOG_AT(mod, level, method, ...)                       \
  do {                                                           \
    logfunctions* kv_log_m_ = (mod);                             \
    if (kv_log_m_->wants(level)) kv_log_m_->method(__VA_ARGS__); \
  } while (0)
#define KV_LOG_DEBUG(mod, ...) KV_LOG_AT(mod, LOG_LEVEL_DEBUG, log_debug, __VA_ARGS__)
#define KV_LOG_INFO(mod, ...) KV_LOG_AT(mod, LOG_LEVEL_INFO, log_info, __VA_ARGS__)
#define KV_LOG_ERROR(mod, ...) KV_LOG_AT(mod, LOG_LEVEL_ERROR, log_error, __VA_ARGS__)
#define KV_LOG_PANIC(mod, ...) (mod)->log_panic(__VA_ARGS__)
