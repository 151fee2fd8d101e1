// 10,000 setItem and getItem calls through the core (the operation table on the core thread,
// as the bridge uses it) against the same statements on raw SQLite with the same settings.
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime/core.h"

namespace {

using Clock = std::chrono::steady_clock;
// IVRA_BENCH_OPS overrides the count; atoi reads a non-numeric value as 0, which leaves every loop
// empty.
const int kOperations = std::getenv("IVRA_BENCH_OPS") ? std::atoi(std::getenv("IVRA_BENCH_OPS")) : 10000;

// Returns fractional milliseconds on the steady clock, so the figures are not affected by
// wall-clock changes.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::pair<double, double> raw_sqlite(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // With WAL and synchronous=FULL, each commit waits for its write to be made durable, so every
  // set pays that cost.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                   "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO kv(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                     -1, &put, nullptr);
  sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE key = ?1", -1, &get, nullptr);
  auto start = Clock::now();
  for (int i = 0; i < kOperations; ++i) {
    std::string key = "key" + std::to_string(i);
    std::string value = "value " + std::to_string(i);
    // Each put gets its own immediate transaction, so kOperations commits are timed instead of one
    // batch.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(put, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(put);
    // The reset lets the prepared statement step again; the next iteration binds both values anew.
    sqlite3_reset(put);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  double set_ms = ms_since(start);
  start = Clock::now();
  // These reads look up keys key0 through keyN-1, all of which were written above, so every lookup
  // finds a row.
  for (int i = 0; i < kOperations; ++i) {
    std::string key = "key" + std::to_string(i);
    sqlite3_bind_text(get, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(get);
    sqlite3_reset(get);
  }
  double get_ms = ms_since(start);
  sqlite3_finalize(put);
  sqlite3_finalize(get);
  sqlite3_close(db);
  return {set_ms, get_ms};
}

// call_and_wait blocks on each call, so each timed operation includes the round trip to the core
// thread.
std::pair<double, double> through_core(const std::string& dir) {
  ivra::CoreOptions options;
  options.data_dir = dir;
  auto core = std::move(ivra::Core::open(std::move(options))).value();
  auto start = Clock::now();
  for (int i = 0; i < kOperations; ++i) {
    core->call_and_wait("store.setItem", {"key" + std::to_string(i), "value " + std::to_string(i)});
  }
  double set_ms = ms_since(start);
  start = Clock::now();
  for (int i = 0; i < kOperations; ++i) core->call_and_wait("store.getItem", {"key" + std::to_string(i)});
  double get_ms = ms_since(start);
  return {set_ms, get_ms};
}

}  // namespace

int main(int argc, char** argv) {
  // The whole root is removed first so that both stores start empty.
  std::string root = argc > 1 ? argv[1] : "/tmp/ivra-store-bench";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/raw");
  auto [raw_set, raw_get] = raw_sqlite(root + "/raw/store.sqlite3");
  auto [core_set, core_get] = through_core(root + "/core");
  // A ratio above 1 means the core is slower: for example, raw 500 ms and core 650 ms print 1.30.
  std::printf("store: %d setItem  raw %.1f ms  core %.1f ms  ratio %.2f\n", kOperations, raw_set, core_set,
              core_set / raw_set);
  std::printf("store: %d getItem  raw %.1f ms  core %.1f ms  ratio %.2f\n", kOperations, raw_get, core_get,
              core_get / raw_get);
  std::filesystem::remove_all(root);
  return 0;
}
