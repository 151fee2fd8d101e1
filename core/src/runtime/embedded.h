// Files compiled into the executable, each stored compressed with Brotli and looked up by exact
// path. The build generates the tables: the core's resources (text tables and the like) and the
// host's user-interface assets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/status.h"

namespace ivra {

struct EmbeddedFile {
  const char* path;  // starts with "/"
  const unsigned char* data;
  size_t compressed_size;
  size_t size;
};

struct EmbeddedTable {
  const EmbeddedFile* files;  // sorted by path
  size_t count;

  const EmbeddedFile* find(std::string_view path) const;
};

// The decompressed contents; Corruption when the stored bytes do not decode to the recorded size.
Result<std::string> decompress(const EmbeddedFile& file);

namespace resources {
// Every file under resources/ at build time, with paths like "/i18n/en.json".
const EmbeddedTable& table();
// The contents of one resource, or none when absent or undecodable.
std::optional<std::string> read(std::string_view path);
}  // namespace resources

}  // namespace ivra
