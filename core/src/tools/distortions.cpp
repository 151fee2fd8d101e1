/*
 * Detects cognitive distortions in an automatic thought with a fixed table of regex rules, and
 * keeps the distortion catalog that maps slugs, labels and aliases to display data. Detection
 * folds curly quotes, collects up to six excerpts per rule and merges rules that share a slug into
 * one candidate by adding their scores. It then drops candidates that fail a per-slug confirmation
 * check, applies penalties where two related distortions overlap, and keeps at most three scoring
 * at least 2.2. Free-form keys resolve through findDistortionMeta, which every slug normaliser and
 * the card list builder depend on. Two small parsers split one line of overthinking into facts and
 * stories, by cue phrases or by labelled sections.
 */
#include "tools/distortions.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "text/text_match.h"
#include "frame/i18n/i18n.h"
#include "runtime/services.h"
#include "runtime/text.h"

namespace ivra::tools {

using text::collapse_blanks;
using text::Pattern;

namespace {

// Straight quotes in place of curly ones; case is kept so that excerpts read as written.
std::string fold_quotes(std::string_view input) {
  // Works on raw UTF-8 bytes: E2 80 98/99 are the curly single quotes and E2 80 9C/9D the curly
  // double quotes. The `i + 2 < size` test needs both trailing bytes, so a sequence cut short at
  // the end is copied unchanged, as is any other E2 80 sequence.
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    auto byte = static_cast<unsigned char>(input[i]);
    if (byte == 0xE2 && i + 2 < input.size() && static_cast<unsigned char>(input[i + 1]) == 0x80) {
      auto last = static_cast<unsigned char>(input[i + 2]);
      if (last == 0x98 || last == 0x99) {
        out += '\'';
        i += 2;
        continue;
      }
      if (last == 0x9C || last == 0x9D) {
        out += '"';
        i += 2;
        continue;
      }
    }
    out += input[i];
  }
  return out;
}

// Used as the comparison key when excerpts are de-duplicated, and for the thought text that the
// confirmation checks run against.
std::string lower(std::string_view input) { return text::fold_for_match(input); }

// Trims, folds, then turns runs of whitespace or underscores into "-", so that labels and aliases
// written with spaces compare against the hyphenated slugs.
std::string lookup_form(std::string_view input) {
  static const Pattern kRuns("[\\s_]+");
  return kRuns.replace(lower(text::trim(input)), "-", true);
}

// Collects successive matches from left to right. After an empty match (end == begin), the next
// search starts one byte further on; without that step the loop would find the same empty match
// forever. `start <= size` still allows one empty match at the very end.
std::vector<std::string> find_all(const Pattern& pattern, std::string_view subject) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start <= subject.size()) {
    size_t begin = 0;
    size_t end = 0;
    if (!pattern.find(subject, start, begin, end)) break;
    found.emplace_back(subject.substr(begin, end - begin));
    start = end > begin ? end : end + 1;
  }
  return found;
}

// When low > high, low wins, because max is applied last.
double clamp(double value, double low, double high) { return std::max(low, std::min(high, value)); }

// One detection rule. Several rules may share a slug (all-or-nothing has two); detection merges
// them into one candidate whose score is the sum of the rules that found excerpts.
struct Rule {
  const char* slug;
  double score;
  std::vector<Pattern> patterns;
  const char* rationale;
};

