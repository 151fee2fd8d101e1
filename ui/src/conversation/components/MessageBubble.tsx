// One message as a chat bubble: Ivra and system on the left (system centred), the person's own on
// the right. The text is rendered as text with simple emphasis only.
import type { CSSProperties, KeyboardEvent, MouseEvent, PointerEvent } from "react";
import { useRef } from "react";
import type { ChatMessage } from "../../bridge/operations";
import { useAppTheme, useT, useTextSize } from "../../frame/providers";
import { emphasisSegments } from "../emphasis";
import { VENTING_COLORS, type VentingMood } from "../hooks/useVentingMoods";

export const LONG_PRESS_MS = 220;

function EmphasisText({ text }: { text: string }) {
  return (
    <>
      {text.split("\n").map((line, lineIndex) => (
        <span key={lineIndex} className="ivra-chat-line">
          {emphasisSegments(line).map((segment, index) => (
            <span
              key={index}
              style={{ fontWeight: segment.bold ? 700 : undefined, fontStyle: segment.italic ? "italic" : undefined }}
            >
              {segment.text}
            </span>
          ))}
        </span>
      ))}
    </>
  );
}

export function MessageBubble({
  message,
  firstOfRun,
  lastOfRun,
  showTime,
  onToggleTime,
  onOpenMenu,
  onOpenPhoto,
  photoLabel,
  mood,
  locale,
  tabStop = true,
}: {
  message: ChatMessage;
  firstOfRun: boolean;
  lastOfRun: boolean;
  showTime: boolean;
  onToggleTime: () => void;
  onOpenMenu: (x: number, y: number) => void;
  onOpenPhoto?: (uri: string) => void;
  photoLabel?: string;
  // The person's bubble in a venting thread, coloured by its mood.
  mood?: VentingMood;
  // The app language, for the time under the bubble.
  locale?: string;
  // The messages are one stop of the Tab key: only one bubble takes it, arrows move between them.
  tabStop?: boolean;
}) {
  const theme = useAppTheme();
  const t = useT();
  const { scaleFont } = useTextSize();
  // A reply that was stopped or broke off keeps the part that arrived, marked as such.
  const interrupted = message.role === "assistant" && message.interrupted === true;
  const pressTimer = useRef<number | null>(null);
  const pressed = useRef(false);
  const own = message.role === "user";
  const system = message.role === "system";
  const big = 18;
  const small = 10;
  // The run's outer side keeps the large radius only at its two ends.
  const outerTop = firstOfRun ? big : small;
  const outerBottom = lastOfRun ? big : small;
  const radius = system
    ? `${big}px`
    : own
      ? `${big}px ${outerTop}px ${outerBottom}px ${big}px`
      : `${outerTop}px ${big}px ${big}px ${outerBottom}px`;
  const style: CSSProperties = {
    borderRadius: radius,
    background: own ? (mood ? VENTING_COLORS[mood] : theme.brandForMode) : system ? theme.cardBgMuted : theme.cardBgElevated,
    color: own ? (mood ? "#FFFFFF" : theme.textOnBrand) : theme.textPrimary,
    border: own ? "none" : `1px solid ${theme.border}`,
    fontSize: scaleFont(15),
    // Long lines are hard to read: on a wide window a bubble stops at a comfortable measure.
    maxWidth: system ? "min(72%, 560px)" : own ? "min(90%, 680px)" : "min(88%, 680px)",
  };

  const clearPress = () => {
    if (pressTimer.current !== null) window.clearTimeout(pressTimer.current);
    pressTimer.current = null;
  };
  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (system || event.button !== 0) return;
    pressed.current = false;
    const { clientX, clientY } = event;
    pressTimer.current = window.setTimeout(() => {
      pressed.current = true;
      onOpenMenu(clientX, clientY);
    }, LONG_PRESS_MS);
  };
  const onClick = () => {
    if (pressed.current) {
      pressed.current = false;
      return;
    }
    onToggleTime();
  };
  const onContextMenu = (event: MouseEvent<HTMLDivElement>) => {
    if (system) return;
    event.preventDefault();
    const box = event.currentTarget.getBoundingClientRect();
    const x = event.clientX || box.left + box.width / 2;
    const y = event.clientY || box.top;
    onOpenMenu(x, y);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      onToggleTime();
    } else if (!system && (event.key === "ContextMenu" || (event.shiftKey && event.key === "F10"))) {
      event.preventDefault();
      const box = event.currentTarget.getBoundingClientRect();
      onOpenMenu(box.left + 24, box.top);
    }
  };
  // The time in the app language's own clock style.
  const time = new Date(message.ts).toLocaleTimeString(locale || "en-US", { hour: "numeric", minute: "2-digit" });

  return (
    <div className={`ivra-chat-row ivra-chat-row-${own ? "own" : system ? "system" : "ivra"}`} data-message-id={message.id}>
      {message.imageUri && (
        <button
          className="ivra-chat-photo-button"
          aria-label={photoLabel}
          data-photo={message.imageUri}
          onClick={() => onOpenPhoto?.(message.imageUri as string)}
          style={{ border: `1px solid ${theme.border}` }}
        >
          <img className="ivra-chat-photo" src={message.imageUri} alt="" />
        </button>
      )}
      <div
        className="ivra-chat-bubble"
        data-role={message.role}
        data-interrupted={interrupted || undefined}
        data-mood={own ? mood : undefined}
        role="button"
        tabIndex={tabStop ? 0 : -1}
        aria-haspopup={system ? undefined : "menu"}
        style={style}
        onClick={onClick}
        onPointerDown={onPointerDown}
        onPointerUp={clearPress}
        onPointerLeave={clearPress}
        onContextMenu={onContextMenu}
        onKeyDown={onKeyDown}
      >
        {message.text ? <EmphasisText text={message.text} /> : null}
      </div>
      {interrupted && (
        <div className="ivra-chat-interrupted" style={{ color: theme.textSecondary, fontSize: scaleFont(12) }}>
          <i className="fa fa-stop-circle-o" aria-hidden="true" /> {t("ivra.aiReplies.interrupted")}
        </div>
      )}
      {showTime && (
        <div className="ivra-chat-time" style={{ color: theme.textMuted, fontSize: scaleFont(11) }}>
          {time}
        </div>
      )}
    </div>
  );
}
