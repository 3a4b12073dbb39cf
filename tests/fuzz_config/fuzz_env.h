// Shared set-up of the configuration fuzz targets: a simulator interface with the whole
// parameter tree, a log that reports every level into /dev/null (a PANIC is reported and
// the reading goes on, as with the "report" action), a private temporary folder as the
// current folder, and a reset that makes each run independent of the ones before.
// Log actions that a configuration sets to "fatal" or "ask" are kept as asked (the
// writer saves them) but reach the modules as "report": a real run would end at the next
// such message, which is the documented behaviour and nothing to explore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class kv_parameter_c;

namespace kv_fuzz {

// Once per process; later calls do nothing. Creates the tree unless `with_tree` is false
// (the command-line target lets `load_command_line` build it).
void start(bool with_tree = true);
// Defaults for every configuration list, no log-module entries, default log actions,
// debugger switches off.
void reset();
// Points the log at /dev/null again (quitting puts it back on standard error); the
// fuzzer looks for crashes, not for messages.
void quiet_log();
// The log actions every run starts from: nothing is fatal and nothing asks.
void set_report_actions();
// Writes `size` bytes to a file of the temporary folder; answers its name.
std::string write_file(const char* name, const uint8_t* data, size_t size);
// Every leaf parameter of the configuration lists with its value, one per line, plus
// the log actions and the debugger switches the writer saves.
std::string dump_configuration();
// The writer says nothing of a ROM or RAM image without a file ("# no romimage"), so its
// reading back gives the default, and an ATA disk without an image reads back as no
// device, and a keymap switch without a keymap name cannot be said: such settings of the
// present tree are left out of the dumps that follow.
void note_unsaid_images();

}  // namespace kv_fuzz
