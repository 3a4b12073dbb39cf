#include "gui/rfb_keys.h"

#include <cstring>

#include "devices/input/ps2_scancodes.h"

namespace {

// Key codes of the Japanese keyboard that have no name of their own.
constexpr u32 KEY_JP_YEN = 119, KEY_JP_RO = 120, KEY_JP_MUHENKAN = 121, KEY_JP_HENKAN = 122,
              KEY_JP_KANA = 123;

struct symbol_key_t {
  u32 sym;
  u32 key;
};

// Printable characters other than letters and digits: the key that types them on a
// US keyboard (shifted or not).
const symbol_key_t us_punctuation[] = {
    {' ', KV_KEY_SPACE},
    {'!', KV_KEY_1},
    {'"', KV_KEY_SINGLE_QUOTE},
    {'#', KV_KEY_3},
    {'$', KV_KEY_4},
    {'%', KV_KEY_5},
    {'&', KV_KEY_7},
    {'\'', KV_KEY_SINGLE_QUOTE},
    {'(', KV_KEY_9},
    {')', KV_KEY_0},
    {'*', KV_KEY_8},
    {'+', KV_KEY_EQUALS},
    {',', KV_KEY_COMMA},
    {'-', KV_KEY_MINUS},
    {'.', KV_KEY_PERIOD},
    {'/', KV_KEY_SLASH},
    {':', KV_KEY_SEMICOLON},
    {';', KV_KEY_SEMICOLON},
    {'<', KV_KEY_COMMA},
    {'=', KV_KEY_EQUALS},
    {'>', KV_KEY_PERIOD},
    {'?', KV_KEY_SLASH},
    {'@', KV_KEY_2},
    {'[', KV_KEY_LEFT_BRACKET},
    {'\\', KV_KEY_BACKSLASH},
    {']', KV_KEY_RIGHT_BRACKET},
    {'^', KV_KEY_6},
    {'_', KV_KEY_MINUS},
    {'`', KV_KEY_GRAVE},
    {'{', KV_KEY_LEFT_BRACKET},
    {'|', KV_KEY_BACKSLASH},
    {'}', KV_KEY_RIGHT_BRACKET},
    {'~', KV_KEY_GRAVE},
};

// Where the Japanese 106-key layout puts a character elsewhere.
const symbol_key_t jp106_punctuation[] = {
    {'"', KV_KEY_2},
    {'&', KV_KEY_6},
    {'\'', KV_KEY_7},
    {'(', KV_KEY_8},
    {')', KV_KEY_9},
    {'*', KV_KEY_SINGLE_QUOTE},
    {'+', KV_KEY_SEMICOLON},
    {':', KV_KEY_SINGLE_QUOTE},
    {'=', KV_KEY_MINUS},
    {'@', KV_KEY_LEFT_BRACKET},
    {'[', KV_KEY_RIGHT_BRACKET},
    {'\\', KEY_JP_RO},
    {']', KV_KEY_BACKSLASH},
    {'^', KV_KEY_EQUALS},
    {'_', KEY_JP_RO},
    {'`', KV_KEY_LEFT_BRACKET},
    {'{', KV_KEY_RIGHT_BRACKET},
    {'|', KEY_JP_YEN},
    {'}', KV_KEY_BACKSLASH},
    {'~', KV_KEY_EQUALS},
};

// The two tables of 95 printable characters, built once from the lists above.
struct printable_tables_t {
  u32 us[95];
  u32 jp[95];
  printable_tables_t() {
    for (unsigned c = 0x20; c <= 0x7E; c++) {
      u32 key = 0;
      if (c >= 'A' && c <= 'Z') key = KV_KEY_A + (c - 'A');
      if (c >= 'a' && c <= 'z') key = KV_KEY_A + (c - 'a');
      if (c >= '0' && c <= '9') key = KV_KEY_0 + (c - '0');
      us[c - 0x20] = jp[c - 0x20] = key;
    }
    for (const symbol_key_t& s : us_punctuation) us[s.sym - 0x20] = jp[s.sym - 0x20] = s.key;
    for (const symbol_key_t& s : jp106_punctuation) jp[s.sym - 0x20] = s.key;
  }
};
const printable_tables_t printable;

// Function, editing, modifier and keypad keys.
const symbol_key_t special_keys[] = {
    {0xFF08, KV_KEY_BACKSPACE},
    {0xFF09, KV_KEY_TAB},
    {0xFE20, KV_KEY_TAB},
    {0xFF0D, KV_KEY_ENTER},
    {0xFF13, KV_KEY_PAUSE},
    {0xFF14, KV_KEY_SCRL_LOCK},
    {0xFF1B, KV_KEY_ESC},
    {0xFF50, KV_KEY_HOME},
    {0xFF51, KV_KEY_LEFT},
    {0xFF52, KV_KEY_UP},
    {0xFF53, KV_KEY_RIGHT},
    {0xFF54, KV_KEY_DOWN},
    {0xFF55, KV_KEY_PAGE_UP},
    {0xFF56, KV_KEY_PAGE_DOWN},
    {0xFF57, KV_KEY_END},
    {0xFF61, KV_KEY_PRINT},
    {0xFF63, KV_KEY_INSERT},
    {0xFF7F, KV_KEY_NUM_LOCK},
    {0xFFFF, KV_KEY_DELETE},
    {0xFFE1, KV_KEY_SHIFT_L},
    {0xFFE2, KV_KEY_SHIFT_R},
    {0xFFE3, KV_KEY_CTRL_L},
    {0xFFE4, KV_KEY_CTRL_R},
    {0xFFE5, KV_KEY_CAPS_LOCK},
    {0xFFE9, KV_KEY_ALT_L},
    {0xFFEA, KV_KEY_ALT_R},
    {0xFF8D, KV_KEY_KP_ENTER},
    {0xFFAA, KV_KEY_KP_MULTIPLY},
    {0xFFAB, KV_KEY_KP_ADD},
    {0xFFAD, KV_KEY_KP_SUBTRACT},
    {0xFFAF, KV_KEY_KP_DIVIDE},
    {0xFFAE, KV_KEY_KP_DELETE},
    // The keypad's navigation symbols and its digits name the same keys.
    {0xFF95, KV_KEY_KP_HOME},
    {0xFFB7, KV_KEY_KP_HOME},
    {0xFF97, KV_KEY_KP_UP},
    {0xFFB8, KV_KEY_KP_UP},
    {0xFF9A, KV_KEY_KP_PAGE_UP},
    {0xFFB9, KV_KEY_KP_PAGE_UP},
    {0xFF96, KV_KEY_KP_LEFT},
    {0xFFB4, KV_KEY_KP_LEFT},
    {0xFF9D, KV_KEY_KP_5},
    {0xFFB5, KV_KEY_KP_5},
    {0xFF98, KV_KEY_KP_RIGHT},
    {0xFFB6, KV_KEY_KP_RIGHT},
    {0xFF9C, KV_KEY_KP_END},
    {0xFFB1, KV_KEY_KP_END},
    {0xFF99, KV_KEY_KP_DOWN},
    {0xFFB2, KV_KEY_KP_DOWN},
    {0xFF9B, KV_KEY_KP_PAGE_DOWN},
    {0xFFB3, KV_KEY_KP_PAGE_DOWN},
    {0xFF9E, KV_KEY_KP_INSERT},
    {0xFFB0, KV_KEY_KP_INSERT},
    {0xFF9F, KV_KEY_KP_DELETE},
    // Japanese keys.
    {0x00A5, KEY_JP_YEN},
    {0x00A6, 46},
    {0xFF21, KV_KEY_GRAVE},
    {0xFF22, KEY_JP_MUHENKAN},
    {0xFF23, KEY_JP_HENKAN},
    {0xFF3E, KEY_JP_HENKAN},
};

// Keys the viewer's host treats as locking toggles: each press is a full tap.
const symbol_key_t tap_keys[] = {
    {0xFF25, KEY_JP_KANA},  {0xFF26, KEY_JP_KANA},  {0xFF27, KEY_JP_KANA},
    {0xFF28, KV_KEY_GRAVE}, {0xFF29, KV_KEY_GRAVE},
};

}  // namespace

