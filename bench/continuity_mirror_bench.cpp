// The first continuity mirror pass of a full memory against the cloud double on loopback: 900
// memory records (and then 1,800 and 3,600) and 50 threads, uploaded to an empty cloud by one
// device, then taken by a second, empty device. Prints the wall time and the number of document
// requests of each pass, and requests per 100 records, which must not grow with the memory.
// Nothing here passes or fails on a time.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "services/signin/auth_client.h"

#include "memory/continuity_mirror.h"
#include "memory/continuity_store.h"
#include "threads/threads.h"
#include "runtime/core.h"

namespace {

using Clock = std::chrono::steady_clock;
using ivra::Json;

// One device: its own store on disk and services on the core thread.
struct Device {
  std::unique_ptr<ivra::KvStore> store;
  std::unique_ptr<ivra::Environment> environment;
  std::unique_ptr<ivra::Services> services;
};

ivra::Core* g_core = nullptr;

template <typename F>
auto on_core(F f) {
  using T = decltype(f());
  std::promise<T> promise;
  auto future = promise.get_future();
  g_core->post([&] { promise.set_value(f()); });
  return future.get();
}

// Runs `start` on the core thread and waits for what it hands its callback.
template <typename T, typename F>
T wait_for(F start) {
  std::promise<T> promise;
  auto future = promise.get_future();
  g_core->post([&] { start([&promise](T value) { promise.set_value(std::move(value)); }); });
  return future.get();
}

std::unique_ptr<Device> open_device(const std::string& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto d = std::make_unique<Device>();
  d->store = std::move(ivra::KvStore::open(dir + "/store.sqlite3")).value();
  d->environment = std::make_unique<ivra::Environment>(std::nullopt, 7);
  d->services = std::make_unique<ivra::Services>(*d->store, *d->environment, *g_core, dir);
  return d;
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

void print_pass(ivra::Services* s, const char* label, int records, double ms) {
  auto r = on_core([s] { return ivra::memory::lastContinuityPassReport(*s); });
  std::printf("%s: %d records, %.0f ms, %d requests (%.2f per 100 records), %d records and %d threads uploaded, %d threads taken\n",
              label, records, ms, r.requests, 100.0 * r.requests / records, r.uploadedRecords, r.uploadedThreads,
              r.downloadedThreads);
}

// One forced pass; prints its time and requests.
bool timed_pass(Device& d, const char* label, int records) {
  ivra::Services* s = d.services.get();
  auto started = Clock::now();
  ivra::Status status = wait_for<ivra::Status>([s](auto done) { ivra::memory::syncIvraContinuityForCurrentUser(*s, true, done); });
  double ms = ms_since(started);
  if (!status.ok()) {
    std::printf("%s: failed: %s\n", label, status.message().c_str());
    return false;
  }
  print_pass(s, label, records, ms);
  return true;
}

// A sign-up or sign-in and the profile-and-sync step it starts, whose last module is the first
// pass; prints the time to the step's end and the pass's requests.
bool timed_sign_in(Device& d, const char* label, int records, const std::string& email, bool sign_up) {
  ivra::Services* s = d.services.get();
  ivra::doubles::SignInSettledSignal settled;
  (void)on_core([s, &settled] {
    s->set_event_listener(settled.listener());
    return true;
  });
  auto started = Clock::now();
  auto error = wait_for<std::optional<ivra::account::AuthError>>([s, email, sign_up](auto done) {
    if (sign_up) {
      ivra::account::signUpWithEmail(*s, email, "bench password 1", "", done);
    } else {
      ivra::account::signInWithEmail(*s, email, "bench password 1", done);
    }
  });
  if (error) {
    std::printf("%s: sign-in failed: %s\n", label, error->message.c_str());
    return false;
  }
  if (!settled.wait_for(std::chrono::seconds(120))) {
    std::printf("%s: the sign-in's profile-and-sync step did not end\n", label);
    return false;
  }
  double ms = ms_since(started);
  (void)on_core([s] {
    s->set_event_listener(nullptr);
    return true;
  });
  print_pass(s, label, records, ms);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "/tmp/ivra-mirror-bench";
  ivra::doubles::DoubleProcess cloud(ivra::bench::double_binary("ivra-cloud-double"), "cloud double",
                                     {"--project", "ivra-bench", "--api-key", "bench-key"}, "");
  if (cloud.origin().empty()) {
    std::printf("mirror bench: the cloud double is not built next to this program; skipped\n");
    return 0;
  }
  setenv("IVRA_CONFIG", "/nonexistent/ivra-config.json", 1);
  setenv("IVRA_CREDENTIAL_STORE", "memory", 1);
  setenv("IVRA_FIREBASE_API_KEY", "bench-key", 1);
  setenv("IVRA_FIREBASE_AUTH_DOMAIN", "ivra-bench.example", 1);
  setenv("IVRA_FIREBASE_PROJECT_ID", "ivra-bench", 1);
  setenv("IVRA_FIREBASE_APP_ID", "1:42:web:bench", 1);
  setenv("IVRA_CLOUD_EMULATOR", cloud.origin().c_str(), 1);

  auto core = std::move(ivra::Core::open(ivra::CoreOptions{.data_dir = "",
                                                          .environment = std::make_unique<ivra::Environment>(std::nullopt, 7),
                                                          .store = ivra::KvStore::open_in_memory()}))
                  .value();
  g_core = core.get();
  std::vector<std::unique_ptr<Device>> devices;
  for (int size : {900, 1800, 3600}) {
    std::string email = "bench" + std::to_string(size) + "@example.com";
    devices.push_back(open_device(root + "/a" + std::to_string(size)));
    Device& first = *devices.back();
    ivra::Services* s = first.services.get();
    const int64_t now = on_core([s] { return s->clock().now_ms(); });
    Json records = Json::array();
    for (int i = 0; i < size; ++i) {
      std::string text = "Remembered line " + std::to_string(i) + " about the garden, the choir and weekends";
      // Above 900 approved lines the store compacts into its archive; the larger memories hold
      // candidates beyond 800, so that every size mirrors the records it was given.
      records.push_back({{"key", "line " + std::to_string(i)}, {"text", text}, {"approvalStatus", i < 800 ? "approved" : "candidate"},
                         {"source", "ai"}, {"updatedAt", now - size + i}});
    }
    auto persisted = on_core([s, records, now] {
      return ivra::memory::persistIvraContinuityMeta(*s, Json{{"version", 5}, {"memoryRecords", records}, {"updatedAt", now}});
    });
    if (!persisted.ok()) {
      std::printf("setup failed: %s\n", persisted.status().message().c_str());
      return 1;
    }
    for (int t = 0; t < 50; ++t) {
      std::string id = "bench-thread-" + std::to_string(t);
      Json messages = Json::array();
      for (int m = 0; m < 4; ++m) {
        messages.push_back({{"id", "m" + std::to_string(m)}, {"role", m % 2 ? "assistant" : "user"},
                            {"text", "Message " + std::to_string(m) + " of thread " + std::to_string(t)}, {"ts", now - 1000 + m}});
      }
      (void)on_core([s, id, messages] { return ivra::conversation::saveThreadMessages(*s, id, messages, Json{{"topicKey", "general"}}); });
      (void)on_core([s, id, t] { return ivra::conversation::saveThreadSummary(*s, id, "Summary of thread " + std::to_string(t)); });
    }
    // Signed in only now, so that no pass runs while the memory is being made.
    if (!timed_sign_in(first, "first device, sign-up and first pass", size, email, true)) return 1;
    if (!timed_pass(first, "first device, nothing changed", size)) return 1;
    devices.push_back(open_device(root + "/b" + std::to_string(size)));
    Device& second = *devices.back();
    if (!timed_sign_in(second, "second device, sign-in and first pass", size, email, false)) return 1;
  }
  // Services belong to the core thread; they are dropped there.
  (void)on_core([&devices] {
    devices.clear();
    return true;
  });
  core.reset();
  std::filesystem::remove_all(root);
  return 0;
}
