import { afterEach, describe, expect, it, vi } from "vitest";
import { accountActions } from "./authActions";

afterEach(() => vi.unstubAllGlobals());

describe("account actions", () => {
  it("outside the sign-in provider refuse every operation without asking the core", async () => {
    const fetch = vi.fn();
    vi.stubGlobal("fetch", fetch);
    const actions = accountActions(false, "AuthProvider is not mounted for this screen.");
    const answers = await Promise.all([
      actions.signUpWithEmail({ email: "a@b.co", password: "12345678", profile: { firstName: "", lastName: "", email: "" }, stepKey: "x" }),
      actions.signInWithEmail({ email: "a@b.co", password: "1", stepKey: "x" }),
      actions.signInWithProvider("google", "x"),
      actions.signInAnonymously("x"),
      actions.signOut(),
      actions.refreshProfile(),
    ]);
    for (const answer of answers) {
      expect(answer).toEqual({ ok: false, code: "auth_provider_missing", message: "AuthProvider is not mounted for this screen." });
    }
    expect(fetch).not.toHaveBeenCalled();
  });

  it("inside it turn a core that does not answer into a failed outcome", async () => {
    vi.stubGlobal("fetch", vi.fn().mockRejectedValue(new Error("the core is gone")));
    const answer = await accountActions(true, "").signInAnonymously("account_access");
    expect(answer.ok).toBe(false);
    expect(answer.code).toBe("auth/internal-error");
  });
});
