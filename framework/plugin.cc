/*
 * Looks a feature up by exact name in the table the board supplies; unknown or null names give
 * false.
 */
#include "framework/plugin.h"

#include <cstring>

#include "framework/machine_links.h"

bool kv_feature_built(const char* name) {
  for (unsigned i = 0; name && i < kv_machine_links.feature_count; i++)
    if (!strcmp(kv_machine_links.features[i].name, name)) return kv_machine_links.features[i].built;
  return false;
}
