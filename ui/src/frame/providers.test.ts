import { describe, expect, it } from "vitest";
import { translate } from "./providers";

describe("translate", () => {
  const table = {
    tabs: { settings: "Settings" },
    greeting: "Hello %{name}, %{count} new",
    list: ["a", "b"],
  };
  it.each([
    ["tabs.settings", undefined, "Settings"],
    ["greeting", { name: "Ana", count: 2 }, "Hello Ana, 2 new"],
    // An option the text does not name changes nothing; a placeholder with no option stays.
    ["greeting", { name: "Ana" }, "Hello Ana, %{count} new"],
    // Never the key: a missing key, a group and a list all give the empty text.
    ["tabs.nothing", undefined, ""],
    ["tabs", undefined, ""],
    ["list", undefined, ""],
    ["greeting.deeper", undefined, ""],
  ])("%s", (key, options, expected) => {
    expect(translate(table, key, options)).toBe(expected);
  });
});
