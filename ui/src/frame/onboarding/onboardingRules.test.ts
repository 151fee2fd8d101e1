import { describe, expect, it } from "vitest";
import { labelColorOn, labelLengthFactor } from "./onboardingRules";

describe("onboarding button label", () => {
  it.each([
    ["#4C6FFF", "#FFFFFF"],
    ["#FFD54F", "#0B0F1C"],
    ["ffffff", "#0B0F1C"],
    // Just under and just over the 0.65 line.
    ["#A5A5A5", "#FFFFFF"],
    ["#A6A6A6", "#0B0F1C"],
    ["#fff", "#FFFFFF"],
    ["not a colour", "#FFFFFF"],
  ])("on %s the label is %s", (brand, expected) => {
    expect(labelColorOn(brand)).toBe(expected);
  });

  it.each([
    ["Next", 1],
    ["x".repeat(17), 1],
    ["x".repeat(18), 0.88],
    ["x".repeat(23), 0.88],
    ["x".repeat(24), 0.8],
  ])("a label of %s gets the factor %s", (label, factor) => {
    expect(labelLengthFactor(label)).toBe(factor);
  });
});
