// What the benches that talk to a double share with the tests: the doubles as child processes and
// the signal that a sign-in's background step has ended (tests/support/doubles.h).
#pragma once

#include <filesystem>
#include <string>

#include "support/doubles.h"

namespace ivra::bench {

// The path of bin/`name`, built next to this program; "" when it is not there.
inline std::string double_binary(const std::string& name) {
  auto binary = std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
  return std::filesystem::exists(binary) ? binary.string() : "";
}

}  // namespace ivra::bench
