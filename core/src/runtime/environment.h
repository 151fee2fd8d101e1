// The one source of time, local zone and randomness for every rule of the core. Tests and
// `ivra call` pin them with IVRA_NOW (epoch milliseconds), TZ and IVRA_SEED.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace ivra {

class Clock {
 public:
  // A clock that reads the system time, or always answers `pinned_ms` when one is given.
  explicit Clock(std::optional<int64_t> pinned_ms = std::nullopt) : pinned_ms_(pinned_ms) {}

  // Milliseconds since the epoch.
  int64_t now_ms() const;
  // Broken-down local time (TZ applies) for an instant.
  static std::tm local_time(int64_t epoch_ms);
  // Minutes east of UTC in the local zone at an instant (e.g. 60 for Central European winter time).
  static int local_offset_minutes(int64_t epoch_ms);

  // Moves a pinned clock; a clock that is not pinned becomes pinned. For tests.
  void pin(int64_t epoch_ms) { pinned_ms_ = epoch_ms; }
  bool pinned() const { return pinned_ms_.has_value(); }

 private:
  std::optional<int64_t> pinned_ms_;
};

// Deterministic when seeded; otherwise seeded from the operating system.
class Random {
 public:
  explicit Random(std::optional<uint64_t> seed = std::nullopt);
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;

  uint64_t next_u64();
  // Uniform in [0, 1), like Math.random().
  double next_double();
  // `length` characters of 0-9a-z.
  std::string base36(size_t length);

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

// Bytes from the operating system's cryptographic source (invitation codes, salts).
void secure_random_bytes(void* buffer, size_t length);

struct Environment {
  Clock clock;
  Random random;

  Environment() = default;
  Environment(std::optional<int64_t> now_ms, std::optional<uint64_t> seed) : clock(now_ms), random(seed) {}

  // Reads IVRA_NOW and IVRA_SEED from the process environment.
  static std::unique_ptr<Environment> from_process();
};

}  // namespace ivra
