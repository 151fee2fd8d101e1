#include "runtime/text_limits.h"

#include <array>
#include <vector>

#include "runtime/text.h"

namespace ivra {

Status check_text_length(std::string_view text, size_t limit, std::string_view what) {
  // Cheap first: a text of at most `limit` bytes has at most `limit` UTF-16 units.
  if (text.size() <= limit) return Status::Ok();
  size_t length = text::utf16_length(text);
  if (length <= limit) return Status::Ok();
  return Status::InvalidArgument(std::string(what) + " is too long: " + std::to_string(length) +
                                 " characters, at most " + std::to_string(limit) + ".");
}

namespace {

constexpr size_t kMessage = kMaxMessageLength;
constexpr size_t kMemoryLine = kMaxMemoryLineLength;
constexpr size_t kLong = kMaxLongTextLength;
constexpr size_t kTitle = kMaxTitleLength;
constexpr size_t kQuery = kMaxSearchQueryLength;
constexpr size_t kFree = kMaxFreeTextLength;

// Operation, path into its params, limit, the field's name in the error. Texts the app or a
// model writes (summaries, replies, table texts) and identifiers are not here: only what a
// person types or pastes.
constexpr auto kCaps = std::to_array<OperationTextCap>({
    // Sending and the chat thread. A send takes [threadId, text, options] or [{threadId, text, ...}].
    {"conversation.sendMessage", "0.text", kMessage, "text"},
    {"conversation.sendMessage", "1", kMessage, "text"},
    {"conversation.sendMessage", "0.topicTitle", kTitle, "topicTitle"},
    {"conversation.sendMessage", "2.topicTitle", kTitle, "topicTitle"},
    {"conversation.sendMessage", "0.base.situation", kLong, "situation"},
    {"conversation.sendMessage", "0.base.automaticThought", kLong, "automaticThought"},
    {"conversation.sendMessage", "2.base.situation", kLong, "situation"},
    {"conversation.sendMessage", "2.base.automaticThought", kLong, "automaticThought"},
    {"conversation.saveThreadMessages", "1.*.text", kMessage, "text"},
    {"conversation.upsertThreadEntry", "1.title", kTitle, "title"},
    {"conversation.renameThread", "1", kTitle, "title"},
    {"conversation.searchThreads", "0", kQuery, "query"},
    {"conversation.openIvraChatThread", "0.topicTitle", kTitle, "topicTitle"},
    {"conversation.saveIvraChatContextSettings", "0.notes", kFree, "notes"},
    {"conversation.hideIvraThreadMemory", "1", kMemoryLine, "text"},
    {"conversation.speakText", "0", kMessage, "text"},
    // Reading a person's message: routing, policy, risk and sentiment.
    {"conversation.classifyIvraTextSentiments", "0.*", kMessage, "text"},
    {"conversation.resolveIvraSoloReplyPolicy", "0.userText", kMessage, "userText"},
    {"conversation.assessIvraConversationRisk", "0", kMessage, "text"},
    {"conversation.resolveAdaptiveReplyTopicKey", "0.latestUserText", kMessage, "latestUserText"},
    {"conversation.resolveAdaptiveReplyTopicKey", "0.messages.*.text", kMessage, "text"},
    {"conversation.resolveAdaptiveReplyTopicKey", "0.currentTopicTitle", kTitle, "currentTopicTitle"},
    {"conversation.buildIvraTopicGuide", "2.latestUserText", kMessage, "latestUserText"},
    {"conversation.buildIvraTopicGuide", "2.messages.*.text", kMessage, "text"},
    {"conversation.detectIvraGriefRoutingDecision", "0.latestUserText", kMessage, "latestUserText"},
    {"conversation.detectIvraGriefRoutingDecision", "0.messages.*.text", kMessage, "text"},
    {"conversation.detectIvraGriefRoutingDecision", "0.topicTitle", kTitle, "topicTitle"},
    {"conversation.detectIvraGriefLane", "0.latestUserText", kMessage, "latestUserText"},
    {"conversation.detectIvraGriefLane", "0.messages.*.text", kMessage, "text"},
    {"conversation.detectIvraGriefLane", "0.topicTitle", kTitle, "topicTitle"},
    {"conversation.getStructuredReplyGuardReason", "0", kMessage, "text"},
    {"conversation.isMeaningfulStructuredLine", "0", kMessage, "text"},
    {"conversation.detectStructuredRiskFlags", "0.*", kMessage, "text"},
    {"programs.detectIvraProgramSafetyRiskFlags", "0", kMessage, "text"},
    {"programs.assessIvraProgramSafety", "2", kMessage, "text"},
    // Memory.
    {"memory.rememberIvraMemoryAcrossChats", "0", kMemoryLine, "line"},
    {"memory.replaceIvraContinuityMemory", "1", kMemoryLine, "line"},
    {"memory.updateMemoryText", "1", kMemoryLine, "line"},
    {"memory.hideMemoriesByText", "0", kMemoryLine, "text"},
    {"memory.hideMemoriesByText", "0.*", kMemoryLine, "text"},
    {"memory.saveMemories", "0.*.text", kMemoryLine, "text"},
    {"memory.extractIvraMemoryCandidates", "0", kMessage, "text"},
    {"memory.searchMemories", "0", kQuery, "query"},
    {"memory.loadIvraMemoryControlCentre", "0", kQuery, "query"},
    // Program evidence: the person's answers to a step.
    {"programs.recordIvraProgramStepTurn", "2.artifacts.*", kLong, "artifacts"},
    {"programs.sanitizeIvraProgramArtifacts", "2.*", kLong, "artifacts"},
    {"programs.isIvraProgramTextArtifactValid", "2", kLong, "text"},
    {"programs.inferIvraProgramFallbackArtifacts", "2.*.text", kMessage, "text"},
    {"programs.inferIvraProgramFallbackArtifacts", "3", kMessage, "latest"},
    // Thinking tools: form answers.
    {"tools.detectThoughtDistortionsByRules", "0.automaticThought", kLong, "automaticThought"},
    {"tools.detectThoughtDistortionsByRules", "0.situation", kLong, "situation"},
    {"tools.analyzeThoughtDistortions", "0.automaticThought", kLong, "automaticThought"},
    {"tools.analyzeThoughtDistortions", "0.situation", kLong, "situation"},
    {"tools.splitOverthinkingFactsVsStoryLine", "0", kLong, "text"},
    {"tools.parseOverthinkingFactsStoryLabeledSections", "0", kLong, "text"},
    // Remembrance profiles: a name, a few words, notes and memory lines.
    {"tools.upsertGriefRemembranceProfile", "0.label", kTitle, "label"},
    {"tools.upsertGriefRemembranceProfile", "0.roleOrRelation", kFree, "roleOrRelation"},
    {"tools.upsertGriefRemembranceProfile", "0.speciesOrCategory", kFree, "speciesOrCategory"},
    {"tools.upsertGriefRemembranceProfile", "0.whatTheyMeant", kLong, "whatTheyMeant"},
    {"tools.upsertGriefRemembranceProfile", "0.cards.*.title", kTitle, "title"},
    {"tools.upsertGriefRemembranceProfile", "0.cards.*.content", kLong, "content"},
    {"tools.upsertGriefRemembranceProfile", "0.syncedLines.*", kMemoryLine, "syncedLines"},
    {"tools.saveGriefRemembranceStore", "0.profiles.*.label", kTitle, "label"},
    {"tools.saveGriefRemembranceStore", "0.profiles.*.roleOrRelation", kFree, "roleOrRelation"},
    {"tools.saveGriefRemembranceStore", "0.profiles.*.speciesOrCategory", kFree, "speciesOrCategory"},
    {"tools.saveGriefRemembranceStore", "0.profiles.*.whatTheyMeant", kLong, "whatTheyMeant"},
    {"tools.saveGriefRemembranceStore", "0.profiles.*.cards.*.title", kTitle, "title"},
    {"tools.saveGriefRemembranceStore", "0.profiles.*.cards.*.content", kLong, "content"},
    {"tools.saveGriefRemembranceStore", "0.profiles.*.syncedLines.*", kMemoryLine, "syncedLines"},
    // Account and lock.
    {"account.signUpWithEmail", "0.email", kFree, "email"},
    {"account.signUpWithEmail", "0.password", kFree, "password"},
    {"account.signUpWithEmail", "0.profile.firstName", kMaxNameLength, "firstName"},
    {"account.signUpWithEmail", "0.profile.lastName", kMaxNameLength, "lastName"},
    {"account.signInWithEmail", "0.email", kFree, "email"},
    {"account.signInWithEmail", "0.password", kFree, "password"},
    {"account.setAppLockCode", "0", kMaxAppLockCodeLength, "code"},
    {"account.verifyAppLockCode", "0", kMaxAppLockCodeLength, "code"},
    {"account.removeAppLock", "0", kMaxAppLockCodeLength, "code"},
    {"account.checkAppLockCode", "0", kMaxAppLockCodeLength, "code"},
});

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    size_t dot = path.find('.');
    out.push_back(path.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    path.remove_prefix(dot + 1);
  }
}

Status check_at(const nlohmann::json& value, const std::vector<std::string_view>& segments, size_t next,
                const OperationTextCap& cap) {
  if (next == segments.size()) {
    if (!value.is_string()) return Status::Ok();
    return check_text_length(value.get_ref<const std::string&>(), cap.limit, cap.field);
  }
  std::string_view segment = segments[next];
  if (segment == "*") {
    if (!value.is_array() && !value.is_object()) return Status::Ok();
    for (const auto& item : value) {
      Status status = check_at(item, segments, next + 1, cap);
      if (!status.ok()) return status;
    }
    return Status::Ok();
  }
  if (value.is_array() && next == 0) {
    size_t index = std::stoul(std::string(segment));
    return index < value.size() ? check_at(value[index], segments, next + 1, cap) : Status::Ok();
  }
  if (!value.is_object()) return Status::Ok();
  auto found = value.find(std::string(segment));
  return found == value.end() ? Status::Ok() : check_at(*found, segments, next + 1, cap);
}

}  // namespace

std::span<const OperationTextCap> operation_text_caps() { return kCaps; }

Status check_operation_texts(std::string_view operation, const nlohmann::json& params) {
  for (const auto& cap : kCaps) {
    if (cap.operation != operation) continue;
    Status status = check_at(params, split_path(cap.path), 0, cap);
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

}  // namespace ivra
