/*
 * Tests the per-topic engagement counters that session start and end calls keep in the store, and
 * the prompt-tuning text built from them. The fixture reads the stored record back as JSON and can
 * play out one whole visit, start then end, before moving the pinned clock on by a gap. Each test
 * checks the counters that a sequence of calls leaves behind: reopen detection, first-reply
 * drop-offs, the tuning rules and their order, the switch from overall to per-topic counters, and
 * recovery from corrupt stored data.
 */
#include "conversation/engagement.h"

#include <gtest/gtest.h>

#include "frame/store/key_catalogue.h"
#include "test_support.h"

namespace ivra::conversation {
namespace {

constexpr int64_t kHour = 60LL * 60 * 1000;

class EngagementTest : public ::testing::Test {
 protected:
  ivra::testing::InMemoryServices core;
  Services& services = core.services;

  // Returns the stored analytics record parsed as JSON, or JSON null when nothing is stored yet;
  // an unparseable stored value would throw here.
  Json record() {
    auto raw = core.store->getItem(std::string(keys::IVRA_ANALYTICS_KEY)).value();
    return raw ? Json::parse(*raw) : Json(nullptr);
  }
  // Plays one full visit to `topic` and then moves the pinned clock forward by `gap_ms`, so the
  // next visit starts that long after this one ended.
  void visit(const std::string& topic, bool replied, bool followedUp, int64_t gap_ms) {
    ASSERT_TRUE(trackIvraSessionStart(services, topic).ok());
    ASSERT_TRUE(trackIvraSessionEnd(services, Json{{"topicKey", topic},
                                                   {"hadFirstReply", replied},
                                                   {"userFollowedUpAfterFirst", followedUp}})
                    .ok());
    // pin sets an absolute time, so the gap is added to the current reading rather than passed on
    // its own.
    core.environment.clock.pin(core.environment.clock.now_ms() + gap_ms);
  }
};

TEST_F(EngagementTest, ReopenMeansWithinADayOfTheLastVisitsEnd) {
  // The very first start has no earlier end to compare against, so it cannot be a reopen.
  EXPECT_FALSE(trackIvraSessionStart(services, "stress").value()["isReopen"].get<bool>());
  ASSERT_TRUE(trackIvraSessionEnd(services, Json{{"topicKey", "stress"}}).ok());
  core.environment.clock.pin(core.environment.clock.now_ms() + 23 * kHour);
  // A start 23 hours after the last end counts as a reopen.
  EXPECT_TRUE(trackIvraSessionStart(services, "stress").value()["isReopen"].get<bool>());
  ASSERT_TRUE(trackIvraSessionEnd(services, Json{{"topicKey", "stress"}}).ok());
  core.environment.clock.pin(core.environment.clock.now_ms() + 25 * kHour);
  // 25 hours after the last end is too late. The empty topic also shows that a topicless start
  // still gets a reopen answer.
  EXPECT_FALSE(trackIvraSessionStart(services, "").value()["isReopen"].get<bool>());

  Json stored = record();
  EXPECT_EQ(stored["overall"]["sessions"], 3);
  EXPECT_EQ(stored["overall"]["reopens"], 1);
  // A visit without a topic counts only overall.
  EXPECT_EQ(stored["byTopic"]["stress"]["sessions"], 2);
  // Only the named topic gets a byTopic entry. The empty topic adds nothing there.
  EXPECT_EQ(stored["byTopic"].size(), 1u);
}

TEST_F(EngagementTest, DropOffIsAFirstReplyWithoutAnAnswer) {
  struct Case {
    bool replied, followedUp, dropOff;
  } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
  for (const auto& c : cases) {
    auto result = trackIvraSessionEnd(services, Json{{"hadFirstReply", c.replied}, {"userFollowedUpAfterFirst", c.followedUp}});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value()["dropOffRecorded"].get<bool>(), c.dropOff);
  }
  // The first two cases had a first reply, so 2 sessions. Only the first case dropped off, so 1.
  EXPECT_EQ(record()["overall"]["firstReplySessions"], 2);
  EXPECT_EQ(record()["overall"]["firstReplyDropOffs"], 1);
  // The clock never moved in this test, so the last end time equals the current reading.
  EXPECT_EQ(record()["lastSessionEndAt"], core.environment.clock.now_ms());
}

// Each case gives the six counters positionally. Going by the expectations, the first is sessions,
// the second reopens, the fifth and sixth first-reply sessions and drop-offs, and the third and
// fourth drive the validating and keep-tone rules.
TEST(EngagementTuningText, ThresholdsAndOrder) {
  struct Case {
    EngagementCounters counters;
    std::string expected;
  } cases[] = {
      {{}, ""},
      // 2 of 4 first replies dropped (0.5 >= 0.45); 3 sessions are too few for the reopen rule.
      {{3, 0, 0, 0, 4, 2}, "Keep the first reply under 40 words. End with one simple next step, or one simple "
                           "question only if it is truly needed."},
      {{3, 0, 0, 0, 3, 3}, ""},
      {{0, 0, 3, 3, 0, 0}, "Add one extra validating line before any suggestion and check if the direction feels right."},
      {{6, 1, 0, 0, 0, 0}, "Offer a tiny next step and invite them to return for a quick check-in later."},
      {{6, 2, 0, 0, 0, 0}, ""},
      {{0, 0, 6, 1, 0, 0}, "Keep the current tone and structure, stay concise."},
      {{0, 0, 5, 1, 0, 0}, ""},
      {{8, 0, 2, 4, 4, 4},
       "Keep the first reply under 40 words. End with one simple next step, or one simple question only if it is "
       "truly needed. Add one extra validating line before any suggestion and check if the direction feels right. "
       "Offer a tiny next step and invite them to return for a quick check-in later."},
  };
  // Zero counters give no text. 3 of 3 dropped gives nothing while 2 of 4 does, so a drop-off
  // share alone is not enough without enough first replies. 6 sessions with 1 reopen fires the
  // reopen rule but 2 reopens do not. 6 against 1 gives keep-tone, 5 against 1 does not. When
  // several rules fire, the last case shows their fixed order: first reply, validating, reopen.
  for (const auto& c : cases) EXPECT_EQ(buildIvraPromptTuningText(c.counters), c.expected);
}

TEST_F(EngagementTest, TuningUsesTheTopicOnceItHasEnoughHistory) {
  // Six quiet visits overall in other topics, never reopened.
  for (int i = 0; i < 6; ++i) visit("focus", false, false, 30 * kHour);
  const std::string reopen_rule = "Offer a tiny next step and invite them to return for a quick check-in later.";
  // "sleep" has no history of its own, so tuning falls back to the overall counters, and 6
  // sessions with 0 reopens trigger the reopen rule.
  EXPECT_EQ(getIvraPromptTuning(services, "sleep"), reopen_rule);  // no sleep history: overall counters
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(trackIvraSatisfaction(services, Json{{"topicKey", "sleep"}, {"reaction", "up"}}).ok());
  }
  // Three satisfaction calls give "sleep" enough history of its own. Its counters trigger no rule,
  // so the text is empty.
  EXPECT_EQ(getIvraPromptTuning(services, "sleep"), "");  // three thumbs: the topic's own counters
  // A reaction outside the accepted values is refused rather than counted.
  EXPECT_FALSE(trackIvraSatisfaction(services, Json{{"reaction", "sideways"}}).ok());
}

