// The settings page and the diagnostic views in headless Chromium: a harness page mounts each
// view as the shell does, and the service calls are answered by a recording stub.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { artifactsFolder, bundleHarness, launchChromium, serveFolder, stepper, stubService as stub } from "./chromium.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = artifactsFolder();
const out = await bundleHarness({ root: join(here, "harness"), input: join(here, "harness", "settings.html") });
const { server, origin } = await serveFolder(out, "settings.html");

const state = {
  locale: "en",
  theme: "light",
  animate: false,
  preferences: { theme: "system", locale: "system", motion: "system" },
  settings: { terminalShell: "bash", origin: "https://cadrem.invalid" },
};
const backup = { enabled: true, hours: 24, keep: 7, directory: "/home/user/.local/share/Cadrem/Backups" };
const settingsAnswers = {
  State: state,
  AppVersion: "0.1.0",
  ChatState: { self: { id: "m1", name: "Ada" }, conversations: [] },
  ChatBackupSettings: backup,
  ConnectionLogs: [],
};

const browser = await launchChromium();
const t = stepper();
// Each step on a page of a context of its own.
const step = (name, body) =>
  t.step(name, async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
    try {
      await body(await context.newPage());
    } finally {
      await context.close();
    }
  });

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

try {
  await step("settings: a search for backup shows the backup row while another category is shown", async (page) => {
    await stub(page, settingsAnswers);
    await page.goto(`${origin}/?view=settings&lang=en`);
    await page.getByRole("tab", { name: "General & appearance" }).waitFor();
    await page.screenshot({ path: join(artifacts, "settings-en.png") });
    await page.getByRole("searchbox").fill("backup");
    await page.getByRole("heading", { name: "Search results" }).waitFor();
    await page.locator('[data-row="backup"]').waitFor();
    assert.ok(await page.getByText("Automatic backups").isVisible());
  });

  await step("settings: a save while another copy runs shows the close-that-copy text", async (page) => {
    const calls = await stub(page, { ...settingsAnswers, SaveSettings: new Error("DESKTOP_INSTALL_CLOSE_RUNNING_COPY: Text file busy") });
    await page.goto(`${origin}/?view=settings&lang=en`);
    await page.getByRole("tab", { name: "Terminal" }).click();
    await page.getByRole("radio", { name: "sh", exact: true }).click();
    const alert = page.getByRole("alert");
    await alert.waitFor();
    // The alert's text, then its dismiss button.
    assert.equal(await alert.textContent(), "Close the other running Cadrem copy, then try again. (Text file busy)×");
    const save = calls.find((c) => c.method === "SaveSettings");
    assert.equal(JSON.parse(save.args[0]).terminalShell, "sh");
  });

  await step("settings: a start-up that could not replace the installed copy says so with the system's reason", async (page) => {
    const install = "DESKTOP_INSTALL_CLOSE_RUNNING_COPY: Permission denied";
    await stub(page, { ...settingsAnswers, State: { ...state, install } });
    await page.goto(`${origin}/?view=settings&lang=en`);
    const alert = page.getByRole("alert");
    await alert.waitFor();
    assert.equal(await alert.textContent(), "Close the other running Cadrem copy, then try again. (Permission denied)×");
    await page.screenshot({ path: join(artifacts, "settings-install-running-copy.png") });
    // Moving on clears it.
    await page.getByRole("tab", { name: "Terminal" }).click();
    assert.equal(await page.getByRole("alert").count(), 0);
  });

  await step("settings: an installation without an update feed or status page says so", async (page) => {
    const calls = await stub(page, {
      ...settingsAnswers,
      CheckUpdates: new Error("DESKTOP_UPDATE_FEED_NOT_CONFIGURED"),
      OpenHelpPage: new Error("DESKTOP_STATUS_PAGE_NOT_CONFIGURED"),
    });
    await page.goto(`${origin}/?view=settings&lang=en`);
    await page.getByRole("tab", { name: "About & diagnostics" }).click();
    await page.getByRole("button", { name: "Check for updates…" }).click();
    const noFeed = "No update feed is configured for this installation, so nothing was checked.";
    await page.locator('[data-row="updates"]').getByText("Current version: 0.1.0 · " + noFeed).waitFor();
    assert.equal(await page.getByRole("status").filter({ hasText: noFeed }).count(), 1, "the notice says why, not 'retry later'");
    assert.equal(await page.getByText("Could not check for updates", { exact: false }).count(), 0);
    await page.getByRole("button", { name: "System status" }).click();
    await page.getByRole("alert").filter({ hasText: "No status page is configured for this installation." }).waitFor();
    assert.deepEqual(calls.filter((c) => c.method === "OpenHelpPage").map((c) => c.args), [["status"]]);
    await page.screenshot({ path: join(artifacts, "settings-unconfigured.png") });
  });

  await step("settings: the consent defaults are the service's, saved through it; planted storage shows nothing", async (page) => {
    await page.addInitScript(() =>
      localStorage.setItem("cadrem.desktop.defaults.v1", JSON.stringify({ saveConnections: true, allowRemoteConfig: true, networkMinutes: -1, fps: 60 })),
    );
    let kept = { screenMinutes: 60, terminalMinutes: 60, chatMinutes: 60, networkMinutes: 1440, allowRemoteConfig: false, saveConnections: false };
    const calls = await stub(page, {
      ...settingsAnswers,
      ConnectionDefaults: () => kept,
      SaveConnectionDefaults: (text) => (kept = { ...kept, ...JSON.parse(text) }),
    });
    await page.goto(`${origin}/?view=settings&lang=en`);
    await page.getByRole("tab", { name: "Connections & devices" }).click();
    const keep = page.getByRole("switch", { name: "Keep connections until expiry" });
    const duration = page.getByLabel("Default connection duration");
    await page.waitForFunction(() => document.querySelector("select[aria-label='Default connection duration']")?.value === "1440");
    assert.equal(await keep.isChecked(), false);
    assert.equal(await page.getByRole("switch", { name: "Allow peer configuration requests (confirm each change)" }).isChecked(), false);
    await page.screenshot({ path: join(artifacts, "settings-consent-defaults-en.png") });
    await keep.click();
    await page.getByText("Settings saved on this device.").waitFor();
    assert.equal(await keep.isChecked(), true);
    assert.deepEqual(calls.filter((c) => c.method === "SaveConnectionDefaults").map((c) => JSON.parse(c.args[0])), [{ saveConnections: true }]);
    assert.equal(await duration.inputValue(), "1440");
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("cadrem.desktop.defaults.v1")));
    assert.equal(stored.fps, 60);
    for (const field of ["saveConnections", "allowRemoteConfig", "networkMinutes"]) assert.ok(!(field in stored), field);
  });

  await step("settings: Arabic reads right to left", async (page) => {
    await stub(page, { ...settingsAnswers, State: { ...state, locale: "ar" } });
    await page.goto(`${origin}/?view=settings&lang=ar`);
    await page.getByRole("tab", { name: "عام والمظهر" }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dir), "rtl");
    await page.screenshot({ path: join(artifacts, "settings-ar.png") });
  });

  await step("log: two identical rows both show", async (page) => {
    const row = { time: "2026-12-18T07:00:00Z", feature: "ssh", status: "failed", code: "PAIRING_EXPIRED" };
    await stub(page, { ConnectionLogs: [row, { ...row }, { time: "2026-12-18T06:59:00Z", feature: "screen", status: "starting" }] });
    await page.goto(`${origin}/?view=log&lang=en`);
    await page.locator(".log-row").first().waitFor();
    assert.equal(await page.locator(".log-row").count(), 3);
    assert.equal(await page.locator(".log-row", { hasText: "PAIRING_EXPIRED" }).count(), 2);
  });

  await step("module check: a state without component shows it not run", async (page) => {
    const items = ["build", "webview", "startup", "terminal", "ports", "storage"].map((id) => ({
      id,
      status: id === "webview" ? "fail" : "pass",
      version: id === "build" ? "0.1.0" : id === "webview" ? "2.38.0" : undefined,
    }));
    const report = { runId: "health-1", status: "complete", busy: false, items };
    const calls = await stub(page, { StartHealthCheck: report, HealthCheckState: report });
    await page.goto(`${origin}/?view=health&lang=en`);
    const component = page.locator('[data-item="component"]');
    await component.waitFor();
    assert.match(await component.textContent(), /Not run/);
    assert.match(await page.locator(".health-line").textContent(), /Check complete/);
    assert.equal(calls.filter((c) => c.method === "StartHealthCheck").length, 1);
    await page.screenshot({ path: join(artifacts, "module-check.png") });
  });

  await step("ports: scope used with search 22 shows port 22 before it was checked", async (page) => {
    const scan = deferred();
    await stub(page, { InspectAllPortAvailability: () => scan.promise, PortScanProgress: 0, CancelPortConnectivity: null });
    await page.goto(`${origin}/?view=ports&lang=en`);
    await page.getByLabel("Scope").selectOption("used");
    await page.getByLabel("Search port, address or process").fill("22");
    await page.getByText("1 entries shown · TCP").waitFor();
    await page.locator("canvas").focus();
    await page.keyboard.press("Home");
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "TCP 22" }).waitFor();
    scan.resolve(new Error("context canceled"));
  });

  await step("ports: a cancelled full scan reads as cancelled with its count", async (page) => {
    const scan = deferred();
    const calls = await stub(page, {
      InspectAllPortAvailability: () => scan.promise,
      PortScanProgress: 4096,
      CancelPortConnectivity: () => {
        scan.resolve(new Error("context canceled"));
        return null;
      },
    });
    await page.goto(`${origin}/?view=ports&lang=en`);
    await page.getByText("Checking ports… 4,096 / 65,535").waitFor();
    await page.getByRole("button", { name: "Cancel check" }).click();
    await page.getByText("Check cancelled 4,096 / 65,535").waitFor();
    assert.equal(await page.getByRole("alert").count(), 0);
    const first = calls.find((c) => c.method === "InspectAllPortAvailability").args[0];
    assert.ok(calls.some((c) => c.method === "CancelPortConnectivity" && c.args[0] === first));
  });

  await step("ports: switching purpose during a scan cancels it and starts a connectivity probe", async (page) => {
    const scan = deferred();
    const ports = [22, 80, 443, 8080, 5432].map((port) => ({
      protocol: "TCP",
      address: "127.0.0.1",
      port,
      pid: 40 + port,
      process: "svc",
      state: "listening",
      scope: "loopback",
      listening: true,
    }));
    const calls = await stub(page, {
      InspectAllPortAvailability: () => scan.promise,
      PortScanProgress: 10,
      CancelPortConnectivity: () => {
        scan.resolve(new Error("context canceled"));
        return null;
      },
      InspectPortConnectivity: {
        capturedAt: "",
        ports,
        observations: ports.map((p, i) => ({
          port: p,
          result: { status: i % 2 ? "failed" : "reachable", address: "", detail: "", checkedAt: "" },
        })),
      },
    });
    await page.goto(`${origin}/?view=ports&lang=en`);
    await page.getByText(/Checking ports/).waitFor();
    await page.getByRole("radio", { name: "Share an existing service" }).click();
    await page.getByText(/Shareable \d+ ·/).waitFor();
    const scanId = calls.find((c) => c.method === "InspectAllPortAvailability").args[0];
    const cancel = calls.findIndex((c) => c.method === "CancelPortConnectivity" && c.args[0] === scanId);
    const probe = calls.findIndex((c) => c.method === "InspectPortConnectivity");
    assert.ok(cancel >= 0 && probe > cancel, JSON.stringify(calls.map((c) => c.method)));
    assert.notEqual(calls[probe].args[0], scanId);
    await page.getByLabel("Scope").selectOption("used");
    await page.getByText("5 entries shown · TCP").waitFor();
    await page.screenshot({ path: join(artifacts, "ports-matrix-used.png") });
    await page.getByLabel("Scope").selectOption("all");
    await page.getByText("65535 entries shown · TCP").waitFor();
    await page.screenshot({ path: join(artifacts, "ports-matrix.png") });
  });
} finally {
  await browser.close();
  server.close();
  rmSync(out, { recursive: true, force: true });
}
t.finish();
