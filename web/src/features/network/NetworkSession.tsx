import { useEffect, useRef, useState } from "react";
import { call, errorText } from "../../api/call";
import { writeClipboard } from "../../api/windowCommands";
import { eventLabel, eventTime, exportName, exportText, filterEvents, type EventFilter, type NetworkEvent } from "./activity";
import { PortConfiguration } from "./PortConfiguration";
import {
  builtRows,
  bytes,
  localPort,
  rate,
  rowHeight,
  serviceStatus,
  statusLabels,
  tableWindow,
  type Mapping,
  type PortTelemetry,
  type ServiceStatus,
} from "./rules";

export interface ContentSample {
  at?: number | string;
  direction?: string;
  text?: string;
}

export interface NetworkTelemetry {
  ratesReady?: boolean;
  ports?: Record<string, PortTelemetry>;
  events?: NetworkEvent[];
  dropped?: number;
  contentEnabled?: Record<string, boolean>;
  contentFiltered?: Record<string, number>;
  contentUnavailable?: Record<string, string>;
  contentSamples?: Record<string, ContentSample[]>;
}

export interface ConfiguredService {
  name?: string;
  paused?: boolean;
  maxConnections?: number;
  idleSeconds?: number;
}

export interface NetworkConfig {
  supported?: boolean;
  version?: number;
  grantVersion?: number;
  grant?: { enabled?: boolean; [flag: string]: unknown };
  services?: ConfiguredService[];
  pending?: { id: string; kind: string; target?: string; index?: number; service?: ConfiguredService }[];
  localPaused?: number[];
  result?: string;
  resultId?: string;
}

export interface NetworkSessionProps {
  connectionId: string;
  feature: "ssh" | "tunnel";
  provider: boolean;
  ended: boolean;
  network: Mapping[];
  telemetry?: NetworkTelemetry;
  config?: NetworkConfig;
  stopping?: boolean;
  stopError?: boolean;
  onStop(): void;
  onRestart(): void;
}

type Sub = { kind: "overview" } | { kind: "ports" } | { kind: "settings" } | { kind: "log"; target: string } | { kind: "detail"; target: string };

const uuid = () => crypto.randomUUID();

function useCopied() {
  const [state, setState] = useState<"" | "copied" | "failed">("");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copyText = async (text: string) => {
    try {
      await writeClipboard(text);
      setState("copied");
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setState(""), 1800);
    } catch {
      setState("failed");
    }
  };
  return [state, copyText] as const;
}

