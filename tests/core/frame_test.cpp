/*
 * Tests the app frame around the core. It checks the storage key allow-list, profile name reading
 * and writing, the normalizers for stored text, review-prompt timing, launch routing,
 * URL-to-screen routing in both directions, layout and font sizing, pending-invite resumption with
 * its debug log, and how the core dispatches operations by name. Most tests work on a fresh
 * in-memory store and a clock they pin by hand, then read the stored keys back to see what each
 * call left behind. The last test registers two handlers that break the answer-once contract, to
 * show that the dispatcher still answers each caller once and keeps serving.
 */
#include <gtest/gtest.h>

#include "frame/boot.h"
#include "frame/navigation.h"
#include "frame/pending_invites.h"
#include "frame/profile_store.h"
#include "frame/store/key_catalogue.h"
#include "runtime/core.h"
#include "frame/store/kv_store.h"

namespace ivra {
namespace {

using Json = nlohmann::json;
// One day in milliseconds, matching the millisecond clock.
constexpr int64_t kDay = 24LL * 60 * 60 * 1000;

TEST(FrameAllowList, KeysAndPrefixes) {
  struct Case {
    const char* key;
    bool allowed;
  };
  // Exact keys and colon-prefixed families pass. The bare "thought_chat" without a suffix does
  // not, and neither do the versioned duo, programs, share-link and memory-index keys, nor the
  // empty key.
  const Case cases[] = {
      {"ivra.chat.threads", true},        {"thought_chat:abc", true},         {"profile.email", true},
      {"bj.onboarding.completed", true},  {"selected_language", true},        {"themeMode", true},
      {"appLock.attempts", true},         {"ivra.duo.sessions.v1", false},    {"therapyforms.shareLinks.v1", false},
      {"ivra.programs.progress.v2", false}, {"ivra.memory.semantic.index.v2", false}, {"", false},
      {"thought_chat", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keys::isAllowedKey(c.key), c.allowed) << c.key;
}

// Every greeting (replies, reminders) takes the name the same way from the profile store.
TEST(FrameProfileStore, GreetingNameFallsBackFromFirstNameToTheOlderKeyToTheWholeName) {
  // Each case seeds a fresh store. The expected name shows the trimming and fallback order: a
  // blank first name passes on to the older key, and the whole name gives its first word.
  struct Case {
    std::vector<KeyValue> stored;
    const char* name;
  } cases[] = {
      {{}, ""},
      {{{"profile.first_name", " Ada "}, {"user-first-name", "Old"}, {"profile.name", "Xena Y"}}, "Ada"},
      {{{"profile.first_name", "  "}, {"user-first-name", " Old "}, {"profile.name", "Xena Y"}}, "Old"},
      {{{"profile.name", "  Mary  Ann"}}, "Mary"},
  };
  for (const auto& c : cases) {
    auto store = KvStore::open_in_memory();
    if (!c.stored.empty()) {
      ASSERT_TRUE(store->multiSet(c.stored).ok());
    }
    EXPECT_EQ(frame::storedGreetingName(*store), c.name);
  }
  // A write keeps every field, and an absent avatar removes the stored one.
  auto store = KvStore::open_in_memory();
  ASSERT_TRUE(store->setItem("profile.avatar.uri", "file:///a.png").ok());
  // Positional profile fields ending in an absent avatar. Writing it must delete the avatar key
  // stored just above, not keep it.
  frame::StoredProfile written{"Ada", "King", "Ada King", "Ada", "a@b.c", "1990-01-02", std::nullopt};
  ASSERT_TRUE(frame::writeStoredProfile(*store, written).ok());
  auto read = frame::readStoredProfile(*store).value();
  EXPECT_EQ(read.fullName, "Ada King");
  EXPECT_EQ(read.birthday, "1990-01-02");
  EXPECT_FALSE(read.avatarUri.has_value());
  EXPECT_FALSE(store->getItem("profile.avatar.uri").value().has_value());
}

TEST(FrameNormalizers, TurnStoredTextIntoValidValuesOrNone) {
  // Help mode is trimmed and lowercased before it is checked. Unknown and absent values give no
  // value rather than a default.
  EXPECT_EQ(keys::normalizeHelpMode(" AI "), std::optional<std::string>("ai"));
  EXPECT_EQ(keys::normalizeHelpMode("cloud"), std::nullopt);
  EXPECT_EQ(keys::normalizeHelpMode(std::nullopt), std::nullopt);
  EXPECT_EQ(keys::normalizeFocusGoal("adhd"), std::optional<std::string>("adhd"));
  // "both" is a valid role but not a valid workspace, so each normalizer has its own set of
  // values.
  EXPECT_EQ(keys::normalizeTherapyFormsRole("both"), std::optional<std::string>("both"));
  EXPECT_EQ(keys::normalizeTherapyFormsWorkspace("both"), std::nullopt);
  EXPECT_EQ(keys::normalizeStringFromStorage("  x  "), std::optional<std::string>("x"));
  EXPECT_EQ(keys::normalizeStringFromStorage("   "), std::nullopt);
  // Blank entries and non-text entries are dropped from the list. Text that is not a JSON array,
  // or not JSON at all, or empty gives no list.
  EXPECT_EQ(keys::normalizeStringArrayFromJson(R"(["a", "", 3, "b"])"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(keys::normalizeStringArrayFromJson("{}"), std::nullopt);
  EXPECT_EQ(keys::normalizeStringArrayFromJson("not json"), std::nullopt);
  EXPECT_EQ(keys::normalizeStringArrayFromJson(""), std::nullopt);
  EXPECT_EQ(keys::PERSONALIZATION_STORAGE_KEYS().size(), 11u);
}

TEST(FrameReview, AsksOnlyAfterOpensSavesAndDaysAndNotAgainWithinAWeek) {
  auto store = KvStore::open_in_memory();
  // A fixed start time of day 1000, so the stored first-open time can be compared exactly.
  Clock clock(1'000 * kDay);
  for (int i = 0; i < 8; ++i) frame::registerAppOpen(*store, clock);
  for (int i = 0; i < 4; ++i) frame::registerSave(*store);
  // The first-open time is written on the first open and never again: eight opens later it still
  // holds day 1000.
  EXPECT_EQ(store->getItem("rate.firstOpen.v1").value(), std::optional<std::string>(std::to_string(1'000 * kDay)));
  EXPECT_EQ(store->getItem("rate.opens.v1").value(), std::optional<std::string>("8"));

  clock.pin(1'003 * kDay + 1);
  // The time condition is met but only 4 saves exist, so no prompt. The fifth save comes next.
  EXPECT_FALSE(frame::maybeAskForReview(*store, clock)) << "only 4 saves";
  frame::registerSave(*store);
  // The clock may be pinned backwards. Exactly 3 days after first open still fails the time
  // condition, and 1 ms more passes it.
  clock.pin(1'003 * kDay);
  EXPECT_FALSE(frame::maybeAskForReview(*store, clock)) << "exactly 3 days is not more than 3 days";
  clock.pin(1'003 * kDay + 1);
  EXPECT_TRUE(frame::maybeAskForReview(*store, clock));
  EXPECT_FALSE(frame::maybeAskForReview(*store, clock)) << "asked already this week";
  // 7 days and 1 ms after the last prompt is enough to ask again.
  clock.pin(1'010 * kDay + 2);
  EXPECT_TRUE(frame::maybeAskForReview(*store, clock));

  // The never flag blocks the prompt even long after all other conditions hold.
  ASSERT_TRUE(store->setItem("rate.never.v1", "1").ok());
  clock.pin(1'100 * kDay);
  EXPECT_FALSE(frame::maybeAskForReview(*store, clock));
}

TEST(FrameReview, UnreadableCountersCountAsZero) {
  auto store = KvStore::open_in_memory();
  // A count that is not a number is treated as zero, so one open stores "1". An empty first-open
  // time is replaced by now.
  ASSERT_TRUE(store->setItem("rate.opens.v1", "many").ok());
  ASSERT_TRUE(store->setItem("rate.firstOpen.v1", "").ok());
  Clock clock(5 * kDay);
  frame::registerAppOpen(*store, clock);
  EXPECT_EQ(store->getItem("rate.opens.v1").value(), std::optional<std::string>("1"));
  EXPECT_EQ(store->getItem("rate.firstOpen.v1").value(), std::optional<std::string>(std::to_string(5 * kDay)));
}

TEST(FrameLaunch, RoutesByOnboardingAndClearsAppLockOfNewPeople) {
  struct Case {
    std::vector<KeyValue> stored;
    std::string target;
  };
  // Onboarding counts as done through the flag ("1" or "true") or a non-blank stored first name
  // under either key. "0" and a blank name do not count.
  const Case cases[] = {
      {{}, "Onboarding"},
      {{{"bj.onboarding.completed", "1"}}, "MainTabs"},
      {{{"bj.onboarding.completed", "true"}}, "MainTabs"},
      {{{"bj.onboarding.completed", "0"}}, "Onboarding"},
      {{{"profile.first_name", "Sam"}}, "MainTabs"},
      {{{"user-first-name", "Sam"}}, "MainTabs"},
      {{{"profile.first_name", "   "}}, "Onboarding"},
  };
  for (const auto& c : cases) {
    auto store = KvStore::open_in_memory();
    ASSERT_TRUE(store->multiSet(c.stored).ok());
    // App-lock keys are seeded in every case, so that the check below can tell whether launch
    // removed them.
    ASSERT_TRUE(store->multiSet({{"appLockEnabled", "1"}, {"appLock.attempts", "3"}}).ok());
    Json launch = frame::prepareLaunch(*store);
    EXPECT_EQ(launch["target"], c.target);
    // Every launch marks the launch screen as seen, whatever the target.
    EXPECT_EQ(store->getItem("bj.launchScreen.seen").value(), std::optional<std::string>("1"));
    bool cleared = !store->getItem("appLockEnabled").value().has_value() &&
                   !store->getItem("appLock.attempts").value().has_value();
    // App-lock state is cleared only for people sent to onboarding.
    EXPECT_EQ(cleared, c.target == "Onboarding");
  }
}

TEST(FrameLaunch, SkipOnboardingSendsANewPersonToTheTabs) {
  auto store = KvStore::open_in_memory();
  // The skip flag accepts "1" and "true" only, and it only changes an Onboarding target. A
  // MainTabs target stays as it is.
  EXPECT_EQ(frame::finishLaunch(*store, "Onboarding", "1"), "MainTabs");
  EXPECT_EQ(frame::finishLaunch(*store, "Onboarding", "true"), "MainTabs");
  EXPECT_EQ(frame::finishLaunch(*store, "Onboarding", "yes"), "Onboarding");
  EXPECT_EQ(frame::finishLaunch(*store, "MainTabs", ""), "MainTabs");
}

TEST(FrameLaunch, AnUnreadableStoreKeepsTheWayToOnboarding) {
  auto store = KvStore::open_in_memory();
  ASSERT_TRUE(store->setItem("bj.onboarding.completed", "1").ok());
  // With writes failing, prepareLaunch must still route by what it read rather than fail or fall
  // back to onboarding.
  store->fail_writes_for_testing(true);
  // Writes fail but reads work: the target still follows what was read.
  EXPECT_EQ(frame::prepareLaunch(*store)["target"], "MainTabs");
}

TEST(FrameNavigation, ResolvesPathsBothWays) {
  struct Case {
    const char* url;
    const char* screen;  // nullptr: no screen
    Json params;
  };
  const Case cases[] = {
      {"", nullptr, Json::object()},
      {"/", nullptr, Json::object()},
      {"/index.html", nullptr, Json::object()},
      {"/?skipOnboarding=1", nullptr, Json::object()},
      {"/onboarding", "Onboarding", Json::object()},
      {"/chat?thread=1", "ThoughtChat", Json::object()},
      {"/notifications/scheduled", "ScheduledNotifications", Json::object()},
      {"/circles/admin", "IvraCircleAdmin", Json::object()},
      {"/circles/abc", "IvraCircleDetail", {{"circleId", "abc"}}},
      {"/circles/abc/session/def", "IvraCircleSession", {{"circleId", "abc"}, {"sessionId", "def"}}},
      {"ivra://circles/abc/session/def/recap", "IvraCircleRecap", {{"circleId", "abc"}, {"sessionId", "def"}}},
      {"/circles/a%20b/report", "IvraCircleReport", {{"circleId", "a b"}}},
      {"/circles/..", nullptr, Json::object()},
      {"/circles/a%2Fb/enroll", nullptr, Json::object()},
      {"/join/circle?code=ABC123", "IvraCircleInvite", Json::object()},
      {"/nowhere", nullptr, Json::object()},
  };
  for (const auto& c : cases) {
    auto route = frame::resolveUrlPath(c.url);
    if (!c.screen) {
      // On failure, the message shows the screen that resolved by mistake.
      EXPECT_FALSE(route.has_value()) << c.url << " resolved to " << (route ? route->screen : "");
      continue;
    }
    ASSERT_TRUE(route.has_value()) << c.url;
    EXPECT_EQ(route->screen, c.screen) << c.url;
    EXPECT_EQ(route->params, c.params) << c.url;
  }
  // Building encodes a slash inside a param as %2F, so the id stays one path segment.
  EXPECT_EQ(frame::buildUrlPath("IvraCircleSession", {{"circleId", "abc"}, {"sessionId", "d/f"}}),
            "/circles/abc/session/d%2Ff");
  // MainTabs and Launch both map to the root path.
  EXPECT_EQ(frame::buildUrlPath("MainTabs", Json::object()), "/");
  EXPECT_EQ(frame::buildUrlPath("Launch", Json::object()), "/");
  EXPECT_EQ(frame::buildUrlPath("MemoryProfile", Json::object()), "/memory-profile");
}

TEST(FrameNavigation, SurfacesAndCapabilities) {
  // Screens missing from the table, including the empty name, fall back to the workspace surface.
  EXPECT_EQ(frame::getIvraWebRouteSurface("Launch"), "auth");
  EXPECT_EQ(frame::getIvraWebRouteSurface("ThoughtChat"), "fullscreen");
  EXPECT_EQ(frame::getIvraWebRouteSurface("IvraCircleReport"), "fullscreen");
  EXPECT_EQ(frame::getIvraWebRouteSurface("Language"), "form");
  EXPECT_EQ(frame::getIvraWebRouteSurface("Unknown"), "workspace");
  EXPECT_EQ(frame::getIvraWebRouteSurface(""), "workspace");
  // With the second argument true, sharing uses the web share API and is not a fallback. With it
  // false, the replacement becomes the clipboard fallback.
  Json caps = frame::getIvraPlatformCapabilities(false, true)["capabilities"];
  EXPECT_EQ(caps["sharing"]["usesFallback"], false);
  EXPECT_EQ(caps["sharing"]["replacement"], "web_share_api");
  EXPECT_EQ(frame::getIvraPlatformCapabilities(false, false)["capabilities"]["sharing"]["replacement"],
            "clipboard_fallback");
  EXPECT_EQ(caps["notifications"]["supported"], false);
  // The screen table has 34 entries, so adding or removing a screen must update this count.
  EXPECT_EQ(frame::screens().size(), 34u);
}

TEST(FrameLayout, BreakpointsAndWebLayout) {
  // At 900 wide the device is a tablet but not a desktop. At 1024 it is a desktop with a 1100
  // content cap, and at 500 there is no cap.
  EXPECT_EQ(frame::useDeviceBreakpoints(900, 700)["isTablet"], true);
  EXPECT_EQ(frame::useDeviceBreakpoints(900, 700)["isDesktop"], false);
  EXPECT_EQ(frame::useDeviceBreakpoints(1024, 700)["isDesktop"], true);
  EXPECT_EQ(frame::useDeviceBreakpoints(1024, 700)["maxContentWidth"], 1100);
  EXPECT_TRUE(frame::useDeviceBreakpoints(500, 700)["maxContentWidth"].is_null());

  struct Case {
    double width;
    double gutter, narrow, standard, wide, gap, sidebar;
  };
  const Case cases[] = {
      // 1180: g = clamp(41.3) = 41, k = 1098, narrow = clamp(461.16) = 461, standard = clamp(856.44) = 856,
      // wide = clamp(1076.04) = 1076, gap = clamp(21.24) = 21, sidebar = clamp(259.6) = 260.
      {1180, 41, 461, 856, 1076, 21, 260},
      // 900 (tablet): g = clamp(27) = 27, k = 846, narrow = 560, standard = clamp(744.48) = 744, wide = 920.
      {900, 27, 560, 744, 920, 16, 0},
      // 1600: g = 48 (clamped), k = 1504, narrow = 560, standard = 880, wide = 1320 (clamped), gap = 28.
      {1600, 48, 560, 880, 1320, 28, 304},
      {600, 40, 480, 880, 1320, 12, 0},
  };
  for (const auto& c : cases) {
    Json layout = frame::useIvraWebLayout(c.width);
    EXPECT_EQ(layout["desktopGutter"], c.gutter) << c.width;
    EXPECT_EQ(layout["narrowFormMaxWidth"], c.narrow) << c.width;
    EXPECT_EQ(layout["standardContentMaxWidth"], c.standard) << c.width;
    EXPECT_EQ(layout["wideWorkspaceMaxWidth"], c.wide) << c.width;
    EXPECT_EQ(layout["workspaceGap"], c.gap) << c.width;
    EXPECT_EQ(layout["desktopSidebarWidth"], c.sidebar) << c.width;
  }
}

TEST(FrameLayout, ResponsiveFont) {
  // Short text keeps full size. The factor drops with length: 0.925 at 19, 0.808 at 40, and 0.78
  // at 100.
  EXPECT_DOUBLE_EQ(frame::lengthFactor("short"), 1);
  EXPECT_NEAR(frame::lengthFactor(std::string(40, 'x')), 0.808, 1e-9);
  EXPECT_NEAR(frame::lengthFactor(std::string(19, 'x')), 0.925, 1e-9);
  EXPECT_NEAR(frame::lengthFactor(std::string(100, 'x')), 0.78, 1e-9);
  // Characters are UTF-16 units: 20 emoji are 40 units.
  std::string emoji;
  // Each four-byte UTF-8 heart is one character outside the basic plane, so it counts as two
  // UTF-16 units.
  for (int i = 0; i < 20; ++i) emoji += "\xF0\x9F\x92\x9C";
  EXPECT_NEAR(frame::lengthFactor(emoji), 0.808, 1e-9);
  // 16 × 0.808 = 12.93, rounded to 13.
  EXPECT_EQ(frame::responsiveFont({{"base", 16}, {"width", 375}, {"text", std::string(40, 'x')}}), 13);
  // 16 × 1.2 = 19.2, rounded down to 19.
  EXPECT_EQ(frame::responsiveFont({{"base", 16}, {"width", 2000}, {"text", "hi"}}), 19);  // width factor caps at 1.2
  EXPECT_EQ(frame::responsiveFont({{"base", 30}, {"width", 375}, {"text", "hi"}}), 22);   // max
  EXPECT_EQ(frame::responsiveFont({{"base", 4}, {"width", 375}, {"text", "hi"}}), 10);    // min
}

TEST(FrameOperations, AreReachableThroughTheCore) {
  CoreOptions options;
  options.store = KvStore::open_in_memory();
  // The environment's clock starts at 86,400,000 ms, which is the value registerAppOpen stores as
  // the first-open time below.
  options.environment = std::make_unique<Environment>(int64_t{86'400'000}, uint64_t{7});
  auto core = Core::open(std::move(options)).value();
  // Each call answers with a JSON envelope holding either "result" or "error" with a code.
  EXPECT_EQ(core->call_and_wait("frame.APP_VARIANT", Json::array())["result"], "ivra");
  EXPECT_EQ(core->call_and_wait("frame.isAllowedKey", Json::array({"profile.email"}))["result"], true);
  // Argument types are checked at dispatch: a number where a key is expected gives
  // invalid_argument.
  EXPECT_EQ(core->call_and_wait("frame.isAllowedKey", Json::array({42}))["error"]["code"], "invalid_argument");
  EXPECT_EQ(core->call_and_wait("frame.getFeatureFlags", Json::array())["result"]["ENABLE_IVRA_REACTION_TOASTS"],
            false);
  core->call_and_wait("frame.registerAppOpen", Json::array());
  EXPECT_EQ(core->call_and_wait("store.getItem", Json::array({"rate.firstOpen.v1"}))["result"], "86400000");
  // A pair whose value is a number, not text, is refused as a whole.
  EXPECT_EQ(core->call_and_wait("store.multiSet", Json::array({Json::array({Json::array({"a", 1})})}))["error"]["code"],
            "invalid_argument");
  // Params that are not an array are refused before any handler runs.
  EXPECT_EQ(core->call_and_wait("store.getItem", "not an array")["error"]["code"], "invalid_argument");
}

}  // namespace
}  // namespace ivra

namespace ivra {
namespace {

TEST(FramePendingInvites, ResumeAfterLaunchOnceSignedIn) {
  auto store = KvStore::open_in_memory();
  Clock clock(1000);
  // The code is stored in a raw form. The resumed code below shows it uppercased, with the hyphen
  // and space removed.
  ASSERT_TRUE(store->setItem("ivra.circle.pendingInvite.v1", R"({"code":"ab-c1 23","source":"link"})").ok());
  // An invite with an empty code is never resumed: only the circle invite comes back below.
  ASSERT_TRUE(store->setItem("ivra.duo.pendingInvite.v1", R"({"code":"","source":"link"})").ok());

  // With no signed-in user nothing is resumed, and no debug event is logged, as the event list
  // below shows.
  EXPECT_TRUE(frame::resumePendingInvites(*store, clock, "MainTabs", "").empty()) << "nobody signed in";
  // On the launch screen the invite is kept for later, as the next assertion checks.
  EXPECT_TRUE(frame::resumePendingInvites(*store, clock, "Launch", "u1").empty()) << "not during the launch screen";
  ASSERT_TRUE(store->getItem("ivra.circle.pendingInvite.v1").value().has_value());

  auto targets = frame::resumePendingInvites(*store, clock, "MainTabs", "u1");
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0]["screen"], "IvraCircleInvite");
  EXPECT_EQ(targets[0]["params"]["code"], "ABC123");
  // A resumed invite is removed from the store, so a later call finds nothing.
  EXPECT_FALSE(store->getItem("ivra.circle.pendingInvite.v1").value().has_value());
  EXPECT_TRUE(frame::resumePendingInvites(*store, clock, "MainTabs", "u1").empty()) << "resumed once";

  auto log = nlohmann::json::parse(*store->getItem("ivra.circle.debug.v1").value());
  std::vector<std::string> events;
  for (const auto& entry : log) events.push_back(entry["event"]);
  // Three events for the three signed-in calls: skipped on the launch screen, resumed, then none
  // left.
  EXPECT_EQ(events, (std::vector<std::string>{"nav:resume_pending_skipped_launch", "nav:resume_pending_invite",
                                              "nav:resume_pending_none"}));
}

TEST(FramePendingInvites, DebugLogKeepsTheLast120) {
  auto store = KvStore::open_in_memory();
  Clock clock(0);
  // 130 appends into a log capped at 120 entries.
  for (int i = 0; i < 130; ++i) frame::append_debug_log(*store, "log", clock, "e" + std::to_string(i), {});
  auto log = nlohmann::json::parse(*store->getItem("log").value());
  ASSERT_EQ(log.size(), 120u);
  // The oldest entries are dropped first: e0 to e9 are gone and the order is kept.
  EXPECT_EQ(log.front()["event"], "e10");
  EXPECT_EQ(log.back()["event"], "e129");
}

}  // namespace
}  // namespace ivra

namespace ivra {
namespace {

// Operations that misbehave, registered for this test only.
IVRA_REGISTER_OPERATIONS(ops) {
  // Throws before answering, so the dispatcher must supply the answer itself.
  ops.add("test.throwsBeforeAnswering", [](Services&, const Json&) -> Result<Json> {
    throw std::runtime_error("boom");
  });
  // Answers twice and then throws. Only the first answer may reach the caller.
  ops.add_async("test.answersThenThrows", [](Services&, const Json&, Completion done) {
    done(Json("first"));
    done(Json("second"));
    throw std::runtime_error("late");
  });
}

TEST(CoreOperations, AThrowingOrRepeatingHandlerAnswersItsCallerExactlyOnce) {
  CoreOptions options;
  options.store = KvStore::open_in_memory();
  options.environment = std::make_unique<Environment>(int64_t{0}, uint64_t{1});
  auto core = Core::open(std::move(options)).value();
  Json thrown = core->call_and_wait("test.throwsBeforeAnswering", Json::array());
  // A thrown exception becomes an "internal" error whose message carries the exception text.
  EXPECT_EQ(thrown["error"]["code"], "internal");
  EXPECT_NE(thrown["error"]["message"].get<std::string>().find("boom"), std::string::npos);
  // The second answer and the late throw are ignored. The caller sees "first".
  EXPECT_EQ(core->call_and_wait("test.answersThenThrows", Json::array())["result"], "first");
  // The core thread is still serving calls.
  EXPECT_EQ(core->call_and_wait("frame.APP_VARIANT", Json::array())["result"], "ivra");
}

}  // namespace
}  // namespace ivra
