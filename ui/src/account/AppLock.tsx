// The lock screen: asks for the PIN or password before the tabs open. The core compares the code
// with its stored hash and keeps the count of wrong entries and the lockout; this screen shows
// them and counts the lockout down.
import { useCallback, useEffect, useState } from "react";
import { call } from "../bridge/client";
import { useNavigation } from "../frame/navigation/navigation";
import { useAppTheme, useDarkMode, useT } from "../frame/providers";
import { Keypad, MessageDialog, PinDots, type Message } from "./parts";
import "./account.css";

export const LOCK_COLORS = {
  light: { page: "#FFFCF5", card: "#FFFFFF", text: "#111111", secondary: "#5B6473", entry: "#F8F7FB", border: "#E0E7F3" },
  dark: { page: "#070A10", card: "#111722", text: "#F8FAFF", secondary: "#A7B1C2", entry: "#0D1320", border: "#273244" },
};

const MAX_CODE = 64;
export const BUTTON_FILL = "#5068E0";
export const DANGER = "#D70015";

export function AppLock() {
  const t = useT();
  const navigation = useNavigation();
  const dark = useDarkMode();
  const theme = useAppTheme();
  const colors = dark ? LOCK_COLORS.dark : LOCK_COLORS.light;
  const tint = theme.brandForMode && theme.brandForMode !== "#888888" ? theme.brandForMode : "#6C86FF";
  // White text needs a deeper fill than the tint to stay readable.
  const buttonFill = BUTTON_FILL;

  const [kind, setKind] = useState<"pin" | "password" | null>(null);
  const [entry, setEntry] = useState("");
  const [lockedUntil, setLockedUntil] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const [checking, setChecking] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);

  useEffect(() => {
    let cancelled = false;
    call("account.getAppLockState").catch(() => null).then((state) => {
      if (cancelled) return;
      if (!state || !state.enabled || !state.hasCode) {
        navigation.reset("MainTabs");
        return;
      }
      setKind(state.kind ?? "password");
      if (state.retryInMs > 0) setLockedUntil(Date.now() + state.retryInMs);
    });
    return () => {
      cancelled = true;
    };
  }, [navigation]);

  const lockedOut = lockedUntil > now;
  useEffect(() => {
    if (!lockedOut) return;
    const timer = window.setInterval(() => setNow(Date.now()), 500);
    return () => window.clearInterval(timer);
  }, [lockedOut]);

  const submit = useCallback(
    async (code: string) => {
      if (checking) return;
      if (lockedUntil > Date.now()) {
        setMessage({ title: t("app_lock.lockout.title"), body: t("app_lock.lockout.body") });
        return;
      }
      setChecking(true);
      try {
        const result = await call("account.verifyAppLockCode", code);
        if (result.ok) {
          navigation.reset("MainTabs");
          return;
        }
        setEntry("");
        if (result.retryInMs && result.retryInMs > 0) {
          setLockedUntil(Date.now() + result.retryInMs);
          setNow(Date.now());
        }
        if (result.reason === "locked") {
          setMessage({ title: t("app_lock.lockout.title"), body: t("app_lock.lockout.body") });
        } else {
          setMessage({ title: t("app_lock.incorrect.title"), body: t("app_lock.incorrect.body") });
        }
      } catch {
        setEntry("");
        setMessage({ title: t("app_lock.incorrect.title"), body: t("app_lock.incorrect.body") });
      } finally {
        setChecking(false);
      }
    },
    [checking, lockedUntil, navigation, t],
  );

  const onDigit = useCallback(
    (digit: string) => {
      if (lockedUntil > Date.now() || checking || message) return;
      setEntry((current) => {
        if (current.length >= 4) return current;
        const next = current + digit;
        if (next.length === 4) void submit(next);
        return next;
      });
    },
    [lockedUntil, checking, message, submit],
  );
  const onDelete = useCallback(() => {
    if (lockedUntil > Date.now() || message) return;
    setEntry((current) => current.slice(0, -1));
  }, [lockedUntil, message]);

  if (!kind) return <div className="ivra-lock-page" style={{ background: colors.page }} />;
  const seconds = Math.ceil((lockedUntil - now) / 1000);
  return (
    <div className="ivra-lock-page" data-lock-kind={kind} style={{ background: colors.page, color: colors.text }}>
      <div className="ivra-lock-card" style={{ background: colors.card, borderColor: colors.border }}>
        <svg width="40" height="40" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke={tint} strokeWidth="2">
          {kind === "pin" ? (
            <path d="M5 4h2v2H5zM11 4h2v2h-2zM17 4h2v2h-2zM5 10h2v2H5zM11 10h2v2h-2zM17 10h2v2h-2zM5 16h2v2H5zM11 16h2v2h-2zM17 16h2v2h-2z" />
          ) : (
            <path d="M14 10a4 4 0 1 0-3.9 4H12v2h2v2h2v2h4v-4l-6.1-6" />
          )}
        </svg>
        <span className="ivra-lock-badge" style={{ color: tint }}>
          {t("security_branding.ivra.badge")}
        </span>
        <h1>{t("security_branding.ivra.unlock_title")}</h1>
        <p style={{ color: colors.secondary }}>{t(kind === "pin" ? "app_lock.enter_pin" : "app_lock.enter_password")}</p>
        {lockedOut && (
          <span className="ivra-lock-pill" data-lockout={seconds} style={{ background: colors.entry, color: colors.text }}>
            {t("app_lock.try_again_in", { seconds })}
          </span>
        )}
        {kind === "pin" ? (
          <>
            <PinDots length={4} filled={entry.length} color={tint} empty={colors.secondary} />
            <Keypad
              onDigit={onDigit}
              onDelete={onDelete}
              disabled={lockedOut || checking}
              deleteLabel="⌫"
              keyStyle={{ background: colors.entry, color: colors.text, borderColor: colors.border }}
            />
          </>
        ) : (
          <form
            style={{ width: "100%", display: "flex", flexDirection: "column", gap: 10 }}
            onSubmit={(event) => {
              event.preventDefault();
              void submit(entry);
            }}
          >
            <input
              className="ivra-lock-field"
              type="password"
              name="app-lock-password"
              autoFocus
              maxLength={MAX_CODE}
              value={entry}
              placeholder={t("app_lock.password_placeholder")}
              aria-label={t("app_lock.password_placeholder")}
              onChange={(event) => setEntry(event.target.value.slice(0, MAX_CODE))}
              style={{ background: colors.entry, color: colors.text, borderColor: colors.border }}
            />
            <button
              type="submit"
              className="ivra-account-button"
              data-action="unlock"
              disabled={checking}
              style={{ background: buttonFill, color: "#FFFFFF", borderColor: buttonFill }}
            >
              {checking ? t("app_lock.checking") : t("app_lock.unlock")}
            </button>
          </form>
        )}
      </div>
      {message && (
        <MessageDialog message={message} tint={buttonFill} closeLabel={t("security_wizard.ok")} onClose={() => setMessage(null)} />
      )}
    </div>
  );
}
