#include "host/src/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <map>
#include <string>

#include "host/platform/outside.h"
#include "host/platform/platform.h"
#include "host/src/app_config.h"
#include "host/src/asset_resolver.h"
#include "host/src/bridge.h"
#include "host/src/page_policy.h"
#include "frame/outside_open.h"
#include "host/src/file_operations.h"
#include "host/src/sign_in_browser.h"
#include "runtime/core.h"
#include "runtime/json_limits.h"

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

// The desktop menus' labels in the person's language, from the core's text table.
std::map<std::string, std::string> menu_labels(Core& core) {
  static const char* kItems[] = {"app",  "about", "settings", "quit",        "edit",    "undo",     "redo",
                                 "cut",  "copy",  "paste",    "select_all",  "view",    "full_screen",
                                 "zoom_in", "zoom_out", "zoom_reset", "help", "how_to_use", "support"};
  Json keys = Json::array();
  for (const char* item : kItems) keys.push_back(std::string("desktop_menu.") + item);
  Json answer = core.call_and_wait("frame.getSettingsTexts", Json::array({keys}));
  std::map<std::string, std::string> labels;
  const Json& texts = answer.contains("result") ? answer["result"] : Json();
  for (const char* item : kItems) {
    std::string key = std::string("desktop_menu.") + item;
    if (texts.is_object() && texts.contains(key) && texts[key].is_string()) labels[item] = texts[key].get<std::string>();
  }
  return labels;
}

// Outside addresses go to the default application. Under automation, with IVRA_OUTSIDE_OPEN_LOG
// naming a file, each address is appended there instead, so tests see what would have opened
// without starting a browser or mail client.
void install_outside_opener(bool automation) {
  const char* log = std::getenv("IVRA_OUTSIDE_OPEN_LOG");
  if (automation && log && *log) {
    std::string path = log;
    frame::set_outside_opener([path](const std::string& address) {
      std::ofstream out(path, std::ios::app);
      out << address << "\n";
      return out.good() ? Status::Ok() : Status::IOError("could not record the address");
    });
    return;
  }
  frame::set_outside_opener([](const std::string& address) {
    std::string error;
    return open_outside_address(address, error) ? Status::Ok() : Status::Unavailable(error);
  });
}

class HostDelegate final : public PlatformDelegate {
 public:
  HostDelegate(const AppConfig& config, Core& core, bool automation)
      : config_(config), core_(core), automation_(automation) {}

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
    if (std::optional<std::string> envelope = handle_host_call(body)) {
      reply(SchemeResponse{200, "application/json", std::move(*envelope)});
      return;
    }
    // Files the person chooses are asked for with the desktop's dialogs, never taken from the page.
    Json request = parse_json_bounded(body);
    if (request.is_object() && request.contains("method") && request["method"].is_string() &&
        is_host_file_operation(request["method"].get<std::string>())) {
      run_host_file_operation(core_, request["method"].get<std::string>(), [reply](const Json& envelope) {
        reply(SchemeResponse{200, "application/json", envelope.dump(-1, ' ', false, Json::error_handler_t::replace)});
      });
      return;
    }
    handle_rpc_body(core_, body, [reply = std::move(reply)](std::string envelope) {
      reply(SchemeResponse{200, "application/json", std::move(envelope)});
    });
  }

  // Reminders that fell due while the program was not running are shown once, then each on time.
  // Only the instance that keeps running delivers: a second start that hands over to it must not.
  void on_primary_started() override {
    core_.call("checkins.startIvraReminderDelivery", Json::array(), [](const Json&) {});
  }

  // A clicked reminder opens the screen it is about (the thread, for most), in the window.
  void on_notification_activated(const std::string& target) override {
    Json payload = Json::parse(target, nullptr, false);
    if (!payload.is_object()) return;
    core_.call("checkins.openIvraReminder", Json::array({payload}), [](const Json& envelope) {
      const Json path = envelope.value("result", Json());
      show_main_window_at(path.is_string() ? path.get<std::string>() : "/");
    });
  }

  void on_window_created() override {
    // The result is not awaited and an error is ignored.
    evaluate_in_main_window(host_description_script(config_));
  }

 private:
  // Calls the host answers itself because they need the desktop: "frame.openOutsideAddress"
  // [address] hands an https, http, mailto or tel address to the system and answers {opened}.
  // Under --automation every request is also appended to <data folder>/automation/
  // outside-open-requests.jsonl, so tests can see what the page asked for.
  std::optional<std::string> handle_host_call(const std::string& body) {
    Json request = parse_json_bounded(body);
    if (!request.is_object() || request.value("method", "") != "frame.openOutsideAddress") return std::nullopt;
    Json params = request.value("params", Json::array());
    if (!params.is_array() || params.empty() || !params[0].is_string()) {
      return envelope_of(Status::InvalidArgument("argument 1 must be a string")).dump();
    }
    std::string address = params[0].get<std::string>();
    if (!is_outside_address_allowed(address)) {
      return envelope_of(Status::InvalidArgument("only https, http, mailto and tel addresses open outside")).dump();
    }
    if (automation_) {
      std::filesystem::path folder = std::filesystem::path(core_.data_dir()) / "automation";
      std::error_code ignored;
      std::filesystem::create_directories(folder, ignored);
      std::ofstream log(folder / "outside-open-requests.jsonl", std::ios::app);
      log << Json{{"address", address}}.dump() << "\n";
    }
    // The opener the host installed (the system's handler, or the automation log).
    bool opened = frame::openOutsideAddress(address).ok();
    return Json{{"result", {{"opened", opened}}}}.dump();
  }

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
  bool automation_ = false;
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
    if (type == "checkins.reminderDue") {
      const Json payload = data.value("data", Json::object());
      send_desktop_notification({data.value("identifier", ""), data.value("title", ""), data.value("body", ""),
                                 payload.dump()});
    } else if (type == "checkins.desktopOptionsChanged") {
      bool keep = data.value("keepRunning", false);
      set_keep_running(keep);
      if (!set_start_at_login(keep)) std::fprintf(stderr, "ivra: the login entry could not be changed\n");
    }
    evaluate_in_main_window(event_dispatch_script(type, data));
  });
  Json desktop = running_core.call_and_wait("checkins.loadIvraDesktopReminderOptions", Json::array());
  bool keep_running = desktop.contains("result") && desktop["result"].value("keepRunning", false);

  PlatformOptions platform_options;
  platform_options.automation = options.automation;
  platform_options.start_hidden = options.start_hidden && keep_running;
  platform_options.keep_running = keep_running;
  platform_options.web_data_dir = running_core.data_dir() + "/webview";
  platform_options.web_cache_dir = running_core.data_dir() + "/webview-cache";
  platform_options.content_security_policy = kContentSecurityPolicy;
  const char* chosen = std::getenv("IVRA_DATA_DIR");
  platform_options.application_id =
      application_id_for(config.value().identifier, running_core.data_dir(), chosen && *chosen);
  platform_options.menu_labels = menu_labels(running_core);
  install_outside_opener(options.automation);
  install_sign_in_browser();
  const char* save_folder = std::getenv("IVRA_AUTOMATION_SAVE_FOLDER");
  if (options.automation && save_folder && *save_folder) set_automation_save_folder(save_folder);
  HostDelegate delegate(config.value(), running_core, options.automation);
  int status = run_platform(config.value(), platform_options, delegate);
  running_core.set_event_listener(nullptr);
  remove_sign_in_browser();
  frame::set_outside_opener(nullptr);
  return status;
}

}  // namespace ivra::host
