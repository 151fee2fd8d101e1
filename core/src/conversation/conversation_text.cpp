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
  // One pass over the text: a value that itself looks like a placeholder is never filled again.
  return i18n::interpolate(value.get<std::string>(), options);
}

}  // namespace ivra::conversation
