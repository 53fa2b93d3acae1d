import { call } from "./call";

// Window commands: through the window's binding when there is one; in browser
// mode the page falls back to what the browser itself offers.
const hasBinding = () => typeof window.cadrem?.call === "function";

export async function quit(): Promise<void> {
  if (hasBinding()) await call("WindowQuit");
  else window.close();
}

export async function minimise(): Promise<void> {
  if (hasBinding()) await call("WindowMinimise");
}

export async function toggleMaximise(): Promise<void> {
  if (hasBinding()) await call("WindowToggleMaximise");
}

export async function isMaximised(): Promise<boolean> {
  if (hasBinding()) return (await call<boolean>("WindowIsMaximised")) === true;
  return false;
}

export async function isFullscreen(): Promise<boolean> {
  if (hasBinding()) return (await call<boolean>("WindowIsFullscreen")) === true;
  return document.fullscreenElement != null;
}

export async function setFullscreen(on: boolean): Promise<void> {
  if (hasBinding()) {
    await call(on ? "WindowFullscreen" : "WindowUnfullscreen");
    return;
  }
  if (on) await document.documentElement.requestFullscreen?.();
  else await document.exitFullscreen?.();
}

export async function toggleFullscreen(): Promise<void> {
  await setFullscreen(!(await isFullscreen()));
}

export function startMove(): void {
  if (hasBinding()) call("WindowStartMove").catch(() => undefined);
}

export function startResize(edge: string): void {
  if (hasBinding()) call("WindowStartResize", edge).catch(() => undefined);
}

export async function readClipboard(): Promise<string> {
  if (hasBinding()) return (await call<string>("ClipboardReadText")) ?? "";
  return (await navigator.clipboard?.readText?.()) ?? "";
}

export async function writeClipboard(text: string): Promise<void> {
  if (hasBinding()) await call("ClipboardWriteText", text);
  else await navigator.clipboard?.writeText?.(text);
}
