// Security & Privacy: the app-lock wizard. Step 0 chooses a PIN or a password, 1 enters it, 2
// confirms it; with a lock set, -1 shows it and -2 checks the current code before a change or a
// removal (that check counts towards the same lockout as the lock screen).
import { useCallback, useEffect, useState } from "react";
import { call, callOr } from "../bridge/client";
import { ProductLockup } from "../frame/appearance/Lockup";
import { useNavigation } from "../frame/navigation/navigation";
import { useAppTheme, useT } from "../frame/providers";
import { BUTTON_FILL, DANGER } from "./AppLock";
import { Keypad, MessageDialog, PinDots, type Message } from "./parts";
import "./account.css";

type Kind = "pin" | "password";
type Step = -2 | -1 | 0 | 1 | 2;

const STRENGTH_COLORS = ["#FF3B30", "#FF3B30", "#FF9500", "#34C759", "#30D158"];
const STRENGTH_LABELS = ["weak", "weak", "fair", "good", "excellent"];
const AUTO_LOCK_CHOICES: { minutes: number; key: string }[] = [
  { minutes: 0, key: "security_wizard.advanced.auto_lock_immediately" },
  { minutes: 1, key: "security_wizard.advanced.auto_lock_1" },
  { minutes: 5, key: "security_wizard.advanced.auto_lock_5" },
  { minutes: 10, key: "security_wizard.advanced.auto_lock_10" },
];

