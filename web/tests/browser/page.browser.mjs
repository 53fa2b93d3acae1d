// The built page in headless Chromium, with the service calls answered by a recording stub.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { artifactsFolder, launchChromium, serveFolder, stepper, stubService as stub } from "./chromium.mjs";

const dist = process.env.CADREM_WEB_DIST;
const artifacts = artifactsFolder();
assert.ok(dist && existsSync(join(dist, "index.html")), "CADREM_WEB_DIST must hold the built page");

const five = ["screen", "input", "storage", "network", "terminal"].map((id) => ({ id, ready: true }));

const { server, origin } = await serveFolder(dist);
const browser = await launchChromium();
const t = stepper();
const step = t.step;

try {
  await step("assets: the index is titled Cadrem, other paths are a plain 404", async () => {
    for (const path of ["/video", "/nope"]) {
      const res = await fetch(origin + path);
      assert.equal(res.status, 404);
      assert.equal(await res.text(), "404 page not found");
    }
  });

  await step("gate in English, authorize after ticking, then the workspace shell", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await context.newPage();
    const calls = await stub(page, {
      State: { locale: "en", theme: "dark", animate: false },
      CheckStartupAccess: { items: five, consented: false },
      CompleteStartupAccess: null,
      StartupAccessReady: true,
      OpenHelpPage: new Error("OPEN_FAILED"),
    });
    await page.goto(origin + "/#tok-123");
    assert.equal(await page.title(), "Cadrem");
    await page.getByText("05 / 05", { exact: false }).waitFor();
    assert.equal(await page.getByTestId("gate-counter").innerText(), "05 / 05 checks ready");
    assert.equal(new URL(page.url()).hash, "");
    assert.ok(calls.length > 0 && calls.every((c) => c.token === "tok-123"), "every call carries the token");
    for (const text of [
      "Startup check",
      "Ready to connect",
      "Check the runtime environment on every launch. Camera and microphone access is optional.",
      "Runtime environment",
      "Device access · Optional",
      "Desktop display",
      "Mouse and keyboard",
      "Local data folder",
      "Local network",
      "Terminal environment",
      "Camera",
      "Microphone",
      "After pairing, automatically allow the control, terminal, network or collaboration features selected for this connection.",
      "Applies only to connections I create or join. I can disconnect at any time. Camera and microphone access is requested only for features that need it, never at startup.",
    ]) {
      assert.equal(await page.getByText(text, { exact: true }).count(), 1, text);
    }
    assert.equal(await page.getByText("Ready", { exact: true }).count(), 5);
    assert.equal(await page.getByText("Allow when needed", { exact: true }).count(), 2);
    const enter = page.getByRole("button", { name: "Authorize and enter" });
    assert.equal(await enter.isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Exit" }).count(), 1);
    assert.equal(await page.getByRole("button", { name: "Check again" }).isEnabled(), true);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
    await page.screenshot({ path: join(artifacts, "page-gate-en.png") });
    await page.getByRole("checkbox").click();
    assert.equal(await enter.isEnabled(), true);
    await enter.click();
    await page.locator("nav.sidebar").waitFor();
    assert.deepEqual(calls.find((c) => c.method === "CompleteStartupAccess").args, [true]);

    // the workspace: five entries, settings at the foot, the start page shown
    // The labels follow the page state, which may arrive just after the sidebar appears.
    for (const label of ["Screen sharing", "Remote control", "SSH terminal", "TCP tunnel", "Collaboration", "Settings"]) {
      const entry = page.locator("nav.sidebar").getByRole("button", { name: label });
      await entry.first().waitFor({ timeout: 10000 });
      assert.equal(await entry.count(), 1, label);
    }
    assert.equal(await page.locator("[data-container='collaboration']").isVisible(), true);
    await page.locator("nav.sidebar").getByRole("button", { name: "TCP tunnel" }).click();
    assert.equal(await page.locator("[data-container='tunnel']").isVisible(), true);
    assert.equal(await page.locator("[data-container='collaboration']").count(), 1, "hidden pages are kept");
    assert.equal(await page.evaluate(() => localStorage.getItem("cadrem.workspace.page")), "tunnel");
    await page.waitForTimeout(500);
    await page.screenshot({ path: join(artifacts, "page-workspace.png") });

    // Ctrl+B in a text field does nothing; outside one it collapses the sidebar
    await page.evaluate(() => {
      const input = document.createElement("input");
      input.id = "probe";
      document.querySelector("[data-container='tunnel']").append(input);
    });
    await page.locator("#probe").focus();
    await page.keyboard.press("Control+b");
    assert.equal(await page.locator("nav.sidebar").getAttribute("data-collapsed"), "false");
    await page.locator("#probe").blur();
    await page.keyboard.press("Control+b");
    assert.equal(await page.locator("nav.sidebar").getAttribute("data-collapsed"), "true");
    await page.keyboard.press("Control+b");
    await page.evaluate(() => document.getElementById("probe").remove());

    // no shortcut acts while a dialog is open
    await page.keyboard.press("Control+/");
    await page.getByRole("dialog").waitFor();
    assert.equal(await page.getByRole("dialog").getByText("Ctrl+Shift+=", { exact: true }).count(), 1);
    await page.screenshot({ path: join(artifacts, "page-shortcuts.png") });
    await page.keyboard.press("Control+b");
    assert.equal(await page.locator("nav.sidebar").getAttribute("data-collapsed"), "false");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });

    // zoom in stops at 1.5, and its menu entry is then disabled
    for (let i = 0; i < 7; i++) await page.keyboard.press("Control+=");
    assert.equal(await page.evaluate(() => localStorage.getItem("cadrem.content.zoom")), "1.5");
    await page.getByRole("menuitem", { name: "View" }).click();
    const zoomIn = page.getByRole("menuitem", { name: /Zoom in/ });
    assert.equal(await zoomIn.getAttribute("aria-disabled"), "true");
    assert.equal(await page.getByText("Ctrl+0 · 150%", { exact: true }).count(), 1);
    await page.screenshot({ path: join(artifacts, "page-view-menu.png") });
    await page.keyboard.press("Escape");

    // settings hides the sidebar and its toggle; its back action returns as a new move
    await page.keyboard.press("Control+,");
    await page.locator("[data-container='settings']").waitFor({ state: "visible" });
    assert.equal(await page.locator("nav.sidebar").count(), 0);
    assert.equal(await page.getByRole("button", { name: "Collapse sidebar" }).count(), 0);
    await page.locator("[data-container='settings']").getByRole("button", { name: "Back" }).click();
    assert.equal(await page.locator("[data-container='tunnel']").isVisible(), true);
    assert.equal(await page.getByRole("button", { name: "Forward" }).isDisabled(), true);

    // ports from the Help menu; its close steps back
    await page.getByRole("menuitem", { name: "Help" }).click();
    await page.getByRole("menuitem", { name: "Ports and connectivity" }).click();
    await page.locator("[data-container='ports']").waitFor();
    await page.locator("[data-container='ports']").getByRole("button", { name: "Close" }).click();
    assert.equal(await page.locator("[data-container='ports']").count(), 0);
    assert.equal(await page.locator("[data-container='tunnel']").isVisible(), true);

    // system status opens in the browser; only a failure opens the dialog
    await page.getByRole("menuitem", { name: "Help" }).click();
    await page.getByRole("menuitem", { name: "System status" }).click();
    await page.getByRole("dialog").waitFor();
    assert.equal(await page.getByRole("dialog").getByRole("alert").innerText(),
      "Could not open the page. Check your default browser and retry.");
    assert.deepEqual(calls.filter((c) => c.method === "OpenHelpPage").map((c) => c.args), [["status"]]);
    await page.keyboard.press("Escape");
    await context.close();
  });

  await step("Arabic state: right to left, gate in English", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await context.newPage();
    await stub(page, {
      State: { locale: "ar", theme: "light", animate: true },
      CheckStartupAccess: { items: five.map((i) => (i.id === "terminal" ? { ...i, ready: false } : i)), consented: true },
    });
    await page.goto(origin + "/#t");
    await page.getByTestId("gate-counter").getByText("04 / 05").waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), "ar");
    assert.equal(await page.evaluate(() => document.documentElement.dir), "rtl");
    assert.equal(await page.getByLabel("Terminal environment needs attention").count(), 1);
    assert.equal(await page.getByRole("checkbox").count(), 0);
    assert.equal(await page.getByRole("button", { name: "Authorize and enter" }).isDisabled(), true);
    await page.waitForTimeout(700);
    await page.screenshot({ path: join(artifacts, "page-gate-ar.png") });
    await context.close();
  });

  await step("gate on a Wayland compositor that is not mutter: the screen and input checks say why", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await context.newPage();
    const why = "DISPLAY_WAYLAND_UNSUPPORTED";
    await stub(page, {
      State: { locale: "en", theme: "light", animate: false },
      CheckStartupAccess: {
        items: five.map((i) => (i.id === "screen" || i.id === "input" ? { ...i, ready: false, reason: why } : i)),
        consented: true,
      },
    });
    await page.goto(origin + "/#t");
    await page.getByTestId("gate-counter").getByText("03 / 05").waitFor();
    for (const check of ["screen", "input"]) {
      assert.equal(await page.locator(`[data-check='${check}'] .gate-reason`).innerText(), why, check);
    }
    assert.equal(await page.locator(".gate-reason").count(), 2, "a ready check names no reason");
    await page.waitForTimeout(400);
    await page.screenshot({ path: join(artifacts, "page-gate-wayland.png") });
    await context.close();
  });

  await step("stored consent and five ready checks open the Arabic workspace without a click", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await context.newPage();
    const calls = await stub(page, {
      State: { locale: "ar", theme: "dark", animate: true, warning: true, warnings: [{ file: "settings.json", code: "PLATFORM_FILE_OWNER_MISMATCH" }] },
      CheckStartupAccess: { items: five, consented: true },
      CompleteStartupAccess: null,
      StartupAccessReady: true,
    });
    await page.goto(origin + "/#t");
    await page.locator("nav.sidebar").waitFor();
    assert.deepEqual(calls.find((c) => c.method === "CompleteStartupAccess").args, [false]);
    assert.equal(await page.evaluate(() => document.documentElement.dir), "rtl");
    assert.equal(await page.locator("nav.sidebar").getByRole("button", { name: "مشاركة الشاشة" }).count(), 1);
    assert.equal(await page.getByRole("status").filter({ hasText: "تعذّر تحميل الإعدادات" }).count(), 1);
    assert.equal(await page.locator("[data-file='settings.json']").innerText(), "settings.json يخص مستخدمًا آخر، لذا لم تتم قراءته.");
    await page.waitForTimeout(700);
    await page.screenshot({ path: join(artifacts, "page-workspace-ar.png") });
    await context.close();
  });

  // The mounted views through the real shell: the chat page with one conversation, the
  // settings page and the module check dialog, in a left-to-right and a right-to-left language.
  const chatState = {
    self: { id: "me000000aaaa1111", name: "Ada" },
    error: "",
    conversations: [
      {
        id: "c1",
        kind: "group",
        name: "Design review",
        owner: "me000000aaaa1111",
        members: [
          { id: "me000000aaaa1111", name: "Ada" },
          { id: "b0b00000bbbb2222", name: "Bob" },
        ],
        online: ["me000000aaaa1111", "b0b00000bbbb2222"],
        paused: false,
        archived: false,
        left: false,
        unread: 2,
        connectionExpired: false,
        connectionExpiresAt: 0,
      },
    ],
  };
  const health = {
    runId: "r1",
    busy: false,
    status: "complete",
    items: [
      { id: "build", status: "pass", version: "1.0.0" },
      { id: "startup", status: "pass" },
      { id: "terminal", status: "pass" },
      { id: "component", status: "pass" },
      { id: "webview", status: "pass" },
      { id: "ports", status: "unsupported" },
      { id: "storage", status: "fail" },
    ],
  };
  for (const locale of ["en", "zh", "ar"]) {
    await step(`${locale}: chat page, settings page and the module check dialog`, async () => {
      const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
      const page = await context.newPage();
      await stub(page, {
        State: { locale, theme: "light", animate: false },
        CheckStartupAccess: { items: five, consented: true },
        CompleteStartupAccess: null,
        StartupAccessReady: true,
        ChatState: chatState,
        ChatMessages: { messages: [], before: 0 },
        StartHealthCheck: health,
        HealthCheckState: health,
        AppVersion: "1.0.0",
      });
      await page.goto(origin + "/#t");
      await page.locator("nav.sidebar").waitFor();
      await page.locator("nav.sidebar").getByRole("button", { name: locale === "en" ? "Collaboration" : /./ }).first().waitFor();
      const chat = page.locator("[data-container='collaboration']");
      await chat.waitFor({ state: "visible" });
      const list = page.locator("[data-slot='chat-list']");
      await list.getByText("Design review").first().waitFor();
      await list.getByText("Design review").first().click();
      await chat.getByText("Design review").first().waitFor();
      assert.equal(await chat.locator(".placeholder").count(), 0);
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(artifacts, `page-chat-${locale}.png`) });
      // The recent chat's subtitle is whole, the filters keep one line, and English text reads
      // left to right in either direction: its number before its words, its full stop last.
      const layout = await page.evaluate((zh) => {
        const rect = (node, at) => {
          const range = document.createRange();
          range.setStart(node, at);
          range.setEnd(node, at + 1);
          return range.getBoundingClientRect().left;
        };
        const textNode = (needle) => {
          const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
          for (let n = walk.nextNode(); n; n = walk.nextNode()) if (n.textContent.includes(needle)) return n;
          return null;
        };
        const sub = document.querySelector("[data-slot='chat-list'] .chat-list-subtitle");
        const members = sub.firstChild;
        const note = textNode(zh ? "你发送的消息会显示在这里" : "Messages you send appear here");
        const end = note.textContent.lastIndexOf(zh ? "。" : ".");
        const filters = [...document.querySelectorAll("[data-slot='chat-list'] [role='radio']")];
        return {
          whole: sub.scrollWidth <= sub.clientWidth,
          numberFirst: rect(members, 0) < rect(members, members.textContent.indexOf(zh ? "位成员" : "members")),
          stopLast: rect(note, end) > rect(note, end - 1),
          filterLines: new Set(filters.map((f) => Math.round(f.getBoundingClientRect().top))).size,
        };
      }, locale === "zh");
      assert.deepEqual(layout, { whole: true, numberFirst: true, stopLast: true, filterLines: 1 });

      await page.keyboard.press("Control+,");
      const settings = page.locator("[data-container='settings']");
      await settings.waitFor({ state: "visible" });
      assert.ok((await settings.innerText()).trim().length > 40, "the settings page has content");
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(artifacts, `page-settings-${locale}.png`) });

      await page.locator(".menubar-trigger").nth(1).click();
      await page.getByRole("menuitem", { name: locale === "zh" ? "模块检查" : "Module check" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.waitFor();
      await dialog.getByText(locale === "zh" ? "桌面端构建" : "Desktop build").first().waitFor();
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(artifacts, `page-module-check-${locale}.png`) });
      await page.keyboard.press("Escape");
      await context.close();
    });
  }

  await step("settings: the confirmation of a language change is in the new language", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await context.newPage();
    let preferences = { theme: "system", locale: "en", motion: "system" };
    const calls = await stub(page, {
      State: () => ({ locale: preferences.locale, theme: "light", animate: false, preferences }),
      SavePreferences: (text) => void (preferences = JSON.parse(text)),
      CheckStartupAccess: { items: five, consented: true },
      CompleteStartupAccess: null,
      StartupAccessReady: true,
      AppVersion: "1.0.0",
    });
    await page.goto(origin + "/#t");
    await page.locator("nav.sidebar").waitFor();
    await page.keyboard.press("Control+,");
    const settings = page.locator("[data-container='settings']");
    await settings.getByRole("combobox", { name: "Language" }).selectOption("fr");
    await settings.getByText("Paramètres enregistrés sur cet appareil.").waitFor();
    assert.equal(await settings.getByText("Settings saved on this device.").count(), 0);
    assert.equal(JSON.parse(calls.find((c) => c.method === "SavePreferences").args[0]).locale, "fr");
    await context.close();
  });

  await step("browser mode: a tab whose program stopped or started again says Cadrem is not running", async () => {
    for (const [how, gone] of [
      ["stopped", (route) => route.abort("connectionrefused")],
      ["restarted", (route) => route.fulfill({ status: 404, contentType: "text/plain", body: "404 page not found" })],
    ]) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
      const page = await context.newPage();
      await stub(page, {
        State: { locale: "en", theme: "light", animate: false },
        CheckStartupAccess: { items: five, consented: true },
        CompleteStartupAccess: null,
        StartupAccessReady: true,
        ChatState: chatState,
        ChatMessages: { messages: [], before: 0 },
      });
      await page.goto(origin + "/#t");
      const list = page.locator("[data-slot='chat-list']");
      await list.getByText("Design review").first().waitFor();
      await page.route("**/rpc/*", gone);
      const alert = page.getByRole("alert").filter({ hasText: "Cadrem is not running." });
      await alert.waitFor({ timeout: 5000 });
      assert.match(await alert.innerText(), /Open Cadrem again, then use the page it opens\./, how);
      assert.equal(await list.isVisible(), false, `${how}: the chat list's online states are hidden`);
      assert.equal(await page.locator(".workspace .page-container:visible").count(), 0, `${how}: the pages are hidden`);
      await page.screenshot({ path: join(artifacts, `page-service-gone-${how}.png`) });
      // answered again (a passing network fault): the pages are back
      await page.unroute("**/rpc/*", gone);
      await alert.waitFor({ state: "detached", timeout: 5000 });
      await list.getByText("Design review").first().waitFor();
      await context.close();
    }
  });

  await step("Chinese gate, and a failed check in both languages", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await context.newPage();
    let fail = true;
    await stub(page, {
      State: { locale: "zh", theme: "dark", animate: false },
      CheckStartupAccess: () => (fail ? new Error("STARTUP_PROBE_FAILED") : { items: five, consented: false }),
    });
    await page.goto(origin + "/#t");
    await page.getByRole("alert").waitFor();
    assert.equal(await page.getByRole("alert").innerText(), "检查失败，请重试。 / Check failed. Please retry.");
    fail = false;
    await page.getByRole("button", { name: "重新检查" }).click();
    await page.getByText("05 / 05").waitFor();
    assert.equal(await page.getByRole("alert").count(), 0);
    await page.screenshot({ path: join(artifacts, "page-gate-zh.png") });
    await context.close();
  });
} finally {
  await browser.close();
  server.close();
}
t.finish();
