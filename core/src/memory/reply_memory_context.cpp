// The memory steps of a free-form reply: what the pipeline gathers before it builds the request
// (thread memory lines, archive summaries, pinned and shared memory, the preview and the plan),
// and the recall count of what was sent. The reply pipeline calls them.
#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "text/text_match.h"
#include "threads/threads.h"
#include "frame/store/key_catalogue.h"
#include "frame/store/kv_store.h"
#include "memory/continuity_store.h"
#include "memory/memory_recall.h"
#include "memory/memory_vault.h"
#include "memory/memory_words.h"
#include "memory/reply_memory_planner.h"
#include "memory/reply_memory_records.h"
#include "runtime/services.h"
#include "runtime/text.h"
#include "runtime/json_fields.h"

namespace ivra::memory {

namespace {

// Upper bound on how many thread memory lines thread_memory_lines returns, whether or not a query
// is given.
constexpr size_t kThreadLines = 14;

// Lower case, every character other than a-z, 0-9 and blanks a blank, blanks collapsed.
std::string normalized_form(const std::string& text) {
  // Serves as the comparison key for de-duplication and hidden-line checks, so lines that differ
  // only in case or punctuation count as one; for example "It's 9:30!" becomes "it s 9 30 " before
  // collapse_blanks runs.
  std::string lowered = text::to_lower(text), out;
  for (char c : lowered) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    out.push_back(keep ? c : ' ');
  }
  return text::collapse_blanks(out);
}

// Strips quote and backtick characters from both ends after collapsing blanks, so a note stored as
// "`call mum`" comes out as call mum; inner quotes are kept.
std::string clean_note(const std::string& raw) {
  std::string text = text::collapse_blanks(raw);
  auto is_wrapper = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  size_t begin = 0, end = text.size();
  while (begin < end && is_wrapper(text[begin])) ++begin;
  while (end > begin && is_wrapper(text[end - 1])) --end;
  return text::trim(text.substr(begin, end - begin));
}

// Returns up to kThreadLines notes tagged for this thread, excluding hidden ones. With a blank
// query it returns the newest notes; otherwise lines that mention query words move ahead of the
// rest.
std::vector<std::string> thread_memory_lines(Services& services, const std::string& threadId, const std::string& query,
                                             const std::set<std::string>& hidden) {
  // The vault as the vault module keeps it: every reply reads it. One that cannot be read gives
  // the reply no thread notes and stays as it is.
  auto stored = readMemoriesView(services);
  if (!stored.ok()) return {};
  // A note belongs to the thread only if one of its tags equals this exact string; a prefix or
  // partial match does not count.
  const std::string tag = "thread:" + threadId;
  std::vector<std::string> lines;
  std::set<std::string> seen;
  const Json& vault = *stored.value();
  // Newest notes first: they say most about where the thread is now.
  for (auto it = vault.rbegin(); it != vault.rend() && lines.size() < 28; ++it) {
    const Json& note = *it;
    // Notes the user hid in the vault are skipped here, on top of the thread's own hidden list
    // checked below.
    if (!note.is_object() || note.value("user_hide", false) == true) continue;
    bool tagged = false;
    if (note.contains("tags") && note["tags"].is_array()) {
      for (const auto& t : note["tags"]) tagged = tagged || (t.is_string() && t.get<std::string>() == tag);
    }
    if (!tagged) continue;
    std::string text = clean_note(str(note, "text"));
    // Notes shorter than 8 UTF-16 units after cleaning are too short to carry context and are
    // dropped.
    if (text::utf16_length(text) < 8) continue;
    std::string form = normalized_form(text);
    // De-duplication uses the form of the full text, so when two notes match, the newer one is
    // kept.
    if (!seen.insert(form).second) continue;
    std::string shortened = ellipsisCut(text, 220);
    // Both the cut and the full form are checked, so a hidden entry matches whether it was saved
    // from the shortened line or from the whole note.
    if (hidden.count(normalized_form(shortened)) || hidden.count(form)) continue;
    lines.push_back(shortened);
  }
  // With no query there is nothing to rank by, so the newest-first order stands and only the cap
  // is applied.
  if (text::trim(query).empty()) {
    if (lines.size() > kThreadLines) lines.resize(kThreadLines);
    return lines;
  }
  std::set<std::string> query_words;
  {
    std::string word;
    // The appended blank flushes the last word. Only ASCII letters and digits build words, and
    // words shorter than 4 characters, such as "the" or "me", are dropped.
    for (char c : text::to_lower(query) + " ") {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        word.push_back(c);
      } else {
        if (word.size() >= 4) query_words.insert(word);
        word.clear();
      }
    }
  }
  struct Scored {
    std::string line;
    int score;
  };
  std::vector<Scored> lexical;
  for (const auto& line : lines) {
    std::string lowered = text::to_lower(line);
    int score = 0;
    // Each query word found anywhere in the line, even inside a longer word, adds 2; for example,
    // "work" and "boss" both present gives 4.
    for (const auto& word : query_words) score += lowered.find(word) != std::string::npos ? 2 : 0;
    size_t length = text::utf16_length(line);
    // A medium-length line gets 1 extra point. Lines that end with score 0 stay out of the ranked
    // list but are appended later by the loop over lines.
    if (length >= 40 && length <= 140) score += 1;
    if (score > 0) lexical.push_back({line, score});
  }
  // A stable sort keeps the newest-first order among lines with equal scores.
  std::stable_sort(lexical.begin(), lexical.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  size_t size_a = std::min<size_t>(14, lexical.size()), size_b = std::min<size_t>(42, lexical.size());
  std::map<std::string, double> combined;
  for (size_t i = 0; i < size_b; ++i) {
    // Each rank earns a share from the top 42 list, plus one from the top 14 list if it is in
    // range. With 20 ranked lines, rank 0 gets 0.12+0.12=0.24, and rank 10 gets 0.06+0.034≈0.094.
    double term_b = 0.12 * (1.0 - static_cast<double>(i) / static_cast<double>(size_b));
    double term_a = i < size_a ? 0.12 * (1.0 - static_cast<double>(i) / static_cast<double>(size_a)) : 0;
    combined[normalized_form(lexical[i].line)] = term_a + term_b;
  }
  std::vector<std::string> candidates;
  std::set<std::string> taken;
  // Adds a line only if its normalized form is new, so the three passes below never add the same
  // line twice.
  auto add = [&](const std::string& line) {
    if (candidates.size() < 70 && taken.insert(normalized_form(line)).second) candidates.push_back(line);
  };
  for (size_t i = 0; i < size_a; ++i) add(lexical[i].line);
  for (size_t i = 0; i < size_b; ++i) add(lexical[i].line);
  // Lines with no query match come last; combined[] gives them 0, so the sort below keeps them in
  // newest-first order after the scored lines.
  for (const auto& line : lines) add(line);
  // A stable sort on the combined score, where higher ranks always score higher, so the final
  // order is the lexical ranking followed by the unmatched lines.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const std::string& a, const std::string& b) {
    return combined[normalized_form(a)] > combined[normalized_form(b)];
  });
  if (candidates.size() > kThreadLines) candidates.resize(kThreadLines);
  return candidates;
}

