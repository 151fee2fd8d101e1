// Operations of the way in: onboarding, the Settings tab and the information screens.
declare module "../operations" {
  interface OnboardingSlideRecord {
    id: string;
    bg: string;
    title: string;
    desc: string;
    titleKey: string;
    descKey: string;
    stepKey: string;
  }
  interface OnboardingStart {
    language: { selectedLanguage: string; deviceCode: string; deviceSupported: boolean; deviceLabel: string; settled: boolean };
    stored: { startTopicKey: string | null; consentChoice: "allow" | "decline" | null };
    locale: string;
    privacyPolicyUrl: string;
  }
  interface SupportSettingsRecord {
    supportEmail: string;
    feedbackFormUrl: string;
    termsUrl: string;
    privacyPolicyUrl: string;
    medicalDisclaimerUrl: string;
    storeListingUrl: string;
  }
  interface ProfileCardRecord {
    firstName: string;
    lastName: string;
    displayName: string;
    email: string;
    avatarUri: string | null;
  }
  interface Operations {
    "frame.buildOnboardingSlides": { params: [locale?: string]; result: OnboardingSlideRecord[] };
    "frame.startOnboarding": { params: []; result: OnboardingStart };
    "frame.languageSlideSettled": { params: [deviceCode: string, deviceSupported: boolean, selected: string]; result: boolean };
    "frame.onboardingDefaultTopicKey": { params: [topics: Json]; result: string };
    "frame.recordOnboardingConsent": { params: [choice: "allow" | "decline"]; result: Json };
    "frame.completeOnboarding": {
      params: [options: { startTopic: string; consentChoice: "allow" | "decline"; stepIndex: number; locale: string }];
      result: { startTopicKey: string; consent: string };
    };
    "frame.getAiDataConsent": { params: []; result: "allow" | "decline" | null };
    "frame.setAiDataConsent": { params: [choice: "allow" | "decline"]; result: string };
    "frame.getRecordedShareCount": { params: []; result: number };
    "frame.incrementRecordedShareCount": { params: []; result: number };
    "frame.getSettingsTexts": { params: [keys: string[], params?: { [name: string]: string }]; result: { [key: string]: string } };
    "frame.getSupportSettings": { params: []; result: SupportSettingsRecord };
    "frame.buildSupportMailLink": { params: [subject: string]; result: string };
    "frame.readProfileCard": { params: []; result: ProfileCardRecord };
    "frame.askForReviewNow": { params: []; result: null };
    "frame.getTranslationObject": { params: [path: string, fallback?: Json]; result: Json };
    "frame.setGPTForceUILanguage": { params: [value: boolean]; result: null };
    "account.signOut": { params: []; result: Json };
    "conversation.listIvraChatTopics": { params: []; result: ChatTopic[] };
    "conversation.orderIvraTopicsForPicker": { params: [topics: ChatTopic[]]; result: ChatTopic[] };
  }
}
export {};
