import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import { useEffect, useRef, useState } from "react";
import { checkRead, cutPieces, maxUnsentBytes, toBase64 } from "../rules";
import type { Say } from "../texts";

export interface TerminalAdapter {
  read: (cursor: number) => Promise<{ data?: string; next?: number; skipped?: number }>;
  input: (base64: string) => Promise<unknown>;
  resize: (columns: number, rows: number) => Promise<unknown>;
  stop: () => Promise<unknown>;
}

export interface TerminalLook {
  fontSize: number;
  scrollback: number;
  cursorBlink: boolean;
  theme: string;
}

const readDelayMs = 40;

function colours() {
  const style = getComputedStyle(document.documentElement);
  const paper = style.getPropertyValue("--paper").trim() || "#faf9f6";
  const ink = style.getPropertyValue("--ink").trim() || "#242422";
  return { background: paper, foreground: ink, cursor: ink };
}

// The remote terminal: output read in order with a cursor, input sent in bounded, ordered pieces.
export function TerminalPanel({ s, adapter, readOnly, look }: { s: Say; adapter: TerminalAdapter; readOnly: boolean; look: TerminalLook }) {
  const host = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const [ended, setEnded] = useState(false);
  const sendRef = useRef<(bytes: Uint8Array) => void>(() => undefined);
  const adapterRef = useRef(adapter);
  adapterRef.current = adapter;

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const widget = new Terminal({
      fontFamily: 'Consolas, "Cascadia Mono", monospace',
      fontSize: look.fontSize,
      scrollback: look.scrollback,
      cursorBlink: !readOnly && look.cursorBlink,
      disableStdin: readOnly,
      convertEol: false,
      theme: colours(),
    });
    const fit = new FitAddon();
    widget.loadAddon(fit);
    widget.open(el);
    term.current = widget;
    let removed = false;
    let over = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let unsent = 0;
    let chain: Promise<void> = Promise.resolve();
    const encoder = new TextEncoder();

    const end = () => {
      if (over || removed) return;
      over = true;
      if (timer !== undefined) clearTimeout(timer);
      widget.options.disableStdin = true;
      widget.write(`\r\n${s("Terminal stopped. Reconnect to start a new session.")}\r\n`);
      setEnded(true);
      if (!readOnly) adapterRef.current.stop().catch(() => undefined);
    };

    let cursor = 0;
    const read = () => {
      if (over || removed) return;
      adapterRef.current.read(cursor).then(
        (answer) => {
          if (over || removed) return;
          const checked = checkRead(cursor, answer ?? {}, readOnly);
          if ("fault" in checked) {
            end();
            return;
          }
          if (checked.skipped > 0) widget.write(`\r\n${s("[Earlier output exceeded the session buffer]")}\r\n`);
          widget.write(checked.bytes, () => {
            if (over || removed) return;
            cursor = checked.next;
            timer = setTimeout(read, readDelayMs);
          });
        },
        () => end(),
      );
    };
    read();

    const send = (bytes: Uint8Array) => {
      if (readOnly || over) return;
      if (unsent + bytes.length > maxUnsentBytes) {
        end();
        return;
      }
      unsent += bytes.length;
      for (const piece of cutPieces(bytes)) {
        const b64 = toBase64(piece);
        chain = chain.then(() => {
          if (over || removed) return;
          return adapterRef.current.input(b64).then(
            () => {
              unsent -= piece.length;
            },
            () => end(),
          );
        });
      }
    };
    sendRef.current = send;
    const onData = widget.onData((text) => send(encoder.encode(text)));

    const observer = new ResizeObserver(() => {
      if (over || removed || el.clientWidth === 0) return;
      try {
        fit.fit();
      } catch {
        return;
      }
      if (!readOnly) adapterRef.current.resize(widget.cols, widget.rows).catch(() => end());
    });
    observer.observe(el);
    widget.focus();

    return () => {
      removed = true;
      if (timer !== undefined) clearTimeout(timer);
      observer.disconnect();
      onData.dispose();
      widget.dispose();
      term.current = null;
    };
    // the widget is built once per panel; the look is applied below
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [readOnly]);

  useEffect(() => {
    if (term.current) term.current.options.theme = colours();
  }, [look.theme]);

  return (
    <section className="card terminal-panel" data-testid="terminal-panel" data-ended={ended ? "true" : "false"}>
      <header className="card-head">
        <h2 className="card-title">{readOnly ? s("Peer terminal output · current session only") : s("Remote terminal")}</h2>
        <div className="row">
          {!readOnly && (
            <button
              type="button"
              className="button"
              disabled={ended}
              onClick={() => sendRef.current(new Uint8Array([3]))}
            >
              {s("Interrupt")}
            </button>
          )}
          <button type="button" className="button" onClick={() => term.current?.clear()}>
            {s("Clear display")}
          </button>
        </div>
      </header>
      <div ref={host} className="terminal-host" dir="ltr" />
      {ended && (
        <p className="hint" role="status">
          {s("Terminal stopped. Reconnect to start a new session.")}
        </p>
      )}
    </section>
  );
}
