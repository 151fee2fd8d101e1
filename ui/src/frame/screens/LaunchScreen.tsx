// The launch screen: the maker's lockup for 1400 ms, then the main tabs for a person who has been
// through onboarding, or onboarding for a new one. The core decides the target.
import { useEffect, useRef, useState } from "react";
import { call, callOr } from "../../bridge/client";
import makerLogo from "../../assets/maker-logo.svg";
import { useNavigation } from "../navigation/navigation";
import { useDarkMode, useTextSize } from "../providers";

const LAUNCH_SCREEN_MS = 1400;

export function LaunchScreen() {
  const navigation = useNavigation();
  const dark = useDarkMode();
  const { scaleFont } = useTextSize();
  const [target, setTarget] = useState<string | null>(null);
  const finished = useRef(false);

  useEffect(() => {
    let cancelled = false;
    callOr({ target: "Onboarding", onboarded: false }, "frame.prepareLaunch").then((launch) => {
      if (!cancelled) setTarget(launch.target);
    });
    return () => {
      cancelled = true;
    };
  }, []);

  useEffect(() => {
    if (!target) return;
    // Two frames after the lockup is in the page it has been painted.
    requestAnimationFrame(() => requestAnimationFrame(() => void call("frame.markFirstPaint").catch(() => {})));
    const timer = window.setTimeout(async () => {
      if (finished.current) return;
      finished.current = true;
      if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
      const skip = new URLSearchParams(window.location.search).get("skipOnboarding") ?? "";
      const next = await callOr(target, "frame.finishLaunch", target, skip);
      navigation.reset(next);
    }, LAUNCH_SCREEN_MS);
    return () => window.clearTimeout(timer);
  }, [target, navigation]);

  return (
    <div className="ivra-launch" style={{ background: dark ? "#0B0F14" : "#FFFCF5" }}>
      {target && (
        <div className="ivra-lockup" style={{ gap: 10 }}>
          <img src={makerLogo} width={48} height={40} alt="" />
          <span
            style={{
              fontWeight: 900,
              letterSpacing: 0.3,
              fontSize: scaleFont(18),
              color: dark ? "#F5F9FF" : "#1E293B",
            }}
          >
            BREVANTA JOURNAL
          </span>
        </div>
      )}
    </div>
  );
}
