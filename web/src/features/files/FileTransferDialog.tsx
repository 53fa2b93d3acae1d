import * as Dialog from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { call, errorText } from "../../api/call";
import { usePoll } from "../../api/usePoll";
import {
  connectionPathLabel,
  failureText,
  fileSay,
  formatSize,
  isChinese,
  phaseLabel,
  progressBar,
  RateSampler,
  rateText,
  remainingText,
  terminalPhase,
  transferText,
  type Offer,
  type Progress,
  type Say,
  type SessionSnapshot,
} from "./transferText";
import "./files.css";

const pollDelay = 800;
const maxInvitation = 2048;

interface Props {
  open: boolean;
  onClose: () => void;
  // False while the chat page is not the one shown: polling pauses.
  active?: boolean;
}

// One file session at a time; closing the dialog ends it.
export function FileTransferDialog({ open, onClose, active = true }: Props) {
  const [snap, setSnap] = useState<SessionSnapshot | null>(null);
  const [input, setInput] = useState("");
  const [pollError, setPollError] = useState("");
  const [actionError, setActionError] = useState("");
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const [rates, setRates] = useState<Record<string, number | null>>({});
  const session = useRef("");
  const generation = useRef(0);
  const lock = useRef(false);
  const alive = useRef(true);
  const samplers = useRef(new Map<string, RateSampler>());

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      const id = session.current;
      session.current = "";
      if (id) call("FileTransferStop", id).catch(() => undefined);
    };
  }, []);

  const apply = useCallback((next: SessionSnapshot) => {
    setSnap(next);
    const now = performance.now();
    const out: Record<string, number | null> = {};
    for (const p of next.transfers ?? []) {
      if (p.phase !== "sending" && p.phase !== "receiving") continue;
      let s = samplers.current.get(p.transferId);
      if (!s) {
        s = new RateSampler();
        samplers.current.set(p.transferId, s);
      }
      out[p.transferId] = s.update(p, now);
    }
    setRates(out);
  }, []);

  const read = useCallback(async () => {
    const id = session.current;
    const gen = generation.current;
    if (!id) return;
    try {
      const next = await call("FileTransferState", id);
      if (!alive.current || gen !== generation.current || id !== session.current) return;
      setPollError("");
      apply(next);
    } catch (e) {
      if (!alive.current || gen !== generation.current || id !== session.current) return;
      setPollError(errorText(e));
    }
  }, [apply]);

  usePoll(read, pollDelay, { enabled: open && active && !!snap?.id, wait: true, restart: snap?.id });

  const act = useCallback(async (task: () => Promise<void>) => {
    if (lock.current) return;
    lock.current = true;
    setBusy(true);
    setActionError("");
    setPollError("");
    try {
      await task();
    } catch (e) {
      if (alive.current) setActionError(errorText(e));
    } finally {
      lock.current = false;
      if (alive.current) setBusy(false);
    }
  }, []);

  const clear = () => {
    setSnap(null);
    setInput("");
    setCopied(false);
    setRates({});
    samplers.current.clear();
  };

  const end = useCallback(async () => {
    const id = session.current;
    const gen = ++generation.current;
    session.current = "";
    if (!id) return;
    try {
      await call("FileTransferStop", id);
    } catch (e) {
      if (gen === generation.current) session.current = id;
      throw e;
    }
    if (alive.current) clear();
  }, []);

  const start = (join: boolean) =>
    act(async () => {
      await end();
      const gen = ++generation.current;
      const made = join
        ? await call("FileTransferJoin", input.trim())
        : await call("FileTransferCreate");
      if (!alive.current || gen !== generation.current) {
        await call("FileTransferStop", made.id).catch(() => undefined);
        return;
      }
      session.current = made.id;
      setCopied(false);
      apply(made);
    });

  const close = () => {
    if (lock.current) return;
    void act(async () => {
      await end();
      onClose();
    });
  };

  const chooseSource = () =>
    act(async () => {
      await call("FileTransferChooseSource", session.current);
      await read();
    });

  const receive = (offer: Offer) =>
    act(async () => {
      const id = session.current;
      const path = await call("FileTransferChooseDestination", id, offer.transferId);
      if (path && id === session.current) await call("FileTransferAccept", id, offer.transferId, path);
      await read();
    });

  const onTransfer = (method: "FileTransferReject" | "FileTransferCancel" | "FileTransferDiscard", tid: string) =>
    act(async () => {
      await call(method, session.current, tid);
      await read();
    });

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(snap?.invitation ?? "");
      setCopied(true);
      setTimeout(() => alive.current && setCopied(false), 1800);
    } catch {
      setActionError("CLIPBOARD");
    }
  };

  const zh = isChinese();
  const s = fileSay(zh);
  const transfers = snap?.transfers ?? [];
  const offers = snap?.offers ?? [];
  const failure = actionError || pollError;
  let errorLine = "";
  if (failure) {
    errorLine = failureText(failure, s) ?? "";
  } else if (snap?.error && snap.phase !== "cancelled" && !transfers.some((p) => p.error === snap.error)) {
    errorLine = transferText(snap.error, s);
  }

  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content
          className="dialog file-dialog"
          aria-describedby="file-dialog-text"
          // Closing ends the session and its transfer: a stray click beside the dialog must not.
          onInteractOutside={(e) => e.preventDefault()}
        >
          <div className="dialog-head">
            <Dialog.Title className="dialog-title">{s("File transfer")}</Dialog.Title>
            <button type="button" className="icon-button" aria-label={s("Close")} disabled={busy} onClick={close}>
              <X size={16} />
            </button>
          </div>
          <p id="file-dialog-text">
            {s("Create a separate file session or paste a file invitation. Both clients must support file transfer. Closing this window ends the file session.")}
          </p>
          {!snap && (
            <div className="file-start">
              <label className="field">
                <span>{s("File invitation")}</span>
                <textarea
                  value={input}
                  maxLength={maxInvitation}
                  placeholder={s("Paste a file transfer invitation")}
                  onChange={(e) => setInput(e.target.value.slice(0, maxInvitation))}
                />
              </label>
              <div className="dialog-actions">
                <button type="button" className="button button-primary" disabled={busy} onClick={() => void start(false)}>
                  {s("Create file invitation")}
                </button>
                {input.trim() !== "" && (
                  <button type="button" className="button" disabled={busy} onClick={() => void start(true)}>
                    {s("Join file session")}
                  </button>
                )}
              </div>
            </div>
          )}
          {snap?.invitation && (
            <div className="file-invitation">
              <label className="field">
                <span>{s("Share this file invitation")}</span>
                <textarea readOnly value={snap.invitation} />
              </label>
              <button type="button" className="button" onClick={() => void copy()}>
                {copied ? s("Copied") : s("Copy invitation")}
              </button>
            </div>
          )}
          <p className="file-note">
            {s(
              "One file per session, up to 20 GiB. Sending starts after the recipient chooses a destination and accepts. Completion requires a saved-file acknowledgement.",
            )}
          </p>
          <p className="file-note">
            {s(
              "Disconnection or ending the session keeps received progress. Reconnect and choose the same source and destination to resume. Cancelling discards progress. Both clients need the version supporting 20 GiB.",
            )}
          </p>
          {snap && (
            <section className="file-session" aria-label={s("File session")}>
              <div className="file-session-head">
                <strong>{snap.role === "sender" ? s("Send file") : s("Receive file")}</strong>
                <span className="file-phase">{phaseLabel(snap.phase, zh)}</span>
                {snap.connectionPath && (
                  <span
                    className="file-path"
                    title={s("Identifies the selected address path. Private addresses may also belong to a VPN and do not prove a shared LAN.")}
                  >
                    {connectionPathLabel(snap.connectionPath, s)}
                  </span>
                )}
              </div>
              <div className="dialog-actions">
                {snap.role === "sender" && (snap.phase === "connecting" || snap.phase === "ready") && (
                  <button type="button" className="button button-primary" disabled={busy} onClick={() => void chooseSource()}>
                    {s("Choose a file to send")}
                  </button>
                )}
                <button type="button" className="button" disabled={busy} onClick={() => void act(read)}>
                  {s("Refresh")}
                </button>
                <button type="button" className="button button-danger" disabled={busy} onClick={() => void act(end)}>
                  {s("End file session")}
                </button>
              </div>
              {snap.preparation && <Preparation p={snap.preparation} s={s} />}
              {snap.role === "receiver" &&
                offers.map((o) => (
                  <div className="file-offer" key={o.transferId}>
                    <div>
                      <strong>{o.name}</strong> <span>{formatSize(o.size)}</span>
                    </div>
                    <details>
                      <summary>{s("File verification")}</summary>
                      <code>SHA-256 {o.sha256}</code>
                    </details>
                    <div className="dialog-actions">
                      <button
                        type="button"
                        className="button button-primary"
                        disabled={busy || snap.phase !== "offer"}
                        onClick={() => void receive(o)}
                      >
                        {s("Choose destination and receive")}
                      </button>
                      <button
                        type="button"
                        className="button"
                        disabled={busy || snap.phase !== "offer"}
                        onClick={() => void onTransfer("FileTransferReject", o.transferId)}
                      >
                        {s("Decline")}
                      </button>
                    </div>
                  </div>
                ))}
              {transfers.map((p) => (
                <Transfer key={p.transferId} p={p} rate={rates[p.transferId] ?? null} busy={busy} onAction={onTransfer} s={s} zh={zh} />
              ))}
            </section>
          )}
          {errorLine && (
            <p className="file-error" role="alert">
              {errorLine}
            </p>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function Preparation({ p, s }: { p: Progress; s: Say }) {
  return (
    <div className="file-transfer">
      <div>
        <strong>{p.name}</strong> <span>{s("Verifying source file")}</span>
      </div>
      <progress max={Math.max(p.total, 1)} value={Math.min(p.bytes, p.total)} />
      <span>
        {formatSize(p.bytes)} / {formatSize(p.total)}
      </span>
      <p className="file-note">{s("Checking file integrity. End the file session at any time to cancel.")}</p>
    </div>
  );
}

function Transfer({
  p,
  rate,
  busy,
  onAction,
  s,
  zh,
}: {
  p: Progress;
  rate: number | null;
  busy: boolean;
  onAction: (m: "FileTransferCancel" | "FileTransferDiscard", tid: string) => void;
  s: Say;
  zh: boolean;
}) {
  const bar = progressBar(p);
  const moving = p.phase === "sending" || p.phase === "receiving";
  return (
    <div className="file-transfer" data-transfer={p.transferId}>
      <div>
        <strong>{p.name}</strong> <span className="file-phase">{phaseLabel(p.phase, zh)}</span>
      </div>
      {moving && (
        <div className="file-rate">
          {s("Transfer rate")} {rateText(rate)} · {s("Estimated remaining")} {remainingText(p.total, p.bytes, rate, s)}
        </div>
      )}
      {p.resumedBytes ? (
        <div>
          {s("Resumed from saved progress: ")}
          {formatSize(p.resumedBytes)}
        </div>
      ) : null}
      <progress max={bar.max} value={bar.value} />
      <span>
        {formatSize(p.bytes)} / {formatSize(p.total)}
      </span>
      <div className="dialog-actions">
        {!terminalPhase(p.phase) && (
          <button type="button" className="button" disabled={busy} onClick={() => onAction("FileTransferCancel", p.transferId)}>
            {s("Cancel and discard progress")}
          </button>
        )}
        {p.canDiscard && (
          <button type="button" className="button button-danger" disabled={busy} onClick={() => onAction("FileTransferDiscard", p.transferId)}>
            {s("Delete saved progress")}
          </button>
        )}
      </div>
      {p.canDiscard && <p className="file-note">{s("Deleting removes this transfer’s saved progress and cannot be undone.")}</p>}
      {p.error && p.phase !== "cancelled" && <p className="file-error">{transferText(p.error, s)}</p>}
    </div>
  );
}
