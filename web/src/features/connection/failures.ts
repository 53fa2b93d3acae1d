import { makeSay } from "./texts";

// Texts the connection views show for a failure, recognised by a substring of the error text.
// The first matching row wins; every text has its Chinese form.

type Row = [codes: string[], en: string, zh: string];

const failureRows: Row[] = [
  [
    ["PAIRING_FEATURE_MISMATCH"],
    "This three-word code belongs to a different feature. Join from the same feature as the creator (for example SSH to SSH or Remote Control to Remote Control), or ask for a new matching invitation.",
    "这个三词码属于另一项功能。请在与创建方相同的功能中加入（例如 SSH 对 SSH、远程控制对远程控制），或请对方重新发送匹配的邀请。",
  ],
  [
    ["REMOTE_POINTER_MOVE_REJECTED"],
    "The controlled computer rejected pointer movement, so remote control stopped safely. Check that it is on an accessible regular desktop and have its local user review input permissions before retrying.",
    "被控电脑拒绝了指针移动，远程控制已安全停止。请确认它处于可访问的普通桌面，并请其本地用户检查输入权限后再重试。",
  ],
  [
    ["SCREEN_PEER_APPROVAL_TIMEOUT"],
    "Waiting for the other device to approve timed out. Check that its client is still running, then reconnect.",
    "等待对方设备批准超时。请确认对方客户端仍在运行，然后重新连接。",
  ],
  [
    ["SCREEN_PRESENTATION_FAILED"],
    "Video presentation was interrupted and the connection ended. Reconnect to try again.",
    "视频显示中断，连接已结束。请重新连接再试。",
  ],
  [
    ["PAIRING_INVITATION_EXPIRED"],
    "This invitation has expired. Create a new invitation or ask the other person to share a new one.",
    "此邀请已过期。请创建新邀请，或请对方重新分享一个。",
  ],
  [
    ["PAIRING_TRANSPORT_CLOSED"],
    "The pairing channel closed. Confirm the other device is still waiting and retry with the same invitation, or create a new one if it expired.",
    "配对通道已关闭。请确认对方设备仍在等待，并用同一邀请重试；如已过期，请创建新邀请。",
  ],
  [
    ["TERMINAL_CLOSED_BEFORE_READY"],
    "The SSH terminal disconnected before it was ready. Confirm the other device is still awaiting approval, then create a new invitation.",
    "SSH 终端在就绪前断开。请确认对方设备仍在等待批准，然后创建新邀请。",
  ],
  [
    ["TERMINAL_PEER_TIMEOUT"],
    "The SSH connection stopped receiving responses. Check both devices’ networks and reconnect.",
    "SSH 连接已收不到响应。请检查两台设备的网络后重新连接。",
  ],
  [
    ["CLIENT_SAVED_INVITATION_UNSUPPORTED"],
    "The terminal client cannot join saved invitations yet. Turn off connection saving in Settings → Connections & devices, then create a one-time invitation.",
    "终端客户端暂不支持加入已保存的邀请。请在“设置 → 连接与设备”中关闭连接保存，然后创建一次性邀请。",
  ],
  [
    ["PAIRING_ATTEMPTS_EXHAUSTED"],
    "The verification code was entered incorrectly four times. This invitation is no longer valid. Create a new invitation and join again.",
    "验证码已输错四次，此邀请已失效。请创建新邀请后重新加入。",
  ],
  [
    ["REMOTE_INPUT_RELEASE_FAILED"],
    "Remote control ended, but the system could not release some keys or mouse buttons. Check for held input on the controlled computer and resolve it before reconnecting.",
    "远程控制已结束，但系统未能释放部分按键或鼠标按钮。请在被控电脑上检查是否有按住的输入并处理后再重新连接。",
  ],
  [
    ["REMOTE_TARGET_NOT_FOREGROUND"],
    "The selected window is not in the foreground on the controlled computer, so remote input stopped. Bring that window to the foreground on the controlled computer, then reconnect.",
    "所选窗口不在被控电脑的前台，远程输入已停止。请在被控电脑上将该窗口切到前台，然后重新连接。",
  ],
  [
    ["REMOTE_ELEVATED_PROCESS_DENIED"],
    "The host client is running as administrator, so remote input cannot start. Reopen the client without administrator privileges, then create an invitation.",
    "主机客户端正以管理员身份运行，无法启动远程输入。请不带管理员权限重新打开客户端，然后创建邀请。",
  ],
  [
    ["REMOTE_SECURE_DESKTOP_DENIED", "REMOTE_DESKTOP_UNAVAILABLE"],
    "The controlled computer is not on an accessible regular desktop, so remote input stopped. Return to the regular desktop on that computer, then reconnect.",
    "被控电脑不在可访问的普通桌面，远程输入已停止。请在该电脑上回到普通桌面，然后重新连接。",
  ],
  [
    ["REMOTE_STOP_HOTKEY_UNAVAILABLE"],
    "The emergency stop shortcut is unavailable, so remote control did not start. End other remote-control sessions, then reconnect.",
    "紧急停止快捷键不可用，远程控制未启动。请结束其他远程控制会话，然后重新连接。",
  ],
  [
    ["SAVED_RECONNECT_FAILED", "SAVED_PEER_UNAVAILABLE"],
    "Reconnection did not complete. Check that the peer is online, the shared service is running, and access is still valid. Then retry from Active connections.",
    "重新连接未完成。请确认对方在线、共享的服务正在运行且访问仍然有效，然后在“活动连接”中重试。",
  ],
  [
    ["SCREEN_PEER_FAILED"],
    "The other device ended sharing because of an error. Ask them to check the shared window and reconnect.",
    "对方设备因错误结束了共享。请对方检查共享的窗口后重新连接。",
  ],
  [
    ["PAIRING_LINK_INVALID"],
    "This invitation link is invalid or belongs to another feature. Ask the other person to copy the complete invitation link again.",
    "此邀请链接无效或属于其他功能。请对方重新复制完整的邀请链接。",
  ],
  [["SCREEN_WINDOW_GONE"], "The selected window has closed. Refresh the window list and select it again.", "所选窗口已关闭。请刷新窗口列表后重新选择。"],
  [["SCREEN_SOURCE_INVALID"], "The sharing source is no longer available. Select a window or display again.", "共享来源已不可用。请重新选择窗口或显示器。"],
];

