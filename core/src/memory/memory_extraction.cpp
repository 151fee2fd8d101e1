// Classifiers, record normalisation and the merge of candidates into the continuity records.
#include "memory/memory_extraction.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>
#include <tuple>
#include <unordered_set>

#include "text/text_match.h"
#include "memory/memory_text.h"
#include "runtime/text.h"
#include "runtime/json_fields.h"

namespace ivra::memory {

using text::Regex;

namespace {

// The accepted record types. A stored or suggested type outside this set is dropped and the line
// is classified again.
const std::set<std::string>& record_types() {
  static const std::set<std::string> types = {"identity",     "person",  "life_event",
                                              "preference",   "goal",    "trigger",
                                              "support_plan", "relationship_context", "general"};
  return types;
}

// The topic groups accepted from stored or suggested data. validContinuityTopicGroup returns ""
// for anything else, and callers then derive a group.
const std::set<std::string>& topic_groups() {
  static const std::set<std::string> groups = {
      "identity", "people",      "family",        "relationships", "places",      "work",
      "school",   "home",        "health",        "substance_use", "grief",       "life_changes",
      "support",  "preferences", "goals",         "routines",      "emotions",    "general"};
  return groups;
}

// A stored source outside this set is normalised to "manual".
const std::set<std::string>& sources() {
  static const std::set<std::string> values = {"ai", "heuristic", "user", "import", "manual", "archive"};
  return values;
}

// Quotes are straightened, blanks collapsed and the text lower-cased, so the classifier patterns
// see a single form.
std::string lower_prepared(std::string_view text) { return text::to_lower(prepareContinuityLine(text)); }

// NaN and infinities become 0. Other values are pinned to the unit range, so 1.4 becomes 1 and
// -0.2 becomes 0.
double clamp01(double value) {
  if (!std::isfinite(value)) return 0;
  return std::clamp(value, 0.0, 1.0);
}

// Only finite numbers come back, so callers never have to test for NaN or infinity again.
std::optional<double> number_field(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(name);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  double value = found->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// A stored time: a positive finite number, else nothing.
std::optional<int64_t> time_field(const Json& object, const char* name) {
  auto value = number_field(object, name);
  // Zero or negative counts as absent. A createdAt of 0 therefore falls back to the caller's
  // default, such as now.
  if (!value || *value <= 0) return std::nullopt;
  return static_cast<int64_t>(*value);
}

// Missing or negative counts read as 0, and fractions are floored, so 2.7 becomes 2.
int64_t counter_field(const Json& object, const char* name) {
  auto value = number_field(object, name);
  if (!value || *value < 0) return 0;
  return static_cast<int64_t>(std::floor(*value));
}

std::optional<std::string> string_field(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string lower_trimmed(const std::string& text) { return text::to_lower(text::trim(text)); }

// Absent values are skipped and the largest present one wins. If all are absent the result is
// empty.
std::optional<int64_t> latest(std::initializer_list<std::optional<int64_t>> values) {
  std::optional<int64_t> out;
  for (const auto& value : values) {
    if (value && (!out || *value > *out)) out = value;
  }
  return out;
}

// Length in UTF-16 code units. This is the measure behind the six-unit minimum that short lines
// must pass.
size_t units(std::string_view text) { return text::utf16_length(text); }

}  // namespace

// ---- Candidates and records as JSON ------------------------------------------------------------

Json MemoryCandidate::to_json() const {
  // Optional fields are written only when set, so a candidate read back through from_json gets the
  // same values.
  Json out = {{"text", text}, {"stable", stable}};
  if (recordType) out["recordType"] = *recordType;
  if (confidence) out["confidence"] = *confidence;
  if (canonicalKey) out["canonicalKey"] = *canonicalKey;
  if (sensitivity) out["sensitivity"] = *sensitivity;
  if (topicGroup) out["topicGroup"] = *topicGroup;
  return out;
}

MemoryCandidate MemoryCandidate::from_json(const Json& value) {
  MemoryCandidate out;
  if (!value.is_object()) return out;
  out.text = string_field(value, "text").value_or("");
  out.recordType = string_field(value, "recordType");
  // An unknown type is cleared so the candidate is classified from its text later, never stored
  // under an invented type.
  if (out.recordType && !record_types().count(*out.recordType)) out.recordType.reset();
  out.confidence = number_field(value, "confidence");
  auto stable = value.find("stable");
  // A candidate counts as stable unless "stable" is exactly the boolean false. A missing flag or a
  // string "no" leaves it stable.
  out.stable = !(stable != value.end() && stable->is_boolean() && !stable->get<bool>());
  out.canonicalKey = string_field(value, "canonicalKey");
  out.sensitivity = string_field(value, "sensitivity");
  out.topicGroup = string_field(value, "topicGroup");
  return out;
}

// Required fields are always written. The optional times, thread, pin data and canonical key
// appear only when set.
Json ContinuityRecord::to_json() const {
  Json out = {{"key", key},
              {"text", text},
              {"source", source},
              {"createdAt", createdAt},
              {"updatedAt", updatedAt},
              {"confidence", confidence},
              {"recallCount", recallCount},
              {"reinforcedCount", reinforcedCount},
              {"correctionCount", correctionCount},
              {"hidden", hidden},
              {"recordType", recordType},
              {"topicGroup", topicGroup},
              {"scope", scope},
              {"sensitivity", sensitivity},
              {"approvalStatus", approvalStatus},
              {"syncState", syncState},
              {"priority", priority}};
  if (lastRecalledAt) out["lastRecalledAt"] = *lastRecalledAt;
  if (lastVerifiedAt) out["lastVerifiedAt"] = *lastVerifiedAt;
  if (lastConfirmedAt) out["lastConfirmedAt"] = *lastConfirmedAt;
  if (sourceThreadId) out["sourceThreadId"] = *sourceThreadId;
  if (pinnedAt) out["pinnedAt"] = *pinnedAt;
  if (pinSource) out["pinSource"] = *pinSource;
  if (canonicalKey) out["canonicalKey"] = *canonicalKey;
  return out;
}

// ---- Lines and keys ----------------------------------------------------------------------------

std::string prepareContinuityLine(std::string_view text) {
  // Every line is put into this form before it is keyed, classified or stored, so differently
  // quoted or spaced copies of a line compare equal.
  return text::collapse_blanks(straighten_quotes(text));
}

namespace {

// The key of a line in plain ASCII, the common case, without the round trip through UTF-16: the
// same letters and digits, lower-cased, one blank between runs.
std::string ascii_line_key(const std::string& collapsed) {
  std::string key;
  key.reserve(collapsed.size());
  bool pending_blank = false;
  for (char raw : collapsed) {
    char c = raw >= 'A' && raw <= 'Z' ? static_cast<char>(raw - 'A' + 'a') : raw;
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      pending_blank = true;
      continue;
    }
    // A separator is written only between two kept runs, so the key never starts or ends with a
    // blank.
    if (pending_blank && !key.empty()) key.push_back(' ');
    pending_blank = false;
    key.push_back(c);
  }
  // A line made only of punctuation, such as "?!", keys as itself (lower-cased) rather than as "",
  // so it is not mistaken for an empty line.
  if (key.empty()) {
    for (char raw : collapsed) key.push_back(raw >= 'A' && raw <= 'Z' ? static_cast<char>(raw - 'A' + 'a') : raw);
  }
  return key;
}

// The same rule as the ASCII path, but over ICU case folding and Unicode categories. Letters,
// marks and decimal, letter and other numbers are kept, and everything else separates.
std::string unicode_line_key(const std::string& collapsed) {
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(collapsed);
  folded.foldCase();
  icu::UnicodeString out;
  bool pending_blank = false;
  for (int32_t i = 0; i < folded.length();) {
    UChar32 c = folded.char32At(i);
    // Advancing by the code point's UTF-16 length steps over both halves of a surrogate pair.
    i += U16_LENGTH(c);
    bool keep = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
    if (!keep) {
      pending_blank = true;
      continue;
    }
    if (pending_blank && !out.isEmpty()) out.append(static_cast<UChar>(' '));
    pending_blank = false;
    out.append(c);
  }
  std::string key;
  if (out.isEmpty()) {
    // Nothing but symbols or punctuation: the folded text itself is the key.
    folded.toUTF8String(key);
    return key;
  }
  out.toUTF8String(key);
  return key;
}

}  // namespace

std::string ivraContinuityMemoryLineKey(std::string_view text) {
  std::string collapsed = text::collapse_blanks(text);
  if (collapsed.empty()) return "";
  // A single byte at 0x80 or above sends the line down the Unicode path.
  bool ascii = std::all_of(collapsed.begin(), collapsed.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return ascii_line_key(collapsed);
  // Lines are keyed again and again while a memory is read and recalled; the Unicode path is
  // worth remembering.
  thread_local std::unordered_map<std::string, std::string> known;
  if (auto found = known.find(collapsed); found != known.end()) return found->second;
  // Past 20000 entries the whole cache is dropped rather than trimmed, which bounds memory per
  // thread.
  if (known.size() > 20000) known.clear();
  std::string key = unicode_line_key(collapsed);
  known.emplace(collapsed, key);
  return key;
}

// Lower-cases the key and keeps only a-z, 0-9, ':', '_' and '-'. For example, " Life_Event:Move!"
// becomes "life_event:move".
std::string normalizeContinuityCanonicalKey(std::string_view key) {
  std::string out;
  for (char c : text::to_lower(key)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '-') out.push_back(c);
  }
  return out;
}

// The value is trimmed and lower-cased before it is checked, so " Work " is accepted as "work".
std::string validContinuityTopicGroup(std::string_view value) {
  std::string group = lower_trimmed(std::string(value));
  return topic_groups().count(group) ? group : "";
}

// life_event and general are left out: a life event is durable only when isDurableLifeEventMemory
// says so, and a general line never is.
bool isDurableRecordType(std::string_view type) {
  static const std::set<std::string, std::less<>> durable = {"identity", "person",       "preference",
                                                            "goal",     "trigger",      "support_plan",
                                                            "relationship_context"};
  return durable.count(type) > 0;
}

// ---- Classifiers -------------------------------------------------------------------------------

namespace {

// The classifiers run over every record each time a memory is read; what they said of a line is
// kept for the next read (bounded, per thread).
template <typename Compute>
std::string remembered(std::unordered_map<std::string, std::string>& known, std::string_view text, Compute compute) {
  // Answers are cached by the exact text, so differently spaced copies are computed separately.
  // Past 20000 entries the whole cache is dropped.
  std::string key(text);
  if (auto found = known.find(key); found != known.end()) return found->second;
  if (known.size() > 20000) known.clear();
  std::string answer = compute(text);
  known.emplace(std::move(key), answer);
  return answer;
}

// Declared ahead so the cached public wrappers below can pass these functions before their bodies
// appear.
std::string classify_record_type(std::string_view text);
std::string classify_sensitivity(std::string_view text);

}  // namespace

// Each classifier has its own thread_local cache, so the record-type and sensitivity answers for
// one text never collide.
std::string classifyContinuityRecordType(std::string_view text) {
  thread_local std::unordered_map<std::string, std::string> known;
  return remembered(known, text, classify_record_type);
}

std::string classifyContinuitySensitivity(std::string_view text) {
  thread_local std::unordered_map<std::string, std::string> known;
  return remembered(known, text, classify_sensitivity);
}

namespace {

// Rows are tried in order and the first hit wins. A line that fits both identity and preference
// patterns is therefore typed identity.
std::string classify_record_type(std::string_view text) {
  struct TypeRow {
    const char* type;
    Regex pattern;
  };
  static const std::vector<TypeRow> rows = {
      {"identity",
       Regex("\\bmy name is|i am\\b|\\bpronouns\\b|\\bnickname\\b|^prefers to be called\\b|^pronouns:|^lives in\\b|"
             "^is from\\b|^works at\\b|^studies at\\b|^role:|^current program:|^birthday:|^age:|^language:|"
             "^living situation:|^location tie:|^home tie:|^grew up in\\b|^family is in\\b")},
      {"person",
       Regex("\\bmy (mom|mother|dad|father|partner|boyfriend|girlfriend|wife|husband|therapist|psychiatrist|friend|"
             "daughter|son|child|boss|manager|roommate)\\b|^partner:|^therapist:|^doctor:|^pet:|^ex-partner:|"
             "^parent of\\b|^has \\d+ (children|pets)\\b")},
      {"life_event",
       Regex("\\bbroke up|breakup|moving|moved|graduat|started|starting|lost my|job loss|death|died|funeral|wedding|"
             "pregnan|miscarriage|adoption|divorce|engaged|engagement|married|surgery|diagnosed|buying a home|"
             "bought a home|gave birth\\b|^due date:|^sobriety date:|^loss anniversary:|^wedding timing:|"
             "^move timing:|^job timing:|^graduation timing:")},
      {"preference",
       Regex("\\bprefer|like|love|hate|avoid|favorite|favourite|usually|tend to\\b|^prefers short replies\\b|"
             "^prefers direct responses\\b|^prefers fewer questions\\b|^prefers gentle responses\\b|"
             "^prefers texting over calling\\b|^prefers morning check-ins\\b")},
      {"goal", Regex("\\bgoal|trying to|want to|working on|planning to|hope to|need to\\b|^goal:")},
      {"trigger", Regex("\\btrigger|spiral|panic|overwhelm|makes me\\b|^trigger:")},
      {"support_plan",
       Regex("\\bhelps|works for me|grounding|coping|plan|routine|script\\b|^calming practice:|^medication:|"
             "^therapy rhythm:|^support rhythm:|^work schedule:")},
      {"relationship_context",
       Regex("\\bpartner|relationship|dating|conflict|argument|boundary|attachment\\b|^relationship context:|"
             "^dating\\b|^anniversary:|^relationship duration:|^parenting schedule:|^custody schedule:")},
  };
  std::string line = lower_prepared(text);
  // An empty or blank line is "general" without running any pattern.
  if (line.empty()) return "general";
  for (const auto& row : rows) {
    if (row.pattern.test(line)) return row.type;
  }
  return "general";
}

// A hit on any pattern marks the line sensitive; otherwise it is "low". The text is only
// quote-straightened here, not prepared or lower-cased as in the other classifiers.
std::string classify_sensitivity(std::string_view text) {
  static const std::vector<Regex> patterns = {
      Regex("\\btrauma|abuse|assault|molest|rape|ptsd\\b"),
      Regex("\\bdiagnos|bipolar|schizophrenia|ocd|adhd|autism|depression|anxiety disorder\\b"),
      Regex("\\bmedication|meds|prozac|zoloft|lexapro|adderall|vyvanse|sertraline\\b"),
      // "pregnant" and "pregnancy" both count; a bare stem followed by a boundary never occurs.
      Regex("\\bmiscarriage|pregnancy loss|ivf|fertility|due date|pregnan(?:t|cy|cies)\\b"),
      Regex("\\bsober|sobriety|alcohol use|substance use|recovery\\b"),
      Regex("\\bself harm|self-harm|suicid|kill myself|end my life\\b"),
      Regex("\\bvisa|immigration|asylum|custody|court|lawsuit|bankruptcy|debt crisis|eviction\\b"),
  };
  std::string line = straighten_quotes(text);
  for (const auto& pattern : patterns) {
    if (pattern.test(line)) return "sensitive";
  }
  return "low";
}

}  // namespace

// Only lasting changes count as durable life events. Words for soon or one-off events veto first,
// so "moved to Leeds next week" is false even though "moved to" is a durable phrase.
bool isDurableLifeEventMemory(std::string_view text) {
  static const Regex kSoon("\\b(today|tonight|tomorrow|this weekend|next week|this week|later today)\\b");
  // "date" inside "due date:" or "sobriety date:" names a lasting date, not a one-off.
  static const Regex kOneOff(
      "\\bexam|test|appointment|meeting|deadline|flight|concert|party|(?:(?<!due )(?<!sobriety )date|date(?!:))\\b");
  static const Regex kDurable(
      "\\bbroke up|breakup|divorce|separation|engaged|engagement|getting married|married|wedding timing:|moved in|"
      "moved out|moved to|moved back|moved home|moving soon|moving to|move timing:|graduated|graduating soon|"
      "graduation timing:|job loss|lost my job|got fired|laid off|went through a job loss|started therapy|"
      "changed therapists|ended therapy|starting a new job|job timing:|changed careers|burnout leave|"
      "returned to work|pregnant|expecting a baby|due date:|bought a home|buying a home|parent died|friend died|"
      "pet died|family member died|became a parent|gave birth|adopted a child|long-distance\\b|^loss anniversary:|"
      "^sobriety date:");
  std::string line = lower_prepared(text);
  if (line.empty() || kSoon.test(line) || kOneOff.test(line)) return false;
  return kDurable.test(line);
}

std::string deriveContinuityCanonicalKey(std::string_view text, std::string_view record_type) {
  // An empty record_type means classify the text. Any type other than life_event has no canonical
  // key.
  std::string type = record_type.empty() ? classifyContinuityRecordType(text) : std::string(record_type);
  if (type != "life_event") return "";
  std::string prepared = prepareContinuityLine(text);
  std::string lower = text::to_lower(prepared);
  struct KeyRow {
    Regex pattern;
    const char* key;
  };
  static const Regex kPregnancyLine("^(?:due date:|pregnant\\.|expecting a baby\\.|baby timing:)");
  static const std::vector<KeyRow> rows = {
      {Regex("\\b(?:getting married|got married|married|engaged|engagement|wedding timing:|wedding planned|"
             "my wedding is|planning our wedding)\\b"),
       "life_event:marriage"},
      {Regex("\\b(?:pregnant|expecting(?: a baby)?|baby on the way|having a baby)\\b"), "life_event:pregnancy"},
      {Regex("\\b(?:moving soon|moving to|moving out|moving in|move timing:|relocating|moved in|moved out|moved to|"
             "moved back|moved home)\\b"),
       "life_event:move"},
      {Regex("\\b(?:graduating soon|graduation timing:|graduating|graduated)\\b"), "life_event:graduation"},
      {Regex("\\b(?:starting a new job|job timing:|job company:|got a new job|starting at|returned to work|"
             "changed careers)\\b"),
       "life_event:new_job"},
      {Regex("\\b(?:went through a job loss|lost my job|got fired|laid off|job loss)\\b"), "life_event:job_loss"},
      {Regex("\\b(?:buying a home|bought a home|home purchase)\\b"), "life_event:home_purchase"},
      {Regex("\\b(?:became a parent|gave birth|adopted a child)\\b"), "life_event:parenthood"},
      {Regex("^sobriety date:|\\b(?:sobriety|sober since)\\b"), "life_event:sobriety"},
  };
  // Rows are tried in order. The pregnancy row (index 1) also accepts the line-opening forms in
  // kPregnancyLine, tested against the prepared text rather than the lower-cased one.
  for (size_t i = 0; i < rows.size(); ++i) {
    bool hit = rows[i].pattern.test(lower);
    if (i == 1) hit = hit || kPregnancyLine.test(prepared);
    if (hit) return rows[i].key;
  }
  // Loss keys are tried only after every other life event has failed to match.
  static const Regex kLoss("^loss anniversary:|\\b(?:died|passed away|funeral|death)\\b");
  if (!kLoss.test(lower)) return "";
  static const std::vector<Regex> subjects = {
      Regex("^Loss anniversary:\\s+.+?\\s+for\\s+([A-Za-z][A-Za-z\\s'-]{1,30})\\.?$"),
      Regex("\\b(?:my|the)\\s+([A-Za-z][A-Za-z\\s'-]{1,30})\\s+(?:died|passed away)\\b"),
      Regex("\\b(?:death|funeral)\\s+(?:of|for)\\s+(?:my\\s+)?([A-Za-z][A-Za-z\\s'-]{1,30})\\b"),
  };
  // The first subject pattern that matches names the loss. For example, "Last year the family dog
  // died." captures "family dog" and gives "life_event:loss:family_dog".
  for (const auto& subject : subjects) {
    auto match = subject.search(prepared);
    if (!match) continue;
    std::string slug;
    bool pending = false;
    // Runs of letters and digits are joined with '_', so "O'Neil" becomes "o_neil". A capture with
    // no such runs falls back to the plain loss key.
    for (char c : text::to_lower(match->group(1))) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        if (pending && !slug.empty()) slug.push_back('_');
        pending = false;
        slug.push_back(c);
      } else {
        pending = true;
      }
    }
    return slug.empty() ? "life_event:loss" : "life_event:loss:" + slug;
  }
  return "life_event:loss";
}

