/*
 * Builds the Ivra chat home and its conversation starters. Starters come from localized per-topic
 * lines, cleaned into a few short, unique lines that don't end in a question. They are cached in
 * the key-value store under a key hashed from topic, title and time bucket.
 * buildIvraConversationStarters answers at once from that cache or from the local lines.
 * refineIvraConversationStarters asks the AI proxy for new lines, caches them and keeps only the
 * newest cache entries. loadIvraChatHome turns the solo threads, newest first, into a continue
 * card, guided entries and topic cards; openIvraTopic reuses or creates a thread and answers chat
 * route params.
 */
#include "conversation/chat_home.h"
#include "runtime/json_limits.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "conversation/conversation_text.h"
#include "text/text_match.h"
#include "conversation/thread_list.h"
#include "threads/threads.h"
#include "conversation/topics.h"
#include "frame/onboarding.h"
#include "frame/store/key_catalogue.h"
#include "runtime/environment.h"
#include "runtime/operations.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"
#include "runtime/json_fields.h"
#include "services/ai_proxy/ai_proxy_client.h"

namespace ivra::conversation {

using text::to_lower;
using text::collapse_blanks;

namespace {

constexpr const char* kStarterTexts = "ivra.chatStarters";
constexpr const char* kHomeTexts = "ivra.chatList";
// The guided modes in the order the chat home lists them.
constexpr const char* kGuidedOrder[] = {"overthinking_breaker", "anxiety_reset",        "conflict_repair",
                                        "inner_critic_reset",   "activation_sprint",    "night_winddown_reset",
                                        "dbt_regulation_reset", "act_flexibility_reset"};

// Returns the first of updatedAt or createdAt that is a nonzero number. A missing, non-numeric or
// zero field falls through, so an entry with neither sorts last as 0.
int64_t entry_time(const Json& entry) {
  for (const char* field : {"updatedAt", "createdAt"}) {
    auto found = entry.find(field);
    if (found != entry.end() && found->is_number() && found->get<double>() != 0) return found->get<int64_t>();
  }
  return 0;
}

// Removes one UTF-8 code point at the front when `pred` accepts it.
bool is_marker(unsigned char c) {
  // Accepts ASCII whitespace, digits, hyphen, period and parentheses: the marks that start
  // numbered or dashed list items.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-' || c == '.' || c == '(' || c == ')' ||
         (c >= '0' && c <= '9');
}

// Strips prefixes until a pass changes nothing, so "1) - • text" becomes "text". Leading digits go
// too: "3 ways to rest" becomes "ways to rest".
std::string strip_leading_markers(std::string line) {
  // These bullets are multi-byte UTF-8 sequences, so they are matched as string prefixes rather
  // than single bytes.
  static const std::vector<std::string> bullets = {"\u2022", "\u25AA", "\u00B7", "\u2013", "\u2014", "*"};
  bool changed = true;
  while (changed && !line.empty()) {
    changed = false;
    if (is_marker(static_cast<unsigned char>(line[0]))) {
      line.erase(0, 1);
      changed = true;
      continue;
    }
    for (const auto& bullet : bullets) {
      if (line.rfind(bullet, 0) == 0) {
        line.erase(0, bullet.size());
        changed = true;
        break;
      }
    }
  }
  return line;
}

// Each pass removes any quote mark at either end and repeats until nothing changes, so nested or
// mismatched marks like “'hi'” all go. Quotes inside the text stay.
std::string strip_surrounding_quotes(std::string line) {
  static const std::vector<std::string> quotes = {"\"", "'", "`", "\u201C", "\u201D", "\u2018", "\u2019"};
  bool changed = true;
  while (changed && !line.empty()) {
    changed = false;
    for (const auto& quote : quotes) {
      if (line.rfind(quote, 0) == 0) {
        line.erase(0, quote.size());
        changed = true;
      }
      if (line.size() >= quote.size() && line.compare(line.size() - quote.size(), quote.size(), quote) == 0) {
        line.erase(line.size() - quote.size());
        changed = true;
      }
    }
  }
  return line;
}

// Gives lower-case base 36, most significant digit first; 71 gives "1z" (1×36 + 35).
std::string base36(uint32_t value) {
  if (value == 0) return "0";
  std::string out;
  while (value > 0) {
    int digit = static_cast<int>(value % 36);
    out.push_back(static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10));
    value /= 36;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// UTF-16 code units of a UTF-8 text, for the hash (which was written over UTF-16 units).
std::vector<uint16_t> utf16_units(const std::string& text) {
  std::vector<uint16_t> units;
  // Sequence length is chosen by the lead byte's range. Continuation bytes are masked but not
  // checked, and a lead byte whose sequence would run past the end is emitted as one unit of its
  // own value.
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0 && i + 3 < text.size() + 0) {
      cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
      len = 2;
    }
    // Code points above U+FFFF become a surrogate pair; U+1F600 gives 0xD83D then 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(cp));
    }
    i += len;
  }
  return units;
}

