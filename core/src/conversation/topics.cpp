/*
 * Maps loose topic keys and titles onto the fixed catalogue, decides how a general chat or a grief
 * thread is steered, and builds the display and guidance texts for a topic. Keys, aliases, title
 * rules and pattern lists come from the tables header. Titles, descriptions and prompts come from
 * the language text tables, cached per Services object and language by stored_topics. The lookups
 * by key (structured config, guide, seed, voice, activation, method label) first pass the key
 * through normalizeStarterTopicKey, so unknown input lands on "general". Routing pattern lists are
 * compiled once and shared through compiled, behind a process-wide lock.
 */
#include "conversation/topics.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "conversation/conversation_text.h"
#include "frame/i18n/i18n.h"
#include "runtime/services.h"
#include "text/text_match.h"
#include "conversation/topic_tables.h"

namespace ivra::conversation {

using text::fold_for_match;
using text::to_lower;
using text::collapse_blanks;
using text::Pattern;
using text::any_matches;

namespace {

// Roots of the text-table paths; lookups append a section and a key, e.g.
// "ivra.topicCopy.guidedStart." followed by the key.
constexpr const char* kTopicsPath = "ivra.chatTopics";
constexpr const char* kTopicTextsPath = "ivra.topicCopy";
constexpr const char* kVoiceFallbackPath = "ivra.chatStarters.voiceFallbacks";

// Exact, case-sensitive comparison with each entry; used to allow a text lookup only for keys that
// have that text.
bool contains(const std::vector<const char*>& list, const std::string& value) {
  return std::any_of(list.begin(), list.end(), [&](const char* item) { return value == item; });
}

// Gives "" for a non-object, a missing field or a non-string value, so callers treat all three
// alike and never throw on odd records.
std::string string_field(const Json& object, const char* field) {
  if (!object.is_object()) return "";
  auto found = object.find(field);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// Patterns of a table, compiled once.
const std::vector<Pattern>& compiled(const std::vector<const char*>& sources) {
  // Keyed by the address of the table vector, not its contents, so a table hits the cache only
  // when passed as the same object. The map and mutex are never destroyed, so they outlive static
  // teardown. The returned reference stays valid because std::map does not move its nodes on
  // insert.
  static std::map<const void*, std::vector<Pattern>>* cache = new std::map<const void*, std::vector<Pattern>>();
  static std::mutex* mutex = new std::mutex();
  // The lock covers both the lookup and the build, so two threads asking for the same new table
  // compile it only once.
  std::lock_guard lock(*mutex);
  auto found = cache->find(&sources);
  if (found != cache->end()) return found->second;
  std::vector<Pattern> patterns;
  for (const char* source : sources) patterns.emplace_back(source);
  return cache->emplace(&sources, std::move(patterns)).first->second;
}

// Counts patterns that match, not occurrences: one pattern matching the subject three times adds
// 1.
size_t count_matches(const std::vector<Pattern>& patterns, const std::string& subject) {
  return static_cast<size_t>(
      std::count_if(patterns.begin(), patterns.end(), [&](const Pattern& p) { return p.matches(subject); }));
}

// The last `count` user message texts, oldest first.
std::vector<std::string> last_user_texts(const Json& messages, size_t count) {
  std::vector<std::string> texts;
  if (!messages.is_array()) return texts;
  // Walks from the newest message back, skipping records whose role is not "user", until `count`
  // texts are collected; a user record without a string text still takes a slot as "".
  for (auto it = messages.rbegin(); it != messages.rend() && texts.size() < count; ++it) {
    if (string_field(*it, "role") != "user") continue;
    texts.push_back(string_field(*it, "text"));
  }
  // Restores chronological order: for user A, assistant, user B, user C and count 2, the walk
  // collects C, B and this yields B, C.
  std::reverse(texts.begin(), texts.end());
  return texts;
}

// No trailing newline, and empty parts still add their separator, so {"a", "", "b"} gives
// "a\n\nb".
std::string join_lines(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "\n";
    out += parts[i];
  }
  return out;
}

// Step 1 of normalising a key: lower case, runs of other characters to "_", ends stripped.
std::string slug_of_key(const std::string& key) {
  std::string lowered = to_lower(key);
  std::string out;
  bool pending_separator = false;
  // Trace for "  Self-Care!! ": the leading spaces set the flag, so "_" is emitted before "s", the
  // "-" gives the inner "_", and the trailing "!! " only sets the flag, giving "_self_care" before
  // the strip yields "self_care". Underscores already in the key are copied as they are, so "a__b"
  // stays "a__b".
  for (char c : lowered) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (keep) {
      if (pending_separator) out.push_back('_');
      pending_separator = false;
      out.push_back(c);
    } else {
      pending_separator = true;
    }
  }
  // Runs become one "_", leading and trailing "_" are stripped (a leading run was never emitted).
  size_t begin = out.find_first_not_of('_');
  // A key made only of underscores or other characters, such as "!!" or "", ends here as "".
  if (begin == std::string::npos) return "";
  size_t end = out.find_last_not_of('_');
  return out.substr(begin, end - begin + 1);
}

}  // namespace

