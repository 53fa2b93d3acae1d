import { keys, readKey, writeKey } from "./storage";

export const zoomMin = 0.8;
export const zoomMax = 1.5;

const round = (z: number) => Math.round(z * 10) / 10;
const clamp = (z: number) => Math.min(zoomMax, Math.max(zoomMin, round(z)));

export function parseZoom(stored: string | null): number {
  if (stored === null || stored.trim() === "") return 1;
  const z = Number(stored);
  if (!Number.isFinite(z) || z < zoomMin || z > zoomMax) return 1;
  return z;
}

export const readZoom = () => parseZoom(readKey(keys.contentZoom));
export const zoomIn = (z: number) => clamp(z + 0.1);
export const zoomOut = (z: number) => clamp(z - 0.1);

export function storeZoom(z: number): number {
  writeKey(keys.contentZoom, String(z));
  return z;
}

// Wide windows scale the content down so a zoomed page still fits the minimum layout.
export function contentZoom(z: number, width: number, height: number, settingsPage: boolean): number {
  if (settingsPage || width < 1100) return z;
  return Math.min(z, width / 1100, height / 780);
}
