// The profile: picture, names, e-mail and birthday, with the daily streak and the badges earned.
// The core keeps the values (and the cloud copy for a signed-in person); this screen edits them.
// A picture is picked in the desktop's file dialog (the file input), cut to a centred square
// and handed to the core as a JPEG.
import { useCallback, useEffect, useRef, useState } from "react";
import { call, callOr } from "../bridge/client";
import type { BadgeAchievement, ProfileRecord, StreakStats } from "../bridge/operations";
import { ProductLockup } from "../frame/appearance/Lockup";
import { useGlobalCelebration } from "../frame/appearance/celebration";
import { Alert, type AlertState } from "../frame/components/Alert";
import { useNavigation } from "../frame/navigation/navigation";
import { useDarkMode, useT } from "../frame/providers";
import { CameraCapture, squareJpegOf } from "./CameraCapture";
import "./profile.css";

type Fields = Pick<ProfileRecord, "firstName" | "lastName" | "email" | "birthday">;

const NAME_LIMIT = 32;
const BADGE_THRESHOLDS: [number, string][] = [
  [7, "spark7"],
  [14, "steady14"],
  [30, "momentum30"],
  [90, "resilient90"],
  [180, "steadfast180"],
  [365, "year365"],
];

const COLORS = {
  light: { page: "#FFFCF5", ring: "#D6E0FF", fill: "#EEF2FF", text: "#111827", secondary: "#4B5563", card: "#FFFFFF", border: "#E5E7EB", accent: "#6C86FF", danger: "#B91C1C" },
  dark: { page: "#0F1115", ring: "#2A3340", fill: "#0F1420", text: "#F3F4F6", secondary: "#C5CCD6", card: "#171A1F", border: "#2A3340", accent: "#8FA2FF", danger: "#FCA5A5" },
};

// Cuts the centre square of an image file and encodes it as a JPEG at quality 0.85.
async function squareJpeg(file: File): Promise<string> {
  const bitmap = await createImageBitmap(file);
  try {
    return squareJpegOf(bitmap, bitmap.width, bitmap.height);
  } finally {
    bitmap.close();
  }
}

function sameFields(a: Fields, b: Fields): boolean {
  return a.firstName === b.firstName && a.lastName === b.lastName && a.email === b.email && a.birthday === b.birthday;
}