// Order matters: the first matching rule for a slug creates its candidate and sets its starting
// confidence. Candidates keep this creation order, which breaks ties in the final stable sort.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = {
      {"all-or-nothing", 4,
       {Pattern("\\b(?:always|never|totally|completely|perfect|failure|worthless)\\b"),
        Pattern("\\b(?:bad at everything|good at nothing|ruined everything)\\b")},
       "The thought uses absolute or extreme language instead of leaving room for nuance."},
      {"overgeneralization", 3.8,
       {Pattern("\\b(?:once|one time|one mistake|one bad|one rejection)\\b.{0,60}?\\b(?:always|never|ever|again|everyone|no one|nobody)\\b"),
        Pattern("\\b(?:nobody will ever|no one will ever|this always happens|this never works)\\b")},
       "The thought stretches one painful moment into a bigger rule than the facts support."},
      {"all-or-nothing", 3.2, {Pattern("\\beither\\b.{0,50}?\\bor\\b")},
       "The thought narrows the moment into only two harsh options."},
      {"should-statements", 4.2,
       {Pattern("\\b(?:should|shouldn't|supposed to|ought to)\\b"),
        Pattern("\\b(?:i|you|we|they|he|she)\\s+(?:must|have to|need to)\\b"), Pattern("\\bmust never\\b")},
       "The thought turns the moment into a rigid rule about what had to happen."},
      {"mind-reading", 4.5,
       {Pattern("\\b(?:he thinks|she thinks|they think|everyone thinks|people think)\\b"),
        Pattern("\\b(?:he|she|they) must think\\b"),
        Pattern("\\b(?:probably think|judging me|judge me|hate me|disappointed in me|annoying|boring|weird|stupid)\\b")},
       "The thought assumes what someone else means or thinks without direct evidence."},
      {"jumping-to-conclusions", 3.1,
       {Pattern("\\bso (?:she|he|they|everyone|people) must be [a-z' ]+"), Pattern("\\bthat means [a-z' ]+")},
       "The thought jumps from a small cue to a firm conclusion before the facts are checked."},
      {"fortune-telling", 3.3,
       {Pattern("\\b(?:will|won't|going to|gonna|about to)\\b.{0,40}?\\b(?:fail|go badly|go wrong|lose|ruin|end up|be alone|get fired|be rejected|fall apart)\\b"),
        Pattern("\\b(?:nothing will change|it's over|it is over)\\b")},
       "The thought treats a negative future prediction as if it is already settled."},
      {"catastrophizing", 4.8,
       {Pattern("\\b(?:disaster|catastroph[a-z]*|awful|horrible|terrible|worst|life is over|career is over|everything will fall apart|unbearable|can't handle|cannot handle|blow up)\\b")},
       "The thought jumps toward the worst-case outcome instead of staying with the specific facts."},
      {"emotional-reasoning", 4.4,
       {Pattern("\\bi feel\\b[^.!?]{0,80}? so [^.!?]{0,80}"),
        Pattern("\\bi feel\\b[^.!?]{0,80}?\\b(?:which means|that means)\\b[^.!?]{0,80}"),
        Pattern("\\bbecause i feel\\b[^.!?]{0,80}"), Pattern("\\b(?:it feels true|feels true)\\b")},
       "The thought treats the feeling itself as proof that the conclusion is true."},
      {"labeling", 4.3,
       {Pattern("\\b(?:i am|i'm)\\s+(?:a\\s+)?(?:failure|loser|idiot|bad person|worthless|broken|pathetic|stupid|unlovable|crazy)\\b")},
       "The thought turns one painful moment into a fixed negative label."},
      {"disqualifying-the-positive", 4.1,
       {Pattern("\\b(?:doesn't count|does not count|just being nice|just being polite|only because|that doesn't really count|that does not really count)\\b")},
       "The thought rejects positive evidence as invalid or meaningless."},
      {"magnification", 3.6,
       {Pattern("\\bone (?:typo|comment|mistake|small thing)\\b.{0,60}?\\b(?:proves|means)\\b.{0,60}"),
        Pattern("\\b(?:proves my work is a mess|means my work is awful)\\b")},
       "The thought blows one flaw or risk out of proportion."},
      {"minimization", 3.4,
       {Pattern("\\b(?:not a big deal|it was nothing|that was nothing|just luck|just lucky|only a small thing)\\b")},
       "The thought shrinks strengths, progress, or positives until they barely count."},
      {"blaming", 3.8,
       {Pattern("\\b(?:all my manager's fault|all my managers fault|all their fault|because my coworker ruined it|they ruined it|their fault)\\b")},
       "The thought loads the whole outcome onto one person and flattens the fuller context."},
      {"control-fallacies", 3.8,
       {Pattern("\\b(?:out of my control|not in my control|nothing i do matters|no point trying|might as well give up|i should be able to control)\\b")},
       "The thought swings toward total helplessness or total responsibility."},
      {"heavens-reward-fallacy", 4,
       {Pattern("\\b(?:life owes me|i deserve a reward|after all i've done|after all i have done)\\b")},
       "The thought expects life to pay you back for suffering or effort."},
      {"sunk-cost-fallacy", 4,
       {Pattern("\\b(?:already spent so much time|already invested|cannot quit now|can't quit now|too far in)\\b")},
       "The thought gets trapped by past investment as if it must control the next step."},
      {"fairness-fallacy", 4,
       {Pattern("\\b(?:it'?s unfair|it is unfair|should be fair|should get the credit|deserve the credit)\\b")},
       "The thought gets pulled toward how things should be rather than what is workable now."},
      {"self-blame", 4,
       {Pattern("\\b(?:my fault|because of me|i caused|i ruined|this is on me)\\b"),
        Pattern("\\beven though (?:i could not control it|it was not in my control)\\b")},
       "The thought blames you for an outcome that was not fully in your control."},
      {"mental-filtering", 4,
       {Pattern("\\b(?:all i can think about is the one mistake|only notice what went wrong|ignore what went well|can'?t stop thinking about the mistake)\\b")},
       "The thought zooms in on the negative part of the picture and screens out the rest."},
      {"personalization", 3.5,
       {Pattern("\\b(?:it must be about me|something about me|they were quiet so it must be about me|they canceled the plan so it must be about me)\\b"),
        Pattern("\\b(?:because of me|my fault)\\b")},
       "The thought turns a neutral or unclear event into something about you without enough proof."},
  };
  return table;
}

