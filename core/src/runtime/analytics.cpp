/*
 * Records nothing: the event function ignores its name and parameters.
 */
#include "runtime/analytics.h"

namespace ivra {

void trackAnalyticsEvent(const std::string&, const nlohmann::json&) {}

}  // namespace ivra
