// The page's own numbered texts. Chinese and English cover every key; a few keys
// also carry further languages.
type Table = Record<number, string>;

const en: Table = {
  930: "Close",
  941: "Minimize",
  942: "Maximize or restore",
  1001: "Workspace",
  1002: "Navigation",
  1003: "Loading…",
  1004: "Chats",
  1005: "Open settings (Ctrl+,)",
  1006: "Collapse sidebar",
  1007: "Expand sidebar",
  1008: "Could not load settings. Please reopen the app.",
  1011: "Back",
  1012: "Forward",
  1013: "View",
  1014: "Help",
  1015: "Menu",
  1016: "Shortcut",
  1017: "Close a menu or dialog",
  1020: "Settings",
  1021: "Ports",
  1022: "Preferences",
  1030: "Toggle sidebar",
  1031: "Zoom in",
  1032: "Zoom out",
  1033: "Actual size",
  1034: "Toggle fullscreen",
  1035: "Keyboard shortcuts",
  1036: "Getting started",
  1037: "Troubleshooting",
  1038: "About Cadrem",
  1039: "Application menu",
  1040: "Move between menus",
  1041: "Move between menu entries",
  1042:
    "Choose a feature in the sidebar: screen sharing, remote control, SSH terminal, TCP tunnel or collaboration.\n" +
    "To provide, create an invitation and send its link, QR code or three words to the other person.\n" +
    "To join, paste the link, scan the QR code or type the three words, then compare the four-digit code on both devices.\n" +
    "Every connection is end-to-end encrypted and ends when its duration runs out or either side stops it.",
  1043:
    "If a connection does not start, check that both devices are online and that the invitation has not expired.\n" +
    "If the four-digit codes differ, stop at once and create a new invitation.\n" +
    "If video stays black, check the screen capture permission of your desktop session.\n" +
    "Open Connection logs in the Help menu to see each step of a connection.",
  1044:
    "Cadrem connects two devices directly, peer to peer, over end-to-end encrypted channels.\n" +
    "Screen sharing, remote control, terminals, network services and chat never pass through a server in readable form.",
  1045: "System status",
  1046: "Check for updates…",
  1047: "Checking for updates…",
  1048: "The update status is unknown.",
  1049: "You are using the latest version.",
  1050: "A new version is available.",
  1051: "Could not check for updates. Please retry later.",
  1052: "Current version",
  1053: "Public release",
  1054: "Open download page",
  1055: "Retry",
  1056: "Could not open the page. Check your default browser and retry.",
  1086: "Connection failed. Check the address, port and network.",
  1100: "Collaboration",
  1500: "Ports and connectivity",
  1579: "Connection data is processed only to set up and run the connections you start.",
  1581: "Privacy policy",
  1584: "Data practices",
  1605: "Sharing your screen",
  1610: "Stop sharing",
  1646: "This computer is being controlled",
  1654: "Stop control",
  1810: "Connection logs",
  2182: "Messages are end-to-end encrypted and stored only on the member devices.",
  2700: "Permanent",
  2701: "Time limit",
};

const zh: Table = {
  930: "关闭",
  941: "最小化",
  942: "最大化或还原",
  1001: "工作区",
  1002: "导航",
  1003: "正在加载…",
  1004: "会话",
  1005: "打开设置（Ctrl+,）",
  1006: "收起侧边栏",
  1007: "展开侧边栏",
  1008: "无法加载设置。请重新打开应用。",
  1011: "后退",
  1012: "前进",
  1013: "视图",
  1014: "帮助",
  1015: "菜单",
  1016: "快捷键",
  1017: "关闭菜单或对话框",
  1020: "设置",
  1021: "端口",
  1022: "偏好设置",
  1030: "切换侧边栏",
  1031: "放大",
  1032: "缩小",
  1033: "实际大小",
  1034: "切换全屏",
  1035: "键盘快捷键",
  1036: "入门指南",
  1037: "故障排除",
  1038: "关于 Cadrem",
  1039: "应用菜单",
  1040: "在菜单之间移动",
  1041: "在菜单项之间移动",
  1042:
    "在侧边栏中选择功能：屏幕共享、远程控制、SSH 终端、TCP 隧道或协作。\n" +
    "提供连接时，创建邀请，并把链接、二维码或三个词发给对方。\n" +
    "加入连接时，粘贴链接、扫描二维码或输入三个词，然后在两台设备上核对四位数字。\n" +
    "每个连接都经过端到端加密，时长用完或任一方停止时结束。",
  1043:
    "如果连接无法开始，请确认两台设备都在线，且邀请尚未过期。\n" +
    "如果两边的四位数字不一致，请立即停止并创建新的邀请。\n" +
    "如果画面一直是黑色，请检查桌面会话的屏幕捕获权限。\n" +
    "在“帮助”菜单中打开“连接日志”，可查看连接的每个步骤。",
  1044:
    "Cadrem 通过端到端加密通道，在两台设备之间直接点对点连接。\n" +
    "屏幕共享、远程控制、终端、网络服务和聊天内容都不会以可读形式经过服务器。",
  1045: "系统状态",
  1046: "检查更新…",
  1047: "正在检查更新…",
  1048: "更新状态未知。",
  1049: "当前已是最新版本。",
  1050: "有新版本可用。",
  1051: "无法检查更新，请稍后重试。",
  1052: "当前版本",
  1053: "公开版本",
  1054: "打开下载页面",
  1055: "重试",
  1056: "无法打开页面。请检查默认浏览器后重试。",
  1086: "连接失败。请检查地址、端口和网络。",
  1100: "协作",
  1500: "端口与连通性",
  1579: "连接数据仅用于建立和运行你发起的连接。",
  1581: "隐私政策",
  1584: "数据处理说明",
  1605: "正在共享你的屏幕",
  1610: "停止共享",
  1646: "这台电脑正在被控制",
  1654: "停止控制",
  1810: "连接日志",
  2182: "消息经过端到端加密，只保存在成员设备上。",
  2700: "永久",
  2701: "时长限制",
};

export const pageCopy: Record<string, Table> = {
  en,
  zh,
  es: { 2700: "Permanente" },
  fr: { 2700: "Permanent" },
  ar: { 2700: "دائم" },
};