// Whether a candidate holds up against the thought and its excerpts. Patterns without a check
// hold when they have excerpts.
bool confirmed(const std::string& slug, const std::string& thought_lower, const std::string& combined) {
  // Compiles each check pattern once and caches it in a function-local static map keyed by its
  // source text. The map is shared by every call.
  auto has = [&](const char* source) {
    static std::map<std::string, Pattern> cache;
    auto it = cache.find(source);
    if (it == cache.end()) it = cache.emplace(source, Pattern(source)).first;
    return it->second.matches(combined);
  };
  // Needs both a thinking or judging word and a named other person. "i'm boring" triggers the
  // mind-reading rule through "boring", but it has no he/she/they/people word, so it is dropped
  // here.
  if (slug == "mind-reading") {
    return has("\\b(?:think|thinking|judging|judge|mad at me|upset with me|hate me|disappointed in me|annoying|boring|weird|stupid)\\b") &&
           has("\\b(?:he|she|they|everyone|people|my manager|my friend|my partner)\\b");
  }
  // Needs both a feeling phrase and a named emotion. "i feel so stupid" matches the rule's first
  // pattern, but it names no emotion from the second list, so it is not confirmed.
  if (slug == "emotional-reasoning") {
    return has("\\b(?:i feel|i'm feeling|because i feel|it feels|feels true|must be)\\b") &&
           has("\\b(?:anxious|anxiety|afraid|fear|guilty|ashamed|embarrassed|sad|panic|panicked|scared|upset)\\b");
  }
  // The first three checks repeat the patterns of the two all-or-nothing rules, so a candidate
  // found by those rules normally passes. The last check adds shapes like "if it isn't perfect,
  // it's ruined".
  if (slug == "all-or-nothing") {
    return has("\\b(?:always|never|totally|completely|perfect|failure|worthless)\\b") ||
           has("\\b(?:bad at everything|good at nothing|ruined everything|all good|all bad)\\b") ||
           has("\\beither\\b.{0,50}?\\bor\\b") ||
           has("\\bif (?:i|it|this|that) (?:isn't|is not|wasn't|was not)\\b.{0,40}?\\b(?:failure|ruined|worthless|bad at everything)\\b");
  }
  if (slug == "catastrophizing") {
    // The stem is matched as a stem, so "catastrophe" and "catastrophic" confirm what the rule found.
    return has("\\b(?:disaster|catastroph[a-z]*|awful|horrible|terrible|worst|life is over|career is over|everything will fall apart|unbearable|can't handle|cannot handle|blow up)\\b");
  }
  // Passes on a self-reference phrase, or on a pronoun followed by a mood word and then "about
  // me", each gap at most 30 characters.
  if (slug == "personalization") {
    return has("\\b(?:about me|because of me|my fault|i caused|i ruined|on me)\\b") ||
           has("\\b(?:they|he|she)\\b.{0,30}?\\b(?:quiet|cancelled|canceled|upset|distant|off)\\b.{0,30}?\\babout me\\b");
  }
  // Needs "i am" or "i'm", and rejects thoughts that report someone else's view, such as "they
  // think i'm a loser". That pattern is checked against the thought alone, not the excerpts.
  if (slug == "labeling") {
    static const Pattern kOtherThinks(
        "\\b(?:he thinks|she thinks|they think|everyone thinks|people think|he must think|she must think|they must think|probably think)\\b.{0,30}?\\b(?:i am|i'm)\\b");
    return has("\\b(?:i am|i'm)\\b") && !kOtherThinks.matches(thought_lower);
  }
  // Slugs without a check are kept whenever their rules produced excerpts.
  return true;
}

// Confidence is floored at 0.25 here, below the final 0.35 floor. Example: 0.55 - 0.12 = 0.43, and
// score 3.3 - 1.2 = 2.1.
void penalise(DistortionCandidate& candidate, double score, double confidence) {
  candidate.score -= score;
  candidate.confidence = std::max(0.25, candidate.confidence - confidence);
}

}  // namespace