TEST_F(EngagementTest, CorruptCountersStartAfresh) {
  // Every field here has the wrong type or range: a negative count, a text count, an array byTopic
  // and a text timestamp.
  ASSERT_TRUE(core.store->setItem(std::string(keys::IVRA_ANALYTICS_KEY),
                                  R"({"overall":{"sessions":-4,"reopens":"x"},"byTopic":[1],"lastSessionEndAt":"soon"})")
                  .ok());
  ASSERT_TRUE(trackIvraSessionStart(services, "grief").ok());
  Json stored = record();
  // The bad record is dropped rather than merged, so this one start leaves counts of exactly 1 and
  // 0.
  EXPECT_EQ(stored["overall"]["sessions"], 1);
  EXPECT_EQ(stored["overall"]["reopens"], 0);
  EXPECT_EQ(stored["byTopic"]["grief"]["sessions"], 1);

  // A value that is not JSON at all is also replaced by a fresh record on the next start.
  ASSERT_TRUE(core.store->setItem(std::string(keys::IVRA_ANALYTICS_KEY), "{not json").ok());
  ASSERT_TRUE(trackIvraSessionStart(services, "").ok());
  EXPECT_EQ(record()["overall"]["sessions"], 1);
}

}  // namespace
}  // namespace ivra::conversation
