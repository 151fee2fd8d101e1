// ivra-cloud-double [--port N] [--database PATH] [--api-key KEY] [--project ID] [--test-control]
// Serves on 127.0.0.1 only. Port 0 (the default) picks a free port; the first line printed is
// "listening http://127.0.0.1:<port>" so that a test can read where to connect.
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "double_server.h"

namespace {
httplib::Server* g_server = nullptr;
void stop(int) {
  if (g_server) g_server->stop();
}
}  // namespace

int main(int argc, char** argv) {
  ivra::cloud_double::DoubleOptions options;
  int port = 0;
  for (int i = 1; i < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--test-control") {
      options.test_control = true;
      i -= 1;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n", flag.c_str());
      return 2;
    }
    std::string value = argv[i + 1];
    if (flag == "--port") {
      port = std::stoi(value);
    } else if (flag == "--database") {
      options.database = value;
    } else if (flag == "--api-key") {
      options.api_key = value;
    } else if (flag == "--project") {
      options.project_id = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  httplib::Server server;
  auto state = ivra::cloud_double::install_routes(server, options);
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "ivra-cloud-double: could not bind a loopback port\n");
    return 1;
  }
  g_server = &server;
  std::signal(SIGTERM, stop);
  std::signal(SIGINT, stop);
  std::printf("listening http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
