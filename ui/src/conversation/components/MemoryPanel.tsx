// "What Ivra remembers": the summary and the recent recalls of the thread, each with its actions
// (remember across chats, pin or unpin, correct, hide in this chat, forget everywhere). A chevron collapses the panel.
import type { MemoryPreview, MemoryPreviewItem } from "../../bridge/operations";
import { useAppTheme, useT, useTextSize } from "../../frame/providers";
import { memoryActionsFor, type MemoryAction } from "../chatTools";

const ICONS: Record<MemoryAction, string> = {
  remember: "fa-bookmark-o",
  pin: "fa-thumb-tack",
  unpin: "fa-thumb-tack",
  correct: "fa-pencil",
  hide: "fa-eye-slash",
  forget: "fa-trash-o",
};

export function MemoryPanel({
  preview,
  collapsed,
  onToggle,
  onAction,
  onManage,
}: {
  preview: MemoryPreview;
  collapsed: boolean;
  onToggle: () => void;
  onAction: (action: MemoryAction, item: MemoryPreviewItem) => void;
  onManage: () => void;
}) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const label = (action: MemoryAction) => t(`ivra.thoughtChat.memoryPanel.${action}`);
  return (
    <section className="ivra-memory-panel" data-memory-panel data-collapsed={collapsed} style={{ background: theme.cardBg, border: `1px solid ${theme.border}` }}>
      <button
        className="ivra-memory-head"
        aria-expanded={!collapsed}
        aria-label={collapsed ? t("ivra.thoughtChat.memoryPanel.expand") : t("ivra.thoughtChat.memoryPanel.collapse")}
        data-action="toggle-memory"
        onClick={onToggle}
      >
        <span style={{ color: theme.textPrimary, fontWeight: 700, fontSize: scaleFont(14) }}>
          <i className="fa fa-lightbulb-o" aria-hidden="true" style={{ color: theme.brandForMode, marginRight: 8 }} />
          {t("ivra.thoughtChat.memoryPanel.title")}
        </span>
        <i className={`fa fa-chevron-${collapsed ? "down" : "up"}`} aria-hidden="true" style={{ color: theme.textSecondary }} />
      </button>
      {!collapsed && (
        <div className="ivra-memory-body">
          {preview.summary && (
            <>
              <div className="ivra-sheet-section" style={{ color: theme.textMuted, fontSize: scaleFont(11) }}>
                {t("ivra.thoughtChat.memoryPanel.summary")}
              </div>
              <p data-memory-summary style={{ color: theme.textPrimary, fontSize: scaleFont(13) }}>
                {preview.summary}
              </p>
            </>
          )}
          {preview.items.length > 0 && (
            <div className="ivra-sheet-section" style={{ color: theme.textMuted, fontSize: scaleFont(11) }}>
              {t("ivra.thoughtChat.memoryPanel.recentRecalls")}
            </div>
          )}
          <ul className="ivra-memory-items">
            {preview.items.map((item) => (
              <li key={item.id} data-memory-item={item.text} data-scope={item.scope} style={{ borderTop: `1px solid ${theme.divider}` }}>
                <span style={{ color: theme.textPrimary, fontSize: scaleFont(13) }}>
                  {item.priority === "pinned" && <i className="fa fa-thumb-tack" aria-hidden="true" style={{ color: theme.brandForMode, marginRight: 6 }} />}
                  {item.text}
                </span>
                <span className="ivra-memory-actions">
                  {memoryActionsFor(item).map((action) => (
                    <button
                      key={action}
                      data-memory-action={action}
                      title={label(action)}
                      aria-label={`${label(action)}: ${item.text}`}
                      onClick={() => onAction(action, item)}
                      style={{ color: action === "forget" ? "#DC2626" : theme.textSecondary, background: theme.chipBg }}
                    >
                      <i className={`fa ${ICONS[action]}`} aria-hidden="true" />
                    </button>
                  ))}
                </span>
              </li>
            ))}
          </ul>
          <button className="ivra-pill-button" data-action="manage-memory" onClick={onManage} style={{ background: theme.chipBg, color: theme.chipText }}>
            {t("ivra.thoughtChat.memoryPanel.manage")}
          </button>
        </div>
      )}
    </section>
  );
}
