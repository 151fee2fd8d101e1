import { describe, expect, it } from "vitest";
import type { ChatMessage, MemoryPreviewItem } from "../bridge/operations";
import {
  assistantActionState,
  choosePreset,
  memoryActionsFor,
  moveSlider,
  photoTargetSize,
  previousRecordOf,
  recapCopyText,
  launchAlreadySent,
  launchMessageKey,
  manageMemoryRoute,
  sharedMemoryActionApplied,
  toastLine,
  toggleBoundary,
  sentenceStarterDraft,
} from "./chatTools";

const message = (role: ChatMessage["role"], text: string): ChatMessage => ({ id: role + text, role, text, ts: 0 });

describe("assistant actions", () => {
  it.each([
    { name: "empty thread", messages: [], online: true, translate: false, plan: false },
    { name: "only a system line", messages: [message("system", "joined")], online: true, translate: false, plan: false },
    { name: "a photo with no text", messages: [message("user", "  ")], online: true, translate: false, plan: true },
    { name: "a greeting", messages: [message("assistant", "Hi")], online: true, translate: true, plan: true },
    { name: "offline", messages: [message("assistant", "Hi")], online: false, translate: false, plan: false },
  ])("$name", ({ messages, online, translate, plan }) => {
    const state = assistantActionState(messages, online);
    expect(state.canTranslate).toBe(translate);
    expect(state.canPlan).toBe(plan);
  });
});

describe("persona editing", () => {
  const presets = [{ id: "direct", sliders: { warmth: 45, directness: 85, structure: 70, brevity: 75 } }];
  const start = { preset: "gentle", sliders: { warmth: 85, directness: 30, structure: 55, brevity: 55 } };

  it("choosing a preset sets its sliders; an unknown one changes nothing", () => {
    expect(choosePreset(presets, "direct", start)).toEqual({ preset: "direct", sliders: presets[0].sliders });
    expect(choosePreset(presets, "pirate", start)).toBe(start);
  });

  it("moving a slider rounds, clamps and makes the persona custom", () => {
    expect(moveSlider(start, "warmth", 62.5)).toEqual({ preset: "custom", sliders: { ...start.sliders, warmth: 63 } });
    expect(moveSlider(start, "brevity", 140).sliders.brevity).toBe(100);
    expect(moveSlider(start, "brevity", Number.NaN).sliders.brevity).toBe(55);
  });

  it("boundaries toggle in and out in the order chosen", () => {
    expect(toggleBoundary(["no_advice"], "short_replies")).toEqual(["no_advice", "short_replies"]);
    expect(toggleBoundary(["no_advice", "short_replies"], "no_advice")).toEqual(["short_replies"]);
  });
});

describe("photos", () => {
  it.each([
    [4032, 3024, 1024, 768],
    [1024, 2000, 1024, 2000],
    [640, 480, 640, 480],
    [3000, 1, 1024, 1],
    [0, 10, 0, 0],
  ])("%i x %i is stored as %i x %i", (width, height, w, h) => {
    expect(photoTargetSize(width, height)).toEqual({ width: w, height: h });
  });
});