const std::vector<std::string>& ivraTopicKeys() {
  // Function-local static initialisation runs once, even under concurrent first calls; the keys
  // keep the table's order.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& topic : tables::catalogue()) out.emplace_back(topic.key);
    return out;
  }();
  return keys;
}

bool isIvraCatalogueTopicKey(const std::string& key) {
  const auto& keys = ivraTopicKeys();
  // Exact match only; callers that want aliases or slugs go through normalizeStarterTopicKey.
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

namespace {

// One catalogue topic with its texts from the table: key, title, desc and prompt always strings.
Json topic_entry(const tables::CatalogueTopic& topic, const Json& stored) {
  Json entry = Json::object();
  // The first stored record with this key is copied whole, so any extra fields carry through;
  // later records with the same key are ignored, and with no match the entry starts empty.
  for (const auto& candidate : stored) {
    if (string_field(candidate, "key") == topic.key) {
      entry = candidate;
      break;
    }
  }
  // The key is rewritten even on a copied record, and title, desc and prompt become "" when absent
  // or not strings, which gives callers a fixed shape.
  entry["key"] = topic.key;
  for (const char* field : {"title", "desc", "prompt"}) {
    if (!entry.contains(field) || !entry[field].is_string()) entry[field] = "";
  }
  // The table's flag wins over the stored text: a stored hiddenFromPicker is removed for a visible
  // topic.
  if (topic.hiddenFromPicker) {
    entry["hiddenFromPicker"] = true;
  } else {
    entry.erase("hiddenFromPicker");
  }
  return entry;
}

// The topics' texts in the app language, taken from the text table once per language: a send looks
// topics up several times.
struct TopicTexts {
  // Language the cached topics were read for; a mismatch with the current language forces a
  // reload.
  std::string locale;
  // An array once loaded; null only before the first load, which also forces a load.
  Json topics;
};

const Json& stored_topics(Services& services) {
  // State lives on the Services object, so each instance has its own cache. A non-array table
  // value is replaced by an empty array, after which every entry gets empty texts. The returned
  // reference is the cached value itself and is replaced on the next reload.
  auto& kept = services.state<TopicTexts>();
  std::string locale = i18n::current_locale(services);
  if (kept.locale != locale || kept.topics.is_null()) {
    Json stored = text_object(services, kTopicsPath, Json::array());
    kept.topics = stored.is_array() ? std::move(stored) : Json::array();
    kept.locale = locale;
  }
  return kept.topics;
}

}  // namespace

Json listIvraChatTopics(Services& services) {
  const Json& stored = stored_topics(services);
  Json out = Json::array();
  // One entry per catalogue row in catalogue order, whatever the stored table holds; stored
  // records for unknown keys are dropped.
  for (const auto& topic : tables::catalogue()) out.push_back(topic_entry(topic, stored));
  return out;
}

Json getIvraTopicByKey(Services& services, const std::string& key) {
  for (const auto& topic : tables::catalogue()) {
    // No normalisation here: an alias or a differently cased key returns null.
    if (topic.key == key) return topic_entry(topic, stored_topics(services));
  }
  return nullptr;
}

std::string normalizeStarterTopicKey(const std::string& key, const std::string& title) {
  // The slug is replaced by the first alias row naming it before the catalogue check, so an alias
  // wins over a catalogue key of the same spelling; the alias target is not aliased again.
  std::string slug = slug_of_key(key);
  for (const auto& alias : tables::aliases()) {
    if (slug == alias.alias) {
      slug = alias.key;
      break;
    }
  }
  if (isIvraCatalogueTopicKey(slug)) return slug;
  // The title is read only when the key fails. Rules are tried in table order and the first whose
  // every pattern matches wins; a rule with an empty all_of never matches. Patterns here are built
  // on each call, not taken from compiled.
  std::string lowered_title = fold_for_match(title);
  if (!lowered_title.empty()) {
    for (const auto& rule : tables::title_rules()) {
      bool all = !rule.all_of.empty();
      for (const char* source : rule.all_of) {
        if (!Pattern(source).matches(lowered_title)) {
          all = false;
          break;
        }
      }
      if (all) return rule.key;
    }
  }
  // Also the result for an empty key and an empty title.
  return "general";
}

const std::vector<std::string>& IVRA_CBT_STAGE_ORDER() {
  static const std::vector<std::string> order(tables::cbt_stage_order().begin(), tables::cbt_stage_order().end());
  return order;
}

std::optional<StructuredTopicConfig> getIvraStructuredTopicConfig(const std::string& key) {
  // Normalised with no title, so an unknown key becomes "general" and gets general's row if the
  // table has one, while aliases find their topic's row.
  std::string normalized = normalizeStarterTopicKey(key, "");
  for (const auto& row : tables::structured_topics()) {
    if (normalized != row.key) continue;
    StructuredTopicConfig config;
    config.flowId = row.flowId;
    // With a blueprint the stage order stays empty; without one it is the CBT order, so exactly
    // one of the two is filled.
    if (row.blueprintId) config.blueprintId = row.blueprintId;
    config.fallbackCopyKey = row.fallbackCopyKey;
    if (!row.blueprintId) config.stageOrder = IVRA_CBT_STAGE_ORDER();
    return config;
  }
  return std::nullopt;
}

// Uses the same normalisation, so any key that resolves to a structured topic counts, not only
// exact keys.
bool isIvraStructuredTopicKey(const std::string& key) { return getIvraStructuredTopicConfig(key).has_value(); }

Json structuredTopicConfigToJson(const StructuredTopicConfig& config) {
  // An absent blueprint becomes JSON null rather than a missing field.
  return Json{{"flowId", config.flowId},
              {"blueprintId", config.blueprintId ? Json(*config.blueprintId) : Json(nullptr)},
              {"fallbackCopyKey", config.fallbackCopyKey},
              {"stageOrder", config.stageOrder}};
}

TopicContext topicContextFromJson(const Json& options) {
  TopicContext context;
  if (!options.is_object()) return context;
  // Missing or wrong-typed fields keep the defaults: messages an empty array, strings "". A base
  // that is not an object gives "" for both seed fields through string_field.
  if (options.contains("messages") && options["messages"].is_array()) context.messages = options["messages"];
  if (options.contains("base")) {
    context.situation = string_field(options["base"], "situation");
    context.automaticThought = string_field(options["base"], "automaticThought");
  }
  context.latestUserText = string_field(options, "latestUserText");
  return context;
}

std::string resolveAdaptiveReplyTopicKey(const std::string& currentTopicKey, const std::string& currentTopicTitle,
                                         const TopicContext& context) {
  std::string normalized = normalizeStarterTopicKey(currentTopicKey, currentTopicTitle);
  // Only a thread resolving to "general" is re-routed; any other resolved topic is kept.
  if (normalized != "general") return normalized;
  // Subject: situation, automatic thought and up to six latest user texts, one per line; empty
  // parts add only blank lines.
  std::vector<std::string> parts = {context.situation, context.automaticThought};
  for (auto& text : last_user_texts(context.messages, 6)) parts.push_back(text);
  std::string subject = fold_for_match(join_lines(parts));
  // Order matters: a direct request for help beats any CBT signal, one strong pattern is enough,
  // and soft patterns need two different ones to match. A subject hitting one soft pattern twice
  // counts 1 and stays "general".
  if (any_matches(compiled(tables::direct_help_patterns()), subject)) return "general";
  if (any_matches(compiled(tables::cbt_strong_patterns()), subject)) return "cbt";
  if (count_matches(compiled(tables::cbt_soft_patterns()), subject) >= 2) return "cbt";
  return "general";
}

const std::vector<std::string>& ivraGriefLanes() {
  static const std::vector<std::string> lanes = [] {
    std::vector<std::string> out;
    for (const auto& lane : tables::grief_lanes()) out.emplace_back(lane.lane);
    return out;
  }();
  return lanes;
}

GriefRoutingDecision detectIvraGriefRoutingDecision(const TopicContext& context, const std::string& topicTitle) {
  GriefRoutingDecision decision;
  // Every lane starts at 0, so scores lists all lanes even on the early return below.
  for (const auto& lane : ivraGriefLanes()) decision.scores[lane] = 0;
  // Unlike the adaptive router, the latest text and the topic title join the subject here.
  std::vector<std::string> parts = {context.latestUserText, context.situation, context.automaticThought, topicTitle};
  for (auto& text : last_user_texts(context.messages, 6)) parts.push_back(text);
  std::string subject = fold_for_match(join_lines(parts));
  // A blank subject keeps the defaults: primary "remembering", active lanes {"remembering"}, not
  // mixed.
  if (collapse_blanks(subject).empty()) return decision;
  std::string latest = fold_for_match(context.latestUserText);

  for (const auto& lane : tables::grief_lanes()) {
    double score = 0;
    // Each matching pattern adds the lane weight, plus 0.8 times the weight when it also matches
    // the latest user text. With weight 1.5, a pattern matching both gives 1.5 + 1.2 = 2.7; one
    // matching only older text gives 1.5.
    for (const auto& pattern : compiled(lane.patterns)) {
      if (!pattern.matches(subject)) continue;
      score += lane.weight;
      if (!latest.empty() && pattern.matches(latest)) score += 0.8 * lane.weight;
    }
    decision.scores[lane.lane] = score;
  }
  std::vector<std::string> ordered = ivraGriefLanes();
  // Sorting by falling score while keeping ivraGriefLanes' order on ties, so all-zero scores put
  // the first lane first. operator[] inserts nothing here because every lane was seeded above.
  std::stable_sort(ordered.begin(), ordered.end(), [&](const std::string& a, const std::string& b) {
    return decision.scores[a] > decision.scores[b];
  });
  decision.primaryLane = ordered[0];
  double primary = decision.scores[ordered[0]];
  double second = decision.scores[ordered[1]];
  // A small tolerance keeps sums like 2.25 - 1.5 on the right side of the 0.75 line.
  constexpr double kEpsilon = 1e-9;
  // Mixed when the runner-up reaches 1.5 and trails the leader by at most 0.75: 2.25 against 1.5
  // is mixed, 2.4 against 1.5 is not, and 1.5 against 1.5 is mixed, with tie order naming the
  // primary.
  bool has_secondary = second >= 1.5 - kEpsilon;
  decision.mixed = has_secondary && primary > 0 && (primary - second) <= 0.75 + kEpsilon;
  if (decision.mixed) decision.secondaryLane = ordered[1];
  decision.activeLanes.clear();
  // Lanes at 1.5 or more, in score order; if none reach it, the primary lane stands alone even at
  // score 0.
  for (const auto& lane : ordered) {
    if (decision.scores[lane] >= 1.5 - kEpsilon) decision.activeLanes.push_back(lane);
  }
  if (decision.activeLanes.empty()) decision.activeLanes.push_back(decision.primaryLane);
  return decision;
}

std::string detectIvraGriefLane(const TopicContext& context, const std::string& topicTitle) {
  return detectIvraGriefRoutingDecision(context, topicTitle).primaryLane;
}

Json griefRoutingDecisionToJson(const GriefRoutingDecision& decision) {
  Json scores = Json::object();
  // Lanes come out in the map's key order, not tie order.
  for (const auto& [lane, score] : decision.scores) scores[lane] = score;
  return Json{{"primaryLane", decision.primaryLane},
              {"secondaryLane", decision.secondaryLane ? Json(*decision.secondaryLane) : Json(nullptr)},
              {"activeLanes", decision.activeLanes},
              {"scores", scores},
              {"mixed", decision.mixed}};
}

std::string buildIvraTopicGuide(Services& services, const std::string& key, const std::string& title,
                                const TopicContext& context) {
  std::string normalized = normalizeStarterTopicKey(key, title);
  Json topic = getIvraTopicByKey(services, normalized);
  std::string prompt = string_field(topic, "prompt");
  // "" when the resolved topic has no prompt text, so callers can skip the guidance block.
  if (prompt.empty()) return "";
  std::vector<std::string> lines = {"Topic guidance: " + prompt};
  // Grief only: the primary lane's guidance lines follow the prompt, then every matching pair line
  // when mixed.
  if (normalized == "grief") {
    GriefRoutingDecision decision = detectIvraGriefRoutingDecision(context, title);
    for (const auto& lane : tables::grief_lanes()) {
      if (decision.primaryLane != lane.lane) continue;
      for (const char* line : lane.guidance) lines.emplace_back(line);
    }
    if (decision.mixed && decision.secondaryLane) {
      std::vector<std::string> pair = {decision.primaryLane, *decision.secondaryLane};
      // Sorting makes the pair key independent of which lane won: lanes x and y give "x+y"
      // whichever is primary.
      std::sort(pair.begin(), pair.end());
      std::string pair_key = pair[0] + "+" + pair[1];
      for (const auto& row : tables::grief_pair_lines()) {
        if (pair_key == row.pair) lines.emplace_back(row.line);
      }
    }
  }
  return join_lines(lines);
}

std::string ivraGuidedStartText(Services& services, const std::string& normalizedKey) {
  // Unlisted keys get "" without a text lookup; no normalisation is done here, so the caller must
  // pass a normalised key.
  if (!contains(tables::start_text_keys(), normalizedKey)) return "";
  return text(services, std::string(kTopicTextsPath) + ".guidedStart." + normalizedKey);
}

std::string buildLocalizedIvraSeedText(Services& services, const std::string& key, const std::string& title) {
  std::string normalized = normalizeStarterTopicKey(key, title);
  Json topic = getIvraTopicByKey(services, normalized);
  Json examples = text_object(services, "ivra.onboarding.welcomeDetails.companion.examples", Json::array());
  // Only the first example's "ivra" field is used; a non-array or empty list gives "".
  std::string companion_line = examples.is_array() && !examples.empty() ? string_field(examples[0], "ivra") : "";
  // Every candidate is looked up before the choice, including ones left unused; the first whose
  // collapse_blanks result is non-empty is returned unchanged, in the order written.
  const std::string candidates[] = {
      ivraGuidedStartText(services, normalized),
      normalized == "grief" ? text(services, std::string(kTopicTextsPath) + ".griefSeed") : "",
      string_field(topic, "desc"),
      string_field(topic, "title"),
      companion_line,
      title,
      text(services, std::string(kTopicTextsPath) + ".defaultSeed"),
  };
  for (const auto& candidate : candidates) {
    if (!collapse_blanks(candidate).empty()) return candidate;
  }
  return "";
}

std::string buildLocalizedIvraUnavailableFallback(Services& services, const std::string& key,
                                                  const std::string& title) {
  std::string normalized = normalizeStarterTopicKey(key, title);
  std::string start = ivraGuidedStartText(services, normalized);
  // The guided start is tried on its own first; the shared fallback text is reached only when the
  // seed builder found every candidate, including the default seed, blank.
  if (!start.empty()) return start;
  std::string seed = buildLocalizedIvraSeedText(services, key, title);
  if (!seed.empty()) return seed;
  return text(services, std::string(kTopicTextsPath) + ".unavailableFallback");
}

std::optional<std::string> getIvraTopicStarterVoiceFallback(Services& services, const std::string& key) {
  std::string normalized = normalizeStarterTopicKey(key, "");
  if (!contains(tables::voice_fallback_keys(), normalized)) return std::nullopt;
  std::string line = text(services, std::string(kVoiceFallbackPath) + "." + normalized);
  // No value for an unlisted key or an empty text, so callers never get an empty line.
  return line.empty() ? std::nullopt : std::optional<std::string>(line);
}

Json getIvraActivationSessionCopyForTopic(Services& services, const std::string& key) {
  std::string normalized = normalizeStarterTopicKey(key, "");
  if (!contains(tables::activation_copy_keys(), normalized)) return nullptr;
  // Paths take the form "ivra.topicCopy.activation.<key>.<field>"; each field is read separately
  // and kept even when empty.
  std::string base = std::string(kTopicTextsPath) + ".activation." + normalized + ".";
  Json copy = Json::object();
  for (const char* field : {"title", "expand", "collapse", "tinyStartLabel"}) copy[field] = text(services, base + field);
  return copy;
}

std::optional<std::string> getIvraMethodLabelForTopicKey(Services& services, const std::string& key) {
  std::string normalized = normalizeStarterTopicKey(key, "");
  if (!contains(tables::method_label_keys(), normalized)) return std::nullopt;
  std::string label = text(services, std::string(kTopicTextsPath) + ".methodLabels." + normalized);
  // As with the voice fallback, an unlisted key or an empty label gives no value.
  return label.empty() ? std::nullopt : std::optional<std::string>(label);
}

Json orderIvraTopicsForPicker(const Json& topics) {
  Json list = Json::array();
  Json gratitude = nullptr;
  if (topics.is_array()) {
    for (const auto& topic : topics) {
      // Only the first gratitude entry is kept, for the very front; later ones are dropped.
      // Non-array input gives [].
      if (string_field(topic, "key") == "gratitude") {
        if (gratitude.is_null()) gratitude = topic;
        continue;
      }
      list.push_back(topic);
    }
  }
  Json ordered = Json::array();
  std::vector<bool> taken(list.size(), false);
  // Front keys are taken in picker_front order, with every entry of a front key taken together;
  // the rest follow in input order.
  for (const char* front : tables::picker_front()) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (!taken[i] && string_field(list[i], "key") == front) {
        ordered.push_back(list[i]);
        taken[i] = true;
      }
    }
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (!taken[i]) ordered.push_back(list[i]);
  }
  // n counts the list with general still in it.
  size_t n = ordered.size();
  Json general = nullptr;
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (string_field(ordered[i], "key") == "general") {
      general = ordered[i];
      ordered.erase(ordered.begin() + static_cast<long>(i));
      break;
    }
  }
  if (!general.is_null()) {
    // General goes to index n/2 of the list without it: nine entries including general give index
    // 4, so general is fifth, and the gratitude insert below makes it sixth.
    size_t at = std::min(n / 2, ordered.size());
    ordered.insert(ordered.begin() + static_cast<long>(at), general);
  }
  if (!gratitude.is_null()) ordered.insert(ordered.begin(), gratitude);
  return ordered;
}

