import { call } from "./call";
import type { DecoderReport } from "./methods";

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
  if (hasBinding()) return (await call("WindowIsMaximised")) === true;
  return false;
}

export async function isFullscreen(): Promise<boolean> {
  if (hasBinding()) return (await call("WindowIsFullscreen")) === true;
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
  if (hasBinding()) return (await call("ClipboardReadText")) ?? "";
  return (await navigator.clipboard?.readText?.()) ?? "";
}

export async function writeClipboard(text: string): Promise<void> {
  if (hasBinding()) await call("ClipboardWriteText", text);
  else await navigator.clipboard?.writeText?.(text);
}

// One key frame of each codec the screen view receives (64x64, dark grey): H.264 baseline in
// Annex B form and a VP8 frame. The decoder's own configuration check can say yes where the
// codec library is missing, so only a decoded frame counts.
const h264KeyFrame = "AAAAAWdCwArZBCbARAAAAwAEAAADAMg8SJkgAAAAAWjLg8sgAAAAAWWIhAryYoAAoAycnJ1111111111114=";
const vp8KeyFrame = "8AIAnQEqQABAAABHCIWFiIWEiAICAAZwPEJgCrIg9zAA/v9pkAA=";

async function decodesKeyFrame(codec: string, frame: string): Promise<boolean> {
  if (typeof VideoDecoder !== "function" || typeof EncodedVideoChunk !== "function") return false;
  let frames = 0;
  let decoder: VideoDecoder | undefined;
  try {
    decoder = new VideoDecoder({
      output: (f) => {
        frames++;
        f.close();
      },
      error: () => undefined,
    });
    decoder.configure({ codec, codedWidth: 64, codedHeight: 64 });
    const data = Uint8Array.from(atob(frame), (c) => c.charCodeAt(0));
    decoder.decode(new EncodedVideoChunk({ type: "key", timestamp: 0, data }));
    await decoder.flush();
  } catch {
    return false;
  } finally {
    if (decoder && decoder.state !== "closed") decoder.close();
  }
  return frames > 0;
}


// Decodes both key frames and tells the window, which reports a failure where a person will
// see it. Not a service method: the window answers it itself.
export async function probeDecoders(): Promise<DecoderReport> {
  const [h264, vp8] = await Promise.all([
    decodesKeyFrame("avc1.42C00A", h264KeyFrame),
    decodesKeyFrame("vp8", vp8KeyFrame),
  ]);
  const result = { h264, vp8 };
  if (hasBinding()) await call("WindowReportDecoders", result);
  return result;
}

// Once per page load, in the window only.
if (hasBinding()) probeDecoders().catch(() => undefined);
