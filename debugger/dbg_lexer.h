// The debugger's command lexer: one command line in, the parser's tokens out. A
// longest-match scanner; between rules of the same length the earlier rule wins (blanks,
// keywords, registers, ip/eip/rip, segment registers, flags, the examine and disassembly
// formats, operators, strings, numbers, words, $names, identifiers, end of command,
// comments, any other character).
#pragma once

#include <string>

#include "framework/types.h"

// Token codes. Characters that reach the parser as themselves (':' '=' '+' ...) use their
// own code below 256; 0 is the end of the input text.
enum kv_token_t : int {
  KV_TOK_END = 0,
  KV_TOK_FIRST = 258,
  // keywords (several texts may share one token)
  KV_TOK_SET = KV_TOK_FIRST,
  KV_TOK_ON,
  KV_TOK_OFF,
  KV_TOK_CRC,
  KV_TOK_CONTINUE,
  KV_TOK_STEP,
  KV_TOK_NEXT,
  KV_TOK_BLIST,
  KV_TOK_VBREAK,
  KV_TOK_LBREAK,
  KV_TOK_PBREAK,
  KV_TOK_INFO,
  KV_TOK_CREG,
  KV_TOK_DREG,
  KV_TOK_SREG,
  KV_TOK_R,
  KV_TOK_REGS,
  KV_TOK_FPU,
  KV_TOK_SSE,
  KV_TOK_YMM,
  KV_TOK_MMX,
  KV_TOK_CPU,
  KV_TOK_IDT,
  KV_TOK_IVT,
  KV_TOK_GDT,
  KV_TOK_LDT,
  KV_TOK_TSS,
  KV_TOK_TAB,
  KV_TOK_LINUX,
  KV_TOK_DELETE,
  KV_TOK_BPE,
  KV_TOK_BPD,
  KV_TOK_QUIT,
  KV_TOK_X,
  KV_TOK_RESTORE,
  KV_TOK_WRITEMEM,
  KV_TOK_SETPMEM,
  KV_TOK_QUERY,
  KV_TOK_PENDING,
  KV_TOK_TAKE,
  KV_TOK_DMA,
  KV_TOK_IRQ,
  KV_TOK_TLB,
  KV_TOK_DISASM,
  KV_TOK_HEX,
  KV_TOK_INSTRUMENT,
  KV_TOK_STOP,
  KV_TOK_DOIT,
  KV_TOK_TRACE,
  KV_TOK_TRACE_REG,
  KV_TOK_TRACE_MEM,
  KV_TOK_SWITCH_MODE,
  KV_TOK_SIZE,
  KV_TOK_PTIME,
  KV_TOK_SB,
  KV_TOK_SBA,
  KV_TOK_MODEBP,
  KV_TOK_VMEXITBP,
  KV_TOK_PRINT_STACK,
  KV_TOK_WATCH,
  KV_TOK_UNWATCH,
  KV_TOK_READ,
  KV_TOK_WRITE,
  KV_TOK_SHOW,
  KV_TOK_LDSYM,
  KV_TOK_SYMBOLS,
  KV_TOK_SLIST,
  KV_TOK_GLOBAL,
  KV_TOK_WHERE,
  KV_TOK_PRINT_STRING,
  KV_TOK_PAGE,
  KV_TOK_VGA,
  KV_TOK_DEVICE,
  KV_TOK_ALL,
  KV_TOK_HELP,
  KV_TOK_CALC,
  // registers and the other named operands
  KV_TOK_REG8L,
  KV_TOK_REG8H,
  KV_TOK_REG16,
  KV_TOK_REG32,
  KV_TOK_REG64,
  KV_TOK_SEGREG,
  KV_TOK_IP,
  KV_TOK_EIP,
  KV_TOK_RIP,
  KV_TOK_FLAGS,
  // patterns
  KV_TOK_XFORMAT,
  KV_TOK_DISFORMAT,
  KV_TOK_NUMBER,
  KV_TOK_STRING,
  KV_TOK_WORD,
  KV_TOK_IDENT,
  KV_TOK_DOLLARNAME,
  KV_TOK_SHR,
  KV_TOK_SHL,
  KV_TOK_NL,  // '\n' and ';': the end of one command
  KV_TOK_LAST
};

// The value of the last token kvlex returned: its text as scanned (the error messages
// quote it), the text the token carries (strings lose their quotes) and its number
// (numbers, register numbers, 1 for "on" and 0 for "off").
struct kv_token_value_t {
  std::string scanned;
  std::string text;
  u64 number;
};
extern kv_token_value_t kv_token_value;

// The scanner's start conditions; the condition survives from one line to the next.
enum kv_lex_condition_t { KV_LEX_INITIAL, KV_LEX_EXAMINE, KV_LEX_DISASM };

// Makes `text` the input; the next token comes from its start. The text must stay valid
// until the parse ends.
void kv_lexer_set_input(const char* text);
int kvlex();
kv_lex_condition_t kv_lexer_condition();
void kv_lexer_reset_condition();
// A readable name of a token code, for tests and messages.
const char* kv_token_name(int token);
