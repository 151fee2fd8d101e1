// The core: one thread that owns every piece of state and the store, runs operations one at a
// time in the order they arrive, and runs timers. Callers on other threads post work to it.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/services.h"
#include "frame/store/kv_store.h"

namespace ivra {

struct CoreOptions {
  std::string data_dir;                       // folder of the store; made when absent
  std::unique_ptr<Environment> environment;   // defaults to Environment::from_process()
  std::unique_ptr<KvStore> store;             // for tests: a store to use instead of opening one
};

// The data folder: IVRA_DATA_DIR, else $XDG_DATA_HOME/ivra, else ~/.local/share/ivra.
std::string default_data_dir();
// The store file inside a data folder.
std::string store_path_in(const std::string& data_dir);

class Core final : public Scheduler {
 public:
  // Opens the store and starts the core thread. Fails with a clear message when the data folder
  // cannot be made or the store cannot be opened; nothing is replaced or deleted then.
  static Result<std::unique_ptr<Core>> open(CoreOptions options);

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() override;

  using Reply = std::function<void(const Json& envelope)>;
  // Runs one operation; `reply` gets {"result": value} or {"error": {"code", "message"}} on the
  // core thread.
  void call(const std::string& method, const Json& params, Reply reply);
  // Runs one operation and waits for its envelope. Must not be called on the core thread.
  Json call_and_wait(const std::string& method, const Json& params);

  // Events from the core; the listener runs on the core thread.
  void set_event_listener(EventListener listener);

  void post(Task task) override;
  TimerId post_delayed(int64_t delay_ms, Task task) override;
  void cancel(TimerId id) override;

  const std::string& data_dir() const { return data_dir_; }

 private:
  Core(std::string data_dir, std::unique_ptr<Environment> environment, std::unique_ptr<KvStore> store);
  void run_loop();

  std::string data_dir_;
  std::unique_ptr<Environment> environment_;
  std::unique_ptr<KvStore> store_;
  std::unique_ptr<Services> services_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  struct Timer {
    int64_t due_steady_ms;
    Task task;
  };
  std::map<TimerId, Timer> timers_;
  TimerId next_timer_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

Json envelope_of(const Result<Json>& result);

}  // namespace ivra
