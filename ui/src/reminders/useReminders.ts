// The reminder settings and the planned list, kept in step with the core.
import { useCallback, useEffect, useState } from "react";
import { call, onCoreEvent } from "../bridge/client";
import type { IvraNotificationSettings, ScheduledIvraNotification } from "../bridge/ops/reminders";

export function useNotificationSettings() {
  const [settings, setSettings] = useState<IvraNotificationSettings | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let cancelled = false;
    call("checkins.loadIvraNotificationSettings")
      .then((loaded) => !cancelled && setSettings(loaded))
      .catch((failure: Error) => !cancelled && setError(failure.message));
    return () => {
      cancelled = true;
    };
  }, []);
  // The core stores the change first and then brings the plan in line with it.
  const save = useCallback(async (patch: Partial<IvraNotificationSettings>) => {
    try {
      setSettings(await call("checkins.saveIvraNotificationSettings", patch));
      setError(null);
    } catch (failure) {
      setError((failure as Error).message);
    }
  }, []);
  return { settings, error, save };
}

export function useScheduledNotifications() {
  const [items, setItems] = useState<ScheduledIvraNotification[] | null>(null);
  const reload = useCallback(() => {
    call("checkins.listScheduledIvraNotifications")
      .then(setItems)
      .catch(() => setItems([]));
  }, []);
  useEffect(() => {
    reload();
    return onCoreEvent("checkins.scheduledChanged", reload);
  }, [reload]);
  const cancelAll = useCallback(async () => {
    await call("checkins.cancelAllScheduledIvraNotifications").catch(() => null);
    reload();
  }, [reload]);
  return { items, reload, cancelAll };
}

export function useKeepRunning() {
  const [keepRunning, setKeepRunning] = useState<boolean | null>(null);
  useEffect(() => {
    call("checkins.loadIvraDesktopReminderOptions")
      .then((options) => setKeepRunning(options.keepRunning))
      .catch(() => setKeepRunning(false));
  }, []);
  const change = useCallback(async (value: boolean) => {
    const saved = await call("checkins.saveIvraDesktopReminderOptions", { keepRunning: value }).catch(() => null);
    if (saved) setKeepRunning(saved.keepRunning);
  }, []);
  return { keepRunning, change };
}

export const twoDigits = (value: number) => String(value).padStart(2, "0");

export function formatTime(hour: number, minute: number): string {
  return `${twoDigits(hour)}:${twoDigits(minute)}`;
}

export function parseTime(value: string): { hour: number; minute: number } | null {
  const match = /^(\d{1,2}):(\d{2})$/.exec(value.trim());
  if (!match) return null;
  const hour = Number(match[1]);
  const minute = Number(match[2]);
  if (hour > 23 || minute > 59) return null;
  return { hour, minute };
}
