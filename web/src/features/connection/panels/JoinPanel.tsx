import { useEffect, useLayoutEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { call } from "../../../api/call";
import { readClipboard } from "../../../api/windowCommands";
import type { Lookup } from "../../../i18n/lookup";
import { isThreeWords, maxJoinText, maxWordLength } from "../rules";
import { startScan, type Scan } from "./cameraScan";

export type JoinMethod = "qr" | "words" | "text";

export interface JoinProps {
  t: Lookup;
  busy: boolean;
  loading?: boolean;
  text: string;
  onText: (text: string) => void;
  onSubmit: () => void;
  onImport: () => Promise<string | null>;
  label: string;
  description?: string;
  wordsEnabled: boolean;
  visible: boolean;
}

// Where pasted words land: from the first field when exactly three, else from the field pasted into.
export function placeWords(fields: string[], at: number, pasted: string): { fields: string[]; focus: number } | null {
  const words = pasted.split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return null;
  const start = words.length === 3 ? 0 : at;
  if (start + words.length > 3 || words.some((w) => w.length > maxWordLength)) return null;
  const next = [...fields];
  words.forEach((w, i) => (next[start + i] = w));
  return { fields: next, focus: Math.min(2, start + words.length) };
}

function splitWords(text: string): string[] {
  const parts = text.split(" ");
  return [parts[0] ?? "", parts[1] ?? "", parts.slice(2).join(" ")];
}

export function JoinPanel(p: JoinProps) {
  const { t } = p;
  const loading = p.loading ?? p.busy;
  const [method, setMethod] = useState<JoinMethod>("qr");
  const [scanning, setScanning] = useState(false);
  const [error, setError] = useState("");
  const [frames, setFrames] = useState(0);
  const [pasted, setPasted] = useState(false);
  const [pasting, setPasting] = useState(false);
  const remembered = useRef<Record<string, string>>({});
  const request = useRef(0);
  const wordRefs = useRef<(HTMLInputElement | null)[]>([]);
  const textRef = useRef<HTMLTextAreaElement>(null);
  const video = useRef<HTMLVideoElement>(null);
  const scan = useRef<Scan | null>(null);
  const latest = useRef(p);
  latest.current = p;

  const fields = splitWords(p.text);
  const setFields = (next: string[]) => p.onText(next.every((f) => f === "") ? "" : next.join(" "));

  const choose = (next: JoinMethod) => {
    if (p.busy || next === method) return;
    if (method === "text" || method === "words") remembered.current[method] = p.text;
    request.current++;
    setPasted(false);
    setScanning(false);
    setError("");
    setFrames(0);
    setMethod(next);
    p.onText(remembered.current[next] ?? "");
  };

  // The camera runs only while scanning in the QR method on a shown panel.
  useEffect(() => {
    if (!scanning || method !== "qr" || !p.visible || !video.current) return;
    const s = startScan(video.current, {
      decode: (frame) => call("DecodePairingFrame", frame),
      join: (texts) => call("JoinPairingFrames", texts),
      visible: () => latest.current.visible,
      onCount: setFrames,
      onJoined: (text) => {
        latest.current.onText(text);
        remembered.current.text = text;
        setScanning(false);
        setMethod("text");
      },
      onMismatch: () => setError(t(1414)),
      onFail: () => {
        setScanning(false);
        setError(t(1412));
      },
    });
    scan.current = s;
    return () => {
      s.stop();
      scan.current = null;
    };
  }, [scanning, method, p.visible, t]);

  useEffect(() => {
    if (!p.visible && scanning) setScanning(false);
  }, [p.visible, scanning]);

  // A text given from outside (a launch link, an imported file) while no field shows it opens the link method.
  useEffect(() => {
    if (method !== "qr" || p.text.trim() === "") return;
    remembered.current.text = p.text;
    setScanning(false);
    setMethod("text");
  }, [p.text, method]);

  // The single-line field grows with its content.
  useLayoutEffect(() => {
    const el = textRef.current;
    if (!el) return;
    const fit = () => {
      el.style.height = "auto";
      el.style.height = `${el.scrollHeight}px`;
    };
    fit();
    if (typeof ResizeObserver === "undefined") return;
    let width = el.clientWidth;
    const observer = new ResizeObserver(() => {
      if (el.clientWidth !== width) {
        width = el.clientWidth;
        fit();
      }
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [method, p.text]);

  const submit = () => {
    if (p.busy) return;
    if (p.text.trim() === "") return;
    p.onSubmit();
  };

  const onWord = (i: number, value: string) => {
    const next = [...fields];
    next[i] = value.replace(/\s+/g, "").slice(0, maxWordLength);
    setFields(next);
  };

  const onWordPaste = (i: number, e: ClipboardEvent<HTMLInputElement>) => {
    e.preventDefault();
    const placed = placeWords(fields, i, e.clipboardData.getData("text").trim());
    if (!placed) return;
    setFields(placed.fields);
    wordRefs.current[placed.focus]?.focus();
  };

  const onWordKey = (i: number, e: KeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === " ") {
      e.preventDefault();
      if (fields[i] !== "" && i < 2) wordRefs.current[i + 1]?.focus();
    } else if (e.key === "Backspace" && fields[i] === "" && i > 0) {
      e.preventDefault();
      wordRefs.current[i - 1]?.focus();
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (isThreeWords(p.text) && !p.busy) submit();
      else wordRefs.current[fields.findIndex((f) => f === "")]?.focus();
    }
  };

  const paste = () => {
    if (pasting || p.busy) return;
    const id = ++request.current;
    const before = p.text;
    setPasting(true);
    setError("");
    readClipboard().then(
      (raw) => {
        setPasting(false);
        if (id !== request.current || latest.current.text !== before) return;
        const text = (raw ?? "").trim();
        if (text === "") setError(t(2614));
        else if (text.length > maxJoinText) setError(t(2615));
        else {
          latest.current.onText(text);
          setPasted(true);
          textRef.current?.focus();
        }
      },
      () => {
        setPasting(false);
        if (id === request.current) setError(t(2613));
      },
    );
  };

  const importFile = () => {
    const id = ++request.current;
    setError("");
    p.onImport().then((text) => {
      if (id !== request.current || text === null) return;
      remembered.current.text = text;
      setMethod("text");
    });
  };

  const methods: { key: JoinMethod; label: number }[] = [
    { key: "qr", label: 1406 },
    { key: "words", label: 1407 },
    { key: "text", label: 1408 },
  ];

  return (
    <section className="card join-panel" aria-busy={loading || undefined} data-testid="join-panel">
      <h2 className="card-title">{p.label}</h2>
      {p.description && <p className="hint">{p.description}</p>}
      <div className="segmented" role="group" aria-label={t(1405)}>
        {methods.map((m) => (
          <button key={m.key} type="button" className="segment" aria-pressed={method === m.key} disabled={p.busy} onClick={() => choose(m.key)}>
            {t(m.label)}
          </button>
        ))}
      </div>

      {method === "words" &&
        (p.wordsEnabled ? (
          <div className="join-words">
            <div className="word-fields" dir="ltr">
              {["apple", "river", "cloud"].map((placeholder, i) => (
                <input
                  key={i}
                  ref={(el) => {
                    wordRefs.current[i] = el;
                  }}
                  className="field word-field"
                  aria-label={`${t(1407)} ${i + 1}`}
                  placeholder={placeholder}
                  maxLength={maxWordLength}
                  autoComplete="off"
                  spellCheck={false}
                  value={fields[i]}
                  onChange={(e) => onWord(i, e.target.value)}
                  onPaste={(e) => onWordPaste(i, e)}
                  onKeyDown={(e) => onWordKey(i, e)}
                />
              ))}
            </div>
            <button type="button" className="button button-primary" disabled={p.busy || !isThreeWords(p.text)} onClick={submit}>
              {t(1093)}
            </button>
          </div>
        ) : (
          <p className="hint">{t(1409)}</p>
        ))}

      {method === "qr" && (
        <div className="join-qr">
          <div className="camera" data-scanning={scanning ? "true" : "false"}>
            <video ref={video} muted playsInline />
          </div>
          <div className="row">
            <button
              type="button"
              className="button"
              disabled={p.busy}
              onClick={() => {
                setError("");
                setFrames(0);
                setScanning((s) => !s);
              }}
            >
              {t(scanning ? 1411 : 1410)}
            </button>
            <button type="button" className="button" disabled={p.busy || scanning} onClick={importFile}>
              {t(1094)}
            </button>
          </div>
          {scanning && (
            <p className="hint" role="status">
              {t(1413)} <span data-testid="frame-count">{frames}</span>
            </p>
          )}
        </div>
      )}

      {method === "text" && (
        <div className="join-text">
          <label htmlFor="join-text">{t(1408)}</label>
          <div className="row">
            <textarea
              id="join-text"
              ref={textRef}
              className="field join-field"
              rows={1}
              dir="ltr"
              maxLength={maxJoinText}
              placeholder={t(2611)}
              value={p.text}
              onChange={(e) => {
                setPasted(false);
                setError("");
                p.onText(e.target.value.replace(/[\r\n]+/g, ""));
              }}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  submit();
                }
              }}
            />
            <button type="button" className="button" disabled={pasting || p.busy} onClick={paste}>
              {t(pasted ? 2616 : 2612)}
            </button>
          </div>
          <p className="hint">{t(2617)}</p>
          <button type="button" className="button button-primary" disabled={p.busy || p.text.trim() === ""} onClick={submit}>
            {t(1093)}
          </button>
        </div>
      )}

      {error !== "" && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
