// Where the media viewer's control dock sits, and how a drop point picks its place.
export type Edge = "top" | "bottom" | "left" | "right";
export type Align = "start" | "center" | "end";
export interface DockPosition {
  edge: Edge;
  align: Align;
}

export const dockKey = "cadrem.media.dock";
export const defaultDock: DockPosition = { edge: "top", align: "center" };
const edges: Edge[] = ["top", "bottom", "left", "right"];
const aligns: Align[] = ["start", "center", "end"];

export function parseDock(text: string | null): DockPosition {
  if (text === null) return defaultDock;
  try {
    const v = JSON.parse(text) as unknown;
    if (v && typeof v === "object" && !Array.isArray(v)) {
      const { edge, align } = v as Record<string, unknown>;
      if (edges.includes(edge as Edge) && aligns.includes(align as Align)) return { edge: edge as Edge, align: align as Align };
    }
  } catch {
    // a damaged value falls back to the default
  }
  return defaultDock;
}

export function readDock(): DockPosition {
  try {
    return parseDock(localStorage.getItem(dockKey));
  } catch {
    return defaultDock;
  }
}

export function storeDock(p: DockPosition): void {
  try {
    localStorage.setItem(dockKey, JSON.stringify(p));
  } catch {
    // storage may be full or off; the position still applies now
  }
}

// The nearest edge wins (ties in the order top, bottom, left, right); the
// alignment is the point's ratio along that edge.
export function dockCandidate(px: number, py: number, w: number, h: number): DockPosition {
  const distances: [Edge, number][] = [
    ["top", py],
    ["bottom", h - py],
    ["left", px],
    ["right", w - px],
  ];
  let best = distances[0];
  for (const d of distances) if (d[1] < best[1]) best = d;
  const edge = best[0];
  const ratio = edge === "left" || edge === "right" ? (h > 0 ? py / h : 0.5) : w > 0 ? px / w : 0.5;
  const align: Align = ratio < 0.25 ? "start" : ratio > 0.75 ? "end" : "center";
  return { edge, align };
}

export function dockKeyMove(p: DockPosition, key: string): DockPosition | null {
  switch (key) {
    case "ArrowUp":
      return { ...p, edge: "top" };
    case "ArrowDown":
      return { ...p, edge: "bottom" };
    case "ArrowLeft":
      return { ...p, edge: "left" };
    case "ArrowRight":
      return { ...p, edge: "right" };
    case "Home":
      return { ...p, align: "start" };
    case "End":
      return { ...p, align: "end" };
    case "Enter":
    case " ":
      return { ...p, align: "center" };
    default:
      return null;
  }
}
