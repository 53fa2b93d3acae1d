import { useCallback, useRef, useState, type MutableRefObject } from "react";
import { call } from "../../../api/call";
import { usePoll } from "../../../api/usePoll";
import { savedText } from "../failures";
import { asSnapshot } from "../rules";
import type { Feature, HistorySession, LogRow, SavedRow, Snapshot } from "../types";
import { Refresher, type RefreshRequest } from "./refresher";

export const partialFailure = "PARTIAL";
export type ManagerView = "active" | "history" | null;
export type HistoryTab = "sessions" | "authorizations" | "events";
const refreshEveryMs = 5000;

export interface ManagerHost {
  feature: Feature;
  locale: string;
  active: boolean;
  actionGeneration: MutableRefObject<number>;
  current: Snapshot | null;
  // the page follows a snapshot the manager produced
  follow: (snapshot: Snapshot, reconnect: boolean) => void;
  // the page forgets its connection
  drop: () => void;
}

function ofFeature<T extends { feature?: string }>(rows: unknown, feature: string): T[] {
  return Array.isArray(rows) ? (rows as T[]).filter((r) => r && r.feature === feature) : [];
}

export function useManager(host: ManagerHost) {
  const [rows, setRows] = useState<SavedRow[]>([]);
  const [logs, setLogs] = useState<LogRow[]>([]);
  const [sessions, setSessions] = useState<HistorySession[]>([]);
  const [view, setView] = useState<ManagerView>(null);
  const [tab, setTab] = useState<HistoryTab>("sessions");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [refreshing, setRefreshing] = useState(false);
  const generation = useRef(0);
  const hostRef = useRef(host);
  hostRef.current = host;
  const viewRef = useRef(view);
  viewRef.current = view;

  const refresher = useRef<Refresher | null>(null);
  if (refresher.current === null) {
    refresher.current = new Refresher(async (request: RefreshRequest) => {
      const feature = hostRef.current.feature;
      const reads = [call("SavedConnections"), ...(request.history ? [call("ConnectionLogs"), call("ConnectionHistory")] : [])];
      const settled = await Promise.allSettled(reads);
      if (refresher.current?.isDisposed) return;
      const [saved, log, history] = settled;
      if (saved.status === "fulfilled") setRows(ofFeature<SavedRow>(saved.value, feature));
      if (log?.status === "fulfilled") setLogs(ofFeature<LogRow>(log.value, feature));
      if (history?.status === "fulfilled") {
        const value = history.value as { sessions?: unknown } | unknown[] | null;
        setSessions(ofFeature<HistorySession>(Array.isArray(value) ? value : (value as { sessions?: unknown } | null)?.sessions, feature));
      }
      if (request.generation === generation.current) setError(settled.some((r) => r.status === "rejected") ? partialFailure : "");
    }, setRefreshing);
  }

  const refresh = useCallback((progress = false, history = viewRef.current === "history") => {
    return refresher.current!.request({ progress, history, generation: generation.current });
  }, []);

  const cancel = useCallback(() => {
    generation.current++;
    setBusy(false);
  }, []);

  const open = useCallback(
    (next: "active" | "history") => {
      cancel();
      setError("");
      setView(next);
      viewRef.current = next;
      void refresh(true, next === "history");
    },
    [cancel, refresh],
  );

  // One manager action: its outcome counts only while neither the manager nor the page moved on.
  const act = useCallback(async (body: (still: () => boolean) => Promise<void>) => {
    const m = ++generation.current;
    const g = hostRef.current.actionGeneration.current;
    const still = () => generation.current === m && hostRef.current.actionGeneration.current === g;
    setBusy(true);
    setError("");
    try {
      await body(still);
    } catch (e) {
      if (still()) setError(savedText(e instanceof Error ? e.message : String(e), hostRef.current.locale));
    } finally {
      setBusy(false);
    }
  }, []);

  const openSession = useCallback(
    (row: SavedRow) =>
      act(async (still) => {
        if (!row.sessionId) return;
        const snapshot = asSnapshot(await call("AutomaticConnectionState", row.sessionId));
        if (!still()) return;
        hostRef.current.follow(snapshot, false);
        setView(null);
      }),
    [act],
  );

  const reconnect = useCallback(
    (row: SavedRow) =>
      act(async (still) => {
        const snapshot = asSnapshot(await call("ReconnectSavedConnection", row.id));
        if (!still()) return;
        hostRef.current.follow(snapshot, true);
        setView(null);
        void refresh();
      }),
    [act, refresh],
  );

  const setState = useCallback(
    (row: SavedRow, action: "pause" | "resume" | "revoke") =>
      act(async (still) => {
        await call("SetSavedConnectionState", row.id, action);
        if (!still()) return;
        const s = hostRef.current.current;
        if (action !== "resume" && s && (s.savedId === row.id || (row.sessionId && s.id === row.sessionId))) hostRef.current.drop();
        await refresh();
      }),
    [act, refresh],
  );

  const dispose = useCallback(() => refresher.current?.dispose(), []);

  // Every 5 s while shown and the manager is open or a remembered connection has ended.
  const S = host.current;
  const watching = host.active && (view !== null || (!!S?.savedId && (S.phase === "closed" || S.phase === "failed")));
  usePoll(
    async () => {
      await refresh();
    },
    refreshEveryMs,
    { enabled: watching },
  );

  return { rows, logs, sessions, view, setView, tab, setTab, busy, error, refreshing, refresh, cancel, open, openSession, reconnect, setState, dispose };
}

export type Manager = ReturnType<typeof useManager>;
