import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Gate } from "../../src/features/gate/Gate";
import { checkFailed } from "../../src/features/gate/gateText";
import { fakeBinding } from "./fakeBinding";

type Answer = unknown | Error;
const ready = (ids: string[], notReady: string[] = []) => ids.map((id) => ({ id, ready: !notReady.includes(id) }));
const five = ["screen", "input", "storage", "network", "terminal"];

// The window binding stands in for the service: each method answers from the table, and every
// call is recorded.
const bind = (answers: Record<string, Answer | (() => Answer)>) => fakeBinding(answers).calls;

const state = (locale = "en") => ({ locale, theme: "dark", animate: false });
const page = () => <div data-testid="page">page root</div>;

afterEach(() => {
  cleanup();
  delete window.cadrem;
  vi.useRealTimers();
});

describe("startup gate", () => {
  it("stored consent and five ready checks enter without a click", async () => {
    const calls = bind({ State: state(), CheckStartupAccess: { items: ready(five), consented: true }, CompleteStartupAccess: null });
    render(<Gate>{page}</Gate>);
    await screen.findByTestId("page");
    expect(calls.map((c) => c[0])).toEqual(["State", "CheckStartupAccess", "CompleteStartupAccess"]);
    expect(calls[2][1]).toEqual([false]);
    expect(document.documentElement.dataset.motion).toBe("reduced");
  });

  it("stored consent with terminal not ready: no box, no entry, the entry needs attention", async () => {
    bind({ State: state(), CheckStartupAccess: { items: ready(five, ["terminal"]), consented: true } });
    render(<Gate>{page}</Gate>);
    await screen.findByLabelText("Terminal environment needs attention");
    expect(screen.getByTestId("gate-counter").textContent).toBe("04 / 05 checks ready");
    expect(screen.queryByRole("checkbox")).toBeNull();
    expect(screen.getByRole("button", { name: "Authorize and enter" })).toHaveProperty("disabled", true);
  });

  it.each([
    ["screen listed twice", [...ready(five), { id: "screen", ready: true }]],
    ["six items", [...ready(five), { id: "camera", ready: true }]],
    ["a check missing", ready(five.slice(1))],
  ])("%s is not all ready", async (_name, items) => {
    bind({ State: state(), CheckStartupAccess: { items, consented: true } });
    render(<Gate>{page}</Gate>);
    await waitFor(() => expect(screen.getByRole("button", { name: "Check again" })).toHaveProperty("disabled", false));
    expect(screen.queryByTestId("page")).toBeNull();
    expect(screen.getByRole("button", { name: "Authorize and enter" })).toHaveProperty("disabled", true);
  });

  it("without consent the box must be ticked; the grant stores it", async () => {
    const calls = bind({ State: state(), CheckStartupAccess: { items: ready(five), consented: false }, CompleteStartupAccess: null });
    render(<Gate>{page}</Gate>);
    const enter = await screen.findByRole("button", { name: "Authorize and enter" });
    await waitFor(() => expect(screen.getByTestId("gate-counter").textContent).toBe("05 / 05 checks ready"));
    expect(enter).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("checkbox"));
    expect(enter).toHaveProperty("disabled", false);
    fireEvent.click(enter);
    await screen.findByTestId("page");
    expect(calls.at(-1)).toEqual(["CompleteStartupAccess", [true]]);
  });

  it("a failed check shows the bilingual retry text; a failed grant the access-changed text", async () => {
    bind({ State: state(), CheckStartupAccess: new Error("STARTUP_PROBE_FAILED") });
    render(<Gate>{page}</Gate>);
    expect((await screen.findByRole("alert")).textContent).toBe(checkFailed);
    cleanup();
    bind({ State: state("zh"), CheckStartupAccess: { items: ready(five), consented: true }, CompleteStartupAccess: new Error("X") });
    render(<Gate>{page}</Gate>);
    // consent stored and all ready: the automatic grant fails and counts as a failed check
    expect((await screen.findByRole("alert")).textContent).toBe(checkFailed);
    expect(screen.getByRole("button", { name: "重新检查" })).toBeTruthy();
    cleanup();
    bind({ State: state(), CheckStartupAccess: { items: ready(five), consented: false }, CompleteStartupAccess: new Error("X") });
    render(<Gate>{page}</Gate>);
    const enter = await screen.findByRole("button", { name: "Authorize and enter" });
    await waitFor(() => expect(screen.getByTestId("gate-counter").textContent).toBe("05 / 05 checks ready"));
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(enter);
    expect((await screen.findByRole("alert")).textContent).toBe("Access changed. Please check again.");
    expect(screen.queryByTestId("page")).toBeNull();
  });

  it("Chinese texts for zh, with the optional group", async () => {
    bind({ State: state("zh"), CheckStartupAccess: { items: ready(five), consented: false } });
    render(<Gate>{page}</Gate>);
    await waitFor(() => expect(screen.getByTestId("gate-counter").textContent).toBe("05 / 05 项检查就绪"));
    expect(screen.getByText("设备权限 · 可选")).toBeTruthy();
    expect(screen.getAllByText("需要时允许")).toHaveLength(2);
  });

  it("an explicit false from the access poll returns to the gate; errors are ignored", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let holds: Answer = new Error("BUSY");
    const calls = bind({
      State: state(),
      CheckStartupAccess: () => ({ items: ready(five), consented: true }),
      CompleteStartupAccess: null,
      StartupAccessReady: () => holds,
    });
    render(<Gate>{page}</Gate>);
    await screen.findByTestId("page");
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(screen.queryByTestId("page")).not.toBeNull();
    holds = "yes"; // anything but false keeps access
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(screen.queryByTestId("page")).not.toBeNull();
    holds = false;
    const checksBefore = calls.filter((c) => c[0] === "CheckStartupAccess").length;
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    await waitFor(() => expect(calls.filter((c) => c[0] === "CheckStartupAccess").length).toBe(checksBefore + 1));
    // the check re-enters at once since consent is still stored
    await screen.findByTestId("page");
  });
});
