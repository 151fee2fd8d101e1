// Resuming invitations that were captured while nobody was signed in: after sign-in, once the
// launch screen is left, the navigator opens the invitation screen with the remembered code.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "frame/store/kv_store.h"
#include "runtime/environment.h"

namespace ivra::frame {

struct PendingInvite {
  std::string code;
  std::string source;
  int64_t capturedAt = 0;
  std::string originalUrl;
};

// Upper-case A-Z and 0-9 only, at most 8 characters.
std::string normalizeInviteCode(const std::string& typed);
// The pending invitation under `key`, or none when absent, unreadable or without a code.
std::optional<PendingInvite> read_pending_invite(KvStore& store, const std::string& key);
// Appends {ts, event, details} to a debug log list, keeping the last 120 entries.
void append_debug_log(KvStore& store, const std::string& key, const Clock& clock, const std::string& event,
                      const nlohmann::json& details);

// The screens to open, in order ([{screen, params: {code, source}}]), for the current route and
// signed-in user; each pending invitation found is cleared.
nlohmann::json resumePendingInvites(KvStore& store, const Clock& clock, const std::string& route,
                                    const std::string& uid);

}  // namespace ivra::frame
