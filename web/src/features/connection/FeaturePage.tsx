import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { call, errorText, failedWith } from "../../api/call";
import { usePoll } from "../../api/usePoll";
import { writeClipboard } from "../../api/windowCommands";
import { DataNotice } from "../../components/DataNotice";
import { DurationChooser } from "../../components/DurationChooser";
import { FlowFrame } from "../../components/FlowFrame";
import { firstLine, type Lookup } from "../../i18n/lookup";
import { events, raise } from "../../shell/events";
import { NetworkSession, PortConfiguration, ProfilesDialog, ServicePicker, type NetworkTelemetry } from "../network";
import { CapturePicker, MediaViewer, QualitySliders, RemoteSurface, VideoView, type VideoOptions } from "../screen";
import { tr } from "../screen/texts";
import { useDefaults } from "../../shell/useDefaults";
import { failureText, savedText, terminalFailureText } from "./failures";
import { ConnectingPanel } from "./panels/ConnectingPanel";
import { InvitationCard, type InviteTab } from "./panels/InvitationCard";
import { JoinPanel } from "./panels/JoinPanel";
import { RecoveryCard } from "./panels/RecoveryCard";
import { VerificationPanel } from "./panels/VerificationPanel";
import {
  asSnapshot,
  derive,
  endpointText,
  expiryFor,
  isFailedSnapshot,
  isThreeWords,
  joinRemembered,
  oneSessionSource,
  provideMinutes,
  stageKey,
} from "./rules";
import { ConnectionTest } from "./saved/ConnectionTest";
import { ManagerView, RestoredNotice } from "./saved/ManagerView";
import { useManager } from "./saved/useManager";
import type { TerminalAdapter } from "./terminal/TerminalPanel";
import { readinessKey, TerminalSetup, type PortEntry, type Readiness } from "./terminal/TerminalSetup";
import { countdownText, recoveryTexts, statusLine } from "./pageTexts";
import { applyOptions, pendingStill, shownOptions, videoFailure, type PendingOptions } from "./screenSession";
import { SessionView } from "./SessionView";
import { makeSay } from "./texts";
import "./connection.css";
import type { Action, Feature, Snapshot, SshMode, TerminalOptions } from "./types";

const copyKeys: Record<Feature, number[]> = {
  screen: [1700, 1701, 1702, 1703, 1704, 1705],
  remote: [1710, 1711, 1712, 1713, 1714, 1715],
  ssh: [1720, 1721, 1722, 1723, 1724, 1725],
  tunnel: [1730, 1731, 1732, 1733, 1734, 1735],
};
const shortNameKey: Record<Feature, number> = { screen: 101, remote: 102, ssh: 103, tunnel: 104 };
const copiedMs = 1800;
const recoveryMs = 760;

export interface FeaturePageProps {
  feature: Feature;
  t: Lookup;
  locale: string;
  theme: string;
  terminalShell: string;
  launch?: { feature?: string; input?: string };
  active: boolean;
  sshMode?: SshMode;
  onSshMode?: (mode: SshMode) => void;
  onSshBusy?: (busy: boolean) => void;
}

