#include "runtime/environment.h"

#include "runtime/time_range.h"

#include <sys/random.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace ivra {

int64_t Clock::now_ms() const {
  if (pinned_ms_) return *pinned_ms_;
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::tm Clock::local_time(int64_t epoch_ms) {
  // A time outside the calendar's range (a damaged record, a wrong argument) would overflow into
  // a nonsense year; it is read as the nearest time that has a date.
  epoch_ms = clamp_to_dated_range(epoch_ms);
  // Floor division so that instants before 1970 land in the right second.
  int64_t seconds = epoch_ms / 1000;
  if (epoch_ms % 1000 < 0) seconds -= 1;
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm result{};
  localtime_r(&time, &result);
  return result;
}

int Clock::local_offset_minutes(int64_t epoch_ms) {
  std::tm local = local_time(epoch_ms);
  return static_cast<int>(local.tm_gmtoff / 60);
}

Random::Random(std::optional<uint64_t> seed) {
  if (seed) {
    engine_.seed(*seed);
  } else {
    uint64_t bytes = 0;
    secure_random_bytes(&bytes, sizeof bytes);
    engine_.seed(bytes);
  }
}

uint64_t Random::next_u64() {
  std::lock_guard lock(mutex_);
  return engine_();
}

double Random::next_double() {
  // 53 random bits make every double in [0, 1) reachable at the usual spacing.
  return static_cast<double>(next_u64() >> 11) * (1.0 / 9007199254740992.0);
}

std::string Random::base36(size_t length) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) out.push_back(kDigits[next_u64() % 36]);
  return out;
}

void secure_random_bytes(void* buffer, size_t length) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t filled = 0;
  while (filled < length) {
    ssize_t got = getrandom(bytes + filled, length - filled, 0);
    if (got < 0) throw std::runtime_error("the system's random source failed");
    filled += static_cast<size_t>(got);
  }
}

namespace {

template <typename T>
std::optional<T> parse_env_integer(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0') return std::nullopt;
  return static_cast<T>(value);
}

}  // namespace

std::unique_ptr<Environment> Environment::from_process() {
  return std::make_unique<Environment>(parse_env_integer<int64_t>("IVRA_NOW"),
                                       parse_env_integer<uint64_t>("IVRA_SEED"));
}

}  // namespace ivra
