// The lexer's tokens for the lines whose scanning the commands rely on: the longest match,
// the order of the rules between matches of one length, the examine and disassembly
// conditions, numbers, strings and comments.
#include <gtest/gtest.h>

#include <string>

#include "debugger/dbg_lexer.h"

namespace {

// The tokens of a line as "NAME" or "NAME=value" words (a keyword by its first text, so
// "c" for continue and "?" for calc), the values of numbers in hex.
std::string tokens(const char* line) {
  kv_lexer_reset_condition();
  kv_lexer_set_input(line);
  std::string out;
  for (int t = kvlex();; t = kvlex()) {
    if (!out.empty()) out += ' ';
    out += kv_token_name(t);
    if (t == KV_TOK_NUMBER || (t >= KV_TOK_REG8L && t <= KV_TOK_SEGREG) || t == KV_TOK_ON ||
        t == KV_TOK_OFF) {
      char buf[32];
      snprintf(buf, sizeof(buf), "=%llx", static_cast<unsigned long long>(kv_token_value.number));
      out += buf;
    } else if (t == KV_TOK_XFORMAT || t == KV_TOK_DISFORMAT || t == KV_TOK_STRING || t == KV_TOK_WORD ||
               t == KV_TOK_IDENT || t == KV_TOK_DOLLARNAME) {
      out += "=" + kv_token_value.text;
    }
    if (t == KV_TOK_END) return out;
  }
}

struct lex_case_t {
  const char* line;
  const char* want;
};

TEST(DebuggerLexer, TokensOfCommandLines) {
  const lex_case_t cases[] = {
      {"x /10xb 0x100\n", "x XFORMAT=/10xb NUMBER=100 NL END"},
      {"x 5\n", "x NUMBER=5 NL END"},
      {"xp /4 ax\n", "x XFORMAT=/4 REG16=0 NL END"},
      {"u /x 5\n", "u / x NUMBER=5 NL END"},  // '/' ends DISASM and is the division
      {"u /12 switch-mode\n", "u DISFORMAT=/12 switch-mode NL END"},
      {"set setx\n", "set WORD=setx NL END"},
      {"- -- -x a-1\n", "- WORD=-- WORD=-x WORD=a- NUMBER=1 NL END"},
      {"a1 ab_c Abc r16 STEP\n", "IDENT=a1 IDENT=ab_c IDENT=Abc IDENT=r16 IDENT=STEP NL END"},
      {"0x\n", "NUMBER=0 x NL END"},
      {"08 010 0x1F 99999999999999999999\n", "NUMBER=8 NUMBER=8 NUMBER=1f NUMBER=ffffffffffffffff NL END"},
      {"s;s\n", "step NL step NL END"},
      {"# note\n", "NL END"},
      {"calc 1 # c\n", "? NUMBER=1 NL END"},
      {"\"a\\\"b\" 'c d'\n", "STRING=a\\\"b STRING=c d NL END"},
      {"\"open\n", "\" WORD=open NL END"},
      {"al ah r9b r15w r8d r8 spl cs gs\n",
       "REG8L=0 REG8H=0 REG8L=9 REG16=f REG32=8 REG64=8 REG8L=4 SEGREG=1 SEGREG=5 NL END"},
      {"ip eip rip flags eflags\n", "IP EIP RIP FLAGS WORD=eflags NL END"},
      {"on off $cpu ? h\n", "on=1 off=0 DOLLARNAME=$cpu ? h NL END"},
      {"a>>b<<c:d=e . ,\n", "WORD=a SHR break SHL c : delete = WORD=e . , NL END"},
      {"trace-reg print-stack bpe bpl\n", "trace-reg print-stack bpe REG8L=5 NL END"},
      {"", "END"},
  };
  for (const lex_case_t& c : cases) EXPECT_EQ(tokens(c.line), c.want) << "line: " << c.line;
}

TEST(DebuggerLexer, ExamineConditionOutlivesItsLine) {
  // A line that ends right after 'x' leaves the scanner in EXAMINE; the next line's first
  // character brings it back unless that line starts with a format.
  kv_lexer_reset_condition();
  kv_lexer_set_input("x");
  EXPECT_EQ(kvlex(), KV_TOK_X);
  EXPECT_EQ(kvlex(), KV_TOK_END);
  EXPECT_EQ(kv_lexer_condition(), KV_LEX_EXAMINE);
  kv_lexer_set_input("/8x\n");
  EXPECT_EQ(kvlex(), KV_TOK_XFORMAT);
  EXPECT_EQ(kv_lexer_condition(), KV_LEX_INITIAL);
}

}  // namespace
