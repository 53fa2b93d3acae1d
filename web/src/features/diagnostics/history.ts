import { sentence } from "../../i18n/lookup";

export interface HistorySession {
  sessionId?: string;
  feature?: string;
  action?: string;
  phase?: string;
  attemptStartedAt?: string;
  startedAt?: string;
  endedAt?: string;
  endReason?: string;
  sentBytes?: number;
  receivedBytes?: number;
}

export type Tone = "good" | "bad" | "muted" | "pending";

// One entry per session, the last copy winning; newest attempt first.
export function uniqueSessions(list: HistorySession[]): HistorySession[] {
  const byId = new Map<string, HistorySession>();
  for (const s of list) {
    if (!s.sessionId) continue;
    byId.delete(s.sessionId);
    byId.set(s.sessionId, s);
  }
  const time = (s: HistorySession) => {
    const t = Date.parse(s.attemptStartedAt ?? "");
    return Number.isNaN(t) ? -Infinity : t;
  };
  return [...byId.values()].sort((a, b) => time(b) - time(a));
}

const ended = new Set(["closed", "failed", "interrupted", "stopped", "expired", "cancelled"]);

export interface Figures {
  sessions: number;
  ended: number;
  sent: number | null;
  received: number | null;
}

function measured(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v) && v >= 0;
}

export function figures(list: HistorySession[]): Figures {
  const sum = (pick: (s: HistorySession) => unknown) => {
    let total: number | null = null;
    for (const s of list) {
      const v = pick(s);
      if (measured(v)) total = (total ?? 0) + v;
    }
    return total;
  };
  return {
    sessions: list.length,
    ended: list.filter((s) => ended.has(s.phase ?? "")).length,
    sent: sum((s) => s.sentBytes),
    received: sum((s) => s.receivedBytes),
  };
}

export function formatBytes(v: unknown, unknown = "Unknown"): string {
  if (!measured(v)) return unknown;
  if (v < 1024) return Math.floor(v) + " B";
  if (v < 1048576) return (v / 1024).toFixed(1) + " KiB";
  if (v < 1073741824) return (v / 1048576).toFixed(1) + " MiB";
  return (v / 1073741824).toFixed(2) + " GiB";
}

export function phaseTone(phase: string): Tone {
  if (["failed", "interrupted", "expired", "cancelled"].includes(phase)) return "bad";
  if (phase === "closed" || phase === "stopped") return "muted";
  if (phase === "active" || phase === "connected") return "good";
  return "pending";
}

const phaseLabels: Record<string, [string, string]> = {
  starting: ["正在启动", "Starting"],
  waiting: ["等待中", "Waiting"],
  pairing: ["配对中", "Pairing"],
  confirming: ["确认中", "Confirming"],
  approval: ["等待批准", "Awaiting approval"],
  connecting: ["连接中", "Connecting"],
  active: ["进行中", "Active"],
  connected: ["已连接", "Connected"],
  closed: ["已关闭", "Closed"],
  failed: ["失败", "Failed"],
  interrupted: ["已中断", "Interrupted"],
  stopped: ["已停止", "Stopped"],
  expired: ["已过期", "Expired"],
  cancelled: ["已取消", "Cancelled"],
};

const featureLabels: Record<string, [string, string]> = {
  screen: ["屏幕", "Screen"],
  remote: ["远程控制", "Remote control"],
  ssh: ["SSH", "SSH"],
  tunnel: ["TCP", "TCP"],
  collaboration: ["协作", "Collaboration"],
};

const actionLabels: Record<string, [string, string]> = {
  provide: ["提供", "Provide"],
  join: ["加入", "Join"],
};

function pick(table: Record<string, [string, string]>, language: string, value: string): string {
  const pair = table[value];
  if (!pair) return value;
  return language.startsWith("zh") ? pair[0] : sentence(language, pair[0], pair[1]);
}

export const phaseLabel = (language: string, v: string) => pick(phaseLabels, language, v);
export const historyFeatureLabel = (language: string, v: string) => pick(featureLabels, language, v);
export const actionLabel = (language: string, v: string) => pick(actionLabels, language, v);

export function historyTime(text: string | undefined, language: string, unknown: string): string {
  const t = Date.parse(text ?? "");
  if (!text || Number.isNaN(t)) return unknown;
  const locale = language.startsWith("zh") ? "zh-CN" : language;
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(new Date(t));
}

// From the start to the end of a session in whole seconds; unknown without both times or
// with an end before the start.
export function historyDuration(
  startedAt: string | undefined,
  endedAt: string | undefined,
  language: string,
  unknown: string,
): string {
  const start = Date.parse(startedAt ?? "");
  const end = Date.parse(endedAt ?? "");
  if (!startedAt || !endedAt || Number.isNaN(start) || Number.isNaN(end) || end < start) return unknown;
  const total = Math.floor((end - start) / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const sec = total % 60;
  const unit = (zh: string, en: string) => sentence(language, zh, en);
  if (h > 0) return `${h} ${unit("小时", "h")} ${m} ${unit("分", "min")}`;
  if (m > 0) return `${m} ${unit("分", "min")} ${sec} ${unit("秒", "s")}`;
  return `${sec} ${unit("秒", "s")}`;
}
