// The Check-ins tab: the header, the guided-programs strip with its program sheet, and the quick
// check-in cards. Each visit to the tab reloads the programs' progress.
import { useCallback, useEffect, useState } from "react";
import { call } from "../bridge/client";
import type { ChatRouteParams, ProgramStripCard, QuickCheckInCard } from "../bridge/operations";
import { useIvraWebLayout } from "../frame/layout/WebLayout";
import { useNavigation } from "../frame/navigation/navigation";
import { useAppTheme, useT, useTextSize, useThemeMode } from "../frame/providers";
import { ProgramSheet } from "../programs/ProgramSheet";
import { bubbleFill, glyphClass } from "../programs/icons";
import "../programs/programs.css";

interface TabData {
  quickCards: QuickCheckInCard[];
  programs: ProgramStripCard[];
  programCount: number;
}

export function CheckInsTab() {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const dark = useThemeMode().isDarkMode;
  const navigation = useNavigation();
  const layout = useIvraWebLayout();
  const [data, setData] = useState<TabData | null>(null);
  const [open, setOpen] = useState<string | null>(null);

  const reload = useCallback(() => call("checkins.loadIvraCheckInsTab").then(setData, () => setData(null)), []);
  useEffect(() => {
    void reload();
  }, [reload]);

  const openChat = useCallback((params: ChatRouteParams) => navigation.navigate("ThoughtChat", params), [navigation]);
  const openQuick = async (card: QuickCheckInCard) => {
    const params = await call("checkins.openIvraCheckInThread", {
      topicKey: card.topicKey,
      topicTitle: card.title,
      source: "checkins_quick_card",
    }).catch(() => null);
    if (params) openChat(params);
  };

  const fallback = dark ? "#9FB4FF" : "#3654D6";
  const card = { background: theme.cardBg, border: `1px solid ${theme.border}`, color: theme.textPrimary };
  const large = layout?.isLargeWeb ?? false;
  return (
    <div className="ivra-checkins" style={{ background: theme.pageBg }} data-checkins-tab>
      <div className="ivra-checkins-column">
        <header className={large ? "ivra-chat-card" : undefined} style={large ? card : { color: theme.textPrimary }}>
          <div className="ivra-program-card-top">
            <div>
              <h1 style={{ margin: 0, fontSize: scaleFont(30), fontWeight: 800, color: theme.textPrimary }}>{t("ivra.checkIns.title")}</h1>
              <p style={{ margin: "4px 0 0", color: theme.textSecondary, fontSize: scaleFont(15) }}>{t("ivra.checkIns.subtitle")}</p>
            </div>
            {large && data && (
              <div className="ivra-program-box" style={{ background: theme.cardBgMuted, minWidth: 140 }} data-program-count>
                <span style={{ color: theme.textSecondary, fontSize: scaleFont(12) }}>{t("ivra.checkIns.guidedPrograms.title")}</span>
                <strong style={{ fontSize: scaleFont(24) }}>{data.programCount}</strong>
              </div>
            )}
          </div>
        </header>

        <section>
          <h2 style={{ margin: "0 0 10px", fontSize: scaleFont(20), fontWeight: 800, color: theme.textPrimary }}>
            {t("ivra.checkIns.guidedPrograms.title")}
          </h2>
          <div className="ivra-program-strip" data-program-strip>
            {data?.programs.map((program) => {
              const color = program.color ?? fallback;
              return (
                <button
                  key={program.programId}
                  className="ivra-program-card"
                  style={card}
                  data-program-card={program.programId}
                  onClick={() => setOpen(program.programId)}
                >
                  <div className="ivra-program-card-top">
                    <span className="ivra-program-icon" style={{ color, background: bubbleFill(color, dark) }}>
                      <i className={glyphClass(program.icon)} aria-hidden="true" />
                    </span>
                    <span
                      className="ivra-program-chip"
                      data-program-status
                      style={
                        program.statusChip.color
                          ? { background: program.statusChip.color === "#16A34A" ? "#15803D" : "#B45309", color: "#FFFFFF" }
                          : { background: theme.chipBg, color: theme.chipText, border: `1px solid ${theme.chipBorder}` }
                      }
                    >
                      {program.statusChip.label}
                    </span>
                  </div>
                  <h3 style={{ fontSize: scaleFont(16) }}>{program.title}</h3>
                  <p style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>{program.description}</p>
                  <span style={{ color: theme.textSecondary, fontSize: scaleFont(12) }}>{program.meta}</span>
                  <strong style={{ color: theme.brandForMode, fontSize: scaleFont(14) }} data-program-action={program.action}>
                    {program.actionLabel}
                  </strong>
                </button>
              );
            })}
          </div>
        </section>

        <section style={{ display: "flex", flexDirection: "column", gap: 10 }}>
          {data?.quickCards.map((quick) => {
            const color = quick.color ?? fallback;
            return (
              <button key={quick.key} className="ivra-checkin-row" style={card} data-quick-card={quick.key} onClick={() => void openQuick(quick)}>
                <span className="ivra-program-icon" style={{ color, background: bubbleFill(color, dark) }}>
                  <i className={glyphClass(quick.icon)} aria-hidden="true" />
                </span>
                <div style={{ flex: 1 }}>
                  <h3 style={{ fontSize: scaleFont(16) }}>{quick.title}</h3>
                  <p style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>{quick.desc}</p>
                </div>
                <i className="fa fa-chevron-right" style={{ color: theme.textMuted }} aria-hidden="true" />
              </button>
            );
          })}
        </section>
      </div>
      {open && (
        <ProgramSheet
          programId={open}
          onClose={() => {
            setOpen(null);
            void reload();
          }}
          onOpenChat={openChat}
        />
      )}
    </div>
  );
}
