// The "AI replies" screen of Settings.
import { BackBar } from "../frame/components/BackBar";
import { useAppTheme, useT, useTextSize } from "../frame/providers";
import { AiRepliesPanel } from "./AiRepliesPanel";

export function AiRepliesScreen() {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  return (
    <div className="ivra-localmodel-screen" data-screen="IvraAiReplies" style={{ background: theme.pageBg, color: theme.textPrimary }}>
      <BackBar />
      <h1 style={{ fontSize: scaleFont(26) }}>{t("ivra.aiReplies.title")}</h1>
      <AiRepliesPanel />
    </div>
  );
}