// Anything not marked duo counts as solo, including entries with no threadType.
bool is_solo(const Json& entry) { return str(entry, "threadType") != "duo"; }

std::string normalized_of(const Json& entry) {
  return normalizeStarterTopicKey(str(entry, "topicKey"), str(entry, "topicTitle"));
}

// Answers the first non-blank line among the cleaned recap card's summary, rememberLine and
// insight, or empty if there is none.
std::string recap_line(Services& services, const Json& entry) {
  Json card = cleanThreadRecapCard(services, entry.value("recapCard", Json()));
  for (const char* field : {"summary", "rememberLine", "insight"}) {
    std::string line = text::trim(str(card, field));
    if (!line.empty()) return line;
  }
  return "";
}

// Non-object entries are dropped. The stable sort puts the newest first and keeps index order
// among equal times, so "the newest thread" is deterministic.
Json solo_threads(const Json& index) {
  Json list = Json::array();
  for (const auto& entry : index) {
    if (entry.is_object() && is_solo(entry)) list.push_back(entry);
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const Json& a, const Json& b) { return entry_time(a) > entry_time(b); });
  return list;
}

// Empty values are left out rather than sent as empty strings. launchMessage and source come from
// the caller's options; every other field comes from the stored entry.
Json route_params(const Json& entry, const Json& options) {
  Json params = {{"uuid", str(entry, "id")}, {"mode", "ivra"}};
  auto copy = [&](const char* field, const std::string& value) {
    if (!value.empty()) params[field] = value;
  };
  copy("topicKey", str(entry, "topicKey"));
  copy("topicTitle", str(entry, "topicTitle"));
  copy("guidedSessionId", str(entry, "guidedSessionId"));
  for (const char* field : {"programId", "programTitle", "programStepId", "programStepTitle"}) {
    copy(field, str(entry, field));
  }
  copy("launchMessage", str(options, "launchMessage"));
  copy("source", str(options, "source"));
  return params;
}

std::string now_bucket(Services& services) { return ivraStarterTimeBucketAt(services.clock().now_ms()); }

// needsRefinement starts false. Callers answering from local lines set it afterwards.
Json starter_record(Services& services, const std::string& normalized, const std::string& bucket,
                    const std::string& cacheKey, const std::vector<std::string>& starters, bool fromCache) {
  (void)services;
  return Json{{"topicKey", normalized},     {"timeBucket", bucket},   {"cacheKey", cacheKey},
              {"starters", starters},       {"fromCache", fromCache}, {"needsRefinement", false}};
}

// Reads the cache object; an unreadable store gives nullopt so that nothing is written over it.
std::optional<Json> read_starter_cache(Services& services) {
  auto raw = services.store().getItem(std::string(keys::IVRA_CHAT_STARTERS_KEY));
  if (!raw.ok()) return std::nullopt;
  // A missing key is an empty cache, which differs from a failed read.
  if (!raw.value()) return Json::object();
  Json parsed = parse_json_bounded(*raw.value());
  // Unparseable or non-object content is treated as empty, so the next write replaces it.
  return parsed.is_object() ? parsed : Json::object();
}

// Everything derived from one starter request: the normalized key, the bucket, the raw local
// lines, their cleaned form (at most 4) and the cache key.
struct StarterRequest {
  std::string topicKey;
  std::string topicTitle;
  std::string normalized;
  std::string bucket;
  std::string lastTopicTitle;
  std::vector<std::string> local;
  std::vector<std::string> cleaned;
  std::string cacheKey;
};

