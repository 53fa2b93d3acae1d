import type { VideoOptions } from "./options";

// The screen statistics of a connection as its snapshot carries them.
export interface ScreenStats {
  sampledAt?: number | string;
  width?: number;
  height?: number;
  actualFPS?: number;
  rttMS?: number;
  mbps?: number;
  jitterMS?: number;
  workMS?: number;
  pacedFPS?: number;
  backend?: string;
  sourceHDR?: boolean;
  idle?: boolean;
  receiverFeedback?: boolean;
  receiverDelayMS?: number;
  receiverPending?: number;
  hdrReady?: boolean;
  hdrControl?: boolean;
  options?: VideoOptions;
  requestedOptions?: VideoOptions;
}

export const freshFor = 5000;

export function sampleTime(s: ScreenStats | undefined): number | null {
  if (!s || s.sampledAt === undefined || s.sampledAt === "") return null;
  const t = typeof s.sampledAt === "number" ? s.sampledAt : Date.parse(s.sampledAt);
  // The sender's statistics before its first sample carry a time of 0.
  return Number.isFinite(t) && t > 0 ? t : null;
}

export function isFresh(s: ScreenStats | undefined, now: number): boolean {
  const t = sampleTime(s);
  return t !== null && now - t < freshFor;
}

const finite = (n: unknown): n is number => typeof n === "number" && Number.isFinite(n);

const same = (en: string) => en;

export function compactStatus(s: ScreenStats | undefined, now: number, say: (en: string) => string = same): string {
  if (isFresh(s, now)) {
    const fps = finite(s!.actualFPS) ? String(Math.round(s!.actualFPS)) : "-";
    const rtt = finite(s!.rttMS) ? String(Math.round(s!.rttMS)) : "-";
    return `${fps} FPS · ${rtt} ms`;
  }
  return say(sampleTime(s) !== null ? "Samples paused" : "Sampling…");
}

// The sender names its capture and encode path after the capture module's interface; in this
// build that interface is an X11 grab into software encoders, so the names say what runs.
const pathNames: [string, string][] = [
  ["WGC / H.264 hardware", "X11 / libx264 H.264"],
  ["WGC / RGBA", "X11 / RGBA"],
  ["GDI / VP8 CPU", "X11 / libvpx VP8"],
  ["GDI / RGBA", "X11 / RGBA"],
];

// A sharer on a Wayland desktop says so in a " / Wayland" segment of its own; X11 otherwise.
export function backendName(backend: string): string {
  const parts = backend.split(" / ");
  const wayland = parts.includes("Wayland");
  const path = parts.filter((p) => p !== "Wayland").join(" / ");
  for (const [from, to] of pathNames) {
    if (path === from || path.startsWith(from + " / ")) {
      const name = to + path.slice(from.length);
      return wayland ? name.replace(/^X11 /, "Wayland ") : name;
    }
  }
  return backend;
}

// What the health panel reads beside the statistics: the stream's size from the screen record
// and the options this end asked for (those the quality panel shows).
export interface StreamFacts {
  width?: number;
  height?: number;
  requested?: VideoOptions;
}

// The rows of the health panel; say translates the names and the worded values.
export function healthRows(
  s: ScreenStats | undefined,
  now: number,
  say: (en: string) => string = same,
  stream: StreamFacts = {},
): [string, string][] {
  const fresh = isFresh(s, now);
  const num = (n: unknown, unit: string) => (fresh && finite(n) ? `${n.toFixed(1)} ${unit}` : "—");
  const text = (v: string | undefined) => (fresh && v ? v : "—");
  const width = stream.width ?? s?.width;
  const height = stream.height ?? s?.height;
  const rows: [string, string][] = [
    ["Stream resolution", fresh && finite(width) && finite(height) && width > 0 && height > 0 ? `${width} × ${height}` : "—"],
    ["Actual stream frame rate", num(s?.actualFPS, "FPS")],
    ["Target frame rate", targetRate(s, fresh, say, stream.requested)],
    ["Capture and encoder", text(s?.backend && backendName(s.backend))],
    ["Source display HDR", !fresh || s?.sourceHDR === undefined ? "—" : say(s.sourceHDR ? "Enabled" : "Off")],
    ["Stream color", say(s?.options?.hdr ? "HDR · 10-bit · BT.2020 PQ" : "SDR · 8-bit")],
    ["Live throughput", num(s?.mbps, "Mbps")],
    ["Frame acknowledgement", num(s?.rttMS, "ms")],
    ["Latency variation", num(s?.jitterMS, "ms")],
    ["Capture and encoding", num(s?.workMS, "ms")],
    ["Current pacing limit", num(s?.pacedFPS, "FPS")],
  ];
  if (s?.receiverFeedback) {
    rows.push(["Receiver delay including queue", num(s.receiverDelayMS, "ms")]);
    rows.push(["Pending frames", fresh && finite(s.receiverPending) ? s.receiverPending.toFixed(1) : "—"]);
  }
  return rows.map(([name, value]) => [say(name), value]);
}

// The rate in effect, marked when the sender chose it itself and followed by the asked one
// while the two differ.
function targetRate(s: ScreenStats | undefined, fresh: boolean, say: (en: string) => string, asked?: VideoOptions): string {
  const effect = s?.options;
  if (!fresh || !effect || !finite(effect.fps)) return "—";
  let out = `${effect.fps.toFixed(1)} FPS`;
  if (effect.automatic) out += ` · ${say("Auto")}`;
  if (asked && !asked.automatic && finite(asked.fps) && (asked.fps !== effect.fps || effect.automatic)) {
    out += ` · ${say("requested")} ${asked.fps} FPS`;
  }
  return out;
}

export function healthLine(s: ScreenStats | undefined, now: number): string {
  if (sampleTime(s) === null) return "Sampling…";
  if (!isFresh(s, now)) return "Samples paused";
  return s!.idle ? "Static picture; sending changes only" : "Live throughput";
}

export function barHeights(values: number[]): number[] {
  const top = Math.max(1, ...values);
  return values.map((v) => Math.max(2, (100 * v) / top));
}
