// The words of every reminder, from the text table of the current language: a template picked at
// random among those that fit the conversation's tone, with its topic and the person's first name.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "text/text_match.h"
#include "threads/threads.h"
#include "conversation/chat_home.h"
#include "conversation/topics.h"
#include "frame/i18n/i18n.h"
#include "frame/profile_store.h"
#include "frame/store/key_catalogue.h"
#include "memory/continuity_store.h"
#include "memory/memory_vault.h"
#include "reminders/reminders.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"

namespace ivra::reminders {

namespace {

using text::trim;
using text::utf16_prefix;
using text::utf16_length;

// Prefix of every text-table key this file reads.
constexpr const char* kCopy = "ivra.notifications.copy";

// Topics that have their own day-series step lists; normalizeIvraReminderTopicKey also accepts
// them as valid keys. The list is built once on first use.
const std::vector<std::string>& day_series_topics() {
  static const std::vector<std::string> kTopics = {"mood",       "stress",    "anxiety", "cbt",       "motivation",
                                                   "relationships", "self_worth", "grief", "gratitude", "venting",
                                                   "general",    "sleep",     "focus"};
  return kTopics;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Trimmed string value, or empty when the object is not an object or the field is missing or not a
// string.
std::string string_field(const Json& object, const char* field) {
  if (!object.is_object()) return "";
  auto it = object.find(field);
  if (it == object.end() || !it->is_string()) return "";
  return trim(it->get<std::string>());
}

// A list of texts from the table (the current language's when it is a non-empty list of texts).
std::vector<std::string> text_list(Services& services, const std::string& key) {
  // returnObjects asks the table for the list itself; a non-array result gives an empty list and
  // non-string items are skipped.
  Json value = i18n::translate(services, key, Json{{"returnObjects", true}});
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Index is floor(random × count), e.g. 0.74 with 4 options gives 2; the min keeps a draw of
// exactly 1.0 inside the list. An empty list gives an empty string.
std::string pick(Services& services, const std::vector<std::string>& options) {
  if (options.empty()) return "";
  size_t index = static_cast<size_t>(std::floor(services.random().next_double() * options.size()));
  return options[std::min(index, options.size() - 1)];
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Searching resumes after the inserted text, so a replacement that contains `from` cannot be
    // matched again and loop forever.
    at += to.size();
  }
  return text;
}

// Each run of spaces, tabs, CR or LF becomes one space, and leading and trailing runs are dropped
// because a space is written only before the next kept character, e.g. "  a \n b " gives "a b".
std::string collapse_spaces(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string current;
  // The appended space flushes the last word; unlike collapse_spaces a carriage return is kept
  // inside words.
  for (char c : text + " ") {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!current.empty()) words.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return words;
}

// Milliseconds from last_seen, else first_seen: numbers are taken as already in that unit, strings
// need at least year-month-day with a missing time reading as midnight, read as UTC by timegm;
// anything else gives 0.
int64_t seen_time(const Json& entry) {
  for (const char* field : {"last_seen", "first_seen"}) {
    if (!entry.contains(field)) continue;
    const Json& value = entry[field];
    if (value.is_number()) return static_cast<int64_t>(value.get<double>());
    if (value.is_string()) {
      std::tm parts{};
      int year, month, day, hour = 0, minute = 0, second = 0;
      if (std::sscanf(value.get<std::string>().c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute,
                      &second) >= 3) {
        parts.tm_year = year - 1900;
        parts.tm_mon = month - 1;
        parts.tm_mday = day;
        parts.tm_hour = hour;
        parts.tm_min = minute;
        parts.tm_sec = second;
        return static_cast<int64_t>(timegm(&parts)) * 1000;
      }
    }
  }
  return 0;
}

// Whether `text` begins with the lower-case ASCII `prefix`, in any case.
bool starts_with_ascii_caseless(std::string_view text, std::string_view prefix) {
  // Only the text is folded to lower case, so `prefix` must already be lower-case.
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The tone of recent messages from the chat's saved notes, mood first, then sentiment: the tone of
// the newest chat note (by its last or first sighting; among equal times the one stored
// last) that carries a mood or a sentiment tag.
std::string tone_from_vault(Services& services) {
  auto entries = memory::readMemoriesView(services);
  // A failed read of the notes means no tone is known.
  if (!entries.ok()) return "neutral";
  std::string best_mood, best_sentiment;
  int64_t best_time = 0;
  bool found = false;
  for (const auto& entry : *entries.value()) {
    // Hidden notes and notes without a tag array take no part.
    if (!entry.is_object() || entry.value("hidden", false) || !entry.contains("tags") || !entry["tags"].is_array()) {
      continue;
    }
    bool tagged = false;
    std::string mood, sentiment;
    for (const auto& tag : entry["tags"]) {
      if (!tag.is_string()) continue;
      const auto& raw = tag.get_ref<const std::string&>();
      // A note counts only when one of its tags is exactly ivra_chat; only the first mood and
      // first sentiment tag of each note are kept.
      tagged = tagged || raw == "ivra_chat";
      // Only a tag that begins with one of the two names (in any case) is lower-cased whole: no
      // other letter lower-cases to the ASCII letters of these names.
      if (mood.empty() && starts_with_ascii_caseless(raw, "mood:")) mood = trim(text::to_lower(raw).substr(5));
      if (sentiment.empty() && starts_with_ascii_caseless(raw, "sentiment:")) {
        sentiment = trim(text::to_lower(raw).substr(10));
      }
    }
    if (!tagged || (mood.empty() && sentiment.empty())) continue;
    int64_t time = seen_time(entry);
    // Only a strictly older note is skipped, so among equal times the later one in storage
    // replaces the earlier.
    if (found && time < best_time) continue;
    found = true;
    best_time = time;
    best_mood = mood;
    best_sentiment = sentiment;
  }
  if (!found) return "neutral";
  // A known mood decides first; an unknown or missing mood falls through to the sentiment, and
  // anything else is neutral.
  for (const char* value : {"anxious", "sad", "stressed", "angry", "lonely", "tired"}) {
    if (best_mood == value) return "supportive";
  }
  for (const char* value : {"happy", "calm", "motivated", "confident"}) {
    if (best_mood == value) return "celebrate";
  }
  if (best_sentiment == "negative") return "supportive";
  if (best_sentiment == "positive") return "celebrate";
  return "neutral";
}

std::string first_name(Services& services) { return frame::storedGreetingName(services.store()); }

std::string last_user_text(Services& services, const std::string& thread) {
  if (thread.empty()) return "";
  // Walks from the newest message back and takes the first user message's text, trimmed and cut to
  // 180 UTF-16 units.
  auto messages = conversation::loadThreadMessages(services, thread);
  if (!messages.ok() || !messages.value().is_array()) return "";
  const Json& list = messages.value();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->is_object() && it->value("role", "") == "user") {
      return utf16_prefix(trim(string_field(*it, "text")), 180);
    }
  }
  return "";
}

std::string topic_title_of(Services& services, const std::string& key) {
  Json topic = conversation::getIvraTopicByKey(services, key);
  if (topic.is_object() && topic.contains("title") && topic["title"].is_string()) return topic["title"];
  return "";
}

std::string with_name(Services& services, const std::string& name, const std::string& text) {
  if (name.empty()) return text;
  // An empty name leaves the text unchanged; a table that gives an empty pattern falls back to the
  // built-in one.
  std::string pattern = i18n::t(services, std::string(kCopy) + ".namedMessage");
  if (pattern.empty()) pattern = "Hey %{name}, %{text}";
  return i18n::interpolate(pattern, Json{{"name", name}, {"text", text}});
}

struct Context {
  std::string thread, rawTitle, summary, lastUserText, name, tone, topicKey, topicTitle;
};

// Each field is taken from the payload first and read from storage only when the payload lacks it;
// the thread id is dropped when isSafeThreadId rejects it, which also stops later thread reads.
Context build_context(Services& services, const std::string& kind, const Json& payload, bool followup) {
  Context context;
  context.thread = string_field(payload, "uuid");
  if (context.thread.empty()) context.thread = trim(conversation::readCurrentThreadId(services).value_or(""));
  if (!conversation::isSafeThreadId(context.thread)) context.thread.clear();
  context.rawTitle = string_field(payload, "topicTitle");
  if (context.rawTitle.empty()) context.rawTitle = trim(conversation::readIvraLastTopicTitle(services));

  context.summary = string_field(payload, "summary");
  // The thread summary and, for a follow-up only, the continuity memory summary are unwrapped and
  // joined with one space only when both exist.
  if (context.summary.empty()) {
    std::string thread_summary;
    if (!context.thread.empty()) {
      auto stored = conversation::readThreadSummary(services, context.thread);
      if (stored.ok()) thread_summary = unwrapIvraReminderSummary(stored.value());
    }
    std::string memory_summary;
    if (followup) {
      auto meta = memory::loadIvraContinuityMeta(services);
      if (meta.ok()) {
        std::string raw = string_field(meta.value(), "memorySummary");
        if (raw.empty()) raw = string_field(meta.value(), "memory_summary");
        memory_summary = unwrapIvraReminderSummary(raw);
      }
    }
    context.summary = trim(thread_summary + (thread_summary.empty() || memory_summary.empty() ? "" : " ") + memory_summary);
  }
  // The payload's last text is capped at 180 UTF-16 units like the stored one.
  context.lastUserText = utf16_prefix(string_field(payload, "lastUserText"), 180);
  if (context.lastUserText.empty()) context.lastUserText = last_user_text(services, context.thread);
  context.name = first_name(services);

  std::string tone = string_field(payload, "tone");
  // A payload tone is honoured only outside follow-ups and only when it is one of the three known
  // tones; otherwise the saved notes decide.
  if (!followup && (tone == "supportive" || tone == "celebrate" || tone == "neutral")) {
    context.tone = tone;
  } else {
    context.tone = tone_from_vault(services);
  }

  // A key that normalises to general is tried again with a topic inferred from the summary and
  // last user text.
  context.topicKey = normalizeIvraReminderTopicKey(string_field(payload, "topicKey"), context.rawTitle);
  if (context.topicKey == "general") {
    context.topicKey = normalizeIvraReminderTopicKey(
        inferIvraReminderTopicFromText(context.summary + " " + context.lastUserText), context.rawTitle);
  }

  const std::string& key = context.topicKey;
  const std::string& raw = context.rawTitle;
  std::string lowered = text::to_lower(raw);
  std::string general_title = topic_title_of(services, "general");
  // The raw title is kept unless it is empty or, for a specific topic, equals the general topic's
  // title or "chat" in any case; then the key's catalogue title is used, else the general title.
  if (raw.empty() || (key != "general" && (lowered == text::to_lower(general_title) || lowered == "chat"))) {
    context.topicTitle = topic_title_of(services, key);
    if (context.topicTitle.empty()) context.topicTitle = general_title;
  } else {
    context.topicTitle = raw;
  }
  if (context.topicTitle.empty()) {
    for (const std::string* source : {&context.summary, &context.lastUserText}) {
      std::vector<std::string> picked;
      for (const auto& word : words_of(*source)) {
        if (utf16_length(word) >= 3) picked.push_back(word);
        if (picked.size() == 3) break;
      }
      if (!picked.empty()) {
        context.topicTitle = picked[0];
        for (size_t i = 1; i < picked.size(); ++i) context.topicTitle += " " + picked[i];
        break;
      }
    }
  }
  (void)kind;
  return context;
}

// Erasing on empty keeps a stale field from the incoming payload from surviving into the reminder
// data.
void set_if(Json& data, const char* field, const std::string& value) {
  if (value.empty()) {
    data.erase(field);
  } else {
    data[field] = value;
  }
}

// Starts from a copy of the payload, defaults the route, always sets mode and kind, keeps the
// payload's own series over `series`, and writes the resolved thread and topic.
Json base_payload(const Json& payload, const std::string& kind, const std::string& series, const Context& context) {
  Json data = payload.is_object() ? payload : Json::object();
  if (string_field(data, "route").empty()) data["route"] = "ThoughtChat";
  data["mode"] = "ivra";
  data["reminderKind"] = kind;
  data["reminderSeries"] = string_field(payload, "reminderSeries").empty() ? series : string_field(payload, "reminderSeries");
  set_if(data, "uuid", context.thread);
  set_if(data, "topicKey", context.topicKey);
  set_if(data, "topicTitle", context.topicTitle);
  return data;
}

int clamp_day(const Json& value, int fallback, int low, int high) {
  if (!value.is_number() || !std::isfinite(value.get<double>())) return fallback;
  // Rounds half up then clamps, e.g. 3.5 gives 4 and 40 with a high of 28 gives 28; a missing,
  // non-number or non-finite value gives the fallback.
  return std::clamp(static_cast<int>(std::floor(value.get<double>() + 0.5)), low, high);
}

}  // namespace

std::string normalizeIvraReminderTopicKey(const std::string& key, const std::string& title) {
  std::string normalized = text::to_lower(trim(key));
  // Aliases map first, then any catalogue or day-series key is kept as is; only an unknown key
  // falls back to the title.
  if (normalized == "procrastination" || normalized == "adhd") return "focus";
  if (normalized == "cognitive_behavioral_therapy" || normalized == "cognitive_behavioural_therapy") return "cbt";
  const auto& series = day_series_topics();
  if (!normalized.empty() && (conversation::isIvraCatalogueTopicKey(normalized) ||
                              std::find(series.begin(), series.end(), normalized) != series.end())) {
    return normalized;
  }
  std::string t = text::to_lower(title);
  // Title checks run in this order and the first hit wins, e.g. "Stress and sleep" gives stress.
  if (contains(t, "grief")) return "grief";
  if (contains(t, "cbt") || contains(t, "cognitive behavioral") || contains(t, "cognitive behaviour")) return "cbt";
  if (contains(t, "anxiety")) return "anxiety";
  if (contains(t, "stress")) return "stress";
  if (contains(t, "mood")) return "mood";
  if (contains(t, "sleep")) return "sleep";
  if (contains(t, "gratitude")) return "gratitude";
  if (contains(t, "relationship")) return "relationships";
  if (contains(t, "motivation")) return "motivation";
  if (contains(t, "self") || contains(t, "worth")) return "self_worth";
  if (contains(t, "vent")) return "venting";
  if (contains(t, "focus") || contains(t, "adhd") || contains(t, "procrast")) return "focus";
  return "general";
}

std::string inferIvraReminderTopicFromText(const std::string& text) {
  std::string lowered = text::to_lower(text);
  // Keywords always come from the English table, whatever the current language.
  Json table = i18n::translate_in("en", std::string(kCopy) + ".topicKeywords", Json{{"returnObjects", true}});
  std::string best = "general";
  int best_score = 0;
  if (!table.is_array()) return best;
  for (const auto& row : table) {
    if (!row.is_object() || !row.contains("keywords") || !row["keywords"].is_array()) continue;
    int score = 0;
    for (const auto& keyword : row["keywords"]) {
      if (keyword.is_string() && contains(lowered, keyword.get<std::string>())) ++score;
    }
    // A row scores one per keyword found anywhere in the lower-cased text; only a strictly higher
    // score wins, so ties keep the earlier row and no hit leaves general.
    if (score > best_score) {
      best_score = score;
      best = row.value("topic", "general");
    }
  }
  return best;
}

std::string unwrapIvraReminderSummary(const std::string& input) {
  std::string text = trim(input);
  // A leading code fence, with an optional json tag, and a trailing fence are stripped before the
  // text is searched.
  if (text.rfind("```", 0) == 0) {
    text = text.substr(3);
    if (text.rfind("json", 0) == 0) text = text.substr(4);
  }
  if (text.size() >= 3 && text.compare(text.size() - 3, 3, "```") == 0) text = text.substr(0, text.size() - 3);
  text = collapse_spaces(trim(text));
  // Field names are tried in this order, each quoted with double or single quotes and bare; the
  // first one followed by a colon yields the value, e.g. {"summary": "Felt calmer"} gives "Felt
  // calmer".
  for (const char* field : {"memory_summary", "memorySummary", "summary"}) {
    for (const std::string& name : {std::string("\"") + field + "\"", std::string("'") + field + "'", std::string(field)}) {
      size_t at = text.find(name);
      while (at != std::string::npos) {
        // A field name must not be the tail of a longer name (short_summary).
        bool starts_word = at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_');
        size_t after = at + name.size();
        while (after < text.size() && text[after] == ' ') ++after;
        if (starts_word && after < text.size() && text[after] == ':') {
          size_t value = after + 1;
          while (value < text.size() && text[value] == ' ') ++value;
          if (value < text.size() && (text[value] == '"' || text[value] == '\'')) {
            char quote = text[value];
            size_t end = text.find(quote, value + 1);
            if (end != std::string::npos) return trim(text.substr(value + 1, end - value - 1));
          }
          // An unquoted value ends at the first comma, closing brace or newline; an empty value
          // lets the search go on.
          size_t end = text.find_first_of(",}\n", value);
          std::string bare = trim(text.substr(value, end == std::string::npos ? std::string::npos : end - value));
          if (!bare.empty()) return bare;
        }
        at = text.find(name, at + 1);
      }
    }
  }
  // With no field found, one leading bracket or brace and one trailing one are removed.
  if (!text.empty() && (text.front() == '[' || text.front() == '{')) text = text.substr(1);
  if (!text.empty() && (text.back() == ']' || text.back() == '}')) text.pop_back();
  text = trim(text);
  for (const char* marker : {"short_summary", "shortSummary"}) {
    size_t at = text.find(marker);
    if (at != std::string::npos) {
      size_t cut = at;
      while (cut > 0 && (text[cut - 1] == '"' || text[cut - 1] == '\'' || text[cut - 1] == ' ' || text[cut - 1] == ',')) --cut;
      text = trim(text.substr(0, cut));
    }
  }
  size_t colon = text.find(':');
  // A leading label made only of letters, digits, underscores and quotes ending in a colon within
  // the first 40 bytes is dropped, e.g. "note: slept well" gives "slept well".
  if (colon != std::string::npos && colon < 40) {
    std::string head = trim(text.substr(0, colon));
    bool is_name = !head.empty();
    for (char c : head) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '"' || c == '\'')) is_name = false;
    }
    if (is_name) text = trim(text.substr(colon + 1));
  }
  // Matching outer quotes are stripped once.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  return trim(text);
}