// Twenty entries: slug, label, description, icon, color, aliases. Every slug in the rule table
// appears here, and catalog order is the order in which findDistortionMeta's fallback scan tries
// entries.
const std::vector<DistortionMeta>& DISTORTION_CATALOG() {
  static const std::vector<DistortionMeta> catalog = {
      {"all-or-nothing", "All-or-Nothing Thinking", "Seeing things in extremes: perfect or failure.", "circle-half-full", "#000000", {"all or nothing", "all or nothing thinking", "all-or-nothing-thinking"}},
      {"overgeneralization", "Overgeneralization", "Drawing broad conclusions from a single event.", "scatter-plot", "#FFA500", {"over generalization"}},
      {"mind-reading", "Mind Reading", "Assuming you know what others are thinking.", "eye", "#2563EB", {"mind reading"}},
      {"jumping-to-conclusions", "Jumping to Conclusions", "Leaping to negative conclusions without evidence.", "fast-forward", "#3F51B5", {"jumping to conclusions"}},
      {"fortune-telling", "Fortune Telling", "Treating a negative prediction as fact.", "crystal-ball", "#8A2BE2", {"fortune telling"}},
      {"catastrophizing", "Catastrophizing", "Expecting the worst-case scenario.", "alert-triangle", "#FF4500", {}},
      {"emotional-reasoning", "Emotional Reasoning", "Believing feelings reflect reality.", "heart", "#DC2626", {"emotional reasoning", "emotional resoning", "emotional resaning", "emotional reasonning"}},
      {"should-statements", "Should Statements", "Pressuring yourself or others with rigid rules.", "gavel", "#2E8B57", {"should statements", "shoulds"}},
      {"labeling", "Labeling", "Reducing yourself or others to one harsh label.", "tag", "#A52A2A", {}},
      {"disqualifying-the-positive", "Disqualifying the Positive", "Rejecting positive evidence as unimportant.", "thumbs-down", "#C62828", {"disqualifying the positive", "discounting the positive", "discounting positive", "disqualifying positive"}},
      {"magnification", "Magnification", "Blowing mistakes or risks out of proportion.", "zoom-in", "#0097A7", {}},
      {"minimization", "Minimization", "Shrinking strengths, progress, or positives.", "zoom-out", "#00796B", {}},
      {"blaming", "Blaming", "Putting all the fault on yourself or someone else.", "user-x", "#FF6F00", {}},
      {"control-fallacies", "Control Fallacies", "Feeling either overly responsible or completely helpless.", "settings", "#3949AB", {"control fallacies", "control fallacy"}},
      {"heavens-reward-fallacy", "Heaven's Reward Fallacy", "Expecting life to pay you back for your suffering.", "gift", "#FFB300", {"heaven's reward fallacy", "heavens reward fallacy"}},
      {"sunk-cost-fallacy", "Sunk Cost Fallacy", "Staying stuck because you already invested so much.", "dollar-sign", "#008080", {"sunk cost fallacy"}},
      {"fairness-fallacy", "Fairness Fallacy", "Fixating on how things should be fair.", "scale-balance", "#9C27B0", {"fairness fallacy"}},
      {"self-blame", "Self-Blame", "Blaming yourself for things you did not fully control.", "user-minus", "#D32F2F", {"self blame", "self blaming"}},
      {"mental-filtering", "Mental Filtering", "Only noticing the negative part of the picture.", "filter", "#6A1B9A", {"mental filtering", "mental filter", "filtering"}},
      {"personalization", "Personalization", "Making neutral events about you without clear proof.", "account-question", "#1E90FF", {"self blame about me", "taking it personally"}},
  };
  return catalog;
}

// Labels in catalog order.
std::vector<std::string> DISTORTION_LABELS() {
  std::vector<std::string> labels;
  for (const auto& entry : DISTORTION_CATALOG()) labels.push_back(entry.label);
  return labels;
}

// The catalog as a JSON list with the same six fields for each entry.
Json getDistortionCatalog() {
  Json list = Json::array();
  for (const auto& entry : DISTORTION_CATALOG()) {
    list.push_back({{"slug", entry.slug}, {"label", entry.label}, {"description", entry.description},
                    {"icon", entry.icon}, {"color", entry.color}, {"aliases", entry.aliases}});
  }
  return list;
}

namespace {
// A string is used as it stands. For an object, the first of slug, label or name that is a
// non-blank string is used. Anything else gives "", which findDistortionMeta rejects.
std::string key_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    for (const char* field : {"slug", "label", "name"}) {
      if (value.contains(field) && value[field].is_string() && !text::trim(value[field].get<std::string>()).empty()) {
        return value[field].get<std::string>();
      }
    }
  }
  return "";
}
}  // namespace

// Example: {"label": "Ashamed"} → "ashamed" → true. findDistortionMeta repeats this check, so
// these keys never resolve to a catalog entry.
bool isBlockedDistortionKey(const Json& value) {
  std::string key = lookup_form(key_of(value));
  return key == "shame" || key == "ashamed" || key == "shameful";
}

// Three passes, and an earlier pass always wins: exact slug or label, then aliases, then substring
// either way. Example "blame": no exact label, and alias "self blame" gives "self-blame" ≠
// "blame". In the substring pass "blaming" does not contain "blame", but "self-blame" does, so it
// resolves to self-blame.
const DistortionMeta* findDistortionMeta(const Json& value) {
  std::string key = lookup_form(key_of(value));
  if (key.empty() || key == "shame" || key == "ashamed" || key == "shameful") return nullptr;
  const auto& catalog = DISTORTION_CATALOG();
  for (const auto& entry : catalog) {
    if (entry.slug == key || lookup_form(entry.label) == key) return &entry;
  }
  for (const auto& entry : catalog) {
    for (const auto& alias : entry.aliases) {
      if (lookup_form(alias) == key) return &entry;
    }
  }
  for (const auto& entry : catalog) {
    std::string label = lookup_form(entry.label);
    if (entry.slug.find(key) != std::string::npos || key.find(entry.slug) != std::string::npos ||
        label.find(key) != std::string::npos || key.find(label) != std::string::npos) {
      return &entry;
    }
  }
  return nullptr;
}