StarterRequest make_request(Services& services, const Json& request) {
  StarterRequest out;
  out.topicKey = str(request, "topicKey");
  out.topicTitle = str(request, "topicTitle");
  out.normalized = normalizeStarterTopicKey(out.topicKey, out.topicTitle);
  out.bucket = str(request, "timeBucket");
  // Without a timeBucket in the request, the bucket comes from the current local hour.
  if (out.bucket.empty()) out.bucket = now_bucket(services);
  out.lastTopicTitle = readIvraLastTopicTitle(services);
  out.local = buildIvraLocalStarterLines(services, out.topicKey, out.topicTitle, out.lastTopicTitle, out.bucket);
  out.cleaned = cleanIvraStarterLines(services, out.local, out.normalized, 4);
  // The cache key uses general for an empty normalized key, but the record's topicKey stays empty.
  out.cacheKey = ivraStarterCacheKey(out.normalized.empty() ? "general" : out.normalized, out.topicTitle, out.bucket);
  return out;
}

// Cached prompts shown as starters: processed like the local list, at most 4.
std::vector<std::string> shown_from_prompts(Services& services, const StarterRequest& req,
                                            const std::vector<std::string>& prompts) {
  std::vector<std::string> lines = prompts;
  // Cached prompts lack the revisit line that local lines get. It is appended here under the same
  // general-chat test before cleaning.
  if (to_lower(text::trim(req.topicTitle)) == "general chat" && !req.lastTopicTitle.empty() &&
      to_lower(req.lastTopicTitle) != "general chat") {
    lines.push_back(text(services, std::string(kStarterTexts) + ".revisitLastTopic", Json{{"topic", req.lastTopicTitle}}));
  }
  return cleanIvraStarterLines(services, lines, req.normalized, 4);
}

}  // namespace

// Hours 0–10 are morning, 11–14 midday, 15–18 evening and 19–23 night; hour 14 gives midday and
// hour 15 evening.
std::string ivraStarterTimeBucket(int localHour) {
  if (localHour < 11) return "morning";
  if (localHour < 15) return "midday";
  if (localHour < 19) return "evening";
  return "night";
}

// Buckets by the tm_hour of Clock::local_time for the given instant.
std::string ivraStarterTimeBucketAt(int64_t epochMs) { return ivraStarterTimeBucket(Clock::local_time(epochMs).tm_hour); }

std::vector<std::string> buildIvraLocalStarterLines(Services& services, const std::string& topicKey,
                                                    const std::string& topicTitle, const std::string& lastTopicTitle,
                                                    const std::string& timeBucket) {
  std::string normalized = normalizeStarterTopicKey(topicKey, topicTitle);
  std::string base = std::string(kStarterTexts) + ".topics.";
  // With a null default, a missing topic fails the is_object test and falls back to the default
  // topic's texts.
  Json topic = text_object(services, base + normalized, nullptr);
  if (!topic.is_object()) topic = text_object(services, base + "default", Json::object());
  std::vector<std::string> lines;
  if (topic.contains("byTime") && topic["byTime"].is_object()) {
    // The time-of-day line goes first so it survives the four-line cap in cleaning.
    std::string timed = str(topic["byTime"], timeBucket.c_str());
    if (!timed.empty()) lines.push_back(timed);
  }
  for (auto& line : string_list(topic.value("lines", Json()))) lines.push_back(line);
  std::string title = to_lower(text::trim(topicTitle));
  std::string last = text::trim(lastTopicTitle);
  // A general chat gets a line inviting a return to the last topic, unless that topic was general
  // chat too.
  if (title == "general chat" && !last.empty() && to_lower(last) != title) {
    lines.push_back(text(services, std::string(kStarterTexts) + ".revisitLastTopic", Json{{"topic", last}}));
  }
  return lines;
}

std::string ivraStarterVoiceLine(Services& services, const std::string& normalizedKey) {
  // The topic's own voice fallback wins, then a voice line for this key, then the general one.
  if (auto fallback = getIvraTopicStarterVoiceFallback(services, normalizedKey)) return *fallback;
  std::string line = text(services, std::string(kStarterTexts) + ".voiceLines." + normalizedKey);
  if (!line.empty()) return line;
  return text(services, std::string(kStarterTexts) + ".voiceLines.general");
}

