// The screen map: every stack screen with its owner, loading, title and URL path; path
// resolution both ways; route surfaces; platform capabilities; and the responsive layout maths.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ivra::frame {

struct ScreenInfo {
  const char* name;
  bool lazy;
  const char* path;       // nullptr when no path opens the screen
  const char* title_key;  // nullptr when the screen has no title
  bool header_shown;
  bool modal;
};

// Root stack screens in registration order.
const std::vector<ScreenInfo>& screens();
// The five main tabs in order: {name, labelKey, icon}.
nlohmann::json main_tabs();

struct ResolvedRoute {
  std::string screen;
  nlohmann::json params = nlohmann::json::object();
};

// The screen that a URL (path and query, or a full "ivra://" address) names. The query is
// dropped; "", "/" and "/index.html" name no screen (start-up goes through the launch screen);
// an identifier segment that is not one safe path segment names no screen.
std::optional<ResolvedRoute> resolveUrlPath(const std::string& url);
// The URL path of a screen with its parameters ("/circles/abc/session/def"); "/" for the tabs
// and for screens without a path.
std::string buildUrlPath(const std::string& screen, const nlohmann::json& params);

// "auth", "fullscreen", "workspace" or "form".
std::string getIvraWebRouteSurface(const std::string& route);

// The capability table; speech and sharing depend on what the web view offers.
nlohmann::json getIvraPlatformCapabilities(bool speech_supported, bool share_supported);

inline constexpr int TABLET_BREAKPOINT = 768;
inline constexpr int DESKTOP_BREAKPOINT = 1024;

nlohmann::json useDeviceBreakpoints(double width, double height);
nlohmann::json useIvraWebLayout(double width);

double clamp(double value, double low, double high);
double scaleByWidth(double value, double width, double base = 375);
double lengthFactor(const std::string& text);
// {base, width, userScale = 1, text, min = 10, max = 22} -> whole number.
double responsiveFont(const nlohmann::json& options);

}  // namespace ivra::frame
