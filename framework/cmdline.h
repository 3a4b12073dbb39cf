// The command line: the program's own options, the configuration file, and the
// remaining arguments as configuration lines.
#pragma once

// The configuration file named by "-f" or "-qf" or found by the default search; null
// until one is known.
extern const char* config_file_path;
// The folder of a configuration file named on the command line (the initial folder of
// the file choosers); empty otherwise.
extern char config_folder[260];
// The log file named by "-log", or null. It wins over the "log:" line of every
// configuration the run reads, a restored state's among them.
extern const char* command_line_log_file;
// Sets "log.filename" to the "-log" name again, when one was given.
void apply_command_line_log_file();

// Keeps the folder part of a configuration path named on the command line in
// `config_folder`: up to and including its last separator after the first character,
// else only the first character.
void remember_config_folder(const char* path);

// Builds the parameter tree, prints the banner, reads the options and the configuration.
// 0 on success, -1 when configuration lines of the command line had errors. The help
// options end the run through `quit_sim` instead of returning.
int load_command_line(int argc, char** argv);
// The usage text, on standard error.
void show_usage_text();
// Hands the configuration reader's, writer's and tree's operations to the simulator
// interface. `load_command_line` does this first; tests that use the interface without
// it call it themselves.
void install_config_services();
