// Layout building blocks shared by screens: a centred column per route surface, sections,
// cards and the sign-in layout. The widths come from the core's layout values.
import { createContext, useContext, type CSSProperties, type ReactNode } from "react";
import type { WebLayout } from "../../bridge/operations";
import { useWebLayout } from "../layout";
import { useAppTheme } from "../providers";

const LayoutContext = createContext<WebLayout | null>(null);

export function WebLayoutProvider({ children }: { children: ReactNode }) {
  const layout = useWebLayout();
  return <LayoutContext.Provider value={layout}>{children}</LayoutContext.Provider>;
}

export function useIvraWebLayout(): WebLayout | null {
  return useContext(LayoutContext);
}

type Surface = "auth" | "fullscreen" | "workspace" | "form" | string;

export function IvraWebShell({
  surface,
  contentMaxWidth,
  showRail = true,
  children,
}: {
  surface: Surface;
  contentMaxWidth?: number;
  showRail?: boolean;
  children: ReactNode;
}) {
  const layout = useIvraWebLayout();
  if (!layout || !layout.isLargeWeb) return <>{children}</>;
  const maxWidth =
    contentMaxWidth ??
    (surface === "workspace" || surface === "fullscreen"
      ? layout.wideWorkspaceMaxWidth
      : surface === "auth"
        ? layout.standardContentMaxWidth
        : Math.min(layout.standardContentMaxWidth, layout.narrowFormMaxWidth + 120));
  const inset = layout.isDesktop ? (showRail ? Math.max(22, layout.desktopGutter - 8) : layout.desktopGutter) : 18;
  return (
    <div style={{ flex: 1, display: "flex", justifyContent: "center", padding: `0 ${inset}px`, minWidth: 0 }}>
      <div style={{ flex: 1, maxWidth, width: "100%", display: "flex", flexDirection: "column", minWidth: 0 }}>
        {children}
      </div>
    </div>
  );
}

export function IvraWebSection({ contentMaxWidth, children }: { contentMaxWidth?: number; children: ReactNode }) {
  const layout = useIvraWebLayout();
  let maxWidth: number | undefined;
  if (layout?.isLargeWeb) {
    maxWidth =
      contentMaxWidth ??
      (layout.isDesktop ? layout.standardContentMaxWidth : Math.min(560, layout.standardContentMaxWidth));
  } else if (layout) {
    maxWidth = layout.narrowFormMaxWidth;
  }
  return <section style={{ width: "100%", maxWidth, alignSelf: "center" }}>{children}</section>;
}

export function IvraWebCard({ children, style }: { children: ReactNode; style?: CSSProperties }) {
  const layout = useIvraWebLayout();
  const theme = useAppTheme();
  return (
    <div
      style={{
        borderRadius: 20,
        border: `1px solid ${theme.border}`,
        padding: 20,
        background: theme.cardBg,
        boxShadow: layout?.isLargeWeb ? "0 12px 24px rgba(17, 24, 39, 0.08)" : undefined,
        ...style,
      }}
    >
      {children}
    </div>
  );
}

export function IvraWebAuthLayout({
  hero,
  card,
  footer,
  contentMaxWidth,
}: {
  hero?: ReactNode;
  card: ReactNode;
  footer?: ReactNode;
  contentMaxWidth?: number;
}) {
  const layout = useIvraWebLayout();
  const theme = useAppTheme();
  const large = layout?.isLargeWeb ?? false;
  const desktop = layout?.isDesktop ?? false;
  const cardMax = desktop
    ? (contentMaxWidth ?? layout?.narrowFormMaxWidth)
    : Math.min(560, (contentMaxWidth ?? layout?.narrowFormMaxWidth ?? 480) + 80);
  return (
    <div style={{ flex: 1, position: "relative", overflow: "auto", background: theme.pageBg }}>
      {large && (
        <>
          <div
            aria-hidden
            style={{ position: "absolute", width: 200, height: 200, top: -30, left: 40, borderRadius: "50%", background: "rgba(253, 230, 138, 0.26)", opacity: 0.55 }}
          />
          <div
            aria-hidden
            style={{ position: "absolute", width: 180, height: 180, top: 110, right: 64, borderRadius: "50%", background: "rgba(191, 219, 254, 0.18)", opacity: 0.55 }}
          />
        </>
      )}
      <div
        style={{
          position: "relative",
          display: "flex",
          flexDirection: desktop ? "row" : "column",
          gap: 24,
          padding: `12px ${desktop ? (layout?.desktopGutter ?? 40) : 24}px`,
          alignItems: desktop ? "flex-start" : "center",
        }}
      >
        {hero && <div style={{ flex: desktop ? 1 : undefined, paddingRight: desktop ? 8 : 0 }}>{hero}</div>}
        <div style={{ width: "100%", maxWidth: cardMax }}>{card}</div>
      </div>
      {footer && <div style={{ display: "flex", justifyContent: "center", marginTop: 18 }}>{footer}</div>}
    </div>
  );
}
