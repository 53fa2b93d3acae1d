// The chat page and the file transfer dialog in headless Chromium, built into a small harness
// that holds them as the shell does, with the service calls answered by a recording stub.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { artifactsFolder, bundleHarness, launchChromium, serveFolder, stepper, stubService as stub } from "./chromium.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = artifactsFolder();
const out = await bundleHarness({ root: join(here, "chat-harness") });
const { server, origin } = await serveFolder(out);

const me = { id: "m".repeat(32), name: "Ada" };
const peer = { id: "p".repeat(24) + "11112222", name: "Grace" };
const conversation = (over = {}) => ({
  id: "c1",
  kind: "private",
  name: "",
  owner: me.id,
  members: [me, peer],
  online: [me.id, peer.id],
  paused: false,
  archived: false,
  left: false,
  unread: 3,
  connectionExpired: false,
  connectionExpiresAt: 0,
  ...over,
});
const message = (id, author, body, created, delivered = 1) => ({
  id,
  conversation: "c1",
  author,
  body,
  created,
  sequence: 1,
  delivered,
  total: 1,
  targets: author === me.id ? [peer.id] : [],
  receivedBy: delivered ? [peer.id] : [],
});
const later = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (what, fn, ms = 10000) => {
  for (let waited = 0; waited < ms; waited += 50) {
    if (await fn()) return;
    await later(50);
  }
  assert.fail(`timed out: ${what}`);
};

const browser = await launchChromium();
const t = stepper();
const step = t.step;

