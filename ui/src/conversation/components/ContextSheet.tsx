// The Context sheet: the thread's recent updates, the persona (presets and four sliders), the
// boundary chips and the personal prompt. Save stores all of it for every chat and closes.
import { useState } from "react";
import type { ChatContextSettings, ChatPersona } from "../../bridge/operations";
import { useAppTheme, useT, useTextSize } from "../../frame/providers";
import { SLIDER_NAMES, choosePreset, moveSlider, toggleBoundary } from "../chatTools";
import { SectionLabel, Sheet } from "./Sheet";
import { FREE_TEXT_MAX_LENGTH, TooLongNotice, isTooLong } from "./TooLongNotice";

export function ContextSheet({
  settings,
  onClose,
  onSave,
}: {
  settings: ChatContextSettings;
  onClose: () => void;
  onSave: (value: { notes: string; boundaryIds: string[]; persona: ChatPersona }) => void;
}) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const [notes, setNotes] = useState(settings.notes);
  const [boundaryIds, setBoundaryIds] = useState(settings.boundaryIds);
  const [persona, setPersona] = useState<ChatPersona>(settings.persona);
  const chip = (selected: boolean) => ({
    background: selected ? theme.chipSelectedBg : theme.chipBg,
    color: selected ? theme.chipSelectedText : theme.chipText,
    border: `1px solid ${selected ? theme.chipSelectedBg : theme.chipBorder}`,
  });
  const muted = { color: theme.textSecondary, fontSize: scaleFont(12) };

  return (
    <Sheet
      name="context"
      wide
      title={t("ivra.thoughtChat.context.title")}
      subtitle={t("ivra.thoughtChat.context.subtitle")}
      closeLabel={t("ivra.thoughtChat.context.cancel")}
      onClose={onClose}
      footer={
        <>
          <button className="ivra-sheet-button" data-action="cancel" onClick={onClose} style={{ background: theme.chipBg, color: theme.chipText }}>
            {t("ivra.thoughtChat.context.cancel")}
          </button>
          <button
            className="ivra-sheet-button"
            data-action="save"
            disabled={isTooLong(notes, FREE_TEXT_MAX_LENGTH)}
            onClick={() => onSave({ notes, boundaryIds, persona })}
            style={{ background: theme.brandForMode, color: theme.textOnBrand }}
          >
            {t("ivra.thoughtChat.context.save")}
          </button>
        </>
      }
    >
      <SectionLabel>{t("ivra.thoughtChat.context.recentUpdates")}</SectionLabel>
      {settings.recentUpdates.length === 0 ? (
        <p style={muted}>{t("ivra.thoughtChat.context.noUpdates")}</p>
      ) : (
        <ul className="ivra-context-updates" data-recent-updates>
          {settings.recentUpdates.map((line, index) => (
            <li key={index} style={{ color: theme.textPrimary, fontSize: scaleFont(13), borderLeft: `3px solid ${theme.chipBorder}` }}>
              {line}
            </li>
          ))}
        </ul>
      )}

      <SectionLabel>{t("ivra.thoughtChat.context.persona")}</SectionLabel>
      <p style={muted}>{t("ivra.thoughtChat.context.personaHint")}</p>
      <div className="ivra-chip-row" role="radiogroup" aria-label={t("ivra.thoughtChat.context.persona")}>
        {settings.presets.map((preset) => (
          <button
            key={preset.id}
            role="radio"
            aria-checked={persona.preset === preset.id}
            data-preset={preset.id}
            className="ivra-choice-chip"
            title={preset.prompt}
            onClick={() => setPersona(choosePreset(settings.presets, preset.id, persona))}
            style={chip(persona.preset === preset.id)}
          >
            {preset.label}
          </button>
        ))}
        {persona.preset === "custom" && (
          <span className="ivra-choice-chip" data-preset="custom" style={chip(true)}>
            {t("ivra.thoughtChat.context.custom")}
          </span>
        )}
      </div>
      <div className="ivra-sliders">
        {SLIDER_NAMES.map((name) => (
          <label key={name} className="ivra-slider" data-slider={name}>
            <span className="ivra-slider-head" style={{ color: theme.textPrimary, fontSize: scaleFont(13) }}>
              <strong>{t(`ivra.thoughtChat.context.sliders.${name}.label`)}</strong>
              <span style={{ color: theme.textMuted }}>{persona.sliders[name]}</span>
            </span>
            <input
              type="range"
              min={0}
              max={100}
              step={1}
              value={persona.sliders[name]}
              aria-valuetext={String(persona.sliders[name])}
              onChange={(event) => setPersona(moveSlider(persona, name, Number(event.target.value)))}
              style={{ accentColor: theme.brandForMode }}
            />
            <span className="ivra-slider-ends" style={muted}>
              <span>{t(`ivra.thoughtChat.context.sliders.${name}.low`)}</span>
              <span>{t(`ivra.thoughtChat.context.sliders.${name}.high`)}</span>
            </span>
          </label>
        ))}
      </div>

      <SectionLabel>{t("ivra.thoughtChat.context.boundaries")}</SectionLabel>
      <p style={muted}>{t("ivra.thoughtChat.context.boundariesHint")}</p>
      <div className="ivra-chip-row">
        {settings.boundaries.map((boundary) => {
          const selected = boundaryIds.includes(boundary.id);
          return (
            <button
              key={boundary.id}
              aria-pressed={selected}
              data-boundary={boundary.id}
              className="ivra-choice-chip"
              onClick={() => setBoundaryIds(toggleBoundary(boundaryIds, boundary.id))}
              style={chip(selected)}
            >
              {selected && <i className="fa fa-check" aria-hidden="true" />} {boundary.label}
            </button>
          );
        })}
      </div>

      <SectionLabel>{t("ivra.thoughtChat.context.myPrompt")}</SectionLabel>
      <textarea
        className="ivra-context-prompt"
        data-context-notes
        rows={4}
        value={notes}
        placeholder={t("ivra.thoughtChat.context.promptPlaceholder")}
        aria-label={t("ivra.thoughtChat.context.myPrompt")}
        onChange={(event) => setNotes(event.target.value)}
        aria-invalid={isTooLong(notes, FREE_TEXT_MAX_LENGTH) || undefined}
        style={{ background: theme.cardBgMuted, color: theme.textPrimary, border: `1px solid ${theme.border}`, fontSize: scaleFont(14) }}
      />
      <TooLongNotice value={notes} max={FREE_TEXT_MAX_LENGTH} />
    </Sheet>
  );
}
