import { DurationChooser } from "../../components/DurationChooser";
import type { Say } from "../connection/texts";
import { CapturePicker } from "./CapturePicker";
import type { VideoOptions } from "./options";
import { QualitySliders } from "./QualitySliders";

export interface ScreenSetupProps {
  s: Say;
  locale: string;
  busy: boolean;
  source: string;
  onSource(source: string): void;
  video: VideoOptions;
  onVideo(options: VideoOptions): void;
  minutes: number;
  onMinutes(minutes: number): void;
}

// The screen and remote pages' set-up: what is shared, at what quality, for how long.
export function ScreenSetup(p: ScreenSetupProps) {
  return (
    <div className="field-row">
      <CapturePicker value={p.source} onChange={p.onSource} busy={p.busy} locale={p.locale} />
      <QualitySliders options={p.video} onChange={p.onVideo} locale={p.locale} />
      <span className="label">{p.s("Connection duration")}</span>
      <DurationChooser label={p.s("Connection duration")} say={p.s} value={p.minutes} onChange={p.onMinutes} />
    </div>
  );
}
