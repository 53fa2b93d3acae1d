// Pure rules of the network services views.
export interface LocalService {
  target: string;
  port: number;
  process: string;
  pid: number;
}

export interface ServiceGroup {
  key: string;
  port: number;
  process: string;
  pid: number;
  addresses: LocalService[];
}

export const maxTargets = 128;

const hostOf = (target: string) => target.slice(0, target.lastIndexOf(":"));
const hostRank = (target: string) => {
  const host = hostOf(target);
  return host === "127.0.0.1" ? 0 : host === "[::1]" ? 1 : 2;
};

// The program's own listeners on loopback (its page, video and tunnel sockets) are no service
// to share.
export function ownService(s: LocalService): boolean {
  const host = s.target.slice(0, s.target.lastIndexOf(":"));
  return /^cadrem-/.test(s.process ?? "") && (host === "[::1]" || host.startsWith("127."));
}

// How a group's owner reads: its process, else its pid when known.
export function ownerName(g: { process?: string; pid?: number }): string {
  return g.process || (g.pid !== undefined && g.pid > 0 ? `PID ${g.pid}` : "");
}

export function groupServices(services: LocalService[]): ServiceGroup[] {
  const seen = new Set<string>();
  const groups = new Map<string, ServiceGroup>();
  for (const s of services) {
    if (seen.has(s.target)) continue;
    seen.add(s.target);
    const key = s.pid > 0 ? `${s.pid}:${s.port}` : s.target;
    let g = groups.get(key);
    if (!g) {
      g = { key, port: s.port, process: s.process, pid: s.pid, addresses: [] };
      groups.set(key, g);
    }
    g.addresses.push(s);
  }
  for (const g of groups.values()) {
    g.addresses.sort((a, b) => hostRank(a.target) - hostRank(b.target) || (a.target < b.target ? -1 : a.target > b.target ? 1 : 0));
  }
  return [...groups.values()].sort(
    (a, b) => a.port - b.port || a.pid - b.pid || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0),
  );
}

export function groupMatches(g: ServiceGroup, search: string): boolean {
  const q = search.trim().toLowerCase();
  if (q === "") return true;
  return [String(g.port), g.process, String(g.pid), ...g.addresses.map((a) => a.target)].join(" ").toLowerCase().includes(q);
}

export const groupSelected = (g: ServiceGroup, selection: string[]) => g.addresses.some((a) => selection.includes(a.target));

export function tickGroup(selection: string[], g: ServiceGroup, on: boolean): string[] {
  if (!on) return selection.filter((t) => !g.addresses.some((a) => a.target === t));
  if (groupSelected(g, selection)) return selection;
  return [...selection, g.addresses[0].target].slice(0, maxTargets);
}

export function tickAll(selection: string[], shown: ServiceGroup[], on: boolean): string[] {
  if (!on) return selection.filter((t) => !shown.some((g) => g.addresses.some((a) => a.target === t)));
  const next = [...selection];
  for (const g of shown) {
    if (!groupSelected(g, next) && !next.includes(g.addresses[0].target)) next.push(g.addresses[0].target);
  }
  return next.slice(0, maxTargets);
}

export type PortRow = { target: string; initial: string; value: string; manual: boolean };

// A row's value is invalid when not all digits, outside 1–65535, or equal to another row's value.
export function invalidRows(values: string[]): boolean[] {
  return values.map((v, i) => {
    if (v === "") return false;
    if (!/^\d+$/.test(v)) return true;
    const n = Number(v);
    if (n < 1 || n > 65535) return true;
    return values.some((other, j) => j !== i && other !== "" && /^\d+$/.test(other) && Number(other) === n);
  });
}

export const consecutiveRefused = "Consecutive ports must be within 1–65535.";

// The k-th selected row (in selection order) gets start + k − 1.
export function assignConsecutive(values: string[], selected: number[], start: string): string[] | null {
  if (!/^\d+$/.test(start)) return null;
  const first = Number(start);
  if (first < 1 || first > 65535 || first + selected.length - 1 > 65535) return null;
  const next = [...values];
  selected.forEach((row, k) => {
    next[row] = String(first + k);
  });
  return next;
}

export function localPort(local: string | undefined): string {
  if (!local) return "";
  const at = local.lastIndexOf(":");
  return at < 0 ? "" : local.slice(at + 1);
}

// "NETWORK_PORT_UNAVAILABLE:<row>:<port>" inside a failure text.
export function unavailablePort(text: string): { row: number; port: number } | null {
  const m = /NETWORK_PORT_UNAVAILABLE:\s*(\d+)\D+(\d+)/.exec(text);
  return m ? { row: Number(m[1]), port: Number(m[2]) } : null;
}

export function bytes(n: number | undefined | null): string {
  if (typeof n !== "number" || !Number.isFinite(n) || n < 0) return "—";
  if (n < 1024) return `${Math.round(n)} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KiB`;
  if (n < 1073741824) return `${(n / 1048576).toFixed(1)} MiB`;
  return `${(n / 1073741824).toFixed(2)} GiB`;
}

export function rate(n: number | undefined, ready: boolean, ended: boolean): string {
  if (ended) return "0 B/s";
  if (!ready) return "—";
  const b = bytes(n);
  return b === "—" ? b : b + "/s";
}

export const rowHeight = 64;
export const builtRows = 12;

export function tableWindow(scrollTop: number, count: number): { first: number; last: number } {
  const first = Math.max(0, Math.min(Math.floor(scrollTop / rowHeight) - 2, Math.max(0, count - builtRows)));
  return { first, last: Math.min(count, first + builtRows) };
}

export interface Mapping {
  target: string;
  local?: string;
  status?: string;
}

export interface PortTelemetry {
  sendRate?: number;
  receiveRate?: number;
  sent?: number;
  received?: number;
  connections?: number;
}

export type ServiceStatus = "ended" | "paused" | "connected" | "unreachable" | "ready" | "preparing";

export const statusLabels: Record<ServiceStatus, string> = {
  ended: "Ended",
  paused: "New connections paused",
  connected: "Forwarding",
  unreachable: "Service unreachable",
  ready: "Ready",
  preparing: "Preparing",
};

export function serviceStatus(
  m: Mapping,
  index: number,
  ended: boolean,
  localPaused: number[],
  configuredPaused: boolean,
  port: PortTelemetry | undefined,
): ServiceStatus {
  if (ended) return "ended";
  if (localPaused.includes(index) || configuredPaused) return "paused";
  if ((port?.connections ?? 0) > 0 || m.status === "connected") return "connected";
  if (m.status === "unreachable") return "unreachable";
  if (m.status === "ready") return "ready";
  return "preparing";
}

export interface NetworkProfile {
  id: string;
  name: string;
  feature: string;
  role: "provide" | "join";
  targets: string[];
  ports: number[];
}

export const profileMismatch = "Profile services do not match this invitation.";

// The row values a profile gives, or null when it was saved for other targets.
export function profilePorts(p: NetworkProfile, targets: string[]): string[] | null {
  if (p.targets.length !== targets.length || p.targets.some((t, i) => t !== targets[i])) return null;
  if (!p.ports || p.ports.length === 0) return targets.map(() => "");
  return targets.map((_, i) => (p.ports[i] ? String(p.ports[i]) : ""));
}
