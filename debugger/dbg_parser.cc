// The debugger's command parser: recursive descent over the lexer's tokens, one command
// at a time. A command's action runs once its closing newline token has been seen, so a
// syntax error anywhere in a command runs nothing of it (earlier commands of the line
// have run) and drops the rest of the line.
#include "debugger/dbg_parser.h"

#include <cstring>
#include <string>

#include "debugger/dbg_commands.h"
#include "debugger/dbg_lexer.h"
#include "framework/debug_hooks.h"

#if KV_DEBUGGER

namespace {

// One row of the help table: the token that names a command after 'help' and the lines to print
// for it. The match is on the token, not on the typed word, so spellings that the lexer turns into
// the same token share a row.
struct help_topic_t {
  int token;
  const char* text;
};

// The answer to a bare 'help' and to 'help help'. It is one string with a newline after each line,
// which is the shape print_lines needs to cut it up.
constexpr const char* kGeneralHelp =
    "h|help - show list of debugger commands\n"
    "h|help command - show short command description\n"
    "-*- Debugger control -*-\n"
    "    help, q|quit|exit, set, instrument, show, trace, trace-reg,\n"
    "    trace-mem, u|disasm, ldsym, slist\n"
    "-*- Execution control -*-\n"
    "    c|cont|continue, s|step, p|n|next, modebp, vmexitbp\n"
    "-*- Breakpoint management -*-\n"
    "    vb|vbreak, lb|lbreak, pb|pbreak|b|break, sb, sba, blist,\n"
    "    bpe, bpd, d|del|delete, watch, unwatch\n"
    "-*- CPU and memory contents -*-\n"
    "    x, xp, setpmem, writemem, crc, info,\n"
    "    r|reg|regs|registers, fp|fpu, mmx, sse, sreg, dreg, creg,\n"
    "    page, set, ptime, print-stack, ?|calc\n"
    "-*- Working with kelvo param tree -*-\n"
    "    show \"param\", restore\n";

// Searched from the top by help(), which stops at the first row whose token matches. 'r' and
// 'regs' are different tokens, so their text stands here twice. A command without a row, such as
// KV_TOK_WHERE or KV_TOK_TLB, makes 'help' on it a syntax error.
constexpr help_topic_t kHelpTopics[] = {
    {KV_TOK_QUIT, "q|quit|exit - quit debugger and emulator execution\n"},
    {KV_TOK_CONTINUE, "c|cont|continue - continue executing\n"},
    {KV_TOK_STEP,
     "s|step [count] - execute #count instructions on current processor (default is one instruction)\n"
     "s|step [cpu] <count> - execute #count instructions on processor #cpu\n"
     "s|step all <count> - execute #count instructions on all the processors\n"},
    {KV_TOK_NEXT, "n|next|p - execute instruction stepping over subroutines\n"},
    {KV_TOK_VBREAK, "vb|vbreak <seg:offset> - set a virtual address instruction breakpoint\n"},
    {KV_TOK_LBREAK, "lb|lbreak <addr> - set a linear address instruction breakpoint\n"},
    {KV_TOK_PBREAK, "p|pb|break|pbreak <addr> - set a physical address instruction breakpoint\n"},
    {KV_TOK_DELETE, "d|del|delete <n> - delete a breakpoint\n"},
    {KV_TOK_BPE, "bpe <n> - enable a breakpoint\n"},
    {KV_TOK_BPD, "bpd <n> - disable a breakpoint\n"},
    {KV_TOK_BLIST, "blist - list all breakpoints (same as 'info break')\n"},
    {KV_TOK_MODEBP, "modebp - toggles mode switch breakpoint\n"},
    {KV_TOK_VMEXITBP, "vmexitbp - toggles VMEXIT switch breakpoint\n"},
    {KV_TOK_CRC, "crc <addr1> <addr2> - show CRC32 for physical memory range addr1..addr2\n"},
    {KV_TOK_TRACE,
     "trace on  - print disassembly for every executed instruction\n"
     "trace off - disable instruction tracing\n"},
    {KV_TOK_TRACE_REG,
     "trace-reg on  - print all registers before every executed instruction\n"
     "trace-reg off - disable registers state tracing\n"},
    {KV_TOK_TRACE_MEM,
     "trace-mem on  - print all memory accesses occured during instruction execution\n"
     "trace-mem off - disable memory accesses tracing\n"},
    {KV_TOK_RESTORE,
     "restore <param_name> [path] - restore kelvo root param from the file\n"
     "for example:\n"
     "restore \"cpu0\" - restore CPU #0 from file \"cpu0\" in current directory\n"
     "restore \"cpu0\" \"/save\" - restore CPU #0 from file \"cpu0\" located in directory \"/save\"\n"},
    {KV_TOK_PTIME, "ptime - print current time (number of ticks since start of simulation)\n"},
    {KV_TOK_SB, "sb <delta> - insert a time breakpoint delta instructions into the future\n"},
    {KV_TOK_SBA, "sba <time> - insert breakpoint at specific time\n"},
    {KV_TOK_PRINT_STACK, "print-stack [num_words] - print the num_words top 16 bit words on the stack\n"},
    {KV_TOK_LDSYM, "ldsym [global] <filename> [offset] - load symbols from file\n"},
    {KV_TOK_SLIST, "slist [string] - list symbols whose preffix is string (same as 'info symbols')\n"},
    {KV_TOK_R,
     "r|reg|regs|registers - list of CPU registers and their contents (same as 'info registers')\n"},
    {KV_TOK_REGS,
     "r|reg|regs|registers - list of CPU registers and their contents (same as 'info registers')\n"},
    {KV_TOK_FPU, "fp|fpu - print FPU state\n"},
    {KV_TOK_MMX, "mmx - print MMX state\n"},
    {KV_TOK_SSE, "xmm|sse - print SSE state\n"},
    {KV_TOK_YMM, "ymm - print AVX state\n"},
    {KV_TOK_SREG, "sreg - show segment registers\n"},
    {KV_TOK_CREG, "creg - show control registers\n"},
    {KV_TOK_DREG, "dreg - show debug registers\n"},
    {KV_TOK_WRITEMEM,
     "writemem <filename> <laddr> <len> - dump 'len' bytes of virtual memory starting from the linear "
     "address 'laddr' into the file\n"},
    {KV_TOK_SETPMEM,
     "setpmem <addr> <datasize> <val> - set physical memory location of size 'datasize' to value 'val'\n"},
    {KV_TOK_DISASM,
     "u|disasm [/count] <start> <end> - disassemble instructions for given linear address\n"
     "    Optional 'count' is the number of disassembled instructions\n"
     "u|disasm switch-mode - switch between Intel and AT&T disassembler syntax\n"
     "u|disasm hex on/off - control disasm offsets and displacements format\n"
     "u|disasm size = n - tell debugger what segment size [16|32|64] to use\n"
     "       when \"disassemble\" command is used.\n"},
    {KV_TOK_WATCH,
     "watch - print current watch point status\n"
     "watch stop - stop simulation when a watchpoint is encountred\n"
     "watch continue - do not stop the simulation when watch point is encountred\n"
     "watch r|read addr - insert a read watch point at physical address addr\n"
     "watch w|write addr - insert a write watch point at physical address addr\n"
     "watch r|read addr <len> - insert a read watch point at physical address addr with range <len>\n"
     "watch w|write addr <len> - insert a write watch point at physical address addr with range <len>\n"},
    {KV_TOK_UNWATCH,
     "unwatch      - remove all watch points\n"
     "unwatch addr - remove a watch point\n"},
    {KV_TOK_X,
     "x  /nuf <addr> - examine memory at linear address\n"
     "xp /nuf <addr> - examine memory at physical address\n"
     "    nuf is a sequence of numbers (how much values to display)\n"
     "    and one or more of the [mxduotcsibhwg] format specificators:\n"
     "    x,d,u,o,t,c,s,i select the format of the output (they stand for\n"
     "        hex, decimal, unsigned, octal, binary, char, asciiz, instr)\n"
     "    b,h,w,g select the size of a data element (for byte, half-word,\n"
     "        word and giant word)\n"
     "    m selects an alternative output format (memory dump)\n"},
    {KV_TOK_INSTRUMENT,
     "instrument <command> - calls KV_INSTR_DEBUG_CMD instrumentation callback with <command>\n"},
    {KV_TOK_SET,
     "set <regname> = <expr> - set register value to expression\n"
     "set eflags = <expr> - set eflags value to expression, not all flags can be modified\n"
     "set $cpu = <N> - move debugger control to cpu <N> in SMP simulation\n"
     "set $auto_disassemble = 1 - cause debugger to disassemble current instruction\n"
     "       every time execution stops\n"
     "set u|disasm|disassemble on  - same as 'set $auto_disassemble = 1'\n"
     "set u|disasm|disassemble off - same as 'set $auto_disassemble = 0'\n"},
    {KV_TOK_PAGE, "page <laddr> - show linear to physical xlation for linear address laddr\n"},
    {KV_TOK_INFO,
     "info break - show information about current breakpoint status\n"
     "info idt - show interrupt descriptor table\n"
     "info ivt - show interrupt vector table\n"
     "info gdt - show global descriptor table\n"
     "info tss - show current task state segment\n"
     "info tab - show page tables\n"
     "info eflags - show decoded EFLAGS register\n"
     "info symbols [string] - list symbols whose prefix is string\n"
     "info device - show list of devices supported by this command\n"
     "info device [string] - show state of device specified in string\n"
     "info device [string] [string] - show state of device with options\n"},
    {KV_TOK_SHOW,
     "show <command> - toggles show symbolic info (calls to begin with)\n"
     "show - shows current show mode\n"
     "show mode - show, when processor switch mode\n"
     "show int - show, when interrupt is happens\n"
     "show call - show, when call is happens\n"
     "show off - toggles off symbolic info\n"
     "show dbg-all - turn on all show flags\n"
     "show dbg-none - turn off all show flags\n"},
    {KV_TOK_CALC,
     "calc|? <expr> - calculate a expression and display the result.\n"
     "    'expr' can reference any general-purpose and segment\n"
     "    registers, use any arithmetic and logic operations, and\n"
     "    also the special ':' operator which computes the linear\n"
     "    address for a segment:offset (in real and v86 mode) or\n"
     "    of a selector:offset (in protected mode) pair.\n"},
};

// Prints a block of lines one at a time, so that no line is cut by the output's bound.
void print_lines(const char* text) {
  // Each pass prints up to and including the next newline; a last piece without a newline is
  // printed by its full length. For "ab\ncd" the passes print 3 and then 2 characters. An empty
  // string prints nothing.
  while (*text) {
    const char* nl = strchr(text, '\n');
    size_t n = nl ? size_t(nl - text + 1) : strlen(text);
    // The text goes in as an argument with a precision, not as the format, so a percent sign in a
    // help line would be printed as it stands.
    kv_dbg_print_text("%.*s", int(n), text);
    text += n;
  }
}

// Recursive descent with one token of lookahead, held in tok and val. command() consumes the
// command word and picks a rule; the rule gathers its operands into locals, checks the newline
// with end() and then calls the kv_dbg_ function. Errors travel through the bad flag instead of
// return values or exceptions, so a rule may go on reading operands after a failure as long as it
// tests end() or accept(KV_TOK_NL) before it acts.
class parser_c {
 public:
  // Loads the first lookahead, then runs commands until the input ends or a rule fails. The loop
  // needs the test of bad as well: after a failure tok is KV_TOK_LAST, which is not KV_TOK_END,
  // and no further token would be read to end it.
  int run() {
    advance();
    while (tok != KV_TOK_END && !bad) command();
    if (!bad) return 0;
    // The global token may already hold a later token than the one at fault, as it does after
    // fail_previous(), so the saved text is put back before the error is reported.
    kv_token_value.scanned = error_text;
    kverror("syntax error");
    return 1;
  }

