import { useEffect, useRef, useState } from "react";
import { writeClipboard } from "../../api/windowCommands";
import { bytes, rate } from "./rules";
import type { NetworkTelemetry } from "./NetworkSession";

// What the network session's views share: ids for requests, the copy state, times and the
// live rates of one service.
export const uuid = () => crypto.randomUUID();

export function useCopied() {
  const [state, setState] = useState<"" | "copied" | "failed">("");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copyText = async (text: string) => {
    try {
      await writeClipboard(text);
      setState("copied");
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setState(""), 1800);
    } catch {
      setState("failed");
    }
  };
  return [state, copyText] as const;
}


export function formatTime(v: number | string | undefined): string {
  if (v === undefined) return "";
  const t = typeof v === "number" ? v : Date.parse(v);
  return Number.isFinite(t) ? new Date(t).toLocaleTimeString() : "";
}


export function Metrics({ target, telemetry, ended }: { target: string; telemetry?: NetworkTelemetry; ended: boolean }) {
  const port = telemetry?.ports?.[target];
  const ready = telemetry?.ratesReady === true;
  return (
    <dl className="net-metrics">
      <div title="TCP connections being forwarded at this port, not devices">
        <dt>Active connections</dt>
        <dd>{ended ? 0 : (port?.connections ?? "—")}</dd>
      </div>
      <div>
        <dt>Sent</dt>
        <dd>
          {bytes(port?.sent)} · <span title="Send rate">{rate(port?.sendRate, ready, ended)}</span>
        </dd>
      </div>
      <div>
        <dt>Received</dt>
        <dd>
          {bytes(port?.received)} · <span title="Receive rate">{rate(port?.receiveRate, ready, ended)}</span>
        </dd>
      </div>
    </dl>
  );
}
