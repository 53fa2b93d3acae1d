import { useCallback, useEffect, useRef, useState } from "react";
import { call, errorText, failedWith } from "../../api/call";
import { usePoll } from "../../api/usePoll";
import { writeClipboard } from "../../api/windowCommands";
import type { Lookup } from "../../i18n/lookup";
import { events, raise } from "../../shell/events";
import type { ConnectionDefaults } from "../../shell/defaults";
import { failureText, savedText, terminalFailureText } from "./failures";
import type { InviteTab } from "./panels/InvitationCard";
import { asSnapshot, derive, isFailedSnapshot, joinRemembered, stageKey } from "./rules";
import { useManager } from "./saved/useManager";
import type { Say } from "./texts";
import type { Action, Feature, Snapshot, SshMode } from "./types";

const copiedMs = 1800;
const recoveryMs = 760;

export interface ConnectionHost {
  feature: Feature;
  mode: SshMode;
  t: Lookup;
  s: Say;
  locale: string;
  active: boolean;
  defaults: ConnectionDefaults;
  // the set-up's part of a provide: whether it may start, whether its source lasts one session,
  // and what the start sends
  sshReady: boolean;
  oneSession: boolean;
  request(action: Action): { endpoint: string; expiry: string };
  launch?: { feature?: string; input?: string };
}