 private:
  // The kind of the lookahead: a KV_TOK_ constant, or the character itself for operators such as
  // '+' and '('.
  int tok = 0;
  // The parser's own copy of the lookahead's value. It is overwritten by advance(), so a rule that
  // needs the text or number of a token must copy it before consuming that token.
  kv_token_value_t val;
  // Set by the first unexpected token: from then on no token is read, every test of the
  // lookahead fails and no action runs.
  bool bad = false;
  // One step of history is enough, because command(), info() and set() find out that a word is
  // unknown just after consuming it.
  std::string previous_text;  // the text of the token before the lookahead
  std::string error_text;     // the text of the token that no rule expects

  // Moves the lookahead on by one token. After a failure it does nothing, which is what keeps tok
  // at KV_TOK_LAST while the rules unwind.
  void advance() {
    if (bad) return;
    // This must come before val is replaced: it is the last moment at which the old token's text
    // is still here.
    previous_text = val.scanned;
    tok = kvlex();
    val = kv_token_value;
  }
  // Records the lookahead as the token at fault. The first failure wins; later calls return at
  // once, so the follow-on mismatches that the unwinding rules meet do not replace the reported
  // text.
  void fail() {
    if (bad) return;
    bad = true;
    error_text = val.scanned;
    // No rule tests for this value, so expect(), accept() and starts_expr() all answer false from
    // here on and the loops over operators end.
    tok = KV_TOK_LAST;
  }
  // A failure at the token that was just consumed (a word that starts no command).
  void fail_previous() {
    // fail() takes its text from val, so the consumed token's text is put there first. The
    // lookahead's own text is lost, which does no harm as parsing stops here.
    val.scanned = previous_text;
    fail();
  }
  // For a token that the grammar demands: a mismatch is a syntax error. The result may be ignored
  // in the middle of a rule, since the closing end() fails too once bad is set.
  bool expect(int t) {
    if (tok != t) {
      fail();
      return false;
    }
    // On success the next token is read before the caller goes on. With end() this means that the
    // token after the newline has been lexed by the time the command's action runs.
    advance();
    return true;
  }
  // For an optional token: a mismatch leaves the lookahead in place and is no error, so several
  // calls in a row can try one alternative after the other.
  bool accept(int t) {
    if (tok != t) return false;
    advance();
    return true;
  }
  // The closing newline of a command.
  [[nodiscard]] bool end() { return expect(KV_TOK_NL); }
  // Takes one number token, not an expression: 'crc 0x10+4 0x20' is a syntax error at the '+'. On
  // a mismatch the value returned has no meaning, and the caller's end() keeps it from being used.
  u64 number() {
    if (tok != KV_TOK_NUMBER) fail();
    u64 v = val.number;
    advance();
    return v;
  }
  // Takes a KV_TOK_STRING; a KV_TOK_WORD is not accepted here. The text is copied out before
  // advance() overwrites val.
  std::string string() {
    if (tok != KV_TOK_STRING) fail();
    std::string s = val.text;
    advance();
    return s;
  }
  bool on_off() {
    if (tok != KV_TOK_ON && tok != KV_TOK_OFF) fail();
    // Read before advance(), which replaces tok.
    bool on = tok == KV_TOK_ON;
    advance();
    return on;
  }
  // An optional number: all bits set when absent.
  u64 optnum() { return tok == KV_TOK_NUMBER ? number() : ~u64(0); }
  // Tells whether an optional expression follows. The list has to match what unary() and primary()
  // accept at the start of a full expression: a token missing here would turn a valid operand into
  // a syntax error at the newline check.
  bool starts_expr() const {
    switch (tok) {
      case KV_TOK_NUMBER:
      case KV_TOK_STRING:
      case KV_TOK_REG8L:
      case KV_TOK_REG8H:
      case KV_TOK_REG16:
      case KV_TOK_REG32:
      case KV_TOK_REG64:
      case KV_TOK_SEGREG:
      case KV_TOK_IP:
      case KV_TOK_EIP:
      case KV_TOK_RIP:
      case '(':
      case '!':
      case '-':
      case '*':
      case '@': return true;
      default: return false;
    }
  }