std::optional<std::string> normalizeDistortionSlug(const Json& value) {
  const DistortionMeta* meta = findDistortionMeta(value);
  if (!meta) return std::nullopt;
  return meta->slug;
}

// Takes an array, a comma-separated string or one value; null gives an empty list. The limit caps
// the number of distinct slugs kept, and later duplicates are skipped: "mind reading,
// mind-reading" yields one slug.
std::vector<std::string> normalizeDistortionSlugs(const Json& values, size_t limit) {
  std::vector<Json> items;
  if (values.is_array()) {
    for (const auto& item : values) items.push_back(item);
  } else if (values.is_string()) {
    std::string all = values.get<std::string>();
    size_t start = 0;
    // `<=` makes a trailing comma yield a final empty piece ("a," → "a", ""). An empty piece
    // resolves to nothing.
    while (start <= all.size()) {
      size_t comma = all.find(',', start);
      if (comma == std::string::npos) comma = all.size();
      items.emplace_back(all.substr(start, comma - start));
      start = comma + 1;
    }
  } else if (!values.is_null()) {
    items.push_back(values);
  }
  std::vector<std::string> slugs;
  for (const auto& item : items) {
    if (slugs.size() >= limit) break;
    auto slug = normalizeDistortionSlug(item);
    if (slug && std::find(slugs.begin(), slugs.end(), *slug) == slugs.end()) slugs.push_back(*slug);
  }
  return slugs;
}

namespace {
// Exact slug match only, unlike findDistortionMeta; nullptr for anything else.
const DistortionMeta* by_slug(const std::string& slug) {
  for (const auto& entry : DISTORTION_CATALOG()) {
    if (entry.slug == slug) return &entry;
  }
  return nullptr;
}
}  // namespace

// Unknown slugs fall back: the label is the slug itself, the description "", the icon
// "help-circle", and the color a fixed default.
std::string getDistortionLabel(const std::string& slug) {
  const auto* meta = by_slug(slug);
  return meta ? meta->label : slug;
}
std::string getDistortionDescription(const std::string& slug) {
  const auto* meta = by_slug(slug);
  return meta ? meta->description : "";
}
std::string getDistortionIcon(const std::string& slug) {
  const auto* meta = by_slug(slug);
  return meta ? meta->icon : "help-circle";
}
std::string getDistortionColor(const std::string& slug) {
  const auto* meta = by_slug(slug);
  return meta ? meta->color : "#5271FF";
}

// Length is counted in UTF-16 units. An over-long text keeps limit - 1 units, loses trailing
// spaces and gains "...", so the result can reach limit + 2 units: 200 units at limit 160 → 159 +
// "..." = 162. At limit 0 a non-empty text becomes "...".
std::string clipDistortionText(std::string_view input, size_t limit) {
  std::string collapsed = collapse_blanks(input);
  if (text::utf16_length(collapsed) <= limit) return collapsed;
  std::string cut = text::utf16_prefix(collapsed, limit > 0 ? limit - 1 : 0);
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + "...";
}

Json distortionCandidateToJson(const DistortionCandidate& candidate) {
  return {{"slug", candidate.slug},
          {"score", candidate.score},
          {"confidence", candidate.confidence},
          {"evidencePhrases", candidate.evidencePhrases},
          {"rationale", candidate.rationale},
          {"source", candidate.source}};
}

// Rule detection never sets version or fallbackUsed, so those fields carry the struct's defaults.
Json distortionDetectionToJson(const DistortionDetection& detection) {
  Json candidates = Json::array();
  for (const auto& candidate : detection.candidates) candidates.push_back(distortionCandidateToJson(candidate));
  return {{"candidates", candidates},
          {"detectedSlugs", detection.detectedSlugs},
          {"version", detection.version},
          {"fallbackUsed", detection.fallbackUsed}};
}

