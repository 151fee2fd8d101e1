// Evidence of a program step: which of the person's words count as the artifacts a step asks
// for, how a conversation is read for them, and how sure a step may be of its completion.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ivra::programs {

using Json = nlohmann::json;

// Texts are looked at up to this many UTF-16 units (whitespace collapsed).
inline constexpr size_t kEvidenceTextLimit = 420;
inline constexpr size_t kMaxListItems = 6;

// Lower-cased words of at least 3 letters (a-z, 0-9) that are not stop words, from the first
// 420 units of the text.
std::vector<std::string> ivraProgramContentWords(const std::string& text);
// The share of A's content words that occur among B's; 0 when either has none.
double ivraProgramOverlap(const std::string& a, const std::string& b);
// True when the text only restates the request to work on the program or step.
bool isIvraProgramLaunchEcho(const Json& step, const std::string& text);
// The minimum length of a text requirement, in UTF-16 units.
size_t ivraProgramTextMinimum(const Json& requirement);

// Whether a text counts as evidence for the requirement (`listItem`: one item of a list).
bool isIvraProgramTextArtifactValid(const Json& step, const Json& requirement, const std::string& text,
                                    bool listItem = false);
// Keeps only the step's requirement keys with valid values of their type.
Json sanitizeIvraProgramArtifacts(const Json& step, const Json& raw);
bool doesIvraProgramRequirementPass(const Json& requirement, const Json& step, const Json& value);
// Labels of the requirements that fail, in requirement order.
std::vector<std::string> deriveIvraProgramMissingEvidence(const Json& step, const Json& artifacts);
double computeIvraProgramEvidenceConfidenceCeiling(const Json& step, size_t missingCount);
double resolveIvraProgramCompletionConfidence(const Json& step, size_t missingCount, const Json& proposed);
std::vector<std::string> resolveIvraProgramTurnChips(const Json& proposed, const std::vector<std::string>& fallback);

// Metric values clamped to 0..10 with one decimal, only for the given metric definitions.
Json sanitizeIvraProgramMetrics(const Json& metricDefinitions, const Json& raw);
double clampEvidenceNumber(double value);

// ---- Reading evidence out of a conversation ---------------------------------------------------

// The phrases by which Ivra's questions ask for a requirement key.
const std::vector<std::string>& ivraProgramEvidencePhrases(const std::string& key);
// Whether Ivra's text asks for the requirement (its phrases, and the whole non-stop words of at
// least four letters of its label and key).
bool doesIvraProgramQuestionAsk(const Json& requirement, const std::string& assistantText);
// A text taken as the value of one requirement, or nothing.
std::optional<Json> coerceIvraProgramValue(const Json& step, const Json& requirement, const std::string& text);
// The requirement's value read from a text by its label or its key's own rule, or nothing.
std::optional<Json> extractIvraProgramValue(const Json& step, const Json& requirement, const std::string& text);
// Sanitised artifacts read from the conversation's messages ({role, text}), then from `latest`.
Json inferIvraProgramFallbackArtifacts(const Json& program, const Json& step, const Json& messages,
                                       const std::string& latest = "");

}  // namespace ivra::programs
