import { describe, expect, it } from "vitest";
import { makeLookup } from "../../src/i18n/lookup";
import { healthLine, healthRows, type HealthState } from "../../src/features/diagnostics/health";
import { figures, formatBytes, historyDuration, phaseTone, uniqueSessions } from "../../src/features/diagnostics/history";
import { featureLabel, keyedRows, statusLabel } from "../../src/features/diagnostics/logRows";
import {
  emptyResults,
  entryStatus,
  matrixGeometry,
  resultsOf,
  shownEntries,
  type PortRecord,
  type PortReport,
} from "../../src/features/diagnostics/ports";

const t = makeLookup("en");

describe("connection log rows", () => {
  it("shows newest first and keeps equal rows apart", () => {
    const row = { time: "2026-01-01T10:00:00Z", feature: "ssh", status: "failed", code: "X" };
    const rows = keyedRows([{ time: "2026-01-01T09:00:00Z", feature: "screen", status: "starting" }, row, { ...row }]);
    expect(rows.map((r) => r.feature)).toEqual(["ssh", "ssh", "screen"]);
    expect(new Set(rows.map((r) => r.key)).size).toBe(3);
    // The keys are stable across reloads of the same list.
    expect(keyedRows([row, { ...row }]).map((r) => r.key)).toEqual(rows.slice(0, 2).map((r) => r.key));
  });

  it.each([
    ["ssh", "failed", "SSH terminal", "Failed"],
    ["remote", "connected", "Remote control", "Connected"],
    ["remote", "active", "Remote control", "Connected"],
    ["tunnel", "stopped", "TCP tunnel", "Closed"],
    ["mystery", "odd", "mystery", "odd"],
  ])("labels %s / %s", (feature, status, fl, sl) => {
    expect(featureLabel(t, feature)).toBe(fl);
    expect(statusLabel(t, status)).toBe(sl);
  });
});

describe("history summary", () => {
  it("keeps one entry per session, the later copy winning, newest attempt first", () => {
    const list = uniqueSessions([
      { sessionId: "a", phase: "starting", attemptStartedAt: "2026-01-01T10:00:00Z", sentBytes: 10 },
      { sessionId: "b", phase: "closed", attemptStartedAt: "2026-01-02T10:00:00Z" },
      { phase: "failed", attemptStartedAt: "2026-01-03T10:00:00Z" },
      { sessionId: "a", phase: "failed", attemptStartedAt: "2026-01-01T10:00:00Z", sentBytes: 2048 },
    ]);
    expect(list.map((s) => [s.sessionId, s.phase])).toEqual([
      ["b", "closed"],
      ["a", "failed"],
    ]);
    expect(figures(list)).toEqual({ sessions: 2, ended: 2, sent: 2048, received: null });
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KiB"],
    [1048575, "1024.0 KiB"],
    [1048576, "1.0 MiB"],
    [1073741824, "1.00 GiB"],
    [-1, "Unknown"],
    [Number.NaN, "Unknown"],
    [Infinity, "Unknown"],
    [undefined, "Unknown"],
  ])("formats %s bytes as %s", (v, text) => {
    expect(formatBytes(v)).toBe(text);
  });

  const start = "2026-01-01T10:00:00Z";
  it.each([
    ["2026-01-01T10:00:09.900Z", "en", "9 s"],
    ["2026-01-01T10:02:05Z", "en", "2 min 5 s"],
    ["2026-01-01T11:02:05Z", "en", "1 h 2 min"],
    ["2026-01-01T10:02:05Z", "zh", "2 分 5 秒"],
    // the same instant in another zone
    ["2026-01-01T11:00:30+01:00", "en", "30 s"],
    ["2026-01-01T09:59:59Z", "en", "Unknown"],
    ["soon", "en", "Unknown"],
    [undefined, "en", "Unknown"],
  ])("from the start to %s in %s lasts %s", (end, language, text) => {
    expect(historyDuration(start, end, language, "Unknown")).toBe(text);
  });
  it("has no duration without a start", () => {
    expect(historyDuration(undefined, start, "en", "Unknown")).toBe("Unknown");
  });

  it.each([
    ["failed", "bad"],
    ["cancelled", "bad"],
    ["closed", "muted"],
    ["connected", "good"],
    ["pairing", "pending"],
    ["other", "pending"],
  ])("tones %s as %s", (phase, tone) => expect(phaseTone(phase)).toBe(tone));
});

describe("module check", () => {
  it("shows an item the state lacks as not run, in the fixed order", () => {
    const state: HealthState = {
      busy: false,
      status: "complete",
      items: [
        { id: "webview", status: "fail", version: "2.38.0" },
        { id: "build", status: "pass", version: "0.1.0" },
      ],
    };
    const rows = healthRows(state, false);
    expect(rows.map((r) => r.id)).toEqual(["build", "webview", "startup", "terminal", "ports", "storage", "component"]);
    expect(rows[6]).toMatchObject({ id: "component", statusLabel: "Not run", tone: "muted", version: "" });
    expect(rows[0]).toMatchObject({ version: "0.1.0", tone: "good" });
    expect(rows[1]).toMatchObject({ statusLabel: "Fail", tone: "bad" });
    expect(healthRows(state, true)[6].statusLabel).toBe("未运行");
    expect(healthRows({ ...state, items: [] }, false)[0].version).toBe("—");
  });

  it.each([
    [null, "", "No check has run"],
    [{ busy: true, status: "running", items: [] }, "", "Check in progress"],
    [{ busy: true, status: "canceled", items: [] }, "", "Check in progress"],
    [{ busy: false, status: "canceled", items: [] }, "", "Check cancelled"],
    [{ busy: false, status: "complete", items: [] }, "", "Check complete"],
    [{ busy: false, status: "complete", error: "E", items: [] }, "", "E"],
    [{ busy: true, status: "running", error: "E", items: [] }, "page", "page"],
  ])("state line %#", (state, error, line) => {
    expect(healthLine(state as HealthState | null, error, false)).toBe(line);
  });
});

