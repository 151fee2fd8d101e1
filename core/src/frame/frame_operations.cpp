// frame.* operations: start-up rules, the key catalogue and the screen map.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "frame/app_lock_gate.h"
#include "frame/boot.h"
#include "frame/navigation.h"
#include "frame/store/key_catalogue.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"

namespace ivra {

namespace {

// Taken when the executable is loaded, for the start-up figure of the benchmarks.
const auto kProcessStart = std::chrono::steady_clock::now();

// Per-Services state that lets the first-paint figure be taken only once.
struct FirstPaint {
  bool marked = false;
};

// Turns an absent optional into JSON null, so a normalizer that rejects its input replies null.
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Only a string argument counts: a number, null or missing argument at index becomes nullopt, e.g.
// [5] gives nullopt.
std::optional<std::string> optional_string_arg(const Json& params, size_t index) {
  Args args(params);
  return args.at(index).is_string() ? std::optional<std::string>(args.at(index).get<std::string>()) : std::nullopt;
}

}  // namespace

IVRA_REGISTER_OPERATIONS(ops) {
  ops.add("frame.APP_VARIANT", [](Services&, const Json&) -> Result<Json> { return Json(frame::APP_VARIANT); });
  ops.add("frame.getFeatureFlags", [](Services&, const Json&) -> Result<Json> { return frame::feature_flags(); });
  ops.add("frame.trackAnalyticsEvent", [](Services&, const Json& params) -> Result<Json> {
    Args args(params);
    // A missing name becomes an empty string and missing properties an empty object, so the hook
    // is called even on empty input.
    frame::trackAnalyticsEvent(args.string_or(0, ""), args.object_or_empty(1));
    return Json(nullptr);
  });
  ops.add("frame.registerAppOpen", [](Services& services, const Json&) -> Result<Json> {
    frame::registerAppOpen(services.store(), services.clock());
    return Json(nullptr);
  });
  ops.add("frame.registerSave", [](Services& services, const Json&) -> Result<Json> {
    frame::registerSave(services.store());
    return Json(nullptr);
  });
  ops.add("frame.maybeAskForReview", [](Services& services, const Json& params) -> Result<Json> {
    // The yes/no answer of maybeAskForReview is dropped and callers always get null; a missing
    // trigger defaults to "save".
    frame::maybeAskForReview(services.store(), services.clock(), Args(params).string_or(0, "save"));
    return Json(nullptr);
  });
  ops.add("frame.askForReviewNow", [](Services&, const Json&) -> Result<Json> {
    frame::askForReviewNow();
    return Json(nullptr);
  });
  ops.add("frame.useResolvedInitialRoute",
          [](Services&, const Json&) -> Result<Json> { return frame::useResolvedInitialRoute(); });
  ops.add("frame.prepareLaunch",
          [](Services& services, const Json&) -> Result<Json> { return frame::prepareLaunch(services.store()); });
  ops.add("frame.finishLaunch", [](Services& services, const Json& params) -> Result<Json> {
    Args args(params);
    // A missing target defaults to "Onboarding"; the skip parameter defaults to empty, which skips
    // nothing.
    std::string next = frame::finishLaunch(services.store(), args.string_or(0, "Onboarding"), args.string_or(1, ""));
    // A set app lock stands between the launch screen and the tabs.
    if (next == "MainTabs" && frame::appLockRequired(services)) return Json("AppLock");
    return Json(next);
  });
  // The launch screen reports its first painted frame once; with IVRA_BENCH_FIRST_PAINT_FILE set
  // the time since the process started is written there (benchmarks only).
  ops.add("frame.markFirstPaint", [](Services& services, const Json&) -> Result<Json> {
    auto& first = services.state<FirstPaint>();
    // Later calls reply null instead of a time, so only the first report carries a figure.
    if (first.marked) return Json(nullptr);
    first.marked = true;
    // Measured from kProcessStart, which is set during static initialisation, so the figure
    // includes the time before any operation ran; 412.34 ms would be written as "412.3".
    double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kProcessStart).count();
    // An unset or empty variable skips the file, and a path that cannot be opened is ignored; the
    // elapsed time is returned in both cases.
    if (const char* path = std::getenv("IVRA_BENCH_FIRST_PAINT_FILE"); path && *path) {
      if (FILE* out = std::fopen(path, "w")) {
        std::fprintf(out, "%.1f\n", elapsed);
        std::fclose(out);
      }
    }
    return Json(elapsed);
  });
  ops.add("frame.ONBOARDING_COMPLETED_KEY",
          [](Services&, const Json&) -> Result<Json> { return Json(keys::ONBOARDING_COMPLETED_KEY); });

