// The text configuration menu's view of each parameter class: how a parameter prints
// itself as a menu line and how it asks the user for a new value.
#include "framework/param.h"

void kv_number_param_c::menu_print(FILE* fp) {}
int kv_number_param_c::menu_ask(FILE* fpin, FILE* fpout) { return -1; }

void kv_bool_param_c::menu_print(FILE* fp) {}
int kv_bool_param_c::menu_ask(FILE* fpin, FILE* fpout) { return -1; }

void kv_enum_param_c::menu_print(FILE* fp) {}
int kv_enum_param_c::menu_ask(FILE* fpin, FILE* fpout) { return -1; }

void kv_string_param_c::menu_print(FILE* fp) {}
int kv_string_param_c::menu_ask(FILE* fpin, FILE* fpout) { return -1; }

void kv_list_c::menu_print(FILE* fp) {}
int kv_list_c::menu_ask(FILE* fpin, FILE* fpout) { return -1; }
