// The Settings tab: the profile card, the memory card, appearance, the two menus and the share row.
// Rows that open a screen of another part of the app are shown only once that screen exists.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { call, callOr, onCoreEvent } from "../../bridge/client";
import type { ProfileCardRecord, SupportSettingsRecord } from "../../bridge/operations";
import { Alert, type AlertState } from "../components/Alert";
import "../components/frameComponents.css";
import { useNavigation } from "../navigation/navigation";
import { useAppearance, useAppTheme, useAuth, useDarkMode, useI18n, useTextSize, useThemeMode } from "../providers";
import { isScreenBuilt } from "../screens/registry";
import { memoryImportsAvailable } from "../../memory/screens";
import { settingsExtraSections } from "./settingsExtraSections";
import "./settings.css";

// Every key this screen shows, read once per language through the Settings text rule.
const TEXT_KEYS = [
  "settings.title",
  "settings.profile_card.title",
  "settings.profile_card.edit",
  "settings.memory_control_center",
  "settings.memory_control_center_subtitle",
  "ivra.memoryProfile.controlCard.manageMemories",
  "ivra.chatList.import.cta",
  "settings.dark_mode",
  "settings.theme_mode.title",
  "settings.theme_mode.light",
  "settings.theme_mode.dark",
  "settings.theme_mode.auto",
  "settings.celebration_style.title",
  "settings.celebration_style.subtitle",
  "settings.celebration_style.confetti",
  "settings.celebration_style.sparkles",
  "settings.celebration_style.balloons",
  "settings.celebration_style.flowers",
  "settings.celebration_style.none",
  "settings.sections.essential",
  "settings.sections.support",
  "settings.menu.account_access",
  "settings.menu.account_access_signed_in",
  "settings.menu.account_access_hint",
  "settings.logout",
  "settings.logout_subtitle",
  "settings.logout_title",
  "settings.logout_message",
  "settings.logout_confirm",
  "common.cancel",
  "settings.menu.security",
  "settings.menu.notifications",
  "settings.menu.language",
  "settings.ivra_text_size",
  "settings.ivra_text_size_subtitle",
  "settings.text_size.small",
  "settings.text_size.normal",
  "settings.text_size.large",
  "settings.text_size.xlarge",
  "settings.menu.onboarding",
  "settings.menu.onboarding_hint",
  "settings.ai_consent.title",
  "settings.ai_consent.subtitle_allow",
  "settings.ai_consent.subtitle_decline",
  "settings.get_help_now",
  "settings.get_help_now_subtitle",
  "settings.menu.share_app_ivra",
  "settings.share_app_subtitle_ivra",
  "settings.share_message_ivra",
  "settings.share_copied",
  "settings.share_failed",
  "alerts.error",
  "alerts.success",
  "settings.menu.support",
  "resources.title",
  "settings.menu.rate_app",
  "common.ok",
];
const TEXT_SIZES = ["small", "normal", "large", "xlarge"];
const THEME_MODES = ["light", "dark", "auto"];

interface Row {
  id: string;
  label: string;
  subtitle?: string;
  icon: string;
  iconColor?: string;
  onPress: () => void;
  accessory?: ReactNode;
  expanded?: ReactNode;
}

function useSettingsTexts() {
  const { locale } = useI18n();
  const [texts, setTexts] = useState<{ [key: string]: string }>({});
  useEffect(() => {
    let cancelled = false;
    callOr({}, "frame.getSettingsTexts", TEXT_KEYS).then((table) => !cancelled && setTexts(table));
    return () => {
      cancelled = true;
    };
  }, [locale]);
  return useCallback(
    (key: string, params?: { [name: string]: string }) => {
      const text = texts[key] ?? "";
      if (!params) return text;
      return text.replace(/%\{(\w+)\}/g, (whole, name: string) => (name in params ? params[name] : whole));
    },
    [texts],
  );
}

