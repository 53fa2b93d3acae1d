import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { lookupIn } from "../../src/i18n/lookup";
import {
  composeBlock,
  disambiguate,
  displayNames,
  historyBusy,
  HistoryReader,
  lanNote,
  mergeMessages,
  nameTooLong,
  type ChatState,
  type Message,
  type MessagePage,
} from "../../src/features/chat/model";
import {
  failureText,
  fileSay,
  formatSize,
  hasChineseText,
  progressBar,
  RateSampler,
  rateText,
  remainingText,
  transferText,
} from "../../src/features/files/transferText";

const two = { connectionExpired: false, members: [{ id: "a", name: "" }, { id: "b", name: "" }] };

describe("compose limits", () => {
  it.each([
    ["4000 ASCII characters", "a".repeat(4000), two, ""],
    ["4000 Chinese characters are 12000 bytes", "本".repeat(4000), two, "bytes"],
    ["1333 Chinese characters and one ASCII fit in 4000 bytes", "本".repeat(1333) + "a", two, ""],
    ["blank text", "  \n ", two, "blank"],
    ["an expired connection", "hi", { ...two, connectionExpired: true }, "expired"],
    ["a chat of one member", "hi", { ...two, members: [two.members[0]] }, "alone"],
  ])("%s", (_what, text, conv, want) => {
    expect(composeBlock(text, conv)).toBe(want);
  });

  it("names are measured trimmed, in UTF-8 bytes", () => {
    expect(nameTooLong("本".repeat(26) + "ab")).toBe(false); // 80 bytes
    expect(nameTooLong("本".repeat(27))).toBe(true); // 81 bytes
    expect(nameTooLong(`  ${"a".repeat(80)}  `)).toBe(false);
  });

  it("the too-long message text is in both languages", () => {
    expect(lookupIn("zh", 2183)).toBe("消息超过 4000 字节。");
    expect(lookupIn("fr", 2183)).toBe(lookupIn("en", 2183));
  });
});

describe("display names", () => {
  it.each([
    ["distinct names stay", [["x1", "Ada"], ["x2", "Bob"]], ["Ada", "Bob"]],
    ["a shared name gets 8 characters", [["0000aaaa11112222", "Ada"], ["0000bbbb33334444", "ada"]], ["Ada · 11112222", "ada · 33334444"]],
    ["equal 8 characters grow to 12", [["aaaa0000cccc1111", "Ada"], ["bbbb1111cccc1111", "Ada"]], ["Ada · 0000cccc1111", "Ada · 1111cccc1111"]],
    ["NFC folds composed and decomposed", [["p1aaaaaaaa", "Zoë"], ["p2bbbbbbbb", "Zoe\u0308"]], ["Zoë · aaaaaaaa", "Zoe\u0308 · bbbbbbbb"]],
  ])("%s", (_what, entries, want) => {
    const out = disambiguate(entries.map(([id, name]) => ({ id, name })));
    expect(entries.map(([id]) => out.get(id))).toEqual(want);
  });

  it("a private chat is named by the other member, a nameless one Contact", () => {
    const state: ChatState = {
      self: { id: "me", name: "Me" },
      error: "",
      conversations: [
        { id: "c1", kind: "private", name: "", owner: "me", members: [{ id: "me", name: "Me" }, { id: "p1", name: "Ada" }], online: [], paused: false, archived: false, left: false, unread: 0, connectionExpired: false, connectionExpiresAt: 0 },
        { id: "c2", kind: "group", name: "  ", owner: "me", members: [{ id: "me", name: "Me" }], online: [], paused: false, archived: false, left: false, unread: 0, connectionExpired: false, connectionExpiresAt: 0 },
      ],
    };
    expect(displayNames(state, "en").conversations.get("c1")).toBe("Ada");
    expect(displayNames(state, "en").conversations.get("c2")).toBe("Contact");
    expect(displayNames(state, "zh").conversations.get("c2")).toBe("联系人");
  });
});

describe("messages and history", () => {
  const m = (id: string, created: string, body = "x"): Message => ({ id, conversation: "c", author: "a", body, created, delivered: 0, total: 1 });

  it("merges by identifier and orders by creation, then identifier", () => {
    const kept = [m("b", "2026-01-01T10:00:00Z"), m("a", "2026-01-01T11:00:00Z")];
    const merged = mergeMessages(kept, [m("a", "2026-01-01T11:00:00Z", "changed"), m("c", "2026-01-01T10:00:00Z")]);
    expect(merged.map((x) => x.id)).toEqual(["b", "c", "a"]);
    expect(merged[2].body).toBe("changed");
  });

  it("shares identical requests and refuses a 17th distinct one", async () => {
    const waiting: (() => void)[] = [];
    let calls = 0;
    const reader = new HistoryReader(
      () =>
        new Promise<MessagePage>((resolve) => {
          calls++;
          waiting.push(() => resolve({ messages: [], before: 0 }));
        }),
    );
    const first = reader.read("c", 0);
    expect(reader.read("c", 0)).toBe(first);
    for (let i = 1; i < 16; i++) void reader.read("c", i);
    expect(calls).toBe(16);
    await expect(reader.read("c", 99)).rejects.toThrow(historyBusy);
    waiting.forEach((f) => f());
    await first;
    await Promise.resolve();
    expect(reader.size).toBe(0);
  });

  it.each([
    [{ listener: "unavailable" }, "unavailable"],
    [{ listener: "listening", listenerError: "CHAT_LAN_UNAVAILABLE" }, "unavailable"],
    [{ listener: "listening", discoveryError: "CHAT_LAN_DISCOVERY_UNAVAILABLE" }, "discovery"],
    [{ listener: "listening" }, ""],
  ])("local network note for %j", (lan, want) => {
    expect(lanNote(lan)).toBe(want);
  });
});

