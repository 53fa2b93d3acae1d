// The road of one connection between two running desktop instances, driven through their pages
// in Chromium: gate, screen share, terminal, chat, file transfer, a remembered device across a
// restart, and a clean close. Everything runs in a network namespace of its own with only
// loopback: the service, Xvfb with openbox, both instances (as an ordinary user, started by
// scripts/run-desktop.sh, the launcher of `make run`) and Chromium.
//
// Environment (set by CTest): CADREM_E2E_BUILD (the build folder), CADREM_E2E_USERS (the ordinary
// users' file of the terminal tests' fixture), CADREM_E2E_X11_TOOL, CADREM_TEST_ARTIFACTS.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { chownSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const source = join(here, "..", "..");
const skip = 77; // CTest's SKIP_RETURN_CODE

// Outside the namespace: make it, run this script inside, remove it.
if (!process.env.CADREM_E2E_NETNS) {
  if (process.getuid() !== 0) {
    console.log("ok - skipped: the namespace and the ordinary user need root");
    process.exit(skip);
  }
  const ns = `cadrem-e2e-${process.pid}`;
  const ip = (...args) => spawnSync("ip", args, { stdio: ["ignore", "ignore", "inherit"] }).status === 0;
  // namespaces left by a run that was killed
  for (const line of spawnSync("ip", ["netns", "list"], { encoding: "utf8" }).stdout.split("\n")) {
    const m = /^cadrem-e2e-(\d+)\b/.exec(line);
    if (m && !existsSync(`/proc/${m[1]}`)) ip("netns", "del", `cadrem-e2e-${m[1]}`);
  }
  assert.ok(ip("netns", "add", ns) && ip("-n", ns, "link", "set", "lo", "up"), "cannot make a network namespace");
  const child = spawn("ip", ["netns", "exec", ns, process.execPath, fileURLToPath(import.meta.url)], {
    stdio: "inherit",
    env: { ...process.env, CADREM_E2E_NETNS: ns },
  });
  const forward = (signal) => child.kill(signal);
  process.on("SIGTERM", forward);
  process.on("SIGINT", forward);
  const code = await new Promise((resolve) => child.on("exit", (c, s) => resolve(c ?? (s ? 1 : 0))));
  ip("netns", "del", ns);
  process.exit(code);
}

const { artifactsFolder, launchChromium, stepper } = await import("../../web/tests/browser/chromium.mjs");

const build = process.env.CADREM_E2E_BUILD;
const x11Tool = process.env.CADREM_E2E_X11_TOOL;
assert.ok(build && existsSync(join(build, "cmd", "cadrem-desktop", "cadrem-desktop")), "CADREM_E2E_BUILD must hold the built programs");
assert.ok(x11Tool && existsSync(x11Tool), "CADREM_E2E_X11_TOOL must name the X11 tool");
const artifacts = join(artifactsFolder(), "e2e");
rmSync(artifacts, { recursive: true, force: true });
mkdirSync(artifacts, { recursive: true });

const usersFile = process.env.CADREM_E2E_USERS ?? "";
const user = existsSync(usersFile) ? /^user (\S+)/m.exec(readFileSync(usersFile, "utf8"))?.[1] : undefined;
if (!user) {
  console.log("ok - skipped: no ordinary user (the terminal_users fixture)");
  process.exit(skip);
}
const uid = Number(spawnSync("id", ["-u", user], { encoding: "utf8" }).stdout);
const gid = Number(spawnSync("id", ["-g", user], { encoding: "utf8" }).stdout);