Json getIvraTopicFlowMatrixRow(Services& services, const std::string& key) {
  // Needs an exact catalogue key; anything else gives null.
  Json topic = getIvraTopicByKey(services, key);
  if (topic.is_null()) return nullptr;
  auto config = getIvraStructuredTopicConfig(key);
  Json aliases = Json::array();
  // Reverse lookup: every alias mapping onto this key, in table order; title rules are listed the
  // same way by description.
  for (const auto& alias : tables::aliases()) {
    if (key == alias.key) aliases.push_back(alias.alias);
  }
  Json rules = Json::array();
  for (const auto& rule : tables::title_rules()) {
    if (key == rule.key) rules.push_back(rule.description);
  }
  Json adaptive = Json::array();
  if (key == "general") {
    for (const char* rule : tables::adaptive_routing_rules()) adaptive.push_back(rule);
  }
  std::string fallback_seed = buildLocalizedIvraSeedText(services, key, string_field(topic, "title"));
  return Json{
      {"key", key},
      {"title", string_field(topic, "title")},
      {"hiddenFromPicker", topic.value("hiddenFromPicker", false)},
      {"soloRuntimeClass", config ? "structured_solo_state_machine" : "prompt_only_solo"},
      {"sharedSurfaceSupport", true},
      {"flowId", config ? Json(config->flowId) : Json(nullptr)},
      {"blueprintId", config && config->blueprintId ? Json(*config->blueprintId) : Json(nullptr)},
      {"stageOrder", config ? Json(config->stageOrder) : Json::array()},
      {"fallbackSeedText", fallback_seed},
      {"fallbackCopyKey", config ? Json(config->fallbackCopyKey) : Json(nullptr)},
      {"aliasInputs", aliases},
      {"titleMatchRules", rules},
      {"adaptiveRoutingRules", adaptive},
  };
}

