// The key codes of the emulated keyboard and their scan codes in the three PS/2 sets,
// with the 8042's translation from set 2 to set 1.
//
// One list names every key with its make codes; the break codes follow each set's rule
// (set 1: bit 7 on every byte but the 0xE0 prefix; set 2: 0xF0 before every byte but
// the prefix; set 3: 0xF0 and the make code) and are built from it at compile time.
#pragma once

#include "framework/types.h"

// code name, set 1 make, set 2 make, set 3 make
#define KV_PS2_KEY_LIST(K)                                                         \
  K(CTRL_L, "\x1D", "\x14", "\x11")                                                \
  K(SHIFT_L, "\x2A", "\x12", "\x12")                                               \
  K(F1, "\x3B", "\x05", "\x07")                                                    \
  K(F2, "\x3C", "\x06", "\x0F")                                                    \
  K(F3, "\x3D", "\x04", "\x17")                                                    \
  K(F4, "\x3E", "\x0C", "\x1F")                                                    \
  K(F5, "\x3F", "\x03", "\x27")                                                    \
  K(F6, "\x40", "\x0B", "\x2F")                                                    \
  K(F7, "\x41", "\x83", "\x37")                                                    \
  K(F8, "\x42", "\x0A", "\x3F")                                                    \
  K(F9, "\x43", "\x01", "\x47")                                                    \
  K(F10, "\x44", "\x09", "\x4F")                                                   \
  K(F11, "\x57", "\x78", "\x56")                                                   \
  K(F12, "\x58", "\x07", "\x5E")                                                   \
  K(CTRL_R, "\xE0\x1D", "\xE0\x14", "\x58")                                        \
  K(SHIFT_R, "\x36", "\x59", "\x59")                                               \
  K(CAPS_LOCK, "\x3A", "\x58", "\x14")                                             \
  K(NUM_LOCK, "\x45", "\x77", "\x76")                                              \
  K(ALT_L, "\x38", "\x11", "\x19")                                                 \
  K(ALT_R, "\xE0\x38", "\xE0\x11", "\x39")                                         \
  K(A, "\x1E", "\x1C", "\x1C")                                                     \
  K(B, "\x30", "\x32", "\x32")                                                     \
  K(C, "\x2E", "\x21", "\x21")                                                     \
  K(D, "\x20", "\x23", "\x23")                                                     \
  K(E, "\x12", "\x24", "\x24")                                                     \
  K(F, "\x21", "\x2B", "\x2B")                                                     \
  K(G, "\x22", "\x34", "\x34")                                                     \
  K(H, "\x23", "\x33", "\x33")                                                     \
  K(I, "\x17", "\x43", "\x43")                                                     \
  K(J, "\x24", "\x3B", "\x3B")                                                     \
  K(K, "\x25", "\x42", "\x42")                                                     \
  K(L, "\x26", "\x4B", "\x4B")                                                     \
  K(M, "\x32", "\x3A", "\x3A")                                                     \
  K(N, "\x31", "\x31", "\x31")                                                     \
  K(O, "\x18", "\x44", "\x44")                                                     \
  K(P, "\x19", "\x4D", "\x4D")                                                     \
  K(Q, "\x10", "\x15", "\x15")                                                     \
  K(R, "\x13", "\x2D", "\x2D")                                                     \
  K(S, "\x1F", "\x1B", "\x1B")                                                     \
  K(T, "\x14", "\x2C", "\x2C")                                                     \
  K(U, "\x16", "\x3C", "\x3C")                                                     \
  K(V, "\x2F", "\x2A", "\x2A")                                                     \
  K(W, "\x11", "\x1D", "\x1D")                                                     \
  K(X, "\x2D", "\x22", "\x22")                                                     \
  K(Y, "\x15", "\x35", "\x35")                                                     \
  K(Z, "\x2C", "\x1A", "\x1A")                                                     \
  K(0, "\x0B", "\x45", "\x45")                                                     \
  K(1, "\x02", "\x16", "\x16")                                                     \
  K(2, "\x03", "\x1E", "\x1E")                                                     \
  K(3, "\x04", "\x26", "\x26")                                                     \
  K(4, "\x05", "\x25", "\x25")                                                     \
  K(5, "\x06", "\x2E", "\x2E")                                                     \
  K(6, "\x07", "\x36", "\x36")                                                     \
  K(7, "\x08", "\x3D", "\x3D")                                                     \
  K(8, "\x09", "\x3E", "\x3E")                                                     \
  K(9, "\x0A", "\x46", "\x46")                                                     \
  K(ESC, "\x01", "\x76", "\x08")                                                   \
  K(SPACE, "\x39", "\x29", "\x29")                                                 \
  K(SINGLE_QUOTE, "\x28", "\x52", "\x52")                                          \
  K(COMMA, "\x33", "\x41", "\x41")                                                 \
  K(PERIOD, "\x34", "\x49", "\x49")                                                \
  K(SLASH, "\x35", "\x4A", "\x4A")                                                 \
  K(SEMICOLON, "\x27", "\x4C", "\x4C")                                             \
  K(EQUALS, "\x0D", "\x55", "\x55")                                                \
  K(LEFT_BRACKET, "\x1A", "\x54", "\x54")                                          \
  K(BACKSLASH, "\x2B", "\x5D", "\x53")                                             \
  K(RIGHT_BRACKET, "\x1B", "\x5B", "\x5B")                                         \
  K(MINUS, "\x0C", "\x4E", "\x4E")                                                 \
  K(GRAVE, "\x29", "\x0E", "\x0E")                                                 \
  K(BACKSPACE, "\x0E", "\x66", "\x66")                                             \
  K(ENTER, "\x1C", "\x5A", "\x5A")                                                 \
  K(TAB, "\x0F", "\x0D", "\x0D")                                                   \
  K(LEFT_BACKSLASH, "\x56", "\x61", "\x13")                                        \
  K(PRINT, "\xE0\x2A\xE0\x37", "\xE0\x12\xE0\x7C", "\x57")                         \
  K(SCRL_LOCK, "\x46", "\x7E", "\x5F")                                             \
  K(PAUSE, "\xE1\x1D\x45\xE1\x9D\xC5", "\xE1\x14\x77\xE1\xF0\x14\xF0\x77", "\x62") \
  K(INSERT, "\xE0\x52", "\xE0\x70", "\x67")                                        \
  K(DELETE, "\xE0\x53", "\xE0\x71", "\x64")                                        \
  K(HOME, "\xE0\x47", "\xE0\x6C", "\x6E")                                          \
  K(END, "\xE0\x4F", "\xE0\x69", "\x65")                                           \
  K(PAGE_UP, "\xE0\x49", "\xE0\x7D", "\x6F")                                       \
  K(PAGE_DOWN, "\xE0\x51", "\xE0\x7A", "\x6D")                                     \
  K(KP_ADD, "\x4E", "\x79", "\x7C")                                                \
  K(KP_SUBTRACT, "\x4A", "\x7B", "\x84")                                           \
  K(KP_END, "\x4F", "\x69", "\x69")                                                \
  K(KP_DOWN, "\x50", "\x72", "\x72")                                               \
  K(KP_PAGE_DOWN, "\x51", "\x7A", "\x7A")                                          \
  K(KP_LEFT, "\x4B", "\x6B", "\x6B")                                               \
  K(KP_RIGHT, "\x4D", "\x74", "\x74")                                              \
  K(KP_HOME, "\x47", "\x6C", "\x6C")                                               \
  K(KP_UP, "\x48", "\x75", "\x75")                                                 \
  K(KP_PAGE_UP, "\x49", "\x7D", "\x7D")                                            \
  K(KP_INSERT, "\x52", "\x70", "\x70")                                             \
  K(KP_DELETE, "\x53", "\x71", "\x71")                                             \
  K(KP_5, "\x4C", "\x73", "\x73")                                                  \
  K(UP, "\xE0\x48", "\xE0\x75", "\x63")                                            \
  K(DOWN, "\xE0\x50", "\xE0\x72", "\x60")                                          \
  K(LEFT, "\xE0\x4B", "\xE0\x6B", "\x61")                                          \
  K(RIGHT, "\xE0\x4D", "\xE0\x74", "\x6A")                                         \
  K(KP_ENTER, "\xE0\x1C", "\xE0\x5A", "\x79")                                      \
  K(KP_MULTIPLY, "\x37", "\x7C", "\x7E")                                           \
  K(KP_DIVIDE, "\xE0\x35", "\xE0\x4A", "\x77")                                     \
  K(WIN_L, "\xE0\x5B", "\xE0\x1F", "\x8B")                                         \
  K(WIN_R, "\xE0\x5C", "\xE0\x27", "\x8C")                                         \
  K(MENU, "\xE0\x5D", "\xE0\x2F", "\x8D")                                          \
  K(ALT_SYSREQ, "\x54", "\x84", "\x57")                                            \
  K(CTRL_BREAK, "\xE0\x46", "\xE0\x7E", "\x62")                                    \
  K(INT_BACK, "\xE0\x6A", "\xE0\x38", "\x38")                                      \
  K(INT_FORWARD, "\xE0\x69", "\xE0\x30", "\x30")                                   \
  K(INT_STOP, "\xE0\x68", "\xE0\x28", "\x28")                                      \
  K(INT_MAIL, "\xE0\x6C", "\xE0\x48", "\x48")                                      \
  K(INT_SEARCH, "\xE0\x65", "\xE0\x10", "\x10")                                    \
  K(INT_FAV, "\xE0\x66", "\xE0\x18", "\x18")                                       \
  K(INT_HOME, "\xE0\x32", "\xE0\x3A", "\x97")                                      \
  K(POWER_MYCOMP, "\xE0\x6B", "\xE0\x40", "\x40")                                  \
  K(POWER_CALC, "\xE0\x21", "\xE0\x2B", "\x99")                                    \
  K(POWER_SLEEP, "\xE0\x5F", "\xE0\x3F", "\x7F")                                   \
  K(POWER_POWER, "\xE0\x5E", "\xE0\x37", "")                                       \
  K(POWER_WAKE, "\xE0\x63", "\xE0\x5E", "")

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
