import { describe, expect, it } from "vitest";
import { exportText, filterEvents } from "../../src/features/network/activity";
import {
  assignConsecutive,
  ownerName,
  ownService,
  bytes,
  groupMatches,
  groupServices,
  invalidRows,
  profilePorts,
  rate,
  serviceStatus,
  tableWindow,
  tickAll,
  tickGroup,
  unavailablePort,
} from "../../src/features/network/rules";

const svc = (target: string, pid: number, process = "p") => ({ target, port: Number(target.split(":").pop()), process, pid });

describe("service groups and selection", () => {
  it("one process on 0.0.0.0:22 and 127.0.0.1:22 is one group led by 127.0.0.1", () => {
    const groups = groupServices([svc("0.0.0.0:22", 7, "sshd"), svc("[::1]:22", 7, "sshd"), svc("127.0.0.1:22", 7, "sshd"), svc("0.0.0.0:22", 7)]);
    expect(groups).toHaveLength(1);
    expect(groups[0].addresses.map((a) => a.target)).toEqual(["127.0.0.1:22", "[::1]:22", "0.0.0.0:22"]);
    expect(tickGroup([], groups[0], true)).toEqual(["127.0.0.1:22"]);
    expect(tickGroup(["0.0.0.0:22", "x:1"], groups[0], false)).toEqual(["x:1"]);
  });

  it("without a pid services group by target; groups sort by port then pid", () => {
    const groups = groupServices([svc("127.0.0.1:80", 0), svc("0.0.0.0:80", 0), svc("127.0.0.1:22", 9), svc("0.0.0.0:22", 3), svc("127.0.0.1:22", 3)]);
    expect(groups.map((g) => g.key)).toEqual(["3:22", "9:22", "0.0.0.0:80", "127.0.0.1:80"]);
    expect(groupMatches(groups[0], "  P 3 ")).toBe(true);
    expect(groupMatches(groups[0], "sshd")).toBe(false);
    expect(groupMatches(groups[0], " 0.0.0.0:22 ")).toBe(true);
  });

  it("select all adds no 129th target", () => {
    const groups = groupServices(Array.from({ length: 130 }, (_, i) => svc(`127.0.0.1:${1000 + i}`, 0)));
    const all = tickAll([], groups, true);
    expect(all).toHaveLength(128);
    expect(tickGroup(all, groups[129], true)).toHaveLength(128);
    expect(tickAll(all, groups, false)).toEqual([]);
  });
});

describe("port rows", () => {
  it.each([
    [["8080", "8080"], [true, true]],
    [["8080", "08080"], [true, true]],
    [["", ""], [false, false]],
    [["0", "65536", "12a", "22"], [true, true, true, false]],
  ])("%j invalid: %j", (values, want) => {
    expect(invalidRows(values)).toEqual(want);
  });

  it("consecutive ports follow the selection order and stay within 1–65535", () => {
    expect(assignConsecutive(["", "", ""], [2, 0], "5000")).toEqual(["5001", "", "5000"]);
    expect(assignConsecutive(["", "", ""], [0, 1, 2], "65534")).toBeNull();
    expect(assignConsecutive(["", ""], [0, 1], "65534")).toEqual(["65534", "65535"]);
    expect(assignConsecutive([""], [0], "0")).toBeNull();
    expect(assignConsecutive([""], [0], "x")).toBeNull();
  });

  it("an unavailable port names its row", () => {
    expect(unavailablePort("CONNECTION_INPUT_FAILED: NETWORK_PORT_UNAVAILABLE:1:8080")).toEqual({ row: 1, port: 8080 });
    expect(unavailablePort("NETWORK_PORTS_INVALID")).toBeNull();
  });

  it("a profile applies only to the same targets in the same order", () => {
    const p = { id: "a", name: "n", feature: "tunnel", role: "join" as const, targets: ["a:1", "b:2"], ports: [0, 9000] };
    expect(profilePorts(p, ["a:1", "b:2"])).toEqual(["", "9000"]);
    expect(profilePorts({ ...p, ports: [] }, ["a:1", "b:2"])).toEqual(["", ""]);
    expect(profilePorts(p, ["b:2", "a:1"])).toBeNull();
    expect(profilePorts(p, ["a:1"])).toBeNull();
  });
});

