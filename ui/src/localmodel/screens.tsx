// The screens of the "AI replies" settings that the root navigator shows.
import { emptyRegistry, type ScreenRegistry } from "../frame/screens/registry";
import { AiRepliesScreen } from "./AiRepliesScreen";
import { AI_REPLIES_SCREEN } from "./AiRepliesSettingsRow";

export const localModelRegistry: ScreenRegistry = {
  ...emptyRegistry(),
  screens: {
    [AI_REPLIES_SCREEN]: () => <AiRepliesScreen />,
  },
};
