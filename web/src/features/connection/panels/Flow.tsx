import type { ReactNode } from "react";
import { FlowFrame } from "../../../components/FlowFrame";
import type { Lookup } from "../../../i18n/lookup";
import { PortConfiguration } from "../../network";
import { countdownText, recoveryTexts } from "../pageTexts";
import { isThreeWords } from "../rules";
import type { Say } from "../texts";
import type { Feature } from "../types";
import type { Connection } from "../useConnection";
import { ConnectingPanel } from "./ConnectingPanel";
import { InvitationCard } from "./InvitationCard";
import { RecoveryCard } from "./RecoveryCard";
import { VerificationPanel } from "./VerificationPanel";

export interface FlowProps {
  feature: Feature;
  t: Lookup;
  s: Say;
  locale: string;
  c: Connection;
  createTitle: string;
  restartLabel: string;
  // the choice shown before a connection
  choice: ReactNode;
}

// The pairing flow in its frame: the choice, then the invitation, the verification, the progress
// or the recovery, whichever the connection is at.
export function Flow({ feature, t, s, locale, c, createTitle, restartLabel, choice }: FlowProps) {
  const { current, d, busy } = c;
  const stop = () => void c.stop();
  const rememberNote = (
    <p className="hint remember-note">{s("Connection saving is enabled for all three pairing methods. Either side can reconnect while authorization remains valid.")}</p>
  );

  const content = (() => {
    if (!current) return choice;
    if (d.portSetup) {
      return (
        <PortConfiguration
          key={current.id}
          connectionId={current.id}
          feature={feature}
          mappings={current.network ?? []}
          active={false}
          onDone={() => void c.portsConfirmed()}
          onCancel={stop}
        />
      );
    }
    if (d.recovery) {
      const recovery = recoveryTexts(feature, current, d, t, s, locale);
      return (
        <RecoveryCard
          expired={d.expired}
          title={recovery.title}
          description={recovery.description}
          busy={busy}
          onRetry={recovery.canRetry ? () => void c.retry() : undefined}
          retryLabel={t(1575)}
          onRestart={() => void c.restart()}
          restartLabel={restartLabel}
        />
      );
    }
    if (d.progress) {
      return <ConnectingPanel s={s} onCancel={stop} reconnect={d.reconnecting} verification={isThreeWords(c.joinText)} />;
    }
    if (d.wordsStage) return <VerificationPanel s={s} snapshot={current} onCancel={stop} />;
    if (d.awaitingLink || d.link !== "") {
      return (
        <InvitationCard
          t={t}
          title={createTitle}
          tab={c.tab}
          onTab={c.setTab}
          qr={current.pairing?.qr?.[0]}
          link={d.link}
          words={current.pairing?.words}
          copied={c.copied}
          onCopy={c.copy}
          countdown={countdownText(current, d, t)}
          onCancel={stop}
          busy={busy}
          loading={d.awaitingLink}
          footer={d.remembered ? rememberNote : undefined}
        />
      );
    }
    return null;
  })();

  return (
    <FlowFrame stage={d.flow ? "flow" : "entry"} recovery={d.recovery}>
      <div className={c.recoveryAnimating ? "flow-body recovering" : "flow-body"}>
        {!current && d.awaitingLink && (
          <InvitationCard
            t={t}
            title={createTitle}
            tab="qr"
            onTab={() => undefined}
            copied=""
            onCopy={() => undefined}
            countdown=""
            onCancel={stop}
            busy={false}
            loading
            footer={c.remember ? rememberNote : undefined}
          />
        )}
        {!current && d.joining && <ConnectingPanel s={s} onCancel={stop} verification={isThreeWords(c.joinText)} />}
        {content}
      </div>
    </FlowFrame>
  );
}
