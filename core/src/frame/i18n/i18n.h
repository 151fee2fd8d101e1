// Text lookup in the current language's table, falling back to English, and the language
// choice. The tables are resources/i18n/<code>.json, nested by the dotted key path, with %{name}
// placeholders; English is the reference table and every other table may lack entries.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ivra {
class Services;
}

namespace ivra::i18n {

// One supported language: its code, the label shown in the language list and its English name.
struct LanguageOption {
  std::string code;
  std::string label;
  std::string english;
  int rank = 0;  // 1-based position in LANG_OPTIONS
};

// The 32 supported languages in rank order.
const std::vector<LanguageOption>& LANG_OPTIONS();
// True for one of the 32 codes (exact, lower case).
bool is_supported(std::string_view code);

// Lower-cases `value`, keeps what precedes the first "-" and then the first "_"; the result
// when it is a supported code, else "en".
std::string toSupportedLocale(std::string_view value);
// The English name of a code ("French"), or "" for an unknown code.
std::string getEnglishName(std::string_view code);
// The languages whose label, English name or code contains `query` (all for a blank query),
// the current code first, then by rank, then by label in locale-aware order.
std::vector<LanguageOption> getLanguagesSorted(std::string_view current_code, std::string_view query);

// The language table of a code as shipped (an empty object for an unknown code or a table
// that does not parse). Tables are read once and kept for the process.
const nlohmann::json& table_for(std::string_view code);
// The table of `code` with every entry it lacks taken from English: what the page receives
// once per language.
nlohmann::json merged_table(std::string_view code);

// The text at `key` in the current language with %{name} placeholders filled from `options`.
// Falls back to English for missing, blank or "missing translation" texts, else "". A key that
// names a list or record gives "" here; use translate() with {"returnObjects": true} for those.
std::string t(Services& services, const std::string& key, const nlohmann::json& options = nlohmann::json::object());
// Like t(), for any value: with {"returnObjects": true} a list or record at `key` is returned
// whole (the current language's, else English).
nlohmann::json translate(Services& services, const std::string& key,
                         const nlohmann::json& options = nlohmann::json::object());
// The lookup rules over explicit tables: `table` first, then `english`.
nlohmann::json lookup_in(const nlohmann::json& table, const nlohmann::json& english, const std::string& key,
                         const nlohmann::json& options = nlohmann::json::object());
// The same lookup against an explicit language, with no Services needed.
nlohmann::json translate_in(std::string_view locale, const std::string& key,
                            const nlohmann::json& options = nlohmann::json::object());
// Replaces every %{name} whose name `options` holds; other placeholders stay as written.
std::string interpolate(const std::string& text, const nlohmann::json& options);

// The value (text, list or record) at a dotted path in the current table, else in English,
// else `fallback`.
nlohmann::json getTranslationObject(Services& services, const std::string& path,
                                    const nlohmann::json& fallback = nullptr);

// The current locale code: on first use the device language, then the stored choice.
std::string current_locale(Services& services);
// Changes the current locale. Returns true when it changed; then the choice is stored and
// "frame.localeChanged" is emitted so the page rebuilds its screens. The same code does nothing.
bool setLocale(Services& services, std::string_view code);

// Stores the chosen code under "selected_language"; failures are swallowed.
void saveLanguage(Services& services, const std::string& code);
// The stored code, or none when absent or unreadable.
std::optional<std::string> getSavedLanguage(Services& services);
// The reply language always follows the interface: both write "gpt_force_ui_language" = "1".
void setGPTForceUILanguage(Services& services, const nlohmann::json& value);
bool getGPTForceUILanguage(Services& services);
// The language in which generated texts are asked for; `text` does not change the result.
std::string resolveGPTLanguage(Services& services, const std::string& text = "");

// The operating system's preferred languages as BCP-47-style tags ("pt-BR"), most preferred
// first, from LANGUAGE (a colon-separated list), LC_ALL, LC_MESSAGES and LANG, in that order.
// "C" and "POSIX" name no language. `lookup` reads one variable (none when unset).
std::vector<std::string> device_languages(const std::function<std::optional<std::string>(const char*)>& lookup);
// The same from the process environment.
std::vector<std::string> getDeviceLanguages();

// What the language screen needs when it opens. The device code is the lower-cased language part
// of the first device tag, else of the current locale, else "en"; `supported` says whether it is
// one of the 32 codes and `label` is its list label (empty when unsupported).
struct DeviceLanguage {
  std::string code;
  bool supported = false;
  std::string label;
};
DeviceLanguage device_language(Services& services, const std::vector<std::string>& device_tags);
// Opening the language screen: the stored code, else the device code when supported, becomes the
// selection and the current locale (setLocale, so the same code changes nothing); the reply
// language flag is set. Returns the selection ("" when neither applies).
std::string open_language_screen(Services& services, const DeviceLanguage& device);

}  // namespace ivra::i18n
