/*
 * Keeps one secret string, the stored sign-in session, either in process memory or in the desktop
 * secret service through libsecret, which is loaded at run time with dlopen. open_credential_store
 * falls back to memory when IVRA_CREDENTIAL_STORE is "memory", when no session bus address is set,
 * or when the library or any needed symbol is missing. The secret-service store runs each blocking
 * libsecret call on one worker thread in request order and posts each completion to the scheduler.
 * credential_store creates the store lazily, once per Services, keyed by the data folder.
 */
#include "services/signin/credential_store.h"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "runtime/services.h"

namespace ivra::account {

namespace {

// Keeps the secret for this run only; each done runs synchronously inside the call and always
// reports success.
class MemoryCredentialStore final : public CredentialStore {
 public:
  void load(std::function<void(std::optional<std::string>)> done) override { done(secret_); }
  void save(std::string secret, std::function<void(bool)> done) override {
    secret_ = std::move(secret);
    done(true);
  }
  void clear(std::function<void(bool)> done) override {
    secret_.reset();
    done(true);
  }
  const char* kind() const override { return "memory"; }

 private:
  std::optional<std::string> secret_;
};

// The few libsecret entry points used, declared with the library's C ABI so that no glib or
// libsecret header is needed at build time.
struct SecretSchemaAttribute {
  const char* name;
  int type;
};
// Mirrors libsecret's schema layout field by field, including the 32 attribute slots and the
// reserved fields; the library reads it directly, so the layout must not change.
struct SecretSchema {
  const char* name;
  int flags;
  SecretSchemaAttribute attributes[32];
  int reserved;
  void* reserved1;
  void* reserved2;
  void* reserved3;
  void* reserved4;
  void* reserved5;
  void* reserved6;
  void* reserved7;
};
// Mirrors the error record so that an error returned by libsecret can be handed back to
// g_error_free.
struct GError {
  uint32_t domain;
  int code;
  char* message;
};

using StoreFn = int (*)(const SecretSchema*, const char* collection, const char* label, const char* password,
                        void* cancellable, GError** error, ...);
using LookupFn = char* (*)(const SecretSchema*, void* cancellable, GError** error, ...);
using ClearFn = int (*)(const SecretSchema*, void* cancellable, GError** error, ...);
using FreeFn = void (*)(char*);
using ErrorFreeFn = void (*)(GError*);

// Holds the resolved entry points. load succeeds only when the library opens and all five symbols
// resolve, and the struct, handle included, is copied into the store.
struct Libsecret {
  void* handle = nullptr;
  StoreFn store = nullptr;
  LookupFn lookup = nullptr;
  ClearFn clear = nullptr;
  FreeFn free_password = nullptr;
  ErrorFreeFn free_error = nullptr;

  bool load() {
    // RTLD_LOCAL keeps the library's symbols out of the global namespace, and RTLD_NOW resolves
    // them at once so a broken install fails here rather than at the first call.
    handle = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    store = reinterpret_cast<StoreFn>(dlsym(handle, "secret_password_store_sync"));
    lookup = reinterpret_cast<LookupFn>(dlsym(handle, "secret_password_lookup_sync"));
    clear = reinterpret_cast<ClearFn>(dlsym(handle, "secret_password_clear_sync"));
    free_password = reinterpret_cast<FreeFn>(dlsym(handle, "secret_password_free"));
    free_error = reinterpret_cast<ErrorFreeFn>(dlsym(handle, "g_error_free"));
    return store && lookup && clear && free_password && free_error;
  }
};

// Built once on first use, and function-local static initialisation is thread-safe, which matters
// because the worker thread calls this. The attribute list ends with a null-named entry.
const SecretSchema& session_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "app.ivra.SignInSession";
    s.flags = 0;
    s.attributes[0] = {"account", 0};
    s.attributes[1] = {nullptr, 0};
    return s;
  }();
  return schema;
}

constexpr const char* kAccountAttribute = "account";
constexpr const char* kAccountValue = "current";

class SecretServiceCredentialStore final : public CredentialStore {
 public:
  // worker_ is the last member, so the thread starts only after the mutex, queue and flags it uses
  // have been constructed.
  SecretServiceCredentialStore(Scheduler& scheduler, Libsecret library, std::string account = kAccountValue,
                               std::string label = "Ivra sign-in")
      : scheduler_(scheduler), lib_(library), account_(std::move(account)), label_(std::move(label)),
        worker_([this] { run(); }) {}

