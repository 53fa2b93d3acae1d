// The running system as the two-instance test and the road benchmark see it: the launcher of
// `make run` (scripts/run-desktop.sh) and what it prints, the instances' pages in Chromium, the
// X11 tool (x11_tool.cpp) on the launcher's screen and the test client on its Wayland session.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { createInterface } from "node:readline";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { artifactsFolder } from "../../web/tests/browser/chromium.mjs";

export const source = join(dirname(fileURLToPath(import.meta.url)), "..", "..");

// What a two-instance run starts from: the built programs, its artefacts folder made afresh, and
// the ordinary user the terminal_users fixture made (without one the run is skipped).
export function startRun(name) {
  const build = process.env.CADREM_E2E_BUILD;
  assert.ok(build && existsSync(join(build, "cmd", "cadrem-desktop", "cadrem-desktop")), "CADREM_E2E_BUILD must hold the built programs");
  const artifacts = join(artifactsFolder(), name);
  rmSync(artifacts, { recursive: true, force: true });
  mkdirSync(artifacts, { recursive: true });
  const usersFile = process.env.CADREM_E2E_USERS ?? "";
  const user = existsSync(usersFile) ? /^user (\S+)/m.exec(readFileSync(usersFile, "utf8"))?.[1] : undefined;
  if (!user) {
    console.log("ok - skipped: no ordinary user (the terminal_users fixture)");
    process.exit(77); // CTest's SKIP_RETURN_CODE
  }
  const uid = Number(spawnSync("id", ["-u", user], { encoding: "utf8" }).stdout);
  const gid = Number(spawnSync("id", ["-g", user], { encoding: "utf8" }).stdout);
  return { build, artifacts, user, uid, gid };
}

// Runs `script` (a module's own file) again inside a network namespace of its own with only
// loopback, removes the namespace after it and ends this process with its exit status. Returns
// (to go on) only inside the namespace. Namespaces of runs that were killed are removed first.
export async function inLoopbackNamespace(script, prefix) {
  if (process.env.CADREM_LOOPBACK_NETNS) return;
  const ns = `${prefix}-${process.pid}`;
  const ip = (...args) => spawnSync("ip", args, { stdio: ["ignore", "ignore", "inherit"] }).status === 0;
  for (const line of spawnSync("ip", ["netns", "list"], { encoding: "utf8" }).stdout.split("\n")) {
    const m = new RegExp(`^${prefix}-(\\d+)\\b`).exec(line);
    if (m && !existsSync(`/proc/${m[1]}`)) ip("netns", "del", `${prefix}-${m[1]}`);
  }
  assert.ok(ip("netns", "add", ns) && ip("-n", ns, "link", "set", "lo", "up"), "cannot make a network namespace");
  // killed with this process (a test's time-out kills only the program it started)
  const child = spawn("setpriv", ["--pdeathsig", "KILL", "ip", "netns", "exec", ns, process.execPath, script], {
    stdio: "inherit",
    env: { ...process.env, CADREM_LOOPBACK_NETNS: ns },
  });
  const forward = (signal) => child.kill(signal);
  process.on("SIGTERM", forward);
  process.on("SIGINT", forward);
  const code = await new Promise((resolve) => child.on("exit", (c, signal) => resolve(c ?? (signal ? 1 : 0))));
  ip("netns", "del", ns);
  process.exit(code);
}

// The running cadrem-desktop processes whose data folder is `local` (other programs of that name
// come and go on the machine while they are listed).
export function instancePids(local) {
  return spawnSync("pgrep", ["-x", "cadrem-desktop"], { encoding: "utf8" })
    .stdout.split("\n")
    .filter(Boolean)
    .filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`LOCALAPPDATA=${local}`);
      } catch {
        return false;
      }
    });
}

