import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage } from "../bridge/operations";
import { call } from "../bridge/client";
import { restoreUnsentDraft, sendChatMessage, type SendRequest } from "./sending";

vi.mock("../bridge/client", () => ({ call: vi.fn() }));
const core = vi.mocked(call) as unknown as ReturnType<typeof vi.fn>;

const message = (id: string, role: ChatMessage["role"], text: string, imageUri?: string): ChatMessage => ({
  id,
  role,
  text,
  ts: 1,
  ...(imageUri ? { imageUri } : {}),
});

const greeting = message("ivra-1", "assistant", "Hi, what is on your mind?");
const earlier = message("u-1", "user", "I need to vent");
const before = [greeting, earlier];
const request: SendRequest = { threadId: "ivra-1", text: "I need to vent", topicKey: "venting", topicTitle: "Venting" };

// The core answers the send with `send` and the read-back with `stored` (an Error is a failure).
function coreAnswers(send: unknown, stored: ChatMessage[] | Error) {
  core.mockImplementation(async (method: string) => {
    if (method === "conversation.sendMessage") {
      if (send instanceof Error) throw send;
      return send;
    }
    if (method === "conversation.loadThreadMessages") {
      if (stored instanceof Error) throw stored;
      return stored;
    }
    throw new Error(`unexpected call ${method}`);
  });
}

beforeEach(() => {
  core.mockReset();
});

describe("sending a message", () => {
  it("sends one record with the thread, text, topic and photo, leaving out what is empty", async () => {
    coreAnswers({ threadId: "ivra-1", userMessage: null, reply: null }, before);
    await sendChatMessage({ ...request, imageUri: "file:///photos/a.jpg" }, before);
    await sendChatMessage({ threadId: "ivra-1", text: "Hello", topicKey: "", topicTitle: undefined }, before);
    const sends = core.mock.calls.filter(([method]) => method === "conversation.sendMessage");
    expect(sends).toEqual([
      [
        "conversation.sendMessage",
        { threadId: "ivra-1", text: "I need to vent", topicKey: "venting", topicTitle: "Venting", imageUri: "file:///photos/a.jpg" },
      ],
      ["conversation.sendMessage", { threadId: "ivra-1", text: "Hello" }],
    ]);
  });

  const stored = message("u-2", "user", "I need to vent");
  const reply = message("a-2", "assistant", "I am listening.");
  it.each([
    { name: "a stored turn is sent", send: {}, after: [...before, stored, reply], status: "sent" },
    // The thread already holds the same words from earlier; only a new record counts as stored.
    { name: "a failed send that stored nothing is unsent", send: new Error("store"), after: [...before], status: "unsent" },
    { name: "a failed send whose message was stored is unanswered", send: new Error("reply"), after: [...before, stored], status: "unanswered" },
    { name: "a failed send with an unreadable store is unsent", send: new Error("store"), after: new Error("read"), status: "unsent" },
    {
      name: "a kept message whose reply failed is unanswered",
      send: { threadId: "ivra-1", userMessage: stored, reply: null, replyError: { code: "corruption", message: "unreadable" } },
      after: [...before, stored],
      status: "unanswered",
    },
  ])("$name", async ({ send, after, status }) => {
    coreAnswers(send, after);
    const result = await sendChatMessage(request, before);
    expect(result.outcome.status).toBe(status);
    expect(result.messages).toEqual(after instanceof Error ? null : after);
    if (result.outcome.status === "unsent") expect(result.outcome.text).toBe("I need to vent");
  });

  it("tells a stored photo from a stored text with the same words", async () => {
    const photoRequest = { ...request, text: "Why I am upset", imageUri: "file:///photos/b.jpg" };
    coreAnswers(new Error("reply"), [...before, message("u-3", "user", "Why I am upset")]);
    expect((await sendChatMessage(photoRequest, before)).outcome).toEqual({
      status: "unsent",
      text: "Why I am upset",
      imageUri: "file:///photos/b.jpg",
    });
    coreAnswers(new Error("reply"), [...before, message("u-3", "user", "Why I am upset", "file:///photos/b.jpg")]);
    expect((await sendChatMessage(photoRequest, before)).outcome).toEqual({ status: "unanswered" });
  });

  it("puts the words of a failed send back into an empty composer", async () => {
    coreAnswers(new Error("store"), before);
    const { outcome } = await sendChatMessage({ ...request, text: "Nobody listened to me today" }, before);
    expect(outcome.status).toBe("unsent");
    const composer = outcome.status === "unsent" ? restoreUnsentDraft(outcome.text, "") : "";
    expect(composer).toBe("Nobody listened to me today");
  });
});

describe("restoring an unsent text", () => {
  it.each([
    { name: "into an empty composer", unsent: "I am so tired", current: "", expected: "I am so tired" },
    { name: "before what was typed meanwhile", unsent: "I am so tired", current: "and angry", expected: "I am so tired\nand angry" },
    { name: "without doubling the same words", unsent: "I am so tired", current: " I am so tired ", expected: " I am so tired " },
    { name: "leaving the composer alone when nothing was unsent", unsent: "  ", current: "draft", expected: "draft" },
  ])("$name", ({ unsent, current, expected }) => {
    expect(restoreUnsentDraft(unsent, current)).toBe(expected);
  });
});