// The live view of a network-sharing connection.
export function NetworkSession(props: NetworkSessionProps) {
  const { provider, ended, network, telemetry, config, feature } = props;
  const [sub, setSub] = useState<Sub>({ kind: "overview" });
  const at = (target: string) => network.findIndex((m) => m.target === target);
  const status = (m: Mapping, i: number): ServiceStatus =>
    serviceStatus(m, i, ended, config?.localPaused ?? [], config?.services?.[i]?.paused === true, telemetry?.ports?.[m.target]);

  useEffect(() => {
    if (ended && sub.kind !== "log" && sub.kind !== "overview") setSub({ kind: "overview" });
  }, [ended, sub.kind]);

  const leaveDetail = (target: string) => {
    if (feature === "tunnel") {
      call("ConnectionInput", props.connectionId, "network-content-preview", JSON.stringify({ target, enabled: false })).catch(
        () => undefined,
      );
    }
    setSub({ kind: "overview" });
  };

  if (sub.kind === "ports") {
    return (
      <PortConfiguration
        connectionId={props.connectionId}
        feature={feature}
        mappings={network}
        active
        onDone={() => setSub({ kind: "overview" })}
        onCancel={() => setSub({ kind: "overview" })}
      />
    );
  }
  if (sub.kind === "log") {
    return <ActivityLog {...props} preset={sub.target} onBack={() => setSub({ kind: "overview" })} />;
  }
  if (sub.kind === "settings") {
    return <SharedSettings {...props} onBack={() => setSub({ kind: "overview" })} />;
  }
  if (sub.kind === "detail") {
    const i = at(sub.target);
    return (
      <Detail
        {...props}
        target={sub.target}
        index={i}
        status={i < 0 ? "ended" : status(network[i], i)}
        onBack={() => leaveDetail(sub.target)}
        onLog={() => setSub({ kind: "log", target: sub.target })}
      />
    );
  }

  const kicker = ended ? "Ended" : provider ? "Sharing services" : "Local access ready";
  const title = provider
    ? feature === "ssh"
      ? "Sharing SSH services"
      : "Sharing TCP services"
    : feature === "ssh"
      ? "Connect with your SSH client"
      : "Access shared services";
  const help = provider
    ? "Keep Cadrem and your local services running. Your peer accesses these services through local endpoints on their device."
    : feature === "ssh"
      ? "Use the local host and port below in your SSH client. Sign in with the account and authentication required by the shared SSH service."
      : "Use the local endpoint below in the appropriate app, with the service’s original protocol and authentication.";

  return (
    <section className="net-session" aria-label={title}>
      <header className="net-overview">
        <div>
          <small className="net-kicker">{kicker}</small>
          <h2>{title}</h2>
        </div>
        <div className="net-actions">
          {!ended && (
            <details>
              <summary>Help</summary>
              <p>{help}</p>
            </details>
          )}
          {!provider && !ended && (
            <button type="button" onClick={() => setSub({ kind: "ports" })}>
              Port mapping
            </button>
          )}
          {!ended && (
            <button type="button" onClick={() => setSub({ kind: "settings" })}>
              Shared settings
            </button>
          )}
          <button type="button" onClick={() => setSub({ kind: "log", target: "" })}>
            Activity log
          </button>
          {ended ? (
            <button type="button" onClick={props.onRestart}>
              New connection
            </button>
          ) : (
            <button type="button" className="net-danger" disabled={props.stopping} onClick={props.onStop}>
              {props.stopping ? "Disconnecting…" : "Disconnect"}
            </button>
          )}
        </div>
      </header>
      {props.stopError && <p role="alert">Could not disconnect. Try again.</p>}
      {ended && (
        <p className="net-note">
          {network.length > 0
            ? "Connection ended. Showing the last collected statistics."
            : "Connection ended. Service endpoints are closed."}
        </p>
      )}
      {network.length === 0 ? (
        <p className="net-empty">
          {ended ? "No service endpoints were recorded for this connection." : "Loading service endpoints…"}
        </p>
      ) : network.length > 8 ? (
        <ServiceTable {...props} status={status} onDetails={(target) => setSub({ kind: "detail", target })} />
      ) : (
        <div className="net-cards">
          {network.map((m, i) => (
            <Card key={m.target} {...props} mapping={m} index={i} status={status(m, i)} onDetails={() => setSub({ kind: "detail", target: m.target })} />
          ))}
        </div>
      )}
    </section>
  );
}

function Metrics({ target, telemetry, ended }: { target: string; telemetry?: NetworkTelemetry; ended: boolean }) {
  const port = telemetry?.ports?.[target];
  const ready = telemetry?.ratesReady === true;
  return (
    <dl className="net-metrics">
      <div title="TCP connections being forwarded at this port, not devices">
        <dt>Active connections</dt>
        <dd>{ended ? 0 : (port?.connections ?? "—")}</dd>
      </div>
      <div>
        <dt>Sent</dt>
        <dd>
          {bytes(port?.sent)} · <span title="Send rate">{rate(port?.sendRate, ready, ended)}</span>
        </dd>
      </div>
      <div>
        <dt>Received</dt>
        <dd>
          {bytes(port?.received)} · <span title="Receive rate">{rate(port?.receiveRate, ready, ended)}</span>
        </dd>
      </div>
    </dl>
  );
}

function Card(
  props: NetworkSessionProps & { mapping: Mapping; index: number; status: ServiceStatus; onDetails(): void },
) {
  const { mapping: m, index, provider, ended } = props;
  const [copied, copyText] = useCopied();
  const name = props.config?.services?.[index]?.name || "Service";
  return (
    <article className="net-card" data-status={props.status}>
      <header className="net-row">
        <strong>
          {name} {String(index + 1).padStart(2, "0")}
        </strong>
        <span className="net-status">{statusLabels[props.status]}</span>
        <button type="button" onClick={props.onDetails}>
          View details
        </button>
      </header>
      {!provider && (
        <p>
          <small>Local access endpoint</small> <code>{m.local || (ended ? "Not recorded" : "Allocating…")}</code>
          {!ended && m.local && (
            <button type="button" onClick={() => void copyText(m.local!)}>
              {copied === "copied" ? "Copied" : "Copy endpoint"}
            </button>
          )}
        </p>
      )}
      {copied === "failed" && <p role="alert">Could not copy. Select and copy the address manually.</p>}
      <p>
        <small>{provider ? "Your shared service" : "Peer’s shared service"}</small> <code>{m.target}</code>
      </p>
      <Metrics target={m.target} telemetry={props.telemetry} ended={ended} />
      {props.status === "unreachable" && (
        <p className="net-note">
          {provider
            ? "Check that this service is running and its address and port are correct."
            : "Ask your peer to check that this service is still running."}
        </p>
      )}
    </article>
  );
}

