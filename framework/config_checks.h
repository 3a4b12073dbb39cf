// What the configuration directives check before they take a value: numbers written as
// numbers, values among their choices, files and folders that can be read, floppy
// images of their medium's size, and one line per drive. Every refusal is one line
// that names the place, the keyword, what is wrong and what is allowed.
#pragma once

#include <string>

#include "framework/types.h"

class kv_list_c;
class kv_number_param_c;
class kv_enum_param_c;

enum config_number_t { CONFIG_NUMBER_OK, CONFIG_NOT_A_NUMBER, CONFIG_NUMBER_TOO_BIG };

// A number as a line writes it: decimal digits, or hexadecimal digits after "0x", and
// nothing else: no sign, no unit ("1G", "75M"), no trailing text.
config_number_t config_read_unsigned(const char* text, u32* out);

// A 0-or-1 parameter as a line writes it: the text "0" or "1" and nothing else, so
// that "yes", "2", "0x1" or an empty text are refused rather than read as on or off.
bool config_read_flag(const char* text, int* out);
// "'yes' is neither 0 nor 1", the refusal of a flag that config_read_flag does not take.
std::string config_flag_fault(const char* name, const char* text);

// "a whole number from 1 to 60", or with hexadecimal bounds for a base-16 parameter.
std::string config_range_text(kv_number_param_c* p);
// "none, realtime, slowdown, both".
std::string config_choices_text(kv_enum_param_c* p);

// Why "name=value" does not fit `list`, or empty when it was applied. `hidden` is set
// for a hidden parameter, which is skipped, not refused.
std::string config_apply_option(const char* text, kv_list_c* list, bool* hidden);

// One name=value option of a line: 0 applied (or a hidden parameter skipped with an
// ERROR), -1 refused with one PANIC line that says what the parameter takes.
int config_apply_line_option(const char* context, const char* keyword, const char* text, kv_list_c* list);
// The ERROR of a hidden parameter on a line, which is skipped, not refused.
void config_report_hidden(const char* context, const char* text);

// A refusal: "<context>: <keyword>: <what>" at PANIC level; answers -1.
int config_refuse(const char* context, const char* keyword, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Empty when `path` names a file (or host drive) that can be read, with its size in
// `size`; else why not. `folder_wanted` turns the test round: the path must be a folder.
std::string config_file_fault(const char* path, bool folder_wanted, u64* size = nullptr);

// Empty when `path` can be written as an output file (an existing file or device, or a
// new file in an existing folder); else why not ("the output file 'x' is a folder").
std::string config_output_file_fault(const char* path);

// The size in bytes of floppy media type `type` (the values of "floppy.N.type"), 0
// for "none" and "auto".
u64 config_floppy_media_bytes(int type);

// Notes the line that named `keyword` last, for config_line_of.
void config_note_line(const char* context, const char* keyword);

// Every file the configuration names for the machine about to start, checked before
// anything is built: the ROM images, the floppy and ATA media put in their drives
// (there, readable, a floppy of its type's size, a flat disk that holds its geometry),
// the keymap, the CPU's MSR file, the CMOS image, the cards' boot ROMs (readable
// files), the virtual network's TFTP folder, and the debugger's log, the cards' packet
// logs and the sound card's output files (writable files in an existing folder). The
// first fault is one PANIC line with the place of the line that named the file
// ("kelvorc.txt:6: romimage: ..."), and the answer is false. `can_run` is false when
// the system BIOS itself cannot be loaded: there is nothing to run.
bool config_check_machine(bool* can_run);

// Notes the line that described a device (a drive, a channel, a ROM image, an add-on
// device's keyword). Answers the place of an earlier line for the same keyword when the
// new line may not replace it: both lines of one file, both of the command line, or a
// file's line after the command line's. Otherwise the answer is empty, and `replaced`
// holds the place of the earlier line that the new one replaces whole (a line of another
// file, the includer's or an included one's, or the command line's over a file's).
std::string config_note_device_line(const char* context, const char* keyword, std::string* replaced);
// Forgets the lines noted so far: a new configuration starts (a file read from the top,
// the defaults restored).
void config_forget_device_lines();
// The place of the line that described `keyword` ("kelvorc.txt:4", "cmdline args"), or
// null when no line did. Devices name it when what the line asked for cannot be built.
const char* config_line_of(const char* keyword);

// The keyword of a serial or parallel port whose output goes to the file that `fd`
// writes to ("com1" with dev=/dev/stdout for descriptor 1), or null when none does.
const char* config_port_writing_to(int fd);
