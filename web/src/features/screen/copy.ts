import { lookupIn } from "../../i18n/lookup";

// Numbered texts these views use that the page copy does not hold yet.
const en: Record<number, string> = {
  1502: "Refresh",
  1514: "Loading…",
  1600: "Share source",
  1601: "Primary display",
  1602: "Entire desktop (all displays)",
  1647: "Remote computer",
  1648: "Your peer can use this computer's pointer and keyboard. Stop control at any time.",
  1649: "Controlling · Press Esc to release",
  1650: "Viewing only · Start control to use the remote computer",
  1651: "Pause control",
  1652: "Input connection interrupted. Control has stopped. Reconnect to continue.",
  1653: "Start control",
  1780: "Desktop",
  1781: "Single window",
  1782: "Selected region",
  1783: "Display range",
  1784: "Local windows",
  1785: "No shareable windows. Open a window and refresh.",
  1786: "Preview selected source",
  1787: "Select on desktop",
  1788: "Could not read windows. Retry.",
  1790: "Select again",
  1792: "This local preview has not been sent to your peer.",
  1794: "Minimized · restore",
  1795: "Could not open desktop selection. Retry.",
  1796: "Selecting on desktop…",
  1797: "Preview",
  2800: "Unavailable",
  2801: "Loading preview…",
};

const zh: Record<number, string> = {
  1502: "刷新",
  1514: "加载中…",
  1600: "共享来源",
  1601: "主显示器",
  1602: "整个桌面(所有显示器)",
  1647: "远程电脑",
  1648: "对方可以使用这台电脑的指针和键盘。你可以随时停止控制。",
  1649: "控制中 · 按 Esc 释放",
  1650: "仅查看 · 开始控制以操作远程电脑",
  1651: "暂停控制",
  1652: "输入连接已中断,控制已停止。请重新连接后继续。",
  1653: "开始控制",
  1780: "桌面",
  1781: "单个窗口",
  1782: "选定区域",
  1783: "显示范围",
  1784: "本地窗口",
  1785: "没有可共享的窗口。请打开一个窗口后刷新。",
  1786: "预览所选来源",
  1787: "在桌面上选择",
  1788: "无法读取窗口,请重试。",
  1790: "重新选择",
  1792: "此本地预览尚未发送给对方。",
  1794: "已最小化 · 恢复",
  1795: "无法打开桌面选择,请重试。",
  1796: "正在桌面上选择…",
  1797: "预览",
  2800: "不可用",
  2801: "正在加载预览…",
};

export function copy(locale: string, key: number): string {
  const shared = lookupIn(locale, key);
  if (shared !== "") return shared;
  return (locale === "zh" ? zh[key] : undefined) ?? en[key] ?? "";
}
