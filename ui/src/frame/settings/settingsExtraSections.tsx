// Sections that other parts of the app add to the Settings tab, drawn after the support section
// in this order (the backup and export card goes here once it exists). Each is a component with
// no props; an empty list adds nothing.
import type { ComponentType } from "react";

export const settingsExtraSections: ComponentType[] = [];
