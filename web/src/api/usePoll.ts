import { useEffect, useRef } from "react";
import { poll, type PollTask } from "./call";

export interface PollOptions {
  // Polls only while true.
  enabled?: boolean;
  // The first run waits one delay instead of starting at once.
  wait?: boolean;
  // A change restarts the polling (a new connection id, a new run).
  restart?: unknown;
}

// The page's one way to poll: the task and the delay are read afresh at each run, and the next run
// starts a delay after the previous one settled, so answers never overlap. The task is told
// whether this polling still runs and ends it by resolving false; it stops on unmount too.
export function usePoll(task: PollTask, delay: number | (() => number), options: PollOptions = {}): void {
  const { enabled = true, wait = false, restart } = options;
  const latest = useRef({ task, delay });
  latest.current = { task, delay };
  useEffect(() => {
    if (!enabled) return;
    return poll(
      (running) => latest.current.task(running),
      () => {
        const d = latest.current.delay;
        return typeof d === "function" ? d() : d;
      },
      wait,
    );
  }, [enabled, wait, restart]);
}
