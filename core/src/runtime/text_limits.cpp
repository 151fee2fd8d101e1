/*
 * Checks the texts a person types against length caps for each operation before the operation
 * runs. kCaps holds rows that each give an operation, a path into its params and a limit.
 * check_operation_texts takes every row of the named operation in table order, splits its path
 * with split_path, and lets check_at walk the params along it, measuring each string it reaches
 * with check_text_length. The first text over its cap stops the check and its InvalidArgument is
 * returned. A path that meets a missing item or a value of another shape checks nothing.
 */
#include "runtime/text_limits.h"

#include <array>
#include <vector>

#include "runtime/text.h"

namespace ivra {

Status check_text_length(std::string_view text, size_t limit, std::string_view what) {
  // Cheap first: a text of at most `limit` bytes has at most `limit` UTF-16 units.
  if (text.size() <= limit) return Status::Ok();
  // Counting runs only past the byte test: 300 bytes of three-byte characters are 100 units, so a
  // 200-unit title made of them passes here.
  size_t length = text::utf16_length(text);
  if (length <= limit) return Status::Ok();
  // The counted units go into the text, e.g. "The title is too long: 250 characters, at most 200."
  return Status::InvalidArgument(std::string(what) + " is too long: " + std::to_string(length) +
                                 " characters, at most " + std::to_string(limit) + ".");
}

namespace {

// Short aliases that keep the table rows readable; each equals the header limit it names.
constexpr size_t kMessage = kMaxMessageLength;
constexpr size_t kMemoryLine = kMaxMemoryLineLength;
constexpr size_t kLong = kMaxLongTextLength;
constexpr size_t kTitle = kMaxTitleLength;
constexpr size_t kQuery = kMaxSearchQueryLength;
constexpr size_t kFree = kMaxFreeTextLength;

// Operation, path into its params, limit, and what the error calls the text. Texts the app or a
// model writes (summaries, replies, table texts) and identifiers are not here: only what a
// person types or pastes.
constexpr auto kCaps = std::to_array<OperationTextCap>({
    // Sending and the chat thread. A send takes [threadId, text, options] or [{threadId, text, ...}].
    {"conversation.sendMessage", "0.text", kMessage, "The message"},
    {"conversation.sendMessage", "1", kMessage, "The message"},
    {"conversation.sendMessage", "0.topicTitle", kTitle, "The topic title"},
    {"conversation.sendMessage", "2.topicTitle", kTitle, "The topic title"},
    {"conversation.sendMessage", "0.base.situation", kLong, "The situation"},
    {"conversation.sendMessage", "0.base.automaticThought", kLong, "The automatic thought"},
    {"conversation.sendMessage", "2.base.situation", kLong, "The situation"},
    {"conversation.sendMessage", "2.base.automaticThought", kLong, "The automatic thought"},
    {"conversation.saveThreadMessages", "1.*.text", kMessage, "The message"},
    {"conversation.upsertThreadEntry", "1.title", kTitle, "The title"},
    {"conversation.renameThread", "1", kTitle, "The title"},
    {"conversation.searchThreads", "0", kQuery, "The search"},
    {"conversation.openIvraChatThread", "0.topicTitle", kTitle, "The topic title"},
    {"conversation.saveIvraChatContextSettings", "0.notes", kFree, "The notes"},
    {"conversation.hideIvraThreadMemory", "1", kMemoryLine, "The memory"},
    {"conversation.speakText", "0", kMessage, "The text"},
    // Reading a person's message: routing, policy, risk and sentiment.
    {"conversation.classifyIvraTextSentiments", "0.*", kMessage, "The message"},
    {"conversation.resolveIvraSoloReplyPolicy", "0.userText", kMessage, "The message"},
    {"conversation.assessIvraConversationRisk", "0", kMessage, "The message"},
    {"conversation.resolveAdaptiveReplyTopicKey", "0.latestUserText", kMessage, "The message"},
    {"conversation.resolveAdaptiveReplyTopicKey", "0.messages.*.text", kMessage, "The message"},
    {"conversation.resolveAdaptiveReplyTopicKey", "0.currentTopicTitle", kTitle, "The topic title"},
    {"conversation.buildIvraTopicGuide", "2.latestUserText", kMessage, "The message"},
    {"conversation.buildIvraTopicGuide", "2.messages.*.text", kMessage, "The message"},
    {"conversation.detectIvraGriefRoutingDecision", "0.latestUserText", kMessage, "The message"},
    {"conversation.detectIvraGriefRoutingDecision", "0.messages.*.text", kMessage, "The message"},
    {"conversation.detectIvraGriefRoutingDecision", "0.topicTitle", kTitle, "The topic title"},
    {"conversation.detectIvraGriefLane", "0.latestUserText", kMessage, "The message"},
    {"conversation.detectIvraGriefLane", "0.messages.*.text", kMessage, "The message"},
    {"conversation.detectIvraGriefLane", "0.topicTitle", kTitle, "The topic title"},
    {"conversation.getStructuredReplyGuardReason", "0", kMessage, "The message"},
    {"conversation.isMeaningfulStructuredLine", "0", kMessage, "The message"},
    {"conversation.detectStructuredRiskFlags", "0.*", kMessage, "The message"},
    {"programs.detectIvraProgramSafetyRiskFlags", "0", kMessage, "The message"},
    {"programs.assessIvraProgramSafety", "2", kMessage, "The message"},
    // Memory.
    {"memory.rememberIvraMemoryAcrossChats", "0", kMemoryLine, "The memory"},
    {"memory.replaceIvraContinuityMemory", "1", kMemoryLine, "The memory"},
    {"memory.updateMemoryText", "1", kMemoryLine, "The memory"},
    {"memory.hideMemoriesByText", "0", kMemoryLine, "The memory"},
    {"memory.hideMemoriesByText", "0.*", kMemoryLine, "The memory"},
    {"memory.saveMemories", "0.*.text", kMemoryLine, "The memory"},
    {"memory.extractIvraMemoryCandidates", "0", kMessage, "The message"},
    {"memory.searchMemories", "0", kQuery, "The search"},
    {"memory.loadIvraMemoryControlCentre", "0", kQuery, "The search"},
    // Program evidence: the person's answers to a step.
    {"programs.recordIvraProgramStepTurn", "2.artifacts.*", kLong, "An answer"},
    {"programs.sanitizeIvraProgramArtifacts", "2.*", kLong, "An answer"},
    {"programs.isIvraProgramTextArtifactValid", "2", kLong, "An answer"},
    {"programs.inferIvraProgramFallbackArtifacts", "2.*.text", kMessage, "The message"},
    {"programs.inferIvraProgramFallbackArtifacts", "3", kMessage, "The message"},
    // Thinking tools: form answers.
    {"tools.detectThoughtDistortionsByRules", "0.automaticThought", kLong, "The automatic thought"},
    {"tools.detectThoughtDistortionsByRules", "0.situation", kLong, "The situation"},
    {"tools.analyzeThoughtDistortions", "0.automaticThought", kLong, "The automatic thought"},
    {"tools.analyzeThoughtDistortions", "0.situation", kLong, "The situation"},
    {"tools.splitOverthinkingFactsVsStoryLine", "0", kLong, "The text"},
    {"tools.parseOverthinkingFactsStoryLabeledSections", "0", kLong, "The text"},
    // Remembrance profiles are checked field by field by their own operations.
    // Account and lock.
    {"account.signUpWithEmail", "0.email", kFree, "The email"},
    {"account.signUpWithEmail", "0.password", kFree, "The password"},
    {"account.signUpWithEmail", "0.profile.firstName", kMaxNameLength, "The first name"},
    {"account.signUpWithEmail", "0.profile.lastName", kMaxNameLength, "The last name"},
    {"account.signInWithEmail", "0.email", kFree, "The email"},
    {"account.signInWithEmail", "0.password", kFree, "The password"},
    {"account.setAppLockCode", "0", kMaxAppLockCodeLength, "The code"},
    {"account.verifyAppLockCode", "0", kMaxAppLockCodeLength, "The code"},
    {"account.removeAppLock", "0", kMaxAppLockCodeLength, "The code"},
    {"account.checkAppLockCode", "0", kMaxAppLockCodeLength, "The code"},
});

// Splits on every dot and keeps empty segments: "1.*.text" gives ["1", "*", "text"] and "0" gives
// ["0"]. The views point into the path, which for every row is a string literal held by the table.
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
  // At the end of the path only a string is measured and anything else passes, so for
  // memory.hideMemoriesByText the "0" row checks a string argument while the "0.*" row checks each
  // item of a list.
  if (next == segments.size()) {
    if (!value.is_string()) return Status::Ok();
    return check_text_length(value.get_ref<const std::string&>(), cap.limit, cap.what);
  }
  std::string_view segment = segments[next];
  // A "*" visits every element of a list or every value of a record and returns the first failure;
  // on any other value it checks nothing.
  if (segment == "*") {
    if (!value.is_array() && !value.is_object()) return Status::Ok();
    for (const auto& item : value) {
      Status status = check_at(item, segments, next + 1, cap);
      if (!status.ok()) return status;
    }
    return Status::Ok();
  }
  // Only the first segment is read as an index into the params array. An index past the end
  // passes, so for conversation.sendMessage the "1" row checks nothing when the call passes one
  // record, and the "0.text" row checks nothing when argument 0 is a plain thread id.
  if (value.is_array() && next == 0) {
    size_t index = std::stoul(std::string(segment));
    return index < value.size() ? check_at(value[index], segments, next + 1, cap) : Status::Ok();
  }
  // Later segments are record keys; a missing key, or a value that is not a record, passes.
  if (!value.is_object()) return Status::Ok();
  auto found = value.find(std::string(segment));
  return found == value.end() ? Status::Ok() : check_at(*found, segments, next + 1, cap);
}

}  // namespace

// The span views the static table, so it stays valid for the life of the program.
std::span<const OperationTextCap> operation_text_caps() { return kCaps; }

Status check_operation_texts(std::string_view operation, const nlohmann::json& params) {
  // Several rows can name one operation, one for each call shape or field, and they are tried in
  // table order. If one sendMessage record has both a message and a topic title that are too long,
  // the "0.text" row comes first, so the message's error is returned.
  for (const auto& cap : kCaps) {
    if (cap.operation != operation) continue;
    Status status = check_at(params, split_path(cap.path), 0, cap);
    if (!status.ok()) return status;
  }
  // An operation with no rows, or params that no row's path fits, gives Ok.
  return Status::Ok();
}

}  // namespace ivra
