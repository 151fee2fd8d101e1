// The account operations a screen may run. Inside the sign-in provider they go to the core;
// outside it (the stand-by value) each one fails at once with "auth_provider_missing", so a
// screen shown outside the provider never signs anybody in or out by accident.
import { call } from "../bridge/client";
import type { AccountOutcome } from "../bridge/operations";

export interface AccountActions {
  signUpWithEmail: (request: {
    email: string;
    password: string;
    profile: { firstName: string; lastName: string; email: string };
    stepKey: string;
  }) => Promise<AccountOutcome>;
  signInWithEmail: (request: { email: string; password: string; stepKey: string }) => Promise<AccountOutcome>;
  signInWithProvider: (provider: "google" | "apple", stepKey: string) => Promise<AccountOutcome>;
  signInAnonymously: (stepKey: string) => Promise<AccountOutcome>;
  signOut: () => Promise<AccountOutcome>;
  refreshProfile: () => Promise<AccountOutcome>;
}

// A bridge failure (the core not answering) arrives as a failed outcome, never as a throw.
async function outcome(run: () => Promise<AccountOutcome>): Promise<AccountOutcome> {
  try {
    return await run();
  } catch (error) {
    return { ok: false, code: "auth/internal-error", message: error instanceof Error ? error.message : String(error) };
  }
}

export function accountActions(mounted: boolean, missingMessage: string): AccountActions {
  if (!mounted) {
    const refuse = async (): Promise<AccountOutcome> => ({ ok: false, code: "auth_provider_missing", message: missingMessage });
    return {
      signUpWithEmail: refuse,
      signInWithEmail: refuse,
      signInWithProvider: refuse,
      signInAnonymously: refuse,
      signOut: refuse,
      refreshProfile: refuse,
    };
  }
  return {
    signUpWithEmail: (request) => outcome(() => call("account.signUpWithEmail", request)),
    signInWithEmail: (request) => outcome(() => call("account.signInWithEmail", request)),
    signInWithProvider: (provider, stepKey) => outcome(() => call("account.signInWithProvider", provider, { stepKey })),
    signInAnonymously: (stepKey) => outcome(() => call("account.signInAnonymously", stepKey)),
    signOut: () => outcome(async () => (await call("account.signOut")) as unknown as AccountOutcome),
    refreshProfile: () => outcome(() => call("account.refreshProfile")),
  };
}