// Prefers each chunk's short summary, falls back to the full one, and skips chunks that have
// neither.
std::vector<std::string> chunk_summaries(const Json& chunks) {
  std::vector<std::string> out;
  for (const auto& chunk : chunks) {
    std::string text = text::trim(str(chunk, "summaryShort"));
    if (text.empty()) text = text::trim(str(chunk, "summary"));
    if (!text.empty()) out.push_back(text);
  }
  return out;
}

}  // namespace

// Gathers every memory source for one reply: thread notes, archive summaries, pinned and shared
// memory. It then builds the preview and either runs the planner or lists the shared lines as
// recall candidates.
ReplyMemoryContext gatherIvraReplyMemoryContext(Services& services, const ReplyMemoryRequest& input) {
  const int64_t now = services.clock().now_ms();
  const std::string& threadId = input.threadId;
  const Json& time_context = input.timeContext;
  const std::vector<std::string>& recent = input.recentUserTexts;
  std::vector<std::string> parts = {input.latestUserText};
  parts.insert(parts.end(), recent.begin(), recent.end());
  // The query joins, with newlines, the latest text, recent user texts, seed and topic fields, and
  // time-of-day fields; blank parts are skipped so no empty lines appear.
  for (const auto* field : {&input.seedSituation, &input.seedThought, &input.topicTitle, &input.topicKey}) parts.push_back(*field);
  for (const char* field : {"localDateKey", "dayName", "timeWindow", "timeZone"}) parts.push_back(str(time_context, field));
  std::string query;
  for (const auto& part : parts) {
    if (!text::trim(part).empty()) query += (query.empty() ? "" : "\n") + part;
  }

  std::set<std::string> hidden_forms;
  std::vector<std::string> hidden_lines;
  // The thread's hidden list is used twice: normalized forms filter thread notes, and raw lines
  // are passed as hiddenKeys to the pinned and shared resolvers.
  if (conversation::isSafeThreadId(threadId)) {
    auto stored = conversation::readJsonKey(services, keys::thread_key(threadId, "hiddenMemories"));
    if (stored.ok() && stored.value() && stored.value()->is_array()) {
      for (const auto& line : *stored.value()) {
        if (!line.is_string() || text::trim(line.get<std::string>()).empty()) continue;
        hidden_forms.insert(normalized_form(line.get<std::string>()));
        hidden_lines.push_back(line.get<std::string>());
      }
    }
  }

  // Thread notes and the thread archive are read only for a thread id that passes isSafeThreadId;
  // the profile archive below is read regardless.
  std::vector<std::string> thread_lines =
      conversation::isSafeThreadId(threadId) ? thread_memory_lines(services, threadId, query, hidden_forms) : std::vector<std::string>{};
  std::vector<std::string> thread_archive =
      conversation::isSafeThreadId(threadId) ? chunk_summaries(getRelevantIvraArchiveChunkSummaries(services, threadId, query, 2))
                                             : std::vector<std::string>{};
  std::vector<std::string> profile_archive = chunk_summaries(getRelevantIvraMemoryArchiveChunks(services, query, 2));

  // Built once per process. A failed continuity load falls back to this empty view with an object
  // meta, so the code below always has a view and meta to read.
  static const auto kEmptyView = [] {
    auto empty = std::make_shared<ContinuityView>();
    empty->meta = Json::object();
    return std::shared_ptr<const ContinuityView>(std::move(empty));
  }();
  auto loaded = loadIvraContinuityView(services);
  const auto view = loaded.ok() ? loaded.value() : kEmptyView;
  const Json& meta = view->meta;
  // Pinned memory gets its own small budget of 6 lines and about 160 tokens, and only the hidden
  // list filters it.
  SharedContextOptions pinned_options;
  pinned_options.hiddenKeys = hidden_lines;
  pinned_options.maxLines = 6;
  pinned_options.maxApproxTokens = 160;
  // The lookups ranking needs are worked out once per read of the memory, not once per reply.
  const auto pool = ivraRecallPoolOf(services, view);
  SharedContext pinned = resolveIvraPinnedSharedMemoryContext(*pool, pinned_options, now);

  // Shared memory leaves out text the reply already carries: thread lines, the long summary,
  // seeds, both archives and recent messages. This keeps the same fact from reaching the request
  // twice.
  SharedContextOptions shared_options;
  shared_options.hiddenKeys = hidden_lines;
  shared_options.excludeLines = thread_lines;
  shared_options.maxLines = 20;
  shared_options.maxApproxTokens = 220;
  shared_options.excludeTextBlocks = {input.longSummary, input.seedSituation, input.seedThought};
  for (const auto* list : {&thread_archive, &profile_archive}) {
    shared_options.excludeTextBlocks.insert(shared_options.excludeTextBlocks.end(), list->begin(), list->end());
  }
  for (const auto& text : input.recentMessageTexts) shared_options.excludeTextBlocks.push_back(text);
  SharedContext shared = resolveIvraSharedMemoryContext(services, meta, pool, query, shared_options);

  std::vector<std::string> shared_lines;
  std::set<std::string> line_keys;
  // Pinned lines come before shared ones, so pinned lines win duplicates and the 26-line cap.
  // Lines shorter than 6 units are dropped.
  for (const auto* list : {&pinned.lines, &shared.lines}) {
    for (const auto& line : *list) {
      if (shared_lines.size() >= 26 || text::utf16_length(line) < 6) continue;
      if (line_keys.insert(ivraContinuityMemoryLineKey(line)).second) shared_lines.push_back(line);
    }
  }
  std::vector<RecallItem> shared_items;
  std::set<std::string> item_keys;
  // Items are de-duplicated by the normalized form of their key, again keeping the pinned copy
  // first.
  for (const auto* list : {&pinned.items, &shared.items}) {
    for (const auto& item : *list) {
      if (item_keys.insert(normalized_form(item.key)).second) shared_items.push_back(item);
    }
  }
  Json items_json = Json::array();
  for (const auto& item : shared_items) items_json.push_back(item.to_json());

  const std::string& long_summary = input.longSummary;
  const std::string profile_summary = shared.summary;
  ReplyMemoryContext out;
  out.threadMemoryLines = thread_lines;
  out.threadArchiveSummaries = thread_archive;
  out.profileArchiveSummaries = profile_archive;
  out.profileSummary = profile_summary;
  out.sharedLines = shared_lines;
  out.sharedItems = items_json;
  // A preview is made only when there is something to show. Its summary is the thread's long
  // summary when that is not blank, otherwise the profile summary, and it holds at most 8 items.
  if (!text::trim(long_summary).empty() || !thread_lines.empty() || !profile_summary.empty() || !shared_lines.empty()) {
    out.preview = MemoryPreview{text::trim(long_summary).empty() ? profile_summary : long_summary,
                                buildIvraMemoryPreviewItems(thread_lines, shared_items, shared_lines, 8)};
  }
  // The planner receives the gathered sources as JSON. Its brief, style directives, short-reply
  // flag and counts are copied into the result, and the whole plan is kept.
  if (input.plannerEnabled) {
    ReplyMemoryPlanInputs plan_inputs;
    plan_inputs.threadLines = thread_lines;
    plan_inputs.threadArchiveSummaries = thread_archive;
    plan_inputs.profileArchiveSummaries = profile_archive;
    plan_inputs.sharedItems = items_json;
    plan_inputs.latestUserText = input.latestUserText;
    plan_inputs.recentUserTexts = recent;
    plan_inputs.topicKey = input.topicKey;
    plan_inputs.topicTitle = input.topicTitle;
    plan_inputs.situation = input.seedSituation;
    plan_inputs.automaticThought = input.seedThought;
    plan_inputs.timeContext = time_context;
    Json plan = buildIvraReplyMemoryPlan(plan_inputs.to_json(), now);
    out.briefBlock = str(plan, "briefBlock");
    out.silentStyleDirectives = string_list(plan["silentStyleDirectives"]);
    out.prefersShort = deriveIvraReplyPlannerShortPreference(out.silentStyleDirectives);
    const Json& analytics = plan["analyticsPayload"];
    out.candidateCount = analytics.value("candidate_count", int64_t{0});
    out.injectedCount = analytics.value("injected_count", int64_t{0});
    std::set<std::string> recall_keys;
    auto add = [&](const Json& candidate) {
      std::string key = str(candidate, "key");
      if (!key.empty() && recall_keys.insert(key).second) out.recallCandidates.push_back({key, str(candidate, "text")});
    };
    // Recall candidates are the pinned lines always carried, then the injected shared-scope lines.
    // Thread and archive lines are never counted as recalled, and a key seen twice is counted
    // once.
    for (const auto& candidate : plan["alwaysInjectedPinnedCandidates"]) add(candidate);
    for (const auto& candidate : plan["injectedCandidates"]) {
      if (str(candidate, "scope") == "shared") add(candidate);
    }
    out.plan = std::move(plan);
  } else {
    // Without the planner, every merged shared line is treated as recalled, keyed by its
    // continuity line key.
    for (const auto& line : shared_lines) out.recallCandidates.push_back({ivraContinuityMemoryLineKey(line), line});
  }
  return out;
}

// An empty key list makes no call. The tracking result is discarded, so a failed recall count does
// not affect the reply.
void reportIvraReplyMemoryRecall(Services& services, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  (void)trackIvraContinuityRecall(services, Json(keys), MemoryAnswer::Changes);
}

}  // namespace ivra::memory
