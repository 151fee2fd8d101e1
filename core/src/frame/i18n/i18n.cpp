/*
 * Holds the interface language: a per-Services locale, and one translation table per supported
 * code read once from embedded resources. The locale is chosen on first use from the environment's
 * language variables, and a saved choice overrides it. Lookups try the current table and then
 * English, swap texts that look like untranslated leftovers for the English text, and fill %{name}
 * placeholders from the options object. setLocale changes the locale: it saves the choice, emits
 * frame.localeChanged and calls the registered listener. Tests can swap in a table through
 * replace_table_for_tests, which table_for checks before the embedded tables.
 */
#include "frame/i18n/i18n.h"
#include "frame/i18n/locale_hooks.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "runtime/analytics.h"
#include "frame/store/key_catalogue.h"
#include "runtime/embedded.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"

namespace ivra::i18n {

namespace {

using nlohmann::json;

struct I18nState {
  bool initialised = false;
  // Starts as "en", but state_of replaces it on first access, so read the locale through state_of
  // and not through this field.
  std::string locale = "en";
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Only A–Z change; every byte of a multi-byte UTF-8 character is 0x80 or above and passes
  // through untouched.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  // Lowercases with the root locale, so the result does not depend on the process's default
  // locale.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

const std::map<std::string, json, std::less<>>& all_tables() {
  // Built once on first use. Every code in LANG_OPTIONS gets an entry, and a missing or unparsable
  // file leaves it an empty object, because parse without exceptions returns a non-object on
  // error.
  static const std::map<std::string, json, std::less<>> tables = [] {
    std::map<std::string, json, std::less<>> loaded;
    for (const auto& option : LANG_OPTIONS()) {
      json table = json::object();
      if (auto text = resources::read("/i18n/" + option.code + ".json")) {
        json parsed = json::parse(*text, nullptr, false);
        if (parsed.is_object()) table = std::move(parsed);
      }
      loaded.emplace(option.code, std::move(table));
    }
    return loaded;
  }();
  return tables;
}

const json* find_path(const json& table, const std::string& path) {
  const json* node = &table;
  size_t start = 0;
  // Splits on dots, so "a.b" reads table["a"]["b"]. The <= makes the segment after the last dot
  // count, so a trailing dot looks up an empty key and an empty path looks up the key "".
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string::npos) dot = path.size();
    if (!node->is_object()) return nullptr;
    auto found = node->find(path.substr(start, dot - start));
    if (found == node->end()) return nullptr;
    node = &*found;
    start = dot + 1;
  }
  return node;
}

// Texts that a translation tool leaves behind instead of a translation.
bool looks_missing(const std::string& text, const std::string& key) {
  std::string trimmed = text::trim(text);
  // Comparing the untrimmed text with the dotted key catches a tool that copied the key in as the
  // value.
  if (trimmed.empty() || text == key) return true;
  std::string lower = unicode_lower(trimmed);
  if (lower.rfind("missing translation", 0) == 0 || lower.rfind("translation missing", 0) == 0) return true;
  if (lower.find(" is missing") != std::string::npos) return true;
  // "Missing translation: x" and "Translation missing" match the prefixes and "Name is missing"
  // matches the phrase; any text containing both words matches the last test.
  return lower.find("missing") != std::string::npos && lower.find("translation") != std::string::npos;
}

bool wants_objects(const json& options) {
  if (!options.is_object()) return false;
  auto found = options.find("returnObjects");
  // Only a boolean true enables object results; the string "true" or the number 1 does not.
  return found != options.end() && found->is_boolean() && found->get<bool>();
}

I18nState& state_of(Services& services) {
  auto& state = services.state<I18nState>();
  // The flag is set before the environment and store are read, so later calls never repeat the
  // detection even if both came back empty.
  if (!state.initialised) {
    state.initialised = true;
    auto device = getDeviceLanguages();
    state.locale = device.empty() ? "en" : toSupportedLocale(device.front());
    // A saved non-empty language overrides the device language, and toSupportedLocale turns an
    // unsupported one into "en".
    if (auto saved = getSavedLanguage(services); saved && !saved->empty()) state.locale = toSupportedLocale(*saved);
  }
  return state;
}

std::string placeholder_value(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Numbers go through format_number and null becomes empty; booleans, objects and arrays are
  // inserted as their JSON text, e.g. true becomes "true".
  if (value.is_number()) return text::format_number(value.get<double>());
  if (value.is_null()) return "";
  return value.dump();
}

}  // namespace

