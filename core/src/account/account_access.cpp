/*
 * Checks the account screen's e-mail form and picks the message a failed sign-in shows.
 * isPlausibleEmail walks the address one UTF-8 character at a time through next_code_point,
 * rejecting any character is_blank accepts and any second "@", and validateAccessForm calls it
 * after trimming the address. mapAuthError turns a service code or message into a text key, the
 * service's own text, or nothing.
 */
#include "account/account_access.h"

#include <array>

#include "runtime/text.h"

namespace ivra::account {

namespace {

// Decodes one UTF-8 character at `at` (an invalid byte reads as itself) and advances.
uint32_t next_code_point(const std::string& text, size_t& at) {
  auto byte = static_cast<unsigned char>(text[at]);
  // The lead byte sets how many continuation bytes follow, for example 0xE2 gives 2.
  int extra = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
  // A sequence cut off by the end of the text yields its lead byte alone, so the loop in
  // isPlausibleEmail still moves forward.
  if (extra == 0 || at + extra >= text.size()) {
    ++at;
    return byte;
  }
  // The mask keeps the payload bits of the lead byte: for E2 80 A8, 0xE2 & 0x0F is 0x2, then 0x80
  // and finally 0x2028, which is_blank counts as white space.
  uint32_t code = byte & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    auto next = static_cast<unsigned char>(text[at + i]);
    // On a bad continuation byte only the lead byte is consumed, and the bytes after it are read
    // again as characters of their own.
    if ((next & 0xC0) != 0x80) {
      ++at;
      return byte;
    }
    code = (code << 6) | (next & 0x3F);
  }
  at += extra + 1;
  return code;
}

// White space as a script pattern's \s understands it.
bool is_blank(uint32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0x1680 || c == 0x2028 || c == 0x2029 ||
      c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF)
    return true;
  // This range covers the remaining spaces between 0x2000 and 0x200A.
  return c >= 0x2000 && c <= 0x200A;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

bool isCircleStepKey(const std::string& step_key) {
  // rfind with position 0 only tests whether the key starts with the prefix.
  return step_key == "ivra-circles-cloud" || step_key.rfind("ivra-circle-", 0) == 0;
}

bool isPlausibleEmail(const std::string& email) {
  // The length is counted in UTF-16 units, so a four-byte character counts as two.
  if (text::utf16_length(email) > 254) return false;
  // local "@" domain, where the domain holds a "." with something on both sides.
  size_t at_sign = std::string::npos;
  size_t at = 0;
  while (at < email.size()) {
    size_t start = at;
    uint32_t c = next_code_point(email, at);
    if (is_blank(c)) return false;
    if (c == '@') {
      if (at_sign != std::string::npos) return false;
      // The byte offset of the "@" is taken before the advance, so substr below starts just after
      // it.
      at_sign = start;
    }
  }
  // An "@" at offset 0 means the part before it is empty.
  if (at_sign == std::string::npos || at_sign == 0) return false;
  std::string domain = email.substr(at_sign + 1);
  size_t last_dot = domain.rfind('.');
  return last_dot != std::string::npos && last_dot > 0 && last_dot + 1 < domain.size();
}

std::optional<std::string> validateAccessForm(const AccessForm& form) {
  std::string email = text::trim(form.email);
  // Checks run in a fixed order and only the first problem is returned.
  if (email.empty()) return "auth.error_missing_email";
  if (!isPlausibleEmail(email)) return "auth.error_invalid_email";
  if (form.password.empty()) return "auth.error_missing_password";
  if (form.mode == AccessMode::SignUp) {
    // Only sign-up checks length and confirmation; sign-in accepts any non-empty password.
    if (text::utf16_length(form.password) < 8) return "auth.error_password_strength";
    if (form.password != form.confirm_password) return "auth.error_password_mismatch";
  }
  return std::nullopt;
}

AccessErrorMessage mapAuthError(const std::string& code, const std::string& message, AccessMode mode) {
  using Kind = AccessErrorMessage::Kind;
  auto key = [](const char* k) { return AccessErrorMessage{Kind::Key, k}; };
  // A cancelled sign-in yields the default message, whose kind is None, so nothing is shown.
  if (code == "auth_cancelled") return {};
  if (code == "firebase_not_configured") return key("auth.missing_config");
  struct Rule {
    const char* part;
    const char* key;
  };
  static const std::array<Rule, 15> kRules = {{
      {"auth/invalid-email", "auth.error_invalid_email"},
      {"auth/missing-password", "auth.error_missing_password"},
      {"auth/weak-password", "auth.error_password_strength"},
      {"auth/email-already-in-use", "auth.error_email_in_use"},
      {"auth/user-not-found", "auth.error_user_not_found"},
      {"auth/wrong-password", "auth.error_invalid_credentials"},
      {"auth/invalid-credential", "auth.error_invalid_credentials"},
      {"auth/user-disabled", "auth.error_user_disabled"},
      {"auth/too-many-requests", "auth.error_too_many_requests"},
      {"auth/network-request-failed", "auth.error_network"},
      {"auth/unauthorized-domain", "auth.error_unauthorized_domain"},
      {"auth/popup-blocked", "auth.error_popup_blocked"},
      {"auth/popup-closed-by-user", "auth.error_popup_closed"},
      {"auth/operation-not-allowed", "auth.error_operation_not_allowed"},
      {"auth/admin-restricted-operation", "auth.error_operation_not_allowed"},
  }};
  // Rules match by substring in table order, so the first rule contained in the code wins.
  for (const auto& rule : kRules) {
    if (contains(code, rule.part)) return key(rule.key);
  }
  const char* generic = mode == AccessMode::SignUp ? "auth.error_generic_signup" : "auth.error_generic_signin";
  // A message in the service's default form is replaced by the generic text; any other non-empty
  // message is shown as it stands.
  if (contains(message, "Firebase: Error (auth/")) return key(generic);
  if (!message.empty()) return {Kind::Text, message};
  return key(generic);
}

}  // namespace ivra::account
