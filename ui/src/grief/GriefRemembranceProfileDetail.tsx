// The editor of one remembrance profile: who or what was lost, what it meant, the details in
// their three groups, how Ivra should use them, how ready the profile is and how a reply could
// sound. Readiness, preview, cleaning and saving are the core's; the screen holds the draft.
import { useEffect, useState, type ReactNode } from "react";
import { call } from "../bridge/client";
import type { GriefCard, GriefProfile, GriefReadiness, GriefReplyPreview } from "../bridge/operations";
import "../bridge/ops/grief";
import { Alert, type AlertState } from "../frame/components/Alert";
import type { Route } from "../frame/navigation/navigation";
import { useAppTheme, useT, useTextSize } from "../frame/providers";
import { griefGlyph, textParam, useGriefLeave, useGriefTables } from "./griefParts";
import "./grief.css";
import { Modal } from "../frame/components/Modal";

const G = "ivra.griefRemembrance";
const E = `${G}.editor`;
// The longest texts the core takes, in UTF-16 units (what `maxLength` counts).
const MAX_LABEL = 200;
const MAX_MEANING = 4000;
const MAX_CARD_CONTENT = 2000;

const PREFERENCES = [
  { field: "mentionPreference", key: "mention", values: ["by_name", "gently"] },
  { field: "datePreference", key: "dates", values: ["bring_up_gently", "wait_for_user"] },
  { field: "memoryInvitationPreference", key: "memories", values: ["ask_gently", "wait_for_user"] },
  { field: "acuteWavePreference", key: "acuteWave", values: ["only_if_relevant", "allow_gentle_reference"] },
] as const;

type CardDraft = { type: string; existing: GriefCard | null; title: string; content: string };

