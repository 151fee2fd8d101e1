// Small drawing rules of the onboarding slides.

// The label colour on the brand colour: #0B0F1C when the colour's luminance
// (0.2126 R + 0.7152 G + 0.0722 B, channels as fractions of 255) exceeds 0.65, else white, also
// for anything that is not six hex digits.
export function labelColorOn(brand: string): string {
  const match = /^#?([0-9a-f]{6})$/i.exec(brand.trim());
  if (!match) return "#FFFFFF";
  const value = parseInt(match[1], 16);
  const [r, g, b] = [(value >> 16) & 255, (value >> 8) & 255, value & 255].map((channel) => channel / 255);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b > 0.65 ? "#0B0F1C" : "#FFFFFF";
}

// The size factor of the primary button's label: smaller for long labels.
export function labelLengthFactor(label: string): number {
  return label.length >= 24 ? 0.8 : label.length >= 18 ? 0.88 : 1;
}
