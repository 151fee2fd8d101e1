// The reminder screens that the root navigator shows.
import { emptyRegistry, type ScreenRegistry } from "../frame/screens/registry";

export const remindersRegistry: ScreenRegistry = emptyRegistry();
