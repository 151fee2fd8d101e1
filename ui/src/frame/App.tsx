// The application root: start-up effects, the provider stack and the auth gate around the
// root navigator. The navigator is keyed by the language, so a change of language rebuilds it.
import { useEffect, type ReactNode } from "react";
import { call } from "../bridge/client";
import { ChatHome } from "../conversation/ChatHome";
import { ThoughtChat } from "../conversation/ThoughtChat";
import { ThreadsTab } from "../conversation/ThreadsTab";
import { CelebrationPreferenceProvider, GlobalCelebrationProvider } from "./appearance/celebration";
import { ErrorBoundary } from "./ErrorBoundary";
import { LanguageScreen } from "./language/LanguageScreen";
import { MainTabs } from "./navigation/MainTabs";
import { RootNavigator, Spinner, type Route } from "./navigation/navigation";
import {
  AppearanceProvider,
  AuthProvider,
  I18nProvider,
  ThemeProvider,
  useAppTheme,
  useAuth,
  useI18n,
} from "./providers";
import { LaunchScreen } from "./screens/LaunchScreen";
import { Placeholder } from "./screens/Placeholder";
import { WebModal } from "./screens/WebModal";
import { frameRegistry } from "./screens/frameScreens";
import { setBuiltScreens, type ScreenRegistry } from "./screens/registry";
import { memoryRegistry } from "../memory/screens";
import { checkinsRegistry } from "../checkins/screens";
import { accountRegistry } from "../account/screens";
import { programsRegistry } from "../programs/screens";
import { safetyRegistry } from "../safety/screens";
import { remindersRegistry } from "../reminders/screens";
import { griefRegistry } from "../grief/screens";
import { localModelRegistry } from "../localmodel/screens";

// Screens and tabs that each subsystem registers; they replace the placeholders below.
const REGISTRIES: ScreenRegistry[] = [
  frameRegistry,
  memoryRegistry,
  checkinsRegistry,
  accountRegistry,
  programsRegistry,
  safetyRegistry,
  remindersRegistry,
  griefRegistry,
  localModelRegistry,
];
const registeredScreens = Object.assign({}, ...REGISTRIES.map((registry) => registry.screens));
const registeredTabs = Object.assign({}, ...REGISTRIES.map((registry) => registry.tabs));

// Screens of the root stack that are not built yet. No row, button or menu of the app opens them;
// the subsystem registries below replace them as they are built.
const PLACEHOLDER_SCREENS = [
  "IvraDuoInvite",
  "IvraDuoReviewInbox",
  "IvraCirclesHome",
  "IvraCircleInvite",
  "IvraCircleAdmin",
  "IvraCircleDetail",
  "IvraCircleEnrollment",
  "IvraCircleSession",
  "IvraCircleFeedback",
  "IvraCircleRecap",
  "IvraCirclePlaybook",
  "IvraCircleReport",
  "IvraInsights",
];

// A tab whose screen is not built yet (Shared) is left out of the bar: nothing offers it.
const TAB_SCREENS: { [name: string]: () => ReactNode } = {
  Chat: () => <ChatHome />,
  Threads: () => <ThreadsTab />,
  ...registeredTabs,
};

export const SCREENS: { [name: string]: (props: { route: Route }) => ReactNode } = {
  Launch: () => <LaunchScreen />,
  MainTabs: () => <MainTabs tabs={TAB_SCREENS} />,
  WebModal: () => <WebModal />,
  Language: () => <LanguageScreen />,
  ThoughtChat: () => <ThoughtChat />,
  ...Object.fromEntries(PLACEHOLDER_SCREENS.map((name) => [name, () => <Placeholder name={name} />])),
  ...registeredScreens,
};

setBuiltScreens(Object.keys(SCREENS).filter((name) => !PLACEHOLDER_SCREENS.includes(name)));

function AuthGate() {
  const auth = useAuth();
  const { locale, t } = useI18n();
  const theme = useAppTheme();
  if (auth.initializing) {
    if (!auth.isConfigured) return <Spinner />;
    return (
      <div className="ivra-center" style={{ flexDirection: "column", background: theme.pageBg }}>
        <Spinner />
        <div style={{ marginTop: 12, color: theme.textSecondary }}>{t("ivra.app.checkingAccount")}</div>
      </div>
    );
  }
  if (auth.isConfigured && !auth.user) {
    // Configured and nobody signed in: the account screen stands in for the whole navigator.
    return SCREENS.AccountAccess({ route: { key: "AccountAccess", name: "AccountAccess", params: {} } });
  }
  return <RootNavigator key={locale} screens={SCREENS} />;
}

function useStartupEffects() {
  useEffect(() => {
    document.title = "Ivra Preview";
    call("frame.registerAppOpen").catch(() => {});
  }, []);
}

export function App() {
  useStartupEffects();
  return (
    <AuthProvider>
      <AppearanceProvider>
        <ThemeProvider>
          <I18nProvider>
            <ErrorBoundary>
              <CelebrationPreferenceProvider>
                <GlobalCelebrationProvider>
                  <AuthGate />
                </GlobalCelebrationProvider>
              </CelebrationPreferenceProvider>
            </ErrorBoundary>
          </I18nProvider>
        </ThemeProvider>
      </AppearanceProvider>
    </AuthProvider>
  );
}
