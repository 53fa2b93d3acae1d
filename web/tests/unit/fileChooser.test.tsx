import { fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { call } from "../../src/api/call";
import { matchesPatterns } from "../../src/components/FileChooser";

// The loopback transport stands in for a browser-mode service: ReadPairingQR waits for the
// dialog's answer as the service's call does, and the folders are a small table. Request ids
// count up across the file, as the service's do across a run.
let next = 6;
function serve(refuseFirst: string) {
  const calls: [string, unknown[]][] = [];
  let waiting: ((path: string) => void) | null = null;
  let open: { id: string; kind: string; title: string; name: string; filterName: string; patterns: string[] } | null = null;
  let refused = false;
  const folders: Record<string, { name: string; folder: boolean; size?: number }[]> = {
    "/home/u": [
      { name: "Docs", folder: true },
      { name: "notes.txt", folder: false, size: 12 },
    ],
    "/home/u/Docs": [
      { name: "qr.png", folder: false, size: 2048 },
      { name: "QR2.PNG", folder: false, size: 10 },
      { name: "plan.pdf", folder: false, size: 10 },
    ],
  };
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const method = url.replace("/rpc/", "");
    const args = JSON.parse(String(init.body)) as unknown[];
    calls.push([method, args]);
    const reply = (v: unknown, status = 200) => new Response(v === undefined ? "" : JSON.stringify(v), { status });
    switch (method) {
      case "ReadPairingQR":
        open = { id: String(++next), kind: "open", title: "Cadrem — QR", name: "", filterName: "PNG / JPEG / QR ZIP", patterns: ["*.png", "*.zip"] };
        return reply(await new Promise<string>((r) => (waiting = r)));
      case "PendingFileDialog":
        return reply(open);
      case "BrowseFolder": {
        const path = (args[0] as string) || "/home/u";
        return reply({ path, parent: path === "/home/u" ? "" : "/home/u", home: "/home/u", entries: folders[path] ?? [], truncated: false });
      }
      case "AnswerFileDialog": {
        if (args[1] !== "" && !refused && refuseFirst) {
          refused = true;
          return new Response(refuseFirst, { status: 400 });
        }
        open = null;
        waiting?.(args[1] === "" ? "" : "invitation from " + String(args[1]));
        return reply(undefined);
      }
    }
    return new Response("DESKTOP_METHOD_UNKNOWN", { status: 400 });
  });
  return calls;
}

afterEach(() => {
  vi.unstubAllGlobals();
  document.body.innerHTML = "";
});

describe("browser mode's file chooser", () => {
  it("draws the service's open dialog, lists one level at a time and hands back the checked choice", async () => {
    document.documentElement.lang = "en";
    const calls = serve("DESKTOP_BROWSE_OUTSIDE_HOME");
    const read = call("ReadPairingQR");
    const dialog = await screen.findByRole("dialog", { name: "Cadrem — QR" }, { timeout: 5000 });
    // the home first: folders, and files only as the filter allows
    await screen.findByRole("button", { name: "Docs" });
    expect(screen.queryByText("notes.txt")).toBeNull();
    expect(screen.getByRole("button", { name: "Up one level" })).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "Docs" }));
    await screen.findByText("qr.png");
    expect(screen.getByText("QR2.PNG")).toBeTruthy();
    expect(screen.queryByText("plan.pdf")).toBeNull();
    expect(screen.getByText("2.0 KiB")).toBeTruthy();
    expect(calls.filter(([m]) => m === "BrowseFolder").map(([, a]) => a)).toEqual([
      ["", false],
      ["/home/u/Docs", false],
    ]);
    const openButton = screen.getByRole("button", { name: "Open" });
    expect(openButton).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByText("qr.png"));
    fireEvent.click(openButton);
    // a refusal is shown and the dialog stays for another try
    await screen.findByText("Only locations inside your home folder can be used.");
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    await expect(read).resolves.toBe("invitation from /home/u/Docs/qr.png");
    await waitFor(() => expect(dialog.isConnected).toBe(false));
    expect(calls.filter(([m]) => m === "AnswerFileDialog").map(([, a]) => a)).toEqual([
      ["7", "/home/u/Docs/qr.png"],
      ["7", "/home/u/Docs/qr.png"],
    ]);
    expect(document.querySelectorAll(".chooser-host").length).toBe(0);
  });

  it("cancel leaves the dialog without a choice and the next one opens in the last folder", async () => {
    document.documentElement.lang = "en";
    const calls = serve("");
    const first = call("ReadPairingQR");
    fireEvent.click(await screen.findByRole("button", { name: "Home" }, { timeout: 5000 }));
    fireEvent.click(await screen.findByRole("button", { name: "Docs" }));
    await screen.findByText("qr.png");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await expect(first).resolves.toBe("");
    const second = call("ReadPairingQR");
    await screen.findByText("qr.png", undefined, { timeout: 5000 });
    fireEvent.doubleClick(screen.getByText("qr.png"));
    await expect(second).resolves.toBe("invitation from /home/u/Docs/qr.png");
    expect(calls.filter(([m]) => m === "AnswerFileDialog").map(([, a]) => a)).toEqual([
      ["8", ""],
      ["9", "/home/u/Docs/qr.png"],
    ]);
  });

  it("matches filter patterns whole and without regard to letter case", () => {
    expect(matchesPatterns("a.PNG", ["*.png"])).toBe(true);
    expect(matchesPatterns("a.png.txt", ["*.png"])).toBe(false);
    expect(matchesPatterns("a+b(1).zip", ["*.png", "*.zip"])).toBe(true);
    expect(matchesPatterns("anything", [])).toBe(true);
  });
});
