// Helpers shared by the core tests.
#pragma once

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/services.h"
#include "frame/store/kv_store.h"

namespace ivra::testing {

// Runs posted work at once, on the calling thread: for tests of modules that take a Services
// without a running core.
struct InlineScheduler : Scheduler {
  void post(Task task) override { task(); }
  TimerId post_delayed(int64_t, Task task) override {
    task();
    return 0;
  }
  void cancel(TimerId) override {}
};

// A store in memory, a pinned clock and seed, and work run inline: what most module tests run on.
struct InMemoryServices {
  explicit InMemoryServices(int64_t now_ms = 1736000000000, uint64_t seed = 7) : environment(now_ms, seed) {}
  std::unique_ptr<KvStore> store = KvStore::open_in_memory();
  Environment environment;
  InlineScheduler scheduler;
  Services services{*store, environment, scheduler, ""};
};

// An English text (or list) straight from resources/i18n/en.json, to compare with what the core
// composes; null when the path is absent.
inline nlohmann::json english_text(const std::string& path) {
  std::ifstream file(std::string(IVRA_SOURCE_DIR) + "/resources/i18n/en.json");
  if (!file) return nullptr;
  nlohmann::json node = nlohmann::json::parse(file, nullptr, false);
  size_t start = 0;
  while (node.is_object() && start <= path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string::npos) dot = path.size();
    std::string part = path.substr(start, dot - start);
    node = node.contains(part) ? node[part] : nlohmann::json(nullptr);
    start = dot + 1;
  }
  if (start > path.size() && !node.is_null()) return node;
  return nullptr;
}

}  // namespace ivra::testing
