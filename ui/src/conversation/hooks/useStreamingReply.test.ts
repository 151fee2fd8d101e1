import { describe, expect, it } from "vitest";
import { appendDelta } from "./useStreamingReply";

describe("appendDelta", () => {
  it("joins this thread's pieces in order and ignores everything else", () => {
    const events: unknown[] = [
      { threadId: "t1", delta: "Tomorrow " },
      { threadId: "t2", delta: "other chat " },
      { threadId: "t1", delta: 42 },
      null,
      ["t1", "x"],
      { threadId: "t1", delta: "sounds heavy." },
    ];
    expect(events.reduce<string>((text, data) => appendDelta(text, "t1", data), "")).toBe("Tomorrow sounds heavy.");
    expect(appendDelta("kept", null, { threadId: "t1", delta: "x" })).toBe("kept");
  });
});
