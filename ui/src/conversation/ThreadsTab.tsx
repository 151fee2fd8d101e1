// The Threads tab: active and archived chats, search over titles, summaries and messages, and
// open, rename, archive, restore and delete. The core owns the list and every change to it.
import { useCallback, useEffect, useRef, useState } from "react";
import { call, callOr } from "../bridge/client";
import type { ThreadListItem } from "../bridge/operations";
import { useNavigation } from "../frame/navigation/navigation";
import { useAppTheme, useT, useTextSize } from "../frame/providers";
import { Dialog } from "./components/Dialog";
import { SEARCH_MAX_LENGTH, TITLE_MAX_LENGTH, TooLongNotice, isTooLong } from "./components/TooLongNotice";
import "./chat.css";

type Filter = "active" | "archived";
type Pending =
  | { kind: "rename"; item: ThreadListItem; value: string }
  | { kind: "archive" | "delete"; item: ThreadListItem }
  | { kind: "alert"; title: string; body: string };

const str = (value: unknown) => (typeof value === "string" ? value : "");

export function ThreadsTab() {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const navigation = useNavigation();
  const [filter, setFilter] = useState<Filter>("active");
  const [query, setQuery] = useState("");
  const [items, setItems] = useState<ThreadListItem[] | null>(null);
  const [searching, setSearching] = useState(false);
  const [pending, setPending] = useState<Pending | null>(null);
  const request = useRef(0);

  const load = useCallback(async () => {
    const ticket = ++request.current;
    const trimmed = query.trim();
    // A search over the limit waits, with its notice, until it is shortened.
    if (isTooLong(trimmed, SEARCH_MAX_LENGTH)) {
      setSearching(false);
      return;
    }
    setSearching(trimmed !== "");
    const list = trimmed
      ? await callOr([], "conversation.searchThreads", trimmed, filter)
      : await callOr([], "conversation.loadThreadList", filter);
    if (ticket !== request.current) return;
    setItems(list);
    setSearching(false);
  }, [filter, query]);

  useEffect(() => {
    void load();
  }, [load]);

  const open = async (item: ThreadListItem) => {
    const entry = item.entry;
    await call("store.setItem", "ivra.chat.thread", entry.id).catch(() => null);
    const params: { [field: string]: string } = { uuid: entry.id, mode: "ivra" };
    for (const field of ["topicKey", "topicTitle", "programId", "programTitle", "programStepId", "programStepTitle"]) {
      const value = str(entry[field]);
      if (value) params[field] = value;
    }
    navigation.navigate("ThoughtChat", params);
  };

  const alert = (title: string, body: string) => setPending({ kind: "alert", title, body });

  const confirmRename = async (item: ThreadListItem, value: string) => {
    if (isTooLong(value, TITLE_MAX_LENGTH)) return;
    if (value.trim() === "") {
      alert(t("ivra.chatHistory.alerts.addTitle.title"), t("ivra.chatHistory.alerts.addTitle.body"));
      return;
    }
    setPending(null);
    try {
      await call("conversation.renameThread", item.entry.id, value);
    } catch {
      alert(t("ivra.chatHistory.alerts.renameFailed.title"), t("ivra.chatHistory.alerts.renameFailed.body"));
    }
    await load();
  };

  const runChange = async (operation: "archive" | "restore" | "delete", item: ThreadListItem) => {
    setPending(null);
    try {
      if (operation === "archive") await call("conversation.archiveThread", item.entry.id);
      else if (operation === "restore") await call("conversation.restoreThread", item.entry.id);
      else await call("conversation.deleteThread", item.entry.id);
    } catch {
      if (operation === "delete") alert(t("ivra.chatHistory.alerts.deleteFailed.title"), t("ivra.chatHistory.alerts.deleteFailed.body"));
      else
        alert(
          operation === "archive" ? t("ivra.chatHistory.alerts.archiveFailed.title") : t("ivra.chatHistory.alerts.restoreFailed.title"),
          t("ivra.chatHistory.alerts.tryAgain"),
        );
    }
    await load();
  };

  const filterButton = (value: Filter, label: string) => (
    <button
      role="tab"
      aria-selected={filter === value}
      data-filter={value}
      onClick={() => setFilter(value)}
      style={
        filter === value
          ? { background: theme.chipSelectedBg, color: theme.chipSelectedText }
          : { background: theme.chipBg, color: theme.chipText }
      }
    >
      {label}
    </button>
  );

  const chipText = (chip: string | null) =>
    chip === "shared"
      ? t("ivra.chatHistory.chips.shared")
      : chip === "ended"
        ? t("ivra.chatHistory.chips.ended")
        : chip === "program"
          ? t("ivra.chatHistory.chips.program")
          : "";

  return (
    <div className="ivra-threads" style={{ background: theme.pageBg }} data-threads-tab>
      <div className="ivra-threads-column">
        <h1 style={{ color: theme.textPrimary, fontSize: scaleFont(28) }}>{t("ivra.chatHistory.title")}</h1>
        <div className="ivra-threads-filters" role="tablist">
          {filterButton("active", t("ivra.chatHistory.filters.active"))}
          {filterButton("archived", t("ivra.chatHistory.filters.archived"))}
        </div>
        <input
          className="ivra-threads-search"
          type="search"
          value={query}
          placeholder={t("ivra.chatHistory.searchPlaceholder")}
          aria-label={t("ivra.chatHistory.searchPlaceholder")}
          onChange={(event) => setQuery(event.target.value)}
          style={{ background: theme.cardBg, border: `1px solid ${theme.border}`, color: theme.textPrimary }}
        />
        <TooLongNotice value={query.trim()} max={SEARCH_MAX_LENGTH} />
        {searching && (
          <div role="status" style={{ color: theme.textSecondary, fontSize: scaleFont(13) }} data-searching>
            {t("ivra.chatHistory.searching")}
          </div>
        )}
        {items !== null && items.length === 0 && !searching && (
          <p className="ivra-threads-empty" data-threads-empty style={{ color: theme.textSecondary, fontSize: scaleFont(15) }}>
            {query.trim()
              ? t("ivra.chatHistory.emptyState.search", { query: query.trim() })
              : filter === "archived"
                ? t("ivra.chatHistory.emptyState.archived")
                : t("ivra.chatHistory.emptyState.active")}
          </p>
        )}
        {(items ?? []).map((item) => {
          const archived = typeof item.entry.archivedAt === "number";
          return (
            <div
              key={item.entry.id}
              className="ivra-thread-row"
              data-thread={item.entry.id}
              style={{ background: theme.cardBg, border: `1px solid ${theme.border}` }}
            >
              <button className="ivra-thread-open" onClick={() => open(item)} style={{ color: theme.textPrimary }}>
                <span style={{ display: "flex", gap: 8, alignItems: "center" }}>
                  <strong className="ivra-thread-title" style={{ fontSize: scaleFont(16) }}>{item.title}</strong>
                  {item.chip && (
                    <span className="ivra-chip" style={{ background: theme.chipBg, color: theme.chipText }}>
                      {chipText(item.chip)}
                    </span>
                  )}
                </span>
                <span className="ivra-thread-line" style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>{item.line}</span>
              </button>
              <div className="ivra-thread-actions">
                <button
                  data-action="rename"
                  aria-label={t("ivra.chatHistory.actions.rename")}
                  title={t("ivra.chatHistory.actions.rename")}
                  style={{ color: theme.textSecondary }}
                  onClick={() => setPending({ kind: "rename", item, value: item.title })}
                >
                  <i className="fa fa-pencil" aria-hidden="true" />
                </button>
                {archived ? (
                  <button
                    data-action="restore"
                    aria-label={t("ivra.chatHistory.actions.restore")}
                    title={t("ivra.chatHistory.actions.restore")}
                    style={{ color: theme.textSecondary }}
                    onClick={() => runChange("restore", item)}
                  >
                    <i className="fa fa-undo" aria-hidden="true" />
                  </button>
                ) : (
                  <button
                    data-action="archive"
                    aria-label={t("ivra.chatHistory.actions.archive")}
                    title={t("ivra.chatHistory.actions.archive")}
                    style={{ color: theme.textSecondary }}
                    onClick={() => setPending({ kind: "archive", item })}
                  >
                    <i className="fa fa-archive" aria-hidden="true" />
                  </button>
                )}
                <button
                  data-action="delete"
                  aria-label={t("ivra.chatHistory.actions.delete")}
                  title={t("ivra.chatHistory.actions.delete")}
                  style={{ color: "#DC2626" }}
                  onClick={() => setPending({ kind: "delete", item })}
                >
                  <i className="fa fa-trash-o" aria-hidden="true" />
                </button>
              </div>
            </div>
          );
        })}
      </div>

      {pending?.kind === "rename" && (
        <Dialog
          name="rename"
          title={t("ivra.chatHistory.actions.rename")}
          onCancel={() => setPending(null)}
          buttons={[
            { label: t("ivra.chatHistory.actions.cancel"), id: "cancel", onPress: () => setPending(null) },
            {
              label: t("ivra.chatHistory.actions.save"),
              id: "save",
              tone: "primary",
              disabled: isTooLong(pending.value, TITLE_MAX_LENGTH),
              onPress: () => confirmRename(pending.item, pending.value),
            },
          ]}
        >
          <input
            value={pending.value}
            aria-label={t("ivra.chatHistory.actions.rename")}
            onChange={(event) => setPending({ ...pending, value: event.target.value })}
            onKeyDown={(event) => {
              if (event.key !== "Enter") return;
              // Without this the Enter would go on to the rename button that gets the focus back
              // when the dialog closes, and open the dialog again.
              event.preventDefault();
              void confirmRename(pending.item, pending.value);
            }}
            aria-invalid={isTooLong(pending.value, TITLE_MAX_LENGTH) || undefined}
            style={{ background: theme.cardBg, border: `1px solid ${theme.border}`, color: theme.textPrimary }}
          />
          <TooLongNotice value={pending.value} max={TITLE_MAX_LENGTH} />
        </Dialog>
      )}
      {pending?.kind === "archive" && (
        <Dialog
          name="archive"
          title={t("ivra.chatHistory.alerts.archive.title")}
          message={t("ivra.chatHistory.alerts.archive.body", { title: pending.item.title })}
          onCancel={() => setPending(null)}
          buttons={[
            { label: t("ivra.chatHistory.actions.cancel"), id: "cancel", onPress: () => setPending(null) },
            { label: t("ivra.chatHistory.actions.archive"), id: "confirm", tone: "primary", onPress: () => runChange("archive", pending.item) },
          ]}
        />
      )}
      {pending?.kind === "delete" && (
        <Dialog
          name="delete"
          title={t("ivra.chatHistory.alerts.delete.title")}
          message={t("ivra.chatHistory.alerts.delete.body", { title: pending.item.title })}
          onCancel={() => setPending(null)}
          buttons={[
            { label: t("ivra.chatHistory.actions.cancel"), id: "cancel", onPress: () => setPending(null) },
            { label: t("ivra.chatHistory.actions.delete"), id: "confirm", tone: "destructive", onPress: () => runChange("delete", pending.item) },
          ]}
        />
      )}
      {pending?.kind === "alert" && (
        <Dialog
          name="alert"
          title={pending.title}
          message={pending.body}
          onCancel={() => setPending(null)}
          buttons={[{ label: t("ivra.chatHistory.actions.ok"), id: "ok", tone: "primary", onPress: () => setPending(null) }]}
        />
      )}
    </div>
  );
}
