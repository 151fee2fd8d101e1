// The composer: Enter sends, Shift+Enter adds a line; the send button is enabled with text and no
// running turn. A message longer than the core accepts is never cut: the composer says so and
// keeps every character until the person shortens it.
import { forwardRef, type KeyboardEvent } from "react";
import { useAppTheme, useT, useTextSize } from "../../frame/providers";

// The longest message the core accepts, in UTF-16 units (a JavaScript string's length).
export const MESSAGE_MAX_LENGTH = 16000;

export const Composer = forwardRef<
  HTMLTextAreaElement,
  {
    value: string;
    onChange: (value: string) => void;
    onSend: () => void;
    busy: boolean;
    onTools?: () => void;
    toolsOpen?: boolean;
    // Given while a reply streams in: the send button becomes Stop.
    onStop?: () => void;
  }
>(function Composer({ value, onChange, onSend, busy, onTools, toolsOpen, onStop }, ref) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const tooLong = value.length > MESSAGE_MAX_LENGTH;
  const canSend = value.trim().length > 0 && !busy && !tooLong;
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      if (canSend) onSend();
    }
  };
  return (
    <>
    {tooLong && (
      <p className="ivra-chat-too-long" role="alert" style={{ color: theme.textPrimary, background: theme.cardBg, margin: 0, padding: "8px 16px" }}>
        {t("ivra.thoughtChat.composer.tooLong", { count: value.length, max: MESSAGE_MAX_LENGTH })}
      </p>
    )}
    <div className="ivra-chat-composer" style={{ borderTop: `1px solid ${theme.border}`, background: theme.cardBg }}>
      {onTools && (
        <button
          className="ivra-chat-tools"
          aria-label={t("ivra.thoughtChat.tools.open")}
          aria-haspopup="dialog"
          aria-expanded={!!toolsOpen}
          data-action="tools"
          onClick={onTools}
          style={{ background: theme.chipBg, color: theme.brandForMode, border: `1px solid ${theme.chipBorder}` }}
        >
          <i className="fa fa-plus" aria-hidden="true" />
        </button>
      )}
      <textarea
        ref={ref}
        className="ivra-chat-input"
        rows={1}
        value={value}
        placeholder={t("ivra.thoughtChat.composer.placeholder")}
        aria-label={t("ivra.thoughtChat.composer.placeholder")}
        onChange={(event) => onChange(event.target.value)}
        onKeyDown={onKeyDown}
        aria-invalid={tooLong || undefined}
        style={{
          color: theme.textPrimary,
          background: theme.cardBgMuted,
          border: `1px solid ${theme.border}`,
          fontSize: scaleFont(15),
        }}
      />
      {onStop ? (
        <button
          className="ivra-chat-send ivra-chat-stop"
          aria-label={t("ivra.aiReplies.stop")}
          title={t("ivra.aiReplies.stop")}
          data-action="stop"
          onClick={onStop}
          style={{ background: theme.brandForMode, color: theme.textOnBrand }}
        >
          <i className="fa fa-stop" aria-hidden="true" />
        </button>
      ) : (
        <button
          className="ivra-chat-send"
          aria-label={t("ivra.thoughtChat.composer.send")}
          disabled={!canSend}
          onClick={onSend}
          style={{ background: canSend ? theme.brandForMode : theme.chipBg, color: canSend ? theme.textOnBrand : theme.textMuted }}
        >
          <i className="fa fa-paper-plane" aria-hidden="true" />
        </button>
      )}
    </div>
    </>
  );
});
