// The configuration-file reader: default file search, file and command-line reading,
// line cutting with quoting, comments and environment variables, and "#include".
#include "framework/config_reader.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/config_checks.h"
#include "framework/config_directives.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/siminterface.h"
#include "host/host_file.h"
#include "host/host_paths.h"

namespace {

const char* const default_config_names[] = {".kelvorc", "kelvorc", "kelvorc.txt", "kelvorc.kvrc"};

// A file read from the command line may include one file, which may include one more.
constexpr int max_include_depth = 2;
int include_depth = 0;

// The system's error number of the last file that could not be opened or read (0 when
// its lines were the reason): the failure message gives its text.
int file_error = 0;

// "reading from %s failed", with the system's reason when there is one.
void report_read_failure(const char* name) {
  if (file_error)
    kv_general_log->log_panic("reading from %s failed: %s", name, strerror(file_error));
  else
    kv_general_log->log_panic("reading from %s failed", name);
}

// Sets every module's action of each level to that level's current default, then the
// per-module actions of "general.logfn". Levels in `only_changed` that are false are
// left alone (the command line refreshes only the levels its arguments changed).
void refresh_log_actions(const bool* only_changed) {
  for (int level = 0; level < N_LOGLEV; level++) {
    if (only_changed && !only_changed[level]) continue;
    kv_siminterface->change_log_action(-1, level, kv_siminterface->query_default_action(level));
  }
  set_module_log_actions(false);
}

bool is_name_char(char c) { return isalpha(static_cast<unsigned char>(c)) || c == '_'; }

// Cuts one line into its texts. Quoting, comments and '$' references are resolved as the
// characters are met; commas outside quotes and the keyword's delimiter end a piece.
class line_cutter_c {
 public:
  explicit line_cutter_c(const char* context) : context_(context) {}

  // Answers false when a text grew beyond its bound (nothing is dispatched then).
  bool cut(const char* line, const char* keyword_end);
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  void end_piece(bool at_line_end);
  void store(const std::string& text);
  void append(const char* text, size_t n);
  // Appends one character of the line, with the blanks held back before it.
  void take(char c);
  // Handles the reference whose '$' is at `p`; answers the position after its name.
  const char* expand_reference(const char* p);