  // Expressions. full: the ':' operator and the memory reads '*' and '@' (expr); else
  // the reduced expressions of 'vbreak' (vexpr).
  u64 expr(bool full) {
    // The loosest level: '+', '-', '|' and '^' share one priority and group from the left, unlike
    // in C. So 1|2+4 is (1|2)+4 = 7, and 8-2-1 is 5. Arithmetic is unsigned 64-bit and wraps.
    u64 v = term(full);
    for (;;) {
      int op = tok;
      if (op != '+' && op != '-' && op != '|' && op != '^') return v;
      advance();
      u64 r = term(full);
      v = op == '+' ? v + r : op == '-' ? v - r : op == '|' ? (v | r) : (v ^ r);
    }
  }
  // The tighter level: '*', '/', the shifts and '&' share one priority, again from the left. 1+2*3
  // gives 7 because expr() gets the finished product as its right operand; 6&3*2 is (6&3)*2 = 4.
  u64 term(bool full) {
    u64 v = unary(full);
    for (;;) {
      int op = tok;
      if (op != '*' && op != '/' && op != KV_TOK_SHR && op != KV_TOK_SHL && op != '&') return v;
      advance();
      u64 r = unary(full);
      switch (op) {
        case '*': v *= r; break;
        // A zero divisor gives 0 instead of a fault in the debugger itself. The division is
        // unsigned, so -4/2 is 0x7ffffffffffffffe.
        case '/': v = r ? v / r : 0; break;
        // The count is cut to 6 bits, since shifting a 64-bit value by 64 or more is undefined in
        // C++. A shift by 64 therefore leaves the value as it was, and one by 65 moves it by 1.
        case KV_TOK_SHR: v >>= (r & 63); break;
        case KV_TOK_SHL: v <<= (r & 63); break;
        default: v &= r; break;
      }
    }
  }
  // Prefix operators nest by recursion, so '!!5' gives 1 and '-' binds to the operand before any
  // binary operator is looked at. In the reduced form '*' and '@' are left to primary(), which
  // rejects them as the start of an operand.
  u64 unary(bool full) {
    int op = tok;
    if (op == '!' || op == '-' || (full && (op == '*' || op == '@'))) {
      advance();
      // Evaluation happens during parsing. A memory read inside an expression is thus carried out
      // when its operand is complete, before the command's closing newline has been checked.
      u64 a = unary(full);
      if (op == '!') return a == 0;
      if (op == '-') return ~a + 1;
      u8 buf[4] = {};
      bool ok = op == '*' ? kv_dbg_read_linear(a, 4, buf) : kv_dbg_read_physical(a, 4, buf);
      // Builds a little-endian 32-bit value: bytes 78 56 34 12 give 0x12345678. The top byte is
      // widened to u32 first, because shifting it as an int could reach the sign bit and would
      // then extend into the upper half of the u64. A failed read counts as 0.
      return ok ? u64(buf[0] | buf[1] << 8 | buf[2] << 16 | u32(buf[3]) << 24) : 0;
    }
    u64 v = primary(full);
    // ':' takes everything to its right: a:b+c is a:(b+c), -a:b is -(a:b).
    if (full && tok == ':') {
      advance();
      // The recursion goes back to the loosest level, which is what makes the offset run on to the
      // end of the expression or to a closing parenthesis. To add to the linear result instead,
      // write (a:b)+c.
      u64 offset = expr(full);
      v = kv_dbg_seg_offset_to_linear(u16(v), offset);
    }
    return v;
  }
  // One operand. For register tokens val.number holds the register's number and is swapped for the
  // register's content; for a plain number it is the value itself.
  u64 primary(bool full) {
    u64 v = val.number;
    switch (tok) {
      case KV_TOK_NUMBER: break;
      // A string in an expression is a symbol's name and stands for the symbol's value.
      case KV_TOK_STRING: v = kv_dbg_get_symbol_value(val.text.c_str()); break;
      case KV_TOK_REG8L: v = kv_dbg_get_reg(KV_DBG_REG8L, unsigned(v)); break;
      case KV_TOK_REG8H: v = kv_dbg_get_reg(KV_DBG_REG8H, unsigned(v)); break;
      case KV_TOK_REG16: v = kv_dbg_get_reg(KV_DBG_REG16, unsigned(v)); break;
      case KV_TOK_REG32: v = kv_dbg_get_reg(KV_DBG_REG32, unsigned(v)); break;
      case KV_TOK_REG64: v = kv_dbg_get_reg(KV_DBG_REG64, unsigned(v)); break;
      // Yields the selector, not the base, so that 'ds:offset' hands the ':' operator what it
      // needs.
      case KV_TOK_SEGREG: v = kv_dbg_get_selector(unsigned(v)); break;
      case KV_TOK_IP: v = u16(kv_dbg_get_rip()); break;
      case KV_TOK_EIP: v = u32(kv_dbg_get_rip()); break;
      case KV_TOK_RIP: v = kv_dbg_get_rip(); break;
      case '(': {
        advance();
        v = expr(full);
        expect(')');
        // Returns directly, as expect() has consumed the parenthesis; falling through to the
        // advance() below would swallow one token too many.
        return v;
      }
      default: fail();
    }
    // Consumes the single-token operand. After the failure in the default case this does nothing.
    advance();
    return v;
  }