function Dialog(props: { name: string; title: string; subtitle?: string; onClose: () => void; children: ReactNode }) {
  return <Modal {...props} backdropClass="ivra-grief-backdrop" boxClass="ivra-grief-dialog" />;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function GriefRemembranceProfileDetail({ route }: { route: Route }) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const tables = useGriefTables();
  const source = textParam(route.params.source);
  const topicTitle = textParam(route.params.topicTitle) || t("ivra.memoryProfile.griefTopicTitle");
  const profileId = textParam(route.params.profileId);
  const initialLossType = textParam(route.params.initialLossType) || "person";
  const leave = useGriefLeave(source, topicTitle);

  const [profile, setProfile] = useState<GriefProfile | null>(null);
  const [stored, setStored] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [readiness, setReadiness] = useState<GriefReadiness | null>(null);
  const [preview, setPreview] = useState<GriefReplyPreview | null>(null);
  const [title, setTitle] = useState("");
  const [lane, setLane] = useState("remembering");
  const [cardDraft, setCardDraft] = useState<CardDraft | null>(null);
  const [alert, setAlert] = useState<AlertState | null>(null);
  const [saving, setSaving] = useState(false);

  // The stored profile, or a new empty one of the chosen kind of loss.
  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const store = await call("tools.loadGriefRemembranceStore");
        const found = profileId ? store.profiles.find((entry) => entry.id === profileId) : undefined;
        const next = found ?? (await call("tools.createEmptyGriefRemembranceProfile", initialLossType));
        if (!live) return;
        setProfile(next);
        setStored(Boolean(found));
      } catch (error) {
        if (live) setLoadError(errorText(error));
      }
    })();
    return () => {
      live = false;
    };
  }, [profileId, initialLossType]);

  // Readiness, title and preview follow the draft, a moment after the last keystroke.
  useEffect(() => {
    if (!profile) return;
    let live = true;
    const timer = window.setTimeout(() => {
      Promise.all([
        call("tools.getGriefRemembranceReadiness", profile),
        call("tools.buildGriefRemembranceReplyPreview", profile, lane),
        call("tools.buildGriefRemembranceProfileTitle", profile),
      ])
        .then(([nextReadiness, nextPreview, nextTitle]) => {
          if (!live) return;
          setReadiness(nextReadiness);
          setPreview(nextPreview);
          setTitle(nextTitle);
        })
        .catch(() => null);
    }, 200);
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [profile, lane]);

  const update = (fields: Partial<GriefProfile>) => setProfile((current) => (current ? { ...current, ...fields } : current));

  const saveCard = async () => {
    if (!cardDraft || !profile) return;
    const emptyAlert = { title: t(`${E}.alerts.emptyCard.title`), message: t(`${E}.alerts.emptyCard.body`) };
    if (!cardDraft.content.trim()) {
      setAlert(emptyAlert);
      return;
    }
    try {
      // The core cleans the texts and stamps the time, as it does for every stored card.
      const fresh = await call("tools.createEmptyGriefRemembranceCard", cardDraft.type, { title: cardDraft.title, content: cardDraft.content });
      if (!fresh.content) {
        setAlert(emptyAlert);
        return;
      }
      const existing = cardDraft.existing;
      const cards = existing
        ? profile.cards.map((card) => (card.id === existing.id ? { ...card, title: fresh.title, content: fresh.content, updatedAt: fresh.updatedAt } : card))
        : [...profile.cards, fresh];
      update({ cards });
      setCardDraft(null);
    } catch (error) {
      setAlert({ title: t(`${E}.alerts.saveFailed.title`), message: errorText(error) });
    }
  };

  const confirmDeleteCard = (card: GriefCard) =>
    setAlert({
      title: t(`${E}.alerts.deleteCard.title`),
      message: t(`${E}.alerts.deleteCard.body`),
      buttons: [
        { label: t("cancel"), tone: "cancel", onPress: () => {} },
        { label: t(`${E}.deleteCard`), tone: "destructive", onPress: () => update({ cards: profile?.cards.filter((entry) => entry.id !== card.id) ?? [] }) },
      ],
    });

  const save = async () => {
    if (!profile || saving) return;
    setSaving(true);
    try {
      const answer = await call("tools.syncGriefRemembranceProfileToContinuity", profile);
      if (answer.outcome === "needs_content") {
        setAlert({ title: t(`${E}.alerts.noContent.title`), message: t(`${E}.alerts.noContent.body`) });
        return;
      }
      setProfile(answer.profile);
      setStored(true);
      const key = answer.outcome === "saved" ? "saved" : "savedLocally";
      setAlert({ title: t(`${E}.alerts.${key}.title`), message: t(`${E}.alerts.${key}.body`) });
    } catch (error) {
      setAlert({ title: t(`${E}.alerts.saveFailed.title`), message: `${t(`${E}.alerts.saveFailed.body`)} ${errorText(error)}` });
    } finally {
      setSaving(false);
    }
  };

  const confirmDeleteProfile = () => {
    if (!profile) return;
    setAlert({
      title: t(`${E}.alerts.deleteProfile.title`),
      message: t(`${E}.alerts.deleteProfile.body`, { title }),
      buttons: [
        { label: t("cancel"), tone: "cancel", onPress: () => {} },
        {
          label: t(`${E}.deleteProfile`),
          tone: "destructive",
          onPress: () => {
            call("tools.deleteGriefRemembranceProfile", profile.id)
              .then(() => leave())
              .catch(() => setAlert({ title: t(`${E}.alerts.deleteFailed.title`), message: t(`${E}.alerts.deleteFailed.body`) }));
          },
        },
      ],
    });
  };

  const card = { background: theme.cardBg, border: `1px solid ${theme.border}` };
  const muted = { color: theme.textSecondary, fontSize: scaleFont(14) };
  const field = { background: theme.cardBgElevated, color: theme.textPrimary, borderColor: theme.border, fontSize: scaleFont(15) };
  const chip = { background: theme.chipBg, color: theme.chipText, border: `1px solid ${theme.chipBorder}` };
  const chipSelected = { background: theme.chipSelectedBg, color: theme.chipSelectedText, border: `1px solid ${theme.chipSelectedBg}` };
  const primary = { background: theme.brandForMode, color: theme.textOnBrand };
  const draftType = cardDraft ? tables?.cardTypes.find((type) => type.type === cardDraft.type) : undefined;

  const textField = (name: "label" | "roleOrRelation" | "speciesOrCategory", labelKey: string, hintKey: string) =>
    profile && (
      <label className="ivra-grief-field">
        <span style={{ fontWeight: 600, fontSize: scaleFont(14) }}>{t(`${E}.fields.${labelKey}`)}</span>
        <input
          data-field={name}
          value={profile[name]}
          maxLength={MAX_LABEL}
          onChange={(event) => update({ [name]: event.target.value })}
          style={field}
        />
        <span style={{ ...muted, fontSize: scaleFont(12) }}>{t(`${E}.fields.${hintKey}`)}</span>
      </label>
    );

  return (
    <div className="ivra-grief" data-grief-screen="editor" style={{ background: theme.pageBg, color: theme.textPrimary }}>
      <header className="ivra-grief-header" style={{ borderBottom: `1px solid ${theme.border}`, background: theme.cardBg }}>
        <button className="ivra-grief-back" data-action="back" onClick={leave} style={{ color: theme.brandForMode, fontSize: scaleFont(15) }}>
          <i className="fa fa-chevron-left" aria-hidden="true" /> {t(`${G}.list.back`)}
        </button>
        <div>
          <h1 style={{ fontSize: scaleFont(22) }}>{t("ivra.navigation.titles.editRemembranceProfile")}</h1>
          <p style={muted} data-editor-title>
            {stored ? title : t(`${E}.newTitle`)}
          </p>
        </div>
      </header>

      {loadError !== null && (
        <div className="ivra-grief-column">
          <section className="ivra-grief-card" role="alert" data-grief-unreadable style={{ ...card, borderColor: "#B91C1C" }}>
            <p style={{ fontSize: scaleFont(15) }}>{t(`${G}.list.loadFailed`)}</p>
            <p style={muted}>{loadError}</p>
          </section>
        </div>
      )}

      {profile && tables && (
        <div className="ivra-grief-column">
          <section className="ivra-grief-card" style={card}>
            <h2 style={{ fontSize: scaleFont(17) }}>{t(`${E}.lossType`)}</h2>
            <div className="ivra-grief-loss-row" role="radiogroup" aria-label={t(`${E}.lossType`)}>
              {tables.lossTypes.map((loss) => (
                <button
                  key={loss.value}
                  role="radio"
                  aria-checked={profile.lossType === loss.value}
                  className="ivra-grief-loss"
                  data-loss-type={loss.value}
                  title={loss.description}
                  onClick={() => update({ lossType: loss.value })}
                  style={{ ...(profile.lossType === loss.value ? chipSelected : chip), fontSize: scaleFont(14) }}
                >
                  <i className={`fa fa-${griefGlyph(loss.value)}`} aria-hidden="true" /> {loss.label}
                </button>
              ))}
            </div>
            {textField("label", "label", "labelHint")}
            {textField("roleOrRelation", "relation", "relationHint")}
            {textField("speciesOrCategory", "category", "categoryHint")}
            <label className="ivra-grief-field">
              <span style={{ fontWeight: 600, fontSize: scaleFont(14) }}>{t(`${E}.fields.meaning`)}</span>
              <textarea
                data-field="whatTheyMeant"
                rows={3}
                value={profile.whatTheyMeant}
                maxLength={MAX_MEANING}
                placeholder={t(`${E}.fields.meaningPlaceholder`)}
                onChange={(event) => update({ whatTheyMeant: event.target.value })}
                style={field}
              />
            </label>
          </section>

          <section className="ivra-grief-card" style={card} aria-label={t(`${E}.cards`)}>
            <h2 style={{ fontSize: scaleFont(17) }}>{t(`${E}.cards`)}</h2>
            {tables.groups.map((group) => {
              const types = tables.cardTypes.filter((type) => type.group === group.key);
              const cards = profile.cards.filter((entry) => types.some((type) => type.type === entry.type));
              return (
                <div key={group.key} className="ivra-grief-group" data-card-group={group.key}>
                  <h3 style={{ fontSize: scaleFont(15) }}>{group.label}</h3>
                  {cards.map((entry) => {
                    const type = types.find((item) => item.type === entry.type);
                    return (
                      <div key={entry.id} className="ivra-grief-detail" data-grief-card={entry.type} style={{ borderColor: theme.border }}>
                        <span style={{ fontSize: scaleFont(12), fontWeight: 700, color: theme.textSecondary }}>
                          <i className={`fa fa-${griefGlyph(entry.type)}`} aria-hidden="true" /> {type?.label}
                          {entry.title ? ` · ${entry.title}` : ""}
                        </span>
                        <span style={{ fontSize: scaleFont(15) }} data-card-content>
                          {entry.content}
                        </span>
                        <span className="ivra-grief-row">
                          <button
                            data-action="edit-card"
                            aria-label={`${t(`${E}.editCard`)}: ${type?.label ?? ""}`}
                            style={chip}
                            onClick={() => setCardDraft({ type: entry.type, existing: entry, title: entry.title, content: entry.content })}
                          >
                            {t(`${E}.editCard`)}
                          </button>
                          <button data-action="delete-card" style={chip} onClick={() => confirmDeleteCard(entry)}>
                            {t(`${E}.deleteCard`)}
                          </button>
                        </span>
                      </div>
                    );
                  })}
                  <div className="ivra-grief-prompts">
                    {types.map((type) => (
                      <button
                        key={type.type}
                        className="ivra-grief-prompt"
                        data-add-card={type.type}
                        onClick={() => setCardDraft({ type: type.type, existing: null, title: "", content: "" })}
                        style={{ ...chip, fontSize: scaleFont(14) }}
                      >
                        <i className={`fa fa-${griefGlyph(type.type)}`} aria-hidden="true" style={{ color: theme.brandForMode }} />
                        <span>
                          <strong>{type.label}</strong>
                          <span style={{ display: "block", color: theme.textSecondary }}>{type.prompt}</span>
                        </span>
                        <i className="fa fa-plus" aria-hidden="true" />
                      </button>
                    ))}
                  </div>
                </div>
              );
            })}
          </section>

          <section className="ivra-grief-card" style={card}>
            <h2 style={{ fontSize: scaleFont(17) }}>{t(`${E}.preferences.title`)}</h2>
            {PREFERENCES.map((preference) => (
              <div key={preference.field} className="ivra-grief-preference" role="radiogroup" aria-label={t(`${E}.preferences.${preference.key}.question`)}>
                <span style={{ fontWeight: 600, fontSize: scaleFont(14) }}>{t(`${E}.preferences.${preference.key}.question`)}</span>
                <span className="ivra-grief-row">
                  {preference.values.map((value) => (
                    <button
                      key={value}
                      role="radio"
                      aria-checked={profile[preference.field] === value}
                      data-preference={`${preference.field}:${value}`}
                      onClick={() => update({ [preference.field]: value })}
                      style={{ ...(profile[preference.field] === value ? chipSelected : chip), fontSize: scaleFont(14) }}
                    >
                      {t(`${E}.preferences.${preference.key}.${value}`)}
                    </button>
                  ))}
                </span>
              </div>
            ))}
          </section>

          <section className="ivra-grief-card" style={card} data-readiness={readiness?.status ?? ""}>
            <h2 style={{ fontSize: scaleFont(17) }}>
              {t(`${E}.readinessTitle`)}{" "}
              {readiness && (
                <span className="ivra-grief-badge" style={{ background: theme.chipBg, color: theme.chipText, fontSize: scaleFont(12) }}>
                  {readiness.label}
                </span>
              )}
            </h2>
            <ul className="ivra-grief-checklist">
              {readiness?.items.map((item) => (
                <li key={item.key} data-readiness-item={item.key} data-done={item.done} style={{ color: item.done ? theme.textPrimary : theme.textSecondary, fontSize: scaleFont(14) }}>
                  <i className={`fa fa-${item.done ? "check-circle" : "circle-o"}`} aria-hidden="true" style={{ color: item.done ? theme.brandForMode : theme.textSecondary }} />{" "}
                  {item.label}
                </li>
              ))}
            </ul>
          </section>

          <section className="ivra-grief-card" style={card} data-grief-preview>
            <h2 style={{ fontSize: scaleFont(17) }}>{t(`${E}.previewTitle`)}</h2>
            <div className="ivra-grief-row" role="radiogroup" aria-label={t(`${E}.previewTitle`)}>
              {tables.lanes.map((entry) => (
                <button
                  key={entry.key}
                  role="radio"
                  aria-checked={lane === entry.key}
                  data-lane={entry.key}
                  onClick={() => setLane(entry.key)}
                  style={{ ...(lane === entry.key ? chipSelected : chip), fontSize: scaleFont(13) }}
                >
                  {entry.previewLabel}
                </button>
              ))}
            </div>
            {preview && preview.supportingLines.length > 0 ? (
              <ul className="ivra-grief-lines">
                {preview.supportingLines.map((line, index) => (
                  <li key={index} style={muted}>
                    {line}
                  </li>
                ))}
              </ul>
            ) : (
              <p style={muted}>{t(`${E}.noPreviewLines`)}</p>
            )}
            {preview && (
              <>
                <span style={{ fontWeight: 600, fontSize: scaleFont(13), color: theme.textSecondary }}>{t(`${E}.sampleReply`)}</span>
                <p className="ivra-grief-sample" data-sample-reply style={{ background: theme.cardBgMuted, color: theme.textPrimary, fontSize: scaleFont(15) }}>
                  {preview.sampleReply}
                </p>
              </>
            )}
          </section>

          <div className="ivra-grief-row ivra-grief-actions">
            <button data-action="save-profile" disabled={saving} onClick={() => void save()} style={{ ...primary, fontSize: scaleFont(15) }}>
              {saving ? t(`${E}.saving`) : t(`${E}.save`)}
            </button>
            {stored && (
              <button data-action="delete-profile" onClick={confirmDeleteProfile} style={{ background: "#B91C1C", color: "#FFFFFF", fontSize: scaleFont(15) }}>
                {t(`${E}.deleteProfile`)}
              </button>
            )}
          </div>
        </div>
      )}

      {cardDraft && (
        <Dialog name="grief-card" title={draftType?.label ?? ""} onClose={() => setCardDraft(null)}>
          <p style={muted}>{draftType?.prompt}</p>
          <label className="ivra-grief-field">
            <span style={{ fontWeight: 600, fontSize: scaleFont(13) }}>{t(`${E}.cardTitle`)}</span>
            <input
              data-card-field="title"
              value={cardDraft.title}
              maxLength={MAX_LABEL}
              onChange={(event) => setCardDraft({ ...cardDraft, title: event.target.value })}
              style={field}
            />
          </label>
          <textarea
            data-card-field="content"
            rows={4}
            value={cardDraft.content}
            maxLength={MAX_CARD_CONTENT}
            placeholder={draftType?.placeholder}
            aria-label={draftType?.prompt}
            onChange={(event) => setCardDraft({ ...cardDraft, content: event.target.value })}
            style={field}
          />
          <div className="ivra-grief-row ivra-grief-dialog-buttons">
            <button data-action="cancel-card" style={chip} onClick={() => setCardDraft(null)}>
              {t("cancel")}
            </button>
            <button data-action="save-card" style={primary} onClick={() => void saveCard()}>
              {t(`${E}.saveCard`)}
            </button>
          </div>
        </Dialog>
      )}

      {alert && <Alert alert={alert} onClose={() => setAlert(null)} okLabel={t("common.ok")} />}
    </div>
  );
}
