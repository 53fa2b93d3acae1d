import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { call } from "../../../api/call";
import { motionReduced } from "../../../components/motion";
import { clockText, verificationSeconds } from "../rules";
import type { Say } from "../texts";
import type { Snapshot } from "../types";

const preparingPhases = ["words-approval", "words-waiting"];
const workingPhases = ["words-confirming", "words-acknowledging", "words-delivering", "words-completed", "confirming"];

// Digits typed or pasted into field i fill it and the fields after it.
export function enterDigits(fields: string[], at: number, typed: string): { fields: string[]; focus: number } {
  const digits = typed.replace(/\D/g, "").slice(0, 4);
  const next = [...fields];
  if (digits === "") {
    next[at] = "";
    return { fields: next, focus: at };
  }
  for (let k = 0; k < digits.length && at + k < 4; k++) next[at + k] = digits[k];
  return { fields: next, focus: Math.min(3, at + digits.length) };
}

export function VerificationPanel({
  s,
  snapshot,
  onCancel,
  onConfirm,
}: {
  s: Say;
  snapshot: Snapshot;
  onCancel: () => void;
  onConfirm?: (digits: string) => Promise<unknown>;
}) {
  const view = snapshot.pairing ?? {};
  const phase = view.phase ?? "";
  const provide = snapshot.action === "provide";
  const [fields, setFields] = useState(["", "", "", ""]);
  const [submitting, setSubmitting] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [now, setNow] = useState(() => Date.now());
  const lastAttempts = useRef(view.attemptsRemaining);
  const inputs = useRef<(HTMLInputElement | null)[]>([]);
  const row = useRef<HTMLDivElement>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    const timer = setInterval(() => setNow(Date.now()), 250);
    return () => {
      mounted.current = false;
      clearInterval(timer);
    };
  }, []);

  // A new deadline starts a new round.
  useEffect(() => {
    setFields(["", "", "", ""]);
    setError("");
  }, [view.verificationDeadline]);

  useEffect(() => {
    setBusy(false);
  }, [phase, view.verificationDeadline, view.attemptsRemaining]);

  useEffect(() => {
    const before = lastAttempts.current;
    lastAttempts.current = view.attemptsRemaining;
    if (provide || before === undefined || view.attemptsRemaining === undefined) return;
    if (view.attemptsRemaining < before) {
      setFields(["", "", "", ""]);
      setError(s("The digits did not match. Check with the peer and try again."));
      inputs.current[0]?.focus();
    }
  }, [view.attemptsRemaining, provide, s]);

  useEffect(() => {
    const el = row.current;
    if (error === "" || !el || motionReduced() || typeof el.animate !== "function") return;
    el.animate(
      [{ transform: "translateX(0)" }, { transform: "translateX(-6px)" }, { transform: "translateX(5px)" }, { transform: "translateX(-3px)" }, { transform: "translateX(0)" }],
      { duration: 340, easing: "ease-in-out" },
    );
  }, [error]);

  const remaining = verificationSeconds(view.verificationDeadline, view.expiresAt, now);
  const ended = remaining === 0 || view.attemptsRemaining === 0 || phase === "words-exhausted";
  const preparing = preparingPhases.includes(phase);
  const working = submitting || busy || workingPhases.includes(phase);
  const complete = fields.every((f) => /^\d$/.test(f));

  const title = ended
    ? s("Verification round ended")
    : preparing
      ? s("Preparing verification…")
      : working
        ? s("Verifying and connecting…")
        : provide
          ? s("Tell the peer these four digits")
          : s("Enter the four digits shown by the peer");

  const onDigit = (i: number, value: string) => {
    const placed = enterDigits(fields, i, value);
    setFields(placed.fields);
    inputs.current[placed.focus]?.focus();
  };

  const onKey = (i: number, e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Backspace" && fields[i] === "" && i > 0) {
      e.preventDefault();
      inputs.current[i - 1]?.focus();
    }
  };

  const submit = () => {
    if (submitting || ended || !complete) return;
    const digits = fields.join("");
    setSubmitting(true);
    setBusy(true);
    setError("");
    const pending = onConfirm ? onConfirm(digits) : call("ConfirmPairing", snapshot.id, digits);
    pending
      .catch(() => {
        if (!mounted.current) return;
        setBusy(false);
        setError(s("Verification did not complete. Try again."));
      })
      .finally(() => {
        if (mounted.current) setSubmitting(false);
      });
  };

  const code = (view.code ?? "").slice(0, 4).split("");

  return (
    <section className="card verify-panel" data-testid="verification-panel">
      <header className="card-head">
        <div>
          <p className="kicker">{s("Verify the peer")}</p>
          <h2 className="card-title">{title}</h2>
        </div>
        {!ended && (
          <button type="button" className="button" onClick={onCancel}>
            {s("Cancel")}
          </button>
        )}
      </header>
      {!ended && (
        <p className="countdown" role="timer">
          {s("Verification time")} <time data-testid="verification-time">{remaining === null ? "–:––" : clockText(remaining)}</time>
        </p>
      )}
      {!ended && (
        <div ref={row} className="digit-row" dir="ltr">
          {preparing || working ? (
            <>
              {[0, 1, 2, 3].map((i) => (
                <span key={i} className="digit skeleton" />
              ))}
              {!provide && <span className="skeleton action-skeleton" />}
            </>
          ) : provide ? (
            [0, 1, 2, 3].map((i) => (
              <span key={i} className="digit" data-testid="code-digit">
                {code[i] ?? ""}
              </span>
            ))
          ) : (
            <form
              className="digit-form"
              onSubmit={(e) => {
                e.preventDefault();
                submit();
              }}
            >
              {fields.map((value, i) => (
                <input
                  key={i}
                  ref={(el) => {
                    inputs.current[i] = el;
                  }}
                  className="field digit"
                  inputMode="numeric"
                  autoComplete="one-time-code"
                  aria-label={`${s("Digit")} ${i + 1}`}
                  value={value}
                  onChange={(e) => onDigit(i, e.target.value)}
                  onKeyDown={(e) => onKey(i, e)}
                />
              ))}
              <button type="submit" className="button button-primary" disabled={submitting || !complete}>
                {s("Verify and connect")}
              </button>
            </form>
          )}
        </div>
      )}
      {ended ? (
        <>
          <p className="hint">{s("These digits have expired. Return to create a new invitation or join another.")}</p>
          <button type="button" className="button button-primary" onClick={onCancel}>
            {s("Return to create or join")}
          </button>
        </>
      ) : (
        <p className="hint">
          {provide
            ? s("Use your trusted communication channel to share the digits. Connection continues automatically after verification.")
            : s("Connection continues automatically after verification.")}
        </p>
      )}
      {view.attemptsRemaining !== undefined && (
        <p className="hint">
          {s("Attempts remaining ")}
          {view.attemptsRemaining}
        </p>
      )}
      {error !== "" && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