  const char* context_;
  std::vector<std::string> texts_;
  std::string current_;
  bool quoting_ = false;
  bool piece_seen_ = false;  // the raw piece holds at least one character
  bool ended_ = false;       // an empty piece or a comment ended the list
  bool too_long_ = false;
  // Blanks outside quotes waiting for the next character: they stay when a text goes
  // on after them ("my disk.img"), and are dropped at either end of a text and around
  // its first '=' ('type = disk' is 'type=disk').
  size_t held_blanks_ = 0;
  bool after_equals_ = false;  // the last character taken was the text's first '='
  bool equals_seen_ = false;
};

void line_cutter_c::take(char c) {
  const bool first_equals = c == '=' && !equals_seen_ && !quoting_;
  if (held_blanks_ && !current_.empty() && !first_equals && !after_equals_) {
    std::string blanks(held_blanks_, ' ');
    append(blanks.data(), blanks.size());
  }
  held_blanks_ = 0;
  append(&c, 1);
  if (first_equals) equals_seen_ = true;
  after_equals_ = first_equals;
}

void line_cutter_c::append(const char* text, size_t n) {
  if (current_.size() + n > KV_CONFIG_TEXT_MAX) {
    too_long_ = true;
    n = KV_CONFIG_TEXT_MAX - current_.size();
  }
  current_.append(text, n);
}

void line_cutter_c::store(const std::string& text) {
  if (texts_.size() >= KV_CONFIG_MAX_PARAMS) {
    kv_general_log->log_panic("too many parameters, max is %d\n", KV_CONFIG_MAX_PARAMS);
    return;
  }
  texts_.push_back(text);
}

// The end of a piece: an empty text ends the list, a text still in quotes at the end of
// the line is dropped, anything else is the next parameter.
void line_cutter_c::end_piece(bool at_line_end) {
  held_blanks_ = 0;
  if (!piece_seen_) return;  // nothing between two delimiters: skipped
  if (current_.empty() || (at_line_end && quoting_)) {
    ended_ = true;
  } else {
    store(current_);
  }
  current_.clear();
  piece_seen_ = false;
  after_equals_ = equals_seen_ = false;
}

const char* line_cutter_c::expand_reference(const char* p) {
  const char* name = p + 1;
  const char* end = name;
  while (is_name_char(*end)) end++;
  size_t length = size_t(end - name);
  if (length > KV_CONFIG_TEXT_MAX) {
    too_long_ = true;
    return end;
  }
  std::string var(name, length);
  const char* value = var.empty() ? nullptr : getenv(var.c_str());
  if (!value && var == "KVSHARE") value = host_install_folder();
  if (value) {
    for (const char* v = value; *v; v++) take(*v);
  } else {
    // Named with the line it stands in: in a long file the name alone does not say where.
    kv_general_log->log_panic("%s: could not look up environment variable '%s'", context_, var.c_str());
  }
  return end;
}

bool line_cutter_c::cut(const char* line, const char* keyword_end) {
  bool literal_next = false;  // the character after a reference loses its meaning
  for (const char* p = line; *p && !ended_; p++) {
    char c = *p;
    const bool at_keyword_end = p == keyword_end;
    if (at_keyword_end || (keyword_end && p > keyword_end && c == ',')) {
      // The keyword's delimiter, like each comma after it, ends a piece unless quoted.
      // It is found before any quoting is looked at: a keyword still in quotes goes on
      // into the first parameter, an empty one ends the line.
      if (at_keyword_end) piece_seen_ = true;
      if (quoting_)
        take(',');
      else
        end_piece(false);
      literal_next = false;
      continue;
    }
    piece_seen_ = true;
    if (literal_next && (c == '"' || c == '#' || c == '$')) {
      literal_next = false;
      take(c);
      continue;
    }
    literal_next = false;
    if (c == '$' && (p[1] == '$' || p[1] == '"')) {
      take(p[1]);  // an escaped '$' or '"'
      p++;
      continue;
    }
    if (c == '"') {
      quoting_ = !quoting_;
    } else if (c == '#' && !quoting_ && strncmp(p, "#include", 8) != 0) {
      if (!current_.empty()) store(current_);
      current_.clear();
      held_blanks_ = 0;
      piece_seen_ = false;
      ended_ = true;
    } else if (c == '$') {
      p = expand_reference(p) - 1;
      literal_next = true;
    } else if (isspace(static_cast<unsigned char>(c)) && !quoting_) {
      held_blanks_++;
    } else {
      take(c);
    }
  }
  if (!ended_) end_piece(true);
  return !too_long_;
}

// The next piece of a file as fgets reads it (at most KV_CONFIG_PIECE_MAX characters,
// ending after a line end when one comes first), but with its length known, so a NUL
// byte in it can be told from its end. False at the end of the file.
bool read_piece(FILE* fp, char* piece, size_t* length) {
  size_t n = 0;
  int c;
  while (n < KV_CONFIG_PIECE_MAX && (c = getc(fp)) != EOF) {
    piece[n++] = char(c);
    if (c == '\n') break;
  }
  piece[n] = 0;
  *length = n;
  return n > 0;
}

// "#include name": reads another file in place of the line.
int include_file(const char* context, int count, char* params[]) {
  if (count != 2) {
    kv_general_log->log_panic("%s: ignoring malformed #include directive.", context);
    return -1;
  }
  const char* name = params[1];
  if (!strcmp(name, context)) {
    kv_general_log->log_panic("%s: cannot include this file again.", context);
    return -1;
  }
  if (include_depth > max_include_depth) {
    kv_general_log->log_panic("%s: maximum include level exceeded (limit = 2).", context);
    return -1;
  }
  // A FIFO would hold the start until something writes to it, a device could give
  // lines without end: what is included is a file.
  const host_path_kind_t kind = host_path_probe(name);
  if (kind == HOST_PATH_FOLDER || kind == HOST_PATH_OTHER) {
    kv_general_log->log_panic("%s: #include %s: it is not a regular file", context, name);
    return 0;  // as for a file that cannot be read: the PANIC's action decides
  }
  KV_LOG_INFO(kv_general_log, "reading configuration from %s", name);
  if (read_config_lines(name) < 0) {
    report_read_failure(name);
    return 0;
  }
  refresh_log_actions(nullptr);
  return 0;
}

}  // namespace

int config_include_depth() { return include_depth; }

char* find_config_file() {
  for (const char* name : default_config_names) {
    KV_LOG_DEBUG(kv_general_log, "looking for configuration in %s", name);
    FILE* fp = fopen(name, "r");
    if (fp) {
      fclose(fp);
      return strdup(name);
    }
  }
  // Then the default machine shipped with the program, wherever it is started from: the
  // built-in defaults alone are no machine that the firmware can show its screen on.
  std::string shipped = std::string(host_install_folder()) + "/kelvorc.txt";
  KV_LOG_DEBUG(kv_general_log, "looking for configuration in %s", shipped.c_str());
  if (FILE* fp = fopen(shipped.c_str(), "r")) {
    fclose(fp);
    return strdup(shipped.c_str());
  }
  return nullptr;
}

int read_config_file(const char* path) {
  KV_LOG_INFO(kv_general_log, "reading configuration from %s", path);
  // A file read from the top describes a machine of its own.
  if (include_depth == 0) config_forget_device_lines();
  if (read_config_lines(path) < 0) {
    report_read_failure(path);
    return -1;
  }
  refresh_log_actions(nullptr);
  return 0;
}

