import { useAppTheme, useT, useTextSize } from "../../frame/providers";

export function TypingRow() {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  return (
    <div className="ivra-chat-typing" role="status" aria-live="polite" style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>
      <span className="ivra-chat-dots" aria-hidden="true">
        <span style={{ background: theme.textMuted }} />
        <span style={{ background: theme.textMuted }} />
        <span style={{ background: theme.textMuted }} />
      </span>
      {t("ivra.thoughtChat.typing")}
    </div>
  );
}
