// Every leaf parameter below a list as "path=value" lines, in tree order, so two states of
// the tree compare as texts. Numbers, booleans and choices by their value, byte texts as
// hexadecimal pairs, other texts as they are.
#pragma once

#include <string>

class kv_parameter_c;

// A parameter (leaf or list) that `skip` answers true for is left out with everything
// below it.
using tree_dump_skip_t = bool (*)(kv_parameter_c* param, const char* path);
std::string dump_tree(kv_parameter_c* list, tree_dump_skip_t skip = nullptr);
