import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { growMs, motionReduced } from "./motion";

const revealEasing = "cubic-bezier(.22,.7,.22,1)";

// Swaps content under one key: the old content folds away, then the new one grows to its height.
export function Reveal({ revealKey, children }: { revealKey: string; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const [shownKey, setShownKey] = useState(revealKey);
  const previous = useRef<ReactNode>(children);
  const folding = shownKey !== revealKey;
  const content = folding ? previous.current : children;
  if (!folding) previous.current = children;

  useLayoutEffect(() => {
    if (revealKey === shownKey) return;
    const el = box.current;
    const instant = () => !el || motionReduced() || el.offsetParent === null || typeof el.animate !== "function";
    if (!el || instant()) {
      setShownKey(revealKey);
      return;
    }
    const fold = el.animate([{ height: `${el.getBoundingClientRect().height}px` }, { height: "0px" }], {
      duration: growMs,
      easing: revealEasing,
      fill: "forwards",
    });
    let cancelled = false;
    fold.onfinish = () => {
      if (cancelled) return;
      setShownKey(revealKey);
      requestAnimationFrame(() => {
        const to = el.scrollHeight;
        fold.cancel();
        if (!instant()) el.animate([{ height: "0px", overflow: "hidden" }, { height: `${to}px`, overflow: "hidden" }], { duration: growMs, easing: revealEasing });
      });
    };
    return () => {
      cancelled = true;
      fold.cancel();
    };
  }, [revealKey, shownKey]);

  return (
    <div ref={box} className="reveal" inert={folding} aria-hidden={folding ? true : undefined} style={folding ? { overflow: "hidden" } : undefined}>
      {content}
    </div>
  );
}
