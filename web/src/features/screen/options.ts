// Video options and the rules of the quality controls.
export type Compression = "direct" | "light" | "extreme";

export interface VideoOptions {
  compression: Compression;
  fps: number;
  automatic: boolean;
  maxHeight?: number;
  bitrateMbps?: number;
  hdr?: boolean;
}

export const heightSteps = [0, 720, 1080, 1440, 2160];
export const rateSteps = [20, 30, 50, 60, 120];
export const bitrateSteps = [0, 2, 5, 10, 20, 50, 100];

// The index of the step the resolution slider shows (0 is "Auto").
export function resolutionStep(o: VideoOptions): number {
  if (o.automatic) return 0;
  const at = heightSteps.indexOf(o.maxHeight ?? 0);
  return at < 0 ? 0 : at;
}

export function chooseResolution(o: VideoOptions, step: number): VideoOptions {
  return { ...o, automatic: false, maxHeight: heightSteps[step] ?? 0 };
}

// The frame-rate slider: step 0 is "Auto", then the rates.
export function rateStep(o: VideoOptions): number {
  if (o.automatic) return 0;
  const at = rateSteps.indexOf(o.fps);
  return at < 0 ? 1 : at + 1;
}

export function chooseRate(o: VideoOptions, step: number): VideoOptions {
  if (step === 0) return { ...o, automatic: true };
  return { ...o, automatic: false, fps: rateSteps[step - 1] };
}

// The step nearest the pointer when it is within 14 px of one; steps are evenly
// spread over the track, mirrored in right-to-left text.
export function nearestStep(offset: number, trackWidth: number, steps: number, rtl: boolean): number | null {
  if (steps < 2 || trackWidth <= 0) return null;
  const x = rtl ? trackWidth - offset : offset;
  const spacing = trackWidth / (steps - 1);
  const step = Math.round(x / spacing);
  if (step < 0 || step >= steps) return null;
  return Math.abs(x - step * spacing) <= 14 ? step : null;
}

export function setCompression(o: VideoOptions, c: Compression): VideoOptions {
  if (c === "direct" && o.hdr) return o;
  return { ...o, compression: c, automatic: false };
}

export function setHdr(o: VideoOptions, hdr: boolean, hdrReady: boolean): VideoOptions {
  if (hdr && (!hdrReady || o.compression === "direct")) return o;
  return { ...o, hdr };
}

// The text shown when applying options was refused, chosen by the rejection text.
export function applyFailureText(reason: string): string {
  const upper = reason.toUpperCase();
  if (upper.includes("SCREEN_TERMINAL_FORMAT_OWNED_BY_VIEWER")) {
    return "The viewer is using terminal graphics. Change quality with keys 1–4 in the terminal.";
  }
  if (upper.includes("HDR_") || upper.includes("SCREEN_GPU_")) {
    return "HDR could not be enabled. Previous settings were kept. Check source GPU and receiver HDR support.";
  }
  const lower = reason.toLowerCase();
  if (lower.includes("deadline") || lower.includes("timeout")) {
    return "Confirmation timed out. Wait for settings to synchronize before retrying.";
  }
  return "Settings were not applied. Please try again.";
}