export function SettingsTab() {
  const tx = useSettingsTexts();
  const theme = useAppTheme();
  const dark = useDarkMode();
  const { appearance } = useAppearance();
  const themeMode = useThemeMode();
  const textSize = useTextSize();
  const { scaleFont } = textSize;
  const auth = useAuth();
  const navigation = useNavigation();
  const [profile, setProfile] = useState<ProfileCardRecord | null>(null);
  const [support, setSupport] = useState<SupportSettingsRecord | null>(null);
  const [consent, setConsent] = useState<"allow" | "decline" | null>(null);
  const [profileExpanded, setProfileExpanded] = useState(true);
  const [textSizeOpen, setTextSizeOpen] = useState(false);
  const [alert, setAlert] = useState<AlertState | null>(null);

  useEffect(() => {
    call("frame.readProfileCard").then(setProfile, () => setProfile(null));
    call("frame.getSupportSettings").then(setSupport, () => setSupport(null));
    callOr(null, "frame.getAiDataConsent").then(setConsent);
    return onCoreEvent("frame.aiDataConsentChanged", (data) => {
      const choice = data && typeof data === "object" && !Array.isArray(data) ? data["choice"] : null;
      if (choice === "allow" || choice === "decline") setConsent(choice);
    });
  }, []);

  const signedIn = !!auth.user;
  const email = auth.user?.email || profile?.email || "";
  const displayName = profile?.displayName ?? "";
  const accountTarget = signedIn ? "Profile" : "AccountAccess";
  const open = (name: string, params?: { [key: string]: string }) => {
    if (isScreenBuilt(name)) navigation.navigate(name, params);
  };

  const share = async () => {
    const link = support?.storeListingUrl ?? "";
    const message = tx("settings.share_message_ivra", { link });
    try {
      if (typeof navigator.share === "function") {
        await navigator.share({ text: message });
      } else {
        await navigator.clipboard.writeText(message);
        setAlert({ title: tx("alerts.success"), message: tx("settings.share_copied") });
      }
      await call("frame.incrementRecordedShareCount").catch(() => null);
    } catch {
      setAlert({ title: tx("alerts.error"), message: tx("settings.share_failed") });
    }
  };

  const confirmLogout = () =>
    setAlert({
      title: tx("settings.logout_title"),
      message: tx("settings.logout_message"),
      buttons: [
        { label: tx("common.cancel"), tone: "cancel", onPress: () => {} },
        {
          label: tx("settings.logout_confirm"),
          tone: "destructive",
          onPress: () => void call("account.signOut").catch(() => null),
        },
      ],
    });

  const changeConsent = (allow: boolean) => {
    const choice = allow ? "allow" : "decline";
    setConsent(choice);
    call("frame.setAiDataConsent", choice).catch(() => callOr(null, "frame.getAiDataConsent").then(setConsent));
  };

  const chevron = <i className="fa fa-chevron-right" aria-hidden="true" style={{ color: theme.textMuted }} />;

  const essential: Row[] = useMemo(() => {
    const rows: Row[] = [];
    if (isScreenBuilt(accountTarget)) {
      rows.push({
        id: "account_access",
        label: tx("settings.menu.account_access"),
        subtitle: email ? tx("settings.menu.account_access_signed_in", { email }) : tx("settings.menu.account_access_hint"),
        icon: "user-o",
        onPress: () => open(accountTarget),
      });
    }
    if (signedIn) {
      rows.push({
        id: "logout",
        label: tx("settings.logout"),
        subtitle: tx("settings.logout_subtitle"),
        icon: "sign-out",
        iconColor: "#EF4444",
        onPress: confirmLogout,
      });
    }
    if (isScreenBuilt("BrevantaSecuritySettings")) {
      rows.push({ id: "security", label: tx("settings.menu.security"), icon: "lock", onPress: () => open("BrevantaSecuritySettings") });
    }
    if (isScreenBuilt("Notifications")) {
      rows.push({ id: "notifications", label: tx("settings.menu.notifications"), icon: "bell-o", onPress: () => open("Notifications") });
    }
    rows.push({ id: "language", label: tx("settings.menu.language"), icon: "globe", onPress: () => navigation.navigate("Language") });
    rows.push({
      id: "text_size",
      label: tx("settings.ivra_text_size"),
      subtitle: tx("settings.ivra_text_size_subtitle"),
      icon: "font",
      onPress: () => setTextSizeOpen((current) => !current),
      accessory: <i className={`fa fa-chevron-${textSizeOpen ? "up" : "down"}`} aria-hidden="true" style={{ color: theme.textMuted }} />,
      expanded: textSizeOpen ? (
        <div className="ivra-settings-segments" role="radiogroup" aria-label={tx("settings.ivra_text_size")}>
          {TEXT_SIZES.map((size) => (
            <button
              key={size}
              role="radio"
              aria-checked={textSize.size === size}
              data-text-size={size}
              onClick={() => void textSize.setSize(size)}
              style={segmentStyle(textSize.size === size)}
            >
              {tx(`settings.text_size.${size}`)}
            </button>
          ))}
        </div>
      ) : undefined,
    });
    rows.push({
      id: "onboarding",
      label: tx("settings.menu.onboarding"),
      subtitle: tx("settings.menu.onboarding_hint"),
      icon: "refresh",
      onPress: () => navigation.navigate("Onboarding"),
    });
    rows.push({
      id: "ai_consent",
      label: tx("settings.ai_consent.title"),
      subtitle: consent === "allow" ? tx("settings.ai_consent.subtitle_allow") : tx("settings.ai_consent.subtitle_decline"),
      icon: "magic",
      onPress: () => changeConsent(consent !== "allow"),
      accessory: <Switch on={consent === "allow"} label={tx("settings.ai_consent.title")} onChange={changeConsent} />,
    });
    if (isScreenBuilt("CrisisSupport")) {
      rows.push({
        id: "get_help_now",
        label: tx("settings.get_help_now"),
        subtitle: tx("settings.get_help_now_subtitle"),
        icon: "life-ring",
        iconColor: "#DC2626",
        onPress: () => open("CrisisSupport"),
      });
    }
    if (support?.storeListingUrl) {
      rows.push({
        id: "share",
        label: tx("settings.menu.share_app_ivra"),
        subtitle: tx("settings.share_app_subtitle_ivra"),
        icon: "heart",
        iconColor: "#FF3B30",
        onPress: () => void share(),
      });
    }
    return rows;
  }, [tx, accountTarget, email, signedIn, textSizeOpen, textSize.size, consent, support, theme]); // eslint-disable-line react-hooks/exhaustive-deps

  function segmentStyle(selected: boolean) {
    return selected
      ? { background: theme.brandForMode, color: theme.textOnBrand, borderColor: theme.brandForMode }
      : { background: theme.cardBg, color: theme.textPrimary, borderColor: theme.border };
  }

  const supportRows: Row[] = [];
  if (support?.supportEmail) {
    supportRows.push({ id: "support", label: tx("settings.menu.support"), icon: "life-ring", onPress: () => navigation.navigate("Support") });
  }
  supportRows.push({
    id: "resources",
    label: tx("resources.title"),
    icon: "book",
    onPress: () => navigation.navigate("AdditionalResources"),
  });
  supportRows.push({
    id: "rate_app",
    label: tx("settings.menu.rate_app"),
    icon: "star",
    iconColor: "#F5B301",
    onPress: () => void call("frame.askForReviewNow").catch(() => null),
  });

  const initial = (displayName || email).trim().charAt(0).toUpperCase();
  const canOpenAccount = isScreenBuilt(accountTarget);

  const avatar = (
    <span className="ivra-settings-avatar" style={{ background: theme.cardBgMuted, color: theme.textPrimary, borderColor: theme.border }}>
      {profile?.avatarUri ? (
        <img src={profile.avatarUri} alt="" />
      ) : initial ? (
        <span style={{ fontSize: scaleFont(28), fontWeight: 800 }}>{initial}</span>
      ) : (
        <i className="fa fa-user" aria-hidden="true" style={{ fontSize: 30 }} />
      )}
    </span>
  );

  return (
    <div className="ivra-settings" data-settings style={{ background: theme.pageBg, color: theme.textPrimary }}>
      <div className="ivra-settings-column">
        <header className="ivra-settings-header">
          <div className="ivra-settings-card ivra-settings-profile" data-profile-card style={{ background: theme.cardBg, borderColor: theme.border }}>
            <div className="ivra-settings-profile-title">
              <span style={{ fontWeight: 700, fontSize: scaleFont(15) }}>{tx("settings.profile_card.title")}</span>
              <button
                className="ivra-settings-icon-button"
                aria-expanded={profileExpanded}
                aria-label={tx("settings.profile_card.title")}
                onClick={() => setProfileExpanded((current) => !current)}
                style={{ color: theme.textSecondary }}
              >
                <i className={`fa fa-chevron-${profileExpanded ? "up" : "down"}`} aria-hidden="true" />
              </button>
            </div>
            {profileExpanded ? (
              <div className="ivra-settings-profile-body">
                {canOpenAccount ? (
                  <button className="ivra-settings-avatar-button" onClick={() => open(accountTarget)} aria-label={tx("settings.profile_card.edit")}>
                    {avatar}
                  </button>
                ) : (
                  avatar
                )}
                <div className="ivra-settings-profile-texts">
                  {displayName && <strong style={{ fontSize: scaleFont(18) }}>{displayName}</strong>}
                  {email && <span style={{ color: theme.textSecondary }}>{email}</span>}
                  {canOpenAccount && (
                    <button className="ivra-settings-outline" onClick={() => open(accountTarget)} style={{ borderColor: theme.border, color: theme.textPrimary }}>
                      {tx("settings.profile_card.edit")}
                    </button>
                  )}
                </div>
              </div>
            ) : (
              <button
                className="ivra-settings-profile-collapsed"
                onClick={() => open(accountTarget)}
                disabled={!canOpenAccount}
                style={{ color: theme.textPrimary }}
              >
                <strong>{displayName || tx("settings.profile_card.title")}</strong>
                {email && <span style={{ color: theme.textSecondary }}>{email}</span>}
              </button>
            )}
          </div>
          <hr style={{ borderColor: theme.border }} />
          <h1 style={{ fontSize: scaleFont(28) }}>{tx("settings.title")}</h1>
        </header>

        {isScreenBuilt("MemoryProfile") && (
          <section className="ivra-settings-card" data-memory-card style={{ background: theme.cardBg, borderColor: theme.border }}>
            <strong style={{ fontSize: scaleFont(16) }}>{tx("settings.memory_control_center")}</strong>
            <p style={{ color: theme.textSecondary }}>{tx("settings.memory_control_center_subtitle")}</p>
            <div className="ivra-settings-buttons">
              <button className="ivra-settings-solid" onClick={() => open("MemoryProfile")} style={{ background: theme.brandForMode, color: theme.textOnBrand }}>
                {tx("ivra.memoryProfile.controlCard.manageMemories")}
              </button>
              {memoryImportsAvailable && (
                <button className="ivra-settings-outline" onClick={() => open("MemoryProfile", { mode: "import" })} style={{ borderColor: theme.border, color: theme.textPrimary }}>
                  {tx("ivra.chatList.import.cta")}
                </button>
              )}
            </div>
          </section>
        )}

        <section className="ivra-settings-card" style={{ background: theme.cardBg, borderColor: theme.border }}>
          <div className="ivra-settings-row" data-row="dark_mode" role="button" tabIndex={-1} onClick={() => void themeMode.toggleDarkMode(!dark)}>
            <i className={`fa fa-${dark ? "moon-o" : "sun-o"} ivra-settings-row-icon`} aria-hidden="true" style={{ color: theme.brandForMode }} />
            <span className="ivra-settings-row-texts">
              <span className="ivra-settings-row-label">{tx("settings.dark_mode")}</span>
            </span>
            <Switch on={dark} label={tx("settings.dark_mode")} onChange={(on) => void themeMode.toggleDarkMode(on)} />
          </div>
          <div className="ivra-settings-row ivra-settings-row-stacked" data-row="theme_mode" style={{ borderTopColor: theme.border }}>
            <span className="ivra-settings-row-label">{tx("settings.theme_mode.title")}</span>
            <div className="ivra-settings-segments" role="radiogroup" aria-label={tx("settings.theme_mode.title")}>
              {THEME_MODES.map((mode) => (
                <button
                  key={mode}
                  role="radio"
                  aria-checked={themeMode.themeMode === mode}
                  data-theme-mode={mode}
                  onClick={() => void themeMode.setThemeMode(mode)}
                  style={segmentStyle(themeMode.themeMode === mode)}
                >
                  {tx(`settings.theme_mode.${mode}`)}
                </button>
              ))}
            </div>
          </div>
          <div className="ivra-settings-row ivra-settings-row-stacked" data-row="celebration_style" style={{ borderTopColor: theme.border }}>
            <span className="ivra-settings-row-label">{tx("settings.celebration_style.title")}</span>
            <span className="ivra-settings-row-subtitle" style={{ color: theme.textSecondary }}>
              {tx("settings.celebration_style.subtitle")}
            </span>
            <div className="ivra-settings-segments" role="radiogroup" aria-label={tx("settings.celebration_style.title")}>
              {appearance.availableCelebrationStyles.map((style) => (
                <button
                  key={style}
                  role="radio"
                  aria-checked={appearance.celebrationStyle === style}
                  data-celebration-style={style}
                  onClick={() => void call("frame.setCelebrationStyle", style).catch(() => null)}
                  style={segmentStyle(appearance.celebrationStyle === style)}
                >
                  {tx(`settings.celebration_style.${style}`) || style}
                </button>
              ))}
            </div>
          </div>
        </section>

        <MenuSection id="essential" title={tx("settings.sections.essential")} rows={essential} chevron={chevron} />
        <MenuSection id="support" title={tx("settings.sections.support")} rows={supportRows} chevron={chevron} />

        {/* Sections that other parts of the app add (backup and exports among them). */}
        {settingsExtraSections.map((Section, position) => (
          <Section key={position} />
        ))}
      </div>
      {alert && <Alert alert={alert} okLabel={tx("common.ok") || "OK"} onClose={() => setAlert(null)} />}
    </div>
  );
}

