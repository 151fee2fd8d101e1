import { describe, expect, it } from "vitest";
import type { CelebrationRules } from "../../bridge/operations";
import { confettiPose, makeConfettiParticles, planCelebration } from "./celebrationPlan";

// The catalogue as `ivra call frame.getCelebrationStyles` prints it.
const CATALOGUE: { [style: string]: CelebrationRules } = JSON.parse(
  '{"balloons":{"count":8,"delayEachMs":120,"durationMs":[2400,3300],"endAfterLastMs":200,"endHeight":0.2,"glyphs":["🎈"],"size":[30,36],"startBelowBottom":80},"confetti":{"count":160,"explosionSpeedMs":420,"fadeOut":true,"fallSpeedMs":2800,"fallback":{"count":22,"drift":70,"durationMs":[2200,3000],"endAfterLongestMs":320,"endYBelowBottom":40,"glyphs":["🎉","🎊","✨","💫","⭐️"],"size":[20,28],"staggerMs":35,"startEveryMs":45,"startY":-40},"origin":{"x":"center","y":-12},"pointerEvents":"none"},"flowers":{"centerHeight":0.65,"count":16,"delayEachMs":50,"durationMs":[2200,3000],"endAfterLastMs":240,"glyphs":["🌸","🌷","🌼","💐","🌺"],"radius":[60,180],"scale":[1.2,1.6]},"none":{"draws":false,"endAfterMs":16},"sparkles":{"count":22,"drift":60,"durationMs":[1400,2300],"endAfterLongestMs":260,"glyphs":["✨","🌟","💫","⭐️","✨"],"heightRange":[0.1,0.6],"rise":140,"scale":[0.7,1.35]}}',
);
const VIEW = { width: 1000, height: 800 };
// A fixed sequence so that ranges are exercised at both ends.
const sequence = (values: number[]) => {
  let at = 0;
  return () => values[at++ % values.length];
};

