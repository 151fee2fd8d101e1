/*
 * Runs a browser sign-in with an OAuth provider, from the authorisation address to the session.
 * signInWithProvider makes a PKCE verifier and a random state, stores them as a one-use pending
 * record, builds the provider's authorisation address and either returns it to the caller or opens
 * a LoopbackListener and the browser. The listener's return is posted to the scheduler and passed
 * to completeProviderSignIn, which parses the returned query, takes the pending record through
 * take_pending, and either exchanges a code over HTTP or hands the ID token to signInWithIdp. Each
 * Services holds one ProviderState whose attempt counter lets late listener callbacks see that
 * they were replaced, and the process-wide browser opener is read and written under a mutex.
 */
#include "account/provider_sign_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "frame/i18n/i18n.h"
#include "runtime/json_limits.h"
#include "frame/store/kv_store.h"
#include "runtime/services.h"
#include "runtime/text.h"
#include "services/cloud/cloud_binding.h"
#include "services/http/http_client.h"

namespace ivra::account {

namespace {

// The only request path the listener treats as the browser's return, whether bare or followed by a
// query.
constexpr const char* kCallbackPath = "/callback";
constexpr int64_t kTokenRequestTimeoutMs = 30000;

// Builds an AuthError whose message embeds the code, e.g. "auth/internal-error" gives "Firebase:
// Error (auth/internal-error).".
AuthError auth_error(const std::string& code) { return {code, "Firebase: Error (" + code + ")."}; }

// Function-local statics, so the opener and its mutex are created on first use and shared by every
// Services in the process.
std::mutex& opener_mutex() {
  static std::mutex mutex;
  return mutex;
}
BrowserOpener& opener_slot() {
  static BrowserOpener opener;
  return opener;
}

std::string base64url(const unsigned char* bytes, size_t size) {
  // The encoded length reported by libsodium includes room for the terminating NUL that
  // sodium_bin2base64 writes.
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Cuts the string at that NUL, so 32 input bytes leave exactly 43 characters and no trailing
  // zero byte.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// 32 random bytes from the system's secure source, as 43 URL-safe characters.
std::string random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  std::string token = base64url(bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return token;
}

// Lowercase hex of the SHA-256 digest: always 64 characters, two per digest byte, high nibble
// first.
std::string sha256_hex(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

// A size mismatch returns at once; only equal-length strings are compared with sodium_memcmp,
// which does not stop at the first differing byte.
bool equal_in_constant_time(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A setting that is present is used even if it trims to empty, so an empty configured value
// overrides the fallback rather than restoring it.
std::string setting(const cloud::SettingSources& sources, const char* key, const std::string& fallback) {
  auto value = cloud::lookup_setting(sources, key);
  return value ? text::trim(*value) : fallback;
}

// https anywhere, plain http only to a loopback host (a stand-in page of the tests).
bool is_allowed_endpoint(const std::string& url, bool allow_loopback_http = true) {
  std::string lower;
  for (char c : url) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  size_t scheme_end = lower.find("://");
  if (scheme_end == std::string::npos) return false;
  std::string scheme = lower.substr(0, scheme_end);
  // The authority ends at the first '/', '?' or '#' after "://"; npos makes substr take the whole
  // rest.
  size_t authority_end = lower.find_first_of("/?#", scheme_end + 3);
  std::string origin = url.substr(0, authority_end);
  if (origin.size() <= scheme_end + 3) return false;
  if (url.find_first_of(" \t\r\n") != std::string::npos) return false;
  // For https any host is allowed, but an '@' in the origin (user information) is refused.
  if (scheme == "https") return origin.find('@') == std::string::npos;
  // Plain http needs both the caller's permission and a loopback origin as judged by
  // cloud::is_loopback_origin; any other scheme fails.
  return scheme == "http" && allow_loopback_http && cloud::is_loopback_origin(origin);
}

// std::map iterates by name, so the fields come out sorted and the body is deterministic; names
// and values are percent-encoded, and an empty map gives "".
std::string query_string(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += "&";
    out += text::percent_encode_unreserved(name) + "=" + text::percent_encode_unreserved(value);
  }
  return out;
}

std::string with_query(const std::string& base, const std::map<std::string, std::string>& fields) {
  return base + (base.find('?') == std::string::npos ? "?" : "&") + query_string(fields);
}

// The query (and fragment, which some return pages use) of an address as name -> value.
std::map<std::string, std::string> parameters_of(const std::string& address) {
  std::map<std::string, std::string> fields;
  // Parsing starts at whichever of '?' or '#' comes first, and '#' also splits pairs below, so
  // "…?code=a#state=b" yields both fields.
  size_t start = address.find_first_of("?#");
  if (start == std::string::npos) return fields;
  std::string rest = address.substr(start + 1);
  size_t at = 0;
  // The <= lets the last segment be read when the text ends without a separator; empty segments
  // such as "a=1&&b=2" are skipped.
  while (at <= rest.size()) {
    size_t end = rest.find_first_of("&#", at);
    if (end == std::string::npos) end = rest.size();
    std::string pair = rest.substr(at, end - at);
    size_t equals = pair.find('=');
    if (!pair.empty()) {
      std::string name = pair.substr(0, equals);
      std::string value = equals == std::string::npos ? "" : pair.substr(equals + 1);
      // '+' becomes a space before percent-decoding, so a literal "%2B" still decodes to '+'.
      for (char& c : value) if (c == '+') c = ' ';
      // emplace keeps the first occurrence of a duplicated name. Example:
      // "/callback?code=x%2Fy&state=s" gives {code: "x/y", state: "s"}.
      fields.emplace(text::percent_decode(name), text::percent_decode(value));
    }
    at = end + 1;
  }
  return fields;
}

// ---- The loopback listener ------------------------------------------------------------------

// Waits on 127.0.0.1 for the browser's return to /callback, answers it with a short page and
// hands the full address to `on_return` once. Other paths (a favicon) get 404. Stops on
// destruction or after its deadline (then `on_return` gets "").
class LoopbackListener {
 public:
  using OnReturn = std::function<void(std::string address)>;

  // Returns null when the socket cannot be made, bound, listened on or asked for its port; on
  // success the worker thread is already running.
  static std::unique_ptr<LoopbackListener> open(std::string page, int64_t deadline_ms, OnReturn on_return) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads the chosen one back into
    // address.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<LoopbackListener>(
        new LoopbackListener(fd, ntohs(address.sin_port), std::move(page), deadline_ms, std::move(on_return)));
  }

  // Setting stop_ before the join makes run leave its loop within one 200 ms poll; the socket is
  // closed only after the thread has finished with it.
  ~LoopbackListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }

 private:
  LoopbackListener(int fd, int port, std::string page, int64_t deadline_ms, OnReturn on_return)
      : fd_(fd), port_(port), page_(std::move(page)), on_return_(std::move(on_return)) {
    // The deadline is fixed when the listener is made, so a deadline of 0 expires on the thread's
    // first check.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    thread_ = std::thread([this, deadline] { run(deadline); });
  }

  // Runs on the listener's own thread, so on_return_ is called there, at most once: either with ""
  // at the deadline or with the return address.
  void run(std::chrono::steady_clock::time_point deadline) {
    while (!stop_) {
      if (std::chrono::steady_clock::now() >= deadline) {
        on_return_("");
        return;
      }
      pollfd waiting{fd_, POLLIN, 0};
      // The 200 ms timeout bounds how long stop_ and the deadline go unchecked; timeouts and poll
      // errors both loop again.
      if (::poll(&waiting, 1, 200) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string target = read_target(client);
      // Accepts "/callback" exactly or "/callback?…"; rfind(…, 0) == 0 is a starts-with test.
      bool is_return = target.rfind(std::string(kCallbackPath) + "?", 0) == 0 || target == kCallbackPath;
      std::string body = is_return ? page_ : "not found";
      std::string reply = std::string("HTTP/1.1 ") + (is_return ? "200 OK" : "404 Not Found") +
                          "\r\nContent-Type: " + (is_return ? "text/html; charset=utf-8" : "text/plain") +
                          "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
      if (is_return) {
        on_return_("http://127.0.0.1:" + std::to_string(port_) + target);
        return;
      }
    }
  }

  // The request target of "GET <target> HTTP/1.1"; "" for anything else. Reads at most 16 KiB.
  static std::string read_target(int client) {
    std::string request;
    char buffer[2048];
    // Stops at the first CRLF, at 16384 bytes, after 2 s without data or when the peer closes; a
    // slow client can hold up the listener loop this long per read.
    while (request.find("\r\n") == std::string::npos && request.size() < 16384) {
      pollfd waiting{client, POLLIN, 0};
      if (::poll(&waiting, 1, 2000) <= 0) break;
      ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    size_t line_end = request.find("\r\n");
    if (line_end == std::string::npos || request.rfind("GET ", 0) != 0) return "";
    // Skips "GET " and keeps text up to the next space. Example: "GET /callback?code=x HTTP/1.1"
    // gives "/callback?code=x"; a line without a second space gives "".
    std::string line = request.substr(4, line_end - 4);
    size_t space = line.find(' ');
    return space == std::string::npos ? "" : line.substr(0, space);
  }

  int fd_;
  int port_;
  std::string page_;
  OnReturn on_return_;
  // Atomic because the destructor writes it on another thread while run reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The one browser sign-in in progress in this core.
struct ProviderState {
  // Non-null only while a browser-opened sign-in is waiting; destroying it stops and joins the
  // listener thread.
  std::unique_ptr<LoopbackListener> listener;
  // A counter raised by each start and by each end_waiting; a listener callback acts only if the
  // value it captured is still current.
  uint64_t attempt = 0;
  // The answer of the sign-in that waits for the browser; answered once.
  ProviderStartDone waiting;
};

// Ends the sign-in that waits for the browser, if any, with `error`.
void end_waiting(ProviderState& state, const AuthError& error) {
  // Resetting the listener first joins its thread, so no further return from it can arrive.
  state.listener.reset();
  ++state.attempt;
  if (auto waiting = std::move(state.waiting)) {
    // A moved-from std::function is left in an unspecified state, so it is explicitly emptied
    // before the callback runs.
    state.waiting = nullptr;
    waiting(error, Json());
  }
}

// A free loopback port for a return address that nobody listens on yet.
int free_loopback_port() {
  // A listener with a zero deadline whose thread calls the no-op callback at once; when probe goes
  // out of scope the socket closes, leaving a port that was free a moment ago. Returns 0 if no
  // socket could be opened.
  auto probe = LoopbackListener::open("", 0, [](std::string) {});
  return probe ? probe->port() : 0;
}

// ---- The pending record ---------------------------------------------------------------------

Status save_pending(Services& services, const Json& record) {
  // The write and the commit share one store group; a failed setItem returns before commit.
  KvStore::Group group(services.store());
  Status s = services.store().setItem(kPendingProviderSignInKey, record.dump());
  if (!s.ok()) return s;
  return group.commit();
}

// Checks the returned state against the waiting record and takes the record out (one use).
// Errors: the store failed, nothing waits (or it expired), the state differs, no verifier.
Result<Json> take_pending(Services& services, const std::string& provider, const std::string& state) {
  KvStore& store = services.store();
  KvStore::Group group(store);
  auto stored = store.getItem(kPendingProviderSignInKey);
  if (!stored.ok()) return stored.status();
  Json record = stored.value() ? parse_json_bounded(*stored.value()) : Json();
  if (!record.is_object()) return Status::NotFound("auth/missing-or-invalid-nonce");
  // A missing or non-integer createdAt counts as 0, which makes the age huge and the record
  // expired.
  int64_t created = record.value("createdAt", Json(0)).is_number_integer() ? record["createdAt"].get<int64_t>() : 0;
  int64_t age = services.clock().now_ms() - created;
  // A negative age (the clock went back) is also treated as expired; the stale record is deleted
  // before NotFound is returned.
  if (age < 0 || age > kProviderSignInLifetimeMs) {
    (void)store.removeItem(kPendingProviderSignInKey);
    Status s = group.commit();
    if (!s.ok()) return s;
    return Status::NotFound("auth/missing-or-invalid-nonce");
  }
  std::string expected = record.value("state", Json("")).is_string() ? record["state"].get<std::string>() : "";
  // A wrong state or provider is refused without removing the record, so a stray request does not
  // consume the sign-in that is still waiting.
  if (expected.empty() || !equal_in_constant_time(expected, state) || record.value("provider", Json("")) != provider) {
    return Status::PermissionDenied("auth/invalid-auth-event");
  }
  // Only after every check passes is the record removed, making each pending record usable once.
  Json verifier = record.value("verifier", Json(""));
  if (!verifier.is_string() || verifier.get<std::string>().empty()) {
    return Status::NotFound("auth/missing-or-invalid-nonce");
  }
  Status s = store.removeItem(kPendingProviderSignInKey);
  if (s.ok()) s = group.commit();
  if (!s.ok()) return s;
  return record;
}

// Only <, > and & are escaped; the message sits in element content. A non-string translation
// leaves the paragraph empty.
std::string return_page(Services& services) {
  Json text = i18n::translate(services, "auth.provider_return_page", Json::object());
  std::string message = text.is_string() ? text.get<std::string>() : "";
  std::string escaped;
  for (char c : message) {
    switch (c) {
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '&': escaped += "&amp;"; break;
      default: escaped.push_back(c);
    }
  }
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Ivra</title></head>"
         "<body style=\"font-family:sans-serif;text-align:center;padding-top:20vh\"><p>" +
         escaped + "</p></body></html>";
}

// Exchanges a Google authorisation code for the provider's ID token.
void exchange_google_code(Services& services, const ProviderSettings& settings, const std::string& code,
                          const std::string& verifier, const std::string& redirect_uri,
                          std::function<void(Result<std::string>)> done) {
  std::map<std::string, std::string> form = {{"grant_type", "authorization_code"},
                                             {"code", code},
                                             {"code_verifier", verifier},
                                             {"redirect_uri", redirect_uri},
                                             {"client_id", settings.google_client_id}};
  // The secret is sent only when set; a missing secret leaves the form without that field.
  if (!settings.google_client_secret.empty()) form["client_secret"] = settings.google_client_secret;
  http::HttpRequest request;
  request.method = "POST";
  request.url = settings.google_token_url;
  request.body = query_string(form);
  request.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  request.total_timeout_ms = kTokenRequestTimeoutMs;
  http::client(services).send(std::move(request), [done = std::move(done)](http::HttpResponse response) {
    // A transport failure maps to a network error, while any HTTP answer is judged by its status
    // and body.
    if (!response.transport_ok()) return done(Status::Unavailable("auth/network-request-failed"));
    Json answer = parse_json_bounded(response.body);
    // Success needs status 200, a JSON object and a non-empty string id_token; everything else
    // becomes auth/invalid-credential.
    if (response.status == 200 && answer.is_object() && answer.value("id_token", Json()).is_string() &&
        !answer["id_token"].get<std::string>().empty()) {
      return done(answer["id_token"].get<std::string>());
    }
    // invalid_grant: the code was used, expired or does not belong to this verifier.
    done(Status::PermissionDenied("auth/invalid-credential"));
  });
}

}  // namespace

// Reads the setting sources on every call, so changes to the environment or configuration file
// apply to the next sign-in.
ProviderSettings provider_settings() {
  cloud::SettingSources sources = cloud::process_setting_sources();
  ProviderSettings settings;
  settings.google_client_id = setting(sources, "IVRA_GOOGLE_OAUTH_CLIENT_ID", "");
  settings.google_client_secret = setting(sources, "IVRA_GOOGLE_OAUTH_CLIENT_SECRET", "");
  // Endpoint addresses fall back to the defaults in ProviderSettings' initialisers when unset.
  settings.google_auth_url = setting(sources, "IVRA_GOOGLE_AUTH_URL", settings.google_auth_url);
  settings.google_token_url = setting(sources, "IVRA_GOOGLE_TOKEN_URL", settings.google_token_url);
  settings.apple_return_url = setting(sources, "IVRA_APPLE_SIGN_IN_RETURN_URL", "");
  settings.apple_service_id = setting(sources, "IVRA_APPLE_SERVICE_ID", "");
  settings.apple_auth_url = setting(sources, "IVRA_APPLE_AUTH_URL", settings.apple_auth_url);
  return settings;
}

// A provider is offered only if its identifiers are set and every endpoint passes
// is_allowed_endpoint.
Json provider_availability(const ProviderSettings& settings) {
  bool google = !settings.google_client_id.empty() && is_allowed_endpoint(settings.google_auth_url) &&
                is_allowed_endpoint(settings.google_token_url);
  // The return page must be https: it is the maker's public page, never a local one.
  bool apple = !settings.apple_return_url.empty() && is_allowed_endpoint(settings.apple_return_url, false) &&
               !settings.apple_service_id.empty() && is_allowed_endpoint(settings.apple_auth_url);
  return Json{{"google", google}, {"apple", apple}};
}

// Writes under the same mutex signInWithProvider takes to copy the opener, so the two can run on
// different threads.
void set_sign_in_browser(BrowserOpener opener) {
  std::lock_guard lock(opener_mutex());
  opener_slot() = std::move(opener);
}

// The PKCE S256 challenge: base64url without padding of the verifier's SHA-256, always 43
// characters.
std::string pkce_challenge_for(const std::string& verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest, sizeof digest);
}

void signInWithProvider(Services& services, const std::string& provider, ProviderStartOptions options,
                        ProviderStartDone done) {
  if (!cloud::binding(services).configured) return done(not_configured_error(), Json());
  if (provider != "google" && provider != "apple") {
    return done(AuthError{"auth/argument-error", "Unsupported provider: " + provider}, Json());
  }
  // sodium_init returns 0 or 1 once initialised and is called again on each start; only a negative
  // result fails the start.
  if (sodium_init() < 0) return done(auth_error("auth/internal-error"), Json());
  ProviderSettings settings = provider_settings();
  // The [] lookup is safe because provider was checked to be one of the two keys
  // provider_availability returns.
  if (!provider_availability(settings)[provider].get<bool>()) return done(auth_error("auth/operation-not-allowed"), Json());

  auto& state = services.state<ProviderState>();
  // Any earlier browser sign-in is answered with auth_cancelled and its listener stopped before
  // the new one starts.
  end_waiting(state, {"auth_cancelled", "A newer sign-in replaced this one."});
  // end_waiting already raised the counter, so this start's number is new and any callback
  // captured by the replaced attempt compares unequal.
  uint64_t attempt = ++state.attempt;

  std::string verifier = random_token();
  std::string state_token = random_token();
  std::string challenge = pkce_challenge_for(verifier);

  // The loopback return address: a live listener when the browser opens, otherwise a free port
  // the caller's own browser (or a test) is sent back to.
  if (options.open_browser) {
    state.listener = LoopbackListener::open(
        return_page(services), kProviderSignInLifetimeMs, [&services, provider, attempt](std::string address) {
          // The listener thread only posts; ProviderState is read and changed on the scheduler,
          // not on the listener thread.
          services.scheduler().post([&services, provider, attempt, address] {
            auto& current = services.state<ProviderState>();
            // A cancel or newer start has moved attempt on or emptied waiting, so a late return is
            // dropped and done is never called twice.
            if (current.attempt != attempt || !current.waiting) return;  // replaced or cancelled
            current.listener.reset();
            ProviderStartDone waiting = std::move(current.waiting);
            current.waiting = nullptr;
            if (address.empty()) return waiting(auth_error("auth/popup-closed-by-user"), Json());
            // The completion callback adapts AuthDone to ProviderStartDone by adding an empty
            // Json.
            completeProviderSignIn(services, provider, address,
                                   [waiting](std::optional<AuthError> error) { waiting(std::move(error), Json()); });
          });
        });
    if (!state.listener) return done(auth_error("auth/internal-error"), Json());
  }
  // Without a browser no listener exists, so the address names a free port that the caller's own
  // browser will be sent back to.
  int port = state.listener ? state.listener->port() : free_loopback_port();
  if (port == 0) return done(auth_error("auth/internal-error"), Json());
  std::string loopback = "http://127.0.0.1:" + std::to_string(port) + kCallbackPath;

  std::string authorization;
  std::string redirect_uri;
  if (provider == "google") {
    redirect_uri = loopback;
    authorization = with_query(settings.google_auth_url, {{"client_id", settings.google_client_id},
                                                          {"redirect_uri", redirect_uri},
                                                          {"response_type", "code"},
                                                          {"scope", "openid email profile"},
                                                          {"state", state_token},
                                                          {"code_challenge", challenge},
                                                          {"code_challenge_method", "S256"}});
  } else {
    // Apple returns to the maker's page, which forwards to `loopback` (passed to it in the state:
    // "<random>.<port>") with the ID token. The verifier doubles as the raw nonce.
    redirect_uri = settings.apple_return_url;
    // Example: state "<43 random chars>.53123" tells the return page which loopback port to
    // forward to; the whole string is stored and must come back unchanged.
    state_token += "." + std::to_string(port);
    authorization = with_query(settings.apple_auth_url, {{"client_id", settings.apple_service_id},
                                                         {"redirect_uri", redirect_uri},
                                                         {"response_type", "code id_token"},
                                                         {"response_mode", "form_post"},
                                                         {"scope", "name email"},
                                                         {"state", state_token},
                                                         {"nonce", sha256_hex(verifier)},
                                                         {"code_challenge", challenge},
                                                         {"code_challenge_method", "S256"}});
  }

  // createdAt is what take_pending compares against kProviderSignInLifetimeMs.
  Json record = {{"provider", provider},  {"state", state_token},           {"verifier", verifier},
                 {"redirectUri", redirect_uri}, {"loopback", loopback}, {"createdAt", services.clock().now_ms()}};
  if (Status s = save_pending(services, record); !s.ok()) {
    state.listener.reset();
    return done(AuthError{"auth/internal-error", s.message()}, Json());
  }
  // The verifier has been copied into the stored record, so this local copy is wiped.
  sodium_memzero(verifier.data(), verifier.size());

  Json started = {{"authorizationUrl", authorization},
                  {"state", state_token},
                  {"redirectUri", redirect_uri},
                  {"returnAddress", loopback},
                  {"codeChallenge", challenge}};
  if (!options.open_browser) {
    // Nothing waits: the caller completes it with the address its own browser came back to.
    state.listener.reset();
    // In this path done is answered at once with the started fields, and waiting stays empty, so
    // cancelProviderSignIn returns false.
    return done(std::nullopt, started);
  }

  // Stored before the opener runs so that both a failed open and the listener's later return
  // answer through the same single callback.
  state.waiting = done;
  BrowserOpener opener;
  {
    std::lock_guard lock(opener_mutex());
    opener = opener_slot();
  }
  // The opener is called outside the lock on a copy; having no opener counts as a failure and ends
  // the sign-in with auth/popup-blocked.
  Status opened = opener ? opener(authorization) : Status::Unavailable("no browser");
  if (!opened.ok()) end_waiting(state, auth_error("auth/popup-blocked"));
}

bool cancelProviderSignIn(Services& services) {
  auto& state = services.state<ProviderState>();
  // Read before end_waiting, which empties it; the listener is dropped and the counter raised even
  // when nothing waited.
  bool was_waiting = static_cast<bool>(state.waiting);
  end_waiting(state, {"auth_cancelled", "The sign-in was cancelled."});
  return was_waiting;
}

void completeProviderSignIn(Services& services, const std::string& provider, const std::string& redirect_address,
                            AuthDone done) {
  if (!cloud::binding(services).configured) return done(not_configured_error());
  if (provider != "google" && provider != "apple") {
    return done(AuthError{"auth/argument-error", "Unsupported provider: " + provider});
  }
  // A missing "state" field reads as "", which take_pending refuses.
  auto fields = parameters_of(redirect_address);
  auto pending = take_pending(services, provider, fields["state"]);
  if (!pending.ok()) {
    std::string code = pending.status().message();
    // Status messages that are auth codes pass through as codes; a store error message becomes the
    // text of auth/internal-error.
    return done(code.rfind("auth/", 0) == 0 ? auth_error(code) : AuthError{"auth/internal-error", code});
  }
  Json record = std::move(pending).value();
  std::string verifier = record["verifier"].get<std::string>();
  std::string redirect_uri = record.value("redirectUri", Json("")).is_string() ? record["redirectUri"].get<std::string>() : "";
  // The error check comes after take_pending, so a declined return still uses up the pending
  // record.
  if (fields.count("error")) {
    // access_denied: the person said no or closed the provider's page.
    return done(auth_error(fields["error"] == "access_denied" ? "auth/popup-closed-by-user" : "auth/internal-error"));
  }
  ProviderSettings settings = provider_settings();
  if (provider == "apple") {
    // Apple sends the ID token back through the return page; the verifier goes to signInWithIdp as
    // the nonce whose hash was sent out.
    std::string id_token = fields["id_token"];
    if (id_token.empty()) return done(auth_error("auth/invalid-credential"));
    signInWithIdp(services,
                  query_string({{"id_token", id_token}, {"providerId", "apple.com"}, {"nonce", verifier}}),
                  redirect_uri, std::move(done));
    return;
  }
  std::string code = fields["code"];
  if (code.empty()) return done(auth_error("auth/invalid-credential"));
  // Captures services by reference, so the Services must outlive the HTTP request; the token
  // endpoint's failures arrive as auth codes in the status message.
  exchange_google_code(services, settings, code, verifier, redirect_uri,
                       [&services, redirect_uri, done = std::move(done)](Result<std::string> id_token) {
                         if (!id_token.ok()) return done(auth_error(id_token.status().message()));
                         signInWithIdp(services,
                                       query_string({{"id_token", id_token.value()}, {"providerId", "google.com"}}),
                                       redirect_uri, done);
                       });
}

}  // namespace ivra::account