std::string deriveContinuityTopicGroup(std::string_view text, std::string_view record_type,
                                       std::optional<std::string> canonical_key) {
  // A supplied canonical key is normalised first. Without one, the key is derived, which only life
  // events have.
  std::string type = record_type.empty() ? classifyContinuityRecordType(text) : std::string(record_type);
  std::string key = canonical_key && !canonical_key->empty() ? normalizeContinuityCanonicalKey(*canonical_key)
                                                              : deriveContinuityCanonicalKey(text, type);
  auto starts = [&](const char* prefix) { return key.rfind(prefix, 0) == 0; };
  // The canonical key decides first. For example, "life_event:loss:family_dog" gives grief before
  // any pattern below is tried.
  if (starts("place:")) return "places";
  if (starts("life_event:loss")) return "grief";
  if (starts("life_event:marriage")) return "relationships";
  if (key == "life_event:pregnancy" || key == "life_event:parenthood") return "family";
  if (key == "life_event:move" || key == "life_event:home_purchase") return "home";
  if (key == "life_event:new_job" || key == "life_event:job_loss") return "work";
  if (key == "life_event:graduation") return "school";
  if (key == "life_event:sobriety") return "substance_use";
  struct GroupRow {
    const char* group;
    Regex pattern;
  };
  static const std::vector<GroupRow> rows = {
      {"substance_use", Regex("\\bsobriety|sober|stopped drinking|quit drinking|drinking less|alcohol|weed|cannabis|"
                              "vaping|nicotine|smoking|drug use|substance\\b")},
      {"grief", Regex("\\bgrief|mourning|funeral|loss anniversary|died|passed away|death\\b")},
      {"relationships", Regex("\\bpartner|relationship|dating|anniversary|ex-partner|breakup|divorce|engaged|married|"
                              "wedding\\b")},
      {"family", Regex("\\bmom|mother|dad|father|sister|brother|daughter|son|child|children|parenting schedule|"
                       "custody schedule|kids\\b")},
      {"places", Regex("\\bi live in\\b|\\blives in\\b|\\bi(?:'m| am) from\\b|^is from\\b|^location tie:|^home tie:|"
                       "^grew up in\\b|^family is in\\b|\\bmiss(?:es)?\\s+[a-z]|\\bhome country\\b|\\bhometown\\b|"
                       "\\breturn to\\b|\\bwant to go back to\\b|\\bmy family is in\\b")},
      {"work", Regex("\\bi work at\\b|\\bworks at\\b|^role:|job company:|job timing:|night shifts|overnights|"
                     "weekends|evenings\\b")},
      {"school", Regex("\\bi study at\\b|\\bstudies at\\b|current program:|nursing school|graduation timing:|"
                       "graduating soon\\b")},
      {"home", Regex("^living situation:|moving soon|move timing:|moving to|moving out|roommates|home purchase|"
                     "buying a home|bought a home\\b")},
      {"health", Regex("^medication:|pregnant|expecting a baby|due date:|gave birth|diagnos|therapy rhythm\\b")},
      {"preferences", Regex("^prefers |^likes |^loves |^dislikes |^avoids |^favorite:")},
      {"goals", Regex("^goal:|\\btrying to\\b|\\bwant to\\b|\\bworking on\\b|\\bplanning to\\b")},
      {"support", Regex("^calming practice:|^support rhythm:|helps me|works for me|grounding|coping|routine\\b")},
      {"emotions", Regex("^trigger:|spiral|panic|overwhelm|hard time around\\b")},
  };
  // Patterns are tried in order and the first hit wins. So "sober since my dad died" gives
  // substance_use, because that row comes before grief.
  std::string line = lower_prepared(text);
  for (const auto& row : rows) {
    if (row.pattern.test(line)) return row.group;
  }
  static const std::map<std::string, std::string> by_type = {
      {"identity", "identity"},   {"person", "people"},           {"life_event", "life_changes"},
      {"preference", "preferences"}, {"goal", "goals"},           {"trigger", "emotions"},
      {"support_plan", "support"}, {"relationship_context", "relationships"}};
  // With no pattern hit the record type chooses the group, and types without an entry, such as
  // general, give "general".
  auto found = by_type.find(type);
  return found == by_type.end() ? "general" : found->second;
}

