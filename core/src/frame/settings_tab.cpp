/*
 * Supplies the settings tab with its share counter, its texts with an English fallback, the
 * support addresses and the profile card. The share count is a decimal string in the store, read
 * leniently and incremented inside a store group. Support settings are read once from the cloud
 * setting sources, each value trimmed and checked, and then kept in per-services state. Texts are
 * found by walking a dotted key through the locale's translation table and the English one.
 */
#include "frame/settings_tab.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "frame/i18n/i18n.h"
#include "frame/profile_store.h"
#include "frame/store/key_catalogue.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"
#include "services/cloud/cloud_binding.h"

namespace ivra::frame {

using Json = nlohmann::json;

int64_t parseRecordedShareCount(const std::optional<std::string>& stored) {
  if (!stored) return 0;
  std::string value = text::trim(*stored);
  if (value.empty()) return 0;
  // Read the way a number written by a script reads: a finite decimal, with anything after the
  // number making it not a number.
  char* end = nullptr;
  double number = std::strtod(value.c_str(), &end);
  // The whole trimmed text must be the number, so "12abc", "inf", "nan" and negatives all read as
  // 0.
  if (end != value.c_str() + value.size() || !std::isfinite(number) || number < 0) return 0;
  // Larger values read as 0, which keeps the count below 2^53, where a double still holds every
  // whole number.
  if (number > 9.0e15) return 0;
  // Fractions are cut down: "3.7" gives 3.
  return static_cast<int64_t>(std::floor(number));
}

int64_t readRecordedShareCount(KvStore& store) {
  auto stored = store.getItem(std::string(APP_SHARE_COUNT_KEY));
  // A read failure counts as 0, not as an error.
  return stored.ok() ? parseRecordedShareCount(stored.value()) : 0;
}

Result<int64_t> incrementRecordedShareCount(KvStore& store) {
  // The read and the write share one group, which is committed only when the write succeeded.
  KvStore::Group group(store);
  auto stored = store.getItem(std::string(APP_SHARE_COUNT_KEY));
  if (!stored.ok()) return stored.status();
  // A missing or unreadable value starts again from 0, so "abc" becomes 1.
  int64_t next = parseRecordedShareCount(stored.value()) + 1;
  // The count is a courtesy figure: a failed write still answers the new count, and leaves the
  // stored one as it was.
  if (store.setItem(std::string(APP_SHARE_COUNT_KEY), std::to_string(next)).ok()) (void)group.commit();
  return next;
}

namespace {
std::string lowered(std::string value) {
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return value;
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Replaces each "%{name}" with params[name], strings as they are and other values as JSON, so
// {count: 2} turns "Shared %{count} times" into "Shared 2 times".
std::string fill_placeholders(const std::string& text, const Json& params) {
  if (!params.is_object()) return text;
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "%{") == 0) {
      size_t close = text.find('}', i + 2);
      if (close != std::string::npos) {
        std::string name = text.substr(i + 2, close - i - 2);
        auto found = params.find(name);
        if (found != params.end() && !found->is_null()) {
          out += found->is_string() ? found->get<std::string>() : found->dump();
          i = close + 1;
          continue;
        }
        // A missing or null parameter leaves the placeholder as written, braces included.
        out += text.substr(i, close - i + 1);
        i = close + 1;
        continue;
      }
    }
    // A "%{" with no closing brace is copied one character at a time like plain text.
    out += text[i++];
  }
  return out;
}
}  // namespace

std::string resolveSettingsText(const std::string& translated, const std::string& key, const std::string& english,
                                const Json& params) {
  std::string probe = lowered(text::trim(translated));
  // Counts as no translation when it is empty, equals the key, or its trimmed lower-cased form
  // begins with either notice.
  bool unusable = translated.empty() || translated == key || starts_with(probe, "missing translation") ||
                  starts_with(probe, "translation missing");
  // The English text is used even when it is empty too; placeholders are filled in whichever text
  // is chosen.
  return fill_placeholders(unusable ? english : translated, params);
}

