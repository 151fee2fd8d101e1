/*
 * Turns the gathered reply memory into a plan. Thread lines, archive summaries and shared items
 * become candidates, each given a role and a score that mixes relevance, confidence, age, recall
 * counts, date nearness and penalties. Candidates above a threshold are ranked, and at most one
 * per role group is injected, with at most one sensitive line. Approved pinned items are carried
 * separately and always listed. The result is JSON: a brief made of sectioned text, style
 * directives that deriveIvraReplyPlannerShortPreference reads, and an analytics payload.
 */
#include "memory/reply_memory_planner.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include <unordered_set>

#include "text/reply_time_context.h"
#include "text/text_match.h"
#include "frame/store/key_catalogue.h"
#include "memory/continuity_store.h"
#include "memory/memory_extraction.h"
#include "memory/memory_recall.h"
#include "memory/memory_words.h"
#include "memory/profile_archive.h"
#include "runtime/services.h"
#include "runtime/text.h"
#include "runtime/json_fields.h"

namespace ivra::memory {

namespace {

using text::fold_for_match;
using text::Pattern;

// Converts the millisecond age of an update into days for the recency decay.
constexpr double kDayMs = 86400000.0;
constexpr int64_t kHourMs = 3600000;

// Returns a field only when it is a finite number, so a missing, non-numeric, NaN or infinite
// value falls back to the caller's default.
std::optional<double> given(const Json& object, const char* field) {
  if (!object.is_object() || !object.contains(field) || !object[field].is_number()) return std::nullopt;
  double value = object[field].get<double>();
  return std::isfinite(value) ? std::optional(value) : std::nullopt;
}

// Both sides are folded with fold_for_match and leading or trailing blanks are trimmed, so "
// prefers short replies. Please" matches the prefix "Prefers short replies.".
bool begins_with_ci(const std::string& text, const std::string& prefix) {
  std::string lowered = fold_for_match(text::trim(text));
  return lowered.rfind(fold_for_match(prefix), 0) == 0;
}

bool contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

std::unordered_set<std::string> as_set(const std::vector<std::string>& words) { return {words.begin(), words.end()}; }

// One memory line under consideration. The role drives grouping, thresholds and bonuses, and the
// score fields are kept so that to_json can report them.
struct Candidate {
  std::string key;
  std::string text;
  std::string scope;
  std::string role;
  std::string priority = "normal";
  std::string recordType;
  std::string sensitivity;
  double confidence = 0;
  int64_t updatedAt = 0;
  int64_t recallCount = 0;
  int64_t reinforcedCount = 0;
  // Scores supplied by the shared-memory resolver; when present they replace the overlaps computed
  // here.
  std::optional<double> givenLexical, givenFuzzy, givenSemantic;
  double score = 0, lexical = 0, fuzzy = 0, semantic = 0, temporal = 0, contradiction = 0;
  // explicitAllowed marks a line the brief may offer for explicit mention. sensitiveAllowed marks
  // a sensitive line the query clearly touches.
  bool explicitAllowed = false;
  bool sensitiveAllowed = false;

