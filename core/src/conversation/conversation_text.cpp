#include "conversation/conversation_text.h"

#include "frame/i18n/i18n.h"
#include "runtime/services.h"

namespace ivra::conversation {

nlohmann::json text_object(Services& services, const std::string& path, const nlohmann::json& fallback) {
  return i18n::getTranslationObject(services, path, fallback);
}

std::string text(Services& services, const std::string& path, const nlohmann::json& options) {
  nlohmann::json value = text_object(services, path);
  if (!value.is_string()) return "";
  std::string out = value.get<std::string>();
  for (auto it = options.begin(); options.is_object() && it != options.end(); ++it) {
    std::string placeholder = "%{" + it.key() + "}";
    std::string replacement = it->is_string() ? it->get<std::string>() : it->dump();
    for (size_t at = out.find(placeholder); at != std::string::npos;
         at = out.find(placeholder, at + replacement.size())) {
      out.replace(at, placeholder.size(), replacement);
    }
  }
  return out;
}

}  // namespace ivra::conversation
