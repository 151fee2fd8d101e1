// The checkins screens and tabs that the root navigator shows.
import { emptyRegistry, type ScreenRegistry } from "../frame/screens/registry";
import { CheckInsTab } from "./CheckInsTab";

export const checkinsRegistry: ScreenRegistry = { ...emptyRegistry(), tabs: { CheckIns: () => <CheckInsTab /> } };
