import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { makeLookup } from "../../src/i18n/lookup";
import { HelpDialog, shortcutRows } from "../../src/shell/HelpDialog";
import { fakeBinding } from "./fakeBinding";

afterEach(() => {
  cleanup();
  delete window.cadrem;
});

const bind = (answers: Record<string, () => unknown>) => fakeBinding(answers).methods;

const t = makeLookup("en");

describe("help dialog", () => {
  it("lists the shortcuts in their order", () => {
    render(<HelpDialog t={t} language="en" topic="shortcuts" onClose={() => undefined} />);
    const rows = screen.getAllByRole("row").map((r) => r.textContent);
    expect(rows).toEqual(shortcutRows.map(([key, keys]) => t(key) + keys));
    expect(rows[0]).toBe("Toggle sidebarCtrl+B");
    expect(rows.at(-1)).toBe("Close a menu or dialogEsc");
  });

  it("shows one paragraph per line of the getting-started text", () => {
    render(<HelpDialog t={t} language="en" topic="start" onClose={() => undefined} />);
    expect(screen.getByRole("dialog").querySelectorAll(".dialog-body p")).toHaveLength(t(1042).split("\n").length);
  });

  it.each([
    [{ status: "available", current: "1.0.0", latest: "1.1.0" }, "A new version is available.", ["Current version: 1.0.0", "Public release: 1.1.0"], false],
    [{ status: "current", current: "1.1.0" }, "You are using the latest version.", ["Current version: 1.1.0"], false],
    [{ status: "odd" }, "The update status is unknown.", [], false],
    [new Error("NETWORK"), "Could not check for updates. Please retry later.", [], true],
    [new Error("DESKTOP_UPDATE_FEED_NOT_CONFIGURED"), "No update feed is configured for this installation, so nothing was checked.", [], false],
  ])("update answer %j", async (answer, line, versions, retry) => {
    const calls = bind({ CheckUpdates: () => answer });
    render(<HelpDialog t={t} language="en" topic="updates" onClose={() => undefined} />);
    await screen.findByText(line);
    for (const v of versions) expect(screen.getByText(v)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Retry" }) !== null).toBe(retry);
    if (retry) {
      fireEvent.click(screen.getByRole("button", { name: "Retry" }));
      await screen.findByText(line);
      expect(calls.filter((c) => c === "CheckUpdates")).toHaveLength(2);
    }
  });

  it.each([
    [true, "No status page is configured for this installation."],
    [false, "Could not open the page. Check your default browser and retry."],
  ])("status page that did not open, none configured: %s", (unconfigured, line) => {
    render(<HelpDialog t={t} language="en" topic="status" statusUnconfigured={unconfigured} onClose={() => undefined} />);
    expect(screen.getByText(line)).toBeTruthy();
  });

  it("the module check is named in Chinese for a zh language", () => {
    render(<HelpDialog t={makeLookup("zh")} language="zh" topic="health" onClose={() => undefined} />);
    expect(screen.getByRole("heading").textContent).toBe("模块检查");
  });
});
