// A modal sheet of the chat screen (tools, context, photo): a title, a line under it and its
// content. Escape closes it, Tab stays inside, focus starts inside and returns to the opener.
import { useEffect, useRef, type ReactNode } from "react";
import { useAppTheme, useTextSize } from "../../frame/providers";

const FOCUSABLE = "button:not([disabled]), input:not([disabled]), textarea, select, [tabindex='0']";

export function Sheet({
  name,
  title,
  subtitle,
  onClose,
  closeLabel,
  children,
  footer,
  wide,
}: {
  name: string;
  title: string;
  subtitle?: string;
  onClose: () => void;
  closeLabel: string;
  children: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
}) {
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>("[data-autofocus]") ?? box.current?.querySelector<HTMLElement>(FOCUSABLE);
    first?.focus();
    return () => opener?.focus?.();
  }, []);
  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      onClose();
    } else if (event.key === "Tab") {
      const items = [...(box.current?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? [])];
      if (items.length === 0) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === items.length - 1 ? 0 : at + 1;
      event.preventDefault();
      items[next].focus();
    }
  };
  return (
    <div className="ivra-dialog-backdrop ivra-sheet-backdrop" onClick={onClose}>
      <div
        ref={box}
        className={`ivra-sheet${wide ? " ivra-sheet-wide" : ""}`}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        data-sheet={name}
        style={{ background: theme.cardBgElevated, color: theme.textPrimary, border: `1px solid ${theme.border}` }}
        onClick={(event) => event.stopPropagation()}
        onKeyDown={onKeyDown}
      >
        <div className="ivra-sheet-head">
          <div>
            <h2 style={{ fontSize: scaleFont(19) }}>{title}</h2>
            {subtitle && <p style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>{subtitle}</p>}
          </div>
          <button className="ivra-sheet-close" aria-label={closeLabel} data-action="close" onClick={onClose} style={{ color: theme.textSecondary }}>
            <i className="fa fa-times" aria-hidden="true" />
          </button>
        </div>
        <div className="ivra-sheet-body">{children}</div>
        {footer && <div className="ivra-sheet-footer">{footer}</div>}
      </div>
    </div>
  );
}

export function SectionLabel({ children }: { children: ReactNode }) {
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  return (
    <div className="ivra-sheet-section" style={{ color: theme.textMuted, fontSize: scaleFont(12) }}>
      {children}
    </div>
  );
}