const tableFilters: [string, string][] = [
  ["", "All states"],
  ["ready", "Ready"],
  ["connected", "Forwarding"],
  ["unreachable", "Unavailable"],
];

function ServiceTable(
  props: NetworkSessionProps & { status(m: Mapping, i: number): ServiceStatus; onDetails(target: string): void },
) {
  const { network, provider, telemetry, ended } = props;
  const [search, setSearch] = useState("");
  const [state, setState] = useState("");
  const [scroll, setScroll] = useState(0);
  const body = useRef<HTMLDivElement>(null);
  const q = search.trim().toLowerCase();
  const rows = network
    .map((m, i) => ({ m, i, s: props.status(m, i) }))
    .filter(({ m, i }) =>
      [m.target, m.local ?? "", props.config?.services?.[i]?.name ?? ""].join(" ").toLowerCase().includes(q),
    )
    .filter(({ s }) => state === "" || s === state)
    .sort((a, b) => Number(b.s === "unreachable") - Number(a.s === "unreachable") || a.i - b.i);
  useEffect(() => {
    if (body.current) body.current.scrollTop = 0;
    setScroll(0);
  }, [search, state]);
  const { first, last } = tableWindow(scroll, rows.length);
  const ready = telemetry?.ratesReady === true;
  return (
    <div className="net-table">
      <div className="net-row">
        <input
          type="search"
          placeholder="Search address, port or name"
          aria-label="Search address, port or name"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <select aria-label="Status" value={state} onChange={(e) => setState(e.target.value)}>
          {tableFilters.map(([v, label]) => (
            <option key={v} value={v}>
              {label}
            </option>
          ))}
        </select>
        <span>
          {rows.length} / {network.length}
        </span>
      </div>
      <div
        ref={body}
        className="net-table-body"
        style={{ height: rowHeight * Math.min(builtRows - 4, rows.length) + 32 }}
        onScroll={(e) => setScroll(e.currentTarget.scrollTop)}
      >
        <table>
          <thead>
            <tr>
              <th>Shared service</th>
              {!provider && <th>Local endpoint</th>}
              <th>Status</th>
              <th>Connections</th>
              <th>Send rate</th>
              <th>Receive rate</th>
              <th>Action</th>
            </tr>
          </thead>
          <tbody>
            {first > 0 && (
              <tr aria-hidden="true" style={{ height: first * rowHeight }}>
                <td />
              </tr>
            )}
            {rows.slice(first, last).map(({ m, s }) => {
              const port = telemetry?.ports?.[m.target];
              return (
                <tr key={m.target} style={{ height: rowHeight }} data-target={m.target}>
                  <td>{m.target}</td>
                  {!provider && <td>{m.local || "—"}</td>}
                  <td>{statusLabels[s]}</td>
                  <td>{ended ? 0 : (port?.connections ?? "—")}</td>
                  <td>{rate(port?.sendRate, ready, ended)}</td>
                  <td>{rate(port?.receiveRate, ready, ended)}</td>
                  <td>
                    <button type="button" onClick={() => props.onDetails(m.target)}>
                      Details
                    </button>
                  </td>
                </tr>
              );
            })}
            {last < rows.length && (
              <tr aria-hidden="true" style={{ height: (rows.length - last) * rowHeight }}>
                <td />
              </tr>
            )}
          </tbody>
        </table>
      </div>
    </div>
  );
}