describe("session view", () => {
  it.each([
    [0, 30, 0],
    [640, 30, 8],
    [640, 15, 3],
    [6400, 30, 18],
    [640, 5, 0],
  ])("scrolled %i px over %i rows starts at row %i", (scroll, count, first) => {
    expect(tableWindow(scroll, count).first).toBe(first);
  });

  it.each([
    [undefined, "—"],
    [-1, "—"],
    [0, "0 B"],
    [1023.4, "1023 B"],
    [1024, "1.0 KiB"],
    [1048576 * 1.25, "1.3 MiB"],
    [1073741824 * 2, "2.00 GiB"],
  ])("%s bytes read %s", (n, text) => {
    expect(bytes(n)).toBe(text);
  });

  it("rates wait for the first measurement and read zero once ended", () => {
    expect([rate(2048, false, false), rate(2048, true, false), rate(2048, true, true)]).toEqual(["—", "2.0 KiB/s", "0 B/s"]);
  });

  it.each([
    [{ status: "ready" }, 0, true, [], false, undefined, "ended"],
    [{ status: "ready" }, 1, false, [1], false, undefined, "paused"],
    [{ status: "ready" }, 0, false, [], true, undefined, "paused"],
    [{ status: "ready" }, 0, false, [], false, { connections: 2 }, "connected"],
    [{ status: "unreachable" }, 0, false, [], false, { connections: 0 }, "unreachable"],
    [{}, 0, false, [], false, undefined, "preparing"],
  ])("status of %j", (m, i, ended, paused, configured, port, want) => {
    expect(serviceStatus({ target: "t", ...m }, i, ended, paused, configured, port)).toBe(want);
  });

  it("events filter by target, kind, age and search; the export names the session", () => {
    const now = 10_000_000;
    const events = [
      { at: now - 10 * 60000, target: "a:1", kind: "ready" },
      { at: now - 1000, target: "a:1", kind: "stream-opened" },
      { at: now - 500, target: "b:2", kind: "stream-opened" },
    ];
    const all = { target: "", kind: "", range: "all" as const, search: "" };
    expect(filterEvents(events, { ...all, target: "a:1" }, now)).toEqual(events.slice(0, 2));
    expect(filterEvents(events, { ...all, range: "5m" }, now)).toEqual(events.slice(1));
    expect(filterEvents(events, { ...all, search: "STREAM OPENED" }, now)).toHaveLength(2);
    expect(filterEvents(events, { ...all, kind: "ready" }, now)).toEqual([events[0]]);
    expect(JSON.parse(exportText("c9", events.slice(1)))).toEqual({ session: "c9", events: events.slice(1) });
  });
});

describe("listed services", () => {
  it.each([
    [{ target: "127.0.0.1:41007", port: 41007, process: "cadrem-desktop", pid: 7 }, true],
    [{ target: "[::1]:41008", port: 41008, process: "cadrem-service", pid: 8 }, true],
    [{ target: "0.0.0.0:41009", port: 41009, process: "cadrem-desktop", pid: 7 }, false],
    [{ target: "127.0.0.1:22", port: 22, process: "sshd", pid: 40 }, false],
  ])("%j is the program's own: %s", (s, own) => {
    expect(ownService(s)).toBe(own);
  });

  it.each([
    [{ process: "sshd", pid: 40 }, "sshd"],
    [{ process: "", pid: 40 }, "PID 40"],
    [{ process: "", pid: 0 }, ""],
  ])("owner of %j reads %j", (g, text) => {
    expect(ownerName(g)).toBe(text);
  });
});
