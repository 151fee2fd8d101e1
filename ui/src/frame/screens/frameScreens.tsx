// The frame's own screens and tabs (onboarding, settings, information screens).
import { AboutScreen, AdditionalResourcesScreen, HowToUseScreen, SupportScreen } from "../info/InfoScreens";
import { OnboardingScreen } from "../onboarding/OnboardingScreen";
import { SettingsTab } from "../settings/SettingsTab";
import { type ScreenRegistry } from "./registry";

export const frameRegistry: ScreenRegistry = {
  screens: {
    Onboarding: () => <OnboardingScreen />,
    // Registered by the stack but opened by nothing; it shows the same guided setup.
    NameOnboarding: () => <OnboardingScreen />,
    Support: () => <SupportScreen />,
    AdditionalResources: () => <AdditionalResourcesScreen />,
    IvraHowToUse: () => <HowToUseScreen />,
    About: () => <AboutScreen />,
  },
  tabs: {
    Settings: () => <SettingsTab />,
  },
};
