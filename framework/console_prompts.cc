/*
 * Asks the user for numbers, choices, yes/no answers and texts on a pair of streams, and walks
 * parameter lists as nested menus. Each prompt prints its format with the default filled in, takes
 * one trimmed line through read_answer and returns -1 when no line can be read. An empty answer
 * selects the default; the numeric, choice and yes/no prompts repeat until an answer fits.
 * do_param_menu works on stdin and stdout and leaves the asking itself to the parameters'
 * menu_ask.
 */
#include "framework/console_prompts.h"

#include <cctype>
#include <cstring>

#include "framework/logio.h"
#include "framework/param.h"
#include "framework/siminterface.h"

namespace {

// Reads one answer line: leading white space is skipped and the answer ends at the first
// character that is not printable (the newline, a tab, a control character).
bool read_answer(char* buf, size_t size, FILE* in, FILE* out) {
  // A prompt without a line end could otherwise stay in the stream's buffer while fgets waits.
  fflush(out);
  if (!fgets(buf, int(size), in)) return false;
  char* p = buf;
  while (*p && isspace(static_cast<unsigned char>(*p))) p++;
  size_t n = 0;
  while (p[n] && isprint(static_cast<unsigned char>(p[n]))) n++;
  // Source and target overlap when blanks were skipped, hence memmove; "  12" followed by a
  // newline becomes "12".
  memmove(buf, p, n);
  buf[n] = 0;
  return true;
}

}  // namespace

int prompt_menu_number(const char* format, u32 min, u32 max, u32 dflt, u32* out, FILE* in, FILE* fout) {
  // With an empty help text, '?' counts as an ordinary wrong answer and the question is repeated.
  return prompt_unsigned(format, "", min, max, dflt, out, 10, in, fout);
}

int prompt_unsigned(const char* format, const char* help, u32 min, u32 max, u32 dflt, u32* out, int base,
                    FILE* in, FILE* fout) {
  KV_RT_ASSERT(base == 10 || base == 16);
  char buf[1024];
  for (;;) {
    fprintf(fout, format, dflt);
    if (!read_answer(buf, sizeof(buf), in, fout)) return -1;
    if (!*buf) {
      *out = dflt;
      return 0;
    }
    if (buf[0] == '?' && help && *help) {
      fprintf(fout, "\n%s\n", help);
      if (base == 16)
        fprintf(fout, "Your choice must be an integer between 0x%x and 0x%x.\n\n", min, max);
      else
        fprintf(fout, "Your choice must be an integer between %u and %u.\n\n", min, max);
      continue;
    }
    unsigned n;
    // In base 16 both "1f" and "0x1f" read as 31.
    if (sscanf(buf, base == 16 ? "%x" : "%d", &n) == 1 && n >= min && n <= max) {
      *out = n;
      return 0;
    }
    if (base == 16)
      fprintf(fout, "Your choice (%s) was not an integer between 0x%x and 0x%x.\n\n", buf, min, max);
    else
      fprintf(fout, "Your choice (%s) was not an integer between %u and %u.\n\n", buf, min, max);
  }
}

int prompt_signed(const char* format, const char* help, s32 min, s32 max, s32 dflt, s32* out, FILE* in,
                  FILE* fout) {
  char buf[1024];
  for (;;) {
    fprintf(fout, format, dflt);
    if (!read_answer(buf, sizeof(buf), in, fout)) return -1;
    if (!*buf) {
      *out = dflt;
      return 0;
    }
    int n;
    if (sscanf(buf, "%d", &n) == 1 && n >= min && n <= max) {
      *out = n;
      return 0;
    }
    fprintf(fout, "Your choice (%s) was not an integer between %d and %d.\n\n", buf, min, max);
  }
}