describe("planCelebration", () => {
  const cases: {
    style: string;
    count: number;
    glyphs: string[];
    delayEach: number;
    duration: [number, number];
    tail: number;
  }[] = [
    { style: "sparkles", count: 22, glyphs: ["✨", "🌟", "💫", "⭐️", "✨"], delayEach: 0, duration: [1400, 2300], tail: 260 },
    { style: "balloons", count: 8, glyphs: ["🎈"], delayEach: 120, duration: [2400, 3300], tail: 200 },
    { style: "flowers", count: 16, glyphs: ["🌸", "🌷", "🌼", "💐", "🌺"], delayEach: 50, duration: [2200, 3000], tail: 240 },
  ];
  for (const c of cases) {
    it(`${c.style}: counts, glyphs in turn, start times and the end after the last piece`, () => {
      const plan = planCelebration(c.style, CATALOGUE, VIEW, sequence([0, 0.999, 0.5, 0.25]));
      expect(plan.style).toBe(c.style);
      expect(plan.confetti).toBeNull();
      expect(plan.pieces).toHaveLength(c.count);
      plan.pieces.forEach((piece, index) => {
        expect(piece.glyph).toBe(c.glyphs[index % c.glyphs.length]);
        expect(piece.delayMs).toBe(index * c.delayEach);
        expect(piece.durationMs).toBeGreaterThanOrEqual(c.duration[0]);
        expect(piece.durationMs).toBeLessThanOrEqual(c.duration[1]);
      });
      const last = Math.max(...plan.pieces.map((piece) => piece.delayMs + piece.durationMs));
      expect(plan.endMs).toBe(last + c.tail);
    });
  }

  it("places each style where it belongs in the window", () => {
    const random = sequence([0.1, 0.9, 0.4, 0.7, 0.3]);
    for (const piece of planCelebration("balloons", CATALOGUE, VIEW, random).pieces) {
      expect(piece.frames[0].y).toBe(800 + 80);
      expect(piece.frames.at(-1)!.y).toBeCloseTo(800 * 0.2);
      expect(piece.size).toBeGreaterThanOrEqual(30);
      expect(piece.size).toBeLessThanOrEqual(36);
    }
    for (const piece of planCelebration("sparkles", CATALOGUE, VIEW, random).pieces) {
      const [start, , end] = piece.frames;
      expect(start.y).toBeGreaterThanOrEqual(80);
      expect(start.y).toBeLessThanOrEqual(480);
      expect(start.y - end.y).toBe(140);
      expect(Math.abs(end.x - start.x)).toBeLessThanOrEqual(60);
      expect([start.scale, end.scale]).toEqual([0.7, 1.35]);
    }
    for (const piece of planCelebration("flowers", CATALOGUE, VIEW, random).pieces) {
      const [start, end] = piece.frames;
      expect([start.x, start.y]).toEqual([500, 520]);
      const radius = Math.hypot(end.x - start.x, end.y - start.y);
      expect(radius).toBeGreaterThanOrEqual(60 - 1e-9);
      expect(radius).toBeLessThanOrEqual(180 + 1e-9);
      expect(end.scale).toBeGreaterThanOrEqual(1.2);
      expect(end.scale).toBeLessThanOrEqual(1.6);
    }
  });

  it("confetti is a burst of 160 (or the given count) from the top centre, over explosion plus fall", () => {
    const plan = planCelebration("confetti", CATALOGUE, VIEW, Math.random);
    expect(plan.pieces).toHaveLength(0);
    expect(plan.confetti).toMatchObject({ count: 160, originX: 500, originY: -12, explosionMs: 420, fallMs: 2800 });
    expect(plan.endMs).toBe(3220);
    const custom = planCelebration("confetti", CATALOGUE, VIEW, Math.random, {
      confetti: { count: 40, colors: ["#123456"] },
    });
    expect(custom.confetti).toMatchObject({ count: 40, colors: ["#123456"] });
  });

  it("without a canvas, confetti falls back to a rain of 22 emoji from above the top to below the bottom", () => {
    const plan = planCelebration("confetti", CATALOGUE, VIEW, sequence([0.2, 0.8]), { canDrawConfetti: false });
    expect(plan.confetti).toBeNull();
    expect(plan.pieces).toHaveLength(22);
    plan.pieces.forEach((piece, index) => {
      expect(piece.delayMs).toBe(index * 45);
      expect(piece.frames[0].y).toBe(-40);
      expect(piece.frames[1].y).toBe(840);
      expect(Math.abs(piece.frames[1].x - piece.frames[0].x)).toBeLessThanOrEqual(70);
    });
    const last = Math.max(...plan.pieces.map((piece) => piece.delayMs + piece.durationMs));
    expect(plan.endMs).toBe(last + 320);
  });

  it('"none", an unknown style and an empty catalogue draw nothing and end after 16 ms', () => {
    for (const [style, catalogue] of [
      ["none", CATALOGUE],
      ["fireworks", CATALOGUE],
      ["confetti", {}],
    ] as const) {
      const plan = planCelebration(style, catalogue, VIEW, Math.random);
      expect(plan).toEqual({ style: "none", pieces: [], confetti: null, endMs: 16 });
    }
  });
});

describe("confettiPose", () => {
  it("starts at the origin, is fully out after the explosion, and has faded below the bottom at the end", () => {
    const plan = planCelebration("confetti", CATALOGUE, VIEW, Math.random);
    const burst = plan.confetti!;
    const [particle] = makeConfettiParticles({ ...burst, count: 1 }, VIEW, sequence([0.9, 0.5, 0.5, 0.5, 0.5, 0.5]));
    expect(confettiPose(particle, burst, VIEW, 0)).toMatchObject({ x: 500, y: -12, opacity: 1 });
    const out = confettiPose(particle, burst, VIEW, 420);
    expect(out.x).toBeCloseTo(500 + particle.dx);
    expect(out.y).toBeCloseTo(-12 + particle.dy);
    const end = confettiPose(particle, burst, VIEW, plan.endMs);
    expect(end.y).toBeGreaterThan(800);
    expect(end.opacity).toBeCloseTo(0);
  });
});
