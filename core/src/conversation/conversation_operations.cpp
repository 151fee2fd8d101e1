// conversation.* operations: threads, topics and routing, the daily streak and the reply pipeline.
#include "conversation/reply_pipeline.h"
#include "conversation/streak.h"
#include "conversation/thread_list.h"
#include "threads/threads.h"
#include "conversation/topics.h"
#include "runtime/services.h"

namespace ivra::conversation {

namespace {

// Turns a Status into an operation result. A failing status passes through unchanged, and a
// success becomes JSON null, so write-only operations answer null.
Result<Json> status_to_null(const Status& status) {
  if (!status.ok()) return status;
  return Json(nullptr);
}

// An absent value becomes JSON null rather than an empty string, so a caller can tell "no text"
// from "".
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// Registers every conversation.* operation by name. Each handler reads positional arguments from
// the JSON params through Args. When a required id is missing or not a string, the handler returns
// that argument's error status before the underlying function runs. Optional arguments take the
// defaults written here, mostly "" or "all".
IVRA_REGISTER_OPERATIONS(ops) {
  // Threads.
  ops.add("conversation.readThreadIndex", [](Services& s, const Json&) -> Result<Json> { return readThreadIndex(s); });
  // Argument 0 is the required thread id. Argument 1 holds the entry's fields, read with
  // object_or_empty. A successful upsert answers null through status_to_null.
  ops.add("conversation.upsertThreadEntry", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    auto id = args.string(0);
    if (!id.ok()) return id.status();
    return status_to_null(upsertThreadEntry(s, id.value(), args.object_or_empty(1)));
  });
  // A missing argument 0 is passed on as "", and the made id is answered as a JSON string.
  ops.add("conversation.makeIvraThreadId", [](Services& s, const Json& p) -> Result<Json> {
    return Json(makeIvraThreadId(s, Args(p).string_or(0, "")));
  });
  ops.add("conversation.loadThreadMessages", [](Services& s, const Json& p) -> Result<Json> {
    auto id = Args(p).string(0);
    if (!id.ok()) return id.status();
    return loadThreadMessages(s, id.value());
  });
  // The summary is checked for failure first and then wrapped in Json, so an error status reaches
  // the caller unchanged.
  ops.add("conversation.readThreadSummary", [](Services& s, const Json& p) -> Result<Json> {
    auto id = Args(p).string(0);
    if (!id.ok()) return id.status();
    auto summary = readThreadSummary(s, id.value());
    if (!summary.ok()) return summary.status();
    return Json(summary.value());
  });
  // Messages must be a JSON array at position 1; anything else is refused with InvalidArgument
  // before anything is saved. Position 2 carries the options object.
  ops.add("conversation.saveThreadMessages", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    auto id = args.string(0);
    if (!id.ok()) return id.status();
    if (!args.at(1).is_array()) return Status::InvalidArgument("messages must be an array");
    return status_to_null(saveThreadMessages(s, id.value(), args.at(1), args.object_or_empty(2)));
  });
  // The summary text comes from position 1. Messages at position 2 are passed only when they form
  // an array; otherwise nullopt goes to saveThreadSummary.
  ops.add("conversation.saveThreadSummary", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    auto id = args.string(0);
    if (!id.ok()) return id.status();
    std::optional<Json> messages;
    if (args.at(2).is_array()) messages = args.at(2);
    return status_to_null(saveThreadSummary(s, id.value(), args.string_or(1, ""), messages));
  });
  ops.add("conversation.cleanIvraThreadSummaryText", [](Services&, const Json& p) -> Result<Json> {
    return Json(cleanIvraThreadSummaryText(Args(p).string_or(0, "")));
  });
  // With no string argument the list filter is "all"; searchThreads below uses the same default
  // for its second argument.
  ops.add("conversation.loadThreadList", [](Services& s, const Json& p) -> Result<Json> {
    return loadThreadList(s, Args(p).string_or(0, "all"));
  });
  ops.add("conversation.searchThreads", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    return searchThreads(s, args.string_or(0, ""), args.string_or(1, "all"));
  });
  // Answers both the title and the display line for one entry in a single call. The entry comes
  // from argument 0, and argument 1 is passed on to displayedThreadLine.
  ops.add("conversation.getThreadDisplay", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    Json entry = args.object_or_empty(0);
    return Json{{"title", displayedThreadTitle(s, entry)},
                {"line", displayedThreadLine(s, entry, args.string_or(1, ""))}};
  });
  // The reaction defaults to "" when absent and is passed on as given; the handler answers
  // whatever setThreadReaction returns.
  ops.add("conversation.setThreadReaction", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    auto id = args.string(0);
    if (!id.ok()) return id.status();
    return setThreadReaction(s, id.value(), args.string_or(1, ""));
  });
  ops.add("conversation.readThreadReactions", [](Services& s, const Json&) -> Result<Json> { return readThreadReactions(s); });
  ops.add("conversation.renameThread", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    auto id = args.string(0);
    if (!id.ok()) return id.status();
    return status_to_null(renameThread(s, id.value(), args.string_or(1, "")));
  });
  // Archive, restore and delete share one shape: a required id at position 0, and null on success.
  ops.add("conversation.archiveThread", [](Services& s, const Json& p) -> Result<Json> {
    auto id = Args(p).string(0);
    if (!id.ok()) return id.status();
    return status_to_null(archiveThread(s, id.value()));
  });
  ops.add("conversation.restoreThread", [](Services& s, const Json& p) -> Result<Json> {
    auto id = Args(p).string(0);
    if (!id.ok()) return id.status();
    return status_to_null(restoreThread(s, id.value()));
  });
  ops.add("conversation.deleteThread", [](Services& s, const Json& p) -> Result<Json> {
    auto id = Args(p).string(0);
    if (!id.ok()) return id.status();
    return status_to_null(deleteThread(s, id.value()));
  });

  // Topics.
  ops.add("conversation.listIvraChatTopics", [](Services& s, const Json&) -> Result<Json> { return listIvraChatTopics(s); });
  ops.add("conversation.getIvraTopicByKey", [](Services& s, const Json& p) -> Result<Json> {
    return getIvraTopicByKey(s, Args(p).string_or(0, ""));
  });
  ops.add("conversation.normalizeStarterTopicKey", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    return Json(normalizeStarterTopicKey(args.string_or(0, ""), args.string_or(1, "")));
  });
  // One options object supplies currentTopicKey and currentTopicTitle, each "" when absent, and is
  // also read in full as the topic context.
  ops.add("conversation.resolveAdaptiveReplyTopicKey", [](Services&, const Json& p) -> Result<Json> {
    Json options = Args(p).object_or_empty(0);
    return Json(resolveAdaptiveReplyTopicKey(options.value("currentTopicKey", ""), options.value("currentTopicTitle", ""),
                                             topicContextFromJson(options)));
  });
  ops.add("conversation.buildIvraTopicGuide", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    return Json(buildIvraTopicGuide(s, args.string_or(0, ""), args.string_or(1, ""), topicContextFromJson(args.object_or_empty(2))));
  });
  // Both grief operations read the topic context and topicTitle from the same options object at
  // position 0.
  ops.add("conversation.detectIvraGriefRoutingDecision", [](Services&, const Json& p) -> Result<Json> {
    Json options = Args(p).object_or_empty(0);
    return griefRoutingDecisionToJson(detectIvraGriefRoutingDecision(topicContextFromJson(options), options.value("topicTitle", "")));
  });
  ops.add("conversation.detectIvraGriefLane", [](Services&, const Json& p) -> Result<Json> {
    Json options = Args(p).object_or_empty(0);
    return Json(detectIvraGriefLane(topicContextFromJson(options), options.value("topicTitle", "")));
  });
  ops.add("conversation.buildLocalizedIvraSeedText", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    return Json(buildLocalizedIvraSeedText(s, args.string_or(0, ""), args.string_or(1, "")));
  });
  ops.add("conversation.buildLocalizedIvraUnavailableFallback", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    return Json(buildLocalizedIvraUnavailableFallback(s, args.string_or(0, ""), args.string_or(1, "")));
  });
  ops.add("conversation.getIvraTopicStarterVoiceFallback", [](Services& s, const Json& p) -> Result<Json> {
    return optional_text(getIvraTopicStarterVoiceFallback(s, Args(p).string_or(0, "")));
  });
  ops.add("conversation.getIvraActivationSessionCopyForTopic", [](Services& s, const Json& p) -> Result<Json> {
    return getIvraActivationSessionCopyForTopic(s, Args(p).string_or(0, ""));
  });
  ops.add("conversation.getIvraMethodLabelForTopicKey", [](Services& s, const Json& p) -> Result<Json> {
    return optional_text(getIvraMethodLabelForTopicKey(s, Args(p).string_or(0, "")));
  });
  ops.add("conversation.orderIvraTopicsForPicker", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    return orderIvraTopicsForPicker(args.at(0));
  });
  // A key with no structured config answers null instead of an error.
  ops.add("conversation.getIvraStructuredTopicConfig", [](Services&, const Json& p) -> Result<Json> {
    auto config = getIvraStructuredTopicConfig(Args(p).string_or(0, ""));
    return config ? structuredTopicConfigToJson(*config) : Json(nullptr);
  });
  ops.add("conversation.isIvraStructuredTopicKey", [](Services&, const Json& p) -> Result<Json> {
    return Json(isIvraStructuredTopicKey(Args(p).string_or(0, "")));
  });
  ops.add("conversation.getIvraTopicFlowMatrixRow", [](Services& s, const Json& p) -> Result<Json> {
    return getIvraTopicFlowMatrixRow(s, Args(p).string_or(0, ""));
  });
  ops.add("conversation.buildIvraTopicFlowMatrix", [](Services& s, const Json&) -> Result<Json> { return buildIvraTopicFlowMatrix(s); });
  // These tables are exposed as parameterless operations that answer their constant values, so the
  // caller can read the same data the C++ side uses.
  ops.add("conversation.IVRA_TOPIC_ALIAS_MAP", [](Services&, const Json&) -> Result<Json> { return IVRA_TOPIC_ALIAS_MAP(); });
  ops.add("conversation.IVRA_TOPIC_TITLE_MATCH_RULES", [](Services&, const Json&) -> Result<Json> { return IVRA_TOPIC_TITLE_MATCH_RULES(); });
  ops.add("conversation.IVRA_CBT_STAGE_ORDER", [](Services&, const Json&) -> Result<Json> { return Json(IVRA_CBT_STAGE_ORDER()); });
  ops.add("conversation.GENERAL_CHAT_CBT_STRONG_PATTERNS", [](Services&, const Json&) -> Result<Json> { return GENERAL_CHAT_CBT_STRONG_PATTERNS(); });
  ops.add("conversation.GENERAL_CHAT_CBT_SOFT_PATTERNS", [](Services&, const Json&) -> Result<Json> { return GENERAL_CHAT_CBT_SOFT_PATTERNS(); });
  ops.add("conversation.GENERAL_CHAT_DIRECT_HELP_PATTERNS", [](Services&, const Json&) -> Result<Json> { return GENERAL_CHAT_DIRECT_HELP_PATTERNS(); });

  // Streak.
  ops.add("conversation.recordIvraChatStreakActivity", [](Services& s, const Json& p) -> Result<Json> {
    // The timestamp at position 0 is used only when it is numeric; otherwise nullopt is passed on
    // to recordIvraChatStreakActivity.
    Args args(p);
    std::optional<int64_t> at;
    if (args.at(0).is_number()) at = args.at(0).get<int64_t>();
    auto activity = recordIvraChatStreakActivity(s, at);
    if (!activity.ok()) return activity.status();
    // The activity result is flattened into three JSON fields.
    return Json{{"alreadyCountedToday", activity.value().alreadyCountedToday},
                {"currentStreak", activity.value().currentStreak},
                {"newlyUnlockedThresholds", activity.value().newlyUnlockedThresholds}};
  });
  ops.add("conversation.getIvraChatStreakStats", [](Services& s, const Json&) -> Result<Json> {
    return streakRecordToJson(getIvraChatStreakStats(s));
  });
  // The count at position 0 defaults to 0 and is cast to int64_t, which drops any fraction: 7.9
  // becomes 7. When there is no next badge, the answer is null.
  ops.add("conversation.findNextCountUpBadge", [](Services&, const Json& p) -> Result<Json> {
    auto badge = findNextCountUpBadge(static_cast<int64_t>(Args(p).number_or(0, 0)));
    return badge ? Json{{"threshold", badge->threshold}, {"key", badge->key}} : Json(nullptr);
  });
  ops.add("conversation.listBadgeAchievements", [](Services& s, const Json&) -> Result<Json> { return listBadgeAchievements(s); });
  ops.add("conversation.addBadgeAchievement", [](Services& s, const Json& p) -> Result<Json> {
    return status_to_null(addBadgeAchievement(s, Args(p).object_or_empty(0)));
  });
  ops.add("conversation.clearBadgeHistory", [](Services& s, const Json&) -> Result<Json> { return status_to_null(clearBadgeHistory(s)); });

  // The reply-pipeline operations are added to the same registry, after all of the above.
  register_reply_pipeline_operations(ops);
}

}  // namespace ivra::conversation