std::vector<std::string> cleanIvraStarterLines(Services& services, const std::vector<std::string>& lines,
                                               const std::string& normalizedKey, size_t limit) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : lines) {
    // limit counts kept lines, so dropped ones don't use it up. With limit 4 and one too-short
    // line among the first five, the fifth can still be kept.
    if (out.size() >= limit) break;
    // Each line is processed in this order: strip list markers, trim, strip quotes, collapse
    // blanks.
    std::string line = collapse_blanks(strip_surrounding_quotes(text::trim(strip_leading_markers(raw))));
    // A line ending in "?" is swapped for the topic's voice line. Repeated swaps then fall to the
    // duplicate check.
    if (!line.empty() && line.back() == '?') line = ivraStarterVoiceLine(services, normalizedKey);
    // Lengths are counted in UTF-16 units. Lines under 6 units are dropped, and lines over 96 are
    // cut to 95 plus an ellipsis, so a line is at most 96 units.
    if (text::utf16_length(line) < 6) continue;
    if (text::utf16_length(line) > 96) line = text::utf16_prefix(line, 95) + "\u2026";
    if (!seen.insert(line).second) continue;
    out.push_back(line);
  }
  return out;
}

std::string ivraStarterCacheKey(const std::string& topicKey, const std::string& topicTitle,
                                const std::string& timeBucket) {
  // The hashed text is capped at 1600 UTF-16 units.
  std::string source = text::utf16_prefix(topicKey + "||" + topicTitle + "||" + timeBucket, 1600);
  uint32_t hash = 0;
  // Multiplies by 31 and adds each UTF-16 unit in uint32 arithmetic, wrapping on overflow. "ab"
  // gives 31×97 + 98 = 3105, which is "2e9" in base 36.
  for (uint16_t unit : utf16_units(source)) hash = 31u * hash + unit;
  // For focus at night the key is "focus:night:" plus the hash. The title shows up only through
  // the hash.
  return topicKey + ":" + timeBucket + ":" + base36(hash);
}

Json buildIvraConversationStarters(Services& services, const Json& request) {
  StarterRequest req = make_request(services, request);
  // An unreadable store skips the cache and answers from local lines.
  if (auto cache = read_starter_cache(services)) {
    auto found = cache->find(req.cacheKey);
    if (found != cache->end() && found->is_object()) {
      double created = found->value("createdAt", 0.0);
      auto prompts = string_list(found->value("prompts", Json()));
      // A hit needs non-empty prompts younger than kStarterCacheLifetimeMs. A missing createdAt
      // reads as 0, so such an entry's age is measured from the epoch.
      if (!prompts.empty() && services.clock().now_ms() - static_cast<int64_t>(created) < kStarterCacheLifetimeMs) {
        return starter_record(services, req.normalized, req.bucket, req.cacheKey,
                              shown_from_prompts(services, req, prompts), true);
      }
    }
  }
  Json record = starter_record(services, req.normalized, req.bucket, req.cacheKey, req.cleaned, false);
  // An answer from local lines asks the caller to refine it.
  record["needsRefinement"] = true;
  return record;
}

