/*
 * Works out which country's crisis lines to show and builds the panel the page displays.
 * crisisLineTable parses the embedded resource once and keeps only well-formed countries and
 * lines, with upper-case codes; find_country and panel read that table. getIvraCrisisSupport takes
 * the region from the stored choice first, then from the first device locale tag that names a
 * region. setIvraCrisisRegion stores or clears the choice and then answers with the same panel.
 * Both are registered as conversation operations.
 */
#include "safety/crisis_lines.h"
#include "runtime/json_limits.h"

#include <cctype>

#include "frame/i18n/i18n.h"
#include "frame/store/kv_store.h"
#include "runtime/embedded.h"
#include "runtime/operations.h"
#include "runtime/services.h"

namespace ivra::safety {

using Json = nlohmann::json;

namespace {

std::string upper(std::string_view value) {
  std::string out(value);
  // Upper-cases byte by byte, so "de" and "De" both match the table's "DE".
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

const Json* find_country(const std::string& code) {
  const Json& table = crisisLineTable();
  // A linear scan over codes that the table already holds in upper case, so callers pass an
  // upper-cased code.
  for (const auto& country : table["countries"]) {
    if (country.value("code", "") == code) return &country;
  }
  return nullptr;
}

Json panel(const std::string& region, const std::string& source) {
  const Json& table = crisisLineTable();
  Json codes = Json::array();
  for (const auto& country : table["countries"]) codes.push_back(country.value("code", ""));
  const Json* country = region.empty() ? nullptr : find_country(region);
  // regionSource says where the region came from ("stored", "locale" or "none"). country is null
  // when the region is empty or not listed, and countries holds every listed code so the page can
  // offer a choice.
  return Json{{"region", region},
              {"regionSource", source},
              {"country", country ? *country : Json(nullptr)},
              {"countries", codes},
              {"generalEmergency", table["generalEmergency"]}};
}

}  // namespace

std::string regionOfLocaleTag(std::string_view tag) {
  // Drops any suffix after '.' or '@' first, then takes the part after the first '_' or '-' up to
  // the next one. So "en_US.UTF-8" gives "US" and "pt-br" gives "BR". "zh-Hant-TW" gives ""
  // because "Hant" is four letters, and "en" gives "" because it has no separator.
  std::string_view rest = tag.substr(0, tag.find_first_of(".@"));
  size_t separator = rest.find_first_of("_-");
  if (separator == std::string_view::npos) return "";
  std::string_view region = rest.substr(separator + 1);
  region = region.substr(0, region.find_first_of("_-"));
  if (region.size() != 2 || !std::isalpha(static_cast<unsigned char>(region[0])) ||
      !std::isalpha(static_cast<unsigned char>(region[1]))) {
    return "";
  }
  return upper(region);
}

const Json& crisisLineTable() {
  // Built on the first call only; every later call returns the same object.
  static const Json table = [] {
    Json parsed = parse_json_bounded(resources::read("/safety/crisis_lines.json").value_or(""));
    // These defaults stand when the parsed resource is not a record, and a generalEmergency array
    // in the resource replaces the default list.
    Json out = {{"generalEmergency", Json::array({"112", "911"})}, {"countries", Json::array()}};
    if (!parsed.is_object()) return out;
    if (parsed.contains("generalEmergency") && parsed["generalEmergency"].is_array()) {
      out["generalEmergency"] = parsed["generalEmergency"];
    }
    if (!parsed.contains("countries") || !parsed["countries"].is_array()) return out;
    for (const auto& country : parsed["countries"]) {
      // A country without a string code and a string emergency is skipped, while the rest of the
      // table is still kept.
      if (!country.is_object() || !country.contains("code") || !country["code"].is_string() ||
          !country.contains("emergency") || !country["emergency"].is_string()) {
        continue;
      }
      Json entry = {{"code", upper(country["code"].get<std::string>())},
                    {"emergency", country["emergency"]},
                    {"lines", Json::array()}};
      for (const auto& line : country.value("lines", Json::array())) {
        if (!line.is_object() || !line.contains("name") || !line["name"].is_string()) continue;
        bool has_phone = line.contains("phone") && line["phone"].is_string();
        bool has_url = line.contains("url") && line["url"].is_string() && line["url"].get<std::string>().rfind("https://", 0) == 0;
        if (!has_phone && !has_url) continue;
        Json kept = {{"name", line["name"]}};
        if (has_phone) kept["phone"] = line["phone"];
        if (has_url) kept["url"] = line["url"];
        if (line.contains("hours") && line["hours"].is_string()) kept["hours"] = line["hours"];
        entry["lines"].push_back(kept);
      }
      out["countries"].push_back(entry);
    }
    return out;
  }();
  return table;
}

Result<Json> getIvraCrisisSupport(Services& services, const std::vector<std::string>& device_tags) {
  auto stored = services.store().getItem(std::string(CRISIS_REGION_KEY));
  if (!stored.ok()) return stored.status();
  // A non-empty stored region wins over the device languages even when it is not listed, and then
  // country comes back null; a store read error is returned as it is.
  if (stored.value() && !stored.value()->empty()) return panel(upper(*stored.value()), "stored");
  // Tags are tried in order, and the first one that yields a two-letter region is used.
  for (const auto& tag : device_tags) {
    std::string region = regionOfLocaleTag(tag);
    if (!region.empty()) return panel(region, "locale");
  }
  return panel("", "none");
}

Result<Json> setIvraCrisisRegion(Services& services, const std::string& code,
                                 const std::vector<std::string>& device_tags) {
  std::string region = upper(code);
  // An empty code clears the stored choice, so the answer falls back to the locale tags.
  if (region.empty()) {
    IVRA_TRY_STATUS(services.store().removeItem(std::string(CRISIS_REGION_KEY)));
  } else {
    // Only listed countries can be stored; the error quotes the code as given, while the stored
    // form is upper-case.
    if (!find_country(region)) return Status::InvalidArgument("Not a listed country: " + code);
    IVRA_TRY_STATUS(services.store().setItem(std::string(CRISIS_REGION_KEY), region));
  }
  return getIvraCrisisSupport(services, device_tags);
}

IVRA_REGISTER_OPERATIONS(ops) {
  // Ignores its params; the device's language tags are read again on each call.
  ops.add("conversation.getIvraCrisisSupport", [](Services& services, const Json&) -> Result<Json> {
    return getIvraCrisisSupport(services, i18n::getDeviceLanguages());
  });
  ops.add("conversation.setIvraCrisisRegion", [](Services& services, const Json& p) -> Result<Json> {
    // A missing or non-string first argument returns the error from Args::string unchanged.
    auto code = Args(p).string(0);
    if (!code.ok()) return code.status();
    return setIvraCrisisRegion(services, code.value(), i18n::getDeviceLanguages());
  });
}

}  // namespace ivra::safety
