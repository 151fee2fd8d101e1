// The rules of the account screen: which wording it uses for a step key, what the e-mail form
// accepts before anything is sent, and which message a failed sign-in shows. The page renders
// what these answer; nothing here talks to the network.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ivra::account {

// Circle wording: "ivra-circles-cloud", "ivra-circle-admin", "ivra-circle-invite" or any key
// starting with "ivra-circle-".
bool isCircleStepKey(const std::string& step_key);

enum class AccessMode { SignUp, SignIn };

struct AccessForm {
  AccessMode mode = AccessMode::SignUp;
  std::string email;
  std::string password;
  std::string confirm_password;
};

// Whether the trimmed e-mail has the shape "x@y.z" (no blanks, one "@") and at most 254
// characters.
bool isPlausibleEmail(const std::string& trimmed_email);

// The text key of the first problem of the form, or nothing when it may be sent.
std::optional<std::string> validateAccessForm(const AccessForm& form);

// What a failed sign-in shows: nothing, a text of the table (`key`), or the service's own
// message (`text`).
struct AccessErrorMessage {
  enum class Kind { None, Key, Text } kind = Kind::None;
  std::string value;
};
// First match wins on the code, then on the message. `fallback_key` is the mode's generic text
// (sign-up or sign-in).
AccessErrorMessage mapAuthError(const std::string& code, const std::string& message, AccessMode mode);

}  // namespace ivra::account