// Tested against the text in small letters, except the first row, which tests the text as it is.
const savedRows: Row[] = [
  [["SAVED_CONNECTION_CAPACITY_REACHED"], "Saved connection storage is full. New connections cannot be saved.", "已保存连接的存储空间已满，无法保存新连接。"],
  [
    ["saved_session_version_required"],
    "Both clients must support the current saved reconnect protocol. Update both clients and retry.",
    "双方客户端都必须支持当前的保存重连协议。请更新双方客户端后重试。",
  ],
  [["saved_connection_expired"], "Saved access has expired. Create a new invitation.", "已保存的访问权限已过期。请创建新邀请。"],
  [["saved_connection_revoked"], "Saved access was revoked. Create a new invitation.", "已保存的访问权限已被撤销。请创建新邀请。"],
  [["saved_connection_paused"], "Saved access is paused. Resume it before reconnecting.", "已保存的访问权限已暂停。请先恢复再重新连接。"],
  [["window", "capture_window"], "Window capture cannot be remembered. Choose the desktop or a region instead.", "窗口捕获无法被记住。请改为选择桌面或区域。"],
  [
    ["credential", "account", "cross_account"],
    "SSH credentials from another account cannot be remembered. Verify with the current account.",
    "来自其他账户的 SSH 凭据无法被记住。请使用当前账户验证。",
  ],
  [["remember", "saved"], "The connection could not be saved. Check the input and try again.", "无法保存此连接。请检查输入后重试。"],
];

