/*
 * Builds the rows of the thread list from the stored thread entries and searches them.
 * loadThreadList reads the entries, applies the archive filter and reads each long summary. It
 * then asks displayedThreadTitle and displayedThreadLine for the shown text, adding a chip for
 * shared or program threads. searchThreads checks the query length, then matches the case- and
 * quote-folded query as a substring of each row's fields, and loads a thread's messages only for
 * rows that did not match. Every visible default comes from localized texts under one key prefix.
 */
#include "conversation/thread_list.h"

#include <algorithm>

#include "conversation/conversation_text.h"
#include "conversation/topics.h"
#include "runtime/json_fields.h"
#include "runtime/services.h"
#include "runtime/text.h"
#include "runtime/text_limits.h"
#include "text/text_match.h"
#include "threads/threads.h"

namespace ivra::conversation {

using text::collapse_blanks;
using text::fold_for_match;

namespace {

// Prefix of every localized text key read in this file.
constexpr const char* kHistoryTexts = "ivra.chatHistory";

}  // namespace

std::string displayedThreadTitle(Services& services, const Json& entry) {
  std::string topic_title = text::trim(str(entry, "topicTitle"));
  // Shared-session threads skip the topic catalogue and show their own title or a fixed default.
  if (isSharedSessionThreadEntry(entry)) {
    return topic_title.empty() ? text(services, std::string(kHistoryTexts) + ".defaults.sharedSession") : topic_title;
  }
  // A title the person gave by renaming wins; otherwise a rename would never show in the list.
  if (entry.value("topicTitleSetByUser", false) == true && !topic_title.empty()) return topic_title;
  Json topic = getIvraTopicByKey(services, str(entry, "topicKey"));
  // The first non-blank of program title, program step title, catalogue topic title and stored
  // topic title wins, so a program thread shows its program title even when a topic title is set.
  for (const std::string& candidate : {text::trim(str(entry, "programTitle")), text::trim(str(entry, "programStepTitle")),
                                       text::trim(str(topic, "title")), topic_title}) {
    if (!candidate.empty()) return candidate;
  }
  return text(services, std::string(kHistoryTexts) + ".defaults.chat");
}

std::string displayedThreadLine(Services& services, const Json& entry, const std::string& longSummary) {
  std::string shared_part;
  // Only duo threads name the other participants, joined with the localized joiner, as "A" +
  // joiner + "B".
  if (str(entry, "threadType") == "duo") {
    auto names = threadParticipantNames(entry);
    if (!names.empty()) {
      std::string joined;
      std::string joiner = text(services, std::string(kHistoryTexts) + ".namesJoiner");
      for (size_t i = 0; i < names.size(); ++i) joined += (i ? joiner : "") + names[i];
      shared_part = text(services, std::string(kHistoryTexts) + ".sharedWith", {{"names", joined}});
    }
  }
  const Json card = entry.contains("recapCard") ? entry["recapCard"] : Json(nullptr);
  std::string detail;
  // The first non-blank detail wins: the recap card's summary, remember line and insight, then the
  // cleaned stored summary, then the long summary on one line.
  for (const std::string& candidate : {str(card, "summary"), str(card, "rememberLine"), str(card, "insight"),
                                       cleanIvraThreadSummaryText(str(entry, "summary")), collapse_blanks(longSummary)}) {
    if (!text::trim(candidate).empty()) {
      detail = text::trim(candidate);
      break;
    }
  }
  // Shared part and detail are joined with ". "; when both are empty, a localized empty line is
  // shown.
  if (!shared_part.empty() && !detail.empty()) return shared_part + ". " + detail;
  if (!shared_part.empty()) return shared_part;
  if (!detail.empty()) return detail;
  return text(services, std::string(kHistoryTexts) + ".emptyLine");
}

Result<Json> loadThreadList(Services& services, const std::string& filter) {
  auto listed = readThreadListEntries(services);
  if (!listed.ok()) return listed.status();
  const Json& entries = listed.value();

  Json items = Json::array();
  for (const auto& entry : entries) {
    // An entry counts as archived when the archivedAt key is present at all. Any filter other than
    // "active" or "archived" keeps every entry.
    bool archived = entry.contains("archivedAt");
    if (filter == "active" && archived) continue;
    if (filter == "archived" && !archived) continue;
    std::string id = str(entry, "id");
    // The long summary is read only for ids that pass isSafeThreadId; a missing summary becomes
    // empty.
    std::string long_summary = isSafeThreadId(id) ? readThreadSummary(services, id).value_or("") : "";
    Json chip = nullptr;
    if (str(entry, "threadType") == "duo") {
      chip = text(services, std::string(kHistoryTexts) + (str(entry, "duoStatus") == "ended" ? ".chips.ended" : ".chips.shared"));
    } else if (!str(entry, "programId").empty()) {
      chip = text(services, std::string(kHistoryTexts) + ".chips.program");
    }
    items.push_back(Json{{"entry", entry},
                         {"title", displayedThreadTitle(services, entry)},
                         {"line", displayedThreadLine(services, entry, long_summary)},
                         {"chip", chip},
                         {"longSummary", long_summary}});
  }
  return items;
}

Result<Json> searchThreads(Services& services, const std::string& query, const std::string& filter) {
  // The length check runs before any store read, so an overlong query fails without loading the
  // list.
  IVRA_TRY_STATUS(check_text_length(query, kMaxSearchQueryLength, "The search"));
  auto list = loadThreadList(services, filter);
  if (!list.ok()) return list.status();
  std::string needle = fold_for_match(text::trim(query));
  // A blank query returns the filtered list unchanged.
  if (needle.empty()) return list;
  auto has = [&](const std::string& haystack) { return fold_for_match(haystack).find(needle) != std::string::npos; };
  Json found = Json::array();
  for (const auto& item : list.value()) {
    const Json& entry = item["entry"];
    std::vector<std::string> fields = {str(item, "title"), str(entry, "topicTitle"), str(entry, "programTitle"),
                                       str(entry, "programStepTitle"), str(item, "longSummary"), str(entry, "summary"),
                                       str(entry, "recapKind"), str(entry, "threadType"), str(entry, "topicKey"),
                                       str(entry, "programId"), str(getIvraTopicByKey(services, str(entry, "topicKey")), "title")};
    if (entry.contains("recapCard")) {
      for (const char* field : {"title", "summary", "insight", "nextStep", "rememberLine"}) {
        fields.push_back(str(entry["recapCard"], field));
      }
    }
    for (auto& name : threadParticipantNames(entry)) fields.push_back(name);
    bool match = std::any_of(fields.begin(), fields.end(), has);
    // Message texts are loaded only when no listed field matched, and a failed load counts as no
    // match rather than as an error.
    if (!match && isSafeThreadId(str(entry, "id"))) {
      auto messages = loadThreadMessages(services, str(entry, "id"));
      if (messages.ok()) {
        for (const auto& message : messages.value()) {
          if (has(str(message, "text"))) {
            match = true;
            break;
          }
        }
      }
    }
    if (match) found.push_back(item);
  }
  return found;
}

}  // namespace ivra::conversation
