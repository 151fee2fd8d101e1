// Icon names from the core (topics and thinking patterns) drawn with the icon font the page ships.
// A name the font lacks falls back to a generic glyph.
import { glyphClass } from "../programs/icons";

const GLYPHS: { [name: string]: string } = {
  // topics
  layers: "clone",
  "book-open": "book",
  target: "bullseye",
  wind: "leaf",
  "refresh-cw": "refresh",
  "emoticon-outline": "smile-o",
  "head-cog-outline": "lightbulb-o",
  thermometer: "thermometer-half",
  compass: "compass",
  zap: "bolt",
  "message-circle": "comment-o",
  "message-square": "commenting-o",
  "heart-broken": "heart-o",
  shield: "shield",
  "flower-outline": "pagelines",
  "volume-2": "volume-up",
  waves: "tint",
  moon: "moon-o",
  sun: "sun-o",
  // thinking patterns
  "circle-half-full": "adjust",
  "scatter-plot": "braille",
  eye: "eye",
  "fast-forward": "fast-forward",
  "crystal-ball": "magic",
  "alert-triangle": "exclamation-triangle",
  heart: "heart",
  gavel: "gavel",
  tag: "tag",
  "thumbs-down": "thumbs-down",
  "zoom-in": "search-plus",
  "zoom-out": "search-minus",
  "user-x": "user-times",
  settings: "cog",
  gift: "gift",
  "dollar-sign": "usd",
  "scale-balance": "balance-scale",
  "user-minus": "user-times",
  filter: "filter",
  "account-question": "question-circle-o",
  "help-circle": "question-circle",
};

export function iconClass(icon: string | null | undefined, fallback = "question-circle"): string {
  const glyph = GLYPHS[icon ?? ""];
  if (glyph) return `fa fa-${glyph}`;
  const shared = glyphClass(icon);
  return shared === "fa fa-circle-o" ? `fa fa-${fallback}` : shared;
}
