// The ports tool's model: which ports are shown, their status and the matrix geometry.
export type Purpose = "new" | "share";
export type Protocol = "tcp" | "udp";
export type Scope = "all" | "used";
export type EntryStatus = "good" | "share" | "occupied" | "bad" | "reserved" | "unknown";

export interface PortRecord {
  protocol: string; // "TCP" or "UDP"
  address: string;
  port: number;
  pid: number;
  process: string;
  state: string;
  scope: string;
  listening: boolean;
}

export interface ProbeResult {
  service?: string;
  address: string;
  status: string; // "reachable", "failed", "cancelled", "unverified"
  detail: string;
  checkedAt: string;
}

export interface Availability {
  port: number;
  address: string;
  status: string; // "available", "occupied", "unavailable", "unverified"
  detail?: string;
  checkedAt: string;
}

export interface PortReport {
  capturedAt: string;
  ports: PortRecord[];
  observations?: { port: PortRecord; result: ProbeResult }[];
  availability?: Availability[];
}

export interface Entry {
  port: number;
  records: PortRecord[];
  status: EntryStatus;
}

export const maxPort = 65535;

export function recordKey(r: PortRecord): string {
  return [r.protocol, r.address, r.port, r.pid].join("|");
}

export interface Results {
  report: PortReport | null;
  availability: Map<number, Availability>;
  connectivity: Map<string, ProbeResult>;
}

export function emptyResults(): Results {
  return { report: null, availability: new Map(), connectivity: new Map() };
}

export function resultsOf(report: PortReport): Results {
  const availability = new Map<number, Availability>();
  for (const a of report.availability ?? []) availability.set(a.port, a);
  const connectivity = new Map<string, ProbeResult>();
  for (const o of report.observations ?? []) connectivity.set(recordKey(o.port), o.result);
  return { report, availability, connectivity };
}

export function checkedCount(r: Results): number {
  let n = 0;
  for (const a of r.availability.values()) if (a.status !== "unverified") n++;
  return n;
}

export function recordStatus(result: ProbeResult | undefined): EntryStatus {
  if (result?.status === "reachable") return "share";
  if (result?.status === "failed") return "bad";
  return "occupied";
}

export function entryStatus(purpose: Purpose, port: number, records: PortRecord[], r: Results): EntryStatus {
  if (!r.report) return "unknown";
  if (purpose === "new") {
    if (port === 0) return "reserved";
    const a = r.availability.get(port);
    if (a) {
      if (a.status === "available") return "good";
      if (a.status === "occupied") return "occupied";
      if (a.status === "unavailable") return "bad";
      return "unknown";
    }
    return records.length > 0 ? "occupied" : "unknown";
  }
  if (records.length === 0) return "unknown";
  const results = records.map((rec) => r.connectivity.get(recordKey(rec)));
  const reachable = results.filter((x) => x?.status === "reachable").length;
  if (reachable === records.length) return "share";
  if (reachable > 0) return "occupied";
  if (results.some((x) => x?.status === "failed")) return "bad";
  return "occupied";
}

export interface View {
  purpose: Purpose;
  protocol: Protocol;
  scope: Scope;
  search: string;
  filter: EntryStatus | "all";
}

function searchedPort(search: string): number | null {
  const s = search.trim();
  if (!/^\d+$/.test(s)) return null;
  const n = Number(s);
  return n >= 1 && n <= maxPort ? n : null;
}

export function shownEntries(view: View, r: Results): Entry[] {
  const proto = view.protocol.toUpperCase();
  const byPort = new Map<number, PortRecord[]>();
  for (const rec of r.report?.ports ?? []) {
    if (rec.protocol.toUpperCase() !== proto) continue;
    const list = byPort.get(rec.port);
    if (list) list.push(rec);
    else byPort.set(rec.port, [rec]);
  }
  let ports: number[];
  if (view.scope === "all") {
    ports = Array.from({ length: maxPort }, (_, i) => i + 1);
  } else if (view.purpose === "new") {
    const set = new Set<number>();
    for (const a of r.availability.values()) if (a.status !== "unverified") set.add(a.port);
    const n = searchedPort(view.search);
    if (n !== null) set.add(n);
    ports = [...set].sort((a, b) => a - b);
  } else {
    ports = [...byPort.keys()].sort((a, b) => a - b);
  }
  const needle = view.search.trim().toLowerCase();
  const out: Entry[] = [];
  for (const port of ports) {
    const records = byPort.get(port) ?? [];
    if (needle !== "") {
      const hit =
        String(port) === needle ||
        records.some(
          (rec) =>
            rec.address.toLowerCase().includes(needle) ||
            String(rec.pid).includes(needle) ||
            rec.process.toLowerCase().includes(needle),
        );
      if (!hit) continue;
    }
    const status = entryStatus(view.purpose, port, records, r);
    if (view.filter !== "all" && status !== view.filter) continue;
    out.push({ port, records, status });
  }
  return out;
}

export const statusCopy: Record<EntryStatus, number> = {
  good: 2730,
  share: 2731,
  occupied: 2732,
  bad: 2733,
  reserved: 1631,
  unknown: 2734,
};

export function filtersFor(purpose: Purpose): EntryStatus[] {
  return purpose === "new" ? ["good", "occupied", "bad", "unknown"] : ["share", "occupied", "bad", "unknown"];
}

export const portColours: Record<"light" | "dark", Record<EntryStatus, string>> = {
  light: { good: "#358254", share: "#347bbd", occupied: "#c5ad54", bad: "#c45049", unknown: "#88847c", reserved: "#88847c" },
  dark: { good: "#7ab789", share: "#76ade3", occupied: "#b29b4b", bad: "#cb6d66", unknown: "#88847c", reserved: "#88847c" },
};

export interface Geometry {
  columns: number;
  rows: number;
  cellWidth: number;
  cellHeight: number;
  gap: number;
  labels: boolean;
}

// Up to 128 entries: labelled cells of at most 120 x 48 with a 6-pixel gap. More: a grid
// whose columns keep the cells near square over the area, with a gap of at most 0.7 pixels.
export function matrixGeometry(count: number, width: number, height: number): Geometry {
  if (count <= 0 || width <= 0 || height <= 0) {
    return { columns: 1, rows: 0, cellWidth: 0, cellHeight: 0, gap: 0, labels: false };
  }
  if (count <= 128) {
    const gap = 6;
    const columns = Math.max(1, Math.min(count, Math.floor((width + gap) / (120 + gap)) || 1));
    const rows = Math.ceil(count / columns);
    const cellWidth = Math.min(120, (width - gap * (columns - 1)) / columns);
    const cellHeight = Math.min(48, Math.max(0, (height - gap * (rows - 1)) / rows));
    return { columns, rows, cellWidth, cellHeight, gap, labels: true };
  }
  const columns = Math.max(1, Math.ceil(Math.sqrt((count * width) / height)));
  const rows = Math.ceil(count / columns);
  const cellWidth = width / columns;
  const cellHeight = height / rows;
  const gap = Math.min(0.7, 0.17 * Math.min(cellWidth, cellHeight));
  return { columns, rows, cellWidth, cellHeight, gap, labels: false };
}

export function formatCount(n: number): string {
  return n.toLocaleString("en-US");
}
