import { useCallback, useEffect, useRef, useState } from "react";
import "./diagnostics.css";
import { call } from "../../api/call";
import { usePoll } from "../../api/usePoll";
import { healthLine, healthRows, healthTexts, pick, type HealthState } from "./health";

export const healthPollMs = 650;

function rootIsChinese(): boolean {
  return (document.documentElement.lang || "").toLowerCase().startsWith("zh");
}

// The module check dialog's body: starts a check when shown, polls while it is busy.
export function ModuleCheckView() {
  const zh = rootIsChinese();
  const [state, setState] = useState<HealthState | null>(null);
  const [error, setError] = useState("");
  const generation = useRef(0);
  // The language is read when a text is made, so a change of language starts no new check.
  const zhNow = useRef(zh);
  zhNow.current = zh;

  const read = useCallback(async () => {
    const mine = ++generation.current;
    try {
      const s = await call("HealthCheckState");
      if (mine === generation.current) {
        setState(s);
        setError("");
      }
    } catch {
      if (mine === generation.current) setError(pick(healthTexts.unavailable, zhNow.current));
    }
  }, []);

  const start = useCallback(async () => {
    const mine = ++generation.current;
    try {
      const s = await call("StartHealthCheck");
      if (mine === generation.current) {
        setState(s);
        setError("");
      } else {
        void read();
      }
    } catch {
      if (mine === generation.current) setError(pick(healthTexts.startFailed, zhNow.current));
    }
  }, [read]);

  const cancel = useCallback(async () => {
    try {
      await call("CancelHealthCheck");
      await read();
    } catch {
      setError(pick(healthTexts.cancelFailed, zhNow.current));
    }
  }, [read]);

  useEffect(() => {
    void start();
    return () => {
      generation.current++;
    };
  }, [start]);

  const busy = state?.busy === true;
  usePoll(read, healthPollMs, { enabled: busy, wait: true });

  return (
    <div className="health-view">
      <div className="health-actions">
        <button type="button" disabled={busy} onClick={() => void start()}>
          {busy ? pick(healthTexts.checking, zh) : pick(healthTexts.again, zh)}
        </button>
        <button type="button" disabled={!busy} onClick={() => void cancel()}>
          {pick(healthTexts.cancel, zh)}
        </button>
      </div>
      <p className="health-line" role={error ? "alert" : "status"}>
        {healthLine(state, error, zh)}
      </p>
      <ul className="health-items">
        {healthRows(state, zh, typeof window.cadrem?.call === "function").map((row) => (
          <li key={row.id} data-item={row.id}>
            <span className="health-label">{row.label}</span>
            <span className="health-version">{row.version}</span>
            <span className={"badge badge-" + row.tone}>{row.statusLabel}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