  // Runs one command. The word is consumed before the switch, so in the cases below tok is already
  // the first operand, and t and text still describe the command.
  void command() {
    int t = tok;
    std::string text = val.text;
    advance();
    switch (t) {
      // An empty line is a complete command that does nothing; its newline was consumed above.
      case KV_TOK_NL: return;
      case KV_TOK_CONTINUE:
        if (!end()) return;
        kv_dbg_continue_command();
        return;
      case KV_TOK_STEP: return step();
      case KV_TOK_NEXT:
        if (!end()) return;
        kv_dbg_step_over_command();
        return;
      case KV_TOK_TRACE:
      case KV_TOK_TRACE_REG:
      case KV_TOK_TRACE_MEM: {
        bool on = on_off();
        if (!end()) return;
        if (t == KV_TOK_TRACE)
          kv_dbg_trace_command(on);
        else if (t == KV_TOK_TRACE_REG)
          kv_dbg_trace_reg_command(on);
        else
          kv_dbg_trace_mem_command(on);
        return;
      }
      case KV_TOK_SHOW: return show();
      case KV_TOK_DOIT: {
        u64 n = number();
        if (!end()) return;
        kv_dbg_set_report_switches(u32(n));
        return;
      }
      case KV_TOK_VBREAK: return vbreak();
      case KV_TOK_LBREAK: return lbreak();
      case KV_TOK_PBREAK: return pbreak();
      case KV_TOK_BLIST:
        if (!end()) return;
        kv_dbg_list_breakpoints();
        return;
      case KV_TOK_DELETE:
      case KV_TOK_BPE:
      case KV_TOK_BPD: {
        u64 n = number();
        if (!end()) return;
        // The three commands share their operand rule and differ in the call: 'bpe 2' enables and
        // 'bpd 2' disables through the same function, with the token test as its flag.
        if (t == KV_TOK_DELETE)
          kv_dbg_del_breakpoint(u32(n));
        else
          kv_dbg_en_dis_breakpoint(u32(n), t == KV_TOK_BPE);
        return;
      }
      case KV_TOK_WATCH: return watch();
      case KV_TOK_UNWATCH: {
        if (accept(KV_TOK_NL)) return kv_dbg_unwatch_all();
        u64 a = expr(true);
        if (!end()) return;
        kv_dbg_unwatch(a);
        return;
      }
      case KV_TOK_SB:
      case KV_TOK_SBA: {
        u64 n = number();
        if (!end()) return;
        // The flag tells an absolute time ('sba') from a distance to now ('sb').
        kv_dbg_time_breakpoint(t == KV_TOK_SBA, n);
        return;
      }
      case KV_TOK_MODEBP:
        if (!end()) return;
        kv_dbg_modebp_toggle();
        return;
      case KV_TOK_VMEXITBP:
        if (!end()) return;
        kv_dbg_vmexitbp_toggle();
        return;
      case KV_TOK_R:
      case KV_TOK_REGS:
        if (!end()) return;
        kv_dbg_info_registers();
        return;
      case KV_TOK_FPU:
        if (!end()) return;
        kv_dbg_print_fpu();
        return;
      case KV_TOK_MMX:
        if (!end()) return;
        kv_dbg_print_mmx();
        return;
      case KV_TOK_SSE:
        if (!end()) return;
        kv_dbg_print_sse();
        return;
      case KV_TOK_YMM:
        if (!end()) return;
        kv_dbg_print_avx();
        return;
      case KV_TOK_SREG:
        if (!end()) return;
        kv_dbg_print_sregs();
        return;
      case KV_TOK_CREG:
        if (!end()) return;
        kv_dbg_print_cregs();
        return;
      case KV_TOK_DREG:
        if (!end()) return;
        kv_dbg_print_dregs();
        return;
      case KV_TOK_INFO: return info();
      case KV_TOK_SET: return set();
      case KV_TOK_PTIME:
        if (!end()) return;
        kv_dbg_ptime();
        return;
      case KV_TOK_WHERE:
        if (!end()) return;
        kv_dbg_where();
        return;
      case KV_TOK_PRINT_STACK: {
        u64 n = optnum();
        if (!end()) return;
        kv_dbg_print_stack(n);
        return;
      }
      case KV_TOK_QUERY:
        expect(KV_TOK_PENDING);
        if (!end()) return;
        kv_dbg_query_pending();
        return;
      case KV_TOK_TAKE: {
        // The interrupt form takes no count and passes 1; the token's own text names what to take.
        // The DMA form may be followed by a count, which defaults to 1.
        if (tok == KV_TOK_IRQ) {
          std::string what = val.text;
          advance();
          if (!end()) return;
          kv_dbg_take(what.c_str(), 1);
          return;
        }
        expect(KV_TOK_DMA);
        u64 n = tok == KV_TOK_NUMBER ? number() : 1;
        if (!end()) return;
        kv_dbg_take("dma", n);
        return;
      }
      case KV_TOK_INSTRUMENT: {
        // 'stop' has a token of its own, so it must be let through beside the general word. Both
        // carry their text in val.text, which is what the instrumentation call gets.
        if (tok != KV_TOK_STOP && tok != KV_TOK_WORD) fail();
        std::string what = val.text;
        advance();
        if (!end()) return;
        kv_dbg_instrument(what.c_str());
        return;
      }
      case KV_TOK_RESTORE: {
        std::string a = string(), b = string();
        if (!end()) return;
        kv_dbg_restore(a.c_str(), b.c_str());
        return;
      }
      case KV_TOK_TLB: {
        u64 a = expr(true);
        if (!end()) return;
        kv_dbg_tlb(a);
        return;
      }
      case KV_TOK_X: {
        std::string format;
        // Format and address are both optional, and their absence is passed on as such: a null
        // format and has_addr false. An address of 0 that was typed can thus be told from none.
        bool has_format = tok == KV_TOK_XFORMAT;
        if (has_format) {
          format = val.text;
          advance();
        }
        bool has_addr = starts_expr();
        u64 a = has_addr ? expr(true) : 0;
        if (!end()) return;
        // The command word itself is passed along because 'x' and 'xp' share this token and differ
        // in the kind of address they take.
        kv_dbg_examine(text.c_str(), has_format ? format.c_str() : nullptr, has_addr, a);
        return;
      }
      case KV_TOK_WRITEMEM: {
        std::string path = string();
        // Declarators are initialised from left to right, so the address is read before the
        // length. As arguments of one function call the two reads would have no fixed order.
        u64 a = number(), n = number();
        if (!end()) return;
        kv_dbg_writemem(path.c_str(), a, n);
        return;
      }
      case KV_TOK_SETPMEM: {
        u64 a = number(), s = number(), v = number();
        if (!end()) return;
        kv_dbg_setpmem(a, s, v);
        return;
      }
      case KV_TOK_CRC: {
        u64 a = number(), b = number();
        if (!end()) return;
        kv_dbg_crc(a, b);
        return;
      }
      case KV_TOK_PRINT_STRING: {
        u64 a = number();
        if (!end()) return;
        kv_dbg_print_string(a);
        return;
      }
      case KV_TOK_PAGE: {
        u64 a = expr(true);
        if (!end()) return;
        kv_dbg_page(a);
        return;
      }
      case KV_TOK_DISASM: return disasm();
      case KV_TOK_LDSYM: {
        // 'global' and the offset may each be left out; the offset then counts as 0.
        bool global = accept(KV_TOK_GLOBAL);
        std::string path = string();
        u64 offset = tok == KV_TOK_NUMBER ? number() : 0;
        if (!end()) return;
        dbg_load_symbol_file(path.c_str(), global, offset);
        return;
      }
      case KV_TOK_SLIST: return symbols();
      case KV_TOK_QUIT:
        if (!end()) return;
        kv_dbg_quit_command();
        return;
      case KV_TOK_HELP: return help();
      case KV_TOK_CALC: {
        u64 v = expr(true);
        if (!end()) return;
        // Shows the result in hex and as a signed decimal: 'calc 1-2' prints 0xffffffffffffffff
        // and -1.
        kv_dbg_print_text("0x%" FMT_X64 " %" FMT_S64 "\n", v, s64(v));
        return;
      }
      // The unknown word has been consumed, so the error must name the token before the lookahead.
      default: fail_previous();
    }
  }