// ---- Store decision and approval ---------------------------------------------------------------

namespace {

// The classifications that the store and approval decisions both need, worked out once per
// candidate.
struct Graded {
  std::string sensitivity;
  std::string type;
  double confidence;
  bool durable;
};

// A candidate's own "sensitive" is honoured, but any other sensitivity it carries is ignored in
// favour of the classifier, so a suggestion cannot lower it. Confidence falls back to the existing
// record's and then to 0.6.
Graded grade(const MemoryCandidate& candidate, const std::string& prepared, std::optional<double> fallback_confidence) {
  Graded g;
  g.sensitivity = candidate.sensitivity == std::optional<std::string>("sensitive")
                      ? "sensitive"
                      : classifyContinuitySensitivity(prepared);
  g.type = candidate.recordType && record_types().count(*candidate.recordType) ? *candidate.recordType
                                                                              : classifyContinuityRecordType(prepared);
  g.confidence = clamp01(candidate.confidence.value_or(fallback_confidence.value_or(0.6)));
  g.durable = isDurableRecordType(g.type) || (g.type == "life_event" && isDurableLifeEventMemory(prepared));
  return g;
}

}  // namespace

// Lines shorter than six UTF-16 units, and unstable candidates, are never stored. After that,
// sensitive lines and durable types are always stored, and life events only when durable. Other
// lines are dropped if they speak of soon or one-off events, and otherwise need a confidence of
// 0.6.
bool shouldStoreExtractedCandidate(const MemoryCandidate& candidate) {
  static const Regex kSoon("\\b(today|tonight|tomorrow|this weekend|next week|this week|later today|later tonight)\\b");
  static const Regex kOneOff("\\bappointment|exam|test|deadline|meeting|flight|concert|party|event\\b");
  std::string prepared = prepareContinuityLine(candidate.text);
  if (prepared.empty() || units(prepared) < 6 || !candidate.stable) return false;
  Graded g = grade(candidate, prepared, std::nullopt);
  if (g.sensitivity == "sensitive") return true;
  if (isDurableRecordType(g.type)) return true;
  if (g.type == "life_event") return isDurableLifeEventMemory(prepared);
  if (kSoon.test(prepared) || kOneOff.test(prepared)) return false;
  return g.confidence >= 0.6;
}

