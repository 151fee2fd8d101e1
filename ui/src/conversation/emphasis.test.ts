import { describe, expect, it } from "vitest";
import { emphasisSegments } from "./emphasis";

describe("emphasisSegments", () => {
  const cases: [string, ReturnType<typeof emphasisSegments>][] = [
    ["plain text", [{ text: "plain text" }]],
    ["a **bold** word", [{ text: "a " }, { text: "bold", bold: true }, { text: " word" }]],
    ["__also bold__", [{ text: "also bold", bold: true }]],
    ["an *italic* and _one_", [{ text: "an " }, { text: "italic", italic: true }, { text: " and " }, { text: "one", italic: true }]],
    ["snake_case_name stays", [{ text: "snake_case_name stays" }]],
    ["2 * 3 * 4", [{ text: "2 * 3 * 4" }]],
    ["<b>not markup</b>", [{ text: "<b>not markup</b>" }]],
    ["**unclosed", [{ text: "**unclosed" }]],
  ];
  it.each(cases)("%s", (input, expected) => {
    expect(emphasisSegments(input)).toEqual(expected);
  });
});