  // A lone number is a count and the first of two is a CPU: 's 5' runs 5 instructions on the
  // current CPU, 's 1 5' runs 5 on CPU 1. The meaning of the first is thus known only after
  // looking at the token behind it. 's all 5' passes -1 as the CPU.
  void step() {
    if (accept(KV_TOK_NL)) return stepN(kv_dbg_current_cpu(), 1);
    if (accept(KV_TOK_ALL)) {
      u64 n = number();
      if (!end()) return;
      return stepN(-1, n);
    }
    u64 a = number();
    if (accept(KV_TOK_NL)) return stepN(kv_dbg_current_cpu(), a);
    u64 b = number();
    if (!end()) return;
    stepN(int(a), b);
  }

  // Bare words are show modes, while a quoted string names a parameter to print. 'off' has its own
  // token and so needs its own branch, with the word spelled out for the call.
  void show() {
    if (accept(KV_TOK_NL)) return kv_dbg_show_command(nullptr);
    if (accept(KV_TOK_OFF)) {
      if (!end()) return;
      return kv_dbg_show_command("off");
    }
    // Copied before the word is consumed. For a string the copy is replaced by string() below.
    std::string arg = val.text;
    if (tok == KV_TOK_WORD) {
      advance();
      if (!end()) return;
      return kv_dbg_show_command(arg.c_str());
    }
    arg = string();
    if (!end()) return;
    kv_dbg_show_param(arg.c_str());
  }

