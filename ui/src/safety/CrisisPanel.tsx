// The crisis panel: the emergency number and crisis lines of the person's country, each opening
// the telephone or web address through the host; where the desktop cannot place a call, the
// number to dial is shown instead. With no known country, the country chooser comes first and
// the general emergency numbers show.
import { useCallback, useEffect, useState } from "react";
import { call } from "../bridge/client";
import type { CrisisLine, CrisisSupport } from "../bridge/ops/safety";
import { useAppTheme, useI18n, useT, useTextSize } from "../frame/providers";

// "13 11 14" → "tel:131114": only digits and a leading plus go into the address.
export function telAddress(number: string): string {
  const trimmed = number.trim();
  return `tel:${trimmed.startsWith("+") ? "+" : ""}${trimmed.replace(/[^0-9]/g, "")}`;
}

export function countryName(code: string, locale: string): string {
  try {
    return new Intl.DisplayNames([locale, "en"], { type: "region" }).of(code) ?? code;
  } catch {
    return code;
  }
}

export function CrisisPanel({ onPause, onSafe }: { onPause?: () => void; onSafe?: () => void }) {
  const t = useT();
  const { locale } = useI18n();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const [support, setSupport] = useState<CrisisSupport | null>(null);
  const [choosing, setChoosing] = useState(false);
  const [dial, setDial] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let live = true;
    call("conversation.getIvraCrisisSupport")
      .then((value) => {
        if (!live) return;
        setSupport(value);
        setChoosing(!value.country);
      })
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
    };
  }, []);

  const choose = useCallback(async (code: string) => {
    try {
      const value = await call("conversation.setIvraCrisisRegion", code);
      setSupport(value);
      setChoosing(false);
      setDial(null);
    } catch {
      setFailed(true);
    }
  }, []);

  // The host opens the address; when nothing on this desktop can take a call, the number shows.
  const open = useCallback(async (address: string, number?: string) => {
    const answer = await call("frame.openOutsideAddress", address).catch(() => ({ opened: false }));
    if (!answer.opened && number) setDial(number);
  }, []);

  const button = (label: string, onClick: () => void, action: string, primary = false) => (
    <button
      data-crisis-action={action}
      onClick={onClick}
      className="ivra-crisis-button"
      style={{
        background: primary ? theme.brandForMode : theme.chipBg,
        color: primary ? theme.textOnBrand : theme.chipText,
        fontSize: scaleFont(14),
      }}
    >
      {label}
    </button>
  );

  const callButton = (number: string, label: string) =>
    button(label, () => void open(telAddress(number), number), `call:${number}`, true);

  const lineRow = (line: CrisisLine, index: number) => (
    <div key={`${line.name}-${index}`} className="ivra-crisis-line" data-crisis-line={line.phone ?? line.url}>
      <strong style={{ color: theme.textPrimary, fontSize: scaleFont(15) }}>{line.name}</strong>
      {line.hours && <span style={{ color: theme.textSecondary, fontSize: scaleFont(12) }}>{t("ivra.safety.panel.hours", { hours: line.hours })}</span>}
      <div className="ivra-crisis-actions">
        {line.phone && callButton(line.phone, t("ivra.safety.panel.call", { number: line.phone }))}
        {line.url && button(t("ivra.safety.panel.website"), () => void open(line.url ?? ""), `web:${line.url}`)}
      </div>
    </div>
  );

  return (
    <section
      className="ivra-crisis-panel"
      data-crisis-panel
      role="region"
      aria-label={t("ivra.safety.panel.title")}
      style={{ background: theme.cardBg, border: `1px solid ${theme.border}`, color: theme.textPrimary }}
    >
      <h2 style={{ fontSize: scaleFont(17), color: theme.textPrimary }}>{t("ivra.safety.panel.title")}</h2>
      <p style={{ color: theme.textSecondary, fontSize: scaleFont(14) }}>{t("ivra.safety.panel.body")}</p>
      {failed && <p role="alert" style={{ color: theme.textPrimary }}>{t("ivra.safety.panel.unavailable")}</p>}
      {support && (choosing || !support.country) && (
        <div className="ivra-crisis-general" data-crisis-general>
          <strong style={{ fontSize: scaleFont(14) }}>{t("ivra.safety.panel.generalEmergency")}</strong>
          <div className="ivra-crisis-actions">
            {support.generalEmergency.map((number) => (
              <span key={number}>{callButton(number, t("ivra.safety.panel.call", { number }))}</span>
            ))}
          </div>
        </div>
      )}
      {support && choosing && (
        <label className="ivra-crisis-chooser" style={{ fontSize: scaleFont(14) }}>
          {t("ivra.safety.panel.chooseCountry")}
          <select
            data-crisis-country
            value={support.country?.code ?? ""}
            onChange={(event) => void choose(event.target.value)}
            style={{ background: theme.cardBgMuted, color: theme.textPrimary, border: `1px solid ${theme.border}` }}
          >
            <option value="">{t("ivra.safety.panel.countryPlaceholder")}</option>
            {[...support.countries]
              .map((code) => ({ code, name: countryName(code, locale) }))
              .sort((a, b) => a.name.localeCompare(b.name, locale))
              .map(({ code, name }) => (
                <option key={code} value={code}>
                  {name}
                </option>
              ))}
          </select>
        </label>
      )}
      {support?.country && (
        <div className="ivra-crisis-country" data-crisis-region={support.country.code}>
          <div className="ivra-crisis-line" data-crisis-emergency={support.country.emergency}>
            <strong style={{ fontSize: scaleFont(15) }}>
              {t("ivra.safety.panel.emergency", { country: countryName(support.country.code, locale) })}
            </strong>
            <div className="ivra-crisis-actions">
              {callButton(support.country.emergency, t("ivra.safety.panel.call", { number: support.country.emergency }))}
            </div>
          </div>
          {support.country.lines.length > 0 ? (
            support.country.lines.map(lineRow)
          ) : (
            <p style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>{t("ivra.safety.panel.noLine")}</p>
          )}
          {!choosing && (
            <button className="ivra-link" data-crisis-action="change-country" onClick={() => setChoosing(true)} style={{ color: theme.brandForMode, fontSize: scaleFont(13) }}>
              {t("ivra.safety.panel.changeCountry")}
            </button>
          )}
        </div>
      )}
      {dial && (
        <p role="status" data-crisis-dial={dial} style={{ color: theme.textPrimary, fontSize: scaleFont(15), fontWeight: 700 }}>
          {t("ivra.safety.panel.dial", { number: dial })}
        </p>
      )}
      <div className="ivra-crisis-actions">
        {onPause && button(t("ivra.safety.panel.pause"), onPause, "pause")}
        {onSafe && button(t("ivra.safety.panel.safe"), onSafe, "safe")}
      </div>
    </section>
  );
}