const later = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, check, ms = 30000, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out after ${ms} ms: ${what}`);
    await later(every);
  }
}
const started = Date.now();
const figures = {};

// The run folder: per instance its data, home and dialog answers, owned by the user.
const work = mkdtempSync("/tmp/cadrem-e2e-");
const run = join(work, "run");
const folder = (name) => join(run, name);
for (const p of [run, folder("a"), folder("b"), join(folder("a"), "home"), join(folder("b"), "home"), join(folder("b"), "home", "Downloads")]) {
  mkdirSync(p, { recursive: true });
  chownSync(p, uid, gid);
}
const userFile = (path, data) => {
  writeFileSync(path, data);
  chownSync(path, uid, gid);
};
// The file of step 5 and where B saves it: first onto a file that is there already (refused),
// then a new name.
const offered = join(folder("a"), "home", "road-5mib.bin");
userFile(offered, randomBytes(5 * 1024 * 1024));
const existing = join(folder("b"), "home", "Downloads", "road-5mib.bin");
userFile(existing, "kept as it was\n");
const received = join(folder("b"), "home", "Downloads", "road-received.bin");
userFile(join(folder("a"), "dialogs"), `open ${offered}\n`);
userFile(join(folder("b"), "dialogs"), `save ${existing}\nsave ${received}\n`);

// The launcher, as `make run` starts it; its standard output tells when the instances are up.
const launcherLines = [];
let lineWaiters = [];
const launcher = spawn(
  "bash",
  [join(source, "scripts", "run-desktop.sh"), "--no-build", "--build", build, "--browser", "--run", run, "--user", user, "--screen", "1280x720", "--own-home", "--test-dialogs"],
  { stdio: ["ignore", "pipe", "inherit"], env: process.env },
);
createInterface({ input: launcher.stdout }).on("line", (line) => {
  launcherLines.push(line);
  lineWaiters = lineWaiters.filter((w) => !w());
});
const launcherExit = new Promise((resolve) => launcher.on("exit", (code, signal) => resolve(code ?? signal)));
// Waits for the launcher's next "ready" after line `from`; returns the instances' addresses.
async function instancesReady(from) {
  await Promise.race([
    new Promise((resolve) => {
      const check = () => launcherLines.slice(from).includes("ready") && (resolve(), true);
      if (!check()) lineWaiters.push(check);
    }),
    launcherExit.then((code) => assert.fail(`the launcher ended (${code}) before the instances were ready`)),
    later(120000).then(() => assert.fail("the instances did not start within 120 s")),
  ]);
  const lines = launcherLines.slice(from);
  const address = (name) => /^instance \S+: open (\S+)/.exec(lines.find((l) => l.startsWith(`instance ${name}: open `)))[1];
  return { a: address("a"), b: address("b") };
}
// Restarts both instances (SIGHUP to the launcher); their exit statuses and fresh addresses.
async function restartInstances() {
  const from = launcherLines.length;
  launcher.kill("SIGHUP");
  const addresses = await instancesReady(from);
  const statuses = launcherLines.slice(from).flatMap((l) => /^instance (\S+) exited with status (\d+)$/.exec(l)?.slice(1) ?? []);
  return { addresses, statuses };
}
const display = () => /DISPLAY=(\S+)/.exec(launcherLines.find((l) => l.startsWith("screen for capture:")) ?? "")?.[1];

// The X11 tool on the launcher's screen.
const x11 = (...args) => {
  const r = spawnSync(x11Tool, args, { encoding: "utf8", env: { ...process.env, DISPLAY: display() } });
  assert.equal(r.status, 0, `x11_tool ${args.join(" ")}: ${r.stderr}`);
  return r.stdout.trim();
};
// A window of one colour on the screen; `paint(rrggbb)` repaints it and resolves when shown.
function colourWindow(rrggbb, x, y, w, h) {
  const child = spawn(x11Tool, ["window", rrggbb, String(x), String(y), String(w), String(h)], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, DISPLAY: display() },
  });
  const shown = [];
  let waiting = null;
  createInterface({ input: child.stdout }).on("line", (line) => {
    shown.push(line);
    waiting?.();
  });
  const next = () =>
    new Promise((resolve) => {
      const count = shown.length;
      waiting = () => shown.length > count && resolve(shown.at(-1));
    });
  const first = until("the colour window", () => shown.length > 0, 10000, 20);
  return {
    first,
    paint(colour) {
      const n = next();
      child.stdin.write(colour + "\n");
      return n;
    },
    close() {
      child.stdin.end();
    },
  };
}

// One instance: its page in its own browser context (a fresh profile, kept across restarts).
class Instance {
  constructor(name, context) {
    this.name = name;
    this.context = context;
    this.page = null;
    this.address = "";
    this.connections = []; // ids of the connections the page started
    this.starts = []; // {method, id} of each start and reconnect the page made
  }
  get origin() {
    return new URL(this.address).origin;
  }
  get token() {
    return new URL(this.address).hash.slice(1);
  }
  async open(address) {
    this.address = address;
    if (!this.page) {
      this.page = await this.context.newPage();
      this.page.on("response", async (res) => {
        const method = /\/rpc\/(Start(?:Automatic|Remembered)Connection|ReconnectSavedConnection)$/.exec(res.url())?.[1];
        if (!method || !res.ok()) return;
        const id = (await res.json().catch(() => null))?.id;
        if (!id) return;
        this.connections.push(id);
        this.starts.push({ method, id });
      });
    }
    // a new run's address differs from the last only in its fragment: load it afresh
    await this.page.goto("about:blank");
    await this.page.goto(address);
  }
  // A service method called the way the page calls it.
  async rpc(method, ...args) {
    const res = await fetch(`${this.origin}/rpc/${method}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Cadrem-Token": this.token },
      body: JSON.stringify(args),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method}: ${text}`);
    return text === "" ? null : JSON.parse(text);
  }
  feature(name) {
    return this.page.locator(`[data-container='${name}']`);
  }
  async show(sidebarLabel, container) {
    await this.page.getByRole("navigation").getByRole("button", { name: sidebarLabel, exact: true }).click();
    await this.feature(container).waitFor({ state: "visible" });
    return this.feature(container);
  }
  async screenshot(label) {
    const path = join(artifacts, `${label}-${this.name}.png`);
    await this.page.screenshot({ path });
    return path;
  }
  stderr() {
    const path = join(folder(this.name), "desktop.log");
    return existsSync(path) ? readFileSync(path, "utf8") : "";
  }
}

const browser = await launchChromium();
const contextOptions = { viewport: { width: 1280, height: 860 }, reducedMotion: "reduce" };
const A = new Instance("a", await browser.newContext(contextOptions));
const B = new Instance("b", await browser.newContext(contextOptions));
for (const i of [A, B]) await i.context.grantPermissions(["clipboard-read", "clipboard-write"]);
const both = [A, B];
const t = stepper({ stopOnFailure: true });
let colour = null;

const viewer = (i) => i.page.locator("canvas.video-canvas");
// The pixel at (fx, fy) of the picture (fractions of its size) as [r, g, b], from the presented
// frame: the video element when the track path shows it, else the canvas.
async function picturePixel(i, fx, fy) {
  return i.page.evaluate(
    ([fx, fy]) => {
      const canvas = document.querySelector("canvas.video-canvas[data-first-frame='true']");
      if (!canvas) return null;
      const video = canvas.parentElement.querySelector("video");
      const source = video && !video.hidden && video.videoWidth > 0 ? video : canvas;
      const w = source.videoWidth || source.width;
      const h = source.videoHeight || source.height;
      const probe = document.createElement("canvas");
      probe.width = w;
      probe.height = h;
      const c = probe.getContext("2d");
      c.drawImage(source, 0, 0, w, h);
      return Array.from(c.getImageData(Math.floor(w * fx), Math.floor(h * fy), 1, 1).data.slice(0, 3));
    },
    [fx, fy],
  );
}
// Waits for the first frame on the instance's screen page.
const firstFrame = (i) =>
  i.page.waitForFunction(() => document.querySelector("[data-container='screen'] canvas.video-canvas[data-first-frame='true']") !== null, null, {
    timeout: 60000,
    polling: 20,
  });
// Waits until B's picture, away from the pointer in the middle of the screen, has the colour.
async function colourOnB(want) {
  let last = null;
  await until("B's picture in the window's colour", async () => {
    last = await picturePixel(B, 0.25, 0.25);
    return near(last, want);
  }, 15000).catch((e) => assert.fail(`${e.message}; last pixel ${JSON.stringify(last)}`));
  return last;
}

// The history once the sessions that just ended are delivered to it (until then the service
// answers CONNECTION_HISTORY_UNCONFIRMED).
const history = (i) =>
  until(`${i.name}'s history`, () => i.rpc("ConnectionHistory").catch((e) => (/CONNECTION_HISTORY_UNCONFIRMED/.test(e.message) ? null : Promise.reject(e))), 15000, 200);

