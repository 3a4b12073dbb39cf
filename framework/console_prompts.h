// Console prompts of the text configuration interface: each prints its format with the
// default filled in, reads one line and answers 0 with the result stored, or -1 at the
// end of input. Input comes from `in` and output goes to `out` (flushed before a read).
#pragma once

#include <cstdio>

#include "framework/types.h"

int prompt_menu_number(const char* format, u32 min, u32 max, u32 dflt, u32* out, FILE* in = stdin,
                       FILE* fout = stdout);
int prompt_unsigned(const char* format, const char* help, u32 min, u32 max, u32 dflt, u32* out, int base,
                    FILE* in = stdin, FILE* fout = stdout);
int prompt_signed(const char* format, const char* help, s32 min, s32 max, s32 dflt, s32* out,
                  FILE* in = stdin, FILE* fout = stdout);
int prompt_choice(const char* format, const char* help, int count, const char* const* choices, int dflt,
                  int* out, FILE* in = stdin, FILE* fout = stdout);
int prompt_yes_no(const char* format, const char* help, int dflt, int* out, FILE* in = stdin,
                  FILE* fout = stdout);
// 1: a text was typed; 0: empty answer, the default was copied; -2: '?'; -1: end of input.
// `out` holds `size` bytes and must not be `dflt`.
int prompt_text(const char* format, const char* dflt, char* out, size_t size, FILE* in = stdin,
                FILE* fout = stdout);

// Shows the menu of the parameter list at a dotted path until the user returns.
void do_param_menu(const char* path);
// Parses hexadecimal pairs separated by runs of `separator` into `size` bytes (cleared
// first); false when a pair does not parse.
bool parse_raw_bytes(const char* text, char separator, int size, u8* bytes);
