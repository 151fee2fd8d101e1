// "AI replies": what writes Ivra's replies. Ivra's online service (when this copy has one), a model
// the person runs (an OpenAI-compatible server: address, model from its list, optional key kept in
// the keyring), or no model (Ivra's simple offline replies). "Test connection" says in plain
// sentences what works. Every rule (addresses, consent, limits) is the core's.
import { useEffect, useState } from "react";
import { call } from "../bridge/client";
import type { IvraAiRepliesChoice, IvraAiRepliesSettings } from "../bridge/ops/localModel";
import { useAppTheme, useT, useTextSize } from "../frame/providers";
import "./localmodel.css";

type Provider = IvraAiRepliesChoice["provider"];

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function AiRepliesPanel() {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const [settings, setSettings] = useState<IvraAiRepliesSettings | null>(null);
  const [provider, setProvider] = useState<Provider>("none");
  const [url, setUrl] = useState("");
  const [model, setModel] = useState("");
  const [apiKey, setApiKey] = useState("");
  const [limits, setLimits] = useState({ firstTokenSeconds: 90, idleSeconds: 30, totalSeconds: 300 });
  const [models, setModels] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [lines, setLines] = useState<string[] | null>(null);
  const [busy, setBusy] = useState(false);

  const adopt = (view: IvraAiRepliesSettings) => {
    setSettings(view);
    setProvider(view.provider === "maker" && !view.makerAvailable ? "none" : view.provider);
    setUrl(view.url);
    setModel(view.model);
    setLimits(view.limits);
  };

  useEffect(() => {
    call("conversation.getIvraAiRepliesSettings")
      .then(adopt)
      .catch((failure: unknown) => setError(messageOf(failure)));
  }, []);

  const choice = (): IvraAiRepliesChoice => ({
    provider,
    ...(provider === "local" ? { url, model } : {}),
    ...(apiKey ? { apiKey } : {}),
    ...limits,
  });

  const run = async (work: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    setStatus(null);
    try {
      await work();
    } catch (failure) {
      setError(messageOf(failure));
    } finally {
      setBusy(false);
    }
  };

  const save = () =>
    run(async () => {
      adopt(await call("conversation.saveIvraAiRepliesSettings", choice()));
      setApiKey("");
      setStatus(t("ivra.aiReplies.saved"));
    });
  const clearKey = () =>
    run(async () => {
      adopt(await call("conversation.saveIvraAiRepliesSettings", { ...choice(), apiKey: undefined, clearApiKey: true }));
    });
  const loadModels = () =>
    run(async () => {
      const listed = await call("conversation.listIvraLocalModels", { url });
      if (listed.error) setError(listed.error);
      setModels(listed.models);
    });
  const test = () =>
    run(async () => {
      setLines(null);
      const answer = await call("conversation.testIvraAiRepliesConnection", provider === "local" ? { provider, url, model } : { provider });
      setLines(answer.lines);
    });

  if (!settings) {
    return error ? (
      <p className="ivra-localmodel-error" role="alert">
        {error}
      </p>
    ) : null;
  }

  const option = (value: Provider, label: string, hint: string, disabled = false) => (
    <label className="ivra-localmodel-option" data-provider={value} style={{ borderColor: provider === value ? theme.brandForMode : theme.border, opacity: disabled ? 0.6 : 1 }}>
      <input type="radio" name="ivra-ai-provider" value={value} checked={provider === value} disabled={disabled} onChange={() => setProvider(value)} />
      <span className="ivra-localmodel-option-texts">
        <strong>{label}</strong>
        <span style={{ color: theme.textSecondary }}>{hint}</span>
      </span>
    </label>
  );
  const field = { background: theme.cardBgMuted, color: theme.textPrimary, border: `1px solid ${theme.border}`, fontSize: scaleFont(15) };
  const limitInput = (key: keyof typeof limits, label: string) => (
    <label className="ivra-localmodel-field ivra-localmodel-limit">
      <span>{label}</span>
      <input
        type="number"
        min={1}
        max={3600}
        data-limit={key}
        value={limits[key]}
        onChange={(event) => setLimits((current) => ({ ...current, [key]: Number(event.target.value) }))}
        style={field}
      />
    </label>
  );

  return (
    <div className="ivra-localmodel" style={{ color: theme.textPrimary, fontSize: scaleFont(15) }}>
      <p style={{ color: theme.textSecondary }}>{t("ivra.aiReplies.intro")}</p>
      <p className="ivra-localmodel-source" data-source={settings.source} style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>
        {t(`ivra.aiReplies.source.${settings.source}`)}
      </p>
      <div role="radiogroup" aria-label={t("ivra.aiReplies.title")} className="ivra-localmodel-options">
        {option(
          "maker",
          t("ivra.aiReplies.providers.maker"),
          settings.makerAvailable ? t("ivra.aiReplies.providers.makerHint") : t("ivra.aiReplies.providers.makerUnavailable"),
          !settings.makerAvailable,
        )}
        {option("local", t("ivra.aiReplies.providers.local"), t("ivra.aiReplies.providers.localHint"))}
        {option("none", t("ivra.aiReplies.providers.none"), t("ivra.aiReplies.providers.noneHint"))}
      </div>

      {provider === "local" && (
        <div className="ivra-localmodel-local">
          <label className="ivra-localmodel-field">
            <span>{t("ivra.aiReplies.address")}</span>
            <input
              type="url"
              data-field="url"
              value={url}
              placeholder="http://127.0.0.1:8080/v1"
              onChange={(event) => setUrl(event.target.value)}
              style={field}
            />
            <small style={{ color: theme.textSecondary }}>{t("ivra.aiReplies.addressHint")}</small>
          </label>
          <div className="ivra-localmodel-field">
            <span>{t("ivra.aiReplies.model")}</span>
            <div className="ivra-localmodel-model-row">
              <select data-field="model" value={model} onChange={(event) => setModel(event.target.value)} style={field} aria-label={t("ivra.aiReplies.model")}>
                <option value="">{t("ivra.aiReplies.modelDefault")}</option>
                {model && !(models ?? []).includes(model) && <option value={model}>{model}</option>}
                {(models ?? []).map((id) => (
                  <option key={id} value={id}>
                    {id}
                  </option>
                ))}
              </select>
              <button className="ivra-localmodel-outline" data-action="load-models" onClick={loadModels} disabled={busy || !url.trim()} style={{ borderColor: theme.border, color: theme.textPrimary }}>
                {t("ivra.aiReplies.loadModels")}
              </button>
            </div>
          </div>
          <label className="ivra-localmodel-field">
            <span>{t("ivra.aiReplies.apiKey")}</span>
            <input type="password" data-field="apiKey" autoComplete="off" value={apiKey} onChange={(event) => setApiKey(event.target.value)} style={field} />
          </label>
          {settings.hasApiKey && (
            <p className="ivra-localmodel-key" style={{ color: theme.textSecondary }}>
              {t("ivra.aiReplies.apiKeyStored")}{" "}
              <button className="ivra-localmodel-link" onClick={clearKey} style={{ color: theme.brandForMode }}>
                {t("ivra.aiReplies.apiKeyClear")}
              </button>
            </p>
          )}
          <fieldset className="ivra-localmodel-limits" style={{ borderColor: theme.border }}>
            <legend>{t("ivra.aiReplies.limits")}</legend>
            {limitInput("firstTokenSeconds", t("ivra.aiReplies.firstToken"))}
            {limitInput("idleSeconds", t("ivra.aiReplies.idle"))}
            {limitInput("totalSeconds", t("ivra.aiReplies.total"))}
          </fieldset>
        </div>
      )}

      <div className="ivra-localmodel-buttons">
        <button className="ivra-localmodel-solid" data-action="save" onClick={save} disabled={busy} style={{ background: theme.brandForMode, color: theme.textOnBrand }}>
          {t("ivra.aiReplies.save")}
        </button>
        <button className="ivra-localmodel-outline" data-action="test" onClick={test} disabled={busy} style={{ borderColor: theme.border, color: theme.textPrimary }}>
          {busy ? t("ivra.aiReplies.testing") : t("ivra.aiReplies.test")}
        </button>
      </div>
      {status && (
        <p className="ivra-localmodel-status" role="status">
          {status}
        </p>
      )}
      {error && (
        <p className="ivra-localmodel-error" role="alert" style={{ color: theme.textPrimary }}>
          {error}
        </p>
      )}
      {lines && (
        <ul className="ivra-localmodel-results" role="status" data-results>
          {lines.map((line, index) => (
            <li key={index}>{line}</li>
          ))}
        </ul>
      )}
    </div>
  );
}
