#include "debugger/dbg_lexer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

kv_token_value_t kv_token_value;

namespace {

struct keyword_t {
  const char* text;
  int token;
};

// Lower case only: the same words in capitals are identifiers.
constexpr keyword_t kKeywords[] = {
    {"set", KV_TOK_SET},
    {"on", KV_TOK_ON},
    {"off", KV_TOK_OFF},
    {"crc", KV_TOK_CRC},
    {"c", KV_TOK_CONTINUE},
    {"cont", KV_TOK_CONTINUE},
    {"continue", KV_TOK_CONTINUE},
    {"step", KV_TOK_STEP},
    {"s", KV_TOK_STEP},
    {"next", KV_TOK_NEXT},
    {"n", KV_TOK_NEXT},
    {"p", KV_TOK_NEXT},
    {"blist", KV_TOK_BLIST},
    {"vb", KV_TOK_VBREAK},
    {"vbreak", KV_TOK_VBREAK},
    {"lb", KV_TOK_LBREAK},
    {"lbreak", KV_TOK_LBREAK},
    {"break", KV_TOK_PBREAK},
    {"b", KV_TOK_PBREAK},
    {"pb", KV_TOK_PBREAK},
    {"pbreak", KV_TOK_PBREAK},
    {"info", KV_TOK_INFO},
    {"cr", KV_TOK_CREG},
    {"creg", KV_TOK_CREG},
    {"dr", KV_TOK_DREG},
    {"dreg", KV_TOK_DREG},
    {"sreg", KV_TOK_SREG},
    {"r", KV_TOK_R},
    {"reg", KV_TOK_REGS},
    {"regs", KV_TOK_REGS},
    {"registers", KV_TOK_REGS},
    {"fp", KV_TOK_FPU},
    {"fpu", KV_TOK_FPU},
    {"sse", KV_TOK_SSE},
    {"ymm", KV_TOK_YMM},
    {"mmx", KV_TOK_MMX},
    {"cpu", KV_TOK_CPU},
    {"idt", KV_TOK_IDT},
    {"ivt", KV_TOK_IVT},
    {"gdt", KV_TOK_GDT},
    {"ldt", KV_TOK_LDT},
    {"tss", KV_TOK_TSS},
    {"tab", KV_TOK_TAB},
    {"linux", KV_TOK_LINUX},
    {"delete", KV_TOK_DELETE},
    {"del", KV_TOK_DELETE},
    {"d", KV_TOK_DELETE},
    {"bpe", KV_TOK_BPE},
    {"bpd", KV_TOK_BPD},
    {"quit", KV_TOK_QUIT},
    {"exit", KV_TOK_QUIT},
    {"q", KV_TOK_QUIT},
    {"x", KV_TOK_X},
    {"xp", KV_TOK_X},
    {"restore", KV_TOK_RESTORE},
    {"writemem", KV_TOK_WRITEMEM},
    {"setpmem", KV_TOK_SETPMEM},
    {"query", KV_TOK_QUERY},
    {"pending", KV_TOK_PENDING},
    {"take", KV_TOK_TAKE},
    {"dma", KV_TOK_DMA},
    {"irq", KV_TOK_IRQ},
    {"tlb", KV_TOK_TLB},
    {"u", KV_TOK_DISASM},
    {"disasm", KV_TOK_DISASM},
    {"hex", KV_TOK_HEX},
    {"instrument", KV_TOK_INSTRUMENT},
    {"stop", KV_TOK_STOP},
    {"doit", KV_TOK_DOIT},
    {"trace", KV_TOK_TRACE},
    {"trace-reg", KV_TOK_TRACE_REG},
    {"trace-mem", KV_TOK_TRACE_MEM},
    {"switch-mode", KV_TOK_SWITCH_MODE},
    {"size", KV_TOK_SIZE},
    {"ptime", KV_TOK_PTIME},
    {"sb", KV_TOK_SB},
    {"sba", KV_TOK_SBA},
    {"modebp", KV_TOK_MODEBP},
    {"vmexitbp", KV_TOK_VMEXITBP},
    {"print-stack", KV_TOK_PRINT_STACK},
    {"watch", KV_TOK_WATCH},
    {"unwatch", KV_TOK_UNWATCH},
    {"read", KV_TOK_READ},
    {"w", KV_TOK_WRITE},
    {"write", KV_TOK_WRITE},
    {"show", KV_TOK_SHOW},
    {"ldsym", KV_TOK_LDSYM},
    {"symbols", KV_TOK_SYMBOLS},
    {"slist", KV_TOK_SLIST},
    {"global", KV_TOK_GLOBAL},
    {"where", KV_TOK_WHERE},
    {"print-string", KV_TOK_PRINT_STRING},
    {"page", KV_TOK_PAGE},
    {"vga", KV_TOK_VGA},
    {"device", KV_TOK_DEVICE},
    {"all", KV_TOK_ALL},
    // registers: the value is the register's number
    {"al", KV_TOK_REG8L},
    {"cl", KV_TOK_REG8L},
    {"dl", KV_TOK_REG8L},
    {"bl", KV_TOK_REG8L},
    {"spl", KV_TOK_REG8L},
    {"bpl", KV_TOK_REG8L},
    {"sil", KV_TOK_REG8L},
    {"dil", KV_TOK_REG8L},
    {"ah", KV_TOK_REG8H},
    {"ch", KV_TOK_REG8H},
    {"dh", KV_TOK_REG8H},
    {"bh", KV_TOK_REG8H},
    {"ax", KV_TOK_REG16},
    {"cx", KV_TOK_REG16},
    {"dx", KV_TOK_REG16},
    {"bx", KV_TOK_REG16},
    {"sp", KV_TOK_REG16},
    {"bp", KV_TOK_REG16},
    {"si", KV_TOK_REG16},
    {"di", KV_TOK_REG16},
    {"eax", KV_TOK_REG32},
    {"ecx", KV_TOK_REG32},
    {"edx", KV_TOK_REG32},
    {"ebx", KV_TOK_REG32},
    {"esp", KV_TOK_REG32},
    {"ebp", KV_TOK_REG32},
    {"esi", KV_TOK_REG32},
    {"edi", KV_TOK_REG32},
    {"rax", KV_TOK_REG64},
    {"rcx", KV_TOK_REG64},
    {"rdx", KV_TOK_REG64},
    {"rbx", KV_TOK_REG64},
    {"rsp", KV_TOK_REG64},
    {"rbp", KV_TOK_REG64},
    {"rsi", KV_TOK_REG64},
    {"rdi", KV_TOK_REG64},
    {"ip", KV_TOK_IP},
    {"eip", KV_TOK_EIP},
    {"rip", KV_TOK_RIP},
    {"es", KV_TOK_SEGREG},
    {"cs", KV_TOK_SEGREG},
    {"ss", KV_TOK_SEGREG},
    {"ds", KV_TOK_SEGREG},
    {"fs", KV_TOK_SEGREG},
    {"gs", KV_TOK_SEGREG},
    {"flags", KV_TOK_FLAGS},
    {"h", KV_TOK_HELP},
    {"help", KV_TOK_HELP},
    {"?", KV_TOK_CALC},
    {"calc", KV_TOK_CALC},
};

// Register numbers in the order of each family's texts above.
int register_number(const char* text, size_t len, int token) {
  static const char* const kFamilies[][8] = {
      {"al", "cl", "dl", "bl", "spl", "bpl", "sil", "dil"},
      {"ah", "ch", "dh", "bh", nullptr, nullptr, nullptr, nullptr},
      {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"},
      {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"},
      {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"},
      {"es", "cs", "ss", "ds", "fs", "gs", nullptr, nullptr},
  };
  int family = token == KV_TOK_SEGREG ? 5 : token - KV_TOK_REG8L;
  for (int n = 0; n < 8; n++) {
    const char* r = kFamilies[family][n];
    if (r && strlen(r) == len && !memcmp(r, text, len)) return n;
  }
  return -1;
}

const char* input = "";
size_t pos = 0;
kv_lex_condition_t condition = KV_LEX_INITIAL;

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool ident_start(char c) { return lower(c) || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || digit(c); }
bool hex_digit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

size_t run(const char* s, bool (*pred)(char)) {
  size_t n = 0;
  while (s[n] && pred(s[n])) n++;
  return n;
}

// "r8" to "r15" with an optional b, w or d suffix: the extended registers.
int extended_register(const char* s, size_t* len) {
  if (s[0] != 'r' || !digit(s[1])) return 0;
  size_t n = 1 + run(s + 1, digit);
  if (n > 3) return 0;
  int number = atoi(std::string(s + 1, n - 1).c_str());
  if (number < 8 || number > 15 || (n == 3 && s[1] == '0')) return 0;
  int token = KV_TOK_REG64;
  switch (s[n]) {
    case 'b':
      token = KV_TOK_REG8L;
      n++;
      break;
    case 'w':
      token = KV_TOK_REG16;
      n++;
      break;
    case 'd':
      token = KV_TOK_REG32;
      n++;
      break;
    default: break;
  }
  *len = n;
  kv_token_value.number = u64(number);
  return token;
}

u64 convert(const std::string& digits, int base) {
  errno = 0;
  return strtoull(digits.c_str(), nullptr, base);  // saturates as the numbers' contract says
}

int finish(int token, size_t start, size_t len) {
  kv_token_value.scanned.assign(input + start, len);
  pos = start + len;
  return token;
}

// The formats of the examine and disassembly conditions at s ("/" first), or 0.
size_t format_length(const char* s, bool letters) {
  if (s[0] != '/') return 0;
  size_t n = 1 + run(s + 1, digit);
  if (!letters) return n > 1 ? n : 0;
  size_t l = 0;
  while (s[n + l] && strchr("mxduotcsibhwg", s[n + l])) l++;
  if (l) return n + l;
  return n > 1 ? n : 0;
}

}  // namespace

void kv_lexer_set_input(const char* text) {
  input = text ? text : "";
  pos = 0;
}

kv_lex_condition_t kv_lexer_condition() { return condition; }
void kv_lexer_reset_condition() { condition = KV_LEX_INITIAL; }

int kvlex() {
  kv_token_value.text.clear();
  kv_token_value.number = 0;
  for (;;) {
    const char* s = input + pos;
    if (*s == ' ' || *s == '\t') {
      pos++;
      continue;
    }
    if (*s == 0) {
      kv_token_value.scanned.clear();
      return KV_TOK_END;
    }
    if (condition != KV_LEX_INITIAL) {
      if (*s == ';' || *s == '\n') return finish(KV_TOK_NL, pos, 1);
      if (size_t n = format_length(s, condition == KV_LEX_EXAMINE)) {
        int token = condition == KV_LEX_EXAMINE ? KV_TOK_XFORMAT : KV_TOK_DISFORMAT;
        condition = KV_LEX_INITIAL;
        kv_token_value.text.assign(s, n);
        return finish(token, pos, n);
      }
      condition = KV_LEX_INITIAL;  // the character is scanned again as an ordinary token
      continue;
    }
    if (*s == '#') {
      while (input[pos] && input[pos] != '\n') pos++;
      continue;
    }
    if (*s == ';' || *s == '\n') return finish(KV_TOK_NL, pos, 1);

    // The longest match of every rule, the earliest rule winning a tie.
    int best = 0;
    size_t best_len = 0;
    u64 best_number = 0;
    auto offer = [&](int token, size_t len, u64 number) {
      if (len > best_len) {
        best = token;
        best_len = len;
        best_number = number;
      }
    };
    for (const keyword_t& k : kKeywords) {
      size_t n = strlen(k.text);
      if (n > best_len && !strncmp(s, k.text, n)) {
        u64 v = k.token == KV_TOK_ON ? 1 : 0;
        if (k.token >= KV_TOK_REG8L && k.token <= KV_TOK_SEGREG) v = u64(register_number(s, n, k.token));
        offer(k.token, n, v);
      }
    }
    size_t reg_len;
    if (int t = extended_register(s, &reg_len)) offer(t, reg_len, kv_token_value.number);
    if (strchr("+-*/&|^!@()", *s)) offer(*s, 1, 0);
    if ((s[0] == '>' && s[1] == '>') || (s[0] == '<' && s[1] == '<'))
      offer(s[0] == '>' ? KV_TOK_SHR : KV_TOK_SHL, 2, 0);
    size_t string_len = 0;
    if (*s == '"' || *s == '\'') {
      size_t n = 1;
      while (s[n] && s[n] != *s && s[n] != '\n') n += (s[n] == '\\' && s[n + 1] && s[n + 1] != '\n') ? 2 : 1;
      if (s[n] == *s) string_len = n + 1;
      offer(KV_TOK_STRING, string_len, 0);
    }
    if (s[0] == '0' && s[1] == 'x' && hex_digit(s[2])) {
      size_t n = 2 + run(s + 2, hex_digit);
      offer(KV_TOK_NUMBER, n, convert(std::string(s + 2, n - 2), 16));
    }
    if (s[0] == '0' && s[1] >= '0' && s[1] <= '7') {
      size_t n = 1;
      while (s[n] >= '0' && s[n] <= '7') n++;
      offer(KV_TOK_NUMBER, n, convert(std::string(s, n), 8));
    }
    if (digit(*s)) {
      size_t n = run(s, digit);
      offer(KV_TOK_NUMBER, n, convert(std::string(s, n), 10));
    }
    offer(KV_TOK_WORD, run(s, [](char c) { return lower(c) || c == '-'; }), 0);
    if (s[0] == '$' && ident_start(s[1])) offer(KV_TOK_DOLLARNAME, 1 + run(s + 1, ident_char), 0);
    if (ident_start(*s)) offer(KV_TOK_IDENT, run(s, ident_char), 0);
    if (!best_len) offer(u8(*s), 1, 0);  // any other character is a token of its own code

    kv_token_value.number = best_number;
    if (best == KV_TOK_STRING) {
      kv_token_value.text.assign(s + 1, best_len - 2);
    } else if (best != KV_TOK_NUMBER) {
      kv_token_value.text.assign(s, best_len);
    }
    if (best == KV_TOK_X) condition = KV_LEX_EXAMINE;
    if (best == KV_TOK_DISASM) condition = KV_LEX_DISASM;
    return finish(best, pos, best_len);
  }
}

const char* kv_token_name(int token) {
  static const char* const kNames[] = {
      "REG8L",   "REG8H",     "REG16",  "REG32",  "REG64", "SEGREG", "IP",         "EIP", "RIP", "FLAGS",
      "XFORMAT", "DISFORMAT", "NUMBER", "STRING", "WORD",  "IDENT",  "DOLLARNAME", "SHR", "SHL", "NL"};
  static char one[2];
  if (token == KV_TOK_END) return "END";
  if (token > 0 && token < 256) {
    one[0] = char(token);
    return one;
  }
  if (token >= KV_TOK_REG8L && token < KV_TOK_LAST) return kNames[token - KV_TOK_REG8L];
  // A keyword: the first of its texts.
  for (const keyword_t& k : kKeywords)
    if (k.token == token) return k.text;
  return "?";
}
