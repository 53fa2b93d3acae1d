import { useState } from "react";
import { call } from "../../api/call";
import { localPort, statusLabels, type ServiceStatus } from "./rules";
import type { NetworkSessionProps } from "./NetworkSession";
import { formatTime, Metrics, useCopied, uuid } from "./sessionParts";

export function ServiceDetail(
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
