import { useCallback, useState } from "react";
import { call, withTimeout } from "../api/call";
import { usePoll } from "../api/usePoll";

export type LiveKind = "screen" | "remote" | "ssh" | "tunnel";

export interface LiveSession {
  id: string;
  kind: LiveKind;
}

// The fields of a `SavedConnections` row that the notice reads.
export interface SavedSessionRow {
  feature: string;
  action: string;
  sessionId?: string;
  phase?: string;
}

const kinds: readonly string[] = ["screen", "remote", "ssh", "tunnel"];

// What the live notice names: the connection a feature page reported as shared from here, then
// every active session that a remembered grant provides from this device. A background responder
// starts those without the page, and they send as much as a session the page started.
export function liveSessions(own: LiveSession, rows: readonly SavedSessionRow[]): LiveSession[] {
  const out: LiveSession[] = own.id !== "" ? [own] : [];
  for (const row of rows) {
    const id = row.sessionId ?? "";
    if (row.action !== "provide" || row.phase !== "active" || id === "" || !kinds.includes(row.feature)) continue;
    if (out.some((s) => s.id === id)) continue;
    out.push({ id, kind: row.feature as LiveKind });
  }
  return out;
}

// The remembered grants' rows, read 1 s after each answer for the life of the workspace. A failed
// read keeps the last rows: a notice that lingers is safer than one that vanishes while a session
// may still run. `poke` reads again at once.
export function useSavedRows(): { rows: SavedSessionRow[]; poke(): void } {
  const [rows, setRows] = useState<SavedSessionRow[]>([]);
  const [nudge, setNudge] = useState(0);
  usePoll(
    async (running) => {
      const list = await withTimeout(call("SavedConnections"));
      if (running()) setRows(Array.isArray(list) ? list : []);
    },
    1000,
    { restart: nudge },
  );
  const poke = useCallback(() => setNudge((n) => n + 1), []);
  return { rows, poke };
}
