// Text lookup in the current language's table, falling back to English. The tables are
// resources/i18n/<code>.json, nested by the dotted key path, with %{name} placeholders.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ivra {
class Services;
}

namespace ivra::i18n {

// The text at `key` in the current language with %{name} placeholders filled from `options`.
std::string t(Services& services, const std::string& key, const nlohmann::json& options = nlohmann::json::object());
// The value (text, list or record) at a dotted path in the current table, else in English,
// else `fallback`.
nlohmann::json getTranslationObject(Services& services, const std::string& path,
                                    const nlohmann::json& fallback = nullptr);
// The current locale code ("en" until a language is chosen).
std::string current_locale(Services& services);

}  // namespace ivra::i18n
