import { useEffect, useRef, useState } from "react";
import { call } from "../../../api/call";
import { DurationChooser } from "../../../components/DurationChooser";
import { Reveal } from "../../../components/Reveal";
import { terminalHint } from "../failures";
import { terminalJson } from "../rules";
import type { Say } from "../texts";
import type { TerminalCheck, TerminalOptions } from "../types";

export interface Readiness {
  key: string;
  ready: boolean;
}

const checkDelayMs = 100;
const portDelayMs = 250;
const verifyErrorMs = 3000;
const maxPassword = 512;

const unavailable: TerminalCheck = { ready: false, code: "TERMINAL_UNAVAILABLE", account: "", accountID: "", directory: "", accounts: [] };

// The key a readiness report is valid for: the shell and the options it was computed on.
export function readinessKey(shell: string, options: TerminalOptions): string {
  return (shell || "bash") + terminalJson(options);
}

export function validPort(port: number | undefined): boolean {
  return port !== undefined && Number.isInteger(port) && port >= 1 && port <= 65535;
}

// Manual port text: digits only, at most five.
export function portInput(typed: string, before: string): string {
  return /^\d{0,5}$/.test(typed) ? typed : before;
}

// The port entry outlives the set-up view, as the options do.
export interface PortEntry {
  manual: boolean;
  text: string;
}

