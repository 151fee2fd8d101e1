#include "runtime/core.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>

#include "runtime/json_limits.h"
#include "frame/store/kv_store.h"

namespace ivra {

namespace {

int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string default_data_dir() {
  if (const char* dir = std::getenv("IVRA_DATA_DIR"); dir && *dir) return dir;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/ivra";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/share/ivra";
}

std::string store_path_in(const std::string& data_dir) { return data_dir + "/store.sqlite3"; }

Json envelope_of(const Result<Json>& result) {
  if (result.ok()) return Json{{"result", result.value()}};
  Status status = result.status();
  return Json{{"error", {{"code", status.code_name()}, {"message", status.message()}}}};
}

Result<std::unique_ptr<Core>> Core::open(CoreOptions options) {
  if (!options.environment) options.environment = Environment::from_process();
  if (!options.store) {
    std::error_code error;
    std::filesystem::create_directories(options.data_dir, error);
    if (error) {
      return Status::IOError("could not create the data folder " + options.data_dir + ": " + error.message());
    }
    auto store = KvStore::open(store_path_in(options.data_dir));
    if (!store.ok()) return store.status();
    options.store = std::move(store).value();
  }
  return std::unique_ptr<Core>(
      new Core(std::move(options.data_dir), std::move(options.environment), std::move(options.store)));
}

Core::Core(std::string data_dir, std::unique_ptr<Environment> environment, std::unique_ptr<KvStore> store)
    : data_dir_(std::move(data_dir)), environment_(std::move(environment)), store_(std::move(store)) {
  services_ = std::make_unique<Services>(*store_, *environment_, *this, data_dir_);
  thread_ = std::thread([this] { run_loop(); });
}

Core::~Core() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Module state may hold callbacks into the store; drop it before the store closes.
  services_.reset();
}

void Core::call(const std::string& method, const Json& params, Reply reply) {
  // Checked before the params are copied: copying a value nested a hundred thousand deep would
  // overflow the stack of the caller's thread, which is the window's.
  if (Status bounds = check_json_bounds(params, "the params of " + method); !bounds.ok()) {
    post([reply = std::move(reply), bounds] { reply(envelope_of(bounds)); });
    return;
  }
  post([this, method, params, reply = std::move(reply)] {
    // Everything an operation reads and writes before it returns is one transaction that holds
    // the store's write lock from the start, so that a read deciding a write cannot be overtaken
    // by another process on the same data folder. An answer given meanwhile waits for the commit
    // and becomes its error when the commit fails.
    struct Pending {
      bool running = true;
      std::optional<Json> envelope;
    };
    auto pending = std::make_shared<Pending>();
    KvStore::Group group(*store_);
    all_operations().invoke(*services_, method, params, [reply, pending](Result<Json> result) {
      if (pending->running) {
        pending->envelope = envelope_of(result);
      } else {
        reply(envelope_of(result));
      }
    });
    pending->running = false;
    Status committed = group.commit();
    if (!pending->envelope) return;
    if (!committed.ok() && pending->envelope->contains("result")) {
      reply(envelope_of(committed));
    } else {
      reply(*pending->envelope);
    }
  });
}

Json Core::call_and_wait(const std::string& method, const Json& params) {
  auto promise = std::make_shared<std::promise<Json>>();
  auto future = promise->get_future();
  auto settled = std::make_shared<bool>(false);
  call(method, params, [promise, settled](const Json& envelope) {
    if (*settled) return;  // a handler that answers twice is a bug; keep the first answer
    *settled = true;
    promise->set_value(envelope);
  });
  return future.get();
}

void Core::set_event_listener(EventListener listener) {
  post([this, listener = std::move(listener)]() mutable { services_->set_event_listener(std::move(listener)); });
}

void Core::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

TimerId Core::post_delayed(int64_t delay_ms, Task task) {
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    id = next_timer_++;
    timers_.emplace(id, Timer{steady_ms() + std::max<int64_t>(0, delay_ms), std::move(task)});
  }
  wake_.notify_one();
  return id;
}

void Core::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

void Core::run_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Move due timers onto the task queue, earliest first.
    int64_t now = steady_ms();
    int64_t next_due = -1;
    std::multimap<int64_t, TimerId> due;
    for (const auto& [id, timer] : timers_) {
      if (timer.due_steady_ms <= now) {
        due.emplace(timer.due_steady_ms, id);
      } else if (next_due < 0 || timer.due_steady_ms < next_due) {
        next_due = timer.due_steady_ms;
      }
    }
    for (const auto& [when, id] : due) {
      tasks_.push_back(std::move(timers_[id].task));
      timers_.erase(id);
    }
    if (tasks_.empty()) {
      if (next_due < 0) {
        wake_.wait(lock);
      } else {
        wake_.wait_for(lock, std::chrono::milliseconds(next_due - now));
      }
      continue;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& error) {
      // A failing background task must not end the core thread; its owner reports its own errors.
      std::fprintf(stderr, "ivra: a background task failed: %s\n", error.what());
    }
    lock.lock();
  }
}

}  // namespace ivra
