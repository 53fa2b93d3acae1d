// The gate speaks only Chinese and English: it runs before the page's tables are in use.
export const requiredChecks = ["screen", "input", "storage", "network", "terminal"] as const;
export const optionalChecks = ["camera", "microphone"] as const;

const en = {
  exit: "Exit",
  kicker: "Startup check",
  heading: "Ready to connect",
  checksReady: "checks ready",
  intro: "Check the runtime environment on every launch. Camera and microphone access is optional.",
  runtime: "Runtime environment",
  device: "Device access",
  optional: "Optional",
  whenNeeded: "Allow when needed",
  ready: "Ready",
  needsAttention: " needs attention",
  checking: "Checking",
  consent:
    "After pairing, automatically allow the control, terminal, network or collaboration features selected for this connection.",
  note: "Applies only to connections I create or join. I can disconnect at any time. Camera and microphone access is requested only for features that need it, never at startup.",
  accessChanged: "Access changed. Please check again.",
  checkAgain: "Check again",
  authorize: "Authorize and enter",
  names: {
    screen: "Desktop display",
    input: "Mouse and keyboard",
    storage: "Local data folder",
    network: "Local network",
    terminal: "Terminal environment",
    camera: "Camera",
    microphone: "Microphone",
  },
};

const zh: typeof en = {
  exit: "退出",
  kicker: "启动检查",
  heading: "准备连接",
  checksReady: "项检查就绪",
  intro: "每次启动时检查运行环境。摄像头和麦克风权限为可选项。",
  runtime: "运行环境",
  device: "设备权限",
  optional: "可选",
  whenNeeded: "需要时允许",
  ready: "就绪",
  needsAttention: "需要处理",
  checking: "正在检查",
  consent: "配对完成后，自动允许为此连接选择的控制、终端、网络或协作功能。",
  note: "仅适用于我创建或加入的连接。我可以随时断开。摄像头和麦克风权限只会在需要它们的功能中请求，启动时从不请求。",
  accessChanged: "访问状态已变化，请重新检查。",
  checkAgain: "重新检查",
  authorize: "授权并进入",
  names: {
    screen: "桌面显示",
    input: "鼠标和键盘",
    storage: "本地数据文件夹",
    network: "本地网络",
    terminal: "终端环境",
    camera: "摄像头",
    microphone: "麦克风",
  },
};

export type GateText = typeof en;
export const gateTexts = { en, zh };
export const gateText = (language: string): GateText => (language === "zh" ? zh : en);

// Shown in both languages: a failed check may come before the language is known.
export const checkFailed = "检查失败，请重试。 / Check failed. Please retry.";

export interface AccessItem {
  id: string;
  ready: boolean;
  // why a screen or input check cannot pass on this desktop (an error code), when known
  reason?: string;
}

// Exactly the five required checks, each once and each ready.
export function allReady(items: AccessItem[] | null | undefined): boolean {
  if (!Array.isArray(items) || items.length !== requiredChecks.length) return false;
  return requiredChecks.every((id) => {
    const found = items.filter((item) => item?.id === id);
    return found.length === 1 && found[0].ready === true;
  });
}

export function readyCount(items: AccessItem[]): number {
  return requiredChecks.filter((id) => items.some((item) => item?.id === id && item.ready === true)).length;
}

export const twoDigits = (n: number) => String(n).padStart(2, "0");
