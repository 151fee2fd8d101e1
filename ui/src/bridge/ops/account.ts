// Sign-in, the account screen and the profile.
import "../operations";

declare module "../operations" {
  interface AccountOutcome {
    ok: boolean;
    user?: Json;
    code?: string;
    message?: string;
  }
  interface ProfileRecord {
    firstName: string;
    lastName: string;
    email: string;
    birthday: string;
    avatarUri: string | null;
  }
  interface ProfileAnswer {
    profile: ProfileRecord;
    displayAvatar: string | null;
    today?: string;
  }
  interface StreakStats {
    currentStreak: number;
    longestStreak: number;
    lastActiveDayKey: string | null;
    unlockedThresholds: number[];
  }
  interface BadgeAchievement {
    id: string;
    counterId: string;
    counterTitle: string;
    threshold: number;
    earnedAt: string;
  }
  interface Operations {
    "account.signUpWithEmail": {
      params: [request: { email: string; password: string; profile: { firstName: string; lastName: string; email: string }; stepKey: string }];
      result: AccountOutcome;
    };
    "account.signInWithEmail": { params: [request: { email: string; password: string; stepKey: string }]; result: AccountOutcome };
    "account.signInAnonymously": { params: [stepKey: string]; result: AccountOutcome };
    "account.signInWithProvider": {
      params: [provider: string, options: { stepKey?: string; openBrowser?: boolean }];
      result: AccountOutcome;
    };
    "account.cancelProviderSignIn": { params: []; result: boolean };
    "account.completeProviderSignIn": { params: [provider: string, redirectAddress: string]; result: AccountOutcome };
    "account.validateAccountAccessForm": {
      params: [form: { mode: string; email: string; password: string; confirmPassword: string }];
      result: string | null;
    };
    "account.mapAuthErrorMessage": { params: [error: { code: string; message: string }, mode: string]; result: string | null };
    "account.getAccountAccessSetup": {
      params: [stepKey: string];
      result: {
        circleContext: boolean;
        providers: { google: boolean; apple: boolean };
        sessionKeeping: "secret_service" | "memory";
        termsUrl: string;
        privacyUrl: string;
      };
    };
    "account.loadProfile": { params: []; result: ProfileAnswer };
    "account.saveProfile": {
      params: [fields: { firstName: string; lastName: string; email: string; birthday: string }];
      result: ProfileAnswer;
    };
    "account.setProfilePicture": { params: [dataUrl: string]; result: ProfileAnswer };
    "account.removeProfilePicture": { params: []; result: ProfileAnswer };
    "account.checkProfileForm": {
      params: [fields: { firstName: string; lastName: string; email: string; birthday: string }];
      result: { emailValid: boolean; birthdayValid: boolean };
    };
    "account.refreshProfile": { params: []; result: { ok: boolean; code?: string; message?: string } };
    "conversation.getIvraChatStreakStats": { params: []; result: StreakStats };
    "conversation.findNextCountUpBadge": { params: [n: number]; result: { threshold: number; key: string } | null };
    "conversation.listBadgeAchievements": { params: []; result: BadgeAchievement[] };
  }
}
export {};
