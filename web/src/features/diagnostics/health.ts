export interface HealthItem {
  id: string;
  name?: string;
  category?: string;
  status: string;
  version?: string;
}

export interface HealthState {
  runId?: string;
  busy: boolean;
  status: string;
  error?: string;
  items: HealthItem[];
}

export const healthItems: [string, string, string][] = [
  ["build", "Desktop build", "桌面端构建"],
  ["webview", "WebKitGTK runtime", "WebKitGTK 运行时"],
  ["startup", "Startup access probes", "启动访问探针"],
  ["terminal", "Terminal preflight", "终端预检查"],
  ["ports", "Local port inventory", "本机端口清单"],
  ["storage", "Private storage probe", "私有存储探针"],
  ["component", "Capture component", "采集组件"],
];

const statusLabels: Record<string, [string, string]> = {
  pass: ["Pass", "通过"],
  fail: ["Fail", "失败"],
  unsupported: ["Not verified", "未验证"],
  not_run: ["Not run", "未运行"],
  running: ["Running", "运行中"],
  // The program's web view is not what shows this page: it runs in another browser.
  browser: ["Browser mode: the page runs in another browser", "浏览器模式：页面在其他浏览器中运行"],
};

export const healthTexts = {
  startFailed: ["The module check could not start. Please retry.", "模块检查无法启动，请重试。"],
  unavailable: [
    "The module check service is unavailable. Restart the desktop app and try again.",
    "模块检查服务不可用。请重启桌面应用后再试。",
  ],
  cancelFailed: ["The check could not be cancelled. Please retry.", "无法取消检查，请重试。"],
  inProgress: ["Check in progress", "正在检查"],
  cancelled: ["Check cancelled", "检查已取消"],
  complete: ["Check complete", "检查完成"],
  none: ["No check has run", "尚未运行检查"],
  again: ["Check again", "重新检查"],
  checking: ["Checking…", "正在检查…"],
  cancel: ["Cancel", "取消"],
} as const;

export function pick(pair: readonly [string, string], zh: boolean): string {
  return zh ? pair[1] : pair[0];
}

// The seven rows in their order; one the state lacks has not run, or is running while the
// check is. Outside the window the web view's row says that the page is in browser mode.
export function healthRows(state: HealthState | null, zh: boolean, inWindow = true) {
  return healthItems.map(([id, en, cn]) => {
    const item = state?.items.find((i) => i.id === id);
    const status = id === "webview" && !inWindow ? "browser" : (item?.status ?? (state?.busy ? "running" : "not_run"));
    const label = statusLabels[status];
    return {
      id,
      label: zh ? cn : en,
      status,
      statusLabel: label ? pick(label, zh) : status,
      version: id === "build" || (id === "webview" && inWindow) ? item?.version || "—" : id === "webview" ? "—" : "",
      tone: status === "pass" ? "good" : status === "fail" ? "bad" : status === "unsupported" ? "pending" : "muted",
    };
  });
}

export function healthLine(state: HealthState | null, pageError: string, zh: boolean): string {
  if (pageError) return pageError;
  if (state?.error) return state.error;
  if (state?.busy) return pick(healthTexts.inProgress, zh);
  if (state?.status === "canceled") return pick(healthTexts.cancelled, zh);
  if (state?.status === "complete") return pick(healthTexts.complete, zh);
  return pick(healthTexts.none, zh);
}