const unavailableHint = "Terminal unavailable. Check Linux and shell components, then retry.";
const elevatedHint = "Restart Cadrem as a regular user, without administrator privileges.";
const directoryHint = "Folder unavailable. Choose another folder.";

// Codes of the terminal start failures and the English text of each, translated through the
// terminal texts.
const terminalRows: [codes: string[], en: string][] = [
  [["TERMINAL_PORT_UNAVAILABLE"], "Select an available port"],
  [["TERMINAL_ACCOUNT"], "Account verification expired. Verify again."],
  [["SSH_SERVICE_UNAVAILABLE"], "The selected SSH service is unavailable. Check again and select a port."],
  [["BYTE_LIMIT", "RESOURCE_LIMIT"], "This connection reached its transfer limit. Create a new invitation."],
  [["TERMINAL_UNAVAILABLE", "TERMINAL_UNSUPPORTED"], unavailableHint],
  [["CONSENT_DENIED"], "Terminal access was declined. Ask for a new invitation."],
  [["PEER_CANCELED"], "The peer canceled this connection. Ask for a new invitation."],
  [["ACCESS_EXPIRED"], "Terminal access expired. Create a new invitation to continue."],
  [["INVITATION_EXPIRED"], "Invitation expired. Create a new one."],
  [["APPROVAL_TIMEOUT"], "Approval timed out. Create a new invitation."],
  [["VERSION_MISMATCH", "PROTOCOL_INVALID"], "Client versions are incompatible. Update both clients and create a new invitation."],
  [["ELEVATED"], elevatedHint],
  [["DIRECTORY"], directoryHint],
];

const zhFirst = (locale: string) => locale.startsWith("zh");

function match(rows: Row[], text: string, locale: string, lower = false): string {
  for (let i = 0; i < rows.length; i++) {
    const [codes, en, zh] = rows[i];
    const subject = lower && i > 0 ? text.toLowerCase() : text;
    if (codes.some((c) => subject.includes(c))) return zhFirst(locale) ? zh : en;
  }
  return "";
}

// The failure text of a connection, or "" when none matches.
export function failureText(text: string, locale: string): string {
  return match(failureRows, text, locale);
}

// The saved-connection text; anything unmatched is the text itself.
export function savedText(text: string, locale: string): string {
  return match(savedRows, text, locale, true) || text;
}

export function savedCapacityText(text: string, locale: string): string {
  return text.includes("SAVED_CONNECTION_CAPACITY_REACHED") ? match(savedRows.slice(0, 1), text, locale) : "";
}

export function terminalFailureText(text: string, locale: string, provide: boolean): string {
  const say = makeSay(locale);
  const found = terminalRows.find(([codes]) => codes.some((c) => text.includes(c)));
  if (found) return say(found[1]);
  return say(
    provide
      ? "The local invitation is not ready. Retry, or check the connection log if it fails again."
      : "Connection interrupted. Check that the peer is online or request a new invitation.",
  );
}

// The hint of a terminal check code that is not ready.
export function terminalHint(code: string, locale: string): string {
  const say = makeSay(locale);
  if (code.includes("PORT")) return say("Select an available port");
  if (code.includes("ACCOUNT")) return say("Account verification expired. Verify again.");
  if (code.includes("ELEVATED")) return say(elevatedHint);
  if (code.includes("DIRECTORY")) return say(directoryHint);
  return say(unavailableHint);
}

export function testFailureText(text: string, locale: string): string {
  const zh = zhFirst(locale);
  if (text.includes("COOLDOWN")) return zh ? "请等待 10 秒后再测试。" : "Wait 10 seconds before testing again.";
  if (text.includes("UNSUPPORTED")) return zh ? "对方不支持连接测试。请更新双方客户端。" : "The peer does not support connection tests. Update both clients.";
  if (text.includes("CANCELED")) return zh ? "测试已取消。" : "Test cancelled.";
  if (text.includes("TIMEOUT")) return zh ? "测试超时。请检查连接后重试。" : "The test timed out. Check the connection and retry.";
  return (zh ? "测试未完成：" : "Test did not complete: ") + text;
}
