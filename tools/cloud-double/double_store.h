// The double's accounts and tokens, kept in SQLite. Every method is safe to call from the server's
// handler threads. Passwords are kept as salted PBKDF2 hashes; tokens are random opaque strings.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace ivra::cloud_double {

struct Account {
  std::string uid;
  std::string email;
  std::string display_name;
  bool anonymous = false;
  bool disabled = false;
  int64_t created_at_ms = 0;
};

struct Tokens {
  std::string id_token;
  std::string refresh_token;
  int64_t expires_in_seconds = 0;
};

class DoubleStore {
 public:
  // Opens (and creates) the database; ":memory:" keeps nothing after exit.
  explicit DoubleStore(const std::string& path);
  DoubleStore(const DoubleStore&) = delete;
  DoubleStore& operator=(const DoubleStore&) = delete;
  ~DoubleStore();

  // Fails (nullopt) when the e-mail is taken.
  std::optional<Account> create_account(const std::string& email, const std::string& password, bool anonymous);
  std::optional<Account> find_by_email(const std::string& email);
  std::optional<Account> find_by_uid(const std::string& uid);
  bool check_password(const std::string& uid, const std::string& password);
  void set_display_name(const std::string& uid, const std::string& name);
  void set_disabled(const std::string& email, bool disabled);

  // Issues a fresh ID token (and, when `refresh_token` is empty, a new refresh token).
  Tokens issue_tokens(const std::string& uid, int64_t lifetime_seconds, const std::string& refresh_token = "");
  // The uid of a live ID token.
  std::optional<std::string> uid_for_id_token(const std::string& id_token);
  // The uid of a refresh token.
  std::optional<std::string> uid_for_refresh_token(const std::string& refresh_token);
  // Forgets every refresh token of an account (as a password change would).
  void revoke_refresh_tokens(const std::string& uid);

 private:
  void exec(const char* sql);
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

std::string random_hex(size_t bytes);
int64_t now_ms();

}  // namespace ivra::cloud_double