void refineIvraConversationStarters(Services& services, const Json& request, std::function<void(Json)> done) {
  Json current = buildIvraConversationStarters(services, request);
  // A cache hit is final, and no proxy call is made.
  if (current.value("fromCache", false)) {
    done(current);
    return;
  }
  // The request is rebuilt and shared so the asynchronous callback owns it. services is captured
  // by reference and must outlive the proxy call.
  auto req = std::make_shared<StarterRequest>(make_request(services, request));
  // Empty keys and titles are sent as general and General, so the proxy always gets a topic.
  Json payload = {{"topicKey", req->topicKey.empty() ? "general" : req->topicKey},
                  {"resolvedTopicKey", req->normalized.empty() ? "general" : req->normalized},
                  {"topicTitle", req->topicTitle.empty() ? "General" : req->topicTitle},
                  {"timeBucket", req->bucket},
                  {"topicGuidance", buildIvraTopicGuide(services, req->topicKey, req->topicTitle, TopicContext{})},
                  {"fallbackStarters", req->local},
                  {"contextLines", Json::array()}};
  ai_proxy::generateIvraStarterPromptsViaProxy(
      services, payload, [&services, req, current, done](std::optional<Json> answer) mutable {
        // Cleared whether or not the proxy answers, so the caller does not ask again.
        current["needsRefinement"] = false;
        std::vector<std::string> prompts;
        if (answer && answer->is_object()) {
          // The proxy's starters are capped at 3, leaving room for the revisit line that
          // shown_from_prompts may add.
          prompts = cleanIvraStarterLines(services, string_list(answer->value("starters", Json())), req->normalized, 3);
        }
        // With no usable starters, the local record is answered and the cache is left untouched.
        if (prompts.empty()) {
          done(current);
          return;
        }
        // The cache is written only when it could be read, so a failed read never replaces the
        // stored cache.
        if (auto cache = read_starter_cache(services)) {
          (*cache)[req->cacheKey] = Json{{"prompts", prompts}, {"createdAt", services.clock().now_ms()}};
          std::vector<std::pair<int64_t, std::string>> ages;
          for (auto it = cache->begin(); it != cache->end(); ++it) {
            int64_t created = it->is_object() ? static_cast<int64_t>(it->value("createdAt", 0.0)) : 0;
            ages.emplace_back(created, it.key());
          }
          // Sorted newest first by createdAt. Non-object or undated entries count as 0 and are the
          // first dropped past kStarterCacheEntryLimit.
          std::sort(ages.begin(), ages.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
          for (size_t i = kStarterCacheEntryLimit; i < ages.size(); ++i) cache->erase(ages[i].second);
          (void)services.store().setItem(std::string(keys::IVRA_CHAT_STARTERS_KEY), cache->dump());
        }
        // The answer shows the new prompts, plus any revisit line, cleaned to 4. This happens even
        // if the store write above failed.
        current["starters"] = shown_from_prompts(services, *req, prompts);
        done(current);
      });
}

// Entries follow kGuidedOrder. A missing blueprint gives an entry with empty texts and no stages.
Json getIvraGuidedEntries(Services& services) {
  Json entries = Json::array();
  Json topics = listIvraChatTopics(services);
  auto topic_record = [&](const std::string& key) {
    for (const auto& topic : topics) {
      if (str(topic, "key") == key) return topic;
    }
    return Json(nullptr);
  };
  for (const char* id : kGuidedOrder) {
    Json blueprint = text_object(services, std::string("ivra.guidedSessionBlueprints.") + id, Json::object());
    auto applies = string_list(blueprint.value("appliesToTopicKeys", Json()));
    // The first listed topic key is the entry's topic; an empty list means general.
    std::string topic = applies.empty() ? "general" : applies.front();
    Json stages = blueprint.value("stages", Json::array());
    auto order = string_list(blueprint.value("stageOrder", Json()));
    std::string launch;
    if (stages.is_array() && !stages.empty()) {
      // The launch message is the first chip of the first stage, or else the localized default.
      auto chips = string_list(stages[0].value("chips", Json()));
      if (!chips.empty()) launch = chips.front();
    }
    if (launch.empty()) launch = text(services, std::string(kHomeTexts) + ".guided.defaultLaunch");
    entries.push_back(Json{{"id", id},
                           {"title", str(blueprint, "title")},
                           {"summary", str(blueprint, "summary")},
                           {"methodLabel", str(blueprint, "methodLabel")},
                           {"steps", order.empty() ? stages.size() : order.size()},
                           {"stageCount", stages.is_array() ? stages.size() : 0},
                           {"topicKey", topic},
                           {"topic", topic_record(topic)},
                           {"launchMessage", launch}});
  }
  return entries;
}

std::string ivraTopicFamily(const std::string& normalizedKey) {
  // Every key starting with heartbreak maps to the family heartbreak, so their threads group
  // together. Any other key is its own family.
  return normalizedKey.rfind("heartbreak", 0) == 0 ? "heartbreak" : normalizedKey;
}

Result<Json> loadIvraChatHome(Services& services) {
  auto index = readThreadIndex(services);
  // An unreadable thread index fails the whole home instead of showing it empty.
  if (!index.ok()) return index.status();
  Json threads = solo_threads(index.value());
  Json topics = listIvraChatTopics(services);

  Json continueCard = nullptr;
  if (!threads.empty()) {
    // The newest solo thread becomes the continue card.
    const Json& last = threads[0];
    std::string title;
    // The title is chosen in order: programTitle, step title, topic title, the catalogue topic's
    // title, then the localized fallback.
    for (const char* field : {"programTitle", "programStepTitle", "topicTitle"}) {
      title = text::trim(str(last, field));
      if (!title.empty()) break;
    }
    if (title.empty()) title = str(getIvraTopicByKey(services, str(last, "topicKey")), "title");
    if (title.empty()) title = text(services, std::string(kHomeTexts) + ".continue.fallbackTitle");
    bool program = !str(last, "programId").empty();
    std::string line = recap_line(services, last);
    // A raw summary is used only for program threads, and only when the recap gives no line.
    if (line.empty() && program) line = cleanIvraThreadSummaryText(str(last, "summary"));
    if (line.empty()) line = text(services, std::string(kHomeTexts) + ".continue.fallbackLine");
    continueCard = Json{{"threadId", str(last, "id")}, {"title", title}, {"line", line}, {"program", program},
                        {"topicKey", str(last, "topicKey")}, {"topicTitle", str(last, "topicTitle")}};
  }

  Json guided = getIvraGuidedEntries(services);
  // Each guided entry links to the newest thread carrying its guidedSessionId, because threads are
  // newest first and the loop breaks on the first match. That thread's recap line replaces the
  // blueprint summary.
  for (auto& entry : guided) {
    entry["threadId"] = nullptr;
    for (const auto& thread : threads) {
      if (str(thread, "guidedSessionId") == entry["id"].get<std::string>()) {
        entry["threadId"] = str(thread, "id");
        std::string line = recap_line(services, thread);
        if (!line.empty()) entry["summary"] = line;
        break;
      }
    }
  }

  // A guided mode that opens a topic under the topic's own title is that topic: it is listed once,
  // among the guided modes.
  auto listed_as_guided = [&](const Json& topic) {
    for (const auto& entry : guided) {
      if (str(entry, "topicKey") == str(topic, "key") &&
          to_lower(text::trim(str(entry, "title"))) == to_lower(text::trim(str(topic, "title")))) {
        return true;
      }
    }
    return false;
  };
  Json cards = Json::array();
  // Topics hidden from the picker, and those already listed as guided modes, get no card.
  for (const auto& topic : orderIvraTopicsForPicker(topics)) {
    if (topic.value("hiddenFromPicker", false) || listed_as_guided(topic)) continue;
    std::string family = ivraTopicFamily(str(topic, "key"));
    Json earlier = Json::array();
    bool program = false;
    for (const auto& thread : threads) {
      // Threads join a card by topic family, so a heartbreak thread appears under every heartbreak
      // card.
      if (ivraTopicFamily(normalized_of(thread)) != family) continue;
      if (!str(thread, "programId").empty()) program = true;
      // At most 20 threads are listed per card, newest first. The program flag still comes from
      // every matching thread.
      if (earlier.size() < 20) {
        std::string line = recap_line(services, thread);
        if (line.empty()) line = cleanIvraThreadSummaryText(str(thread, "summary"));
        std::string title = displayedThreadTitle(services, thread);
        // Threads outside a program that have a topic title show it instead of the displayed
        // thread title.
        if (!str(thread, "topicTitle").empty() && str(thread, "programTitle").empty()) title = str(thread, "topicTitle");
        earlier.push_back(Json{{"threadId", str(thread, "id")}, {"title", title}, {"summary", line},
                               {"updatedAt", entry_time(thread)}});
      }
    }
    Json card = topic;
    if (str(card, "key") == "focus" && str(card, "interestLabel").empty()) {
      card["interestLabel"] = text(services, std::string(kHomeTexts) + ".topics.focusInterest");
    }
    // chip is null when the card has no threads. Otherwise it is program if any matching thread
    // has a programId, and continue if none does.
    card["chip"] = earlier.empty() ? Json(nullptr) : Json(program ? "program" : "continue");
    card["threads"] = earlier;
    cards.push_back(card);
  }
  return Json{{"threadCount", threads.size()},
              {"continue", continueCard},
              {"guided", guided},
              {"topics", cards},
              {"showImportCard", threads.size() < 3}};
}

Result<Json> openIvraTopic(Services& services, const std::string& topicKey, const Json& options) {
  auto index = readThreadIndex(services);
  if (!index.ok()) return index.status();
  int64_t now = services.clock().now_ms();
  std::string threadId = str(options, "threadId");
  // An unsafe id is dropped instead of failing the call.
  if (!threadId.empty() && !isSafeThreadId(threadId)) threadId.clear();
  std::string normalized = normalizeStarterTopicKey(topicKey, str(options, "topicTitleOverride"));
  // With reuseExisting and no id, the newest solo thread in the same topic family is reused.
  if (threadId.empty() && options.value("reuseExisting", false)) {
    for (const auto& thread : solo_threads(index.value())) {
      if (ivraTopicFamily(normalized_of(thread)) == ivraTopicFamily(normalized)) {
        threadId = str(thread, "id");
        break;
      }
    }
  }
  // When the id is not in the index, existing stays null and a new id is generated below,
  // replacing any caller-supplied one.
  Json existing = nullptr;
  for (const auto& entry : index.value()) {
    if (str(entry, "id") == threadId) existing = entry;
  }
  Json patch = Json::object();
  std::string title = str(options, "topicTitleOverride");
  if (title.empty()) title = str(getIvraTopicByKey(services, topicKey), "title");
  auto fill = [&](const char* field, const std::string& value) {
    // Fields are set only where the stored thread has them blank, so reopening never overwrites a
    // thread's topic or program.
    if (!value.empty() && (existing.is_null() || str(existing, field).empty())) patch[field] = value;
  };
  fill("topicKey", topicKey);
  fill("topicTitle", title);
  for (const char* field : {"guidedSessionId", "programId", "programTitle", "programStepId", "programStepTitle"}) {
    fill(field, str(options, field));
  }
  // updatedAt always moves, which puts the thread at the top of the solo list.
  patch["updatedAt"] = now;
  if (existing.is_null()) {
    threadId = makeIvraThreadId(services, topicKey.empty() ? "general" : topicKey);
    patch["summary"] = "";
    patch["threadType"] = "solo";
    patch["createdAt"] = now;
  }
  // A failed write fails the open. The result of setting the current thread is ignored.
  Status written = upsertThreadEntry(services, threadId, patch);
  if (!written.ok()) return written;
  (void)setCurrentThreadId(services, threadId);
  auto entry = findThreadEntry(services, threadId);
  // If the read-back fails, the patch is used, and id is set so the route always has a uuid.
  Json record = entry.ok() && entry.value().is_object() ? entry.value() : Json(patch);
  record["id"] = threadId;
  return route_params(record, options);
}

std::string readIvraLastTopicTitle(Services& services) {
  auto last = services.store().getItem(std::string(keys::IVRA_CHAT_LAST_TOPIC_TITLE_KEY));
  // A failed read or a missing key gives an empty title.
  return last.ok() && last.value() ? *last.value() : "";
}

Result<Json> takeIvraStartTopic(Services& services) {
  auto taken = frame::takeOnboardingStartTopic(services.store());
  if (!taken.ok()) return taken.status();
  // No pending start topic answers null.
  if (!taken.value()) return Json(nullptr);
  const std::string key = *taken.value();
  // Only catalogue topic keys are opened; any other key answers null.
  if (!isIvraCatalogueTopicKey(key)) return Json(nullptr);
  // Reuses the newest thread in the topic's family if there is one.
  return openIvraTopic(services, key, Json{{"reuseExisting", true}});
}

IVRA_REGISTER_OPERATIONS(ops) {
  ops.add("conversation.ivraStarterTimeBucket", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    // A numeric first argument is an epoch-millisecond instant; anything else means now.
    int64_t at = args.at(0).is_number() ? args.at(0).get<int64_t>() : s.clock().now_ms();
    return Json(ivraStarterTimeBucketAt(at));
  });
  ops.add("conversation.cleanIvraStarterLines", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    auto lines = args.string_list(0);
    if (!lines.ok()) return lines.status();
    // The key defaults to general and the limit to 4.
    return Json(cleanIvraStarterLines(s, lines.value(), args.string_or(1, "general"),
                                      static_cast<size_t>(args.number_or(2, 4))));
  });
  ops.add("conversation.buildIvraConversationStarters", [](Services& s, const Json& p) -> Result<Json> {
    return buildIvraConversationStarters(s, Args(p).object_or_empty(0));
  });
  ops.add_async("conversation.refineIvraConversationStarters", [](Services& s, const Json& p, Completion done) {
    refineIvraConversationStarters(s, Args(p).object_or_empty(0), [done](Json record) { done(std::move(record)); });
  });
  ops.add("conversation.getIvraGuidedEntries", [](Services& s, const Json&) -> Result<Json> { return getIvraGuidedEntries(s); });
  ops.add("conversation.loadIvraChatHome", [](Services& s, const Json&) -> Result<Json> { return loadIvraChatHome(s); });
  ops.add("conversation.openIvraTopic", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    return openIvraTopic(s, args.string_or(0, "general"), args.object_or_empty(1));
  });
  ops.add("conversation.takeIvraStartTopic", [](Services& s, const Json&) -> Result<Json> { return takeIvraStartTopic(s); });
}

}  // namespace ivra::conversation
