import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { failureText, savedText, terminalFailureText, testFailureText } from "../../src/features/connection/failures";
import { frameSize } from "../../src/features/connection/panels/cameraScan";
import { nextTab } from "../../src/features/connection/panels/InvitationCard";
import { placeWords } from "../../src/features/connection/panels/JoinPanel";
import { enterDigits } from "../../src/features/connection/panels/VerificationPanel";
import {
  asSnapshot,
  checkRead,
  cutPieces,
  derive,
  durationText,
  endpointText,
  expiryFor,
  isThreeWords,
  joinRemembered,
  linkRemembers,
  managerRows,
  restoredRow,
  stageKey,
  verificationSeconds,
  type PageView,
} from "../../src/features/connection/rules";
import { Refresher } from "../../src/features/connection/saved/refresher";
import { applyOptions, pendingStill, shownOptions, videoFailure } from "../../src/features/connection/screenSession";
import { portInput, readinessKey } from "../../src/features/connection/terminal/TerminalSetup";
import { hasChinese, makeSay } from "../../src/features/connection/texts";
import type { Snapshot } from "../../src/features/connection/types";

const base: PageView = {
  feature: "screen",
  mode: "embedded",
  current: null,
  errorText: "",
  busy: false,
  inProgress: "",
  reachedActiveId: "",
  reconnectId: "",
  joinText: "",
  rememberFlag: false,
};
const snap = (s: Partial<Snapshot>): Snapshot => ({ id: "c1", ...s });