export function TerminalSetup({
  s,
  locale,
  shell,
  active,
  options,
  onOptions,
  entry,
  onEntry,
  onReady,
}: {
  s: Say;
  locale: string;
  shell: string;
  active: boolean;
  options: TerminalOptions;
  onOptions: (change: (o: TerminalOptions) => TerminalOptions) => void;
  entry: PortEntry;
  onEntry: (entry: PortEntry) => void;
  onReady: (r: Readiness | null) => void;
}) {
  const [result, setResult] = useState<{ key: string; check: TerminalCheck } | null>(null);
  const [checking, setChecking] = useState(false);
  const [again, setAgain] = useState(0);
  const manual = entry.manual;
  const portText = entry.text;
  const [portResult, setPortResult] = useState<{ port: number; available: boolean } | null>(null);
  const choice = options.accountID ?? "";
  const [password, setPassword] = useState("");
  const [verifying, setVerifying] = useState(false);
  const [verifyError, setVerifyError] = useState("");
  const checkSeq = useRef(0);
  const verifySeq = useRef(0);
  const activeRef = useRef(active);
  activeRef.current = active;

  const checkKey = JSON.stringify([shell, options.directory, options.credential ?? ""]);

  // The environment check, 100 ms after the last change, while the page is shown.
  useEffect(() => {
    if (!active) return;
    const id = ++checkSeq.current;
    setChecking(true);
    const timer = setTimeout(() => {
      const probe: TerminalOptions = { ...options, port: 0 };
      if (!options.credential) delete probe.accountID;
      call("CheckTerminal", terminalJson(probe)).then(
        (check) => {
          if (id !== checkSeq.current) return;
          setChecking(false);
          setResult({ key: checkKey, check: { ...unavailable, ...(check ?? {}), accounts: check?.accounts ?? [] } });
        },
        () => {
          if (id !== checkSeq.current) return;
          setChecking(false);
          setResult({ key: checkKey, check: unavailable });
        },
      );
    }, checkDelayMs);
    return () => clearTimeout(timer);
    // the check runs on its key, not on every option change
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [checkKey, active, again]);

  // The manual port, 250 ms after the last change.
  const port = manual ? Number(portText) : 0;
  useEffect(() => {
    if (!manual || !validPort(port)) return;
    let current = true;
    const timer = setTimeout(() => {
      call("CheckTerminalPort", port).then(
        (r) => current && setPortResult({ port, available: r?.available === true && r?.port === port }),
        () => current && setPortResult({ port, available: false }),
      );
    }, portDelayMs);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [manual, port]);

  // Hiding the page forgets the password and makes a running verification stale.
  useEffect(() => {
    if (active) return;
    setPassword("");
    verifySeq.current++;
    setVerifying(false);
  }, [active]);

  useEffect(() => {
    if (verifyError === "") return;
    const timer = setTimeout(() => setVerifyError(""), verifyErrorMs);
    return () => clearTimeout(timer);
  }, [verifyError]);

  const check = result && result.key === checkKey ? result.check : null;
  const needsVerify = choice !== "" && choice !== (check?.accountID ?? "");
  const portOk = !manual || (validPort(port) && portResult?.port === port && portResult.available);
  const ready = !!check && check.ready && portOk && (!needsVerify || !!options.credential) && !verifying;

  useEffect(() => {
    onReady(check ? { key: readinessKey(shell, options), ready } : null);
  }, [check, ready, shell, options, onReady]);

  const revoke = (credential: string | undefined) => {
    if (credential) call("RevokeTerminalAccount", credential).catch(() => undefined);
  };

  const chooseAccount = (id: string) => {
    revoke(options.credential);
    setPassword("");
    setVerifyError("");
    verifySeq.current++;
    setVerifying(false);
    onOptions((o) => {
      const next = { ...o, accountID: id, directory: "" };
      delete next.credential;
      return next;
    });
  };

  const verify = () => {
    const id = ++verifySeq.current;
    const secret = password;
    setVerifying(true);
    setPassword("");
    call("VerifyTerminalAccount", terminalJson(options), choice, secret).then(
      (r) => {
        if (id !== verifySeq.current || !activeRef.current) {
          revoke(r?.credential);
          return;
        }
        setVerifying(false);
        if (!r?.credential) {
          setVerifyError(s("Account verification failed. Check credentials and account permissions."));
          return;
        }
        onOptions((o) => ({ ...o, credential: r.credential, accountID: choice, directory: "" }));
      },
      () => {
        if (id !== verifySeq.current) return;
        setVerifying(false);
        setVerifyError(s("Account verification failed. Check credentials and account permissions."));
      },
    );
  };

  const reset = () => {
    revoke(options.credential);
    onEntry({ manual: false, text: "" });
    setPortResult(null);
    onOptions((o) => {
      const next = { ...o, directory: "" };
      delete next.port;
      delete next.credential;
      delete next.accountID;
      return next;
    });
  };

  const portStatus = !manual
    ? ""
    : portText === ""
      ? s("Enter a port number")
      : !validPort(port)
        ? s("Port must be 1–65535")
        : portResult?.port !== port
          ? s("Checking environment…")
          : portResult.available
            ? s("Available")
            : s("Port is occupied or unavailable. Choose another.");

  const currentName = check?.accounts.find((a) => a.current)?.name ?? check?.account ?? "";
  const fieldsOff = !check;
  const verified = !!options.credential && needsVerify;

  return (
    <div className="terminal-setup" data-testid="terminal-setup">
      <div className="field-row">
        <label htmlFor="terminal-port-mode">{s("Local port")}</label>
        <select
          id="terminal-port-mode"
          className="field"
          disabled={fieldsOff}
          value={manual ? "manual" : "auto"}
          onChange={(e) => {
            const next = e.target.value === "manual";
            onEntry({ manual: next, text: next ? portText : "" });
            if (!next) {
              setPortResult(null);
              onOptions((o) => ({ ...o, port: 0 }));
            }
          }}
        >
          <option value="auto">{s("Assigned automatically")}</option>
          <option value="manual">{s("Enter manually")}</option>
        </select>
        {manual && (
          <>
            <label htmlFor="terminal-port" className="sr-only">
              {s("Port number")}
            </label>
            <input
              id="terminal-port"
              className="field port-field"
              inputMode="numeric"
              placeholder="1–65535"
              aria-label={s("Port number")}
              value={portText}
              onChange={(e) => {
                const text = portInput(e.target.value, portText);
                onEntry({ manual: true, text });
                const n = Number(text);
                onOptions((o) => ({ ...o, port: validPort(n) ? n : 0 }));
              }}
            />
            <span className="status-mark" role="status" data-testid="port-status">
              {portStatus}
            </span>
          </>
        )}
        <p className="hint">{s("Loopback only. No need to open or enter port 22.")}</p>
      </div>

      <div className="field-row">
        <label htmlFor="terminal-user">{s("User")}</label>
        <select id="terminal-user" className="field" disabled={fieldsOff} value={choice} onChange={(e) => chooseAccount(e.target.value)}>
          <option value="">
            {s("Detect automatically")}
            {currentName ? ` · ${currentName}` : ""}
          </option>
          {(check?.accounts ?? []).map((a) => (
            <option key={a.id} value={a.id}>
              {a.name}
            </option>
          ))}
        </select>
        {needsVerify && (
          <div className="row">
            <input
              type="password"
              className="field"
              aria-label={s("Password")}
              maxLength={maxPassword}
              disabled={verifying || verified}
              placeholder={verified ? s("Verified") : ""}
              value={password}
              onChange={(e) => setPassword(e.target.value.slice(0, maxPassword))}
            />
            <button type="button" className="button" disabled={verifying || verified || password === ""} onClick={verify}>
              {verifying ? s("Verifying…") : verified ? s("Verified") : verifyError ? s("Verification failed") : s("Verify account")}
            </button>
          </div>
        )}
        {verifyError !== "" && (
          <p className="form-error" role="alert">
            {verifyError}
          </p>
        )}
      </div>

      <div className="field-row">
        <span className="label">{s("Connection duration")}</span>
        <DurationChooser
          label={s("Connection duration")}
          say={s}
          value={options.minutes}
          disabled={fieldsOff}
          onChange={(minutes) => onOptions((o) => ({ ...o, minutes }))}
        />
      </div>

      <Reveal revealKey={ready ? "ready" : "status"}>
        {!ready && (
          <div className="setup-status" role="status">
            {(checking || !check) && <span className="spinner" aria-hidden="true" />}
            <span>{checking || !check ? s("Checking environment…") : s("Environment check failed")}</span>
            {check && !check.ready && <p className="hint">{terminalHint(check.code, locale)}</p>}
            <button
              type="button"
              className="button"
              onClick={() => {
                setResult(null);
                setAgain((n) => n + 1);
              }}
            >
              {s("Check again")}
            </button>
            {(options.directory || options.port || options.credential) && (
              <button type="button" className="button" onClick={reset}>
                {s("Reset to automatic")}
              </button>
            )}
          </div>
        )}
      </Reveal>
    </div>
  );
}