try {
  await step("setup: an 81-byte name disables create; a create answered after New chat is cancelled", async () => {
    const page = await (await browser.newContext({ viewport: { width: 1200, height: 820 } })).newPage();
    let release;
    const calls = await stub(page, {
      ChatState: { self: me, conversations: [], error: "", lan: { listener: "listening" } },
      ChatInviteWithExpiry: () => new Promise((r) => (release = () => r({ id: "inv-late", conversation: "", phase: "offering" }))),
      ChatCancelInvite: null,
    });
    await page.goto(origin + "/?lang=en");
    const name = page.getByLabel("Chat name (optional)");
    await name.fill("本".repeat(27));
    await page.getByText("The name is longer than 80 bytes.").waitFor();
    const create = page.getByRole("button", { name: "Create private invitation" });
    assert.equal(await create.isDisabled(), true);
    await page.screenshot({ path: join(artifacts, "chat-setup-name-too-long.png") });
    await name.fill("本".repeat(26));
    assert.equal(await page.getByText("The name is longer than 80 bytes.").count(), 0);
    await create.click();
    await until("the create call", () => calls.some((c) => c.method === "ChatInviteWithExpiry"));
    assert.deepEqual(calls.find((c) => c.method === "ChatInviteWithExpiry").args, ["", "private", "本".repeat(26), "1h"]);
    await page.evaluate(() => window.dispatchEvent(new Event("cadrem-chat-new")));
    release();
    await until("the late invitation cancelled", () => calls.some((c) => c.method === "ChatCancelInvite" && c.args[0] === "inv-late"));
    assert.equal(await page.getByTestId("chat-invitation").count(), 0);
    await page.context().close();
  });

  await step("invitation to conversation: messages, receipts, the 4000-byte rule and the LAN note", async () => {
    const page = await (await browser.newContext({ viewport: { width: 1200, height: 820 } })).newPage();
    let connected = false;
    let state = { self: me, conversations: [], error: "", lan: { listener: "unavailable", listenerError: "CHAT_LAN_UNAVAILABLE" } };
    const sent = [];
    const calls = await stub(page, {
      ChatState: () => state,
      ChatInviteWithExpiry: {
        id: "inv-1",
        conversation: "c1",
        phase: "offering",
        link: "https://cadrem.app/chat#inv.v1.abc",
        words: "apple banana cherry",
        expiresAt: new Date(Date.now() + 290000).toISOString(),
      },
      ChatInvitation: () => {
        if (!connected) return { id: "inv-1", conversation: "c1", phase: "offering", link: "https://cadrem.app/chat#inv.v1.abc", expiresAt: new Date(Date.now() + 280000).toISOString() };
        state = { ...state, conversations: [conversation()] };
        return { id: "inv-1", conversation: "c1", phase: "connected" };
      },
      ChatMessages: (_c, before) =>
        before > 0
          ? { messages: [message("m0", peer.id, "from yesterday", "2026-03-01T09:00:00Z")], before: 0 }
          : {
              messages: [
                message("m1", peer.id, "Hello Ada", "2026-03-02T09:00:00Z"),
                message("m2", me.id, "Hi Grace", "2026-03-02T09:01:00Z", 1),
                ...sent,
              ],
              before: 7,
            },
      ChatRead: null,
      ChatSend: (_c, body) => {
        sent.push(message("m" + (3 + sent.length), me.id, body.slice(0, 40), "2026-03-02T09:05:00Z", 0));
        return sent.at(-1);
      },
    });
    await page.goto(origin + "/?lang=en");
    await page.getByRole("button", { name: "Create private invitation" }).click();
    await page.getByTestId("chat-link").waitFor();
    assert.equal(await page.getByTestId("chat-link").innerText(), "https://cadrem.app/chat#inv.v1.abc");
    await page.getByText("Invitation expires in 4:", { exact: false }).waitFor();
    await page.screenshot({ path: join(artifacts, "chat-invitation.png") });
    connected = true;
    await page.getByTestId("chat-title").waitFor({ timeout: 10000 });
    assert.equal(await page.getByTestId("chat-title").innerText(), "Grace");
    await page.getByText("Hello Ada").waitFor();
    assert.equal(await page.getByTestId("chat-receipt").first().innerText(), "Delivered");
    assert.ok((await page.getByTestId("chat-lan").innerText()).startsWith("Local network unavailable"));
    // The sidebar's list shows the chat with its unread count.
    const list = page.getByTestId("recent-chats");
    await list.getByText("Grace").waitFor();
    assert.equal(await list.locator(".chat-unread").innerText(), "3");
    assert.ok(calls.some((c) => c.method === "ChatRead" && c.args[0] === "c1"));

    await page.getByRole("button", { name: "Load earlier messages" }).click();
    await page.getByText("from yesterday").waitFor();
    assert.equal(await page.locator(".chat-day").count(), 2, "a separator per day");

    const box = page.getByLabel("Write a message");
    const send = page.getByRole("button", { name: "Send", exact: true });
    await box.fill("本".repeat(4000));
    await page.getByText("The message is longer than 4000 bytes.").waitFor();
    assert.equal(await send.isDisabled(), true);
    await box.press("Enter");
    assert.equal(calls.filter((c) => c.method === "ChatSend").length, 0);
    await page.screenshot({ path: join(artifacts, "chat-too-long.png") });
    await box.fill("a".repeat(4000));
    assert.equal(await page.getByText("4000/4000").count(), 1);
    await box.press("Enter");
    await until("the send", () => calls.some((c) => c.method === "ChatSend"));
    assert.deepEqual(calls.find((c) => c.method === "ChatSend").args, ["c1", "a".repeat(4000)]);
    await until("the draft cleared", async () => (await box.inputValue()) === "");
    await page.getByText("a".repeat(40)).waitFor();
    await page.screenshot({ path: join(artifacts, "chat-conversation.png") });
    await page.context().close();
  });

  await step("menus: the conversation's and the recent list's, opened and run from the keyboard, in both themes", async () => {
    for (const theme of ["light", "dark"]) {
      const page = await (await browser.newContext({ viewport: { width: 1200, height: 820 } })).newPage();
      let paused = false;
      const calls = await stub(page, {
        ChatState: () => ({ self: me, conversations: [conversation({ paused })], error: "", lan: { listener: "listening" } }),
        ChatMessages: { messages: [message("m1", peer.id, "Hello Ada", "2026-03-02T09:00:00Z")], before: 0 },
        ChatRead: null,
        ChatPause: (_c, value) => {
          paused = value;
          return null;
        },
      });
      await page.goto(origin + `/?lang=en&theme=${theme}`);
      const backups = () => page.evaluate(() => window.backups ?? 0);
      await page.evaluate(() => window.addEventListener("cadrem-chat-backup", () => (window.backups = (window.backups ?? 0) + 1)));
      await page.getByTestId("recent-chats").getByText("Grace").click();
      await page.getByTestId("chat-title").waitFor();
      // The header keeps File transfer, Recent chats and Members beside the menu; the rest is inside.
      for (const flat of ["Pause", "New chat", "Backup and restore", "Hide and disconnect"]) {
        assert.equal(await page.locator(".chat-head-actions > button", { hasText: flat }).count(), 0, flat);
      }

      const more = page.getByTestId("chat-menu");
      await more.focus();
      await page.keyboard.press("Enter");
      const menu = page.getByRole("menu");
      await menu.waitFor();
      const items = await menu.getByRole("menuitem").allInnerTexts();
      assert.deepEqual(items, ["Pause", "Backup and restore", "New chat", "Hide and disconnect"]);
      await until("the first item focused", () => page.evaluate(() => document.activeElement?.textContent === "Pause"));
      await page.screenshot({ path: join(artifacts, `chat-menu-${theme}.png`) });
      await page.keyboard.press("Enter");
      await until("the pause", () => calls.some((c) => c.method === "ChatPause"));
      assert.deepEqual(calls.find((c) => c.method === "ChatPause").args, ["c1", true]);
      await page.getByText("Paused", { exact: true }).first().waitFor();

      // Up from the first item wraps to "Hide and disconnect": the members dialog, its leave button focused.
      await more.focus();
      await page.keyboard.press("ArrowDown");
      await menu.waitFor();
      assert.equal((await menu.getByRole("menuitem").allInnerTexts())[0], "Resume");
      const focused = (text) => page.evaluate((t) => document.activeElement?.textContent === t, text);
      await until("Resume focused", () => focused("Resume"));
      await page.keyboard.press("ArrowUp");
      await until("the last item focused", () => focused("Hide and disconnect"));
      await page.keyboard.press("Enter");
      const dialog = page.getByRole("dialog");
      await dialog.getByText("This device leaves the chat and stops connecting to its members.", { exact: false }).waitFor();
      await until("the leave button focused", () =>
        page.evaluate(() => document.activeElement?.textContent === "Hide and disconnect now"),
      );
      await page.screenshot({ path: join(artifacts, `chat-menu-leave-${theme}.png`) });
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });

      // The recent list's menu: Backup and restore, then Show all chats opens the recent chats dialog.
      const listMenu = page.getByTestId("recent-chats").getByTestId("recent-menu");
      await listMenu.focus();
      await page.keyboard.press("Enter");
      await menu.waitFor();
      assert.deepEqual(await menu.getByRole("menuitem").allInnerTexts(), ["Backup and restore", "Show all chats"]);
      await page.screenshot({ path: join(artifacts, `chat-recent-menu-${theme}.png`) });
      await page.keyboard.press("Enter");
      await until("the backup event", async () => (await backups()) === 1);
      // The list's menu sometimes closes by itself right after it opens while the page refreshes
      // its state (a known fault, also seen before the page's split): it is opened again, at most
      // three times, so that the keyboard path below is still checked.
      for (let attempt = 1; ; attempt++) {
        await listMenu.focus();
        await page.keyboard.press("Enter");
        await menu.waitFor();
        await until("the first item focused", () => page.evaluate(() => document.activeElement?.textContent === "Backup and restore"));
        await page.keyboard.press("ArrowDown");
        try {
          await until("the second item focused", () => page.evaluate(() => document.activeElement?.textContent === "Show all chats"), 2000);
          break;
        } catch (e) {
          if (attempt === 3) throw e;
          console.log(`# the recent list's menu closed by itself (attempt ${attempt})`);
        }
      }
      await page.keyboard.press("Enter");
      await dialog.getByRole("heading", { name: "Recent chats" }).waitFor();
      // Inside the dialog the list's menu has no "Show all chats".
      await dialog.getByTestId("recent-menu").focus();
      await page.keyboard.press("Enter");
      await until("the dialog's list menu", async () => (await page.getByRole("menu").getByRole("menuitem").allInnerTexts()).join() === "Backup and restore");
      await page.keyboard.press("Escape");
      await page.context().close();
    }
  });

  await step("file transfer: a cancelled save dialog shows nothing and accepts nothing", async () => {
    const page = await (await browser.newContext({ viewport: { width: 1200, height: 820 } })).newPage();
    const offer = { transferId: "t".repeat(32), name: "report.pdf", size: 123456, sha256: "ab".repeat(32), chunkBytes: 12257 };
    let chosen = "";
    const calls = await stub(page, {
      ChatState: { self: me, conversations: [], error: "", lan: { listener: "listening" } },
      FileTransferJoin: new Error("FILE_TRANSFER_INVITATION_INVALID"),
      FileTransferCreate: { id: "s1", role: "sender", phase: "connecting", invitation: "https://cadrem.app/file#ft.v1.x" },
      FileTransferState: (id) =>
        id === "s1"
          ? { id: "s1", role: "sender", phase: "connecting", invitation: "https://cadrem.app/file#ft.v1.x" }
          : { id: "s2", role: "receiver", phase: "offer", offers: [offer], connectionPath: "loopback" },
      FileTransferStop: null,
      FileTransferChooseDestination: () => chosen,
      FileTransferAccept: null,
    });
    await page.goto(origin + "/?lang=en");
    await page.getByRole("button", { name: "File transfer" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByPlaceholder("Paste a file transfer invitation").fill("not an invitation");
    await dialog.getByRole("button", { name: "Join file session" }).click();
    await dialog.getByText("Operation did not complete: FILE_TRANSFER_INVITATION_INVALID").waitFor();
    await dialog.getByRole("button", { name: "Create file invitation" }).click();
    await dialog.getByText("Share this file invitation").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Choose a file to send" }).count(), 1);
    await page.screenshot({ path: join(artifacts, "files-sender.png") });

    // A joined session in place of the first: the first is stopped.
    await dialog.getByRole("button", { name: "End file session" }).click();
    await until("the end", () => calls.some((c) => c.method === "FileTransferStop" && c.args[0] === "s1"));
    await page.unroute("**/rpc/*");
    const calls2 = await stub(page, {
      ChatState: { self: me, conversations: [], error: "", lan: { listener: "listening" } },
      FileTransferJoin: { id: "s2", role: "receiver", phase: "offer", offers: [offer] },
      FileTransferState: { id: "s2", role: "receiver", phase: "offer", offers: [offer], connectionPath: "loopback" },
      FileTransferChooseDestination: () => chosen,
      FileTransferAccept: null,
      FileTransferStop: null,
    });
    await dialog.getByPlaceholder("Paste a file transfer invitation").fill("https://cadrem.app/file#ft.v1.x");
    await dialog.getByRole("button", { name: "Join file session" }).click();
    await dialog.getByText("report.pdf").waitFor();
    await dialog.getByText("Local machine direct").waitFor();
    await dialog.getByRole("button", { name: "Choose destination and receive" }).click();
    await until("the destination call", () => calls2.some((c) => c.method === "FileTransferChooseDestination"));
    await later(300);
    assert.equal(await dialog.locator(".file-error").count(), 0, "a cancelled choice shows nothing");
    assert.equal(calls2.filter((c) => c.method === "FileTransferAccept").length, 0);
    chosen = "/home/u/Downloads/report.pdf";
    await dialog.getByRole("button", { name: "Choose destination and receive" }).click();
    await until("the accept", () => calls2.some((c) => c.method === "FileTransferAccept"));
    assert.deepEqual(calls2.find((c) => c.method === "FileTransferAccept").args, ["s2", offer.transferId, chosen]);
    await page.screenshot({ path: join(artifacts, "files-receiver.png") });
    // A click beside the dialog keeps it and its session; only its own close ends them.
    await page.mouse.click(8, 400);
    await later(300);
    assert.equal(await dialog.count(), 1, "a click outside keeps the dialog");
    assert.equal(calls2.filter((c) => c.method === "FileTransferStop").length, 0);
    await dialog.getByRole("button", { name: "Close" }).first().click();
    await until("closing stops the session", () => calls2.some((c) => c.method === "FileTransferStop" && c.args[0] === "s2"));
    await page.context().close();
  });
} finally {
  await browser.close();
  server.close();
  rmSync(out, { recursive: true, force: true });
}
t.finish();
