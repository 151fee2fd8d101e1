// The Settings tab's own rules: the share counter, the text rule of its rows, the profile card's
// read of the profile keys, and the maker's addresses (support, feedback, legal, store listing)
// that the information screens open.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/store/key_catalogue.h"
#include "frame/store/kv_store.h"
#include "runtime/status.h"

namespace ivra {
class Services;
}
namespace ivra::cloud {
struct SettingSources;
}

namespace ivra::frame {

inline constexpr std::string_view APP_SHARE_COUNT_KEY = keys::SHARED_COUNT_KEY;

// The stored share count: 0 when missing, not a finite number or negative, else its integer part.
int64_t parseRecordedShareCount(const std::optional<std::string>& stored);
int64_t readRecordedShareCount(KvStore& store);
// Adds one to the stored count and returns the new count. A failed write is ignored (the new
// count is still returned); a failed read writes nothing and is reported.
Result<int64_t> incrementRecordedShareCount(KvStore& store);

// The Settings text rule: `translated` unless it is empty, equals `key` or starts (trimmed,
// lower-cased) with "missing translation" or "translation missing", else `english`; then every
// %{name} whose parameter is given is replaced, others stay as written.
std::string resolveSettingsText(const std::string& translated, const std::string& key, const std::string& english,
                                const nlohmann::json& params);
// The rule applied to `key` in `locale` with the English table as the fallback.
std::string settingsText(const std::string& locale, const std::string& key, const nlohmann::json& params);

// The maker's addresses, each "" when unset (then the row or card that opens it is hidden).
struct SupportSettings {
  std::string supportEmail;
  std::string feedbackFormUrl;
  std::string termsUrl;
  std::string privacyPolicyUrl;
  std::string medicalDisclaimerUrl;
  std::string storeListingUrl;
  nlohmann::json to_json() const;
};
// Setting keys in the environment or the configuration file.
inline constexpr const char* SUPPORT_EMAIL_SETTING = "IVRA_SUPPORT_EMAIL";
inline constexpr const char* FEEDBACK_FORM_URL_SETTING = "IVRA_FEEDBACK_FORM_URL";
inline constexpr const char* TERMS_URL_SETTING = "IVRA_TERMS_URL";
inline constexpr const char* PRIVACY_POLICY_URL_SETTING = "IVRA_PRIVACY_POLICY_URL";
inline constexpr const char* MEDICAL_DISCLAIMER_URL_SETTING = "IVRA_MEDICAL_DISCLAIMER_URL";
inline constexpr const char* STORE_LISTING_URL_SETTING = "IVRA_STORE_LISTING_URL";
// Reads the settings. A value that is not a plain address of the expected kind (an e-mail address
// without blanks for the support address, an https or http address for the others) is dropped,
// so a broken setting hides its row instead of opening something else.
SupportSettings resolveSupportSettings(const cloud::SettingSources& sources);
// This core's settings, read once from the process.
const SupportSettings& supportSettings(Services& services);
void setSupportSettingsForTesting(Services& services, SupportSettings settings);

// "mailto:<address>?subject=<subject, percent-encoded>"; fails on an empty or unsafe address.
Result<std::string> buildSupportMailLink(const std::string& address, const std::string& subject);

// What the profile card shows, from the profile's local keys: {firstName, lastName, displayName,
// email, avatarUri (or null), initial}. A failed read shows an empty card.
nlohmann::json readProfileCard(KvStore& store);

}  // namespace ivra::frame