std::optional<std::string> approvalStatusForExtractedCandidate(const MemoryCandidate& candidate,
                                                               const std::optional<ExistingRecordSignal>& existing) {
  if (!shouldStoreExtractedCandidate(candidate)) return std::nullopt;
  std::string prepared = prepareContinuityLine(candidate.text);
  Graded g = grade(candidate, prepared, existing ? existing->confidence : std::nullopt);
  // Any existing record gives a reinforcement of at least 1, and a new line gives 0.
  int64_t reinforcement = existing ? std::max<int64_t>(existing->reinforcedCount, 0) + 1 : 0;
  // Sensitive lines always wait for the person's approval, whatever their confidence.
  if (g.sensitivity == "sensitive") return "pending_approval";
  // A durable line is approved once it is confident enough or already known. For example, a new
  // preference at 0.6 stays a candidate, but the same line with an existing record is approved.
  if (g.durable) return (g.confidence >= 0.68 || reinforcement >= 1) ? "approved" : "candidate";
  // A general line is approved only with high confidence and an existing record. For example, 0.9
  // with no prior record stays a candidate.
  if (g.type == "general" && g.confidence >= 0.86 && reinforcement >= 1) return "approved";
  return "candidate";
}

// ---- Record normalisation ----------------------------------------------------------------------

