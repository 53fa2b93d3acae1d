// The activity log's filters and export.
export interface NetworkEvent {
  at?: number | string;
  time?: number | string;
  target?: string;
  kind: string;
  [key: string]: unknown;
}

export const eventLabels: Record<string, string> = {
  "config-grant": "Permission changed",
  "config-edit": "Configuration change",
  "config-decision": "Request reviewed",
  "config-permission": "Permission requested",
  "config-withdraw": "Request withdrawn",
  "config-rejected": "Configuration request rejected",
  "config-blocked": "New connection blocked by policy",
  ready: "Ready",
  closed: "Closed",
  "stream-opened": "Stream opened",
  "stream-closed": "Stream closed",
  unreachable: "Target unreachable",
};

export const eventLabel = (kind: string) => eventLabels[kind] ?? kind;

export function eventTime(e: NetworkEvent): number {
  const v = e.at ?? e.time;
  if (typeof v === "number") return v;
  if (typeof v === "string") {
    const t = Date.parse(v);
    return Number.isFinite(t) ? t : 0;
  }
  return 0;
}

export interface EventFilter {
  target: string; // "" = all services
  kind: string; // "" = all events
  range: "all" | "5m" | "1h";
  search: string;
}

export function filterEvents(events: NetworkEvent[], f: EventFilter, now: number): NetworkEvent[] {
  const since = f.range === "5m" ? now - 5 * 60000 : f.range === "1h" ? now - 60 * 60000 : -Infinity;
  const q = f.search.trim().toLowerCase();
  return events.filter(
    (e) =>
      (f.target === "" || e.target === f.target) &&
      (f.kind === "" || e.kind === f.kind) &&
      eventTime(e) > since &&
      (q === "" || `${e.target ?? ""} ${eventLabel(e.kind)}`.toLowerCase().includes(q)),
  );
}

export const exportName = "cadrem-connection-events.json";

export function exportText(session: string, events: NetworkEvent[]): string {
  return JSON.stringify({ session, events }, null, 2);
}
