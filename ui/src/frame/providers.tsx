// The providers around every screen: sign-in state, dark mode, the application theme, text
// size and language. Each reads its values from the core and keeps only what it renders.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { call, callOr, onCoreEvent } from "../bridge/client";
import type { AppTheme, Json } from "../bridge/operations";

// ---- Sign-in --------------------------------------------------------------------------------
export interface AuthState {
  user: { uid: string; isAnonymous: boolean } | null;
  initializing: boolean;
  isConfigured: boolean;
}
const AuthContext = createContext<AuthState>({ user: null, initializing: true, isConfigured: false });

export function AuthProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<AuthState>({ user: null, initializing: true, isConfigured: false });
  useEffect(() => {
    let cancelled = false;
    callOr(false, "account.hasFirebaseConfig").then((configured) => {
      if (!cancelled) setState({ user: null, initializing: false, isConfigured: configured });
    });
    return () => {
      cancelled = true;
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
  scale: number;
}
const DEFAULT_APPEARANCE: Appearance = { isDarkMode: false, themeMode: "auto", themeName: "blue", scale: 1 };
const AppearanceContext = createContext<{ appearance: Appearance; reload: () => void }>({
  appearance: DEFAULT_APPEARANCE,
  reload: () => {},
});

export function AppearanceProvider({ children }: { children: ReactNode }) {
  const [appearance, setAppearance] = useState<Appearance>(DEFAULT_APPEARANCE);
  const reload = useCallback(() => {
    call("frame.getAppearance")
      .then((value) =>
        setAppearance({
          isDarkMode: value.isDarkMode,
          themeMode: value.themeMode,
          themeName: value.themeName,
          scale: value.scale,
        }),
      )
      .catch(() => {});
  }, []);
  useEffect(() => {
    reload();
    // "auto" can turn at 20:00 and 07:00; look again every five minutes.
    const timer = window.setInterval(reload, 5 * 60 * 1000);
    const stop = onCoreEvent("frame.appearanceChanged", reload);
    return () => {
      window.clearInterval(timer);
      stop();
    };
  }, [reload]);
  return <AppearanceContext.Provider value={{ appearance, reload }}>{children}</AppearanceContext.Provider>;
}
export const useAppearance = () => useContext(AppearanceContext);
export const useDarkMode = () => useContext(AppearanceContext).appearance.isDarkMode;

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
  useEffect(() => {
    if (!theme) return;
    const root = document.documentElement.style;
    root.setProperty("--page-bg", theme.pageBg);
    root.setProperty("--card-bg", theme.cardBg);
    root.setProperty("--border", theme.border);
    root.setProperty("--brand", theme.brandForMode);
    root.setProperty("--text-primary", theme.textPrimary);
    root.setProperty("--text-secondary", theme.textSecondary);
    document.body.style.background = theme.pageBg;
  }, [theme]);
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

export function useTextSize() {
  const { scale } = useAppearance().appearance;
  return { scale, scaleFont: (size: number) => Math.round(size * scale) };
}

// ---- Language -------------------------------------------------------------------------------
type Table = { [key: string]: Json };
interface I18nState {
  locale: string;
  t: (key: string, options?: { [name: string]: string | number }) => string;
}
const I18nContext = createContext<I18nState>({ locale: "en", t: (key) => key });

function lookup(table: Table, key: string): Json | undefined {
  let node: Json | undefined = table;
  for (const part of key.split(".")) {
    if (!node || typeof node !== "object" || Array.isArray(node)) return undefined;
    node = (node as Table)[part];
  }
  return node;
}

export function translate(table: Table, key: string, options?: { [name: string]: string | number }): string {
  const found = lookup(table, key);
  const text = typeof found === "string" && found !== "" ? found : key;
  if (!options) return text;
  return text.replace(/%\{(\w+)\}/g, (whole, name: string) => (name in options ? String(options[name]) : whole));
}

export function I18nProvider({ children }: { children: ReactNode }) {
  const [locale, setLocale] = useState<string | null>(null);
  const [table, setTable] = useState<Table>({});
  useEffect(() => {
    callOr(null, "frame.getSavedLanguage").then((saved) => setLocale(saved || "en"));
    return onCoreEvent("frame.localeChanged", (data) => {
      const code = data && typeof data === "object" && !Array.isArray(data) ? data["locale"] : null;
      if (typeof code === "string") setLocale(code);
    });
  }, []);
  useEffect(() => {
    if (!locale) return;
    let cancelled = false;
    callOr({}, "frame.getTranslationTable", locale).then((loaded) => !cancelled && setTable(loaded));
    document.documentElement.lang = locale;
    return () => {
      cancelled = true;
    };
  }, [locale]);
  const value = useMemo<I18nState>(
    () => ({ locale: locale ?? "en", t: (key, options) => translate(table, key, options) }),
    [locale, table],
  );
  if (!locale) return null;
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}
export const useI18n = () => useContext(I18nContext);
export const useT = () => useContext(I18nContext).t;
