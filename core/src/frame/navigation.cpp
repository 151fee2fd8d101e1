/*
 * Maps screen names to URL paths and back, and derives layout and typography numbers for the web
 * page. The screens() table is the single source for routing: resolveUrlPath tries its entries in
 * order, binds ":name" segments as percent-decoded parameters, and buildUrlPath fills them back
 * in. Separate name lists classify screens into surfaces, and a set of pure functions turn a
 * viewport width into breakpoints, layout widths and font sizes. No state is shared beyond the
 * static tables.
 */
#include "frame/navigation.h"

#include <algorithm>
#include <cmath>

#include "runtime/text.h"

namespace ivra::frame {

namespace {

using Json = nlohmann::json;

// Keeps empty segments: "a//b" gives ["a", "", "b"], "a/" gives ["a", ""] and "" gives [""]. The
// `<=` bound is what emits a final empty segment after a trailing slash.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

// One safe path segment (ids from URLs never become paths of their own).
bool is_safe_segment(const std::string& segment) {
  // Applied to the decoded value, so an encoded slash, backslash or NUL, or a decoded "." or "..",
  // is rejected even though the raw segment held none of them.
  return !segment.empty() && segment != "." && segment != ".." && segment.find('/') == std::string::npos &&
         segment.find('\\') == std::string::npos && segment.find('\0') == std::string::npos;
}

}  // namespace

// The order of entries matters to resolveUrlPath, because the first matching pattern wins. A null
// path means the screen has no URL. MainTabs' empty path is never matched by resolveUrlPath and
// builds "/".
const std::vector<ScreenInfo>& screens() {
  static const std::vector<ScreenInfo> kScreens = {
      {"Launch", false, nullptr, nullptr, false, false},
      {"AppLock", true, nullptr, nullptr, false, false},
      {"Onboarding", false, "onboarding", nullptr, false, false},
      {"NameOnboarding", false, nullptr, nullptr, false, false},
      {"MainTabs", false, "", nullptr, false, false},
      {"ThoughtChat", true, "chat", nullptr, false, false},
      {"IvraDuoInvite", true, "join/ivra", nullptr, false, false},
      {"IvraDuoReviewInbox", true, "ivra/reviews", nullptr, false, false},
      {"IvraCirclesHome", true, "circles", nullptr, false, false},
      {"IvraCircleInvite", true, "join/circle", nullptr, false, false},
      {"IvraCircleAdmin", true, "circles/admin", nullptr, false, false},
      {"IvraCircleDetail", true, "circles/:circleId", nullptr, false, false},
      {"IvraCircleEnrollment", true, "circles/:circleId/enroll", nullptr, false, false},
      {"IvraCircleSession", true, "circles/:circleId/session/:sessionId", nullptr, false, false},
      {"IvraCircleFeedback", true, "circles/:circleId/session/:sessionId/feedback", nullptr, false, false},
      {"IvraCircleRecap", true, "circles/:circleId/session/:sessionId/recap", nullptr, false, false},
      {"IvraCirclePlaybook", true, "circles/:circleId/playbook", nullptr, false, false},
      {"IvraCircleReport", true, "circles/:circleId/report", nullptr, false, false},
      {"IvraInsights", true, nullptr, nullptr, false, false},
      {"MemoryProfile", true, "memory-profile", "ivra.navigation.titles.memoryProfile", false, false},
      {"GriefRemembranceMemory", true, "remembrance-memory", "ivra.navigation.titles.remembranceProfile", false, false},
      {"GriefRemembranceProfileDetail", true, "remembrance-memory/profile",
       "ivra.navigation.titles.editRemembranceProfile", false, false},
      {"Notifications", true, "notifications", "settings.menu.notifications", false, false},
      {"ScheduledNotifications", true, "notifications/scheduled", "notifications.scheduled_title", true, false},
      {"Language", true, "language", nullptr, false, false},
      {"About", true, "about", nullptr, false, false},
      {"Security", true, nullptr, nullptr, false, false},
      {"BrevantaSecuritySettings", true, "security/app-lock", nullptr, false, false},
      {"Support", true, "support", nullptr, false, false},
      {"AdditionalResources", true, nullptr, nullptr, false, false},
      {"IvraHowToUse", true, "ivra/how-to-use", nullptr, false, false},
      {"Profile", true, "profile", nullptr, false, false},
      {"AccountAccess", true, "account", nullptr, false, false},
      {"WebModal", true, nullptr, nullptr, false, true},
  };
  return kScreens;
}

// The five bottom tabs in display order; labelKey is a translation key, not a label.
Json main_tabs() {
  return Json::array({
      {{"name", "Chat"}, {"labelKey", "ivra.navigation.tabs.chat"}, {"icon", "comment-o"}},
      {{"name", "CheckIns"}, {"labelKey", "ivra.navigation.tabs.checkIns"}, {"icon", "smile-o"}},
      {{"name", "Shared"}, {"labelKey", "ivra.navigation.tabs.shared"}, {"icon", "users"}},
      {{"name", "Threads"}, {"labelKey", "ivra.navigation.tabs.threads"}, {"icon", "comments-o"}},
      {{"name", "Settings"}, {"labelKey", "tabs.settings"}, {"icon", "cog"}},
  });
}

std::optional<ResolvedRoute> resolveUrlPath(const std::string& url) {
  if (url.empty()) return std::nullopt;
  std::string_view rest(url);
  // Accepted prefixes: the application scheme and the page's own origin.
  for (std::string_view prefix : {"ivra://app/", "ivra://"}) {
    if (rest.substr(0, prefix.size()) == prefix) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  // The query and fragment play no part in matching.
  size_t query = rest.find_first_of("?#");
  if (query != std::string_view::npos) rest = rest.substr(0, query);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // An empty path or "index.html" resolves to no screen.
  if (rest.empty() || rest == "index.html") return std::nullopt;

  std::vector<std::string> requested = split_path(rest);
  for (const auto& screen : screens()) {
    if (!screen.path || !*screen.path) continue;
    std::vector<std::string> pattern = split_path(screen.path);
    // Patterns only match paths with the same segment count, so "circles" and "circles/:circleId"
    // never compete.
    if (pattern.size() != requested.size()) continue;
    ResolvedRoute route{screen.name};
    bool matches = true;
    for (size_t i = 0; i < pattern.size() && matches; ++i) {
      // A parameter segment accepts any value. An unsafe decoded value ends the whole resolution
      // with no route; the remaining screens are not tried.
      if (!pattern[i].empty() && pattern[i][0] == ':') {
        std::string value = text::percent_decode(requested[i]);
        if (!is_safe_segment(value)) return std::nullopt;
        route.params[pattern[i].substr(1)] = value;
      } else {
        matches = pattern[i] == requested[i];
      }
    }
    // A literal path ("circles/admin") wins over a parameter path registered after it, so
    // screens are tried in registration order, literal ones being listed first.
    if (matches) return route;
  }
  return std::nullopt;
}

// Unknown names and screens without a path give "/", as does MainTabs, whose only segment is
// empty. A missing or non-string parameter becomes an empty segment. For example,
// IvraCircleSession with {circleId: "c1", sessionId: "7"} gives "/circles/c1/session/7".
std::string buildUrlPath(const std::string& screen, const Json& params) {
  for (const auto& info : screens()) {
    if (screen != info.name) continue;
    if (!info.path) return "/";
    std::string out;
    for (const auto& segment : split_path(info.path)) {
      if (segment.empty()) continue;
      out += "/";
      if (segment[0] == ':') {
        const Json& value = params.is_object() ? params.value(segment.substr(1), Json()) : Json();
        out += text::percent_encode_component(value.is_string() ? value.get<std::string>() : "");
      } else {
        out += segment;
      }
    }
    return out.empty() ? "/" : out;
  }
  return "/";
}

// Returns the first list holding the exact name; any name in no list, such as "Onboarding" or
// "ThoughtChat"'s neighbours outside the lists, gets "workspace".
std::string getIvraWebRouteSurface(const std::string& route) {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kSurfaces = {
      {"auth", {"Launch", "AppLock", "AccountAccess"}},
      {"fullscreen",
       {"ThoughtChat", "MemoryProfile", "IvraCircleAdmin", "IvraCircleDetail", "IvraCircleEnrollment",
        "IvraCircleSession", "IvraCircleFeedback", "IvraCircleRecap", "IvraCirclePlaybook", "IvraCircleReport"}},
      {"workspace", {"MainTabs", "IvraDuoReviewInbox", "IvraCirclesHome", "IvraInsights"}},
      {"form",
       {"Settings", "IvraDuoInvite", "IvraCircleInvite", "Language", "About", "Notifications",
        "ScheduledNotifications", "Security", "BrevantaSecuritySettings", "Support", "AdditionalResources",
        "IvraHowToUse", "Profile", "WebModal"}},
  };
  for (const auto& [surface, names] : kSurfaces) {
    if (std::find(names.begin(), names.end(), route) != names.end()) return surface;
  }
  return "workspace";
}

// Only speech and sharing depend on the arguments. For sharing, usesFallback is the inverse of
// share_supported and the replacement switches with it; the other entries are fixed.
Json getIvraPlatformCapabilities(bool speech_supported, bool share_supported) {
  auto entry = [](const char* id, bool supported, bool uses_fallback, const char* replacement, const char* note) {
    return Json{{"id", id}, {"supported", supported}, {"usesFallback", uses_fallback}, {"replacement", replacement},
                {"note", note}};
  };
  return Json{
      {"isWeb", true},
      {"capabilities",
       {
           {"pdfImport", entry("pdfImport", true, true, "in-page PDF text extraction",
                               "Web imports text-selectable PDFs directly in the browser.")},
           {"notifications", entry("notifications", false, true, "browser_preview_only",
                                   "Reminder management stays mobile-first in web preview.")},
           {"speech", entry("speech", speech_supported, true, "browser_speech_synthesis",
                            "Speech depends on browser support.")},
           {"sharing", entry("sharing", share_supported, !share_supported,
                             share_supported ? "web_share_api" : "clipboard_fallback",
                             "Share uses the Web Share API or clipboard fallback.")},
           {"legalModal", entry("legalModal", false, true, "external_browser",
                                "Legal documents open in the browser preview.")},
       }},
  };
}

// Because max is applied before min, a low above high yields high.
double clamp(double value, double low, double high) { return std::min(std::max(value, low), high); }

// Here a desktop width is also a tablet (isTablet true, isPhone false), unlike useIvraWebLayout,
// where tablet excludes desktop. Gutters are 40, 32 or 16; maxContentWidth is null on phones.
Json useDeviceBreakpoints(double width, double height) {
  bool tablet = width >= TABLET_BREAKPOINT;
  bool desktop = width >= DESKTOP_BREAKPOINT;
  Json out{{"width", width},          {"height", height},     {"isTablet", tablet},
           {"isPhone", !tablet},      {"isDesktop", desktop}, {"isLandscape", width >= height},
           {"horizontalGutter", desktop ? 40 : tablet ? 32 : 16}};
  out["maxContentWidth"] = desktop ? Json(1100) : tablet ? Json(900) : Json(nullptr);
  return out;
}

// Below the tablet breakpoint the fixed defaults are returned. For a width of 1440 taken as
// desktop: gutter = round(clamp(50.4, 24, 48)) = 48 and inner = 1344, so narrow = 560, standard =
// 880, wide = round(1317.12) = 1317, gap = round(25.92) = 26 and sidebar = 304. Because wide has a
// floor of 920, it can exceed the inner width on tablets.
Json useIvraWebLayout(double width) {
  bool desktop = width >= DESKTOP_BREAKPOINT;
  bool tablet = !desktop && width >= TABLET_BREAKPOINT;
  auto round = text::round_half_up;
  double gutter = 40, narrow = 480, standard = 880, wide = 1320, gap = 12, sidebar = 0;
  if (desktop || tablet) {
    gutter = round(desktop ? clamp(0.035 * width, 24, 48) : clamp(0.03 * width, 18, 28));
    double inner = std::max(0.0, width - 2 * gutter);
    narrow = round(clamp((desktop ? 0.42 : 0.72) * inner, 420, 560));
    standard = round(clamp((desktop ? 0.78 : 0.88) * inner, 720, 880));
    wide = round(clamp(0.98 * inner, 920, 1320));
    gap = desktop ? round(clamp(0.018 * width, 18, 28)) : 16;
    sidebar = desktop ? round(clamp(0.22 * width, 248, 304)) : 0;
  }
  return Json{{"isWeb", true},
              {"viewportWidth", width},
              {"isDesktop", desktop},
              {"isTablet", tablet},
              {"isDesktopWeb", desktop},
              {"isTabletWeb", tablet},
              {"isLargeWeb", desktop || tablet},
              {"desktopGutter", gutter},
              {"narrowFormMaxWidth", narrow},
              {"standardContentMaxWidth", standard},
              {"wideWorkspaceMaxWidth", wide},
              {"workspaceGap", gap},
              {"desktopSidebarWidth", sidebar},
              {"railWidth", 224},
              {"cardRadius", 20},
              {"sectionGap", 24}};
}

// Linear scaling: a value of 16 at width 414 with base 375 gives 17.664.
double scaleByWidth(double value, double width, double base) { return value * width / base; }

// Length is counted in UTF-16 units. Up to 10 the factor is 1. From 10 to 28 it falls linearly to
// 0.85; 19 units give 1 - 0.15 * 9 / 18 = 0.925. Beyond 28 it falls to 0.78 at 48 and stays there.
double lengthFactor(const std::string& text_value) {
  double n = static_cast<double>(text::utf16_length(text_value));
  if (n <= 10) return 1;
  if (n <= 28) return clamp(1 - 0.15 * (n - 10) / 18, 0.85, 1);
  return clamp(0.85 - 0.07 * std::min((n - 28) / 20, 1.0), 0.78, 1);
}

// Missing or non-numeric options take the defaults shown. Example: base 14, width 414 (factor
// 1.104) and a 19-unit text (0.925) give 14.297, which lies within 10..22 and rounds to 14. The
// width factor is clamped, so widths outside 300..450 scale like 300 or 450.
double responsiveFont(const Json& options) {
  auto number = [&](const char* name, double fallback) {
    auto found = options.find(name);
    return found != options.end() && found->is_number() ? found->get<double>() : fallback;
  };
  double base = number("base", 14);
  double width = number("width", 375);
  double user_scale = number("userScale", 1);
  double low = number("min", 10);
  double high = number("max", 22);
  std::string label = options.contains("text") && options["text"].is_string() ? options["text"].get<std::string>() : "";
  double size = clamp(base * clamp(width / 375, 0.8, 1.2) * user_scale * lengthFactor(label), low, high);
  return text::round_half_up(size);
}

}  // namespace ivra::frame
