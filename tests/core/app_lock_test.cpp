// The app lock: which codes can be chosen, that only a slow hash is kept (and never in a backup),
// the wrong-entry lockout shared by the lock screen and the settings, and when a run is locked.
#include <gtest/gtest.h>

#include "account/app_lock.h"
#include "account/backup.h"
#include "frame/app_lock_gate.h"
#include "frame/store/key_catalogue.h"
#include "test_support.h"

namespace ivra {
namespace {

using account::Json;

constexpr int64_t kStart = 1736000000000;

TEST(AppLockTest, WhichCodesCanBeChosen) {
  struct Case {
    std::string code;
    std::string kind;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {"1234", "pin", std::nullopt},
      {"123", "pin", "pin_invalid"},
      {"12a4", "pin", "pin_invalid"},
      {"12345", "pin", "pin_invalid"},
      {"password", "password", "password_weak"},
      {"abc123", "password", "password_weak"},
      {"ab1", "password", "password_weak"},
      {"Quiet-Harbour-73", "password", std::nullopt},
      {std::string(64, 'k') + "", "password", "password_weak"},
      {"Zq8#" + std::string(61, 'x'), "password", "too_long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(account::appLockCodeProblem(c.code, c.kind), c.problem);
  }
  EXPECT_EQ(account::appLockCodeKind("0042"), "pin");
  EXPECT_EQ(account::appLockCodeKind("00420"), "password");
  EXPECT_EQ(account::appLockPasswordScore("baseball"), 0);
}

TEST(AppLockTest, OnlyASaltedHashIsKeptAndNeverInABackup) {
  testing::InMemoryServices app;
  ASSERT_TRUE(app.store->setItem("appLockTimeoutMinutes", "5").ok());
  auto saved = account::setAppLockCode(app.services, "4821", "pin");
  ASSERT_TRUE(saved.ok()) << saved.status().message();
  std::string record = *app.store->getItem(std::string(keys::APP_LOCK_CODE_HASH_KEY)).value();
  EXPECT_EQ(record.find("4821"), std::string::npos);
  EXPECT_NE(record.find("$argon2id$"), std::string::npos);
  EXPECT_EQ(*app.store->getItem("appLockEnabled").value(), "true");
  EXPECT_EQ(*app.store->getItem("appLockTimeoutMinutes").value(), "5");  // kept when set

  // The same code hashes differently each time (salted).
  testing::InMemoryServices other;
  ASSERT_TRUE(account::setAppLockCode(other.services, "4821", "pin").ok());
  EXPECT_EQ(*other.store->getItem("appLockTimeoutMinutes").value(), "0");  // written when absent
  EXPECT_NE(*other.store->getItem(std::string(keys::APP_LOCK_CODE_HASH_KEY)).value(), record);

  EXPECT_FALSE(keys::isAllowedKey(keys::APP_LOCK_CODE_HASH_KEY));
  auto backup = account::buildBackup(app.services);
  ASSERT_TRUE(backup.ok());
  EXPECT_EQ(backup.value().dump().find("argon2"), std::string::npos);
  EXPECT_TRUE(backup.value()["data"].contains("appLockEnabled"));

  // Restoring a backup with the lock switched off leaves the code in place.
  Json restore = {{"version", 2}, {"keys", {"appLockEnabled"}}, {"data", {{"appLockEnabled", "true"}}}};
  ASSERT_TRUE(account::restoreBackup(app.services, restore).ok());
  EXPECT_EQ(*app.store->getItem(std::string(keys::APP_LOCK_CODE_HASH_KEY)).value(), record);

  auto invalid = account::setAppLockCode(app.services, "12", "pin");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.status().message(), "pin_invalid");
}

TEST(AppLockTest, WrongEntriesMeetTheLockoutTable) {
  testing::InMemoryServices app;
  app.services.clock().pin(kStart);
  ASSERT_TRUE(account::setAppLockCode(app.services, "4821", "pin").ok());
  // Expected lockout after each wrong entry, 1 to 16.
  const std::vector<int64_t> lockout_seconds = {0, 0, 0, 0, 30, 30, 30, 30, 30, 120, 120, 120, 120, 120, 600, 600};
  int64_t now = kStart;
  for (size_t i = 0; i < lockout_seconds.size(); ++i) {
    SCOPED_TRACE("wrong entry " + std::to_string(i + 1));
    auto result = account::verifyAppLockCode(app.services, "0000");
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value()["reason"], "incorrect");
    EXPECT_EQ(result.value()["attempts"], static_cast<int64_t>(i + 1));
    EXPECT_EQ(result.value()["retryInMs"], lockout_seconds[i] * 1000);
    EXPECT_EQ(*app.store->getItem("appLock.attempts").value(), std::to_string(i + 1));
    if (lockout_seconds[i] > 0) {
      EXPECT_EQ(*app.store->getItem("appLock.nextAllowedAt").value(), std::to_string(now + lockout_seconds[i] * 1000));
      // During the lockout even the right code is refused and nothing is counted.
      app.services.clock().pin(now + lockout_seconds[i] * 1000 - 1);
      auto refused = account::verifyAppLockCode(app.services, "4821");
      EXPECT_EQ(refused.value()["reason"], "locked");
      EXPECT_EQ(refused.value()["retryInMs"], 1);
      EXPECT_EQ(*app.store->getItem("appLock.attempts").value(), std::to_string(i + 1));
      now += lockout_seconds[i] * 1000;
      app.services.clock().pin(now);
    }
  }
  // The settings' verify step shares the count: a wrong code there is the 17th wrong entry.
  auto removal = account::removeAppLock(app.services, "1111");
  ASSERT_TRUE(removal.ok());
  EXPECT_EQ(removal.value()["attempts"], 17);
  EXPECT_EQ(removal.value()["retryInMs"], 600000);
  EXPECT_TRUE(app.store->getItem("appLockEnabled").value().has_value());

