// The thinking-pattern and emotion toolkit on the bridge: "tools.<name>".
#include "runtime/operations.h"
#include "runtime/services.h"
#include "tools/distortions.h"
#include "tools/emotions.h"

namespace ivra::tools {

namespace {
// Turns a catalog entry into a JSON object with its slug, label, description, icon, color and
// aliases. A lookup that found nothing becomes JSON null rather than an empty object, so the page
// can test for a miss directly.
Json meta_json(const DistortionMeta* meta) {
  if (!meta) return nullptr;
  return {{"slug", meta->slug}, {"label", meta->label}, {"description", meta->description},
          {"icon", meta->icon}, {"color", meta->color}, {"aliases", meta->aliases}};
}
// An empty optional becomes JSON null and a present one becomes its string, so a slug that could
// not be normalized reads as null on the bridge.
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
}  // namespace

// Each handler takes its positional arguments from the JSON params through Args and returns JSON.
// Only the card-list and emotion-bar builders use the Services they are given.
IVRA_REGISTER_OPERATIONS(ops) {
  ops.add("tools.getDistortionCatalog", [](Services&, const Json&) -> Result<Json> { return getDistortionCatalog(); });
  ops.add("tools.findDistortionMeta",
          [](Services&, const Json& p) -> Result<Json> { return meta_json(findDistortionMeta(Args(p).at(0))); });
  ops.add("tools.normalizeDistortionSlug",
          [](Services&, const Json& p) -> Result<Json> { return optional_json(normalizeDistortionSlug(Args(p).at(0))); });
  ops.add("tools.normalizeDistortionSlugs", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    // The first argument is the raw list and the second bounds how many slugs come back, with 20
    // as the fallback given to number_or. The number is cast to size_t before the call.
    return Json(normalizeDistortionSlugs(args.at(0), static_cast<size_t>(args.number_or(1, 20))));
  });
  ops.add("tools.isBlockedDistortionKey",
          [](Services&, const Json& p) -> Result<Json> { return Json(isBlockedDistortionKey(Args(p).at(0))); });
  ops.add("tools.detectThoughtDistortionsByRules", [](Services&, const Json& p) -> Result<Json> {
    // A missing or non-object first argument becomes an empty object, and each absent field reads
    // as an empty string, so detection runs on any input.
    Json input = Args(p).object_or_empty(0);
    return distortionDetectionToJson(detectThoughtDistortionsByRules(
        input.value("source", ""), input.value("automaticThought", ""), input.value("situation", "")));
  });
  // Runs the same rule-based detection as tools.detectThoughtDistortionsByRules on the same three
  // fields, and returns the same JSON shape.
  ops.add("tools.analyzeThoughtDistortions", [](Services&, const Json& p) -> Result<Json> {
    Json input = Args(p).object_or_empty(0);
    return distortionDetectionToJson(detectThoughtDistortionsByRules(
        input.value("source", ""), input.value("automaticThought", ""), input.value("situation", "")));
  });
  ops.add("tools.buildDistortionExplanationLines", [](Services&, const Json& p) -> Result<Json> {
    std::vector<DistortionCandidate> candidates;
    Json list = Args(p).at(0);
    // A non-array argument is treated as an empty list and non-object items are skipped, so
    // malformed input yields fewer lines instead of an error.
    for (const auto& item : list.is_array() ? list : Json::array()) {
      if (!item.is_object()) continue;
      DistortionCandidate candidate;
      candidate.slug = item.value("slug", "");
      candidate.rationale = item.value("rationale", "");
      candidates.push_back(candidate);
    }
    return Json(buildDistortionExplanationLines(candidates));
  });
  // Both overthinking helpers take a single string, with an empty string when the argument is
  // missing.
  ops.add("tools.splitOverthinkingFactsVsStoryLine",
          [](Services&, const Json& p) -> Result<Json> { return splitOverthinkingFactsVsStoryLine(Args(p).string_or(0, "")); });
  ops.add("tools.parseOverthinkingFactsStoryLabeledSections", [](Services&, const Json& p) -> Result<Json> {
    return parseOverthinkingFactsStoryLabeledSections(Args(p).string_or(0, ""));
  });
  ops.add("tools.buildDistortionCardList",
          [](Services& s, const Json& p) -> Result<Json> { return buildDistortionCardList(s, Args(p).object_or_empty(0)); });
  ops.add("tools.buildEmotionBars",
          [](Services& s, const Json& p) -> Result<Json> { return buildEmotionBars(s, Args(p).object_or_empty(0)); });
  // Both mixes come from the first two arguments, and each falls back to an empty object.
  ops.add("tools.blendEmotionMix", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    return blendEmotionMix(args.object_or_empty(0), args.object_or_empty(1));
  });
}

}  // namespace ivra::tools
