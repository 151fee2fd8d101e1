// A modal dialog of this subsystem: title, message, content and buttons; Escape cancels and focus
// starts inside and returns to the opener when it closes.
import { useEffect, useRef, type ReactNode } from "react";
import { useAppTheme } from "../../frame/providers";

export interface DialogButton {
  label: string;
  onPress: () => void;
  tone?: "primary" | "destructive" | "plain";
  id?: string;
  disabled?: boolean;
}

export function Dialog({
  title,
  message,
  children,
  buttons,
  onCancel,
  name,
}: {
  title: string;
  message?: string;
  children?: ReactNode;
  buttons: DialogButton[];
  onCancel: () => void;
  name: string;
}) {
  const theme = useAppTheme();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>("input, [data-autofocus], button");
    first?.focus();
    return () => opener?.focus?.();
  }, []);
  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      onCancel();
    } else if (event.key === "Tab") {
      // Focus stays inside the dialog.
      const items = [...(box.current?.querySelectorAll<HTMLElement>("button, input") ?? [])];
      if (items.length === 0) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === items.length - 1 ? 0 : at + 1;
      event.preventDefault();
      items[next].focus();
    }
  };
  const colour = (tone: DialogButton["tone"]) =>
    tone === "primary"
      ? { background: theme.brandForMode, color: theme.textOnBrand }
      : tone === "destructive"
        ? { background: "#DC2626", color: "#FFFFFF" }
        : { background: theme.chipBg, color: theme.chipText };
  return (
    <div className="ivra-dialog-backdrop" onClick={onCancel}>
      <div
        ref={box}
        className="ivra-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-label={title}
        data-dialog={name}
        style={{ background: theme.cardBgElevated, color: theme.textPrimary }}
        onClick={(event) => event.stopPropagation()}
        onKeyDown={onKeyDown}
      >
        <h2>{title}</h2>
        {message && <p style={{ color: theme.textSecondary }}>{message}</p>}
        {children}
        <div className="ivra-dialog-buttons">
          {buttons.map((button) => (
            <button
              key={button.label}
              data-button={button.id}
              disabled={button.disabled}
              onClick={button.onPress}
              style={{ ...colour(button.tone), opacity: button.disabled ? 0.5 : 1 }}
            >
              {button.label}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
