// The two-instance road on a GNOME Wayland desktop: instance A runs on a headless mutter session
// that the launcher of `make run` starts (scripts/run-desktop.sh --wayland), its screen filled by
// the Wayland test client; B runs on the launcher's X screen as in the other road. Through their
// pages in Chromium: both pass the gate, A shares its screen and B's picture is the client's
// colour, then A lets B control it and B's click, pointer move and key reach the client, and B's
// stop ends both sides. Everything runs in a network namespace of its own with only loopback.
//
// Environment (set by CTest): CADREM_E2E_BUILD (the build folder), CADREM_E2E_USERS (the ordinary
// users' file of the terminal tests' fixture), CADREM_TEST_ARTIFACTS.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chownSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium, stepper } from "../../web/tests/browser/chromium.mjs";
import { Instance, Launcher, inLoopbackNamespace, near, rgb, startRun, until, waylandClient, attempt, reportInstances, instancePids } from "./system.mjs";

const skip = 77; // CTest's SKIP_RETURN_CODE
if (process.getuid() !== 0) {
  console.log("ok - skipped: the namespace and the ordinary user need root");
  process.exit(skip);
}
for (const program of ["mutter", "pipewire", "wireplumber"]) {
  if (spawnSync("sh", ["-c", `command -v ${program}`]).status !== 0) {
    console.log(`ok - skipped: no ${program} (scripts/setup.sh)`);
    process.exit(skip);
  }
}
await inLoopbackNamespace(fileURLToPath(import.meta.url), "cadrem-e2ew");

const { build, artifacts, user, uid, gid } = startRun("e2e-wayland");
assert.ok(existsSync(join(build, "src", "platform", "wayland", "cadrem_wayland_test_client")), "the build must hold the Wayland test client");
const started = Date.now();
const figures = {};

const work = mkdtempSync("/tmp/cadrem-e2ew-");
const run = join(work, "run");
for (const p of [run, join(run, "a"), join(run, "b"), join(run, "a", "home"), join(run, "b", "home")]) {
  mkdirSync(p, { recursive: true });
  chownSync(p, uid, gid);
}

const launcher = new Launcher({ build, run, args: ["--wayland", "--screen", "1280x720", "--user", user, "--own-home"] });
const browser = await launchChromium();
const contextOptions = { viewport: { width: 1280, height: 860 }, reducedMotion: "reduce" };
const A = new Instance("a", await browser.newContext(contextOptions), artifacts);
const B = new Instance("b", await browser.newContext(contextOptions), artifacts);
for (const i of [A, B]) await i.context.grantPermissions(["clipboard-read", "clipboard-write"]);
const both = [A, B];
const t = stepper({ stopOnFailure: true });
const client = waylandClient(run);
const orange = "e67e22";

// Waits until B's picture has the colour at (fx, fy) of the picture.
async function colourOnB(want, fx = 0.25, fy = 0.25, tolerance = 24) {
  let last = null;
  await until(`B's picture in ${want} at (${fx.toFixed(3)}, ${fy.toFixed(3)})`, async () => near((last = await B.picturePixel(fx, fy)), want, tolerance), 15000).catch((e) =>
    assert.fail(`${e.message}; last pixel ${JSON.stringify(last)}`),
  );
}
const firstFrame = (i, container) =>
  i.page.waitForFunction((c) => document.querySelector(`[data-container='${c}'] canvas.video-canvas[data-first-frame='true']`) !== null, container, {
    timeout: 60000,
    polling: 20,
  });
// The viewer's dock shows while the pointer moves near it, as a person's does.
async function dockButton(i, name) {
  await i.page.mouse.move(300, 40);
  await i.page.mouse.move(320, 60, { steps: 4 });
  await i.page.locator(".media-dock:not(.media-dock-hidden)").waitFor();
  return i.page.locator(".media-dock").getByRole("button", { name, exact: true });
}
// The whole desktop offered from a feature page by its create button; the invitation's link.
async function invite(i, label, container, create) {
  const before = i.starts.length;
  const page = await i.show(label, container);
  await page.getByLabel("Display range").selectOption("desktop");
  await page.getByRole("button", { name: create, exact: true }).click();
  const card = page.getByTestId("invitation-card");
  await card.getByRole("img", { name: "Connection QR code" }).waitFor({ timeout: 60000 });
  await until("the page's start call", async () => i.starts.length > before, 10000, 20);
  return { page, link: await i.invitationLink(card), id: i.connections.at(-1) };
}

