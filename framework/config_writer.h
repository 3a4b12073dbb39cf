// The configuration-file writer: the current configuration as a file that the reader
// turns back into the same tree.
//
// Every text is written between double quotes with '$' and '"' escaped, so blanks,
// commas, '#' and '$' survive; an empty text is written as nothing after the '='. A line
// that would carry nothing is not written, and no line is longer than the reader takes
// whole. A failed write, a failed close or a line that cannot be written is a failure:
// the destination then keeps its former contents.
#pragma once

#include <cstdio>
#include <string>

class kv_list_c;

// 0 written; -1 the file could not be written completely; -2 the file exists and
// `overwrite` is 0 (nothing is written).
int write_config_file(const char* path, int overwrite);
// Writes the children of `list` as "keyword: name=value, ..." (several lines when
// `multiline` is set or one would be too long for the reader). The keyword defaults to
// the list's name. -1 when the list is null or disabled (nothing written).
int kv_write_param_list(FILE* fp, kv_list_c* list, const char* keyword, int multiline);
int write_floppy_options(FILE* fp, int drive);
int write_clock_options(FILE* fp);
int write_loader_options(FILE* fp);
int write_log_options(FILE* fp, kv_list_c* log);
// One USB host controller's line: "usb_NAME: enabled=1, port1=..., options1=...".
int print_usb_port_options(FILE* fp, int ports, kv_list_c* list);

// A text as the reader reads it back unchanged: empty stays empty, anything else is
// quoted with '$' written "$$" and '"' written "$\"".
std::string config_quoted_text(const char* text);
// A file name as config_quoted_text writes it; while a config_absolute_paths_scope lives,
// a relative name of something that exists is written as its absolute path.
std::string config_path_text(const char* path);

// While one lives, the file names the writer writes are absolute: a saved state's
// configuration names the machine's files wherever it is read back from. A name that
// names nothing here (a device text such as "-", a socket address, a file still to be
// made) is written as it is.
class config_absolute_paths_scope {
 public:
  config_absolute_paths_scope();
  ~config_absolute_paths_scope();
  config_absolute_paths_scope(const config_absolute_paths_scope&) = delete;
  config_absolute_paths_scope& operator=(const config_absolute_paths_scope&) = delete;
};
