import { useEffect, useMemo, useState } from "react";
import { call } from "../../api/call";
import { DataNotice } from "../../components/DataNotice";
import type { Lookup } from "../../i18n/lookup";
import { NetworkSessionPanel } from "../network/NetworkSessionPanel";
import { ScreenSession } from "../screen/ScreenSession";
import { useDefaults } from "../../shell/useDefaults";
import { FeatureHeader } from "./FeatureHeader";
import { ChoicePanel } from "./panels/ChoicePanel";
import { Flow } from "./panels/Flow";
import { pageTitles, statusLine } from "./pageTexts";
import { ManagerView, RestoredNotice } from "./saved/ManagerView";
import type { TerminalAdapter } from "./terminal/TerminalPanel";
import { SessionView } from "./SessionView";
import { makeSay } from "./texts";
import { useConnection } from "./useConnection";
import { useSetup } from "./useSetup";
import "./connection.css";
import type { Feature, SshMode } from "./types";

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

// What every feature page has in common: the heading, the pairing flow, the live session under it
// and the saved connections' lists. The connection itself is useConnection's, the set-up
// useSetup's; each feature's set-up and live view are in its own folder.
export function FeaturePage(props: FeaturePageProps) {
  const { feature, t, locale, active } = props;
  const mode: SshMode = props.sshMode ?? "embedded";
  const s = useMemo(() => makeSay(locale), [locale]);
  const defaults = useDefaults();
  const setup = useSetup(feature, mode, props.terminalShell, defaults);
  const c = useConnection({
    feature,
    mode,
    t,
    s,
    locale,
    active,
    defaults,
    sshReady: setup.sshReady,
    oneSession: setup.oneSession,
    request: setup.request,
    launch: props.launch,
  });
  const { current, d, busy, error, manager, id } = c;
  const [headingSlot, setHeadingSlot] = useState<HTMLElement | null>(null);

  const sshBusy = feature === "ssh" && (d.live || busy);
  const onSshBusy = props.onSshBusy;
  useEffect(() => onSshBusy?.(sshBusy), [sshBusy, onSshBusy]);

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

  const embedded = feature === "ssh" && mode === "embedded";
  const titles = pageTitles(feature, embedded, t, s);
  const status = statusLine(feature, current, d, t, s);
  const joinOrNetwork = !!current && (current.action === "join" || d.network) && !d.progress && !d.wordsStage;
  const kicker = d.portSetup ? s("Configure local endpoints") : joinOrNetwork ? status : titles.shortName;
  const heading =
    manager.view === "active" ? s("Active connections") : manager.view === "history" ? s("Connection history") : joinOrNetwork ? titles.shortName : titles.title;
  const restartLabel = current?.action === "join" ? t(1693) : t(1576);

  const errorLine = error !== "" && (
    <p className="form-error" role="alert" data-testid="page-error">
      {error}
    </p>
  );
  const errorHere = error !== "" && (!!current || c.lastSide === "");

  const terminalLook = { fontSize: defaults.fontSize, scrollback: defaults.scrollback, cursorBlink: defaults.cursorBlink, theme: props.theme };
  const showCancel =
    d.live && !d.portSetup && !(d.network && d.P === "active") && !d.wordsStage && !d.progress && !(d.link !== "" && !d.wordsStage) && !(feature === "remote" && d.P === "active") && !d.awaitingLink;

  const screenView = () =>
    current &&
    (feature === "screen" || feature === "remote") && (
      <ScreenSession
        feature={feature}
        current={current}
        t={t}
        locale={locale}
        localVideo={setup.localVideo}
        onLocalVideo={setup.setLocalVideo}
        currentId={c.currentId}
        following={c.following}
        onFailed={c.failed}
        onClosed={() => c.setCurrent(null)}
        onStop={() => void c.stop()}
        headingSlot={headingSlot}
      />
    );
  const networkView = () =>
    current && (
      <NetworkSessionPanel
        key={current.id}
        feature={feature === "ssh" ? "ssh" : "tunnel"}
        current={current}
        ended={d.ended}
        latest={c.latest}
        onStopped={c.networkStopped}
        onRestart={c.restartNetwork}
      />
    );

  return (
    <div className="feature-page" data-feature={feature} data-testid={`feature-${feature}`}>
      <FeatureHeader
        feature={feature}
        mode={mode}
        s={s}
        locale={locale}
        c={c}
        kicker={kicker}
        heading={heading}
        status={status}
        targets={setup.targets}
        onProfile={(targets) => {
          setup.setTargets(targets);
          c.leave();
        }}
        onHeadingSlot={setHeadingSlot}
      />

      {manager.view !== null ? (
        <ManagerView s={s} locale={locale} m={manager} />
      ) : (
        <>
          <RestoredNotice s={s} feature={feature} current={current} m={manager} busy={busy} />
          {(!current || d.flow) && (
            <Flow
              feature={feature}
              t={t}
              s={s}
              locale={locale}
              c={c}
              createTitle={titles.createTitle}
              restartLabel={restartLabel}
              choice={
                <ChoicePanel
                  feature={feature}
                  mode={mode}
                  t={t}
                  s={s}
                  locale={locale}
                  active={active}
                  terminalShell={props.terminalShell}
                  onSshMode={props.onSshMode}
                  titles={titles}
                  setup={setup}
                  c={c}
                  errorLine={errorLine}
                />
              }
            />
          )}
          {current && (
            <SessionView s={s} locale={locale} feature={feature} current={current} d={d} adapter={adapter} look={terminalLook} screenView={screenView} networkView={networkView} />
          )}
          {d.ended && !d.recovery && !d.network && (
            <button type="button" className="button button-primary" disabled={busy} onClick={() => void c.restart()}>
              {restartLabel}
            </button>
          )}
          {errorHere && errorLine}
          {showCancel && (
            <button type="button" className="button" onClick={() => void c.stop()}>
              {t(d.P === "active" ? 1079 : 1577)}
            </button>
          )}
          <DataNotice t={t} />
        </>
      )}
    </div>
  );
}