// One page's connection: its start, stop, retry, polling and automatic answers share the action
// generation and the current id, so they stay together here, for every feature.
export function useConnection(host: ConnectionHost) {
  const { feature, mode, t, s, locale, active, defaults } = host;
  const [current, setCurrentState] = useState<Snapshot | null>(null);
  const currentRef = useRef<Snapshot | null>(null);
  const idRef = useRef("");
  const [busy, setBusyState] = useState(false);
  const busyRef = useRef(false);
  const [inProgress, setInProgress] = useState<Action | "">("");
  const [lastSide, setLastSide] = useState<Action | "">("");
  const [error, setError] = useState("");
  const [joinText, setJoinText] = useState("");
  const joinRef = useRef("");
  joinRef.current = joinText;
  const [tab, setTab] = useState<InviteTab>("qr");
  const [copied, setCopied] = useState<"link" | "words" | "">("");
  const [remember, setRemember] = useState(false);
  const [reconnectId, setReconnectId] = useState("");
  const [reachedActiveId, setReachedActiveId] = useState("");
  const [recoveryAnimating, setRecoveryAnimating] = useState(false);
  const generation = useRef(0);
  const answered = useRef(new Set<string>());
  const networkIds = useRef(new Set<string>());
  const activeRef = useRef(active);
  activeRef.current = active;

  const setCurrent = useCallback((snapshot: Snapshot | null) => {
    currentRef.current = snapshot;
    idRef.current = snapshot?.id ?? "";
    setCurrentState(snapshot);
  }, []);
  const setBusy = (value: boolean) => {
    busyRef.current = value;
    setBusyState(value);
  };

  const recoveryTransition = () => {
    if (!activeRef.current || document.documentElement.dataset.motion === "reduced") return;
    setRecoveryAnimating(true);
    setTimeout(() => setRecoveryAnimating(false), recoveryMs);
  };

  const manager = useManager({
    feature,
    locale,
    active,
    actionGeneration: generation,
    current,
    follow: (snapshot, reconnect) => {
      if (reconnect) setReconnectId(snapshot.id);
      setCurrent(snapshot);
      setRemember(true);
    },
    drop: () => {
      setCurrent(null);
      setRemember(false);
    },
  });
  const managerRef = useRef(manager);
  managerRef.current = manager;

  const d = derive({ feature, mode, current, errorText: error, busy, inProgress, reachedActiveId, reconnectId, joinText, rememberFlag: remember });

  const startError = (reason: unknown, remembered: boolean, action: Action): string => {
    const text = errorText(reason);
    return (
      failureText(text, locale) ||
      (remembered ? savedText(text, locale) : "") ||
      (feature === "ssh" ? terminalFailureText(text, locale, action === "provide") : "") ||
      `${t(1555)} ${text}`
    );
  };

  const start = async (action: Action, bypass = false) => {
    if (busyRef.current && !bypass) return;
    if (action === "provide" && feature === "ssh" && !host.sshReady) return;
    managerRef.current.cancel();
    setBusy(true);
    setInProgress(action);
    setLastSide(action);
    setError("");
    setCopied("");
    setTab("qr");
    const g = ++generation.current;
    const text = joinRef.current.trim();
    const remembered = action === "provide" ? defaults.saveConnections && !host.oneSession : joinRemembered(text, defaults.saveConnections);
    setRemember(remembered);
    const { endpoint, expiry } = host.request(action);
    const input = action === "join" ? text : "";
    try {
      const snapshot = asSnapshot(
        remembered
          ? await call("StartRememberedConnection", feature, action, endpoint, input, action === "join" ? "permanent" : expiry)
          : await call("StartAutomaticConnection", feature, action, endpoint, input),
      );
      if (generation.current !== g) {
        if (snapshot?.id) call("StopConnection", snapshot.id).catch(() => undefined);
        return;
      }
      if (snapshot.savedId) setRemember(true);
      if (isFailedSnapshot(snapshot)) recoveryTransition();
      setCurrent(snapshot);
      void managerRef.current.refresh();
    } catch (e) {
      if (generation.current === g) setError(startError(e, remembered, action));
    } finally {
      if (generation.current === g) setBusy(false);
    }
  };

  const stop = async (force = false): Promise<boolean> => {
    managerRef.current.cancel();
    const g = ++generation.current;
    const id = idRef.current;
    if (id !== "") {
      try {
        await call("StopConnection", id);
      } catch (e) {
        let done = force && failedWith(e, "PAIRING_NOT_FOUND", "DESKTOP_CONNECTION_UNKNOWN", "CLIENT_SESSION_NOT_FOUND");
        if (force && !done) {
          try {
            const fresh = await call("AutomaticConnectionState", id);
            done = fresh.phase === "closed" || isFailedSnapshot(fresh);
          } catch {
            done = false;
          }
        }
        if (!done) {
          if (generation.current === g) {
            setError(failureText(errorText(e), locale) || t(1086));
            setBusy(false);
          }
          return false;
        }
      }
    }
    if (generation.current === g) {
      setCurrent(null);
      setRemember(false);
      setJoinText("");
      setError("");
      setCopied("");
      void managerRef.current.refresh();
      setBusy(false);
    }
    return true;
  };

  const restart = async () => {
    const S = currentRef.current;
    if (!S || busyRef.current) return;
    setBusy(true);
    const provide = S.action === "provide";
    if ((await stop(true)) && provide) await start("provide", true);
  };

  const retry = async () => {
    if (busyRef.current) return;
    managerRef.current.cancel();
    const g = ++generation.current;
    setBusy(true);
    setError("");
    try {
      const snapshot = asSnapshot(await call("RetryAutomaticConnection", idRef.current));
      if (generation.current !== g) {
        if (snapshot?.id) call("StopConnection", snapshot.id).catch(() => undefined);
        return;
      }
      setCurrent(snapshot);
    } catch (e) {
      if (generation.current === g) setError(errorText(e));
    } finally {
      if (generation.current === g) setBusy(false);
    }
  };

  // A failure seen now concerns the connection only while the page still follows it.
  const following = (failedId: string) => {
    const g = generation.current;
    return () => idRef.current === failedId && generation.current === g;
  };
  const failed = (snapshot: Snapshot) => {
    recoveryTransition();
    setCurrent(snapshot);
  };

  // The network view's stop closed the connection here; its restart leaves it.
  const networkStopped = (closed: Snapshot) => {
    setCurrent(closed);
    void managerRef.current.refresh();
  };
  const restartNetwork = () => {
    generation.current++;
    setCurrent(null);
    setJoinText("");
    setError("");
    managerRef.current.setView(null);
  };
  // A profile's targets replace the set-up's: whatever this page followed is left.
  const leave = () => {
    generation.current++;
    setCurrent(null);
    managerRef.current.setView(null);
  };

  // After the local ports are confirmed the approval moves on; read the snapshot now instead of at the next poll.
  const portsConfirmed = async () => {
    const S = currentRef.current;
    if (!S) return;
    try {
      const fresh = asSnapshot(await call("AutomaticConnectionState", S.id));
      if (idRef.current === S.id) setCurrent(fresh);
    } catch {
      if (idRef.current === S.id) setError(t(1086));
    }
  };

  const importQR = async (): Promise<string | null> => {
    setInProgress("join");
    setLastSide("join");
    setError("");
    try {
      const text = await call("ReadPairingQR");
      if (typeof text !== "string" || text === "") return null;
      setJoinText(text);
      return text;
    } catch {
      setError(t(1088));
      return null;
    }
  };

  const copy = (which: "link" | "words", text: string) => {
    writeClipboard(text).then(
      () => setCopied(which),
      () => setError(t(1089)),
    );
  };
  useEffect(() => {
    if (copied === "") return;
    const timer = setTimeout(() => setCopied(""), copiedMs);
    return () => clearTimeout(timer);
  }, [copied]);

  // An SSH link fills the join text once per page life.
  const launchUsed = useRef(false);
  const launch = host.launch;
  useEffect(() => {
    if (feature !== "ssh" || launchUsed.current || launch?.feature !== "ssh" || !launch.input) return;
    launchUsed.current = true;
    setJoinText(launch.input);
  }, [feature, launch]);

  // Polling: 250 ms while shown, 1000 ms while hidden; answers for another id are dropped.
  const id = current?.id ?? "";
  usePoll(
    async () => {
      try {
        const snapshot = asSnapshot(await call("AutomaticConnectionState", id));
        if (idRef.current !== id) return;
        setError("");
        const pp = snapshot.pairing?.phase;
        if ((feature === "screen" || feature === "remote") && snapshot.phase === "closed" && pp !== "failed" && pp !== "words-exhausted") {
          setCurrent(null);
          return;
        }
        if (isFailedSnapshot(snapshot)) recoveryTransition();
        setCurrent(snapshot);
      } catch {
        if (idRef.current === id) setError(t(1086));
      }
    },
    () => (activeRef.current ? 250 : 1000),
    { enabled: d.live && id !== "", restart: id },
  );

  useEffect(() => {
    if (current?.phase === "active") setReachedActiveId(current.id);
    if (d.network && current) networkIds.current.add(current.id);
  }, [current, d.network]);

  // Stages that need no decision are answered once per connection and stage.
  useEffect(() => {
    const S = currentRef.current;
    if (!S || !d.live) return;
    if (d.portSetup && d.PP !== "words-approval") return;
    const key = stageKey(S);
    if (key === "" || answered.current.has(key)) return;
    answered.current.add(key);
    const answer = key.endsWith(":digits") ? call("ConfirmPairing", S.id, "") : call("ConnectionInput", S.id, "approve", "");
    answer.catch(() => {
      if (idRef.current === S.id) setError(s("Automatic connection failed. Cancel and retry."));
    });
  }, [id, d.P, d.PP, d.live, d.portSetup, s]);

  // The shell shows a notice for a screen being shared from this page.
  const shared = d.P === "active" && current?.action === "provide" ? id : "";
  useEffect(() => {
    if (feature === "screen") raise(events.screenState, shared);
    if (feature === "remote") raise(events.remoteState, shared);
  }, [feature, shared, id, d.P]);

  // Tear-down: nothing this page started keeps running.
  useEffect(
    () => () => {
      generation.current++;
      if (idRef.current) call("StopConnection", idRef.current).catch(() => undefined);
      networkIds.current.forEach((n) => call("StopConnection", n).catch(() => undefined));
      managerRef.current.dispose();
    },
    [],
  );

  return {
    current, id, d, busy, error, lastSide, joinText, setJoinText, joinRef, tab, setTab, copied, remember, recoveryAnimating,
    manager, start, stop, restart, retry, portsConfirmed, importQR, copy,
    following, failed, setCurrent, networkStopped, restartNetwork, leave,
    latest: () => currentRef.current,
    currentId: () => idRef.current,
  };
}

export type Connection = ReturnType<typeof useConnection>;