export function Profile() {
  const t = useT();
  const dark = useDarkMode();
  const colors = dark ? COLORS.dark : COLORS.light;
  const navigation = useNavigation();
  const { celebrate } = useGlobalCelebration();
  const [saved, setSaved] = useState<Fields | null>(null);
  const [fields, setFields] = useState<Fields>({ firstName: "", lastName: "", email: "", birthday: "" });
  const [avatar, setAvatar] = useState<string | null>(null);
  const [hasPicture, setHasPicture] = useState(false);
  const [today, setToday] = useState("");
  const [check, setCheck] = useState({ emailValid: true, birthdayValid: true });
  const [streak, setStreak] = useState<StreakStats | null>(null);
  const [badges, setBadges] = useState<BadgeAchievement[]>([]);
  const [sheet, setSheet] = useState<null | "preview" | "choose" | "camera">(null);
  const [alert, setAlert] = useState<AlertState | null>(null);
  const [saving, setSaving] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const celebrated = useRef<string>("");

  const apply = (answer: { profile: ProfileRecord; displayAvatar: string | null }) => {
    setAvatar(answer.displayAvatar);
    setHasPicture(answer.profile.avatarUri !== null);
  };

  useEffect(() => {
    let cancelled = false;
    const load = () =>
      call("account.loadProfile").then(
        (answer) => {
          if (cancelled) return;
          const loaded = { firstName: answer.profile.firstName, lastName: answer.profile.lastName, email: answer.profile.email, birthday: answer.profile.birthday };
          setSaved(loaded);
          setFields(loaded);
          celebrated.current = loaded.birthday;
          setToday(answer.today ?? "");
          apply(answer);
        },
        () => !cancelled && setAlert({ title: t("alerts.error"), message: "" }),
      );
    void load();
    call("conversation.getIvraChatStreakStats").then(
      (value) => !cancelled && setStreak(value),
      () => {},
    );
    callOr([], "conversation.listBadgeAchievements").then((value) => !cancelled && setBadges(Array.isArray(value) ? value : []));
    return () => {
      cancelled = true;
    };
  }, [t]);

  useEffect(() => {
    let cancelled = false;
    callOr({ emailValid: true, birthdayValid: true }, "account.checkProfileForm", fields).then((value) => !cancelled && setCheck(value));
    return () => {
      cancelled = true;
    };
  }, [fields]);

  const changed = saved !== null && !sameFields(saved, fields);
  const canSave = changed && check.emailValid && check.birthdayValid && !saving;

  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    try {
      const answer = await call("account.saveProfile", fields);
      apply(answer);
      setSaved(fields);
      navigation.goBack();
    } catch {
      setAlert({ title: t("alerts.error"), message: "" });
    } finally {
      setSaving(false);
    }
  };

  const picked = async (file: File | undefined) => {
    setSheet(null);
    if (!file) return;
    try {
      const dataUrl = await squareJpeg(file);
      apply(await call("account.setProfilePicture", dataUrl));
    } catch {
      setAlert({ title: t("alerts.error"), message: "" });
    }
  };

  const taken = async (dataUrl: string) => {
    setSheet(null);
    try {
      apply(await call("account.setProfilePicture", dataUrl));
    } catch {
      setAlert({ title: t("alerts.error"), message: "" });
    }
  };
  const cameraRefused = useCallback(() => {
    setSheet(null);
    setAlert({ title: t("profile.permission_title"), message: t("profile.permission_camera") });
  }, [t]);

  const confirmRemove = () => {
    setSheet(null);
    setAlert({
      title: t("profile.remove_image"),
      message: t("profile.remove_confirm"),
      buttons: [
        { label: t("profile.cancel"), tone: "cancel", onPress: () => {} },
        {
          label: t("profile.delete"),
          tone: "destructive",
          onPress: () => {
            call("account.removeProfilePicture").then(apply, () => setAlert({ title: t("alerts.error"), message: "" }));
          },
        },
      ],
    });
  };

  const initial = (fields.firstName || fields.lastName || fields.email).trim().charAt(0).toUpperCase();
  const current = streak?.currentStreak ?? 0;
  const next = BADGE_THRESHOLDS.find(([threshold]) => threshold > current);
  const previous = [...BADGE_THRESHOLDS].reverse().find(([threshold]) => threshold <= current)?.[0] ?? 0;
  const progress = next ? (current - previous) / (next[0] - previous) : 1;
  const ring = 2 * Math.PI * 52;

  const field = (label: string, key: keyof Fields, extra: { type?: string; maxLength?: number; max?: string; autoComplete?: string } = {}) => (
    <label className="ivra-profile-field" style={{ color: colors.secondary }}>
      <span>{label}</span>
      <input
        name={key}
        type={extra.type ?? "text"}
        maxLength={extra.maxLength}
        max={extra.max}
        autoComplete={extra.autoComplete}
        value={fields[key]}
        onChange={(event) => setFields({ ...fields, [key]: event.target.value })}
        style={{ background: colors.page, color: colors.text, borderColor: colors.border }}
      />
    </label>
  );

  return (
    <div className="ivra-profile" data-profile="" style={{ background: colors.page, color: colors.text }}>
      <div className="ivra-profile-column">
        <header className="ivra-profile-header">
          <ProductLockup variant="compact" />
          <h1>{t("profile.title")}</h1>
          <button type="button" className="ivra-profile-close" aria-label={t("profile.close")} onClick={() => navigation.goBack()} style={{ borderColor: colors.border, color: colors.text }}>
            ×
          </button>
        </header>

        <div className="ivra-profile-picture-block">
          <div className="ivra-profile-picture-wrap">
            {current > 0 && (
              <svg className="ivra-profile-ring" width="112" height="112" viewBox="0 0 112 112" aria-hidden="true">
                <circle cx="56" cy="56" r="52" fill="none" stroke={colors.ring} strokeWidth="5" />
                <circle cx="56" cy="56" r="52" fill="none" stroke="#F59E0B" strokeWidth="5" strokeLinecap="round" strokeDasharray={`${ring * progress} ${ring}`} transform="rotate(-90 56 56)" />
              </svg>
            )}
            <button
              type="button"
              className="ivra-profile-picture"
              data-action="picture"
              aria-label={t(hasPicture ? "profile.change_photo" : "profile.choose_photo")}
              onClick={() => setSheet(hasPicture ? "preview" : "choose")}
              style={{ borderColor: colors.ring, background: colors.fill, color: colors.accent }}
            >
              {avatar ? <img src={avatar} alt="" /> : initial ? <span>{initial}</span> : <span aria-hidden="true">◯</span>}
            </button>
            <button type="button" className="ivra-profile-camera" aria-label={t("profile.change_photo")} onClick={() => setSheet("choose")} style={{ background: colors.accent }}>
              <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="#fff" strokeWidth="2" aria-hidden="true">
                <path d="M4 8h3l2-3h6l2 3h3v11H4z" />
                <circle cx="12" cy="13" r="3.5" />
              </svg>
            </button>
          </div>
          <p style={{ color: colors.secondary }}>{t("settings.profile_card.tap_to_preview")}</p>
        </div>

        {current > 0 && (
          <section className="ivra-profile-streak" data-streak={current} style={{ background: colors.card, borderColor: colors.border }}>
            <strong className="ivra-profile-streak-number">{current}</strong>
            <div>
              {next ? (
                <>
                  <p style={{ margin: 0 }}>{t(`event_counter.badges.${next[1]}.chip`)}</p>
                  <p style={{ margin: 0, color: colors.secondary }}>{t(`event_counter.badges.${next[1]}.card_title`)}</p>
                </>
              ) : (
                <p style={{ margin: 0 }}>{t("event_counter.badges.year365.card_title")}</p>
              )}
            </div>
          </section>
        )}

        <section className="ivra-profile-form" style={{ background: colors.card, borderColor: colors.border }}>
          <div className="ivra-profile-names">
            {field(t("profile.first_name_label"), "firstName", { maxLength: NAME_LIMIT, autoComplete: "given-name" })}
            {field(t("profile.last_name_label"), "lastName", { maxLength: NAME_LIMIT, autoComplete: "family-name" })}
          </div>
          {field(t("profile.email_label"), "email", { type: "email", autoComplete: "email" })}
          {!check.emailValid && (
            <p className="ivra-profile-invalid" role="alert" style={{ color: colors.danger }}>
              {t("alerts.invalid_email")}
            </p>
          )}
          <label className="ivra-profile-field" style={{ color: colors.secondary }}>
            <span>{t("profile.birthday_label")}</span>
            <span className="ivra-profile-birthday">
              <svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
                <rect x="3" y="9" width="18" height="12" rx="2" />
                <path d="M12 9v12M3 13h18M12 9c-2-4-6-4-6-1.5S9 9 12 9c3 0 6-1 6-1.5S14 5 12 9z" />
              </svg>
              <input
                name="birthday"
                type="date"
                max={today || undefined}
                value={fields.birthday}
                aria-describedby="ivra-profile-birthday-placeholder"
                onChange={(event) => setFields({ ...fields, birthday: event.target.value })}
                onBlur={() => {
                  // A birthday newly set (the picker closed on a date) is celebrated once.
                  if (fields.birthday && fields.birthday !== celebrated.current && check.birthdayValid) {
                    celebrated.current = fields.birthday;
                    void celebrate({ confettiProps: { count: 140 } });
                  }
                }}
                style={{ background: colors.page, color: colors.text, borderColor: colors.border }}
              />
              {!fields.birthday && (
                <span id="ivra-profile-birthday-placeholder" style={{ color: colors.secondary }}>
                  {t("profile.birthday_placeholder")}
                </span>
              )}
            </span>
          </label>
          <button type="button" className="ivra-profile-save" data-action="save" disabled={!canSave} onClick={() => void save()}>
            {t("profile.save")}
          </button>
        </section>

        {badges.length > 0 && (
          <section className="ivra-profile-badges" style={{ background: colors.card, borderColor: colors.border }}>
            {badges.map((badge) => {
              const key = BADGE_THRESHOLDS.find(([threshold]) => threshold === badge.threshold)?.[1];
              return (
                <div key={badge.id} className="ivra-profile-badge" data-badge={badge.threshold}>
                  <strong>{key ? t(`event_counter.badges.${key}.chip`) : badge.threshold}</strong>
                  {key && <span style={{ color: colors.secondary }}>{t(`event_counter.badges.${key}.card_title`)}</span>}
                  <small style={{ color: colors.secondary }}>{badge.earnedAt.slice(0, 10)}</small>
                </div>
              );
            })}
          </section>
        )}
      </div>

      <input ref={fileInput} type="file" accept="image/*" hidden onChange={(event) => void picked(event.target.files?.[0])} />

      {sheet === "preview" && (
        <div className="ivra-profile-overlay" role="dialog" aria-modal="true" onClick={() => setSheet(null)}>
          {avatar && <img className="ivra-profile-preview" src={avatar} alt="" />}
          <div className="ivra-profile-overlay-actions" onClick={(event) => event.stopPropagation()}>
            <button type="button" onClick={() => fileInput.current?.click()}>
              {t("profile.change_photo")}
            </button>
            <button type="button" style={{ color: "#F87171" }} onClick={confirmRemove}>
              {t("profile.remove_photo")}
            </button>
            <button type="button" onClick={() => setSheet(null)}>
              {t("profile.cancel")}
            </button>
          </div>
        </div>
      )}
      {sheet === "choose" && (
        <div className="ivra-profile-overlay bottom" role="dialog" aria-modal="true" onClick={() => setSheet(null)}>
          <div className="ivra-profile-sheet" style={{ background: colors.card, color: colors.text }} onClick={(event) => event.stopPropagation()}>
            <h2>{t("profile.change_photo_title")}</h2>
            <button type="button" data-action="choose-photo" onClick={() => fileInput.current?.click()}>
              {t("profile.choose_photo")}
            </button>
            <button type="button" data-action="take-photo" onClick={() => setSheet("camera")}>
              {t("profile.take_photo")}
            </button>
            {hasPicture && (
              <button type="button" style={{ color: "#DC2626" }} onClick={confirmRemove}>
                {t("profile.remove_photo")}
              </button>
            )}
            <button type="button" onClick={() => setSheet(null)}>
              {t("profile.cancel")}
            </button>
          </div>
        </div>
      )}
      {sheet === "camera" && <CameraCapture onTaken={(dataUrl) => void taken(dataUrl)} onRefused={cameraRefused} onClose={() => setSheet(null)} />}
      {alert && <Alert alert={alert} onClose={() => setAlert(null)} okLabel={t("common.ok")} />}
    </div>
  );
}
