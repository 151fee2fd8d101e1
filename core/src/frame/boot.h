// Start-up rules: the product variant and its feature flags, the analytics hook, the
// store-review counters and the launch screen's routing.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "frame/store/kv_store.h"
#include "runtime/analytics.h"
#include "runtime/environment.h"

namespace ivra::frame {

inline constexpr const char* APP_VARIANT = "ivra";
inline constexpr int64_t LAUNCH_SCREEN_DURATION_MS = 1400;

// The compile-time flags this product reads, by name.
nlohmann::json feature_flags();

// Analytics, as the frame's rules name it.
using ::ivra::trackAnalyticsEvent;

// Store-review prompt. Storage failures are swallowed.
void registerAppOpen(KvStore& store, const Clock& clock);
void registerSave(KvStore& store);
// Returns whether a review was asked for (the request itself does nothing on the desktop).
bool maybeAskForReview(KvStore& store, const Clock& clock, const std::string& trigger = "save");
void askForReviewNow();

// First stack screen: "Launch" in this product, "Onboarding" when onboarding is forced.
nlohmann::json useResolvedInitialRoute(bool force_onboarding = false);

// Steps 1-4 of the launch screen: reads who the person is, marks the launch screen seen and
// clears app-lock settings of a person who has not been onboarded. Returns {target, onboarded}.
nlohmann::json prepareLaunch(KvStore& store);
// Step 6: marks the screen seen again and applies the skipOnboarding query parameter.
std::string finishLaunch(KvStore& store, const std::string& target, const std::string& skip_onboarding_param);

}  // namespace ivra::frame