  void vbreak() {
    if (accept(KV_TOK_NL)) {
      kv_dbg_print_text("Error: vbreak of this kind not implemented yet.\n");
      return;
    }
    // Both halves use the reduced expressions. A full one would take the ':' as its own operator
    // and leave nothing for expect(':'), as in 'vb 0x10:0x200', where the selector must end at
    // 0x10.
    u64 sel = expr(false);
    expect(':');
    u64 off = expr(false);
    if (!end()) return;
    kv_dbg_vbreak(sel, off);
  }

  // With no operand the first argument is 1 and the address is unused; with an address it is 0. A
  // symbol name standing alone takes a different call, which gets the name instead of its value.
  void lbreak() {
    if (accept(KV_TOK_NL)) {
      kv_dbg_lbreak(1, 0);
      return;
    }
    if (tok == KV_TOK_STRING) {
      // A lone quoted name is a symbol; followed by an operator it is an expression.
      std::string name = val.text;
      kv_token_value_t saved = val;
      advance();
      if (accept(KV_TOK_NL)) {
        kv_dbg_lbreak_symbol(name.c_str());
        return;
      }
      // The string was consumed to look behind it, so primary() can no longer evaluate it. Its
      // value is looked up here and the remaining operators are applied by continue_expr().
      u64 v = kv_dbg_get_symbol_value(name.c_str());
      v = continue_expr(v);
      if (!end()) return;
      kv_dbg_lbreak(0, v);
      return;
    }
    u64 a = expr(true);
    if (!end()) return;
    kv_dbg_lbreak(0, a);
  }
  // The rest of an expression whose first operand has been read.
  u64 continue_expr(u64 first) {
    // Same rule as in unary(): the offset takes the whole rest, after which the loop below finds
    // no operator left.
    if (tok == ':') {
      advance();
      first = kv_dbg_seg_offset_to_linear(u16(first), expr(true));
    }
    // Both priority levels fit in one loop because term() takes the tight operators after a loose
    // one. With a symbol worth 2, '+3*4' gives 2+12 = 14, while '*3+4' multiplies first and gives
    // 10.
    for (;;) {
      int op = tok;
      if (op == '*' || op == '/' || op == KV_TOK_SHR || op == KV_TOK_SHL || op == '&') {
        advance();
        u64 r = unary(true);
        first = op == '*'          ? first * r
                : op == '/'        ? (r ? first / r : 0)
                : op == KV_TOK_SHR ? first >> (r & 63)
                : op == KV_TOK_SHL ? first << (r & 63)
                                   : (first & r);
      } else if (op == '+' || op == '-' || op == '|' || op == '^') {
        advance();
        u64 r = term(true);
        first = op == '+' ? first + r : op == '-' ? first - r : op == '|' ? (first | r) : (first ^ r);
      } else {
        return first;
      }
    }
  }

