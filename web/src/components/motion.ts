import type { CSSProperties } from "react";

export const disclosureMs = 220;
export const growMs = 280;
export const easing = "cubic-bezier(.22,.7,.22,1)";

export function motionReduced(): boolean {
  if (document.documentElement.dataset.motion === "reduced") return true;
  return window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
}

// Animates an element's height between two sizes; tiny changes and reduced motion apply at once.
export function animateHeight(el: HTMLElement, from: number, to: number, ms: number): void {
  if (Math.abs(to - from) < 0.5 || motionReduced() || typeof el.animate !== "function") return;
  el.animate([{ height: `${from}px`, overflow: "hidden" }, { height: `${to}px`, overflow: "hidden" }], {
    duration: ms,
    easing,
  });
}

// Props of one part of a revealing panel: parts rise in one after another.
export function revealPart(index: number) {
  return { "data-reveal-part": "", style: { "--part": index } as CSSProperties };
}
