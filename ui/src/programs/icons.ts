// Topic icons are line-icon names; the page draws them with the icon font it ships.
const GLYPHS: { [name: string]: string } = {
  smile: "smile-o",
  wind: "leaf",
  sun: "sun-o",
  target: "bullseye",
  heart: "heart-o",
  moon: "moon-o",
  cloud: "cloud",
  "cloud-rain": "tint",
  zap: "bolt",
  activity: "heartbeat",
  feather: "feather",
  compass: "compass",
  anchor: "anchor",
  shield: "shield",
  star: "star-o",
  users: "users",
  user: "user",
  book: "book",
  "message-circle": "comment-o",
  coffee: "coffee",
  award: "trophy",
  repeat: "repeat",
  refresh: "refresh",
  eye: "eye",
  "life-buoy": "life-ring",
};

export function glyphClass(icon: string | null | undefined): string {
  return `fa fa-${GLYPHS[icon ?? ""] ?? "circle-o"}`;
}

// The fill behind a topic icon: the colour with alpha 0x29 in dark mode, 0x1A in light mode.
export function bubbleFill(color: string, dark: boolean): string {
  return /^#[0-9a-fA-F]{6}$/.test(color) ? `${color}${dark ? "29" : "1A"}` : color;
}
