/*
 * Keeps the double's accounts and tokens in one SQLite connection guarded by `mutex_`. The
 * constructor creates the tables, and each public method locks, prepares a Statement, binds its
 * arguments and steps it once. Account rows are read back through read_account in the column order
 * of kAccountColumns. Passwords are stored as hex PBKDF2-HMAC-SHA256 hashes with a random
 * per-account salt, and tokens are random hex strings with an absolute expiry in milliseconds. An
 * ID token counts only until that expiry, while a refresh token counts until revoke_refresh_tokens
 * deletes it.
 */
#include "double_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

namespace ivra::cloud_double {

namespace {

// Two lowercase hex characters per byte, high nibble first, so 0xAB becomes "ab" and the output is
// always twice `length`.
std::string hex(const unsigned char* data, size_t length) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

// Runs 10000 iterations into 32 bytes and returns them as 64 hex characters. check_password
// recomputes this with the stored salt and compares strings, so the iteration count and length
// must stay fixed for rows already stored.
std::string hash_password(const std::string& password, const std::string& salt) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 10000,
                    EVP_sha256(), sizeof out, out);
  return hex(out, sizeof out);
}

// A prepared statement that finalises itself.
class Statement {
 public:
  // Throws with SQLite's message when the SQL does not compile, so a Statement that exists always
  // holds a prepared statement.
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(statement_); }
  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be bound.
  Statement& bind(int index, const std::string& text) {
    sqlite3_bind_text(statement_, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int index, int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
  }
  // True only while a row is available; SQLITE_DONE and every error code both read as false, which
  // the finders turn into nullopt.
  bool step() {
    int code = sqlite3_step(statement_);
    return code == SQLITE_ROW;
  }
  // Returns the raw result code for statements that yield no row; create_account treats anything
  // but SQLITE_DONE as failure.
  int run() { return sqlite3_step(statement_); }
  // A NULL column, such as the e-mail of an account created without one, comes back as an empty
  // string.
  std::string text(int column) {
    const unsigned char* value = sqlite3_column_text(statement_, column);
    return value ? reinterpret_cast<const char*>(value) : "";
  }
  int64_t integer(int column) { return sqlite3_column_int64(statement_, column); }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// Expects the columns in kAccountColumns order; flags are true for any non-zero integer.
Account read_account(Statement& row) {
  Account account;
  account.uid = row.text(0);
  account.email = row.text(1);
  account.display_name = row.text(2);
  account.anonymous = row.integer(3) != 0;
  account.disabled = row.integer(4) != 0;
  account.created_at_ms = row.integer(5);
  return account;
}

constexpr const char* kAccountColumns = "uid, email, display_name, anonymous, disabled, created_at";

}  // namespace

// Returns 2 × bytes hex characters, e.g. 14 bytes give the 28-character uid used by
// create_account.
std::string random_hex(size_t bytes) {
  std::string buffer(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(buffer.data()), static_cast<int>(bytes));
  return hex(reinterpret_cast<const unsigned char*>(buffer.data()), bytes);
}

// Wall-clock milliseconds since the epoch; token expiries are stored and compared in this unit.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

DoubleStore::DoubleStore(const std::string& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
  exec("PRAGMA journal_mode=WAL");
  exec(
      "CREATE TABLE IF NOT EXISTS accounts(uid TEXT PRIMARY KEY, email TEXT, display_name TEXT, "
      "anonymous INTEGER NOT NULL, disabled INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, "
      "salt TEXT, password_hash TEXT)");
  // Only non-empty e-mails must be unique; rows stored with a NULL e-mail never collide, so any
  // number of accounts without an address can exist.
  exec("CREATE UNIQUE INDEX IF NOT EXISTS accounts_email ON accounts(email) WHERE email IS NOT NULL AND email <> ''");
  exec(
      "CREATE TABLE IF NOT EXISTS tokens(token TEXT PRIMARY KEY, uid TEXT NOT NULL, kind TEXT NOT NULL, "
      "expires_at INTEGER NOT NULL)");
}

DoubleStore::~DoubleStore() { sqlite3_close(db_); }

void DoubleStore::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "sqlite error";
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

std::optional<Account> DoubleStore::create_account(const std::string& email, const std::string& password,
                                                   bool anonymous) {
  std::lock_guard lock(mutex_);
  Account account;
  account.uid = random_hex(14);
  account.email = email;
  account.anonymous = anonymous;
  account.created_at_ms = now_ms();
  // Anonymous accounts get an empty salt and hash; check_password also filters on anonymous = 0,
  // so they can never sign in with a password.
  std::string salt = anonymous ? "" : random_hex(16);
  // NULLIF stores an empty e-mail as NULL, keeping it out of the unique index. Inserting a taken
  // e-mail violates that index, run() returns an error code, and the caller gets nullopt.
  Statement insert(db_,
                   "INSERT INTO accounts(uid, email, display_name, anonymous, disabled, created_at, salt, password_hash) "
                   "VALUES(?1, NULLIF(?2, ''), '', ?3, 0, ?4, ?5, ?6)");
  insert.bind(1, account.uid).bind(2, email).bind(3, static_cast<int64_t>(anonymous)).bind(4, account.created_at_ms);
  insert.bind(5, salt).bind(6, anonymous ? std::string() : hash_password(password, salt));
  if (insert.run() != SQLITE_DONE) return std::nullopt;
  return account;
}

