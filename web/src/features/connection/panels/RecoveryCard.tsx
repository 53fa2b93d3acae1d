import { AlertTriangle, Clock } from "lucide-react";

export function RecoveryCard(p: {
  expired: boolean;
  title: string;
  description: string;
  busy: boolean;
  onRetry?: () => void;
  retryLabel: string;
  onRestart: () => void;
  restartLabel: string;
}) {
  const retry = p.onRetry !== undefined && !p.expired;
  return (
    <section className="card recovery-card" role="alert" data-testid="recovery-card">
      <span className="recovery-icon" aria-hidden="true">
        {p.expired ? <Clock size={22} /> : <AlertTriangle size={22} />}
      </span>
      <div className="recovery-text">
        <h2 className="card-title">{p.title}</h2>
        {p.description !== "" && <p>{p.description}</p>}
        <div className="row">
          {retry && (
            <button type="button" className="button button-primary" disabled={p.busy} onClick={p.onRetry}>
              {p.retryLabel}
            </button>
          )}
          <button type="button" className={retry ? "button" : "button button-primary"} disabled={p.busy} onClick={p.onRestart}>
            {p.restartLabel}
          </button>
        </div>
      </div>
    </section>
  );
}
