// The responsive layout values for the current window width, computed by the core.
import { useEffect, useState } from "react";
import { callOr } from "../bridge/client";
import type { WebLayout } from "../bridge/operations";

export function useWebLayout(): WebLayout | null {
  const [layout, setLayout] = useState<WebLayout | null>(null);
  useEffect(() => {
    let cancelled = false;
    let lastWidth = -1;
    const update = () => {
      const width = window.innerWidth;
      if (width === lastWidth) return;
      lastWidth = width;
      callOr(null as unknown as WebLayout, "frame.useIvraWebLayout", width).then((value) => {
        if (!cancelled && value) setLayout(value);
      });
    };
    update();
    window.addEventListener("resize", update);
    return () => {
      cancelled = true;
      window.removeEventListener("resize", update);
    };
  }, []);
  return layout;
}
