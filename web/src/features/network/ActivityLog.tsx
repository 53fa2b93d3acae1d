import { useState } from "react";
import { writeClipboard } from "../../api/windowCommands";
import { eventLabel, eventTime, exportName, exportText, filterEvents, type EventFilter } from "./activity";
import type { NetworkSessionProps, NetworkTelemetry } from "./NetworkSession";
import { formatTime } from "./sessionParts";

export function ActivityLog(props: NetworkSessionProps & { preset: string; onBack(): void }) {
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
