import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { lookupIn, makeLookup } from "../../src/i18n/lookup";
import { SavedChatConnections } from "../../src/features/settings/ChatPanels";
import { SettingsPage } from "../../src/features/settings/SettingsPage";
import { categoryLabel, searchRows, type SectionText } from "../../src/features/settings/model";
import { checkPassword, validNickname } from "../../src/features/settings/rules";
import { fakeBinding } from "./fakeBinding";

afterEach(() => {
  cleanup();
  delete window.cadrem;
});

describe("nickname rule", () => {
  it.each([
    ["Ada", "Ada"],
    ["  Ada  ", "Ada"],
    ["界".repeat(26), "界".repeat(26)],
    ["界".repeat(27), null],
    ["a".repeat(80), "a".repeat(80)],
    ["a".repeat(81), null],
    ["   ", null],
    ["A\u200dB", null],
    ["A\u0007", null],
    ["Ada\n", null],
  ])("%j gives %j", (input, want) => {
    expect(validNickname(input)).toBe(want);
  });
});

describe("portable backup password", () => {
  const emoji4 = "😀😀😀😀";
  it.each([
    ["export", emoji4, emoji4, false, false],
    ["restore", emoji4, "", true, true],
    ["restore", emoji4, "", false, false],
    ["export", "abcdefghijkl", "abcdefghijkl", false, true],
    ["export", "abcdefghijkl", "abcdefghijk", false, false],
    ["export", "abcdefghijk", "abcdefghijk", false, false],
    ["restore", "a".repeat(1024), "", true, true],
    ["restore", "a".repeat(1025), "", true, false],
    ["restore", "é".repeat(513), "", true, false],
  ] as const)("%s case %#", (mode, password, confirm, agreed, ok) => {
    expect(checkPassword(mode, password, confirm, agreed).ok).toBe(ok);
  });
});

describe("settings search", () => {
  const sections = {
    general: [{ id: "appearance", title: "Appearance", rows: [{ id: "theme", title: "Theme" }] }],
    connection: [],
    screen: [],
    terminal: [{ id: "terminal", title: "Terminal defaults", rows: [{ id: "shell", title: "Default shell", description: "Bash" }] }],
    data: [{ id: "backup", title: "Data", rows: [{ id: "backup", title: "Backup & restore" }, { id: "nickname", title: "Nickname" }] }],
    about: [],
  } as Record<string, SectionText[]> as never;
  it.each([
    ["", null],
    ["  BACKUP ", ["backup"]],
    ["theme", ["theme"]],
    ["chat & data", ["backup", "nickname"]],
    ["bash", ["shell"]],
    ["zzz", []],
  ])("%j finds %j", (q, ids) => {
    const hits = searchRows(q, "en", sections);
    expect(hits === null ? null : hits.flatMap((h) => h.rows.map((r) => r.id))).toEqual(ids);
  });

  it("labels the categories in the language, English otherwise", () => {
    expect(categoryLabel("fr", "about")).toBe("À propos et diagnostic");
    expect(categoryLabel("de", "data")).toBe("Chat & data");
  });
});

const bind = (answers: Record<string, () => unknown>) => fakeBinding(answers).calls;

const state = {
  locale: "en",
  theme: "light",
  animate: false,
  preferences: { theme: "system", locale: "system", motion: "system" },
  settings: { terminalShell: "bash", origin: "https://cadrem.app" },
};

function page() {
  return render(
    <SettingsPage
      t={makeLookup("en")}
      language="en"
      zoom={1}
      onZoom={() => undefined}
      sidebarCollapsed={false}
      onToggleSidebar={() => undefined}
      onRefreshState={() => undefined}
      onOpenPorts={() => undefined}
    />,
  );
}

describe("settings page", () => {
  it("saves the shell through the page state and tells a running copy apart", async () => {
    const calls = bind({
      State: () => state,
      AppVersion: () => "0.1.0",
      SaveSettings: () => new Error("DESKTOP_INSTALL_CLOSE_RUNNING_COPY: busy"),
    });
    page();
    fireEvent.click(screen.getByRole("tab", { name: "Terminal" }));
    fireEvent.click(screen.getByRole("radio", { name: "sh" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("Close the other running Cadrem copy"), { timeout: 5000 });
    const save = calls.find(([m]) => m === "SaveSettings");
    expect(JSON.parse(String(save?.[1][0]))).toMatchObject({ terminalShell: "sh", origin: "https://cadrem.app" });
  });

  it("finds the backup row from another category", async () => {
    bind({ State: () => state, AppVersion: () => "0.1.0", ChatBackupSettings: () => ({ enabled: false, hours: 24, keep: 7, directory: "/b" }) });
    page();
    expect(screen.getByRole("tab", { name: "General & appearance" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "backup" } });
    expect(screen.getByRole("heading", { name: "Search results" })).toBeTruthy();
    expect(document.querySelector('[data-row="backup"]')).not.toBeNull();
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "qqqq" } });
    expect(screen.getByText("No matching settings. Try theme, terminal or backup.")).toBeTruthy();
  });
});

describe("saved chat connections", () => {
  it("lists conversations not left with their state and pauses through the service", async () => {
    const base = { kind: "private", members: ["a", "b"], online: ["a"], paused: false, archived: false, left: false };
    const conversations = [
      { ...base, id: "c1", name: "Ada", online: ["a", "b"] },
      { ...base, id: "c2", name: "Bo", paused: true },
      { ...base, id: "c3", name: "Cy", connectionExpired: true },
      { ...base, id: "c4", name: "Dee", left: true },
    ];
    const calls = bind({ ChatState: () => ({ self: { id: "a", name: "Me" }, conversations }) });
    render(<SavedChatConnections t={makeLookup("en")} language="en" />);
    await waitFor(() => expect(document.querySelectorAll("[data-conversation]")).toHaveLength(3), { timeout: 5000 });
    const text = (id: string) => document.querySelector(`[data-conversation="${id}"]`)?.textContent ?? "";
    expect(text("c1")).toContain("Online");
    expect(text("c2")).toContain("Paused");
    expect(text("c3")).toContain(lookupIn("en", 2607));
    expect((document.querySelector('[data-conversation="c3"] button') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getAllByRole("button", { name: "Resume" })[0]);
    await waitFor(() => expect(calls.some(([m, a]) => m === "ChatPause" && a[0] === "c2" && a[1] === false)).toBe(true), { timeout: 5000 });
  });
});
