// Display texts of the conversation subsystem. Every text is read from the text tables through
// i18n; a text that the English table does not have yet is read from the conversation's own table
// of new texts (resources/i18n/pending/conversation.en.json) until the two are merged.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ivra {
class Services;
}

namespace ivra::conversation {

// The value at a dotted path, or `fallback` when neither table has it.
nlohmann::json text_object(Services& services, const std::string& path,
                           const nlohmann::json& fallback = nullptr);
// The text at a dotted path with %{name} placeholders filled, or "" when there is none.
std::string text(Services& services, const std::string& path,
                 const nlohmann::json& options = nlohmann::json::object());

}  // namespace ivra::conversation
