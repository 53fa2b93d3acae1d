import { DurationChooser } from "../../components/DurationChooser";
import type { Say } from "../connection/texts";
import { ServicePicker } from "./ServicePicker";

export interface NetworkSetupProps {
  feature: "ssh" | "tunnel";
  s: Say;
  locale: string;
  active: boolean;
  busy: boolean;
  targets: string[];
  onTargets(targets: string[]): void;
  onRead(read: boolean): void;
  minutes: number;
  onMinutes(minutes: number): void;
}

// The tunnel's and the existing SSH service's set-up: the local services shared, for how long.
export function NetworkSetup(p: NetworkSetupProps) {
  return (
    <div className="field-row">
      <ServicePicker feature={p.feature} selection={p.targets} onSelection={p.onTargets} onRead={p.onRead} active={p.active} locale={p.locale} disabled={p.busy} />
      <span className="label">{p.s("Connection duration")}</span>
      <DurationChooser label={p.s("Connection duration")} say={p.s} value={p.minutes} onChange={p.onMinutes} />
    </div>
  );
}
