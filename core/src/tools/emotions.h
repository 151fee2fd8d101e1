// The emotion bars: an emotion mix (name to weight) as rows with a percentage, a localised name
// and a gradient, plus the smoothing that blends a new mix into the one on screen.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ivra {
class Services;
}

namespace ivra::tools {

using Json = nlohmann::json;

struct EmotionColors {
  std::string base;
  std::string gradientEnd;
};
// The colours of an emotion name; names missing from the table get #cccccc to #bbbbbb. In dark
// mode the two colours are lightened 18% and 12% toward white.
EmotionColors getEmotionColors(const std::string& name, bool darkMode = false);

// Blends `next` into `previous` as 0.5 x new + 0.5 x old per emotion and renormalises the positive
// weights to sum to 100 (each rounded).
Json blendEmotionMix(const Json& previous, const Json& next);

// Rows of the bars. `input`: emotions (map), ascending (false), expanded (false), darkMode (false).
// Only positive weights show; percentages are of their sum, rounded; three rows show until the
// list is expanded; the first row carries the primary tag.
Json buildEmotionBars(Services& services, const Json& input);

}  // namespace ivra::tools
