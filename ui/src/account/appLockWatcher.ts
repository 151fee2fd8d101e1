// Keeps the app lock in force while the window is open: reports activity to the core (at most
// every 15 s), asks it every 15 s whether the auto-lock time has passed, and with "Immediately"
// locks as soon as the window is hidden. A lock reloads the page at its start, which passes
// through the lock screen.
import { call, callOr } from "../bridge/client";

const REPORT_EVERY_MS = 15_000;
const CHECK_EVERY_MS = 15_000;
// Screens that come before the lock or are the lock itself.
const OPEN_WHILE_LOCKED = new Set(["Launch", "AppLock", "Onboarding", "NameOnboarding"]);

function currentScreen(): string | null {
  const screens = document.querySelectorAll("[data-screen]");
  return screens.length ? screens[screens.length - 1].getAttribute("data-screen") : null;
}

function relock() {
  const screen = currentScreen();
  if (!screen || OPEN_WHILE_LOCKED.has(screen)) return;
  window.location.replace("/");
}

let started = false;

export function startAppLockWatcher(): void {
  if (started || typeof window === "undefined") return;
  started = true;
  let lastReport = 0;
  const onActivity = () => {
    const now = Date.now();
    if (now - lastReport < REPORT_EVERY_MS) return;
    lastReport = now;
    call("account.noteAppActivity").catch(() => {});
  };
  for (const type of ["pointerdown", "keydown", "wheel", "touchstart"]) {
    window.addEventListener(type, onActivity, { capture: true, passive: true });
  }
  const check = async () => {
    const screen = currentScreen();
    if (!screen || OPEN_WHILE_LOCKED.has(screen)) return;
    if (await callOr(false, "account.checkAppLock")) relock();
  };
  window.setInterval(() => void check(), CHECK_EVERY_MS);
  document.addEventListener("visibilitychange", async () => {
    if (!document.hidden) {
      void check();
      return;
    }
    const state = await call("account.getAppLockState").catch(() => null);
    if (state && state.enabled && state.hasCode && state.timeoutMinutes === 0) {
      const screen = currentScreen();
      if (screen && !OPEN_WHILE_LOCKED.has(screen)) await callOr(false, "account.lockAppNow");
    }
  });
}
