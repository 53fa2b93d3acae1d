// The road of one connection between two running desktop instances, driven through their pages
// in Chromium: the gate, a screen share, one window's share, the terminal, a TCP tunnel its joiner
// ends, chat, a file transfer, a remembered device across a restart with the sharer's notice of
// it, a clean close, and an instance's own window. Everything runs in a network
// namespace of its own with only loopback: the service, Xvfb with openbox, the instances (as an
// ordinary user, started by scripts/run-desktop.sh, the launcher of `make run`) and Chromium.
//
// Environment (set by CTest): CADREM_E2E_BUILD (the build folder), CADREM_E2E_USERS (the ordinary
// users' file of the terminal tests' fixture), CADREM_E2E_X11_TOOL, CADREM_TEST_ARTIFACTS.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { chmodSync, chownSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium, stepper } from "../../web/tests/browser/chromium.mjs";
import { Instance, Launcher, inLoopbackNamespace, later, near, openTerminal, rgb, startRun, until, x11, attempt, reportInstances, instancePids } from "./system.mjs";

const skip = 77; // CTest's SKIP_RETURN_CODE
if (process.getuid() !== 0) {
  console.log("ok - skipped: the namespace and the ordinary user need root");
  process.exit(skip);
}
await inLoopbackNamespace(fileURLToPath(import.meta.url), "cadrem-e2e");

const tool = process.env.CADREM_E2E_X11_TOOL;
assert.ok(tool && existsSync(tool), "CADREM_E2E_X11_TOOL must name the X11 tool");
const { build, artifacts, user, uid, gid } = startRun("e2e");
const started = Date.now();
const figures = {};

// The run folders: per instance its data, home and dialog answers, owned by the user.
const work = mkdtempSync("/tmp/cadrem-e2e-");
const run = join(work, "run");
const windowRun = join(work, "window");
const folder = (name) => join(run, name);
const userFolder = (path) => {
  mkdirSync(path, { recursive: true });
  chownSync(path, uid, gid);
};
const userFile = (path, data) => {
  writeFileSync(path, data);
  chownSync(path, uid, gid);
};
for (const p of [run, folder("a"), folder("b"), join(folder("a"), "home"), join(folder("b"), "home"), join(folder("b"), "home", "Downloads")]) userFolder(p);
// The file of step 5 and where B saves it: first onto a file that is there already (refused),
// then under a new name.
const offered = join(folder("a"), "home", "road-5mib.bin");
userFile(offered, randomBytes(5 * 1024 * 1024));
const existing = join(folder("b"), "home", "Downloads", "road-5mib.bin");
userFile(existing, "kept as it was\n");
const received = join(folder("b"), "home", "Downloads", "road-received.bin");
userFile(join(folder("a"), "dialogs"), `open ${offered}\n`);
userFile(join(folder("b"), "dialogs"), `save ${existing}\nsave ${received}\n`);

const launcher = new Launcher({ build, run, args: ["--browser", "--screen", "1280x720", "--user", user, "--own-home", "--test-dialogs"] });
let windowLauncher = null;
const browser = await launchChromium();
const contextOptions = { viewport: { width: 1280, height: 860 }, reducedMotion: "reduce" };
const A = new Instance("a", await browser.newContext(contextOptions), artifacts);
const B = new Instance("b", await browser.newContext(contextOptions), artifacts);
for (const i of [A, B]) await i.context.grantPermissions(["clipboard-read", "clipboard-write"]);
const both = [A, B];
const t = stepper({ stopOnFailure: true });
const blue = "2e86c1";
let colour = null;

// Waits until B's picture has the colour, away from the pointer in the middle of the screen.
async function colourOnB(want) {
  let last = null;
  await until("B's picture in the window's colour", async () => near((last = await B.picturePixel(0.25, 0.25)), want), 15000).catch((e) =>
    assert.fail(`${e.message}; last pixel ${JSON.stringify(last)}`),
  );
}
// The history once the sessions that just ended are delivered to it (until then the service
// answers CONNECTION_HISTORY_UNCONFIRMED).
const history = (i) =>
  until(`${i.name}'s history`, () => i.rpc("ConnectionHistory").catch((e) => (/CONNECTION_HISTORY_UNCONFIRMED/.test(e.message) ? null : Promise.reject(e))), 15000, 200);
