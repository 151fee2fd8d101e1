/*
 * Looks up compiled-in files by binary search over the path-sorted table and inflates their Brotli
 * bytes into a buffer of the recorded size. resources::read chains the two steps and turns either
 * failure into no value.
 */
#include "runtime/embedded.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

namespace ivra {

const EmbeddedFile* EmbeddedTable::find(std::string_view path) const {
  const EmbeddedFile* end = files + count;
  // lower_bound needs the table sorted by path; the exact comparison afterwards rejects the next
  // larger path it lands on.
  const EmbeddedFile* found =
      std::lower_bound(files, end, path, [](const EmbeddedFile& file, std::string_view wanted) {
        return std::string_view(file.path) < wanted;
      });
  if (found == end || std::string_view(found->path) != path) return nullptr;
  return found;
}

Result<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  size_t decoded = file.size;
  // An empty file never reaches the decoder and comes back as an empty string.
  if (file.size == 0) return out;
  BrotliDecoderResult result = BrotliDecoderDecompress(file.compressed_size, file.data, &decoded,
                                                       reinterpret_cast<uint8_t*>(out.data()));
  // Output shorter than the recorded size counts as corruption, even when the decoder reports
  // success.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
    return Status::Corruption(std::string("embedded file ") + file.path + " does not decompress");
  }
  return out;
}

namespace resources {

std::optional<std::string> read(std::string_view path) {
  const EmbeddedFile* file = table().find(path);
  if (!file) return std::nullopt;
  auto contents = decompress(*file);
  if (!contents.ok()) return std::nullopt;
  return std::move(contents).value();
}

}  // namespace resources

}  // namespace ivra
