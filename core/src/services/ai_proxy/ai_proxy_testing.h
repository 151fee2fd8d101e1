// Test hook of the AI proxy client. The shipped time-out is IVRA_AI_PROXY_TIMEOUT_MS; tests may
// shorten it so that a slow function can be shown to time out without waiting 15 s.
#pragma once

#include <cstdint>

namespace ivra::ai_proxy {

// Sets the time-out of every later call; 0 or less restores the shipped value.
void set_timeout_ms_for_testing(int64_t timeout_ms);

}  // namespace ivra::ai_proxy
