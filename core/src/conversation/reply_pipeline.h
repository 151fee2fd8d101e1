// The main reply pipeline: one message the person sends in a thread becomes Ivra's stored reply.
// It stores the message, records the day and activity, routes the turn, builds the free-form
// request (policy, persona, boundaries, time context), sends it through the AI proxy client,
// shapes the answer for display and stores it, falling back to the topic's local sentence.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/operations.h"
#include "runtime/status.h"
#include "text/reply_time_context.h"

namespace ivra {
class Services;
}

namespace ivra::conversation {

using Json = nlohmann::json;

struct ReplyPolicy {
  std::string id;
  std::string variant;
  std::string surface;
  std::optional<int> maxModelTokens;
  int maxWords = 90;
  int maxSentences = 4;
  int preferredLineCount = 3;
};
Json replyPolicyToJson(const ReplyPolicy& policy);

// InvalidArgument "Unknown Ivra reply policy: {id}" for an id outside the table.
Result<ReplyPolicy> getIvraReplyPolicy(const std::string& id);
ReplyPolicy getIvraSoloReplyPolicy(const std::string& variant);
ReplyPolicy getIvraStructuredReplyPolicy();
ReplyPolicy resolveIvraSoloReplyPolicy(const std::string& userText, const std::vector<std::string>& boundaryIds,
                                       std::optional<double> brevity, bool prefersShortFromMemory);
std::vector<std::string> buildIvraSoloReplyLengthGuidance(const ReplyPolicy& policy);
std::string buildIvraStructuredAssistantTextLengthRule(const ReplyPolicy& policy, const std::string& fieldName,
                                                       bool plainTextOnly, bool noMarkdown);

using text::buildIvraReplyTimeContext;
std::string buildIvraTimeContextSystemBlock(const Json& context);

struct SystemPromptInput {
  std::string firstName;
  std::string locale = "en";
  std::string tone = "gentle";
  std::string customization;
  std::string topicGuide;
  std::string engagementTuning;
  ReplyPolicy replyPolicy;
};
std::string buildIvraSoloMainChatSystemPrompt(const SystemPromptInput& input);

std::string compactIvraSoloReplyForDisplay(const std::string& reply, const ReplyPolicy& policy);
// Ensures a free-form reply ends with something the person can answer.
std::string enforceIvraContinuationHook(Services& services, const std::string& reply, const std::string& topicKey,
                                        const std::string& topicTitle, const std::string& latestUserText);
// Approximate token count: characters / 4 rounded up, at least 1, 0 for blank text.
int approxTokens(const std::string& text);

// What a turn answered by another module gives back: the assistant text it stored, nothing, or
// the failure that kept it from answering (the person's message stays in the thread, and the
// send reports the reply as failed).
struct TurnAnswer {
  TurnAnswer(std::nullopt_t) {}
  TurnAnswer(std::string text) : text(std::move(text)) {}
  TurnAnswer(std::optional<std::string> text) : text(std::move(text)) {}
  TurnAnswer(Status failure) : failure(std::move(failure)) {}
  std::optional<std::string> text;
  Status failure;
};

// Points where later modules join a turn. Each is a no-op until installed.
struct ReplyHooks {
  // Records reminder activity ("send", "reply") and plans reminders.
  std::function<void(Services&, const std::string& kind, const Json& details)> recordReminderActivity;
  // Turns answered by other modules. A turn handler calls `done` with what it answered; when a
  // handler is not installed the free-form reply answers.
  using TurnDone = std::function<void(TurnAnswer)>;
  std::function<void(Services&, const Json& turn, TurnDone)> programTurn;
  std::function<void(Services&, const Json& turn, TurnDone)> sharedSessionTurn;
};
ReplyHooks& replyHooks();

// Sends one message in a thread and stores Ivra's reply. `options`: topicKey, topicTitle,
// imageUri, base {situation, automaticThought}. `done` gets {threadId, userMessage, reply} (reply
// null when nothing was sent) or an error when the message could not be stored.
void sendIvraMessage(Services& services, const std::string& threadId, const std::string& text, const Json& options,
                     std::function<void(Result<Json>)> done);

void register_reply_pipeline_operations(OperationTable& ops);

}  // namespace ivra::conversation
