// The configuration directives: what every keyword of a configuration line does with its
// parameters, and the option parsers that devices with keywords of their own share.
//
// Every handler receives (context, parameter count with the keyword, parameters with
// the keyword first) and answers 0 (accepted) or -1 (refused, after a PANIC that names
// the context). Parameters set before a refused one stay set.
#pragma once

class kv_list_c;

// Runs the directive named by params[0]: a built-in keyword, else a registered add-on
// keyword, else the optional plugin of that name loaded on the spot.
int dispatch_directive(const char* context, int count, char* params[]);

// Applies one "name=value" text to the child of `list` with that name.
int apply_list_option(const char* context, const char* text, kv_list_c* list);
// The "panic", "error", "info" and "debug" directives.
int parse_log_directive(const char* context, int count, char* params[]);
// Sets the boolean at `path` from the character text[position], which must be '0' or '1'.
int set_bool_from_digit(const char* text, int position, const char* path);
// One option of a network card's line: 0x80 for a disabled card, 4 for an accepted MAC
// address, 0 for any other accepted text, -1 refused.
int apply_nic_options(const char* context, const char* text, kv_list_c* list);
// One "portN=" (is_options 0) or "optionsN=" option of a USB host controller's line.
int parse_usb_port_option(const char* context, int is_options, const char* text, int ports, kv_list_c* list);
