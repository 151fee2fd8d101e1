// The chat screen's rules: which thread it opens and the greeting that seeds an empty one, removing
// one message, the prompt-aids mode, and when the "Was this session helpful?" prompt is offered.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/status.h"
#include "threads/chat_photos.h"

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

// ---- Reply preferences (the Context sheet and the tone chips) --------------------------------

// {tone, notes, boundaryIds, persona {preset, sliders}, presets [{id, label, prompt, sliders}],
// boundaries [{id, label}], recentUpdates (the thread's last 10 user texts, newest last)}.
// Unknown presets read as the default, missing sliders take their defaults.
Json loadIvraChatContextSettings(Services& services, const std::string& threadId);
// Writes "ivra.chat.context", "ivra.chat.boundaries" and "ivra.chat.persona" from {notes,
// boundaryIds, persona}. Unknown boundary ids are dropped, sliders rounded and clamped to 0..100,
// an unknown preset becomes "custom". Answers the settings as stored.
Result<Json> saveIvraChatContextSettings(Services& services, const Json& settings);
// The reply tone as stored in "chat.tone": "gentle", "calm", "proud" or "energizing"; "gentle"
// when none (or no known one) is stored or the store cannot be read.
std::string readIvraChatTone(Services& services);
// Stores "chat.tone": "gentle", "calm", "proud" or "energizing".
Status setIvraChatTone(Services& services, const std::string& tone);

// ---- Photo notes ----------------------------------------------------------------------------

// Decodes a "data:image/jpeg;base64,..." URL, checks that it holds a JPEG of at most 12 MiB and
// writes it under <data folder>/photos/ with a fresh name (write to a temporary file, then rename,
// so a reader never sees half a photo). Answers {imageUri, name}.
Result<Json> saveIvraChatPhoto(Services& services, const std::string& dataUrl);
// The picture data of a photo kept by saveIvraChatPhoto, as a JPEG data URL for the model; nothing
// for any other address or a file that cannot be read.
std::optional<std::string> readIvraChatPhotoDataUrl(Services& services, const std::string& imageUri);

// ---- Translate and plan ---------------------------------------------------------------------

// Dashes and bullets of a generated utility answer cleaned as for structured replies.
std::string cleanIvraUtilityAnswerText(const std::string& text);
// Appends a cleaned generated text as Ivra's message and saves the thread; answers the stored
// message, or null (nothing written) when the text is empty after cleaning.
Result<Json> appendIvraUtilityReply(Services& services, const std::string& threadId, const std::string& text);
// The translation payload {text, targetLanguage} of the newest user or Ivra text, or null.
Json buildIvraTranslationPayload(Services& services, const Json& messages);
// The action-plan payload {originalSituation, automaticThought, recentMessages}, or null when the
// thread has no non-system message.
Json buildIvraActionPlanPayload(const Json& entry, const Json& messages);
using ChatActionDone = std::function<void(Result<Json>)>;
// Both answer {message, available}: `message` is the appended Ivra message or null when the
// service gave no text; `available` is false when no generating service is set up.
void translateIvraLatestMessage(Services& services, const std::string& threadId, ChatActionDone done);
void createIvraChatActionPlan(Services& services, const std::string& threadId, ChatActionDone done);

// ---- "What Ivra remembers" --------------------------------------------------------------------

// {summary, items, updatedAt}; items (at most 8, thread lines first, one per line key) carry id,
// key, text, scope ("thread" or "global"), priority, canRememberAcrossChats, canTogglePin.
// `options`: topicKey, topicTitle.
Result<Json> loadIvraChatMemoryPreview(Services& services, const std::string& threadId, const Json& options);
// Adds a line to the thread's hidden list ("thought_chat:{id}:hiddenMemories", newest first, one
// per line key, at most 300). Answers the list.
Result<Json> hideIvraThreadMemory(Services& services, const std::string& threadId, const std::string& text);
// Undo of "Remember across chats": puts `previousRecord` back under `key`, or removes the record
// when there was none before.
Result<Json> undoIvraRememberAcrossChats(Services& services, const std::string& key, const Json& previousRecord);

}  // namespace ivra::conversation
