// Pieces shared by the account screens: a modal message with buttons, the PIN dots and keypad.
import { useEffect, useRef } from "react";
import { useAppTheme } from "../frame/providers";

export interface MessageButton {
  label: string;
  onPress: () => void;
  tone?: "primary" | "destructive" | "plain";
}

export interface Message {
  title: string;
  body?: string;
  buttons?: MessageButton[];
}

export function MessageDialog({
  message,
  onClose,
  tint,
  closeLabel,
}: {
  message: Message;
  onClose: () => void;
  tint: string;
  closeLabel: string;
}) {
  const theme = useAppTheme();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    box.current?.querySelector<HTMLElement>("button")?.focus();
    return () => opener?.focus?.();
  }, []);
  const buttons = message.buttons ?? [{ label: closeLabel, onPress: onClose, tone: "primary" as const }];
  return (
    <div className="ivra-account-backdrop" onClick={onClose}>
      <div
        ref={box}
        className="ivra-account-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-label={message.title}
        data-dialog={message.title}
        onClick={(event) => event.stopPropagation()}
        onKeyDown={(event) => event.key === "Escape" && onClose()}
      >
        <h2>{message.title}</h2>
        {message.body && <p>{message.body}</p>}
        <div className="ivra-account-dialog-buttons">
          {buttons.map((button) => (
            <button
              key={button.label}
              data-button={button.label}
              onClick={button.onPress}
              style={
                button.tone === "destructive"
                  ? { background: "#D70015", color: "#FFFFFF" }
                  : button.tone === "plain"
                    ? undefined
                    : { background: tint, color: tint === theme.brandForMode ? theme.textOnBrand : "#FFFFFF" }
              }
            >
              {button.label}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}

export function PinDots({ length, filled, color, empty }: { length: number; filled: number; color: string; empty: string }) {
  return (
    <div className="ivra-pin-dots" aria-hidden="true">
      {Array.from({ length }, (_, index) => (
        <span key={index} style={{ background: index < filled ? color : "transparent", borderColor: index < filled ? color : empty }} />
      ))}
    </div>
  );
}

// Keys 1 to 9, a gap, 0 and delete; typed digits also arrive from the keyboard.
export function Keypad({
  onDigit,
  onDelete,
  disabled,
  keyStyle,
  deleteLabel,
}: {
  onDigit: (digit: string) => void;
  onDelete: () => void;
  disabled?: boolean;
  keyStyle: React.CSSProperties;
  deleteLabel: string;
}) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.target instanceof HTMLInputElement) return;
      if (/^[0-9]$/.test(event.key)) onDigit(event.key);
      else if (event.key === "Backspace") onDelete();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onDigit, onDelete]);
  const keys = ["1", "2", "3", "4", "5", "6", "7", "8", "9", "", "0", "del"];
  return (
    <div className="ivra-keypad">
      {keys.map((key, index) =>
        key === "" ? (
          <span key={index} />
        ) : (
          <button
            key={key}
            data-key={key}
            disabled={disabled}
            aria-label={key === "del" ? deleteLabel : key}
            style={keyStyle}
            onClick={() => (key === "del" ? onDelete() : onDigit(key))}
          >
            {key === "del" ? "⌫" : key}
          </button>
        ),
      )}
    </div>
  );
}
