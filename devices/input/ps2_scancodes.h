// The key codes of the emulated keyboard and their scan codes in the three PS/2 sets,
// with the 8042's translation from set 2 to set 1.
//
// One list names every key with its make codes; the break codes follow each set's rule
// (set 1: bit 7 on every byte but the 0xE0 prefix; set 2: 0xF0 before every byte but
// the prefix; set 3: 0xF0 and the make code) and are built from it at compile time.
#pragma once

#include "framework/types.h"

// code name, set 1 make, set 2 make, set 3 make (the parameter's name must be no key's,
// or that key's entry would take the name of the macro passed in)
#define KV_PS2_KEY_LIST(ROW)                                                         \
  ROW(CTRL_L, "\x1D", "\x14", "\x11")                                                \
  ROW(SHIFT_L, "\x2A", "\x12", "\x12")                                               \
  ROW(F1, "\x3B", "\x05", "\x07")                                                    \
  ROW(F2, "\x3C", "\x06", "\x0F")                                                    \
  ROW(F3, "\x3D", "\x04", "\x17")                                                    \
  ROW(F4, "\x3E", "\x0C", "\x1F")                                                    \
  ROW(F5, "\x3F", "\x03", "\x27")                                                    \
  ROW(F6, "\x40", "\x0B", "\x2F")                                                    \
  ROW(F7, "\x41", "\x83", "\x37")                                                    \
  ROW(F8, "\x42", "\x0A", "\x3F")                                                    \
  ROW(F9, "\x43", "\x01", "\x47")                                                    \
  ROW(F10, "\x44", "\x09", "\x4F")                                                   \
  ROW(F11, "\x57", "\x78", "\x56")                                                   \
  ROW(F12, "\x58", "\x07", "\x5E")                                                   \
  ROW(CTRL_R, "\xE0\x1D", "\xE0\x14", "\x58")                                        \
  ROW(SHIFT_R, "\x36", "\x59", "\x59")                                               \
  ROW(CAPS_LOCK, "\x3A", "\x58", "\x14")                                             \
  ROW(NUM_LOCK, "\x45", "\x77", "\x76")                                              \
  ROW(ALT_L, "\x38", "\x11", "\x19")                                                 \
  ROW(ALT_R, "\xE0\x38", "\xE0\x11", "\x39")                                         \
  ROW(A, "\x1E", "\x1C", "\x1C")                                                     \
  ROW(B, "\x30", "\x32", "\x32")                                                     \
  ROW(C, "\x2E", "\x21", "\x21")                                                     \
  ROW(D, "\x20", "\x23", "\x23")                                                     \
  ROW(E, "\x12", "\x24", "\x24")                                                     \
  ROW(F, "\x21", "\x2B", "\x2B")                                                     \
  ROW(G, "\x22", "\x34", "\x34")                                                     \
  ROW(H, "\x23", "\x33", "\x33")                                                     \
  ROW(I, "\x17", "\x43", "\x43")                                                     \
  ROW(J, "\x24", "\x3B", "\x3B")                                                     \
  ROW(K, "\x25", "\x42", "\x42")                                                     \
  ROW(L, "\x26", "\x4B", "\x4B")                                                     \
  ROW(M, "\x32", "\x3A", "\x3A")                                                     \
  ROW(N, "\x31", "\x31", "\x31")                                                     \
  ROW(O, "\x18", "\x44", "\x44")                                                     \
  ROW(P, "\x19", "\x4D", "\x4D")                                                     \
  ROW(Q, "\x10", "\x15", "\x15")                                                     \
  ROW(R, "\x13", "\x2D", "\x2D")                                                     \
  ROW(S, "\x1F", "\x1B", "\x1B")                                                     \
  ROW(T, "\x14", "\x2C", "\x2C")                                                     \
  ROW(U, "\x16", "\x3C", "\x3C")                                                     \
  ROW(V, "\x2F", "\x2A", "\x2A")                                                     \
  ROW(W, "\x11", "\x1D", "\x1D")                                                     \
  ROW(X, "\x2D", "\x22", "\x22")                                                     \
  ROW(Y, "\x15", "\x35", "\x35")                                                     \
  ROW(Z, "\x2C", "\x1A", "\x1A")                                                     \
  ROW(0, "\x0B", "\x45", "\x45")                                                     \
  ROW(1, "\x02", "\x16", "\x16")                                                     \
  ROW(2, "\x03", "\x1E", "\x1E")                                                     \
  ROW(3, "\x04", "\x26", "\x26")                                                     \
  ROW(4, "\x05", "\x25", "\x25")                                                     \
  ROW(5, "\x06", "\x2E", "\x2E")                                                     \
  ROW(6, "\x07", "\x36", "\x36")                                                     \
  ROW(7, "\x08", "\x3D", "\x3D")                                                     \
  ROW(8, "\x09", "\x3E", "\x3E")                                                     \
  ROW(9, "\x0A", "\x46", "\x46")                                                     \
  ROW(ESC, "\x01", "\x76", "\x08")                                                   \
  ROW(SPACE, "\x39", "\x29", "\x29")                                                 \
  ROW(SINGLE_QUOTE, "\x28", "\x52", "\x52")                                          \
  ROW(COMMA, "\x33", "\x41", "\x41")                                                 \
  ROW(PERIOD, "\x34", "\x49", "\x49")                                                \
  ROW(SLASH, "\x35", "\x4A", "\x4A")                                                 \
  ROW(SEMICOLON, "\x27", "\x4C", "\x4C")                                             \
  ROW(EQUALS, "\x0D", "\x55", "\x55")                                                \
  ROW(LEFT_BRACKET, "\x1A", "\x54", "\x54")                                          \
  ROW(BACKSLASH, "\x2B", "\x5D", "\x53")                                             \
  ROW(RIGHT_BRACKET, "\x1B", "\x5B", "\x5B")                                         \
  ROW(MINUS, "\x0C", "\x4E", "\x4E")                                                 \
  ROW(GRAVE, "\x29", "\x0E", "\x0E")                                                 \
  ROW(BACKSPACE, "\x0E", "\x66", "\x66")                                             \
  ROW(ENTER, "\x1C", "\x5A", "\x5A")                                                 \
  ROW(TAB, "\x0F", "\x0D", "\x0D")                                                   \
  ROW(LEFT_BACKSLASH, "\x56", "\x61", "\x13")                                        \
  ROW(PRINT, "\xE0\x2A\xE0\x37", "\xE0\x12\xE0\x7C", "\x57")                         \
  ROW(SCRL_LOCK, "\x46", "\x7E", "\x5F")                                             \
  ROW(PAUSE, "\xE1\x1D\x45\xE1\x9D\xC5", "\xE1\x14\x77\xE1\xF0\x14\xF0\x77", "\x62") \
  ROW(INSERT, "\xE0\x52", "\xE0\x70", "\x67")                                        \
  ROW(DELETE, "\xE0\x53", "\xE0\x71", "\x64")                                        \
  ROW(HOME, "\xE0\x47", "\xE0\x6C", "\x6E")                                          \
  ROW(END, "\xE0\x4F", "\xE0\x69", "\x65")                                           \
  ROW(PAGE_UP, "\xE0\x49", "\xE0\x7D", "\x6F")                                       \
  ROW(PAGE_DOWN, "\xE0\x51", "\xE0\x7A", "\x6D")                                     \
  ROW(KP_ADD, "\x4E", "\x79", "\x7C")                                                \
  ROW(KP_SUBTRACT, "\x4A", "\x7B", "\x84")                                           \
  ROW(KP_END, "\x4F", "\x69", "\x69")                                                \
  ROW(KP_DOWN, "\x50", "\x72", "\x72")                                               \
  ROW(KP_PAGE_DOWN, "\x51", "\x7A", "\x7A")                                          \
  ROW(KP_LEFT, "\x4B", "\x6B", "\x6B")                                               \
  ROW(KP_RIGHT, "\x4D", "\x74", "\x74")                                              \
  ROW(KP_HOME, "\x47", "\x6C", "\x6C")                                               \
  ROW(KP_UP, "\x48", "\x75", "\x75")                                                 \
  ROW(KP_PAGE_UP, "\x49", "\x7D", "\x7D")                                            \
  ROW(KP_INSERT, "\x52", "\x70", "\x70")                                             \
  ROW(KP_DELETE, "\x53", "\x71", "\x71")                                             \
  ROW(KP_5, "\x4C", "\x73", "\x73")                                                  \
  ROW(UP, "\xE0\x48", "\xE0\x75", "\x63")                                            \
  ROW(DOWN, "\xE0\x50", "\xE0\x72", "\x60")                                          \
  ROW(LEFT, "\xE0\x4B", "\xE0\x6B", "\x61")                                          \
  ROW(RIGHT, "\xE0\x4D", "\xE0\x74", "\x6A")                                         \
  ROW(KP_ENTER, "\xE0\x1C", "\xE0\x5A", "\x79")                                      \
  ROW(KP_MULTIPLY, "\x37", "\x7C", "\x7E")                                           \
  ROW(KP_DIVIDE, "\xE0\x35", "\xE0\x4A", "\x77")                                     \
  ROW(WIN_L, "\xE0\x5B", "\xE0\x1F", "\x8B")                                         \
  ROW(WIN_R, "\xE0\x5C", "\xE0\x27", "\x8C")                                         \
  ROW(MENU, "\xE0\x5D", "\xE0\x2F", "\x8D")                                          \
  ROW(ALT_SYSREQ, "\x54", "\x84", "\x57")                                            \
  ROW(CTRL_BREAK, "\xE0\x46", "\xE0\x7E", "\x62")                                    \
  ROW(INT_BACK, "\xE0\x6A", "\xE0\x38", "\x38")                                      \
  ROW(INT_FORWARD, "\xE0\x69", "\xE0\x30", "\x30")                                   \
  ROW(INT_STOP, "\xE0\x68", "\xE0\x28", "\x28")                                      \
  ROW(INT_MAIL, "\xE0\x6C", "\xE0\x48", "\x48")                                      \
  ROW(INT_SEARCH, "\xE0\x65", "\xE0\x10", "\x10")                                    \
  ROW(INT_FAV, "\xE0\x66", "\xE0\x18", "\x18")                                       \
  ROW(INT_HOME, "\xE0\x32", "\xE0\x3A", "\x97")                                      \
  ROW(POWER_MYCOMP, "\xE0\x6B", "\xE0\x40", "\x40")                                  \
  ROW(POWER_CALC, "\xE0\x21", "\xE0\x2B", "\x99")                                    \
  ROW(POWER_SLEEP, "\xE0\x5F", "\xE0\x3F", "\x7F")                                   \
  ROW(POWER_POWER, "\xE0\x5E", "\xE0\x37", "")                                       \
  ROW(POWER_WAKE, "\xE0\x63", "\xE0\x5E", "")

#define KV_PS2_KEY_ENUM(name, s1, s2, s3) KV_KEY_##name,
enum kv_key_code_t : u32 { KV_PS2_KEY_LIST(KV_PS2_KEY_ENUM) KV_KEY_NBKEYS };
#undef KV_PS2_KEY_ENUM

// Set on a key code for a release.
#define KV_KEY_RELEASE_BIT 0x80000000u

// A zero-terminated byte string of at most 8 codes; empty sends nothing.
struct kv_scancode_seq_t {
  u8 bytes[9];
};

struct kv_scancode_entry_t {
  kv_scancode_seq_t make, brk;
};

// scancode_table.key[key][set]: set 0, 1, 2 for scan-code sets 1, 2, 3.
struct kv_scancode_table_t {
  kv_scancode_entry_t key[KV_KEY_NBKEYS][3];
};
extern const kv_scancode_table_t scancode_table;

// The 8042's translation of set-2 bytes to set 1.
struct kv_translation_table_t {
  u8 map[256];
};
extern const kv_translation_table_t translation8042;

// The "KV_KEY_..." name of a key code (without the release bit); "KV_KEY_?" outside.
const char* kv_key_name(u32 key);
