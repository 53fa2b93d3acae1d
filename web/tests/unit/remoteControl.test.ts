import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Control, moveSpacing, type RemoteEvent } from "../../src/features/screen/control";

// A control whose sends stay outstanding until the test answers them.
function rig() {
  let now = 1000;
  const sent: RemoteEvent[] = [];
  const answers: (() => void)[] = [];
  const control = new Control({
    send: (e) => {
      sent.push(e);
      return new Promise<void>((resolve) => answers.push(resolve));
    },
    stop: async () => undefined,
    now: () => now,
    changed: () => undefined,
  });
  control.start();
  // The chain runs each send a few promise turns after the one before has been answered.
  const settle = async () => {
    for (let i = 0; i < 50; i++) await Promise.resolve();
  };
  const answerAll = async () => {
    await settle();
    while (answers.length) {
      answers.shift()!();
      await settle();
    }
  };
  return { control, sent, answerAll, settle, advance: (ms: number) => (now += ms) };
}

const moves = (sent: RemoteEvent[]) => sent.filter((e) => e.type === "move").map((e) => (e.type === "move" ? [e.x, e.y] : []));

describe("remote control moves", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("sends the last move the spacing held back, once the spacing allows", async () => {
    const r = rig();
    r.control.move(10, 10);
    r.advance(2);
    r.control.move(20, 20);
    r.advance(2);
    r.control.move(30, 30);
    await r.answerAll();
    expect(moves(r.sent)).toEqual([[10, 10]]);
    r.advance(moveSpacing);
    vi.advanceTimersByTime(moveSpacing);
    await r.answerAll();
    expect(moves(r.sent)).toEqual([[10, 10], [30, 30]]);
    // nothing more is held: no further sends
    r.advance(100);
    vi.advanceTimersByTime(100);
    expect(moves(r.sent)).toEqual([[10, 10], [30, 30]]);
  });

  it("sends the last move the queue held back once the queue drains", async () => {
    const r = rig();
    for (let i = 0; i < 6; i++) {
      r.control.move(i, i);
      r.advance(moveSpacing);
    }
    await r.settle();
    // three outstanding at most: the rest were held, the last of them kept
    expect(moves(r.sent).length).toBeLessThanOrEqual(3);
    await r.answerAll();
    vi.advanceTimersByTime(moveSpacing);
    await r.answerAll();
    expect(moves(r.sent).at(-1)).toEqual([5, 5]);
  });

  it("sends a held move before a click, and none after the control ends", async () => {
    const r = rig();
    r.control.move(1, 1);
    r.control.move(2, 2);
    r.control.send({ type: "button", x: 2, y: 2, button: 0, down: true });
    await r.answerAll();
    expect(r.sent.map((e) => e.type)).toEqual(["move", "move", "button"]);
    expect(moves(r.sent)).toEqual([[1, 1], [2, 2]]);

    r.advance(moveSpacing);
    r.control.move(3, 3);
    r.control.move(4, 4);
    r.control.end();
    r.advance(moveSpacing * 2);
    vi.advanceTimersByTime(moveSpacing * 2);
    await r.answerAll();
    expect(moves(r.sent)).not.toContainEqual([4, 4]);
    expect(r.sent.at(-1)?.type).toBe("release");
  });
});
