import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Root } from "../../src/shell/Root";
import { fakeBinding } from "./fakeBinding";

const bind = (answers: Record<string, unknown | Error>) => fakeBinding(answers).calls;

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  delete window.cadrem;
});

const visible = (key: string) => !document.querySelector<HTMLElement>(`[data-container='${key}']`)!.hidden;

describe("page root", () => {
  it("a first State failure shows the Chinese load failure; a later refresh recovers", async () => {
    const answers: Record<string, unknown> = { State: new Error("STATE_FAILED") };
    bind(answers);
    render(<Root />);
    await screen.findByText("无法加载设置。请重新打开应用。");
    answers.State = { locale: "en", theme: "light", animate: true };
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    await waitFor(() => expect(document.querySelector("[data-container='collaboration']")).not.toBeNull());
    const root = document.documentElement;
    expect([root.dataset.theme, root.dataset.motion, root.lang, root.dir]).toEqual(["light", "full", "en", "ltr"]);
  });

  it("applies an Arabic dark reduced state and shows the settings warning", async () => {
    bind({ State: { locale: "ar", theme: "dark", animate: false, warning: true } });
    render(<Root />);
    await screen.findByText("تعذّر تحميل الإعدادات. تُعرض القيم الافتراضية؛ ولم يتغيّر الملف الأصلي.");
    const root = document.documentElement;
    expect([root.dataset.theme, root.dataset.motion, root.lang, root.dir]).toEqual(["dark", "reduced", "ar", "rtl"]);
  });

  it("the settings warning names each file it could not use and why", async () => {
    bind({
      State: {
        locale: "en",
        theme: "light",
        animate: false,
        warning: true,
        warnings: [
          { file: "settings.json", code: "PLATFORM_FILE_OWNER_MISMATCH" },
          { file: "preferences.json", code: "PLATFORM_FILE_SYMLINK_REFUSED" },
          { file: "connection-defaults.json", code: "DESKTOP_CONNECTION_DEFAULTS_INVALID" },
        ],
      },
    });
    render(<Root />);
    await screen.findByText("Could not load settings. Defaults are shown; the original file has not been changed.");
    const detail = (file: string) => document.querySelector(`[data-file='${file}']`)?.textContent;
    expect(detail("settings.json")).toBe("settings.json belongs to another user, so it was not read.");
    expect(detail("preferences.json")).toBe("preferences.json is not a regular file, so it was not read.");
    expect(detail("connection-defaults.json")).toBe("connection-defaults.json could not be used (DESKTOP_CONNECTION_DEFAULTS_INVALID)");
  });

  it("an SSH launch in service mode opens the SSH page in the existing-service mode", async () => {
    localStorage.setItem("cadrem.startup.page", "screen");
    bind({ State: { locale: "en", theme: "dark", animate: true, launch: { feature: "ssh", mode: "service" } } });
    render(<Root />);
    await waitFor(() => expect(visible("ssh")).toBe(true));
    expect(localStorage.getItem("cadrem.ssh.mode")).toBe("existing");
    expect(document.querySelector("[data-container='ssh']")!.getAttribute("data-ssh-mode")).toBe("existing");
    expect(visible("screen")).toBe(false);
  });

  it("the screen-live notice stops its connection and reports a failed stop until the next event", async () => {
    const calls = bind({ State: { locale: "en", theme: "dark", animate: true }, StopConnection: new Error("NOPE") });
    render(<Root />);
    await waitFor(() => expect(document.querySelector("[data-container='collaboration']")).not.toBeNull());
    act(() => {
      window.dispatchEvent(new CustomEvent("cadrem-remote-state", { detail: "c-7" }));
    });
    fireEvent.click(screen.getByRole("button", { name: "Stop control" }));
    await screen.findByText("Connection failed. Check the address, port and network.");
    expect(calls.filter(([method]) => method === "StopConnection")).toEqual([["StopConnection", ["c-7"]]]);
    fireEvent.click(screen.getByRole("button", { name: "This computer is being controlled" }));
    expect(visible("remote")).toBe(true);
    act(() => {
      window.dispatchEvent(new CustomEvent("cadrem-screen-state", { detail: "c-8" }));
    });
    expect(screen.queryByText("Connection failed. Check the address, port and network.")).toBeNull();
    expect(screen.getByRole("button", { name: "Stop sharing" })).toBeTruthy();
    act(() => {
      window.dispatchEvent(new CustomEvent("cadrem-screen-state", { detail: "" }));
    });
    expect(screen.queryByRole("button", { name: "Stop sharing" })).toBeNull();
  });

  it("a remembered grant's active session provided from here raises the live notice; its stop ends it", async () => {
    const row = (over: Record<string, unknown>) => ({ id: "g", feature: "screen", action: "provide", name: "", createdAt: 1, expiresAt: 0, paused: false, revoked: false, expired: false, ...over });
    const answers: Record<string, unknown> = {
      State: { locale: "en", theme: "dark", animate: true },
      SavedConnections: [
        row({ id: "g1", sessionId: "bg-1", phase: "active" }),
        row({ id: "g2", feature: "remote", sessionId: "bg-2", phase: "active" }),
        row({ id: "g3", feature: "ssh", sessionId: "bg-3", phase: "active" }),
        // none of these sends anything from here
        row({ id: "g4", action: "join", sessionId: "bg-4", phase: "active" }),
        row({ id: "g5", sessionId: "bg-5", phase: "closed" }),
        row({ id: "g6", sessionId: "bg-6", phase: "connecting" }),
        row({ id: "g7" }),
      ],
      StopConnection: null,
    };
    const calls = bind(answers);
    render(<Root />);
    await screen.findByRole("button", { name: "Sharing your screen" });
    const shown = () => [...document.querySelectorAll<HTMLElement>(".live-notice")].map((n) => n.dataset.session);
    expect(shown()).toEqual(["bg-1", "bg-2", "bg-3"]);
    expect(screen.getByRole("button", { name: "This computer is being controlled" })).toBeTruthy();
    // the page's own shared connection is named once, also when its grant lists it
    act(() => {
      window.dispatchEvent(new CustomEvent("cadrem-screen-state", { detail: "bg-1" }));
    });
    expect(shown()).toEqual(["bg-1", "bg-2", "bg-3"]);
    const notice = (id: string) => within(document.querySelector<HTMLElement>(`.live-notice[data-session='${id}']`)!);
    fireEvent.click(notice("bg-3").getByRole("button", { name: "SSH terminal" }));
    expect(notice("bg-3").getByRole("button", { name: "Disconnect" })).toBeTruthy();
    expect(visible("ssh")).toBe(true);
    answers.SavedConnections = (answers.SavedConnections as object[]).filter((r) => (r as { id: string }).id !== "g2");
    fireEvent.click(notice("bg-2").getByRole("button", { name: "Stop control" }));
    await waitFor(() => expect(shown()).toEqual(["bg-1", "bg-3"]));
    expect(calls.filter(([method]) => method === "StopConnection")).toEqual([["StopConnection", ["bg-2"]]]);
  });

  it("chat events from anywhere go to collaboration", async () => {
    localStorage.setItem("cadrem.startup.page", "tunnel");
    bind({ State: { locale: "en", theme: "dark", animate: true } });
    render(<Root />);
    await waitFor(() => expect(visible("tunnel")).toBe(true));
    act(() => {
      window.dispatchEvent(new Event("cadrem-chat-backup"));
    });
    expect(visible("collaboration")).toBe(true);
  });

  it("mounts the chat page and recent chats, and the chat's backup entry opens the backup dialog", async () => {
    bind({ State: { locale: "en", theme: "light", animate: true } });
    render(<Root />);
    await waitFor(() => expect(document.querySelector("[data-container='collaboration']")).not.toBeNull());
    const chat = document.querySelector<HTMLElement>("[data-container='collaboration']")!;
    expect(chat.querySelector(".placeholder")).toBeNull();
    expect(chat.textContent).not.toBe("");
    expect(document.querySelector("[data-slot='chat-list']")!.childElementCount).toBeGreaterThan(0);
    act(() => {
      window.dispatchEvent(new Event("cadrem-chat-backup"));
    });
    const [dialog] = await screen.findAllByRole("dialog", { name: "Backup and restore" });
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.queryAllByRole("dialog", { name: "Backup and restore" })).not.toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(screen.queryAllByRole("dialog", { name: "Backup and restore" })).toHaveLength(0));
  });
});
