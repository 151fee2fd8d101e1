// The memory control centre: what Ivra remembers across chats, the lines waiting for approval, the
// archived lines and the archived thread context. Every change goes through the core's memory
// operations; the screen only shows their answers.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { call } from "../bridge/client";
import type { ArchivedMemoryEntry, MemoryControlCentre, MemoryLine } from "../bridge/operations";
import "../bridge/ops/memory";
import "../bridge/ops/journals";
import { useNavigation, type Route } from "../frame/navigation/navigation";
import { isScreenBuilt } from "../frame/screens/registry";
import { useAppTheme, useAuth, useI18n, useT, useTextSize } from "../frame/providers";
import { collapsedLength, MIN_NEW_MEMORY_LENGTH } from "./memoryText";
import { MEMORY_LINE_MAX_LENGTH, TooLongNotice, isTooLong } from "../conversation/components/TooLongNotice";
import "./memory.css";
import { Modal } from "../frame/components/Modal";

const P = "ivra.memoryProfile";
const PENDING_SHOWN = 6;
const HIGHLIGHT_MS = 4000;

function MemoryModal(props: { name: string; title: string; subtitle?: string; onClose: () => void; children: ReactNode }) {
  return <Modal {...props} backdropClass="ivra-memory-backdrop" boxClass="ivra-memory-modal" />;
}

type Edit = { original: string };
type Busy = { id: string; action: string } | null;

