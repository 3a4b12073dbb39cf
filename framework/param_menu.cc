// The text configuration menu's view of each parameter class: how a parameter prints
// itself as a menu line and how it asks the user for a new value on the console.
#include <cstring>
#include <string>

#include "framework/console_prompts.h"
#include "framework/param.h"
#include "framework/siminterface.h"

namespace {

const char* shown_name(const kv_parameter_c* p) {
  return p->get_label() && *p->get_label() ? p->get_label() : p->get_name();
}

bool available_now(const kv_parameter_c* p) {
  return p->get_enabled() && !(kv_siminterface->init_finished() && !p->get_runtime_changeable());
}

}  // namespace

void kv_number_param_c::menu_print(FILE* fp) {
  if (get_long_format()) {
    fprintf(fp, get_long_format(), get_value());
    return;
  }
  KV_RT_ASSERT(get_base() == 10 || get_base() == 16);
  fprintf(fp, get_base() == 16 ? "%s: 0x%x" : "%s: %d", shown_name(this), get_value());
}

int kv_number_param_c::menu_ask(FILE* fpin, FILE* fpout) {
  fputc('\n', fpout);
  const char* format = get_prompt_format();
  if (!format) {
    menu_print(fpout);
    fputc('\n', fpout);
    format = get_base() == 16 ? "Enter new value in hex or '?' for help: [%x] "
                              : "Enter new value or '?' for help: [%d] ";
  }
  u32 n;
  if (prompt_unsigned(format, get_description(), u32(get_min()), u32(get_max()), u32(get_value()), &n,
                      get_base(), fpin, fpout) < 0)
    return -1;
  set_value(s64(u64(n)));
  return 0;
}

void kv_bool_param_c::menu_print(FILE* fp) {
  const char* v = get_value() ? "yes" : "no";
  if (get_format())
    fprintf(fp, get_format(), v);
  else
    fprintf(fp, "%s: %s", shown_name(this), v);
}

int kv_bool_param_c::menu_ask(FILE* fpin, FILE* fpout) {
  fputc('\n', fpout);
  char built[1024];
  const char* format = get_prompt_format();
  if (!format) {
    // The name is filled in as it stands: only the trailing "%s" is a directive.
    std::string escaped;
    for (const char* c = shown_name(this); *c; c++) escaped += (*c == '%') ? "%%" : std::string(1, *c);
    snprintf(built, sizeof(built), "%s? [%%s] ", escaped.c_str());
    format = built;
  }
  int answer;
  if (prompt_yes_no(format, get_description(), get_value(), &answer, fpin, fpout) < 0) return -1;
  set_value(answer);
  return 0;
}

void kv_enum_param_c::menu_print(FILE* fp) {
  s64 v = get_value64();
  KV_RT_ASSERT(v >= get_min() && v <= get_max());
  const char* text = choice_text(int(v - get_min()));
  if (get_format())
    fprintf(fp, get_format(), text);
  else
    fprintf(fp, "%s: %s", shown_name(this), text);
}

int kv_enum_param_c::menu_ask(FILE* fpin, FILE* fpout) {
  fputc('\n', fpout);
  const char* format = get_prompt_format();
  if (!format) {
    fprintf(fpout, "%s = ", get_name());
    menu_print(fpout);
    fputc('\n', fpout);
    format = "Enter new value or '?' for help: [%s] ";
  }
  int index;
  int count = int(get_max() + 1 - get_min());
  if (prompt_choice(format, get_description(), count, get_choices(), int(get_value64() - get_min()), &index,
                    fpin, fpout) < 0)
    return -1;
  set_value(get_min() + index);
  return 0;
}

void kv_string_param_c::menu_print(FILE* fp) {
  char value[1024];
  format_value(value, sizeof(value), 0);
  if (get_format())
    fprintf(fp, get_format(), value);
  else
    fprintf(fp, "%s: %s", shown_name(this), value);
}