describe("derived conditions", () => {
  it.each<[string, Partial<PageView>, Partial<ReturnType<typeof derive>>]>([
    ["nothing followed", {}, { live: false, failed: false, flow: false, P: "idle" }],
    ["an error without a connection is a failure", { errorText: "x" }, { failed: true, recovery: false }],
    ["waiting provide without a link awaits it", { current: snap({ phase: "waiting", action: "provide", pairing: { phase: "waiting" } }) }, { live: true, awaitingLink: true, flow: true }],
    ["a start in progress awaits the link", { busy: true, inProgress: "provide" }, { awaitingLink: true, joining: false }],
    ["a join in progress is joining", { busy: true, inProgress: "join" }, { joining: true, progress: true }],
    ["a failed pairing view ends liveness", { current: snap({ phase: "waiting", pairing: { phase: "failed" } }) }, { live: false, failed: true, recovery: true }],
    ["words exhausted is a failure", { current: snap({ phase: "waiting", pairing: { phase: "words-exhausted" } }) }, { failed: true, wordsStage: false }],
    ["words verification is the words stage", { current: snap({ phase: "waiting", action: "join", pairing: { phase: "words-verification" } }) }, { wordsStage: true, progress: false }],
    ["a reconnect is never the words stage", { reconnectId: "c1", current: snap({ phase: "waiting", pairing: { phase: "words-approval" } }) }, { wordsStage: false, reconnecting: true }],
    ["a join waiting for its answer shows progress", { current: snap({ phase: "answer", action: "join", pairing: { phase: "waiting" } }) }, { progress: true }],
    [
      "expired before it was ever active",
      { current: snap({ phase: "failed", pairing: { phase: "failed", remainingSeconds: 0, error: "PAIRING_INVITATION_EXPIRED" } }) },
      { expired: true, recovery: true },
    ],
    [
      "not expired after it had been active",
      { reachedActiveId: "c1", current: snap({ phase: "failed", pairing: { phase: "failed", remainingSeconds: 0, error: "PAIRING_INVITATION_EXPIRED" } }) },
      { expired: false },
    ],
    ["another error is not an expiry", { current: snap({ phase: "failed", pairing: { phase: "failed", remainingSeconds: 0, error: "PAIRING_TRANSPORT_CLOSED" } }) }, { expired: false }],
    [
      "a network join in approval is the port set-up",
      { feature: "tunnel", current: snap({ phase: "approval", action: "join", pairing: { phase: "connected" } }) },
      { network: true, portSetup: true, progress: false, flow: true },
    ],
    ["a closed network connection without traffic is recovered", { feature: "tunnel", current: snap({ phase: "closed", action: "join" }) }, { recovery: true, networkSession: false }],
    [
      "a closed network connection that carried traffic stays its session",
      { feature: "ssh", mode: "existing", current: snap({ phase: "closed", action: "join", networkTelemetry: { ports: { "127.0.0.1:22": { sent: 5 } } } }) },
      { recovery: false, networkSession: true, hadTraffic: true },
    ],
    ["a terminal record is not a network connection", { feature: "ssh", current: snap({ phase: "active", terminal: {} }) }, { network: false }],
    ["the remember flag", { rememberFlag: true }, { remembered: true }],
    ["a link that asks to be remembered", { current: snap({ phase: "waiting", pairing: { link: "https://x/screen?a=1&remember=1#pair.v1.k" } }) }, { remembered: true }],
  ])("%s", (_, change, want) => {
    expect(derive({ ...base, ...change })).toMatchObject(want);
  });

  it.each([
    ["https://x/s?remember=1", true],
    ["https://x/s?a=b&remember=1#pair.v1.k", true],
    ["https://x/s#remember=1", true],
    ["https://x/s?REMEMBER=1&x=2", true],
    ["https://x/s?remember=10", false],
    ["https://x/s?xremember=1", false],
    ["https://x/s?remember=0", false],
  ])("remember query in %s: %s", (text, want) => {
    expect(linkRemembers(text)).toBe(want);
  });

  // a peer's link alone never enrols this device
  it.each([
    ["https://x/s?remember=1#pair.v1.k", true, true],
    ["https://x/s?remember=1#pair.v1.k", false, false],
    [" Apple river CLOUD ", true, true],
    ["apple river cloud", false, false],
    ["apple river", true, false],
    ["apple river cl0ud", true, false],
  ])("join %j with saving %s is remembered: %s", (text, save, want) => {
    expect(joinRemembered(text, save)).toBe(want);
  });

  it("three words are letters a to z only", () => {
    expect(isThreeWords("apple river cloud")).toBe(true);
    expect(isThreeWords("apple  river\tcloud")).toBe(true);
    expect(isThreeWords("äpple river cloud")).toBe(false);
    expect(isThreeWords("apple river cloud sky")).toBe(false);
  });

  it("only an object with a connection id is followed", () => {
    for (const bad of [null, "x", 5, {}, { id: "" }, { id: 7 }]) expect(() => asSnapshot(bad)).toThrow("RESPONSE_INVALID");
    expect(asSnapshot({ id: "c1", phase: "active" }).phase).toBe("active");
  });

  it("stage keys answer the words approval and the connection approval", () => {
    expect(stageKey(snap({ phase: "waiting", pairing: { phase: "words-approval" } }))).toBe("c1:digits");
    expect(stageKey(snap({ phase: "approval" }))).toBe("c1:connection");
    expect(stageKey(snap({ phase: "waiting", pairing: { phase: "words-verification" } }))).toBe("");
  });
});

