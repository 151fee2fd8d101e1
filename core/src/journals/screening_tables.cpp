// The screening scales a form's blocks can count toward: maximum, positive threshold and bands
// with the resources each band suggests (and the preset form each resource opens, if any).
#include "journals/screening_tables.h"

namespace ivra::journals {

// Built once, on the first call, as a function-local static, so the returned reference and
// pointers into it stay valid for the rest of the program. In every definition the bands are in
// ascending order and cover each whole score from 0 to max without gaps. Summaries rely on this
// when they pick the first band holding the clamped total. Keys are upper-case with ASCII hyphens,
// because lookups compare them with names that have already been upper-cased and had their dashes
// unified.
const std::vector<ScreeningDefinition>& screening_definitions() {
  // An empty templateKey means the resource opens no preset form, and it is reported as null. Band
  // ids such as "10_14" are built from min and max and select the translated texts, so changing a
  // band's range changes which texts it finds.
  static const std::vector<ScreeningDefinition> kDefinitions = {
      {"PHQ-9", "phq_9", 27, 10,
       {{0, 4, {{"phq9-minimal-gratitude", "grat"}}},
        {5, 9, {{"phq9-mild-activation", "ba"}}},
        {10, 14, {{"phq9-moderate-checkin", ""}, {"phq9-moderate-plan", "tplan"}}},
        {15, 19, {{"phq9-modsev-clinician", ""}, {"phq9-modsev-safety", "safety"}}},
        {20, 27, {{"phq9-severe-immediate", ""}, {"phq9-severe-safety", "safety"}}}}},
      {"PHQ-2", "phq_2", 6, 3,
       {{0, 2, {{"phq2-low-reflect", "grat"}}},
        {3, 6, {{"phq2-positive-upgrade", "phq9"}, {"phq2-positive-support", ""}}}}},
      {"GAD-7", "gad_7", 21, 10,
       {{0, 4, {{"gad7-minimal-continue", ""}}},
        {5, 9, {{"gad7-mild-breathing", "mbct"}}},
        {10, 14, {{"gad7-moderate-toolkit", "safety"}, {"gad7-moderate-checkin", ""}}},
        {15, 21, {{"gad7-severe-support", ""}, {"gad7-severe-plan", "safety"}}}}},
      {"GAD-2", "gad_2", 6, 3,
       {{0, 2, {{"gad2-low-maintain", ""}}},
        {3, 6, {{"gad2-positive-upgrade", "gad7"}, {"gad2-positive-ground", "mbct"}}}}},
      {"AUDIT-C", "audit_c", 12, 4,
       {{0, 2, {}},
        {3, 4, {{"auditc-elevated-plan", "safety"}}},
        {5, 12, {{"auditc-high-support", ""}, {"auditc-high-plan", "safety"}}}}},
      {"DAST-10", "dast_10", 10, 3,
       {{0, 0, {}},
        {1, 2, {}},
        {3, 5, {{"dast10-moderate-checkin", ""}, {"dast10-moderate-plan", "safety"}}},
        {6, 8, {{"dast10-substantial-contact", ""}, {"dast10-substantial-plan", "safety"}}},
        {9, 10, {{"dast10-severe-urgent", ""}}}}},
      {"DAST-20", "dast_20", 20, 6,
       {{0, 0, {}},
        {1, 5, {}},
        {6, 10, {{"dast20-intermediate-checkin", ""}, {"dast20-intermediate-plan", "safety"}}},
        {11, 15, {{"dast20-substantial-contact", ""}, {"dast20-substantial-plan", "safety"}}},
        {16, 20, {{"dast20-severe-urgent", ""}}}}},
      {"PC-PTSD-5", "pc_ptsd_5", 5, 3,
       {{0, 2, {{"pcptsd-low-ground", "mbct"}}},
        {3, 5, {{"pcptsd-positive-clinician", ""}, {"pcptsd-positive-safety", "safety"}}}}},
      {"ADHD-INDEX", "adhd_index", 72, 32,
       {{0, 17, {{"adhd-minimal-habits", "grat"}}},
        {18, 31, {{"adhd-emerging-plan", "ba"}, {"adhd-emerging-sleep", "sleep"}}},
        {32, 45, {{"adhd-elevated-team", ""}, {"adhd-elevated-roadmap", "tplan"}}},
        {46, 72, {{"adhd-high-clinician", ""}, {"adhd-high-safety", "safety"}}}}},
      {"ADHD-IMPACT", "adhd_impact", 12, 6,
       {{0, 2, {{"adhd-impact-low-review", "grat"}}},
        {3, 5, {{"adhd-impact-noticeable-structure", "adhd"}}},
        {6, 8, {{"adhd-impact-significant-team", ""}, {"adhd-impact-significant-tools", "tplan"}}},
        {9, 12, {{"adhd-impact-severe-support", ""}, {"adhd-impact-severe-safety", "safety"}}}}},
  };
  return kDefinitions;
}

// Each option's position is its score, 0 to 3. The texts are lower-case because answers and block
// options are trimmed and lower-cased before they are compared with them.
const std::vector<std::string>& standard_scale_options() {
  static const std::vector<std::string> kOptions = {"not at all", "several days", "more than half the days",
                                                    "nearly every day"};
  return kOptions;
}

}  // namespace ivra::journals
