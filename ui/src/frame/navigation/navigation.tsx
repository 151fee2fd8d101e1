// The root stack: screens by name, the page's URL path kept in step with the top screen, and the
// first screen resolved from the path or the start-up rules.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { call, callOr } from "../../bridge/client";
import type { Json } from "../../bridge/operations";
import { useAppTheme, useAuth } from "../providers";

export type RouteParams = { [key: string]: Json };
export interface Route {
  key: string;
  name: string;
  params: RouteParams;
}

export interface Navigation {
  stack: Route[];
  navigate: (name: string, params?: RouteParams) => void;
  replace: (name: string, params?: RouteParams) => void;
  reset: (name: string, params?: RouteParams) => void;
  goBack: () => void;
}

const NavigationContext = createContext<Navigation | null>(null);

export function useNavigation(): Navigation {
  const navigation = useContext(NavigationContext);
  if (!navigation) throw new Error("useNavigation must be used inside the root navigator");
  return navigation;
}

// The navigation, or null outside the root navigator (screens the auth gate shows on its own).
export function useOptionalNavigation(): Navigation | null {
  return useContext(NavigationContext);
}

export function useRoute(): Route {
  const route = useContext(RouteContext);
  if (!route) throw new Error("useRoute must be used inside a screen");
  return route;
}
const RouteContext = createContext<Route | null>(null);

// Where each desktop menu item leads.
const MENU_TARGETS: { [action: string]: { screen: string; tab?: string } } = {
  about: { screen: "About" },
  settings: { screen: "MainTabs", tab: "Settings" },
  "how-to-use": { screen: "IvraHowToUse" },
  support: { screen: "Support" },
};

let routeCounter = 0;
const makeRoute = (name: string, params: RouteParams = {}): Route => ({ key: `${name}-${++routeCounter}`, name, params });

export function Spinner() {
  const theme = useAppTheme();
  return (
    <div className="ivra-center">
      <div className="ivra-spinner" style={{ borderTopColor: theme.brandForMode }} aria-label="Loading" />
    </div>
  );
}

export function RootNavigator({ screens }: { screens: { [name: string]: (props: { route: Route }) => ReactNode } }) {
  const [stack, setStack] = useState<Route[] | null>(null);
  const lastReported = useRef<string | null>(null);
  const resuming = useRef(false);
  const uid = useAuth().user?.uid ?? null;

  // First screen: the one the page's path names, else the resolved initial route.
  useEffect(() => {
    let cancelled = false;
    (async () => {
      const url = `${window.location.pathname}${window.location.search}`;
      const fromPath = url ? await callOr(null, "frame.resolveUrlPath", url) : null;
      if (fromPath) {
        if (!cancelled) setStack([makeRoute(fromPath.screen, fromPath.params)]);
        return;
      }
      const initial = await callOr({ initialRoute: "Onboarding", ready: true }, "frame.useResolvedInitialRoute");
      if (!cancelled) setStack([makeRoute(initial.initialRoute)]);
    })();
    return () => {
      cancelled = true;
    };
  }, []);

  // The URL path follows the top screen; route views are reported when the route changes.
  useEffect(() => {
    if (!stack || stack.length === 0) return;
    const top = stack[stack.length - 1];
    let cancelled = false;
    call("frame.buildUrlPath", top.name, top.params)
      .then((path) => {
        if (cancelled || top.name === "Launch") return;
        const query = window.location.search;
        if (window.location.pathname !== path) window.history.replaceState(null, "", path + query);
      })
      .catch(() => {});
    if (lastReported.current !== top.name) {
      lastReported.current = top.name;
      call("frame.getIvraWebRouteSurface", top.name)
        .then((surface) => call("frame.trackAnalyticsEvent", "ivra_web_route_view", { route: top.name, layout_mode: surface }))
        .catch(() => {});
    }
    return () => {
      cancelled = true;
    };
  }, [stack]);

  // Invitations captured before sign-in are opened once a person is signed in and the launch
  // screen has been left. One check runs at a time.
  useEffect(() => {
    if (!stack || !uid || resuming.current) return;
    resuming.current = true;
    const route = stack[stack.length - 1].name;
    call("frame.resumePendingInvites", route, uid)
      .then((targets) => {
        for (const target of targets ?? []) {
          setStack((current) => [...(current ?? []), makeRoute(target.screen, target.params)]);
        }
      })
      .catch(() => {})
      .finally(() => {
        resuming.current = false;
      });
  }, [stack, uid]);

  // The desktop menus ask for screens through a window event; the items only navigate.
  useEffect(() => {
    const onMenu = (event: Event) => {
      const action = (event as CustomEvent<{ action?: string }>).detail?.action;
      const target = action ? MENU_TARGETS[action] : undefined;
      if (!target) return;
      setStack((current) => {
        const top = current?.[current.length - 1];
        // The launch screen decides where a person goes first.
        if (!top || top.name === "Launch") return current;
        if (target.tab) return [makeRoute("MainTabs", { tab: target.tab })];
        if (top?.name === target.screen) return current;
        return [...(current ?? [makeRoute("MainTabs")]), makeRoute(target.screen)];
      });
    };
    window.addEventListener("ivra:menu", onMenu);
    return () => window.removeEventListener("ivra:menu", onMenu);
  }, []);

  const navigate = useCallback((name: string, params: RouteParams = {}) => {
    setStack((current) => [...(current ?? []), makeRoute(name, params)]);
  }, []);
  const replace = useCallback((name: string, params: RouteParams = {}) => {
    setStack((current) => [...(current ?? []).slice(0, -1), makeRoute(name, params)]);
  }, []);
  const reset = useCallback((name: string, params: RouteParams = {}) => setStack([makeRoute(name, params)]), []);
  const goBack = useCallback(() => {
    setStack((current) => (current && current.length > 1 ? current.slice(0, -1) : current));
  }, []);

  if (!stack) return <Spinner />;
  const top = stack[stack.length - 1];
  const Screen = screens[top.name];
  const navigation: Navigation = { stack, navigate, replace, reset, goBack };
  return (
    <NavigationContext.Provider value={navigation}>
      <RouteContext.Provider value={top}>
        <div className="ivra-screen" data-screen={top.name} key={top.key}>
          {Screen ? <Screen route={top} /> : null}
        </div>
      </RouteContext.Provider>
    </NavigationContext.Provider>
  );
}