describe("start texts", () => {
  it.each([
    [1440, "1d"],
    [4320, "72h"],
    [-1, "permanent"],
    [60, "1h"],
    [30, "1h"],
  ])("duration %s gives expiry %s", (minutes, want) => {
    expect(expiryFor(minutes)).toBe(want);
  });

  it.each([
    [-1, "Permanent"],
    [60, "1h"],
    [1440, "24h"],
    [4320, "72h"],
    [45, "45 minutes"],
  ])("duration %s is written %s", (minutes, want) => {
    expect(durationText(minutes)).toBe(want);
  });

  const setup = {
    terminal: { shell: "default", directory: "", minutes: 60, note: "", credential: "cr" },
    source: "primary",
    screenOptions: { compression: "light", fps: 30, hdr: true },
    screenMinutes: 60,
    targets: ["127.0.0.1:8080"],
    allowRemote: false,
    networkMinutes: 1440,
  };
  it("endpoints: fixed join texts, the screen options never carry HDR", () => {
    expect(endpointText({ ...setup, feature: "ssh", mode: "embedded", action: "join" })).toBe("terminal.v1:auto");
    expect(endpointText({ ...setup, feature: "tunnel", mode: "embedded", action: "join" })).toBe("network.v1:auto");
    expect(endpointText({ ...setup, feature: "ssh", mode: "existing", action: "join" })).toBe("network.v1:auto");
    expect(endpointText({ ...setup, feature: "ssh", mode: "embedded", action: "provide" })).toBe(
      'terminal.v1:{"shell":"default","directory":"","minutes":60,"note":"","credential":"cr"}',
    );
    const screen = JSON.parse(endpointText({ ...setup, feature: "remote", mode: "embedded", action: "provide" }).slice("screen.v2:".length));
    expect(screen).toEqual({ source: "primary", options: { compression: "light", fps: 30, hdr: false }, minutes: 60 });
  });
});

describe("failure texts", () => {
  it("the first matching row wins", () => {
    expect(failureText("PAIRING_LINK_INVALID after PAIRING_FEATURE_MISMATCH", "en")).toMatch(/^This three-word code belongs/);
    expect(failureText("REMOTE_DESKTOP_UNAVAILABLE: x", "en")).toMatch(/accessible regular desktop/);
    expect(failureText("SOMETHING_ELSE", "en")).toBe("");
    expect(failureText("PAIRING_INVITATION_EXPIRED", "zh")).toBe("此邀请已过期。请创建新邀请，或请对方重新分享一个。");
  });

  it.each([
    ["SAVED_CONNECTION_CAPACITY_REACHED", "Saved connection storage is full. New connections cannot be saved."],
    // the capacity row tests the text as it is; the others its small letters
    ["saved_connection_capacity_reached", "The connection could not be saved. Check the input and try again."],
    ["SAVED_CONNECTION_EXPIRED", "Saved access has expired. Create a new invitation."],
    ["SAVED_CONNECTION_PAUSED", "Saved access is paused. Resume it before reconnecting."],
    ["CAPTURE_WINDOW_REMEMBER", "Window capture cannot be remembered. Choose the desktop or a region instead."],
    ["TERMINAL_CROSS_ACCOUNT", "SSH credentials from another account cannot be remembered. Verify with the current account."],
    ["SAVED_STORE_UNAVAILABLE", "The connection could not be saved. Check the input and try again."],
    ["NETWORK_DOWN", "NETWORK_DOWN"],
  ])("saved text of %s", (text, want) => {
    expect(savedText(text, "en")).toBe(want);
  });

  it("terminal texts, with the provide variant as the fallback", () => {
    expect(terminalFailureText("TERMINAL_UNSUPPORTED", "en", false)).toBe("Terminal unavailable. Check Linux and shell components, then retry.");
    expect(terminalFailureText("TERMINAL_ELEVATED", "en", true)).toBe("Restart Cadrem as a regular user, without administrator privileges.");
    expect(terminalFailureText("TERMINAL_CONSENT_DENIED", "fr", false)).toBe("L’accès au terminal a été refusé. Demandez une nouvelle invitation.");
    expect(terminalFailureText("X", "ar", false)).toBe("انقطع الاتصال. تأكّد من أن الطرف الآخر متصل أو اطلب دعوة جديدة.");
    expect(terminalFailureText("X", "en", true)).toMatch(/^The local invitation is not ready/);
    expect(terminalFailureText("X", "en", false)).toMatch(/^Connection interrupted/);
  });

  it("connection test texts", () => {
    expect(testFailureText("CONNECTION_PROBE_COOLDOWN", "en")).toBe("Wait 10 seconds before testing again.");
    expect(testFailureText("BOOM", "en")).toBe("Test did not complete: BOOM");
  });
});

