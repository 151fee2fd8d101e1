// The providers around every screen: sign-in state, appearance (mode, palette, text size), and
// language. Each reads its values from the core and keeps only what it renders; a change made
// anywhere arrives as a core event and repaints every screen at once.
import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import { call, callOr, onCoreEvent } from "../bridge/client";
import type { AppearanceState, AppTheme, Json } from "../bridge/operations";
import "./appearance/appearance.css";

// ---- Sign-in --------------------------------------------------------------------------------
export interface AuthUser {
  uid: string;
  isAnonymous: boolean;
  email: string | null;
  displayName: string | null;
}
export interface AuthState {
  user: AuthUser | null;
  initializing: boolean;
  isConfigured: boolean;
  // False only for the stand-by value outside the provider: no user, not configured, and every
  // account operation refused (see ui/src/account/authActions.ts).
  mounted: boolean;
}
const AuthContext = createContext<AuthState>({ user: null, initializing: false, isConfigured: false, mounted: false });

function asUser(value: Json): AuthUser | null {
  if (!value || typeof value !== "object" || Array.isArray(value) || typeof value["uid"] !== "string") return null;
  return {
    uid: value["uid"],
    isAnonymous: value["isAnonymous"] === true,
    email: typeof value["email"] === "string" ? value["email"] : null,
    displayName: typeof value["displayName"] === "string" ? value["displayName"] : null,
  };
}

// Sign-in state comes from the core's account engine; a change (sign-in, sign-out, a refused
// refresh) arrives as "account.authStateChanged".
export function AuthProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<AuthState>({ user: null, initializing: true, isConfigured: false, mounted: true });
  useEffect(() => {
    let cancelled = false;
    callOr({ user: null, initializing: false, isConfigured: false, syncReadiness: null }, "account.getAuthState").then((auth) => {
      if (!cancelled) setState({ user: asUser(auth.user), initializing: auth.initializing, isConfigured: auth.isConfigured, mounted: true });
    });
    const stop = onCoreEvent("account.authStateChanged", (user) =>
      setState((current) => ({ ...current, user: asUser(user), initializing: false })),
    );
    return () => {
      cancelled = true;
      stop();
    };
  }, []);
  return <AuthContext.Provider value={state}>{children}</AuthContext.Provider>;
}
export const useAuth = () => useContext(AuthContext);

// ---- Appearance -----------------------------------------------------------------------------
export interface Appearance {
  isDarkMode: boolean;
  themeMode: string;
  themeName: string;
  textSize: string;
  scale: number;
  celebrationStyle: string;
  availableCelebrationStyles: string[];
}
// Shown until the core has answered (the documented defaults).
const DEFAULT_APPEARANCE: Appearance = {
  isDarkMode: false,
  themeMode: "auto",
  themeName: "blue",
  textSize: "normal",
  scale: 1,
  celebrationStyle: "confetti",
  availableCelebrationStyles: ["confetti", "sparkles", "balloons", "flowers", "none"],
};
// "auto" can turn at 20:00 and 07:00; the mode is looked at again this often.
export const AUTO_MODE_RECHECK_MS = 5 * 60 * 1000;

function appearanceFrom(state: AppearanceState): Appearance {
  return {
    isDarkMode: state.isDarkMode,
    themeMode: state.themeMode,
    themeName: state.themeName,
    textSize: state.textSize,
    scale: state.scale,
    celebrationStyle: state.celebrationStyle,
    availableCelebrationStyles: state.availableCelebrationStyles,
  };
}

function isAppearanceState(data: Json): data is AppearanceState & { [key: string]: Json } {
  return !!data && typeof data === "object" && !Array.isArray(data) && typeof data["isDarkMode"] === "boolean";
}

const AppearanceContext = createContext<{ appearance: Appearance; reload: () => void }>({
  appearance: DEFAULT_APPEARANCE,
  reload: () => {},
});

// Mode, text size and celebration style as the core holds them. Also the text-size provider:
// every text of the page takes its base size and line height from the scale.
export function AppearanceProvider({ children }: { children: ReactNode }) {
  const [appearance, setAppearance] = useState<Appearance>(DEFAULT_APPEARANCE);
  const reload = useCallback(() => {
    call("frame.getAppearance")
      .then((value) => setAppearance(appearanceFrom(value)))
      .catch(() => {});
  }, []);
  useEffect(() => {
    reload();
    const timer = window.setInterval(reload, AUTO_MODE_RECHECK_MS);
    const stop = onCoreEvent("frame.appearanceChanged", (data) => {
      if (isAppearanceState(data)) setAppearance(appearanceFrom(data));
      else reload();
    });
    return () => {
      window.clearInterval(timer);
      stop();
    };
  }, [reload]);
  // In the same commit as the screens, so that no frame shows texts at two different scales.
  useLayoutEffect(() => {
    const root = document.documentElement.style;
    root.setProperty("--text-scale", String(appearance.scale));
    root.setProperty("--text-base-size", `${Math.round(16 * appearance.scale)}px`);
    root.setProperty("--text-base-line", `${Math.round(22.4 * appearance.scale)}px`);
  }, [appearance.scale]);
  return <AppearanceContext.Provider value={{ appearance, reload }}>{children}</AppearanceContext.Provider>;
}
export const DarkModeProvider = AppearanceProvider;
export const useAppearance = () => useContext(AppearanceContext);
// Whether the interface is dark right now.
export const useDarkMode = () => useContext(AppearanceContext).appearance.isDarkMode;

