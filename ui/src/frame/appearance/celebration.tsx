// Celebrations: the person's preferred style (kept by the core) and the overlay that any screen
// raises with `useGlobalCelebration().celebrate(options)`. Each call starts a fresh overlay; the
// overlay removes itself when its animation ends. It never takes pointer input.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { call, callOr } from "../../bridge/client";
import type { CelebrationRules } from "../../bridge/operations";
import { useAppearance } from "../providers";
import {
  confettiPose,
  makeConfettiParticles,
  planCelebration,
  type CelebrationPlan,
  type ConfettiOptions,
} from "./celebrationPlan";

// ---- Preference ----------------------------------------------------------------------------
interface CelebrationPreference {
  style: string;
  setStyle: (style: string) => Promise<void>;
  availableStyles: string[];
}
const PreferenceContext = createContext<CelebrationPreference | null>(null);

export function CelebrationPreferenceProvider({ children }: { children: ReactNode }) {
  const { appearance } = useAppearance();
  const setStyle = useCallback(async (style: string) => {
    // Stored at once; the core announces the change and the appearance provider picks it up.
    await call("frame.setCelebrationStyle", style).catch(() => null);
  }, []);
  const value = useMemo(
    () => ({ style: appearance.celebrationStyle, setStyle, availableStyles: appearance.availableCelebrationStyles }),
    [appearance.celebrationStyle, appearance.availableCelebrationStyles, setStyle],
  );
  return <PreferenceContext.Provider value={value}>{children}</PreferenceContext.Provider>;
}

export function useCelebrationPreference(): CelebrationPreference {
  const value = useContext(PreferenceContext);
  if (!value) throw new Error("useCelebrationPreference must be used within CelebrationPreferenceProvider");
  return value;
}

// ---- Overlay -------------------------------------------------------------------------------
export interface CelebrateOptions {
  confettiProps?: ConfettiOptions;
  overrideStyle?: string;
}
interface GlobalCelebration {
  // Resolves when the overlay has ended.
  celebrate: (options?: CelebrateOptions) => Promise<void>;
}
const CelebrationContext = createContext<GlobalCelebration | null>(null);

export const CHIME_URL = "/chime.wav";

function canDrawOnCanvas(): boolean {
  try {
    return !!document.createElement("canvas").getContext("2d");
  } catch {
    return false;
  }
}

function playChime() {
  try {
    const audio = new Audio(CHIME_URL);
    audio.volume = 0.6;
    audio.play().catch(() => {});
  } catch {
    // No audio output: the celebration is silent.
  }
}

export function GlobalCelebrationProvider({ children }: { children: ReactNode }) {
  const { style: preferred } = useCelebrationPreference();
  const [instance, setInstance] = useState<{ id: number; plan: CelebrationPlan } | null>(null);
  const catalogue = useRef<{ [style: string]: CelebrationRules } | null>(null);
  const counter = useRef(0);
  const endTimer = useRef<number | null>(null);
  const pendingEnd = useRef<(() => void) | null>(null);

  useEffect(() => {
    callOr({}, "frame.getCelebrationStyles").then((loaded) => (catalogue.current = loaded));
    return () => {
      if (endTimer.current !== null) window.clearTimeout(endTimer.current);
    };
  }, []);

  const celebrate = useCallback(
    async (options: CelebrateOptions = {}) => {
      if (!catalogue.current) catalogue.current = await callOr({}, "frame.getCelebrationStyles");
      const style = options.overrideStyle ?? preferred;
      const plan = planCelebration(
        style,
        catalogue.current,
        { width: window.innerWidth, height: window.innerHeight },
        Math.random,
        { confetti: options.confettiProps, canDrawConfetti: canDrawOnCanvas() },
      );
      // A new celebration replaces the one on screen; the earlier one counts as ended.
      if (endTimer.current !== null) window.clearTimeout(endTimer.current);
      pendingEnd.current?.();
      const id = ++counter.current;
      if (plan.style !== "none") {
        setInstance({ id, plan });
        playChime();
      } else {
        setInstance(null);
      }
      await new Promise<void>((resolve) => {
        pendingEnd.current = resolve;
        endTimer.current = window.setTimeout(() => {
          endTimer.current = null;
          pendingEnd.current = null;
          setInstance((current) => (current && current.id === id ? null : current));
          resolve();
        }, plan.endMs);
      });
    },
    [preferred],
  );

  const value = useMemo(() => ({ celebrate }), [celebrate]);
  return (
    <CelebrationContext.Provider value={value}>
      {children}
      {instance && <CelebrationOverlay key={instance.id} plan={instance.plan} />}
    </CelebrationContext.Provider>
  );
}

export function useGlobalCelebration(): GlobalCelebration {
  const value = useContext(CelebrationContext);
  if (!value) throw new Error("useGlobalCelebration must be used within GlobalCelebrationProvider");
  return value;
}

function CelebrationOverlay({ plan }: { plan: CelebrationPlan }) {
  return (
    <div className="ivra-celebration" aria-hidden="true" data-celebration={plan.style} data-pieces={plan.confetti?.count ?? plan.pieces.length}>
      {plan.confetti ? (
        <ConfettiCanvas plan={plan} />
      ) : (
        plan.pieces.map((piece, index) => (
          <span
            key={index}
            className="ivra-celebration-piece"
            style={{ fontSize: piece.size, opacity: 0 }}
            ref={(element) => {
              if (!element || element.dataset.started) return;
              element.dataset.started = "1";
              element.animate(
                piece.frames.map((pose) => ({
                  transform: `translate(${pose.x}px, ${pose.y}px) translate(-50%, -50%) scale(${pose.scale})`,
                  opacity: pose.opacity,
                })),
                { duration: piece.durationMs, delay: piece.delayMs, fill: "both", easing: "ease-out" },
              );
            }}
          >
            {piece.glyph}
          </span>
        ))
      )}
    </div>
  );
}

function ConfettiCanvas({ plan }: { plan: CelebrationPlan }) {
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  useEffect(() => {
    const canvas = canvasRef.current;
    const burst = plan.confetti;
    const context = canvas?.getContext("2d");
    if (!canvas || !burst || !context) return;
    const view = { width: window.innerWidth, height: window.innerHeight };
    const ratio = window.devicePixelRatio || 1;
    canvas.width = view.width * ratio;
    canvas.height = view.height * ratio;
    canvas.style.width = `${view.width}px`;
    canvas.style.height = `${view.height}px`;
    const particles = makeConfettiParticles(burst, view, Math.random);
    const started = performance.now();
    let frame = 0;
    const draw = (now: number) => {
      const elapsed = now - started;
      context.setTransform(ratio, 0, 0, ratio, 0, 0);
      context.clearRect(0, 0, view.width, view.height);
      for (const particle of particles) {
        const pose = confettiPose(particle, burst, view, elapsed);
        context.save();
        context.globalAlpha = Math.max(0, pose.opacity);
        context.translate(pose.x, pose.y);
        context.rotate(pose.angle);
        context.fillStyle = particle.color;
        context.fillRect(-particle.width / 2, -particle.height / 2, particle.width, particle.height);
        context.restore();
      }
      if (elapsed < plan.endMs) frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [plan]);
  return <canvas ref={canvasRef} />;
}
