// How a subsystem hands its screens and tabs to the root navigator: each subsystem keeps one
// `screens.tsx` that exports a `ScreenRegistry`; the app merges them in `App.tsx`.
import type { ReactNode } from "react";
import type { Route } from "../navigation/navigation";

export type ScreenComponent = (props: { route: Route }) => ReactNode;

export interface ScreenRegistry {
  // Root-stack screens by route name.
  screens: { [name: string]: ScreenComponent };
  // Main tabs by tab name.
  tabs: { [name: string]: () => ReactNode };
}

export const emptyRegistry = (): ScreenRegistry => ({ screens: {}, tabs: {} });

// The routes that have a real screen (not a placeholder). Rows and buttons that open a screen of
// another subsystem are shown only when `isScreenBuilt` says so; `App.tsx` fills the set once.
const builtScreens = new Set<string>();
export function setBuiltScreens(names: Iterable<string>): void {
  builtScreens.clear();
  for (const name of names) builtScreens.add(name);
}

export function isScreenBuilt(name: string): boolean {
  return builtScreens.has(name);
}
