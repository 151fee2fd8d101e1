// The information screens: Support, Additional Resources, the guide, and About. They hold no data;
// addresses come from the build's settings and open outside the application through the core.
import { useEffect, useState, type ReactNode } from "react";
import { call, callOr } from "../../bridge/client";
import type { Json, SupportSettingsRecord } from "../../bridge/operations";
import { ProductLockup } from "../appearance/Lockup";
import { Alert, type AlertState } from "../components/Alert";
import { BackBar, openOutside } from "../components/BackBar";
import { useNavigation } from "../navigation/navigation";
import { useAppTheme, useI18n, useT, useTextSize } from "../providers";
import "./info.css";

function useSupportSettings(): SupportSettingsRecord | null {
  const [settings, setSettings] = useState<SupportSettingsRecord | null>(null);
  useEffect(() => {
    call("frame.getSupportSettings").then(setSettings, () => setSettings(null));
  }, []);
  return settings;
}

function Page({ name, children }: { name: string; children: ReactNode }) {
  const theme = useAppTheme();
  return (
    <div className="ivra-info" data-info={name} style={{ background: theme.pageBg, color: theme.textPrimary }}>
      <div className="ivra-info-column">{children}</div>
    </div>
  );
}

export function SupportScreen() {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const settings = useSupportSettings();
  const [alert, setAlert] = useState<AlertState | null>(null);
  const address = settings?.supportEmail ?? "";

  const mail = async (labelKey: string) => {
    const label = t(labelKey);
    try {
      const link = await call("frame.buildSupportMailLink", label);
      if (await openOutside(link)) return;
    } catch {
      // Reported below like a mail client that would not open.
    }
    setAlert({ title: t("alerts.error"), message: t("alerts.could_not_open_email") });
  };
  const feedback = async () => {
    const url = settings?.feedbackFormUrl ?? "";
    if (url && (await openOutside(url))) return;
    setAlert({ title: t("alerts.error"), message: t("support_screen.feedback_open_error") });
  };

  const buttons: [string, string, () => void][] = [
    ["support_screen.contact_support", "envelope", () => void mail("support_screen.contact_support")],
    ["support_screen.report_bug", "exclamation-circle", () => void mail("support_screen.report_bug")],
    ["support_screen.request_feature", "plus-circle", () => void mail("support_screen.request_feature")],
  ];
  if (settings?.feedbackFormUrl) buttons.push(["support_screen.send_feedback", "thumbs-up", () => void feedback()]);

  return (
    <Page name="Support">
      <BackBar />
      <h1 style={{ fontSize: scaleFont(26) }}>{t("support_screen.title")}</h1>
      <p>{t("support_screen.intro")}</p>
      {address && (
        <p className="ivra-info-address" style={{ color: theme.brandForMode, fontWeight: 600 }}>
          {address}
        </p>
      )}
      <p style={{ color: theme.textSecondary }}>{t("support_screen.sla")}</p>
      <div className="ivra-info-buttons">
        {buttons.map(([key, icon, onPress]) => (
          <button
            key={key}
            data-support={key.split(".")[1]}
            className="ivra-info-button"
            onClick={onPress}
            disabled={!address && key !== "support_screen.send_feedback"}
            style={{ background: theme.cardBg, borderColor: theme.border, color: theme.textPrimary }}
          >
            <i className={`fa fa-${icon}`} aria-hidden="true" style={{ color: theme.brandForMode }} /> {t(key)}
          </button>
        ))}
      </div>
      {alert && <Alert alert={alert} okLabel={t("common.ok") || "OK"} onClose={() => setAlert(null)} />}
    </Page>
  );
}

export function AdditionalResourcesScreen() {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const navigation = useNavigation();
  const settings = useSupportSettings();
  const cards: { id: string; title: string; desc: string; icon: string; onPress: () => void }[] = [
    {
      id: "guide",
      title: t("resources.ivra_guide_title"),
      desc: t("resources.ivra_guide_desc"),
      icon: "question-circle-o",
      onPress: () => navigation.navigate("IvraHowToUse"),
    },
  ];
  if (settings?.termsUrl) {
    const url = settings.termsUrl;
    cards.push({ id: "terms", title: t("resources.terms_title"), desc: t("resources.terms_desc"), icon: "file-text-o", onPress: () => void openOutside(url) });
  }
  if (settings?.privacyPolicyUrl) {
    const url = settings.privacyPolicyUrl;
    cards.push({ id: "privacy", title: t("resources.privacy_title"), desc: t("resources.privacy_desc"), icon: "lock", onPress: () => void openOutside(url) });
  }
  if (settings?.medicalDisclaimerUrl) {
    const url = settings.medicalDisclaimerUrl;
    cards.push({
      id: "medical",
      title: t("resources.medical_title"),
      desc: t("resources.medical_desc"),
      icon: "heartbeat",
      onPress: () => navigation.navigate("WebModal", { url, title: t("resources.medical_title") }),
    });
  }
  return (
    <Page name="AdditionalResources">
      <BackBar />
      <h1 style={{ fontSize: scaleFont(26) }}>{t("resources.heading")}</h1>
      <p style={{ color: theme.textSecondary }}>{t("resources.description")}</p>
      <div className="ivra-info-cards">
        {cards.map((card) => (
          <button
            key={card.id}
            data-resource={card.id}
            className="ivra-info-card"
            onClick={card.onPress}
            style={{ background: theme.cardBg, borderColor: theme.border, color: theme.textPrimary }}
          >
            <span className="ivra-info-bubble" style={{ background: theme.cardBgMuted, color: theme.brandForMode }}>
              <i className={`fa fa-${card.icon}`} aria-hidden="true" />
            </span>
            <span className="ivra-info-card-texts">
              <strong className="ivra-info-one-line">{card.title}</strong>
              <span className="ivra-info-two-lines" style={{ color: theme.textSecondary }}>
                {card.desc}
              </span>
            </span>
            <i className="fa fa-chevron-right" aria-hidden="true" style={{ color: theme.textMuted }} />
          </button>
        ))}
      </div>
    </Page>
  );
}

