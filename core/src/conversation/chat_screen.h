// The chat screen's rules: which thread it opens and the greeting that seeds an empty one, removing
// one message, the prompt-aids mode, and when the "Was this session helpful?" prompt is offered.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::conversation {

using Json = nlohmann::json;

// Opens a thread for the chat screen. `route` may hold uuid, topicKey and topicTitle. The thread is
// the route's uuid, else the current-thread pointer, else a new one; the pointer is set when there
// was none or the route named a thread. An empty thread is seeded with Ivra's greeting and saved.
// Answers {threadId, entry, messages, topicKey, topicTitle, reaction, seeded, structured}.
Result<Json> openIvraChatThread(Services& services, const Json& route);
// Removes one message by id and saves the list; answers the remaining messages.
Result<Json> deleteIvraChatMessage(Services& services, const std::string& threadId, const std::string& messageId);
// The stored prompt-aids mode ("auto", "show" or "hide"; "hide" when unset). An "auto" mode in a
// thread that has a user message becomes "hide" and is stored.
Result<std::string> resolveIvraPromptAidsMode(Services& services, const std::string& threadId);
Status setIvraPromptAidsMode(Services& services, const std::string& mode);
// Whether the session feedback prompt is offered at the end of the thread.
Result<bool> shouldShowIvraFeedbackPrompt(Services& services, const std::string& threadId);
// Whole-word match of any phrase after lower-casing and blanking everything but letters, digits,
// blanks and apostrophes.
bool ivraTextHasPhrase(const std::string& text, const char* const* phrases, size_t count);
bool ivraTextIsHelpful(const std::string& text);
bool ivraTextIsFrustrated(const std::string& text);

}  // namespace ivra::conversation