std::string finishIvraReminderBody(const std::string& input, bool finalPeriod) {
  // The two listed byte sequences become commas and the next list of sequences and straight double
  // quotes are removed.
  std::string text = replace_all(replace_all(input, "\xE2\x80\x94", ","), "\xE2\x80\x93", ",");
  for (const char* removed : {"\xE2\x80\xA2", "\xE2\x97\x8F", "\xE2\x96\xAA", "\xE2\x97\xA6", "\"", "\xE2\x80\x9C",
                              "\xE2\x80\x9D"}) {
    text = replace_all(text, removed, "");
  }
  std::string spaced;
  // Spaces before a comma are dropped and exactly one space is put after it, e.g. "a ,b" and "a ,
  // b" both give "a, b".
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') {
      size_t next = text.find_first_not_of(' ', i);
      if (next != std::string::npos && text[next] == ',') {
        i = next - 1;
        continue;
      }
    }
    spaced += text[i];
    if (text[i] == ',') {
      spaced += ' ';
      while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
    }
  }
  text = trim(collapse_spaces(spaced));
  // With finalPeriod, a period is added unless the text already ends in a period, exclamation or
  // question mark; empty text stays empty.
  if (finalPeriod && !text.empty()) {
    char last = text.back();
    if (last != '.' && last != '!' && last != '?') text += '.';
  }
  return text;
}

