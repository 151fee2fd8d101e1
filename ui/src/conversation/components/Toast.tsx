// One toast at the bottom of the chat: a line of text and, optionally, one action (Undo). It
// dismisses itself after about five seconds. An error toast is announced at once and marked so.
import { useEffect } from "react";
import { useAppTheme, useT, useTextSize } from "../../frame/providers";
import { TOAST_MS } from "../chatTools";

const ERROR_COLOR = "#DC2626";

export interface ToastState {
  id: number;
  text: string;
  error?: boolean;
  actionLabel?: string;
  onAction?: () => void;
}

export function Toast({ toast, onDone }: { toast: ToastState; onDone: () => void }) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  useEffect(() => {
    const timer = window.setTimeout(onDone, TOAST_MS);
    return () => window.clearTimeout(timer);
  }, [toast.id, onDone]);
  return (
    <div
      className="ivra-toast"
      role={toast.error ? "alert" : "status"}
      data-toast={toast.error ? "error" : "info"}
      style={{
        background: theme.textPrimary,
        color: theme.pageBg,
        fontSize: scaleFont(13),
        borderLeft: toast.error ? `4px solid ${ERROR_COLOR}` : undefined,
      }}
    >
      {toast.error && <i className="fa fa-exclamation-circle" aria-hidden="true" style={{ color: ERROR_COLOR }} />}
      <span data-toast-text>{toast.text}</span>
      {toast.onAction && toast.actionLabel && (
        <button
          data-toast-action
          onClick={() => {
            toast.onAction?.();
            onDone();
          }}
          style={{ color: theme.brandForMode }}
        >
          {toast.actionLabel}
        </button>
      )}
      <button data-toast-dismiss aria-label={t("ivra.thoughtChat.memoryPanel.dismiss")} onClick={onDone} style={{ color: theme.pageBg, opacity: 0.7 }}>
        <i className="fa fa-times" aria-hidden="true" />
      </button>
    </div>
  );
}
