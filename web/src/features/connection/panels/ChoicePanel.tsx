import type { ReactNode } from "react";
import type { Lookup } from "../../../i18n/lookup";
import { NetworkSetup } from "../../network/NetworkSetup";
import { ScreenSetup } from "../../screen/ScreenSetup";
import type { Connection } from "../useConnection";
import type { PageTitles } from "../pageTexts";
import { TerminalSetup } from "../terminal/TerminalSetup";
import type { Say } from "../texts";
import type { Feature, SshMode } from "../types";
import type { Setup } from "../useSetup";
import { JoinPanel } from "./JoinPanel";

export interface ChoicePanelProps {
  feature: Feature;
  mode: SshMode;
  t: Lookup;
  s: Say;
  locale: string;
  active: boolean;
  terminalShell: string;
  onSshMode?(mode: SshMode): void;
  titles: PageTitles;
  setup: Setup;
  c: Connection;
  errorLine: ReactNode;
}

// Before a connection: this device's offer with the feature's own set-up, beside the join.
export function ChoicePanel({ feature, mode, t, s, locale, active, terminalShell, onSshMode, titles, setup, c, errorLine }: ChoicePanelProps) {
  const { busy, d } = c;
  const embedded = feature === "ssh" && mode === "embedded";
  const canCreate = !busy && setup.ready;
  return (
    <div className="choice" hidden={d.joining || d.awaitingLink}>
      <section className="card create-side" data-testid="create-side">
        <h2 className="card-title">{titles.createTitle}</h2>
        <p className="hint">{titles.createText}</p>
        {feature === "ssh" && (
          <div className="segmented" role="group" aria-label={s("SSH")}>
            {(["embedded", "existing"] as const).map((m) => (
              <button key={m} type="button" className="segment" aria-pressed={mode === m} disabled={busy || d.live} onClick={() => onSshMode?.(m)}>
                {m === "embedded" ? s("Built-in terminal") : s("Existing SSH service")}
              </button>
            ))}
          </div>
        )}
        {embedded && (
          <TerminalSetup
            s={s}
            locale={locale}
            shell={terminalShell}
            active={active}
            options={setup.terminal}
            onOptions={(change) => setup.setTerminal(change)}
            entry={setup.portEntry}
            onEntry={setup.setPortEntry}
            onReady={setup.onReady}
          />
        )}
        {(feature === "tunnel" || (feature === "ssh" && mode === "existing")) && (
          <NetworkSetup
            feature={feature === "ssh" ? "ssh" : "tunnel"}
            s={s}
            locale={locale}
            active={active}
            busy={busy}
            targets={setup.targets}
            onTargets={setup.setTargets}
            onRead={setup.setServicesRead}
            minutes={setup.networkMinutes}
            onMinutes={setup.setNetworkMinutes}
          />
        )}
        {(feature === "screen" || feature === "remote") && (
          <ScreenSetup
            s={s}
            locale={locale}
            busy={busy}
            source={setup.source}
            onSource={setup.setSource}
            video={setup.localVideo}
            onVideo={setup.setLocalVideo}
            minutes={setup.screenMinutes}
            onMinutes={setup.setScreenMinutes}
          />
        )}
        {setup.oneSession && <p className="hint">{s("This source is available for this session only. Select or verify it again next time.")}</p>}
        {c.lastSide === "provide" && errorLine}
        <button type="button" className="button button-primary" disabled={!canCreate} onClick={() => void c.start("provide")}>
          {titles.createAction}
        </button>
      </section>
      <div className="join-side">
        <JoinPanel
          t={t}
          busy={busy}
          text={c.joinText}
          onText={c.setJoinText}
          onSubmit={() => {
            if (c.joinRef.current.trim() !== "") void c.start("join");
          }}
          onImport={c.importQR}
          label={titles.joinTitle}
          description={titles.joinHelp}
          wordsEnabled
          visible={active && !c.current}
        />
        {c.lastSide === "join" && errorLine}
      </div>
    </div>
  );
}
