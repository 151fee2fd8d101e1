// Shared by the cloud tests: starts the local cloud double on an ephemeral loopback port, sets the
// process environment a core reads its cloud binding from, and talks to the double's control
// endpoints. The double is found through IVRA_CLOUD_DOUBLE_BIN or next to the test program; when
// it is absent, the tests that need it are skipped with a message saying so.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/core.h"
#include "support/doubles.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"

namespace ivra::testing_support {

using Json = nlohmann::json;

inline std::string cloud_double_binary() {
  if (const char* path = std::getenv("IVRA_CLOUD_DOUBLE_BIN"); path && *path) return path;
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "";
  auto candidate = self.parent_path() / "ivra-cloud-double";
  return std::filesystem::exists(candidate) ? candidate.string() : "";
}

// Sets variables for the life of the object and restores what was there before.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }
  // Clears every cloud setting so that only what a test sets counts.
  void clear_cloud_settings() {
    for (const char* key : {"API_KEY", "AUTH_DOMAIN", "PROJECT_ID", "STORAGE_BUCKET", "MESSAGING_SENDER_ID", "APP_ID",
                            "MEASUREMENT_ID", "FUNCTIONS_REGION"}) {
      unset(std::string("FIREBASE_") + key);
      unset(std::string("IVRA_FIREBASE_") + key);
    }
    unset("IVRA_CLOUD_EMULATOR");
    set("IVRA_CONFIG", "/nonexistent/ivra-config.json");
    set("IVRA_CREDENTIAL_STORE", "memory");
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

struct PlainResponse {
  long status = 0;
  std::string body;
};

inline size_t append_to_string(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A blocking request from the test thread (control calls only; the core never blocks like this).
inline PlainResponse plain_request(const std::string& method, const std::string& url, const std::string& body = "") {
  PlainResponse out;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  }
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return out;
}

using doubles::DoubleProcess;

// The double as a child process on 127.0.0.1:<ephemeral port>.
class CloudDouble {
 public:
  static constexpr const char* kProject = "ivra-test";
  static constexpr const char* kApiKey = "test-api-key";

  // Starts the double; ok() is false (and why() says so) when it cannot be started.
  CloudDouble()
      : process_(cloud_double_binary(), "cloud double",
                 {"--project", kProject, "--api-key", kApiKey, "--test-control"}, "IVRA_CLOUD_DOUBLE_BIN"),
        origin_(process_.origin()),
        why_(process_.why()) {}
  CloudDouble(const CloudDouble&) = delete;
  CloudDouble& operator=(const CloudDouble&) = delete;

  bool ok() const { return !origin_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& origin() const { return origin_; }

  // Points a core opened after this call at the double, configured with every required field.
  void configure(ScopedEnvironment& environment) const {
    environment.clear_cloud_settings();
    environment.set("IVRA_FIREBASE_API_KEY", kApiKey);
    environment.set("IVRA_FIREBASE_AUTH_DOMAIN", "ivra-test.example");
    environment.set("IVRA_FIREBASE_PROJECT_ID", kProject);
    environment.set("IVRA_FIREBASE_APP_ID", "1:42:web:test");
    environment.set("IVRA_CLOUD_EMULATOR", origin_);
  }

  void steer_callable(const std::string& name, const Json& how) const {
    ASSERT_EQ(plain_request("POST", origin_ + "/__control/callables/" + name, how.dump()).status, 200);
  }
  void steer_auth(const Json& how) const {
    ASSERT_EQ(plain_request("POST", origin_ + "/__control/auth", how.dump()).status, 200);
  }
  // {"requests": [{callable, project, region, uid, data}], "tokenRefreshes": n}
  Json seen() const { return Json::parse(plain_request("GET", origin_ + "/__control/requests").body); }

 private:
  DoubleProcess process_;
  std::string origin_;
  std::string why_;
};

#define IVRA_REQUIRE_CLOUD_DOUBLE(double_process) \
  if (!(double_process).ok()) GTEST_SKIP() << (double_process).why()

// Collects the events a core emits.
class EventLog {
 public:
  void attach(Core& core) {
    core.set_event_listener([this](const std::string& type, const Json& data) {
      std::lock_guard lock(mutex_);
      events_.push_back({type, data});
    });
  }
  std::vector<Json> of_type(const std::string& type) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& [event_type, data] : events_) {
      if (event_type == type) out.push_back(data);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

// Runs `start` on the core thread and waits for the value it hands to its callback (the first
// one, should the callback be called again).
template <typename T>
T wait_on_core(Core& core, std::function<void(std::function<void(T)>)> start) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto settled = std::make_shared<bool>(false);
  core.post([start, promise, settled] {
    start([promise, settled](T value) {
      if (*settled) return;
      *settled = true;
      promise->set_value(std::move(value));
    });
  });
  return future.get();
}

// Runs `task` on the core thread and waits for it.
inline void run_on_core(Core& core, std::function<void()> task) {
  auto ran = std::make_shared<std::promise<void>>();
  auto future = ran->get_future();
  core.post([task, ran] {
    task();
    ran->set_value();
  });
  future.wait();
}

// A sign-in starts the profile-and-sync step in the background. Made before the sign-in, this
// waits for that step's end ("account.profileChanged"), so that what a test counts afterwards is
// its own doing.
class SignInSettled {
 public:
  SignInSettled(Core& core, Services& services) : core_(core), services_(services) {
    run_on_core(core_, [this] { services_.set_event_listener(signal_.listener()); });
  }
  // True when the step ended within 30 seconds.
  bool wait() {
    bool ended = signal_.wait_for(std::chrono::seconds(30));
    run_on_core(core_, [this] { services_.set_event_listener(nullptr); });
    return ended;
  }

 private:
  Core& core_;
  Services& services_;
  doubles::SignInSettledSignal signal_;
};

inline std::unique_ptr<Core> open_test_core() {
  return Core::open(CoreOptions{.data_dir = "",
                                .environment = std::make_unique<Environment>(1767225600000, 7),
                                .store = KvStore::open_in_memory()})
      .value();
}

}  // namespace ivra::testing_support
