// The language screen: the product lockup, a turning globe beside the title, a search field, the
// device-language pill and the list of languages (the current one first). Choosing a language
// stores it and makes it current, which rebuilds every screen in that language.
import { useEffect, useRef, useState, type CSSProperties, type KeyboardEvent } from "react";
import { call, callOr } from "../../bridge/client";
import type { LanguageOption } from "../../bridge/operations";
import { ProductLockup } from "../appearance/Lockup";
import { useWebLayout } from "../layout";
import { useNavigation } from "../navigation/navigation";
import { useDarkMode, useI18n, useT, useTextSize } from "../providers";
import "./language.css";

export const LANGUAGE_COLORS = {
  light: {
    page: "#FFFCF5",
    text: "#111111",
    muted: "#AAAAAA",
    border: "#DDDDDD",
    accent: "#5271FF",
    pill: "#E8EEFF",
    pillText: "#5271FF",
    button: "#000000",
    buttonText: "#FFFFFF",
  },
  dark: {
    page: "#000000",
    text: "#FFFFFF",
    muted: "#888888",
    border: "#333333",
    accent: "#8FA3FF",
    pill: "rgba(111,136,255,0.15)",
    pillText: "#8FA3FF",
    button: "#FFFFFF",
    buttonText: "#000000",
  },
};

interface DeviceLanguage {
  code: string;
  supported: boolean;
  label: string;
}

export function LanguageScreen() {
  const t = useT();
  const { locale } = useI18n();
  const dark = useDarkMode();
  const { scaleFont } = useTextSize();
  const navigation = useNavigation();
  const layout = useWebLayout();
  const colors = dark ? LANGUAGE_COLORS.dark : LANGUAGE_COLORS.light;

  const [selected, setSelected] = useState<string | null>(null);
  const [device, setDevice] = useState<DeviceLanguage | null>(null);
  const [query, setQuery] = useState("");
  const [languages, setLanguages] = useState<LanguageOption[] | null>(null);
  const choosing = useRef(false);
  const listRef = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    let cancelled = false;
    callOr({ selected: null, device: { code: locale, supported: true, label: "" } }, "frame.openLanguageScreen").then(
      (opened) => {
        if (cancelled) return;
        setSelected(opened.selected);
        setDevice(opened.device);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [locale]);

  // The list as the core filters and orders it, for the latest query only.
  useEffect(() => {
    let cancelled = false;
    callOr([], "frame.getLanguagesSorted", selected ?? locale, query).then((list) => !cancelled && setLanguages(list));
    return () => {
      cancelled = true;
    };
  }, [selected, locale, query]);

  const leave = () => {
    if (navigation.stack.length > 1) navigation.goBack();
    else navigation.reset("MainTabs");
  };

  const choose = async (code: string) => {
    if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
    if (code === selected || choosing.current) return;
    choosing.current = true;
    setSelected(code);
    await call("frame.saveLanguage", code).catch(() => null);
    await call("frame.setLocale", code).catch(() => null);
    leave();
  };

  // Up and down move between rows, like one group of radio buttons.
  const onListKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp" && event.key !== "Home" && event.key !== "End") return;
    const rows = [...(listRef.current?.querySelectorAll<HTMLButtonElement>("[role=radio]") ?? [])];
    if (rows.length === 0) return;
    event.preventDefault();
    const at = rows.indexOf(document.activeElement as HTMLButtonElement);
    const next =
      event.key === "Home"
        ? 0
        : event.key === "End"
          ? rows.length - 1
          : event.key === "ArrowDown"
            ? Math.min(rows.length - 1, at + 1)
            : Math.max(0, at - 1);
    rows[next].focus();
  };

  const deviceName = device ? (device.supported ? device.label : device.code.toUpperCase()) : "";
  const maxWidth = layout ? Math.min(layout.standardContentMaxWidth, layout.narrowFormMaxWidth + 120) : undefined;

  return (
    <div
      className="ivra-language"
      style={
        {
          background: colors.page,
          color: colors.text,
          "--language-accent": colors.accent,
          "--language-muted": colors.muted,
        } as CSSProperties
      }
    >
      <div className="ivra-language-scroll">
        <div className="ivra-language-column" style={{ maxWidth }}>
          <ProductLockup />
          <div className="ivra-language-title">
            <h1 style={{ fontSize: scaleFont(28), fontWeight: 600, color: colors.text }}>{t("select_language")}</h1>
            <i className="fa fa-globe ivra-language-globe" aria-hidden="true" style={{ fontSize: 28, color: colors.accent }} />
          </div>
          <p className="ivra-language-subtitle" style={{ color: colors.muted }}>
            {t("languageScreen.subtitle")}
          </p>
          <input
            type="search"
            className="ivra-language-search"
            value={query}
            onChange={(event) => setQuery(event.target.value)}
            placeholder={t("search_languages")}
            aria-label={t("search_languages")}
            style={{ borderColor: colors.border, color: colors.text }}
          />
          {device && (
            <button
              type="button"
              className="ivra-language-pill"
              data-device-language={device.code}
              onClick={() => device.supported && choose(device.code)}
              style={{ background: colors.pill, color: colors.pillText }}
            >
              {`${t("use_device_language")} (${deviceName})`}
            </button>
          )}
          {languages && languages.length === 0 ? (
            <p className="ivra-language-empty" style={{ color: colors.muted }}>
              {t("languageScreen.no_results")}
            </p>
          ) : (
            <div
              className="ivra-language-list"
              role="radiogroup"
              aria-label={t("select_language")}
              ref={listRef}
              onKeyDown={onListKey}
            >
              {(languages ?? []).map((language) => {
                const isSelected = language.code === selected;
                return (
                  <button
                    type="button"
                    key={language.code}
                    role="radio"
                    aria-checked={isSelected}
                    data-language={language.code}
                    className="ivra-language-row"
                    onClick={() => choose(language.code)}
                    style={{ borderColor: colors.border, color: colors.text }}
                  >
                    <span
                      className="ivra-language-radio"
                      aria-hidden="true"
                      style={{ borderColor: colors.accent }}
                    >
                      {isSelected && <span style={{ background: colors.accent }} />}
                    </span>
                    <span className="ivra-language-names">
                      <span style={{ fontSize: scaleFont(17), fontWeight: isSelected ? 700 : 400 }}>{language.label}</span>
                      <span style={{ fontSize: scaleFont(13), color: colors.muted }}>{language.english}</span>
                    </span>
                    {isSelected && (
                      <i className="fa fa-check" aria-hidden="true" style={{ fontSize: 18, color: colors.accent }} />
                    )}
                  </button>
                );
              })}
            </div>
          )}
        </div>
      </div>
      <button
        type="button"
        className="ivra-language-continue"
        onClick={leave}
        style={{ background: colors.button, color: colors.buttonText, maxWidth }}
      >
        {t("continue")}
      </button>
    </div>
  );
}