// Only the automatic thought is read; source and situation are ignored. A thought that is empty
// after blank-collapsing gives an empty detection.
DistortionDetection detectThoughtDistortionsByRules(const std::string& /*source*/, const std::string& automaticThought,
                                                    const std::string& /*situation*/) {
  DistortionDetection result;
  // With curly quotes folded, patterns written with straight apostrophes ("can't", "i'm") also
  // match text typed with curly ones.
  std::string thought = fold_quotes(collapse_blanks(automaticThought));
  if (thought.empty()) return result;

  std::vector<DistortionCandidate> candidates;
  for (const auto& rule : rules()) {
    // Up to six distinct excerpts per rule, de-duplicated case-insensitively. Once six are held,
    // later matches are still scanned but discarded.
    std::vector<std::string> excerpts;
    std::set<std::string> seen;
    for (const auto& pattern : rule.patterns) {
      for (const auto& match : find_all(pattern, thought)) {
        std::string excerpt = collapse_blanks(match);
        if (excerpt.empty() || excerpts.size() >= 6) continue;
        if (seen.insert(lower(excerpt)).second) excerpts.push_back(excerpt);
      }
    }
    if (excerpts.empty()) continue;
    auto existing = std::find_if(candidates.begin(), candidates.end(),
                                 [&](const DistortionCandidate& c) { return c.slug == rule.slug; });
    // The first rule for a slug sets confidence to score/6, clamped to [0.35, 0.92]:
    // catastrophizing 4.8 → 0.8, all-or-nothing 4 → about 0.667.
    if (existing == candidates.end()) {
      DistortionCandidate candidate;
      candidate.slug = rule.slug;
      candidate.score = rule.score;
      candidate.confidence = clamp(rule.score / 6, 0.35, 0.92);
      candidate.evidencePhrases = excerpts;
      candidate.rationale = rule.rationale;
      candidates.push_back(candidate);
      continue;
    }
    // A later rule for the same slug adds its score. "either i pass or i'm a failure" hits both
    // all-or-nothing rules: 4 + 3.2 = 7.2, with confidence max(0.667, 0.533) = 0.667 and the cap
    // raised to 0.95.
    existing->score += rule.score;
    existing->confidence = clamp(std::max(existing->confidence, rule.score / 6), 0.35, 0.95);
    for (const auto& excerpt : excerpts) {
      if (existing->evidencePhrases.size() >= 6) break;
      bool duplicate = std::any_of(existing->evidencePhrases.begin(), existing->evidencePhrases.end(),
                                   [&](const std::string& phrase) { return lower(phrase) == lower(excerpt); });
      if (!duplicate) existing->evidencePhrases.push_back(excerpt);
    }
    // Keeps whichever rationale is longer after clipping to 160 units; on a tie the existing one
    // stays.
    if (text::utf16_length(clipDistortionText(rule.rationale, 160)) >
        text::utf16_length(clipDistortionText(existing->rationale, 160))) {
      existing->rationale = rule.rationale;
    }
  }

  std::string thought_lower = lower(thought);
  std::vector<DistortionCandidate> kept;
  for (auto& candidate : candidates) {
    // Confirmation sees the folded thought plus every folded excerpt, joined with spaces.
    std::string combined = thought_lower;
    for (const auto& phrase : candidate.evidencePhrases) combined += " " + lower(phrase);
    if (confirmed(candidate.slug, thought_lower, combined)) kept.push_back(candidate);
  }

  // Returns pointers into `kept`, which is not resized after this, so the pointers stay valid
  // through the penalties below.
  auto find = [&](const char* slug) -> DistortionCandidate* {
    for (auto& candidate : kept) {
      if (candidate.slug == slug) return &candidate;
    }
    return nullptr;
  };
  // Fortune-telling is penalised unless it strictly outscores catastrophizing. With both found by
  // one rule each, 3.3 falls to 2.1, below the 2.2 cut, so it is dropped.
  if (auto *catastrophe = find("catastrophizing"), *fortune = find("fortune-telling"); catastrophe && fortune) {
    if (!(fortune->score > catastrophe->score)) penalise(*fortune, 1.2, 0.12);
  }
  // Jumping-to-conclusions comes from one rule scoring 3.1, so this 1-point penalty always takes
  // it to 2.1, and it is always dropped when mind-reading is kept.
  if (auto *mind = find("mind-reading"), *jumping = find("jumping-to-conclusions"); mind && jumping) {
    penalise(*jumping, 1, 0.08);
  }
  // The lower of the two loses 1.1, personalization on a tie. "because of me" matches both rules;
  // personalization (3.5) then drops to 2.4 and is still kept beside self-blame (4).
  if (auto *self = find("self-blame"), *personal = find("personalization"); self && personal) {
    (personal->score <= self->score ? personal : self)->score -= 1.1;
  }
  // The lower of the two loses 0.9, minimization on a tie: 3.4 → 2.5, so it survives alongside
  // disqualifying-the-positive (4.1).
  if (auto *disq = find("disqualifying-the-positive"), *mini = find("minimization"); disq && mini) {
    (mini->score <= disq->score ? mini : disq)->score -= 0.9;
  }

  // Keeps scores of at least 2.2, sorted high to low (ties keep catalog-rule order), at most
  // three.
  std::vector<DistortionCandidate> strong;
  for (auto& candidate : kept) {
    if (candidate.score >= 2.2) strong.push_back(candidate);
  }
  std::stable_sort(strong.begin(), strong.end(),
                   [](const DistortionCandidate& a, const DistortionCandidate& b) { return a.score > b.score; });
  if (strong.size() > 3) strong.resize(3);
  for (auto& candidate : strong) {
    // Lifts any confidence that penalise floored at 0.25 back to 0.35, and keeps at most four
    // evidence phrases.
    candidate.confidence = clamp(candidate.confidence, 0.35, 0.95);
    if (candidate.evidencePhrases.size() > 4) candidate.evidencePhrases.resize(4);
    result.detectedSlugs.push_back(candidate.slug);
  }
  result.candidates = strong;
  return result;
}

