// Short constructors shared by the files that build the fixed parameter tree. Each makes
// one parameter in `parent` and answers it, so a table row of the tree is one line here.
#pragma once

#include <initializer_list>

#include "framework/param.h"

namespace kv_tree {

inline kv_number_param_c* number(kv_list_c* parent, const char* name, const char* label,
                                 const char* description, s64 min, s64 max, s64 initial) {
  return new kv_number_param_c(parent, name, label, description ? description : label, min, max, initial);
}

inline kv_number_param_c* hex_number(kv_list_c* parent, const char* name, const char* label,
                                     const char* description, s64 min, s64 max, s64 initial) {
  kv_number_param_c* p = number(parent, name, label, description, min, max, initial);
  p->set_base(16);
  return p;
}

inline kv_bool_param_c* flag(kv_list_c* parent, const char* name, const char* label, const char* description,
                             s64 initial) {
  return new kv_bool_param_c(parent, name, label, description ? description : label, initial);
}

inline kv_enum_param_c* choice(kv_list_c* parent, const char* name, const char* label,
                               const char* description, const char** choices, s64 initial, s64 base = 0) {
  return new kv_enum_param_c(parent, name, label, description ? description : label, choices, initial, base);
}

inline kv_string_param_c* text(kv_list_c* parent, const char* name, const char* label,
                               const char* description, const char* initial, int maxsize) {
  return new kv_string_param_c(parent, name, label, description ? description : label, initial, maxsize);
}

inline kv_filename_param_c* file(kv_list_c* parent, const char* name, const char* label,
                                 const char* description, const char* initial, int maxsize = 512) {
  return new kv_filename_param_c(parent, name, label, description ? description : label, initial, maxsize);
}

inline kv_list_c* list(kv_list_c* parent, const char* name, const char* title, u32 options = 0) {
  kv_list_c* l = new kv_list_c(parent, name, title);
  l->set_options(options);
  return l;
}

// A list of references (no parent), the form every dependent list takes.
inline kv_list_c* refs(std::initializer_list<kv_parameter_c*> entries) {
  kv_list_c* l = new kv_list_c(nullptr, "dependents");
  for (kv_parameter_c* p : entries) l->add(p);
  return l;
}

// A child of `parent` by name, typed; the tree's builders only ask for children they made.
template <class T>
inline T* child(kv_list_c* parent, const char* name) {
  return static_cast<T*>(parent->child_named(name));
}

}  // namespace kv_tree
