import { describe, expect, it } from "vitest";
import type { ChatMessage } from "../bridge/operations";
import { telAddress } from "./CrisisPanel";
import { safetyTurnChips, sameChip } from "./useCrisisPanel";

describe("crisis panel helpers", () => {
  it.each([
    ["13 11 14", "tel:131114"],
    ["0800 111 0 111", "tel:08001110111"],
    [" +44 116-123 ", "tel:+44116123"],
    ["988", "tel:988"],
  ])("dials %s as %s", (number, address) => {
    expect(telAddress(number)).toBe(address);
  });

  const message = (fields: Partial<ChatMessage>): ChatMessage => ({ id: "a-1", role: "assistant", text: "x", ts: 1, ...fields });

  it("offers the safety turn's chips only while it is the latest message", () => {
    const turn = message({ safetyTurn: true, chips: ["Call emergency help now", 3, " ", "I'm safe right now"] });
    expect(safetyTurnChips([turn])).toEqual(["Call emergency help now", "I'm safe right now"]);
    expect(safetyTurnChips([turn, message({ id: "u-2", role: "user" })])).toEqual([]);
    expect(safetyTurnChips([message({ chips: ["Contact a crisis line"] })])).toEqual([]);
  });

  it("compares chips without regard to case or surrounding blanks", () => {
    expect(sameChip(" contact a crisis line", "Contact a crisis line")).toBe(true);
    expect(sameChip("Contact a crisis line", "Contact a crisis")).toBe(false);
  });
});
