// The grief remembrance screens that the root navigator shows.
import { emptyRegistry, type ScreenRegistry } from "../frame/screens/registry";
import { GriefRemembranceMemory } from "./GriefRemembranceMemory";
import { GriefRemembranceProfileDetail } from "./GriefRemembranceProfileDetail";

export const griefRegistry: ScreenRegistry = {
  ...emptyRegistry(),
  screens: { GriefRemembranceMemory, GriefRemembranceProfileDetail },
};