describe("memory panel", () => {
  const item = (overrides: Partial<MemoryPreviewItem>): MemoryPreviewItem => ({
    id: "x",
    key: "k",
    text: "t",
    scope: "thread",
    priority: "normal",
    canRememberAcrossChats: true,
    canTogglePin: false,
    ...overrides,
  });

  it("offers remember for thread lines and pin or unpin for shared ones", () => {
    expect(memoryActionsFor(item({}))).toEqual(["remember", "correct", "hide", "forget"]);
    expect(memoryActionsFor(item({ scope: "global", canRememberAcrossChats: false, canTogglePin: true }))).toEqual([
      "pin",
      "correct",
      "forget",
    ]);
    expect(
      memoryActionsFor(item({ scope: "global", priority: "pinned", canRememberAcrossChats: false, canTogglePin: true })),
    ).toEqual(["unpin", "correct", "forget"]);
  });

  it("toast lines are cut to 100 characters without splitting a surrogate pair", () => {
    expect(toastLine("  short   line ")).toBe("short line");
    const long = toastLine("a".repeat(150));
    expect(long.length).toBe(100);
    expect(long.endsWith("…")).toBe(true);
    const emoji = toastLine("a".repeat(98) + "😀" + "b".repeat(10));
    expect(emoji).toBe("a".repeat(98) + "…");
  });

  // Pin, unpin and forget answer the memory unchanged when they could not act, so the answer
  // itself says whether the person's action took effect.
  describe("whether a shared-line action took effect", () => {
    const records: Record<string, object | null> = {
      pinned: { key: "k", priority: "pinned" },
      normal: { key: "k", priority: "normal" },
      "hidden and pinned": { key: "k", priority: "pinned", hidden: true },
      "hidden and normal": { key: "k", priority: "normal", hidden: true },
      absent: null,
    };
    // Another pinned record sits beside the line, so a lookup that ignores the key is caught.
    const meta = (state: string) => ({ memoryRecords: [{ key: "other", priority: "pinned" }, ...(records[state] ? [records[state]] : [])] });
    it.each([
      ["pin", "pinned", true],
      ["pin", "normal", false],
      ["pin", "hidden and pinned", false],
      ["pin", "absent", false],
      ["unpin", "normal", true],
      ["unpin", "pinned", false],
      ["unpin", "absent", true],
      ["forget", "hidden and normal", true],
      ["forget", "normal", false],
      ["forget", "absent", true],
    ] as const)("%s that leaves the line %s is applied: %s", (action, state, applied) => {
      expect(sharedMemoryActionApplied(action, meta(state), "k")).toBe(applied);
    });

    it("an answer that is not a memory proves no pin", () => {
      expect(sharedMemoryActionApplied("pin", null, "k")).toBe(false);
      expect(sharedMemoryActionApplied("pin", { memoryRecords: "broken" }, "k")).toBe(false);
    });
  });

  it.each([
    ["grief", "Grief + Remembrance", { name: "GriefRemembranceMemory", params: { source: "chat", topicTitle: "Grief + Remembrance" } }],
    ["grief_remembrance", "", { name: "GriefRemembranceMemory", params: { source: "chat" } }],
    ["venting", "Venting", { name: "MemoryProfile", params: {} }],
  ])("manage memory from a %s chat", (topicKey, topicTitle, route) => {
    expect(manageMemoryRoute(topicKey, topicTitle)).toEqual(route);
  });

  it("finds the record a remember replaced, or none", () => {
    const previous = { memoryRecords: [{ key: "a" }, { key: "b", hidden: true }] };
    expect(previousRecordOf(previous, "b")).toEqual({ key: "b", hidden: true });
    expect(previousRecordOf(previous, "c")).toBeNull();
    expect(previousRecordOf(null, "a")).toBeNull();
  });
});

describe("recap copy", () => {
  it("lists the title and the non-empty sections in order", () => {
    const card = { title: "Night recap", summary: "Unloaded the loop", insight: " ", nextStep: "Phone away", rememberLine: "Low light at 2am" };
    expect(recapCopyText(card, (section) => section.toUpperCase())).toBe(
      "Night recap\nSUMMARY: Unloaded the loop\nNEXTSTEP: Phone away\nREMEMBERLINE: Low light at 2am",
    );
  });
});

describe("launch message", () => {
  it("is keyed by thread, step and text", () => {
    expect(launchMessageKey("t1", undefined, "Hi")).toBe("t1:launch:Hi");
    expect(launchMessageKey("t1", "day-2", "Hi")).toBe("t1:day-2:Hi");
  });

  it("counts as sent when the person wrote the same words", () => {
    const messages = [message("assistant", "I need to talk this through"), message("user", "  I need to TALK   this through ")];
    expect(launchAlreadySent(messages, "I need to talk this through")).toBe(true);
    expect(launchAlreadySent(messages.slice(0, 1), "I need to talk this through")).toBe(false);
  });
});

describe("sentence-starter chips", () => {
  it.each([
    ["I am afraid that...", "I am afraid that "],
    ["The part that felt most true was\u2026", "The part that felt most true was "],
    ["What felt wrong was... ", "What felt wrong was "],
    ["Show me what fits", null],
    ["Worst-case story", null],
    ["...", null],
  ])("%s", (chip, draft) => {
    expect(sentenceStarterDraft(chip)).toBe(draft);
  });
});