  // Key catalogue.
  ops.add("frame.ALLOW_KEYS", [](Services&, const Json&) -> Result<Json> { return Json(keys::ALLOW_KEYS()); });
  ops.add("frame.ALLOW_PREFIXES", [](Services&, const Json&) -> Result<Json> { return Json(keys::ALLOW_PREFIXES()); });
  ops.add("frame.isAllowedKey", [](Services&, const Json& params) -> Result<Json> {
    // A non-string argument returns the Args error status instead of false.
    auto key = Args(params).string(0);
    if (!key.ok()) return key.status();
    return Json(keys::isAllowedKey(key.value()));
  });
  ops.add("frame.PERSONALIZATION_STORAGE_KEYS", [](Services&, const Json&) -> Result<Json> {
    Json table = Json::object();
    // Produces a map from field to storage key; if two entries share a field, the later one wins.
    for (const auto& entry : keys::PERSONALIZATION_STORAGE_KEYS()) table[entry.field] = entry.key;
    return table;
  });
  using Normalizer = std::optional<std::string> (*)(const std::optional<std::string>&);
  // The table is local to this block, so each lambda below copies its function pointer through the
  // init-capture instead of referring to the table after the block ends.
  const std::pair<const char*, Normalizer> normalizers[] = {
      {"frame.normalizeAppFocus", keys::normalizeAppFocus},
      {"frame.normalizeHelpMode", keys::normalizeHelpMode},
      {"frame.normalizeFocusGoal", keys::normalizeFocusGoal},
      {"frame.normalizeTherapyFormsRole", keys::normalizeTherapyFormsRole},
      {"frame.normalizeTherapyFormsWorkspace", keys::normalizeTherapyFormsWorkspace},
      {"frame.normalizeStringFromStorage", keys::normalizeStringFromStorage},
  };
  for (const auto& [name, normalize] : normalizers) {
    ops.add(name, [normalize = normalize](Services&, const Json& params) -> Result<Json> {
      // Each normalizer receives nullopt for non-string input, and a nullopt result is sent as
      // null.
      return optional_json(normalize(optional_string_arg(params, 0)));
    });
  }
  ops.add("frame.normalizeStringArrayFromJson", [](Services&, const Json& params) -> Result<Json> {
    auto list = keys::normalizeStringArrayFromJson(optional_string_arg(params, 0));
    // A list that cannot be produced comes back as null, not as an empty array.
    return list ? Json(*list) : Json(nullptr);
  });
  ops.add("frame.defaultAppFocusForBuildVariant",
          [](Services&, const Json&) -> Result<Json> { return Json(keys::defaultAppFocusForBuildVariant()); });
  ops.add("frame.defaultAppFocusOptionIdForBuildVariant",
          [](Services&, const Json&) -> Result<Json> { return Json(keys::defaultAppFocusOptionIdForBuildVariant()); });

  // Screen map and layout.
  ops.add("frame.getScreens", [](Services&, const Json&) -> Result<Json> {
    Json list = Json::array();
    for (const auto& screen : frame::screens()) {
      // Null path or title pointers are sent as JSON null; each screen also carries the surface
      // computed from its name.
      list.push_back({{"name", screen.name},
                      {"lazy", screen.lazy},
                      {"path", screen.path ? Json(screen.path) : Json(nullptr)},
                      {"titleKey", screen.title_key ? Json(screen.title_key) : Json(nullptr)},
                      {"headerShown", screen.header_shown},
                      {"modal", screen.modal},
                      {"surface", frame::getIvraWebRouteSurface(screen.name)}});
    }
    return Json{{"screens", list}, {"tabs", frame::main_tabs()}};
  });
  ops.add("frame.resolveUrlPath", [](Services& services, const Json& params) -> Result<Json> {
    // While the app is locked no address opens a screen directly: start-up goes through the lock.
    if (frame::appLockRequired(services)) return Json(nullptr);
    // A missing path resolves as the empty string; a path that matches no route replies null.
    auto route = frame::resolveUrlPath(Args(params).string_or(0, ""));
    if (!route) return Json(nullptr);
    return Json{{"screen", route->screen}, {"params", route->params}};
  });
  ops.add("frame.buildUrlPath", [](Services&, const Json& params) -> Result<Json> {
    Args args(params);
    return Json(frame::buildUrlPath(args.string_or(0, ""), args.object_or_empty(1)));
  });
  ops.add("frame.getIvraWebRouteSurface", [](Services&, const Json& params) -> Result<Json> {
    return Json(frame::getIvraWebRouteSurface(Args(params).string_or(0, "")));
  });
  ops.add("frame.getIvraPlatformCapabilities", [](Services&, const Json& params) -> Result<Json> {
    Json facilities = Args(params).object_or_empty(0);
    // Only speech and share are read from the facilities object; absent ones count as false.
    return frame::getIvraPlatformCapabilities(facilities.value("speech", false), facilities.value("share", false));
  });
  ops.add("frame.trackIvraCapabilityFallback", [](Services&, const Json& params) -> Result<Json> {
    Args args(params);
    // capability and surface are written after the extra properties are copied, so they override
    // keys of the same name in argument 2.
    Json event = args.object_or_empty(2);
    event["capability"] = args.string_or(0, "");
    event["surface"] = args.string_or(1, "");
    frame::trackAnalyticsEvent("ivra_web_capability_fallback", event);
    return Json(nullptr);
  });
  ops.add("frame.useDeviceBreakpoints", [](Services&, const Json& params) -> Result<Json> {
    Args args(params);
    // Missing sizes default to 375 by 667.
    return frame::useDeviceBreakpoints(args.number_or(0, 375), args.number_or(1, 667));
  });
  ops.add("frame.useIvraWebLayout", [](Services&, const Json& params) -> Result<Json> {
    return frame::useIvraWebLayout(Args(params).number_or(0, 375));
  });
  ops.add("frame.responsiveFont", [](Services&, const Json& params) -> Result<Json> {
    return Json(frame::responsiveFont(Args(params).object_or_empty(0)));
  });
  ops.add("frame.lengthFactor", [](Services&, const Json& params) -> Result<Json> {
    return Json(frame::lengthFactor(Args(params).string_or(0, "")));
  });
  ops.add("frame.scaleByWidth", [](Services&, const Json& params) -> Result<Json> {
    Args args(params);
    // Each missing argument takes its default: 0, then 375, then 375.
    return Json(frame::scaleByWidth(args.number_or(0, 0), args.number_or(1, 375), args.number_or(2, 375)));
  });
}

}  // namespace ivra
