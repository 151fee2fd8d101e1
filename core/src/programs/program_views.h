// What the program screens show, worked out here so the page only renders: the strip of program
// cards and the program sheet of the Check-ins tab, and the program panel beside the chat.
#pragma once

#include <nlohmann/json.hpp>

namespace ivra {
class Services;
}

namespace ivra::programs {

using Json = nlohmann::json;

// One card per program, in catalogue order, from the merged progress map.
Json buildIvraProgramStripCards(Services& services, const Json& progressMap);
// The program sheet of one program with its merged progress.
Json buildIvraProgramSheet(Services& services, const Json& program, const Json& progress);
// The program panel of a bound thread (null without a current step).
Json buildIvraProgramPanel(Services& services, const Json& program, const Json& progress, const Json& binding);
// Evidence rows of a step: {key, label, met, value}.
Json buildIvraProgramEvidenceRows(const Json& step, const Json& state);

}  // namespace ivra::programs
