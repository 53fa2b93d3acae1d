// The joining side's control of a remote computer: events go out one at a time,
// in order, through one chain; generations keep events of an ended control from
// being sent while its release still goes out.
export type RemoteEvent =
  | { type: "move"; x: number; y: number }
  | { type: "button"; x: number; y: number; button: number; down: boolean }
  | { type: "wheel"; delta: number }
  | { type: "key"; code: string; down: boolean }
  | { type: "release" };

export const maxSends = 64;
export const moveSpacing = 8;
export const maxOutstandingMoves = 2;

export interface ControlHooks {
  send(event: RemoteEvent): Promise<unknown>;
  stop(): Promise<unknown>;
  now(): number;
  changed(): void;
}

export class Control {
  controlling = false;
  failed = false;
  private ended = true;
  private eventGeneration = 0;
  private releaseGeneration = 0;
  private releaseSent = true;
  private releaseQueued = false;
  private stopped = false;
  private outstanding = 0;
  private lastMove = -Infinity;
  // The last move the limits held back, sent once they allow: the remote pointer ends where the
  // user's pointer stopped, not at the last move that happened to pass.
  private heldMove: { x: number; y: number } | null = null;
  private heldTimer: ReturnType<typeof setTimeout> | null = null;
  private chain: Promise<void> = Promise.resolve();

  constructor(private hooks: ControlHooks) {}

  start() {
    this.ended = false;
    this.releaseSent = false;
    this.releaseQueued = false;
    this.failed = false;
    this.releaseGeneration++;
    this.controlling = true;
    this.hooks.changed();
  }

  private enqueue(task: () => Promise<void>) {
    this.outstanding++;
    this.chain = this.chain
      .then(task)
      .catch(() => undefined)
      .finally(() => {
        this.outstanding--;
      });
  }

  send(event: RemoteEvent) {
    if (this.ended) return;
    // A held move goes first, so that a click, a wheel turn or a key lands after the pointer.
    if (event.type !== "move" && event.type !== "release" && this.heldMove) {
      const held = this.heldMove;
      this.dropHeldMove();
      this.lastMove = this.hooks.now();
      this.send({ type: "move", ...held });
    }
    if (this.outstanding + 1 > maxSends) {
      this.fail();
      return;
    }
    const generation = this.eventGeneration;
    this.enqueue(async () => {
      if (generation !== this.eventGeneration) return;
      try {
        await this.hooks.send(event);
      } catch {
        if (generation === this.eventGeneration) this.fail();
      }
    });
  }

  // A move goes out only when spacing and the queue allow; of those held back the last one goes
  // out when they allow again.
  move(x: number, y: number) {
    if (this.ended) return;
    const now = this.hooks.now();
    if (now - this.lastMove < moveSpacing || this.outstanding > maxOutstandingMoves) {
      this.heldMove = { x, y };
      if (!this.heldTimer) {
        this.heldTimer = setTimeout(() => {
          this.heldTimer = null;
          const held = this.heldMove;
          this.heldMove = null;
          if (held) this.move(held.x, held.y);
        }, moveSpacing);
      }
      return;
    }
    this.dropHeldMove();
    this.lastMove = now;
    this.send({ type: "move", x, y });
  }

  private dropHeldMove() {
    this.heldMove = null;
    if (this.heldTimer) clearTimeout(this.heldTimer);
    this.heldTimer = null;
  }

  end(forced = false) {
    const was = this.controlling;
    this.controlling = false;
    if (this.outstanding >= maxSends) {
      this.fail();
      return;
    }
    this.release(forced);
    if (was) this.hooks.changed();
  }

  private release(forced: boolean) {
    this.dropHeldMove();
    if (!this.ended) {
      this.ended = true;
      this.eventGeneration++;
      this.releaseGeneration++;
    }
    if (forced && !this.releaseSent) {
      this.releaseSent = true;
      this.hooks.send({ type: "release" }).catch(() => undefined);
    }
    if (this.releaseQueued) return;
    this.releaseQueued = true;
    const generation = this.releaseGeneration;
    this.enqueue(async () => {
      this.releaseQueued = false;
      if (generation !== this.releaseGeneration || this.releaseSent) return;
      this.releaseSent = true;
      await this.hooks.send({ type: "release" }).catch(() => undefined);
    });
  }

  fail() {
    if (this.failed) return;
    this.failed = true;
    this.controlling = false;
    this.release(true);
    if (!this.stopped) {
      this.stopped = true;
      this.hooks.stop().catch(() => undefined);
    }
    this.hooks.changed();
  }
}