export const later = (ms) => new Promise((r) => setTimeout(r, ms));
// Resolves with the first truthy value of `check`, tried every `every` ms for `ms` ms.
export async function until(what, check, ms = 30000, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out after ${ms} ms: ${what}`);
    await later(every);
  }
}

// One run of the launcher; `args` are its options after --no-build, --build and --run.
export class Launcher {
  constructor({ build, run, args }) {
    this.run = run;
    this.lines = [];
    this.waiters = [];
    // told to end (and so to end what it started) when this process goes, however it goes
    const launch = [join(source, "scripts", "run-desktop.sh"), "--no-build", "--build", build, "--run", run, ...args];
    this.child = spawn("setpriv", ["--pdeathsig", "TERM", "bash", ...launch], {
      stdio: ["ignore", "pipe", "inherit"],
      env: process.env,
    });
    createInterface({ input: this.child.stdout }).on("line", (line) => {
      this.lines.push(line);
      this.waiters = this.waiters.filter((w) => !w());
    });
    this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => resolve(code ?? signal)));
  }
  get running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }
  // The screen it started and the service it runs, from what it printed.
  get display() {
    return /DISPLAY=(\S+)/.exec(this.lines.find((l) => l.startsWith("screen for capture:")) ?? "")?.[1];
  }
  // The Wayland session's runtime folder (--wayland).
  get wayland() {
    return /XDG_RUNTIME_DIR=(\S+)/.exec(this.lines.find((l) => l.startsWith("wayland session for capture:")) ?? "")?.[1];
  }
  get origin() {
    return /^cadrem-service on (\S+)/.exec(this.lines.find((l) => l.startsWith("cadrem-service on ")) ?? "")?.[1];
  }
  // Waits for the next "ready" after line `from`; the instances' page addresses by name (browser
  // mode) and their exit statuses printed since `from` (a restart's).
  async ready(from = 0) {
    await Promise.race([
      new Promise((resolve) => {
        const check = () => this.lines.slice(from).includes("ready") && (resolve(), true);
        if (!check()) this.waiters.push(check);
      }),
      this.exited.then((code) => assert.fail(`the launcher ended (${code}) before the instances were ready`)),
      later(120000).then(() => assert.fail("the instances did not start within 120 s")),
    ]);
    return this.printed(from);
  }
  printed(from) {
    const addresses = {};
    const statuses = {};
    for (const line of this.lines.slice(from)) {
      const open = /^instance (\S+): open (\S+)/.exec(line);
      if (open) addresses[open[1]] = open[2];
      const exit = /^instance (\S+) exited with status (\d+)$/.exec(line);
      if (exit) statuses[exit[1]] = Number(exit[2]);
    }
    return { addresses, statuses };
  }
  // Restarts the instances (SIGHUP), the service and the screen staying.
  restart() {
    const from = this.lines.length;
    this.child.kill("SIGHUP");
    return this.ready(from);
  }
  // Ends everything it started; the instances' exit statuses.
  async stop() {
    const from = this.lines.length;
    if (this.running) this.child.kill("SIGTERM");
    await this.exited;
    return this.printed(from).statuses;
  }
  stderr(name) {
    const path = join(this.run, name, "desktop.log");
    return existsSync(path) ? readFileSync(path, "utf8") : "";
  }
}

// The X11 tool on one display.
export function x11(tool, display) {
  const env = { ...process.env, DISPLAY: display };
  return {
    run(...args) {
      const r = spawnSync(tool, args, { encoding: "utf8", env });
      assert.equal(r.status, 0, `x11_tool ${args.join(" ")}: ${r.stderr}`);
      return r.stdout.trim();
    },
    // Exit status 1 when no window has the title.
    find(title) {
      const r = spawnSync(tool, ["find", title], { encoding: "utf8", env });
      return r.status === 0 ? r.stdout.trim().split(" ").map(Number) : null;
    },
    // A window of one colour; `paint(rrggbb)` repaints it and resolves with the Unix time (ms)
    // at which the server had it. With a `title` an ordinary window that the window manager lists.
    window(rrggbb, x, y, w, h, title) {
      const args = ["window", rrggbb, String(x), String(y), String(w), String(h), ...(title ? [title] : [])];
      const child = spawn(tool, args, { stdio: ["pipe", "pipe", "inherit"], env });
      const shown = [];
      let waiting = null;
      createInterface({ input: child.stdout }).on("line", (line) => {
        shown.push(Number(line.split(" ")[1]));
        waiting?.();
      });
      return {
        shown: until("the colour window", () => shown.length > 0, 10000, 20),
        paint(colour) {
          const count = shown.length;
          const next = new Promise((resolve) => (waiting = () => shown.length > count && resolve(shown.at(-1))));
          child.stdin.write(colour + "\n");
          return next;
        },
        close() {
          child.stdin.end();
        },
      };
    },
  };
}

// The launcher's Wayland test client (--wayland, a build with the tests): `send` writes a command
// ("colour RRGGBB"); `lines()` is what it reported so far ("motion X Y", "button CODE STATE",
// "key CODE STATE" …), `from` an index into them.
export function waylandClient(run) {
  const lines = () => readFileSync(join(run, "wayland-client.out"), "utf8").split("\n").filter(Boolean);
  return {
    lines,
    send(command) {
      appendFileSync(join(run, "wayland-client.in"), command + "\n");
    },
    // The first line since `from` that `match` (a RegExp) matches.
    wait(what, match, from = 0, ms = 15000) {
      return until(what, () => lines().slice(from).find((l) => match.test(l)), ms, 50).catch((e) =>
        assert.fail(`${e.message}; the client reported ${JSON.stringify(lines().slice(from).slice(-20))}`),
      );
    },
  };
}

// One instance as its page shows it, in its own browser context (a fresh profile that is kept
// across restarts of the instance).
export class Instance {
  constructor(name, context, artifacts) {
    this.name = name;
    this.context = context;
    this.artifacts = artifacts;
    this.page = null;
    this.address = "";
    this.starts = []; // {method, id} of each start and reconnect the page made
  }
  get origin() {
    return new URL(this.address).origin;
  }
  get token() {
    return new URL(this.address).hash.slice(1);
  }
  get connections() {
    return this.starts.map((s) => s.id);
  }
  async open(address) {
    this.address = address;
    if (!this.page) {
      this.page = await this.context.newPage();
      this.page.on("response", async (res) => {
        const method = /\/rpc\/(Start(?:Automatic|Remembered)Connection|ReconnectSavedConnection)$/.exec(res.url())?.[1];
        if (!method || !res.ok()) return;
        const id = (await res.json().catch(() => null))?.id;
        if (id) this.starts.push({ method, id });
      });
    }
    // a new run's address differs from the last only in its fragment: load it afresh
    await this.page.goto("about:blank");
    await this.page.goto(address);
  }
  // A service method, called as the page calls it.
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
  // Opens a workspace page from the sidebar.
  async show(sidebarLabel, container) {
    await this.page.getByRole("navigation").getByRole("button", { name: sidebarLabel, exact: true }).click();
    await this.feature(container).waitFor({ state: "visible" });
    return this.feature(container);
  }
  async screenshot(label) {
    const path = join(this.artifacts, `${label}-${this.name}.png`);
    await this.page.screenshot({ path });
    return path;
  }
  // Passes the startup gate by ticking the consent box.
  async passGate() {
    const p = this.page;
    await p.getByText("05 / 05", { exact: false }).waitFor({ timeout: 30000 });
    const enter = p.getByRole("button", { name: "Authorize and enter" });
    assert.equal(await enter.isDisabled(), true, "the gate waits for consent");
    await p.getByRole("checkbox").click();
    await enter.click();
    await p.getByRole("navigation").waitFor();
  }
  // Creates a screen invitation of the whole desktop for `duration` ("1h", "24h", "72h" or
  // "Permanent"), at a fixed `resolution` ("720p" … "2160p") when one is given; the card.
  async inviteScreen({ duration = "1h", resolution = "" } = {}) {
    const before = this.starts.length;
    const a = await this.show("Screen sharing", "screen");
    await a.getByLabel("Display range").selectOption("desktop");
    if (resolution) await a.getByRole("slider", { name: "Resolution" }).getByText(resolution, { exact: true }).click();
    await a.getByRole("group", { name: "Connection duration" }).getByRole("button", { name: duration, exact: true }).click();
    await a.getByRole("button", { name: "Share screen" }).click();
    const card = a.getByTestId("invitation-card");
    await card.getByRole("img", { name: "Connection QR code" }).waitFor({ timeout: 60000 });
    // The page may draw the card before the start's answer has been read here.
    await until("the page's start call", async () => this.starts.length > before, 10000, 20);
    return card;
  }
  async invitationLink(card) {
    await card.getByRole("tab", { name: "Link" }).click();
    return card.locator("#invite-link").inputValue();
  }
  async invitationWords(card) {
    await card.getByRole("tab", { name: "Three words" }).click();
    await until("three words", async () => (await card.locator(".word").count()) === 3, 30000);
    return card.locator(".word").allInnerTexts();
  }
  // Joins from a feature page by pasting the link.
  async joinByLink(feature, link) {
    await feature.getByRole("button", { name: "Invitation link", exact: true }).click();
    await this.page.evaluate((text) => navigator.clipboard.writeText(text), link);
    await feature.getByRole("button", { name: "Paste" }).click();
    await until("the pasted link", async () => (await feature.locator("#join-text").inputValue()) === link, 10000, 50);
    await feature.getByTestId("join-panel").getByRole("button", { name: "Continue" }).click();
  }
  // Joins by the three words; `provider` shows the four digits, which this page then types.
  async joinByWords(feature, words, provider) {
    await feature.getByRole("button", { name: "Three words", exact: true }).click();
    for (const [k, word] of words.entries()) await feature.getByLabel(`Three words ${k + 1}`).fill(word);
    await feature.getByTestId("join-panel").getByRole("button", { name: "Continue" }).click();
    const digits = provider.getByTestId("verification-panel").getByTestId("code-digit");
    await until("the provider's four digits", async () => (await digits.allInnerTexts()).join("").match(/^\d{4}$/), 60000);
    const code = (await digits.allInnerTexts()).join("");
    const fields = feature.getByTestId("verification-panel").locator("input");
    await until("the four digit fields", async () => (await fields.count()) === 4, 30000);
    for (const [k, digit] of [...code].entries()) await fields.nth(k).fill(digit);
    await feature.getByRole("button", { name: "Verify and connect" }).click();
  }
  // Waits for the first frame on the screen page.
  firstFrame() {
    return this.page.waitForFunction(() => document.querySelector("[data-container='screen'] canvas.video-canvas[data-first-frame='true']") !== null, null, {
      timeout: 60000,
      polling: 20,
    });
  }
  // The pixel at (fx, fy) of the presented picture (fractions of its size) as [r, g, b]: from the
  // video element when the track path shows it, else from the canvas.
  picturePixel(fx, fy) {
    return this.page.evaluate(
      ([fx, fy]) => {
        const canvas = document.querySelector("canvas.video-canvas[data-first-frame='true']");
        if (!canvas) return null;
        const video = canvas.parentElement.querySelector("video");
        const from = video && !video.hidden && video.videoWidth > 0 ? video : canvas;
        const w = from.videoWidth || from.width;
        const h = from.videoHeight || from.height;
        const probe = document.createElement("canvas");
        probe.width = w;
        probe.height = h;
        const c = probe.getContext("2d", { willReadFrequently: true });
        c.drawImage(from, 0, 0, w, h);
        return Array.from(c.getImageData(Math.floor(w * fx), Math.floor(h * fy), 1, 1).data.slice(0, 3));
      },
      [fx, fy],
    );
  }
  // The viewer's controls show while the pointer moves near them, as a person's does.
  async stopSharing() {
    await this.page.mouse.move(300, 40);
    await this.page.mouse.move(320, 60, { steps: 4 });
    await this.page.locator(".media-dock:not(.media-dock-hidden)").waitFor();
    await this.page.locator(".media-dock").getByRole("button", { name: "Stop sharing" }).click();
  }
}

// The provider shares its built-in terminal; the joiner joins by the three words and the four
// digits. Both feature pages and the joiner's terminal panel, once its widget shows.
export async function openTerminal(provider, joiner) {
  const a = await provider.show("SSH terminal", "ssh");
  await a.getByRole("button", { name: "Built-in terminal" }).click();
  const create = a.getByTestId("create-side").getByRole("button", { name: "Create invitation" });
  await until("the terminal set-up is ready", () => create.isEnabled(), 30000);
  await create.click();
  const words = await provider.invitationWords(a.getByTestId("invitation-card"));
  const b = await joiner.show("SSH terminal", "ssh");
  await joiner.joinByWords(b, words, a);
  const panel = b.getByTestId("terminal-panel");
  await panel.locator(".xterm").waitFor({ timeout: 60000 });
  return { a, b, panel };
}

export const rgb = (hex) => [0, 2, 4].map((k) => parseInt(hex.slice(k, k + 2), 16));
// Within the codec's tolerance on every channel.
export const near = (got, want, tolerance = 24) => !!got && got.every((v, k) => Math.abs(v - want[k]) <= tolerance);

// Runs one clean-up step, saying what failed instead of throwing: every step runs, whatever the
// one before it did.
export async function attempt(what, fn) {
  try {
    await fn();
  } catch (e) {
    console.log(`# ${what}: ${e.message ?? e}`);
  }
}

// After a failed step: each instance's screenshot, connections and standard error.
export async function reportInstances(instances, launcher) {
  for (const i of instances) {
    if (i.page) await attempt("screenshot", () => i.screenshot("failed"));
    for (const id of i.connections) {
      const state = await i.rpc("AutomaticConnectionState", id).catch((e) => e.message);
      console.log(`# ${i.name} connection ${id}: ${JSON.stringify(state)}`);
    }
    console.log(`# standard error of instance ${i.name}:\n${launcher.stderr(i.name).replace(/^/gm, "#   ")}`);
  }
  console.log(`# the launcher printed:\n${launcher.lines.join("\n").replace(/^/gm, "#   ")}`);
}