const std::vector<LanguageOption>& LANG_OPTIONS() {
  static const std::vector<LanguageOption> options = [] {
    const char* rows[][3] = {
        {"en", "English", "English"},
        {"es", "Español", "Spanish"},
        {"fr", "Français", "French"},
        {"pt", "Português", "Portuguese"},
        {"zh", "中文 (Chinese)", "Chinese"},
        {"ar", "العربية (Arabic)", "Arabic"},
        {"de", "Deutsch", "German"},
        {"ja", "日本語 (Japanese)", "Japanese"},
        {"hi", "हिन्दी (Hindi)", "Hindi"},
        {"ko", "한국어 (Korean)", "Korean"},
        {"it", "Italiano", "Italian"},
        {"nl", "Nederlands (Dutch)", "Dutch"},
        {"tl", "Filipino (Tagalog)", "Tagalog"},
        {"vi", "Tiếng Việt (Vietnamese)", "Vietnamese"},
        {"tr", "Türkçe (Turkish)", "Turkish"},
        {"pl", "Polski (Polish)", "Polish"},
        {"ru", "Русский (Russian)", "Russian"},
        {"cs", "Čeština (Czech)", "Czech"},
        {"el", "Ελληνικά (Greek)", "Greek"},
        {"sv", "Svenska (Swedish)", "Swedish"},
        {"fi", "Suomi (Finnish)", "Finnish"},
        {"da", "Dansk (Danish)", "Danish"},
        {"no", "Norsk (Norwegian)", "Norwegian"},
        {"ro", "Română (Romanian)", "Romanian"},
        {"hu", "Magyar (Hungarian)", "Hungarian"},
        {"uk", "Українська (Ukrainian)", "Ukrainian"},
        {"hr", "Hrvatski (Croatian)", "Croatian"},
        {"hy", "Հայերեն (Armenian)", "Armenian"},
        {"sw", "Kiswahili (Swahili)", "Swahili"},
        {"lg", "Luganda", "Luganda"},
        {"yo", "Yorùbá", "Yoruba"},
        {"ig", "Igbo", "Igbo"},
    };
    std::vector<LanguageOption> list;
    int rank = 1;
    // Ranks follow row order from 1, so "en" has rank 1; getLanguagesSorted orders by this rank.
    for (const auto& row : rows) list.push_back({row[0], row[1], row[2], rank++});
    return list;
  }();
  return options;
}

bool is_supported(std::string_view code) {
  const auto& options = LANG_OPTIONS();
  return std::any_of(options.begin(), options.end(), [&](const LanguageOption& option) { return option.code == code; });
}

std::string toSupportedLocale(std::string_view value) {
  std::string code = ascii_lower(value);
  // Keeps the part before the first '-' and then before the first '_': "pt-BR" gives "pt" and
  // "ZH_Hant" gives "zh", while "xx-YY" or an empty value gives "en".
  code = code.substr(0, code.find('-'));
  code = code.substr(0, code.find('_'));
  return is_supported(code) ? code : "en";
}

std::string getEnglishName(std::string_view code) {
  for (const auto& option : LANG_OPTIONS()) {
    if (option.code == code) return option.english;
  }
  return "";
}

