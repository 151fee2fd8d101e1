// What an operation may use: the store, the clock and random source, the scheduler of the core
// thread, the event channel to the page, and per-module state that lives as long as the core.
// Everything here is used on the core thread only, except Scheduler::post, which any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "runtime/environment.h"
#include "runtime/operations.h"
#include "runtime/status.h"

namespace ivra {

class KvStore;  // the store layer, above this one: whoever uses the store includes it

using Task = std::function<void()>;
using TimerId = uint64_t;

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs `task` on the core thread soon. Safe from any thread.
  virtual void post(Task task) = 0;
  // Runs `task` on the core thread after `delay_ms`; cancel() before then drops it.
  virtual TimerId post_delayed(int64_t delay_ms, Task task) = 0;
  virtual void cancel(TimerId id) = 0;
};

using EventListener = std::function<void(const std::string& type, const Json& data)>;

class Services {
 public:
  Services(KvStore& store, Environment& environment, Scheduler& scheduler, std::string data_dir)
      : store_(store), environment_(environment), scheduler_(scheduler), data_dir_(std::move(data_dir)) {}
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  KvStore& store() { return store_; }
  Clock& clock() { return environment_.clock; }
  Random& random() { return environment_.random; }
  Scheduler& scheduler() { return scheduler_; }
  const std::string& data_dir() const { return data_dir_; }

  // Sends an event to the page ("ivra:event" with {type, data}).
  void emit(const std::string& type, const Json& data) const {
    if (listener_) listener_(type, data);
  }
  void set_event_listener(EventListener listener) { listener_ = std::move(listener); }

  // The module's own in-memory state, made on first use.
  template <typename T>
  T& state() {
    auto& slot = states_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *std::static_pointer_cast<T>(slot);
  }

 private:
  KvStore& store_;
  Environment& environment_;
  Scheduler& scheduler_;
  std::string data_dir_;
  EventListener listener_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace ivra
