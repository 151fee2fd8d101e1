// The "+" tools sheet: compose (photo, context), the reply tone chips and the assistant actions.
import type { ChatTone } from "../../bridge/operations";
import { useAppTheme, useT, useTextSize } from "../../frame/providers";
import { CHAT_TONES } from "../chatTools";
import { SectionLabel, Sheet } from "./Sheet";

export function ToolsSheet({
  tone,
  online,
  hasText,
  canTranslate,
  canPlan,
  onClose,
  onPhoto,
  onContext,
  onTone,
  onTranslate,
  onPlan,
  onHelp,
}: {
  tone: ChatTone;
  online: boolean;
  hasText: boolean;
  canTranslate: boolean;
  canPlan: boolean;
  onClose: () => void;
  onPhoto: () => void;
  onContext: () => void;
  onTone: (tone: ChatTone) => void;
  onTranslate: () => void;
  onPlan: () => void;
  onHelp?: () => void;
}) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const toneName = (value: ChatTone) => t(`ivra.thoughtChat.tools.tones.${value}`);
  const tile = (icon: string, title: string, desc: string, action: string, onPress: () => void, disabled = false) => (
    <button
      className="ivra-tool-tile"
      data-tool={action}
      disabled={disabled}
      onClick={onPress}
      style={{ background: theme.cardBgMuted, border: `1px solid ${theme.border}`, color: theme.textPrimary, opacity: disabled ? 0.5 : 1 }}
    >
      <span className="ivra-tool-icon" style={{ background: theme.chipBg, color: theme.brandForMode }}>
        <i className={`fa ${icon}`} aria-hidden="true" />
      </span>
      <span className="ivra-tool-text">
        <strong style={{ fontSize: scaleFont(15) }}>{title}</strong>
        <span style={{ color: theme.textSecondary, fontSize: scaleFont(12) }}>{desc}</span>
      </span>
    </button>
  );
  return (
    <Sheet
      name="tools"
      title={t("ivra.thoughtChat.tools.title")}
      subtitle={t("ivra.thoughtChat.tools.subtitle")}
      closeLabel={t("ivra.thoughtChat.tools.close")}
      onClose={onClose}
    >
      <SectionLabel>{t("ivra.thoughtChat.tools.compose")}</SectionLabel>
      <div className="ivra-tool-grid">
        {tile("fa-camera", t("ivra.thoughtChat.tools.photo.title"), t("ivra.thoughtChat.tools.photo.desc"), "photo", onPhoto)}
        {tile("fa-sliders", t("ivra.thoughtChat.tools.context.title"), t("ivra.thoughtChat.tools.context.desc"), "context", onContext)}
        {onHelp && tile("fa-life-ring", t("ivra.safety.tools.title"), t("ivra.safety.tools.desc"), "get-help", onHelp)}
      </div>
      <SectionLabel>
        {t("ivra.thoughtChat.tools.replyTone")} · {t("ivra.thoughtChat.tools.toneLabel", { tone: toneName(tone) })}
      </SectionLabel>
      <div className="ivra-chip-row" role="radiogroup" aria-label={t("ivra.thoughtChat.tools.replyTone")}>
        {CHAT_TONES.map((value) => {
          const selected = value === tone;
          return (
            <button
              key={value}
              role="radio"
              aria-checked={selected}
              data-tone={value}
              className="ivra-choice-chip"
              onClick={() => onTone(value)}
              style={{
                background: selected ? theme.chipSelectedBg : theme.chipBg,
                color: selected ? theme.chipSelectedText : theme.chipText,
                border: `1px solid ${selected ? theme.chipSelectedBg : theme.chipBorder}`,
              }}
            >
              {toneName(value)}
            </button>
          );
        })}
      </div>
      <SectionLabel>{t("ivra.thoughtChat.tools.assistantActions")}</SectionLabel>
      {!online && (
        <p className="ivra-tool-hint" data-hint="offline" style={{ color: theme.textSecondary, fontSize: scaleFont(12) }}>
          {t("ivra.thoughtChat.tools.offline")}
        </p>
      )}
      <div className="ivra-tool-grid">
        {tile(
          "fa-language",
          t("ivra.thoughtChat.tools.translate.title"),
          hasText ? t("ivra.thoughtChat.tools.translate.desc") : t("ivra.thoughtChat.tools.translate.needMessage"),
          "translate",
          onTranslate,
          !canTranslate,
        )}
        {tile("fa-list-ol", t("ivra.thoughtChat.tools.plan.title"), t("ivra.thoughtChat.tools.plan.desc"), "plan", onPlan, !canPlan)}
      </div>
    </Sheet>
  );
}