std::vector<LanguageOption> getLanguagesSorted(std::string_view current_code, std::string_view query) {
  std::string needle = unicode_lower(text::trim(query));
  std::string current = ascii_lower(current_code);
  std::vector<LanguageOption> list;
  for (const auto& option : LANG_OPTIONS()) {
    // An empty query keeps every language; otherwise the lowercased query must appear in the
    // label, the English name or the code, so "ital" finds Italian.
    if (needle.empty() || unicode_lower(option.label).find(needle) != std::string::npos ||
        unicode_lower(option.english).find(needle) != std::string::npos ||
        option.code.find(needle) != std::string::npos) {
      list.push_back(option);
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getDefault(), status));
  // Without a collator, labels are compared byte by byte.
  if (U_FAILURE(status)) collator.reset();
  auto label_less = [&](const LanguageOption& a, const LanguageOption& b) {
    if (!collator) return a.label < b.label;
    UErrorCode compare_status = U_ZERO_ERROR;
    return collator->compareUTF8(a.label, b.label, compare_status) == UCOL_LESS;
  };
  std::stable_sort(list.begin(), list.end(), [&](const LanguageOption& a, const LanguageOption& b) {
    bool a_current = a.code == current;
    bool b_current = b.code == current;
    // The current language sorts first, the others follow by rank, and the collated label breaks
    // any remaining tie.
    if (a_current != b_current) return a_current;
    if (a.rank != b.rank) return a.rank < b.rank;
    return label_less(a, b);
  });
  return list;
}

std::map<std::string, json, std::less<>>& replaced_tables() {
  static std::map<std::string, json, std::less<>> tables;
  return tables;
}

void replace_table_for_tests(std::string_view code, json table) {
  replaced_tables()[std::string(code)] = std::move(table);
}

const json& table_for(std::string_view code) {
  static const json empty = json::object();
  const auto& replaced = replaced_tables();
  // A table replaced for tests wins over the embedded one; an unknown code yields the shared empty
  // object.
  if (auto found = replaced.find(code); found != replaced.end()) return found->second;
  const auto& tables = all_tables();
  auto found = tables.find(code);
  return found == tables.end() ? empty : found->second;
}

namespace {

// Fills every entry `target` lacks (or holds as a blank or placeholder text) from `english`.
void fill_from(json& target, const json& english, const std::string& prefix) {
  for (auto it = english.begin(); it != english.end(); ++it) {
    // The dotted key, e.g. "home.title", lets looks_missing recognise a text that only repeats its
    // own key.
    std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    auto found = target.find(it.key());
    // Example: English {"a":{"b":"Hi"},"c":"Go"} and target {"a":{"b":""}} give
    // {"a":{"b":"Hi"},"c":"Go"}: c is added, and the nested call replaces the blank a.b.
    if (found == target.end()) {
      target[it.key()] = it.value();
    } else if (it->is_object() && found->is_object()) {
      fill_from(*found, *it, key);
    } else if (found->is_string() && (!it->is_string() || looks_missing(found->get<std::string>(), key))) {
      *found = *it;
    } else if (found->is_object() != it->is_object() || found->is_array() != it->is_array()) {
      // A table whose entry has another shape than English cannot be read by the screens.
      *found = *it;
    }
  }
}

}  // namespace

json merged_table(std::string_view code) {
  const json& english = table_for("en");
  // English and unsupported codes get the English table, with no merge.
  if (code == "en" || !is_supported(code)) return english;
  // This is a copy, so filling never alters the cached table.
  json merged = table_for(code);
  fill_from(merged, english, "");
  return merged;
}

std::string interpolate(const std::string& text, const json& options) {
  // Options that are not an object, or text without "%{", return the text unchanged.
  if (!options.is_object() || text.find("%{") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find("%{", at);
    // Example: "Hi %{who}, %{x}" with {"who":"you"} gives "Hi you, %{x}": unknown names stay as
    // written, and an unclosed "%{" stops the scan so the rest is copied as it is.
    if (open == std::string::npos) break;
    size_t close = text.find('}', open + 2);
    if (close == std::string::npos) break;
    out.append(text, at, open - at);
    std::string name = text.substr(open + 2, close - open - 2);
    auto value = options.find(name);
    if (value != options.end()) {
      out += placeholder_value(*value);
    } else {
      out.append(text, open, close + 1 - open);
    }
    at = close + 1;
  }
  out.append(text, at, std::string::npos);
  return out;
}