describe("panels", () => {
  it.each<[string, string[], number, string, { fields: string[]; focus: number } | null]>([
    ["three words into the second field fill from the first", ["", "", ""], 1, "apple river cloud", { fields: ["apple", "river", "cloud"], focus: 2 }],
    ["two words from the second field", ["x", "", ""], 1, "river cloud", { fields: ["x", "river", "cloud"], focus: 2 }],
    ["two words do not fit in the third field", ["", "", ""], 2, "apple river", null],
    ["a 31-letter word is refused", ["", "", ""], 0, "a".repeat(31) + " river", null],
    ["four words are refused", ["", "", ""], 0, "a b c d", null],
  ])("%s", (_, fields, at, text, want) => {
    expect(placeWords(fields, at, text)).toEqual(want);
  });

  it.each<[string, number, string, string[], number]>([
    ["12a4 into the first field", 0, "12a4", ["1", "2", "4", ""], 3],
    ["more digits than fields", 2, "98765", ["", "", "9", "8"], 3],
    ["an empty entry clears the field", 1, "", ["", "", "", ""], 1],
  ])("digits: %s", (_, at, typed, fields, focus) => {
    expect(enterDigits(["", "", "", ""], at, typed)).toEqual({ fields, focus });
  });

  it("tab keys cycle, mirrored right to left", () => {
    expect(nextTab("qr", "ArrowRight", false)).toBe("link");
    expect(nextTab("qr", "ArrowLeft", false)).toBe("words");
    expect(nextTab("qr", "ArrowRight", true)).toBe("words");
    expect(nextTab("link", "Home", true)).toBe("qr");
    expect(nextTab("qr", "End", false)).toBe("words");
    expect(nextTab("qr", "a", false)).toBeNull();
  });

  it("the verification deadline is the earlier of the two; the zero time does not count", () => {
    const now = Date.parse("2026-01-01T00:00:00Z");
    expect(verificationSeconds("2026-01-01T00:00:30Z", "2026-01-01T00:00:10Z", now)).toBe(10);
    expect(verificationSeconds("0001-01-01T00:00:00Z", "2026-01-01T00:00:10.2Z", now)).toBe(11);
    expect(verificationSeconds("2025-12-31T00:00:00Z", "", now)).toBe(0);
    expect(verificationSeconds("", "nonsense", now)).toBeNull();
  });

  it("camera frames are drawn at most 1280 pixels wide", () => {
    expect(frameSize(1920, 1080)).toEqual({ width: 1280, height: 720 });
    expect(frameSize(640, 480)).toEqual({ width: 640, height: 480 });
  });
});

describe("terminal", () => {
  it("input is cut into ordered pieces of 4096 bytes", () => {
    const bytes = new Uint8Array(10000).map((_, i) => i % 251);
    const pieces = cutPieces(bytes);
    expect(pieces.map((p) => p.length)).toEqual([4096, 4096, 1808]);
    expect(Array.from(pieces[2].slice(0, 3))).toEqual(Array.from(bytes.slice(8192, 8195)));
  });

  const hundred = btoa("y".repeat(100));
  it.each<[string, number, { data?: string; next?: number; skipped?: number }, boolean, string | number]>([
    ["interactive skipped read is a frame fault", 0, { data: hundred, next: 200, skipped: 100 }, false, "TERMINAL_FRAME"],
    ["read-only skipped read is accepted", 0, { data: hundred, next: 200, skipped: 100 }, true, 200],
    ["a cursor going back", 300, { data: "", next: 200 }, false, "TERMINAL_CURSOR"],
    ["a missing next", 0, { data: "" }, false, "TERMINAL_CURSOR"],
    ["bad base64", 0, { data: "@@@", next: 2 }, false, "TERMINAL_FRAME"],
    ["an ordinary read", 5, { data: hundred, next: 105 }, false, 105],
  ])("%s", (_, cursor, answer, readOnly, want) => {
    const got = checkRead(cursor, answer, readOnly);
    expect("fault" in got ? got.fault : got.next).toBe(want);
  });

  it("ports accept five digits at most; the readiness key follows shell and options", () => {
    expect(portInput("70000", "")).toBe("70000");
    expect(portInput("700001", "70000")).toBe("70000");
    expect(portInput("12a", "12")).toBe("12");
    expect(readinessKey("", { shell: "default", directory: "", minutes: 60, note: "" })).toBe(
      'bash{"shell":"default","directory":"","minutes":60,"note":""}',
    );
  });
});

