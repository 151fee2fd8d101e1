// Sections that other parts of the app add to the Settings tab, drawn after the support section
// in this order. Each is a component with no props.
import type { ComponentType } from "react";
import { BackupSettingsRows } from "../../account/BackupSettingsRows";
import { AiRepliesSettingsRow } from "../../localmodel/AiRepliesSettingsRow";

export const settingsExtraSections: ComponentType[] = [AiRepliesSettingsRow, BackupSettingsRows];
