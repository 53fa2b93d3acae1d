// The connection pages in headless Chromium, the service answered by a scripted, recording stub.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { artifactsFolder, launchChromium, serveFolder, stepper, stubService as stub } from "./chromium.mjs";

const dist = process.env.CADREM_WEB_DIST;
const artifacts = artifactsFolder();
assert.ok(dist && existsSync(join(dist, "index.html")), "CADREM_WEB_DIST must hold the built page");

const five = ["screen", "input", "storage", "network", "terminal"].map((id) => ({ id, ready: true }));
const defaults = (change = {}) =>
  JSON.stringify({
    screenMinutes: 60,
    terminalMinutes: 60,
    chatMinutes: 60,
    networkMinutes: 60,
    allowRemoteConfig: false,
    saveConnections: false,
    fps: 30,
    automatic: true,
    fontSize: 13,
    scrollback: 3000,
    cursorBlink: true,
    sendKey: "enter",
    ...change,
  });
const readyCheck = { ready: true, code: "", account: "tester", accountID: "", directory: "/home/tester", accounts: [{ id: "1000", name: "tester", current: true }] };
const later = (ms) => new Date(Date.now() + ms).toISOString();
const b64 = (text) => Buffer.from(text).toString("base64");

const { server, origin } = await serveFolder(dist);
const browser = await launchChromium();
const scratch = mkdtempSync(join(tmpdir(), "cadrem-feature-"));
const t = stepper();
const step = t.step;

// One page of the workspace opened past the gate, with the given defaults: the service answers
// them (it keeps the ones that decide consent) and the page's storage holds them, with `planted`
// written over them there alone, as a page served on this origin by someone else would. With
// `clock` the page's timers run on a clock the test can hold.
async function open(feature, script, { locale = "en", stored = {}, planted = {}, sshMode = "embedded", on = browser, clock = false, viewport = { width: 1280, height: 900 } } = {}) {
  const context = await on.newContext({ viewport, reducedMotion: "reduce" });
  if (clock) await context.clock.install();
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  await context.addInitScript(
    ([page, mode, record]) => {
      localStorage.setItem("cadrem.workspace.page", page);
      localStorage.setItem("cadrem.ssh.mode", mode);
      localStorage.setItem("cadrem.desktop.defaults.v1", record);
    },
    [feature, sshMode, defaults({ ...stored, ...planted })],
  );
  const page = await context.newPage();
  const calls = await stub(page, {
    State: { locale, theme: "light", animate: false, settings: { terminalShell: "bash" } },
    CheckStartupAccess: { items: five, consented: true },
    CompleteStartupAccess: null,
    StartupAccessReady: true,
    CheckTerminal: readyCheck,
    SavedConnections: [],
    ConnectionLogs: [],
    ConnectionHistory: [],
    ConnectionDefaults: JSON.parse(defaults(stored)),
    ...script,
  });
  await page.goto(origin + "/#t");
  const root = page.locator(`[data-container='${feature}']`);
  await root.waitFor({ state: "visible" });
  return { context, page, calls, root };
}

