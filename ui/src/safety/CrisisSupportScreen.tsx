// "Get help now": the crisis panel on its own screen, reachable from Settings at any time.
import { useNavigation } from "../frame/navigation/navigation";
import { useAppTheme, useT, useTextSize } from "../frame/providers";
import { CrisisPanel } from "./CrisisPanel";

export function CrisisSupportScreen() {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const navigation = useNavigation();
  return (
    <main className="ivra-crisis-screen" data-screen="CrisisSupport" style={{ color: theme.textPrimary }}>
      <header className="ivra-crisis-screen-header">
        <button className="ivra-link" data-action="back" onClick={navigation.goBack} style={{ color: theme.brandForMode, fontSize: scaleFont(14) }}>
          {t("back")}
        </button>
        <h1 style={{ fontSize: scaleFont(20), color: theme.textPrimary }}>{t("ivra.safety.screen.title")}</h1>
      </header>
      <CrisisPanel onSafe={navigation.goBack} />
    </main>
  );
}
