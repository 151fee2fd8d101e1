// The memory screens and tabs that the root navigator shows.
import { emptyRegistry, type ScreenRegistry } from "../frame/screens/registry";

export const memoryRegistry: ScreenRegistry = emptyRegistry();