// The mode and its two setters; the core stores the choice and announces the change.
export function useThemeMode() {
  const { appearance } = useAppearance();
  return useMemo(
    () => ({
      isDarkMode: appearance.isDarkMode,
      themeMode: appearance.themeMode,
      setThemeMode: (mode: string) => call("frame.setThemeMode", mode).catch(() => ""),
      toggleDarkMode: (on: boolean) => call("frame.toggleDarkMode", on).catch(() => ""),
    }),
    [appearance.isDarkMode, appearance.themeMode],
  );
}

const ThemeContext = createContext<AppTheme | null>(null);

export function ThemeProvider({ children }: { children: ReactNode }) {
  const { appearance } = useAppearance();
  const [theme, setTheme] = useState<AppTheme | null>(null);
  useEffect(() => {
    let cancelled = false;
    call("frame.buildAppTheme", appearance.themeName, appearance.isDarkMode)
      .then((built) => !cancelled && setTheme(built))
      .catch(() => {});
    return () => {
      cancelled = true;
    };
  }, [appearance.themeName, appearance.isDarkMode]);
  useLayoutEffect(() => {
    if (!theme) return;
    const root = document.documentElement.style;
    root.setProperty("--page-bg", theme.pageBg);
    root.setProperty("--card-bg", theme.cardBg);
    root.setProperty("--border", theme.border);
    root.setProperty("--brand", theme.brandForMode);
    root.setProperty("--text-primary", theme.textPrimary);
    root.setProperty("--text-secondary", theme.textSecondary);
    root.setProperty("--text-muted", theme.textMuted);
    root.colorScheme = appearance.isDarkMode ? "dark" : "light";
    document.body.style.background = theme.pageBg;
  }, [theme, appearance.isDarkMode]);
  return <ThemeContext.Provider value={theme}>{children}</ThemeContext.Provider>;
}

// Before the core has answered, screens render with neutral colours.
const NEUTRAL_THEME: AppTheme = {
  name: "",
  brand: "#888888",
  brandForMode: "#888888",
  gradient: [],
  pageBg: "#FFFFFF",
  cardBg: "#FFFFFF",
  cardBgElevated: "#FFFFFF",
  cardBgMuted: "#FFFFFF",
  cardBgOverlay: "#FFFFFFE0",
  border: "#E5E5E5",
  pureBlackEnabled: false,
  chipBg: "#FFFFFF",
  chipBorder: "#E5E5E5",
  chipText: "#444444",
  chipSelectedBg: "#888888",
  chipSelectedText: "#FFFFFF",
  textPrimary: "#111111",
  textSecondary: "#444444",
  textMuted: "#888888",
  textOnBrand: "#FFFFFF",
  divider: "#E5E5E5",
};
export const useAppTheme = () => useContext(ThemeContext) ?? NEUTRAL_THEME;

// Text size. The page's base text already follows the scale; a screen that gives a text its own
// size passes it through `scaleFont`. Icon glyphs keep their size.
export function scaleFontBy(scale: number, size: number): number {
  return Math.round(size * scale);
}
export function useTextSize() {
  const { textSize, scale } = useAppearance().appearance;
  return useMemo(
    () => ({
      size: textSize,
      scale,
      setSize: (size: string) => call("frame.setTextSize", size).catch(() => null),
      scaleFont: (size: number) => scaleFontBy(scale, size),
    }),
    [textSize, scale],
  );
}

// ---- Language -------------------------------------------------------------------------------
type Table = { [key: string]: Json };
type TextOptions = { [name: string]: string | number };
interface I18nState {
  locale: string;
  setLocale: (code: string) => Promise<void>;
  t: (key: string, options?: TextOptions) => string;
}
const I18nContext = createContext<I18nState | null>(null);

function lookup(table: Table, key: string): Json | undefined {
  let node: Json | undefined = table;
  for (const part of key.split(".")) {
    if (!node || typeof node !== "object" || Array.isArray(node)) return undefined;
    node = (node as Table)[part];
  }
  return node;
}

// The text at `key` in a table the core has already completed from English, with %{name}
// placeholders filled. A key with no text gives the empty text, never the key.
export function translate(table: Table, key: string, options?: TextOptions): string {
  const found = lookup(table, key);
  const text = typeof found === "string" ? found : "";
  if (!options) return text;
  return text.replace(/%\{(\w+)\}/g, (whole, name: string) => (name in options ? String(options[name]) : whole));
}

export function I18nProvider({ children }: { children: ReactNode }) {
  const [requested, setRequested] = useState<string | null>(null);
  // The locale is published together with its table, so screens rebuild once, in the new language.
  const [loaded, setLoaded] = useState<{ locale: string; table: Table } | null>(null);
  useEffect(() => {
    callOr("en", "frame.getLocale").then((code) => setRequested((current) => current ?? code));
    return onCoreEvent("frame.localeChanged", (data) => {
      const code = data && typeof data === "object" && !Array.isArray(data) ? data["locale"] : null;
      if (typeof code === "string") setRequested(code);
    });
  }, []);
  useEffect(() => {
    if (!requested) return;
    let cancelled = false;
    callOr({}, "frame.getTranslationTable", requested).then((table) => {
      if (cancelled) return;
      setLoaded({ locale: requested, table });
      document.documentElement.lang = requested;
    });
    return () => {
      cancelled = true;
    };
  }, [requested]);
  const setLocale = useCallback(async (code: string) => {
    // The core stores the choice and announces it; the announcement changes the locale here.
    await call("frame.setLocale", code).catch(() => null);
  }, []);
  const value = useMemo<I18nState | null>(
    () =>
      loaded && {
        locale: loaded.locale,
        setLocale,
        t: (key: string, options?: TextOptions) => translate(loaded.table, key, options),
      },
    [loaded, setLocale],
  );
  if (!value) return null;
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nState {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useI18n must be used within I18nProvider");
  return value;
}
export const useT = () => useI18n().t;