Json buildIvraTopicFlowMatrix(Services& services) {
  Json rows = Json::array();
  // Each key comes from the catalogue, so getIvraTopicByKey finds it and no row is null.
  for (const auto& key : ivraTopicKeys()) rows.push_back(getIvraTopicFlowMatrixRow(services, key));
  return rows;
}

Json IVRA_TOPIC_ALIAS_MAP() {
  Json map = Json::object();
  // Rebuilt on every call.
  for (const auto& alias : tables::aliases()) map[alias.alias] = alias.key;
  return map;
}

Json IVRA_TOPIC_TITLE_MATCH_RULES() {
  Json rules = Json::array();
  for (const auto& rule : tables::title_rules()) {
    rules.push_back(Json{{"key", rule.key}, {"description", rule.description}, {"allOf", rule.all_of}});
  }
  return rules;
}

// Raw source strings as written in the tables, not compiled patterns.
Json GENERAL_CHAT_CBT_STRONG_PATTERNS() { return Json(tables::cbt_strong_patterns()); }
Json GENERAL_CHAT_CBT_SOFT_PATTERNS() { return Json(tables::cbt_soft_patterns()); }
Json GENERAL_CHAT_DIRECT_HELP_PATTERNS() { return Json(tables::direct_help_patterns()); }

}  // namespace ivra::conversation