function Detail(
  props: NetworkSessionProps & { target: string; index: number; status: ServiceStatus; onBack(): void; onLog(): void },
) {
  const { target, index, provider, ended, telemetry, config, feature } = props;
  const [copied, copyText] = useCopied();
  const [error, setError] = useState("");
  const back = (
    <button type="button" onClick={props.onBack}>
      Back to overview
    </button>
  );
  if (index < 0) {
    return (
      <section className="net-detail">
        <p>This service is no longer available.</p>
        {back}
      </section>
    );
  }
  const m = props.network[index];
  const name = config?.services?.[index]?.name || `Port ${localPort(target)}`;
  const enabled = telemetry?.contentEnabled?.[target] === true;
  const unavailable = telemetry?.contentUnavailable?.[target];
  const samples = (telemetry?.contentSamples?.[target] ?? []).slice(-40);
  const paused = (config?.localPaused ?? []).includes(index);
  const send = async (kind: string, value: unknown, failure: string) => {
    setError("");
    try {
      await call("ConnectionInput", props.connectionId, kind, JSON.stringify(value));
    } catch {
      setError(failure);
    }
  };
  return (
    <section className="net-detail" aria-label={name}>
      <header className="net-row">
        <h3>{name}</h3>
        <span className="net-status">{statusLabels[props.status]}</span>
        {back}
      </header>
      <p className="net-route">
        {provider ? (
          <>
            <small>Shared local service</small> <code>{target}</code>
          </>
        ) : (
          <>
            <small>Local endpoint</small> <code>{m.local || "—"}</code> → <small>Peer service</small> <code>{target}</code>
          </>
        )}
        {!ended && (
          <button type="button" onClick={() => void copyText(provider ? target : (m.local ?? ""))}>
            {copied === "copied" ? "Copied" : provider ? "Copy address" : "Copy endpoint"}
          </button>
        )}
      </p>
      {copied === "failed" && <p role="alert">Could not copy. Select the address manually.</p>}
      {props.status === "unreachable" && (
        <p className="net-note">
          {provider ? "Check that this service is still running." : "Ask your peer to check the shared service."}
        </p>
      )}
      <Metrics target={target} telemetry={telemetry} ended={ended} />
      {feature === "tunnel" && (
        <div className="net-content">
          <h4>Readable TCP content</h4>
          <p className="net-note">
            Visible only during this local session; may contain passwords or tokens. Non-text chunks are hidden; this does
            not determine whether traffic is encrypted.
          </p>
          {!ended && (
            <button
              type="button"
              onClick={() =>
                void send("network-content-preview", { target, enabled: !enabled }, "Could not switch the text preview. Retry.")
              }
            >
              {enabled ? "Turn off and clear" : "Show text preview"}
            </button>
          )}
          {enabled &&
            (unavailable ? (
              <p>
                {unavailable === "nontext"
                  ? "Non-text or undecodable content was observed. This port’s preview was cleared and stopped; those bytes alone cannot establish encryption."
                  : "SSH/TLS protocol markers were observed. This traffic is encrypted again and cannot be shown in the forwarding view."}
              </p>
            ) : (
              <>
                {samples.length === 0 ? (
                  <p>No readable text yet.</p>
                ) : (
                  <ol className="net-samples">
                    {samples.map((s, i) => (
                      <li key={i}>
                        <time>{formatTime(s.at)}</time>{" "}
                        <small>{s.direction === "received" ? "Received locally" : "Sent locally"}</small>
                        <pre>{s.text}</pre>
                      </li>
                    ))}
                  </ol>
                )}
                <p className="net-note">
                  Skipped {telemetry?.contentFiltered?.[target] ?? 0} unreadable chunks; older samples may exceed the buffer.
                </p>
              </>
            ))}
        </div>
      )}
      {error !== "" && <p role="alert">{error}</p>}
      <footer className="net-row">
        <small>
          {ended
            ? "Last collected statistics"
            : provider
              ? "Local statistics for this service"
              : "Pausing blocks only new connections at this endpoint"}
        </small>
        <button type="button" onClick={props.onLog}>
          Port activity
        </button>
        {!provider && !ended && (
          <button
            type="button"
            onClick={() =>
              void send(
                "network-config",
                {
                  id: uuid(),
                  kind: "local-pause",
                  version: config?.version,
                  grantVersion: config?.grantVersion,
                  index,
                  service: { paused: !paused },
                },
                "Could not apply change. Retry.",
              )
            }
          >
            {paused ? "Resume new connections" : "Pause new connections"}
          </button>
        )}
      </footer>
    </section>
  );
}

