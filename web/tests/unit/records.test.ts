import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { consentFields, defaultConnectionDefaults, loadConsentDefaults, parseDefaults, readDefaults, resetConsentDefaults, writeDefaults } from "../../src/shell/defaults";
import { back, go, startPage, type History } from "../../src/shell/navigation";
import { contentZoom, parseZoom, zoomIn, zoomOut } from "../../src/shell/zoom";
import { keys } from "../../src/shell/storage";
import { fakeBinding } from "./fakeBinding";

beforeEach(() => localStorage.clear());

describe("connection defaults read-back", () => {
  it.each([
    ["not JSON", "{", {}],
    ["a list", "[1,2]", {}],
    ["null", "null", {}],
    ["fps 25 falls back, fontSize 14 is kept", JSON.stringify({ fps: 25, fontSize: 14 }), { fontSize: 14 }],
    [
      "wrong types fall back field by field",
      JSON.stringify({ automatic: "true", screenMinutes: "60", chatMinutes: 4320, sendKey: "modified", scrollback: 10000 }),
      { chatMinutes: 4320, sendKey: "modified", scrollback: 10000 },
    ],
    ["no limit is a duration", JSON.stringify({ networkMinutes: -1, terminalMinutes: 30 }), { networkMinutes: -1 }],
  ])("%s", (_name, stored, kept) => {
    expect(parseDefaults(stored)).toEqual({ ...defaultConnectionDefaults, ...kept });
  });

  it("a change writes the whole valid record of the page's own fields and raises the event", async () => {
    localStorage.setItem(keys.defaults, JSON.stringify({ fps: 25, fontSize: 18, extra: 1 }));
    const seen = vi.fn();
    window.addEventListener("cadrem-defaults-changed", seen);
    await writeDefaults({ fps: 60 });
    window.removeEventListener("cadrem-defaults-changed", seen);
    expect(seen).toHaveBeenCalledTimes(1);
    const own = Object.fromEntries(Object.entries(defaultConnectionDefaults).filter(([f]) => !(consentFields as readonly string[]).includes(f)));
    expect(JSON.parse(localStorage.getItem(keys.defaults)!)).toEqual({ ...own, fps: 60, fontSize: 18 });
    expect(readDefaults().fps).toBe(60);
  });
});

// Whoever served a page on this origin while the program was stopped could write the storage;
// what a share grants comes only from the service.
describe("consent defaults", () => {
  const planted = { saveConnections: true, allowRemoteConfig: true, screenMinutes: -1, terminalMinutes: -1, chatMinutes: -1, networkMinutes: -1, fps: 60 };
  let calls: [string, unknown[]][] = [];
  const bind = (answers: Record<string, unknown>) => {
    calls = fakeBinding(answers).calls;
  };
  beforeEach(() => resetConsentDefaults());
  afterEach(() => {
    delete window.cadrem;
    resetConsentDefaults();
  });

  it("planted storage is never read for consent, before or after the service answers", async () => {
    localStorage.setItem(keys.defaults, JSON.stringify(planted));
    expect(readDefaults()).toEqual({ ...defaultConnectionDefaults, fps: 60 });
    bind({ ConnectionDefaults: { ...defaultConnectionDefaults, networkMinutes: 1440 } });
    await loadConsentDefaults();
    expect(readDefaults()).toEqual({ ...defaultConnectionDefaults, fps: 60, networkMinutes: 1440 });
    // A failing service keeps what it said last.
    bind({ ConnectionDefaults: new Error("DESKTOP_CLOSED") });
    await loadConsentDefaults();
    expect(readDefaults().networkMinutes).toBe(1440);
  });

  it("a consent change goes to the service only, and storage loses what was planted", async () => {
    localStorage.setItem(keys.defaults, JSON.stringify(planted));
    bind({ SaveConnectionDefaults: (text: string) => ({ ...defaultConnectionDefaults, ...JSON.parse(text) }) });
    await writeDefaults({ saveConnections: true });
    expect(calls).toEqual([["SaveConnectionDefaults", [JSON.stringify({ saveConnections: true })]]]);
    expect(readDefaults()).toEqual({ ...defaultConnectionDefaults, fps: 60, saveConnections: true });
    const stored = JSON.parse(localStorage.getItem(keys.defaults)!);
    for (const f of consentFields) expect(stored).not.toHaveProperty(f);

    bind({ SaveConnectionDefaults: new Error("STARTUP_ACCESS_REQUIRED") });
    await expect(writeDefaults({ screenMinutes: -1 })).rejects.toThrow();
    expect(readDefaults().screenMinutes).toBe(60);
  });
});

describe("start page", () => {
  it.each([
    [null, null, "collaboration"],
    ["tunnel", "ssh", "tunnel"],
    ["settings", "ssh", "ssh"],
    ["last", "remote", "remote"],
    [null, "screen", "screen"],
    ["last", "ports", "collaboration"],
    ["bogus", "nope", "collaboration"],
  ])("startup %s, last %s → %s", (startup, last, want) => {
    expect(startPage(startup, last)).toBe(want);
  });
});

describe("navigation history", () => {
  const pages = ["screen", "remote", "ssh", "tunnel"] as const;
  it("101 moves keep the last 100 entries, index 99", () => {
    let h: History = { entries: ["collaboration"], index: 0 };
    for (let i = 0; i < 101; i++) h = go(h, pages[i % pages.length]);
    expect(h.entries).toHaveLength(100);
    expect(h.index).toBe(99);
    expect(h.entries[99]).toBe(pages[100 % pages.length]);
  });

  it("going back then elsewhere drops the forward entries; the current page is no move", () => {
    let h: History = { entries: ["collaboration"], index: 0 };
    h = go(go(h, "screen"), "remote");
    h = back(h);
    expect(go(h, "screen")).toBe(h);
    h = go(h, "ssh");
    expect(h).toEqual({ entries: ["collaboration", "screen", "ssh"], index: 2 });
    expect(localStorage.getItem(keys.workspacePage)).toBe("ssh");
    go(h, "settings");
    expect(localStorage.getItem(keys.workspacePage)).toBe("ssh");
  });
});

describe("zoom", () => {
  it.each([
    [1.5, zoomIn, 1.5],
    [1.4, zoomIn, 1.5],
    [0.8, zoomOut, 0.8],
    [0.9, zoomOut, 0.8],
    [1, zoomIn, 1.1],
    [1.2, zoomOut, 1.1],
  ])("%s → %s", (from, step, want) => {
    expect(step(from)).toBe(want);
  });

  it.each([
    ["2", 1],
    ["0.7", 1],
    ["abc", 1],
    ["", 1],
    ["1.3", 1.3],
  ])("stored %j reads as %s", (stored, want) => {
    expect(parseZoom(stored)).toBe(want);
  });

  it("wide windows fit the minimum layout; narrow ones and settings keep the stored zoom", () => {
    expect(contentZoom(1.5, 1280, 860, false)).toBeCloseTo(Math.min(1.5, 1280 / 1100, 860 / 780));
    expect(contentZoom(1.5, 1000, 860, false)).toBe(1.5);
    expect(contentZoom(1.5, 1280, 860, true)).toBe(1.5);
    expect(contentZoom(0.9, 1280, 860, false)).toBe(0.9);
  });
});

describe("storage failure", () => {
  afterEach(() => vi.restoreAllMocks());
  it("defaults apply when storage throws", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readDefaults()).toEqual(defaultConnectionDefaults);
    await expect(writeDefaults({ fps: 20 })).resolves.toEqual(defaultConnectionDefaults);
  });
});