describe("manager", () => {
  it("two requests while one runs make one queued refresh, merged", async () => {
    const runs: { progress: boolean; history: boolean; generation: number }[] = [];
    const shown: boolean[] = [];
    let finish: () => void = () => undefined;
    const r = new Refresher(
      (req) => {
        runs.push(req);
        return new Promise<void>((resolve) => (finish = resolve));
      },
      (on) => shown.push(on),
    );
    const first = r.request({ progress: true, history: false, generation: 1 });
    const second = r.request({ progress: false, history: true, generation: 2 });
    const third = r.request({ progress: false, history: false, generation: 3 });
    expect(runs).toHaveLength(1);
    finish();
    await first;
    await Promise.resolve();
    expect(runs).toEqual([
      { progress: true, history: false, generation: 1 },
      { progress: false, history: true, generation: 3 },
    ]);
    finish();
    await Promise.all([second, third]);
    expect(runs).toHaveLength(2);
    expect(shown).toEqual([true, false]);
    r.dispose();
    await r.request({ progress: true, history: true, generation: 4 });
    expect(runs).toHaveLength(2);
  });

  const row = { id: "r1", feature: "tunnel", createdAt: 5, sessionId: "s2", phase: "active" };
  it("views split rows by revoked or expired, newest first", () => {
    const rows = [{ ...row, id: "old", createdAt: 1 }, row, { ...row, id: "gone", revoked: true }, { ...row, id: "late", expired: true }];
    expect(managerRows(rows, "active").map((r) => r.id)).toEqual(["r1", "old"]);
    expect(managerRows(rows, "history").map((r) => r.id)).toEqual(["gone", "late"]);
  });

  it("the restored notice needs a new active session under the same grant", () => {
    const ended = snap({ id: "s1", phase: "closed", savedId: "r1" });
    expect(restoredRow(ended, [row], "tunnel")).toEqual(row);
    expect(restoredRow(ended, [{ ...row, sessionId: "s1" }], "tunnel")).toBeNull();
    expect(restoredRow(ended, [{ ...row, paused: true }], "tunnel")).toBeNull();
    expect(restoredRow({ ...ended, phase: "active" }, [row], "tunnel")).toBeNull();
    expect(restoredRow(ended, [row], "ssh")).toBeNull();
  });
});

describe("texts of the connection views", () => {
  // every sentence a view passes to its lookup has a Chinese form
  it("each sentence used has its Chinese text", () => {
    const root = join(__dirname, "../../src/features/connection");
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else if (/\.tsx?$/.test(name)) files.push(path);
      }
    };
    walk(root);
    const used = new Set<string>();
    for (const file of files) {
      for (const m of readFileSync(file, "utf8").matchAll(/\bs\("((?:[^"\\]|\\.)*)"\)/g)) used.add(JSON.parse(`"${m[1]}"`));
    }
    expect(used.size).toBeGreaterThan(50);
    expect([...used].filter((en) => !hasChinese(en))).toEqual([]);
  });

  it("the SSH page and terminal texts read in every language; other views only in Chinese", () => {
    expect(makeSay("ru")("Port must be 1–65535")).toBe("Порт должен быть от 1 до 65535");
    expect(makeSay("zh")("Remote terminal")).toBe("远程终端");
    expect(makeSay("ar")("Remote terminal")).toBe("الطرفية البعيدة");
    expect(makeSay("hi")("24h")).toBe("24 घं");
    expect(makeSay("xx")("Remote terminal")).toBe("Remote terminal");
    expect(makeSay("zh")("Verify the peer")).toBe("验证对方");
    expect(makeSay("ar")("Verify the peer")).toBe("Verify the peer");
  });

  it("durations are written in the page language", () => {
    expect(durationText(1440, makeSay("ru"))).toBe("24 ч");
    expect(durationText(-1, makeSay("fr"))).toBe("Permanent");
    expect(durationText(45, makeSay("es"))).toBe("45 minutos");
  });
});

