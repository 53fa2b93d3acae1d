// One refresh of the manager data at a time; requests made meanwhile merge into one queued request.

export interface RefreshRequest {
  progress: boolean;
  history: boolean;
  generation: number;
}

export class Refresher {
  private running: Promise<void> | null = null;
  private queued: RefreshRequest | null = null;
  private waiters: (() => void)[] = [];
  private disposed = false;
  private progressSeq = 0;

  // run does the reads; onProgress tells whether a refresh with progress is showing.
  constructor(
    private readonly run: (request: RefreshRequest) => Promise<void>,
    private readonly onProgress: (showing: boolean) => void,
  ) {}

  request(request: RefreshRequest): Promise<void> {
    if (this.disposed) return Promise.resolve();
    if (request.progress) {
      this.progressSeq++;
      this.onProgress(true);
    }
    if (this.running) {
      const q = this.queued;
      this.queued = q
        ? { progress: q.progress || request.progress, history: q.history || request.history, generation: Math.max(q.generation, request.generation) }
        : request;
      return new Promise((resolve) => this.waiters.push(resolve));
    }
    return this.start(request);
  }

  dispose(): void {
    this.disposed = true;
    this.queued = null;
    const waiters = this.waiters;
    this.waiters = [];
    waiters.forEach((w) => w());
  }

  get isDisposed(): boolean {
    return this.disposed;
  }

  private start(request: RefreshRequest): Promise<void> {
    const mine = request.progress ? this.progressSeq : -1;
    const done = this.run(request)
      .catch(() => undefined)
      .then(() => {
        if (request.progress && mine === this.progressSeq && !this.disposed) this.onProgress(false);
        this.running = null;
        const next = this.queued;
        const waiters = this.waiters;
        this.queued = null;
        this.waiters = [];
        if (next && !this.disposed) {
          void this.start(next).then(() => waiters.forEach((w) => w()));
        } else waiters.forEach((w) => w());
      });
    this.running = done;
    return done;
  }
}