function formatTime(v: number | string | undefined): string {
  if (v === undefined) return "";
  const t = typeof v === "number" ? v : Date.parse(v);
  return Number.isFinite(t) ? new Date(t).toLocaleTimeString() : "";
}

// Shared configuration: the peer's permission, pending requests and the services' settings.
function SharedSettings(props: NetworkSessionProps & { onBack(): void }) {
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

function ActivityLog(props: NetworkSessionProps & { preset: string; onBack(): void }) {
  const { telemetry, network } = props;
  const [filter, setFilter] = useState<EventFilter>({ target: props.preset, kind: "", range: "all", search: "" });
  const [frozen, setFrozen] = useState<NetworkTelemetry | null>(null);
  const [error, setError] = useState("");
  const shown = frozen ?? telemetry;
  const events = shown?.events ?? [];
  const filtered = filterEvents(events, filter, Date.now());
  const newestFirst = [...filtered].sort((a, b) => eventTime(b) - eventTime(a));
  const kinds = [...new Set(events.map((e) => e.kind))];
  const filtering = filter.target !== "" || filter.kind !== "" || filter.range !== "all" || filter.search.trim() !== "";

  const download = () => {
    try {
      const url = URL.createObjectURL(new Blob([exportText(props.connectionId, filtered)], { type: "application/json" }));
      const a = document.createElement("a");
      a.href = url;
      a.download = exportName;
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
      setError("");
    } catch {
      setError("Export failed. Retry.");
    }
  };
  const copyLogs = async () => {
    try {
      await writeClipboard(JSON.stringify(filtered, null, 2));
      setError("");
    } catch {
      setError("Copy failed");
    }
  };

  return (
    <section className="net-log" aria-label="Activity log">
      <header className="net-row">
        <h3>Activity log</h3>
        <button type="button" onClick={props.onBack}>
          Back to overview
        </button>
      </header>
      <div className="net-row net-filters">
        <select aria-label="Filter services" value={filter.target} onChange={(e) => setFilter({ ...filter, target: e.target.value })}>
          <option value="">All services</option>
          {network.map((m) => (
            <option key={m.target} value={m.target}>
              {m.target}
            </option>
          ))}
        </select>
        <select aria-label="Event type" value={filter.kind} onChange={(e) => setFilter({ ...filter, kind: e.target.value })}>
          <option value="">All events</option>
          {kinds.map((k) => (
            <option key={k} value={k}>
              {eventLabel(k)}
            </option>
          ))}
        </select>
        <select
          aria-label="Time range"
          value={filter.range}
          onChange={(e) => setFilter({ ...filter, range: e.target.value as EventFilter["range"] })}
        >
          <option value="all">All time</option>
          <option value="5m">Last 5 minutes</option>
          <option value="1h">Last hour</option>
        </select>
        <input
          type="search"
          aria-label="Search events"
          value={filter.search}
          onChange={(e) => setFilter({ ...filter, search: e.target.value })}
        />
        <button type="button" onClick={() => setFrozen(frozen ? null : (telemetry ?? {}))}>
          {frozen ? "Resume" : "Pause view"}
        </button>
        <button type="button" disabled={filtered.length === 0} onClick={download}>
          Export filtered events
        </button>
        <button type="button" disabled={filtered.length === 0} onClick={() => void copyLogs()}>
          Copy logs
        </button>
      </div>
      {error !== "" && <p role="alert">{error}</p>}
      {(shown?.dropped ?? 0) > 0 && <p className="net-note">Older records have exceeded the retention limit.</p>}
      {newestFirst.length === 0 ? (
        <p className="net-empty">
          {!shown ? "Activity data is not available." : filtering ? "No matching events." : "No connection events yet."}
        </p>
      ) : (
        <ol className="net-events">
          {newestFirst.map((e, i) => (
            <li key={i}>
              <time>{formatTime(e.at ?? e.time)}</time> <code>{e.target ?? ""}</code> {eventLabel(e.kind)}
            </li>
          ))}
        </ol>
      )}
      <details>
        <summary>About logs</summary>
        <p>Connection events only; payloads are not recorded. Pausing this view does not pause the connection.</p>
      </details>
    </section>
  );
}
