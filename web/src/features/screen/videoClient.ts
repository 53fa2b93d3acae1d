import { Codec, VideoFailure, h264CodecText, hevcCodecText, isGap, readRecord, receiverReport, type RecordHeader } from "./records";

// What the client needs from the page and the web view; tests replace parts of it.
export interface ClientEnv {
  now(): number;
  videoSocket(id: string): Promise<{ url: string; token: string }>;
  connectionInput(id: string, kind: string, value: string): Promise<unknown>;
  openSocket(url: string, protocols: string[]): WebSocket;
}

export interface ClientStatus {
  fps: number;
  shown: boolean;
  failure: string;
}

export interface ClientOptions {
  id: string;
  canvas: HTMLCanvasElement;
  video: HTMLVideoElement;
  provider: boolean;
  hdrControl: boolean;
  locale: string;
  env: ClientEnv;
  onFailure(text: string): void;
  // resumes: the picture was reset within a run that goes on (a new size, a gap, a backlog) and
  // its next key frame brings it back.
  onReady(id: string, ready: boolean, resumes?: boolean): void;
  onStatus(status: ClientStatus): void;
}

export const retryDelays = [150, 400, 900];
const firstFrameLimit = 15000;
const slowDecode = 50;
const noConfig = -1;

const counters = [
  "received",
  "gaps",
  "pendingDrops",
  "waitingDrops",
  "decoderDrops",
  "decoderQueueResets",
  "decoderFlightResets",
  "decoderAgeResets",
  "paintCoalesced",
  "mediaSubmitted",
  "mediaDrops",
  "presented",
  "firstFrame",
  "codec",
  "decoder",
  "decodeMS",
  "presentationMS",
];

const codecNames: Record<number, string> = { 1: "vp8", 2: "h264", 3: "hevc-main10-pq" };

export function hasTrackGenerator(): boolean {
  return typeof (globalThis as { MediaStreamTrackGenerator?: unknown }).MediaStreamTrackGenerator === "function";
}

export const decoderUnavailable = "WebKitGTK video decoder unavailable; update WebKitGTK or choose direct";

export function firstFrameTimeout(locale: string): string {
  return locale === "zh" ? "等待首帧超时。请重新连接后再试。" : "Timed out waiting for the first frame. Reconnect to try again.";
}

interface TrackGenerator extends MediaStreamTrack {
  writable: WritableStream<VideoFrame>;
}

// Feeds decoded frames into a generated track shown by the hidden video element.
class TrackPresenter {
  private writer: WritableStreamDefaultWriter<VideoFrame>;
  private writing = false;
  private closed = false;
  private ready = false;
  private kept: VideoFrame | null = null;
  private keptSince = 0;
  private timer: ReturnType<typeof setInterval>;
  private lastPresented = -1;

  constructor(
    private label: string,
    private video: HTMLVideoElement,
    private env: ClientEnv,
    private fail: (text: string) => void,
    private onShown: (frames: number, first: boolean) => void,
  ) {
    const Generator = (globalThis as { MediaStreamTrackGenerator?: new (o: { kind: string }) => TrackGenerator })
      .MediaStreamTrackGenerator;
    if (!Generator) throw new VideoFailure(label + " presentation unavailable");
    const track = new Generator({ kind: "video" });
    this.writer = track.writable.getWriter();
    video.srcObject = new MediaStream([track]);
    video.play().catch((e) => {
      if (!this.closed) this.fail(e instanceof Error ? e.message : String(e));
    });
    this.timer = setInterval(() => this.tick(), 20);
    this.watchFrames();
  }

