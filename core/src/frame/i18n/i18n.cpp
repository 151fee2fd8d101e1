// A first lookup: English only, no interpolation rules beyond %{name}. The full localisation
// replaces this file.
#include "frame/i18n/i18n.h"

#include "runtime/embedded.h"
#include "runtime/services.h"

namespace ivra::i18n {

namespace {

const nlohmann::json& english() {
  static const nlohmann::json table = [] {
    auto text = resources::read("/i18n/en.json");
    if (!text) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
  }();
  return table;
}

const nlohmann::json* find_path(const nlohmann::json& table, const std::string& path) {
  const nlohmann::json* node = &table;
  size_t start = 0;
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

}  // namespace

std::string t(Services&, const std::string& key, const nlohmann::json& options) {
  const nlohmann::json* found = find_path(english(), key);
  std::string text = found && found->is_string() ? found->get<std::string>() : key;
  for (auto it = options.begin(); options.is_object() && it != options.end(); ++it) {
    std::string placeholder = "%{" + it.key() + "}";
    std::string value = it->is_string() ? it->get<std::string>() : it->dump();
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

nlohmann::json getTranslationObject(Services&, const std::string& path, const nlohmann::json& fallback) {
  const nlohmann::json* found = find_path(english(), path);
  return found ? *found : fallback;
}

std::string current_locale(Services&) { return "en"; }

}  // namespace ivra::i18n
