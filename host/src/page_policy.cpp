#include "host/src/page_policy.h"

#include <cstdint>
#include <cstdio>

namespace ivra::host {

std::string application_id_for(const std::string& identifier, const std::string& data_dir, bool chosen_folder) {
  if (!chosen_folder) return identifier;
  // FNV-1a of the folder path: stable across starts, and a valid application id element.
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : data_dir) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".f%016llx", static_cast<unsigned long long>(hash));
  return identifier + suffix;
}

}  // namespace ivra::host
