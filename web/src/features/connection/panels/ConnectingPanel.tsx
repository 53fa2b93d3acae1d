import type { Say } from "../texts";

export function ConnectingPanel({
  s,
  onCancel,
  reconnect = false,
  verification = true,
}: {
  s: Say;
  onCancel: () => void;
  reconnect?: boolean;
  verification?: boolean;
}) {
  if (verification && !reconnect) {
    return (
      <section className="card verify-panel" data-testid="connecting-panel">
        <header className="card-head">
          <div>
            <p className="kicker">{s("Verify the peer")}</p>
            <h2 className="card-title">{s("Preparing verification…")}</h2>
          </div>
          <button type="button" className="button" onClick={onCancel}>
            {s("Cancel")}
          </button>
        </header>
        <p className="countdown" role="timer">
          {s("Verification time")} <time>–:––</time>
        </p>
        <div className="digit-row" dir="ltr">
          {[0, 1, 2, 3].map((i) => (
            <span key={i} className="digit skeleton" />
          ))}
        </div>
        <p className="hint">{s("Verify the four digits when they are ready.")}</p>
      </section>
    );
  }
  return (
    <section className="card progress-panel" data-testid="connecting-panel" aria-busy="true">
      <span className="spinner" aria-hidden="true" />
      <div>
        <p className="kicker">{reconnect ? s("Restore session") : s("Connect to peer")}</p>
        <h2 className="card-title">{reconnect ? s("Restoring connection…") : s("Preparing connection…")}</h2>
        <p className="hint">
          {reconnect
            ? s("Reconnecting with the saved authorization.")
            : s("Contacting the peer through your invitation. The session will open when connected.")}
        </p>
      </div>
      <button type="button" className="button" onClick={onCancel}>
        {s("Cancel connection")}
      </button>
    </section>
  );
}
