// A small alert of the frame's screens: a title, a message and buttons. Escape or the backdrop
// closes it with the cancel action; focus starts on the first button and returns to the opener.
import { useEffect, useRef } from "react";
import { useAppTheme } from "../providers";

export interface AlertButton {
  label: string;
  onPress: () => void;
  tone?: "cancel" | "destructive" | "default";
}

export interface AlertState {
  title: string;
  message: string;
  buttons?: AlertButton[];
}

export function Alert({ alert, onClose, okLabel }: { alert: AlertState; onClose: () => void; okLabel: string }) {
  const theme = useAppTheme();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    box.current?.querySelector<HTMLElement>("button")?.focus();
    return () => opener?.focus?.();
  }, []);
  const buttons = alert.buttons ?? [{ label: okLabel, onPress: () => {} }];
  return (
    <div className="ivra-frame-alert-backdrop" onClick={onClose}>
      <div
        ref={box}
        className="ivra-frame-alert"
        role="alertdialog"
        aria-modal="true"
        aria-label={alert.title}
        data-alert={alert.title}
        style={{ background: theme.cardBgElevated, color: theme.textPrimary, borderColor: theme.border }}
        onClick={(event) => event.stopPropagation()}
        onKeyDown={(event) => {
          if (event.key === "Escape") {
            event.stopPropagation();
            onClose();
          }
        }}
      >
        <h2>{alert.title}</h2>
        <p data-alert-message style={{ color: theme.textSecondary }}>
          {alert.message}
        </p>
        <div className="ivra-frame-alert-buttons">
          {buttons.map((button) => (
            <button
              key={button.label}
              data-alert-button={button.tone ?? "default"}
              onClick={() => {
                onClose();
                button.onPress();
              }}
              style={
                button.tone === "destructive"
                  ? { background: "#DC2626", color: "#FFFFFF" }
                  : button.tone === "cancel"
                    ? { background: theme.chipBg, color: theme.chipText }
                    : { background: theme.brandForMode, color: theme.textOnBrand }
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