export function SecuritySettings() {
  const t = useT();
  const theme = useAppTheme();
  const navigation = useNavigation();
  const [step, setStep] = useState<Step | null>(null);
  const [kind, setKind] = useState<Kind>("pin");
  const [currentKind, setCurrentKind] = useState<Kind | null>(null);
  const [entry, setEntry] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [shown, setShown] = useState(false);
  const [score, setScore] = useState(0);
  const [problem, setProblem] = useState<string | null>("empty");
  const [verifyFor, setVerifyFor] = useState<"change" | "remove">("change");
  const [current, setCurrent] = useState("");
  const [busy, setBusy] = useState(false);
  const [timeout, setTimeoutMinutes] = useState(0);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);

  const load = useCallback(async () => {
    const state = await call("account.getAppLockState").catch(() => null);
    setTimeoutMinutes(state?.timeoutMinutes ?? 0);
    if (state && state.enabled && state.hasCode) {
      setCurrentKind(state.kind ?? "password");
      setStep(-1);
    } else {
      setStep(0);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  // What the core says of the code being chosen: its strength and whether it can be used.
  useEffect(() => {
    if (step !== 1 && step !== 2) return;
    let cancelled = false;
    callOr({ score: 0, kind, problem: "unknown" }, "account.checkAppLockCode", entry, kind).then((check) => {
      if (cancelled) return;
      setScore(check.score);
      setProblem(entry === "" ? "empty" : check.problem);
    });
    return () => {
      cancelled = true;
    };
  }, [entry, kind, step]);

  const clearEntries = () => {
    setEntry("");
    setConfirmation("");
    setShown(false);
  };
  const choose = (chosen: Kind) => {
    setKind(chosen);
    clearEntries();
    setStep(1);
  };
  const problemText = (name: string | null) =>
    name === "too_long"
      ? t("security_wizard.too_long")
      : kind === "pin"
        ? t("security_wizard.pin_invalid")
        : t("security_wizard.password_weak");

  const finish = async () => {
    if (problem) {
      setMessage({ title: t("alerts.error"), body: problemText(problem) });
      return;
    }
    if (entry !== confirmation) {
      setMessage({ title: t("security_wizard.incorrect"), body: t("security_wizard.code_mismatch") });
      return;
    }
    setBusy(true);
    try {
      await call("account.setAppLockCode", entry, kind);
      call("frame.trackAnalyticsEvent", "app_lock_toggle", { enabled: true }).catch(() => {});
      clearEntries();
      setCurrentKind(kind);
      setStep(-1);
      setMessage({
        title: t(kind === "pin" ? "security_wizard.pin_set" : "security_wizard.password_set"),
        body: t("security_wizard.lock_saved"),
        buttons: [
          {
            label: t("security_wizard.ok"),
            onPress: () => {
              setMessage(null);
              navigation.navigate("AppLock");
            },
          },
        ],
      });
    } catch (error) {
      setMessage({ title: t("alerts.error"), body: problemText(error instanceof Error ? error.message : null) });
    } finally {
      setBusy(false);
    }
  };

  const verify = async () => {
    if (busy) return;
    setBusy(true);
    try {
      const result =
        verifyFor === "remove" ? await call("account.removeAppLock", current) : await call("account.verifyAppLockCode", current);
      setCurrent("");
      if (result.ok) {
        if (verifyFor === "remove") {
          call("frame.trackAnalyticsEvent", "app_lock_toggle", { enabled: false }).catch(() => {});
          setCurrentKind(null);
          setMessage({ title: t("security_wizard.lock_removed"), body: t("security_branding.ivra.lock_removed") });
        }
        clearEntries();
        setStep(0);
      } else if (result.reason === "locked") {
        setMessage({ title: t("app_lock.lockout.title"), body: t("app_lock.lockout.body") });
      } else {
        setMessage({ title: t("security_wizard.incorrect"), body: t("security_wizard.code_mismatch") });
      }
    } catch {
      setMessage({ title: t("security_wizard.incorrect"), body: t("security_wizard.code_mismatch") });
    } finally {
      setBusy(false);
    }
  };

  const chooseTimeout = (minutes: number) => {
    setTimeoutMinutes(minutes);
    call("account.setAppLockTimeoutMinutes", minutes).catch(() => {});
  };

  const value = step === 2 ? confirmation : entry;
  const setValue = step === 2 ? setConfirmation : setEntry;
  const onDigit = useCallback((digit: string) => setValue((text) => (text.length >= 4 ? text : text + digit)), [setValue]);
  const onDelete = useCallback(() => setValue((text) => text.slice(0, -1)), [setValue]);

  const primary = { background: BUTTON_FILL, color: "#FFFFFF", borderColor: BUTTON_FILL };
  const summaryParts = timeout > 0 ? [t("security_wizard.advanced.auto_lock_minutes", { minutes: timeout })] : [];

  return (
    <div className="ivra-security" data-step={step ?? ""} style={{ background: theme.pageBg, color: theme.textPrimary }}>
      <div className="ivra-security-column">
        <div className="ivra-security-header">
          <button
            className="ivra-account-button"
            data-action="back"
            onClick={() => (navigation.stack.length > 1 ? navigation.goBack() : navigation.reset("MainTabs"))}
          >
            ← {t("security_wizard.back")}
          </button>
          <ProductLockup />
        </div>
        <h1>{t("security_wizard.title")}</h1>

        {step === 0 && (
          <div className="ivra-security-card">
            <h2 style={{ margin: 0 }}>{t("security_wizard.choose_lock_type")}</h2>
            <small style={{ color: theme.textSecondary }}>{t("security_wizard.pin_password_hint")}</small>
            {(["pin", "password"] as Kind[]).map((choice) => (
              <button key={choice} className="ivra-security-choice" data-choice={choice} onClick={() => choose(choice)}>
                <strong>{t(`security_wizard.${choice}_choice.title`)}</strong>
                <small>{t(`security_wizard.${choice}_choice.desc`)}</small>
                <small>{t(`security_wizard.${choice}_choice.meta`)}</small>
              </button>
            ))}
          </div>
        )}

        {(step === 1 || step === 2) && (
          <div className="ivra-security-card">
            <h2 style={{ margin: 0 }}>
              {step === 2
                ? t("security_wizard.confirm")
                : t(kind === "pin" ? "security_wizard.enter_pin" : "security_wizard.enter_password")}
            </h2>
            {kind === "pin" ? (
              <>
                <PinDots length={4} filled={value.length} color={BUTTON_FILL} empty={theme.textSecondary} />
                <Keypad
                  onDigit={onDigit}
                  onDelete={onDelete}
                  deleteLabel="⌫"
                  keyStyle={{ background: theme.cardBgMuted, color: theme.textPrimary, borderColor: theme.border }}
                />
              </>
            ) : (
              <>
                <div style={{ display: "flex", gap: 8 }}>
                  <input
                    className="ivra-lock-field"
                    type={shown ? "text" : "password"}
                    name={step === 2 ? "confirm-code" : "new-code"}
                    maxLength={64}
                    value={value}
                    autoFocus
                    placeholder={t("security_wizard.password_placeholder")}
                    aria-label={t("security_wizard.password_placeholder")}
                    onChange={(event) => setValue(event.target.value.slice(0, 64))}
                    style={{ background: theme.cardBg, color: theme.textPrimary, borderColor: theme.border }}
                  />
                  <button className="ivra-account-button" onClick={() => setShown(!shown)}>
                    {t(shown ? "security_wizard.hide" : "security_wizard.show")}
                  </button>
                </div>
                {step === 1 && entry !== "" && (
                  <div className="ivra-strength" data-score={score}>
                    {[1, 2, 3, 4].map((dot) => (
                      <span key={dot} style={{ background: dot <= score ? STRENGTH_COLORS[score] : theme.textSecondary }} />
                    ))}
                    <small>{t(`security_wizard.strength.${STRENGTH_LABELS[score]}`)}</small>
                  </div>
                )}
              </>
            )}
            {step === 1 ? (
              <button
                className="ivra-account-button"
                data-action="next"
                disabled={problem !== null}
                style={primary}
                onClick={() => setStep(2)}
              >
                {t("security_wizard.next")}
              </button>
            ) : (
              <button
                className="ivra-account-button"
                data-action="finish"
                disabled={busy || confirmation !== entry}
                style={primary}
                onClick={() => void finish()}
              >
                {busy ? t("security_wizard.checking") : t("security_wizard.finish")}
              </button>
            )}
          </div>
        )}

        {step === -1 && (
          <div className="ivra-security-card">
            <h2 style={{ margin: 0 }}>{t("security_branding.ivra.locked_title")}</h2>
            <p style={{ margin: 0 }}>
              {t(currentKind === "pin" ? "security_wizard.current_lock_pin" : "security_wizard.current_lock_password")}
            </p>
            <button
              className="ivra-account-button"
              data-action="change"
              onClick={() => {
                setVerifyFor("change");
                setStep(-2);
              }}
            >
              {t("security_wizard.change_code")}
            </button>
            <button
              className="ivra-account-button"
              data-action="remove"
              style={{ color: DANGER, borderColor: DANGER, background: "transparent" }}
              onClick={() =>
                setMessage({
                  title: t("security_wizard.disable_title"),
                  buttons: [
                    { label: t("common.cancel"), tone: "plain", onPress: () => setMessage(null) },
                    {
                      label: t("security_wizard.delete"),
                      tone: "destructive",
                      onPress: () => {
                        setMessage(null);
                        setVerifyFor("remove");
                        setStep(-2);
                      },
                    },
                  ],
                })
              }
            >
              {t("security_wizard.remove_lock")}
            </button>
          </div>
        )}

        {step === -2 && (
          <form
            className="ivra-security-card"
            onSubmit={(event) => {
              event.preventDefault();
              void verify();
            }}
          >
            <h2 style={{ margin: 0 }}>{t("security_wizard.verify_title")}</h2>
            <p style={{ margin: 0 }}>
              {t(verifyFor === "remove" ? "security_wizard.verify_remove" : "security_wizard.verify_change")}
            </p>
            <input
              className="ivra-lock-field"
              type="password"
              name="current-code"
              maxLength={64}
              autoFocus
              value={current}
              placeholder={t("security_wizard.current_code")}
              aria-label={t("security_wizard.current_code")}
              onChange={(event) => setCurrent(event.target.value.slice(0, 64))}
              style={{ background: theme.cardBg, color: theme.textPrimary, borderColor: theme.border }}
            />
            <button type="submit" className="ivra-account-button" data-action="verify" disabled={busy} style={primary}>
              {t(verifyFor === "remove" ? "security_wizard.remove_lock" : "security_wizard.continue")}
            </button>
          </form>
        )}

        <div className="ivra-security-card">
          <button
            className="ivra-security-choice"
            aria-expanded={advancedOpen}
            data-action="advanced"
            onClick={() => setAdvancedOpen(!advancedOpen)}
          >
            <strong>{t("security_wizard.advanced.title")}</strong>
            <small>
              {summaryParts.length > 0
                ? summaryParts.join(t("security_wizard.advanced.separator"))
                : t("security_wizard.advanced.summary_default")}
            </small>
          </button>
          {advancedOpen && (
            <>
              <button
                className="ivra-security-choice"
                data-action="device-unlock"
                onClick={() =>
                  setMessage({
                    title: t("security_wizard.advanced.unavailable.title"),
                    body: t("security_wizard.advanced.unavailable.body"),
                  })
                }
              >
                <strong>{t("security_wizard.advanced.device_unlock")}</strong>
                <small>{t("security_wizard.advanced.off")}</small>
              </button>
              <strong>{t("security_wizard.advanced.auto_lock_after")}</strong>
              <div className="ivra-chip-row">
                {AUTO_LOCK_CHOICES.map((choice) => (
                  <button
                    key={choice.minutes}
                    data-minutes={choice.minutes}
                    aria-pressed={timeout === choice.minutes}
                    onClick={() => chooseTimeout(choice.minutes)}
                    style={
                      timeout === choice.minutes
                        ? primary
                        : { background: theme.chipBg, color: theme.chipText, borderColor: theme.chipBorder }
                    }
                  >
                    {t(choice.key)}
                  </button>
                ))}
              </div>
            </>
          )}
        </div>
      </div>
      {message && (
        <MessageDialog message={message} tint={BUTTON_FILL} closeLabel={t("security_wizard.ok")} onClose={() => setMessage(null)} />
      )}
    </div>
  );
}
