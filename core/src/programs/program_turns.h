// Program turns: a message in a thread bound to a guided program is answered by the program's
// coach (the cloud function, else a local turn), the person's evidence is read from the
// conversation on the device, safety is assessed, the step's state recorded, and the step closes
// and the thread moves to the next day when the evidence is complete and nothing calls for a pause.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::programs {

using Json = nlohmann::json;

// Dashes become commas, bullets go, blanks collapse; an empty result takes `fallback`.
std::string cleanIvraProgramTurnText(const std::string& text, const std::string& fallback = "");

// The local turn: evidence read from the conversation, the safety assessment, a plain message.
Json buildIvraProgramFallbackTurn(Services& services, const Json& program, const Json& step, const Json& messages,
                                  const std::string& latest);
// A back-end answer made safe: evidence still comes from the conversation only.
Json resolveIvraProgramParsedTurn(Services& services, const Json& program, const Json& step, const Json& messages,
                                  const std::string& latest, const Json& parsed, const Json& fallbackTurn);
// Asks the back end, else answers the fallback turn. Never fails.
void runIvraProgramTurn(Services& services, const Json& program, const Json& step, const Json& progress,
                        const Json& messages, const std::string& latest, const std::string& locale,
                        const std::string& tone, std::function<void(Json)> done);

// ---- The chat screen's program operations ------------------------------------------------------
// Each answers the thread's program view: {binding, program, progress, panel} (binding null for a
// plain thread), after doing its work.
using ViewDone = std::function<void(Result<Json>)>;

// Binds the thread (route: programId, programTitle, programStepId, programStepTitle) and publishes it.
void bindIvraProgramThread(Services& services, const std::string& threadId, const Json& route, ViewDone done);
void beginIvraProgramStepInChat(Services& services, const std::string& threadId, ViewDone done);
void completeIvraProgramStepInChat(Services& services, const std::string& threadId, ViewDone done);
void pauseIvraProgramInChat(Services& services, const std::string& threadId, ViewDone done);
void restartIvraProgramInChat(Services& services, const std::string& threadId, ViewDone done);
// The program view of a thread as it stands.
void loadIvraProgramThreadView(Services& services, const std::string& threadId, ViewDone done);

// The program card of the chat home: the most recently active unfinished program (else the most
// recent), with the count of finished programs; null when no program was started.
void buildIvraProgramHomeCard(Services& services, std::function<void(Json)> done);

// The reply pipeline's program route.
void runIvraProgramTurnOfSend(Services& services, const Json& turn, std::function<void(std::optional<std::string>)> done);

}  // namespace ivra::programs
