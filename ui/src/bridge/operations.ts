// Every core operation the page calls, with its arguments and result. The bridge client is
// typed from this list, so a call with the wrong arguments does not compile.
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface ScreenInfo {
  name: string;
  lazy: boolean;
  path: string | null;
  titleKey: string | null;
  headerShown: boolean;
  modal: boolean;
  surface: string;
}

export interface TabInfo {
  name: string;
  labelKey: string;
  icon: string;
}

export interface WebLayout {
  isWeb: boolean;
  viewportWidth: number;
  isDesktop: boolean;
  isTablet: boolean;
  isDesktopWeb: boolean;
  isTabletWeb: boolean;
  isLargeWeb: boolean;
  desktopGutter: number;
  narrowFormMaxWidth: number;
  standardContentMaxWidth: number;
  wideWorkspaceMaxWidth: number;
  workspaceGap: number;
  desktopSidebarWidth: number;
  railWidth: number;
  cardRadius: number;
  sectionGap: number;
}

export interface AppTheme {
  name: string;
  brand: string;
  brandForMode: string;
  gradient: string[];
  pageBg: string;
  cardBg: string;
  cardBgElevated: string;
  cardBgMuted: string;
  cardBgOverlay: string;
  border: string;
  pureBlackEnabled: boolean;
  chipBg: string;
  chipBorder: string;
  chipText: string;
  chipSelectedBg: string;
  chipSelectedText: string;
  textPrimary: string;
  textSecondary: string;
  textMuted: string;
  textOnBrand: string;
  divider: string;
}

export interface Operations {
  "store.getItem": { params: [key: string]; result: string | null };
  "store.setItem": { params: [key: string, value: string]; result: null };
  "store.removeItem": { params: [key: string]; result: null };
  "store.multiGet": { params: [keys: string[]]; result: [string, string | null][] };
  "store.multiSet": { params: [pairs: [string, string][]]; result: null };
  "store.multiRemove": { params: [keys: string[]]; result: null };
  "store.getAllKeys": { params: []; result: string[] };

  "frame.registerAppOpen": { params: []; result: null };
  "frame.trackAnalyticsEvent": { params: [name: string, params: { [key: string]: Json }]; result: null };
  "frame.useResolvedInitialRoute": { params: []; result: { initialRoute: string; ready: boolean } };
  "frame.prepareLaunch": { params: []; result: { target: string; onboarded: boolean } };
  "frame.finishLaunch": { params: [target: string, skipOnboarding: string]; result: string };
  "frame.getScreens": { params: []; result: { screens: ScreenInfo[]; tabs: TabInfo[] } };
  "frame.resolveUrlPath": {
    params: [url: string];
    result: { screen: string; params: { [key: string]: string } } | null;
  };
  "frame.buildUrlPath": { params: [screen: string, params: { [key: string]: Json }]; result: string };
  "frame.getIvraWebRouteSurface": { params: [route: string]; result: string };
  "frame.useIvraWebLayout": { params: [width: number]; result: WebLayout };
  "frame.getIvraPlatformCapabilities": {
    params: [facilities: { speech: boolean; share: boolean }];
    result: { isWeb: boolean; capabilities: { [id: string]: Json } };
  };

  "frame.getTranslationTable": { params: [locale: string]; result: { [key: string]: Json } };
  "frame.getSavedLanguage": { params: []; result: string | null };
  "frame.setLocale": { params: [code: string]; result: Json };
  "frame.buildAppTheme": { params: [presetName: string, dark: boolean]; result: AppTheme };
  "frame.getAppearance": {
    params: [];
    result: { themeMode: string; isDarkMode: boolean; themeName: string; textSize: string; scale: number };
  };

  "account.hasFirebaseConfig": { params: []; result: boolean };
}

export type Method = keyof Operations;
export type Params<M extends Method> = Operations[M]["params"];
export type ResultOf<M extends Method> = Operations[M]["result"];
