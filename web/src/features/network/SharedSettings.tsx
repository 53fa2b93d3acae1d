import { useState } from "react";
import { call, errorText } from "../../api/call";
import type { ConfiguredService, NetworkSessionProps } from "./NetworkSession";
import { uuid } from "./sessionParts";

// Shared configuration: the peer's permission, pending requests and the services' settings.
export function SharedSettings(props: NetworkSessionProps & { onBack(): void }) {
  const { provider, config } = props;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [kept, setKept] = useState("");
  const [index, setIndex] = useState(0);
  const [draft, setDraft] = useState<{ service: ConfiguredService; version?: number; grantVersion?: number } | null>(null);
  const grant = (config?.grant ?? {}) as Grant;
  const pending = config?.pending ?? [];
  const services = config?.services ?? [];

  const request = async (kind: string, fields: Record<string, unknown>) => {
    if (!config) return;
    setBusy(true);
    setError("");
    const id = uuid();
    try {
      await call(
        "ConnectionInput",
        props.connectionId,
        "network-config",
        JSON.stringify({
          id,
          kind,
          version: draft?.version ?? config.version,
          grantVersion: draft?.grantVersion ?? config.grantVersion,
          ...fields,
        }),
      );
      setKept(id);
      setDraft(null);
    } catch (e) {
      setError(errorText(e).includes("VERSION") ? "Configuration changed. Review it before editing." : "Could not apply configuration. Retry.");
    } finally {
      setBusy(false);
    }
  };

  const editable = provider || grant.enabled === true;
  const current = draft?.service ?? services[index] ?? {};
  const edit = (change: Partial<ConfiguredService>) =>
    setDraft((d) => ({
      service: { ...(d?.service ?? services[index] ?? {}), ...change },
      version: d ? d.version : config?.version,
      grantVersion: d ? d.grantVersion : config?.grantVersion,
    }));
  const maxConnections = provider ? 32 : (grant.maxConnections ?? 32);
  const maxIdle = provider ? 86400 : (grant.maxIdleSeconds ?? 86400);
  const can = (flag: "name" | "pause" | "limits") => provider || grant[flag] === true;
  const flags: [keyof Grant, string][] = [
    ["pause", "Pause and resume new connections"],
    ["name", "Service display names"],
    ["limits", "Connection and idle limits"],
    ["direct", "Apply within scope directly (otherwise confirm each request)"],
  ];

  return (
    <section className="net-settings">
      <header className="net-row">
        <h3>{provider ? "Sharing and permissions" : "Peer sharing settings"}</h3>
        <button type="button" onClick={props.onBack}>
          Back to overview
        </button>
      </header>
      {!config?.supported ? (
        <p>Configuration channel is not available or the peer version does not support it.</p>
      ) : (
        <>
          {provider ? (
            <label>
              <input
                type="checkbox"
                disabled={busy}
                checked={grant.enabled === true}
                onChange={(e) => void request("grant", { grant: { ...grant, enabled: e.target.checked } })}
              />
              Allow peer to configure sharing
            </label>
          ) : (
            <p>
              Peer configuration permission: {grant.enabled ? "Allowed" : "Not allowed"}
              {!grant.enabled && !pending.some((p) => p.kind === "permission") && (
                <button type="button" disabled={busy} onClick={() => void request("permission", {})}>
                  Request permission
                </button>
              )}
            </p>
          )}
          <small>Shared services in this session only</small>
          {provider && grant.enabled && (
            <div className="net-grant">
              {flags.map(([flag, label]) => (
                <label key={flag}>
                  <input
                    type="checkbox"
                    disabled={busy}
                    checked={grant[flag] === true}
                    onChange={(e) => void request("grant", { grant: { ...grant, [flag]: e.target.checked } })}
                  />
                  {label}
                </label>
              ))}
              <p className="net-note">
                Peer changes are bounded to 32 connections and 3600 seconds idle timeout. Revoking permission clears pending
                requests.
              </p>
            </div>
          )}
          {pending.length > 0 && (
            <div>
              <h4>Pending requests</h4>
              <ul>
                {pending.map((p) => {
                  const was = p.index !== undefined ? services[p.index] : undefined;
                  return (
                    <li key={p.id}>
                      {p.kind === "permission" ? "Permission request" : p.target}
                      {p.kind === "edit" && p.service && (
                        <dl className="net-config-change">
                          <dt>Name</dt>
                          <dd>
                            {was?.name || "—"} → {p.service.name || "—"}
                          </dd>
                          <dt>Paused</dt>
                          <dd>
                            {String(was?.paused === true)} → {String(p.service.paused === true)}
                          </dd>
                          <dt>Connections</dt>
                          <dd>
                            {was?.maxConnections ?? "—"} → {p.service.maxConnections ?? "—"}
                          </dd>
                          <dt>Idle seconds</dt>
                          <dd>
                            {was?.idleSeconds ?? "—"} → {p.service.idleSeconds ?? "—"}
                          </dd>
                        </dl>
                      )}
                      {provider ? (
                        <>
                          <button type="button" disabled={busy} onClick={() => void request("decision", { requestId: p.id, approve: true })}>
                            Approve
                          </button>
                          <button type="button" disabled={busy} onClick={() => void request("decision", { requestId: p.id, approve: false })}>
                            Reject
                          </button>
                        </>
                      ) : (
                        <button type="button" disabled={busy} onClick={() => void request("withdraw", { requestId: p.id })}>
                          Withdraw
                        </button>
                      )}
                    </li>
                  );
                })}
              </ul>
            </div>
          )}
          {services.length > 0 && (
            <div className="net-editor">
              <label>
                Select service
                <select value={index} disabled={draft !== null} onChange={(e) => setIndex(Number(e.target.value))}>
                  {services.map((_, i) => (
                    <option key={i} value={i}>
                      {props.network[i]?.target ?? `#${i + 1}`}
                    </option>
                  ))}
                </select>
              </label>
              {editable ? (
                <>
                  <label>
                    Display name
                    <input
                      maxLength={128}
                      disabled={!can("name")}
                      value={current.name ?? ""}
                      onChange={(e) => edit({ name: e.target.value })}
                    />
                  </label>
                  <label>
                    <input
                      type="checkbox"
                      disabled={!can("pause")}
                      checked={current.paused === true}
                      onChange={(e) => edit({ paused: e.target.checked })}
                    />
                    Pause new connections to this service
                  </label>
                  <label>
                    Maximum connections
                    <input
                      type="number"
                      min={1}
                      max={maxConnections}
                      disabled={!can("limits")}
                      value={current.maxConnections ?? ""}
                      onChange={(e) => edit({ maxConnections: clamp(e.target.value, 1, maxConnections) })}
                    />
                  </label>
                  <label>
                    Idle timeout (seconds, 0 for no limit)
                    <input
                      type="number"
                      min={0}
                      max={maxIdle}
                      disabled={!can("limits")}
                      value={current.idleSeconds ?? ""}
                      onChange={(e) => edit({ idleSeconds: clamp(e.target.value, 0, maxIdle) })}
                    />
                  </label>
                  <footer className="net-row">
                    <small>Applies to new connections</small>
                    <button type="button" disabled={draft === null} onClick={() => setDraft(null)}>
                      Discard
                    </button>
                    <button
                      type="button"
                      disabled={draft === null || busy}
                      onClick={() => void request("edit", { index, service: draft?.service })}
                    >
                      {provider || grant.direct ? "Save configuration" : "Request changes"}
                    </button>
                  </footer>
                </>
              ) : (
                <dl className="net-config-list">
                  <dt>Display name</dt>
                  <dd>{current.name || "—"}</dd>
                  <dt>New connections</dt>
                  <dd>{current.paused ? "Paused" : "Allowed"}</dd>
                  <dt>Maximum connections</dt>
                  <dd>{current.maxConnections ?? "—"}</dd>
                  <dt>Idle timeout</dt>
                  <dd>{current.idleSeconds === 0 ? "Unlimited" : (current.idleSeconds ?? "—")}</dd>
                </dl>
              )}
            </div>
          )}
          {kept !== "" && config.resultId === kept && (
            <p role="status">
              {config.result === "applied"
                ? pending.length > 0
                  ? "Request submitted; awaiting approval."
                  : "Configuration applied."
                : "Request was not applied. Review configuration and retry."}
            </p>
          )}
        </>
      )}
      {error !== "" && <p role="alert">{error}</p>}
    </section>
  );
}

interface Grant {
  enabled?: boolean;
  pause?: boolean;
  name?: boolean;
  limits?: boolean;
  direct?: boolean;
  maxConnections?: number;
  maxIdleSeconds?: number;
}

function clamp(text: string, lo: number, hi: number): number {
  const n = Math.round(Number(text));
  return Number.isFinite(n) ? Math.min(hi, Math.max(lo, n)) : lo;
}