// Restarts both instances, which must end cleanly, and opens their pages again.
async function restart() {
  const { addresses, statuses } = await launcher.restart();
  assert.deepEqual(statuses, { a: 0, b: 0 }, "both instances ended cleanly");
  await A.open(addresses.a);
  await B.open(addresses.b);
  // the stored consent and five ready checks pass the gate at once
  for (const i of both) await i.page.getByRole("navigation").waitFor({ timeout: 60000 });
}

// One window shared by itself: A picks an ordinary window from its screen's windows as the
// picker lists them, and B's picture is that window's colour, not the desktop's.
async function shareOneWindow() {
  const green = "27ae60";
  const title = "cadrem-e2e-window";
  const shared = x11(tool, launcher.display).window(green, 200, 150, 640, 400, title);
  const a = await A.show("Screen sharing", "screen");
  try {
    await a.getByLabel("Share source").selectOption("window");
    const picker = a.locator(".capture-windows");
    // the window's entry carries its title; its button says what it does
    const pick = picker.locator(".capture-list li", { hasText: title }).getByRole("button", { name: "Select", exact: true });
    await until("the window among A's capture sources", async () => {
      if (await pick.count()) return true;
      await picker.getByRole("button", { name: "Refresh", exact: true }).click();
      return false;
    }, 20000, 500);
    await pick.click();
    await A.screenshot("step2b-picker");
    const before = A.starts.length;
    await a.getByRole("button", { name: "Share screen" }).click();
    const card = a.getByTestId("invitation-card");
    await card.getByRole("img", { name: "Connection QR code" }).waitFor({ timeout: 60000 });
    await until("the page's start call", async () => A.starts.length > before, 10000, 20);
    const id = A.connections.at(-1);
    const listed = (await A.rpc("CaptureSources")).find((w) => w.title === title);
    assert.equal((await A.rpc("AutomaticConnectionState", id)).screen.source, listed.id, "the source is the window's id as listed");
    const link = await A.invitationLink(card);
    const b = await B.show("Screen sharing", "screen");
    await B.joinByLink(b, link);
    await until("A's window share to be active", async () => (await A.rpc("AutomaticConnectionState", id)).phase === "active", 60000, 200);
    await B.firstFrame();
    await colourOnB(rgb(green));
    await A.screenshot("step2b");
    await B.screenshot("step2b");
    await B.stopSharing();
    for (const page of [a, b]) await page.getByTestId("create-side").waitFor({ timeout: 30000 });
  } finally {
    shared.close();
  }
  // the next shares are of the desktop
  await a.getByLabel("Share source").selectOption("desktop");
}

// A remembered device's session that A's background responder started: A's page names it, on
// whatever page A shows, within 2 s, and its stop there ends B's picture.
async function sharerSeesBackgroundSession() {
  const b = B.feature("screen");
  const provided = async () => (await A.rpc("SavedConnections")).find((r) => r.feature === "screen" && r.action === "provide");
  // B ends the session of the step before; A's page waits elsewhere
  await B.stopSharing();
  await b.getByTestId("create-side").waitFor({ timeout: 30000 });
  await until("A's session of the grant to end", async () => (await provided())?.phase !== "active", 30000, 200);
  await A.show("Collaboration", "collaboration");
  await A.page.locator(".live-notice").waitFor({ state: "detached", timeout: 5000 });

  await b.getByRole("button", { name: "Active", exact: true }).click();
  const reconnect = b.getByTestId("saved-row").first().getByRole("button", { name: "Reconnect" });
  await reconnect.waitFor({ timeout: 30000 });
  await reconnect.click();
  const session = await until("A's session of the grant to be active", async () => {
    const row = await provided();
    return row?.phase === "active" && row.sessionId;
  }, 60000, 50);
  const since = Date.now();
  const notice = A.page.locator(`.live-notice[data-session='${session}']`);
  await notice.getByRole("button", { name: "Sharing your screen" }).waitFor({ timeout: 2000 });
  figures.backgroundNotice = Date.now() - since;
  await B.firstFrame();
  await colourOnB(rgb(blue));
  await A.screenshot("step6b-notice");
  await notice.getByRole("button", { name: "Stop sharing" }).click();
  await until("B's picture to end", async () => (await B.page.locator("[data-container='screen'] canvas.video-canvas").count()) === 0, 15000);
  await b.getByTestId("create-side").waitFor({ timeout: 30000 });
  await notice.waitFor({ state: "detached", timeout: 5000 });
  await A.screenshot("step6b-stopped");
  await B.screenshot("step6b-stopped");
}

