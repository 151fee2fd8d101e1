// How the message list is laid out: date dividers and runs of one speaker.
import type { ChatMessage } from "../bridge/operations";

export const RUN_GAP_MS = 5 * 60 * 1000;

const dayStart = (ts: number) => {
  const date = new Date(ts);
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
};

export function sameRun(a: ChatMessage | undefined, b: ChatMessage | undefined): boolean {
  return !!a && !!b && a.role === b.role && Math.abs(b.ts - a.ts) < RUN_GAP_MS && dayStart(a.ts) === dayStart(b.ts);
}

export function startsNewDay(previous: ChatMessage | undefined, message: ChatMessage): boolean {
  return !previous || dayStart(previous.ts) !== dayStart(message.ts);
}

// "today", "yesterday", or the formatted date: weekday, month and day this year; month, day and
// year before.
export function dayLabel(ts: number, now: number, locale: string): "today" | "yesterday" | string {
  const day = dayStart(ts);
  const today = dayStart(now);
  if (day === today) return "today";
  const yesterday = new Date(today);
  yesterday.setDate(yesterday.getDate() - 1);
  if (day === yesterday.getTime()) return "yesterday";
  const sameYear = new Date(ts).getFullYear() === new Date(now).getFullYear();
  const options: Intl.DateTimeFormatOptions = sameYear
    ? { weekday: "short", month: "short", day: "numeric" }
    : { month: "short", day: "numeric", year: "numeric" };
  try {
    return new Intl.DateTimeFormat(locale, options).format(new Date(ts));
  } catch {
    return new Intl.DateTimeFormat("en", options).format(new Date(ts));
  }
}
