import type { Args, Reply } from "../../api/methods";
import type { Snapshot } from "./types";

// What the screen pages do for the viewer and the remote surface: which options to show, applying a change,
// and ending a connection whose video failed.

export interface ScreenOptions {
  automatic?: boolean;
  compression?: string;
  fps?: number;
  maxHeight?: number;
  bitrateMbps?: number;
  hdr?: boolean;
}

export interface PendingOptions {
  id: string;
  options: ScreenOptions;
  at: number;
}

export const pendingOptionsMs = 3500;

export function sameOptions(a: ScreenOptions | undefined, b: ScreenOptions | undefined): boolean {
  if (!a || !b) return false;
  return (
    (a.automatic ?? false) === (b.automatic ?? false) &&
    a.compression === b.compression &&
    a.fps === b.fps &&
    (a.maxHeight ?? 0) === (b.maxHeight ?? 0) &&
    (a.bitrateMbps ?? 0) === (b.bitrateMbps ?? 0)
  );
}

interface ScreenStats {
  options?: ScreenOptions;
  requestedOptions?: ScreenOptions;
}

// A pending change holds until the peer reports it, or for 3.5 s.
export function pendingStill(pending: PendingOptions | null, stats: ScreenStats | undefined, now: number): boolean {
  if (!pending) return false;
  if (now - pending.at >= pendingOptionsMs) return false;
  return !sameOptions(stats?.requestedOptions, pending.options);
}

export function shownOptions(pending: PendingOptions | null, currentId: string, stats: ScreenStats | undefined, local: ScreenOptions, provide: boolean): ScreenOptions {
  if (pending && pending.id === currentId) return pending.options;
  if (stats?.requestedOptions) return stats.requestedOptions;
  return provide ? local : (stats?.options ?? local);
}

// The calls these steps make, so a test can answer them.
type Call = <M extends "ConnectionInput" | "AutomaticConnectionState" | "StopConnection">(method: M, ...args: Args<M>) => Promise<Reply<M>>;

export async function applyOptions(call: Call, currentId: () => string, options: ScreenOptions, now: () => number): Promise<PendingOptions> {
  const id = currentId();
  if (id === "") throw new Error("SCREEN_SESSION_NOT_ACTIVE");
  await call("ConnectionInput", id, "screen-options", JSON.stringify(options));
  if (currentId() !== id) throw new Error("SCREEN_SESSION_CHANGED");
  return { id, options, at: now() };
}

// The video client or the remote surface failed for connection id: end it and say why.
export async function videoFailure(
  call: Call,
  id: string,
  still: () => boolean,
  show: (snapshot: Snapshot) => void,
  clear: () => void,
): Promise<void> {
  if (!still()) return;
  let fresh: Snapshot;
  try {
    fresh = await call("AutomaticConnectionState", id);
  } catch {
    return;
  }
  if (!still()) return;
  const pp = fresh.pairing?.phase;
  if (fresh.phase === "failed" || pp === "failed" || pp === "words-exhausted") {
    show(fresh);
    return;
  }
  if (fresh.phase === "closed") {
    clear();
    return;
  }
  try {
    await call("StopConnection", id);
  } catch {
    return;
  }
  if (!still()) return;
  const error = "SCREEN_PRESENTATION_FAILED";
  show({ ...fresh, phase: "failed", error, pairing: fresh.pairing ? { ...fresh.pairing, phase: "failed", error } : fresh.pairing });
}
