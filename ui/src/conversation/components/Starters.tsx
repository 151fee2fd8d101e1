// The conversation starters of a fresh thread, with the control that shows or hides them.
import { useAppTheme, useT, useTextSize } from "../../frame/providers";

export function Starters({
  starters,
  visible,
  onToggle,
  onPick,
}: {
  starters: string[];
  visible: boolean;
  onToggle: () => void;
  onPick: (text: string) => void;
}) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  return (
    <div className="ivra-chat-starters" data-visible={visible}>
      <div className="ivra-chat-starters-head">
        <span style={{ color: theme.textSecondary, fontSize: scaleFont(12), fontWeight: 600 }}>{t("ivra.thoughtChat.starters.title")}</span>
        <button className="ivra-link ivra-chat-starters-toggle" aria-expanded={visible} onClick={onToggle} style={{ color: theme.brandForMode, fontSize: scaleFont(12) }}>
          {visible ? t("ivra.thoughtChat.starters.hide") : t("ivra.thoughtChat.starters.show")}
        </button>
      </div>
      {visible && (
        <div className="ivra-chat-starter-list">
          {starters.map((line) => (
            <button
              key={line}
              className="ivra-chat-starter"
              data-starter={line}
              onClick={() => onPick(line)}
              style={{ background: theme.chipBg, border: `1px solid ${theme.chipBorder}`, color: theme.chipText, fontSize: scaleFont(13) }}
            >
              {line}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
