// The evidence a step asks for: a check mark when it is met, its label and the person's words.
import type { EvidenceRow, ProgramPauseBlock } from "../bridge/operations";
import { useAppTheme, useTextSize } from "../frame/providers";

export function EvidenceRows({ title, rows }: { title: string; rows: EvidenceRow[] }) {
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  return (
    <div data-evidence>
      <strong style={{ fontSize: scaleFont(14) }}>{title}</strong>
      {rows.map((row) => (
        <div key={row.key} className="ivra-program-row" data-evidence-key={row.key} data-met={row.met ? "1" : "0"}>
          <i
            className={row.met ? "fa fa-check-circle" : "fa fa-circle-o"}
            style={{ color: row.met ? "#15803D" : theme.textMuted, marginTop: 3 }}
            aria-hidden="true"
          />
          <div>
            <div style={{ fontWeight: 700, fontSize: scaleFont(13) }}>{row.label}</div>
            <div style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>{row.value}</div>
          </div>
        </div>
      ))}
    </div>
  );
}

export function PauseBlock({ pause }: { pause: ProgramPauseBlock }) {
  const { scaleFont } = useTextSize();
  return (
    <div className="ivra-program-box" style={{ background: "#FEF3C7", color: "#78350F" }} data-pause-block>
      <strong style={{ fontSize: scaleFont(14) }}>{pause.title}</strong>
      <span style={{ fontSize: scaleFont(13) }}>{pause.reason}</span>
      {pause.safeNextMove && <span style={{ fontSize: scaleFont(13) }}>{pause.safeNextMove}</span>}
    </div>
  );
}
