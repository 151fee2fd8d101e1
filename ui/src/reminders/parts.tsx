// Small pieces shared by the reminder screens.
import type { ScheduledIvraNotification } from "../bridge/ops/reminders";
import { Spinner } from "../frame/navigation/navigation";
import { useI18n } from "../frame/providers";

export function Toggle(props: {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (value: boolean) => void;
  testId: string;
}) {
  return (
    <label className="ivra-reminders-row">
      <span>{props.label}</span>
      <input
        type="checkbox"
        role="switch"
        className="ivra-reminders-switch"
        data-testid={props.testId}
        checked={props.checked}
        disabled={props.disabled}
        onChange={(event) => props.onChange(event.target.checked)}
      />
    </label>
  );
}

export function ChoiceRow(props: {
  label: string;
  choices: number[];
  selected: number;
  unit: string;
  onPick: (value: number) => void;
}) {
  return (
    <div className="ivra-reminders-choices">
      <span>{props.label}</span>
      <div role="radiogroup" aria-label={props.label}>
        {props.choices.map((choice) => (
          <button
            key={choice}
            role="radio"
            aria-checked={choice === props.selected}
            className={choice === props.selected ? "is-selected" : ""}
            onClick={() => props.onPick(choice)}
          >
            {`${choice}${props.unit}`}
          </button>
        ))}
      </div>
    </div>
  );
}

export function formatWhen(at: number, locale: string): string {
  try {
    return new Intl.DateTimeFormat(locale, { weekday: "short", day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }).format(new Date(at));
  } catch {
    return new Date(at).toLocaleString();
  }
}

export function ScheduledList(props: {
  items: ScheduledIvraNotification[] | null;
  locale: string;
  onCancelAll: () => void;
}) {
  const { t } = useI18n();
  if (props.items === null) return <Spinner />;
  return (
    <div data-testid="scheduled-list">
      {props.items.length === 0 ? (
        <p className="ivra-reminders-desc">{t("notifications.scheduled_empty")}</p>
      ) : (
        <ul className="ivra-reminders-list">
          {props.items.map((item) => (
            <li key={item.identifier} data-kind={item.kind}>
              <time dateTime={new Date(item.scheduledFor).toISOString()}>{formatWhen(item.scheduledFor, props.locale)}</time>
              <strong>{item.title || t("notifications.scheduled_untitled")}</strong>
              <span>{item.body}</span>
            </li>
          ))}
        </ul>
      )}
      <button className="ivra-reminders-button" onClick={props.onCancelAll} disabled={props.items.length === 0}>
        {t("notifications.cancel_all_scheduled")}
      </button>
    </div>
  );
}
