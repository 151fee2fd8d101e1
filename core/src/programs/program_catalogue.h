// The guided programs: thirteen short courses of daily steps, each step closed only by the
// person's own evidence. Definitions are plain JSON records read from the English text table
// ("ivra.programs"), with the current language's titles and wording laid over them.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/json_fields.h"

namespace ivra {
class Services;
}

namespace ivra::programs {

using Json = nlohmann::json;

// The program ids in display order.
const std::vector<std::string>& ivraProgramDisplayOrder();

// The English catalogue as shipped, in display order.
const Json& IVRA_PROGRAMS();

// The catalogue of a language: ids, keys, types and minimums from English; a non-blank title,
// description, outcome focus, step wording and requirement or metric label of the language's
// table replace the English ones. Sorted by the display order, others after by title.
Json localizedIvraPrograms(const std::string& locale);
Json listIvraPrograms(Services& services);
// The program with this id in the current language, or null.
Json getIvraProgram(Services& services, const std::string& programId);
// The step with this id, else the first step; null when the program has no steps.
Json getIvraProgramStep(const Json& program, const std::string& stepId = "");
// The step with exactly this id, or null.
Json findIvraProgramStep(const Json& program, const std::string& stepId);
// The 0-based position of a step, or -1.
int ivraProgramStepIndex(const Json& program, const std::string& stepId);

// Small readers for the records of this module.
using ivra::str;

}  // namespace ivra::programs
