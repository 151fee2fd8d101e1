import { describe, expect, it } from "vitest";
import type { ChatMessage } from "../bridge/operations";
import { griefCardApplies } from "./GriefChatEntries";

const message = (role: ChatMessage["role"], index: number): ChatMessage => ({ id: `m${index}`, role, text: "x", ts: index });
const thread = (...roles: ChatMessage["role"][]) => roles.map(message);

describe("the grief thread's remembrance card", () => {
  it.each([
    { name: "a new grief thread", topic: "grief", messages: thread("assistant"), panel: false, shown: true },
    { name: "the remembrance topic key", topic: "grief_remembrance", messages: thread("assistant"), panel: false, shown: true },
    { name: "one message from the person", topic: "grief", messages: thread("assistant", "user", "assistant"), panel: false, shown: true },
    { name: "two messages from the person", topic: "grief", messages: thread("assistant", "user", "assistant", "user"), panel: false, shown: false },
    { name: "five messages that are not system notes", topic: "grief", messages: thread("assistant", "assistant", "user", "assistant", "assistant"), panel: false, shown: false },
    { name: "system notes do not count", topic: "grief", messages: thread("system", "system", "system", "assistant", "user", "assistant"), panel: false, shown: true },
    { name: "a memory panel is showing", topic: "grief", messages: thread("assistant"), panel: true, shown: false },
    { name: "another topic", topic: "stress", messages: thread("assistant"), panel: false, shown: false },
  ])("$name", ({ topic, messages, panel, shown }) => {
    expect(griefCardApplies(topic, messages, panel)).toBe(shown);
  });
});
