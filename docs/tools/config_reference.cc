// Writes the generated part of docs/configuration.md: every keyword of the configuration
// language with its defaults, as the configuration writer writes them, and every
// parameter of the tree with its kind, default, choices and description. The page's test
// compares it with the page, so the page cannot fall behind the tree.
//   config_reference part.md
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "framework/config_writer.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/param_tree.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "machine/board.h"

namespace {

std::string cell(const char* text) {
  std::string out;
  for (const char* p = text ? text : ""; *p; p++) {
    if (*p == '|') out += "\\|";
    else if (*p == '\n') out += ' ';
    else out += *p;
  }
  return out;
}

std::string value_of(kv_parameter_c* p) {
  char buffer[512] = "";
  switch (p->get_type()) {
    case KVT_ENUM: {
      kv_enum_param_c* e = static_cast<kv_enum_param_c*>(p);
      const char* text = e->choice_text(int(e->get_initial() - e->get_min()));
      return text ? text : "";
    }
    case KVT_BOOL:
      return static_cast<kv_number_param_c*>(p)->get_initial() ? "1" : "0";
    case KVT_NUMBER: {
      kv_number_param_c* n = static_cast<kv_number_param_c*>(p);
      if (n->get_base() == 16) snprintf(buffer, sizeof(buffer), "0x%llx", (unsigned long long)n->get_initial());
      else snprintf(buffer, sizeof(buffer), "%lld", (long long)n->get_initial());
      return buffer;
    }
    case KVT_STRING: {
      kv_string_param_c* t = static_cast<kv_string_param_c*>(p);
      const char* text = t->get_initial_text();
      if (!text) return "";
      if (!(p->get_options() & KV_STR_RAW_BYTES)) return text;
      // A byte array (a MAC address) is written as hex pairs.
      std::string hex;
      for (int i = 0; i < t->get_maxsize(); i++) {
        if (i && t->get_separator()) hex += t->get_separator();
        snprintf(buffer, sizeof(buffer), "%02x", unsigned(u8(text[i])));
        hex += buffer;
      }
      return hex;
    }
    default:
      return "";
  }
}

const char* kind_of(kv_parameter_c* p) {
  switch (p->get_type()) {
    case KVT_ENUM: return "choice";
    case KVT_BOOL: return "0 or 1";
    case KVT_NUMBER: return "number";
    case KVT_STRING: return p->get_options() & (KV_STR_FILE_NAME | KV_STR_FOLDER) ? "file" : "text";
    default: return "";
  }
}

void parameters(FILE* out, kv_list_c* list) {
  for (int i = 0; i < list->get_size(); i++) {
    kv_parameter_c* p = list->child_at(i);
    if (!p || p->get_parent() != list) continue;  // references are described where they live
    if (p->get_type() == KVT_LIST) {
      parameters(out, static_cast<kv_list_c*>(p));
      continue;
    }
    char path[256];
    p->full_path(path, sizeof(path));
    std::string what = cell(p->get_description());
    if (what.empty()) what = cell(p->get_label());
    if (p->get_type() == KVT_ENUM) {
      kv_enum_param_c* e = static_cast<kv_enum_param_c*>(p);
      what += " Choices:";
      for (int c = 0; c < e->choice_count(); c++) what += std::string(c ? ", " : " ") + cell(e->choice_text(c));
      what += ".";
    }
    fprintf(out, "| `%s` | %s | %s | %s |\n", path, kind_of(p), cell(value_of(p).c_str()).c_str(), what.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: config_reference OUT.md\n");
    return 2;
  }
  // The paths of the defaults as an installation in /usr/local has them, wherever this runs.
  setenv("KVSHARE", "/usr/local/share/kelvo", 1);
  kv_install_machine_links();
  create_siminterface();
  build_param_tree();
  kv_siminterface->control_optional_plugin("*", 1);
  // Every optional device too, so that its keyword and parameters are described, though
  // the default machine loads it only when a line names it.
  kv_list_c* plugins = static_cast<kv_list_c*>(kv_siminterface->lookup_param(KV_PARAM_GENERAL_PLUGIN_CTRL, nullptr));
  for (compiled_plugin_t* row = compiled_plugins; strcmp(row->name, "NULL"); row++) {
    const bool listed = plugins && plugins->child_named(row->name);
    kv_siminterface->control_optional_plugin(row->name, 1);
    if (plugins && !listed) plugins->remove_child(row->name);
  }
  char name[] = "/tmp/kelvo-config-reference.XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return 1;
  close(fd);
  if (write_config_file(name, 1) != 0) return 1;
  // The messages of the run go to standard output: the page goes to its own file.
  FILE* in = fopen(name, "r");
  FILE* out = fopen(argv[1], "w");
  if (!in || !out) return 1;
  fprintf(out, "## Every keyword with its defaults\n\n```\n");
  char line[4096];
  while (fgets(line, sizeof(line), in)) fputs(line, out);
  fclose(in);
  remove(name);
  fprintf(out, "```\n\n## Every parameter\n\n| parameter | kind | default | what it is |\n|---|---|---|---|\n");
  parameters(out, kv_param_root);
  return fclose(out) == 0 ? 0 : 1;
}