describe("screen sessions", () => {
  const fake = (answers: Record<string, unknown>) => {
    const calls: unknown[][] = [];
    const call = async <T,>(method: string, ...args: unknown[]): Promise<T> => {
      calls.push([method, ...args]);
      const a = answers[method];
      if (a instanceof Error) throw a;
      return a as T;
    };
    return { calls, call };
  };

  it.each<[string, Record<string, unknown>, string | null, unknown[][]]>([
    ["an active one is stopped and shown failed", { AutomaticConnectionState: { id: "x", phase: "active", pairing: { phase: "connected" } }, StopConnection: null }, "SCREEN_PRESENTATION_FAILED", [["AutomaticConnectionState", "x"], ["StopConnection", "x"]]],
    ["a failed one is shown as it is", { AutomaticConnectionState: { id: "x", phase: "failed", error: "SCREEN_PEER_FAILED" } }, "SCREEN_PEER_FAILED", [["AutomaticConnectionState", "x"]]],
    ["a closed one is cleared", { AutomaticConnectionState: { id: "x", phase: "closed" } }, "cleared", [["AutomaticConnectionState", "x"]]],
    ["a failed stop leaves things", { AutomaticConnectionState: { id: "x", phase: "active" }, StopConnection: new Error("E") }, null, [["AutomaticConnectionState", "x"], ["StopConnection", "x"]]],
  ])("video failure: %s", async (_, answers, want, wantCalls) => {
    const { calls, call } = fake(answers);
    let shown: string | null = null;
    await videoFailure(call, "x", () => true, (s) => (shown = s.error ?? ""), () => (shown = "cleared"));
    expect(shown).toBe(want);
    expect(calls).toEqual(wantCalls);
  });

  it("applying options needs the same connection before and after", async () => {
    const { call } = fake({ ConnectionInput: null });
    await expect(applyOptions(call, () => "", { fps: 30 }, () => 0)).rejects.toThrow("SCREEN_SESSION_NOT_ACTIVE");
    let id = "a";
    const moving = async <T,>(): Promise<T> => {
      id = "b";
      return null as T;
    };
    await expect(applyOptions(moving, () => id, { fps: 30 }, () => 0)).rejects.toThrow("SCREEN_SESSION_CHANGED");
    expect(await applyOptions(call, () => "a", { fps: 60 }, () => 7)).toEqual({ id: "a", options: { fps: 60 }, at: 7 });
  });

  it("a pending change holds until reported or 3.5 s", () => {
    const pending = { id: "a", options: { compression: "light", fps: 30 }, at: 0 };
    expect(pendingStill(pending, {}, 1000)).toBe(true);
    expect(pendingStill(pending, { requestedOptions: { compression: "light", fps: 30, automatic: false, maxHeight: 0 } }, 1000)).toBe(false);
    expect(pendingStill(pending, {}, 3500)).toBe(false);
    expect(shownOptions(pending, "a", { requestedOptions: { fps: 20 } }, {}, true)).toEqual(pending.options);
    expect(shownOptions(pending, "b", { options: { fps: 20 } }, { fps: 60 }, false)).toEqual({ fps: 20 });
    expect(shownOptions(null, "b", undefined, { fps: 60 }, true)).toEqual({ fps: 60 });
  });
});
