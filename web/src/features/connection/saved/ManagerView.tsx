import { HistorySummary } from "../../diagnostics/HistorySummary";
import { managerRows, restoredRow, sessionRuns } from "../rules";
import type { Say } from "../texts";
import type { Feature, SavedRow, Snapshot } from "../types";
import { partialFailure, type Manager } from "./useManager";

const featureLabels: Record<string, string> = {
  screen: "Screen",
  remote: "Remote",
  ssh: "SSH",
  tunnel: "TCP tunnel",
  collaboration: "Collaboration",
};

const phaseLabels: Record<string, string> = {
  starting: "Starting",
  waiting: "Waiting",
  pairing: "Pairing",
  confirming: "Confirming",
  approval: "Awaiting approval",
  active: "Active",
  connected: "Connected",
  failed: "Failed",
  closed: "Closed",
  stopped: "Stopped",
  retrying: "Retrying",
  idle: "Idle",
  changed: "Changed",
};

export function phaseLabel(s: Say, phase: string): string {
  const label = phaseLabels[phase];
  return label ? s(label) : phase;
}

function dateText(seconds: number, locale: string): string {
  const tag = locale.startsWith("zh") ? "zh-CN" : locale;
  try {
    return new Intl.DateTimeFormat(tag, { dateStyle: "medium", timeStyle: "short" }).format(seconds * 1000);
  } catch {
    return new Date(seconds * 1000).toISOString();
  }
}

function timeText(text: string | undefined, locale: string): string {
  const ms = text ? Date.parse(text) : NaN;
  return Number.isFinite(ms) ? dateText(ms / 1000, locale) : (text ?? "");
}

function badge(s: Say, row: SavedRow): { label: string; tone: string } {
  if (row.revoked) return { label: s("Revoked"), tone: "muted" };
  if (row.expired) return { label: s("Expired"), tone: "muted" };
  if (row.paused) return { label: s("Paused"), tone: "pending" };
  if (sessionRuns(row)) return { label: phaseLabel(s, row.phase ?? ""), tone: "good" };
  return { label: s("Ready"), tone: "good" };
}

export function feedbackText(s: Say, m: Manager): string {
  if (m.error === partialFailure) return s("Some records could not be updated. Previous results are retained. Please retry.");
  if (m.error !== "") return m.error;
  if (m.refreshing) return s("Updating list…");
  return "";
}

function Row({ s, locale, row, view, m }: { s: Say; locale: string; row: SavedRow; view: "active" | "history"; m: Manager }) {
  const b = badge(s, row);
  const runs = sessionRuns(row);
  return (
    <li className="saved-row" data-testid="saved-row" data-id={row.id}>
      <div className="saved-main">
        <strong>{row.name || s(featureLabels[row.feature ?? ""] ?? "TCP tunnel")}</strong>
        <span className="badge" data-tone={b.tone}>
          {b.label}
        </span>
        <span className="hint">
          {row.action === "join" ? s("Joiner") : s("Provider")} ·{" "}
          {row.expiresAt ? (
            <>
              {s("Expires ")}
              <bdi>{dateText(row.expiresAt, locale)}</bdi>
            </>
          ) : (
            s("No expiry")
          )}
        </span>
      </div>
      <details className="saved-details">
        <summary>{s("Details")}</summary>
        <p>
          {s("Created: ")}
          {row.createdAt ? <bdi>{dateText(row.createdAt, locale)}</bdi> : "—"}
        </p>
        <p>
          {s("Connection status: ")}
          {row.phase ? phaseLabel(s, row.phase) : "—"}
        </p>
        <p>
          {s("Last error: ")}
          {row.error || "—"}
        </p>
      </details>
      <div className="row">
        {view === "active" && !row.paused && (
          <button type="button" className="button" disabled={m.busy} onClick={() => void (runs ? m.openSession(row) : m.reconnect(row))}>
            {runs ? s("Open connection") : s("Reconnect")}
          </button>
        )}
        {view === "active" && (
          <button type="button" className="button" disabled={m.busy} onClick={() => void m.setState(row, row.paused ? "resume" : "pause")}>
            {row.paused ? s("Resume") : s("Pause")}
          </button>
        )}
        {!row.revoked && (
          <button type="button" className="button button-danger" disabled={m.busy} onClick={() => void m.setState(row, "revoke")}>
            {s("Revoke")}
          </button>
        )}
      </div>
    </li>
  );
}

