/*
 * Decides how the app reaches its cloud back end. Each configuration field is read from the
 * environment, then from a JSON configuration file, then from defaults, and the result is a
 * CloudBinding cached once per Services. ServiceEndpoints builds the authentication, token and
 * callable URLs, and points them at an emulator origin only when that origin passed the loopback
 * check. The readiness reports derive their status from the binding's configured flag and an
 * optional user id. Helpers map file names and content types to upload types, make random
 * version-4 ids, and build storage paths after checking the segments that come from callers.
 */
#include "services/cloud/cloud_binding.h"
#include "runtime/json_limits.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "runtime/environment.h"
#include "runtime/services.h"
#include "runtime/text.h"

namespace ivra::cloud {

namespace {

// Used when neither region key yields a non-empty value.
constexpr const char* kDefaultFunctionsRegion = "us-central1";
constexpr const char* kRegionProductKey = "IVRA_FIREBASE_FUNCTIONS_REGION";
constexpr const char* kRegionGenericKey = "FIREBASE_FUNCTIONS_REGION";
constexpr const char* kEmulatorKey = "IVRA_CLOUD_EMULATOR";

// Lowercases byte by byte; the unsigned char cast keeps tolower defined for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An rfind that starts at position 0 can only match there, so this tests the prefix without
// searching the rest.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Percent-encodes everything but unreserved characters, for one path segment or query value.
std::string encode_component(const std::string& text) { return text::percent_encode_unreserved(text); }

// Holds the binding per Services, resolved lazily.
struct BindingState {
  std::unique_ptr<CloudBinding> binding;
};

}  // namespace

// resolve_cloud_binding pairs these rows by index with its targets array, so their order must
// match. The bool at the end of each row marks the field as required.
const std::vector<ConfigField>& firebase_config_fields() {
  static const std::vector<ConfigField> kFields = {
      {"apiKey", "FIREBASE_API_KEY", "IVRA_FIREBASE_API_KEY", true},
      {"authDomain", "FIREBASE_AUTH_DOMAIN", "IVRA_FIREBASE_AUTH_DOMAIN", true},
      {"projectId", "FIREBASE_PROJECT_ID", "IVRA_FIREBASE_PROJECT_ID", true},
      {"storageBucket", "FIREBASE_STORAGE_BUCKET", "IVRA_FIREBASE_STORAGE_BUCKET", false},
      {"messagingSenderId", "FIREBASE_MESSAGING_SENDER_ID", "IVRA_FIREBASE_MESSAGING_SENDER_ID", false},
      {"appId", "FIREBASE_APP_ID", "IVRA_FIREBASE_APP_ID", true},
      {"measurementId", "FIREBASE_MEASUREMENT_ID", "IVRA_FIREBASE_MEASUREMENT_ID", false},
  };
  return kFields;
}

// IVRA_CONFIG wins when non-empty, then XDG_CONFIG_HOME/ivra/config.json, then
// HOME/.config/ivra/config.json. The current directory stands in when HOME is unset or empty.
std::string configuration_file_path() {
  if (const char* path = std::getenv("IVRA_CONFIG"); path && *path) return path;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::string(xdg) + "/ivra/config.json";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.config/ivra/config.json";
}

// The environment is read later, at each lookup, through the lambda, while the file is read now,
// once. A missing file leaves file empty without any message, unlike a file that is not an object.
SettingSources process_setting_sources() {
  SettingSources sources;
  sources.environment = [](const std::string& key) -> std::optional<std::string> {
    const char* value = std::getenv(key.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  std::ifstream in(configuration_file_path());
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    Json parsed = parse_json_bounded(text.str());
    if (parsed.is_object()) {
      sources.file = std::move(parsed);
    } else {
      // A broken file must not silently look like "no cloud": say so once, without its content.
      std::fprintf(stderr, "ivra: the configuration file %s is not a JSON object; it is ignored\n",
                   configuration_file_path().c_str());
    }
  }
  return sources;
}

// An environment value wins over the file. An empty value in either place counts as absent, so a
// variable set to an empty string lets the file value through. Non-string file values are ignored.
std::optional<std::string> lookup_setting(const SettingSources& sources, const std::string& key) {
  if (sources.environment) {
    if (auto value = sources.environment(key); value && !value->empty()) return value;
  }
  if (sources.file.is_object()) {
    auto found = sources.file.find(key);
    if (found != sources.file.end() && found->is_string() && !found->get<std::string>().empty()) {
      return found->get<std::string>();
    }
  }
  return std::nullopt;
}

// Tries the product key, then the generic key, each through both sources. Defaults are looked up
// by generic key only and, unlike the other sources, may return an empty string. When nothing is
// found the result is empty, which makes a required field count as missing.
std::string resolve_config_field(const SettingSources& sources, const ConfigField& field) {
  if (auto value = lookup_setting(sources, field.product_key)) return *value;
  if (auto value = lookup_setting(sources, field.generic_key)) return *value;
  if (sources.defaults.is_object()) {
    auto found = sources.defaults.find(field.generic_key);
    if (found != sources.defaults.end() && found->is_string()) return found->get<std::string>();
  }
  return "";
}

Json FirebaseConfig::to_json() const {
  return Json{{"apiKey", apiKey},
              {"authDomain", authDomain},
              {"projectId", projectId},
              {"storageBucket", storageBucket},
              {"messagingSenderId", messagingSenderId},
              {"appId", appId},
              {"measurementId", measurementId}};
}

bool is_loopback_origin(const std::string& origin) {
  std::string text = lower(origin);
  std::string rest;
  if (starts_with(text, "http://")) {
    rest = text.substr(7);
  } else if (starts_with(text, "https://")) {
    rest = text.substr(8);
  } else {
    return false;
  }
  // Any @ is refused, so a user-info part cannot put a loopback name in front of another host.
  if (rest.find('@') != std::string::npos) return false;
  std::string host;
  if (starts_with(rest, "[")) {
    size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    // The host keeps its brackets so it can be compared with [::1].
    host = rest.substr(0, close + 1);
    rest = rest.substr(close + 1);
  } else {
    size_t end = rest.find_first_of(":/");
    host = rest.substr(0, end);
    rest = end == std::string::npos ? "" : rest.substr(end);
  }
  // Only an optional port (and a trailing slash) may follow the host.
  if (starts_with(rest, ":")) {
    size_t digits = 1;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    if (digits == 1) return false;
    rest = rest.substr(digits);
  }
  if (!rest.empty() && rest != "/") return false;
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// With an emulator, the service host name becomes a path under the emulator origin. The API key is
// percent-encoded as a query value.
std::string ServiceEndpoints::auth_accounts_url(const std::string& method, const std::string& api_key) const {
  std::string base = emulator_origin.empty() ? "https://identitytoolkit.googleapis.com"
                                             : emulator_origin + "/identitytoolkit.googleapis.com";
  return base + "/v1/accounts:" + method + "?key=" + encode_component(api_key);
}

std::string ServiceEndpoints::auth_token_url(const std::string& api_key) const {
  std::string base = emulator_origin.empty() ? "https://securetoken.googleapis.com"
                                             : emulator_origin + "/securetoken.googleapis.com";
  return base + "/v1/token?key=" + encode_component(api_key);
}

std::string ServiceEndpoints::callable_url(const std::string& project_id, const std::string& region,
                                           const std::string& name) const {
  if (!emulator_origin.empty()) {
    return emulator_origin + "/" + encode_component(project_id) + "/" + encode_component(region) + "/" +
           encode_component(name);
  }
  return "https://" + encode_component(region) + "-" + encode_component(project_id) + ".cloudfunctions.net/" +
         encode_component(name);
}

// targets pairs with firebase_config_fields by index, so both need the same seven entries in the
// same order. Each required field left empty is listed under its generic key, and configured is
// true only when none are missing.
CloudBinding resolve_cloud_binding(const SettingSources& sources) {
  CloudBinding binding;
  FirebaseConfig& config = binding.config;
  std::string* targets[] = {&config.apiKey,         &config.authDomain,        &config.projectId,
                            &config.storageBucket,  &config.messagingSenderId, &config.appId,
                            &config.measurementId};
  const auto& fields = firebase_config_fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    *targets[i] = resolve_config_field(sources, fields[i]);
    if (fields[i].required && targets[i]->empty()) binding.missing_config_keys.push_back(fields[i].generic_key);
  }
  binding.configured = binding.missing_config_keys.empty();

  // The order is product key, then generic key, then the default region. The generic lookup runs
  // even when the product key is set.
  binding.functions_region = lookup_setting(sources, kRegionProductKey)
                                 .value_or(lookup_setting(sources, kRegionGenericKey).value_or(kDefaultFunctionsRegion));

  if (auto origin = lookup_setting(sources, kEmulatorKey)) {
    std::string value = trim(*origin);
    while (ends_with(value, "/")) value.pop_back();
    // Tokens and the person's text travel to this origin over plain HTTP, so only this machine
    // is accepted.
    if (is_loopback_origin(value)) {
      binding.endpoints.emulator_origin = value;
    } else {
      binding.refused_emulator_origin = value;
    }
  }
  return binding;
}

// Resolved on first use and cached, so later changes to the environment or the file are not seen.
// The warning names the key but not the refused value.
const CloudBinding& binding(Services& services) {
  auto& state = services.state<BindingState>();
  if (!state.binding) {
    state.binding = std::make_unique<CloudBinding>(resolve_cloud_binding(process_setting_sources()));
    if (!state.binding->refused_emulator_origin.empty()) {
      std::fprintf(stderr, "ivra: %s is not a loopback address; the public cloud services are used\n", kEmulatorKey);
    }
  }
  return *state.binding;
}

// Replaces any cached binding, so the next call to binding() returns it without reading any
// settings.
void set_binding_for_testing(Services& services, CloudBinding binding) {
  services.state<BindingState>().binding = std::make_unique<CloudBinding>(std::move(binding));
}

Json getFirebaseRuntimeReadiness(const CloudBinding& binding) {
  // The authentication, document and storage clients exist exactly when the app is configured.
  return Json{{"configured", binding.configured},
              {"missingConfigKeys", binding.missing_config_keys},
              {"authAvailable", binding.configured},
              {"firestoreAvailable", binding.configured},
              {"storageAvailable", binding.configured}};
}

// The status is config_missing, auth_unavailable, ready or signed_out, tested in that order.
// Because authAvailable equals configured, auth_unavailable is never reached. An empty user id
// counts as signed out and reports userId as null. canSyncNow needs both canAttemptCloudSync and a
// sign-in.
Json buildSyncReadiness(const CloudBinding& binding, const std::optional<std::string>& user_id) {
  Json report = getFirebaseRuntimeReadiness(binding);
  bool configured = report["configured"].get<bool>();
  bool auth_available = report["authAvailable"].get<bool>();
  bool signed_in = user_id.has_value() && !user_id->empty();
  std::string status = !configured       ? "config_missing"
                       : !auth_available ? "auth_unavailable"
                       : signed_in       ? "ready"
                                         : "signed_out";
  bool can_attempt = configured && auth_available;
  return Json{{"status", status},
              {"firebaseConfigured", configured},
              {"authAvailable", auth_available},
              {"firestoreAvailable", report["firestoreAvailable"]},
              {"storageAvailable", report["storageAvailable"]},
              {"missingConfigKeys", report["missingConfigKeys"]},
              {"signedIn", signed_in},
              {"userId", signed_in ? Json(*user_id) : Json(nullptr)},
              {"canAttemptCloudSync", can_attempt},
              {"canSyncNow", can_attempt && signed_in}};
}

bool isRemoteUri(const std::string& text) {
  std::string value = lower(trim(text));
  return starts_with(value, "https://") || starts_with(value, "http://");
}

// Matches on the lowercased suffix. .heif maps to the heic type and .jpeg to .jpg, and any other
// name gets a generic binary type with no extension.
UploadType content_type_for_name(const std::string& name) {
  std::string value = lower(name);
  if (ends_with(value, ".png")) return {"image/png", ".png"};
  if (ends_with(value, ".webp")) return {"image/webp", ".webp"};
  if (ends_with(value, ".heic") || ends_with(value, ".heif")) return {"image/heic", ".heic"};
  if (ends_with(value, ".gif")) return {"image/gif", ".gif"};
  if (ends_with(value, ".jpg") || ends_with(value, ".jpeg")) return {"image/jpeg", ".jpg"};
  return {"application/octet-stream", ""};
}

// The inverse of content_type_for_name, after trimming and lowercasing. Unknown types give no
// extension.
std::string extension_for_content_type(const std::string& content_type) {
  std::string value = lower(trim(content_type));
  if (value == "image/png") return ".png";
  if (value == "image/webp") return ".webp";
  if (value == "image/heic" || value == "image/heif") return ".heic";
  if (value == "image/gif") return ".gif";
  if (value == "image/jpeg" || value == "image/jpg") return ".jpg";
  return "";
}

// Takes 128 random bits, sets the version field to 4 and the top two bits of the low word to 10,
// then prints 8-4-4-4-12 hex groups. The 36 characters plus the terminator fill text[37].
std::string random_uuid(Random& random) {
  uint64_t high = random.next_u64();
  uint64_t low = random.next_u64();
  high = (high & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;    // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

// Rejects an empty segment, . and .., more than 1500 bytes, slashes of either kind, control bytes
// and DEL, so a segment cannot add or climb directories.
bool is_safe_path_segment(const std::string& segment) {
  if (segment.empty() || segment == "." || segment == ".." || segment.size() > 1500) return false;
  for (unsigned char c : segment) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Only user_id is checked; unique and extension are appended as given.
Result<std::string> profile_avatar_storage_path(const std::string& user_id, const std::string& unique,
                                                const std::string& extension) {
  if (!is_safe_path_segment(user_id)) return Status::InvalidArgument("the user id is not a single path segment");
  return "users/" + user_id + "/profile/avatar/" + unique + extension;
}

// kind and entry_id are checked like user_id, while unique and extension are appended as given.
Result<std::string> attachment_storage_path(const std::string& user_id, const std::string& kind,
                                            const std::string& entry_id, const std::string& unique,
                                            const std::string& extension) {
  if (!is_safe_path_segment(user_id) || !is_safe_path_segment(kind) || !is_safe_path_segment(entry_id)) {
    return Status::InvalidArgument("the user id, kind and entry id must each be a single path segment");
  }
  return "users/" + user_id + "/attachments/" + kind + "/" + entry_id + "/" + unique + extension;
}

}  // namespace ivra::cloud
