#include "runtime/text_limits.h"

#include "runtime/text.h"

namespace ivra {

Status check_text_length(std::string_view text, size_t limit, std::string_view what) {
  // Cheap first: a text of at most `limit` bytes has at most `limit` UTF-16 units.
  if (text.size() <= limit) return Status::Ok();
  size_t length = text::utf16_length(text);
  if (length <= limit) return Status::Ok();
  return Status::InvalidArgument(std::string(what) + " is too long: " + std::to_string(length) +
                                 " characters, at most " + std::to_string(limit) + ".");
}

}  // namespace ivra