// Browser mode's own file dialogs, drawn by the page: once step 5 has used up the scripted
// answers, every dialog of an instance goes to its page's chooser, over the instance's home.
const chooserFigures = {};
async function chooserRoad() {
  await t.step("5b. the page's chooser: 20 MiB from A into B's chosen folder, a QR picture read, a portable backup exported and restored", async () => {
    const homeA = join(folder("a"), "home");
    const homeB = join(folder("b"), "home");
    for (const p of [join(homeA, "Outbox"), join(homeB, "Inbox")]) userFolder(p);
    const offered = join(homeA, "Outbox", "road-20mib.bin");
    userFile(offered, randomBytes(20 * 1024 * 1024));
    userFile(join(homeA, "Outbox", ".hidden-note"), "not listed unless asked\n");
    const want = createHash("sha256").update(readFileSync(offered)).digest("hex");
    const chooser = (i, title) => i.page.getByRole("dialog", { name: title });
    const entry = (d, name) => d.locator(".chooser-entry", { hasText: name });

    const fileDialog = async (i) => {
      await i.show("Collaboration", "collaboration");
      await i.feature("collaboration").getByRole("button", { name: "File transfer" }).first().click();
      const d = i.page.getByRole("dialog", { name: "File transfer" });
      await d.waitFor();
      return d;
    };
    const a = await fileDialog(A);
    await a.getByRole("button", { name: "Create file invitation" }).click();
    const invitation = a.getByLabel("Share this file invitation");
    await until("A's file invitation", async () => (await invitation.count()) && (await invitation.inputValue()), 60000);
    const b = await fileDialog(B);
    await b.getByLabel("File invitation").fill(await invitation.inputValue());
    await b.getByRole("button", { name: "Join file session" }).click();
    const send = a.getByRole("button", { name: "Choose a file to send" });
    await until("A's session to connect", async () => (await send.count()) && (await send.isEnabled()), 60000);

    // A: the open dialog over A's home, hidden files only when asked, one level at a time
    await send.click();
    const open = chooser(A, "Cadrem — choose file to send");
    await entry(open, "Outbox").waitFor({ timeout: 30000 });
    await entry(open, "Outbox").click();
    await entry(open, "road-20mib.bin").waitFor();
    assert.equal(await entry(open, ".hidden-note").count(), 0, "hidden files are hidden");
    await open.getByText("Show hidden files").click();
    await entry(open, ".hidden-note").waitFor();
    await open.getByText("Show hidden files").click();
    await until("the hidden file hidden again", async () => (await entry(open, ".hidden-note").count()) === 0, 10000);
    await entry(open, "road-20mib.bin").click();
    await A.screenshot("chooser-open-light");
    await open.getByRole("button", { name: "Open", exact: true }).click();
    await open.waitFor({ state: "detached", timeout: 10000 });

    const offer = b.locator(".file-offer");
    await offer.waitFor({ timeout: 60000 });
    assert.equal((await offer.locator("code").textContent()).replace("SHA-256 ", "").toLowerCase(), want);
    const receive = offer.getByRole("button", { name: "Choose destination and receive" });
    await until("the offer to be open", () => receive.isEnabled(), 30000);

    // B, in the dark theme: the save dialog suggests the offer's name; a name with a slash is
    // refused by the service and the dialog stays; the folder chosen holds the file
    const prefs = (await B.rpc("State")).preferences;
    await B.rpc("SavePreferences", JSON.stringify({ ...prefs, theme: "dark" }));
    await B.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until("B's dark theme", () => B.page.evaluate(() => document.documentElement.dataset.theme === "dark"), 10000);
    await receive.click();
    const save = chooser(B, "Cadrem — save received file");
    const name = save.getByLabel("File name");
    await name.waitFor({ timeout: 30000 });
    assert.equal(await name.inputValue(), "road-20mib.bin");
    await entry(save, "Inbox").click();
    await until("B's Inbox listed", async () => (await save.getByRole("navigation", { name: "Current folder" }).innerText()).includes("Inbox"), 10000);
    // ".." goes to the service, which refuses it; a slash the page refuses itself
    await name.fill("..");
    const refused = B.page.waitForResponse((r) => r.url().endsWith("/rpc/AnswerFileDialog"));
    await save.getByRole("button", { name: "Save", exact: true }).click();
    const answer = await refused;
    assert.equal(answer.status(), 400);
    assert.match(await answer.text(), /^DESKTOP_BROWSE_PATH_INVALID/);
    const invalid = save.getByRole("alert").filter({ hasText: "Enter a file name without slashes or control characters." });
    await invalid.waitFor();
    await name.fill("sub/road.bin");
    await save.getByRole("button", { name: "Save", exact: true }).click();
    await invalid.waitFor();
    await name.fill("road-20mib.bin");
    await B.screenshot("chooser-save-dark");
    const sent = Date.now();
    await save.getByRole("button", { name: "Save", exact: true }).click();
    await save.waitFor({ state: "detached", timeout: 10000 });
    await B.rpc("SavePreferences", JSON.stringify(prefs));
    await B.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await b.locator(".file-transfer .file-phase", { hasText: "Complete" }).waitFor({ timeout: 180000 });
    chooserFigures.transfer20MiBms = Date.now() - sent;
    await a.locator(".file-transfer .file-phase", { hasText: "Complete" }).waitFor({ timeout: 30000 });
    const got = join(homeB, "Inbox", "road-20mib.bin");
    assert.equal(createHash("sha256").update(readFileSync(got)).digest("hex"), want);
    for (const d of [a, b]) await d.getByRole("button", { name: "Close" }).click();

    // "Read QR image or package": A's invitation QR as a picture in B's home
    const card = await A.inviteScreen();
    const src = await card.getByRole("img", { name: "Connection QR code" }).getAttribute("src");
    userFile(join(homeB, "Inbox", "invite.png"), Buffer.from(src.replace(/^data:image\/png;base64,/, ""), "base64"));
    const link = await A.invitationLink(card);
    const join_ = await B.show("Screen sharing", "screen");
    // the join panel keeps the way B joined last; the picture is read on the QR one
    await join_.getByRole("button", { name: "Scan QR", exact: true }).click();
    await join_.getByRole("button", { name: "Read QR image or package" }).click();
    // each dialog opens where the last one ended
    const qr = chooser(B, "Cadrem — QR");
    await entry(qr, "invite.png").click();
    assert.equal(await entry(qr, "road-20mib.bin").count(), 0, "the filter shows pictures and packages only");
    await qr.getByRole("button", { name: "Open", exact: true }).click();
    await until("the link read from the picture", async () => (await join_.locator("#join-text").count()) && (await join_.locator("#join-text").inputValue()) === link, 30000);
    await join_.locator("#join-text").press("Enter"); // Continue: the share the picture named
    await B.firstFrame();
    await B.stopSharing();
    for (const page of [A.feature("screen"), join_]) await page.getByTestId("create-side").waitFor({ timeout: 30000 });

    // a portable chat backup: exported into a chosen folder, then restored from it
    await B.page.getByRole("navigation").getByRole("button", { name: "Settings", exact: true }).click();
    await B.page.getByLabel("Search settings").fill("backup");
    await B.page.getByRole("button", { name: "Portable backup" }).click();
    const portable = B.page.getByRole("dialog", { name: "Portable backup" });
    const password = "road chooser password";
    await portable.getByLabel("Password", { exact: true }).fill(password);
    await portable.getByLabel("Confirm password").fill(password);
    await portable.getByRole("button", { name: "Export", exact: true }).click();
    const exported = chooser(B, "Save file");
    await until("the Inbox, its files filtered out", async () => (await exported.getByRole("navigation", { name: "Current folder" }).innerText()).includes("Inbox"), 10000);
    assert.equal(await exported.locator(".chooser-entry").count(), 0, "only *.backup files are offered");
    assert.equal(await exported.getByLabel("File name").inputValue(), "cadrem-chat.backup");
    await exported.getByRole("button", { name: "Save", exact: true }).click();
    await portable.getByRole("status").filter({ hasText: "Encrypted backup saved" }).waitFor({ timeout: 30000 });
    const backup = join(homeB, "Inbox", "cadrem-chat.backup");
    assert.equal(statSync(backup).mode & 0o777, 0o600, "the backup is owner-only");
    await portable.getByRole("tab", { name: "Restore" }).click();
    await portable.getByLabel("Password", { exact: true }).fill(password);
    await portable.getByLabel("I understand this replaces the current chat data").check();
    await portable.getByRole("button", { name: "Restore", exact: true }).click();
    const restore = chooser(B, "Open file");
    await entry(restore, "cadrem-chat.backup").click();
    await restore.getByRole("button", { name: "Open", exact: true }).click();
    await portable.getByRole("status").filter({ hasText: "Chat data restored" }).waitFor({ timeout: 60000 });
    await portable.getByRole("button", { name: "Close" }).click();
    await B.page.getByLabel("Search settings").fill("");
    await B.page.getByLabel("Back", { exact: true }).click();
    await B.page.getByRole("navigation").waitFor();
    figures.chooser = chooserFigures;
  });
}