std::optional<ContinuityRecord> normalizeContinuityMemoryRecord(const Json& value, int64_t now) {
  if (!value.is_object()) return std::nullopt;
  ContinuityRecord r;
  r.text = prepareContinuityLine(string_field(value, "text").value_or(""));
  auto stored_key = string_field(value, "key");
  // A stored key is kept as written unless it is blank, in which case the line key of the prepared
  // text is used.
  r.key = stored_key && !text::trim(*stored_key).empty() ? *stored_key : ivraContinuityMemoryLineKey(r.text);
  // Records with no text are dropped. Together with the step above, this means every kept record
  // has a non-empty key and text.
  if (r.key.empty() || r.text.empty()) return std::nullopt;
  std::string source = lower_trimmed(string_field(value, "source").value_or(""));
  r.source = sources().count(source) ? source : "manual";
  r.createdAt = time_field(value, "createdAt").value_or(now);
  r.updatedAt = time_field(value, "updatedAt").value_or(r.createdAt);
  auto hidden = value.find("hidden");
  r.hidden = hidden != value.end() && hidden->is_boolean() && hidden->get<bool>();
  r.sensitivity = string_field(value, "sensitivity") == std::optional<std::string>("sensitive")
                      ? "sensitive"
                      : classifyContinuitySensitivity(r.text);
  auto type = string_field(value, "recordType");
  r.recordType = type && record_types().count(*type) ? *type : classifyContinuityRecordType(r.text);
  std::string canonical = normalizeContinuityCanonicalKey(string_field(value, "canonicalKey").value_or(""));
  if (canonical.empty()) canonical = deriveContinuityCanonicalKey(r.text, r.recordType);
  if (!canonical.empty()) r.canonicalKey = canonical;
  std::string group = validContinuityTopicGroup(string_field(value, "topicGroup").value_or(""));
  r.topicGroup = group.empty() ? deriveContinuityTopicGroup(r.text, r.recordType, r.canonicalKey) : group;
  r.lastRecalledAt = time_field(value, "lastRecalledAt");
  r.lastVerifiedAt = time_field(value, "lastVerifiedAt");
  // A valid stored status wins. Otherwise the status is inferred: hidden means rejected, and a
  // verified line or one from the user or manual source is approved. A remaining sensitive line is
  // pending, and anything else is approved.
  std::string status = lower_trimmed(string_field(value, "approvalStatus").value_or(""));
  if (status == "approved" || status == "candidate" || status == "pending_approval" || status == "rejected") {
    r.approvalStatus = status;
  } else if (r.hidden) {
    r.approvalStatus = "rejected";
  } else if (r.lastVerifiedAt || r.source == "user" || r.source == "manual") {
    r.approvalStatus = "approved";
  } else if (classifyContinuitySensitivity(r.text) == "sensitive") {
    r.approvalStatus = "pending_approval";
  } else {
    r.approvalStatus = "approved";
  }
  // Anything but the exact "pinned" reads as normal priority.
  r.priority = string_field(value, "priority") == std::optional<std::string>("pinned") ? "pinned" : "normal";
  r.confidence = clamp01(number_field(value, "confidence").value_or(0.55));
  r.recallCount = counter_field(value, "recallCount");
  r.reinforcedCount = counter_field(value, "reinforcedCount");
  r.correctionCount = counter_field(value, "correctionCount");
  r.scope = string_field(value, "scope") == std::optional<std::string>("thread") ? "thread" : "global";
  r.sourceThreadId = string_field(value, "sourceThreadId");
  r.lastConfirmedAt = time_field(value, "lastConfirmedAt");
  // An older record with only a verification time treats that time as its confirmation.
  if (!r.lastConfirmedAt) r.lastConfirmedAt = r.lastVerifiedAt;
  std::string sync = string_field(value, "syncState").value_or("");
  r.syncState = (sync == "synced" || sync == "dirty" || sync == "local_only") ? sync : "local_only";
  // Pin data is kept only on pinned records: pinnedAt defaults to updatedAt, and pinSource
  // survives only as "user".
  if (r.priority == "pinned") {
    r.pinnedAt = time_field(value, "pinnedAt").value_or(r.updatedAt);
    if (string_field(value, "pinSource") == std::optional<std::string>("user")) r.pinSource = "user";
  }
  return r;
}

// ---- The record map ----------------------------------------------------------------------------

