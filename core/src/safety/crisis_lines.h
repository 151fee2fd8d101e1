// Where a person in danger can reach help: the emergency number and crisis lines of each country
// (resources/safety/crisis_lines.json), the person's region (their stored choice, else the
// region of the system locale) and what the crisis panel shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::safety {

// The person's chosen country for the crisis panel, an ISO 3166 alpha-2 code; owned here.
inline constexpr std::string_view CRISIS_REGION_KEY = "ivra.safety.crisisRegion.v1";

// The upper-case region of a locale tag ("en_US.UTF-8" and "pt-BR" give "US" and "BR"); "" when
// the tag names none ("C", "POSIX", "de").
std::string regionOfLocaleTag(std::string_view tag);

// The crisis lines file as shipped: {generalEmergency, countries: [{code, emergency, lines}]}.
// A missing or unreadable file gives no countries and the general numbers 112 and 911.
const nlohmann::json& crisisLineTable();

// What the crisis panel shows: `region` ("" when unknown), `regionSource` ("stored", "locale" or
// "none"), `country` (the region's entry, or null when the region is unknown or not listed),
// `countries` (every listed code) and `generalEmergency`. `device_tags` are the system's locale
// tags, most preferred first. A stored choice that cannot be read is reported, not guessed over.
Result<nlohmann::json> getIvraCrisisSupport(Services& services, const std::vector<std::string>& device_tags);
// Stores the person's country (a listed code, any case) and returns the panel data; "" forgets the
// choice. Anything else is invalid_argument.
Result<nlohmann::json> setIvraCrisisRegion(Services& services, const std::string& code,
                                           const std::vector<std::string>& device_tags);

}  // namespace ivra::safety
