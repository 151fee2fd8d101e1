// What the host needs from a desktop platform: one window with the system web view, the
// application's URL scheme served from callbacks, script evaluation, outside addresses opened
// in the default application, and the event loop. Nothing outside host/platform/<backend>/
// includes a toolkit header.
#pragma once

#include <functional>
#include <string>

#include "host/src/app_config.h"

namespace ivra::host {

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

class PlatformDelegate {
 public:
  virtual ~PlatformDelegate() = default;
  // A GET of an application address (ivra://app/<path>).
  virtual SchemeResponse serve_asset(const std::string& path) = 0;
  // A POST to the bridge address; `reply` may run later on any thread.
  virtual void handle_rpc(const std::string& uri, const std::string& origin_header, const std::string& body,
                          std::function<void(SchemeResponse)> reply) = 0;
  // Runs once, right after the main window exists.
  virtual void on_window_created() = 0;
};

struct PlatformOptions {
  bool automation = false;          // allow a WebDriver session to drive the window
  std::string web_data_dir;         // the web view's own persistent data (cookies, caches)
  std::string web_cache_dir;
  std::string application_id;       // one window per id; a second start focuses it
  std::string content_security_policy;  // sent with every page and asset the scheme serves
};

// Runs the event loop with the main window until it is closed. Returns the process exit status;
// failures are reported as "error while running Ivra desktop shell: <description>" with 101.
int run_platform(const AppConfig& config, const PlatformOptions& options, PlatformDelegate& delegate);

// Evaluates a script in the main window's page. Safe from any thread; dropped when no window.
void evaluate_in_main_window(const std::string& script);

// Shows a blocking error message before any window exists (a store that cannot be opened).
void show_startup_error(const std::string& title, const std::string& message);

}  // namespace ivra::host
