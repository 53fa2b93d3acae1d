import { describe, expect, it } from "vitest";
import { dockCandidate, dockKeyMove, parseDock } from "../../src/features/screen/dock";
import {
  applyFailureText,
  chooseRate,
  chooseResolution,
  nearestStep,
  rateStep,
  resolutionStep,
  setCompression,
  setHdr,
  type VideoOptions,
} from "../../src/features/screen/options";
import { acceptedKey, mapPointer, wheelDelta } from "../../src/features/screen/pointer";
import { barHeights, compactStatus, healthRows, type ScreenStats, type StreamFacts } from "../../src/features/screen/stats";

describe("dock position", () => {
  it.each([
    [100, 400, 1000, 500, { edge: "bottom", align: "start" }],
    [500, 10, 1000, 500, { edge: "top", align: "center" }],
    [990, 450, 1000, 500, { edge: "right", align: "end" }],
    [5, 250, 1000, 500, { edge: "left", align: "center" }],
  ])("a drop at (%i, %i) in %i × %i", (px, py, w, h, want) => {
    expect(dockCandidate(px, py, w, h)).toEqual(want);
  });

  it.each([
    ['{"edge":"middle","align":"start"}', { edge: "top", align: "center" }],
    ['{"edge":"left"}', { edge: "top", align: "center" }],
    ["[]", { edge: "top", align: "center" }],
    ["{", { edge: "top", align: "center" }],
    ['{"edge":"right","align":"end"}', { edge: "right", align: "end" }],
  ])("stored %s", (text, want) => {
    expect(parseDock(text)).toEqual(want);
  });

  it("keys on the handle keep the other half of the position", () => {
    expect(dockKeyMove({ edge: "top", align: "end" }, "ArrowLeft")).toEqual({ edge: "left", align: "end" });
    expect(dockKeyMove({ edge: "left", align: "end" }, " ")).toEqual({ edge: "left", align: "center" });
    expect(dockKeyMove({ edge: "left", align: "end" }, "a")).toBeNull();
  });
});

describe("pointer map on the fitted picture", () => {
  // 1920 × 1080 in a 1000 × 1000 box: fitted 1000 × 562.5, letterboxed above and below.
  const box = { left: 10, top: 20, width: 1000, height: 1000 };
  const top = 20 + (1000 - 562.5) / 2;
  it.each([
    ["top-left corner", 10, top, { x: 0, y: 0 }],
    ["bottom-right pixel", 10 + 999.5, top + 562, { x: 65535, y: 65535 }],
    ["centre", 510, top + 562.5 / 2, { x: 32800, y: 32826 }],
    ["letterbox above", 500, top - 1, null],
    ["letterbox below", 500, top + 563, null],
  ])("%s", (_name, x, y, want) => {
    expect(mapPointer(box, 1920, 1080, x, y)).toEqual(want);
  });

  it("no picture yet maps to nothing", () => {
    expect(mapPointer(box, 0, 0, 100, 100)).toBeNull();
  });

  it.each([
    ["KeyA", true],
    ["Digit0", true],
    ["F12", true],
    ["F13", false],
    ["Keya", false],
    ["BracketRight", true],
    ["Escape", false],
    ["NumpadEnter", false],
  ])("key %s accepted: %s", (code, ok) => {
    expect(acceptedKey(code)).toBe(ok);
  });

  it("the wheel turns positive vertical deltas into -120", () => {
    expect([wheelDelta(3), wheelDelta(-1), wheelDelta(0)]).toEqual([-120, 120, 120]);
  });
});

describe("video options", () => {
  const base: VideoOptions = { compression: "light", fps: 60, automatic: true };
  it("automatic shows Auto on both sliders; a resolution keeps the stored rate", () => {
    expect([resolutionStep(base), rateStep(base)]).toEqual([0, 0]);
    const chosen = chooseResolution(base, 2);
    expect(chosen).toEqual({ ...base, automatic: false, maxHeight: 1080 });
    expect(rateStep(chosen)).toBe(4);
    expect(rateStep({ ...chosen, fps: 25 })).toBe(1);
    expect(resolutionStep({ ...chosen, maxHeight: 900 })).toBe(0);
    expect(chooseRate(chosen, 0).automatic).toBe(true);
    expect(chooseRate(base, 5)).toEqual({ ...base, automatic: false, fps: 120 });
  });

  it("direct and HDR exclude each other; HDR needs a ready receiver", () => {
    const direct = { ...base, compression: "direct" as const };
    expect(setHdr(direct, true, true)).toBe(direct);
    expect(setHdr(base, true, false)).toBe(base);
    const hdr = setHdr(base, true, true);
    expect(hdr.hdr).toBe(true);
    expect(setCompression(hdr, "direct")).toBe(hdr);
    expect(setCompression(base, "extreme")).toEqual({ ...base, compression: "extreme", automatic: false });
  });

  it.each([
    [0, 400, 5, false, 0],
    [110, 400, 5, false, 1],
    [114, 400, 5, false, 1],
    [116, 400, 5, false, null],
    [0, 400, 5, true, 4],
    [395, 400, 5, true, 0],
  ])("pointer at %i on a %i px track of %i steps (rtl %s) → %s", (offset, width, steps, rtl, want) => {
    expect(nearestStep(offset, width, steps, rtl)).toBe(want);
  });

  it.each([
    ["screen_terminal_format_owned_by_viewer", "The viewer is using terminal graphics. Change quality with keys 1–4 in the terminal."],
    ["SCREEN_GPU_BUSY", "HDR could not be enabled. Previous settings were kept. Check source GPU and receiver HDR support."],
    ["x: hdr_unsupported", "HDR could not be enabled. Previous settings were kept. Check source GPU and receiver HDR support."],
    ["REQUEST_TIMEOUT", "Confirmation timed out. Wait for settings to synchronize before retrying."],
    ["context deadline exceeded", "Confirmation timed out. Wait for settings to synchronize before retrying."],
    ["SCREEN_OPTIONS_INVALID", "Settings were not applied. Please try again."],
  ])("refusal %s", (reason, text) => {
    expect(applyFailureText(reason)).toBe(text);
  });
});