// The viewer's controls show while the pointer moves near them, as a person's does.
async function stopSharing(i) {
  const dock = i.page.locator(".media-dock");
  await i.page.mouse.move(300, 40);
  await i.page.mouse.move(320, 60, { steps: 4 });
  await i.page.locator(".media-dock:not(.media-dock-hidden)").waitFor();
  await dock.getByRole("button", { name: "Stop sharing" }).click();
}
const near = (got, want, tolerance = 24) => got && got.every((v, k) => Math.abs(v - want[k]) <= tolerance);
const rgb = (hex) => [0, 2, 4].map((k) => parseInt(hex.slice(k, k + 2), 16));

try {
  await t.step("the launcher starts the service, the screen and both instances as an ordinary user", async () => {
    const addresses = await instancesReady(0);
    assert.ok(display(), "the launcher names its screen");
    await A.open(addresses.a);
    await B.open(addresses.b);
    // each instance's process, found by its data folder, belongs to the user
    const pids = spawnSync("pgrep", ["-x", "cadrem-desktop"], { encoding: "utf8" }).stdout.split("\n").filter(Boolean);
    for (const name of ["a", "b"]) {
      const mine = pids.filter((pid) => {
        try {
          return readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`LOCALAPPDATA=${join(folder(name), "local")}`);
        } catch {
          return false;
        }
      });
      assert.equal(mine.length, 1, `one process of instance ${name}`);
      assert.equal(statSync(`/proc/${mine[0]}`).uid, uid, `instance ${name} runs as ${user}`);
    }
  });

  await t.step("1. both pages pass the startup gate by ticking the consent box", async () => {
    for (const i of both) {
      const p = i.page;
      await p.getByText("05 / 05", { exact: false }).waitFor({ timeout: 30000 });
      const enter = p.getByRole("button", { name: "Authorize and enter" });
      assert.equal(await enter.isDisabled(), true);
      await p.getByRole("checkbox").click();
      await enter.click();
      await p.getByRole("navigation").waitFor();
    }
  });

  await t.step("2. screen share: A's desktop reaches B's canvas in its own colour", async () => {
    colour = colourWindow("2e86c1", 0, 0, 1280, 720);
    await colour.first;
    const a = await A.show("Screen sharing", "screen");
    await a.getByLabel("Display range").selectOption("desktop");
    await a.getByRole("group", { name: "Connection duration" }).getByRole("button", { name: "1h" }).click();
    await a.getByRole("button", { name: "Share screen" }).click();
    const card = a.getByTestId("invitation-card");
    await card.getByRole("img", { name: "Connection QR code" }).waitFor();
    const invited = Date.now();
    assert.match(await card.getByRole("img", { name: "Connection QR code" }).getAttribute("src"), /^data:image\/png;base64,/);
    await card.getByRole("tab", { name: "Three words" }).click();
    const words = await card.locator(".word").allInnerTexts();
    assert.equal(words.length, 3, "three words");
    await card.getByRole("tab", { name: "Link" }).click();
    const link = await card.locator("#invite-link").inputValue();
    assert.match(link, /#pair\.v1\./);

    const b = await B.show("Screen sharing", "screen");
    await b.getByRole("button", { name: "Invitation link", exact: true }).click();
    await B.page.evaluate((text) => navigator.clipboard.writeText(text), link);
    await b.getByRole("button", { name: "Paste" }).click();
    assert.equal(await b.locator("#join-text").inputValue(), link);
    await b.getByTestId("join-panel").getByRole("button", { name: "Continue" }).click();
    const joined = Date.now();

    await A.page.waitForFunction(() => document.querySelector("[data-container='screen'] canvas.video-canvas") !== null, null, { timeout: 60000 });
    figures.joinToActive = Date.now() - joined;
    await firstFrame(B);
    figures.inviteToFirstFrame = Date.now() - invited;
    await colourOnB(rgb("2e86c1"));
    await A.screenshot("step2");
    await B.screenshot("step2");

    // the frame rate B presents beside A's own capture rate, over the same 3 s
    const id = A.connections.at(-1);
    const presented = () => B.page.evaluate(() => Number(document.querySelector("canvas.video-canvas")?.dataset.presented ?? 0));
    const captured = async () => (await A.rpc("AutomaticConnectionState", id)).screen;
    const [p0, t0] = [await presented(), Date.now()];
    const rates = [];
    while (Date.now() - t0 < 3000) {
      rates.push((await captured()).stats.actualFPS);
      await later(500);
    }
    const screen = await captured();
    figures.frameSize = `${screen.width}x${screen.height}`;
    figures.viewerFPS = Math.round(((await presented()) - p0) / ((Date.now() - t0) / 1000) * 10) / 10;
    figures.captureFPS = Math.round((rates.reduce((a, b) => a + b, 0) / rates.length) * 10) / 10;

    // B stops: both pages return to their entry
    await stopSharing(B);
    for (const page of [a, b]) await page.getByTestId("create-side").waitFor({ timeout: 30000 });
    // the logs: A's side saw its connection close, B's page stopped it ("stopped" is the row of a
    // stop through the page); a row is a time and three words, nothing that names anyone
    const logs = { a: await A.rpc("ConnectionLogs"), b: await B.rpc("ConnectionLogs") };
    const statuses = (rows) => rows.filter((r) => r.feature === "screen").map((r) => r.status);
    for (const want of ["starting", "active", "closed"]) assert.ok(statuses(logs.a).includes(want), `A's log has "${want}": ${statuses(logs.a)}`);
    for (const want of ["starting", "active", "stopped"]) assert.ok(statuses(logs.b).includes(want), `B's log has "${want}": ${statuses(logs.b)}`);
    for (const row of [...logs.a, ...logs.b]) {
      assert.deepEqual(Object.keys(row).filter((k) => !["time", "feature", "status", "code"].includes(k)), [], "a row has only its four fields");
    }
    const text = JSON.stringify(logs);
    for (const secret of [id, B.connections.at(-1), words.join(" "), ...words, link, user]) assert.ok(!text.includes(secret), `the logs hold no ${secret}`);
    const session = (await history(A)).find((s) => s.sessionId === id);
    console.log(`# A's history record: ${JSON.stringify(session)}`);
    assert.ok(session && session.endedAt, "A's history holds the session, ended");
  });

  await t.step("3. terminal: B joins A's built-in terminal by three words and four digits and runs a command", async () => {
    const a = await A.show("SSH terminal", "ssh");
    await a.getByRole("button", { name: "Built-in terminal" }).click();
    const create = a.getByTestId("create-side").getByRole("button", { name: "Create invitation" });
    await until("the terminal set-up is ready", () => create.isEnabled(), 30000);
    await create.click();
    const card = a.getByTestId("invitation-card");
    await card.getByRole("tab", { name: "Three words" }).click();
    await until("three words", async () => (await card.locator(".word").count()) === 3, 30000);
    const words = await card.locator(".word").allInnerTexts();

    const b = await B.show("SSH terminal", "ssh");
    await b.getByRole("button", { name: "Three words", exact: true }).click();
    for (const [k, word] of words.entries()) await b.getByLabel(`Three words ${k + 1}`).fill(word);
    await b.getByTestId("join-panel").getByRole("button", { name: "Continue" }).click();

    // A's page shows the four digits; B types them
    const digits = a.getByTestId("verification-panel").getByTestId("code-digit");
    await until("A's four digits", async () => (await digits.allInnerTexts()).join("").match(/^\d{4}$/), 60000);
    const code = (await digits.allInnerTexts()).join("");
    const fields = b.getByTestId("verification-panel").locator("input");
    await until("B's four digit fields", async () => (await fields.count()) === 4, 30000);
    for (const [k, digit] of [...code].entries()) await fields.nth(k).fill(digit);
    await b.getByRole("button", { name: "Verify and connect" }).click();

    const panel = b.getByTestId("terminal-panel");
    await panel.locator(".xterm").waitFor({ timeout: 60000 });
    await a.getByTestId("terminal-shared").waitFor({ timeout: 30000 });
    await panel.locator(".xterm").click();
    await B.page.keyboard.type("echo road-$((6*7))\n");
    await until("road-42 in B's terminal rows", async () => (await panel.locator(".xterm-rows").innerText()).includes("road-42"), 30000);
    await A.screenshot("step3");
    await B.screenshot("step3");
    // B disconnects: an orderly end on both sides
    await b.getByRole("button", { name: "Disconnect" }).click();
    await b.getByTestId("create-side").waitFor({ timeout: 30000 });
    const id = A.connections.at(-1);
    const ended = await until("A's terminal session to end", async () => (await history(A)).find((s) => s.sessionId === id && s.endedAt), 30000);
    assert.deepEqual([ended.phase, ended.endReason], ["closed", "CONNECTION_CLOSED"], "A's side ended as closed");
  });

  await t.step("4. chat: a private chat by link, a message each way with its receipt; B without the LAN ports", async () => {
    const a = await A.show("Collaboration", "collaboration");
    await a.getByRole("button", { name: "Create private invitation" }).click();
    const link = (await until("A's chat link", async () => (await a.getByTestId("chat-link").count()) && (await a.getByTestId("chat-link").innerText()).trim(), 60000));
    assert.match(link, /#chat\.v1\./);

    const b = await B.show("Collaboration", "collaboration");
    await b.getByLabel("Paste an invitation link or type the three words").fill(link);
    await b.getByRole("button", { name: "Join", exact: true }).click();
    for (const page of [a, b]) await page.getByTestId("chat-title").waitFor({ timeout: 60000 });

    // one chat port and one discovery port per machine: A holds both, so B listens on a port of
    // its own choice, cannot be discovered, and its page says so
    assert.deepEqual((await A.rpc("ChatState")).lan, { listener: "listening" });
    assert.deepEqual((await B.rpc("ChatState")).lan, { listener: "listening", listenerFallback: true, discoveryError: "CHAT_LAN_DISCOVERY_UNAVAILABLE" });
    await until("B's local-network note", async () => (await b.getByTestId("chat-lan").count()) > 0, 30000);
    assert.equal(await b.getByTestId("chat-lan").innerText(), "Device discovery unavailable · Devices on this network may not be found directly.");
    assert.equal(await a.getByTestId("chat-lan").count(), 0);

    const send = async (page, text) => {
      await page.getByLabel("Write a message").fill(text);
      await page.getByLabel("Write a message").press("Enter");
    };
    await send(a, "hello from A");
    await send(b, "hello from B");
    for (const [page, own, other] of [[a, "hello from A", "hello from B"], [b, "hello from B", "hello from A"]]) {
      const message = (text) => page.getByTestId("chat-message").filter({ hasText: text });
      await message(other).waitFor({ timeout: 60000 });
      await until(`the receipt of "${own}"`, async () => /Delivered/.test(await message(own).getByTestId("chat-receipt").innerText()), 60000);
    }
    await A.screenshot("step4");
    await B.screenshot("step4");
  });

  await t.step("5. file transfer from the chat page: 5 MiB arrive whole at B's chosen path, replacing nothing", async () => {
    const dialog = async (i) => {
      await i.feature("collaboration").getByRole("button", { name: "File transfer" }).first().click();
      const d = i.page.getByRole("dialog", { name: "File transfer" });
      await d.waitFor();
      return d;
    };
    const a = await dialog(A);
    await a.getByRole("button", { name: "Create file invitation" }).click();
    const invitation = a.getByLabel("Share this file invitation");
    await until("A's file invitation", async () => (await invitation.count()) && (await invitation.inputValue()), 60000);
    const b = await dialog(B);
    await b.getByLabel("File invitation").fill(await invitation.inputValue());
    await b.getByRole("button", { name: "Join file session" }).click();

    const choose = a.getByRole("button", { name: "Choose a file to send" });
    await until("A's session to connect", async () => (await choose.count()) && (await choose.isEnabled()), 60000);
    await choose.click(); // the open dialog answers with the 5 MiB file
    const want = createHash("sha256").update(readFileSync(offered)).digest("hex");
    const offer = b.locator(".file-offer");
    await offer.waitFor({ timeout: 60000 });
    assert.match(await offer.innerText(), /road-5mib\.bin\s+5\.00 MiB/);
    assert.equal((await offer.locator("code").textContent()).replace("SHA-256 ", "").toLowerCase(), want);

    // the first save answer is a file that exists: refused, and it stays as it was
    const receive = offer.getByRole("button", { name: "Choose destination and receive" });
    await until("the offer to be open", () => receive.isEnabled(), 30000);
    await receive.click();
    await b.getByRole("alert").filter({ hasText: "The destination already exists. Choose a new filename." }).waitFor({ timeout: 30000 });
    await until("the offer to be open again", async () => (await receive.count()) && (await receive.isEnabled()), 30000);
    await receive.click();
    await b.locator(".file-transfer .file-phase", { hasText: "Complete" }).waitFor({ timeout: 120000 });
    await a.locator(".file-transfer .file-phase", { hasText: "Complete" }).waitFor({ timeout: 30000 });
    assert.equal(createHash("sha256").update(readFileSync(received)).digest("hex"), want);
    assert.equal(readFileSync(existing, "utf8"), "kept as it was\n");
    assert.deepEqual(readdirSync(dirname(received)).sort(), ["road-5mib.bin", "road-received.bin"]);
    await A.screenshot("step5");
    await B.screenshot("step5");
    for (const d of [a, b]) await d.getByRole("button", { name: "Close" }).click();
  });

  await t.step("6. remembered device: a screen share by words is saved; after a restart B's Reconnect brings the picture back", async () => {
    for (const i of both) {
      await i.page.getByRole("navigation").getByRole("button", { name: "Settings", exact: true }).click();
      await i.page.getByLabel("Search settings").fill("Keep connections");
      const keep = i.page.getByRole("switch", { name: "Keep connections until expiry" });
      await keep.check();
      await until("the setting to stick", () => keep.isChecked(), 10000);
      await i.page.getByLabel("Search settings").fill("");
      await i.page.getByLabel("Back", { exact: true }).click(); // the title bar's
      await i.page.getByRole("navigation").waitFor();
    }
    const a = await A.show("Screen sharing", "screen");
    await a.getByLabel("Display range").selectOption("desktop");
    await a.getByRole("button", { name: "Share screen" }).click();
    const card = a.getByTestId("invitation-card");
    await card.getByText("Connection saving is enabled for all three pairing methods.", { exact: false }).waitFor({ timeout: 60000 });
    await card.getByRole("tab", { name: "Three words" }).click();
    await until("three words", async () => (await card.locator(".word").count()) === 3, 30000);
    const words = await card.locator(".word").allInnerTexts();
    const b = await B.show("Screen sharing", "screen");
    await b.getByRole("button", { name: "Three words", exact: true }).click();
    for (const [k, word] of words.entries()) await b.getByLabel(`Three words ${k + 1}`).fill(word);
    await b.getByTestId("join-panel").getByRole("button", { name: "Continue" }).click();
    const digits = a.getByTestId("verification-panel").getByTestId("code-digit");
    await until("A's four digits", async () => (await digits.allInnerTexts()).join("").match(/^\d{4}$/), 60000);
    const code = (await digits.allInnerTexts()).join("");
    const fields = b.getByTestId("verification-panel").locator("input");
    await until("B's four digit fields", async () => (await fields.count()) === 4, 30000);
    for (const [k, digit] of [...code].entries()) await fields.nth(k).fill(digit);
    await b.getByRole("button", { name: "Verify and connect" }).click();
    await firstFrame(B);
    for (const i of both) assert.equal(i.starts.at(-1).method, "StartRememberedConnection", `${i.name} started a remembered connection`);
    const saved = {};
    for (const i of both) {
      saved[i.name] = await until(`${i.name}'s saved connection`, async () => (await i.rpc("SavedConnections")).find((r) => r.feature === "screen"), 30000);
    }
    assert.equal(saved.a.role ?? "provider", "provider");
    console.log(`# saved rows: ${JSON.stringify(saved)}`);

    // both instances restart; the pages keep their profiles and pass the gate by the stored consent
    const { addresses, statuses } = await restartInstances();
    assert.deepEqual(statuses, ["a", "0", "b", "0"], "both instances ended cleanly");
    await A.open(addresses.a);
    await B.open(addresses.b);
    for (const i of both) await i.page.getByRole("navigation").waitFor({ timeout: 60000 });
    const startsOfA = A.starts.length;

    const b2 = await B.show("Screen sharing", "screen");
    await b2.getByRole("button", { name: "Active", exact: true }).click();
    const row = b2.getByTestId("saved-row").first();
    await row.waitFor({ timeout: 30000 });
    await row.getByRole("button", { name: "Reconnect" }).click();
    await firstFrame(B);
    await colourOnB(rgb("2e86c1"));
    assert.equal(B.starts.at(-1).method, "ReconnectSavedConnection");
    assert.equal(A.starts.length, startsOfA, "A's page started nothing: its background responder answered");
    assert.equal(await b2.getByTestId("invitation-card").count(), 0);
    await A.screenshot("step6");
    await B.screenshot("step6");
  });

  await t.step("7. both instances close; at their next start no history record is interrupted", async () => {
    const { addresses, statuses } = await restartInstances();
    assert.deepEqual(statuses, ["a", "0", "b", "0"], "both instances ended cleanly");
    await A.open(addresses.a);
    await B.open(addresses.b);
    for (const i of both) {
      await i.page.getByRole("navigation").waitFor({ timeout: 60000 });
      const sessions = await history(i);
      console.log(`# ${i.name}'s history: ${JSON.stringify(sessions.map((s) => [s.feature, s.action, s.phase, s.endReason]))}`);
      assert.ok(sessions.length >= 4, `${i.name}'s history holds the road's sessions`);
      assert.deepEqual(sessions.filter((s) => s.phase === "interrupted"), [], `no interrupted record at ${i.name}`);
      assert.deepEqual(sessions.filter((s) => !s.endedAt), [], `every record at ${i.name} ended`);
    }
  });
} finally {
  if (t.failed) {
    for (const i of both) {
      if (i.page) await i.screenshot("failed").catch(() => undefined);
      for (const id of i.connections) {
        const state = await i.rpc("AutomaticConnectionState", id).catch((e) => e.message);
        console.log(`# ${i.name} connection ${id}: ${JSON.stringify(state)}`);
      }
      console.log(`# standard error of instance ${i.name}:\n${i.stderr().replace(/^/gm, "#   ")}`);
    }
  }
  colour?.close();
  await browser.close().catch(() => undefined);
  launcher.kill("SIGTERM");
  await launcherExit;
  console.log(`# figures ${JSON.stringify(figures)}; wall time ${((Date.now() - started) / 1000).toFixed(1)} s`);
  if (t.failed) {
    // the logs stay beside the screenshots
    for (const [from, to] of [["service.log", "service.log"], ["a/desktop.log", "desktop-a.log"], ["b/desktop.log", "desktop-b.log"]]) {
      if (existsSync(join(run, from))) copyFileSync(join(run, from), join(artifacts, to));
    }
  }
  rmSync(work, { recursive: true, force: true });
}
t.finish();