const ContinuityRecord* RecordMap::find(const std::string& key) const {
  // at_ maps each key to its position in records_. The returned pointer stays valid only until the
  // map is next changed.
  auto found = at_.find(key);
  return found == at_.end() ? nullptr : &records_[found->second];
}

// An existing key is replaced in its position, so the order of records follows first insertion.
void RecordMap::put(ContinuityRecord record) {
  if (auto found = at_.find(record.key); found != at_.end()) {
    records_[found->second] = std::move(record);
    return;
  }
  at_.emplace(record.key, records_.size());
  records_.push_back(std::move(record));
}

void RecordMap::erase(const std::string& key) {
  auto found = at_.find(key);
  if (found == at_.end()) return;
  // Erasing shifts every later record down one place, so the whole index is rebuilt rather than
  // patched.
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(found->second));
  at_.clear();
  for (size_t i = 0; i < records_.size(); ++i) at_.emplace(records_[i].key, i);
}

// A linear scan that re-keys each record's text. It finds a record whose stored key differs from
// its line key.
const ContinuityRecord* RecordMap::find_by_line_key(const std::string& line_key) const {
  if (line_key.empty()) return nullptr;
  for (const auto& record : records_) {
    if (ivraContinuityMemoryLineKey(record.text) == line_key) return &record;
  }
  return nullptr;
}

// A stored canonical key is normalised before comparing. A record without one is compared on the
// key derived from its text and type.
const ContinuityRecord* RecordMap::find_by_canonical_key(const std::string& canonical_key) const {
  if (canonical_key.empty()) return nullptr;
  for (const auto& record : records_) {
    std::string own = record.canonicalKey ? normalizeContinuityCanonicalKey(*record.canonicalKey)
                                          : deriveContinuityCanonicalKey(record.text, record.recordType);
    if (own == canonical_key) return &record;
  }
  return nullptr;
}

RecordMap buildContinuityRecordMap(const Json& meta, int64_t now) {
  RecordMap map;
  if (meta.is_object() && meta.contains("memoryRecords") && meta["memoryRecords"].is_array()) {
    for (const auto& element : meta["memoryRecords"]) {
      // Invalid elements are skipped. A later record with the same key replaces an earlier one in
      // its position.
      if (auto record = normalizeContinuityMemoryRecord(element, now)) map.put(std::move(*record));
    }
  }
  // Legacy lines are lifted after the records, so a line already present as a record is not added
  // again.
  liftLegacyContinuityLines(map, meta, now);
  return map;
}

void liftLegacyContinuityLines(RecordMap& map, const Json& meta, int64_t now) {
  // Lifted lines are dated by the meta's update time, or by now when it has none.
  int64_t lifted_at = time_field(meta, "updatedAt").value_or(now);
  std::vector<std::string> legacy = string_list(meta.is_object() ? meta.value("memoryBank", Json()) : Json());
  for (auto& line : string_list(meta.is_object() ? meta.value("memoryCorpus", Json()) : Json())) legacy.push_back(line);
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> record_line_keys;
  // Record line keys are worked out only when there are legacy lines to check against them.
  if (!legacy.empty()) {
    for (const auto& record : map.records()) record_line_keys.insert(ivraContinuityMemoryLineKey(record.text));
  }
  size_t kept = 0;
  for (const auto& raw : legacy) {
    // The cap counts distinct lines long enough to keep, including those skipped below because a
    // record already holds them.
    if (kept >= IVRA_MEMORY_CORPUS_MAX_LINES) break;
    std::string line = prepareContinuityLine(raw);
    if (units(line) < 6) continue;
    std::string key = ivraContinuityMemoryLineKey(line);
    if (key.empty() || !seen.insert(key).second) continue;
    ++kept;
    // A lifted line's key is its line key, so the records lifted so far are found by key.
    if (map.find(key) || record_line_keys.count(key)) continue;
    ContinuityRecord r;
    r.key = key;
    r.text = line;
    r.source = "manual";
    r.createdAt = r.updatedAt = lifted_at;
    r.confidence = 0.6;
    r.recordType = classifyContinuityRecordType(line);
    r.sensitivity = classifyContinuitySensitivity(line);
    std::string canonical = deriveContinuityCanonicalKey(line, r.recordType);
    if (!canonical.empty()) r.canonicalKey = canonical;
    r.topicGroup = deriveContinuityTopicGroup(line, r.recordType, r.canonicalKey);
    r.approvalStatus = "approved";
    map.put(std::move(r));
  }
}

// Every field takes part, optional ones included, so two records are equal only when they would
// serialise alike.
bool ContinuityRecord::operator==(const ContinuityRecord& other) const {
  return std::tie(key, text, source, createdAt, updatedAt, confidence, recallCount, reinforcedCount, lastRecalledAt,
                  lastVerifiedAt, lastConfirmedAt, correctionCount, hidden, recordType, topicGroup, scope, sensitivity,
                  approvalStatus, sourceThreadId, syncState, priority, pinnedAt, pinSource, canonicalKey) ==
         std::tie(other.key, other.text, other.source, other.createdAt, other.updatedAt, other.confidence, other.recallCount,
                  other.reinforcedCount, other.lastRecalledAt, other.lastVerifiedAt, other.lastConfirmedAt,
                  other.correctionCount, other.hidden, other.recordType, other.topicGroup, other.scope, other.sensitivity,
                  other.approvalStatus, other.sourceThreadId, other.syncState, other.priority, other.pinnedAt,
                  other.pinSource, other.canonicalKey);
}

std::vector<ContinuityRecord> recordsNewestFirst(std::vector<ContinuityRecord> records) {
  // The stable sort keeps map order among records with the same update time.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
  return records;
}

