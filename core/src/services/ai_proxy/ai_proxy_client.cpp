// Until the cloud binding lands, no back end is ever configured, so every call resolves to
// nothing at once, which is exactly the unconfigured behaviour.
#include "services/ai_proxy/ai_proxy_client.h"

#include "runtime/services.h"

namespace ivra::ai_proxy {

namespace {
void unconfigured(ProxyDone& done) { done(std::nullopt); }
}  // namespace

void generateIvraMainChatReplyViaProxy(Services&, const Json&, ProxyDone done) { unconfigured(done); }
void generateIvraStarterPromptsViaProxy(Services&, const Json&, ProxyDone done) { unconfigured(done); }
void generateIvraThreadSummaryViaProxy(Services&, const Json&, ProxyDone done) { unconfigured(done); }
void generateIvraTranslationViaProxy(Services&, const Json&, ProxyDone done) { unconfigured(done); }
void generateIvraActionPlanViaProxy(Services&, const Json&, ProxyDone done) { unconfigured(done); }
void generateIvraProgramTurnViaProxy(Services&, const Json&, ProxyDone done) { unconfigured(done); }
void generateIvraMemoryInsightsViaProxy(Services&, const Json&, ProxyDone done) { unconfigured(done); }
void generateIvraImportSummariesViaProxy(Services&, const Json&, ProxyDone done) { unconfigured(done); }

}  // namespace ivra::ai_proxy