const named = (calls, method) => calls.filter((c) => c.method === method);
async function until(check, what, ms = 4000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// One raw video record of the played socket (codec 0, a key frame).
function videoRecord(sequence, width, height, data) {
  const out = Buffer.alloc(16 + data.length);
  out.write("CVF2", 0, "ascii");
  out.writeUInt32BE(sequence, 4);
  out.writeUInt16BE(width, 8);
  out.writeUInt16BE(height, 10);
  out.writeUInt8(1, 13);
  Buffer.from(data).copy(out, 16);
  return out;
}
const rgba = (width, height, [r, g, b]) => Buffer.from(Array.from({ length: width * height }, () => [r, g, b, 255]).flat());
// A screen record as the program writes it into a connection's snapshot.
const screenRecord = JSON.parse(readFileSync(join(dirname(fileURLToPath(import.meta.url)), "fixtures", "screen-record.json"), "utf8"));
const rgba2x2 = ([r, g, b]) => Buffer.from(Array.from({ length: 4 }, () => [r, g, b, 255]).flat());

async function joinWith(root, text) {
  await root.getByRole("button", { name: "Invitation link", exact: true }).click();
  await root.locator("#join-text").fill(text);
  await root.getByTestId("join-panel").getByRole("button", { name: "Continue" }).click();
}

try {
  await step("at the window's minimum width, in en and ar: join methods and QR buttons on one line, the zoom select whole", async () => {
    for (const locale of ["en", "ar"]) {
      const { context, page, root } = await open("tunnel", {}, { locale, viewport: { width: 1100, height: 780 } });
      const panel = root.getByTestId("join-panel");
      const spread = async (buttons) => {
        const boxes = await Promise.all((await buttons.all()).map((b) => b.boundingBox()));
        const tops = boxes.map((b) => b.y);
        return { lines: Math.max(...tops) - Math.min(...tops) < 4 ? 1 : 2, tallest: Math.max(...boxes.map((b) => b.height)) };
      };
      const methods = await spread(panel.locator(".segment"));
      assert.equal(methods.lines, 1, `${locale}: join methods`);
      assert.ok(methods.tallest <= 40, `${locale}: a method's label wraps`);
      assert.equal((await spread(panel.locator(".join-qr .button"))).lines, 1, `${locale}: QR buttons`);
      await page.screenshot({ path: join(artifacts, `feature-narrow-tunnel-${locale}.png`) });

      await page.locator("nav.sidebar .sidebar-foot button").click();
      const zoom = page.locator("[data-container='settings'] [data-row='zoom'] select");
      await zoom.waitFor();
      const fits = await zoom.evaluate((z) => {
        const c = getComputedStyle(z);
        const probe = document.createElement("span");
        probe.style.font = c.font;
        probe.textContent = "150%";
        document.body.append(probe);
        const need = probe.getBoundingClientRect().width;
        probe.remove();
        return z.clientWidth - parseFloat(c.paddingLeft) - parseFloat(c.paddingRight) >= need;
      });
      assert.ok(fits, `${locale}: the zoom select cuts its value`);
      assert.equal(await zoom.evaluate((z) => z.value), "100");
      await page.screenshot({ path: join(artifacts, `feature-narrow-settings-${locale}.png`) });
      await context.close();
    }
  });

  await step("tunnel: the service list is read each time the page is opened, not once when the page was built", async () => {
    const services = [{ target: "127.0.0.1:5432", port: 5432, process: "postgres", pid: 40 }];
    const { context, page, calls } = await open("screen", { NetworkServices: () => services });
    const tunnel = page.locator("[data-container='tunnel']");
    const open_ = (label) => page.locator("nav.sidebar").getByRole("button", { name: label, exact: true }).click();
    await page.waitForTimeout(300);
    assert.equal(named(calls, "NetworkServices").length, 0, "read while the page is hidden");
    await open_("TCP tunnel");
    await tunnel.getByText("postgres").waitFor();
    await open_("Screen sharing");
    services.push({ target: "127.0.0.1:8080", port: 8080, process: "webapp", pid: 41 });
    await open_("TCP tunnel");
    await tunnel.getByText("webapp").waitFor();
    assert.equal(named(calls, "NetworkServices").length, 2);
    await context.close();
  });

  await step("start calls: remembering follows the user's setting; join endpoints", async () => {
    let saving = false;
    const { context, page, calls, root } = await open("tunnel", {
      StartAutomaticConnection: new Error("PAIRING_LINK_INVALID"),
      StartRememberedConnection: new Error("PAIRING_LINK_INVALID"),
      ConnectionDefaults: () => JSON.parse(defaults({ saveConnections: saving })),
    });
    const cases = [
      ["https://x.example/tunnel?remember=1#pair.v1.k", true, "StartRememberedConnection"],
      ["https://x.example/tunnel?remember=1#pair.v1.k", false, "StartAutomaticConnection"],
      ["https://x.example/tunnel?a=b&remember=1#pair.v1.k", true, "StartRememberedConnection"],
      ["https://x.example/tunnel?a=b&remember=1#pair.v1.k", false, "StartAutomaticConnection"],
      ["https://x.example/tunnel#remember=1", true, "StartRememberedConnection"],
      ["https://x.example/tunnel?remember=10#pair.v1.k", true, "StartAutomaticConnection"],
      ["apple river cloud", true, "StartRememberedConnection"],
      ["apple river cloud", false, "StartAutomaticConnection"],
    ];
    for (const [text, save, method] of cases) {
      if (save !== saving) {
        // The user changed the setting elsewhere; the page asks again when it regains focus.
        saving = save;
        await page.evaluate(
          () =>
            new Promise((resolve) => {
              window.addEventListener("cadrem-defaults-changed", resolve, { once: true });
              window.dispatchEvent(new Event("focus"));
            }),
        );
      }
      const before = calls.length;
      if (text.includes(" ")) {
        await root.getByRole("button", { name: "Three words", exact: true }).click();
        for (const [i, word] of text.split(" ").entries()) await root.getByLabel(`Three words ${i + 1}`).fill(word);
        await root.getByTestId("join-panel").getByRole("button", { name: "Continue" }).click();
      } else await joinWith(root, text);
      await until(() => calls.slice(before).some((c) => /^Start(Automatic|Remembered)Connection$/.test(c.method)), `a start for ${text}`);
      const start = calls.slice(before).find((c) => /^Start(Automatic|Remembered)Connection$/.test(c.method));
      assert.equal(start.method, method, `${text} with saving ${save}`);
      assert.deepEqual(start.args.slice(0, 4), ["tunnel", "join", "network.v1:auto", text]);
      if (method === "StartRememberedConnection") assert.equal(start.args[4], "permanent");
      await root.getByTestId("page-error").waitFor();
    }
    assert.equal(
      await root.getByTestId("page-error").innerText(),
      "This invitation link is invalid or belongs to another feature. Ask the other person to copy the complete invitation link again.",
    );
    await context.close();

    // a launch link fills the SSH page's join text once
    const ssh = await open("ssh", {
      State: { locale: "en", theme: "light", animate: false, settings: {}, launch: { feature: "ssh", mode: "terminal", input: "https://x.example/ssh#pair.v1.launch" } },
      StartAutomaticConnection: new Error("PAIRING_LINK_INVALID"),
    });
    await ssh.root.locator("#join-text").waitFor();
    assert.equal(await ssh.root.locator("#join-text").inputValue(), "https://x.example/ssh#pair.v1.launch");
    await joinWith(ssh.root, "https://x.example/ssh#pair.v1.k");
    await until(() => named(ssh.calls, "StartAutomaticConnection").length === 1, "the SSH join");
    assert.deepEqual(named(ssh.calls, "StartAutomaticConnection")[0].args.slice(0, 3), ["ssh", "join", "terminal.v1:auto"]);
    await ssh.context.close();
  });

  await step("a provide sends its duration as the expiry; the entry in both languages", async () => {
    for (const [minutes, label, expiry] of [
      [1440, "24h", "1d"],
      [4320, "72h", "72h"],
      [-1, "Permanent", "permanent"],
      [60, "1h", "1h"],
    ]) {
      const { context, page, calls, root } = await open("ssh", { StartRememberedConnection: new Error("SAVED_CONNECTION_CAPACITY_REACHED") }, { stored: { saveConnections: true } });
      await root.getByRole("group", { name: "Connection duration" }).getByRole("button", { name: label, exact: true }).click();
      const create = root.getByTestId("create-side").getByRole("button", { name: "Create invitation" });
      await until(() => create.isEnabled(), "the terminal set-up to be ready");
      if (minutes === 1440) await page.screenshot({ path: join(artifacts, "feature-ssh-entry-en.png") });
      await create.click();
      await until(() => named(calls, "StartRememberedConnection").length === 1, "the provide");
      const [feature, action, endpoint, input, sent] = named(calls, "StartRememberedConnection")[0].args;
      assert.deepEqual([feature, action, input, sent], ["ssh", "provide", "", expiry]);
      assert.deepEqual(JSON.parse(endpoint.slice("terminal.v1:".length)), { shell: "default", directory: "", minutes, note: "" });
      assert.equal(await root.getByTestId("page-error").innerText(), "Saved connection storage is full. New connections cannot be saved.");
      await context.close();
    }
    const ar = await open("ssh", {}, { locale: "ar" });
    await ar.root.getByTestId("create-side").getByRole("button", { name: "إنشاء دعوة" }).waitFor();
    await ar.page.screenshot({ path: join(artifacts, "feature-ssh-entry-ar.png") });
    await ar.context.close();
  });

  await step("defaults planted in the page's storage decide nothing: the next share is neither remembered, permanent nor open to peer configuration", async () => {
    const planted = { saveConnections: true, allowRemoteConfig: true, screenMinutes: -1, terminalMinutes: -1, chatMinutes: -1, networkMinutes: -1 };
    const screen = await open("screen", { StartAutomaticConnection: new Error("PAIRING_LINK_INVALID"), StartRememberedConnection: new Error("PAIRING_LINK_INVALID") }, { planted });
    await screen.root.locator(".capture-picker select").first().selectOption("desktop");
    const share = screen.root.getByTestId("create-side").locator("button.button-primary");
    await until(() => share.isEnabled(), "the desktop to enable the create button");
    await share.click();
    await until(() => named(screen.calls, "StartAutomaticConnection").length === 1, "the screen provide");
    assert.equal(named(screen.calls, "StartRememberedConnection").length, 0, "not remembered");
    assert.equal(JSON.parse(named(screen.calls, "StartAutomaticConnection")[0].args[2].slice("screen.v2:".length)).minutes, 60);
    await screen.context.close();

    const ssh = await open("ssh", { StartAutomaticConnection: new Error("PAIRING_LINK_INVALID"), StartRememberedConnection: new Error("PAIRING_LINK_INVALID") }, { planted });
    const create = ssh.root.getByTestId("create-side").getByRole("button", { name: "Create invitation" });
    await until(() => create.isEnabled(), "the terminal set-up to be ready");
    await ssh.root.getByRole("group", { name: "Connection duration" }).getByRole("button", { name: "1h", exact: true }).waitFor();
    await ssh.page.screenshot({ path: join(artifacts, "feature-ssh-planted-defaults.png") });
    await create.click();
    await until(() => named(ssh.calls, "StartAutomaticConnection").length === 1, "the terminal provide");
    assert.equal(named(ssh.calls, "StartRememberedConnection").length, 0, "not remembered");
    assert.equal(JSON.parse(named(ssh.calls, "StartAutomaticConnection")[0].args[2].slice("terminal.v1:".length)).minutes, 60);
    await ssh.context.close();

    // The service's word decides, whatever the storage says.
    const kept = await open("ssh", { StartRememberedConnection: new Error("SAVED_CONNECTION_CAPACITY_REACHED") }, { stored: { saveConnections: true, terminalMinutes: 1440 }, planted: { saveConnections: false, terminalMinutes: 60 } });
    const again = kept.root.getByTestId("create-side").getByRole("button", { name: "Create invitation" });
    await until(() => again.isEnabled(), "the terminal set-up to be ready");
    await until(async () => (await kept.root.getByRole("group", { name: "Connection duration" }).getByRole("button", { name: "24h", exact: true }).getAttribute("aria-pressed")) === "true", "the service's duration");
    await again.click();
    await until(() => named(kept.calls, "StartRememberedConnection").length === 1, "the remembered provide");
    assert.equal(named(kept.calls, "StartRememberedConnection")[0].args[4], "1d");
    await kept.context.close();
  });

  await step("terminal accounts: a verified account is one-session, never remembered; choosing automatic revokes it", async () => {
    const accounts = { ...readyCheck, accountID: "1000", accounts: [{ id: "1000", name: "tester", current: true }, { id: "1001", name: "guest" }] };
    const { context, calls, root } = await open(
      "ssh",
      {
        CheckTerminal: accounts,
        VerifyTerminalAccount: { credential: "cred-1", account: "guest", directory: "/home/guest" },
        RevokeTerminalAccount: null,
        StartAutomaticConnection: new Error("TERMINAL_ACCOUNT_EXPIRED"),
      },
      { stored: { saveConnections: true } },
    );
    const create = root.getByTestId("create-side").getByRole("button", { name: "Create invitation" });
    await until(() => create.isEnabled(), "the set-up");
    await root.getByLabel("User").selectOption("1001");
    assert.equal(await create.isDisabled(), true, "another account needs its password first");
    await root.getByLabel("Password").fill("secret");
    await root.getByRole("button", { name: "Verify account" }).click();
    await root.getByRole("button", { name: "Verified" }).waitFor();
    const verify = named(calls, "VerifyTerminalAccount")[0].args;
    assert.deepEqual(verify.slice(1), ["1001", "secret"]);
    assert.equal(await root.getByLabel("Password").inputValue(), "", "the password is not kept");
    await root.getByText("This source is available for this session only. Select or verify it again next time.").waitFor();
    await until(() => create.isEnabled(), "the set-up with the verified account");
    await create.click();
    await root.getByTestId("page-error").waitFor();
    assert.equal(await root.getByTestId("page-error").innerText(), "Account verification expired. Verify again.");
    assert.equal(named(calls, "StartRememberedConnection").length, 0);
    const endpoint = JSON.parse(named(calls, "StartAutomaticConnection")[0].args[2].slice("terminal.v1:".length));
    assert.deepEqual(endpoint, { shell: "default", directory: "", minutes: 60, note: "", accountID: "1001", credential: "cred-1" });
    await root.getByLabel("User").selectOption("");
    await until(() => named(calls, "RevokeTerminalAccount").length === 1, "the revoke");
    assert.deepEqual(named(calls, "RevokeTerminalAccount")[0].args, ["cred-1"]);
    await context.close();
  });

  await step("stages without a decision are answered once per connection and stage", async () => {
    let snap = { id: "a1", phase: "waiting", action: "join", pairing: { phase: "words-approval" } };
    const { context, calls, root } = await open("tunnel", {
      StartAutomaticConnection: () => snap,
      AutomaticConnectionState: () => snap,
      ConfirmPairing: null,
      ConnectionInput: null,
    });
    await joinWith(root, "https://x.example/tunnel#pair.v1.k");
    await until(() => named(calls, "ConfirmPairing").length === 1, "the words approval");
    snap = { ...snap, pairing: { phase: "words-verification", verificationDeadline: later(60000) } };
    await until(() => named(calls, "AutomaticConnectionState").some((c) => c.args[0] === "a1"), "a poll");
    await new Promise((r) => setTimeout(r, 400));
    snap = { ...snap, pairing: { phase: "words-approval" } };
    await new Promise((r) => setTimeout(r, 600));
    assert.deepEqual(named(calls, "ConfirmPairing").map((c) => c.args), [["a1", ""]]);
    snap = { id: "a2", phase: "waiting", action: "join", pairing: { phase: "words-approval" } };
    // a new connection of the same stage: the page follows it after a restart of the flow
    await root.getByRole("button", { name: "Cancel" }).first().click();
    await joinWith(root, "https://x.example/tunnel#pair.v1.k");
    await until(() => named(calls, "ConfirmPairing").length === 2, "the second connection's approval");
    assert.deepEqual(named(calls, "ConfirmPairing")[1].args, ["a2", ""]);
    await context.close();

    let ssh = { id: "b1", phase: "approval", action: "provide", terminal: { shell: "bash" }, pairing: { phase: "connected", link: "https://x.example/ssh#pair.v1.k" } };
    const provider = await open("ssh", { StartAutomaticConnection: () => ssh, AutomaticConnectionState: () => ssh, ConnectionInput: null });
    const create = provider.root.getByTestId("create-side").getByRole("button", { name: "Create invitation" });
    await until(() => create.isEnabled(), "the set-up");
    await create.click();
    await until(() => named(provider.calls, "ConnectionInput").length === 1, "the approval");
    await new Promise((r) => setTimeout(r, 600));
    assert.deepEqual(named(provider.calls, "ConnectionInput").map((c) => c.args), [["b1", "approve", ""]]);
    ssh = { ...ssh, phase: "closed" };
    await provider.context.close();
  });

  await step("polling: every 250 ms while shown, every second while hidden", async () => {
    const snap = { id: "p1", phase: "waiting", action: "join", pairing: { phase: "waiting" } };
    const times = [];
    const { context, page, root } = await open("tunnel", {
      StartAutomaticConnection: snap,
      AutomaticConnectionState: () => {
        times.push(Date.now());
        return snap;
      },
    });
    await joinWith(root, "https://x.example/tunnel#pair.v1.k");
    await until(() => times.length >= 5, "polls while shown");
    const shown = (times[times.length - 1] - times[1]) / (times.length - 2);
    await page.locator("nav.sidebar").getByRole("button", { name: "SSH terminal" }).click();
    await new Promise((r) => setTimeout(r, 1200));
    const from = times.length;
    await new Promise((r) => setTimeout(r, 3100));
    const hidden = times.slice(from);
    assert.ok(shown >= 240 && shown < 700, `shown interval ${shown}`);
    assert.ok(hidden.length >= 2 && hidden.length <= 4, `hidden polls ${hidden.length}`);
    await context.close();
  });

  await step("failures while following: a failed read keeps the last snapshot, a failed automatic answer is not repeated", async () => {
    let fail = false;
    const snap = { id: "f1", phase: "waiting", action: "join", pairing: { phase: "words-approval" } };
    const { context, calls, root } = await open("tunnel", {
      StartAutomaticConnection: snap,
      // slow reads keep the answer's failure text on screen until it is seen
      AutomaticConnectionState: () => (fail ? new Error("REQUEST_FAILED") : new Promise((r) => setTimeout(() => r(snap), 1500))),
      ConfirmPairing: new Error("PAIRING_NOT_READY"),
    });
    await joinWith(root, "https://x.example/tunnel#pair.v1.k");
    await root.getByText("Automatic connection failed. Cancel and retry.").waitFor();
    fail = true;
    await root.getByText("Connection failed. Check the address, port and network.").waitFor();
    assert.equal(await root.getByTestId("verification-panel").count(), 1, "the last snapshot stays");
    fail = false;
    await root.getByTestId("page-error").waitFor({ state: "detached" });
    assert.equal(named(calls, "ConfirmPairing").length, 1);
    await context.close();
  });

  await step("cancel during a start stops the late answer; a forced stop of a gone connection still restarts", async () => {
    let release;
    const late = new Promise((resolve) => (release = resolve));
    const { context, calls, root } = await open("tunnel", { StartAutomaticConnection: () => late, StopConnection: null });
    await joinWith(root, "https://x.example/tunnel#pair.v1.k");
    await root.getByTestId("connecting-panel").getByRole("button", { name: "Cancel connection" }).click();
    await root.getByTestId("join-panel").waitFor();
    release({ id: "late1", phase: "waiting", action: "join", pairing: { phase: "waiting" } });
    await until(() => named(calls, "StopConnection").some((c) => c.args[0] === "late1"), "the late connection to be stopped");
    assert.equal(named(calls, "AutomaticConnectionState").length, 0, "the late connection is never followed");
    await context.close();

    const gone = { id: "c1", phase: "failed", action: "provide", terminal: { shell: "bash" }, error: "TERMINAL_UNAVAILABLE", pairing: { phase: "failed", error: "TERMINAL_UNAVAILABLE" } };
    let starts = 0;
    const ssh = await open("ssh", {
      StartAutomaticConnection: () => (++starts === 1 ? gone : { id: "c2", phase: "waiting", action: "provide", terminal: { shell: "bash" }, pairing: { phase: "waiting" } }),
      AutomaticConnectionState: () => new Error("PAIRING_NOT_FOUND"),
      StopConnection: () => new Error("PAIRING_NOT_FOUND"),
    });
    const create = ssh.root.getByTestId("create-side").getByRole("button", { name: "Create invitation" });
    await until(() => create.isEnabled(), "the set-up");
    await create.click();
    const card = ssh.root.getByTestId("recovery-card");
    await card.waitFor();
    assert.equal(await card.getByRole("heading").innerText(), "Connection unavailable");
    assert.match(await card.innerText(), /Terminal unavailable\. Check Linux and shell components, then retry\./);
    await ssh.page.screenshot({ path: join(artifacts, "feature-ssh-recovery-en.png") });
    await card.getByRole("button", { name: "Create a new invitation" }).click();
    await until(() => starts === 2, "a new provide");
    assert.deepEqual(named(ssh.calls, "StopConnection").map((c) => c.args), [["c1"]]);
    await ssh.root.getByTestId("invitation-card").waitFor();
    await ssh.context.close();
  });

  await step("invitation card: the QR, tab keys mirrored right to left, copying, the countdown", async () => {
    const squares = Array.from({ length: 64 }, (_, i) => (i * 7) % 3 === 0 ? `<rect x="${(i % 8) * 4}" y="${Math.floor(i / 8) * 4}" width="4" height="4"/>` : "").join("");
    const qr = "data:image/svg+xml;base64," + b64(`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><rect width="32" height="32" fill="#fff"/>${squares}</svg>`);
    const invite = {
      id: "i1",
      phase: "waiting",
      action: "provide",
      terminal: { shell: "bash" },
      pairing: { phase: "waiting", link: "https://x.example/ssh?inviteExpires=1#pair.v1.k", words: "apple river cloud", qr: [qr], remainingSeconds: 125 },
    };
    for (const locale of ["en", "ar"]) {
      const { context, page, root } = await open("ssh", { StartRememberedConnection: invite, AutomaticConnectionState: invite }, { locale, stored: { saveConnections: true } });
      const create = root.getByTestId("create-side").getByRole("button", { name: locale === "en" ? "Create invitation" : "إنشاء دعوة" });
      await until(() => create.isEnabled(), "the set-up");
      await create.click();
      const card = root.getByTestId("invitation-card");
      await card.getByRole("img", { name: "Connection QR code" }).waitFor();
      assert.match(await card.getByRole("timer").innerText(), /^Invitation expires in 2:0[45]$/);
      assert.equal(await card.locator(".remember-note").count(), 1, "a remembered invitation carries the note");
      await page.screenshot({ path: join(artifacts, `feature-invitation-${locale}.png`) });
      await card.getByRole("tab", { name: "QR code" }).focus();
      await page.keyboard.press("ArrowRight");
      // right to left, the right arrow goes back: from the first tab to the last
      const expected = locale === "ar" ? "Three words" : "Link";
      assert.equal(await card.getByRole("tab", { name: expected }).getAttribute("aria-selected"), "true");
      assert.equal(await card.getByRole("tab", { name: expected }).evaluate((el) => el === document.activeElement), true);
      await page.keyboard.press("End");
      assert.equal(await card.getByRole("tab", { name: "Three words" }).getAttribute("aria-selected"), "true");
      await card.getByRole("button", { name: "Copy words" }).click();
      await card.getByRole("button", { name: "Copied" }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "apple river cloud");
      await card.getByRole("button", { name: "Copy words" }).waitFor({ timeout: 3000 });
      if (locale === "ar") await page.screenshot({ path: join(artifacts, "feature-invitation-words-ar.png") });
      await context.close();
    }
  });

  await step("an invitation that expired before it was used shows the expiry without a retry", async () => {
    const snap = {
      id: "e1",
      phase: "failed",
      action: "provide",
      error: "PAIRING_INVITATION_EXPIRED",
      pairing: { phase: "failed", error: "PAIRING_INVITATION_EXPIRED", remainingSeconds: 0, canRetry: true, link: "https://x.example/tunnel#pair.v1.k" },
    };
    for (const locale of ["en", "ar"]) {
      const { context, page, root } = await open("tunnel", { StartAutomaticConnection: snap, AutomaticConnectionState: snap }, { locale });
      await joinWith(root, "https://x.example/tunnel#pair.v1.k");
      const card = root.getByTestId("recovery-card");
      await card.waitFor();
      if (locale === "en") {
        assert.equal(await card.getByRole("heading").innerText(), "Invitation expired");
        assert.equal(await card.getByRole("button", { name: "Retry" }).count(), 0);
      }
      await page.screenshot({ path: join(artifacts, `feature-expired-${locale}.png`) });
      await context.close();
    }
  });

  await step("join panel: word pastes, the text paste limit, digits and the verification round", async () => {
    let words;
    let snap;
    // the deadlines count from the start's answer
    const begin = () => {
      words = {
        id: "v1",
        phase: "waiting",
        action: "join",
        pairing: { phase: "words-verification", attemptsRemaining: 3, verificationDeadline: later(30000), expiresAt: later(10000) },
      };
      return (snap = words);
    };
    const { context, page, calls, root } = await open("tunnel", { StartAutomaticConnection: begin, AutomaticConnectionState: () => snap, ConfirmPairing: null });
    const panel = root.getByTestId("join-panel");
    await panel.getByRole("button", { name: "Three words", exact: true }).click();
    const field = (i) => panel.getByLabel(`Three words ${i}`);
    const paste = (i, text) =>
      field(i).evaluate((el, t) => {
        const data = new DataTransfer();
        data.setData("text/plain", t);
        el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      }, text);
    await paste(2, "apple river cloud");
    assert.deepEqual(await Promise.all([1, 2, 3].map((i) => field(i).inputValue())), ["apple", "river", "cloud"]);
    for (const i of [1, 2, 3]) await field(i).fill("");
    await paste(3, "apple river");
    assert.deepEqual(await Promise.all([1, 2, 3].map((i) => field(i).inputValue())), ["", "", ""]);
    await paste(1, "a".repeat(31) + " river");
    assert.equal(await field(1).inputValue(), "");
    await panel.getByRole("button", { name: "Invitation link", exact: true }).click();
    await page.evaluate((t) => navigator.clipboard.writeText(t), "x".repeat(65537));
    await panel.getByRole("button", { name: "Paste" }).click();
    await panel.getByRole("alert").waitFor();
    assert.equal(await panel.getByRole("alert").innerText(), "The clipboard text is too long for an invitation.");
    assert.equal(await panel.locator("#join-text").inputValue(), "");
    await page.screenshot({ path: join(artifacts, "feature-join-en.png") });

    await panel.locator("#join-text").fill("apple river cloud");
    await panel.getByRole("button", { name: "Continue" }).click();
    const verify = root.getByTestId("verification-panel");
    await verify.waitFor();
    assert.match(await verify.getByTestId("verification-time").innerText(), /^0:(10|09)$/);
    const digit = (i) => verify.getByLabel(`Digit ${i}`);
    await digit(1).fill("12a4");
    assert.deepEqual(await Promise.all([1, 2, 3, 4].map((i) => digit(i).inputValue())), ["1", "2", "4", ""]);
    assert.equal(await digit(4).evaluate((el) => el === document.activeElement), true);
    await page.screenshot({ path: join(artifacts, "feature-verify-en.png") });
    snap = { ...words, pairing: { ...words.pairing, attemptsRemaining: 2 } };
    await verify.getByText("The digits did not match. Check with the peer and try again.").waitFor();
    assert.deepEqual(await Promise.all([1, 2, 3, 4].map((i) => digit(i).inputValue())), ["", "", "", ""]);
    assert.equal(named(calls, "ConfirmPairing").length, 0);
    await context.close();
  });

  await step("camera: no camera gives the camera text", async () => {
    const { context, root } = await open("tunnel", {});
    await root.getByRole("button", { name: "Open camera" }).click();
    await root.getByText("Cannot open the camera. Check camera permissions or import a QR image.").waitFor();
    await context.close();
  });

  await step("terminal panels: an interactive frame fault ends it; a read-only one notes the skipped output; the port field", async () => {
    const joined = { id: "t1", phase: "active", action: "join", terminal: { shell: "bash", account: "tester", minutes: 60 }, pairing: { phase: "connected" } };
    const hundred = b64("y".repeat(100));
    const { context, calls, root } = await open("ssh", {
      StartAutomaticConnection: joined,
      AutomaticConnectionState: joined,
      ReadTerminal: (id, cursor) => (cursor === 0 ? { data: hundred, next: 200, skipped: 100 } : { data: "", next: cursor }),
      ConnectionInput: null,
      StopConnection: null,
    });
    await joinWith(root, "https://x.example/ssh#pair.v1.k");
    const panel = root.getByTestId("terminal-panel");
    await panel.waitFor();
    await until(async () => (await panel.getAttribute("data-ended")) === "true", "the frame fault to end the panel");
    // the panel ends first; its stop call follows
    await until(async () => named(calls, "StopConnection").length > 0, "the panel's stop call");
    assert.deepEqual(named(calls, "StopConnection").map((c) => c.args), [["t1"]]);
    await context.close();

    // a paste of 10000 bytes goes out as 4096, 4096 and 1808, one piece after the other
    let inFlight = 0;
    let most = 0;
    const live = { ...joined, id: "t3" };
    const typing = await open("ssh", {
      StartAutomaticConnection: live,
      AutomaticConnectionState: live,
      ReadTerminal: (id, cursor) => new Promise((r) => setTimeout(() => r({ data: cursor === 0 ? b64("$ ") : "", next: 2 }), 30)),
      ConnectionInput: async (id, kind) => {
        if (kind !== "terminal-data") return null;
        inFlight++;
        most = Math.max(most, inFlight);
        await new Promise((r) => setTimeout(r, 50));
        inFlight--;
        return null;
      },
      StopConnection: null,
    });
    await joinWith(typing.root, "https://x.example/ssh#pair.v1.k");
    const textarea = typing.root.locator(".xterm-helper-textarea");
    await textarea.waitFor({ state: "attached" });
    await until(() => named(typing.calls, "ConnectionInput").some((c) => c.args[1] === "terminal-size"), "the size report");
    const size = JSON.parse(named(typing.calls, "ConnectionInput").find((c) => c.args[1] === "terminal-size").args[2]);
    assert.ok(size.Columns > 20 && size.Rows > 5, `size ${JSON.stringify(size)}`);
    await textarea.evaluate((el) => {
      const data = new DataTransfer();
      data.setData("text/plain", "a".repeat(10000));
      el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    });
    const pieces = () => named(typing.calls, "ConnectionInput").filter((c) => c.args[1] === "terminal-data");
    await until(() => pieces().length === 3, "three pieces");
    assert.deepEqual(pieces().map((c) => Buffer.from(c.args[2], "base64").length), [4096, 4096, 1808]);
    assert.equal(most, 1, "pieces are sent one after the other");
    await typing.context.close();

    const shared = { ...joined, id: "t2", action: "provide", terminal: { shell: "bash", account: "tester", minutes: 1440, expiresAt: "0001-01-01T00:00:00Z" } };
    const provider = await open("ssh", {
      StartAutomaticConnection: shared,
      AutomaticConnectionState: shared,
      ReadTerminal: (id, cursor) => (cursor === 0 ? { data: hundred, next: 200, skipped: 100 } : { data: "", next: cursor }),
      StopConnection: null,
    });
    const create = provider.root.getByTestId("create-side").getByRole("button", { name: "Create invitation" });
    await until(() => create.isEnabled(), "the set-up");
    await provider.root.getByLabel("Local port").selectOption("manual");
    await provider.root.getByLabel("Port number").fill("70000");
    assert.equal(await provider.root.getByTestId("port-status").innerText(), "Port must be 1–65535");
    await provider.root.getByLabel("Port number").fill("12ab");
    assert.equal(await provider.root.getByLabel("Port number").inputValue(), "70000");
    await provider.root.getByLabel("Local port").selectOption("auto");
    await until(() => create.isEnabled(), "the set-up again");
    await create.click();
    const view = provider.root.getByTestId("terminal-panel");
    await view.locator(".xterm-rows").getByText("[Earlier output exceeded the session buffer]").waitFor();
    await until(() => named(provider.calls, "ReadTerminal").some((c) => c.args[1] === 200), "the read after the skipped output");
    assert.equal(await view.getAttribute("data-ended"), "false");
    assert.match(await provider.root.getByTestId("consent-details").innerText(), /Access duration\s+24h · Starts after both approvals/);
    await provider.page.screenshot({ path: join(artifacts, "feature-terminal-shared-en.png") });
    await provider.context.close();
  });

  await step("manager: merged refreshes, pausing drops the current connection, the test cool-down", async () => {
    const current = { id: "s1", phase: "active", action: "join", savedId: "r1", pairing: { phase: "connected" } };
    let rows = [{ id: "r1", feature: "tunnel", action: "join", name: "", createdAt: 1700000000, expiresAt: 0, paused: true, revoked: false, expired: false, sessionId: "s1", phase: "active" }];
    let inFlight = 0;
    let most = 0;
    let slow = false;
    let measures = 0;
    const { context, page, calls, root } = await open(
      "tunnel",
      {
        StartRememberedConnection: current,
        AutomaticConnectionState: current,
        SetSavedConnectionState: null,
        MeasureConnection: () => (++measures === 1 ? { path: "direct", rttMs: 1.5, jitterMs: 0.25, samples: 8, sentBytes: 800, receivedBytes: 800, checkedAt: "2026-01-01T10:00:00Z", durationMs: 40 } : new Promise(() => undefined)),
        CancelConnectionMeasurement: null,
        SavedConnections: async () => {
          inFlight++;
          most = Math.max(most, inFlight);
          if (slow) await new Promise((r) => setTimeout(r, 400));
          inFlight--;
          return rows;
        },
      },
      { stored: { saveConnections: true }, clock: true },
    );
    await root.getByRole("button", { name: "Three words", exact: true }).click();
    for (const [i, word] of ["apple", "river", "cloud"].entries()) await root.getByLabel(`Three words ${i + 1}`).fill(word);
    await root.getByTestId("join-panel").getByRole("button", { name: "Continue" }).click();
    await root.getByRole("button", { name: "Connection test" }).click();
    const dialog = page.getByTestId("connection-test");
    await dialog.getByRole("button", { name: "Test latency" }).click();
    // the service's cool-down after a test: both buttons wait it out and the result stays
    await dialog.getByTestId("test-result").getByText("1.50 ms").waitFor();
    for (const name of ["Test latency", "Test direct throughput"]) assert.equal(await dialog.getByRole("button", { name }).isDisabled(), true, name);
    await dialog.getByText("Wait 10 seconds before testing again.").waitFor();
    await page.screenshot({ path: join(artifacts, "feature-connection-test-cooldown-en.png") });
    await page.clock.fastForward(9000);
    assert.equal(await dialog.getByRole("button", { name: "Test latency" }).isDisabled(), true, "still cooling at 9 s");
    await page.clock.fastForward(1100);
    await until(() => dialog.getByRole("button", { name: "Test latency" }).isEnabled(), "the end of the cool-down");
    assert.equal(await dialog.getByText("Wait 10 seconds before testing again.").count(), 0);
    assert.equal(await dialog.getByTestId("test-result").count(), 1);
    // one test at a time; closing the dialog cancels the running one
    await dialog.getByRole("button", { name: "Test direct throughput" }).click();
    await dialog.getByText("Testing; keep the connection open…").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Test latency" }).isDisabled(), true);
    await page.keyboard.press("Escape");
    await until(() => named(calls, "CancelConnectionMeasurement").length === 1, "the cancel");
    assert.deepEqual(named(calls, "MeasureConnection").map((c) => c.args), [["s1", "latency"], ["s1", "throughput"]]);
    assert.deepEqual(named(calls, "CancelConnectionMeasurement")[0].args, ["s1"]);

    await root.getByRole("button", { name: "Active", exact: true }).click();
    await root.getByTestId("saved-row").waitFor();
    // the shell reads the same rows every second for its live notice: its timer waits while the
    // page's clock is held, so only the manager's refreshes are counted
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 50);
    await new Promise((r) => setTimeout(r, 300));
    slow = true;
    most = 0;
    const before = named(calls, "SavedConnections").length;
    await root.getByRole("button", { name: "Refresh" }).click();
    await root.getByRole("button", { name: "Refresh" }).click();
    await new Promise((r) => setTimeout(r, 1200));
    assert.equal(named(calls, "SavedConnections").length - before, 2, "one refresh and one queued");
    assert.equal(most, 1, "never two at once");
    slow = false;
    await page.clock.resume();
    await page.screenshot({ path: join(artifacts, "feature-manager-en.png") });

    await root.getByRole("button", { name: "Resume" }).click();
    await until(() => named(calls, "SetSavedConnectionState").length === 1, "the resume");
    rows = [{ ...rows[0], paused: false }];
    await root.getByRole("button", { name: "Back" }).click();
    assert.equal(await root.getByTestId("join-panel").count(), 0, "resuming keeps the connection");
    await root.getByRole("button", { name: "Active", exact: true }).click();
    await root.getByRole("button", { name: "Pause" }).click();
    await until(() => named(calls, "SetSavedConnectionState").length === 2, "the pause");
    assert.deepEqual(named(calls, "SetSavedConnectionState").map((c) => c.args), [["r1", "resume"], ["r1", "pause"]]);
    await root.getByRole("button", { name: "Back" }).click();
    await root.getByTestId("join-panel").waitFor();
    await context.close();
  });

  await step("screen page: the shell hears of a shared screen; a normal close returns to the entry, an exhausted one is recovered", async () => {
    let snap = { id: "v1", phase: "active", action: "provide", screen: { video: false }, pairing: { phase: "connected" } };
    const { context, page, root } = await open("screen", { StartAutomaticConnection: () => snap, AutomaticConnectionState: () => snap, StopConnection: null });
    await joinWith(root, "https://x.example/screen#pair.v1.k");
    const notice = page.locator(".live-notice");
    await notice.getByRole("button", { name: "Sharing your screen" }).waitFor();
    snap = { ...snap, phase: "closed" };
    await notice.waitFor({ state: "detached" });
    await root.getByTestId("join-panel").waitFor();
    snap = { id: "v2", phase: "closed", action: "join", pairing: { phase: "words-exhausted", error: "PAIRING_ATTEMPTS_EXHAUSTED" } };
    await joinWith(root, "https://x.example/screen#pair.v1.k");
    const card = root.getByTestId("recovery-card");
    await card.waitFor();
    assert.match(await card.innerText(), /The verification code was entered incorrectly four times\./);
    assert.equal(await card.getByRole("button", { name: "Join again" }).count(), 1);
    await context.close();
  });

  await step("screen set-up and viewer: the desktop is chosen and sent; an active join shows the picture", async () => {
    for (const locale of ["en", "ar"]) {
      const windows = [{ id: "window:2a:42", title: "Editor", app: "editor", minimized: false, bounds: { width: 800, height: 600 } }];
      const provide = await open("screen", { CaptureSources: windows, StartAutomaticConnection: new Error("PAIRING_LINK_INVALID") }, { locale });
      const kind = provide.root.locator(".capture-picker select").first();
      await kind.selectOption("window");
      await provide.root.locator(".capture-list li", { hasText: "Editor" }).getByRole("button").first().waitFor();
      const create = provide.root.getByTestId("create-side").locator("button.button-primary");
      assert.equal(await create.isEnabled(), false, "no window chosen yet");
      await kind.selectOption("desktop");
      await until(() => create.isEnabled(), "the desktop to enable the create button");
      await provide.page.screenshot({ path: join(artifacts, `feature-screen-setup-${locale}.png`) });
      await create.click();
      await until(() => named(provide.calls, "StartAutomaticConnection").length === 1, "the screen provide");
      const [feature, action, endpoint] = named(provide.calls, "StartAutomaticConnection")[0].args;
      assert.deepEqual([feature, action], ["screen", "provide"]);
      assert.ok(endpoint.startsWith("screen.v2:"), endpoint);
      const request = JSON.parse(endpoint.slice("screen.v2:".length));
      assert.deepEqual([request.source, request.options.hdr, request.options.compression, request.minutes], ["desktop", false, "light", 60]);
      assert.equal(named(provide.calls, "CaptureSources").length, 1);
      await provide.context.close();

      let snap = { id: "c1", phase: "connecting", action: "join", pairing: { phase: "connecting" } };
      const viewer = await open(
        "screen",
        { StartAutomaticConnection: () => snap, AutomaticConnectionState: () => snap, VideoSocket: { url: "ws://127.0.0.1:9/video/c1", token: "ab".repeat(32) }, ConnectionInput: null, StopConnection: null },
        { locale },
      );
      const sockets = [];
      await viewer.page.routeWebSocket(/\/video\//, (ws) => {
        sockets.push(ws);
        ws.send(videoRecord(1, 2, 2, rgba2x2([200, 30, 40])));
      });
      await joinWith(viewer.root, "https://x.example/screen#pair.v1.k");
      await until(() => named(viewer.calls, "StartAutomaticConnection").length === 1, "the join");
      assert.equal(await viewer.root.locator("canvas").count(), 0, "no picture before active");
      const options = { compression: "light", fps: 30 };
      snap = { ...snap, phase: "active", pairing: { phase: "connected" }, screen: { video: true, options, stats: { options, hdrControl: false } } };
      const canvas = viewer.root.locator("canvas[data-first-frame='true']");
      await canvas.waitFor({ timeout: 8000 });
      assert.ok(sockets.length >= 1);
      assert.deepEqual(named(viewer.calls, "VideoSocket")[0].args, ["c1"]);
      await viewer.page.mouse.move(640, 450);
      await viewer.page.screenshot({ path: join(artifacts, `feature-screen-viewer-${locale}.png`) });
      await viewer.context.close();
    }
  });

  await step("single window: the window's listed id is sent as the source, the share becomes active and the shell hears of it", async () => {
    // ids as an X screen lists them; the service refuses a source that names no listed window
    const windows = [
      { id: "window:60000c:31288", title: "Road window", app: "x11_tool", minimized: false, bounds: { width: 640, height: 400 } },
      { id: "window:1a00003:4242", title: "Mail", app: "mail", minimized: false, bounds: { width: 800, height: 600 } },
    ];
    let snap = null;
    const start = (_feature, _action, endpoint) => {
      const { source } = JSON.parse(endpoint.slice("screen.v2:".length));
      if (!windows.some((w) => w.id === source)) return new Error("SCREEN_SOURCE_INVALID");
      snap = { id: "w1", phase: "connecting", action: "provide", screen: { video: false }, pairing: { phase: "waiting", link: "https://x.example/screen#pair.v1.k", remainingSeconds: 300 } };
      return snap;
    };
    const { context, page, calls, root } = await open(
      "screen",
      { CaptureSources: windows, StartAutomaticConnection: start, StartRememberedConnection: start, AutomaticConnectionState: () => snap, StopConnection: null },
      { stored: { saveConnections: true } },
    );
    await root.locator(".capture-picker select").first().selectOption("window");
    const road = root.locator(".capture-list li", { hasText: "Road window" });
    await road.getByRole("button", { name: "Select", exact: true }).click();
    assert.equal(await road.getByRole("button", { name: "Selected", exact: true }).getAttribute("aria-pressed"), "true");
    await root.getByText("This source is available for this session only.", { exact: false }).waitFor();
    await page.screenshot({ path: join(artifacts, "feature-screen-window-picked.png") });
    await root.getByRole("button", { name: "Share screen" }).click();
    await root.getByTestId("invitation-card").waitFor();
    // a window is never remembered, whatever the setting
    assert.equal(named(calls, "StartRememberedConnection").length, 0);
    const [, , endpoint] = named(calls, "StartAutomaticConnection")[0].args;
    assert.equal(JSON.parse(endpoint.slice("screen.v2:".length)).source, "window:60000c:31288");
    assert.equal(await root.getByRole("alert").count(), 0, "no failure shown");
    snap = { ...snap, phase: "active", pairing: { phase: "connected" } };
    await page.locator(".live-notice").getByRole("button", { name: "Sharing your screen" }).waitFor();
    await root.getByRole("dialog", { name: "Sharing your screen" }).waitFor();
    await page.screenshot({ path: join(artifacts, "feature-screen-window-active.png") });
    await context.close();
  });

  await step("screen provider: the dock and the quality panel show a fresh sample's values and pause on a stale one", async () => {
    // Each poll stamps the sample this far behind the page's clock.
    let age = 0;
    const snap = () => {
      const record = structuredClone(screenRecord);
      record.stats.sampledAt = Date.now() - age;
      return { id: "p1", phase: "active", action: "provide", pairing: { phase: "connected" }, screen: { ...record, video: false } };
    };
    const { context, page, root } = await open("screen", { StartAutomaticConnection: snap, AutomaticConnectionState: snap, StopConnection: null });
    await joinWith(root, "https://x.example/screen#pair.v1.k");
    const dialog = root.getByRole("dialog", { name: "Sharing your screen" });
    const status = dialog.locator(".media-status");
    await status.getByText("59 FPS · 21 ms", { exact: true }).waitFor();
    await status.click();
    const panel = dialog.getByRole("region", { name: "Connection quality" });
    const rows = () => panel.locator(".media-health > div").evaluateAll((ds) => Object.fromEntries(ds.map((d) => [d.querySelector("dt").textContent, d.querySelector("dd").textContent])));
    await panel.getByRole("status").getByText("Live throughput", { exact: true }).waitFor();
    const live = await rows();
    assert.equal(live["Stream resolution"], "1600 × 900");
    assert.equal(live["Actual stream frame rate"], "58.9 FPS");
    assert.equal(live["Live throughput"], "7.8 Mbps");
    assert.equal(live["Frame acknowledgement"], "21.3 ms");
    assert.equal(live["Capture and encoder"], "X11 / libx264 H.264");
    await page.screenshot({ path: join(artifacts, "feature-screen-provider-quality-live.png") });

    age = 6000;
    await status.getByText("Samples paused", { exact: true }).waitFor();
    await panel.getByRole("status").getByText("Samples paused", { exact: true }).waitFor();
    const paused = await rows();
    for (const name of ["Stream resolution", "Actual stream frame rate", "Live throughput", "Frame acknowledgement"]) assert.equal(paused[name], "—", name);
    await page.screenshot({ path: join(artifacts, "feature-screen-provider-quality-paused.png") });
    await context.close();
  });

  await step("screen viewer: the health rows read the program's screen record; the page view keeps the picture's proportions", async () => {
    for (const width of [1280, 1100, 1600]) {
      let snap = { id: "c1", phase: "connecting", action: "join", pairing: { phase: "connecting" } };
      const viewer = await open(
        "screen",
        { StartAutomaticConnection: () => snap, AutomaticConnectionState: () => snap, VideoSocket: { url: "ws://127.0.0.1:9/video/c1", token: "ab".repeat(32) }, ConnectionInput: null, StopConnection: null },
        { viewport: { width, height: 900 } },
      );
      // a 16:9 picture, as the 1600 × 900 stream of the record
      await viewer.page.routeWebSocket(/\/video\//, (ws) => ws.send(videoRecord(1, 160, 90, rgba(160, 90, [40, 120, 200]))));
      await joinWith(viewer.root, "https://x.example/screen#pair.v1.k");
      await until(() => named(viewer.calls, "StartAutomaticConnection").length === 1, "the join");
      const record = structuredClone(screenRecord);
      record.stats.sampledAt = Date.now() + 60_000;
      snap = { ...snap, phase: "active", pairing: { phase: "connected" }, screen: record };
      await viewer.root.locator("canvas[data-first-frame='true']").waitFor({ timeout: 8000 });
      const dialog = viewer.page.getByRole("dialog");
      if (width === 1280) {
        await dialog.locator(".media-status").click();
        const panel = dialog.getByRole("region", { name: "Connection quality" });
        const rows = Object.fromEntries(
          await panel.locator(".media-health > div").evaluateAll((ds) => ds.map((d) => [d.querySelector("dt").textContent, d.querySelector("dd").textContent])),
        );
        assert.equal(rows["Stream resolution"], "1600 × 900");
        assert.equal(rows["Capture and encoder"], "X11 / libx264 H.264");
        assert.equal(rows["Target frame rate"], "60.0 FPS · requested 30 FPS");
        assert.equal(rows["Actual stream frame rate"], "58.9 FPS");
        assert.equal(rows["Pending frames"], "1.0");
        await viewer.page.screenshot({ path: join(artifacts, "feature-screen-health.png") });
        await dialog.getByRole("button", { name: "Quality and frame rate" }).click();
        const close = dialog.getByRole("button", { name: "Close settings" });
        const [fg, bg] = await close.evaluate((b) => [getComputedStyle(b).color, getComputedStyle(b).backgroundColor]);
        assert.notEqual(fg, bg);
        assert.ok(!/rgb\(2[0-4]\d, 2[0-4]\d, 2[0-4]\d\)/.test(bg), `close button background ${bg}`);
        await viewer.page.screenshot({ path: join(artifacts, "feature-screen-quality.png") });
        await close.click();
      }
      await dialog.getByRole("button", { name: "Back to connection" }).click();
      await viewer.page.screenshot({ path: join(artifacts, `feature-screen-page-view-${width}.png`) });
      const frame = await viewer.root.locator(".media-picture").boundingBox();
      const canvas = await viewer.root.locator(".video-view").boundingBox();
      // the picture fills its frame, and the frame has the picture's proportions
      assert.ok(Math.abs(canvas.width - frame.width) < 2 && Math.abs(canvas.height - frame.height) < 2, `view ${JSON.stringify(canvas)} in ${JSON.stringify(frame)}`);
      assert.ok(Math.abs(frame.width / frame.height - 16 / 9) < 0.02 || frame.height >= 0.5 * 900, `frame ${JSON.stringify(frame)}`);
      // the dock sits on one line of the heading, below the title when it cannot beside it
      const dock = await viewer.root.locator(".media-dock").boundingBox();
      const title = await viewer.root.locator(".page-title").boundingBox();
      const button = await viewer.root.locator(".media-dock button").first().boundingBox();
      assert.ok(dock.height < button.height * 1.8, `dock ${JSON.stringify(dock)}`);
      assert.ok(dock.y >= title.y + title.height - 1 || dock.x >= title.x + title.width, `dock ${JSON.stringify(dock)} title ${JSON.stringify(title)}`);
      await viewer.context.close();
    }
  });

  await step("tunnel join: the page leaves the approval to the port set-up, then shows the session view", async () => {
    let snap = { id: "n1", phase: "approval", action: "join", network: [{ target: "127.0.0.1:22" }], pairing: { phase: "approval" } };
    const { context, calls, root } = await open("tunnel", { StartAutomaticConnection: () => snap, AutomaticConnectionState: () => snap, ConnectionInput: null, StopConnection: null });
    await joinWith(root, "https://x.example/tunnel#pair.v1.k");
    const confirm = root.getByRole("button", { name: "Confirm and connect" });
    await confirm.waitFor();
    await new Promise((r) => setTimeout(r, 600));
    assert.equal(named(calls, "ConnectionInput").length, 0, "no automatic approval during the port set-up");
    await confirm.click();
    await until(() => named(calls, "ConnectionInput").length === 2, "the ports and the approval");
    assert.deepEqual(
      named(calls, "ConnectionInput").map((c) => c.args),
      [
        ["n1", "network-ports", "[0]"],
        ["n1", "approve", ""],
      ],
    );
    snap = { ...snap, phase: "active", network: [{ target: "127.0.0.1:22", local: "127.0.0.1:40022", status: "ready" }], pairing: { phase: "connected" } };
    await root.locator(".net-session").waitFor();
    assert.equal(named(calls, "ConnectionInput").length, 2);
    await context.close();
  });

  await step("a network share the peer stopped ends as “Connection ended” on either side; a failure keeps its warning card", async () => {
    const target = "127.0.0.1:5432";
    const link = "https://x.example/tunnel#pair.v1.k";
    const ended = async (root, what) => {
      await root.getByText("Connection ended. Showing the last collected statistics.", { exact: true }).waitFor();
      assert.equal(await root.getByTestId("recovery-card").count(), 0, `${what}: no warning card`);
      assert.equal(await root.getByText("Connection unavailable").count(), 0, `${what}: not unavailable`);
      assert.equal(await root.getByText("The connection did not complete", { exact: false }).count(), 0, what);
    };

    // The provider of a TCP tunnel whose joiner pressed Disconnect.
    let snap = { id: "p1", phase: "waiting", action: "provide", network: [{ target, status: "ready" }], pairing: { phase: "waiting", link, remainingSeconds: 600 } };
    const provider = await open("tunnel", {
      NetworkServices: [{ target, port: 5432, process: "postgres", pid: 40 }],
      StartAutomaticConnection: () => snap,
      AutomaticConnectionState: () => snap,
      StopConnection: null,
    });
    await provider.root.getByRole("checkbox", { name: /postgres/ }).check();
    await provider.root.getByTestId("create-side").getByRole("button", { name: "Create invitation" }).click();
    await until(() => named(provider.calls, "StartAutomaticConnection").length === 1, "the provide");
    snap = { ...snap, phase: "active", network: [{ target, status: "connected" }], pairing: { phase: "connected" } };
    await provider.root.locator(".net-session").waitFor();
    snap = { ...snap, phase: "closed", pairing: { phase: "closed", error: "" } };
    await ended(provider.root, "the tunnel's provider");
    await provider.page.screenshot({ path: join(artifacts, "feature-tunnel-ended-by-peer.png") });
    assert.equal(named(provider.calls, "StopConnection").length, 0, "the peer stopped it, not this page");
    await provider.context.close();

    // The joiner of an existing SSH service whose provider stopped sharing: the status says so too.
    snap = { id: "j1", phase: "approval", action: "join", network: [{ target }], pairing: { phase: "approval" } };
    const joiner = await open("ssh", { StartAutomaticConnection: () => snap, AutomaticConnectionState: () => snap, ConnectionInput: null, StopConnection: null }, { sshMode: "existing" });
    await joinWith(joiner.root, "https://x.example/ssh?mode=service#pair.v1.k");
    await joiner.root.getByRole("button", { name: "Confirm and connect" }).click();
    snap = { ...snap, phase: "active", network: [{ target, local: "127.0.0.1:40022", status: "ready" }], pairing: { phase: "connected" } };
    await joiner.root.locator(".net-session").waitFor();
    snap = { ...snap, phase: "closed", pairing: { phase: "closed", error: "" } };
    await ended(joiner.root, "the SSH joiner");
    await until(async () => (await joiner.root.getByTestId("status-line").textContent()) === "Connection ended", "the status line");
    await joiner.page.screenshot({ path: join(artifacts, "feature-ssh-ended-by-peer.png") });

    // A peer that went away without a word: the pairing failed, and the page says so.
    await joiner.root.getByRole("button", { name: "New connection" }).click();
    snap = { id: "j2", phase: "approval", action: "join", network: [{ target }], pairing: { phase: "approval" } };
    await joinWith(joiner.root, "https://x.example/ssh?mode=service#pair.v1.k");
    await joiner.root.getByRole("button", { name: "Confirm and connect" }).click();
    snap = { ...snap, phase: "active", network: [{ target, local: "127.0.0.1:40022", status: "ready" }], pairing: { phase: "connected" } };
    await joiner.root.locator(".net-session").waitFor();
    snap = { ...snap, phase: "closed", pairing: { phase: "failed", error: "context canceled" } };
    await joiner.root.getByTestId("recovery-card").getByText("Connection unavailable").waitFor();
    await until(async () => (await joiner.root.getByTestId("status-line").textContent()) === "Connection unavailable", "the failed status line");
    await joiner.page.screenshot({ path: join(artifacts, "feature-ssh-peer-lost.png") });
    await joiner.context.close();
  });

  await step("right to left: the provider's digits, the terminal session and the manager's history", async () => {
    const words = { id: "w1", phase: "waiting", action: "provide", terminal: { shell: "bash" }, pairing: { phase: "words-verification", code: "4721", attemptsRemaining: 4, verificationDeadline: later(90000) } };
    const a = await open("ssh", { StartAutomaticConnection: words, AutomaticConnectionState: words }, { locale: "ar" });
    const create = a.root.getByTestId("create-side").getByRole("button", { name: "إنشاء دعوة" });
    await until(() => create.isEnabled(), "the set-up");
    await create.click();
    const panel = a.root.getByTestId("verification-panel");
    await panel.waitFor();
    assert.deepEqual(await panel.getByTestId("code-digit").allInnerTexts(), ["4", "7", "2", "1"]);
    await a.page.screenshot({ path: join(artifacts, "feature-verify-provider-ar.png") });
    await a.context.close();

    const joined = { id: "t9", phase: "active", action: "join", terminal: { shell: "bash", account: "tester" }, pairing: { phase: "connected" }, authorizationExpiresAt: 0 };
    const b = await open("ssh", {
      StartAutomaticConnection: joined,
      AutomaticConnectionState: joined,
      ReadTerminal: (id, cursor) => new Promise((r) => setTimeout(() => r(cursor === 0 ? { data: b64("tester@host:~$ "), next: 15 } : { data: "", next: cursor }), 40)),
      ConnectionInput: null,
    }, { locale: "ar" });
    await joinWith(b.root, "https://x.example/ssh#pair.v1.k");
    await b.root.locator(".xterm-rows").getByText("tester@host:~$").waitFor();
    assert.equal(await b.root.getByTestId("authorization").innerText(), "Authorization No expiry");
    await b.page.screenshot({ path: join(artifacts, "feature-terminal-ar.png") });
    await b.context.close();

    const rows = [
      { id: "r2", feature: "tunnel", action: "provide", name: "build box", createdAt: 1700000000, expiresAt: 1900000000, revoked: true },
      { id: "r3", feature: "tunnel", action: "join", createdAt: 1700000500, expiresAt: 0, expired: true },
    ];
    const logs = [
      { time: "2026-01-01T10:00:00Z", feature: "tunnel", status: "active" },
      { time: "2026-01-01T10:05:00Z", feature: "tunnel", status: "failed", code: "PAIRING_TRANSPORT_CLOSED" },
      { time: "2026-01-01T10:06:00Z", feature: "ssh", status: "failed" },
    ];
    const sessions = [
      { sessionId: "h1", feature: "tunnel", action: "provide", phase: "closed", attemptStartedAt: "2026-01-01T10:00:00Z", sentBytes: 2048, receivedBytes: 512 },
      { sessionId: "h2", feature: "tunnel", action: "join", phase: "failed", attemptStartedAt: "2026-01-02T10:00:00Z", endReason: "PAIRING_TRANSPORT_CLOSED" },
      { sessionId: "h3", feature: "ssh", action: "join", phase: "active", attemptStartedAt: "2026-01-03T10:00:00Z" },
    ];
    const c = await open("tunnel", { SavedConnections: rows, ConnectionLogs: logs, ConnectionHistory: { sessions } }, { locale: "ar" });
    await c.root.getByRole("button", { name: "History", exact: true }).click();
    // the sessions tab: the history summary of this feature, newest attempt first
    const summary = c.root.getByTestId("history-summary");
    await summary.getByTestId("history-row").first().waitFor();
    assert.equal(await summary.getByTestId("history-row").count(), 2);
    assert.match(await summary.getByTestId("history-row").first().innerText(), /Failed/);
    assert.match(await summary.getByTestId("history-row").nth(1).innerText(), /2\.0 KiB ↑ · 512 B ↓/);
    await summary.getByTestId("history-row").first().getByRole("button").click();
    await summary.getByText("PAIRING_TRANSPORT_CLOSED").waitFor();
    await c.page.screenshot({ path: join(artifacts, "feature-manager-sessions-ar.png") });
    await c.root.getByRole("tab", { name: "Authorizations" }).click();
    assert.equal(await c.root.getByTestId("saved-row").count(), 2);
    await c.page.screenshot({ path: join(artifacts, "feature-manager-history-ar.png") });
    await c.root.getByRole("tab", { name: "Events" }).click();
    // newest first, this feature only
    assert.deepEqual(await c.root.locator(".saved-row .badge").allInnerTexts(), ["Failed", "Active"]);
    await c.context.close();
  });

  await step("the screen history shows the bytes each side's video moved and how long it lasted", async () => {
    const sessions = [
      { sessionId: "s1", feature: "screen", action: "provide", phase: "closed", attemptStartedAt: "2026-01-04T09:59:50Z", startedAt: "2026-01-04T10:00:00Z", endedAt: "2026-01-04T10:02:05Z", endReason: "CONNECTION_STOPPED", sentBytes: 204800 },
      { sessionId: "s2", feature: "screen", action: "join", phase: "closed", attemptStartedAt: "2026-01-03T10:00:00Z", startedAt: "2026-01-03T10:00:01Z", endedAt: "2026-01-03T11:05:01Z", endReason: "CONNECTION_CLOSED", receivedBytes: 5242880 },
      { sessionId: "s3", feature: "screen", action: "provide", phase: "failed", attemptStartedAt: "2026-01-02T10:00:00Z", endedAt: "2026-01-02T10:00:03Z", endReason: "PAIRING_EXPIRED" },
    ];
    const c = await open("screen", { ConnectionHistory: sessions });
    await c.root.getByRole("button", { name: "History", exact: true }).click();
    const summary = c.root.getByTestId("history-summary");
    const rows = summary.getByTestId("history-row");
    await rows.first().waitFor();
    assert.equal(await rows.count(), 3);
    assert.match(await rows.nth(0).innerText(), /2 min 5 s\s+200\.0 KiB ↑ · Unknown ↓/);
    assert.match(await rows.nth(1).innerText(), /1 h 5 min\s+Unknown ↑ · 5\.0 MiB ↓/);
    // never active: no start, so no duration
    assert.match(await rows.nth(2).innerText(), /Unknown\s+Unknown ↑ · Unknown ↓/);
    assert.equal(await summary.getByRole("columnheader", { name: "Duration" }).count(), 1);
    await rows.first().getByRole("button").click();
    await summary.getByText("CONNECTION_STOPPED").waitFor();
    await c.page.screenshot({ path: join(artifacts, "feature-manager-screen-history.png") });
    await c.context.close();
  });
} finally {
  await browser.close();
}

