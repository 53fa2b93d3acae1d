import { useEffect, useState } from "react";
import { call } from "../../api/call";
import type { NetworkEvent } from "./activity";
import { PortConfiguration } from "./PortConfiguration";
import { serviceStatus, statusLabels, type Mapping, type PortTelemetry, type ServiceStatus } from "./rules";
import { Metrics, useCopied } from "./sessionParts";
import { ServiceTable } from "./ServiceTable";
import { ServiceDetail } from "./ServiceDetail";
import { SharedSettings } from "./SharedSettings";
import { ActivityLog } from "./ActivityLog";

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
      <ServiceDetail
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