  void pbreak() {
    if (accept(KV_TOK_NL)) {
      kv_dbg_pbreak(1, 0);
      return;
    }
    // The '*' form names the address itself; it reads no memory.
    u64 a = accept('*') ? expr(true) : expr(true);
    if (!end()) return;
    kv_dbg_pbreak(0, a);
  }

  // Three kinds of use: no operand lists the watchpoints, 'stop' and 'continue' set what a hit
  // does, and a read or write word with an address adds one. The length is optional and defaults
  // to 1.
  void watch() {
    if (accept(KV_TOK_NL)) return kv_dbg_list_watchpoints();
    if (accept(KV_TOK_STOP)) {
      if (!end()) return;
      return kv_dbg_watchpoint_continue(false);
    }
    if (accept(KV_TOK_CONTINUE)) {
      if (!end()) return;
      return kv_dbg_watchpoint_continue(true);
    }
    int type = 0;
    // The 'r' of 'watch r' arrives as the token of the register command, which is why it is
    // accepted beside the full word.
    if (accept(KV_TOK_R) || accept(KV_TOK_READ))
      type = 0;
    else if (accept(KV_TOK_WRITE))
      type = 1;
    else
      fail();
    u64 a = expr(true);
    u64 len = 1;
    // If the address failed to parse, accept() is false here and the end() inside stops the rule,
    // so kv_dbg_watch() is not reached with a meaningless address.
    if (!accept(KV_TOK_NL)) {
      len = expr(true);
      if (!end()) return;
    }
    kv_dbg_watch(type, a, u32(len));
  }

  // Like command() one level down: the topic word is consumed first, so the default case reports
  // it through fail_previous(). A bare 'info' ends there too, with the newline as the unexpected
  // token.
  void info() {
    int t = tok;
    advance();
    switch (t) {
      case KV_TOK_PBREAK:
        if (!end()) return;
        kv_dbg_list_breakpoints();
        return;
      case KV_TOK_CPU:
        if (!end()) return;
        kv_dbg_info_cpu();
        return;
      case KV_TOK_FLAGS:
        if (!end()) return;
        kv_dbg_info_flags();
        return;
      case KV_TOK_TAB:
        if (!end()) return;
        kv_dbg_info_tab();
        return;
      case KV_TOK_TSS:
        if (!end()) return;
        kv_dbg_info_tss();
        return;
      case KV_TOK_IDT:
      case KV_TOK_IVT:
      case KV_TOK_GDT:
      case KV_TOK_LDT: {
        // The range is optional for the four tables. A missing bound arrives as all bits set, and
        // 'info gdt 3' passes 3 and all bits set.
        u64 a = optnum(), b = optnum();
        if (!end()) return;
        kv_dbg_table_t which = t == KV_TOK_IDT   ? KV_DBG_TABLE_IDT
                               : t == KV_TOK_IVT ? KV_DBG_TABLE_IVT
                               : t == KV_TOK_GDT ? KV_DBG_TABLE_GDT
                                                 : KV_DBG_TABLE_LDT;
        kv_dbg_info_table(which, a, b);
        return;
      }
      case KV_TOK_DEVICE: {
        // Zero, one or two strings: a null pointer stands for a name or options that were not
        // given.
        if (accept(KV_TOK_NL)) return kv_dbg_info_device(nullptr, nullptr);
        std::string name = string();
        if (accept(KV_TOK_NL)) return kv_dbg_info_device(name.c_str(), nullptr);
        std::string options = string();
        if (!end()) return;
        kv_dbg_info_device(name.c_str(), options.c_str());
        return;
      }
      case KV_TOK_SYMBOLS: return symbols();
      case KV_TOK_LINUX:
        if (!end()) return;
        kv_dbg_info_linux();
        return;
      default: fail_previous();
    }
  }

