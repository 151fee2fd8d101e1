// The five main tabs: a rail on the left from 1024 logical pixels, a bottom bar below that.
import { useEffect, useState, type ReactNode } from "react";
import { callOr } from "../../bridge/client";
import type { TabInfo } from "../../bridge/operations";
import { useAppTheme, useDarkMode, useT, useTextSize } from "../providers";
import { useWebLayout } from "../layout";
import { useRoute } from "./navigation";

// The tab that was open when the tabs last left the screen, so that coming back from a chat
// returns to it. Kept for the running page only.
let lastActiveTab = "Chat";
const appliedTabRequests = new Set<string>();

export function MainTabs({ tabs }: { tabs: { [name: string]: () => ReactNode } }) {
  const [list, setList] = useState<TabInfo[]>([]);
  // A `tab` parameter (the desktop menu's Settings item, the end of onboarding) picks the tab.
  // It applies once per route, so coming back to these tabs later keeps the tab last chosen.
  const route = useRoute();
  const [active, setActiveState] = useState(() => {
    const requested = route.params["tab"];
    if (typeof requested === "string" && requested in tabs && !appliedTabRequests.has(route.key)) {
      appliedTabRequests.add(route.key);
      lastActiveTab = requested;
    }
    return lastActiveTab;
  });
  const setActive = (name: string) => {
    lastActiveTab = name;
    setActiveState(name);
  };
  const layout = useWebLayout();
  const theme = useAppTheme();
  const dark = useDarkMode();
  const t = useT();
  const { scaleFont } = useTextSize();

  useEffect(() => {
    callOr({ screens: [], tabs: [] }, "frame.getScreens").then((map) => setList(map.tabs.filter((tab) => tab.name in tabs)));
  }, []);

  const rail = layout?.isDesktop ?? window.innerWidth >= 1024;
  // Unselected labels in the muted text colour, which reads on the bar in both modes.
  const inactive = dark ? "#A0A8B6" : theme.textMuted;
  const barBackground = dark ? "#0F1115" : theme.cardBg;
  const ActiveScreen = tabs[active];

  const bar = (
    <nav
      role="tablist"
      aria-orientation={rail ? "vertical" : "horizontal"}
      className={rail ? "ivra-tab-rail" : "ivra-tab-bottom"}
      style={
        rail
          ? { width: 224, paddingTop: 34, paddingBottom: 18, borderRight: `1px solid ${theme.border}`, background: barBackground }
          : { borderTop: `0.5px solid ${theme.border}`, background: barBackground }
      }
    >
      {list.map((tab) => {
        const selected = tab.name === active;
        const color = selected ? (rail ? theme.textOnBrand : theme.brandForMode) : inactive;
        return (
          <button
            key={tab.name}
            role="tab"
            aria-selected={selected}
            data-tab={tab.name}
            className="ivra-tab"
            onClick={() => setActive(tab.name)}
            style={
              rail
                ? {
                    padding: "10px 8px",
                    margin: "3px 12px",
                    borderRadius: 16,
                    background: selected ? theme.brandForMode : "transparent",
                    color,
                    justifyContent: "flex-start",
                  }
                : { padding: "2px 0", background: "transparent", color, flexDirection: "column" }
            }
          >
            <i className={`fa fa-${tab.icon}`} style={{ fontSize: 20, color }} aria-hidden="true" />
            <span style={{ fontSize: scaleFont(rail ? 13 : 11), fontWeight: 600 }}>{t(tab.labelKey)}</span>
          </button>
        );
      })}
    </nav>
  );

  return (
    <div className={rail ? "ivra-tabs ivra-tabs-rail" : "ivra-tabs ivra-tabs-bottom"}>
      {rail && bar}
      <main className="ivra-tab-content" role="tabpanel" data-active-tab={active}>
        {ActiveScreen ? <ActiveScreen /> : null}
      </main>
      {!rail && bar}
    </div>
  );
}
