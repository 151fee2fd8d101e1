// Scaffolding for screens that are not built yet: shows the screen's name only.
import { useAppTheme } from "../providers";
import { useOptionalNavigation } from "../navigation/navigation";

export function Placeholder({ name }: { name: string }) {
  const theme = useAppTheme();
  const navigation = useOptionalNavigation();
  return (
    <div className="ivra-placeholder" data-placeholder={name} style={{ color: theme.textSecondary }}>
      <h1 style={{ color: theme.textPrimary }}>{name}</h1>
      {navigation && navigation.stack.length > 1 && (
        <button className="ivra-link" onClick={navigation.goBack}>
          ←
        </button>
      )}
    </div>
  );
}