  bool sensitive() const { return sensitivity == "sensitive"; }
  Json to_json() const {
    return Json{{"key", key},
                {"text", text},
                {"scope", scope},
                {"role", role},
                {"priority", priority},
                {"recordType", recordType},
                {"sensitivity", sensitivity},
                {"confidence", confidence},
                {"updatedAt", updatedAt},
                {"recallCount", recallCount},
                {"reinforcedCount", reinforcedCount},
                {"score", score},
                {"lexicalRelevance", lexical},
                {"fuzzyRelevance", fuzzy},
                {"semanticRelevance", semantic},
                {"temporalRelevance", temporal},
                {"contradictionPenalty", contradiction},
                {"explicitAllowed", explicitAllowed}};
  }
};

// Cleans the line and caps it at 220 UTF-16 units, the last of which is an ellipsis.
std::string planner_cut(const std::string& raw) {
  std::string text = cleanMemoryLine(raw);
  if (text::utf16_length(text) <= 220) return text;
  return text::utf16_prefix(text, 219) + "\u2026";
}

// The order of checks decides the role: the style and morning-timing prefixes win over any record
// type, then the type and text cues pick among the rest. Unknown types become life_context.
std::string role_of(const std::string& text, const std::string& type) {
  static const Pattern kArc("\\b(?:partner|ex-partner|breakup|dating|relationship|married|anniversary)\\b");
  static const Pattern kBreakup("\\b(?:breakup|broke up|divorce|separation)\\b");
  // Only these four exact opening sentences make a line a style line.
  for (const char* style : {"Prefers short replies.", "Prefers direct responses.", "Prefers fewer questions.",
                            "Prefers gentle responses."}) {
    if (begins_with_ci(text, style)) return "style";
  }
  if (begins_with_ci(text, "Prefers morning check-ins.")) return "timing";
  std::string lowered = fold_for_match(text);
  // People, goals and triggers map straight to roles without looking at the text.
  if (type == "person") return "people";
  if (type == "goal") return "goal";
  if (type == "trigger") return "active_arc";
  if (type == "support_plan") {
    if (begins_with_ci(text, "Therapy rhythm:") || begins_with_ci(text, "Support rhythm:") || contains(lowered, "anniversary:")) {
      return "timing";
    }
    return "support";
  }
  if (type == "relationship_context") {
    if (begins_with_ci(text, "custody schedule:") || begins_with_ci(text, "parenting schedule:") || contains(lowered, "boundary")) {
      return "constraint";
    }
    if (kArc.matches(lowered)) return "active_arc";
    return "life_context";
  }
  if (type == "life_event") {
    for (const char* prefix : {"Loss anniversary:", "Anniversary:", "Due date:", "Sobriety date:"}) {
      if (begins_with_ci(text, prefix)) return "timing";
    }
    if (kBreakup.matches(lowered)) return "active_arc";
    return "life_context";
  }
  return "life_context";
}

// Defaults to a Sunday on 1970-01-01 with no window when the time context lacks these fields.
struct Today {
  int weekday = 0;  // 0 = Sunday
  std::string window;
  int year = 1970, month = 1, day = 1;
};

// The date key is read by fixed positions as YYYY-MM-DD, and only when it is exactly 10 characters
// long.
Today today_of(const Json& time_context) {
  Today today;
  today.weekday = static_cast<int>(given(time_context, "weekdayIndex").value_or(0));
  today.window = str(time_context, "timeWindow");
  std::string key = str(time_context, "localDateKey");
  if (key.size() == 10) {
    today.year = std::atoi(key.substr(0, 4).c_str());
    today.month = std::atoi(key.substr(5, 2).c_str());
    today.day = std::atoi(key.substr(8, 2).c_str());
  }
  return today;
}

// Example: 2024-03-01 gives 59 + 1 + 1 for the leap day = 61. The month is clamped for the table
// lookup only.
int day_of_year(int year, int month, int day) {
  static const int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kBefore[std::clamp(month, 1, 12) - 1] + day + (leap && month > 2 ? 1 : 0);
}

int year_length(int year) { return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 366 : 365; }

// Only timing lines get a date bonus. The best match among a recurring weekday, the Sunday-night
// rhythm, therapy rhythm and a yearly date is kept, capped at 1.
double temporal_relevance(const std::string& text, const std::string& role, const Today& today) {
  if (role != "timing") return 0;
  static const Pattern kNear(
      "\\b(?:today|tonight|tomorrow|later today|this weekend|next week|this week|appointment|exam|test|meeting|deadline|"
      "flight|concert|party|date)\\b");
  static const Pattern kRecurring(
      "\\b(?:every|each)\\s+(?:other\\s+)?(sunday|monday|tuesday|wednesday|thursday|friday|saturday)s?"
      "(?:\\s+(morning|afternoon|evening|night)s?)?\\b");
  static const Pattern kMonthDate(
      "\\b(jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|jun(?:e)?|jul(?:y)?|aug(?:ust)?|sept|sep(?:tember)?|"
      "oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)\\.?\\s+(\\d{1,2})(?:st|nd|rd|th)?\\b");
  static const Pattern kNumericDate("\\b(\\d{1,2})[/-](\\d{1,2})(?:[/-]\\d{2,4})?\\b");
  std::string lowered = fold_for_match(text);
  // Lines about a near one-off event score 0, unless isDurableLifeEventMemory treats them as
  // lasting.
  if (kNear.matches(lowered) && !isDurableLifeEventMemory(text)) return 0;
  double best = 0;

  size_t begin = 0, end = 0;
  bool recurring = kRecurring.find(lowered, 0, begin, end);
  if (recurring) {
    static const char* kDays[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
    std::string phrase = lowered.substr(begin, end - begin);
    int weekday = -1;
    for (int d = 0; d < 7; ++d) {
      if (contains(phrase, kDays[d])) weekday = d;
    }
    std::string window;
    for (const char* part : {"morning", "afternoon", "evening", "night"}) {
      if (contains(phrase, part)) window = part;
    }
    if (weekday >= 0) {
      // Weekday distance wraps around the week. Today Saturday (6) against "every sunday" (0)
      // gives min(6, 1) = 1, so 0.28 if the window fits or is unspecified, otherwise 0.22.
      int distance = std::abs(weekday - today.weekday);
      distance = std::min(distance, 7 - distance);
      bool window_matches = window.empty() || window == today.window;
      if (distance == 0) best = std::max(best, window_matches ? 0.42 : 0.32);
      if (distance == 1) best = std::max(best, window_matches ? 0.28 : 0.22);
      if (distance == 2) best = std::max(best, 0.12);
    }
  }
  // This exact rhythm line scores highest, 0.48, on a Sunday evening or night.
  if (contains(lowered, "support rhythm: hard time around sunday nights.") && today.weekday == 0 &&
      (today.window == "evening" || today.window == "night")) {
    best = std::max(best, 0.48);
  }
  // A therapy rhythm with no weekday named still gets a small base score if it mentions therapy or
  // a session.
  if (begins_with_ci(text, "Therapy rhythm:") && !recurring &&
      (contains(lowered, "therapy") || contains(lowered, "therapist") || contains(lowered, "session"))) {
    best = std::max(best, 0.16);
  }
  if (contains(lowered, "anniversary:") || contains(lowered, "due date:") || contains(lowered, "sobriety date:")) {
    int month = 0, day = 0;
    // A month name takes its number from the three-letter prefix ("sept 5" gives month 9). The
    // first digits after the name give the day.
    if (kMonthDate.find(lowered, 0, begin, end)) {
      static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
      std::string phrase = lowered.substr(begin, end - begin);
      for (int m = 0; m < 12; ++m) {
        if (phrase.rfind(kMonths[m], 0) == 0) month = m + 1;
      }
      size_t digit = phrase.find_first_of("0123456789");
      if (digit != std::string::npos) day = std::atoi(phrase.c_str() + digit);
    } else if (kNumericDate.find(lowered, 0, begin, end)) {
      std::string phrase = lowered.substr(begin, end - begin);
      month = std::atoi(phrase.c_str());
      size_t separator = phrase.find_first_of("/-");
      day = std::atoi(phrase.c_str() + separator + 1);
    }
    if (month >= 1 && month <= 12 && day >= 1 && day <= 31) {
      int length = year_length(today.year);
      // The yearly distance wraps around the year. Today 2023-12-30 (day 364) against Jan 2 (day
      // 2) gives min(362, 3) = 3, which scores 0.32.
      int distance = std::abs(day_of_year(today.year, month, day) - day_of_year(today.year, today.month, today.day));
      distance = std::min(distance, length - distance);
      if (distance == 0) best = std::max(best, 0.46);
      else if (distance <= 3) best = std::max(best, 0.32);
      else if (distance <= 7) best = std::max(best, 0.18);
    }
  }
  return std::min(1.0, best);
}

// Applies only when the latest message has a change word, and only to changeable roles or
// preferences. A line that overlaps the message strongly (a ≥ 0.45) is penalised less.
double contradiction_penalty(const Candidate& candidate, const std::string& latest_lower, double a) {
  static const Pattern kMarker("\\b(?:not anymore|no longer|used to|changed|change|now|ex)\\b");
  static const Pattern kStrong("\\b(?:not anymore|no longer|used to|changed|change)\\b");
  static const Pattern kEx("\\bex\\b");
  if (!kMarker.matches(latest_lower)) return 0;
  const std::string& role = candidate.role;
  bool applies = role == "timing" || role == "constraint" || role == "life_context" || role == "active_arc" ||
                 candidate.recordType == "preference";
  if (!applies) return 0;
  // "ex" with a partner line is read as a mild signal when the line overlaps the message (a ≥
  // 0.34). Because of the word boundary, "ex-partner" also counts.
  if (kEx.matches(latest_lower) && begins_with_ci(candidate.text, "Partner:") && a >= 0.34) return 0.08;
  if (kStrong.matches(latest_lower)) {
    if (role == "timing" || role == "constraint") return a >= 0.45 ? 0.22 : 0.46;
    return a >= 0.45 ? 0.16 : 0.34;
  }
  return a >= 0.45 ? 0.10 : 0.24;
}

// Style, timing and support are groups of their own, people and active arcs share one group, and
// every other role falls into context. Injection allows one line per group.
std::string group_of(const std::string& role) {
  if (role == "style" || role == "timing" || role == "support") return role;
  if (role == "people" || role == "active_arc") return "people_or_arc";
  return "context";
}

}  // namespace

// True if any directive opens with one of three brevity preferences; "Prefers gentle responses."
// does not count.
bool deriveIvraReplyPlannerShortPreference(const std::vector<std::string>& directives) {
  for (const auto& directive : directives) {
    for (const char* prefix : {"Prefers short replies.", "Prefers direct responses.", "Prefers fewer questions."}) {
      if (begins_with_ci(directive, prefix)) return true;
    }
  }
  return false;
}

// Builds the plan described by the inputs JSON. A non-object input is treated as empty, and a
// missing time context is rebuilt from now.
Json buildIvraReplyMemoryPlan(const Json& inputs_in, int64_t now) {
  static const Pattern kDistress(
      "\\b(?:panic|panicking|anxious|anxiety|overwhelm|overwhelmed|spiral|spiraling|lonely|sad|stress|stressed|hard|"
      "weird tonight)\\b");
  static const Pattern kWording(
      "\\b(?:what should i say|how do i say|help me\\s+(?:say|text|message|write)|draft|rewrite|reword|text|message|reply)\\b");
  const Json inputs = inputs_in.is_object() ? inputs_in : Json::object();
  Json time_context = inputs.value("timeContext", Json());
  if (!time_context.is_object()) time_context = text::buildIvraReplyTimeContext(now, "en");
  // Both limits default to 12 and 5, and negative values clamp to 0.
  const size_t max_retrieved = static_cast<size_t>(std::max(0.0, given(inputs, "maxRetrievedCandidates").value_or(12)));
  const size_t max_injected = static_cast<size_t>(std::max(0.0, given(inputs, "maxInjectedCandidates").value_or(5)));
  const std::string latest = str(inputs, "latestUserText");
  const std::string latest_lower = fold_for_match(latest);
  Json shared_items = inputs.value("sharedItems", Json::array());
  if (!shared_items.is_array()) shared_items = Json::array();

  // Makes a candidate with a key: the item's own key, or the line key of the cut text. A record
  // type or sensitivity the item lacks is classified from the text. Empty text or key yields
  // nothing.
  auto make = [&](const std::string& raw, const std::string& scope, const Json* item) -> std::optional<Candidate> {
    Candidate c;
    c.text = planner_cut(raw);
    c.key = item ? text::trim(str(*item, "key")) : "";
    if (c.key.empty()) c.key = ivraContinuityMemoryLineKey(c.text);
    if (c.key.empty() || c.text.empty()) return std::nullopt;
    c.scope = scope;
    std::string type = item ? str(*item, "recordType") : "";
    c.recordType = type.empty() ? classifyContinuityRecordType(c.text) : type;
    std::string sensitivity = item ? str(*item, "sensitivity") : "";
    c.sensitivity = sensitivity.empty() ? classifyContinuitySensitivity(c.text) : sensitivity;
    c.role = role_of(c.text, c.recordType);
    return c;
  };

  // 1. Pinned lines, always carried when the brief is sent.
  std::vector<Candidate> pinned;
  std::set<std::string> pinned_keys;
  int pinned_tokens = 0;
  for (const auto& item : shared_items) {
    // Only items that are both pinned and approved become always-carried lines, up to 6 distinct
    // keys.
    if (str(item, "priority") != "pinned" || str(item, "approvalStatus") != "approved") continue;
    auto c = make(str(item, "text"), "shared", &item);
    if (!c || pinned_keys.count(c->key) || pinned.size() >= 6) continue;
    // The token cost is about a quarter of the UTF-16 length, rounded up, with a minimum of 1. A
    // 100-unit line costs 25.
    int cost = std::max(1, static_cast<int>((text::utf16_length(c->text) + 3) / 4));
    // The first pinned line is always kept even if it costs over 160. Later lines that would
    // exceed the budget are skipped, while smaller ones after them can still fit.
    if (!pinned.empty() && pinned_tokens + cost > 160) continue;
    pinned_tokens += cost;
    c->priority = "pinned";
    c->lexical = clampUnit(given(item, "lexicalScore").value_or(0));
    c->fuzzy = clampUnit(given(item, "fuzzyScore").value_or(0));
    c->semantic = clampUnit(given(item, "semanticScore").value_or(given(item, "retrievalScore").value_or(0)));
    c->confidence = clampUnit(given(item, "confidence").value_or(0.55));
    pinned_keys.insert(c->key);
    pinned.push_back(std::move(*c));
  }

  // 2. Candidates in order of source.
  std::vector<Candidate> candidates;
  std::set<std::string> seen;
  size_t counts[4] = {0, 0, 0, 0};  // thread, thread archive, profile archive, shared
  // Adds plain-text lines from one source with fixed confidence and age. The seen set is shared by
  // all sources, so an earlier source keeps a key that a later one repeats.
  auto add_lines = [&](const char* field, const std::string& scope, double confidence, int64_t updated_at, size_t slot) {
    for (const auto& line : string_list(inputs.value(field, Json()))) {
      auto c = make(line, scope, nullptr);
      if (!c || !seen.insert(c->key).second) continue;
      c->confidence = confidence;
      c->updatedAt = updated_at;
      candidates.push_back(std::move(*c));
      ++counts[slot];
    }
  };
  // Thread lines count as current, the thread archive as an hour old, and the profile archive as
  // two hours old. With the source order, this ranks sources before any query match.
  add_lines("threadLines", "thread", 0.68, now, 0);
  add_lines("threadArchiveSummaries", "thread_archive", 0.61, now - kHourMs, 1);
  add_lines("profileArchiveSummaries", "profile_archive", 0.57, now - 2 * kHourMs, 2);
  // Shared items, pinned ones included, also enter the ranking. Pinned ones therefore compete for
  // injection while also being listed in the pinned section.
  for (const auto& item : shared_items) {
    auto c = make(str(item, "text"), "shared", &item);
    if (!c || !seen.insert(c->key).second) continue;
    std::string priority = str(item, "priority");
    c->priority = priority.empty() ? "normal" : priority;
    c->confidence = clampUnit(given(item, "confidence").value_or(0.55));
    c->updatedAt = static_cast<int64_t>(given(item, "updatedAt").value_or(0));
    c->recallCount = static_cast<int64_t>(given(item, "recallCount").value_or(0));
    c->reinforcedCount = static_cast<int64_t>(given(item, "reinforcedCount").value_or(0));
    c->givenLexical = given(item, "lexicalScore");
    c->givenFuzzy = given(item, "fuzzyScore");
    c->givenSemantic = given(item, "semanticScore");
    if (!c->givenSemantic) c->givenSemantic = given(item, "retrievalScore");
    candidates.push_back(std::move(*c));
    ++counts[3];
  }

  // 3. The query.
  std::vector<std::string> parts = {latest};
  auto recent = string_list(inputs.value("recentUserTexts", Json()));
  // Only the last four recent user texts join the query.
  for (size_t i = recent.size() > 4 ? recent.size() - 4 : 0; i < recent.size(); ++i) parts.push_back(recent[i]);
  for (const char* field : {"situation", "automaticThought", "topicTitle", "topicKey"}) parts.push_back(str(inputs, field));
  for (const char* field : {"localDateKey", "dayName", "timeWindow", "timeZone"}) parts.push_back(str(time_context, field));
  std::string query;
  for (const auto& part : parts) {
    if (!text::trim(part).empty()) query += (query.empty() ? "" : "\n") + part;
  }
  auto query_tokens = memoryContentWords(query);
  auto query_set = as_set(query_tokens);
  auto query_stems = as_set(memoryStems(query_tokens, StemRules::kPlanner));
  const Today today = today_of(time_context);
  // A sensitive line passes when it touches one of these topics and the latest message asks about
  // one of the narrower set.
  static const Pattern kSensitiveTopic("custody|handoff|court|medication|meds|therapy|due date|pregnan|sober|sobriety");
  static const Pattern kSensitiveAsk("custody|medication|due date|pregnan|sobriety");
  const bool latest_asks_sensitive = kSensitiveAsk.matches(latest_lower);
  const bool distress = kDistress.matches(latest_lower);
  const bool wording = kWording.matches(latest_lower);

  // 4. Scores.
  for (size_t n = 0; n < candidates.size(); ++n) {
    Candidate& c = candidates[n];
    auto tokens = memoryContentWords(c.text);
    // Each supplied score overrides its computed overlap. Semantic falls back to the stronger of
    // the lexical overlap and 0.92 times the stem overlap.
    double a = c.givenLexical.value_or(memoryOverlap(tokens, query_set));
    double o = c.givenFuzzy.value_or(memoryOverlap(memoryStems(tokens, StemRules::kPlanner), query_stems));
    double s = c.givenSemantic.value_or(std::max(a, 0.92 * o));
    c.lexical = a;
    c.fuzzy = o;
    c.semantic = s;
    c.temporal = temporal_relevance(c.text, c.role, today);
    c.contradiction = contradiction_penalty(c, latest_lower, a);
    // A missing update time counts as 45 days old, giving a decay of exp(-45/120) ≈ 0.69. A fresh
    // thread line gets 1.
    double age = c.updatedAt > 0 ? std::max(0.0, static_cast<double>(now - c.updatedAt) / kDayMs) : 45.0;
    double h = std::exp(-age / 120.0);
    double p = std::min(1.0, static_cast<double>(c.recallCount) / 6.0);
    double f = std::min(1.0, static_cast<double>(c.reinforcedCount) / 6.0);
    // A sensitive line becomes usable with strong word overlap (a ≥ 0.40), strong stem overlap (o
    // ≥ 0.48), or a sensitive topic that the latest message also asks about.
    c.sensitiveAllowed = a >= 0.40 || o >= 0.48 || (kSensitiveTopic.matches(fold_for_match(c.text)) && latest_asks_sensitive);
    double bonus = 0;
    if (c.priority == "pinned") bonus += 0.12;
    if (c.role == "style") bonus += 0.22;
    if (c.role == "support" && distress) {
      bonus += 0.14;
    } else if ((c.role == "people" || c.role == "active_arc") && wording) {
      bonus += 0.08;
    }
    // Earlier candidates get a small bonus: 0.08 for the first, falling by 0.01 per position down
    // to 0 from the ninth on.
    bonus += std::max(0.0, 0.08 - 0.01 * static_cast<double>(n));
    double penalty = c.scope == "profile_archive" ? 0.10 : c.scope == "thread_archive" ? 0.06 : 0.0;
    // Archive lines pay a source penalty. Sensitive lines pay 0.04 when allowed, 0.08 when the
    // date is near, and 0.22 otherwise.
    if (c.sensitive()) penalty += c.sensitiveAllowed ? 0.04 : c.temporal >= 0.18 ? 0.08 : 0.22;
    // Example: a shared people line with a=o=s=0.5, confidence 0.55, updated now, no recalls, and
    // at position 8 or later scores 0.125+0.08+0.07+0.066+0.08 = 0.421.
    c.score = 0.25 * s + 0.16 * o + 0.14 * a + 0.12 * c.confidence + 0.08 * h + 0.06 * p + 0.04 * f + bonus + c.temporal -
              c.contradiction - penalty;
    bool role_ok = c.role == "people" || c.role == "active_arc" || c.role == "timing" || c.role == "support" ||
                   (c.role == "constraint" && c.sensitive());
    // Only shared-scope, non-style lines in a concrete role that the message or date makes
    // relevant may be offered for explicit mention. A sensitive line also needs sensitiveAllowed.
    c.explicitAllowed = c.role != "style" && (!c.sensitive() || c.sensitiveAllowed) && role_ok &&
                        (a >= 0.16 || o >= 0.20 || c.temporal >= 0.28) && c.scope == "shared";
  }

  // 5. Threshold, order, cap.
  std::vector<Candidate> ranked;
  for (const auto& c : candidates) {
    // Style lines and timing lines with a near date need 0.12; all others need 0.15.
    double threshold = (c.role == "style" || (c.role == "timing" && c.temporal >= 0.18)) ? 0.12 : 0.15;
    if (c.score >= threshold) ranked.push_back(c);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  // Keeps the top entries up to the larger of the two limits, so the injection pass can reach
  // max_injected even when max_retrieved is smaller.
  if (ranked.size() > std::max(max_retrieved, max_injected)) ranked.resize(std::max(max_retrieved, max_injected));

  // 6. Injection: one per group, at most one sensitive line.
  std::vector<Candidate> injected;
  std::set<std::string> groups;
  bool sensitive_taken = false;
  for (const auto& c : ranked) {
    // Walks the ranking best first and takes the top line of each group, so a group's second line
    // is never injected even if it outscores other groups.
    if (injected.size() >= max_injected) break;
    std::string group = group_of(c.role);
    if (groups.count(group)) continue;
    // Timing or constraint lines that a strong change word contradicts (penalty of 0.4 or more)
    // are dropped unless they overlap the message strongly.
    if (c.contradiction >= 0.4 && (c.role == "timing" || c.role == "constraint") && c.lexical < 0.45) continue;
    if (c.sensitive()) {
      if (sensitive_taken) continue;
      // A sensitive line is injected only if it is allowed, date-relevant timing, or scores at
      // least 0.54. Once one is taken, the rest are skipped.
      if (!c.sensitiveAllowed && !(c.role == "timing" && c.temporal >= 0.18) && c.score < 0.54) continue;
      sensitive_taken = true;
    }
    groups.insert(group);
    injected.push_back(c);
  }

  // 7-9. Sections and the brief.
  auto section = [&](const std::string& title, const std::vector<const Candidate*>& lines) -> std::string {
    std::string out;
    for (const auto* c : lines) out += "\n\u2022 " + c->text;
    return out.empty() ? "" : title + ":" + out;
  };
  // Pinned lines are skipped here because the pinned section already lists them. Goals and life
  // context share the Active context section.
  auto injected_with = [&](std::initializer_list<const char*> roles) {
    std::vector<const Candidate*> out;
    for (const auto& c : injected) {
      if (pinned_keys.count(c.key)) continue;
      for (const char* role : roles) {
        if (c.role == role) out.push_back(&c);
      }
    }
    return out;
  };
  std::vector<const Candidate*> pinned_lines;
  for (const auto& c : pinned) pinned_lines.push_back(&c);
  std::vector<std::string> sections = {
      section("Pinned context to honor across chats", pinned_lines),
      section("Style to follow silently", injected_with({"style"})),
      section("Important people", injected_with({"people"})),
      section("Active context", injected_with({"active_arc", "goal", "life_context"})),
      section("Timing", injected_with({"timing"})),
      section("Helpful supports", injected_with({"support"})),
      section("Constraints", injected_with({"constraint"})),
  };
  // The first injected line in ranked order that may be mentioned explicitly becomes the single
  // suggested reference.
  const Candidate* explicit_reference = nullptr;
  for (const auto& c : injected) {
    if (c.explicitAllowed) {
      explicit_reference = &c;
      break;
    }
  }
  std::vector<std::string> directives;
  auto add_directive = [&](const std::string& text) {
    if (std::find(directives.begin(), directives.end(), text) == directives.end()) directives.push_back(text);
  };
  // Pinned style lines come before injected ones. Exact duplicates are added once.
  for (const auto& c : pinned) {
    if (c.role == "style") add_directive(c.text);
  }
  for (const auto& c : injected) {
    if (c.role == "style") add_directive(c.text);
  }
  std::string brief;
  // The brief is empty when nothing was injected, even if pinned lines exist. The pinned lines are
  // still returned in alwaysInjectedPinnedCandidates.
  if (!injected.empty()) {
    std::vector<std::string> blocks = {
        "Reply memory guidance:",
        "Use memory only when it improves accuracy, empathy, or usefulness.",
        "Treat pinned memories as user-curated background context across chats.",
        "Do not force an \"I remember\" tone.",
        "Do not mention irrelevant memories.",
        "Trust the current user message over stale memory.",
        "Do not mention sensitive memory unless clearly relevant.",
        "At most one memory should be referenced explicitly unless the user directly asks about that context.",
    };
    for (const auto& s : sections) {
      if (!s.empty()) blocks.push_back(s);
    }
    if (explicit_reference) {
      blocks.push_back("Explicit reference allowance:\n\u2022 If an explicit memory reference helps, prefer this first: " +
                       explicit_reference->text);
    }
    // Blocks are separated by blank lines, with the fixed guidance first and the non-empty
    // sections after it.
    for (size_t i = 0; i < blocks.size(); ++i) brief += (i ? "\n\n" : "") + blocks[i];
  }

  Json injected_json = Json::array(), pinned_json = Json::array();
  std::string roles;
  bool sensitive_used = false, pinned_used = false, style_used = false;
  for (const auto& c : injected) {
    injected_json.push_back(c.to_json());
    roles += (roles.empty() ? "" : ",") + c.role;
    sensitive_used = sensitive_used || c.sensitive();
    pinned_used = pinned_used || c.priority == "pinned";
    style_used = style_used || c.role == "style";
  }
  for (const auto& c : pinned) pinned_json.push_back(c.to_json());
  Json explicit_keys = explicit_reference ? Json::array({explicit_reference->key}) : Json::array();
  // The analytics flags also count pinned lines and style directives that did not go through
  // injection, so pinned_used and silent_style_used can be true with nothing injected.
  return Json{{"briefBlock", brief},
              {"injectedCandidates", injected_json},
              {"alwaysInjectedPinnedCandidates", pinned_json},
              {"explicitReferenceKeys", explicit_keys},
              {"silentStyleDirectives", directives},
              {"analyticsPayload",
               {{"planner_enabled", true},
                {"candidate_count", candidates.size()},
                {"injected_count", injected.size()},
                {"pinned_always_injected_count", pinned.size()},
                {"thread_candidate_count", counts[0]},
                {"shared_candidate_count", counts[3]},
                {"thread_archive_candidate_count", counts[1]},
                {"profile_archive_candidate_count", counts[2]},
                {"injected_roles", roles},
                {"explicit_reference_count", explicit_keys.size()},
                {"silent_style_used", style_used || !directives.empty()},
                {"pinned_used", pinned_used || !pinned.empty()},
                {"sensitive_used", sensitive_used}}}};
}

}  // namespace ivra::memory
