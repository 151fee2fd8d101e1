// The account screen: sign up or sign in with e-mail and password, with Google or Apple in the
// system browser, or as a guest; with a person signed in, the signed-in card and log out. The
// auth gate shows it in place of the app while nobody is signed in; Settings opens it too.
// The rules (form checks, which message a failure shows, which providers are offered) are the
// core's; this screen renders what it answers.
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { call, callOr, onCoreEvent } from "../bridge/client";
import { ProductLockup } from "../frame/appearance/Lockup";
import { Alert, type AlertState } from "../frame/components/Alert";
import type { Route } from "../frame/navigation/navigation";
import { useAppTheme, useAuth, useDarkMode, useT } from "../frame/providers";
import { accountActions } from "./authActions";
import "./accountAccess.css";

type Mode = "signin" | "signup";
type Busy = null | "email" | "google" | "apple" | "guest" | "logout";

// The mode the next account screen starts in: after a log out (from this screen or Settings),
// the gate shows sign-in.
let nextDefaultMode: Mode | null = null;
let someoneWasSignedIn = false;
onCoreEvent("account.authStateChanged", (user) => {
  if (user === null && someoneWasSignedIn) nextDefaultMode = "signin";
  someoneWasSignedIn = user !== null;
});

const COLORS = {
  light: {
    page: "#FFFCF5",
    card: "#FFFDFC",
    cardBorder: "rgba(245, 158, 11, 0.14)",
    caption: "#7B8AA3",
    accent: "#F59E0B",
    badge: "#FEF3C7",
    muted: "#F8FAFC",
    other: "#FFFDFC",
    text: "#111827",
    secondary: "#4B5563",
    danger: "#C62828",
  },
  dark: {
    page: "#11131A",
    card: "#171A1F",
    cardBorder: "rgba(251, 191, 36, 0.16)",
    caption: "#AEB8C6",
    accent: "#FBBF24",
    badge: "#1F2937",
    muted: "#121418",
    other: "#101214",
    text: "#F3F4F6",
    secondary: "#C5CCD6",
    danger: "#FF8A80",
  },
};

interface Setup {
  circleContext: boolean;
  providers: { google: boolean; apple: boolean };
  sessionKeeping: "secret_service" | "memory";
  termsUrl: string;
  privacyUrl: string;
}

function textParam(value: unknown, fallback: string): string {
  return typeof value === "string" && value !== "" ? value : fallback;
}

function Envelope() {
  return (
    <svg width="20" height="20" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2">
      <rect x="3" y="5" width="18" height="14" rx="2" />
      <path d="M3 7l9 6 9-6" />
    </svg>
  );
}

function ProviderMark({ provider }: { provider: "google" | "apple" | "guest" }) {
  if (provider === "google") {
    return (
      <svg width="24" height="24" viewBox="0 0 24 24" aria-hidden="true">
        <circle cx="12" cy="12" r="11" fill="#fff" stroke="#DADCE0" />
        <path d="M16.5 12.2h-4.3v1.9h2.4c-.3 1.2-1.3 1.9-2.4 1.9a2.9 2.9 0 1 1 1.9-5.1l1.4-1.4A4.9 4.9 0 1 0 17 12c0-.3 0-.5-.5-.8z" fill="#4285F4" />
      </svg>
    );
  }
  if (provider === "apple") {
    return (
      <svg width="22" height="22" viewBox="0 0 24 24" aria-hidden="true" fill="currentColor">
        <path d="M16.4 12.6c0-2.3 1.9-3.4 2-3.5-1.1-1.6-2.8-1.8-3.4-1.8-1.4-.1-2.8.9-3.5.9s-1.8-.8-3-.8c-1.5 0-3 .9-3.8 2.3-1.6 2.8-.4 7 1.2 9.3.8 1.1 1.7 2.4 2.9 2.3 1.2 0 1.6-.7 3-.7s1.8.7 3 .7c1.3 0 2.1-1.1 2.8-2.3.9-1.3 1.3-2.6 1.3-2.6s-2.5-1-2.5-3.8zM14.2 5.8c.6-.8 1.1-1.9 1-3-.9 0-2.1.6-2.7 1.4-.6.7-1.1 1.8-1 2.9 1 .1 2.1-.5 2.7-1.3z" />
      </svg>
    );
  }
  return (
    <svg width="24" height="24" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2">
      <circle cx="12" cy="8" r="4" />
      <path d="M4 21c1.5-4 4.5-6 8-6s6.5 2 8 6" />
    </svg>
  );
}

