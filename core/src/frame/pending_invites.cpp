/*
 * Turns invitation codes captured before sign-in into screens to open once a user is signed in and
 * has left the launch screen. Each pending invitation is a JSON record under its own store key.
 * Reading it normalizes the code, and a record without a usable code counts as none. Each resume
 * step is written to a capped debug log list in the store, and both public functions are also
 * registered as named operations.
 */
#include "frame/pending_invites.h"
#include "runtime/json_limits.h"

#include <cctype>

#include "frame/store/key_catalogue.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"

namespace ivra::frame {

namespace {

using Json = nlohmann::json;
constexpr size_t kDebugLogCap = 120;

}  // namespace

std::string normalizeInviteCode(const std::string& typed) {
  std::string code;
  for (unsigned char c : typed) {
    // Non-ASCII bytes and punctuation are dropped, the rest is upper-cased, and reading stops at
    // eight characters: "ab-12 cd34ef" gives "AB12CD34".
    if (std::isalnum(c) && c < 0x80) code.push_back(static_cast<char>(std::toupper(c)));
    if (code.size() == 8) break;
  }
  return code;
}

std::optional<PendingInvite> read_pending_invite(KvStore& store, const std::string& key) {
  auto stored = store.getItem(key);
  if (!stored.ok() || !stored.value()) return std::nullopt;
  Json record = parse_json_bounded(*stored.value());
  if (!record.is_object()) return std::nullopt;
  PendingInvite invite;
  // A code that is missing or not a string becomes "", and the record is then treated as absent.
  invite.code = normalizeInviteCode(record.value("code", Json("")).is_string() ? record.value("code", "") : "");
  if (invite.code.empty()) return std::nullopt;
  // Each other field is taken only when its JSON type matches; otherwise it keeps its default.
  if (record.contains("source") && record["source"].is_string()) invite.source = record["source"];
  if (record.contains("capturedAt") && record["capturedAt"].is_number()) invite.capturedAt = record["capturedAt"];
  if (record.contains("originalUrl") && record["originalUrl"].is_string()) invite.originalUrl = record["originalUrl"];
  return invite;
}

void append_debug_log(KvStore& store, const std::string& key, const Clock& clock, const std::string& event,
                      const Json& details) {
  auto stored = store.getItem(key);
  if (!stored.ok()) return;  // an unreadable log is left alone, not replaced
  Json list = stored.value() ? parse_json_bounded(*stored.value()) : Json::array();
  if (!list.is_array()) list = Json::array();
  list.push_back({{"ts", clock.now_ms()}, {"event", event}, {"details", details}});
  // Drops the oldest entries from the front so that only the newest 120 remain; a 121st entry
  // removes the first one.
  if (list.size() > kDebugLogCap) list.erase(list.begin(), list.begin() + static_cast<long>(list.size() - kDebugLogCap));
  (void)store.setItem(key, list.dump());
}

Json resumePendingInvites(KvStore& store, const Clock& clock, const std::string& route, const std::string& uid) {
  Json targets = Json::array();
  // Without a signed-in user nothing is read, cleared or logged.
  if (uid.empty()) return targets;
  const std::string duo_key(keys::DUO_PENDING_INVITE_KEY);
  const std::string circle_key(keys::CIRCLE_PENDING_INVITE_KEY);

  // While the route is still the launch screen, the duo invitation is left in the store for a
  // later call.
  if (route != "Launch") {
    // The record is removed before it is logged, and a failed removal is ignored, so the same
    // invitation may be resumed again.
    if (auto invite = read_pending_invite(store, duo_key)) {
      (void)store.removeItem(duo_key);
      append_debug_log(store, std::string(keys::DUO_DEBUG_KEY), clock, "link:resume_pending_invite",
                       {{"code", invite->code}, {"source", invite->source}});
      targets.push_back({{"screen", "IvraDuoInvite"}, {"params", {{"code", invite->code}, {"source", invite->source}}}});
    }
  }

  const std::string circle_log(keys::CIRCLE_DEBUG_KEY);
  if (route == "Launch") {
    // On the launch screen the circle invitation is kept too, and only the skip is logged.
    append_debug_log(store, circle_log, clock, "nav:resume_pending_skipped_launch", {{"route", route}, {"uid", uid}});
    return targets;
  }
  if (auto invite = read_pending_invite(store, circle_key)) {
    append_debug_log(store, circle_log, clock, "nav:resume_pending_invite",
                     {{"route", route}, {"uid", uid}, {"code", invite->code}, {"source", invite->source}});
    (void)store.removeItem(circle_key);
    // When both are found, the duo screen comes before the circle screen in the answer.
    targets.push_back({{"screen", "IvraCircleInvite"}, {"params", {{"code", invite->code}, {"source", invite->source}}}});
  } else {
    append_debug_log(store, circle_log, clock, "nav:resume_pending_none", {{"route", route}, {"uid", uid}});
  }
  return targets;
}

IVRA_REGISTER_OPERATIONS(ops) {
  ops.add("frame.resumePendingInvites", [](Services& services, const Json& params) -> Result<Json> {
    Args args(params);
    // Argument 0 is the route and argument 1 the user id; a missing one becomes "".
    return resumePendingInvites(services.store(), services.clock(), args.string_or(0, ""), args.string_or(1, ""));
  });
  ops.add("frame.normalizeInviteCode", [](Services&, const Json& params) -> Result<Json> {
    return Json(normalizeInviteCode(Args(params).string_or(0, "")));
  });
}

}  // namespace ivra::frame
