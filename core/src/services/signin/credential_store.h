// Where the sign-in session (the long-lived refresh token and who it belongs to) is kept between
// runs: the desktop's secret service through libsecret when one is running, otherwise nowhere
// but memory, so the person signs in again after a restart. libsecret is loaded at run time, so
// the core neither links it nor needs it. Secret-service calls may block on D-Bus, so they run on
// a worker thread of their own and report back on the core thread. Secrets are never logged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ivra {
class Scheduler;
class Services;
}

namespace ivra::account {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Each callback runs once, on the core thread.
  virtual void load(std::function<void(std::optional<std::string>)> done) = 0;
  virtual void save(std::string secret, std::function<void(bool)> done) = 0;
  virtual void clear(std::function<void(bool)> done) = 0;
  // "secret_service" or "memory".
  virtual const char* kind() const = 0;
};

// IVRA_CREDENTIAL_STORE=memory forces memory; otherwise the secret service when a D-Bus session
// bus is announced and libsecret loads, else memory.
std::unique_ptr<CredentialStore> open_credential_store(Scheduler& scheduler);
// The same, for another secret of the app: `account` tells it apart from the sign-in session and
// `label` is what the desktop's keyring shows for it.
std::unique_ptr<CredentialStore> open_credential_store(Scheduler& scheduler, std::string account, std::string label);

// The store of this core, made on first use.
CredentialStore& credential_store(Services& services);

}  // namespace ivra::account
