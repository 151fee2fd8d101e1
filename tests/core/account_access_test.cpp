/*
 * Checks the account access rules. Form validation returns the text key of the first problem or
 * none, and error mapping turns sign-in failure codes into a key, raw text or nothing. The core's
 * bridge operations answer with the resolved texts and reject ill-typed params. The cases are
 * table-driven, and each row is named so that a failure reports which row broke.
 */
#include "account/account_access.h"

#include <gtest/gtest.h>

#include "cloud_double_test_support.h"

namespace ivra {
namespace {

using account::AccessErrorMessage;
using account::AccessForm;
using account::AccessMode;

TEST(AccountAccessForm, TheFirstProblemOfTheFormIsNamedBeforeAnythingIsSent) {
  // 243 characters plus the 12 of "@example.com" make 255, one past the length the next row
  // accepts.
  const std::string long_email = std::string(243, 'a') + "@example.com";  // 255 characters
  const std::string longest_email = std::string(242, 'a') + "@example.com";  // 254 characters
  struct Case {
    const char* name;
    AccessMode mode;
    std::string email, password, confirm;
    // nullopt means the form has no problem.
    std::optional<std::string> key;
  };
  // Order matters within the rules: sign-in accepts a seven-character password, while sign-up
  // needs eight. The eight é characters pass because they count as eight UTF-16 units, although
  // they are sixteen UTF-8 bytes.
  const Case cases[] = {
      {"empty e-mail", AccessMode::SignIn, "   ", "secret", "", "auth.error_missing_email"},
      {"no at sign", AccessMode::SignIn, "jane.example.com", "secret", "", "auth.error_invalid_email"},
      {"nothing after the at sign", AccessMode::SignIn, "jane@", "secret", "", "auth.error_invalid_email"},
      {"no dot in the domain", AccessMode::SignIn, "jane@example", "secret", "", "auth.error_invalid_email"},
      {"a blank inside", AccessMode::SignIn, "ja ne@example.com", "secret", "", "auth.error_invalid_email"},
      {"a no-break space inside", AccessMode::SignIn, "ja\u00a0ne@example.com", "secret", "", "auth.error_invalid_email"},
      {"two at signs", AccessMode::SignIn, "a@b@example.com", "secret", "", "auth.error_invalid_email"},
      {"dot right after the at sign", AccessMode::SignIn, "jane@.com", "secret", "", "auth.error_invalid_email"},
      {"255 characters", AccessMode::SignIn, long_email, "secret", "", "auth.error_invalid_email"},
      {"254 characters", AccessMode::SignIn, longest_email, "secret", "", std::nullopt},
      {"surrounding blanks are trimmed", AccessMode::SignIn, "  jane@example.com\t", "x", "", std::nullopt},
      {"empty password", AccessMode::SignIn, "jane@example.com", "", "", "auth.error_missing_password"},
      {"short password signs in", AccessMode::SignIn, "jane@example.com", "1234567", "", std::nullopt},
      {"seven characters on sign-up", AccessMode::SignUp, "jane@example.com", "1234567", "1234567",
       "auth.error_password_strength"},
      {"eight characters counted as UTF-16", AccessMode::SignUp, "jane@example.com", "éééééééé", "éééééééé", std::nullopt},
      {"passwords differ", AccessMode::SignUp, "jane@example.com", "12345678", "12345679", "auth.error_password_mismatch"},
      {"sign-up ready", AccessMode::SignUp, "jane@example.com", "12345678", "12345678", std::nullopt},
  };
  for (const auto& c : cases) {
    // The aggregate order is mode, e-mail, password, confirmation.
    AccessForm form{c.mode, c.email, c.password, c.confirm};
    // The row's name is streamed into the failure message to identify it.
    EXPECT_EQ(account::validateAccessForm(form), c.key) << c.name;
  }
}

TEST(AccountAccessErrors, EveryFailureShowsItsMessageFirstMatchWinning) {
  using Kind = AccessErrorMessage::Kind;
  struct Case {
    std::string code, message;
    AccessMode mode;
    Kind kind;
    std::string value;
  };
  // Cancellation maps to None, so nothing is shown. The argument-error row passes the raw message
  // through as Text. Internal-error and an empty code fall back to the generic key of the mode.
  const Case cases[] = {
      {"auth_cancelled", "closed", AccessMode::SignIn, Kind::None, ""},
      {"firebase_not_configured", "missing", AccessMode::SignIn, Kind::Key, "auth.missing_config"},
      {"auth/invalid-email", "", AccessMode::SignUp, Kind::Key, "auth.error_invalid_email"},
      {"auth/missing-password", "", AccessMode::SignIn, Kind::Key, "auth.error_missing_password"},
      {"auth/weak-password", "", AccessMode::SignUp, Kind::Key, "auth.error_password_strength"},
      {"auth/email-already-in-use", "", AccessMode::SignUp, Kind::Key, "auth.error_email_in_use"},
      {"auth/user-not-found", "", AccessMode::SignIn, Kind::Key, "auth.error_user_not_found"},
      {"auth/wrong-password", "", AccessMode::SignIn, Kind::Key, "auth.error_invalid_credentials"},
      {"auth/invalid-credential", "", AccessMode::SignIn, Kind::Key, "auth.error_invalid_credentials"},
      {"auth/user-disabled", "", AccessMode::SignIn, Kind::Key, "auth.error_user_disabled"},
      {"auth/too-many-requests", "", AccessMode::SignIn, Kind::Key, "auth.error_too_many_requests"},
      {"auth/network-request-failed", "", AccessMode::SignIn, Kind::Key, "auth.error_network"},
      {"auth/unauthorized-domain", "", AccessMode::SignIn, Kind::Key, "auth.error_unauthorized_domain"},
      {"auth/popup-blocked", "", AccessMode::SignIn, Kind::Key, "auth.error_popup_blocked"},
      {"auth/popup-closed-by-user", "", AccessMode::SignIn, Kind::Key, "auth.error_popup_closed"},
      {"auth/operation-not-allowed", "", AccessMode::SignIn, Kind::Key, "auth.error_operation_not_allowed"},
      {"auth/admin-restricted-operation", "", AccessMode::SignIn, Kind::Key, "auth.error_operation_not_allowed"},
      // "contains": a code with a prefix still matches.
      {"wrapped:auth/user-disabled", "", AccessMode::SignIn, Kind::Key, "auth.error_user_disabled"},
      {"auth/internal-error", "Firebase: Error (auth/internal-error).", AccessMode::SignUp, Kind::Key,
       "auth.error_generic_signup"},
      {"auth/internal-error", "Firebase: Error (auth/internal-error).", AccessMode::SignIn, Kind::Key,
       "auth.error_generic_signin"},
      {"auth/argument-error", "Unsupported provider: github", AccessMode::SignIn, Kind::Text,
       "Unsupported provider: github"},
      {"", "", AccessMode::SignUp, Kind::Key, "auth.error_generic_signup"},
  };
  for (const auto& c : cases) {
    // Kind and value are both checked, so a row with the right text but the wrong kind still
    // fails.
    auto mapped = account::mapAuthError(c.code, c.message, c.mode);
    EXPECT_EQ(mapped.kind, c.kind) << c.code;
    EXPECT_EQ(mapped.value, c.value) << c.code;
  }
}

TEST(AccountAccessOperations, AnswerTheTextsOfTheTableAndRefuseWrongTypes) {
  // clear_cloud_settings runs inside a scoped environment, so the test core opens without cloud
  // settings.
  testing_support::ScopedEnvironment environment;
  environment.clear_cloud_settings();
  auto core = testing_support::open_test_core();
  // Through the bridge the mode is a string, "signup" or "signin", and the key is resolved to its
  // text: seven characters on sign-up give the password-strength sentence.
  Json problem = core->call_and_wait("account.validateAccountAccessForm",
                                     Json::array({{{"mode", "signup"}, {"email", "a@b.co"}, {"password", "1234567"},
                                                   {"confirmPassword", "1234567"}}}));
  EXPECT_EQ(problem["result"], "Use at least 8 characters for your password.");
  Json fine = core->call_and_wait("account.validateAccountAccessForm",
                                  Json::array({{{"mode", "signin"}, {"email", "a@b.co"}, {"password", "1"}}}));
  // No problem answers JSON null rather than an empty string.
  EXPECT_EQ(fine["result"], nullptr);
  // A number where the e-mail string belongs is an invalid_argument error, not a validation
  // message.
  Json wrong = core->call_and_wait("account.validateAccountAccessForm", Json::array({{{"email", 42}}}));
  EXPECT_EQ(wrong["error"]["code"], "invalid_argument") << wrong.dump();

  // mapAuthErrorMessage takes the error object and the mode as two params; the popup-closed code
  // resolves to its sentence.
  Json closed = core->call_and_wait("account.mapAuthErrorMessage",
                                    Json::array({{{"code", "auth/popup-closed-by-user"}, {"message", "x"}}, "signin"}));
  EXPECT_EQ(closed["result"], "The sign-in popup was closed before finishing.");
  Json cancelled = core->call_and_wait("account.mapAuthErrorMessage", Json::array({{{"code", "auth_cancelled"}}, "signin"}));
  // A cancelled sign-in answers null, so the page shows nothing.
  EXPECT_EQ(cancelled["result"], nullptr);

  // The circle invite context sets circleContext; the plain access context does not, and it keeps
  // the session in memory.
  Json invite = core->call_and_wait("account.getAccountAccessSetup", Json::array({"ivra-circle-invite"}))["result"];
  EXPECT_EQ(invite["circleContext"], true);
  Json plain = core->call_and_wait("account.getAccountAccessSetup", Json::array({"account_access"}))["result"];
  EXPECT_EQ(plain["circleContext"], false);
  EXPECT_EQ(plain["sessionKeeping"], "memory");
}

}  // namespace
}  // namespace ivra