function MenuSection({ id, title, rows, chevron }: { id: string; title: string; rows: Row[]; chevron: ReactNode }) {
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  return (
    <section className="ivra-settings-section" data-section={id}>
      <h2 style={{ fontSize: scaleFont(13), color: theme.textSecondary }}>{title}</h2>
      <div className="ivra-settings-card ivra-settings-menu" style={{ background: theme.cardBg, borderColor: theme.border }}>
        {rows.map((row, position) => (
          <div key={row.id} className="ivra-settings-row-group" style={{ borderBottom: position < rows.length - 1 ? `1px solid ${theme.border}` : "none" }}>
            <div
              className="ivra-settings-row"
              data-row={row.id}
              role="button"
              tabIndex={0}
              onClick={row.onPress}
              onKeyDown={(event) => {
                if (event.target !== event.currentTarget) return;
                if (event.key === "Enter" || event.key === " ") {
                  event.preventDefault();
                  row.onPress();
                }
              }}
            >
              <i className={`fa fa-${row.icon} ivra-settings-row-icon`} aria-hidden="true" style={{ color: row.iconColor ?? theme.brandForMode }} />
              <span className="ivra-settings-row-texts">
                <span className="ivra-settings-row-label" style={{ fontSize: scaleFont(16) }}>
                  {row.label}
                </span>
                {row.subtitle && (
                  <span className="ivra-settings-row-subtitle" style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>
                    {row.subtitle}
                  </span>
                )}
              </span>
              {row.accessory ?? chevron}
            </div>
            {row.expanded}
          </div>
        ))}
      </div>
    </section>
  );
}

function Switch({ on, label, onChange }: { on: boolean; label: string; onChange: (on: boolean) => void }) {
  const theme = useAppTheme();
  return (
    <button
      role="switch"
      aria-checked={on}
      aria-label={label}
      className="ivra-settings-switch"
      onClick={(event) => {
        event.stopPropagation();
        onChange(!on);
      }}
      style={{ background: on ? theme.brandForMode : theme.border }}
    >
      <span style={{ transform: on ? "translateX(20px)" : "none" }} />
    </button>
  );
}
