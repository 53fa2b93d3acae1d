import { afterEach, describe, expect, it, vi } from "vitest";
import { call, currentToken, failedWith, poll, setToken, takeToken, tokenHeader, withTimeout } from "../../src/api/call";
import { serviceMethods, windowCommands } from "../../src/api/methods";

afterEach(() => {
  delete window.cadrem;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("request wrapper", () => {
  it("a late answer is dropped after REQUEST_TIMEOUT", async () => {
    vi.useFakeTimers();
    let answer!: (v: string) => void;
    const pending = new Promise<string>((resolve) => (answer = resolve));
    const settled = vi.fn();
    const wrapped = withTimeout(pending, 15000).then(settled, (e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(14999);
    expect(settled).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(await wrapped).toBe("REQUEST_TIMEOUT");
    answer("late");
    await vi.runAllTimersAsync();
    expect(settled).not.toHaveBeenCalled();
  });

  it("an early outcome wins and clears the timer", async () => {
    vi.useFakeTimers();
    await expect(withTimeout(Promise.resolve(7), 15000)).resolves.toBe(7);
    await expect(withTimeout(Promise.reject(new Error("STATE_BAD: x")), 15000)).rejects.toThrow("STATE_BAD: x");
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("call over the window binding", () => {
  it("looks the object up at each call and passes JSON arguments", async () => {
    await expect(call("State")).rejects.toThrow(); // no binding, no transport in jsdom
    const binding = { call: vi.fn(async (_m: string, args: string) => JSON.stringify({ echo: JSON.parse(args) })) };
    window.cadrem = binding;
    await expect(call("CompleteStartupAccess", true)).resolves.toEqual({ echo: [true] });
    expect(binding.call).toHaveBeenCalledWith("CompleteStartupAccess", "[true]");
  });

  it("a refusal rejects with the service's text, tested by substring", async () => {
    window.cadrem = { call: () => Promise.reject("STARTUP_ACCESS_REQUIRED: gate") };
    const failure = await call("State").catch((e: unknown) => e);
    expect((failure as Error).message).toBe("STARTUP_ACCESS_REQUIRED: gate");
    expect(failedWith(failure, "NOPE", "ACCESS_REQUIRED")).toBe(true);
    expect(failedWith(failure, "NOPE")).toBe(false);
  });
});

describe("call over the loopback transport", () => {
  it("posts the argument list with the token from the fragment, which leaves the address", async () => {
    history.replaceState(null, "", "/?x=1#s3cret");
    takeToken();
    expect(currentToken()).toBe("s3cret");
    expect(location.hash).toBe("");
    expect(location.search).toBe("?x=1");
    const fetchMock = vi.fn(async () => new Response('{"locale":"en"}', { status: 200 }));
    vi.stubGlobal("fetch", fetchMock);
    await expect(call("OpenHelpPage", "status")).resolves.toEqual({ locale: "en" });
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/rpc/OpenHelpPage");
    expect(init.method).toBe("POST");
    expect(init.body).toBe('["status"]');
    expect((init.headers as Record<string, string>)[tokenHeader]).toBe("s3cret");
  });

  it.each([
    [403, "FORBIDDEN", "FORBIDDEN"],
    [500, "", "HTTP_500"],
    [200, "not json", "RESPONSE_INVALID"],
  ])("status %s body %j rejects with %s", async (status, body, want) => {
    setToken("t");
    vi.stubGlobal("fetch", async () => new Response(body, { status }));
    await expect(call("State")).rejects.toThrow(want);
  });
});

describe("polling", () => {
  it("starts the next call only after the previous one settled", async () => {
    vi.useFakeTimers();
    let running = 0;
    let overlapped = false;
    let calls = 0;
    const stop = poll(async () => {
      calls++;
      running++;
      if (running > 1) overlapped = true;
      await new Promise((r) => setTimeout(r, 700));
      running--;
      if (calls === 2) throw new Error("ignored");
    }, 250);
    await vi.advanceTimersByTimeAsync(3000);
    stop();
    const seen = calls;
    await vi.advanceTimersByTimeAsync(3000);
    expect(overlapped).toBe(false);
    expect(seen).toBe(4); // 950 ms per round
    expect(calls).toBe(seen);
  });
});

describe("polling's first run, end and late answers", () => {
  it("waits one delay when asked, ends on false, and tells a late answer it was stopped", async () => {
    vi.useFakeTimers();
    let runs = 0;
    const ending = poll(async () => ++runs < 3, 100, true);
    await vi.advanceTimersByTimeAsync(99);
    expect(runs).toBe(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(runs).toBe(3);
    ending();

    let answer!: () => void;
    let seen: boolean | undefined;
    const stop = poll(async (running) => {
      await new Promise<void>((r) => (answer = r));
      seen = running();
    }, 100);
    stop();
    answer();
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toBe(false);
  });
});

describe("method names", () => {
  it("hold no duplicates and no overlap with the window commands", () => {
    expect(new Set(serviceMethods).size).toBe(serviceMethods.length);
    expect(serviceMethods.filter((m) => (windowCommands as readonly string[]).includes(m))).toEqual([]);
  });
});
