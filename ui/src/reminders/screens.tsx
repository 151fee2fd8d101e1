// The reminder screens that the root navigator shows.
import { emptyRegistry, type ScreenRegistry } from "../frame/screens/registry";
import { Notifications } from "./Notifications";
import { ScheduledNotifications } from "./ScheduledNotifications";

export const remindersRegistry: ScreenRegistry = {
  ...emptyRegistry(),
  screens: {
    Notifications: () => <Notifications />,
    ScheduledNotifications: () => <ScheduledNotifications />,
  },
};