// One "Label: reason" line per candidate, with the reason clipped to 160 units. The catalog
// description stands in for a blank rationale, and slugs not in the catalog are skipped.
std::vector<std::string> buildDistortionExplanationLines(const std::vector<DistortionCandidate>& candidates) {
  std::vector<std::string> lines;
  for (const auto& candidate : candidates) {
    const auto* meta = by_slug(candidate.slug);
    if (!meta) continue;
    std::string reason = text::trim(candidate.rationale).empty() ? meta->description : candidate.rationale;
    lines.push_back(meta->label + ": " + clipDistortionText(reason, 160));
  }
  return lines;
}

namespace {
// Cut to 240 UTF-16 units before any matching, so a cue or label past that point is never seen.
std::string normalise_line(const std::string& input) {
  return text::utf16_prefix(collapse_blanks(fold_quotes(input)), 240);
}

// Characters in `leading` are removed from the front and those in `trailing` from the back. An
// empty `leading` set removes nothing, and a value made only of stripped characters becomes "".
std::string strip_edges(std::string value, const std::string& leading, const std::string& trailing) {
  size_t start = value.find_first_not_of(leading);
  value = start == std::string::npos ? "" : value.substr(start);
  size_t end = value.find_last_not_of(trailing);
  value = end == std::string::npos ? "" : value.substr(0, end + 1);
  return value;
}
}  // namespace

// Cues are tried in list order, and the first match that does not start at position 0 splits the
// line. Example: "she didn't reply and now i'm thinking she's mad" → facts "she didn't reply",
// story "and now i'm thinking she's mad", with the cue kept in the story. A match at 0 is passed
// over and the search goes on.
Json splitOverthinkingFactsVsStoryLine(const std::string& input) {
  std::string line = normalise_line(input);
  if (line.empty()) return nullptr;
  static const std::vector<Pattern> cues = {
      Pattern("\\b(?:and|but)\\s+(?:now\\s+)?(?:(?:i am|i'm|i)\\s+)?(?:keep\\s+)?(?:telling myself|thinking|assuming|worrying|reading it as)\\b"),
      Pattern("\\b(?:which|and|but)\\s+(?:makes|made)\\s+me think\\b"),
      Pattern("\\b(?:so|and|but)\\s+(?:i think|my story is|the story is)\\b"),
      Pattern("\\bwhat (?:i'm|i am) making it mean is\\b|\\bwhat i make it mean is\\b"),
      Pattern("\\bit\\s+(?:means|must mean|probably means)\\b"),
  };
  for (const auto& cue : cues) {
    size_t start = 0;
    size_t begin = 0;
    size_t end = 0;
    while (cue.find(line, start, begin, end)) {
      if (begin > 0) {
        std::string facts = strip_edges(line.substr(0, begin), "", " \t.,;:!?-");
        std::string story = strip_edges(line.substr(begin), " \t.,;:!?-", " \t");
        // An empty side ends the parse with null, and no later cue is tried.
        if (facts.empty() || story.empty()) return nullptr;
        return Json{{"facts", Json::array({facts})}, {"stories", Json::array({story})}};
      }
      start = end > begin ? end : end + 1;
    }
  }
  return nullptr;
}

