// The binding to the cloud back end: the web configuration resolved once per core from the
// process environment and the application configuration file, the readiness report built from
// it, the service addresses the clients talk to, and the small helpers for uploaded files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
class Random;
}

namespace ivra::cloud {

using Json = nlohmann::json;

// One field of the web configuration with its two setting keys.
struct ConfigField {
  const char* field;        // "apiKey"
  const char* generic_key;  // "FIREBASE_API_KEY"
  const char* product_key;  // "IVRA_FIREBASE_API_KEY"
  bool required;
};
// The seven fields in their documented order.
const std::vector<ConfigField>& firebase_config_fields();

// Where settings come from. `environment` answers a process variable (nullopt when unset);
// `file` is the parsed configuration file (an object, or null when there is none).
struct SettingSources {
  std::function<std::optional<std::string>(const std::string&)> environment;
  Json file;
  // Built-in defaults by generic key; empty in this build.
  Json defaults = Json::object();
};

// The process environment and the configuration file at configuration_file_path().
SettingSources process_setting_sources();
// IVRA_CONFIG, else $XDG_CONFIG_HOME/ivra/config.json, else ~/.config/ivra/config.json.
std::string configuration_file_path();

// One setting by its own key: the environment's non-empty value, else the file's non-empty
// string under that key, else nullopt.
std::optional<std::string> lookup_setting(const SettingSources& sources, const std::string& key);

// Resolves one field: the product key, then the generic key (each from the environment, then
// the file), then the built-in default of the generic key; "" when nothing yields a value.
std::string resolve_config_field(const SettingSources& sources, const ConfigField& field);

struct FirebaseConfig {
  std::string apiKey, authDomain, projectId, storageBucket, messagingSenderId, appId, measurementId;
  Json to_json() const;
};

// Addresses of the services. Public hosts by default; with an emulator origin (loopback only)
// every service is reached on that origin under the emulator-style paths.
struct ServiceEndpoints {
  std::string emulator_origin;  // "" when the public services are used
  // POST target for accounts:<method> of the authentication service, API key attached.
  std::string auth_accounts_url(const std::string& method, const std::string& api_key) const;
  // Token refresh endpoint, API key attached.
  std::string auth_token_url(const std::string& api_key) const;
  // Callable function address.
  std::string callable_url(const std::string& project_id, const std::string& region, const std::string& name) const;
};

struct CloudBinding {
  FirebaseConfig config;
  bool configured = false;
  std::vector<std::string> missing_config_keys;  // generic keys of empty required fields
  std::string functions_region;                  // "us-central1" when not set
  ServiceEndpoints endpoints;
  // Why a configured emulator origin was refused (not loopback); "" otherwise.
  std::string refused_emulator_origin;
};

// Resolves everything once from the given sources.
CloudBinding resolve_cloud_binding(const SettingSources& sources);

// The binding of this core, resolved from the process on first use and then fixed.
const CloudBinding& binding(Services& services);
// Replaces this core's binding (tests and the double's own checks).
void set_binding_for_testing(Services& services, CloudBinding binding);

// True when `origin` is an http(s) origin whose host is a loopback address.
bool is_loopback_origin(const std::string& origin);

// The readiness report: configured, missingConfigKeys, authAvailable, firestoreAvailable,
// storageAvailable.
Json getFirebaseRuntimeReadiness(const CloudBinding& binding);
// The sync readiness for a signed-in user id (nullopt when signed out).
Json buildSyncReadiness(const CloudBinding& binding, const std::optional<std::string>& user_id);

// True when the trimmed, lower-cased text starts with "https://" or "http://".
bool isRemoteUri(const std::string& text);

struct UploadType {
  std::string content_type;
  std::string extension;  // "" when none is written
};
// The content type derived from a file name, with the extension written for it.
UploadType content_type_for_name(const std::string& name);
// The extension written for a content type ("image/jpeg" -> ".jpg"), "" for others.
std::string extension_for_content_type(const std::string& content_type);

// A random UUID (version 4) from `random`.
std::string random_uuid(Random& random);
// True for one safe path segment: not empty, no "/", "\\" or control characters, not "." or "..".
bool is_safe_path_segment(const std::string& segment);
// "users/{userId}/profile/avatar/{unique}{extension}"; fails on an unsafe user id.
Result<std::string> profile_avatar_storage_path(const std::string& user_id, const std::string& unique,
                                                const std::string& extension);
// "users/{userId}/attachments/{kind}/{entryId}/{unique}{extension}"; fails on an unsafe segment.
Result<std::string> attachment_storage_path(const std::string& user_id, const std::string& kind,
                                            const std::string& entry_id, const std::string& unique,
                                            const std::string& extension);

}  // namespace ivra::cloud