try {
  await t.step("the launcher starts the service, the screen and both instances as an ordinary user", async () => {
    const { addresses } = await launcher.ready();
    assert.ok(launcher.display && launcher.origin, "the launcher names its screen and service");
    await A.open(addresses.a);
    await B.open(addresses.b);
    // each instance's process, found by its data folder, belongs to the user
    for (const name of ["a", "b"]) {
      const mine = instancePids(join(folder(name), "local"));
      assert.equal(mine.length, 1, `one process of instance ${name}`);
      assert.equal(statSync(`/proc/${mine[0]}`).uid, uid, `instance ${name} runs as ${user}`);
    }
  });

  await t.step("1. both pages pass the startup gate by ticking the consent box", async () => {
    for (const i of both) await i.passGate();
  });

  await t.step("2. screen share: A's desktop reaches B's canvas in its own colour", async () => {
    colour = x11(tool, launcher.display).window(blue, 0, 0, 1280, 720);
    await colour.shown;
    const card = await A.inviteScreen({ resolution: "720p" });
    const invited = Date.now();
    const a = A.feature("screen");
    const started = A.starts.at(-1);
    assert.equal(started.method, "StartAutomaticConnection");
    const asked = (await A.rpc("AutomaticConnectionState", started.id)).screen;
    assert.deepEqual([asked.source, asked.minutes, asked.options.automatic ?? false, asked.options.maxHeight], ["desktop", 60, false, 720]);
    assert.match(await card.getByRole("img", { name: "Connection QR code" }).getAttribute("src"), /^data:image\/png;base64,/);
    const words = await A.invitationWords(card);
    const link = await A.invitationLink(card);
    assert.match(link, /#pair\.v1\./);
    // on the service this run configured, never on a name the installation does not control
    assert.ok(link.startsWith(launcher.origin + "/screen?"), link.replace(/#.*/, ""));

    const b = await B.show("Screen sharing", "screen");
    await B.joinByLink(b, link);
    const joined = Date.now();
    await A.page.waitForFunction(() => document.querySelector("[data-container='screen'] canvas.video-canvas") !== null, null, { timeout: 60000, polling: 20 });
    figures.joinToActive = Date.now() - joined;
    await B.firstFrame();
    figures.inviteToFirstFrame = Date.now() - invited;
    await colourOnB(rgb(blue));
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
    figures.viewerFPS = Math.round((((await presented()) - p0) / ((Date.now() - t0) / 1000)) * 10) / 10;
    figures.captureFPS = Math.round((rates.reduce((x, y) => x + y, 0) / rates.length) * 10) / 10;

    // B stops: both pages return to their entry
    await B.stopSharing();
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
    for (const secret of [id, B.connections.at(-1), link, user]) assert.ok(!text.includes(secret), `the logs hold no ${secret}`);
    // a word is looked for whole in the rows' values ("act" may be a word of the code, and is part
    // of "active"; "time" is also a key), and not among their own feature and status names
    const rows = [...logs.a, ...logs.b];
    const named = new Set(rows.flatMap((r) => [r.feature, r.status]));
    const values = rows.flatMap((r) => Object.values(r)).join(" ");
    const logWords = new Set(values.toLowerCase().split(/[^\p{L}]+/u));
    for (const word of words.map((w) => w.toLowerCase())) assert.ok(named.has(word) || !logWords.has(word), `the logs hold no ${word}`);
    const session = (await history(A)).find((s) => s.sessionId === id);
    assert.ok(session?.endedAt, "A's history holds the session, ended");
  });

  await t.step("2b. single window: A shares one window picked from its screen's list; B's picture is that window's colour", shareOneWindow);

  await t.step("3. terminal: B joins A's built-in terminal by three words and four digits and runs a command", async () => {
    const { a, b, panel } = await openTerminal(A, B);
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
    assert.equal(ended.phase, "closed", `A's side ended as closed: ${JSON.stringify(ended)}`);
    assert.ok(["CONNECTION_CLOSED", "CONNECTION_STOPPED"].includes(ended.endReason), `an orderly end: ${ended.endReason}`);
  });

  await t.step("3b. TCP tunnel: B disconnects; A's page, log and history read the end as closed, not as a failure", async () => {
    const echo = createServer((socket) => socket.pipe(socket));
    await new Promise((resolve) => echo.listen(0, "127.0.0.1", resolve));
    const target = `127.0.0.1:${echo.address().port}`;
    try {
      const a = await A.show("TCP tunnel", "tunnel");
      const service = a.getByRole("checkbox", { name: new RegExp(`${target.replaceAll(".", "\\.")}(?!\\d)`) });
      await until("the echo service among A's services", async () => {
        if (await service.count()) return true;
        await a.getByRole("button", { name: "Refresh", exact: true }).click();
        return false;
      }, 20000, 500);
      await service.check();
      const before = A.starts.length;
      await a.getByTestId("create-side").getByRole("button", { name: "Create invitation" }).click();
      const card = a.getByTestId("invitation-card");
      await card.getByRole("img", { name: "Connection QR code" }).waitFor({ timeout: 60000 });
      await until("the page's start call", async () => A.starts.length > before, 10000, 20);
      const id = A.connections.at(-1);
      const b = await B.show("TCP tunnel", "tunnel");
      await B.joinByLink(b, await A.invitationLink(card));
      await b.getByRole("button", { name: "Confirm and connect" }).click({ timeout: 60000 });
      for (const view of [a, b]) await view.locator(".net-session").getByRole("button", { name: "Disconnect" }).waitFor({ timeout: 60000 });
      await b.locator(".net-session").getByRole("button", { name: "Disconnect" }).click();
      await a.getByText("Connection ended.", { exact: false }).waitFor({ timeout: 30000 });
      assert.equal(await a.getByTestId("recovery-card").count(), 0, "no warning card on A");
      await A.screenshot("step3b");
      const ended = await until("A's tunnel in its history", async () => (await history(A)).find((s) => s.sessionId === id && s.endedAt), 30000);
      assert.equal(ended.phase, "closed", `A's side ended as closed: ${JSON.stringify(ended)}`);
      const rows = (await A.rpc("ConnectionLogs")).filter((r) => r.feature === "tunnel");
      assert.equal(rows.at(-1)?.status, "closed", `A's last tunnel row: ${JSON.stringify(rows.at(-1))}`);
      assert.ok(!rows.some((r) => r.status === "failed"), `no failed tunnel row on A: ${JSON.stringify(rows)}`);
      for (const view of [a, b]) await view.getByRole("button", { name: "New connection" }).click();
    } finally {
      echo.close();
    }
  });

  await t.step("4. chat: a private chat by link, a message each way with its receipt; B without the LAN ports", async () => {
    const a = await A.show("Collaboration", "collaboration");
    await a.getByRole("button", { name: "Create private invitation" }).click();
    const link = await until("A's chat link", async () => (await a.getByTestId("chat-link").count()) && (await a.getByTestId("chat-link").innerText()).trim(), 60000);
    assert.match(link, /#chat\.v1\./);
    assert.ok(link.startsWith(launcher.origin + "/sessions#"), link.replace(/#.*/, ""));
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
    for (const [page, own, other] of [
      [a, "hello from A", "hello from B"],
      [b, "hello from B", "hello from A"],
    ]) {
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
    assert.ok((await invitation.inputValue()).startsWith(launcher.origin + "/sessions?"), "the file invitation is on the service origin");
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

  await chooserRoad();

  await t.step("6. remembered device: a screen share by words is saved; after a restart B's Reconnect brings the picture back", async () => {
    for (const i of both) {
      await i.page.getByRole("navigation").getByRole("button", { name: "Settings", exact: true }).click();
      await i.page.getByLabel("Search settings").fill("Keep connections");
      const keep = i.page.getByRole("switch", { name: "Keep connections until expiry" });
      // the switch shows the service's answer, so it turns once the service has kept the change
      if (!(await keep.isChecked())) await keep.click();
      await until("the setting to stick", () => keep.isChecked(), 10000);
      await i.page.getByLabel("Search settings").fill("");
      await i.page.getByLabel("Back", { exact: true }).click(); // the title bar's
      await i.page.getByRole("navigation").waitFor();
    }
    const card = await A.inviteScreen();
    await card.getByText("Connection saving is enabled for all three pairing methods.", { exact: false }).waitFor();
    const words = await A.invitationWords(card);
    await B.joinByWords(await B.show("Screen sharing", "screen"), words, A.feature("screen"));
    await B.firstFrame();
    for (const i of both) assert.equal(i.starts.at(-1).method, "StartRememberedConnection", `${i.name} started a remembered connection`);
    for (const i of both) await until(`${i.name}'s saved connection`, async () => (await i.rpc("SavedConnections")).some((r) => r.feature === "screen"), 30000);

    // both instances restart; the pages keep their profiles
    await restart();
    const startsOfA = A.starts.length;
    const b = await B.show("Screen sharing", "screen");
    await b.getByRole("button", { name: "Active", exact: true }).click();
    const row = b.getByTestId("saved-row").first();
    await row.waitFor({ timeout: 30000 });
    await row.getByRole("button", { name: "Reconnect" }).click();
    await B.firstFrame();
    await colourOnB(rgb(blue));
    assert.equal(B.starts.at(-1).method, "ReconnectSavedConnection");
    assert.equal(A.starts.length, startsOfA, "A's page started nothing: its background responder answered");
    assert.equal(await b.getByTestId("invitation-card").count(), 0, "no pairing on B");
    await A.screenshot("step6");
    await B.screenshot("step6");
  });

  await t.step("6b. a background reconnection: A's page shows its notice within 2 s, and its stop ends B's picture", sharerSeesBackgroundSession);

  await t.step("7. both instances close; at their next start no history record is interrupted", async () => {
    await restart();
    for (const i of both) {
      const sessions = await history(i);
      assert.ok(sessions.length >= 4, `${i.name}'s history holds the road's sessions`);
      assert.deepEqual(sessions.filter((s) => s.phase === "interrupted"), [], `no interrupted record at ${i.name}`);
      assert.deepEqual(sessions.filter((s) => !s.endedAt), [], `every record at ${i.name} ended`);
    }
  });

  await t.step("the window: an instance's own window shows the workspace, then A's screen", async () => {
    // its consent marker is there, so the workspace opens by itself
    const base = join(windowRun, "w", "local", "Cadrem", "Desktop");
    for (let p = base; p !== work; p = dirname(p)) userFolder(p);
    chmodSync(base, 0o700);
    userFile(join(base, "startup-consent.txt"), "cadrem-local-automatic-connections-v1");
    chmodSync(join(base, "startup-consent.txt"), 0o600);
    windowLauncher = new Launcher({
      build,
      run: windowRun,
      args: ["--screen", "1920x1080", "--user", user, "--own-home", "--service", launcher.origin, "--names", "w"],
    });
    await windowLauncher.ready();
    const screen = x11(tool, windowLauncher.display);
    const [wx, wy, ww, wh] = await until(
      "the window",
      () => {
        assert.ok(windowLauncher.running, `the window's launcher ended: ${windowLauncher.lines.join(" | ")}`);
        return screen.find("Cadrem");
      },
      120000,
      250,
    );
    assert.ok(ww >= 1100 && wh >= 780, `the window is at least 1100 x 780: ${ww} x ${wh}`);
    // the workspace, not the gate or a blank window: the sidebar's edge, a line of one colour
    // beside the sidebar's own plain colour, where B's page (same size) has it; and its labels
    const nav = await B.page.getByRole("navigation").boundingBox();
    const edge = wx + Math.round(nav.x + nav.width) - 1;
    const column = (x) => [screen.run("colours", String(x), String(wy + 60), "1", String(wh - 80)), screen.run("pixel", String(x), String(wy + 60))];
    const labels = () => Number(screen.run("colours", String(wx), String(wy + 40), String(edge - wx), "300")) > 40;
    // the two engines may round the sidebar's width apart by a pixel or two
    const sidebarEdge = () =>
      [0, -1, 1, -2, 2, -3, 3].some((d) => {
        const [line, inside] = [column(edge + d), column(edge + d - 2)];
        return line[0] === "1" && inside[0] === "1" && line[1] !== inside[1];
      });
    await until("the workspace in the window", () => sidebarEdge() && labels(), 60000, 500);
    screen.run("grab", join(artifacts, "window-workspace.png"));

    // it joins a screen share of A by its link: typed through the window as a person would, at
    // the places the same page has in B's browser (same size, same layout)
    const card = await A.inviteScreen();
    const link = await A.invitationLink(card);
    const b = await B.show("Screen sharing", "screen");
    await b.getByRole("button", { name: "Invitation link", exact: true }).click();
    const at = async (locator) => {
      const box = await locator.boundingBox();
      return [String(Math.round(wx + box.x + box.width / 2)), String(Math.round(wy + box.y + box.height / 2))];
    };
    const places = {
      sidebar: await at(B.page.getByRole("navigation").getByRole("button", { name: "Screen sharing", exact: true })),
      method: await at(b.getByRole("button", { name: "Invitation link", exact: true })),
      field: await at(b.locator("#join-text")),
    };
    // as a person does, it types only once the field shows its focus ring (the page's outline, 2 px
    // outside the field): on a loaded machine the window may not yet have drawn the view or the
    // method a click was meant for, and then the clicks are made again
    const field = await b.locator("#join-text").boundingBox();
    const ringY = String(Math.round(wy + field.y + field.height / 2));
    const ring = rgb((await B.page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--focus"))).trim().slice(1));
    const focused = () => [2.5, 3.5, 4.5].some((d) => near(rgb(screen.run("pixel", String(Math.round(wx + field.x - d)), ringY)), ring, 40));
    await until("the link field focused in the window", async () => {
      screen.run("click", ...places.sidebar);
      await later(1000);
      screen.run("click", ...places.method);
      await later(500);
      screen.run("click", ...places.field);
      return until("its focus ring", focused, 5000, 250).then(() => true, () => false);
    }, 60000, 0);
    screen.run("type", `${link}\n`); // Return is Continue
    await later(1000);
    screen.run("grab", join(artifacts, "window-joining.png"));
    const inPicture = [String(wx + Math.round(ww * 0.25)), String(wy + Math.round(wh * 0.3))];
    await until("A's screen in the window", () => near(rgb(screen.run("pixel", ...inPicture)), rgb(blue), 30), 60000, 500);
    screen.run("grab", join(artifacts, "window-picture.png"));
    await A.stopSharing();
    assert.deepEqual(await windowLauncher.stop(), { w: 0 }, "the window's instance ended cleanly");
    windowLauncher = null;
  });

  await t.step("the launcher ends everything it started; both instances exit cleanly", async () => {
    colour.close();
    colour = null;
    const statuses = await launcher.stop();
    assert.deepEqual(statuses, { a: 0, b: 0 });
  });
} finally {
  if (t.failed) {
    await reportInstances(both, launcher);
    if (windowLauncher) {
      await attempt("window screenshot", () => x11(tool, windowLauncher.display).run("grab", join(artifacts, "failed-window.png")));
      console.log(`# standard error of the window's instance:\n${windowLauncher.stderr("w").replace(/^/gm, "#   ")}`);
    }
  }
  await attempt("colour window", () => colour?.close());
  await attempt("browser", () => browser.close());
  if (windowLauncher) await attempt("window launcher", () => windowLauncher.stop());
  await attempt("launcher", () => launcher.stop());
  if (t.failed) {
    // the logs stay beside the screenshots
    for (const [from, to] of [
      [join(run, "service.log"), "service.log"],
      [join(run, "a", "desktop.log"), "desktop-a.log"],
      [join(run, "b", "desktop.log"), "desktop-b.log"],
      [join(windowRun, "w", "desktop.log"), "desktop-w.log"],
    ]) {
      if (existsSync(from)) copyFileSync(from, join(artifacts, to));
    }
  }
  console.log(`# figures ${JSON.stringify(figures)}; wall time ${((Date.now() - started) / 1000).toFixed(1)} s`);
  rmSync(work, { recursive: true, force: true });
}
t.finish();
