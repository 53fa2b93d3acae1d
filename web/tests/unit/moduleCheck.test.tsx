import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ModuleCheckView } from "../../src/features/diagnostics/ModuleCheckView";
import { fakeBinding } from "./fakeBinding";

afterEach(() => {
  cleanup();
  delete window.cadrem;
  document.documentElement.lang = "";
});

const bind = (answers: Record<string, () => unknown>) => fakeBinding(answers).methods;

const items = (status: string) => [{ id: "build", status, version: "0.1.0" }];

describe("module check view", () => {
  it("starts once, polls while busy, and cancels then reads the state", async () => {
    let polls = 0;
    const calls = bind({
      StartHealthCheck: () => ({ runId: "health-1", status: "running", busy: true, items: items("running") }),
      HealthCheckState: () =>
        ++polls < 2
          ? { runId: "health-1", status: "running", busy: true, items: items("running") }
          : { runId: "health-1", status: "canceled", busy: false, items: items("not_run") },
      CancelHealthCheck: () => null,
    });
    render(<ModuleCheckView />);
    await screen.findByText("Check in progress");
    expect((screen.getByRole("button", { name: "Checking…" }) as HTMLButtonElement).disabled).toBe(true);
    // items the running check has not reported yet are running, not "not run"
    expect(document.querySelector('[data-item="component"]')?.textContent).toContain("Running");
    expect(document.querySelector('[data-item="webview"]')?.textContent).toContain("Running");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await screen.findByText("Check cancelled", {}, { timeout: 4000 });
    expect(calls.filter((m) => m === "StartHealthCheck")).toHaveLength(1);
    expect(calls).toContain("CancelHealthCheck");
    expect(calls.indexOf("HealthCheckState")).toBeGreaterThan(0);
    expect(document.querySelector('[data-item="component"]')?.textContent).toContain("Not run");
  });

  it("in browser mode the web view's row says so instead of the program's runtime result", async () => {
    const report = { runId: "h", status: "complete", busy: false, items: [{ id: "webview", status: "pass", version: "2.44.0" }] };
    const answers: Record<string, unknown> = { StartHealthCheck: report, HealthCheckState: report };
    const fetched = globalThis.fetch;
    globalThis.fetch = (async (url: string) => new Response(JSON.stringify(answers[String(url).replace("/rpc/", "")] ?? null))) as typeof fetch;
    try {
      render(<ModuleCheckView />);
      await screen.findByText("Check complete");
      const row = document.querySelector('[data-item="webview"]')?.textContent ?? "";
      expect(row).toContain("Browser mode: the page runs in another browser");
      expect(row).not.toContain("Pass");
      expect(row).not.toContain("2.44.0");
    } finally {
      globalThis.fetch = fetched;
    }
  });

  it("tells a failed start in the root's language", async () => {
    document.documentElement.lang = "zh";
    bind({ StartHealthCheck: () => new Error("DESKTOP_CLOSED") });
    render(<ModuleCheckView />);
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("模块检查无法启动，请重试。"));
    expect(document.querySelector('[data-item="build"]')?.textContent).toContain("桌面端构建");
  });
});
