import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useRef, useState } from "react";
import { call, errorText } from "../../../api/call";
import { testFailureText } from "../failures";
import type { Say } from "../texts";
import type { ProbeResult } from "../types";

type Kind = "latency" | "throughput";

// The service refuses a new test for this long after each one ends.
export const testCooldownMs = 10_000;

const two = (n: number | undefined) => (Number.isFinite(n) ? (n as number).toFixed(2) : "—");

// The button and dialog of a connection test; built per connection id, so a new id starts clean.
export function ConnectionTest({ s, id, locale }: { s: Say; id: string; locale: string }) {
  const [open, setOpen] = useState(false);
  const [running, setRunning] = useState<Kind | null>(null);
  const [result, setResult] = useState<{ kind: Kind; value: ProbeResult } | null>(null);
  const [error, setError] = useState("");
  const [cooling, setCooling] = useState(false);
  const seq = useRef(0);
  const runningRef = useRef(false);
  const coolTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // Every test that ended, however, starts the service's cool-down: the buttons wait it out
  // rather than answer a press with the refusal in place of the result.
  const cool = () => {
    clearTimeout(coolTimer.current);
    setCooling(true);
    coolTimer.current = setTimeout(() => setCooling(false), testCooldownMs);
  };
  useEffect(() => () => clearTimeout(coolTimer.current), []);

  const cancel = (quiet: boolean) => {
    seq.current++;
    runningRef.current = false;
    setRunning(null);
    cool();
    call("CancelConnectionMeasurement", id).catch(() => {
      if (!quiet) setError(s("Cancel could not be delivered; the test remains time limited."));
    });
  };

  // Leaving the connection (or the page) cancels a running test.
  useEffect(
    () => () => {
      if (runningRef.current) {
        seq.current++;
        call("CancelConnectionMeasurement", id).catch(() => undefined);
      }
    },
    [id],
  );

  const run = (kind: Kind) => {
    if (runningRef.current || cooling) return;
    const mine = ++seq.current;
    runningRef.current = true;
    setRunning(kind);
    setError("");
    setResult(null);
    call("MeasureConnection", id, kind).then(
      (value) => {
        if (mine !== seq.current) return;
        runningRef.current = false;
        setRunning(null);
        cool();
        setResult({ kind, value: value ?? {} });
      },
      (e) => {
        if (mine !== seq.current) return;
        runningRef.current = false;
        setRunning(null);
        cool();
        setError(testFailureText(errorText(e), locale));
      },
    );
  };

  const onOpenChange = (next: boolean) => {
    if (!next && runningRef.current) cancel(false);
    if (!next) seq.current++;
    setOpen(next);
  };

  const tag = locale.startsWith("zh") ? "zh-CN" : locale;
  const bytes = (n: number | undefined) => `${new Intl.NumberFormat(tag).format(n ?? 0)} B`;
  const r = result?.value;
  const checked = r?.checkedAt && Number.isFinite(Date.parse(r.checkedAt)) ? new Date(r.checkedAt).toLocaleString(tag) : "";

  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Trigger asChild>
        <button type="button" className="button">
          {s("Connection test")}
        </button>
      </Dialog.Trigger>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog" data-testid="connection-test">
          <div className="dialog-head">
            <Dialog.Title className="dialog-title">{s("Connection test")}</Dialog.Title>
          </div>
          <div className="dialog-body">
            <Dialog.Description>
              {s("Test this authenticated direct connection using a separate channel. No test data is written to shared services or terminals. Both clients must support this feature.")}
            </Dialog.Description>
            <p className="hint">
              {s("Latency uses a small sample. Throughput briefly uses bandwidth and reports the bounded sample, not the theoretical link capacity.")}
            </p>
            <div className="row">
              <button type="button" className="button" disabled={running !== null || cooling} onClick={() => run("latency")}>
                {s("Test latency")}
              </button>
              <button type="button" className="button" disabled={running !== null || cooling} onClick={() => run("throughput")}>
                {s("Test direct throughput")}
              </button>
              {running !== null && (
                <button type="button" className="button" onClick={() => cancel(false)}>
                  {s("Cancel test")}
                </button>
              )}
            </div>
            {running !== null && <p role="status">{s("Testing; keep the connection open…")}</p>}
            {cooling && running === null && error !== testFailureText("COOLDOWN", locale) && <p className="hint">{testFailureText("COOLDOWN", locale)}</p>}
            {r && (
              <dl className="details" data-testid="test-result">
                <div className="details-row">
                  <dt>{s("Observed path")}</dt>
                  <dd>{r.path === "direct" ? s("Direct") : (r.path ?? "")}</dd>
                </div>
                {result.kind === "latency" ? (
                  <>
                    <div className="details-row">
                      <dt>{s("Round trip")}</dt>
                      <dd>{two(r.rttMs)} ms</dd>
                    </div>
                    <div className="details-row">
                      <dt>{s("Latency variation")}</dt>
                      <dd>{two(r.jitterMs)} ms</dd>
                    </div>
                    <div className="details-row">
                      <dt>{s("Latency samples")}</dt>
                      <dd>{r.samples ?? 0}</dd>
                    </div>
                  </>
                ) : (
                  <>
                    <div className="details-row">
                      <dt>{s("Upload")}</dt>
                      <dd>{two(r.uploadMbps)} Mbps</dd>
                    </div>
                    <div className="details-row">
                      <dt>{s("Download")}</dt>
                      <dd>{two(r.downloadMbps)} Mbps</dd>
                    </div>
                  </>
                )}
                <div className="details-row">
                  <dt>{s("Acknowledged sent")}</dt>
                  <dd>{bytes(r.sentBytes)}</dd>
                </div>
                <div className="details-row">
                  <dt>{s("Received")}</dt>
                  <dd>{bytes(r.receivedBytes)}</dd>
                </div>
                <p className="hint">
                  <bdi>{checked}</bdi> · <bdi>{((r.durationMs ?? 0) / 1000).toFixed(2)} s</bdi>
                </p>
              </dl>
            )}
            {error !== "" && (
              <p className="form-error" role="alert">
                {error}
              </p>
            )}
          </div>
          <div className="dialog-actions">
            <Dialog.Close asChild>
              <button type="button" className="button">
                {s("Close")}
              </button>
            </Dialog.Close>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
