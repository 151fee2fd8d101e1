// The programs screens and tabs that the root navigator shows.
import { emptyRegistry, type ScreenRegistry } from "../frame/screens/registry";

export const programsRegistry: ScreenRegistry = emptyRegistry();