void recomputeBankAndCorpus(const std::vector<ContinuityRecord>& records, const std::vector<std::string>& previous_bank,
                            const std::vector<std::string>& previous_corpus, std::vector<std::string>& bank,
                            std::vector<std::string>& corpus) {
  // Only visible, approved records feed the bank and corpus. Their line keys decide which earlier
  // lines may stay.
  std::vector<const ContinuityRecord*> visible;
  std::unordered_set<std::string> visible_keys;
  for (const auto& record : records) {
    if (!record.visible_approved()) continue;
    visible.push_back(&record);
    visible_keys.insert(ivraContinuityMemoryLineKey(record.text));
  }
  // Pinned lines lead, and then the newest lines.
  std::stable_sort(visible.begin(), visible.end(), [](const auto* a, const auto* b) {
    bool pinned_a = a->priority == "pinned", pinned_b = b->priority == "pinned";
    if (pinned_a != pinned_b) return pinned_a;
    return a->updatedAt > b->updatedAt;
  });
  std::vector<std::string> approved;
  for (const auto* record : visible) approved.push_back(record->text);
  // A previous bank or corpus line survives only if a visible approved record still has its line
  // key, which drops lines that were forgotten or demoted.
  auto kept = [&](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      std::string prepared = prepareContinuityLine(line);
      if (visible_keys.count(ivraContinuityMemoryLineKey(prepared))) out.push_back(prepared);
    }
    return out;
  };
  auto assemble = [](std::initializer_list<const std::vector<std::string>*> parts, size_t limit) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto* part : parts) {
      for (const auto& line : *part) {
        // The limit is checked before the skips, and lines under six units or repeating an earlier
        // line key are passed over.
        if (out.size() >= limit) return out;
        if (units(line) < 6) continue;
        if (!seen.insert(ivraContinuityMemoryLineKey(line)).second) continue;
        out.push_back(line);
      }
    }
    return out;
  };
  std::vector<std::string> kept_bank = kept(previous_bank);
  std::vector<std::string> kept_corpus = kept(previous_corpus);
  // The bank is approved lines followed by surviving bank lines. The corpus adds the new bank and
  // then the surviving corpus lines, so each is deduplicated across all its sources.
  bank = assemble({&approved, &kept_bank}, IVRA_MEMORY_BANK_MAX_LINES);
  corpus = assemble({&approved, &bank, &kept_corpus}, IVRA_MEMORY_CORPUS_MAX_LINES);
}

// ---- Merge -------------------------------------------------------------------------------------

std::string mergeContinuitySentences(std::string_view old_text, std::string_view new_text) {
  // Sentences are split at whitespace following '.', '!' or '?'. Each sentence is trimmed and its
  // closing punctuation removed.
  static const Regex kSplit("(?<=[.!?])\\s+");
  static const Regex kTrailing("[.!?]+$");
  auto split = [&](std::string_view text) {
    std::vector<std::string> out;
    std::string source(text);
    size_t position = 0;
    // The loop stops on the first search without a match, after taking the rest of the text as the
    // last sentence.
    while (position <= source.size()) {
      auto match = kSplit.search(source, position);
      size_t end = match ? match->begin : source.size();
      std::string sentence = text::trim(kTrailing.replace(text::trim(source.substr(position, end - position)), "", false));
      if (!sentence.empty()) out.push_back(sentence);
      if (!match) break;
      position = match->end;
    }
    return out;
  };
  std::vector<std::string> list;
  std::vector<std::string> keys;
  for (std::string_view text : {old_text, new_text}) {
    for (const auto& sentence : split(text)) {
      std::string key = ivraContinuityMemoryLineKey(sentence);
      bool placed = false;
      for (size_t i = 0; i < list.size(); ++i) {
        // Two sentences are the same when one's line key equals or contains the other's. The
        // longer one then takes the first one's place. For example, old "Moving to Leeds." and new
        // "Moving to Leeds in May. Excited." give "Moving to Leeds in May. Excited."
        if (keys[i] == key || keys[i].find(key) != std::string::npos || key.find(keys[i]) != std::string::npos) {
          if (units(sentence) > units(list[i])) {
            list[i] = sentence;
            keys[i] = key;
          }
          placed = true;
          break;
        }
      }
      if (!placed) {
        list.push_back(sentence);
        keys.push_back(key);
      }
    }
  }
  std::string out;
  for (const auto& sentence : list) {
    if (!out.empty()) out.push_back(' ');
    // Every kept sentence ends with "." whatever punctuation it had before.
    out += sentence + ".";
  }
  return out;
}

namespace {

// Deduplicates by line key and keeps the first form of a line.
void push_unique(std::vector<std::string>& lines, const std::string& line) {
  std::string key = ivraContinuityMemoryLineKey(line);
  for (const auto& existing : lines) {
    if (ivraContinuityMemoryLineKey(existing) == key) return;
  }
  lines.push_back(line);
}

// Whether a line with this line key was hidden or rejected anywhere in the map: such a line was
// forgotten by the person and is never learned again, whatever canonical key brought it here.
bool blocked_line(const RecordMap& map, const std::string& line_key) {
  for (const auto& record : map.records()) {
    if ((record.hidden || record.approvalStatus == "rejected") &&
        (record.key == line_key || ivraContinuityMemoryLineKey(record.text) == line_key)) {
      return true;
    }
  }
  return false;
}

}  // namespace

