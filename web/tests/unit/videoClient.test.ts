import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { VideoClient, type ClientEnv } from "../../src/features/screen/videoClient";

// A socket the test drives; only what the client touches.
class PlayedSocket {
  readyState = 0;
  binaryType = "blob";
  sent: (string | Uint8Array)[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: ((e: { code: number }) => void) | null = null;
  constructor(
    public url: string,
    public protocols: string[],
  ) {}
  send(data: string | Uint8Array) {
    this.sent.push(data);
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
}

function start(locale = "en") {
  const sockets: PlayedSocket[] = [];
  const env: ClientEnv = {
    now: () => Date.now(),
    videoSocket: async () => ({ url: "ws://127.0.0.1:1/video/c1", token: "t".repeat(64) }),
    connectionInput: async () => null,
    openSocket: (url, protocols) => {
      const s = new PlayedSocket(url, protocols);
      sockets.push(s);
      return s as unknown as WebSocket;
    },
  };
  const failures: string[] = [];
  const client = new VideoClient({
    id: "c1",
    canvas: document.createElement("canvas"),
    video: document.createElement("video"),
    provider: false,
    hdrControl: false,
    locale,
    env,
    onFailure: (t) => failures.push(t),
    onReady: () => undefined,
    onStatus: () => undefined,
  });
  return { client, sockets, failures };
}

const keyframes = (s: PlayedSocket) => s.sent.filter((m) => m === "keyframe").length;
const reports = (s: PlayedSocket) => s.sent.filter((m) => typeof m !== "string") as Uint8Array[];

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("video client while waiting for the first frame", () => {
  it("reports every 250 ms, asks for a key frame once a second, and gives up after 15 s", async () => {
    const { sockets, failures } = start();
    await vi.advanceTimersByTimeAsync(0);
    sockets[0].open();
    expect(sockets[0].protocols).toEqual(["cadrem-video-v3", "t".repeat(64)]);
    expect(sockets[0].binaryType).toBe("arraybuffer");
    expect(keyframes(sockets[0])).toBe(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(reports(sockets[0])).toHaveLength(8);
    for (const r of reports(sockets[0])) expect([...r]).toEqual([0x43, 0x56, 0x52, 0x34, 0, 0, 0, 0, 0, 0, 0, 0]);
    expect(keyframes(sockets[0])).toBe(3);
    await vi.advanceTimersByTimeAsync(12999);
    expect(failures).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(failures).toEqual(["Timed out waiting for the first frame. Reconnect to try again."]);
    const sent = sockets[0].sent.length;
    await vi.advanceTimersByTimeAsync(1000);
    expect(sockets[0].sent.length).toBe(sent);
  });

  it("reads the time limit in Chinese for a Chinese page", async () => {
    const { failures } = start("zh");
    await vi.advanceTimersByTimeAsync(15000);
    expect(failures).toEqual(["等待首帧超时。请重新连接后再试。"]);
  });

  it("a text message ends the client once", async () => {
    const { sockets, failures } = start();
    await vi.advanceTimersByTimeAsync(0);
    sockets[0].open();
    sockets[0].onmessage?.({ data: "hello" });
    sockets[0].onmessage?.({ data: "again" });
    expect(failures).toEqual(["Invalid video message"]);
  });

  it("a close other than 1006 or 1011 is not retried", async () => {
    const { sockets, failures } = start();
    await vi.advanceTimersByTimeAsync(0);
    sockets[0].open();
    sockets[0].onclose?.({ code: 1001 });
    await vi.advanceTimersByTimeAsync(2000);
    expect(sockets).toHaveLength(1);
    expect(failures).toEqual(["Video connection interrupted"]);
  });
});