rfb_key_action_t rfb_translate_keysym(u32 keysym, bool jp106) {
  if (keysym >= 0x20 && keysym <= 0x7E)
    return {rfb_key_action_t::KEY, (jp106 ? printable.jp : printable.us)[keysym - 0x20]};
  if (keysym >= 0xFFBE && keysym <= 0xFFC9) return {rfb_key_action_t::KEY, KV_KEY_F1 + (keysym - 0xFFBE)};
  for (const symbol_key_t& s : special_keys)
    if (s.sym == keysym) return {rfb_key_action_t::KEY, s.key};
  for (const symbol_key_t& s : tap_keys)
    if (s.sym == keysym) return {rfb_key_action_t::TAP, s.key};
  return {rfb_key_action_t::UNHANDLED, 0};
}

// ---- Host-key names of keymap files

namespace {

struct keysym_name_t {
  const char* name;
  u32 sym;
};

// The standard's names of the Latin-1 symbols, in code order from 0x20 to 0x7E and from
// 0xA0 to 0xFF.
const char* const latin1_low[95] = {
    "space",       "exclam",
    "quotedbl",    "numbersign",
    "dollar",      "percent",
    "ampersand",   "apostrophe",
    "parenleft",   "parenright",
    "asterisk",    "plus",
    "comma",       "minus",
    "period",      "slash",
    "0",           "1",
    "2",           "3",
    "4",           "5",
    "6",           "7",
    "8",           "9",
    "colon",       "semicolon",
    "less",        "equal",
    "greater",     "question",
    "at",          "A",
    "B",           "C",
    "D",           "E",
    "F",           "G",
    "H",           "I",
    "J",           "K",
    "L",           "M",
    "N",           "O",
    "P",           "Q",
    "R",           "S",
    "T",           "U",
    "V",           "W",
    "X",           "Y",
    "Z",           "bracketleft",
    "backslash",   "bracketright",
    "asciicircum", "underscore",
    "grave",       "a",
    "b",           "c",
    "d",           "e",
    "f",           "g",
    "h",           "i",
    "j",           "k",
    "l",           "m",
    "n",           "o",
    "p",           "q",
    "r",           "s",
    "t",           "u",
    "v",           "w",
    "x",           "y",
    "z",           "braceleft",
    "bar",         "braceright",
    "asciitilde",
};
const char* const latin1_high[96] = {
    "nobreakspace",
    "exclamdown",
    "cent",
    "sterling",
    "currency",
    "yen",
    "brokenbar",
    "section",
    "diaeresis",
    "copyright",
    "ordfeminine",
    "guillemotleft",
    "notsign",
    "hyphen",
    "registered",
    "macron",
    "degree",
    "plusminus",
    "twosuperior",
    "threesuperior",
    "acute",
    "mu",
    "paragraph",
    "periodcentered",
    "cedilla",
    "onesuperior",
    "masculine",
    "guillemotright",
    "onequarter",
    "onehalf",
    "threequarters",
    "questiondown",
    "Agrave",
    "Aacute",
    "Acircumflex",
    "Atilde",
    "Adiaeresis",
    "Aring",
    "AE",
    "Ccedilla",
    "Egrave",
    "Eacute",
    "Ecircumflex",
    "Ediaeresis",
    "Igrave",
    "Iacute",
    "Icircumflex",
    "Idiaeresis",
    "ETH",
    "Ntilde",
    "Ograve",
    "Oacute",
    "Ocircumflex",
    "Otilde",
    "Odiaeresis",
    "multiply",
    "Oslash",
    "Ugrave",
    "Uacute",
    "Ucircumflex",
    "Udiaeresis",
    "Yacute",
    "THORN",
    "ssharp",
    "agrave",
    "aacute",
    "acircumflex",
    "atilde",
    "adiaeresis",
    "aring",
    "ae",
    "ccedilla",
    "egrave",
    "eacute",
    "ecircumflex",
    "ediaeresis",
    "igrave",
    "iacute",
    "icircumflex",
    "idiaeresis",
    "eth",
    "ntilde",
    "ograve",
    "oacute",
    "ocircumflex",
    "otilde",
    "odiaeresis",
    "division",
    "oslash",
    "ugrave",
    "uacute",
    "ucircumflex",
    "udiaeresis",
    "yacute",
    "thorn",
    "ydiaeresis",
};

// Every other name a keymap file may use, with its value.
const keysym_name_t other_names[] = {
    {"Ooblique", 0xD8},
    {"ooblique", 0xF8},
    {"EuroSign", 0x20AC},
    {"ISO_Level3_Shift", 0xFE03},
    {"ISO_Left_Tab", 0xFE20},
    {"dead_grave", 0xFE50},
    {"dead_acute", 0xFE51},
    {"dead_circumflex", 0xFE52},
    {"dead_tilde", 0xFE53},
    {"BackSpace", 0xFF08},
    {"Tab", 0xFF09},
    {"Linefeed", 0xFF0A},
    {"Clear", 0xFF0B},
    {"Return", 0xFF0D},
    {"Pause", 0xFF13},
    {"Scroll_Lock", 0xFF14},
    {"Sys_Req", 0xFF15},
    {"Escape", 0xFF1B},
    {"Kanji", 0xFF21},
    {"Muhenkan", 0xFF22},
    {"Henkan", 0xFF23},
    {"Romaji", 0xFF24},
    {"Hiragana", 0xFF25},
    {"Katakana", 0xFF26},
    {"Hiragana_Katakana", 0xFF27},
    {"Zenkaku", 0xFF28},
    {"Hankaku", 0xFF29},
    {"Zenkaku_Hankaku", 0xFF2A},
    {"Touroku", 0xFF2B},
    {"Eisu_Toggle", 0xFF30},
    {"Zen_Koho", 0xFF3D},
    {"Mae_Koho", 0xFF3E},
    {"Delete", 0xFFFF},
    {"Home", 0xFF50},
    {"Left", 0xFF51},
    {"Up", 0xFF52},
    {"Right", 0xFF53},
    {"Down", 0xFF54},
    {"Page_Up", 0xFF55},
    {"Page_Down", 0xFF56},
    {"End", 0xFF57},
    {"Begin", 0xFF58},
    {"Select", 0xFF60},
    {"Print", 0xFF61},
    {"Execute", 0xFF62},
    {"Insert", 0xFF63},
    {"Menu", 0xFF67},
    {"Cancel", 0xFF69},
    {"Help", 0xFF6A},
    {"Break", 0xFF6B},
    {"Num_Lock", 0xFF7F},
    {"KP_Space", 0xFF80},
    {"KP_Tab", 0xFF89},
    {"KP_Enter", 0xFF8D},
    {"KP_Home", 0xFF95},
    {"KP_Left", 0xFF96},
    {"KP_Up", 0xFF97},
    {"KP_Right", 0xFF98},
    {"KP_Down", 0xFF99},
    {"KP_Prior", 0xFF9A},
    {"KP_Page_Up", 0xFF9A},
    {"KP_Next", 0xFF9B},
    {"KP_Page_Down", 0xFF9B},
    {"KP_End", 0xFF9C},
    {"KP_Begin", 0xFF9D},
    {"KP_Insert", 0xFF9E},
    {"KP_Delete", 0xFF9F},
    {"KP_Equal", 0xFFBD},
    {"KP_Multiply", 0xFFAA},
    {"KP_Add", 0xFFAB},
    {"KP_Separator", 0xFFAC},
    {"KP_Subtract", 0xFFAD},
    {"KP_Decimal", 0xFFAE},
    {"KP_Divide", 0xFFAF},
    {"KP_F1", 0xFF91},
    {"KP_F2", 0xFF92},
    {"KP_F3", 0xFF93},
    {"KP_F4", 0xFF94},
    {"KP_0", 0xFFB0},
    {"KP_1", 0xFFB1},
    {"KP_2", 0xFFB2},
    {"KP_3", 0xFFB3},
    {"KP_4", 0xFFB4},
    {"KP_5", 0xFFB5},
    {"KP_6", 0xFFB6},
    {"KP_7", 0xFFB7},
    {"KP_8", 0xFFB8},
    {"KP_9", 0xFFB9},
    {"F1", 0xFFBE},
    {"F2", 0xFFBF},
    {"F3", 0xFFC0},
    {"F4", 0xFFC1},
    {"F5", 0xFFC2},
    {"F6", 0xFFC3},
    {"F7", 0xFFC4},
    {"F8", 0xFFC5},
    {"F9", 0xFFC6},
    {"F10", 0xFFC7},
    {"F11", 0xFFC8},
    {"F12", 0xFFC9},
    {"Shift_L", 0xFFE1},
    {"Shift_R", 0xFFE2},
    {"Control_L", 0xFFE3},
    {"Control_R", 0xFFE4},
    {"Caps_Lock", 0xFFE5},
    {"Shift_Lock", 0xFFE6},
    {"Meta_L", 0xFFE7},
    {"Meta_R", 0xFFE8},
    {"Alt_L", 0xFFE9},
    {"Alt_R", 0xFFEA},
    {"Super_L", 0xFFEB},
    {"Super_R", 0xFFEC},
};
constexpr unsigned kOtherNames = sizeof(other_names) / sizeof(other_names[0]);
static_assert(kOtherNames == 112, "two Latin-1 aliases and 110 other key names");

}  // namespace

u32 rfb_keysym_by_name(const char* name) {
  if (!name || strncmp(name, "XK_", 3) != 0) return 0xFFFFFFFFu;
  const char* rest = name + 3;
  for (unsigned i = 0; i < 95; i++)
    if (!strcmp(rest, latin1_low[i])) return 0x20 + i;
  for (unsigned i = 0; i < 96; i++)
    if (!strcmp(rest, latin1_high[i])) return 0xA0 + i;
  for (const keysym_name_t& n : other_names)
    if (!strcmp(rest, n.name)) return n.sym;
  return 0xFFFFFFFFu;
}

unsigned rfb_keysym_name_count() { return 95 + 96 + kOtherNames; }
