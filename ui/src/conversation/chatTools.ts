// Rules of the chat screen's tools that live in the page: which assistant actions are possible,
// the Context sheet's persona editing, the photo's target size, the memory toasts and actions.
import type { ChatMessage, ChatPersona, MemoryPreviewItem, PersonaSliders, RecapCard } from "../bridge/operations";

export const SLIDER_NAMES = ["warmth", "directness", "structure", "brevity"] as const;
export type SliderName = (typeof SLIDER_NAMES)[number];

export const CHAT_TONES = ["gentle", "calm", "proud", "energizing"] as const;

// Translate needs a user or Ivra text; Plan any message that is not a system line. Both need the
// network.
export function assistantActionState(messages: ChatMessage[], online: boolean) {
  const hasText = messages.some((m) => (m.role === "user" || m.role === "assistant") && m.text.trim() !== "");
  const hasSpoken = messages.some((m) => m.role !== "system");
  return { hasText, canTranslate: online && hasText, canPlan: online && hasSpoken };
}

export function choosePreset(presets: { id: string; sliders: PersonaSliders }[], id: string, current: ChatPersona): ChatPersona {
  const preset = presets.find((entry) => entry.id === id);
  return preset ? { preset: preset.id, sliders: { ...preset.sliders } } : current;
}

// Moving a slider rounds it to a whole number from 0 to 100 and makes the persona custom.
export function moveSlider(persona: ChatPersona, name: SliderName, value: number): ChatPersona {
  const rounded = Number.isFinite(value) ? Math.min(100, Math.max(0, Math.round(value))) : persona.sliders[name];
  return { preset: "custom", sliders: { ...persona.sliders, [name]: rounded } };
}

export function toggleBoundary(ids: string[], id: string): string[] {
  return ids.includes(id) ? ids.filter((known) => known !== id) : [...ids, id];
}

export const PHOTO_WIDTH = 1024;
export const PHOTO_QUALITY = 0.7;

// A photo is scaled to 1024 pixels wide keeping its proportions; a narrower one is kept as it is.
export function photoTargetSize(width: number, height: number): { width: number; height: number } {
  if (width <= 0 || height <= 0) return { width: 0, height: 0 };
  if (width <= PHOTO_WIDTH) return { width, height };
  return { width: PHOTO_WIDTH, height: Math.max(1, Math.round((height * PHOTO_WIDTH) / width)) };
}

export const TOAST_LINE_LIMIT = 100;
export const TOAST_MS = 5000;

// Toast lines are cut to 100 characters (UTF-16 units, never inside a surrogate pair).
export function toastLine(text: string): string {
  const line = text.replace(/\s+/g, " ").trim();
  if (line.length <= TOAST_LINE_LIMIT) return line;
  let cut = line.slice(0, TOAST_LINE_LIMIT - 1);
  const last = cut.charCodeAt(cut.length - 1);
  if (last >= 0xd800 && last <= 0xdbff) cut = cut.slice(0, -1);
  return `${cut.trimEnd()}…`;
}

export type MemoryAction = "remember" | "pin" | "unpin" | "correct" | "hide" | "forget";

// Thread lines can be remembered across chats; shared lines can be pinned or unpinned; every line
// can be corrected or forgotten.
export function memoryActionsFor(item: MemoryPreviewItem): MemoryAction[] {
  const actions: MemoryAction[] = [];
  if (item.scope === "thread" && item.canRememberAcrossChats) actions.push("remember");
  if (item.scope === "global" && item.canTogglePin) actions.push(item.priority === "pinned" ? "unpin" : "pin");
  // Hiding keeps a thread line out of this chat only; forgetting takes it out everywhere.
  actions.push("correct");
  if (item.scope === "thread") actions.push("hide");
  actions.push("forget");
  return actions;
}

// One record of a continuity memory answer (its `memoryRecords`), by key.
function recordOf(meta: unknown, key: string): { [field: string]: unknown } | null {
  if (!meta || typeof meta !== "object") return null;
  const records = (meta as { memoryRecords?: unknown }).memoryRecords;
  if (!Array.isArray(records)) return null;
  const found = records.find((record) => record && typeof record === "object" && (record as { key?: unknown }).key === key);
  return (found as { [field: string]: unknown } | undefined) ?? null;
}

// The record that a "Remember across chats" replaced, from the meta it answered, for Undo.
export function previousRecordOf(previousMeta: unknown, key: string): unknown {
  return recordOf(previousMeta, key);
}

// Whether a memory action on a shared line did what the person asked, read from the memory the
// core answered. Pin, unpin and forget answer the memory unchanged when the line is gone or
// cannot take the change, so an answer without an error is not yet proof.
export function sharedMemoryActionApplied(action: "pin" | "unpin" | "forget", meta: unknown, key: string): boolean {
  const record = recordOf(meta, key);
  const visible = record !== null && record.hidden !== true;
  if (action === "forget") return !visible;
  const pinned = visible && record?.priority === "pinned";
  return action === "pin" ? pinned : !pinned;
}

// "Manage memory profile" opens the remembrance profiles in a grief chat, the memory profile
// everywhere else.
export function manageMemoryRoute(topicKey: string, topicTitle: string): { name: string; params: { [key: string]: string } } {
  if (topicKey === "grief" || topicKey === "grief_remembrance") {
    return { name: "GriefRemembranceMemory", params: { source: "chat", ...(topicTitle ? { topicTitle } : {}) } };
  }
  return { name: "MemoryProfile", params: {} };
}

export const RECAP_SECTIONS = ["summary", "insight", "nextStep", "rememberLine"] as const;
export type RecapSection = (typeof RECAP_SECTIONS)[number];

// The copied recap: the title, then "{section label}: {text}" for every non-empty section.
export function recapCopyText(card: RecapCard, label: (section: RecapSection) => string): string {
  const lines = [card.title];
  for (const section of RECAP_SECTIONS) {
    const text = (card[section] ?? "").trim();
    if (text) lines.push(`${label(section)}: ${text}`);
  }
  return lines.join("\n");
}

// A launch message is sent once per thread, step and text, and not when the person already sent
// the same words (blanks collapsed, case aside).
export function launchMessageKey(threadId: string, stepId: string | undefined, text: string): string {
  return `${threadId}:${stepId || "launch"}:${text}`;
}

export function launchAlreadySent(messages: ChatMessage[], text: string): boolean {
  const fold = (value: string) => value.replace(/\s+/g, " ").trim().toLowerCase();
  const wanted = fold(text);
  return messages.some((message) => message.role === "user" && fold(message.text) === wanted);
}

// A chip that ends in an ellipsis ("I am afraid that...") starts a sentence for the person to
// finish: it goes into the composer instead of being sent as the answer. Answers the composer text,
// or null for a chip that is a whole answer.
export function sentenceStarterDraft(chip: string): string | null {
  const trimmed = chip.trimEnd();
  const cut = trimmed.endsWith("...") ? 3 : trimmed.endsWith("\u2026") ? 1 : 0;
  if (cut === 0) return null;
  const start = trimmed.slice(0, trimmed.length - cut).trimEnd();
  return start ? `${start} ` : null;
}
