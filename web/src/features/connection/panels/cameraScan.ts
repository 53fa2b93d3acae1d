// Scans QR frames from the camera: the page only takes pictures; the service decodes them.

export const scanIntervalMs = 220;
export const noFrameLimitMs = 20000;
export const maxFrameWidth = 1280;
export const maxFrameTexts = 64;

export interface ScanHooks {
  decode: (jpegDataUrl: string) => Promise<string>;
  join: (texts: string[]) => Promise<string>;
  visible: () => boolean;
  onCount: (count: number) => void;
  onJoined: (text: string) => void;
  onMismatch: () => void;
  onFail: () => void;
}

export interface Scan {
  stop: () => void;
}

// The drawn size of a frame: at most 1280 pixels wide, aspect kept.
export function frameSize(width: number, height: number): { width: number; height: number } {
  if (width <= maxFrameWidth) return { width, height };
  return { width: maxFrameWidth, height: Math.round((height * maxFrameWidth) / width) };
}

export function startScan(video: HTMLVideoElement, hooks: ScanHooks): Scan {
  let stopped = false;
  let stream: MediaStream | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let limit: ReturnType<typeof setTimeout> | undefined;
  const texts: string[] = [];

  const release = () => {
    stream?.getTracks().forEach((track) => track.stop());
    stream = null;
    video.srcObject = null;
  };
  const stop = () => {
    if (stopped) return;
    stopped = true;
    if (timer !== undefined) clearTimeout(timer);
    if (limit !== undefined) clearTimeout(limit);
    release();
  };
  const fail = () => {
    if (stopped) return;
    stop();
    hooks.onFail();
  };

  const tick = async () => {
    if (stopped) return;
    if (!hooks.visible()) {
      stop();
      return;
    }
    const ready = video.readyState >= HTMLMediaElement.HAVE_CURRENT_DATA && video.videoWidth > 0 && video.videoHeight > 0;
    if (ready) {
      if (limit !== undefined) {
        clearTimeout(limit);
        limit = undefined;
      }
      await capture();
    }
    if (!stopped) timer = setTimeout(() => void tick(), scanIntervalMs);
  };

  const capture = async () => {
    const size = frameSize(video.videoWidth, video.videoHeight);
    const canvas = document.createElement("canvas");
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext("2d");
    if (!context) return;
    context.drawImage(video, 0, 0, size.width, size.height);
    let text: string;
    try {
      text = await hooks.decode(canvas.toDataURL("image/jpeg", 0.9));
    } catch {
      return; // a frame without a readable code
    }
    if (stopped || typeof text !== "string" || text === "") return;
    if (!texts.includes(text) && texts.length < maxFrameTexts) {
      texts.push(text);
      hooks.onCount(texts.length);
    }
    try {
      const joined = await hooks.join([...texts]);
      if (stopped) return;
      if (typeof joined === "string" && joined !== "") {
        stop();
        hooks.onJoined(joined);
      }
    } catch (e) {
      if (stopped) return;
      const message = e instanceof Error ? e.message : String(e);
      if (!message.includes("PAIRING_FRAMES_INCOMPLETE")) {
        texts.length = 0;
        hooks.onCount(0);
        hooks.onMismatch();
      }
    }
  };

  limit = setTimeout(fail, noFrameLimitMs);
  const media = navigator.mediaDevices;
  if (!media?.getUserMedia) {
    queueMicrotask(fail);
    return { stop };
  }
  media.getUserMedia({ video: { facingMode: "environment", width: { ideal: maxFrameWidth } }, audio: false }).then(
    (s) => {
      if (stopped) {
        s.getTracks().forEach((track) => track.stop());
        return;
      }
      stream = s;
      s.getTracks().forEach((track) => track.addEventListener("ended", fail));
      video.onerror = fail;
      video.srcObject = s;
      void video.play().catch(() => undefined);
      timer = setTimeout(() => void tick(), scanIntervalMs);
    },
    fail,
  );
  return { stop };
}