  private watchFrames() {
    const v = this.video as HTMLVideoElement & {
      requestVideoFrameCallback?(cb: (now: number, meta: { presentedFrames: number }) => void): number;
    };
    if (!v.requestVideoFrameCallback) return;
    const onFrame = (_now: number, meta: { presentedFrames: number }) => {
      if (this.closed) return;
      const frames = this.lastPresented < 0 ? 1 : Math.max(0, meta.presentedFrames - this.lastPresented);
      this.lastPresented = meta.presentedFrames;
      if (frames > 0) this.onShown(frames, false);
      v.requestVideoFrameCallback!(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
  }

  private checkReady() {
    if (this.ready || this.video.readyState < HTMLMediaElement.HAVE_CURRENT_DATA) return;
    this.ready = true;
    this.kept?.close();
    this.kept = null;
    this.onShown(0, true);
  }

  private tick() {
    if (this.closed) return;
    this.checkReady();
    if (this.ready || !this.kept) return;
    if (this.env.now() - this.keptSince > 2000) {
      this.fail(this.label + " presentation did not start");
      return;
    }
    if (!this.writing) this.send(this.kept.clone());
  }

  private send(frame: VideoFrame) {
    this.writing = true;
    this.writer.write(frame).then(
      () => {
        this.writing = false;
        this.checkReady();
      },
      () => {
        this.writing = false;
        frame.close();
      },
    );
  }

  // False when the write is refused (one in progress, or closed); the caller keeps ownership of `frame`.
  write(frame: VideoFrame): boolean {
    if (this.closed || this.writing) return false;
    if (!this.ready) {
      if (!this.kept) this.keptSince = this.env.now();
      this.kept?.close();
      this.kept = frame.clone();
    }
    this.send(frame.clone());
    return true;
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    clearInterval(this.timer);
    this.kept?.close();
    this.kept = null;
    this.writer.close().catch(() => undefined);
    this.video.pause();
    this.video.srcObject = null;
  }
}

// One connection's picture: socket, record checks, decoding, presentation and the
// reports the sender's pacing needs. Every late callback is matched against the
// attempt and decoder generation it was made under.
export class VideoClient {
  private attempt = 0;
  private retries = 0;
  private ended = false;
  private socket: WebSocket | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private reportTimer: ReturnType<typeof setInterval> | undefined;
  private rateTimer: ReturnType<typeof setInterval> | undefined;
  private rateSince = 0;
  private rateFrames = 0;
  private fps = 0;
  private failure = "";

  private lastSequence = 0;
  private width = noConfig;
  private height = noConfig;
  private codec = noConfig;
  private waitKey = true;
  private decoder: VideoDecoder | null = null;
  private generation = 0;
  private preferSoftware = false;
  private slow = 0;
  private inFlight = new Map<number, number>();
  private lastTimestamp = 0;
  private latency = 0;
  private latencyAt = -Infinity;
  private firstShown = false;
  private waitingSince = 0;
  private lastKeyRequest = -Infinity;
  private held = 0;
  private chain: Promise<void> = Promise.resolve();
  private paintFrame: VideoFrame | null = null;
  private paintRequest = 0;
  private presenter: TrackPresenter | null = null;
  private context: CanvasRenderingContext2D | null = null;
  private dynamicRange: MediaQueryList | null = null;

  constructor(private o: ClientOptions) {
    const d = o.canvas.dataset;
    for (const name of counters) delete d[name];
    this.o.onReady(o.id, false);
    this.waitingSince = this.now();
    this.rateSince = this.now();
    this.rateTimer = setInterval(() => this.rateTick(), 1000);
    this.reportTimer = setInterval(() => this.reportTick(), 250);
    this.status();
    this.reportHdr();
    void this.connect();
  }

  private now() {
    return this.o.env.now();
  }

  private count(name: string, by = 1) {
    const d = this.o.canvas.dataset;
    d[name] = String((Number(d[name]) || 0) + by);
  }

  private status() {
    this.o.onStatus({ fps: this.fps, shown: this.firstShown, failure: this.failure });
  }

  private rateTick() {
    const elapsed = this.now() - this.rateSince;
    this.fps = elapsed > 0 ? Math.round((this.rateFrames * 1000) / elapsed) : 0;
    this.rateFrames = 0;
    this.rateSince = this.now();
    this.status();
  }

  private async connect() {
    const attempt = ++this.attempt;
    let info: { url: string; token: string };
    try {
      info = await this.o.env.videoSocket(this.o.id);
    } catch (e) {
      if (attempt === this.attempt && !this.ended) this.fail(e instanceof Error ? e.message : String(e));
      return;
    }
    if (attempt !== this.attempt || this.ended) return;
    let socket: WebSocket;
    try {
      socket = this.o.env.openSocket(info.url, ["cadrem-video-v3", info.token]);
    } catch (e) {
      this.fail(e instanceof Error ? e.message : String(e));
      return;
    }
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    socket.onopen = () => {
      if (attempt !== this.attempt || this.ended) return;
      this.lastKeyRequest = -Infinity;
      this.requestKey();
    };
    socket.onmessage = (ev) => {
      if (attempt !== this.attempt || this.ended) return;
      if (!(ev.data instanceof ArrayBuffer)) {
        this.fail("Invalid video message");
        return;
      }
      if (this.held >= 2) {
        this.count("pendingDrops");
        this.requestKey();
        return;
      }
      this.held++;
      const bytes = new Uint8Array(ev.data);
      this.chain = this.chain
        .then(() => this.process(bytes, attempt))
        .catch((e) => {
          if (attempt === this.attempt) this.fail(e instanceof Error ? e.message : String(e));
        })
        .finally(() => {
          this.held = Math.max(0, this.held - 1);
        });
    };
    socket.onclose = (ev) => {
      if (attempt !== this.attempt || this.ended) return;
      this.socket = null;
      if (ev.code === 1000) {
        this.end();
        return;
      }
      if ((ev.code === 1006 || ev.code === 1011) && this.retries < retryDelays.length) {
        const delay = retryDelays[this.retries++];
        this.attempt++;
        this.resetDecoding();
        this.count("socketRetries");
        this.retryTimer = setTimeout(() => {
          this.retryTimer = undefined;
          if (!this.ended) void this.connect();
        }, delay);
        return;
      }
      this.fail("Video connection interrupted");
    };
  }

  private socketOpen() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  private requestKey() {
    if (!this.socketOpen() || this.now() - this.lastKeyRequest <= 250) return;
    this.socket!.send("keyframe");
    this.lastKeyRequest = this.now();
  }

  private forgetConfig() {
    this.width = noConfig;
    this.height = noConfig;
    this.codec = noConfig;
  }

  private closeDecoder() {
    this.generation++;
    if (this.decoder && this.decoder.state !== "closed") {
      try {
        this.decoder.close();
      } catch {
        // already closed by an error
      }
    }
    this.decoder = null;
  }

  private resetDecoding() {
    this.resetPresentation(false);
    this.waitingSince = this.now();
    this.closeDecoder();
    this.inFlight.clear();
    this.lastSequence = 0;
    this.forgetConfig();
    this.waitKey = true;
    this.slow = 0;
    this.latencyAt = -Infinity;
  }

  // Drops the decoder and waits for a key frame (gaps, backlog, software switch).
  private restartFromKey() {
    this.resetPresentation();
    this.closeDecoder();
    this.inFlight.clear();
    this.forgetConfig();
    this.waitKey = true;
    this.requestKey();
  }

  private clearPresentation() {
    if (this.paintFrame) {
      this.inFlight.delete(this.paintFrame.timestamp);
      this.paintFrame.close();
      this.paintFrame = null;
    }
    if (this.paintRequest) cancelAnimationFrame(this.paintRequest);
    this.paintRequest = 0;
    this.presenter?.close();
    this.presenter = null;
    this.o.video.hidden = true;
    this.o.canvas.style.visibility = "";
    delete this.o.canvas.dataset.firstFrame;
  }

  private resetPresentation(resumes = true) {
    this.clearPresentation();
    if (this.firstShown) {
      this.firstShown = false;
      this.o.onReady(this.o.id, false, resumes);
      this.waitingSince = this.now();
      this.status();
    }
  }

  private shown(frames: number) {
    if (frames > 0) {
      this.count("presented", frames);
      this.rateFrames += frames;
    }
    this.o.canvas.dataset.firstFrame = "true";
    if (!this.firstShown) {
      this.firstShown = true;
      this.retries = 0;
      this.o.onReady(this.o.id, true);
      this.status();
    }
  }

  private ctx(): CanvasRenderingContext2D {
    if (!this.context) {
      this.context = this.o.canvas.getContext("2d", { alpha: false, desynchronized: true });
      if (!this.context) throw new VideoFailure("Video presentation unavailable");
    }
    return this.context;
  }

  private size(w: number, h: number) {
    if (this.o.canvas.width !== w) this.o.canvas.width = w;
    if (this.o.canvas.height !== h) this.o.canvas.height = h;
  }

  private async process(bytes: Uint8Array, attempt: number) {
    if (attempt !== this.attempt || this.ended) return;
    this.count("received");
    const r = readRecord(bytes, this.lastSequence);
    if (isGap(this.lastSequence, r.sequence)) {
      this.count("gaps");
      this.requestKey();
      this.waitKey = true;
      this.resetPresentation();
      this.closeDecoder();
      this.inFlight.clear();
      this.forgetConfig();
    }
    this.lastSequence = r.sequence;
    if (r.codec === Codec.raw) this.raw(r);
    else if (r.codec === Codec.jpeg || r.codec === Codec.png) await this.still(r, attempt);
    else if (r.codec === Codec.vp8 || r.codec === Codec.h264 || r.codec === Codec.hevc) await this.decode(r, attempt);
    else throw new VideoFailure("Unsupported video codec");
  }

  private raw(r: RecordHeader) {
    this.clearPresentation();
    this.closeDecoder();
    this.inFlight.clear();
    this.forgetConfig();
    if (!r.key || r.data.length !== r.width * r.height * 4) throw new VideoFailure("Invalid raw frame");
    this.size(r.width, r.height);
    const pixels = new Uint8ClampedArray(r.data.length);
    pixels.set(r.data);
    this.ctx().putImageData(new ImageData(pixels, r.width, r.height), 0, 0);
    this.shown(1);
    this.o.canvas.dataset.codec = "rgba";
    this.waitKey = true;
  }

  private async still(r: RecordHeader, attempt: number) {
    if (!r.key || r.data.length === 0) throw new VideoFailure("Invalid terminal image frame");
    if (this.codec !== r.codec) {
      this.clearPresentation();
      this.closeDecoder();
      this.inFlight.clear();
      this.forgetConfig();
    }
    const jpeg = r.codec === Codec.jpeg;
    const bitmap = await createImageBitmap(new Blob([r.data.slice()], { type: jpeg ? "image/jpeg" : "image/png" }));
    if (attempt !== this.attempt || this.ended) {
      bitmap.close();
      return;
    }
    try {
      if (bitmap.width !== r.width || bitmap.height !== r.height) throw new VideoFailure("Invalid terminal image dimensions");
      this.size(bitmap.width, bitmap.height);
      this.ctx().drawImage(bitmap, 0, 0);
    } finally {
      bitmap.close();
    }
    this.shown(1);
    this.o.canvas.dataset.codec = jpeg ? "jpeg-terminal" : "png-terminal-lossless";
    this.width = r.width;
    this.height = r.height;
    this.codec = r.codec;
    this.waitKey = true;
  }

  private codecText(r: RecordHeader): string {
    if (r.codec === Codec.vp8) return "vp8";
    if (r.codec === Codec.h264) return h264CodecText(r.data);
    return hevcCodecText(r.data);
  }

  private async configure(r: RecordHeader, attempt: number): Promise<boolean> {
    this.resetPresentation();
    this.closeDecoder();
    const codec = this.codecText(r);
    const soft = r.codec !== Codec.hevc && this.preferSoftware;
    const base = { codec, codedWidth: r.width, codedHeight: r.height, optimizeForLatency: true };
    let preference: HardwareAcceleration = soft ? "prefer-software" : "prefer-hardware";
    let supported = (await VideoDecoder.isConfigSupported({ ...base, hardwareAcceleration: preference })).supported;
    if (!supported && r.codec !== Codec.hevc) {
      preference = "no-preference";
      supported = (await VideoDecoder.isConfigSupported({ ...base, hardwareAcceleration: preference })).supported;
    }
    if (!supported) throw new VideoFailure("Video decoder unavailable: " + codec);
    if (attempt !== this.attempt || this.ended) return false;
    this.inFlight.clear();
    const generation = ++this.generation;
    const decoder = new VideoDecoder({
      output: (frame) => this.decoded(frame, attempt, generation, r.codec),
      error: (e) => {
        if (attempt === this.attempt && generation === this.generation && !this.ended) this.fail(e.message || String(e));
      },
    });
    decoder.configure({ ...base, hardwareAcceleration: preference });
    this.decoder = decoder;
    this.width = r.width;
    this.height = r.height;
    this.codec = r.codec;
    this.waitKey = true;
    this.o.canvas.dataset.decoder = preference;
    return true;
  }

  // True when the decoder fell behind and was dropped.
  private backlog(): boolean {
    const d = this.decoder;
    if (!d || d.state !== "configured") return false;
    let reason = "";
    const oldest = this.inFlight.values().next();
    if (d.decodeQueueSize >= 16) reason = "decoderQueueResets";
    else if (this.inFlight.size >= 32) reason = "decoderFlightResets";
    else if (!oldest.done && this.now() - oldest.value > 1000) reason = "decoderAgeResets";
    if (reason === "") return false;
    this.preferSoftware = true;
    this.count("decoderDrops");
    this.count(reason);
    this.restartFromKey();
    return true;
  }

  private async decode(r: RecordHeader, attempt: number) {
    if (typeof VideoDecoder === "undefined") throw new VideoFailure(decoderUnavailable);
    if (r.codec !== Codec.hevc && !this.preferSoftware && this.slow >= 3) {
      this.preferSoftware = true;
      this.slow = 0;
      this.restartFromKey();
    }
    const configured = this.decoder?.state === "configured";
    if (!configured || r.width !== this.width || r.height !== this.height || r.codec !== this.codec) {
      if (!r.key) return;
      if (!(await this.configure(r, attempt))) return;
    }
    if (this.backlog()) return;
    if (!r.key && this.waitKey) {
      this.count("waitingDrops");
      return;
    }
    this.waitKey = false;
    const now = this.now();
    const timestamp = Math.max(this.lastTimestamp + 1, Math.round(now * 1000));
    this.lastTimestamp = timestamp;
    this.inFlight.set(timestamp, now);
    this.decoder!.decode(new EncodedVideoChunk({ type: r.key ? "key" : "delta", timestamp, data: r.data }));
  }

  private decoded(frame: VideoFrame, attempt: number, generation: number, codec: number) {
    if (attempt !== this.attempt || generation !== this.generation || this.ended) {
      frame.close();
      return;
    }
    const submitted = this.inFlight.get(frame.timestamp);
    if (submitted !== undefined) {
      const took = this.now() - submitted;
      this.slow = took > slowDecode ? this.slow + 1 : 0;
      this.o.canvas.dataset.decodeMS = String(Math.round(took));
    }
    if (codec === Codec.hevc || hasTrackGenerator()) {
      this.present(frame, codec);
      return;
    }
    if (this.paintFrame) {
      this.inFlight.delete(this.paintFrame.timestamp);
      this.paintFrame.close();
      this.count("paintCoalesced");
    }
    this.paintFrame = frame;
    if (!this.paintRequest) {
      this.paintRequest = requestAnimationFrame(() => {
        this.paintRequest = 0;
        const next = this.paintFrame;
        this.paintFrame = null;
        if (next) this.present(next, codec);
      });
    }
  }

  private present(frame: VideoFrame, codec: number) {
    try {
      const submitted = this.inFlight.get(frame.timestamp);
      this.inFlight.delete(frame.timestamp);
      if (submitted !== undefined) {
        this.latency = this.now() - submitted;
        this.latencyAt = this.now();
        this.o.canvas.dataset.presentationMS = String(Math.round(this.latency));
      }
      this.size(frame.displayWidth, frame.displayHeight);
      if (codec === Codec.hevc || hasTrackGenerator()) {
        if (codec === Codec.hevc) {
          const c = frame.colorSpace as { primaries: string | null; transfer: string | null; matrix: string | null };
          if (c.primaries !== "bt2020" || c.transfer !== "pq" || c.matrix !== "bt2020-ncl") {
            throw new VideoFailure("HDR decoder lost color metadata");
          }
        }
        if (!this.presenter) {
          this.presenter = new TrackPresenter(
            codec === Codec.hevc ? "HDR" : "Video",
            this.o.video,
            this.o.env,
            (text) => this.fail(text),
            (frames) => this.shown(frames),
          );
        }
        this.o.video.hidden = false;
        this.o.canvas.style.visibility = "hidden";
        if (this.presenter.write(frame)) this.count("mediaSubmitted");
        else this.count("mediaDrops");
      } else {
        this.presenter?.close();
        this.presenter = null;
        this.o.video.hidden = true;
        this.o.canvas.style.visibility = "";
        this.ctx().drawImage(frame, 0, 0, frame.displayWidth, frame.displayHeight);
        this.shown(1);
      }
      this.o.canvas.dataset.codec = codecNames[codec];
    } catch (e) {
      this.fail(e instanceof Error ? e.message : String(e));
    } finally {
      frame.close();
    }
  }

  private reportTick() {
    if (this.ended) return;
    const now = this.now();
    if (!this.firstShown) {
      if (now - this.waitingSince >= firstFrameLimit) {
        this.fail(firstFrameTimeout(this.o.locale));
        return;
      }
      if (this.inFlight.size === 0 && now - this.lastKeyRequest >= 1000) this.requestKey();
    }
    if (!this.socketOpen()) return;
    this.backlog();
    let delay = now - this.latencyAt < 500 ? this.latency : 0;
    const oldest = this.inFlight.values().next();
    if (!oldest.done) delay = Math.max(delay, now - oldest.value);
    this.socket!.send(receiverReport(this.inFlight.size, delay));
  }

  private async hdrCapable(): Promise<boolean> {
    if (!hasTrackGenerator() || typeof VideoDecoder === "undefined") return false;
    if (!this.o.provider && !matchMedia("(dynamic-range: high)").matches) return false;
    const probe = await VideoDecoder.isConfigSupported({
      codec: "hvc1.2.4.L153.B0",
      codedWidth: 3840,
      codedHeight: 2160,
      hardwareAcceleration: "prefer-hardware",
      optimizeForLatency: true,
    });
    return probe.supported === true;
  }

  private reportHdr() {
    if (!this.o.hdrControl) return;
    const send = () => {
      this.hdrCapable()
        .catch(() => false)
        .then((ok) => {
          if (!this.ended) return this.o.env.connectionInput(this.o.id, "screen-hdr-capabilities", ok ? "true" : "false");
        })
        .catch(() => undefined);
    };
    send();
    if (typeof matchMedia === "function") {
      this.dynamicRange = matchMedia("(dynamic-range: high)");
      this.dynamicRange.onchange = send;
    }
  }

  private fail(text: string) {
    if (this.ended) return;
    this.failure = text;
    this.end();
    this.o.onFailure(text);
  }

  // Ends for good: failure, close 1000, removal or another connection.
  end() {
    if (this.ended) return;
    this.ended = true;
    delete this.o.canvas.dataset.firstFrame;
    this.firstShown = false;
    this.o.onReady(this.o.id, false);
    this.attempt++;
    if (this.retryTimer !== undefined) clearTimeout(this.retryTimer);
    this.clearPresentation();
    clearInterval(this.reportTimer);
    clearInterval(this.rateTimer);
    if (this.dynamicRange) this.dynamicRange.onchange = null;
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = socket.onmessage = socket.onclose = null;
      try {
        socket.close(1000);
      } catch {
        // closing an unopened socket may throw in some web views
      }
    }
    this.closeDecoder();
    this.inFlight.clear();
    this.context?.clearRect(0, 0, this.o.canvas.width, this.o.canvas.height);
    this.fps = 0;
    this.status();
  }
}