json translate_in(std::string_view locale, const std::string& key, const json& options) {
  return lookup_in(table_for(locale), table_for("en"), key, options);
}

json lookup_in(const json& table, const json& english, const std::string& key, const json& options) {
  const json* found = find_path(table, key);
  if (!found) found = find_path(english, key);
  // A string or null is treated as text, including a node found only in the English table.
  if (!found || found->is_string() || found->is_null()) {
    std::string text = found && found->is_string() ? found->get<std::string>() : "";
    // An absent key, a null or a text that looks like a leftover falls back to the English string;
    // a blank or non-string English entry leaves the text empty, never the key itself.
    if (!found || looks_missing(text, key)) {
      const json* fallback = find_path(english, key);
      bool usable = fallback && fallback->is_string() && !text::trim(fallback->get<std::string>()).empty();
      text = usable ? fallback->get<std::string>() : "";
    }
    return interpolate(text, options);
  }
  // Objects and arrays are returned only when returnObjects is true, and otherwise as an empty
  // string.
  if (found->is_object() || found->is_array()) {
    if (wants_objects(options)) return *found;
    return "";
  }
  // Numbers and booleans are returned as stored, without interpolation.
  return *found;
}

json translate(Services& services, const std::string& key, const json& options) {
  return translate_in(current_locale(services), key, options);
}

std::string t(Services& services, const std::string& key, const json& options) {
  json value = translate(services, key, options);
  // Non-string results, such as an object fetched with returnObjects, become an empty string.
  return value.is_string() ? value.get<std::string>() : "";
}

json getTranslationObject(Services& services, const std::string& path, const json& fallback) {
  // Returns the raw node, with no leftover check and no interpolation; fallback is used only when
  // neither table has the path.
  if (const json* found = find_path(table_for(current_locale(services)), path)) return *found;
  if (const json* found = find_path(table_for("en"), path)) return *found;
  return fallback;
}

std::string current_locale(Services& services) { return state_of(services).locale; }

bool setLocale(Services& services, std::string_view code) {
  auto& state = state_of(services);
  std::string next = toSupportedLocale(code);
  // Both sides are normalised, so asking for "pt-BR" while on "pt" is no change: it returns false
  // and saves and emits nothing.
  if (next == toSupportedLocale(state.locale)) return false;
  state.locale = next;
  // Saving comes after the in-memory switch, so a failed write still leaves the new locale active
  // and the event emitted.
  saveLanguage(services, next);
  services.emit("frame.localeChanged", json{{"locale", next}});
  // The planned reminders are written again in the new language.
  if (const auto& listener = localeChangeListener()) listener(services);
  return true;
}

std::function<void(Services&)>& localeChangeListener() {
  // One listener slot, empty until assigned; assigning replaces any earlier listener.
  static std::function<void(Services&)> listener;
  return listener;
}

void saveLanguage(Services& services, const std::string& code) {
  auto status = services.store().setItem(std::string(keys::SELECTED_LANGUAGE_KEY), code);
  // Analytics are recorded only when the choice was stored.
  if (!status.ok()) return;
  trackAnalyticsEvent("language_changed", json{{"locale", code}});
}

std::optional<std::string> getSavedLanguage(Services& services) {
  auto value = services.store().getItem(std::string(keys::SELECTED_LANGUAGE_KEY));
  if (!value.ok()) return std::nullopt;
  // A store error and an absent value both come out as nullopt.
  return value.value();
}