MergeResult applyExtractedCandidatesToContinuityMeta(const Json& meta_in, const std::vector<MemoryCandidate>& candidates,
                                                     const MergeOptions& options) {
  const int64_t now = options.now;
  Json meta = meta_in.is_object() ? meta_in : Json::object();
  RecordMap map = buildContinuityRecordMap(meta, now);
  MergeResult result;

  // For each candidate the steps are: find the record it matches, merge texts when they share a
  // canonical key, decide the key to write, grade it, then replace the old records with one merged
  // record.
  for (const auto& candidate : candidates) {
    std::string text = prepareContinuityLine(candidate.text);
    if (text.empty()) continue;
    std::string type = candidate.recordType && record_types().count(*candidate.recordType)
                           ? *candidate.recordType
                           : classifyContinuityRecordType(text);
    std::string line_key = ivraContinuityMemoryLineKey(text);
    std::string canonical = candidate.canonicalKey ? normalizeContinuityCanonicalKey(*candidate.canonicalKey) : "";
    if (canonical.empty()) canonical = deriveContinuityCanonicalKey(text, type);

    // The exact key is preferred, then a record whose text has the same line key, then one that
    // shares the canonical key.
    std::string match_key = line_key;
    if (!map.find(line_key)) {
      if (const auto* by_text = map.find_by_line_key(line_key)) {
        match_key = by_text->key;
      } else if (const auto* by_canonical = map.find_by_canonical_key(canonical)) {
        match_key = by_canonical->key;
      }
    }
    std::optional<ContinuityRecord> existing;
    if (const auto* found = map.find(match_key)) existing = *found;
    // A hidden or rejected match is never revived or updated, and the candidate is dropped.
    if (existing && (existing->hidden || existing->approvalStatus == "rejected")) continue;

    // Texts are merged only for canonical life events. Otherwise the candidate's text replaces the
    // existing one.
    std::string merged = existing && !canonical.empty() ? mergeContinuitySentences(existing->text, text) : text;
    if (merged.empty()) continue;
    std::string merged_key = ivraContinuityMemoryLineKey(merged);
    // A merged line that equals a forgotten or rejected one is not learned again either.
    if (blocked_line(map, merged_key)) continue;
    // The existing key is kept while the text is unchanged. A changed text moves the record to the
    // merged line's key.
    std::string write_key = existing && prepareContinuityLine(existing->text) == merged ? existing->key : merged_key;
    std::optional<ContinuityRecord> other;
    // A different record already stored under the new key is folded into the result as well.
    if (write_key != match_key) {
      if (const auto* found = map.find(write_key)) other = *found;
    }

    // The candidate's group comes first, then the existing record's, then the other's, and only
    // then a derived one.
    std::string group = validContinuityTopicGroup(candidate.topicGroup.value_or(""));
    if (group.empty() && existing) group = validContinuityTopicGroup(existing->topicGroup);
    if (group.empty() && other) group = validContinuityTopicGroup(other->topicGroup);
    std::optional<std::string> canonical_opt = canonical.empty() ? std::nullopt : std::optional(canonical);
    if (group.empty()) group = deriveContinuityTopicGroup(merged, type, canonical_opt);

    std::optional<ExistingRecordSignal> prior;
    if (existing || other) {
      ExistingRecordSignal signal;
      double confidence = 0;
      int64_t reinforced = 0;
      // Prior confidence is the higher of the two records'. Their reinforcement counts add up.
      for (const auto* r : {existing ? &*existing : nullptr, other ? &*other : nullptr}) {
        if (!r) continue;
        confidence = std::max(confidence, r->confidence);
        reinforced += r->reinforcedCount;
      }
      signal.confidence = confidence;
      signal.reinforcedCount = reinforced;
      prior = signal;
    }
    int64_t reinforcement = prior ? prior->reinforcedCount + 1 : 0;

    MemoryCandidate graded = candidate;
    graded.text = merged;
    graded.recordType = type;
    graded.canonicalKey = canonical_opt;
    std::optional<ExistingRecordSignal> signal;
    if (prior) signal = ExistingRecordSignal{prior->confidence, reinforcement};
    auto status = approvalStatusForExtractedCandidate(graded, signal);
    // A candidate that is not worth storing leaves the map untouched, including the records it
    // matched.
    if (!status) continue;

    // Both older records are erased before the merged one is put, so no stale key is left behind.
    // The put below replaces a record in place when its key equals write_key.
    if (other && (!existing || other->key != existing->key)) map.erase(other->key);
    if (existing && existing->key != write_key) map.erase(existing->key);

    ContinuityRecord r;
    r.key = write_key;
    r.text = merged;
    r.source = options.source;
    // createdAt takes the earliest creation time among the records that were merged.
    r.createdAt = now;
    for (const auto* e : {existing ? &*existing : nullptr, other ? &*other : nullptr}) {
      if (e) r.createdAt = std::min(r.createdAt, e->createdAt);
    }
    r.updatedAt = now;
    // Without a candidate confidence, heuristic sources start at 0.64 and others at 0.7. The
    // highest of these and the merged records' confidences is kept.
    double confidence = candidate.confidence.value_or(options.source == "heuristic" ? 0.64 : 0.7);
    bool any_approved = false, any_pending = false, any_pinned = false;
    std::optional<std::string> pin_source;
    for (const auto* e : {existing ? &*existing : nullptr, other ? &*other : nullptr}) {
      if (!e) continue;
      confidence = std::max(confidence, e->confidence);
      r.recallCount += e->recallCount;
      r.correctionCount += e->correctionCount;
      r.lastRecalledAt = latest({r.lastRecalledAt, e->lastRecalledAt});
      r.lastVerifiedAt = latest({r.lastVerifiedAt, e->lastVerifiedAt});
      r.lastConfirmedAt = latest({r.lastConfirmedAt, e->lastConfirmedAt});
      any_approved = any_approved || e->approvalStatus == "approved";
      any_pending = any_pending || e->approvalStatus == "pending_approval";
      if (e->priority == "pinned") {
        any_pinned = true;
        if (!pin_source && e->pinSource) pin_source = e->pinSource;
      }
    }
    r.confidence = clamp01(confidence);
    r.reinforcedCount = reinforcement;
    r.hidden = false;
    r.recordType = type;
    r.topicGroup = group;
    r.scope = "global";
    r.sensitivity = candidate.sensitivity == std::optional<std::string>("sensitive")
                        ? "sensitive"
                        : classifyContinuitySensitivity(merged);
    // Approval already given is kept, then pending; only a line with neither gets the freshly
    // graded status.
    r.approvalStatus = any_approved ? "approved" : any_pending ? "pending_approval" : *status;
    r.sourceThreadId = options.sourceThreadId;
    if (!r.sourceThreadId && existing) r.sourceThreadId = existing->sourceThreadId;
    if (!r.sourceThreadId && other) r.sourceThreadId = other->sourceThreadId;
    r.syncState = options.dirtySyncState;
    // A pin on either merged record carries over and is re-dated to now. Its source defaults to
    // "user".
    if (any_pinned) {
      r.priority = "pinned";
      r.pinnedAt = now;
      r.pinSource = pin_source.value_or("user");
    }
    r.canonicalKey = canonical_opt;
    map.put(r);

    // Each stored line is reported under its final status, once per line key.
    if (r.approvalStatus == "approved") {
      push_unique(result.approvedLines, r.text);
    } else if (r.approvalStatus == "pending_approval") {
      push_unique(result.pendingLines, r.text);
    } else {
      push_unique(result.candidateLines, r.text);
    }
    result.storedRecords.push_back(std::move(r));
  }

  std::vector<std::string> bank, corpus;
  // The bank and corpus are recomputed from the whole map, so lines dropped or demoted here also
  // leave them.
  recomputeBankAndCorpus(map.records(), string_list(meta.value("memoryBank", Json())),
                         string_list(meta.value("memoryCorpus", Json())), bank, corpus);
  Json records = Json::array();
  // Records are written newest first. The meta's update time marks this merge.
  for (const auto& record : recordsNewestFirst(map.records())) records.push_back(record.to_json());
  meta["memoryBank"] = bank;
  meta["memoryCorpus"] = corpus;
  meta["memoryRecords"] = std::move(records);
  meta["updatedAt"] = now;
  result.meta = std::move(meta);
  return result;
}

// Stored records are serialised the same way as records in the meta.
Json MergeResult::to_json() const {
  Json stored = Json::array();
  for (const auto& record : storedRecords) stored.push_back(record.to_json());
  return Json{{"meta", meta},
              {"approvedLines", approvedLines},
              {"candidateLines", candidateLines},
              {"pendingLines", pendingLines},
              {"storedRecords", std::move(stored)}};
}

}  // namespace ivra::memory
