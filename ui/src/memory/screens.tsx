// The memory screens and tabs that the root navigator shows.
import { emptyRegistry, type ScreenRegistry } from "../frame/screens/registry";
import { MemoryProfile } from "./MemoryProfile";

export const memoryRegistry: ScreenRegistry = { ...emptyRegistry(), screens: { MemoryProfile } };

// Imports of outside AI chats are not built yet: their entry points stay hidden until they are.
export const memoryImportsAvailable = false;
