import { useLayoutEffect, useRef, type ReactNode } from "react";
import { motionReduced } from "./motion";

const frameMs = 320;
const frameEasing = "cubic-bezier(.22,.7,.22,1)";

// Keeps its height equal to its content's and eases between heights, so swapping pairing panels does not jump.
export function FlowFrame({ stage, recovery, children }: { stage: "entry" | "flow"; recovery: boolean; children: ReactNode }) {
  const outer = useRef<HTMLDivElement>(null);
  const inner = useRef<HTMLDivElement>(null);
  const last = useRef<{ height: number; stage: string } | null>(null);

  useLayoutEffect(() => {
    const el = outer.current;
    const content = inner.current;
    if (!el || !content || typeof ResizeObserver === "undefined") return;
    const measure = () => {
      const style = getComputedStyle(el);
      const extra =
        style.boxSizing === "border-box"
          ? parseFloat(style.paddingTop) + parseFloat(style.paddingBottom) + parseFloat(style.borderTopWidth) + parseFloat(style.borderBottomWidth)
          : 0;
      const height = content.getBoundingClientRect().height + extra;
      const before = last.current;
      last.current = { height, stage: el.dataset.stage ?? "" };
      if (!before || Math.abs(before.height - height) <= 0.5) return;
      const moved = before.stage !== last.current.stage || last.current.stage === "flow";
      if (!moved || motionReduced() || typeof el.animate !== "function") return;
      el.animate([{ height: `${before.height}px`, overflow: "hidden" }, { height: `${height}px`, overflow: "hidden" }], {
        duration: frameMs,
        easing: frameEasing,
      });
    };
    const observer = new ResizeObserver(measure);
    observer.observe(content);
    return () => observer.disconnect();
  }, []);

  return (
    <div ref={outer} className="flow-frame" data-stage={stage} data-recovery={recovery ? "true" : "false"}>
      <div ref={inner}>{children}</div>
    </div>
  );
}