export function MemoryProfile({ route }: { route: Route }) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const navigation = useNavigation();
  const auth = useAuth();
  const { locale } = useI18n();
  const when = (at: number) => new Date(at).toLocaleString(locale || "en-US");
  const [data, setData] = useState<MemoryControlCentre | null>(null);
  const [query, setQuery] = useState("");
  const [managerOpen, setManagerOpen] = useState(false);
  const [edit, setEdit] = useState<Edit | null>(null);
  const [draft, setDraft] = useState("");
  const [emptyAlert, setEmptyAlert] = useState(false);
  const [forgetting, setForgetting] = useState<MemoryLine | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [highlight, setHighlight] = useState(false);
  const reopenManager = useRef(false);
  const pendingCard = useRef<HTMLElement>(null);
  const queryRef = useRef(query);
  queryRef.current = query;

  // A failed load keeps what the screen showed.
  const load = useCallback(async () => {
    const next = await call("memory.loadIvraMemoryControlCentre", queryRef.current).catch(() => null);
    if (next) setData(next);
  }, []);

  useEffect(() => {
    void load();
  }, [load, query]);

  useEffect(() => {
    if (route.params.focusSection !== "pending_approvals") return;
    const scroll = () => pendingCard.current?.scrollIntoView({ behavior: "smooth", block: "start" });
    const frame = requestAnimationFrame(scroll);
    const again = window.setTimeout(scroll, 180);
    setHighlight(true);
    const off = window.setTimeout(() => setHighlight(false), HIGHLIGHT_MS);
    return () => {
      cancelAnimationFrame(frame);
      window.clearTimeout(again);
      window.clearTimeout(off);
    };
  }, [route.params.focusSection]);

  // After a change: the semantic index is rebuilt in the background and the lists reloaded.
  // An action answers only the records it touched, so the index is rebuilt from the stored memory.
  const changed = async (done: boolean) => {
    if (done) void call("memory.rebuildIvraContinuitySemanticIndex", null).catch(() => null);
    await load();
  };

  const act = async (run: () => Promise<unknown>) => {
    const done = await run().then(
      () => true,
      () => false,
    );
    await changed(done);
  };

  const openEdit = (original: string) => {
    reopenManager.current = managerOpen;
    setManagerOpen(false);
    setDraft(original);
    setEdit({ original });
  };
  const closeEdit = () => {
    setEdit(null);
    if (reopenManager.current) setManagerOpen(true);
    reopenManager.current = false;
  };
  const saveEdit = async () => {
    if (!edit) return;
    const text = draft.replace(/\s+/g, " ").trim();
    if (!text) {
      setEmptyAlert(true);
      return;
    }
    if (edit.original) {
      await act(() => call("memory.replaceIvraContinuityMemory", edit.original, text));
    } else {
      if (collapsedLength(text) < MIN_NEW_MEMORY_LENGTH) return;
      const options = { source: "manual", forceApproved: true, verify: true, confidenceFloor: 0.95, reinforce: true };
      await act(() => call("memory.rememberIvraMemoryAcrossChats", text, options));
    }
    closeEdit();
  };

  const confirmForget = async () => {
    const line = forgetting;
    setForgetting(null);
    if (line) await act(() => call("memory.forgetIvraContinuityMemory", line.key || line.text));
  };

  const restore = async (entry: ArchivedMemoryEntry, action: "restore" | "restorePin" | "pin") => {
    setBusy({ id: entry.id, action });
    if (action === "pin") {
      await call("memory.pinIvraContinuityMemory", entry.key).catch(() => null);
      await load();
    } else {
      await act(() => call("memory.restoreIvraArchivedContinuityMemory", entry.record, { pin: action === "restorePin" }));
    }
    setBusy(null);
  };

  // "Sync now": the state shows "uploading" at once; the stored record is shown again after the pass.
  const [syncing, setSyncing] = useState<string | null>(null);
  const syncState = syncing ?? data?.syncStatus.state ?? "idle";
  // This device's memory, journals and forms may belong to the account that was signed in before:
  // they stay out of this account until the person brings them in.
  const [otherAccount, setOtherAccount] = useState(false);
  useEffect(() => {
    if (!data?.syncAvailable) return;
    call("account.getLocalSyncOwnership").then(
      (ownership) => setOtherAccount(ownership.otherAccount),
      () => setOtherAccount(false),
    );
  }, [data?.syncAvailable, auth.user?.uid]);
  const bringIn = async () => {
    setSyncing("uploading");
    const claimed = await call("account.claimLocalSyncDataForCurrentUser").then(
      () => true,
      () => false,
    );
    if (claimed && auth.user) {
      setOtherAccount(false);
      await call("account.runCloudSyncForUser", auth.user.uid, { force: true }).catch(() => null);
    }
    setSyncing(null);
    await load();
  };
  const syncNow = async () => {
    setSyncing("uploading");
    await call("memory.syncIvraContinuityForCurrentUser", { force: true }).catch(() => null);
    setSyncing(null);
    await load();
  };

  const card = { background: theme.cardBg, border: `1px solid ${theme.border}` };
  const chip = { background: theme.chipBg, color: theme.chipText };
  const primary = { background: theme.brandForMode, color: theme.textOnBrand };
  const muted = { color: theme.textSecondary, fontSize: scaleFont(14) };
  const live = data ? data.pinned.length + data.remembered.length : 0;

  const lineRow = (line: MemoryLine, pinned: boolean) => (
    <li key={line.key} data-memory-line={line.text} style={{ borderTop: `1px solid ${theme.divider}` }}>
      <span style={{ fontSize: scaleFont(14) }}>{line.text}</span>
      <span className="ivra-memory-row-buttons">
        <button style={chip} data-action="edit" onClick={() => openEdit(line.text)}>{t("edit")}</button>
        <button
          style={chip}
          data-action={pinned ? "unpin" : "pin"}
          onClick={() => void act(() => call(pinned ? "memory.unpinIvraContinuityMemory" : "memory.pinIvraContinuityMemory", line.key || line.text))}
        >
          {t(pinned ? `${P}.manager.unpin` : `${P}.manager.pin`)}
        </button>
        <button style={{ color: "#B91C1C", background: theme.chipBg }} data-action="forget" onClick={() => setForgetting(line)}>
          {t(`${P}.manager.forget`)}
        </button>
      </span>
    </li>
  );

  const archivedRow = (entry: ArchivedMemoryEntry) => {
    const label = (action: string, key: string) =>
      busy?.id === entry.id && busy.action === action ? t(`${P}.manager.archived.importing`) : t(key);
    return (
      <li key={entry.id} data-archived-line={entry.text} style={{ borderTop: `1px solid ${theme.divider}` }}>
        <span style={{ fontSize: scaleFont(14) }}>{entry.text}</span>
        {entry.summary && <span style={{ ...muted, fontSize: scaleFont(12) }}>{entry.summary}</span>}
        {entry.isLive && (
          <span style={{ ...muted, fontSize: scaleFont(12) }}>
            {t(entry.isPinnedLive ? `${P}.manager.archived.alreadyPinnedLive` : `${P}.manager.archived.alreadyRememberedLive`)}
          </span>
        )}
        <span className="ivra-memory-row-buttons">
          {!entry.isLive && (
            <button style={chip} data-action="restore" disabled={busy !== null} onClick={() => void restore(entry, "restore")}>
              {label("restore", `${P}.manager.archived.restore`)}
            </button>
          )}
          {!entry.isPinnedLive && (
            <button
              style={chip}
              data-action={entry.isLive ? "pin" : "restore-pin"}
              disabled={busy !== null}
              onClick={() => void restore(entry, entry.isLive ? "pin" : "restorePin")}
            >
              {entry.isLive ? label("pin", `${P}.manager.archived.pin`) : label("restorePin", `${P}.manager.archived.restorePin`)}
            </button>
          )}
        </span>
      </li>
    );
  };

  const draftLength = collapsedLength(draft);
  const adding = edit !== null && !edit.original;
  const tooShort = adding && draftLength > 0 && draftLength < MIN_NEW_MEMORY_LENGTH;
  const stats = data?.archiveStats;

  return (
    <div className="ivra-memory-profile" data-screen="MemoryProfile" style={{ background: theme.pageBg, color: theme.textPrimary }}>
      <header className="ivra-memory-profile-header" style={{ borderBottom: `1px solid ${theme.border}`, background: theme.cardBg }}>
        <button className="ivra-memory-back" aria-label={t("close")} onClick={() => navigation.goBack()} style={{ color: theme.textPrimary }}>
          <i className="fa fa-chevron-left" aria-hidden="true" />
        </button>
        <div>
          <h1 style={{ fontSize: scaleFont(22) }}>{t(`${P}.header.title`)}</h1>
          <p style={muted}>{t(`${P}.header.subtitle`)}</p>
        </div>
      </header>
      <div className="ivra-memory-profile-column">
        <section className="ivra-memory-card" style={card} data-card="control">
          <h2 style={{ fontSize: scaleFont(18) }}>{t(`${P}.controlCard.title`)}</h2>
          <p style={muted}>{t(`${P}.controlCard.body`)}</p>
          <div className="ivra-memory-row-buttons">
            <button style={primary} data-action="add-memory" onClick={() => openEdit("")}>{t(`${P}.controlCard.addMemory`)}</button>
            <button style={chip} data-action="manage-memories" onClick={() => setManagerOpen(true)}>
              {t(`${P}.controlCard.manageMemories`)}
            </button>
          </div>
        </section>

        <section
          ref={pendingCard}
          className="ivra-memory-card"
          data-card="pending"
          data-highlighted={highlight}
          style={{ ...card, ...(highlight ? { border: `2px solid ${theme.brandForMode}` } : {}) }}
        >
          <h2 style={{ fontSize: scaleFont(18) }}>
            {t(`${P}.pending.title`)} <span data-pending-count>{data?.pending.length ?? 0}</span>
          </h2>
          <p style={muted}>{t(`${P}.pending.body`)}</p>
          {data && data.pending.length === 0 && <p style={muted}>{t(`${P}.pending.empty`)}</p>}
          <ul className="ivra-memory-lines">
            {data?.pending.slice(0, PENDING_SHOWN).map((line) => (
              <li key={line.key} data-pending-line={line.text} data-sensitivity={line.sensitivity} style={{ borderTop: `1px solid ${theme.divider}` }}>
                <span style={{ fontSize: scaleFont(14) }}>{line.text}</span>
                <span className="ivra-memory-row-buttons">
                  <button style={primary} data-action="approve" onClick={() => void act(() => call("memory.approveIvraPendingMemory", line.text))}>
                    {t(`${P}.pending.approve`)}
                  </button>
                  <button style={chip} data-action="reject" onClick={() => void act(() => call("memory.rejectIvraPendingMemory", line.text))}>
                    {t(`${P}.pending.reject`)}
                  </button>
                </span>
              </li>
            ))}
          </ul>
        </section>

        {isScreenBuilt("GriefRemembranceMemory") && (
          <section className="ivra-memory-card" style={card} data-card="remembrance">
            <h2 style={{ fontSize: scaleFont(18) }}>{t(`${P}.remembrance.title`)}</h2>
            <p style={muted}>{t(`${P}.remembrance.body`)}</p>
            <div className="ivra-memory-row-buttons">
              <button
                style={chip}
                onClick={() => navigation.navigate("GriefRemembranceMemory", { source: "memory_profile", topicTitle: t(`${P}.griefTopicTitle`) })}
              >
                {t(`${P}.remembrance.openProfile`)}
              </button>
              <button
                style={chip}
                onClick={() => navigation.navigate("ThoughtChat", { mode: "ivra", topicKey: "grief", topicTitle: t(`${P}.griefTopicTitle`) })}
              >
                {t(`${P}.remembrance.openChat`)}
              </button>
            </div>
          </section>
        )}

        {data?.syncAvailable && (
          <section className="ivra-memory-card" style={card} data-card="sync">
            <h2 style={{ fontSize: scaleFont(18) }}>{t(`${P}.sync.title`)}</h2>
            <p style={muted}>{t(`${P}.sync.body`)}</p>
            <p style={muted} data-sync-state={syncState}>{t(`${P}.sync.status`, { state: syncState.replace(/_/g, " ") })}</p>
            {data.syncStatus.lastUploadAt ? (
              <p style={muted}>{t(`${P}.sync.lastUpload`, { date: when(data.syncStatus.lastUploadAt) })}</p>
            ) : null}
            {data.syncStatus.lastDownloadAt ? (
              <p style={muted}>{t(`${P}.sync.lastDownload`, { date: when(data.syncStatus.lastDownloadAt) })}</p>
            ) : null}
            {data.syncStatus.lastError && syncing === null ? <p style={muted} data-sync-error>{data.syncStatus.lastError}</p> : null}
            {otherAccount ? (
              <>
                <p style={muted} data-sync-other-account>{t(`${P}.sync.otherAccount`)}</p>
                <button style={primary} data-action="sync-bring-in" disabled={syncing !== null} onClick={() => void bringIn()}>
                  {t(`${P}.sync.bringIn`)}
                </button>
              </>
            ) : null}
            <button style={primary} data-action="sync-now" disabled={syncing !== null} onClick={() => void syncNow()}>
              {t(`${P}.sync.syncNow`)}
            </button>
          </section>
        )}

        <section className="ivra-memory-card" style={card} data-card="archive">
          <h2 style={{ fontSize: scaleFont(18) }}>
            {t(`${P}.archive.title`)}{" "}
            <span style={muted}>{t(`${P}.archive.chunks`, { count: stats?.chunkCount ?? 0 })}</span>
          </h2>
          <p style={muted}>{t(`${P}.archive.body`)}</p>
          <p style={muted}>
            {t(`${P}.archive.stats`, { threadCount: stats?.threadCount ?? 0, archivedMessageCount: stats?.archivedMessageCount ?? 0 })}
          </p>
          {stats?.latest ? (
            <>
              <p style={{ fontWeight: 700, fontSize: scaleFont(14) }}>{stats.latest.title}</p>
              <p style={muted}>{stats.latest.summary}</p>
            </>
          ) : (
            <p style={muted}>{t(`${P}.archive.empty`)}</p>
          )}
        </section>
      </div>

      {managerOpen && (
        <MemoryModal name="memory-manager" title={t(`${P}.manager.title`)} subtitle={t(`${P}.manager.subtitle`)} onClose={() => setManagerOpen(false)}>
          <button style={primary} data-action="manager-add" onClick={() => openEdit("")}>{t(`${P}.manager.addMemory`)}</button>
          <div className="ivra-memory-manager-scroll">
            {live === 0 && <p style={muted}>{t(`${P}.manager.empty`)}</p>}
            {data && data.pinned.length > 0 && (
              <>
                <h3 style={{ fontSize: scaleFont(14) }}>
                  <i className="fa fa-thumb-tack" aria-hidden="true" /> {t(`${P}.manager.pinned`)}
                </h3>
                <ul className="ivra-memory-lines" data-list="pinned">{data.pinned.map((line) => lineRow(line, true))}</ul>
              </>
            )}
            {data && data.remembered.length > 0 && (
              <>
                <h3 style={{ fontSize: scaleFont(14) }}>{t(`${P}.manager.remembered`)}</h3>
                <ul className="ivra-memory-lines" data-list="remembered">{data.remembered.map((line) => lineRow(line, false))}</ul>
              </>
            )}
            {data && data.archivedCount > 0 && (
              <>
                <h3 style={{ fontSize: scaleFont(14) }}>{t(`${P}.manager.archived.title`)}</h3>
                <p style={muted}>{t(`${P}.manager.archived.body`)}</p>
                <input
                  className="ivra-memory-search"
                  data-field="archived-search"
                  placeholder={t(`${P}.manager.archived.searchPlaceholder`)}
                  aria-label={t(`${P}.manager.archived.searchPlaceholder`)}
                  value={query}
                  onChange={(event) => setQuery(event.target.value)}
                  style={{ borderColor: theme.border, color: theme.textPrimary, background: theme.pageBg }}
                />
                {data.archived.length === 0 ? (
                  <p style={muted}>{t(query.trim() ? `${P}.manager.archived.noMatches` : `${P}.manager.archived.empty`)}</p>
                ) : (
                  <ul className="ivra-memory-lines" data-list="archived">{data.archived.map(archivedRow)}</ul>
                )}
              </>
            )}
          </div>
          <button style={chip} data-action="close-manager" onClick={() => setManagerOpen(false)}>{t("close")}</button>
        </MemoryModal>
      )}

      {edit && (
        <MemoryModal
          name="memory-edit"
          title={t(adding ? `${P}.editDialog.titleAddMemory` : `${P}.editDialog.titleEditMemory`)}
          onClose={closeEdit}
        >
          {adding && (
            <>
              <p style={muted}>{t(`${P}.editDialog.addHintKeep`)}</p>
              <p style={muted}>{t(`${P}.editDialog.addHintSkip`)}</p>
            </>
          )}
          <textarea
            data-field="memory-text"
            rows={4}
            value={draft}
            placeholder={t(adding ? `${P}.editDialog.placeholderAdd` : `${P}.editDialog.placeholderEdit`)}
            aria-label={t(adding ? `${P}.editDialog.titleAddMemory` : `${P}.editDialog.titleEditMemory`)}
            onChange={(event) => setDraft(event.target.value)}
            style={{ borderColor: theme.border, color: theme.textPrimary, background: theme.pageBg }}
          />
          <TooLongNotice value={draft} max={MEMORY_LINE_MAX_LENGTH} />
          {tooShort && <p data-validation style={{ color: "#B91C1C", fontSize: scaleFont(13) }}>{t(`${P}.editDialog.tooShort`)}</p>}
          <div className="ivra-memory-row-buttons">
            <button style={chip} data-action="cancel-edit" onClick={closeEdit}>{t("cancel")}</button>
            <button style={primary} data-action="save-edit" disabled={tooShort || isTooLong(draft, MEMORY_LINE_MAX_LENGTH)} onClick={() => void saveEdit()}>
              {t(adding ? `${P}.editDialog.saveMemory` : "save")}
            </button>
          </div>
        </MemoryModal>
      )}

      {emptyAlert && (
        <MemoryModal name="memory-empty" title={t(`${P}.editDialog.emptyTitle`)} subtitle={t(`${P}.editDialog.emptyMessage`)} onClose={() => setEmptyAlert(false)}>
          <button style={primary} onClick={() => setEmptyAlert(false)}>{t("close")}</button>
        </MemoryModal>
      )}

      {forgetting && (
        <MemoryModal name="forget-memory" title={t(`${P}.forgetConfirm.title`)} subtitle={t(`${P}.forgetConfirm.message`)} onClose={() => setForgetting(null)}>
          <div className="ivra-memory-row-buttons">
            <button style={chip} data-button="cancel" onClick={() => setForgetting(null)}>{t("cancel")}</button>
            <button style={{ background: "#B91C1C", color: "#FFFFFF" }} data-button="forget" onClick={() => void confirmForget()}>
              {t(`${P}.forgetConfirm.confirm`)}
            </button>
          </div>
        </MemoryModal>
      )}
    </div>
  );
}
