import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import * as Checkbox from "@radix-ui/react-checkbox";
import { Camera, Check, Folder, Keyboard, Mic, Monitor, Network, SquareTerminal, X } from "lucide-react";
import { call, withTimeout } from "../../api/call";
import { usePoll } from "../../api/usePoll";
import { quit } from "../../api/windowCommands";
import { revealPart } from "../../components/motion";
import { applyRoot, fetchState } from "../../shell/pageState";
import {
  allReady,
  checkFailed,
  gateText,
  optionalChecks,
  readyCount,
  requiredChecks,
  twoDigits,
  type AccessItem,
} from "./gateText";

const icons: Record<string, typeof Monitor> = {
  screen: Monitor,
  input: Keyboard,
  storage: Folder,
  network: Network,
  terminal: SquareTerminal,
  camera: Camera,
  microphone: Mic,
};

export const readyPollMs = 5000;

export function Gate({ children }: { children: () => ReactNode }) {
  const [entered, setEntered] = useState(false);
  const [items, setItems] = useState<AccessItem[]>([]);
  const [consented, setConsented] = useState(false);
  const [busy, setBusy] = useState(false);
  const [ticked, setTicked] = useState(false);
  const [error, setError] = useState("");
  const [language, setLanguage] = useState("zh");
  const checking = useRef(false);
  const polling = useRef(false);

  const check = useCallback(async () => {
    if (checking.current) return;
    checking.current = true;
    setBusy(true);
    setItems([]);
    setError("");
    try {
      const state = await fetchState(15000);
      setLanguage(state.locale);
      applyRoot(state);
      const access = await withTimeout(call("CheckStartupAccess"), 15000);
      const list = Array.isArray(access?.items) ? access.items : [];
      setItems(list);
      setConsented(access?.consented === true);
      if (access?.consented === true && allReady(list)) {
        await withTimeout(call("CompleteStartupAccess", false), 15000);
        setEntered(true);
      }
    } catch {
      setError(checkFailed);
    } finally {
      checking.current = false;
      setBusy(false);
    }
  }, []);

  useEffect(() => {
    void check();
  }, [check]);

  // While entered, keep asking whether access still holds; only an explicit false
  // returns to the gate.
  const ask = useCallback(async () => {
    if (polling.current) return;
    polling.current = true;
    try {
      const ready = await call("StartupAccessReady");
      if (ready === false) {
        setEntered(false);
        setTicked(false);
        void check();
      }
    } catch {
      // the next round asks again
    } finally {
      polling.current = false;
    }
  }, [check]);
  usePoll(ask, readyPollMs, { enabled: entered, wait: true });
  useEffect(() => {
    if (!entered) return;
    const onFocus = () => void ask();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [entered, ask]);

  const t = gateText(language);
  const ready = allReady(items);
  const canAuthorize = !busy && ready && (consented || ticked);

  const authorize = async () => {
    if (!canAuthorize) return;
    setError("");
    try {
      await withTimeout(call("CompleteStartupAccess", ticked), 15000);
      setEntered(true);
    } catch {
      setError(t.accessChanged);
    }
  };

  if (entered) return <>{children()}</>;

  const status = (id: string) => {
    const item = items.find((entry) => entry?.id === id);
    if (!item) {
      return (
        <span className="gate-status gate-status-checking">
          <span className="gate-dot" aria-hidden="true" />
          {t.checking}
        </span>
      );
    }
    if (item.ready === true) {
      return (
        <span className="gate-status gate-status-ready">
          <Check size={15} aria-hidden="true" />
          {t.ready}
        </span>
      );
    }
    return (
      <span className="gate-status gate-status-bad" aria-label={t.names[id as keyof typeof t.names] + t.needsAttention}>
        {typeof item.reason === "string" && item.reason !== "" && <code className="gate-reason">{item.reason}</code>}
        <X size={15} aria-hidden="true" />
      </span>
    );
  };

  const entry = (id: string, optional: boolean) => {
    const Icon = icons[id];
    return (
      <li key={id} className="gate-item" data-check={id} {...revealPart(3 + [...requiredChecks, ...optionalChecks].indexOf(id as never))}>
        <span className="gate-icon">
          <Icon size={17} aria-hidden="true" />
        </span>
        <span className="gate-name">{t.names[id as keyof typeof t.names]}</span>
        {optional ? <span className="gate-status gate-status-optional">{t.whenNeeded}</span> : status(id)}
      </li>
    );
  };

  return (
    // The gate's texts are Chinese or English; they keep their own direction under an Arabic root.
    <div className="gate" lang={language === "zh" ? "zh" : "en"} dir="ltr">
      <header className="titlebar titlebar-compact" data-drag="">
        <span className="titlebar-brand brand">Cadrem</span>
        <span className="titlebar-spacer" />
        <button type="button" className="gate-exit" onClick={() => void quit().catch(() => undefined)}>
          {t.exit}
        </button>
      </header>
      <main className="gate-body">
        <section className="gate-card panel" data-reveal="" aria-labelledby="gate-heading">
          <p className="gate-kicker" {...revealPart(0)}>
            {t.kicker}
          </p>
          <div className="gate-head" {...revealPart(1)}>
            <h1 id="gate-heading" className="brand">
              {t.heading}
            </h1>
            <p className="gate-counter" data-testid="gate-counter">
              <strong>
                {twoDigits(readyCount(items))} / {twoDigits(requiredChecks.length)}
              </strong>{" "}
              {t.checksReady}
            </p>
          </div>
          <p className="gate-intro" {...revealPart(2)}>
            {t.intro}
          </p>
          <ul className="gate-list">
            <li className="gate-group">
              {t.runtime}
            </li>
            {requiredChecks.map((id) => entry(id, false))}
            <li className="gate-group">
              {t.device} · {t.optional}
            </li>
            {optionalChecks.map((id) => entry(id, true))}
          </ul>
          {!consented && (
            <label className="gate-consent" {...revealPart(3)}>
              <Checkbox.Root
                className="checkbox"
                checked={ticked}
                onCheckedChange={(value) => setTicked(value === true)}
                aria-label={t.consent}
              >
                <Checkbox.Indicator>
                  <Check size={14} aria-hidden="true" />
                </Checkbox.Indicator>
              </Checkbox.Root>
              <span>{t.consent}</span>
            </label>
          )}
          <p className="gate-note" {...revealPart(4)}>
            {t.note}
          </p>
          {error !== "" && (
            <p className="gate-error" role="alert">
              {error}
            </p>
          )}
          <div className="gate-actions" {...revealPart(5)}>
            <button type="button" className="button" disabled={busy} onClick={() => void check()}>
              {busy ? t.checking + "…" : t.checkAgain}
            </button>
            <button type="button" className="button button-primary" disabled={!canAuthorize} onClick={() => void authorize()}>
              {t.authorize}
            </button>
          </div>
        </section>
      </main>
    </div>
  );
}
