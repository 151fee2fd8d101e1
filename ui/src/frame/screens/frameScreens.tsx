// The frame's own screens and tabs (onboarding, settings, information screens).
import { emptyRegistry, type ScreenRegistry } from "./registry";

export const frameRegistry: ScreenRegistry = emptyRegistry();
