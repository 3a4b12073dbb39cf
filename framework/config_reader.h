// The configuration-file reader: finding the default file, reading files and the command
// line's configuration arguments, and cutting one line into its keyword and parameters.
//
// Line syntax: 'keyword: p1, p2, ...'. Blanks outside double quotes are dropped at the
// ends of a text and around its first '=' ('type = disk' is 'type=disk'); between two
// characters of a text they stay ('path=my disk.img'). A double quote toggles quoting (commas, blanks and '#'
// inside quotes are text); '#' outside quotes starts a comment; '$NAME' is replaced by the environment
// variable NAME. Inside or outside quotes, '$$' stands for a '$' and '$"' for a '"', so every text can be
// written back in a form that reads the same.
#pragma once

// At most this many texts on one line, the keyword included.
#define KV_CONFIG_MAX_PARAMS 40
// The longest parameter text, after quoting and expansion, and the longest variable name.
#define KV_CONFIG_TEXT_MAX 511
// Files are read in pieces of this many characters; a longer line is taken as several
// lines. The writer keeps every line (without its line end) at or below
// KV_CONFIG_LINE_MAX so that it is read whole.
#define KV_CONFIG_PIECE_MAX 510
#define KV_CONFIG_LINE_MAX (KV_CONFIG_PIECE_MAX - 1)

// The first of ".kelvorc", "kelvorc", "kelvorc.txt", "kelvorc.kvrc" that can be opened
// in the current folder, as a copy the caller frees with free(); null when none can.
char* find_config_file();
// Reads a configuration file, then brings every log module's actions up to date.
// 0 on success; -1 (after a PANIC naming the file) when it cannot be read or a line in
// it was refused.
int read_config_file(const char* path);
// Hands every line of the file to `parse_config_line`; the first refused line ends the
// reading. -1 when the file cannot be opened or a line was refused.
int read_config_lines(const char* path);
// Parses argv[first] .. argv[count - 1] as configuration lines with the context
// "cmdline args"; a refused argument does not stop the next one. Answers -1 when any
// argument was refused, else 0.
int parse_command_line_options(int first, int count, char* argv[]);
// Cuts one line and hands it to its directive. 0 accepted (or empty, or a comment),
// -1 refused.
int parse_config_line(const char* context, const char* line);

// Applies the per-module actions recorded under "general.logfn" to the log modules that
// exist, each entry once; with `report_missing` a name that no module has is a PANIC,
// otherwise the entry waits for a later call.
void set_module_log_actions(bool report_missing);

// The number of configuration files being read at this moment.
int config_include_depth();