describe("file transfer texts", () => {
  it.each([
    ["FILE_TRANSFER_FRAME_BUDGET_EXHAUSTED", "processing limit"],
    ["X: FILE_TRANSFER_TOO_LARGE", "you can keep this session"],
    ["COMMIT_CLEANUP_PENDING\nPEER_UNCONFIRMED", "cleanup and final peer confirmation"],
    ["COMMIT_CLEANUP_PENDING", "temporary data cleanup is incomplete"],
    ["PEER_SOURCE_CHANGED", "sender’s source file changed"],
    ["FILE_TRANSFER_SOURCE_CHANGED", "The source file changed. Choose it again."],
    ["FILE_TRANSFER_SESSION_CLOSED", "The connection closed."],
    ["FILE_TRANSFER_DIGEST_MISMATCH", "The destination was not saved."],
    ["FILE_TRANSFER_SOMETHING", "The file operation did not complete."],
    ["plain words", "plain words"],
  ])("%s", (code, want) => {
    expect(transferText(code)).toContain(want);
  });

  it.each([
    ["FILE_TRANSFER_DESTINATION_CANCELLED", null],
    ["FILE_TRANSFER_SOURCE_CANCELLED", null],
    ["X FILE_TRANSFER_DESTINATION_CANCELLED", "Operation did not complete: X FILE_TRANSFER_DESTINATION_CANCELLED"],
    ["FILE_TRANSFER_TOO_LARGE", "The file exceeds the 20 GiB limit."],
    ["FILE_TRANSFER_INVITATION_INVALID", "Operation did not complete: FILE_TRANSFER_INVITATION_INVALID"],
  ])("action failure %s", (code, want) => {
    expect(failureText(code)).toBe(want);
  });

  it("every text of the dialog has its Chinese form, shown when the page is Chinese", () => {
    const source = readFileSync(join(__dirname, "../../src/features/files/FileTransferDialog.tsx"), "utf8");
    const used = [...source.matchAll(/\bs\(\s*"((?:[^"\\]|\\.)*)"/g)].map((m) => JSON.parse(`"${m[1]}"`));
    const rules = readFileSync(join(__dirname, "../../src/features/files/transferText.ts"), "utf8");
    const mapped = [...rules.matchAll(/^\s+\[[^\n]*?, "((?:[^"\\]|\\.)*)"\],?$/gm)].map((m) => JSON.parse(`"${m[1]}"`));
    expect(used.length).toBeGreaterThan(25);
    expect(mapped.length).toBeGreaterThan(15);
    expect([...used, ...mapped].filter((en) => !hasChineseText(en))).toEqual([]);
    expect(transferText("FILE_TRANSFER_INVITATION_EXPIRED", fileSay(true))).toBe("文件邀请已过期。请创建新邀请。");
    expect(failureText("X", fileSay(true))).toBe("操作未完成：X");
    expect(remainingText(100, 0, 1, fileSay(true))).toBe("2 分钟");
    expect(fileSay(false)("Send file")).toBe("Send file");
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KiB"],
    [5 * 1024 ** 2, "5.00 MiB"],
    [20 * 1024 ** 3, "20.00 GiB"],
  ])("size %d", (n, want) => expect(formatSize(n)).toBe(want));

  it("rates need the same phase, rising bytes and 50 ms; falling bytes show —", () => {
    const s = new RateSampler();
    const p = (bytes: number, phase = "receiving", resumedBytes = 0) => ({ transferId: "t", name: "f", phase, bytes, total: 10000, resumedBytes });
    const table: [ReturnType<typeof p>, number, number | null][] = [
      [p(0), 0, null],
      [p(1000), 1000, 1000],
      [p(1500), 1030, null], // 30 ms apart
      [p(500), 2000, null], // restarted from a checkpoint
      [p(1500), 3000, 1000],
      [p(2500, "receiving", 100), 4000, null], // resumed amount changed
      [p(3500), 7000, null], // more than 2.5 s without a sample
      [p(4500), 8000, 1000],
    ];
    for (const [progress, at, want] of table) expect(s.update(progress, at)).toBe(want);
    expect(rateText(null)).toBe("—");
    expect(rateText(2048)).toBe("2.0 KiB/s");
    expect(remainingText(10000, 4000, 1000)).toBe("6 s");
    expect(remainingText(200000, 0, 1000)).toBe("4 min");
    expect(remainingText(1, 0, null)).toBe("—");
  });

  it("a complete empty file is a full bar", () => {
    expect(progressBar({ transferId: "t", name: "e", phase: "complete", bytes: 0, total: 0 })).toEqual({ max: 1, value: 1 });
    expect(progressBar({ transferId: "t", name: "e", phase: "receiving", bytes: 9, total: 4 })).toEqual({ max: 4, value: 4 });
  });
});