std::string settingsText(const std::string& locale, const std::string& key, const Json& params) {
  auto text_at = [&](const Json& table) -> std::string {
    const Json* node = &table;
    size_t start = 0;
    // Walks one dot-separated part at a time: "settings.share.title" looks up "settings", then
    // "share", then "title".
    while (start <= key.size()) {
      size_t dot = key.find('.', start);
      std::string part = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (!node->is_object()) return "";
      auto found = node->find(part);
      if (found == node->end()) return "";
      node = &*found;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // A path that ends on an object or a number answers "", which resolveSettingsText treats as no
    // translation.
    return node->is_string() ? node->get<std::string>() : "";
  };
  // The same path is looked up in the locale's table and in the English table, and the English
  // result is used when the locale's is unusable.
  return resolveSettingsText(text_at(i18n::table_for(locale)), key, text_at(i18n::table_for("en")), params);
}

Json SupportSettings::to_json() const {
  return Json{{"supportEmail", supportEmail},         {"feedbackFormUrl", feedbackFormUrl},
              {"termsUrl", termsUrl},                 {"privacyPolicyUrl", privacyPolicyUrl},
              {"medicalDisclaimerUrl", medicalDisclaimerUrl}, {"storeListingUrl", storeListingUrl}};
}

namespace {
bool plain_email(const std::string& value) {
  // At most 254 characters, with exactly one "@" that is neither first nor last.
  if (value.empty() || value.size() > 254) return false;
  size_t at = value.find('@');
  if (at == 0 || at == std::string::npos || at + 1 >= value.size() || value.find('@', at + 1) != std::string::npos) {
    return false;
  }
  for (unsigned char c : value) {
    // No blanks, controls or characters that would change the meaning of a mail link.
    if (c <= 0x20 || c == 0x7f || c == '?' || c == '&' || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' ||
        c == '>' || c == '"' || c == ',' || c == ';') {
      return false;
    }
  }
  return true;
}

bool web_address(const std::string& value) {
  for (unsigned char c : value) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  std::string lower = lowered(value);
  // The scheme check ignores case, but the value kept is the original trimmed text, and something
  // must follow "://".
  return (starts_with(lower, "https://") && lower.size() > 8) || (starts_with(lower, "http://") && lower.size() > 7);
}

std::string setting(const cloud::SettingSources& sources, const char* key, bool (*valid)(const std::string&)) {
  auto value = cloud::lookup_setting(sources, key);
  if (!value) return "";
  std::string trimmed = text::trim(*value);
  // A value that is absent or fails its check becomes "", so each field is either checked or
  // empty.
  return valid(trimmed) ? trimmed : "";
}

struct SupportSettingsState {
  bool loaded = false;
  SupportSettings settings;
};
}  // namespace

SupportSettings resolveSupportSettings(const cloud::SettingSources& sources) {
  SupportSettings settings;
  settings.supportEmail = setting(sources, SUPPORT_EMAIL_SETTING, plain_email);
  settings.feedbackFormUrl = setting(sources, FEEDBACK_FORM_URL_SETTING, web_address);
  settings.termsUrl = setting(sources, TERMS_URL_SETTING, web_address);
  settings.privacyPolicyUrl = setting(sources, PRIVACY_POLICY_URL_SETTING, web_address);
  settings.medicalDisclaimerUrl = setting(sources, MEDICAL_DISCLAIMER_URL_SETTING, web_address);
  settings.storeListingUrl = setting(sources, STORE_LISTING_URL_SETTING, web_address);
  return settings;
}

const SupportSettings& supportSettings(Services& services) {
  auto& state = services.state<SupportSettingsState>();
  // Resolved once for each state object; later changes to the sources are not seen.
  if (!state.loaded) {
    state.settings = resolveSupportSettings(cloud::process_setting_sources());
    state.loaded = true;
  }
  return state.settings;
}

void setSupportSettingsForTesting(Services& services, SupportSettings settings) {
  auto& state = services.state<SupportSettingsState>();
  state.settings = std::move(settings);
  // Marking it loaded keeps supportSettings from replacing the test values.
  state.loaded = true;
}

Result<std::string> buildSupportMailLink(const std::string& address, const std::string& subject) {
  // An empty or malformed address answers unavailable, so a build with no support address set gets
  // no link.
  if (!plain_email(address)) return Status::Unavailable("no support address is set for this build");
  // The subject is percent-encoded as one component, so characters like "&" or "?" stay part of
  // the subject.
  return "mailto:" + address + "?subject=" + text::percent_encode_component(subject);
}

Json readProfileCard(KvStore& store) {
  Json card{{"firstName", ""}, {"lastName", ""}, {"displayName", ""}, {"email", ""}, {"avatarUri", nullptr}};
  auto stored = readStoredProfile(store);
  // A read failure answers the empty card.
  if (!stored.ok()) return card;
  const StoredProfile& profile = stored.value();
  std::string first = text::trim(profile.firstName);
  if (first.empty()) first = text::trim(profile.legacyFirstName);
  std::string last = text::trim(profile.lastName);
  std::string full = text::trim(profile.fullName);
  // The whole name, split at blanks, fills only the parts that are still empty.
  if ((first.empty() || last.empty()) && !full.empty()) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start < full.size()) {
      // Splits only at spaces, so repeated spaces yield no empty words, but tabs stay inside
      // words.
      size_t blank = full.find(' ', start);
      std::string word = full.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
      if (!word.empty()) words.push_back(word);
      if (blank == std::string::npos) break;
      start = blank + 1;
    }
    if (first.empty() && !words.empty()) first = words.front();
    // Each word after the first goes to the last name: "Ana  Maria Lopez" with both parts empty
    // gives first "Ana" and last "Maria Lopez".
    if (last.empty() && words.size() > 1) {
      std::string rest;
      for (size_t i = 1; i < words.size(); ++i) rest += (i > 1 ? " " : "") + words[i];
      last = rest;
    }
  }
  // Trimming removes the joining space when either part is empty.
  std::string display = text::trim(first + " " + last);
  std::string email = text::trim(profile.email);
  std::string avatar = text::trim(profile.avatarUri.value_or(""));
  card["firstName"] = first;
  card["lastName"] = last;
  card["displayName"] = display;
  card["email"] = email;
  // A blank avatar stays null.
  if (!avatar.empty()) card["avatarUri"] = avatar;
  return card;
}

}  // namespace ivra::frame
