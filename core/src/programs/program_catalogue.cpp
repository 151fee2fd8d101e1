/*
 * Builds the program catalogue from the English text table and lays each language's wording over
 * it. IVRA_PROGRAMS reads and sorts the English records once. localizedIvraPrograms copies those
 * records and finds each program's entry in the language's table, by id or else by its position in
 * the shipped English list. It overwrites only non-blank text fields, re-sorts, and caches the
 * result per locale under a mutex. The lookup functions scan a localized copy for a program or
 * step by id.
 */
#include "programs/program_catalogue.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "frame/i18n/i18n.h"
#include "runtime/text.h"
#include "runtime/json_fields.h"

namespace ivra::programs {

const std::vector<std::string>& ivraProgramDisplayOrder() {
  static const std::vector<std::string> order = {
      "anxiety_reset",   "adhd_focus_reset",      "ocd_loop_reset",   "mindfulness_stress_reset",
      "social_anxiety_exposure", "cbt_thought_reset", "dbt_skills_reset", "grief_remembrance_guide",
      "heartbreak_rebuild", "sleep_reset",        "self_worth_reset", "somatic_regulation_guide",
      "cptsd_support_guide"};
  return order;
}

namespace {

// Ids missing from the display list rank after all 13 listed ones, at position order.size(), so
// unlisted programs sort among themselves by title.
size_t order_of(const std::string& id) {
  const auto& order = ivraProgramDisplayOrder();
  auto it = std::find(order.begin(), order.end(), id);
  return it == order.end() ? order.size() : static_cast<size_t>(it - order.begin());
}

// The sort is stable, so two unlisted programs with the same title keep their table order.
void sort_catalogue(Json& programs) {
  std::stable_sort(programs.begin(), programs.end(), [](const Json& a, const Json& b) {
    size_t oa = order_of(str(a, "id")), ob = order_of(str(b, "id"));
    if (oa != ob) return oa < ob;
    return str(a, "title") < str(b, "title");
  });
}

bool non_blank(const Json& value) { return value.is_string() && !text::trim(value.get<std::string>()).empty(); }

// Only string fields with non-whitespace text replace the target. A blank or non-string
// translation therefore leaves the English text in place, and fields absent from the source are
// untouched.
void overlay_texts(Json& target, const Json& source, std::initializer_list<const char*> fields) {
  if (!source.is_object()) return;
  for (const char* field : fields) {
    auto it = source.find(field);
    if (it != source.end() && non_blank(*it)) target[field] = *it;
  }
}

// Entries are paired by index and only each entry's "label" is overwritten. Extra entries on
// either side are ignored, so keys and minimums from the English entry stay.
void overlay_labels(Json& target, const Json& source, const char* list) {
  if (!target.contains(list) || !target[list].is_array() || !source.is_object() || !source.contains(list) ||
      !source[list].is_array()) {
    return;
  }
  for (size_t i = 0; i < target[list].size() && i < source[list].size(); ++i) {
    overlay_texts(target[list][i], source[list][i], {"label"});
  }
}

}  // namespace

const Json& IVRA_PROGRAMS() {
  // Built once, on the first call. A missing or non-array programs table gives an empty catalogue.
  static const Json catalogue = [] {
    Json programs = i18n::table_for("en").value("ivra", Json::object()).value("programs", Json::array());
    if (!programs.is_array()) programs = Json::array();
    sort_catalogue(programs);
    return programs;
  }();
  return catalogue;
}

Json localizedIvraPrograms(const std::string& locale) {
  // The lock covers the whole build, so concurrent first requests for one locale build it only
  // once. Each call returns a copy of the cached array.
  static std::mutex mutex;
  static std::map<std::string, Json> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(locale); it != cache.end()) return it->second;
  Json programs = IVRA_PROGRAMS();
  Json local = Json::array();
  // English needs no overlay: local stays empty, every entry stays null, and the English programs
  // are returned as they are.
  if (locale != "en") {
    const Json& table = i18n::table_for(locale);
    if (table.contains("ivra") && table["ivra"].is_object() && table["ivra"].contains("programs") &&
        table["ivra"]["programs"].is_array()) {
      local = table["ivra"]["programs"];
    }
  }
  // The English order as shipped decides the index match, not the display order.
  Json shipped = i18n::table_for("en").value("ivra", Json::object()).value("programs", Json::array());
  for (auto& program : programs) {
    const std::string id = str(program, "id");
    Json entry = nullptr;
    // There is no break, so when several localized entries share an id the last one wins.
    for (const auto& candidate : local) {
      if (str(candidate, "id") == id) entry = candidate;
    }
    if (entry.is_null()) {
      // Fallback for localized entries without a matching id: position i in the shipped English
      // list pairs with position i in the local list. For example, if English lists sleep_reset
      // third, the third local entry supplies its wording.
      for (size_t i = 0; i < shipped.size() && i < local.size(); ++i) {
        if (str(shipped[i], "id") == id) entry = local[i];
      }
    }
    if (!entry.is_object()) continue;
    overlay_texts(program, entry, {"title", "description", "outcomeFocus"});
    if (!entry.contains("steps") || !entry["steps"].is_array()) continue;
    // Steps are paired by index, so a localized step beyond the English step count is ignored.
    for (size_t i = 0; i < program["steps"].size() && i < entry["steps"].size(); ++i) {
      Json& step = program["steps"][i];
      const Json& source = entry["steps"][i];
      overlay_texts(step, source, {"title", "dayLabel", "prompt", "summary", "coachingGoal"});
      overlay_labels(step, source, "evidenceRequirements");
      overlay_labels(step, source, "beforeMetrics");
      overlay_labels(step, source, "afterMetrics");
    }
  }
  // Sorted again because overlaid titles can change the order of unlisted programs.
  sort_catalogue(programs);
  cache[locale] = programs;
  return programs;
}

Json listIvraPrograms(Services& services) { return localizedIvraPrograms(i18n::current_locale(services)); }

// A linear scan over the whole localized copy; returns null when no id matches.
Json getIvraProgram(Services& services, const std::string& programId) {
  for (const auto& program : listIvraPrograms(services)) {
    if (str(program, "id") == programId) return program;
  }
  return nullptr;
}

Json findIvraProgramStep(const Json& program, const std::string& stepId) {
  if (!program.is_object() || !program.contains("steps") || !program["steps"].is_array()) return nullptr;
  for (const auto& step : program["steps"]) {
    if (str(step, "id") == stepId) return step;
  }
  return nullptr;
}

// Falls back to the first step, so an empty or unknown stepId yields the opening step.
Json getIvraProgramStep(const Json& program, const std::string& stepId) {
  Json step = findIvraProgramStep(program, stepId);
  if (!step.is_null()) return step;
  if (!program.is_object() || !program.contains("steps") || !program["steps"].is_array() || program["steps"].empty()) {
    return nullptr;
  }
  return program["steps"][0];
}

int ivraProgramStepIndex(const Json& program, const std::string& stepId) {
  if (!program.is_object() || !program.contains("steps") || !program["steps"].is_array()) return -1;
  for (size_t i = 0; i < program["steps"].size(); ++i) {
    if (str(program["steps"][i], "id") == stepId) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace ivra::programs
