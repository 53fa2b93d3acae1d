import { useState } from "react";
import { call } from "../../api/call";
import type { Snapshot } from "../connection/types";
import { NetworkSession, type NetworkTelemetry } from "./NetworkSession";

export interface NetworkSessionPanelProps {
  feature: "ssh" | "tunnel";
  current: Snapshot;
  ended: boolean;
  // the page's connection now: a stop that ends after the page moved on changes nothing
  latest(): Snapshot | null;
  onStopped(closed: Snapshot): void;
  onRestart(): void;
}

// The tunnel and SSH pages' live network session. Its stop marks the connection closed here
// without waiting for the next poll. Mounted once per connection.
export function NetworkSessionPanel({ feature, current, ended, latest, onStopped, onRestart }: NetworkSessionPanelProps) {
  const [stop, setStop] = useState<"" | "stopping" | "failed">("");
  const stopNetwork = async () => {
    const S = latest();
    if (!S) return;
    setStop("stopping");
    try {
      await call("StopConnection", S.id);
    } catch {
      if (latest()?.id === S.id) setStop("failed");
      return;
    }
    if (latest()?.id !== S.id) return;
    setStop("");
    onStopped({ ...S, phase: "closed" });
  };
  return (
    <NetworkSession
      connectionId={current.id}
      feature={feature}
      provider={current.action === "provide"}
      ended={ended}
      network={current.network ?? []}
      telemetry={current.networkTelemetry as NetworkTelemetry | undefined}
      config={current.networkConfig ?? undefined}
      stopping={stop === "stopping"}
      stopError={stop === "failed"}
      onStop={() => void stopNetwork()}
      onRestart={onRestart}
    />
  );
}