// Only the first occurrence of each label counts, and labels are ordered by position. Example:
// "facts: she left early. story is she's mad" → facts ["she left early."], stories ["she's mad"],
// with the ": " and the leading "is" stripped.
Json parseOverthinkingFactsStoryLabeledSections(const std::string& input) {
  std::string line = normalise_line(input);
  if (line.empty()) return nullptr;
  struct Label {
    const char* field;
    Pattern pattern;
    size_t begin = 0;
    size_t end = 0;
  };
  std::vector<Label> labels = {{"facts", Pattern("\\bfacts?\\b")},
                               {"stories", Pattern("\\bstor(?:y|ies)\\b")},
                               {"unknowns", Pattern("\\bunknowns?\\b")}};
  std::vector<Label*> found;
  for (auto& label : labels) {
    if (label.pattern.find(line, 0, label.begin, label.end)) found.push_back(&label);
  }
  if (found.empty()) return nullptr;
  std::sort(found.begin(), found.end(), [](const Label* a, const Label* b) { return a->begin < b->begin; });

  static const Pattern kLeadingVerb("^(?:is|are)\\b\\s*");
  static const Pattern kLeadingHead("^in my head\\s+(?:is|are)\\b\\s*");
  Json sections = Json::object();
  // Text before the first label is what the person reported first: it counts as a fact.
  std::string before = strip_edges(line.substr(0, found.front()->begin), " \t-:", " \t-:;,");
  // This leading fact comes before any body under an explicit facts label, which is appended after
  // it.
  if (!before.empty()) sections["facts"] = Json::array({before});
  for (size_t i = 0; i < found.size(); ++i) {
    size_t stop = i + 1 < found.size() ? found[i + 1]->begin : line.size();
    std::string body = strip_edges(line.substr(found[i]->end, stop - found[i]->end), " \t:-", " \t");
    // "in my head is/are" is dropped only from a story body; every body then loses a leading "is"
    // or "are".
    if (std::string(found[i]->field) == "stories") body = kLeadingHead.replace(body, "");
    body = text::trim(kLeadingVerb.replace(body, ""));
    body = strip_edges(body, " \t:-", " \t-");
    if (body.empty()) continue;
    if (!sections.contains(found[i]->field)) sections[found[i]->field] = Json::array();
    sections[found[i]->field].push_back(body);
  }
  // Null when there was no leading text and every label's body came out empty.
  if (sections.empty()) return nullptr;
  return sections;
}

// Builds display cards for `slugs`. A slug that is also selected is not marked suggested, and only
// suggested cards get the badge text. A translation that is not a string falls back to the catalog
// label or description. Seven slugs carry an animation; the rest get null.
Json buildDistortionCardList(Services& services, const Json& input) {
  auto slugs_of = [&](const char* field) {
    return input.is_object() && input.contains(field) ? normalizeDistortionSlugs(input[field]) : std::vector<std::string>{};
  };
  auto contains = [](const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  std::vector<std::string> slugs = slugs_of("slugs");
  std::vector<std::string> suggested = slugs_of("suggestedSlugs");
  std::vector<std::string> selected = slugs_of("selectedSlugs");
  Json explanations = input.is_object() ? input.value("explanationsBySlug", Json::object()) : Json::object();
  bool expanded = input.is_object() ? input.value("initialExpanded", true) : true;
  static const std::map<std::string, Json> animations = {
      {"emotional-reasoning", {{"kind", "pulse"}, {"scale", 1.3}, {"durationMs", 300}}},
      {"mind-reading", {{"kind", "blink"}, {"opacity", 0.5}, {"durationMs", 250}}},
      {"control-fallacies", {{"kind", "turn"}, {"everyMs", 2000}}},
      {"disqualifying-the-positive", {{"kind", "flip"}, {"durationMs", 1000}, {"pauseMs", 500}}},
      {"magnification", {{"kind", "breathe"}, {"scale", 1.18}, {"durationMs", 350}, {"pauseMs", 300}}},
      {"minimization", {{"kind", "breathe"}, {"scale", 0.85}, {"durationMs", 350}, {"pauseMs", 300}}},
      {"heavens-reward-fallacy", {{"kind", "bob"}, {"points", 3}, {"durationMs", 700}, {"pauseMs", 400}}},
  };
  Json cards = Json::array();
  for (const auto& slug : slugs) {
    // The slugs come from normalizeDistortionSlugs, which returns only catalog slugs, so this
    // exact lookup finds an entry.
    const auto* meta = by_slug(slug);
    Json label = i18n::getTranslationObject(services, "distortions." + slug + ".label", meta->label);
    Json description = i18n::getTranslationObject(services, "distortions." + slug + ".description", meta->description);
    bool is_selected = contains(selected, slug);
    bool is_suggested = contains(suggested, slug) && !is_selected;
    Json card = {{"slug", slug},
                 {"label", label.is_string() ? label : Json(meta->label)},
                 {"description", description.is_string() ? description : Json(meta->description)},
                 {"icon", meta->icon},
                 {"color", meta->color},
                 {"selected", is_selected},
                 {"suggested", is_suggested},
                 {"badge", is_suggested ? Json(i18n::t(services, "finalReview.possible_badge")) : Json(nullptr)},
                 {"expanded", expanded},
                 {"animation", animations.count(slug) ? animations.at(slug) : Json(nullptr)}};
    // Only string explanations are copied; other values for a slug are ignored.
    if (explanations.is_object() && explanations.contains(slug) && explanations[slug].is_string()) {
      card["explanation"] = explanations[slug];
    }
    cards.push_back(card);
  }
  return {{"cards", cards},
          {"collapsible", input.is_object() ? input.value("collapsible", true) : true},
          {"variant", input.is_object() ? input.value("variant", "default") : "default"},
          {"variantTone", input.is_object() ? input.value("variantTone", "light") : "light"}};
}

}  // namespace ivra::tools