const rec = (port: number, extra: Partial<PortRecord> = {}): PortRecord => ({
  protocol: "TCP",
  address: "127.0.0.1",
  port,
  pid: 100,
  process: "sshd",
  state: "listening",
  scope: "loopback",
  listening: true,
  ...extra,
});

describe("ports tool", () => {
  const report: PortReport = {
    capturedAt: "",
    ports: [rec(22), rec(22, { address: "::1", pid: 101 }), rec(8080, { process: "web", pid: 7 }), rec(53, { protocol: "UDP" })],
    availability: [
      { port: 80, address: "127.0.0.1", status: "available", checkedAt: "" },
      { port: 22, address: "127.0.0.1", status: "occupied", checkedAt: "" },
      { port: 443, address: "127.0.0.1", status: "unavailable", checkedAt: "" },
      { port: 9, address: "127.0.0.1", status: "unverified", checkedAt: "" },
    ],
    observations: [
      { port: rec(22), result: { status: "reachable", address: "", detail: "", checkedAt: "" } },
      { port: rec(22, { address: "::1", pid: 101 }), result: { status: "failed", address: "", detail: "", checkedAt: "" } },
      { port: rec(8080, { process: "web", pid: 7 }), result: { status: "failed", address: "", detail: "", checkedAt: "" } },
    ],
  };
  const r = resultsOf(report);
  const view = { protocol: "tcp" as const, search: "", filter: "all" as const };

  it.each([
    ["new", 0, "reserved"],
    ["new", 80, "good"],
    ["new", 22, "occupied"],
    ["new", 443, "bad"],
    ["new", 9, "unknown"],
    ["new", 8080, "occupied"],
    ["new", 1234, "unknown"],
    ["share", 22, "occupied"],
    ["share", 8080, "bad"],
    ["share", 1234, "unknown"],
  ] as const)("%s port %d is %s", (purpose, port, status) => {
    const records = report.ports.filter((p) => p.port === port && p.protocol === "TCP");
    expect(entryStatus(purpose, port, records, r)).toBe(status);
  });

  it("is unknown everywhere before a report", () => {
    expect(entryStatus("new", 80, [], emptyResults())).toBe("unknown");
  });

  it("shows a searched port in the used scope before it was checked", () => {
    const shown = shownEntries({ ...view, purpose: "new", scope: "used", search: "22" }, emptyResults());
    expect(shown.map((e) => e.port)).toEqual([22]);
    expect(shownEntries({ ...view, purpose: "new", scope: "used", search: "70000" }, emptyResults())).toEqual([]);
  });

  it("lists decided ports for new and recorded ports for share", () => {
    expect(shownEntries({ ...view, purpose: "new", scope: "used" }, r).map((e) => e.port)).toEqual([22, 80, 443]);
    expect(shownEntries({ ...view, purpose: "share", scope: "used" }, r).map((e) => e.port)).toEqual([22, 8080]);
    expect(shownEntries({ ...view, purpose: "share", scope: "used", protocol: "udp" }, r).map((e) => e.port)).toEqual([53]);
  });

  it("matches a process name across every port it holds and filters by status", () => {
    expect(shownEntries({ ...view, purpose: "share", scope: "all", search: "SSHD" }, r).map((e) => e.port)).toEqual([22]);
    expect(shownEntries({ ...view, purpose: "share", scope: "all", search: "7" }, r).map((e) => e.port)).toContain(8080);
    const all = shownEntries({ ...view, purpose: "new", scope: "all", filter: "good" }, r);
    expect(all.map((e) => e.port)).toEqual([80]);
    expect(shownEntries({ ...view, purpose: "new", scope: "all" }, r)).toHaveLength(65535);
  });

  it.each([
    [1, 720, 420, { columns: 1, labels: true, gap: 6, cellWidth: 120, cellHeight: 48 }],
    [128, 720, 420, { columns: 5, labels: true, gap: 6 }],
    [129, 720, 420, { labels: false }],
    [65535, 720, 420, { columns: Math.ceil(Math.sqrt((65535 * 720) / 420)), labels: false }],
  ])("matrix of %d cells in %dx%d", (count, w, h, want) => {
    const g = matrixGeometry(count, w, h);
    expect(g).toMatchObject(want);
    expect(g.columns * g.rows).toBeGreaterThanOrEqual(count);
    if (!g.labels) {
      expect(g.gap).toBeLessThanOrEqual(0.7);
      expect(g.gap).toBeLessThanOrEqual(0.17 * Math.min(g.cellWidth, g.cellHeight) + 1e-9);
      expect(g.rows * g.cellHeight).toBeLessThanOrEqual(h + 1e-6);
    } else {
      expect(g.cellWidth).toBeLessThanOrEqual(120);
      expect(g.cellHeight).toBeLessThanOrEqual(48);
    }
  });
});
