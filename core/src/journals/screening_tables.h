#pragma once

#include <string>
#include <vector>

namespace ivra::journals {

struct ScreeningResource {
  std::string id;
  std::string templateKey;  // "" when the resource suggests no preset form
};

struct ScreeningBand {
  int min = 0;
  int max = 0;
  std::vector<ScreeningResource> resources;
};

struct ScreeningDefinition {
  std::string key;      // "PHQ-9"
  std::string textKey;  // "phq_9", under therapyforms.fill.screening.definitions
  int max = 0;
  int positiveAt = 0;
  std::vector<ScreeningBand> bands;
};

const std::vector<ScreeningDefinition>& screening_definitions();
// The standard frequency scale, lower-case, scored 0 to 3 in this order.
const std::vector<std::string>& standard_scale_options();

}  // namespace ivra::journals
