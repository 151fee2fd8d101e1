/*
 * Serves a loopback authorisation page and token endpoint that run the authorization-code flow
 * with an S256 code challenge, plus helpers that read back the tokens it issues.
 * install_oauth_routes makes one OAuthState that three handlers share. The control route sets the
 * e-mail to sign in as and whether to refuse. Authorize stores a Grant under a fresh random code
 * and redirects back with that code. Token redeems the code once, checks the verifier, redirect
 * address and client, and returns an unsigned ID token. The caller must keep the returned pointer
 * alive, because each handler holds only a raw pointer to the state.
 */
#include "double_oauth.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <map>
#include <mutex>

namespace ivra::cloud_double {

namespace {

using Json = nlohmann::json;

// What authorize saw for one code, compared later by the token route. The challenge is checked
// against the verifier's hash, and the redirect address and client id as exact strings. The e-mail
// is the one current when the code was issued, so a later control change does not alter it.
struct Grant {
  std::string challenge;
  std::string redirect_uri;
  std::string client_id;
  std::string email;
};

// Shared by the three handlers; every read or write of grants, email and deny happens under mutex,
// since httplib runs handlers on a thread pool.
struct OAuthState {
  std::mutex mutex;
  std::map<std::string, Grant> grants;  // by code
  std::string email = "provider.user@example.com";
  // When true, authorize redirects back with error=access_denied instead of issuing a code.
  bool deny = false;
};

std::string base64url(const std::string& bytes) {
  // Room for the padded encoding: 4 characters per started 3-byte group, plus one for the NUL that
  // EVP_EncodeBlock writes; e.g. 5 bytes give 4*((5+2)/3)+1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length excludes the NUL, so resizing drops it.
  out.resize(static_cast<size_t>(length));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // With the '=' padding gone and '+' and '/' mapped to '-' and '_', the result is the unpadded
  // URL-safe form that PKCE challenges and JWT parts use.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Restores the standard alphabet and pads to a multiple of 4, which EVP_DecodeBlock requires;
// returns "" when decoding fails.
std::string base64url_decode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text.push_back('=');
  std::string out(text.size(), '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return "";
  // EVP_DecodeBlock counts padded positions as output bytes, so the number of trailing '=' is
  // subtracted; e.g. "YQ" becomes "YQ==", decodes to length 3, and 2 padding characters leave 1
  // byte.
  size_t padding = text.size() - text.find_last_not_of('=') - 1;
  out.resize(static_cast<size_t>(length) - padding);
  return out;
}

// Returns the 32 raw digest bytes, not hex; the token route hashes verifiers with it and
// sha256_hex formats it.
std::string sha256_raw(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// 24 random bytes encode to exactly 32 base64url characters with no padding; used for
// authorization codes and access tokens.
std::string random_code() {
  unsigned char bytes[24];
  RAND_bytes(bytes, sizeof bytes);
  return base64url(std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
}

void oauth_error(httplib::Response& response, const std::string& error) {
  response.status = 400;
  response.set_content(Json{{"error", error}}.dump(), "application/json");
}

}  // namespace

// Each digest byte becomes two lower-case hex digits, high nibble first, giving 64 characters;
// e.g. byte 0xab gives 'a' from 10 and 'b' from 11.
std::string sha256_hex(const std::string& text) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : sha256_raw(text)) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

// Returns the decoded text between the first and second dots, or "" when either dot is missing;
// the part after the second dot is never read.
std::string stand_in_token_payload(const std::string& id_token) {
  size_t first = id_token.find('.');
  size_t second = first == std::string::npos ? std::string::npos : id_token.find('.', first + 1);
  if (second == std::string::npos) return "";
  return base64url_decode(id_token.substr(first + 1, second - first - 1));
}

// Returns the state as shared_ptr<void> so the caller can only keep it alive; the lambdas capture
// the raw pointer s, so the routes must not run after that pointer is released.
std::shared_ptr<void> install_oauth_routes(httplib::Server& server) {
  auto state = std::make_shared<OAuthState>();
  OAuthState* s = state.get();
  server.Post("/__oauth/control", [s](const httplib::Request& request, httplib::Response& response) {
    // Parsing with exceptions off yields a discarded value for bad JSON, which is_object rejects.
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return oauth_error(response, "invalid_request");
    std::lock_guard lock(s->mutex);
    // Fields of the wrong type are ignored and missing ones keep their value, so {} changes
    // nothing.
    if (body.contains("deny") && body["deny"].is_boolean()) s->deny = body["deny"].get<bool>();
    if (body.contains("email") && body["email"].is_string()) s->email = body["email"].get<std::string>();
    response.set_content(Json{{"ok", true}}.dump(), "application/json");
  });
  server.Get("/__oauth/authorize", [s](const httplib::Request& request, httplib::Response& response) {
    std::string redirect_uri = request.get_param_value("redirect_uri");
    std::string state_value = request.get_param_value("state");
    if (redirect_uri.rfind("http://127.0.0.1:", 0) != 0 && redirect_uri.rfind("https://", 0) != 0) {
      return oauth_error(response, "invalid_request");
    }
    // Appends to an existing query with '&' instead of starting a second '?'.
    std::string separator = redirect_uri.find('?') == std::string::npos ? "?" : "&";
    std::lock_guard lock(s->mutex);
    // Denial is checked before the PKCE parameters, so a denied request redirects even when it
    // carries no challenge.
    if (s->deny) {
      response.set_redirect(redirect_uri + separator + "error=access_denied&state=" + httplib::detail::encode_query_param(state_value));
      return;
    }
    // Only the S256 method is accepted; a plain challenge is refused.
    if (request.get_param_value("code_challenge_method") != "S256" || request.get_param_value("code_challenge").empty()) {
      return oauth_error(response, "invalid_request");
    }
    std::string code = random_code();
    // The current e-mail is copied into the grant at issue time.
    s->grants[code] = Grant{request.get_param_value("code_challenge"), redirect_uri,
                            request.get_param_value("client_id"), s->email};
    response.set_redirect(redirect_uri + separator + "code=" + code +
                          "&state=" + httplib::detail::encode_query_param(state_value));
  });
  server.Post("/__oauth/token", [s](const httplib::Request& request, httplib::Response& response) {
    if (request.get_param_value("grant_type") != "authorization_code") return oauth_error(response, "unsupported_grant_type");
    Grant grant;
    {
      std::lock_guard lock(s->mutex);
      auto found = s->grants.find(request.get_param_value("code"));
      if (found == s->grants.end()) return oauth_error(response, "invalid_grant");
      grant = found->second;
      // The code is erased before the verifier is checked, so a failed redemption uses it up as
      // well.
      s->grants.erase(found);  // a code is good once
    }
    std::string verifier = request.get_param_value("code_verifier");
    // The challenge must equal base64url(SHA-256(verifier)), which is how S256 challenges are
    // made; redirect_uri and client_id must match the authorize request exactly.
    if (verifier.empty() || base64url(sha256_raw(verifier)) != grant.challenge ||
        request.get_param_value("redirect_uri") != grant.redirect_uri ||
        request.get_param_value("client_id") != grant.client_id) {
      return oauth_error(response, "invalid_grant");
    }
    // alg none with an empty third part: the token carries no signature, and
    // stand_in_token_payload reads only the middle part.
    Json header = {{"alg", "none"}, {"typ", "JWT"}};
    // sub is built from the first 16 hex digits of the e-mail's SHA-256, so the same e-mail always
    // gets the same sub.
    Json payload = {{"iss", "stand-in"}, {"aud", grant.client_id}, {"sub", "sub-" + sha256_hex(grant.email).substr(0, 16)},
                    {"email", grant.email}, {"email_verified", true}};
    std::string id_token = base64url(header.dump()) + "." + base64url(payload.dump()) + ".";
    response.set_content(Json{{"id_token", id_token}, {"access_token", random_code()}, {"token_type", "Bearer"},
                              {"expires_in", 3600}}.dump(),
                         "application/json");
  });
  return state;
}

}  // namespace ivra::cloud_double
