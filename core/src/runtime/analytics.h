// Analytics events of every subsystem. No sink is installed in this build, so events are dropped;
// recording one never fails and never blocks.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ivra {

void trackAnalyticsEvent(const std::string& name, const nlohmann::json& params);

}  // namespace ivra
