// Reminder operations: the notification settings, what is planned, previews and the desktop options.
export interface IvraNotificationSettings {
  enabled: boolean;
  checkinEnabled: boolean;
  checkinHour: number;
  checkinMinute: number;
  checkinMinHours: number;
  followupEnabled: boolean;
  followupDelayHours: number;
  quietStartHour: number;
  quietStartMinute: number;
  quietEndHour: number;
  quietEndMinute: number;
  maxPerDay: number;
  maxPerWeek: number;
}

export interface ScheduledIvraNotification {
  identifier: string;
  kind: string;
  scheduledFor: number;
  title: string;
  body: string;
  data: { [key: string]: Json };
}

import type { Json } from "../operations";

declare module "../operations" {
  interface Operations {
    "checkins.loadIvraNotificationSettings": { params: []; result: IvraNotificationSettings };
    "checkins.saveIvraNotificationSettings": {
      params: [Partial<IvraNotificationSettings>];
      result: IvraNotificationSettings;
    };
    "checkins.listScheduledIvraNotifications": { params: []; result: ScheduledIvraNotification[] };
    "checkins.cancelAllScheduledIvraNotifications": { params: []; result: null };
    "checkins.cancelIvraCheckinReminder": { params: []; result: null };
    "checkins.cancelIvraFollowupReminder": { params: []; result: null };
    "checkins.scheduleIvraSmartCheckinReminder": { params: [] | [{ preferredHour?: number; preferredMinute?: number }]; result: string | null };
    "checkins.recordIvraActivity": { params: ["open" | "send" | "reply"]; result: null };
    "checkins.generateIvraNotificationPreview": {
      params: ["ivra-checkin" | "ivra-followup"];
      result: { title: string; body: string } | null;
    };
    "checkins.loadIvraDesktopReminderOptions": { params: []; result: { keepRunning: boolean } };
    "checkins.saveIvraDesktopReminderOptions": { params: [{ keepRunning: boolean }]; result: { keepRunning: boolean } };
  }
}
