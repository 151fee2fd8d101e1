#include "host/src/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/platform/platform.h"
#include "host/src/app_config.h"
#include "host/src/asset_resolver.h"
#include "host/src/bridge.h"
#include "host/src/page_policy.h"
#include "runtime/core.h"

namespace ivra::host {

namespace {

constexpr int kFailureStatus = 101;
constexpr size_t kConfigThreadStack = 8u * 1024 * 1024;

// Builds the configuration on a worker thread with an 8 MiB stack and waits for it.
Result<AppConfig> build_config_on_worker() {
  struct Job {
    Result<AppConfig> result = Status::Internal("not built");
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConfigThreadStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        static_cast<Job*>(data)->result = build_app_config();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(kFailureStatus);
  }
  pthread_join(thread, nullptr);
  return job.result;
}

class HostDelegate final : public PlatformDelegate {
 public:
  HostDelegate(const AppConfig& config, Core& core) : config_(config), core_(core) {}

  SchemeResponse serve_asset(const std::string& path) override {
    if (is_photo_request(path)) return serve_photo(path);
    ResolvedAsset asset = resolve_asset(*config_.assets, path);
    if (!asset.file) return SchemeResponse{404, "text/plain", "asset not found: " + path};
    auto contents = decompress(*asset.file);
    if (!contents.ok()) return SchemeResponse{404, "text/plain", contents.status().message()};
    return SchemeResponse{200, asset.content_type, std::move(contents).value()};
  }

  void handle_rpc(const std::string& uri, const std::string& origin, const std::string& body,
                  std::function<void(SchemeResponse)> reply) override {
    if (!is_allowed_rpc_request(uri, "POST", origin)) {
      reply(SchemeResponse{403, "application/json",
                           envelope_of(Status::PermissionDenied("this page may not call the core")).dump()});
      return;
    }
    handle_rpc_body(core_, body, [reply = std::move(reply)](std::string envelope) {
      reply(SchemeResponse{200, "application/json", std::move(envelope)});
    });
  }

  void on_window_created() override {
    // The result is not awaited and an error is ignored.
    evaluate_in_main_window(host_description_script(config_));
  }

 private:
  // Photo notes the core wrote, read-only; any other name under the route is not found.
  SchemeResponse serve_photo(const std::string& path) {
    std::string file = resolve_photo_path(core_.data_dir(), path);
    if (file.empty()) return SchemeResponse{404, "text/plain", "photo not found"};
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return SchemeResponse{404, "text/plain", "photo not found"};
    return SchemeResponse{200, "image/jpeg", std::move(bytes)};
  }

  const AppConfig& config_;
  Core& core_;
};

}  // namespace

int run(const RunOptions& options) {
  auto config = build_config_on_worker();
  if (!config.ok()) {
    std::fprintf(stderr, "building the generated application configuration failed: %s\n",
                 config.status().message().c_str());
    return kFailureStatus;
  }

  CoreOptions core_options;
  core_options.data_dir = default_data_dir();
  auto core = Core::open(std::move(core_options));
  if (!core.ok()) {
    // The person's data is never replaced: say what is wrong and stop.
    std::string message = core.status().message() +
                          "\n\nIvra has not changed or removed anything. Move the file away or restore it from a "
                          "backup, then start Ivra again.";
    std::fprintf(stderr, "error while running Ivra desktop shell: %s\n", core.status().message().c_str());
    if (!std::getenv("IVRA_NO_DIALOGS")) show_startup_error("Ivra could not open its data", message);
    return kFailureStatus;
  }
  Core& running_core = *core.value();
  running_core.set_event_listener([](const std::string& type, const Json& data) {
    evaluate_in_main_window(event_dispatch_script(type, data));
  });

  PlatformOptions platform_options;
  platform_options.automation = options.automation;
  platform_options.web_data_dir = running_core.data_dir() + "/webview";
  platform_options.web_cache_dir = running_core.data_dir() + "/webview-cache";
  platform_options.content_security_policy = kContentSecurityPolicy;
  const char* chosen = std::getenv("IVRA_DATA_DIR");
  platform_options.application_id =
      application_id_for(config.value().identifier, running_core.data_dir(), chosen && *chosen);
  HostDelegate delegate(config.value(), running_core);
  int status = run_platform(config.value(), platform_options, delegate);
  running_core.set_event_listener(nullptr);
  return status;
}

}  // namespace ivra::host
