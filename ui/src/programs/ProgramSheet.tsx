// The program sheet of the Check-ins tab: the current step with the evidence it still needs, the
// list of steps, the actions, and the way into the program's chat thread.
import { useCallback, useEffect, useRef, useState } from "react";
import { call } from "../bridge/client";
import type { ChatRouteParams, ProgramSheet as SheetData } from "../bridge/operations";
import { Dialog } from "../conversation/components/Dialog";
import { useAppTheme, useT, useTextSize, useThemeMode } from "../frame/providers";
import { EvidenceRows, PauseBlock } from "./EvidenceRows";
import { bubbleFill, glyphClass } from "./icons";
import "./programs.css";

export function ProgramSheet({
  programId,
  onClose,
  onOpenChat,
}: {
  programId: string;
  onClose: () => void;
  onOpenChat: (params: ChatRouteParams) => void;
}) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const dark = useThemeMode().isDarkMode;
  const [sheet, setSheet] = useState<SheetData | null>(null);
  const [busy, setBusy] = useState(false);
  const [alert, setAlert] = useState<{ title: string; message: string } | null>(null);
  const box = useRef<HTMLDivElement>(null);

  const reload = useCallback(() => call("programs.loadIvraProgramSheet", programId).then(setSheet, () => setSheet(null)), [programId]);
  useEffect(() => {
    void reload();
  }, [reload]);
  useEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    box.current?.querySelector<HTMLElement>("[data-close]")?.focus();
    return () => opener?.focus?.();
  }, []);

  const act = async (action: "complete" | "pause" | "restart") => {
    if (busy) return;
    setBusy(true);
    try {
      if (action === "complete") {
        const result = await call("programs.completeIvraProgramStep", programId);
        if (result.status !== "completed") {
          const check = result.check;
          const title = check.blockedBySafety ? t("ivra.checkIns.alerts.pauseThisStep") : t("ivra.checkIns.alerts.stillNeeded");
          const message =
            check.reason ||
            (check.missingEvidence.length > 0
              ? `${t("ivra.checkIns.alerts.beforeClosePrefix")} ${check.missingEvidence.join(", ")}.`
              : t("ivra.checkIns.alerts.keepWorking"));
          setAlert({ title, message });
        }
      } else if (action === "pause") {
        await call("programs.pauseIvraProgram", programId);
      } else {
        await call("programs.resetIvraProgram", programId);
      }
    } finally {
      await reload();
      setBusy(false);
    }
  };

  const openChat = async () => {
    const params = await call("checkins.openIvraProgramStepThread", programId).catch(() => null);
    onClose();
    if (params) onOpenChat(params);
  };

  const color = sheet?.card.color ?? (dark ? "#9FB4FF" : "#3654D6");
  const box2 = { background: theme.cardBgMuted, border: `1px solid ${theme.border}` };
  return (
    <div className="ivra-program-overlay" onClick={onClose} data-program-sheet-overlay>
      <div
        ref={box}
        className="ivra-program-sheet"
        role="dialog"
        aria-modal="true"
        aria-label={sheet?.title ?? ""}
        data-program-sheet={programId}
        style={{ background: theme.cardBg, color: theme.textPrimary }}
        onClick={(event) => event.stopPropagation()}
        onKeyDown={(event) => {
          if (event.key === "Escape") onClose();
        }}
      >
        <div className="ivra-program-sheet-body">
          <div className="ivra-program-card-top">
            <h2 style={{ fontSize: scaleFont(22) }}>{sheet?.title}</h2>
            <button
              data-close
              className="ivra-program-button"
              aria-label={sheet?.closeLabel ?? t("ivra.checkIns.modal.closeAccessibilityLabel")}
              onClick={onClose}
              style={{ background: "transparent", color: theme.textPrimary }}
            >
              <i className="fa fa-times" aria-hidden="true" />
            </button>
          </div>
          {sheet && (
            <>
              <p style={{ margin: 0, color: theme.textSecondary, fontSize: scaleFont(14) }}>{sheet.description}</p>
              <div className="ivra-program-box" style={box2}>
                <div className="ivra-program-row">
                  <span className="ivra-program-icon" style={{ color, background: bubbleFill(color, dark) }}>
                    <i className={glyphClass(sheet.card.icon)} aria-hidden="true" />
                  </span>
                  <div>
                    <strong style={{ fontSize: scaleFont(15) }} data-current-line>
                      {sheet.card.line}
                    </strong>
                    <div style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>{sheet.card.summary}</div>
                    {sheet.card.recapSummary && (
                      <div style={{ color: theme.textSecondary, fontSize: scaleFont(13) }} data-recap-summary>
                        {sheet.card.recapSummary}
                      </div>
                    )}
                  </div>
                </div>
                {sheet.current && (
                  <>
                    <div className="ivra-program-actions">
                      <span className="ivra-program-chip" style={{ background: theme.chipBg, color: theme.chipText, border: `1px solid ${theme.chipBorder}` }} data-step-status={sheet.current.status}>
                        {sheet.current.statusLabel}
                      </span>
                      <span className="ivra-program-chip" style={{ background: theme.chipBg, color: theme.chipText, border: `1px solid ${theme.chipBorder}` }}>
                        {sheet.current.syncLabel}
                      </span>
                    </div>
                    {sheet.current.outcome && (
                      <div>
                        <strong style={{ fontSize: scaleFont(13) }}>{sheet.current.outcomeTitle}</strong>
                        <div style={{ fontSize: scaleFont(13), color: theme.textSecondary }}>{sheet.current.outcome}</div>
                      </div>
                    )}
                    {sheet.current.pause && <PauseBlock pause={sheet.current.pause} />}
                    <EvidenceRows title={sheet.current.evidenceTitle} rows={sheet.current.evidence} />
                  </>
                )}
              </div>
              <div className="ivra-program-box" style={box2} data-program-steps>
                {sheet.steps.map((step) => (
                  <div key={step.id} className="ivra-program-row" data-step={step.id} data-step-chip={step.chip}>
                    <div style={{ flex: 1 }}>
                      <strong style={{ fontSize: scaleFont(14) }}>
                        {step.dayLabel}: {step.title}
                      </strong>
                      <div style={{ fontSize: scaleFont(13), color: theme.textSecondary }}>{step.summary}</div>
                    </div>
                    <span
                      className="ivra-program-chip"
                      style={
                        step.chip === "done"
                          ? { background: "#DCFCE7", color: "#166534" }
                          : { background: theme.chipBg, color: theme.chipText, border: `1px solid ${theme.chipBorder}` }
                      }
                    >
                      {step.chipLabel}
                    </span>
                  </div>
                ))}
              </div>
              {sheet.actions.length > 0 && (
                <div className="ivra-program-actions">
                  {sheet.actions.map((action) => (
                    <button
                      key={action.action}
                      className="ivra-program-button"
                      data-sheet-action={action.action}
                      disabled={busy}
                      onClick={() => void act(action.action)}
                      style={{ background: theme.chipBg, color: theme.textPrimary, border: `1px solid ${theme.border}` }}
                    >
                      {action.label}
                    </button>
                  ))}
                </div>
              )}
            </>
          )}
        </div>
        {sheet && (
          <div className="ivra-program-sheet-footer" style={{ borderTop: `1px solid ${theme.border}` }}>
            <button
              className="ivra-program-button"
              data-sheet-open-chat
              onClick={() => void openChat()}
              style={{ background: theme.brandForMode, color: theme.textOnBrand, fontSize: scaleFont(15) }}
            >
              {sheet.footer.label}
            </button>
            {sheet.footer.nextStep && (
              <span style={{ color: theme.textSecondary, fontSize: scaleFont(13) }} data-next-step>
                {sheet.footer.nextStep}
              </span>
            )}
          </div>
        )}
      </div>
      {alert && (
        <div onClick={(event) => event.stopPropagation()}>
          <Dialog
            name="program-alert"
            title={alert.title}
            message={alert.message}
            buttons={[{ label: t("common.ok"), onPress: () => setAlert(null), tone: "primary" }]}
            onCancel={() => setAlert(null)}
          />
        </div>
      )}
    </div>
  );
}
