// Scheduled Notifications: every reminder Ivra has planned, with a switch for each kind.
import { useNavigation, Spinner } from "../frame/navigation/navigation";
import { useI18n } from "../frame/providers";
import { ScheduledList, Toggle } from "./parts";
import { useNotificationSettings, useScheduledNotifications } from "./useReminders";
import "./reminders.css";

export function ScheduledNotifications() {
  const { t, locale } = useI18n();
  const navigation = useNavigation();
  const { settings, error, save } = useNotificationSettings();
  const scheduled = useScheduledNotifications();
  const back = () => (navigation.stack.length > 1 ? navigation.goBack() : navigation.reset("MainTabs"));
  return (
    <div className="ivra-reminders" data-testid="scheduled-screen">
      <button className="ivra-reminders-back" onClick={back}>
        {t("back")}
      </button>
      <h1>{t("notifications.scheduled_title")}</h1>
      <p className="ivra-reminders-desc">{t("notifications.scheduled_screen.desc")}</p>
      {error && <p className="ivra-reminders-error" role="alert">{t("notifications.load_error")}</p>}
      <section className="ivra-reminders-card">
        {settings ? (
          <>
            <Toggle
              label={t("notifications.ivra_checkin_toggle")}
              checked={settings.enabled && settings.checkinEnabled}
              disabled={!settings.enabled}
              onChange={(value) => void save({ checkinEnabled: value })}
              testId="scheduled-checkin-enabled"
            />
            <Toggle
              label={t("notifications.ivra_followup_toggle")}
              checked={settings.enabled && settings.followupEnabled}
              disabled={!settings.enabled}
              onChange={(value) => void save({ followupEnabled: value })}
              testId="scheduled-followup-enabled"
            />
          </>
        ) : (
          !error && <Spinner />
        )}
      </section>
      <section className="ivra-reminders-card">
        <ScheduledList items={scheduled.items} locale={locale} onCancelAll={scheduled.cancelAll} />
      </section>
    </div>
  );
}