function Spin() {
  return <span className="ivra-access-spinner" role="progressbar" aria-label="busy" />;
}

export function AccountAccess({ route }: { route?: Route }) {
  const t = useT();
  const auth = useAuth();
  const dark = useDarkMode();
  const theme = useAppTheme();
  const colors = dark ? COLORS.dark : COLORS.light;
  const params = (route?.params ?? {}) as { [key: string]: unknown };
  const stepKey = textParam(params.stepKey, "account_access");
  const [mode, setMode] = useState<Mode>(() => {
    const given = params.mode === "signin" || params.mode === "signup" ? params.mode : null;
    const chosen = given ?? nextDefaultMode ?? "signup";
    nextDefaultMode = null;
    return chosen;
  });
  const [setup, setSetup] = useState<Setup | null>(null);
  const [showEmail, setShowEmail] = useState(false);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [firstName, setFirstName] = useState("");
  const [lastName, setLastName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [confirmLogout, setConfirmLogout] = useState(false);
  const [legal, setLegal] = useState<null | "terms" | "privacy">(null);
  const actions = useMemo(() => accountActions(auth.mounted, t("auth.error_provider_missing")), [auth.mounted, t]);

  useEffect(() => {
    let cancelled = false;
    call("account.getAccountAccessSetup", stepKey).then(
      (value) => !cancelled && setSetup(value),
      () => {},
    );
    // E-mail and names start with the local profile's values.
    call("account.loadProfile").then((answer) => {
      if (cancelled) return;
      setEmail((current) => current || answer.profile.email);
      setFirstName((current) => current || answer.profile.firstName);
      setLastName((current) => current || answer.profile.lastName);
    }, () => {});
    return () => {
      cancelled = true;
    };
  }, [stepKey]);

  const circle = setup?.circleContext ?? false;
  const configured = auth.isConfigured;
  const disabled = !configured || busy !== null;

  const showFailure = async (failure: { code?: string; message?: string }, fallbackKey: string | null) => {
    const shown = await callOr(null, "account.mapAuthErrorMessage", { code: failure.code ?? "", message: failure.message ?? "" }, mode);
    if (shown === null && failure.code === "auth_cancelled") return;
    setError(shown ?? (fallbackKey ? t(fallbackKey) : null));
  };

  const submitEmail = async () => {
    if (busy) return;
    setError(null);
    const problem = await callOr(t("auth.error_generic_signin"), "account.validateAccountAccessForm", {
      mode,
      email,
      password,
      confirmPassword: confirm,
    });
    if (problem) {
      setError(problem);
      return;
    }
    setBusy("email");
    const trimmedEmail = email.trim();
    const result =
      mode === "signup"
        ? await actions.signUpWithEmail({
            email: trimmedEmail,
            password,
            profile: { firstName: firstName.trim(), lastName: lastName.trim(), email: trimmedEmail },
            stepKey,
          })
        : await actions.signInWithEmail({ email: trimmedEmail, password, stepKey });
    setBusy(null);
    if (!result.ok) await showFailure(result, null);
    else setPassword("");
  };

  const runProvider = async (which: "google" | "apple" | "guest") => {
    if (busy) return;
    setError(null);
    setBusy(which);
    const result = which === "guest" ? await actions.signInAnonymously(stepKey) : await actions.signInWithProvider(which, stepKey);
    setBusy(null);
    if (!result.ok) await showFailure(result, which === "guest" ? "auth.error_guest_continue" : "auth.error_provider_continue");
  };

  const logOut = async () => {
    setConfirmLogout(false);
    setBusy("logout");
    const result = await actions.signOut();
    setBusy(null);
    if (!result.ok) {
      setError(t("auth.signed_in.logout_failed"));
      return;
    }
    setError(null);
    setShowEmail(false);
    setMode("signin");
    nextDefaultMode = "signin";
  };

  const title = circle
    ? t(mode === "signup" ? "auth.circles.sign_up_title" : "auth.circles.sign_in_title")
    : t(mode === "signup" ? "auth.ivra.sign_up_title" : "auth.ivra.sign_in_title");
  const eyebrow = circle ? t(stepKey === "ivra-circle-invite" ? "auth.circles.eyebrow_invite" : "auth.circles.eyebrow") : null;

  const button = (kind: "primary" | "muted" | "other", content: ReactNode, onClick: () => void, extra: { [k: string]: string } = {}, isDisabled = disabled) => (
    <button
      type="button"
      className={`ivra-access-button ivra-access-${kind}`}
      style={
        kind === "primary"
          ? { background: theme.brandForMode, color: theme.textOnBrand }
          : kind === "muted"
            ? { background: colors.muted, color: colors.text, borderColor: colors.cardBorder }
            : { background: colors.other, color: colors.text, borderColor: colors.cardBorder }
      }
      disabled={isDisabled}
      onClick={onClick}
      {...extra}
    >
      {content}
    </button>
  );

  const field = (label: string, value: string, set: (value: string) => void, options: { type?: string; placeholder?: string; name: string; autoComplete?: string }) => (
    <label className="ivra-access-field" style={{ color: colors.secondary }}>
      <span>{label}</span>
      <input
        name={options.name}
        type={options.type ?? "text"}
        value={value}
        placeholder={options.placeholder}
        autoComplete={options.autoComplete}
        disabled={!configured}
        onChange={(event) => set(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter") void submitEmail();
        }}
        style={{ background: colors.page, borderColor: colors.cardBorder, color: colors.text }}
      />
    </label>
  );

  const errorLine = error ? (
    <p className="ivra-access-error" role="alert" style={{ color: colors.danger }}>
      {error}
    </p>
  ) : null;

  const signedIn = auth.user;
  const card = signedIn ? (
    <div className="ivra-access-signed-in" data-signed-in="">
      <div className="ivra-access-badge" style={{ background: colors.badge, color: colors.accent }}>
        <svg width="22" height="22" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2.2">
          <circle cx="12" cy="12" r="9" />
          <path d="M8 12.5l2.6 2.6L16 9.7" />
        </svg>
      </div>
      <h2 style={{ color: colors.text }}>{t("auth.signed_in.title")}</h2>
      <p style={{ color: colors.text }}>{signedIn.email || signedIn.displayName || t("auth.signed_in.fallback")}</p>
      <p style={{ color: colors.secondary }}>{t("auth.signed_in.caption")}</p>
      {setup?.sessionKeeping === "memory" && (
        <p data-memory-only="" style={{ color: colors.secondary }}>
          {t("auth.signed_in.memory_only")}
        </p>
      )}
      {errorLine}
      {button("muted", <>{busy === "logout" && <Spin />}{t("auth.signed_in.logout")}</>, () => setConfirmLogout(true), { "data-action": "logout" }, busy !== null)}
    </div>
  ) : (
    <>
      {showEmail ? (
        <form
          className="ivra-access-form"
          onSubmit={(event) => {
            event.preventDefault();
            void submitEmail();
          }}
        >
          {field(t("auth.email_label"), email, setEmail, { name: "email", type: "email", placeholder: t("auth.email_placeholder"), autoComplete: "email" })}
          {field(t("auth.password_label"), password, setPassword, {
            name: "password",
            type: "password",
            placeholder: t("auth.password_placeholder"),
            autoComplete: mode === "signup" ? "new-password" : "current-password",
          })}
          {mode === "signup" && (
            <>
              {field(t("auth.confirm_password_label"), confirm, setConfirm, { name: "confirmPassword", type: "password", placeholder: t("auth.password_placeholder"), autoComplete: "new-password" })}
              <div className="ivra-access-names">
                {field(t("auth.first_name"), firstName, setFirstName, { name: "firstName", placeholder: t("auth.first_name_placeholder"), autoComplete: "given-name" })}
                {field(t("auth.last_name"), lastName, setLastName, { name: "lastName", placeholder: t("auth.last_name_placeholder"), autoComplete: "family-name" })}
              </div>
            </>
          )}
          {errorLine}
          {button("primary", <>{busy === "email" ? <Spin /> : <Envelope />}{t(mode === "signup" ? "auth.sign_up_button" : "auth.sign_in_button")}</>, () => void submitEmail(), { "data-action": "submit-email" })}
          <button type="button" className="ivra-access-link" style={{ color: colors.accent }} onClick={() => setShowEmail(false)}>
            {t("auth.hide_email_form")}
          </button>
        </form>
      ) : (
        button("primary", <><Envelope />{t("auth.show_email_form")}</>, () => setShowEmail(true), { "data-action": "show-email" })
      )}
      <p className="ivra-access-social" style={{ color: colors.caption }}>
        {t("auth.social_cta")}
      </p>
      {setup?.providers.google &&
        button("other", <>{busy === "google" ? <Spin /> : <ProviderMark provider="google" />}{t("auth.oauth_google")}</>, () => void runProvider("google"), { "data-action": "google" })}
      {setup?.providers.apple &&
        button("other", <>{busy === "apple" ? <Spin /> : <ProviderMark provider="apple" />}{t("auth.oauth_apple")}</>, () => void runProvider("apple"), { "data-action": "apple" })}
      {!circle &&
        button("other", <>{busy === "guest" ? <Spin /> : <ProviderMark provider="guest" />}{t("auth.ivra.oauth_guest")}</>, () => void runProvider("guest"), { "data-action": "guest" })}
      {(busy === "google" || busy === "apple") && (
        <button type="button" className="ivra-access-link" style={{ color: colors.accent }} data-action="cancel-provider" onClick={() => void call("account.cancelProviderSignIn").catch(() => null)}>
          {t("common.cancel")}
        </button>
      )}
      {!showEmail && errorLine}
    </>
  );

  const legalUrl = legal === "terms" ? setup?.termsUrl : setup?.privacyUrl;
  return (
    <div className="ivra-access-page" data-account-access={mode} style={{ background: colors.page, color: colors.text }}>
      <section className="ivra-access-column">
        <ProductLockup appearance={dark ? "dark" : "light"} />
        {eyebrow && (
          <p className="ivra-access-eyebrow" style={{ color: colors.accent }}>
            {eyebrow}
          </p>
        )}
        <h1 className="ivra-access-title">{title}</h1>
        <p className="ivra-access-subheading" style={{ color: colors.secondary }}>
          {t(circle ? "auth.circles.subheading" : "auth.ivra.subheading")}
        </p>
        <p className="ivra-access-trust" style={{ color: colors.caption }}>
          {t(circle ? "auth.circles.trust_note" : "auth.ivra.trust_note")}
        </p>
        <div className="ivra-access-card" style={{ background: colors.card, borderColor: colors.cardBorder }}>
          {card}
        </div>
        <footer className="ivra-access-footer" style={{ color: colors.secondary }}>
          {!configured && (
            <p className="ivra-access-error" data-missing-config="" style={{ color: colors.danger }}>
              {t("auth.missing_config")}
            </p>
          )}
          {!signedIn && (
            <button
              type="button"
              className="ivra-access-link"
              style={{ color: colors.accent }}
              data-action="switch-mode"
              onClick={() => {
                setError(null);
                setMode(mode === "signup" ? "signin" : "signup");
              }}
            >
              {t(mode === "signup" ? "auth.switch_to_sign_in" : "auth.switch_to_sign_up")}
            </button>
          )}
          {!signedIn && mode === "signup" && (
            <p className="ivra-access-legal">
              {t("auth.legal_prefix")}
              <button type="button" className="ivra-access-link inline" style={{ color: colors.accent }} onClick={() => setLegal("terms")}>
                {t("auth.terms")}
              </button>
              {t("auth.legal_and")}
              <button type="button" className="ivra-access-link inline" style={{ color: colors.accent }} onClick={() => setLegal("privacy")}>
                {t("auth.privacy")}
              </button>
              .
            </p>
          )}
        </footer>
      </section>
      {legal && (
        <div className="ivra-access-legal-page" role="dialog" aria-modal="true" style={{ background: colors.page, color: colors.text }}>
          <header>
            <button type="button" className="ivra-access-link" style={{ color: colors.accent }} onClick={() => setLegal(null)}>
              {t("common.close")}
            </button>
            <h2>{t(legal === "terms" ? "auth.terms" : "auth.privacy")}</h2>
            <span />
          </header>
          <div className="ivra-access-legal-body">
            <h3>{t("auth.legal_prefix")}</h3>
            <p style={{ color: colors.secondary }}>{t("auth.subheading")}</p>
            {legalUrl &&
              button("primary", t(legal === "terms" ? "auth.terms" : "auth.privacy"), () => void call("frame.openOutsideAddress", legalUrl).catch(() => null), {}, false)}
          </div>
        </div>
      )}
      {confirmLogout && (
        <Alert
          alert={{
            title: t("auth.signed_in.logout_title"),
            message: t("auth.signed_in.logout_message"),
            buttons: [
              { label: t("common.cancel"), tone: "cancel", onPress: () => setConfirmLogout(false) },
              { label: t("auth.signed_in.logout"), tone: "destructive", onPress: () => void logOut() },
            ],
          } satisfies AlertState}
          onClose={() => setConfirmLogout(false)}
          okLabel={t("common.ok")}
        />
      )}
    </div>
  );
}