  // Serves both 'slist' and 'info symbols'. Null means that no prefix was typed.
  void symbols() {
    if (accept(KV_TOK_NL)) return kv_dbg_info_symbols(nullptr);
    std::string prefix = string();
    if (!end()) return;
    kv_dbg_info_symbols(prefix.c_str());
  }

  // The target is consumed before its kind is examined, so its register number and its name are
  // saved first; the value after '=' overwrites val.
  void set() {
    int t = tok;
    u64 reg = val.number;
    std::string name = val.text;
    advance();
    switch (t) {
      case KV_TOK_DISASM: {
        bool on = on_off();
        if (!end()) return;
        kv_dbg_set_auto_disassemble(on);
        return;
      }
      case KV_TOK_DOLLARNAME: {
        expect('=');
        // Debugger variables take a single number, while the register forms below take a full
        // expression.
        u64 v = number();
        if (!end()) return;
        kv_dbg_set_dollar(name.c_str(), v);
        return;
      }
      case KV_TOK_REG8L:
      case KV_TOK_REG8H:
      case KV_TOK_REG16:
      case KV_TOK_REG32:
      case KV_TOK_REG64: {
        expect('=');
        u64 v = expr(true);
        if (!end()) return;
        // The token's distance from KV_TOK_REG8L is used as the family, so the five register
        // tokens must stay consecutive and in the order of kv_dbg_reg_family_t.
        kv_dbg_set_reg(kv_dbg_reg_family_t(t - KV_TOK_REG8L), unsigned(reg), v);
        return;
      }
      case KV_TOK_EIP:
      case KV_TOK_RIP: {
        expect('=');
        u64 v = expr(true);
        if (!end()) return;
        // 'set eip' drops the upper 32 bits; 'set rip' passes the full value on.
        kv_dbg_set_rip(t == KV_TOK_EIP ? u32(v) : v);
        return;
      }
      case KV_TOK_SEGREG: {
        expect('=');
        u64 v = expr(true);
        if (!end()) return;
        kv_dbg_set_segreg(unsigned(reg), u16(v));
        return;
      }
      default: fail_previous();
    }
  }

  // The keyword forms change settings and are tried first; what is left is an optional format with
  // up to two addresses. args tells the callee how many were typed, since 0 is a possible address.
  void disasm() {
    if (accept(KV_TOK_SWITCH_MODE)) {
      if (!end()) return;
      return kv_dbg_disasm_switch_mode();
    }
    if (accept(KV_TOK_HEX)) {
      bool on = on_off();
      if (!end()) return;
      return kv_dbg_disasm_hex(on);
    }
    if (accept(KV_TOK_SIZE)) {
      expect('=');
      u64 n = number();
      if (!end()) return;
      return kv_dbg_disasm_size(n);
    }
    std::string format;
    bool has_format = tok == KV_TOK_DISFORMAT;
    if (has_format) {
      format = val.text;
      advance();
    }
    int args = 0;
    u64 a = 0, b = 0;
    if (starts_expr()) {
      a = expr(true);
      args = 1;
      // The first expression has taken each operator it could, so a second address cannot start
      // with a sign: 'u 0x20 -0x10' is the single address 0x10.
      if (starts_expr()) {
        b = expr(true);
        args = 2;
      }
    }
    if (!end()) return;
    kv_dbg_disasm(has_format ? format.c_str() : nullptr, args, a, b);
  }

  void help() {
    if (accept(KV_TOK_NL)) return print_lines(kGeneralHelp);
    if (accept(KV_TOK_HELP)) {
      // Prints nothing if something follows the second 'help'; end() has then recorded the error.
      if (end()) print_lines(kGeneralHelp);
      return;
    }
    for (const help_topic_t& h : kHelpTopics) {
      if (h.token == tok) {
        // This changes tok, the very value the loop compares with, so both paths from here must
        // leave the loop.
        advance();
        if (!end()) return;
        return print_lines(h.text);
      }
    }
    // No row matched. The topic is still the lookahead, so fail() names the right token.
    fail();
  }
};

}  // namespace

// A fresh parser for each call, so an earlier syntax error leaves no state behind in it. The
// lexer's input and token are global and must be set up by the caller.
int kvparse() { return parser_c().run(); }

#endif  // KV_DEBUGGER