int kv_string_param_c::menu_ask(FILE* fpin, FILE* fpout) {
  fputc('\n', fpout);
  const char* format = get_prompt_format();
  if (!format) {
    if (get_options() & KV_STR_FOLDER) {
      fprintf(fpout, "%s\n\n", shown_name(this));
      format = "Enter a path to an existing folder or press enter to cancel\n";
    } else {
      menu_print(fpout);
      fputc('\n', fpout);
      format = "Enter a new value, '?' for help, or press return for no change.\n";
    }
  }
  for (;;) {
    char current[1024];
    format_value(current, sizeof(current), 0);
    char answer[1024];
    int r = prompt_text(format, current, answer, sizeof(answer), fpin, fpout);
    if (r == -1) return -1;
    if (r == -2) {
      fprintf(fpout, "\n%s\n", get_description() ? get_description() : "");
      continue;
    }
    if (r == 0) return 0;
    if (raw() && get_maxsize() >= 1) {
      std::string bytes(size_t(get_maxsize()), '\0');
      char sep = get_separator();
      if (!parse_raw_bytes(answer, sep, get_maxsize(), reinterpret_cast<u8*>(&bytes[0]))) {
        fprintf(fpout, "Illegal raw byte format.  I expected something like 3A%c03%c12%c...\n", sep, sep,
                sep);
        continue;
      }
      if (memcmp(bytes.data(), get_text(), size_t(get_maxsize())) != 0) set_text(bytes.data());
      return 0;
    }
    if (!text_equals(answer)) set_text(answer);
    return 0;
  }
}

void kv_list_c::menu_print(FILE* fp) {
  fprintf(fp, "%s: ", get_name());
  bool series = (get_options() & KV_LIST_SERIES) != 0;
  for (int i = 0; i < get_size(); i++) {
    kv_parameter_c* child = child_at(i);
    if (!child->get_enabled()) continue;
    if (series && i > 0) fprintf(fp, ", ");
    child->menu_print(fp);
    if (!series) fputc('\n', fp);
  }
}

int kv_list_c::menu_ask(FILE* fpin, FILE* fpout) {
  const char* title = get_title() ? get_title() : "";
  std::string dashes(strlen(title), '-');
  fputc('\n', fpout);
  if (*title)
    fprintf(fpout, "%s\n%s\n%s\n", dashes.c_str(), title, dashes.c_str());
  else
    fprintf(fpout, "\n%s\n", title);
  if (get_options() & KV_LIST_SERIES) {
    for (int i = 0; i < get_size(); i++) {
      kv_parameter_c* child = child_at(i);
      if (child->get_enabled() && !(kv_siminterface->init_finished() && !child->get_runtime_changeable()))
        child->menu_ask(fpin, fpout);
    }
    return 0;
  }
  bool with_return = (get_options() & KV_LIST_MENU_RETURN) != 0;
  if (with_return) fprintf(fpout, "0. Return to previous menu\n");
  for (int i = 0; i < get_size(); i++) {
    kv_parameter_c* child = child_at(i);
    fprintf(fpout, "%d. ", i + 1);
    bool is_list = child->get_type() == KVT_LIST;
    const char* child_title = is_list ? static_cast<kv_list_c*>(child)->get_title() : nullptr;
    if (!available_now(child)) {
      if (is_list)
        fprintf(fpout, "%s (disabled)\n", child_title ? child_title : "");
      else
        fprintf(fpout, "(disabled)\n");
    } else if (is_list) {
      fprintf(fpout, "%s\n", child_title ? child_title : "");
    } else {
      if ((get_options() & KV_LIST_GROUP_PREFIX) && child->get_group_label())
        fprintf(fpout, "%s ", child->get_group_label());
      child->menu_print(fpout);
      fputc('\n', fpout);
    }
  }
  fputc('\n', fpout);
  u32 choice;
  if (prompt_menu_number("Please choose one: [%d] ", with_return ? 0 : 1, u32(get_size()), u32(get_choice()),
                         &choice, fpin, fpout) < 0)
    return -1;
  set_choice(int(choice));
  return 0;
}
