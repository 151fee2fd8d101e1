// The "AI replies" row of the Settings tab: opens its screen, or, where the screen is not part of
// the app's navigator, opens the same settings in place.
import { useState } from "react";
import { useNavigation } from "../frame/navigation/navigation";
import { useAppTheme, useT, useTextSize } from "../frame/providers";
import { isScreenBuilt } from "../frame/screens/registry";
import { AiRepliesPanel } from "./AiRepliesPanel";

export const AI_REPLIES_SCREEN = "IvraAiReplies";

export function AiRepliesSettingsRow() {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const navigation = useNavigation();
  const [open, setOpen] = useState(false);
  const press = () => {
    if (isScreenBuilt(AI_REPLIES_SCREEN)) navigation.navigate(AI_REPLIES_SCREEN);
    else setOpen((current) => !current);
  };
  return (
    <section className="ivra-settings-card ivra-localmodel-card" data-row="ai_replies" style={{ background: theme.cardBg, borderColor: theme.border }}>
      <button className="ivra-localmodel-row" data-action="open-ai-replies" aria-expanded={isScreenBuilt(AI_REPLIES_SCREEN) ? undefined : open} onClick={press} style={{ color: theme.textPrimary }}>
        <i className="fa fa-comments-o" aria-hidden="true" style={{ color: theme.brandForMode }} />
        <span className="ivra-localmodel-row-texts">
          <strong style={{ fontSize: scaleFont(16) }}>{t("ivra.aiReplies.title")}</strong>
          <span style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>{t("ivra.aiReplies.rowSubtitle")}</span>
        </span>
        <i className={`fa fa-chevron-${isScreenBuilt(AI_REPLIES_SCREEN) ? "right" : open ? "up" : "down"}`} aria-hidden="true" />
      </button>
      {open && <AiRepliesPanel />}
    </section>
  );
}
