/*
 * Builds the script that gives the page window.__BREVANTA_DESKTOP__, naming host, variant,
 * platform and the configured version.
 */
#include "host/src/app_config.h"

namespace ivra::host {

std::string host_description_script(const AppConfig& config) {
  return std::string("window.__BREVANTA_DESKTOP__ = {\n") + "  host: \"" + kHostWord + "\",\n" +
         "  variant: \"ivra\",\n" + "  platform: \"desktop\",\n" + "  version: \"" + config.version + "\"\n" + "};";
}

}  // namespace ivra::host
