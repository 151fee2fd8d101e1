// The thinking-pattern toolkit shared by the structured sessions and onboarding: the catalogue of
// twenty patterns, name normalisation, a deterministic rule detector for one automatic thought,
// explanation lines, the facts-versus-story splitter of overthinking lines, and the view model of
// the pattern card list. Nothing here stores data or calls a service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ivra {
class Services;
}

namespace ivra::tools {

using Json = nlohmann::json;

inline constexpr int DISTORTION_DETECTION_VERSION = 2;

struct DistortionMeta {
  std::string slug;
  std::string label;
  std::string description;
  std::string icon;
  std::string color;
  std::vector<std::string> aliases;
};

// The twenty patterns in catalogue order (the order decides partial matches).
const std::vector<DistortionMeta>& DISTORTION_CATALOG();
std::vector<std::string> DISTORTION_LABELS();
Json getDistortionCatalog();

// "shame", "ashamed" and "shameful" are emotions and never resolve to a pattern.
bool isBlockedDistortionKey(const Json& value);
// `value` is a text or an object with `slug`, `label` or `name`. Exact slug, label or alias
// first, then the first entry whose slug or label contains the key or is contained in it.
const DistortionMeta* findDistortionMeta(const Json& value);
std::optional<std::string> normalizeDistortionSlug(const Json& value);
// `values` is an array, one value, or a comma-separated text: distinct slugs in input order.
std::vector<std::string> normalizeDistortionSlugs(const Json& values, size_t limit = 20);

std::string getDistortionLabel(const std::string& slug);        // default: the slug itself
std::string getDistortionDescription(const std::string& slug);  // default: ""
std::string getDistortionIcon(const std::string& slug);         // default: "help-circle"
std::string getDistortionColor(const std::string& slug);        // default: "#5271FF"

struct DistortionCandidate {
  std::string slug;
  double score = 0;
  double confidence = 0;
  std::vector<std::string> evidencePhrases;  // exact excerpts of the thought, at most 4
  std::string rationale;
  std::string source = "rule";
};
struct DistortionDetection {
  std::vector<DistortionCandidate> candidates;
  std::vector<std::string> detectedSlugs;
  int version = DISTORTION_DETECTION_VERSION;
  bool fallbackUsed = true;
};
Json distortionCandidateToJson(const DistortionCandidate& candidate);
Json distortionDetectionToJson(const DistortionDetection& detection);

// Only the automatic thought is examined; the other inputs are carried for the caller's record.
DistortionDetection detectThoughtDistortionsByRules(const std::string& source, const std::string& automaticThought,
                                                    const std::string& situation);
// One line per catalogued candidate: "<label>: <rationale or description>", clipped to 160.
std::vector<std::string> buildDistortionExplanationLines(const std::vector<DistortionCandidate>& candidates);

// White space collapsed; when longer than `limit` UTF-16 units, the first limit - 1 units with
// trailing blanks removed, plus "...".
std::string clipDistortionText(std::string_view text, size_t limit);

// {facts: [..], stories: [..]} when a story cue follows some facts, else null.
Json splitOverthinkingFactsVsStoryLine(const std::string& text);
// {facts, stories, unknowns} from "Facts: ... Story: ... Unknowns: ..." style text (only the
// non-empty ones), else null. Text written before the first label is kept as a fact.
Json parseOverthinkingFactsStoryLabeledSections(const std::string& text);

// The pattern card list as the page draws it. `input`: slugs, suggestedSlugs, selectedSlugs,
// initialExpanded (true), collapsible (true), explanationsBySlug, variant, variantTone.
Json buildDistortionCardList(Services& services, const Json& input);

}  // namespace ivra::tools