describe("screen statistics", () => {
  const now = 1_000_000;
  it.each([
    [undefined, "Sampling…"],
    [{ sampledAt: 0, actualFPS: 0 }, "Sampling…"],
    [{ sampledAt: now - 5000, actualFPS: 30 }, "Samples paused"],
    [{ sampledAt: now - 100, actualFPS: 29.6, rttMS: 12.4 }, "30 FPS · 12 ms"],
    [{ sampledAt: now - 100, actualFPS: 29.6 }, "30 FPS · - ms"],
  ])("compact status of %j", (stats, text) => {
    expect(compactStatus(stats, now)).toBe(text);
  });

  it("rows read one decimal while fresh, a dash once stale, receiver rows only with feedback", () => {
    const s = { sampledAt: now, width: 1920, height: 1080, mbps: 12.345, sourceHDR: false, options: { compression: "light" as const, fps: 60, automatic: false } };
    const rows = Object.fromEntries(healthRows(s, now));
    expect(rows["Live throughput"]).toBe("12.3 Mbps");
    expect(rows["Target frame rate"]).toBe("60.0 FPS");
    expect(rows["Source display HDR"]).toBe("Off");
    expect(rows["Stream resolution"]).toBe("1920 × 1080");
    expect(rows["Pending frames"]).toBeUndefined();
    const stale = Object.fromEntries(healthRows({ ...s, receiverFeedback: true, receiverPending: 3 }, now + 6000));
    expect([stale["Live throughput"], stale["Pending frames"]]).toEqual(["—", "—"]);
  });

  it.each([
    ["the size from the screen record", {}, { width: 1600, height: 900 }, "Stream resolution", "1600 × 900"],
    ["no size anywhere", {}, {}, "Stream resolution", "—"],
    ["the H.264 path named as it runs here", { backend: "WGC / H.264 hardware" }, {}, "Capture and encoder", "X11 / libx264 H.264"],
    ["a terminal encoder after the path", { backend: "GDI / RGBA / JPEG terminal" }, {}, "Capture and encoder", "X11 / RGBA / JPEG terminal"],
    ["an unknown path kept", { backend: "Other / thing" }, {}, "Capture and encoder", "Other / thing"],
    ["the CPU path on a Wayland desktop", { backend: "GDI / VP8 CPU / Wayland" }, {}, "Capture and encoder", "Wayland / libvpx VP8"],
    ["a terminal encoder on a Wayland desktop", { backend: "GDI / RGBA / JPEG terminal / Wayland" }, {}, "Capture and encoder", "Wayland / RGBA / JPEG terminal"],
    ["the asked rate beside the one in effect", { options: { compression: "light", fps: 60, automatic: false } }, { requested: { compression: "light", fps: 30, automatic: false } }, "Target frame rate", "60.0 FPS · requested 30 FPS"],
    ["a rate the sender chose itself", { options: { compression: "light", fps: 60, automatic: true } }, { requested: { compression: "light", fps: 30, automatic: true } }, "Target frame rate", "60.0 FPS · Auto"],
    ["the asked rate in effect", { options: { compression: "light", fps: 30, automatic: false } }, { requested: { compression: "light", fps: 30, automatic: false } }, "Target frame rate", "30.0 FPS"],
  ] as const)("row with %s", (_, extra, stream, row, value) => {
    const rows = Object.fromEntries(healthRows({ sampledAt: now, ...extra } as ScreenStats, now, undefined, stream as StreamFacts));
    expect(rows[row]).toBe(value);
  });

  it("bars are scaled to the largest value, at least 2 %", () => {
    expect(barHeights([0, 5, 10])).toEqual([2, 50, 100]);
    expect(barHeights([0.5])).toEqual([50]);
  });
});

describe("video option labels", () => {
  it("read in the locale's language, English otherwise", async () => {
    const { tr } = await import("../../src/features/screen/texts");
    expect(tr("ja-JP", "Light compression")).toBe("軽い圧縮");
    expect(tr("fr", "Target bitrate")).toBe("Débit cible");
    expect(tr("ar", "Auto")).toBe("تلقائي");
    expect(tr("ko", "Target bitrate")).toBe("Target bitrate");
    expect(tr("de", "Resolution")).toBe("Resolution");
  });
});
