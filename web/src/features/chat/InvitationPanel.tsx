import type { Lookup } from "../../i18n/lookup";
import type { Invitation } from "./model";

export interface InvitationPanelProps {
  tt: Lookup;
  invite: Invitation;
  // the request that made it, to make it again
  pending: { mode: "create" | "join" } | null;
  // seconds until it expires, when it says
  left: number | null;
  expired: boolean;
  failedInvite: boolean;
  code: string;
  onCode(code: string): void;
  onAgain(): void;
  onCancel(): void;
  onConfirm(code: string): void;
  onCopyFailed(): void;
}

// An invitation under way: its link, words and code while it is offered, the code check, and
// what it came to when it expired or failed.
export function InvitationPanel({ tt, invite, pending, left, expired, failedInvite, code, onCode, onAgain, onCancel, onConfirm, onCopyFailed }: InvitationPanelProps) {
  return (
    <div className="chat-card" data-testid="chat-invitation">
      {expired ? (
        <>
          <h2>{tt(1691)}</h2>
          <p>{tt(1692)}</p>
          <div className="dialog-actions">
            {pending?.mode === "create" && (
              <button type="button" className="button button-primary" onClick={onAgain}>
                {tt(1576)}
              </button>
            )}
            <button type="button" className="button" onClick={onCancel}>
              {tt(2179)}
            </button>
          </div>
        </>
      ) : failedInvite ? (
        <>
          <h2>{tt(1573)}</h2>
          <p>{tt(2113)}</p>
          <div className="dialog-actions">
            <button type="button" className="button button-primary" onClick={onAgain}>
              {pending?.mode === "create" ? tt(1576) : tt(1693)}
            </button>
            <button type="button" className="button" onClick={onCancel}>
              {tt(2179)}
            </button>
          </div>
        </>
      ) : invite.phase.startsWith("verify") ? (
        <>
          <h2>{tt(2116)}</h2>
          {invite.code && <div className="chat-code">{invite.code}</div>}
          {invite.phase === "verify-input" && (
            <div className="chat-compose-row">
              <input
                aria-label={tt(2116)}
                inputMode="numeric"
                maxLength={4}
                value={code}
                onChange={(e) => onCode(e.target.value.replace(/\D/g, "").slice(0, 4))}
              />
              <button
                type="button"
                className="button button-primary"
                disabled={code.length !== 4}
                onClick={() => onConfirm(code)}
              >
                {tt(2117)}
              </button>
            </div>
          )}
          {invite.attemptsRemaining ? (
            <div className="chat-note">
              {tt(2118)}: {invite.attemptsRemaining}
            </div>
          ) : null}
          {invite.error && <div className="chat-alert">{invite.error}</div>}
        </>
      ) : invite.link ? (
        <>
          <h2>{tt(2106)}</h2>
          {left !== null && (
            <div className="chat-note">
              {tt(1690)} {Math.floor(left / 60)}:{String(left % 60).padStart(2, "0")}
            </div>
          )}
          {invite.qr?.[0] && <img alt={tt(2109)} src={invite.qr[0]} width={160} height={160} />}
          <div className="chat-field">
            <span>{tt(2107)}</span>
            <code className="chat-code" data-testid="chat-link">
              {invite.link}
            </code>
          </div>
          {invite.words && (
            <div className="chat-field">
              <span>{tt(2108)}</span>
              <code className="chat-code">{invite.words}</code>
            </div>
          )}
          <div className="dialog-actions">
            <button
              type="button"
              className="button"
              onClick={() => navigator.clipboard.writeText(invite.link ?? "").catch(onCopyFailed)}
            >
              {tt(2110)}
            </button>
            <button type="button" className="button" onClick={onCancel}>
              {tt(2111)}
            </button>
          </div>
        </>
      ) : (
        <>
          <h2>{pending?.mode === "create" ? tt(2106) : tt(2124)}</h2>
          <p className="chat-note">{tt(1080)}</p>
          <button type="button" className="button" onClick={onCancel}>
            {tt(2111)}
          </button>
        </>
      )}
    </div>
  );
}
