// The Check-ins tab: quick check-in cards that each open a fresh chat thread on their topic, and
// the guided-programs strip. A check-in is a chat thread whose id says it was started here.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::checkins {

using Json = nlohmann::json;

// The three quick cards {key, topicKey, title, desc, icon, color}, in the current language where
// its table has a non-blank text at the same index.
Json ivraCheckInQuickCards(Services& services);

// Opens a check-in thread. `options`: topicKey, topicTitle, source, launchMessage, threadId,
// summary, programId, programTitle, programStepId, programStepTitle. Answers the chat screen's
// route {uuid, mode, topicKey, topicTitle, launchMessage, program fields}. Storage failures do not
// stop the chat from opening.
void openIvraCheckInThread(Services& services, const Json& options, std::function<void(Result<Json>)> done);
// Opens the program's one thread ("ivra-program-" + id) on its current step.
void openIvraProgramStepThread(Services& services, const std::string& programId, std::function<void(Result<Json>)> done);
// What the tab shows: {quickCards, programs (strip cards), programCount}.
void loadIvraCheckInsTab(Services& services, std::function<void(Json)> done);

}  // namespace ivra::checkins
