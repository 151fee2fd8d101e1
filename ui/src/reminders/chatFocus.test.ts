import { describe, expect, it } from "vitest";
import { noteChatFocus, watchChatFocus, type InvokeStep } from "./chatFocus";

function fakeDocument() {
  return Object.assign(new EventTarget(), { visibilityState: "visible" });
}

describe("watchChatFocus", () => {
  // Each case: the events after the chat opened, and how many visits they make in all.
  it.each([
    ["opening alone", [], 1],
    ["a focus while already in front", ["focus"], 1],
    ["leaving and coming back", ["blur", "focus"], 2],
    ["hidden and shown again", ["hidden", "visible"], 2],
    ["shown and focused in one return", ["blur", "hidden", "visible", "focus"], 2],
    ["two returns", ["blur", "focus", "blur", "focus"], 3],
  ])("%s", (_name, events, visits) => {
    const win = new EventTarget();
    const doc = fakeDocument();
    let count = 0;
    const stop = watchChatFocus(win, doc, () => count++);
    for (const event of events as string[]) {
      if (event === "hidden" || event === "visible") {
        doc.visibilityState = event;
        doc.dispatchEvent(new Event("visibilitychange"));
      } else {
        win.dispatchEvent(new Event(event));
      }
    }
    expect(count).toBe(visits);
    stop();
    win.dispatchEvent(new Event("blur"));
    win.dispatchEvent(new Event("focus"));
    expect(count).toBe(visits);
  });
});

describe("noteChatFocus", () => {
  it("records the visit, cancels the follow-up and plans the check-in, in that order, past failures", async () => {
    const seen: unknown[][] = [];
    const invoke: InvokeStep = async (...step) => {
      seen.push(step);
      if (step[0] === "checkins.recordIvraActivity") throw new Error("store is busy");
      return null;
    };
    await noteChatFocus(invoke);
    expect(seen).toEqual([
      ["checkins.recordIvraActivity", "open"],
      ["checkins.cancelIvraFollowupReminder"],
      ["checkins.scheduleIvraSmartCheckinReminder"],
    ]);
  });
});