Json composeIvraReminderCopy(Services& services, const std::string& kind, const Json& payload_in) {
  Json payload = payload_in.is_object() ? payload_in : Json::object();
  const std::string series = string_field(payload, "reminderSeries");
  // The 28-day series is chosen for a follow-up whose series is ivra-d1-d28 or that carries a
  // numeric habitDay; other follow-ups take the inactivity path and any other kind the check-in
  // path.
  const bool day_series = kind == kFollowupKind && (series == "ivra-d1-d28" || payload.value("habitDay", Json()).is_number());
  const bool followup = kind == kFollowupKind;
  Context context = build_context(services, kind, payload, followup);
  // Neutral maps to the "default" body lists, so the table needs lists named default, supportive
  // and celebrate.
  const std::string tone_list = context.tone == "neutral" ? "default" : context.tone;
  std::string title, body;
  Json data;

  if (day_series) {
    const std::string base = std::string(kCopy) + ".habitLoop";
    int day = clamp_day(payload.value("habitDay", Json()), 1, 1, 28);
    std::string step;
    // Day-specific steps exist only for days 1 to 7: the topic's list is used when it has an entry
    // for that day, then the general list, and any later day takes the fallback step.
    if (day <= 7) {
      const auto& topics = day_series_topics();
      std::string topic = std::find(topics.begin(), topics.end(), context.topicKey) != topics.end() ? context.topicKey : "general";
      auto steps = text_list(services, base + ".steps." + topic);
      if (static_cast<int>(steps.size()) >= day) step = steps[day - 1];
      if (step.empty()) {
        auto general = text_list(services, base + ".steps.general");
        if (static_cast<int>(general.size()) >= day) step = general[day - 1];
      }
    }
    if (step.empty()) step = i18n::t(services, base + ".fallbackStep");
    std::string pattern = i18n::t(services, base + ".dayTitle");
    title = finishIvraReminderBody(
        i18n::interpolate(pattern, Json{{"day", std::to_string(day)}, {"total", "7"}, {"topic", context.topicTitle}}), false);
    title = utf16_prefix(title, 60);
    // Title is capped at 60 UTF-16 units and falls back to "Day n/7" when empty; the body is
    // capped at 140.
    if (title.empty()) title = "Day " + std::to_string(day) + "/7";
    body = utf16_prefix(finishIvraReminderBody(with_name(services, context.name, step), false), 140);
    data = base_payload(payload, kind, "ivra-d1-d28", context);
    data["habitDay"] = day;
    // habitTotalDays defaults to 28 and is clamped to at least 1.
    data["habitTotalDays"] = clamp_day(payload.value("habitTotalDays", Json()), 28, 1, 1000000);
    // Day-series and follow-up data carry no summary, last text or tone, even when the payload had
    // them.
    for (const char* field : {"summary", "lastUserText", "tone"}) data.erase(field);
    data["useAiCopy"] = payload.value("useAiCopy", Json()).is_boolean() ? payload["useAiCopy"].get<bool>() : false;
  } else if (followup) {
    const std::string base = std::string(kCopy) + ".followup";
    if (!context.topicTitle.empty()) {
      title = i18n::interpolate(i18n::t(services, base + ".topicTitle"), Json{{"topic", context.topicTitle}});
    } else {
      title = pick(services, text_list(services, base + ".titles"));
    }
    body = with_name(services, context.name,
                     finishIvraReminderBody(pick(services, text_list(services, base + ".bodies." + tone_list))));
    data = base_payload(payload, kind, "inactivity_4h", context);
    for (const char* field : {"summary", "lastUserText", "tone"}) data.erase(field);
    std::string resolved_series = data["reminderSeries"];
    // Without an explicit flag, AI copy is on only when the resolved series is inactivity_4h, so a
    // payload that set another series keeps it off.
    data["useAiCopy"] = payload.value("useAiCopy", Json()).is_boolean() ? payload["useAiCopy"].get<bool>()
                                                                         : resolved_series == "inactivity_4h";
  } else {
    const std::string base = std::string(kCopy) + ".checkin";
    std::string chosen;
    if (!context.topicTitle.empty()) {
      title = i18n::interpolate(i18n::t(services, base + ".topicTitle"), Json{{"topic", context.topicTitle}});
      chosen = pick(services, text_list(services, base + ".topicBodies." + tone_list));
      // Both placeholder spellings are filled, since the picked body may use either.
      chosen = replace_all(replace_all(chosen, "%{topic}", context.topicTitle), "{{topic}}", context.topicTitle);
    } else {
      title = pick(services, text_list(services, base + ".titles"));
      chosen = pick(services, text_list(services, base + ".bodies." + tone_list));
    }
    body = with_name(services, context.name, finishIvraReminderBody(chosen));
    data = base_payload(payload, kind, "smart_checkin", context);
    set_if(data, "summary", context.summary);
    set_if(data, "lastUserText", context.lastUserText);
    data["tone"] = context.tone;
    // Check-ins keep summary, last text and tone in the data and default AI copy to on.
    data["useAiCopy"] = payload.value("useAiCopy", Json()).is_boolean() ? payload["useAiCopy"].get<bool>() : true;
  }
  // aiUsed is always false here because all copy comes from the text table.
  return Json{{"title", title}, {"body", body}, {"aiUsed", false}, {"data", data}};
}

}  // namespace ivra::reminders
