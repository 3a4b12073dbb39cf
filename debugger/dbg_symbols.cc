// Symbol tables: the global context and one context per guest address space (CR3 >> 12),
// each ordered by address and by name; and 'info linux'.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "cpu/cpu.h"
#include "debugger/dbg_commands.h"
#include "framework/debug_hooks.h"
#include "framework/logio.h"

#if KV_DEBUGGER

namespace {

struct symbol_t {
  std::string name;
  u32 start;
};
struct by_address {
  bool operator()(const symbol_t* a, const symbol_t* b) const { return a->start < b->start; }
};
struct by_name {
  bool operator()(const symbol_t* a, const symbol_t* b) const {
    return strcoll(a->name.c_str(), b->name.c_str()) < 0;
  }
};

struct context_t {
  std::set<const symbol_t*, by_address> by_addr;
  std::set<const symbol_t*, by_name> by_name_set;
  std::set<std::unique_ptr<symbol_t>> owned;
  void add(const char* name, u32 start) {
    auto s = std::make_unique<symbol_t>(symbol_t{name, start});
    bool in_addr = by_addr.insert(s.get()).second;
    bool in_name = by_name_set.insert(s.get()).second;
    // Each set keeps the symbol it was given first.
    if (in_addr || in_name) owned.insert(std::move(s));
  }
};

std::map<u32, context_t>& contexts() {
  static std::map<u32, context_t>* map = new std::map<u32, context_t>;
  return *map;
}

context_t* find_context(u32 number) {
  auto it = contexts().find(number);
  return it == contexts().end() ? nullptr : &it->second;
}

std::string unquote(const char* text) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

// The symbol at or below addr, or null.
const symbol_t* containing(const context_t& c, u32 addr) {
  symbol_t probe{"", addr};
  auto it = c.by_addr.upper_bound(&probe);
  if (it == c.by_addr.begin()) return nullptr;
  return *--it;
}

// The name and offset of a symbol, bounded by the result text: a long name is cut, the
// offset kept.
void format_symbol(char* out, size_t size, const symbol_t* s, u32 addr) {
  char offset[16];
  snprintf(offset, sizeof(offset), "+%x", addr - s->start);
  const int room = int(size - 1 - strlen(offset));
  snprintf(out, size, "%.*s%s", room, s->name.c_str(), offset);
}

char report_text[80];
char disasm_text[80];

u32 current_context() {
  if (!kv_cpu_count) return 0;
  return u32(kv_cpu_table[kv_dbg_current_cpu()]->CR3 >> 12);
}

}  // namespace

int dbg_load_symbol_file(const char* path_text, int global, u64 offset) {
  const std::string path = unquote(path_text);
  const u32 number = global ? 0 : current_context();
  context_t& ctx = contexts()[number];
  FILE* f = fopen(path.c_str(), "r");
  if (!f) {
    kv_dbg_print_text("Could not open symbol file '%s'\n", path.c_str());
    return -1;
  }
  char line[512];
  int lineno = 0;
  int result = 0;
  while (fgets(line, sizeof(line), f)) {
    size_t n = strlen(line);
    if (n && line[n - 1] != '\n' && !feof(f)) {
      // The rest of an over-long line is skipped.
      int ch;
      while ((ch = fgetc(f)) != EOF && ch != '\n') {}
    }
    lineno++;
    line[strcspn(line, "\n")] = 0;
    char* end;
    unsigned long addr = strtoul(line, &end, 16);
    if (*end == 0) {
      kv_dbg_print_text("%s:%d: missing symbol name\n", path.c_str(), lineno);
      result = -1;
      break;
    }
    if (*end != ' ' && *end != '\t' && *end != '\r' && *end != '\v' && *end != '\f') {
      kv_dbg_print_text("%s:%d: syntax error near '%s'\n", path.c_str(), lineno, end);
      result = -1;
      break;
    }
    std::string name(end + 1);
    if (!name.empty() && name.back() == '\r') name.pop_back();
    ctx.add(name.c_str(), u32(addr + offset));
  }
  fclose(f);
  return result;
}

const char* kv_dbg_symbolic_address(u32 context, u32 addr, u32 base) {
  context_t* c = find_context(context);
  if (!c) c = find_context(0);
  if (!c) return "unk. ctxt";
  const symbol_t* s = containing(*c, base + addr);
  if (!s) return "no symbol";
  format_symbol(report_text, sizeof(report_text), s, base + addr);
  return report_text;
}

const char* kv_dbg_symbolic_address_16(u32 ip, u32 cs) { return kv_dbg_symbolic_address(0, ip, cs * 16); }

const char* kv_dbg_disasm_symbolic_address(u32 addr, u32 base) {
  const context_t* c = find_context(0);
  if (!c) return nullptr;
  const symbol_t* s = containing(*c, base + addr);
  if (!s) return nullptr;
  format_symbol(disasm_text, sizeof(disasm_text), s, base + addr);
  return disasm_text;
}

u32 kv_dbg_get_symbol_value(const char* name) {
  const context_t* c = find_context(0);
  if (!c) return 0;
  symbol_t probe{unquote(name), 0};
  auto it = c->by_name_set.find(&probe);
  return it == c->by_name_set.end() ? 0 : (*it)->start;
}

int kv_dbg_lbreak_symbol(const char* name) {
  const context_t* c = find_context(0);
  if (!c) {
    kv_dbg_print_text("Global context not available\n");
    return -1;
  }
  symbol_t probe{unquote(name), 0};
  auto it = c->by_name_set.find(&probe);
  if (it == c->by_name_set.end()) {
    kv_dbg_print_text("Symbol not found\n");
    return -1;
  }
  return kv_dbg_lbreak(0, (*it)->start);
}

void kv_dbg_info_symbols(const char* prefix_text) {
  const context_t* c = find_context(0);
  if (!c) {
    kv_dbg_print_text("Global context not available\n");
    return;
  }
  if (c->by_addr.empty()) {
    kv_dbg_print_text("Symbols not loaded\n");
    return;
  }
  if (!prefix_text) {
    for (const symbol_t* s : c->by_addr) kv_dbg_print_text("%08x: %s\n", s->start, s->name.c_str());
    return;
  }
  const std::string prefix = unquote(prefix_text);
  symbol_t probe{prefix, 0};
  bool any = false;
  for (auto it = c->by_name_set.lower_bound(&probe); it != c->by_name_set.end(); ++it) {
    if ((*it)->name.compare(0, prefix.size(), prefix) != 0) break;
    kv_dbg_print_text("%08x: %s\n", (*it)->start, (*it)->name.c_str());
    any = true;
  }
  if (!any) kv_dbg_print_text("No symbols found\n");
}

void kv_dbg_info_linux() {
  kv_general_log->log_info("Info linux");
  if (!kv_cpu_count) return;
  const kv_processor_c* c = kv_cpu_table[kv_dbg_current_cpu()];
  if (c->cpu_mode == KV_MODE_IA32_REAL || c->cpu_mode == KV_MODE_IA32_V8086) {
    fputs("Processor mode: real-address mode, maybe during boot sequence\n", stderr);
    return;
  }
  switch (c->sregs[KV_SEG_REG_CS].selector.value) {
    case 0x10: fputs("Processor mode: kernel\n", stderr); break;
    case 0x18: fputs("Processor mode: user\n", stderr); break;
    default: fputs("Processor mode: ??? protected=1 but unrecognized CS\n", stderr); break;
  }
}

#endif  // KV_DEBUGGER
