import { lookupIn } from "../../i18n/lookup";

// Numbered texts of the network views that the page copy does not hold yet.
const en: Record<number, string> = {
  1514: "Loading…",
  1670: "Local SSH services",
  1671: "Choose local TCP services",
  1672: "Search port, process or address",
  1673: "Select all listed",
  1675: "Could not read services. Refresh to retry.",
  1676: "No SSH service found. Start a local SSH server first.",
  1677: "No listening TCP services found.",
  1696: "No matching services.",
};

const zh: Record<number, string> = {
  1514: "加载中…",
  1670: "本地 SSH 服务",
  1671: "选择本地 TCP 服务",
  1672: "搜索端口、进程或地址",
  1673: "全选列出的服务",
  1675: "无法读取服务,请刷新重试。",
  1676: "未找到 SSH 服务,请先启动本地 SSH 服务器。",
  1677: "未找到正在监听的 TCP 服务。",
  1696: "没有匹配的服务。",
};

export function copy(locale: string, key: number): string {
  const shared = lookupIn(locale, key);
  if (shared !== "") return shared;
  return (locale === "zh" ? zh[key] : undefined) ?? en[key] ?? "";
}