try {
  await t.step("the launcher starts the service, the X screen, A's Wayland session with its client, and both instances", async () => {
    const { addresses } = await launcher.ready();
    assert.ok(launcher.display && launcher.origin && launcher.wayland, "the launcher names its screen, its Wayland session and its service");
    const folder = statSync(launcher.wayland);
    assert.equal(folder.uid, uid, "the session's runtime folder is the user's");
    assert.equal(folder.mode & 0o777, 0o700, "and only the user's");
    assert.match(client.lines()[0] ?? "", /^ready 1280 720$/, "the client fills the virtual monitor");
    // A sees the Wayland session and no X screen; B the X screen
    for (const [name, want] of [
      ["a", ["XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-0", `XDG_RUNTIME_DIR=${launcher.wayland}`]],
      ["b", [`DISPLAY=${launcher.display}`]],
    ]) {
      const [pid] = instancePids(join(run, name, "local"));
      assert.ok(pid, `instance ${name} runs`);
      const env = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      for (const v of want) assert.ok(env.includes(v), `instance ${name} has ${v}`);
      if (name === "a") assert.ok(!env.some((v) => v.startsWith("DISPLAY=")), "instance a has no X screen");
      assert.equal(statSync(`/proc/${pid}`).uid, uid, `instance ${name} runs as ${user}`);
    }
    await A.open(addresses.a);
    await B.open(addresses.b);
  });

  await t.step("1. both pages pass the startup gate; A's screen and input checks are ready on Wayland", async () => {
    for (const i of both) await i.passGate();
  });

  await t.step("2. screen share: A's Wayland desktop reaches B's picture in the client's colour", async () => {
    client.send(`colour ${orange}`);
    const invited = Date.now();
    const { page: a, link } = await invite(A, "Screen sharing", "screen", "Share screen");
    const b = await B.show("Screen sharing", "screen");
    await B.joinByLink(b, link);
    await firstFrame(B, "screen");
    figures.inviteToFirstFrame = Date.now() - invited;
    await colourOnB(rgb(orange));
    // the CPU path captures through mutter (the capture module refuses a Wayland session) and
    // keeps sending while the screen is still
    const stats = await until("A's first capture sample", async () => {
      const s = (await A.rpc("AutomaticConnectionState", A.connections.at(-1))).screen.stats;
      return s.sampledAt > 0 && s;
    }, 10000, 200);
    assert.equal(stats.backend, "GDI / VP8 CPU / Wayland");
    figures.captureFPS = Math.round(stats.actualFPS * 10) / 10;
    await A.screenshot("step2");
    await B.screenshot("step2");
    // a change on A's screen reaches B (frames come on damage)
    client.send("colour 27ae60");
    await colourOnB(rgb("27ae60"));
    await B.screenshot("step2-changed");
    await B.stopSharing();
    for (const page of [a, b]) await page.getByTestId("create-side").waitFor({ timeout: 30000 });
  });

  await t.step("3. remote control: B's click, pointer move and key on its picture reach the client on A; B's stop ends both", async () => {
    client.send(`colour ${orange}`);
    const { page: a, link, id } = await invite(A, "Remote control", "remote", "Allow remote control");
    const b = await B.show("Remote control", "remote");
    await B.joinByLink(b, link);
    await firstFrame(B, "remote");
    await colourOnB(rgb(orange));
    await a.getByText("This computer is being controlled").waitFor({ timeout: 30000 });
    await (await dockButton(B, "Start control")).click();
    await b.locator("[data-remote-surface][data-controlling='true']").waitFor();

    // a click a quarter into the picture is a click at (320, 180) of A's 1280 × 720 screen
    // (the picture is fitted into the canvas's box, as the page maps the pointer)
    const box = await b.locator("canvas.video-canvas[data-first-frame='true']").boundingBox();
    const scale = Math.min(box.width / 1280, box.height / 720);
    const [left, top] = [box.x + (box.width - 1280 * scale) / 2, box.y + (box.height - 720 * scale) / 2];
    const at = (fx, fy) => [left + 1280 * scale * fx, top + 720 * scale * fy];
    const near2 = (line, x, y) => {
      const [, gx, gy] = line.split(" ").map(Number);
      return Math.abs(gx - x) <= 2 && Math.abs(gy - y) <= 2;
    };
    let from = client.lines().length;
    const clicked = Date.now();
    await B.page.mouse.click(...at(0.25, 0.25));
    const down = await client.wait("the button press in the client", /^button 272 1$/, from);
    await client.wait("the button release in the client", /^button 272 0$/, from);
    figures.clickToClient = Date.now() - clicked;
    const moves = client.lines().slice(from, client.lines().indexOf(down, from)).filter((l) => l.startsWith("motion "));
    assert.ok(moves.length && near2(moves.at(-1), 320, 180), `the pointer reached (320, 180) before the press: ${JSON.stringify(moves)}`);

    from = client.lines().length;
    await B.page.mouse.move(...at(0.75, 0.5), { steps: 5 });
    const moved = await until("the pointer at (960, 360) in the client", () => client.lines().slice(from).find((l) => l.startsWith("motion ") && near2(l, 960, 360)), 15000, 50).catch(
      (e) => assert.fail(`${e.message}; the client reported ${JSON.stringify(client.lines().slice(from).slice(-10))}`),
    );
    assert.ok(moved);
    // mutter draws the pointer into the picture: the client's magenta square, below and right
    // of the point
    await colourOnB(rgb("ff00ff"), (960 + 8) / 1280, (360 + 8) / 720, 40);
    await colourOnB(rgb(orange), (960 - 8) / 1280, (360 - 8) / 720);
    await B.screenshot("step3-pointer");

    // KEY_A is evdev 30
    from = client.lines().length;
    await B.page.keyboard.press("a");
    await client.wait("the key press in the client", /^key 30 1$/, from);
    await client.wait("the key release in the client", /^key 30 0$/, from);
    await A.screenshot("step3");
    await B.screenshot("step3");

    await (await dockButton(B, "Stop control")).click();
    for (const page of [a, b]) await page.getByTestId("create-side").waitFor({ timeout: 30000 });
    await until("A's side to end", async () => (await A.rpc("AutomaticConnectionState", id).catch(() => null))?.phase !== "active", 15000, 200);
    await A.screenshot("step3-stopped");
    await B.screenshot("step3-stopped");
  });

  await t.step("the launcher ends everything it started; both instances exit cleanly", async () => {
    const runtime = launcher.wayland;
    assert.deepEqual(await launcher.stop(), { a: 0, b: 0 });
    assert.ok(!existsSync(runtime), "the session's runtime folder is gone");
    const left = spawnSync("pgrep", ["-u", user, "-l", "-x", "mutter|pipewire|wireplumber|dbus-daemon|cadrem_wayland_"], { encoding: "utf8" }).stdout.trim();
    assert.equal(left, "", "nothing of the session is left running");
  });
} finally {
  if (t.failed) {
    await reportInstances(both, launcher);
    await attempt("client", () => console.log(`# the client reported:\n${client.lines().slice(-30).join("\n").replace(/^/gm, "#   ")}`));
  }
  await attempt("browser", () => browser.close());
  await attempt("launcher", () => launcher.stop());
  if (t.failed) {
    for (const [from, to] of [
      [join(run, "service.log"), "service.log"],
      [join(run, "wayland.log"), "wayland.log"],
      [join(run, "a", "desktop.log"), "desktop-a.log"],
      [join(run, "b", "desktop.log"), "desktop-b.log"],
    ]) {
      if (existsSync(from)) copyFileSync(from, join(artifacts, to));
    }
  }
  console.log(`# figures ${JSON.stringify(figures)}; wall time ${((Date.now() - started) / 1000).toFixed(1)} s`);
  rmSync(work, { recursive: true, force: true });
}
t.finish();
