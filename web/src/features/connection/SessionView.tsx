import "@xterm/xterm/css/xterm.css";
import { lazy, Suspense, type ReactNode } from "react";
import type { Derived } from "./rules";
import { ConsentDetails } from "./terminal/ConsentDetails";
import type { TerminalAdapter, TerminalLook } from "./terminal/TerminalPanel";
import type { Say } from "./texts";
import type { Feature, Snapshot } from "./types";

// the terminal widget is large and only the SSH page's sessions need it
const TerminalPanel = lazy(() => import("./terminal/TerminalPanel").then((m) => ({ default: m.TerminalPanel })));

// The live view of a connection under the flow: the terminal here; the screen and network views come built by the
// page, which holds the state they act on.
export function SessionView({
  s,
  locale,
  feature,
  current,
  d,
  adapter,
  look,
  screenView,
  networkView,
}: {
  s: Say;
  locale: string;
  feature: Feature;
  current: Snapshot;
  d: Derived;
  adapter: TerminalAdapter | null;
  look: TerminalLook;
  screenView: () => ReactNode;
  networkView: () => ReactNode;
}) {
  if (current.terminal && d.P === "active" && adapter) {
    const loading = <section className="card terminal-panel" aria-busy="true" />;
    if (current.action === "join") {
      return (
        <Suspense fallback={loading}>
          <TerminalPanel key={current.id} s={s} adapter={adapter} readOnly={false} look={look} />
        </Suspense>
      );
    }
    return (
      <section className="session" data-testid="terminal-shared">
        <h2 className="card-title">{s("Your terminal is shared")}</h2>
        <p className="hint">{s("Keep this window open. Disconnecting ends the shell and its child processes.")}</p>
        <ConsentDetails s={s} consent={current.terminal} locale={locale} />
        <Suspense fallback={loading}>
          <TerminalPanel key={current.id} s={s} adapter={adapter} readOnly look={look} />
        </Suspense>
      </section>
    );
  }
  if (current.terminal && d.P === "connecting") {
    return (
      <section className="session">
        <h2 className="card-title">{s("Waiting for peer approval")}</h2>
        <ConsentDetails s={s} consent={current.terminal} locale={locale} />
      </section>
    );
  }
  if (d.networkSession) return networkView();
  if ((feature === "screen" || feature === "remote") && d.P === "active") return screenView();
  return null;
}
