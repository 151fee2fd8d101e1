// The remembrance profiles: how many there are and how ready, a start row of the kinds of loss,
// and one card per profile that opens its editor. The list is read from the core each time the
// screen is shown; a store that cannot be read is reported, never shown as empty.
import { useEffect, useState } from "react";
import { call } from "../bridge/client";
import type { GriefOverview } from "../bridge/operations";
import "../bridge/ops/grief";
import { useNavigation, type Route } from "../frame/navigation/navigation";
import { isScreenBuilt } from "../frame/screens/registry";
import { useAppTheme, useT, useTextSize } from "../frame/providers";
import { griefGlyph, textParam, useGriefLeave, useGriefTables } from "./griefParts";
import "./grief.css";

const G = "ivra.griefRemembrance";

export function GriefRemembranceMemory({ route }: { route: Route }) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const navigation = useNavigation();
  const tables = useGriefTables();
  const source = textParam(route.params.source);
  const topicTitle = textParam(route.params.topicTitle) || t("ivra.memoryProfile.griefTopicTitle") || t(`${G}.list.defaultTitle`);
  const leave = useGriefLeave(source, topicTitle);
  const [overview, setOverview] = useState<GriefOverview | null>(null);
  const [unreadable, setUnreadable] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    call("tools.getGriefRemembranceOverview")
      .then((answer) => {
        if (!live) return;
        setOverview(answer);
        setUnreadable(null);
      })
      .catch((error: unknown) => live && setUnreadable(error instanceof Error ? error.message : String(error)));
    return () => {
      live = false;
    };
  }, []);

  const open = (params: { profileId?: string; initialLossType?: string }) =>
    navigation.navigate("GriefRemembranceProfileDetail", { ...params, source, topicTitle });

  const card = { background: theme.cardBg, border: `1px solid ${theme.border}` };
  const muted = { color: theme.textSecondary, fontSize: scaleFont(14) };
  const counters = overview?.counters;

  return (
    <div className="ivra-grief" data-grief-screen="list" style={{ background: theme.pageBg, color: theme.textPrimary }}>
      <header className="ivra-grief-header" style={{ borderBottom: `1px solid ${theme.border}`, background: theme.cardBg }}>
        <button className="ivra-grief-back" data-action="back" onClick={leave} style={{ color: theme.brandForMode, fontSize: scaleFont(15) }}>
          <i className="fa fa-chevron-left" aria-hidden="true" /> {source === "chat" ? t(`${G}.list.backToChat`) : t(`${G}.list.back`)}
        </button>
        <h1 style={{ fontSize: scaleFont(22) }}>{topicTitle}</h1>
      </header>
      <div className="ivra-grief-column">
        {unreadable !== null && (
          <section className="ivra-grief-card" role="alert" data-grief-unreadable style={{ ...card, borderColor: "#B91C1C" }}>
            <p style={{ color: theme.textPrimary, fontSize: scaleFont(15) }}>{t(`${G}.list.loadFailed`)}</p>
            <p style={muted}>{unreadable}</p>
          </section>
        )}

        {unreadable === null && (
          <section className="ivra-grief-counters" aria-live="polite">
            {(["profiles", "ready", "grounded"] as const).map((key) => (
              <div key={key} className="ivra-grief-counter" data-counter={key} style={card}>
                <span className="ivra-grief-counter-value" style={{ fontSize: scaleFont(24), color: theme.textPrimary }}>
                  {counters ? counters[key] : "–"}
                </span>
                <span style={muted}>{t(`${G}.list.counters.${key}`)}</span>
              </div>
            ))}
          </section>
        )}

        {unreadable === null && (
          <section className="ivra-grief-card" style={card} data-grief-start>
            <h2 style={{ fontSize: scaleFont(17) }}>{t(`${G}.list.startTitle`)}</h2>
            <div className="ivra-grief-loss-row">
              {tables?.lossTypes.map((loss) => (
                <button
                  key={loss.value}
                  className="ivra-grief-loss"
                  data-loss-type={loss.value}
                  title={loss.description}
                  onClick={() => open({ initialLossType: loss.value })}
                  style={{ background: theme.chipBg, color: theme.chipText, border: `1px solid ${theme.chipBorder}`, fontSize: scaleFont(14) }}
                >
                  <i className={`fa fa-${griefGlyph(loss.value)}`} aria-hidden="true" /> {loss.label}
                </button>
              ))}
            </div>
          </section>
        )}

        {overview && overview.profiles.length === 0 && (
          <p className="ivra-grief-empty" data-grief-empty style={muted}>
            {t(`${G}.list.empty`)}
          </p>
        )}

        {overview && overview.profiles.length > 0 && (
          <section className="ivra-grief-profiles" aria-label={t(`${G}.list.profilesTitle`)}>
            <h2 style={{ fontSize: scaleFont(17) }}>{t(`${G}.list.profilesTitle`)}</h2>
            {overview.profiles.map((entry) => (
              <button
                key={entry.profile.id}
                className="ivra-grief-card ivra-grief-profile"
                data-grief-profile={entry.profile.id}
                data-readiness={entry.readiness.status}
                aria-label={`${entry.title}, ${entry.readiness.label}. ${t(`${G}.list.editProfile`)}`}
                onClick={() => open({ profileId: entry.profile.id })}
                style={{ ...card, color: theme.textPrimary }}
              >
                <span className="ivra-grief-profile-head">
                  <i className={`fa fa-${griefGlyph(entry.profile.lossType)}`} aria-hidden="true" style={{ color: theme.brandForMode }} />
                  <strong style={{ fontSize: scaleFont(17) }} data-profile-title>{entry.title}</strong>
                  <span className="ivra-grief-badge" style={{ background: theme.chipBg, color: theme.chipText, fontSize: scaleFont(12) }}>
                    {entry.readiness.label}
                  </span>
                </span>
                {entry.lines.length > 0 ? (
                  entry.lines.map((line, index) => (
                    <span key={index} className="ivra-grief-profile-line" style={muted}>
                      {line}
                    </span>
                  ))
                ) : (
                  <span className="ivra-grief-profile-line" style={muted}>
                    {t(`${G}.list.cardEmpty`)}
                  </span>
                )}
              </button>
            ))}
          </section>
        )}

        {isScreenBuilt("MemoryProfile") && (
          <button
            className="ivra-grief-secondary"
            data-action="open-memory-control-center"
            onClick={() => navigation.navigate("MemoryProfile", {})}
            style={{ background: theme.chipBg, color: theme.chipText, fontSize: scaleFont(14) }}
          >
            <i className="fa fa-sliders" aria-hidden="true" /> {t(`${G}.list.openMemoryControlCenter`)}
          </button>
        )}
      </div>
    </div>
  );
}
