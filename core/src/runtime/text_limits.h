// The longest texts a person can give the app, in UTF-16 units. A longer text is refused with a
// clear error, never cut short in silence: a cut would lose what the person wrote, and one huge
// text would slow every later reply that reads it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/status.h"

namespace ivra {

inline constexpr size_t kMaxMessageLength = 16000;
inline constexpr size_t kMaxMemoryLineLength = 2000;
// A note, a journal entry or a form answer.
inline constexpr size_t kMaxLongTextLength = 20000;
inline constexpr size_t kMaxTitleLength = 200;
inline constexpr size_t kMaxSearchQueryLength = 500;
inline constexpr size_t kMaxFreeTextLength = 4000;

// Ok, or InvalidArgument "<what> is too long: N characters, at most LIMIT." The message starts
// with `what` and the code is invalid_argument, so that a screen can say which text to shorten.
Status check_text_length(std::string_view text, size_t limit, std::string_view what);

}  // namespace ivra