int prompt_choice(const char* format, const char* help, int count, const char* const* choices, int dflt,
                  int* out, FILE* in, FILE* fout) {
  char buf[1024];
  *out = -1;
  for (;;) {
    // A default outside the list is shown as an empty text, yet an empty answer still stores it
    // unchanged.
    fprintf(fout, format, (dflt >= 0 && dflt < count) ? choices[dflt] : "");
    if (!read_answer(buf, sizeof(buf), in, fout)) return -1;
    if (!*buf) {
      *out = dflt;
      return 0;
    }
    // The choices are compared before '?' is looked at, so one that begins with '?' can still be
    // picked. The match is exact, case included.
    for (int i = 0; i < count; i++) {
      if (!strcmp(buf, choices[i])) {
        *out = i;
        return 0;
      }
    }
    if (buf[0] == '?') {
      if (help && *help) fprintf(fout, "\n%s\nValid values are: ", help);
    } else {
      fprintf(fout, "Your choice (%s) did not match any of the choices:\n", buf);
    }
    for (int i = 0; i < count; i++) fprintf(fout, "%s%s", i ? ", " : "", choices[i]);
    fputc('\n', fout);
  }
}

int prompt_yes_no(const char* format, const char* help, int dflt, int* out, FILE* in, FILE* fout) {
  char buf[16];
  for (;;) {
    fprintf(fout, format, dflt ? "yes" : "no");
    if (!read_answer(buf, sizeof(buf), in, fout)) return -1;
    if (!*buf) {
      *out = dflt;
      return 0;
    }
    // The first letter decides, in either case: "Nope" is a no.
    int c = tolower(static_cast<unsigned char>(buf[0]));
    if (c == 'n') {
      *out = 0;
      return 0;
    }
    if (c == 'y') {
      *out = 1;
      return 0;
    }
    if (c == '?' && help && *help) fprintf(fout, "\n%s\n", help);
    fprintf(fout, "Please type either yes or no.\n");
  }
}

// Returns 1 for a typed text, 0 when the default was taken, -1 when no line could be read and -2
// for an answer starting with '?'.
int prompt_text(const char* format, const char* dflt, char* out, size_t size, FILE* in, FILE* fout) {
  // `out` is cleared before the default is printed and copied, so the two must not share a buffer.
  KV_RT_ASSERT(dflt != out);
  char buf[1024];
  if (size) out[0] = 0;
  fprintf(fout, format, dflt);
  if (!read_answer(buf, sizeof(buf), in, fout)) return -1;
  if (buf[0] == '?') return -2;
  const char* src = *buf ? buf : dflt;
  if (size) {
    strncpy(out, src, size - 1);
    out[size - 1] = 0;
  }
  return *buf ? 1 : 0;
}

// Separators are optional and missing bytes stay zero: "12:34:5" with ':' and size 4 gives 0x12,
// 0x34, 0x05, 0. On false, the bytes before the bad pair are already stored.
bool parse_raw_bytes(const char* text, char separator, int size, u8* bytes) {
  memset(bytes, 0, size_t(size));
  const char* p = text;
  for (int n = 0; n < size; n++) {
    while (*p && *p == separator) p++;
    if (!*p) break;
    unsigned value;
    if (sscanf(p, "%02x", &value) != 1) return false;
    bytes[n] = u8(value);
    // Two characters per pair, but never past the end of a one-digit last pair.
    p += p[1] ? 2 : 1;
  }
  return true;
}

void do_param_menu(const char* path) {
  kv_parameter_c* p = kv_siminterface->lookup_param(path, nullptr);
  if (!p || p->get_type() != KVT_LIST) {
    fprintf(stdout, "ERROR: no parameter list named '%s'\n", path);
    return;
  }
  kv_list_c* list = static_cast<kv_list_c*>(p);
  for (;;) {
    list->set_choice(0);
    // Entries count from 1; a smaller choice or a failed read leaves this level, which returns to
    // the parent menu.
    if (list->menu_ask(stdin, stdout) < 0 || list->get_choice() < 1) return;
    kv_parameter_c* chosen = list->child_at(list->get_choice() - 1);
    KV_RT_ASSERT(chosen != NULL);
    if (!chosen->get_enabled()) continue;
    if (kv_siminterface->init_finished() && !chosen->get_runtime_changeable()) {
      fprintf(stdout, "\nWARNING: parameter not available at runtime!\n");
      continue;
    }
    if (chosen->get_type() == KVT_LIST) {
      char sub[81];
      chosen->full_path(sub, sizeof(sub));
      do_param_menu(sub);
    } else {
      chosen->menu_ask(stdin, stdout);
    }
  }
}
