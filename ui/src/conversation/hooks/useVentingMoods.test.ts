import { describe, expect, it } from "vitest";
import type { ChatMessage } from "../../bridge/operations";
import { messagesToJudge, ventingMood } from "./useVentingMoods";

const message = (id: string, role: ChatMessage["role"], text = "x"): ChatMessage => ({ id, role, text, ts: 1 });

describe("venting moods", () => {
  it("colours only a negative verdict red", () => {
    expect(["negative", "positive", "neutral", ""].map(ventingMood)).toEqual(["red", "blue", "blue", "blue"]);
  });

  it("asks only about the person's stored messages whose mood is not known", () => {
    const messages = [message("u1", "user"), message("a1", "assistant"), message("u2", "user"), message("pending-9", "user"), message("s", "system")];
    expect(messagesToJudge(messages, { u1: "red" }).map((m) => m.id)).toEqual(["u2"]);
    expect(messagesToJudge(messages, { u1: "red", u2: "blue" })).toEqual([]);
  });
});
