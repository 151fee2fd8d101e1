// The DBT regulation session of the dbt topic: the hot moment is routed to a situation mode, a
// skill lane and one concrete skill, then a script line, a two-to-ten-minute practice step and a
// before/after rating. Mode, lane, skill and reason are inferred from the person's own words, so a
// skill is at hand even when the model gives nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "conversation/sessions/common_session.h"

namespace ivra {
class Services;
}

namespace ivra::conversation::sessions::dbt {

// A rating 0 to 10 written near one of the keywords ("intensity 8/10", "urge is about 6").
std::optional<int> readDbtRatingNear(const std::string& text, const std::vector<std::string>& keywords);
// A rating written on its own: "8/10", "7 out of 10", "at 6".
std::optional<int> readDbtBareRating(const std::string& text);

// "self-harm", "substance use", "anger / outburst" ... or "" when nothing matches.
std::string classifyDbtTargetBehavior(const std::string& text);
// "body crisis", "urge risk", "relationship moment", "shutdown/numb", "emotion story"; "" when
// both the text and the behavior are empty.
std::string classifyDbtSituationMode(const std::string& text, const std::string& behavior);
// A mode or lane as someone wrote it, mapped onto the known values; "" when nothing fits.
std::string normalizeDbtSituationMode(const std::string& text);
std::string normalizeDbtSkillLane(const std::string& text);
std::string dbtLaneOfMode(const std::string& mode);
// The skill a text names (its canonical name), else the text itself cut to 120.
std::string readDbtSkill(const std::string& text);
// The lane of a known skill, "" for any other text.
std::string dbtLaneOfSkill(const std::string& skill);
std::string dbtDefaultSkill(const std::string& modeOrLane);
std::string dbtSkillReason(Services& services, const std::string& mode, const std::string& skill,
                           const std::string& behavior);
std::string dbtSkillScriptLine(Services& services, const std::string& skill);
std::string dbtSkillPracticeStep(Services& services, const std::string& skill);

// The registered type, for the rules' tests.
const CommonStructuredSessionType& dbtSessionType();

}  // namespace ivra::conversation::sessions::dbt
