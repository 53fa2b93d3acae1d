import type { Feature, SavedRow, Snapshot, SshMode, TerminalOptions } from "./types";

// The page's reading of a connection snapshot, as pure functions of the page state.

export const wordsPhases = [
  "words-approval",
  "words-waiting",
  "words-exhausted",
  "words-acknowledging",
  "words-verification",
  "words-confirming",
  "words-delivering",
  "words-completed",
];

export const maxJoinText = 65536;
export const maxWordLength = 30;

// Exactly three whitespace-separated words of the letters a to z, any case.
export function isThreeWords(text: string): boolean {
  return /^[a-z]+\s+[a-z]+\s+[a-z]+$/i.test(text.trim());
}

// "remember=1" as a whole query value, after "?", "&" or "#".
export function linkRemembers(text: string): boolean {
  return /[?&#]remember=1(?=[&#]|$)/i.test(text);
}

// A link of the peer alone never enrols this device: remembering a join also needs the user's own setting.
export function joinRemembered(joinText: string, saveConnections: boolean): boolean {
  const text = joinText.trim();
  return saveConnections && (linkRemembers(text) || isThreeWords(text));
}

export function oneSessionSource(feature: Feature, mode: SshMode, source: string, terminal: TerminalOptions): boolean {
  if (feature === "ssh") return mode === "embedded" && !!terminal.credential;
  if (feature === "screen" || feature === "remote") return source.startsWith("window:");
  return false;
}

export function expiryFor(minutes: number): string {
  if (minutes === -1) return "permanent";
  if (minutes === 4320) return "72h";
  if (minutes === 1440) return "1d";
  return "1h";
}

// A duration as the terminal texts write it; say translates the chooser's labels.
export function durationText(minutes: number, say: (en: string) => string = (en) => en): string {
  if (minutes === -1) return say("Permanent");
  if (minutes >= 60) return say(`${Math.round(minutes / 60)}h`);
  return `${minutes}${say(" minutes")}`;
}

// The JSON of the terminal options leaves out what is not set.
export function terminalJson(o: TerminalOptions): string {
  const out: Record<string, unknown> = { shell: o.shell, directory: o.directory, minutes: o.minutes, note: o.note };
  if (o.port) out.port = o.port;
  if (o.accountID) out.accountID = o.accountID;
  if (o.credential) out.credential = o.credential;
  return JSON.stringify(out);
}

export interface EndpointInput {
  feature: Feature;
  mode: SshMode;
  action: "provide" | "join";
  terminal: TerminalOptions;
  source: string;
  screenOptions: Record<string, unknown>;
  screenMinutes: number;
  targets: string[];
  allowRemote: boolean;
  networkMinutes: number;
}

export function endpointText(e: EndpointInput): string {
  if (e.feature === "ssh" && e.mode === "embedded") {
    return e.action === "join" ? "terminal.v1:auto" : "terminal.v1:" + terminalJson(e.terminal);
  }
  if (e.feature === "screen" || e.feature === "remote") {
    return "screen.v2:" + JSON.stringify({ source: e.source, options: { ...e.screenOptions, hdr: false }, minutes: e.screenMinutes });
  }
  if (e.action === "join") return "network.v1:auto";
  return "network.v1:" + JSON.stringify({ targets: e.targets, allowRemote: e.allowRemote, minutes: e.networkMinutes });
}

export function provideMinutes(e: Pick<EndpointInput, "feature" | "mode" | "terminal" | "screenMinutes" | "networkMinutes">): number {
  if (e.feature === "ssh" && e.mode === "embedded") return e.terminal.minutes;
  if (e.feature === "screen" || e.feature === "remote") return e.screenMinutes;
  return e.networkMinutes;
}

export interface PageView {
  feature: Feature;
  mode: SshMode;
  current: Snapshot | null;
  errorText: string;
  busy: boolean;
  inProgress: "provide" | "join" | "";
  reachedActiveId: string;
  reconnectId: string;
  joinText: string;
  rememberFlag: boolean;
}

function hadPortTraffic(s: Snapshot): boolean {
  const ports = s.networkTelemetry?.ports;
  if (!ports) return false;
  const list = Array.isArray(ports) ? ports : Object.values(ports);
  return list.some((p) => (p?.sent ?? 0) > 0 || (p?.received ?? 0) > 0 || (p?.connections ?? 0) > 0);
}

export function derive(v: PageView) {
  const S = v.current;
  const P = S?.phase ?? "idle";
  const PP = S?.pairing?.phase ?? "";
  const E = S?.pairing?.error || S?.error || "";
  const link = S?.pairing?.link ?? "";
  const live = !!S && P !== "closed" && P !== "failed" && PP !== "failed";
  const failed = PP === "failed" || PP === "words-exhausted" || P === "failed" || (!S && v.errorText !== "");
  const ended = failed || P === "closed";
  const network = (v.feature === "ssh" || v.feature === "tunnel") && !!S && !S.terminal;
  const reachedActive = !!S && S.id === v.reachedActiveId;
  const hadTraffic = !!S && ((reachedActive && network) || hadPortTraffic(S));
  const expired =
    S?.pairing?.remainingSeconds === 0 &&
    !reachedActive &&
    !hadTraffic &&
    (E === "" || E === "PAIRING_EXPIRED" || E === "PAIRING_INVITATION_EXPIRED") &&
    P !== "active" &&
    PP !== "connected";
  const reconnecting = !!S && S.id === v.reconnectId;
  const wordsStage = !!S && !reconnecting && !failed && !ended && wordsPhases.includes(PP);
  const awaitingLink =
    (!S && v.busy && v.inProgress === "provide") ||
    (!!S && !reconnecting && S.action === "provide" && live && P !== "active" && link === "" && !wordsStage);
  const joining = !S && v.busy && v.inProgress === "join";
  const portSetup = network && S?.action === "join" && P === "approval";
  const progress =
    !portSetup &&
    (joining ||
      (!!S &&
        live &&
        P !== "active" &&
        link === "" &&
        !wordsStage &&
        (!S.terminal ||
          (S.action === "join" && (P === "answer" || P === "invitation" || (isThreeWords(v.joinText) && P !== "connecting"))))));
  const recovery = !!S && (failed || (network && P === "closed" && !hadTraffic));
  const networkSession = network && !!S && (P === "active" || ((P === "closed" || P === "failed") && hadTraffic));
  const flow = portSetup || awaitingLink || link !== "" || wordsStage || progress || recovery;
  const remembered = v.rememberFlag || linkRemembers(link);
  return {
    P,
    PP,
    E,
    link,
    live,
    failed,
    ended,
    network,
    reachedActive,
    hadTraffic,
    expired,
    reconnecting,
    wordsStage,
    awaitingLink,
    joining,
    portSetup,
    progress,
    recovery,
    networkSession,
    flow,
    remembered,
  };
}

export type Derived = ReturnType<typeof derive>;

// A snapshot the page can follow: an object with a connection id.
export function asSnapshot(value: unknown): Snapshot {
  if (!value || typeof value !== "object" || typeof (value as Snapshot).id !== "string" || (value as Snapshot).id === "") {
    throw new Error("RESPONSE_INVALID");
  }
  return value as Snapshot;
}

export function isFailedSnapshot(s: Snapshot): boolean {
  const pp = s.pairing?.phase;
  return s.phase === "failed" || pp === "failed" || pp === "words-exhausted";
}

// The stage the page answers itself, if any.
export function stageKey(s: Snapshot): string {
  if (s.pairing?.phase === "words-approval") return s.id + ":digits";
  if (s.phase === "approval") return s.id + ":connection";
  return "";
}

// Input is cut into pieces of at most this many bytes, sent in order.
export const pieceBytes = 4096;
export const maxUnsentBytes = 65536;

export function cutPieces(bytes: Uint8Array, size = pieceBytes): Uint8Array[] {
  const out: Uint8Array[] = [];
  for (let at = 0; at < bytes.length; at += size) out.push(bytes.subarray(at, Math.min(at + size, bytes.length)));
  return out;
}

export function toBase64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

export function fromBase64(text: string): Uint8Array {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

// Checks one read answer against the cursor: the bytes to write, or the fault.
export function checkRead(
  cursor: number,
  answer: { data?: string; next?: number; skipped?: number },
  readOnly: boolean,
): { bytes: Uint8Array; next: number; skipped: number } | { fault: "TERMINAL_CURSOR" | "TERMINAL_FRAME" } {
  const skipped = Math.max(0, Number(answer.skipped ?? 0) || 0);
  const next = Number(answer.next);
  const start = readOnly ? cursor + skipped : cursor;
  if (!Number.isSafeInteger(next) || next < start) return { fault: "TERMINAL_CURSOR" };
  let bytes: Uint8Array;
  try {
    bytes = fromBase64(answer.data ?? "");
  } catch {
    return { fault: "TERMINAL_FRAME" };
  }
  if (bytes.length !== next - start) return { fault: "TERMINAL_FRAME" };
  return { bytes, next, skipped: readOnly ? skipped : 0 };
}

function parseTime(text: string | undefined): number | null {
  if (!text) return null;
  const ms = Date.parse(text);
  // the zero time of the service means "none"
  if (!Number.isFinite(ms) || ms <= 0) return null;
  return ms;
}

// Seconds left in the verification round: the earlier of its deadline and the invitation's expiry.
export function verificationSeconds(deadline: string | undefined, expiresAt: string | undefined, now: number): number | null {
  const times = [parseTime(deadline), parseTime(expiresAt)].filter((t): t is number => t !== null);
  if (times.length === 0) return null;
  return Math.max(0, Math.ceil((Math.min(...times) - now) / 1000));
}

export function clockText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// Rows of a feature's manager, newest first.
export function managerRows(rows: SavedRow[], view: "active" | "history"): SavedRow[] {
  return rows
    .filter((r) => (view === "active" ? !r.revoked && !r.expired : r.revoked || r.expired))
    .sort((a, b) => (b.createdAt ?? 0) - (a.createdAt ?? 0));
}

const endedPhases = ["closed", "failed", "stopped", "expired", "interrupted", "cancelled"];

export function sessionRuns(row: SavedRow): boolean {
  return !!row.sessionId && !!row.phase && !endedPhases.includes(row.phase);
}

// The saved row of a restored session that replaced the shown one, if any.
export function restoredRow(s: Snapshot | null, rows: SavedRow[], feature: Feature): SavedRow | null {
  if (!s?.savedId || (s.phase !== "closed" && s.phase !== "failed")) return null;
  const row = rows.find((r) => r.id === s.savedId && r.feature === feature);
  if (!row || row.paused || row.revoked || row.expired) return null;
  if (!row.sessionId || row.sessionId === s.id || row.phase !== "active") return null;
  return row;
}
