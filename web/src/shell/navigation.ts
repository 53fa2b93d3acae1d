import { keys, readKey, writeKey } from "./storage";

export const workspacePages = ["screen", "remote", "ssh", "tunnel", "collaboration"] as const;
export type WorkspacePage = (typeof workspacePages)[number];
export type PageKey = WorkspacePage | "settings" | "ports";

export const pageLabelKey: Record<WorkspacePage, number> = {
  screen: 101,
  remote: 102,
  ssh: 103,
  tunnel: 104,
  collaboration: 1100,
};

export function isWorkspacePage(value: unknown): value is WorkspacePage {
  return typeof value === "string" && (workspacePages as readonly string[]).includes(value);
}

export function startPage(startup: string | null, last: string | null): WorkspacePage {
  if (isWorkspacePage(startup)) return startup;
  if ((startup === null || startup === "last" || !isWorkspacePage(startup)) && isWorkspacePage(last)) return last;
  return "collaboration";
}

export function storedStartPage(): WorkspacePage {
  return startPage(readKey(keys.startupPage), readKey(keys.workspacePage));
}

export interface History {
  entries: PageKey[];
  index: number;
}

export const historyLimit = 100;

export function go(history: History, page: PageKey): History {
  if (isWorkspacePage(page)) writeKey(keys.workspacePage, page);
  if (history.entries[history.index] === page) return history;
  const entries = [...history.entries.slice(0, history.index + 1), page].slice(-historyLimit);
  return { entries, index: Math.min(history.index + 1, historyLimit - 1) };
}

export const canBack = (h: History) => h.index > 0;
export const canForward = (h: History) => h.index < h.entries.length - 1;
export const back = (h: History): History => (canBack(h) ? { ...h, index: h.index - 1 } : h);
export const forward = (h: History): History => (canForward(h) ? { ...h, index: h.index + 1 } : h);
export const current = (h: History): PageKey => h.entries[h.index];
