import { describe, expect, it } from "vitest";
import { visitOutcome } from "./useEngagement";

describe("visitOutcome", () => {
  const earlier = [{ role: "user" }, { role: "assistant" }];
  it.each([
    ["no reply during the visit", [...earlier, { role: "user" }], false, false],
    ["a reply left unanswered", [...earlier, { role: "user" }, { role: "assistant" }], true, false],
    ["a reply answered", [...earlier, { role: "user" }, { role: "assistant" }, { role: "user" }], true, true],
    ["earlier replies do not count", earlier, false, false],
  ])("%s", (_name, messages, hadFirstReply, followedUp) => {
    expect(visitOutcome(messages, earlier.length)).toEqual({ hadFirstReply, userFollowedUpAfterFirst: followedUp });
  });
});
