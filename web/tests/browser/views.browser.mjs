// The session views mounted alone on a test-only harness page (built here, never
// shipped), in headless Chromium: service calls answered by a recording stub, the
// video socket played by the test.
import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { artifactsFolder, bundleHarness, launchChromium, serveFolder, stepper, stubService as stub, web } from "./chromium.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = artifactsFolder();
const out = await bundleHarness({ root: web, input: join(here, "harness", "views.html") });
const harnessPath = "/tests/browser/harness/views.html";
const { server, origin } = await serveFolder(out);

export function record(sequence, width, height, codec, key, data) {
  const out = Buffer.alloc(16 + data.length);
  out.write("CVF2", 0, "ascii");
  out.writeUInt32BE(sequence, 4);
  out.writeUInt16BE(width, 8);
  out.writeUInt16BE(height, 10);
  out.writeUInt8(codec, 12);
  out.writeUInt8(key ? 1 : 0, 13);
  Buffer.from(data).copy(out, 16);
  return out;
}

const h264 = readFileSync(join(here, "fixtures", "key-64x48.h264"));
const vp8 = readFileSync(join(here, "fixtures", "key-64x48.vp8"));

const rgba = (w, h, [r, g, b]) => {
  const data = Buffer.alloc(w * h * 4);
  for (let i = 0; i < w * h; i++) data.set([r, g, b, 255], i * 4);
  return data;
};

const videoURL = "ws://127.0.0.1:9/video/c1";
const token = "ab".repeat(32);

// A played video socket: every opening is a new entry holding what the page sent.
async function playSocket(page, onOpen = () => undefined) {
  const sockets = [];
  await page.routeWebSocket(/\/video\//, (ws) => {
    const entry = { ws, texts: [], reports: [], at: Date.now() };
    sockets.push(entry);
    ws.onMessage((message) => {
      if (typeof message === "string") entry.texts.push({ text: message, at: Date.now() - entry.at });
      else entry.reports.push({ bytes: Buffer.from(message), at: Date.now() - entry.at });
    });
    onOpen(entry, sockets.length);
  });
  // after the route, so the spy wraps the played socket
  await page.addInitScript(() => {
    const Played = window.WebSocket;
    window.openedSockets = [];
    window.WebSocket = class extends Played {
      constructor(url, protocols) {
        super(url, protocols);
        window.openedSockets.push({ url, protocols });
      }
    };
  });
  return sockets;
}

const browser = await launchChromium();
const t = stepper();
const step = t.step;

// Opens the harness with one view; `canvasPath` false hides the track generator,
// so the canvas path runs as in the WebKitGTK window.
async function open(harness, answers = {}, { canvasPath = false, viewport = { width: 900, height: 640 } } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.on("pageerror", (e) => console.log("page error:", e.message));
  await page.addInitScript(
    ([h, hide]) => {
      window.harness = h;
      if (hide) delete window.MediaStreamTrackGenerator;
    },
    [harness, canvasPath],
  );
  const calls = await stub(page, { VideoSocket: { url: videoURL, token }, ConnectionInput: null, ...answers });
  return { context, page, calls };
}

const until = async (what, test, ms = 5000) => {
  const end = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 25));
  }
};

const canvasPixel = (page, x, y) =>
  page.evaluate(
    ([x, y]) => {
      const c = document.querySelector("canvas");
      const copy = document.createElement("canvas");
      copy.width = c.width;
      copy.height = c.height;
      const ctx = copy.getContext("2d");
      ctx.drawImage(c, 0, 0);
      return [...ctx.getImageData(x, y, 1, 1).data];
    },
    [x, y],
  );

const videoPixel = (page, x, y) =>
  page.evaluate(
    ([x, y]) => {
      const v = document.querySelector("video");
      if (v.hidden || v.readyState < 2) return null;
      const copy = document.createElement("canvas");
      copy.width = v.videoWidth;
      copy.height = v.videoHeight;
      const ctx = copy.getContext("2d");
      ctx.drawImage(v, 0, 0);
      return [...ctx.getImageData(x, y, 1, 1).data];
    },
    [x, y],
  );

const near = (got, want, tolerance) => want.every((v, i) => Math.abs(got[i] - v) <= tolerance);
const attr = (page, name) => page.locator("canvas").getAttribute("data-" + name);

