/*
 * Walks the parameter tree depth first and appends a line for a leaf to one string, which the
 * levels of the recursion share through a pointer.
 */
#include "tree_dump.h"

#include "framework/param.h"

static void dump_into(kv_parameter_c* p, tree_dump_skip_t skip, std::string* out) {
  char path[1024];
  p->full_path(path, sizeof(path));
  if (skip && skip(p, path)) return;
  switch (p->get_type()) {
    case KVT_LIST: {
      kv_list_c* l = static_cast<kv_list_c*>(p);
      for (int i = 0; i < l->get_size(); i++) {
        kv_parameter_c* c = l->child_at(i);
        if (c->get_parent() == l) dump_into(c, skip, out);  // references are dumped where they live
      }
      return;
    }
    case KVT_NUMBER:
    case KVT_BOOL:
    case KVT_ENUM:
      *out +=
          std::string(path) + "=" + std::to_string(static_cast<kv_number_param_c*>(p)->get_value64()) + "\n";
      return;
    case KVT_STRING: {
      kv_string_param_c* s = static_cast<kv_string_param_c*>(p);
      char value[2100];
      s->format_value(value, sizeof(value), 1);
      // Raw bytes may contain a zero, which would end the text early, so they are shown in the
      // formatted form. Other texts bypass the buffer and its size limit.
      const char* shown = s->get_options() & KV_STR_RAW_BYTES ? value : s->get_text();
      *out += std::string(path) + "=" + shown + "\n";
      return;
    }
    default: return;
  }
}

std::string dump_tree(kv_parameter_c* list, tree_dump_skip_t skip) {
  std::string out;
  dump_into(list, skip, &out);
  return out;
}
