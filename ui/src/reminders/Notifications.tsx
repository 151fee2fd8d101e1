// Notifications: what Ivra may remind the person of, when, and what is planned right now.
import { useState } from "react";
import { call } from "../bridge/client";
import { useNavigation, Spinner } from "../frame/navigation/navigation";
import { useI18n } from "../frame/providers";
import { ScheduledList, Toggle, ChoiceRow } from "./parts";
import { formatTime, parseTime, useKeepRunning, useNotificationSettings, useScheduledNotifications } from "./useReminders";
import "./reminders.css";

const CHECKIN_DELAYS = [6, 12, 20, 32];
const FOLLOWUP_DELAYS = [1, 3, 6, 12];

export function Notifications() {
  const { t, locale } = useI18n();
  const navigation = useNavigation();
  const { settings, error, save } = useNotificationSettings();
  const { keepRunning, change: changeKeepRunning } = useKeepRunning();
  const scheduled = useScheduledNotifications();
  const [expanded, setExpanded] = useState(true);
  const [previews, setPreviews] = useState<{ label: string; title: string; body: string }[] | null>(null);
  const [generating, setGenerating] = useState(false);

  const back = () => (navigation.stack.length > 1 ? navigation.goBack() : navigation.reset("MainTabs"));

  if (!settings) {
    return (
      <div className="ivra-reminders">
        <button className="ivra-reminders-back" onClick={back}>
          {t("back")}
        </button>
        {error ? <p className="ivra-reminders-error" role="alert">{t("notifications.load_error")}</p> : <Spinner />}
      </div>
    );
  }

  const generate = async () => {
    setGenerating(true);
    const [checkin, followup] = await Promise.all([
      call("checkins.generateIvraNotificationPreview", "ivra-checkin").catch(() => null),
      call("checkins.generateIvraNotificationPreview", "ivra-followup").catch(() => null),
    ]);
    const built = [];
    if (checkin) built.push({ label: t("notifications.ivra_preview_checkin"), ...checkin });
    if (followup) built.push({ label: t("notifications.ivra_preview_followup"), ...followup });
    setPreviews(built);
    setGenerating(false);
  };

  const timeRow = (label: string, hour: number, minute: number, fields: [string, string], testId: string) => (
    <label className="ivra-reminders-row">
      <span>{label}</span>
      <input
        type="time"
        data-testid={testId}
        value={formatTime(hour, minute)}
        onChange={(event) => {
          const picked = parseTime(event.target.value);
          if (picked) void save({ [fields[0]]: picked.hour, [fields[1]]: picked.minute });
        }}
      />
    </label>
  );

  return (
    <div className="ivra-reminders" data-testid="notifications-screen">
      <button className="ivra-reminders-back" onClick={back}>
        {t("back")}
      </button>
      {error && <p className="ivra-reminders-error" role="alert">{t("notifications.save_error")}</p>}

      <section className="ivra-reminders-card">
        <Toggle
          label={t("notifications.keep_running")}
          checked={keepRunning === true}
          disabled={keepRunning === null}
          onChange={(value) => void changeKeepRunning(value)}
          testId="keep-running"
        />
        <p className="ivra-reminders-desc">{t("notifications.keep_running_desc")}</p>
      </section>

      <section className="ivra-reminders-card">
        <h2>{t("notifications.ivra_heading")}</h2>
        <p className="ivra-reminders-desc">{t("notifications.ivra_desc")}</p>
        <Toggle
          label={t("notifications.ivra_toggle")}
          checked={settings.enabled}
          onChange={(value) => void save({ enabled: value })}
          testId="enabled"
        />
      </section>

      {settings.enabled && (
        <>
          <section className="ivra-reminders-card">
            <Toggle
              label={t("notifications.ivra_checkin_toggle")}
              checked={settings.checkinEnabled}
              onChange={(value) => void save({ checkinEnabled: value })}
              testId="checkin-enabled"
            />
            {settings.checkinEnabled && (
              <>
                <p className="ivra-reminders-desc">{t("notifications.ivra_checkin_desc")}</p>
                <ChoiceRow
                  label={t("notifications.ivra_checkin_delay")}
                  choices={CHECKIN_DELAYS}
                  selected={settings.checkinMinHours}
                  unit={t("event_counter.card.unit_hours_short")}
                  onPick={(hours) => void save({ checkinMinHours: hours })}
                />
                {timeRow(t("notifications.ivra_preferred_time"), settings.checkinHour, settings.checkinMinute,
                  ["checkinHour", "checkinMinute"], "preferred-time")}
                {timeRow(t("notifications.ivra_quiet_start"), settings.quietStartHour, settings.quietStartMinute,
                  ["quietStartHour", "quietStartMinute"], "quiet-start")}
                {timeRow(t("notifications.ivra_quiet_end"), settings.quietEndHour, settings.quietEndMinute,
                  ["quietEndHour", "quietEndMinute"], "quiet-end")}
              </>
            )}
          </section>

          <section className="ivra-reminders-card">
            <Toggle
              label={t("notifications.ivra_followup_toggle")}
              checked={settings.followupEnabled}
              onChange={(value) => void save({ followupEnabled: value })}
              testId="followup-enabled"
            />
            {settings.followupEnabled && (
              <ChoiceRow
                label={t("notifications.ivra_followup_delay")}
                choices={FOLLOWUP_DELAYS}
                selected={settings.followupDelayHours}
                unit={t("event_counter.card.unit_hours_short")}
                onPick={(hours) => void save({ followupDelayHours: hours })}
              />
            )}
          </section>

          <section className="ivra-reminders-card">
            <h2>{t("notifications.ivra_preview_heading")}</h2>
            <button className="ivra-reminders-button" onClick={() => void generate()} disabled={generating}>
              {generating ? t("notifications.ivra_preview_generating") : t("notifications.ivra_preview_generate")}
            </button>
            {previews && previews.length > 0 ? (
              previews.map((preview) => (
                <p key={preview.label} className="ivra-reminders-preview">
                  {`${preview.label}: "${preview.title}" - ${preview.body}`}
                </p>
              ))
            ) : (
              <p className="ivra-reminders-desc">{t("notifications.ivra_preview_empty")}</p>
            )}
          </section>
        </>
      )}

      <section className="ivra-reminders-card">
        <button
          className="ivra-reminders-collapse"
          aria-expanded={expanded}
          onClick={() => setExpanded((value) => !value)}
        >
          <span>{t("notifications.scheduled_title")}</span>
          <i className={`fa fa-chevron-${expanded ? "up" : "down"}`} aria-hidden="true" />
        </button>
        {expanded && <ScheduledList items={scheduled.items} locale={locale} onCancelAll={scheduled.cancelAll} />}
      </section>
    </div>
  );
}
