// A modal box over a backdrop: focus moves to its first field or button and goes back to the
// opener when it closes; Escape and a click on the backdrop close it.
import { useEffect, useRef, type ReactNode } from "react";
import { useAppTheme } from "../providers";

export function Modal({
  name,
  title,
  subtitle,
  onClose,
  children,
  backdropClass,
  boxClass,
}: {
  name: string;
  title: string;
  subtitle?: string;
  onClose: () => void;
  children: ReactNode;
  backdropClass: string;
  boxClass: string;
}) {
  const theme = useAppTheme();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    box.current?.querySelector<HTMLElement>("textarea, input, button")?.focus();
    return () => opener?.focus?.();
  }, []);
  return (
    <div className={backdropClass} onClick={onClose}>
      <div
        ref={box}
        className={boxClass}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        data-dialog={name}
        style={{ background: theme.cardBgElevated, color: theme.textPrimary }}
        onClick={(event) => event.stopPropagation()}
        onKeyDown={(event) => {
          if (event.key === "Escape") {
            event.stopPropagation();
            onClose();
          }
        }}
      >
        <h2>{title}</h2>
        {subtitle && <p style={{ color: theme.textSecondary }}>{subtitle}</p>}
        {children}
      </div>
    </div>
  );
}
