// The guided introduction: nine slides, one at a time, always in light colours. The core owns the
// slide list, the language check, the consent record and completion; this screen shows the slides
// and moves between them.
import { useCallback, useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { call, callOr } from "../../bridge/client";
import type { ChatTopic, Json, LanguageOption, OnboardingSlideRecord, OnboardingStart } from "../../bridge/operations";
import { ProductLockup } from "../appearance/Lockup";
import { useNavigation } from "../navigation/navigation";
import { useAppTheme, useI18n, useTextSize } from "../providers";
import { labelColorOn, labelLengthFactor } from "./onboardingRules";
import "./onboarding.css";

type Consent = "allow" | "decline";
const WELCOME_DELAY_MS = 120;
const BRAND_LIGHT = "#4C6FFF";

function languagePart(code: string): string {
  return code.split(/[-_]/)[0].toLowerCase();
}

// The value at a dotted path of the current table (the core has already filled gaps from English).
function useTextObject() {
  const { t } = useI18n();
  return t;
}

function track(name: string, params: { [key: string]: Json }) {
  call("frame.trackAnalyticsEvent", name, params).catch(() => {});
}

export function OnboardingScreen() {
  const navigation = useNavigation();
  const { locale, t } = useI18n();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const [slides, setSlides] = useState<OnboardingSlideRecord[] | null>(null);
  const [index, setIndex] = useState(0);
  const [start, setStart] = useState<OnboardingStart | null>(null);
  const [selectedLanguage, setSelectedLanguage] = useState(languagePart(locale));
  const [startTopic, setStartTopic] = useState<string | null>(null);
  const [consent, setConsent] = useState<Consent>("allow");
  const stepStart = useRef(Date.now());
  const finishing = useRef(false);
  const brand = theme.brand && theme.brand !== "#888888" ? theme.brand : BRAND_LIGHT;

  // Mount: the language check, then what is stored; the slides in the current language.
  useEffect(() => {
    let cancelled = false;
    (async () => {
      const started = await callOr<"frame.startOnboarding">(
        {
          language: { selectedLanguage: languagePart(locale), deviceCode: "en", deviceSupported: true, deviceLabel: "", settled: false },
          stored: { startTopicKey: null, consentChoice: null },
          locale,
          privacyPolicyUrl: "",
        },
        "frame.startOnboarding",
      );
      if (cancelled) return;
      setStart(started);
      setSelectedLanguage(started.language.selectedLanguage);
      if (started.stored.startTopicKey) setStartTopic(started.stored.startTopicKey);
      if (started.stored.consentChoice) setConsent(started.stored.consentChoice);
    })();
    return () => {
      cancelled = true;
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  // The slide list follows the language.
  useEffect(() => {
    let cancelled = false;
    callOr([], "frame.buildOnboardingSlides", locale).then((list) => !cancelled && setSlides(list));
    setSelectedLanguage(languagePart(locale));
    return () => {
      cancelled = true;
    };
  }, [locale]);

  const slide = slides?.[index] ?? null;
  const total = slides?.length ?? 9;
  const settled = !!start && start.language.deviceSupported && start.language.deviceCode === selectedLanguage;

  useEffect(() => {
    if (!slide) return;
    stepStart.current = Date.now();
    track("onboarding_step_view", { step_index: index, step_key: slide.stepKey, total_steps: total, locale });
  }, [index, slide?.stepKey, total, locale]); // eslint-disable-line react-hooks/exhaustive-deps

  const stepEvents = (cta: string) => {
    if (!slide) return;
    track("onboarding_step_duration", { step_key: slide.stepKey, step_index: index, ms: Math.max(0, Date.now() - stepStart.current) });
    track("onboarding_cta", { step_key: slide.stepKey, cta });
  };

  const nextIndex = (from: number) => {
    let next = from + 1;
    if (slides && slides[next]?.id === "language" && settled) next += 1;
    return next;
  };

  const complete = useCallback(async () => {
    if (finishing.current) return;
    finishing.current = true;
    const topics = await callOr([], "conversation.listIvraChatTopics");
    const fallbackTopic = await callOr("general", "frame.onboardingDefaultTopicKey", topics as unknown as Json);
    await call("frame.completeOnboarding", {
      startTopic: startTopic ?? fallbackTopic,
      consentChoice: consent,
      stepIndex: index,
      locale,
    }).catch(() => null);
    navigation.reset("MainTabs", { tab: "Chat" });
  }, [startTopic, consent, index, locale, navigation]);

  const onPrimary = () => {
    if (!slides || !slide) return;
    if (slide.id === "welcome") {
      stepEvents("get_started");
      window.setTimeout(() => setIndex(nextIndex(0)), WELCOME_DELAY_MS);
      return;
    }
    const last = index === slides.length - 1;
    stepEvents(last ? "start" : "next");
    const next = nextIndex(index);
    if (last || next >= slides.length) void complete();
    else setIndex(next);
  };

  const onSkip = () => {
    if (!slides) return;
    stepEvents("skip");
    const target = slides.findIndex((candidate) => candidate.id === "ivra_start_topic");
    if (target >= 0) setIndex(target);
  };

  const chooseLanguage = async (code: string) => {
    setSelectedLanguage(code);
    await call("frame.saveLanguage", code).catch(() => null);
    await call("frame.setGPTForceUILanguage", true).catch(() => null);
    // A new language rebuilds the navigator, which starts this screen again in that language.
    await call("frame.setLocale", code).catch(() => null);
  };

  const tapConsent = (choice: Consent) => {
    setConsent(choice);
    call("frame.recordOnboardingConsent", choice)
      .then((event) => track("ivra_ai_consent_selected", event as { [key: string]: Json }))
      .catch(() => {});
  };

  if (!slides || !slide) return <div className="ivra-onboarding" style={{ background: "#FFFCF5" }} />;

  const isLast = index === slides.length - 1;
  const label = slide.id === "welcome" ? t("onboarding.cta.get_started") : isLast ? t("continue") : t("onboarding.cta.next");
  const labelFactor = labelLengthFactor(label);

  let body: ReactNode = null;
  switch (slide.id) {
    case "welcome":
      body = <WelcomePreview />;
      break;
    case "language":
      body = <LanguagePicker start={start} selected={selectedLanguage} brand={brand} onChoose={chooseLanguage} />;
      break;
    case "ivra_intro":
      body = <IntroCards />;
      break;
    case "ivra_together":
      body = <TogetherCard />;
      break;
    case "ivra_privacy":
      body = <PrivacyCard consent={consent} onChoose={tapConsent} policyUrl={start?.privacyPolicyUrl ?? ""} />;
      break;
    case "ivra_import":
      body = <ImportCard />;
      break;
    case "ivra_memory":
      body = <MemoryCard />;
      break;
    case "ivra_start_topic":
      body = <TopicPicker selected={startTopic} onSelect={setStartTopic} brand={brand} onDefault={(key) => setStartTopic((current) => current ?? key)} />;
      break;
    case "ivra_social_proof":
      body = <SocialProof />;
      break;
  }

  return (
    <div
      className="ivra-onboarding"
      data-slide={slide.id}
      data-slide-index={index}
      style={{ background: slide.bg, colorScheme: "light" } as CSSProperties}
    >
      <div className="ivra-onboarding-scroll">
        <div className="ivra-onboarding-column">
          <div className="ivra-onboarding-lockup">
            <ProductLockup appearance="light" />
          </div>
          <div className={slide.id === "welcome" ? "ivra-onboarding-texts ivra-onboarding-welcome" : "ivra-onboarding-texts"}>
            <h1 className="ivra-onboarding-title" style={{ fontSize: scaleFont(slide.id === "welcome" ? 30 : 28) }}>
              {slide.id === "language" && <i className="fa fa-globe ivra-onboarding-globe" aria-hidden="true" style={{ color: brand }} />}
              {slide.title}
            </h1>
            {slide.desc && (
              <p className="ivra-onboarding-desc" style={{ fontSize: scaleFont(slide.id === "welcome" ? 19 : 15) }}>
                {slide.desc}
              </p>
            )}
          </div>
          <div className="ivra-onboarding-body">{body}</div>
        </div>
      </div>
      <div className="ivra-onboarding-actions">
        <button
          className={slide.id === "welcome" ? "ivra-onboarding-primary ivra-onboarding-start" : "ivra-onboarding-primary"}
          data-action="onboarding-primary"
          onClick={onPrimary}
          style={{
            background: slide.id === "welcome" ? brand : `linear-gradient(135deg, ${brand}, ${brand}E6)`,
            color: labelColorOn(brand),
            borderColor: `${brand}59`,
            fontSize: scaleFont(slide.id === "welcome" ? 19 : Math.round(15 * labelFactor)),
          }}
        >
          {slide.id === "welcome" && <i className="fa fa-play" aria-hidden="true" />} {label}
        </button>
        {slide.id === "language" && (
          <button className="ivra-onboarding-skip" data-action="onboarding-skip" onClick={onSkip} style={{ fontSize: scaleFont(13) }}>
            {t("onboarding.cta.skip")}
          </button>
        )}
      </div>
    </div>
  );
}

function Chips({ items }: { items: Json }) {
  if (!Array.isArray(items)) return null;
  return (
    <div className="ivra-onboarding-chips">
      {items.map((chip, position) => (
        <span key={position} className="ivra-onboarding-chip">
          {String(chip)}
        </span>
      ))}
    </div>
  );
}

function Bubble({ from, text, label }: { from: "user" | "ivra"; text: string; label?: string }) {
  return (
    <div className={`ivra-onboarding-bubble ivra-onboarding-bubble-${from}`}>
      <span>{text}</span>
      {label && <small>{label}</small>}
    </div>
  );
}

// Lists and records of the text table come through the core's table lookup.
function useTable(path: string): Json {
  const { locale } = useI18n();
  const [value, setValue] = useState<Json>(null);
  useEffect(() => {
    let cancelled = false;
    callOr(null, "frame.getTranslationObject", path).then((found) => !cancelled && setValue(found));
    return () => {
      cancelled = true;
    };
  }, [path, locale]);
  return value;
}

function WelcomePreview() {
  const t = useTextObject();
  const base = "ivra.onboarding.welcomeDetails.preview";
  return (
    <div className="ivra-onboarding-preview">
      <Bubble from="user" text={t(`${base}.userOne`)} label={t(`${base}.now`)} />
      <Bubble from="ivra" text={t(`${base}.ivraOne`)} label={t(`${base}.ivraNow`)} />
      <Bubble from="user" text={t(`${base}.userTwo`)} label={t(`${base}.now`)} />
    </div>
  );
}

function LanguagePicker({
  start,
  selected,
  brand,
  onChoose,
}: {
  start: OnboardingStart | null;
  selected: string;
  brand: string;
  onChoose: (code: string) => void;
}) {
  const t = useTextObject();
  const [query, setQuery] = useState("");
  const [languages, setLanguages] = useState<LanguageOption[]>([]);
  const device = start?.language;
  useEffect(() => {
    let cancelled = false;
    callOr([], "frame.getLanguagesSorted", device?.deviceCode ?? "en", query.trim().toLowerCase()).then(
      (list) => !cancelled && setLanguages(list),
    );
    return () => {
      cancelled = true;
    };
  }, [device?.deviceCode, query]);
  const stripped = (label: string) => label.replace(/\s*\([^)]*\)\s*$/, "");
  const deviceName = device ? (device.deviceSupported ? stripped(device.deviceLabel) : device.deviceCode.toUpperCase()) : "";
  return (
    <div className="ivra-onboarding-language">
      <label className="ivra-onboarding-search">
        <i className="fa fa-search" aria-hidden="true" />
        <input
          type="search"
          value={query}
          placeholder={`${t("onboarding.common.search_languages")}...`}
          aria-label={t("onboarding.common.search_languages")}
          onChange={(event) => setQuery(event.target.value)}
        />
      </label>
      {device && (
        <button
          className="ivra-onboarding-device-pill"
          data-device-language={device.deviceCode}
          onClick={() => device.deviceSupported && onChoose(device.deviceCode)}
          style={{ color: brand, borderColor: brand, background: device.deviceCode === selected ? `${brand}1A` : "#FFFFFF" }}
        >
          {`${t("onboarding.common.use_device_language")} (${deviceName})`}
        </button>
      )}
      <div className="ivra-onboarding-language-list" role="radiogroup">
        {languages.map((language) => {
          const isSelected = language.code === selected;
          const primary = stripped(language.label);
          return (
            <button
              key={language.code}
              role="radio"
              aria-checked={isSelected}
              data-language={language.code}
              className="ivra-onboarding-language-row"
              onClick={() => onChoose(language.code)}
            >
              <span className="ivra-onboarding-ring" style={{ borderColor: brand }}>
                {isSelected && <span style={{ background: brand }} />}
              </span>
              <span className="ivra-onboarding-language-names">
                <span style={{ fontWeight: isSelected ? 800 : 700 }}>{primary}</span>
                {language.english.toLowerCase() !== primary.toLowerCase() && <small>{language.english}</small>}
              </span>
              {isSelected && <i className="fa fa-check" aria-hidden="true" style={{ color: brand }} />}
            </button>
          );
        })}
      </div>
    </div>
  );
}

function Card({ children, className }: { children: ReactNode; className?: string }) {
  return <div className={`ivra-onboarding-card ${className ?? ""}`}>{children}</div>;
}

function IntroCards() {
  const t = useTextObject();
  const examples = useTable("ivra.onboarding.welcomeDetails.companion.examples");
  const primaryChips = useTable("ivra.onboarding.welcomeDetails.primary.chips");
  const companionChips = useTable("ivra.onboarding.welcomeDetails.companion.chips");
  const [exampleIndex, setExampleIndex] = useState(0);
  const list = Array.isArray(examples) ? examples : [];
  useEffect(() => {
    if (list.length < 2) return;
    const timer = window.setInterval(() => setExampleIndex((current) => (current + 1) % list.length), 4500);
    return () => window.clearInterval(timer);
  }, [list.length]);
  const example = list[exampleIndex % Math.max(1, list.length)] as { user?: string; ivra?: string } | undefined;
  const base = "ivra.onboarding.welcomeDetails";
  return (
    <div className="ivra-onboarding-stack">
      <Card>
        <div className="ivra-onboarding-card-head">
          <span className="ivra-onboarding-disc" style={{ background: "#F59E0B2E", color: "#B45309" }}>
            <i className="fa fa-comment" aria-hidden="true" />
          </span>
          <div>
            <h3>{t(`${base}.primary.title`)}</h3>
            <p>{t(`${base}.primary.desc`)}</p>
          </div>
        </div>
        <Bubble from="user" text={t(`${base}.primary.user`)} />
        <Bubble from="ivra" text={t(`${base}.primary.ivra`)} />
        <Chips items={primaryChips} />
      </Card>
      <Card>
        <div className="ivra-onboarding-card-head">
          <span className="ivra-onboarding-disc" style={{ background: "#3B82F629", color: "#1D4ED8" }}>
            <i className="fa fa-heart" aria-hidden="true" />
          </span>
          <div>
            <h3>{t(`${base}.companion.title`)}</h3>
            <p>{t(`${base}.companion.desc`)}</p>
          </div>
        </div>
        {example && (
          <>
            <Bubble from="user" text={example.user ?? ""} />
            <Bubble from="ivra" text={example.ivra ?? ""} />
          </>
        )}
        <Chips items={companionChips} />
      </Card>
    </div>
  );
}

function TogetherCard() {
  const t = useTextObject();
  const chips = useTable("ivra.onboarding.togetherDetails.chips");
  const steps = useTable("ivra.onboarding.togetherDetails.steps");
  const base = "ivra.onboarding.togetherDetails";
  return (
    <Card>
      <div className="ivra-onboarding-card-head">
        <span className="ivra-onboarding-disc" style={{ background: "#EEF2FF", color: "#4338CA" }}>
          <i className="fa fa-users" aria-hidden="true" />
        </span>
        <div>
          <h3>{t(`${base}.title`)}</h3>
          <p>{t(`${base}.desc`)}</p>
        </div>
      </div>
      <Bubble from="user" text={t(`${base}.host`)} />
      <Bubble from="user" text={t(`${base}.guest`)} />
      <Bubble from="ivra" text={t(`${base}.ivra`)} />
      <Chips items={chips} />
      <ol className="ivra-onboarding-steps">{Array.isArray(steps) && steps.map((step, at) => <li key={at}>{String(step)}</li>)}</ol>
    </Card>
  );
}

function PrivacyCard({ consent, onChoose, policyUrl }: { consent: Consent; onChoose: (choice: Consent) => void; policyUrl: string }) {
  const t = useTextObject();
  const base = "ivra.onboarding.aiConsent";
  const bullets: [string, string][] = [
    ["paper-plane", `${base}.bullet1`],
    ["server", `${base}.bullet2`],
    ["lock", `${base}.bullet3`],
  ];
  return (
    <div className="ivra-onboarding-stack">
      <Card>
        <h3>{t(`${base}.title`)}</h3>
        <p>{t(`${base}.desc`)}</p>
        <ul className="ivra-onboarding-bullets">
          {bullets.map(([icon, key]) => (
            <li key={key}>
              <i className={`fa fa-${icon}`} aria-hidden="true" /> {t(key)}
            </li>
          ))}
        </ul>
        {policyUrl && (
          <button className="ivra-onboarding-policy" onClick={() => void call("frame.openOutsideAddress", policyUrl).catch(() => null)}>
            {t(`${base}.readPolicy`)}
          </button>
        )}
      </Card>
      <div className="ivra-onboarding-choices" role="radiogroup">
        {(["allow", "decline"] as Consent[]).map((choice) => {
          const marked = consent === choice;
          const colours = choice === "allow" ? { border: "#22C55E", fill: "#ECFDF3" } : { border: "#F59E0B", fill: "#FFFBEB" };
          return (
            <button
              key={choice}
              role="radio"
              aria-checked={marked}
              data-consent={choice}
              className="ivra-onboarding-choice"
              onClick={() => onChoose(choice)}
              style={{ borderColor: marked ? colours.border : "#E5E7EB", background: marked ? colours.fill : "#FFFFFF" }}
            >
              <strong>{t(`${base}.${choice}Title`)}</strong>
              <span>{t(`${base}.${choice}Desc`)}</span>
            </button>
          );
        })}
      </div>
    </div>
  );
}

function ImportCard() {
  const t = useTextObject();
  const chips = useTable("ivra.onboarding.importDetails.chips");
  const steps = useTable("ivra.onboarding.importDetails.steps");
  const icons = ["download", "upload", "comment-o"];
  const base = "ivra.onboarding.importDetails";
  return (
    <div className="ivra-onboarding-stack">
      <Card>
        <div className="ivra-onboarding-card-head">
          <span className="ivra-onboarding-disc" style={{ background: "#16A34A", color: "#FFFFFF" }}>
            <i className="fa fa-upload" aria-hidden="true" />
          </span>
          <div>
            <h3>{t(`${base}.title`)}</h3>
            <p>{t(`${base}.desc`)}</p>
          </div>
        </div>
        <Chips items={chips} />
      </Card>
      <Card>
        <div className="ivra-onboarding-import-steps">
          {Array.isArray(steps) &&
            steps.map((step, at) => (
              <div key={at} className="ivra-onboarding-import-step">
                <i className={`fa fa-${icons[at] ?? "circle"}`} aria-hidden="true" />
                <span>{String(step)}</span>
              </div>
            ))}
        </div>
        <p className="ivra-onboarding-footer">{t(`${base}.footer`)}</p>
      </Card>
    </div>
  );
}

const MEMORY_CHIP_STYLE = [
  { icon: "heart", color: "#BE123C", fill: "#FFF1F2" },
  { icon: "heartbeat", color: "#C2410C", fill: "#FFF7ED" },
  { icon: "gift", color: "#B45309", fill: "#FFFBEB" },
  { icon: "map-marker", color: "#0F766E", fill: "#ECFDF5" },
  { icon: "star", color: "#4338CA", fill: "#EEF2FF" },
];

function MemoryCard() {
  const t = useTextObject();
  const chips = useTable("ivra.onboarding.memoryDetails.memoryChips");
  const base = "ivra.onboarding.memoryDetails";
  const list = Array.isArray(chips) ? chips.slice(0, 5) : [];
  return (
    <Card className="ivra-onboarding-memory">
      <span className="ivra-onboarding-remembers">{t(`${base}.remembersLabel`)}</span>
      <p>{t(`${base}.memorySummary`)}</p>
      <div className="ivra-onboarding-chips">
        {list.map((chip, at) => (
          <span key={at} className="ivra-onboarding-chip" style={{ background: MEMORY_CHIP_STYLE[at].fill, color: MEMORY_CHIP_STYLE[at].color }}>
            <i className={`fa fa-${MEMORY_CHIP_STYLE[at].icon}`} aria-hidden="true" /> {String(chip)}
          </span>
        ))}
      </div>
      <small>{t(`${base}.exampleLabel`)}</small>
      <Bubble from="user" text={t(`${base}.exampleText`)} />
      <Bubble from="ivra" text={t(`${base}.replyText`)} label={t(`${base}.replyLabel`)} />
    </Card>
  );
}

function TopicPicker({
  selected,
  onSelect,
  onDefault,
  brand,
}: {
  selected: string | null;
  onSelect: (key: string) => void;
  onDefault: (key: string) => void;
  brand: string;
}) {
  const { locale } = useI18n();
  const [topics, setTopics] = useState<ChatTopic[]>([]);
  const column = useRef<HTMLDivElement>(null);
  const centred = useRef(false);
  // Once the rows are there, "general" is scrolled to the middle of the view, without animation.
  useEffect(() => {
    if (centred.current || topics.length === 0) return;
    const row = column.current?.querySelector<HTMLElement>('[data-topic="general"]');
    if (!row) return;
    centred.current = true;
    row.scrollIntoView({ block: "center", behavior: "auto" });
  }, [topics]);
  useEffect(() => {
    let cancelled = false;
    (async () => {
      const all = await callOr([], "conversation.listIvraChatTopics");
      const ordered = await callOr(all, "conversation.orderIvraTopicsForPicker", all.filter((topic) => !topic.hiddenFromPicker));
      if (cancelled) return;
      setTopics(ordered.filter((topic) => !topic.hiddenFromPicker));
      onDefault(await callOr("general", "frame.onboardingDefaultTopicKey", all as unknown as Json));
    })();
    return () => {
      cancelled = true;
    };
  }, [locale]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <div className="ivra-onboarding-topics" role="radiogroup" ref={column}>
      {topics.map((topic) => {
        const isSelected = topic.key === selected;
        const pill = topic.interestLabel || (topic.key === "focus" ? "ADHD-friendly" : "");
        return (
          <button
            key={topic.key}
            role="radio"
            aria-checked={isSelected}
            data-topic={topic.key}
            className="ivra-onboarding-topic"
            onClick={() => onSelect(topic.key)}
            style={{ borderColor: isSelected ? brand : "#E5E7EB", background: isSelected ? "#EEF2FF" : "#FFFFFF" }}
          >
            <span className="ivra-onboarding-disc" style={{ background: `${topic.color}14`, color: topic.color, fontSize: 18 }}>
              {/* The topic sets' own glyphs are not in the page's icon font: one chat glyph in the topic's colour. */}
              <i className="fa fa-comment-o" aria-hidden="true" data-topic-icon={topic.icon} />
            </span>
            <span className="ivra-onboarding-topic-texts">
              <strong>{topic.title}</strong>
              {pill && <span className="ivra-onboarding-topic-pill">{pill}</span>}
              <small>{topic.desc}</small>
            </span>
            {isSelected && <i className="fa fa-check-circle" aria-hidden="true" style={{ color: brand }} />}
          </button>
        );
      })}
    </div>
  );
}

function SocialProof() {
  const t = useTextObject();
  const reviews = useTable("ivra.onboarding.socialProofDetails.reviews");
  const list = (Array.isArray(reviews) ? reviews.slice(0, 3) : []) as { title?: string; name?: string; body?: string }[];
  const base = "ivra.onboarding.socialProofDetails";
  return (
    <div className="ivra-onboarding-stack ivra-onboarding-social">
      <div className="ivra-onboarding-stars" aria-hidden="true">
        {[0, 1, 2, 3, 4].map((star) => (
          <i key={star} className="fa fa-star" style={{ animationDelay: `${star * 85}ms` }} />
        ))}
      </div>
      <p className="ivra-onboarding-star-label">{t(`${base}.starLabel`)}</p>
      <div className="ivra-onboarding-members">
        {["M", "J", "A"].map((initial) => (
          <span key={initial}>{initial}</span>
        ))}
        <i className="fa fa-heart" aria-hidden="true" /> {t(`${base}.memberCount`)}
      </div>
      {list.map((review, at) => (
        <Card key={at}>
          <h3>{review.title}</h3>
          <small>
            {review.name} · <span className="ivra-onboarding-small-stars">★★★★★</span>
          </small>
          <p>{review.body}</p>
        </Card>
      ))}
    </div>
  );
}