  // Sets stopping_ under the lock so the worker cannot miss it between its check and its wait,
  // then joins once the queue has drained.
  ~SecretServiceCredentialStore() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  void load(std::function<void(std::optional<std::string>)> done) override {
    enqueue([this, done = std::move(done)]() mutable {
      GError* error = nullptr;
      // The variadic tail is attribute name and value pairs ending with nullptr; when nothing is
      // stored the lookup returns null.
      char* found = lib_.lookup(&session_schema(), nullptr, &error, kAccountAttribute, account_.c_str(), nullptr);
      std::optional<std::string> secret;
      if (found) {
        secret = std::string(found);
        lib_.free_password(found);
      }
      // A lookup error marks the store unavailable and the caller gets no secret, which start
      // treats as signed out.
      if (error) {
        note_unavailable();
        lib_.free_error(error);
      }
      scheduler_.post([done = std::move(done), secret = std::move(secret)]() mutable { done(std::move(secret)); });
    });
  }

  void save(std::string secret, std::function<void(bool)> done) override {
    enqueue([this, secret = std::move(secret), done = std::move(done)]() mutable {
      GError* error = nullptr;
      int ok = lib_.store(&session_schema(), "default", label_.c_str(), secret.c_str(), nullptr, &error,
                          kAccountAttribute, account_.c_str(), nullptr);
      if (error) lib_.free_error(error);
      // A zero result marks the store unavailable, so session_keeping then reports memory.
      if (!ok) note_unavailable();
      // Overwrites this copy of the session before it is released.
      std::fill(secret.begin(), secret.end(), '\0');
      scheduler_.post([done = std::move(done), ok] { done(ok != 0); });
    });
  }

  void clear(std::function<void(bool)> done) override {
    enqueue([this, done = std::move(done)]() mutable {
      GError* error = nullptr;
      lib_.clear(&session_schema(), nullptr, &error, kAccountAttribute, account_.c_str(), nullptr);
      // Success is judged by the error alone, and a failed clear does not mark the store
      // unavailable.
      bool ok = error == nullptr;
      if (error) lib_.free_error(error);
      scheduler_.post([done = std::move(done), ok] { done(ok); });
    });
  }

  // "memory" once the service has failed to answer: nothing was kept for the next start.
  const char* kind() const override { return unavailable_ ? "memory" : "secret_service"; }

 private:
  void note_unavailable() {
    // exchange makes the message print only on the first failure, even across repeated jobs.
    if (unavailable_.exchange(true)) return;
    std::fprintf(stderr,
                 "ivra: the secret service did not answer; the sign-in is kept in memory only and will be asked "
                 "for again at the next start\n");
  }

  void enqueue(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  // Takes jobs in FIFO order and unlocks around each one, so enqueue from other threads never
  // waits on a slow libsecret call. The loop returns only when stopping_ is set and the queue is
  // empty.
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Pending writes still run at shutdown so a sign-out is not lost; reads are harmless.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  Scheduler& scheduler_;
  Libsecret lib_;
  std::string account_;
  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::atomic<bool> unavailable_{false};
  std::thread worker_;
};

struct StoreState {
  std::unique_ptr<CredentialStore> store;
};

}  // namespace

std::unique_ptr<CredentialStore> open_credential_store(Scheduler& scheduler) {
  const char* forced = std::getenv("IVRA_CREDENTIAL_STORE");
  if (forced && std::strcmp(forced, "memory") == 0) return std::make_unique<MemoryCredentialStore>();
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return std::make_unique<MemoryCredentialStore>();
  Libsecret library;
  if (!library.load()) return std::make_unique<MemoryCredentialStore>();
  return std::make_unique<SecretServiceCredentialStore>(scheduler, library);
}

std::unique_ptr<CredentialStore> open_credential_store(Scheduler& scheduler, std::string account, std::string label) {
  const char* forced = std::getenv("IVRA_CREDENTIAL_STORE");
  if (forced && std::strcmp(forced, "memory") == 0) return std::make_unique<MemoryCredentialStore>();
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return std::make_unique<MemoryCredentialStore>();
  Libsecret library;
  if (!library.load()) return std::make_unique<MemoryCredentialStore>();
  return std::make_unique<SecretServiceCredentialStore>(scheduler, library, std::move(account), std::move(label));
}

CredentialStore& credential_store(Services& services) {
  // Kept in Services state, so each Services object owns one store.
  auto& state = services.state<StoreState>();
  // One session per data folder, so two folders on one desktop never share a sign-in.
  if (!state.store) state.store = open_credential_store(services.scheduler(), "session:" + services.data_dir(), "Ivra sign-in");
  return *state.store;
}

}  // namespace ivra::account
