// The typed readers with a fallback, over the simulator interface's silent lookup.
#include "framework/param.h"
#include "framework/siminterface.h"

namespace {

kv_parameter_c* find(const char* path, kv_parameter_c* base) {
  return kv_siminterface ? kv_siminterface->lookup_param(path, base) : nullptr;
}

kv_number_param_c* find_number(const char* path, kv_parameter_c* base) {
  kv_parameter_c* p = find(path, base);
  if (!p) return nullptr;
  u8 type = p->get_type();
  if (type != KVT_NUMBER && type != KVT_BOOL && type != KVT_ENUM) return nullptr;
  return static_cast<kv_number_param_c*>(p);
}

kv_enum_param_c* find_enum(const char* path, kv_parameter_c* base) {
  kv_parameter_c* p = find(path, base);
  return p && p->get_type() == KVT_ENUM ? static_cast<kv_enum_param_c*>(p) : nullptr;
}

}  // namespace

bool kv_param_bool(const char* path, bool fallback, kv_parameter_c* base) {
  kv_number_param_c* p = find_number(path, base);
  return p ? p->get_value64() != 0 : fallback;
}

s64 kv_param_num(const char* path, s64 fallback, kv_parameter_c* base) {
  kv_number_param_c* p = find_number(path, base);
  return p ? p->get_value64() : fallback;
}

const char* kv_param_string(const char* path, const char* fallback, kv_parameter_c* base) {
  kv_parameter_c* p = find(path, base);
  if (!p || p->get_type() != KVT_STRING) return fallback;
  return static_cast<kv_string_param_c*>(p)->get_text();
}

unsigned kv_param_enum(const char* path, unsigned fallback, kv_parameter_c* base) {
  kv_enum_param_c* p = find_enum(path, base);
  return p ? static_cast<unsigned>(p->get_value64()) : fallback;
}

const char* kv_param_choice(const char* path, const char* fallback, kv_parameter_c* base) {
  kv_enum_param_c* p = find_enum(path, base);
  return p ? p->get_selected() : fallback;
}
