/*
 * Fills the configuration from build-time macros, which fall back to defaults when undefined, and
 * refuses an embedded asset table without /index.html, the page every unmatched route falls back
 * to.
 */
#include "host/src/app_config.h"

#ifndef IVRA_APP_IDENTIFIER
#define IVRA_APP_IDENTIFIER "app.ivra.desktop"
#endif
#ifndef IVRA_AUTHOR
#define IVRA_AUTHOR "Ivra"
#endif

namespace ivra::host {

Result<AppConfig> build_app_config() {
  AppConfig config;
  config.author = IVRA_AUTHOR;
  config.identifier = IVRA_APP_IDENTIFIER;
  config.assets = &ui_assets();
  if (!config.assets->find("/index.html")) {
    return Status::Internal("the embedded user interface has no /index.html");
  }
  return config;
}

}  // namespace ivra::host