interface Feature {
  id: string;
  icon: string;
  title: string;
  desc: string;
}
interface Faq {
  id: string;
  q: string;
  a: string;
}

function listOf<T>(value: Json): T[] {
  return Array.isArray(value) ? (value as unknown as T[]) : [];
}

export function HowToUseScreen() {
  const t = useT();
  const { locale } = useI18n();
  const theme = useAppTheme();
  const { scale } = useTextSize();
  const [guide, setGuide] = useState<{ [key: string]: Json } | null>(null);
  const [openFaq, setOpenFaq] = useState<string | null>(null);
  useEffect(() => {
    callOr(null, "frame.getTranslationObject", "ivra.howToUse").then((value) => {
      if (value && typeof value === "object" && !Array.isArray(value)) {
        setGuide(value);
        const first = listOf<Faq>(value["faqs"])[0];
        setOpenFaq(first ? first.id : null);
      }
    });
  }, [locale]);
  const steps = listOf<string>(guide?.["quickStartSteps"] ?? null);
  const features = listOf<Feature>(guide?.["features"] ?? null);
  const faqs = listOf<Faq>(guide?.["faqs"] ?? null);
  const card = { background: theme.cardBg, borderColor: theme.border };
  return (
    <Page name="IvraHowToUse">
      <BackBar label={t("ivra.howToUse.back")} />
      <h1 style={{ fontSize: Math.round(24 * scale), fontWeight: 900 }}>{t("ivra.howToUse.title")}</h1>
      <p style={{ fontSize: Math.round(14 * scale), color: theme.textSecondary }}>{t("ivra.howToUse.subtitle")}</p>
      <section className="ivra-info-section" style={card}>
        <h2>{t("ivra.howToUse.sections.quickStart")}</h2>
        <ol>
          {steps.map((step, at) => (
            <li key={at}>{step}</li>
          ))}
        </ol>
      </section>
      <section className="ivra-info-section" style={card}>
        <h2>{t("ivra.howToUse.sections.coreFeatures")}</h2>
        {features.map((feature) => (
          <div key={feature.id} className="ivra-info-feature" data-feature={feature.id}>
            <span className="ivra-info-bubble" style={{ background: theme.cardBgMuted, color: theme.brandForMode }}>
              <i className={`fa fa-${feature.icon}`} aria-hidden="true" />
            </span>
            <span>
              <strong>{feature.title}</strong>
              <br />
              <span style={{ color: theme.textSecondary }}>{feature.desc}</span>
            </span>
          </div>
        ))}
      </section>
      <section className="ivra-info-section" style={card}>
        <h2>{t("ivra.howToUse.sections.faq")}</h2>
        {faqs.map((faq) => {
          const isOpen = openFaq === faq.id;
          return (
            <div key={faq.id} className="ivra-info-faq" data-faq={faq.id}>
              <button
                aria-expanded={isOpen}
                onClick={() => setOpenFaq(isOpen ? null : faq.id)}
                style={{ color: theme.textPrimary }}
              >
                <span>{faq.q}</span>
                <i className={`fa fa-chevron-${isOpen ? "up" : "down"}`} aria-hidden="true" />
              </button>
              {isOpen && (
                <p data-faq-answer={faq.id} style={{ color: theme.textSecondary }}>
                  {faq.a}
                </p>
              )}
            </div>
          );
        })}
      </section>
    </Page>
  );
}

export function AboutScreen() {
  const t = useT();
  const theme = useAppTheme();
  const [version, setVersion] = useState("");
  useEffect(() => {
    const description = (window as unknown as { __BREVANTA_DESKTOP__?: { version?: string } }).__BREVANTA_DESKTOP__;
    setVersion(description?.version ?? "1.0.0");
  }, []);
  const navigation = useNavigation();
  return (
    <Page name="About">
      <BackBar />
      <div className="ivra-info-about">
        <ProductLockup />
        <h1>{t("about.title")}</h1>
        <p style={{ color: theme.textSecondary }}>{t("about.version", { version })}</p>
        <p>{t("about.description")}</p>
        <p style={{ color: theme.textSecondary }}>{t("about.privacy")}</p>
        <div className="ivra-info-buttons">
          <button className="ivra-info-button" style={{ background: theme.cardBg, borderColor: theme.border, color: theme.textPrimary }} onClick={() => navigation.navigate("AdditionalResources")}>
            <i className="fa fa-book" aria-hidden="true" style={{ color: theme.brandForMode }} /> {t("resources.title")}
          </button>
        </div>
      </div>
    </Page>
  );
}
