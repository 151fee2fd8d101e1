// A stand-in for a provider's authorisation page and token endpoint (OAuth 2.0 with PKCE), so
// that browser sign-in can be driven end to end on loopback:
//   GET  /__oauth/authorize?client_id&redirect_uri&state&code_challenge&code_challenge_method=S256
//        consents at once: 302 to redirect_uri?code=...&state=... (or error=access_denied after
//        POST /__oauth/control {"deny": true}); the signed-in person is {"email"} of the control.
//   POST /__oauth/token  grant_type=authorization_code&code&code_verifier&redirect_uri&client_id
//        {"id_token": <unsigned JWT: sub, email, aud, iss>} once per code when the verifier's
//        S256 matches the challenge and the redirect address and client are the same.
// Unsigned ID tokens are only accepted by this double's signInWithIdp.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

namespace ivra::cloud_double {

std::shared_ptr<void> install_oauth_routes(httplib::Server& server);

// The payload of an ID token made by the stand-in ("header.payload.signature", base64url JSON);
// "" when it is not one.
std::string stand_in_token_payload(const std::string& id_token);

// Lower-case hex SHA-256.
std::string sha256_hex(const std::string& text);

}  // namespace ivra::cloud_double