int read_config_lines(const char* path) {
  include_depth++;
  file_error = 0;
  FILE* fp = fopen(path, "r");
  if (!fp) {
    file_error = errno;
    include_depth--;
    return -1;
  }
  char piece[KV_CONFIG_PIECE_MAX + 2];
  unsigned line_number = 1;
  int result = 0;
  size_t length;
  while (read_piece(fp, piece, &length)) {
    if (memchr(piece, 0, length)) {
      // No text holds one; reading on would take a device such as /dev/zero for an
      // endless run of empty lines.
      kv_general_log->log_panic("%s:%u: a configuration line cannot hold a NUL character", path, line_number);
      file_error = 0;
      result = -1;
      break;
    }
    if (length > 0) {
      unsigned char last = static_cast<unsigned char>(piece[length - 1]);
      if (last < 32 || last >= 128) piece[--length] = 0;
    }
    if (length > 0) {
      std::string context = std::string(path) + ":" + std::to_string(line_number);
      if (parse_config_line(context.c_str(), piece) < 0) {
        file_error = 0;  // an included file's own failure is not this file's reason
        result = -1;
        break;
      }
    }
    line_number++;
  }
  // A folder opens like a file but cannot be read: it is no empty configuration.
  if (result == 0 && ferror(fp)) {
    file_error = errno ? errno : EIO;
    result = -1;
  }
  fclose(fp);
  include_depth--;
  return result;
}

int parse_command_line_options(int first, int count, char* argv[]) {
  int before[N_LOGLEV];
  for (int level = 0; level < N_LOGLEV; level++) before[level] = kv_siminterface->query_default_action(level);
  int result = 0;
  for (int i = first; i < count; i++) {
    KV_LOG_INFO(kv_general_log, "parsing arg %d, %s", i, argv[i]);
    if (parse_config_line("cmdline args", argv[i]) < 0) result = -1;
  }
  bool changed[N_LOGLEV];
  for (int level = 0; level < N_LOGLEV; level++)
    changed[level] = kv_siminterface->query_default_action(level) != before[level];
  refresh_log_actions(changed);
  return result;
}

int parse_config_line(const char* context, const char* line) {
  if (!line) return 0;
  const char* start = line;
  while (isspace(static_cast<unsigned char>(*start))) start++;
  if (!*start) return 0;

  // An include names its file after a blank; every other keyword ends at a colon.
  bool include = !strncmp(line, "#include", 8);
  const char* keyword_end = strchr(start, include ? ' ' : ':');
  line_cutter_c cutter(context);
  if (!cutter.cut(start, keyword_end)) {
    kv_general_log->log_panic("%s: a text of this line is longer than %d characters", context,
                              KV_CONFIG_TEXT_MAX);
    return -1;
  }
  const std::vector<std::string>& texts = cutter.texts();
  if (texts.empty()) return 0;
  if (texts.size() == 1 && !keyword_end && !include && texts[0].find(' ') != std::string::npos) {
    // 'megs 128': the keyword's colon is missing, not its value.
    std::string meant = texts[0];
    meant.replace(meant.find(' '), 1, ": ");
    kv_general_log->log_panic(
        "%s: '%s' has no colon after its keyword; a line is 'keyword: parameters' ('%s')", context,
        texts[0].c_str(), meant.c_str());
    return -1;
  }
  if (texts.size() == 1) {
    kv_general_log->log_panic("%s: a kelvorc option needs at least one parameter", context);
    return -1;
  }
  std::vector<char*> params;
  for (const std::string& t : texts) params.push_back(const_cast<char*>(t.c_str()));
  int count = int(params.size());
  if (!strcmp(params[0], "#include")) return include_file(context, count, params.data());
  return dispatch_directive(context, count, params.data());
}

void set_module_log_actions(bool report_missing) {
  kv_list_c* logfn = static_cast<kv_list_c*>(kv_siminterface->lookup_param(KV_PARAM_GENERAL_LOGFN, nullptr));
  if (!logfn) return;
  for (int level = 0; level < logfn->get_size() && level < N_LOGLEV; level++) {
    kv_parameter_c* entries = logfn->child_at(level);
    if (!entries || entries->get_type() != KVT_LIST) continue;
    kv_list_c* list = static_cast<kv_list_c*>(entries);
    for (int i = 0; i < list->get_size(); i++) {
      kv_parameter_c* p = list->child_at(i);
      if (p->get_type() != KVT_NUMBER) continue;
      kv_number_param_c* entry = static_cast<kv_number_param_c*>(p);
      int module = kv_siminterface->log_module_index(entry->get_name());
      if (module >= 0) {
        if (entry->get_value64() >= 0) {
          kv_siminterface->change_log_action(module, level, int(entry->get_value64()));
          entry->set_value(-1);
        }
      } else if (report_missing) {
        kv_general_log->log_panic("unknown log function module '%s'", entry->get_name());
      }
    }
  }
}