void setGPTForceUILanguage(Services& services, const json&) {
  (void)services.store().setItem(std::string(keys::GPT_FORCE_UI_LANGUAGE_KEY), "1");
}

bool getGPTForceUILanguage(Services& services) {
  auto value = services.store().getItem(std::string(keys::GPT_FORCE_UI_LANGUAGE_KEY));
  // Any value other than "1", including a read error, causes the flag to be written; the function
  // reports true in every case.
  if (!value.ok() || !value.value() || *value.value() != "1") setGPTForceUILanguage(services, true);
  return true;
}

std::string resolveGPTLanguage(Services& services, const std::string&) {
  // The saved language wins when its base code is supported, e.g. "es_MX" gives "es"; otherwise
  // the current locale is used, and toSupportedLocale has already limited it to a supported code.
  if (auto saved = getSavedLanguage(services); saved && !saved->empty()) {
    std::string code = ascii_lower(*saved);
    code = code.substr(0, code.find('-'));
    code = code.substr(0, code.find('_'));
    if (is_supported(code)) return code;
  }
  std::string current = toSupportedLocale(current_locale(services));
  return is_supported(current) ? current : "en";
}

std::vector<std::string> device_languages(const std::function<std::optional<std::string>(const char*)>& lookup) {
  std::vector<std::string> tags;
  auto add = [&](std::string value) {
    // Example: "de_DE.UTF-8@euro" becomes "de-DE". "C", "POSIX" and blanks are skipped, and a
    // repeated tag keeps its first position.
    value = value.substr(0, value.find('.'));  // encoding
    value = value.substr(0, value.find('@'));  // modifier
    value = text::trim(value);
    if (value.empty() || value == "C" || value == "POSIX") return;
    std::replace(value.begin(), value.end(), '_', '-');
    if (std::find(tags.begin(), tags.end(), value) == tags.end()) tags.push_back(value);
  };
  // LANGUAGE is a colon-separated priority list and is read first, then LC_ALL, LC_MESSAGES and
  // LANG; "fr::en" yields fr and then en, since the empty middle part is skipped.
  if (auto list = lookup("LANGUAGE")) {
    size_t start = 0;
    while (start <= list->size()) {
      size_t colon = list->find(':', start);
      if (colon == std::string::npos) colon = list->size();
      add(list->substr(start, colon - start));
      start = colon + 1;
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = lookup(name)) add(*value);
  }
  return tags;
}

std::vector<std::string> getDeviceLanguages() {
  return device_languages([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // An empty variable counts as unset.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
  });
}

DeviceLanguage device_language(Services& services, const std::vector<std::string>& device_tags) {
  // With no device tags, the current locale is used instead.
  std::string tag = device_tags.empty() ? current_locale(services) : device_tags.front();
  std::string code = ascii_lower(tag);
  code = code.substr(0, code.find('-'));
  code = code.substr(0, code.find('_'));
  if (code.empty()) code = "en";
  // Example: "pt-BR" gives {pt, supported, "Português"} and "xx-YY" gives {xx, unsupported, ""};
  // an empty tag becomes "en".
  DeviceLanguage device{code, is_supported(code), ""};
  for (const auto& option : LANG_OPTIONS()) {
    if (option.code == code) device.label = option.label;
  }
  return device;
}

std::string open_language_screen(Services& services, const DeviceLanguage& device) {
  std::string selected;
  if (auto saved = getSavedLanguage(services); saved && !saved->empty()) {
    // A saved language wins over the device. With neither a saved choice nor a supported device
    // language, nothing is selected, the locale stays as it is and "" is returned.
    selected = toSupportedLocale(*saved);
  } else if (device.supported) {
    selected = device.code;
  }
  // setLocale returns early when the choice matches the current locale, so reopening the screen
  // emits nothing.
  if (!selected.empty()) setLocale(services, selected);
  // The force flag is set on every visit, whether or not a language was selected.
  setGPTForceUILanguage(services, true);
  return selected;
}

}  // namespace ivra::i18n
