#include "conversation/chat_screen.h"

#include <cctype>
#include <iterator>

#include "conversation/text_match.h"
#include "conversation/threads.h"
#include "conversation/topics.h"
#include "frame/store/key_catalogue.h"
#include "runtime/operations.h"
#include "runtime/services.h"
#include "runtime/text.h"

namespace ivra::conversation {

namespace {

constexpr const char* kPromptAidsModeKey = "ivra.chat.composerControls.mode";

constexpr const char* kHelpfulPhrases[] = {
    "this was helpful", "that was helpful", "this is helpful", "that is helpful", "this helps",
    "that helps",       "this is helping",  "that is helping", "this was useful",  "that was useful",
    "this makes sense", "that makes sense", "i get it now",    "i understand now", "that clarified it",
    "this clarified it"};
constexpr const char* kFrustrationPhrases[] = {
    "not helpful",           "this is not helpful",        "that is not helpful",     "this does not help",
    "that does not help",    "this doesn't help",          "that doesn't help",       "what are you talking about",
    "that missed the point", "this missed the point",      "that is not the point",   "this is not the point",
    "that is not what i mean", "this is not what i mean",  "that makes no sense",     "this makes no sense",
    "this is trash",         "that is trash",              "this is bad",             "that is bad",
    "this is poor",          "that is poor",               "this is random",          "that is random",
    "bus trash",             "what the fuck",              "wtf",                     "slow down",
    "start over",            "you are not listening",      "you're not listening"};
constexpr size_t kSoloFeedbackMessageCount = 15;

std::string str(const Json& object, const char* field) {
  if (!object.is_object()) return "";
  auto found = object.find(field);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// Lower case, then every character other than a letter, digit, blank or apostrophe becomes a
// blank; runs of blanks collapse, and the text is padded with one blank on each side.
std::string phrase_text(const std::string& raw) {
  std::string folded = fold_for_match(raw);
  std::string out = " ";
  for (char c : folded) {
    unsigned char u = static_cast<unsigned char>(c);
    bool keep = u >= 0x80 || std::isalnum(u) || c == '\'';
    char next = keep ? c : ' ';
    if (next == ' ' && out.back() == ' ') continue;
    out.push_back(next);
  }
  if (out.back() != ' ') out.push_back(' ');
  return out;
}

Result<Json> find_entry_or_null(Services& services, const std::string& threadId) {
  auto entry = findThreadEntry(services, threadId);
  if (!entry.ok()) return entry.status();
  return entry.value();
}

}  // namespace

bool ivraTextHasPhrase(const std::string& text, const char* const* phrases, size_t count) {
  std::string haystack = phrase_text(text);
  for (size_t i = 0; i < count; ++i) {
    if (haystack.find(" " + std::string(phrases[i]) + " ") != std::string::npos) return true;
  }
  return false;
}
bool ivraTextIsHelpful(const std::string& text) {
  return ivraTextHasPhrase(text, kHelpfulPhrases, std::size(kHelpfulPhrases));
}
bool ivraTextIsFrustrated(const std::string& text) {
  return ivraTextHasPhrase(text, kFrustrationPhrases, std::size(kFrustrationPhrases));
}

Result<Json> openIvraChatThread(Services& services, const Json& route) {
  std::string pointerKey(keys::IVRA_CHAT_THREAD_KEY);
  std::string threadId = text::trim(str(route, "uuid"));
  bool routeNamed = !threadId.empty();
  if (routeNamed && !isSafeThreadId(threadId)) return Status::InvalidArgument("Not a usable chat id.");
  auto pointer = services.store().getItem(pointerKey);
  std::string stored = pointer.ok() && pointer.value() ? *pointer.value() : "";
  if (!isSafeThreadId(stored)) stored.clear();
  if (threadId.empty()) threadId = stored;
  if (threadId.empty()) threadId = makeIvraThreadId(services);
  if (stored.empty() || routeNamed) (void)services.store().setItem(pointerKey, threadId);

  auto entry = find_entry_or_null(services, threadId);
  if (!entry.ok()) return entry.status();
  std::string topicKey = str(route, "topicKey");
  if (topicKey.empty()) topicKey = str(entry.value(), "topicKey");
  std::string topicTitle = str(route, "topicTitle");
  if (topicTitle.empty()) topicTitle = str(entry.value(), "topicTitle");

  // The route's title is remembered for the next "general chat" starters; none clears it.
  std::string lastTitleKey(keys::IVRA_CHAT_LAST_TOPIC_TITLE_KEY);
  std::string routeTitle = str(route, "topicTitle");
  std::string shownTitle = topicTitle;
  if (!routeTitle.empty()) {
    (void)services.store().setItem(lastTitleKey, routeTitle);
  } else {
    auto last = services.store().getItem(lastTitleKey);
    if (shownTitle.empty() && last.ok() && last.value()) shownTitle = *last.value();
    (void)services.store().removeItem(lastTitleKey);
  }

  auto messages = loadThreadMessages(services, threadId);
  if (!messages.ok()) return messages.status();
  Json list = messages.value();
  bool seeded = false;
  if (list.empty()) {
    list.push_back(Json{{"id", makeIvraMessageId(services, "ivra")},
                        {"role", "assistant"},
                        {"text", buildLocalizedIvraSeedText(services, topicKey, topicTitle)},
                        {"ts", services.clock().now_ms()}});
    Json options = Json::object();
    if (!topicKey.empty()) options["topicKey"] = topicKey;
    if (!topicTitle.empty()) options["topicTitle"] = topicTitle;
    Status saved = saveThreadMessages(services, threadId, list, options);
    if (!saved.ok()) return saved;
    seeded = true;
    auto reread = find_entry_or_null(services, threadId);
    if (reread.ok()) entry = reread;
  }

  Json reaction = nullptr;
  if (auto reactions = readThreadReactions(services); reactions.ok() && reactions.value().is_object()) {
    auto found = reactions.value().find(threadId);
    if (found != reactions.value().end() && found->is_object()) reaction = found->value("last", Json(nullptr));
  }
  if (str(entry.value(), "threadType") != "duo") {
    (void)services.store().removeItem("thought_chat:" + threadId + ":generalRecap");
  }
  std::string normalized = normalizeStarterTopicKey(topicKey, topicTitle);
  return Json{{"threadId", threadId},
              {"entry", entry.value()},
              {"messages", list},
              {"topicKey", topicKey},
              {"topicTitle", shownTitle},
              {"normalizedTopicKey", normalized},
              {"structured", isIvraStructuredTopicKey(normalized)},
              {"reaction", reaction},
              {"seeded", seeded}};
}

Result<Json> deleteIvraChatMessage(Services& services, const std::string& threadId, const std::string& messageId) {
  if (!isSafeThreadId(threadId)) return Status::InvalidArgument("Not a usable chat id.");
  auto messages = loadThreadMessages(services, threadId);
  if (!messages.ok()) return messages.status();
  Json kept = Json::array();
  for (const auto& message : messages.value()) {
    if (str(message, "id") != messageId) kept.push_back(message);
  }
  if (kept.size() == messages.value().size()) return kept;
  Status saved = saveThreadMessages(services, threadId, kept);
  if (!saved.ok()) return saved;
  return kept;
}

Result<std::string> resolveIvraPromptAidsMode(Services& services, const std::string& threadId) {
  auto stored = services.store().getItem(kPromptAidsModeKey);
  if (!stored.ok()) return stored.status();
  std::string mode = stored.value() ? *stored.value() : "hide";
  if (mode != "auto" && mode != "show" && mode != "hide") mode = "hide";
  if (mode != "auto" || !isSafeThreadId(threadId)) return mode;
  auto messages = loadThreadMessages(services, threadId);
  if (!messages.ok()) return mode;
  for (const auto& message : messages.value()) {
    if (str(message, "role") == "user") {
      (void)services.store().setItem(kPromptAidsModeKey, "hide");
      return std::string("hide");
    }
  }
  return mode;
}

Status setIvraPromptAidsMode(Services& services, const std::string& mode) {
  if (mode != "auto" && mode != "show" && mode != "hide") return Status::InvalidArgument("Unknown prompt-aids mode.");
  return services.store().setItem(kPromptAidsModeKey, mode);
}

Result<bool> shouldShowIvraFeedbackPrompt(Services& services, const std::string& threadId) {
  if (!isSafeThreadId(threadId)) return false;
  auto reactions = readThreadReactions(services);
  if (!reactions.ok()) return reactions.status();
  if (reactions.value().is_object() && reactions.value().contains(threadId)) {
    const Json& record = reactions.value()[threadId];
    if (record.is_object() && record.value("last", Json(nullptr)).is_string()) return false;
  }
  auto messages = loadThreadMessages(services, threadId);
  if (!messages.ok()) return messages.status();
  std::vector<std::string> userTexts;
  size_t assistantCount = 0, nonSystem = 0;
  for (const auto& message : messages.value()) {
    std::string role = str(message, "role");
    if (role == "system") continue;
    ++nonSystem;
    if (role == "user") userTexts.push_back(str(message, "text"));
    if (role == "assistant") ++assistantCount;
  }
  if (userTexts.size() < 2 || assistantCount < 2) return false;
  size_t from = userTexts.size() > 3 ? userTexts.size() - 3 : 0;
  bool helpful = false;
  for (size_t i = from; i < userTexts.size(); ++i) {
    if (ivraTextIsFrustrated(userTexts[i])) return false;
    if (ivraTextIsHelpful(userTexts[i])) helpful = true;
  }
  if (helpful) return true;
  const Json& last = messages.value().back();
  return str(last, "role") == "assistant" && nonSystem >= kSoloFeedbackMessageCount;
}

IVRA_REGISTER_OPERATIONS(ops) {
  // The first chat after onboarding is celebrated once: the pending flag is taken (removed) and
  // the screen plays the celebration only when the removal was saved.
  ops.add("conversation.takeFirstChatCelebration", [](Services& s, const Json&) -> Result<Json> {
    const std::string key(keys::IVRA_FIRST_CHAT_CELEBRATION_KEY);
    auto pending = s.store().getItem(key);
    if (!pending.ok() || !pending.value() || *pending.value() != "1") return Json(false);
    return Json(s.store().removeItem(key).ok());
  });
  ops.add("conversation.openIvraChatThread", [](Services& s, const Json& p) -> Result<Json> {
    return openIvraChatThread(s, Args(p).object_or_empty(0));
  });
  ops.add("conversation.deleteIvraChatMessage", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    auto id = args.string(0);
    if (!id.ok()) return id.status();
    auto message = args.string(1);
    if (!message.ok()) return message.status();
    return deleteIvraChatMessage(s, id.value(), message.value());
  });
  ops.add("conversation.resolveIvraPromptAidsMode", [](Services& s, const Json& p) -> Result<Json> {
    auto mode = resolveIvraPromptAidsMode(s, Args(p).string_or(0, ""));
    if (!mode.ok()) return mode.status();
    return Json(mode.value());
  });
  ops.add("conversation.setIvraPromptAidsMode", [](Services& s, const Json& p) -> Result<Json> {
    Status status = setIvraPromptAidsMode(s, Args(p).string_or(0, ""));
    if (!status.ok()) return status;
    return Json(nullptr);
  });
  ops.add("conversation.shouldShowIvraFeedbackPrompt", [](Services& s, const Json& p) -> Result<Json> {
    auto show = shouldShowIvraFeedbackPrompt(s, Args(p).string_or(0, ""));
    if (!show.ok()) return show.status();
    return Json(show.value());
  });
}

}  // namespace ivra::conversation
