// What one celebration draws: every piece with its glyph, size, start, length and path, and when
// the whole overlay ends. The counts and timings come from the core's catalogue of styles; this
// module only places the pieces in the window. `random` gives numbers in [0, 1).
import type { CelebrationRules } from "../../bridge/operations";

export interface Pose {
  x: number;
  y: number;
  scale: number;
  opacity: number;
}

export interface Piece {
  glyph: string;
  size: number;
  delayMs: number;
  durationMs: number;
  // Evenly spaced poses from start to end.
  frames: Pose[];
}

export interface ConfettiBurst {
  count: number;
  originX: number;
  originY: number;
  explosionMs: number;
  fallMs: number;
  fadeOut: boolean;
  colors: string[];
}

export interface CelebrationPlan {
  style: string;
  pieces: Piece[];
  confetti: ConfettiBurst | null;
  endMs: number;
}

export interface ConfettiOptions {
  count?: number;
  colors?: string[];
}

export interface Viewport {
  width: number;
  height: number;
}

export const DEFAULT_CONFETTI_COLORS = ["#F59E0B", "#FB7185", "#6C86FF", "#22C55E", "#A855F7", "#14B8A6", "#FBBF24"];

const between = (random: () => number, range: [number, number] | undefined, fallback: [number, number]) => {
  const [low, high] = range ?? fallback;
  return low + (high - low) * random();
};
const spread = (random: () => number, amount: number) => (random() * 2 - 1) * amount;
const glyphAt = (rules: CelebrationRules, index: number) => {
  const glyphs = rules.glyphs && rules.glyphs.length > 0 ? rules.glyphs : ["✨"];
  return glyphs[index % glyphs.length];
};
const lastEnd = (pieces: Piece[]) => pieces.reduce((end, piece) => Math.max(end, piece.delayMs + piece.durationMs), 0);

// Emoji rain: the stand-in for the confetti burst where no canvas can be drawn on.
function emojiRain(rules: CelebrationRules, view: Viewport, random: () => number): Piece[] {
  const count = rules.count ?? 22;
  const startY = rules.startY ?? -40;
  const endY = view.height + (rules.endYBelowBottom ?? 40);
  return Array.from({ length: count }, (_, index) => {
    const x = random() * view.width;
    return {
      glyph: glyphAt(rules, index),
      size: Math.round(between(random, rules.size, [20, 28])),
      delayMs: index * (rules.startEveryMs ?? 45),
      durationMs: Math.round(between(random, rules.durationMs, [2200, 3000])),
      frames: [
        { x, y: startY, scale: 1, opacity: 1 },
        { x: x + spread(random, rules.drift ?? 70), y: endY, scale: 1, opacity: 0.9 },
      ],
    };
  });
}

function sparkles(rules: CelebrationRules, view: Viewport, random: () => number): Piece[] {
  const [top, bottom] = rules.heightRange ?? [0.1, 0.6];
  const [grow, grown] = rules.scale ?? [0.7, 1.35];
  return Array.from({ length: rules.count ?? 22 }, (_, index) => {
    const x = view.width * (0.2 + 0.6 * random());
    const y = view.height * (top + (bottom - top) * random());
    const endX = x + spread(random, rules.drift ?? 60);
    const endY = y - (rules.rise ?? 140);
    return {
      glyph: glyphAt(rules, index),
      size: 22,
      delayMs: 0,
      durationMs: Math.round(between(random, rules.durationMs, [1400, 2300])),
      frames: [
        { x, y, scale: grow, opacity: 0 },
        { x: (x + endX) / 2, y: (y + endY) / 2, scale: (grow + grown) / 2, opacity: 1 },
        { x: endX, y: endY, scale: grown, opacity: 0 },
      ],
    };
  });
}

function balloons(rules: CelebrationRules, view: Viewport, random: () => number): Piece[] {
  const count = rules.count ?? 8;
  return Array.from({ length: count }, (_, index) => {
    const x = (view.width * (index + 0.5)) / count + spread(random, view.width / count / 4);
    return {
      glyph: glyphAt(rules, index),
      size: Math.round(between(random, rules.size, [30, 36])),
      delayMs: index * (rules.delayEachMs ?? 120),
      durationMs: Math.round(between(random, rules.durationMs, [2400, 3300])),
      frames: [
        { x, y: view.height + (rules.startBelowBottom ?? 80), scale: 1, opacity: 1 },
        { x: x + spread(random, 20), y: view.height * (rules.endHeight ?? 0.2), scale: 1, opacity: 0.85 },
      ],
    };
  });
}

