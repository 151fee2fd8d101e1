// The composer and the other free-text inputs with a pasted text around the longest the core
// accepts: the real English texts, the send button, and nothing cut from what the person wrote.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it, vi } from "vitest";
import english from "../../../../resources/i18n/en.json";

vi.mock("../../frame/providers", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../../frame/providers")>();
  return {
    ...actual,
    useT: () => (key: string, options?: Record<string, string | number>) =>
      actual.translate(english as unknown as Parameters<typeof actual.translate>[0], key, options),
    useTextSize: () => ({ size: "medium", scale: 1, setSize: () => null, scaleFont: (n: number) => n }),
  };
});

const { Composer, MESSAGE_MAX_LENGTH } = await import("./Composer");
const { FREE_TEXT_MAX_LENGTH, MEMORY_LINE_MAX_LENGTH, SEARCH_MAX_LENGTH, TITLE_MAX_LENGTH, TooLongNotice } = await import(
  "./TooLongNotice"
);

function render(value: string, busy = false): string {
  return renderToStaticMarkup(<Composer value={value} onChange={() => {}} onSend={() => {}} busy={busy} />);
}

const sendButton = (html: string) => /<button class="ivra-chat-send"[^>]*>/.exec(html)?.[0] ?? "";
const tooLongNotice = (html: string) => /<p class="ivra-chat-too-long"[^>]*>([^<]*)<\/p>/.exec(html)?.[1];
const decode = (text: string) => text.replace(/&#x27;/g, "'").replace(/&quot;/g, '"').replace(/&amp;/g, "&");

describe("composer length", () => {
  // An emoji is two UTF-16 units: 8,000 of them are exactly the limit, one more is over it.
  const emoji = "\u{1F600}";
  it.each([
    ["a plain text at the limit", "a".repeat(MESSAGE_MAX_LENGTH), null],
    ["emoji up to the limit", emoji.repeat(MESSAGE_MAX_LENGTH / 2), null],
    ["one unit over", "a".repeat(MESSAGE_MAX_LENGTH + 1), MESSAGE_MAX_LENGTH + 1],
    ["one emoji over", emoji.repeat(MESSAGE_MAX_LENGTH / 2 + 1), MESSAGE_MAX_LENGTH + 2],
    ["a long paste", "word ".repeat(10000), 50000],
  ])("%s", (_name, value, overCount) => {
    const html = render(value);
    const notice = tooLongNotice(html);
    if (overCount === null) {
      expect(notice).toBeUndefined();
      expect(sendButton(html)).not.toContain("disabled");
      expect(html).not.toContain("aria-invalid");
    } else {
      expect(decode(notice ?? "")).toBe(
        `This message is too long to send: ${overCount} characters, at most ${MESSAGE_MAX_LENGTH}. Nothing was cut; please shorten it or split it into parts.`,
      );
      expect(sendButton(html)).toContain("disabled");
      expect(html).toContain('aria-invalid="true"');
      // The whole text stays in the box.
      expect(html).toContain(value.slice(-40));
      expect(html.split(value.slice(0, 200)).length).toBeGreaterThan(1);
    }
  });

  it("keeps the button off for a blank text and while a turn runs, with no length notice", () => {
    expect(sendButton(render("   "))).toContain("disabled");
    expect(sendButton(render("hello", true))).toContain("disabled");
    expect(tooLongNotice(render("hello", true))).toBeUndefined();
  });
});

describe("length notice of titles, searches, memory lines and notes", () => {
  it.each([
    [TITLE_MAX_LENGTH, 200],
    [SEARCH_MAX_LENGTH, 500],
    [MEMORY_LINE_MAX_LENGTH, 2000],
    [FREE_TEXT_MAX_LENGTH, 4000],
  ])("limit %i", (max, expected) => {
    expect(max).toBe(expected);
    expect(renderToStaticMarkup(<TooLongNotice value={"\u{1F600}".repeat(max / 2)} max={max} />)).toBe("");
    const html = renderToStaticMarkup(<TooLongNotice value={"x".repeat(max + 1)} max={max} />);
    expect(decode(/>([^<]*)</.exec(html)?.[1] ?? "")).toBe(
      `That is too long: ${max + 1} characters, at most ${max}. Nothing was cut; please shorten it.`,
    );
    expect(html).toContain('role="alert"');
  });
});
