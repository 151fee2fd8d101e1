// The program panel beside a chat bound to a guided program: the day and step, progress, what the
// step still needs, and the step's actions. Every change goes through the core.
import { useCallback, useEffect, useRef, useState } from "react";
import { call, onCoreEvent } from "../bridge/client";
import type { ProgramPanel as PanelData, ProgramThreadView } from "../bridge/operations";
import { useGlobalCelebration } from "../frame/appearance/celebration";
import { useAppTheme, useTextSize } from "../frame/providers";
import { EvidenceRows, PauseBlock } from "./EvidenceRows";
import "./programs.css";

type RouteFields = { programId?: string; programTitle?: string; programStepId?: string; programStepTitle?: string };

export function ProgramPanel({
  threadId,
  route,
  busy,
  onChanged,
  onFocusComposer,
}: {
  threadId: string | null;
  route: RouteFields;
  busy: boolean;
  onChanged: () => void;
  onFocusComposer?: () => void;
}) {
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const { celebrate } = useGlobalCelebration();
  const [panel, setPanel] = useState<PanelData | null>(null);
  const [expanded, setExpanded] = useState(false);
  const [working, setWorking] = useState(false);
  const seenStep = useRef("");
  const celebrated = useRef("");

  const show = useCallback(
    (view: ProgramThreadView | null) => {
      const next = view?.panel ?? null;
      setPanel(next);
      if (!next) return;
      const key = `${next.programId}:${next.stepId}:${next.completed}`;
      if (key !== seenStep.current) {
        seenStep.current = key;
        setExpanded(!next.completed);
      }
      const readyKey = `${next.programId}:${next.stepId}`;
      if (next.ready && celebrated.current !== readyKey && !next.completed) {
        celebrated.current = readyKey;
        void celebrate({ confettiProps: { count: 90 } });
      }
    },
    [celebrate],
  );

  const { programId, programTitle, programStepId, programStepTitle } = route;
  useEffect(() => {
    if (!threadId) return;
    const fields: { [field: string]: string } = {};
    if (programId) Object.assign(fields, { programId, programTitle: programTitle ?? "", programStepId: programStepId ?? "", programStepTitle: programStepTitle ?? "" });
    const first = programId
      ? call("programs.bindIvraProgramThread", threadId, fields)
      : call("programs.loadIvraProgramThreadView", threadId);
    first.then(show, () => show(null));
  }, [threadId, programId, programTitle, programStepId, programStepTitle, show]);

  useEffect(() => {
    if (!threadId) return;
    const refresh = () => void call("programs.loadIvraProgramThreadView", threadId).then(show, () => {});
    const offProgress = onCoreEvent("programs.progressChanged", (data) => {
      if (data && typeof data === "object" && !Array.isArray(data) && data.threadId === threadId) refresh();
    });
    return offProgress;
  }, [threadId, show]);

  if (!panel || !threadId) return null;

  const run = async (action: PanelData["buttons"][number]["action"]) => {
    if (working || busy) return;
    setWorking(true);
    try {
      const method =
        action === "begin"
          ? "programs.beginIvraProgramStepInChat"
          : action === "complete"
            ? "programs.completeIvraProgramStepInChat"
            : action === "pause"
              ? "programs.pauseIvraProgramInChat"
              : "programs.restartIvraProgramInChat";
      const view = await call(method, threadId);
      show(view);
      if (view.focusComposer) onFocusComposer?.();
      onChanged();
    } catch {
      // The panel keeps what it showed; the next turn refreshes it.
    } finally {
      setWorking(false);
    }
  };

  const chip = { background: theme.chipBg, color: theme.chipText, border: `1px solid ${theme.chipBorder}` };
  return (
    <section className="ivra-program-panel" style={{ background: theme.cardBg, border: `1px solid ${theme.border}`, color: theme.textPrimary }} data-program-panel={panel.programId} data-program-step={panel.stepId}>
      <button
        className="ivra-program-panel-header"
        aria-expanded={expanded}
        aria-label={expanded ? panel.collapseLabel : panel.expandLabel}
        onClick={() => {
          (document.activeElement as HTMLElement | null)?.blur?.();
          setExpanded(!expanded);
        }}
        style={{ color: theme.textPrimary }}
      >
        <div style={{ flex: 1 }}>
          <strong style={{ fontSize: scaleFont(15) }}>{panel.title}</strong>
          <div style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>
            {panel.stepLine} · <span data-step-counter>{panel.stepCounter}</span>
          </div>
        </div>
        <span className="ivra-program-chip" style={chip}>
          {panel.syncLabel}
        </span>
        <i className={expanded ? "fa fa-chevron-up" : "fa fa-chevron-down"} aria-hidden="true" />
      </button>
      {expanded && (
        <>
          <div className="ivra-program-bar" style={{ background: theme.divider }} data-progress={panel.progress}>
            <span style={{ width: `${Math.round(panel.progress * 100)}%`, background: theme.brandForMode }} />
          </div>
          <div className="ivra-program-actions">
            <span className="ivra-program-chip" style={chip} data-panel-status={panel.status}>
              {panel.statusLabel}
            </span>
          </div>
          <span style={{ fontSize: scaleFont(14) }}>{panel.summary}</span>
          {panel.hint && (
            <span style={{ color: theme.textSecondary, fontSize: scaleFont(13) }} data-panel-hint>
              {panel.hint}
            </span>
          )}
          {panel.recapSummary && <span style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>{panel.recapSummary}</span>}
          {panel.outcome && (
            <div>
              <strong style={{ fontSize: scaleFont(13) }}>{panel.outcomeTitle}</strong>
              <div style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>{panel.outcome}</div>
            </div>
          )}
          {panel.pause && <PauseBlock pause={panel.pause} />}
          <EvidenceRows title={panel.evidenceTitle} rows={panel.evidence} />
          {panel.stillNeeded && <span style={{ fontSize: scaleFont(13) }} data-still-needed>{panel.stillNeeded}</span>}
          <span style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>{panel.nextStep}</span>
          {panel.buttons.length > 0 && (
            <div className="ivra-program-actions">
              {panel.buttons.map((button) => (
                <button
                  key={button.action}
                  className="ivra-program-button"
                  data-panel-action={button.action}
                  disabled={working || busy}
                  onClick={() => void run(button.action)}
                  style={
                    button.action === "pause"
                      ? { background: theme.chipBg, color: theme.textPrimary, border: `1px solid ${theme.border}` }
                      : { background: theme.brandForMode, color: theme.textOnBrand }
                  }
                >
                  {working ? panel.workingLabel : button.label}
                </button>
              ))}
            </div>
          )}
        </>
      )}
    </section>
  );
}