// The camera group needs its own browser: a fake camera that plays a frame wider than 1280 pixels.
const frame = join(scratch, "invitation.y4m");
{
  const width = 1920;
  const height = 1080;
  const y = Buffer.alloc(width * height, 235);
  // three finder-like squares and a module grid, as an invitation code would show
  const cell = 40;
  for (let row = 0; row < height; row++) {
    for (let col = 0; col < width; col++) {
      const r = Math.floor((row - 140) / cell);
      const c = Math.floor((col - 560) / cell);
      if (r < 0 || c < 0 || r >= 20 || c >= 20) continue;
      const finder = (r < 7 && c < 7) || (r < 7 && c >= 13) || (r >= 13 && c < 7);
      if (finder ? Math.min(r % 13, c % 13) % 6 === 0 || (r % 13 >= 2 && r % 13 <= 4 && c % 13 >= 2 && c % 13 <= 4) : (r * 7 + c * 3) % 5 < 2) {
        y[row * width + col] = 16;
      }
    }
  }
  const chroma = Buffer.alloc((width / 2) * (height / 2), 128);
  writeFileSync(frame, Buffer.concat([Buffer.from(`YUV4MPEG2 W${width} H${height} F10:1 Ip A1:1 C420jpeg\nFRAME\n`), y, chroma, chroma]));
}
const camera = await launchChromium({
  args: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", `--use-file-for-fake-video-capture=${frame}`],
});
try {
  await step("camera: frames reach the decoder at most 1280 pixels wide and the joined text fills the join text", async () => {
    const widths = [];
    const { context, page, root } = await open(
      "tunnel",
      {
        DecodePairingFrame: async (url) => {
          const jpeg = Buffer.from(url.slice(url.indexOf(",") + 1), "base64");
          // the width of the JPEG's first frame header
          for (let i = 2; i < jpeg.length - 9; i++) {
            if (jpeg[i] === 0xff && jpeg[i + 1] >= 0xc0 && jpeg[i + 1] <= 0xc2) {
              widths.push(jpeg.readUInt16BE(i + 7));
              break;
            }
          }
          assert.ok(url.startsWith("data:image/jpeg;base64,"));
          return widths.length === 1 ? "frame-1" : "frame-2";
        },
        JoinPairingFrames: (texts) => (texts.length < 2 ? new Error("PAIRING_FRAMES_INCOMPLETE") : "https://x.example/tunnel#pair.v1.joined"),
      },
      { on: camera },
    );
    await root.getByRole("button", { name: "Open camera" }).click();
    await root.locator("#join-text").waitFor({ timeout: 15000 });
    assert.equal(await root.locator("#join-text").inputValue(), "https://x.example/tunnel#pair.v1.joined");
    assert.ok(widths.length >= 2 && widths.every((w) => w === 1280), `frame widths ${widths}`);
    await page.screenshot({ path: join(artifacts, "feature-camera-en.png") });
    await context.close();
  });
} finally {
  await camera.close();
  server.close();
  rmSync(scratch, { recursive: true, force: true });
}
t.finish();