function Empty({ title, text }: { title: string; text: string }) {
  return (
    <div className="empty">
      <strong>{title}</strong>
      <p className="hint">{text}</p>
    </div>
  );
}

export function ManagerView({ s, locale, m }: { s: Say; locale: string; m: Manager }) {
  const view = m.view ?? "active";
  const rows = managerRows(m.rows, view);
  const feedback = feedbackText(s, m);
  const list = (items: SavedRow[]) => (
    <ul className="saved-list">
      {items.map((row) => (
        <Row key={row.id} s={s} locale={locale} row={row} view={view} m={m} />
      ))}
    </ul>
  );
  return (
    <section className="manager" data-testid="manager">
      <p className="hint">
        {view === "active"
          ? s("Manage saved access. Either side can reconnect while both clients are online.")
          : s("Review sessions, ended authorizations and connection events.")}
      </p>
      {feedback !== "" && (
        <p className={m.error !== "" ? "form-error" : "hint"} role={m.error !== "" ? "alert" : "status"} data-testid="manager-feedback">
          {feedback}
        </p>
      )}
      {view === "active" &&
        (rows.length === 0 ? <Empty title={s("No saved connections")} text={s("Supported authorizations appear here after a connection is established.")} /> : list(rows))}
      {view === "history" && (
        <>
          <div className="tabs" role="tablist">
            {(["sessions", "authorizations", "events"] as const).map((key) => (
              <button key={key} type="button" role="tab" className="tab" aria-selected={m.tab === key} onClick={() => m.setTab(key)}>
                {s(key === "sessions" ? "Sessions" : key === "authorizations" ? "Authorizations" : "Events")}
              </button>
            ))}
          </div>
          {m.tab === "sessions" && <HistorySummary sessions={m.sessions} language={locale} compact />}
          {m.tab === "authorizations" &&
            (rows.length === 0 ? <Empty title={s("No ended authorizations")} text={s("Expired or revoked access will appear here.")} /> : list(rows))}
          {m.tab === "events" &&
            (m.logs.length === 0 ? (
              <Empty title={s("No connection events")} text={s("Connection status changes will appear here.")} />
            ) : (
              <ul className="saved-list">
                {[...m.logs].reverse().map((log, i) => (
                  <li key={i} className="saved-row">
                    <span>{timeText(log.time, locale)}</span>
                    <span className="badge" data-tone={log.status === "failed" ? "bad" : log.status === "active" ? "good" : "muted"}>
                      {phaseLabel(s, log.status ?? "")}
                    </span>
                    <details>
                      <summary>{s("Details")}</summary>
                      {log.code || "—"}
                    </details>
                  </li>
                ))}
              </ul>
            ))}
        </>
      )}
    </section>
  );
}

export function RestoredNotice({
  s,
  feature,
  current,
  m,
  busy,
}: {
  s: Say;
  feature: Feature;
  current: Snapshot | null;
  m: Manager;
  busy: boolean;
}) {
  const row = restoredRow(current, m.rows, feature);
  if (!row) return null;
  return (
    <div className="notice" role="status" data-testid="restored-notice">
      <p>{s("A new connection is running under this authorization. The ended session below is the previous connection.")}</p>
      {m.error !== "" && <p className="form-error">{feedbackText(s, m)}</p>}
      <button type="button" className="button" disabled={busy} onClick={() => void m.openSession(row)}>
        {s("Open current connection")}
      </button>
    </div>
  );
}
