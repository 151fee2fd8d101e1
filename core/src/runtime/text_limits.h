// The longest texts a person can give the app, in UTF-16 units. A longer text is refused with a
// clear error, never cut short in silence: a cut would lose what the person wrote, and one huge
// text would slow every later reply that reads it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {

inline constexpr size_t kMaxMessageLength = 16000;
inline constexpr size_t kMaxMemoryLineLength = 2000;
// A note, a journal entry or a form answer.
inline constexpr size_t kMaxLongTextLength = 20000;
inline constexpr size_t kMaxTitleLength = 200;
inline constexpr size_t kMaxSearchQueryLength = 500;
inline constexpr size_t kMaxFreeTextLength = 4000;
// A first or last name on the profile form.
inline constexpr size_t kMaxNameLength = 32;
// An app-lock password (a PIN is four digits).
inline constexpr size_t kMaxAppLockCodeLength = 64;

// Ok, or InvalidArgument "<what> is too long: N characters, at most LIMIT." The message starts
// with `what` and the code is invalid_argument, so that a screen can say which text to shorten.
Status check_text_length(std::string_view text, size_t limit, std::string_view what);

// One text a person writes that an operation takes. `path` walks the operation's params array:
// the first segment is the argument's index, the next ones are keys of records, and "*" stands
// for every item of a list or every value of a record ("1.*.text": the text of every item of
// the second argument). A path that meets something of another shape checks nothing: the
// operation itself refuses a wrongly typed argument.
struct OperationTextCap {
  std::string_view operation;
  std::string_view path;
  size_t limit;
  std::string_view what;  // what the error calls the text: "The message is too long: ..."
};

// Every cap, for every operation that takes a text a person writes.
std::span<const OperationTextCap> operation_text_caps();

// Ok, or the invalid_argument of the first text of `params` that is over its operation's cap.
// The operation table runs this before the operation, so nothing over a cap is ever stored cut.
Status check_operation_texts(std::string_view operation, const nlohmann::json& params);

}  // namespace ivra