std::optional<Account> DoubleStore::find_by_email(const std::string& email) {
  std::lock_guard lock(mutex_);
  // An empty e-mail never matches, because empty addresses are stored as NULL and NULL equals
  // nothing.
  Statement query(db_, (std::string("SELECT ") + kAccountColumns + " FROM accounts WHERE email = ?1").c_str());
  query.bind(1, email);
  if (!query.step()) return std::nullopt;
  return read_account(query);
}

std::optional<Account> DoubleStore::find_by_uid(const std::string& uid) {
  std::lock_guard lock(mutex_);
  Statement query(db_, (std::string("SELECT ") + kAccountColumns + " FROM accounts WHERE uid = ?1").c_str());
  query.bind(1, uid);
  if (!query.step()) return std::nullopt;
  return read_account(query);
}

bool DoubleStore::check_password(const std::string& uid, const std::string& password) {
  std::lock_guard lock(mutex_);
  // An unknown or anonymous uid yields no row and therefore false.
  Statement query(db_, "SELECT salt, password_hash FROM accounts WHERE uid = ?1 AND anonymous = 0");
  query.bind(1, uid);
  if (!query.step()) return false;
  return hash_password(password, query.text(0)) == query.text(1);
}

void DoubleStore::set_display_name(const std::string& uid, const std::string& name) {
  std::lock_guard lock(mutex_);
  Statement update(db_, "UPDATE accounts SET display_name = ?2 WHERE uid = ?1");
  update.bind(1, uid).bind(2, name).run();
}

void DoubleStore::set_disabled(const std::string& email, bool disabled) {
  std::lock_guard lock(mutex_);
  // Matches by e-mail rather than uid; when no row matches, nothing changes.
  Statement update(db_, "UPDATE accounts SET disabled = ?2 WHERE email = ?1");
  update.bind(1, email).bind(2, static_cast<int64_t>(disabled)).run();
}

Tokens DoubleStore::issue_tokens(const std::string& uid, int64_t lifetime_seconds, const std::string& refresh_token) {
  std::lock_guard lock(mutex_);
  Tokens tokens;
  tokens.id_token = "double-id." + random_hex(24);
  // A non-empty `refresh_token` is echoed back as given, and no new row is inserted for it.
  tokens.refresh_token = refresh_token.empty() ? "double-refresh." + random_hex(24) : refresh_token;
  tokens.expires_in_seconds = lifetime_seconds;
  Statement id(db_, "INSERT INTO tokens(token, uid, kind, expires_at) VALUES(?1, ?2, 'id', ?3)");
  // Expiry is absolute: a lifetime of 3600 s issued at now_ms() = 1000 stores 3601000.
  id.bind(1, tokens.id_token).bind(2, uid).bind(3, now_ms() + lifetime_seconds * 1000).run();
  if (refresh_token.empty()) {
    Statement refresh(db_, "INSERT INTO tokens(token, uid, kind, expires_at) VALUES(?1, ?2, 'refresh', ?3)");
    // Refresh rows get INT64_MAX as their expiry.
    refresh.bind(1, tokens.refresh_token).bind(2, uid).bind(3, INT64_MAX).run();
  }
  return tokens;
}

std::optional<std::string> DoubleStore::uid_for_id_token(const std::string& id_token) {
  std::lock_guard lock(mutex_);
  // The token stops matching once now_ms() reaches its stored expiry; the row stays in the table.
  Statement query(db_, "SELECT uid FROM tokens WHERE token = ?1 AND kind = 'id' AND expires_at > ?2");
  query.bind(1, id_token).bind(2, now_ms());
  if (!query.step()) return std::nullopt;
  return query.text(0);
}

std::optional<std::string> DoubleStore::uid_for_refresh_token(const std::string& refresh_token) {
  std::lock_guard lock(mutex_);
  // No expiry is checked here, so a refresh token resolves until its row is deleted.
  Statement query(db_, "SELECT uid FROM tokens WHERE token = ?1 AND kind = 'refresh'");
  query.bind(1, refresh_token);
  if (!query.step()) return std::nullopt;
  return query.text(0);
}

void DoubleStore::revoke_refresh_tokens(const std::string& uid) {
  std::lock_guard lock(mutex_);
  Statement remove(db_, "DELETE FROM tokens WHERE uid = ?1 AND kind = 'refresh'");
  remove.bind(1, uid).run();
}

}  // namespace ivra::cloud_double
