// The instants that have a date here: 1970-01-01 to the end of the year 9999. A time outside
// them (a damaged record, a wrong argument) would overflow into a nonsense year, so it is read as
// the nearest end.
#pragma once

#include <algorithm>
#include <cstdint>

namespace ivra {

inline constexpr int64_t kEarliestDatedMs = 0;
inline constexpr int64_t kLatestDatedMs = 253402300799999;

inline int64_t clamp_to_dated_range(int64_t epoch_ms) {
  return std::clamp(epoch_ms, kEarliestDatedMs, kLatestDatedMs);
}

}  // namespace ivra