try {
  await step("video: socket protocols, keyframe on open, a 2×2 raw key frame is shown", async () => {
    const { context, page, calls } = await open({ view: "video", id: "c1" });
    const sockets = await playSocket(page, (entry) => {
      entry.ws.send(record(1, 2, 2, 0, true, rgba(2, 2, [200, 30, 40])));
    });
    await page.goto(origin + harnessPath);
    await until("first frame", async () => (await attr(page, "first-frame")) === "true");
    assert.deepEqual(await page.evaluate(() => window.openedSockets), [{ url: videoURL, protocols: ["cadrem-video-v3", token] }]);
    assert.deepEqual(calls.find((c) => c.method === "VideoSocket").args, ["c1"]);
    assert.equal(sockets[0].texts[0].text, "keyframe");
    assert.equal(await attr(page, "codec"), "rgba");
    assert.ok(near(await canvasPixel(page, 1, 1), [200, 30, 40, 255], 0));
    assert.deepEqual(await page.evaluate(() => window.harnessLog.ready), [
      ["c1", false],
      ["c1", true],
    ]);
    await context.close();
  });

  await step("video: CVR4 reports about every 250 ms with nothing in flight", async () => {
    const { context, page } = await open({ view: "video", id: "c1" });
    const sockets = await playSocket(page);
    await page.goto(origin + harnessPath);
    await until("four reports", () => sockets[0]?.reports.length >= 5, 4000);
    const reports = sockets[0].reports;
    for (const { bytes } of reports) {
      assert.equal(bytes.length, 12);
      assert.equal(bytes.subarray(0, 4).toString("ascii"), "CVR4");
      assert.equal(bytes.readUInt32BE(4), 0);
      assert.equal(bytes.readUInt32BE(8), 0);
    }
    const gaps = reports.slice(1).map((r, i) => r.at - reports[i].at);
    // On a loaded machine one tick comes late and the next early; the pace holds on average.
    const mean = (reports.at(-1).at - reports[0].at) / gaps.length;
    assert.ok(mean > 200 && mean < 320 && gaps.every((g) => g < 500), `report spacing ${gaps}`);
    await context.close();
  });

  await step("video: a repeated sequence fails with its text", async () => {
    const { context, page } = await open({ view: "video", id: "c1" });
    await playSocket(page, (entry) => {
      entry.ws.send(record(3, 2, 2, 0, true, rgba(2, 2, [0, 0, 0])));
      entry.ws.send(record(3, 2, 2, 0, true, rgba(2, 2, [0, 0, 0])));
    });
    await page.goto(origin + harnessPath);
    await page.getByRole("alert").filter({ hasText: "Invalid video dimensions or sequence" }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.harnessLog.failures), ["Invalid video dimensions or sequence"]);
    assert.equal(await attr(page, "first-frame"), null);
    await context.close();
  });

  await step("video: closes 1006, 1011, 1006 are retried; a fourth fails", async () => {
    const { context, page } = await open({ view: "video", id: "c1" });
    const sockets = await playSocket(page, (entry, n) => {
      if (n <= 4) setTimeout(() => entry.ws.close({ code: [1006, 1011, 1006, 1006][n - 1] }).catch(() => undefined), 30);
    });
    await page.goto(origin + harnessPath);
    await page.getByRole("alert").filter({ hasText: "Video connection interrupted" }).waitFor({ timeout: 6000 });
    assert.equal(sockets.length, 4);
    const waits = sockets.slice(1).map((s, i) => s.at - sockets[i].at - 30);
    assert.ok(waits[0] >= 140 && waits[1] >= 390 && waits[2] >= 890, `retry waits ${waits}`);
    assert.ok(waits[2] < 1600, `retry waits ${waits}`);
    assert.equal(await attr(page, "socket-retries"), "3");
    assert.deepEqual(await page.evaluate(() => window.harnessLog.failures), ["Video connection interrupted"]);
    await context.close();
  });

  await step("video: close 1000 ends without a failure text", async () => {
    const { context, page } = await open({ view: "video", id: "c1" });
    const sockets = await playSocket(page, (entry) => {
      entry.ws.send(record(1, 2, 2, 0, true, rgba(2, 2, [9, 9, 9])));
      setTimeout(() => entry.ws.close({ code: 1000, reason: "ended" }).catch(() => undefined), 200);
    });
    await page.goto(origin + harnessPath);
    await until("ready then not ready", async () => {
      const ready = await page.evaluate(() => window.harnessLog.ready);
      return ready.length >= 3 && ready.at(-1)[1] === false;
    });
    await page.waitForTimeout(600);
    assert.equal(sockets.length, 1);
    assert.equal(await page.getByRole("alert").count(), 0);
    assert.deepEqual(await page.evaluate(() => window.harnessLog.failures), []);
    await context.close();
  });

  await step("video: PNG stills are drawn; a third record while one waits is dropped with a key-frame request", async () => {
    const png = readFileSync(join(here, "fixtures", "still-4x2.png"));
    const { context, page } = await open({ view: "video", id: "c1" });
    // Each still takes a second to decode, so the third record always comes while two are held,
    // however the loaded machine spaces the three messages out.
    await page.addInitScript(() => {
      const decode = window.createImageBitmap.bind(window);
      window.createImageBitmap = (...args) =>
        new Promise((r) => setTimeout(r, 1000)).then(() => decode(...args));
    });
    const sockets = await playSocket(page, (entry) => {
      setTimeout(() => {
        entry.sentAt = Date.now() - entry.at;
        for (let seq = 1; seq <= 3; seq++) entry.ws.send(record(seq, 4, 2, 5, true, png));
      }, 400);
    });
    await page.goto(origin + harnessPath);
    await until("first frame", async () => (await attr(page, "first-frame")) === "true");
    await until("two drawn", async () => (await attr(page, "presented")) === "2");
    assert.equal(await attr(page, "codec"), "png-terminal-lossless");
    assert.equal(await attr(page, "pending-drops"), "1");
    // One asked on open (again each second on a slow start) and one for the drop.
    const keys = sockets[0].texts.filter((t) => t.text === "keyframe");
    assert.ok(keys.some((t) => t.at <= sockets[0].sentAt), "a key frame asked on open");
    assert.equal(keys.filter((t) => t.at > sockets[0].sentAt).length, 1);
    const still = await canvasPixel(page, 3, 1);
    assert.ok(near(still, [0x30, 0xc0, 0x60, 255], 2), `pixel ${still}`);
    await context.close();
  });

  await step("video: a skipped sequence counts a gap, asks for a key frame and drops the delta", async () => {
    const { context, page } = await open({ view: "video", id: "c1" }, {}, { canvasPath: true });
    const sockets = await playSocket(page, (entry) => {
      entry.ws.send(record(1, 64, 48, 2, true, h264));
      setTimeout(() => entry.ws.send(record(3, 64, 48, 2, false, h264)), 500);
    });
    await page.goto(origin + harnessPath);
    await until("gap", async () => (await attr(page, "gaps")) === "1");
    await page.waitForTimeout(100);
    assert.equal(await attr(page, "first-frame"), null);
    assert.equal(await attr(page, "presented"), "1");
    assert.equal(sockets[0].texts.filter((t) => t.text === "keyframe").length >= 2, true);
    assert.deepEqual((await page.evaluate(() => window.harnessLog.ready)).map((r) => r[1]), [false, true, false]);
    await context.close();
  });

  const fixtures = [
    ["H.264", 2, h264, [0x20, 0x80, 0xe0], "h264"],
    ["VP8", 1, vp8, [0xe0, 0x80, 0x20], "vp8"],
  ];
  for (const canvasPath of [true, false]) {
    for (const [name, codec, data, colour, codecName] of fixtures) {
      const path = canvasPath ? "canvas path (web view without a track generator)" : "track-generator path (Chromium)";
      await step(`video: a real ${name} key frame is decoded and shown, ${path}`, async () => {
        const { context, page } = await open({ view: "video", id: "c1" }, {}, { canvasPath });
        await playSocket(page, (entry) => entry.ws.send(record(1, 64, 48, codec, true, data)));
        await page.goto(origin + harnessPath);
        await until("first frame", async () => (await attr(page, "first-frame")) === "true", 8000);
        assert.equal(await attr(page, "codec"), codecName);
        assert.deepEqual(await page.evaluate(() => [document.querySelector("canvas").width, document.querySelector("canvas").height]), [64, 48]);
        const pixel = canvasPath ? await canvasPixel(page, 32, 24) : await until("video pixel", () => videoPixel(page, 32, 24));
        assert.ok(near(pixel, [...colour, 255], 12), `pixel ${pixel} vs ${colour}`);
        assert.equal(await page.locator("video").isHidden(), canvasPath);
        if (!canvasPath) await page.screenshot({ path: join(artifacts, `views-video-${codecName}.png`) });
        await context.close();
      });
    }
  }

  const inputs = (calls) => calls.filter((c) => c.method === "ConnectionInput").map((c) => JSON.parse(c.args[2]));
  // A 2×2 picture in the 900×640 window: the fitted square sits in the middle of the surface.
  const remote = async (answers = {}) => {
    const opened = await open({ view: "remote", id: "c1", stats: { requestedOptions: { compression: "light", fps: 30, automatic: true } } }, answers);
    const sockets = await playSocket(opened.page, (entry) =>
      setTimeout(() => entry.ws.send(record(1, 2, 2, 0, true, rgba(2, 2, [40, 160, 90]))), 400),
    );
    await opened.page.goto(origin + harnessPath);
    return { ...opened, sockets };
  };
  const fitted = (page) =>
    page.evaluate(() => {
      const r = document.querySelector("canvas").getBoundingClientRect();
      const side = Math.min(r.width, r.height);
      return { left: r.left + (r.width - side) / 2, top: r.top + (r.height - side) / 2, side, box: r.toJSON() };
    });

  await step("remote: Start control waits for the first frame; a click at the bottom-right maps to 65535", async () => {
    const { context, page, calls } = await remote();
    const startButton = page.getByRole("button", { name: "Start control" });
    assert.equal(await startButton.isDisabled(), true);
    await until("first frame", async () => (await attr(page, "first-frame")) === "true");
    await startButton.click();
    await page.getByText("Controlling · Press Esc to release").waitFor();
    const f = await fitted(page);
    const x = f.left + f.side - 0.5;
    const y = f.top + f.side - 0.5;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.up();
    await until("three events", () => inputs(calls).length >= 3);
    assert.deepEqual(inputs(calls), [
      { type: "move", x: 65535, y: 65535 },
      { type: "button", x: 65535, y: 65535, button: 0, down: true },
      { type: "button", x: 65535, y: 65535, button: 0, down: false },
    ]);
    assert.ok(calls.filter((c) => c.method === "ConnectionInput").every((c) => c.args[0] === "c1" && c.args[1] === "remote-input"));
    await page.screenshot({ path: join(artifacts, "views-remote-controlling.png") });
    await context.close();
  });

  await step("remote: Escape sends only a release and stays inside; a button-up in the letterbox sends a release", async () => {
    const { context, page, calls } = await remote();
    await page.evaluate(() => {
      window.passedKeys = [];
      window.addEventListener("keydown", (e) => window.passedKeys.push(e.code));
    });
    await until("first frame", async () => (await attr(page, "first-frame")) === "true");
    await page.getByRole("button", { name: "Start control" }).click();
    await page.keyboard.press("Escape");
    await until("release", () => inputs(calls).length >= 1);
    await page.waitForTimeout(150);
    assert.deepEqual(inputs(calls), [{ type: "release" }]);
    assert.deepEqual(await page.evaluate(() => window.passedKeys), []);
    assert.equal(await page.locator(".media-viewer-expanded").count(), 1, "the viewer stays expanded");
    await page.getByRole("button", { name: "Start control" }).click();
    const f = await fitted(page);
    assert.ok(f.left - f.box.left > 20, "the picture is letterboxed");
    await page.mouse.move(f.box.left + 5, f.top + f.side / 2);
    await page.mouse.down();
    await page.mouse.up();
    await until("second release", () => inputs(calls).length >= 2);
    await page.waitForTimeout(150);
    assert.deepEqual(inputs(calls), [{ type: "release" }, { type: "release" }]);
    await context.close();
  });

  await step("remote: a picture reset within the run (a gap, a new size) keeps control; a picture that ends ends it", async () => {
    const { context, page, calls, sockets } = await remote();
    await until("first frame", async () => (await attr(page, "first-frame")) === "true");
    await page.getByRole("button", { name: "Start control" }).click();
    // a delta after a gap: the picture waits for a key frame
    sockets[0].ws.send(record(3, 2, 2, 2, false, h264));
    await until("the gap's reset", async () => (await attr(page, "gaps")) === "1" && (await attr(page, "first-frame")) === null);
    const f = await fitted(page);
    await page.mouse.move(f.left + f.side - 0.5, f.top + f.side - 0.5);
    await page.keyboard.press("KeyA");
    await until("the move and the key", () => inputs(calls).length >= 3);
    assert.deepEqual(inputs(calls), [
      { type: "move", x: 65535, y: 65535 },
      { type: "key", code: "KeyA", down: true },
      { type: "key", code: "KeyA", down: false },
    ]);
    sockets[0].ws.send(record(4, 4, 4, 0, true, rgba(4, 4, [40, 160, 90])));
    await until("the next frame", async () => (await attr(page, "first-frame")) === "true");
    assert.equal(await page.getByText("Controlling · Press Esc to release").count(), 1);
    sockets[0].ws.close({ code: 1000 });
    await page.getByRole("button", { name: "Start control" }).waitFor();
    await until("the release", () => inputs(calls).some((e) => e.type === "release"));
    await context.close();
  });

  await step("remote: leaving the window while a key is held ends control with a release", async () => {
    const { context, page, calls } = await remote();
    await until("first frame", async () => (await attr(page, "first-frame")) === "true");
    await page.getByRole("button", { name: "Start control" }).click();
    await page.keyboard.down("ShiftLeft");
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await until("release", () => inputs(calls).some((e) => e.type === "release"));
    await page.keyboard.up("ShiftLeft");
    await page.waitForTimeout(150);
    assert.deepEqual(inputs(calls), [{ type: "key", code: "ShiftLeft", down: true }, { type: "release" }]);
    await page.getByRole("button", { name: "Start control" }).waitFor();
    await context.close();
  });

  await step("remote: a 65th queued send fails control with its text and one StopConnection", async () => {
    const { context, page, calls } = await remote({ ConnectionInput: () => new Promise(() => undefined) });
    await until("first frame", async () => (await attr(page, "first-frame")) === "true");
    await page.getByRole("button", { name: "Start control" }).click();
    for (let i = 0; i < 33; i++) await page.keyboard.press("KeyA");
    await page.getByRole("alert").filter({ hasText: "Input connection interrupted. Control has stopped. Reconnect to continue." }).waitFor();
    await page.waitForTimeout(200);
    assert.deepEqual(calls.filter((c) => c.method === "StopConnection").map((c) => c.args), [["c1"]]);
    assert.equal(await page.getByRole("button", { name: "Start control" }).count(), 1);
    await context.close();
  });

  await step("viewer: a stored dock on an unknown edge is ignored (top centre)", async () => {
    const { context, page } = await open({ view: "viewer" });
    await page.addInitScript(() => localStorage.setItem("cadrem.media.dock", JSON.stringify({ edge: "middle", align: "start" })));
    await page.goto(origin + harnessPath);
    const dock = page.getByRole("toolbar");
    assert.deepEqual([await dock.getAttribute("data-edge"), await dock.getAttribute("data-align")], ["top", "center"]);
    const box = await dock.boundingBox();
    assert.ok(Math.abs(box.x + box.width / 2 - 450) < 2 && box.y < 120, JSON.stringify(box));
    await dock.getByRole("button", { name: "Drag to move the controls" }).focus();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("End");
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("cadrem.media.dock"))), { edge: "bottom", align: "end" });
    await page.screenshot({ path: join(artifacts, "views-viewer-dock.png") });
    await page.keyboard.press("Escape");
    await until("page view", async () => (await page.locator(".media-viewer-expanded").count()) === 0);
    await context.close();
  });

  await step("viewer: HDR cannot be chosen with direct; an HDR refusal shows its text", async () => {
    const { context, page } = await open({
      view: "viewer",
      options: { compression: "direct", fps: 30, automatic: false },
      stats: { hdrReady: true },
      applyError: "SCREEN_HDR_UNSUPPORTED",
    });
    await page.goto(origin + harnessPath);
    await page.getByRole("button", { name: "Quality and frame rate" }).click();
    const panel = page.getByRole("region", { name: "Quality and frame rate" });
    const colour = panel.getByRole("combobox", { name: "Color mode" });
    assert.equal(await colour.locator("option[value=hdr]").isDisabled(), true);
    await panel.getByRole("combobox", { name: "Compression" }).selectOption("light");
    await panel.getByRole("alert").filter({ hasText: "HDR could not be enabled. Previous settings were kept." }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.harnessLog.applied), [{ compression: "light", fps: 30, automatic: false }]);
    await page.screenshot({ path: join(artifacts, "views-viewer-quality.png") });
    await context.close();
  });

  await step("picker: a listed window is chosen by its id as listed; a closed one is cleared; Single window back to Desktop sends desktop; a region shows its size", async () => {
    // ids as the service lists them, "window:" and all
    const windows = [
      { id: "window:1a00005:4242", title: "Editor", app: "editor", minimized: false, bounds: { width: 800, height: 600 } },
      { id: "window:1c00003:4243", title: "Mail", app: "mail", minimized: true, bounds: { width: 0, height: 0 } },
      // GNOME Wayland's one entry: its size is known once the window was chosen in the dialog
      { id: "window:100000000:4244", title: "Window chosen in the system dialog", app: "xdg-desktop-portal", minimized: false, bounds: { width: 0, height: 0 } },
    ];
    const { context, page, calls } = await open({ view: "picker", value: "window:gone" }, {
      CaptureSources: windows,
      SelectCaptureRegion: "region:10:20:1280:720",
    });
    await page.goto(origin + harnessPath);
    await until("cleared", () => page.evaluate(() => (window.harnessLog.values ?? []).includes("")));
    await page.getByText("Minimized · restore").waitFor();
    // the button says what it does; the window's title describes it
    const editor = page.locator("[data-window='window:1a00005:4242']");
    await editor.getByRole("button", { name: "Select", exact: true }).click();
    const chosen = editor.getByRole("button", { name: "Selected", exact: true });
    assert.equal(await chosen.getAttribute("aria-pressed"), "true", "the chosen window shows as chosen");
    assert.equal(await chosen.evaluate((b) => document.getElementById(b.getAttribute("aria-describedby"))?.textContent), "Editor");
    assert.equal(await page.locator("[data-window='window:1c00003:4243']").getByRole("button", { name: "Select", exact: true }).count(), 1);
    const source = page.getByRole("combobox", { name: "Share source" });
    await source.selectOption("desktop");
    await source.selectOption("region");
    await page.getByRole("button", { name: "Select on desktop" }).click();
    await page.getByText("1280 × 720 px").waitFor();
    assert.deepEqual(await page.evaluate(() => window.harnessLog.values), ["", "window:1a00005:4242", "desktop", "", "region:10:20:1280:720"]);
    assert.equal(await page.getByRole("button", { name: "Select again" }).count(), 1);
    assert.equal(calls.filter((c) => c.method === "CaptureSources").length, 1);
    await source.selectOption("window");
    await page.getByText("Minimized · restore").waitFor();
    const portal = page.locator("[data-window='window:100000000:4244']");
    assert.equal(await portal.getByText("×").count(), 0, "an unknown size is not shown as 0 × 0");
    assert.equal(await page.getByText("Minimized · restore").count(), 1, "nor as minimised");
    await portal.getByRole("button", { name: "Select", exact: true }).click();
    assert.equal((await page.evaluate(() => window.harnessLog.values)).at(-1), "window:100000000:4244");
    await page.screenshot({ path: join(artifacts, "views-capture-picker.png") });
    await context.close();
  });

  const mappings = (n) => Array.from({ length: n }, (_, i) => ({ target: `10.0.0.${i + 1}:80`, local: "", status: "ready" }));

  await step("network: duplicate ports block confirming; a join sends network-ports and only then approve", async () => {
    let portsAnswered = 0;
    const { context, page, calls } = await open(
      { view: "ports", network: mappings(2) },
      {
        ConnectionInput: async (_id, kind) => {
          await new Promise((r) => setTimeout(r, 200));
          if (kind === "network-ports") portsAnswered = Date.now();
          return null;
        },
      },
    );
    await page.goto(origin + harnessPath);
    const confirm = page.getByRole("button", { name: "Confirm and connect" });
    for (const target of ["10.0.0.1:80", "10.0.0.2:80"]) {
      await page.getByRole("combobox", { name: `Allocation for ${target}` }).selectOption("manual");
      await page.getByRole("spinbutton", { name: `Port for ${target}` }).fill("8080");
    }
    assert.equal(await confirm.isDisabled(), true);
    assert.equal(await page.getByText("Invalid or duplicate port").count(), 2);
    await page.getByRole("spinbutton", { name: "Port for 10.0.0.2:80" }).fill("");
    await page.getByRole("combobox", { name: "Allocation for 10.0.0.2:80" }).selectOption("auto");
    await confirm.click();
    await until("done", () => page.evaluate(() => window.harnessLog.failures.includes("done")));
    const sent = calls.filter((c) => c.method === "ConnectionInput").map((c) => c.args);
    assert.deepEqual(sent, [
      ["c1", "network-ports", "[8080,0]"],
      ["c1", "approve", ""],
    ]);
    const approve = calls.find((c) => c.args[1] === "approve");
    assert.ok(portsAnswered > 0 && approve.at >= portsAnswered, "approve is sent once the ports were accepted");
    await context.close();
  });

  await step("network: a profile saved for other targets is refused", async () => {
    const { context, page } = await open(
      { view: "ports", network: mappings(2) },
      {
        NetworkProfiles: [
          { id: "p1", name: "Office", feature: "tunnel", role: "join", targets: ["10.0.0.9:80", "10.0.0.2:80"], ports: [] },
        ],
      },
    );
    await page.goto(origin + harnessPath);
    await page.getByRole("button", { name: "Saved profiles" }).click();
    await page.getByRole("button", { name: "Use" }).click();
    await page.getByRole("alert").filter({ hasText: "Profile services do not match this invitation." }).waitFor();
    await context.close();
  });

  await step("network: nine mappings switch the cards to the table", async () => {
    for (const [n, cards] of [
      [8, 8],
      [9, 0],
    ]) {
      const { context, page } = await open({ view: "session", network: mappings(n), telemetry: { ratesReady: true, ports: {} } });
      await page.goto(origin + harnessPath);
      await page.getByRole("button", { name: "Activity log" }).waitFor();
      assert.equal(await page.locator(".net-card").count(), cards);
      assert.equal(await page.getByRole("table").count(), cards === 0 ? 1 : 0);
      if (cards === 0) await page.screenshot({ path: join(artifacts, "views-network-table.png") });
      await context.close();
    }
  });

  await step("network: the export of two filtered events names the connection as session", async () => {
    const now = Date.now();
    const events = [
      { at: now - 3000, target: "10.0.0.1:80", kind: "stream-opened" },
      { at: now - 2000, target: "10.0.0.2:80", kind: "stream-opened" },
      { at: now - 1000, target: "10.0.0.1:80", kind: "stream-closed" },
    ];
    const { context, page } = await open({ view: "session", id: "conn-7", network: mappings(2), telemetry: { ratesReady: true, events } });
    await page.goto(origin + harnessPath);
    await page.getByRole("button", { name: "Activity log" }).click();
    await page.getByRole("combobox", { name: "Filter services" }).selectOption("10.0.0.1:80");
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export filtered events" }).click()]);
    assert.equal(download.suggestedFilename(), "cadrem-connection-events.json");
    const text = readFileSync(await download.path(), "utf8");
    assert.deepEqual(JSON.parse(text), { session: "conn-7", events: [events[0], events[2]] });
    assert.ok(text.includes('\n  "session"'), "indented by two spaces");
    await page.screenshot({ path: join(artifacts, "views-network-log.png") });
    await context.close();
  });

  await step("network: the service picker groups one process's addresses, 127.0.0.1 first", async () => {
    const { context, page } = await open(
      { view: "services" },
      {
        NetworkServices: [
          { target: "0.0.0.0:22", port: 22, process: "sshd", pid: 40 },
          { target: "127.0.0.1:22", port: 22, process: "sshd", pid: 40 },
          { target: "127.0.0.1:8080", port: 8080, process: "web", pid: 41 },
        ],
      },
    );
    await page.goto(origin + harnessPath);
    const boxes = page.locator(".net-groups input[type=checkbox]");
    await until("two groups", async () => (await boxes.count()) === 2);
    await boxes.first().check();
    await page.getByRole("checkbox", { name: "Select all listed" }).check();
    assert.deepEqual(await page.evaluate(() => window.harnessLog.selections), [["127.0.0.1:22"], ["127.0.0.1:22", "127.0.0.1:8080"]]);
    await page.screenshot({ path: join(artifacts, "views-network-services.png") });
    await context.close();
  });

  await step("network: the picker and the port set-up take the page's controls in both themes; no PID 0, none of the program's own ports", async () => {
    for (const theme of ["light", "dark"]) {
      const services = await open(
        { view: "services" },
        {
          NetworkServices: [
            { target: "127.0.0.1:5432", port: 5432, process: "", pid: 0 },
            { target: "127.0.0.1:41007", port: 41007, process: "cadrem-desktop", pid: 77 },
            { target: "0.0.0.0:8080", port: 8080, process: "web", pid: 41 },
          ],
        },
      );
      await services.page.goto(origin + harnessPath);
      await services.page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
      const rows = services.page.locator(".net-groups li");
      await until("two groups", async () => (await rows.count()) === 2);
      assert.deepEqual(await rows.allInnerTexts().then((ts) => ts.map((t) => t.replace(/\s+/g, " ").trim())), ["5432 127.0.0.1:5432", "8080 web 0.0.0.0:8080"]);
      await services.page.screenshot({ path: join(artifacts, `views-network-services-${theme}.png`) });
      const ports = await open({ view: "ports", network: mappings(2) });
      await ports.page.goto(origin + harnessPath);
      await ports.page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
      await ports.page.getByRole("button", { name: "Cancel" }).waitFor();
      for (const page of [services.page, ports.page]) {
        // no control keeps the browser's own face: square grey buttons, native selects and boxes
        const plain = await page.evaluate(() =>
          [...document.querySelectorAll("button, select, input, summary, progress")]
            .filter((el) => el.getClientRects().length > 0)
            .filter((el) => {
              const cs = getComputedStyle(el);
              const square = cs.borderRadius === "0px" || cs.borderRadius === "2px";
              if (el.tagName === "BUTTON") return square || ["rgb(239, 239, 239)", "rgb(240, 240, 240)"].includes(cs.backgroundColor);
              if (el.tagName === "SUMMARY") return cs.cursor !== "pointer";
              if (el.tagName === "SELECT" || el.type === "checkbox" || el.tagName === "PROGRESS") return cs.appearance !== "none";
              return square;
            })
            .map((el) => el.outerHTML.slice(0, 80)),
        );
        assert.deepEqual(plain, [], theme);
      }
      await ports.page.screenshot({ path: join(artifacts, `views-network-ports-${theme}.png`) });
      await services.context.close();
      await ports.context.close();
    }
  });

  await step("network: a joiner's edit is a request carrying the versions pinned at the first edit", async () => {
    const config = {
      supported: true,
      version: 4,
      grantVersion: 2,
      grant: { enabled: true, name: true },
      services: [{ name: "web", paused: false, maxConnections: 8, idleSeconds: 0 }],
    };
    const { context, page, calls } = await open({ view: "session", network: mappings(1), config, telemetry: { ratesReady: true } });
    await page.goto(origin + harnessPath);
    await page.getByRole("button", { name: "Shared settings" }).click();
    assert.equal(await page.getByRole("spinbutton", { name: "Maximum connections" }).isDisabled(), true);
    await page.getByRole("textbox", { name: "Display name" }).fill("intranet");
    assert.equal(await page.getByRole("combobox", { name: "Select service" }).isDisabled(), true);
    await page.getByRole("button", { name: "Request changes" }).click();
    await until("request", () => calls.some((c) => c.method === "ConnectionInput"));
    const [id, kind, value] = calls.find((c) => c.method === "ConnectionInput").args;
    const sent = JSON.parse(value);
    assert.deepEqual([id, kind], ["c1", "network-config"]);
    assert.match(sent.id, /^[0-9a-f-]{36}$/);
    assert.deepEqual({ ...sent, id: undefined }, {
      id: undefined,
      kind: "edit",
      version: 4,
      grantVersion: 2,
      index: 0,
      service: { name: "intranet", paused: false, maxConnections: 8, idleSeconds: 0 },
    });
    await context.close();
  });
} finally {
  await browser.close();
  server.close();
  rmSync(out, { recursive: true, force: true });
}
t.finish();