  app.services.clock().pin(now + 600000);
  auto opened = account::verifyAppLockCode(app.services, "4821");
  EXPECT_EQ(opened.value()["ok"], true);
  EXPECT_FALSE(app.store->getItem("appLock.attempts").value());
  EXPECT_FALSE(app.store->getItem("appLock.nextAllowedAt").value());
}

TEST(AppLockTest, ARunStartsLockedAndLocksAgainWhenIdle) {
  testing::InMemoryServices first;
  first.services.clock().pin(kStart);
  EXPECT_FALSE(frame::appLockRequired(first.services));
  ASSERT_TRUE(account::setAppLockCode(first.services, "Quiet-Harbour-73", "password").ok());
  EXPECT_FALSE(frame::appLockRequired(first.services));  // the person who set it is here

  // A new run on the same store starts locked.
  Services next_run{*first.store, first.environment, first.scheduler, ""};
  EXPECT_TRUE(frame::appLockRequired(next_run));
  ASSERT_EQ(account::verifyAppLockCode(next_run, "Quiet-Harbour-73").value()["ok"], true);
  EXPECT_FALSE(frame::appLockRequired(next_run));

  // Auto-lock after 1 minute without activity; activity keeps it open.
  ASSERT_TRUE(first.store->setItem("appLockTimeoutMinutes", "1").ok());
  next_run.clock().pin(kStart + 50000);
  frame::noteAppActivity(next_run);
  next_run.clock().pin(kStart + 100000);
  EXPECT_FALSE(frame::appLockRequired(next_run));
  next_run.clock().pin(kStart + 50000 + 60001);
  EXPECT_TRUE(frame::appLockRequired(next_run));

  // A lock whose code hash is gone (removed, or never on this device) does not engage.
  ASSERT_TRUE(account::verifyAppLockCode(next_run, "Quiet-Harbour-73").value()["ok"] == true);
  ASSERT_TRUE(account::removeAppLock(next_run, "Quiet-Harbour-73").value()["ok"] == true);
  ASSERT_TRUE(first.store->setItem("appLockEnabled", "true").ok());
  frame::lockAppNow(next_run);
  EXPECT_FALSE(frame::appLockRequired(next_run));
}

}  // namespace
}  // namespace ivra
