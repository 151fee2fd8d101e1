/*
 * Runs one operation from the command line: it checks the arguments, opens a core on the default
 * data folder, waits for the envelope and turns it into output and an exit code.
 */
#include "runtime/cli.h"

#include <cstdio>
#include <iostream>

#include "runtime/core.h"
#include "runtime/json_limits.h"

namespace ivra {

int run_call_command(int argc, char** argv) {
  // argv[2] is the method and argv[3], when given, the params, so only 3 or 4 entries are valid;
  // without argv[3] the params stay an empty array.
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: ivra call <area.operation> ['<JSON array of arguments>']\n";
    return 2;
  }
  std::string method = argv[2];
  Json params = Json::array();
  if (argc == 4) {
    auto parsed = parse_json_checked(argv[3], "the arguments");
    if (!parsed.ok() || !parsed.value().is_array()) {
      std::cerr << "ivra call: " << (parsed.ok() ? "the arguments must be a JSON array" : parsed.status().message())
                << ", e.g. '[\"key\"]'\n";
      return 2;
    }
    params = std::move(parsed).value();
  }
  // A host-only name gets the same not_found as an unknown operation, before any store is opened.
  if (is_host_only_operation(method)) {
    std::cerr << "ivra call: not_found: no operation named " << method << "\n";
    return 1;
  }
  CoreOptions options;
  options.data_dir = default_data_dir();
  auto core = Core::open(std::move(options));
  if (!core.ok()) {
    std::cerr << "ivra: " << core.status().message() << "\n";
    return 1;
  }
  Json envelope = core.value()->call_and_wait(method, params);
  if (envelope.contains("error")) {
    const Json& error = envelope["error"];
    std::cerr << "ivra call: " << error.value("code", "error") << ": " << error.value("message", "") << "\n";
    return 1;
  }
  // Invalid UTF-8 in result texts is replaced instead of making dump throw.
  std::cout << envelope["result"].dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  return 0;
}

}  // namespace ivra