function flowers(rules: CelebrationRules, view: Viewport, random: () => number): Piece[] {
  const count = rules.count ?? 16;
  const centerX = view.width / 2;
  const centerY = view.height * (rules.centerHeight ?? 0.65);
  return Array.from({ length: count }, (_, index) => {
    const angle = (index / count) * Math.PI * 2 + spread(random, Math.PI / count);
    const radius = between(random, rules.radius, [60, 180]);
    return {
      glyph: glyphAt(rules, index),
      size: 26,
      delayMs: index * (rules.delayEachMs ?? 50),
      durationMs: Math.round(between(random, rules.durationMs, [2200, 3000])),
      frames: [
        { x: centerX, y: centerY, scale: 0.3, opacity: 1 },
        {
          x: centerX + Math.cos(angle) * radius,
          y: centerY + Math.sin(angle) * radius,
          scale: between(random, rules.scale, [1.2, 1.6]),
          opacity: 0,
        },
      ],
    };
  });
}

// The plan for `style`. `canDrawConfetti` says whether a canvas is available for the burst.
export function planCelebration(
  style: string,
  catalogue: { [style: string]: CelebrationRules },
  view: Viewport,
  random: () => number,
  options: { confetti?: ConfettiOptions; canDrawConfetti?: boolean } = {},
): CelebrationPlan {
  const rules = catalogue[style];
  if (!rules || style === "none" || rules.draws === false) {
    return { style: "none", pieces: [], confetti: null, endMs: catalogue["none"]?.endAfterMs ?? 16 };
  }
  if (style === "confetti") {
    if (options.canDrawConfetti !== false) {
      const explosionMs = rules.explosionSpeedMs ?? 420;
      const fallMs = rules.fallSpeedMs ?? 2800;
      const colors = options.confetti?.colors?.length ? options.confetti.colors : DEFAULT_CONFETTI_COLORS;
      const count = options.confetti?.count ?? rules.count ?? 160;
      return {
        style,
        pieces: [],
        confetti: {
          count,
          originX: view.width / 2,
          originY: rules.origin?.y ?? -12,
          explosionMs,
          fallMs,
          fadeOut: rules.fadeOut ?? true,
          colors,
        },
        endMs: explosionMs + fallMs,
      };
    }
    const rain = rules.fallback ?? {};
    const pieces = emojiRain(rain, view, random);
    return { style, pieces, confetti: null, endMs: lastEnd(pieces) + (rain.endAfterLongestMs ?? 320) };
  }
  const build = { sparkles, balloons, flowers }[style as "sparkles" | "balloons" | "flowers"];
  if (!build) return { style: "none", pieces: [], confetti: null, endMs: catalogue["none"]?.endAfterMs ?? 16 };
  const pieces = build(rules, view, random);
  const tail = rules.endAfterLongestMs ?? rules.endAfterLastMs ?? 0;
  return { style, pieces, confetti: null, endMs: lastEnd(pieces) + tail };
}

// Where confetti piece `index` is `elapsedMs` into the burst: shot out and down from the origin
// during the explosion, then falling past the bottom edge, fading out when asked to.
export interface ConfettiParticle {
  dx: number;
  dy: number;
  sway: number;
  spin: number;
  color: string;
  width: number;
  height: number;
}

export function makeConfettiParticles(burst: ConfettiBurst, view: Viewport, random: () => number): ConfettiParticle[] {
  return Array.from({ length: burst.count }, (_, index) => ({
    dx: spread(random, view.width * 0.5),
    dy: view.height * (0.08 + 0.45 * random()),
    sway: 10 + 30 * random(),
    spin: (random() * 2 - 1) * 8,
    color: burst.colors[index % burst.colors.length],
    width: 6 + 5 * random(),
    height: 3 + 3 * random(),
  }));
}

export function confettiPose(
  particle: ConfettiParticle,
  burst: ConfettiBurst,
  view: Viewport,
  elapsedMs: number,
): { x: number; y: number; angle: number; opacity: number } {
  const explosion = Math.min(1, elapsedMs / burst.explosionMs);
  const eased = 1 - (1 - explosion) ** 3;
  let x = burst.originX + particle.dx * eased;
  let y = burst.originY + particle.dy * eased;
  let opacity = 1;
  if (elapsedMs > burst.explosionMs) {
    const fall = Math.min(1, (elapsedMs - burst.explosionMs) / burst.fallMs);
    y += (view.height + 40 - y) * fall ** 1.5;
    x += Math.sin(fall * Math.PI * 3 + particle.spin) * particle.sway;
    if (burst.fadeOut) opacity = 1 - fall;
  }
  return { x, y, angle: (elapsedMs / 1000) * particle.spin, opacity };
}
