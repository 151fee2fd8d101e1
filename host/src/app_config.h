// The application configuration, fixed at build time: package information, the one main
// window, and the host description evaluated in the page once after the window exists.
#pragma once

#include <string>

#include "runtime/embedded.h"

namespace ivra::host {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Ivra";
  std::string url = "ivra://app/";
  int width = 1180;
  int height = 820;
  int min_width = 900;
  int min_height = 700;
  bool resizable = true;
  bool maximizable = true;
  bool fullscreen = false;
  bool maximized = false;
};

struct AppConfig {
  std::string product_name = "Ivra";
  std::string version = "1.0.0";
  std::string description = "Ivra desktop shell";
  std::string package_name = "ivra-desktop";
  std::string author;
  std::string identifier;  // reverse-domain, last two labels "ivra.desktop"
  WindowConfig main_window;
  const EmbeddedTable* assets = nullptr;
};

// The word that names this kind of native shell in the host description.
inline constexpr const char* kHostWord = "gtk";

// Builds the configuration (package tables and the embedded asset table). Fails only when the
// asset table is unusable.
Result<AppConfig> build_app_config();

// `window.__BREVANTA_DESKTOP__ = {...};` with one field per line and two-space indentation.
std::string host_description_script(const AppConfig& config);

// The UI asset table generated at build time.
const EmbeddedTable& ui_assets();

}  // namespace ivra::host