// One component holds the page's connection state: its start, stop, retry, polling and automatic answers share
// the action generation and the current id, so they stay together here. The rules it reads are in rules.ts,
// its texts in pageTexts.ts and failures.ts, and its views in panels/, terminal/ and saved/.
export function FeaturePage(props: FeaturePageProps) {
  const { feature, t, locale, active } = props;
  const mode: SshMode = props.sshMode ?? "embedded";
  const s = useMemo(() => makeSay(locale), [locale]);
  const defaults = useDefaults();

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

  // set-up values of a provide
  const [source, setSource] = useState("primary");
  const [screenMinutes, setScreenMinutes] = useState(defaults.screenMinutes);
  const [localVideo, setLocalVideo] = useState<VideoOptions>({ compression: "light", fps: defaults.fps, automatic: defaults.automatic });
  const [terminal, setTerminal] = useState<TerminalOptions>({ shell: "default", directory: "", minutes: defaults.terminalMinutes, note: "" });
  const [readiness, setReadiness] = useState<Readiness | null>(null);
  const [portEntry, setPortEntry] = useState<PortEntry>({ manual: false, text: "" });
  const [targets, setTargets] = useState<string[]>([]);
  const [networkMinutes, setNetworkMinutes] = useState(defaults.networkMinutes);
  const [servicesRead, setServicesRead] = useState(false);
  // session values
  const [pending, setPending] = useState<PendingOptions | null>(null);
  const [networkStop, setNetworkStop] = useState<"" | "stopping" | "failed">("");
  const [headingSlot, setHeadingSlot] = useState<HTMLElement | null>(null);

  // The durations follow the defaults, which the service may answer after this page mounted.
  useEffect(() => {
    setScreenMinutes(defaults.screenMinutes);
    setTerminal((o) => ({ ...o, minutes: defaults.terminalMinutes }));
    setNetworkMinutes(defaults.networkMinutes);
  }, [defaults.screenMinutes, defaults.terminalMinutes, defaults.networkMinutes]);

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

  const embedded = feature === "ssh" && mode === "embedded";
  const setupReady = readiness !== null && readiness.ready && readiness.key === readinessKey(props.terminalShell, terminal);
  const oneSession = oneSessionSource(feature, mode, source, terminal);
  const canCreate =
    !busy &&
    (feature === "ssh"
      ? mode === "embedded"
        ? setupReady
        : servicesRead
      : feature === "tunnel"
        ? targets.length > 0
        : source !== "");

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
    if (action === "provide" && feature === "ssh" && (mode === "embedded" ? !setupReady : !servicesRead)) return;
    managerRef.current.cancel();
    setBusy(true);
    setInProgress(action);
    setLastSide(action);
    setError("");
    setCopied("");
    setTab("qr");
    setNetworkStop("");
    const g = ++generation.current;
    const text = joinRef.current.trim();
    const remembered = action === "provide" ? defaults.saveConnections && !oneSession : joinRemembered(text, defaults.saveConnections);
    setRemember(remembered);
    const screenOptions = { ...localVideo, hdr: false };
    if (feature === "screen" || feature === "remote") setLocalVideo(screenOptions);
    const setup = { feature, mode, terminal, screenMinutes, networkMinutes };
    const endpoint = endpointText({ ...setup, action, source, screenOptions, targets, allowRemote: defaults.allowRemoteConfig });
    const input = action === "join" ? text : "";
    try {
      const snapshot = asSnapshot(
        remembered
          ? await call("StartRememberedConnection", feature, action, endpoint, input, action === "join" ? "permanent" : expiryFor(provideMinutes(setup)))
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

  // Screen pages: an option change becomes the pending one until the peer reports it.
  const applyScreenOptions = async (options: VideoOptions) => {
    const change = await applyOptions(call, () => idRef.current, options, () => Date.now());
    setLocalVideo(options);
    setPending(change);
  };

  const onVideoFailure = (failedId: string) => {
    const g = generation.current;
    void videoFailure(
      call,
      failedId,
      () => idRef.current === failedId && generation.current === g,
      (snapshot) => {
        recoveryTransition();
        setCurrent(snapshot);
      },
      () => setCurrent(null),
    );
  };

  // Network session view: its stop marks the connection closed here without waiting for the next poll.
  const stopNetwork = async () => {
    const S = currentRef.current;
    if (!S) return;
    setNetworkStop("stopping");
    try {
      await call("StopConnection", S.id);
    } catch {
      if (idRef.current === S.id) setNetworkStop("failed");
      return;
    }
    if (idRef.current !== S.id) return;
    setNetworkStop("");
    setCurrent({ ...S, phase: "closed" });
    void managerRef.current.refresh();
  };

  const restartNetwork = () => {
    generation.current++;
    setCurrent(null);
    setJoinText("");
    setError("");
    setNetworkStop("");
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
  useEffect(() => {
    if (feature !== "ssh" || launchUsed.current || props.launch?.feature !== "ssh" || !props.launch.input) return;
    launchUsed.current = true;
    setJoinText(props.launch.input);
  }, [feature, props.launch]);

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

  const sshBusy = feature === "ssh" && (d.live || busy);
  const onSshBusy = props.onSshBusy;
  useEffect(() => onSshBusy?.(sshBusy), [sshBusy, onSshBusy]);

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

  const onReady = useCallback((r: Readiness | null) => setReadiness(r), []);
  const adapter = useMemo<TerminalAdapter | null>(
    () =>
      id === ""
        ? null
        : {
            read: (cursor) => call("ReadTerminal", id, cursor),
            input: (data) => call("ConnectionInput", id, "terminal-data", data),
            resize: (columns, rows) => call("ConnectionInput", id, "terminal-size", JSON.stringify({ Columns: columns, Rows: rows })),
            stop: () => call("StopConnection", id),
          },
    [id],
  );

  // texts of the page
  const keys = copyKeys[feature] ?? copyKeys.tunnel;
  const shortName = firstLine(t(shortNameKey[feature] ?? 104));
  const title = embedded ? s("Connect to a terminal") : t(keys[0]);
  const createTitle = embedded ? s("Share this terminal") : t(keys[1]);
  const createText = embedded ? s("Open a temporary terminal as the selected Linux user. No SSH installation needed.") : t(keys[2]);
  const joinTitle = feature === "ssh" ? s("Join an SSH connection") : t(keys[3]);
  const joinHelp = feature === "ssh" ? s("Use the invitation. The connection type is detected automatically.") : t(keys[4]);
  const createAction = embedded ? s("Create invitation") : t(keys[5]);

  const status = statusLine(feature, current, d, t, s);

  const joinOrNetwork = !!current && (current.action === "join" || d.network) && !d.progress && !d.wordsStage;
  const kicker = d.portSetup ? s("Configure local endpoints") : joinOrNetwork ? status : shortName;
  const heading = manager.view === "active" ? s("Active connections") : manager.view === "history" ? s("Connection history") : joinOrNetwork ? shortName : title;

  const countdown = countdownText(current, d, t);
  const rememberNote = (
    <p className="hint remember-note">{s("Connection saving is enabled for all three pairing methods. Either side can reconnect while authorization remains valid.")}</p>
  );

  const recovery = recoveryTexts(feature, current, d, t, s, locale);
  const restartLabel = current?.action === "join" ? t(1693) : t(1576);

  const errorLine = error !== "" && (
    <p className="form-error" role="alert" data-testid="page-error">
      {error}
    </p>
  );
  const errorHere = error !== "" && (!!current || lastSide === "");

  const authorization = current && !d.ended && current.authorizationExpiresAt !== undefined && (
    <span className="hint" data-testid="authorization">
      {s("Authorization")}{" "}
      {current.authorizationExpiresAt === 0
        ? s("No expiry")
        : (
          <bdi>
            {new Intl.DateTimeFormat(locale.startsWith("zh") ? "zh-CN" : locale, { dateStyle: "medium", timeStyle: "short" }).format(
              current.authorizationExpiresAt * 1000,
            )}
          </bdi>
        )}
    </span>
  );

  const terminalLook = { fontSize: defaults.fontSize, scrollback: defaults.scrollback, cursorBlink: defaults.cursorBlink, theme: props.theme };
  const showCancel =
    d.live && !d.portSetup && !(d.network && d.P === "active") && !d.wordsStage && !d.progress && !(d.link !== "" && !d.wordsStage) && !(feature === "remote" && d.P === "active") && !d.awaitingLink;

  const flowContent = (() => {
    if (!current) {
      return (
        <div className="choice" hidden={d.joining || d.awaitingLink}>
          <section className="card create-side" data-testid="create-side">
            <h2 className="card-title">{createTitle}</h2>
            <p className="hint">{createText}</p>
            {feature === "ssh" && (
              <div className="segmented" role="group" aria-label={s("SSH")}>
                {(["embedded", "existing"] as const).map((m) => (
                  <button key={m} type="button" className="segment" aria-pressed={mode === m} disabled={busy || d.live} onClick={() => props.onSshMode?.(m)}>
                    {m === "embedded" ? s("Built-in terminal") : s("Existing SSH service")}
                  </button>
                ))}
              </div>
            )}
            {embedded && (
              <TerminalSetup
                s={s}
                locale={locale}
                shell={props.terminalShell}
                active={active}
                options={terminal}
                onOptions={(change) => setTerminal(change)}
                entry={portEntry}
                onEntry={setPortEntry}
                onReady={onReady}
              />
            )}
            {(feature === "tunnel" || (feature === "ssh" && mode === "existing")) && (
              <div className="field-row">
                <ServicePicker
                  feature={feature === "ssh" ? "ssh" : "tunnel"}
                  selection={targets}
                  onSelection={setTargets}
                  onRead={setServicesRead}
                  active={active}
                  locale={locale}
                  disabled={busy}
                />
                <span className="label">{s("Connection duration")}</span>
                <DurationChooser label={s("Connection duration")} say={s} value={networkMinutes} onChange={setNetworkMinutes} />
              </div>
            )}
            {(feature === "screen" || feature === "remote") && (
              <div className="field-row">
                <CapturePicker value={source} onChange={setSource} busy={busy} locale={locale} />
                <QualitySliders options={localVideo} onChange={setLocalVideo} locale={locale} />
                <span className="label">{s("Connection duration")}</span>
                <DurationChooser label={s("Connection duration")} say={s} value={screenMinutes} onChange={setScreenMinutes} />
              </div>
            )}
            {oneSession && <p className="hint">{s("This source is available for this session only. Select or verify it again next time.")}</p>}
            {lastSide === "provide" && !current && errorLine}
            <button type="button" className="button button-primary" disabled={!canCreate} onClick={() => void start("provide")}>
              {createAction}
            </button>
          </section>
          <div className="join-side">
            <JoinPanel
              t={t}
              busy={busy}
              text={joinText}
              onText={setJoinText}
              onSubmit={() => {
                if (joinRef.current.trim() !== "") void start("join");
              }}
              onImport={importQR}
              label={joinTitle}
              description={joinHelp}
              wordsEnabled
              visible={active && !current}
            />
            {lastSide === "join" && !current && errorLine}
          </div>
        </div>
      );
    }
    if (d.portSetup) {
      return (
        <PortConfiguration
          key={current.id}
          connectionId={current.id}
          feature={feature}
          mappings={current.network ?? []}
          active={false}
          onDone={() => void portsConfirmed()}
          onCancel={() => void stop()}
        />
      );
    }
    if (d.recovery) {
      return (
        <RecoveryCard
          expired={d.expired}
          title={recovery.title}
          description={recovery.description}
          busy={busy}
          onRetry={recovery.canRetry ? () => void retry() : undefined}
          retryLabel={t(1575)}
          onRestart={() => void restart()}
          restartLabel={restartLabel}
        />
      );
    }
    if (d.progress) {
      return <ConnectingPanel s={s} onCancel={() => void stop()} reconnect={d.reconnecting} verification={isThreeWords(joinText)} />;
    }
    if (d.wordsStage) return <VerificationPanel s={s} snapshot={current} onCancel={() => void stop()} />;
    if (d.awaitingLink || d.link !== "") {
      return (
        <InvitationCard
          t={t}
          title={createTitle}
          tab={tab}
          onTab={setTab}
          qr={current.pairing?.qr?.[0]}
          link={d.link}
          words={current.pairing?.words}
          copied={copied}
          onCopy={copy}
          countdown={countdown}
          onCancel={() => void stop()}
          busy={busy}
          loading={d.awaitingLink}
          footer={d.remembered ? rememberNote : undefined}
        />
      );
    }
    return null;
  })();

  const loadingCard = !current && d.awaitingLink && (
    <InvitationCard
      t={t}
      title={createTitle}
      tab="qr"
      onTab={() => undefined}
      copied=""
      onCopy={() => undefined}
      countdown=""
      onCancel={() => void stop()}
      busy={false}
      loading
      footer={remember ? rememberNote : undefined}
    />
  );
  const joiningPanel = !current && d.joining && <ConnectingPanel s={s} onCancel={() => void stop()} verification={isThreeWords(joinText)} />;

  const screenView = () => {
    if (!current) return null;
    const provider = current.action === "provide";
    const stats = current.screen?.stats;
    const options = shownOptions(pendingStill(pending, stats, Date.now()) ? pending : null, current.id, stats, localVideo, provider);
    if (feature === "remote") {
      return (
        <RemoteSurface
          key={current.id}
          connectionId={current.id}
          locale={locale}
          provider={provider}
          hasVideo={current.screen?.video === true}
          stats={stats}
          width={current.screen?.width}
          height={current.screen?.height}
          options={options as VideoOptions}
          onApply={applyScreenOptions}
          onStop={() => void stop()}
          onVideoFailure={() => onVideoFailure(current.id)}
          headingSlot={headingSlot}
        />
      );
    }
    return (
      <MediaViewer
        key={current.id}
        title={t(provider ? 1605 : 1606)}
        locale={locale}
        onStop={() => void stop()}
        stopLabel={t(1610)}
        notice={t(1609)}
        options={options as VideoOptions}
        onApply={applyScreenOptions}
        stats={stats}
        width={current.screen?.width}
        height={current.screen?.height}
        headingSlot={headingSlot}
        readOnly={!provider && !stats?.requestedOptions}
      >
        {current.screen?.video === true ? (
          <VideoView
            connectionId={current.id}
            label={t(provider ? 1605 : 1606)}
            locale={locale}
            provider={provider}
            hdrControl={stats?.hdrControl === true}
            onFailure={() => onVideoFailure(current.id)}
          />
        ) : (
          <div className="video-view">
            <div className="video-loading" role="status" aria-busy="true">
              <strong>{tr(locale, "Connected")}</strong>
              <span>{tr(locale, "Preparing the picture")}</span>
            </div>
          </div>
        )}
      </MediaViewer>
    );
  };
  const networkView = () =>
    current && (
      <NetworkSession
        key={current.id}
        connectionId={current.id}
        feature={feature === "ssh" ? "ssh" : "tunnel"}
        provider={current.action === "provide"}
        ended={d.ended}
        network={current.network ?? []}
        telemetry={current.networkTelemetry as NetworkTelemetry | undefined}
        config={current.networkConfig ?? undefined}
        stopping={networkStop === "stopping"}
        stopError={networkStop === "failed"}
        onStop={() => void stopNetwork()}
        onRestart={restartNetwork}
      />
    );
  const sessionView = current && (
    <SessionView
      s={s}
      locale={locale}
      feature={feature}
      current={current}
      d={d}
      adapter={adapter}
      look={terminalLook}
      screenView={screenView}
      networkView={networkView}
    />
  );

  return (
    <div className="feature-page" data-feature={feature} data-testid={`feature-${feature}`}>
      <header className="page-head">
        <div>
          <p className="kicker">{kicker}</p>
          <h1 className="brand page-title">{heading}</h1>
        </div>
        <div className="page-head-actions">
          <div className="page-head-dock" ref={setHeadingSlot} />
          {manager.view === null && authorization}
          {manager.view === null && d.P === "active" && <ConnectionTest key={id} s={s} id={id} locale={locale} />}
          {manager.view === null && (feature === "tunnel" || (feature === "ssh" && mode === "existing")) && (
            <fieldset className="inline-fieldset" disabled={busy || d.live}>
              <ProfilesDialog
                feature={feature}
                role="provide"
                targets={targets}
                onUse={(profile) => {
                  setTargets(profile.targets.slice(0, 128));
                  generation.current++;
                  setCurrent(null);
                  manager.setView(null);
                }}
              />
            </fieldset>
          )}
          {manager.view === null ? (
            <>
              <button type="button" className="button" onClick={() => manager.open("active")}>
                {s("Active")}
              </button>
              <button type="button" className="button" onClick={() => manager.open("history")}>
                {s("History")}
              </button>
            </>
          ) : (
            <>
              <button type="button" className="button" onClick={() => void manager.refresh(true)}>
                {s("Refresh")}
              </button>
              <button type="button" className="button" onClick={() => manager.setView(null)}>
                {s("Back")}
              </button>
            </>
          )}
        </div>
        <p className="sr-only" aria-live="polite" data-testid="status-line">
          {status}
        </p>
      </header>

      {manager.view !== null ? (
        <ManagerView s={s} locale={locale} m={manager} />
      ) : (
        <>
          <RestoredNotice s={s} feature={feature} current={current} m={manager} busy={busy} />
          {(!current || d.flow) && (
            <FlowFrame stage={d.flow ? "flow" : "entry"} recovery={d.recovery}>
              <div className={recoveryAnimating ? "flow-body recovering" : "flow-body"}>
                {loadingCard}
                {joiningPanel}
                {flowContent}
              </div>
            </FlowFrame>
          )}
          {sessionView}
          {d.ended && !d.recovery && !d.network && (
            <button type="button" className="button button-primary" disabled={busy} onClick={() => void restart()}>
              {restartLabel}
            </button>
          )}
          {errorHere && errorLine}
          {showCancel && (
            <button type="button" className="button" onClick={() => void stop()}>
              {t(d.P === "active" ? 1079 : 1577)}
            </button>
          )}
          <DataNotice t={t} />
        </>
      )}
    </div>
  );
}
