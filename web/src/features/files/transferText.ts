// The file-transfer dialog's records, labels, failure texts and rate samples.
import { formatSize } from "../../components/fileSize";

export interface Offer {
  transferId: string;
  name: string;
  size: number;
  sha256: string;
  chunkBytes: number;
}

export interface Progress {
  transferId: string;
  name: string;
  phase: string;
  bytes: number;
  total: number;
  resumedBytes?: number;
  error?: string;
  canDiscard?: boolean;
}

export interface SessionSnapshot {
  id: string;
  role: "sender" | "receiver" | string;
  phase: string;
  invitation?: string;
  offers?: Offer[];
  transfers?: Progress[];
  error?: string;
  connectionPath?: string;
  preparation?: Progress;
}

const phases: Record<string, [string, string]> = {
  preparing: ["Verifying source file", "正在校验源文件"],
  verifying: ["Verifying saved progress", "正在校验已保存的进度"],
  connecting: ["Waiting for connection", "正在等待连接"],
  ready: ["Connected", "已连接"],
  offering: ["Awaiting acceptance", "等待对方接收"],
  offer: ["Pending acceptance", "等待接收"],
  sending: ["Sending", "正在发送"],
  receiving: ["Receiving", "正在接收"],
  complete: ["Complete", "已完成"],
  cancelled: ["Cancelled", "已取消"],
  failed: ["Failed", "失败"],
  closed: ["Closed", "已关闭"],
};

// The dialog's Chinese texts by their English ones.
const zhTexts: Record<string, string> = {
  "File transfer": "文件传输",
  Close: "关闭",
  "Create a separate file session or paste a file invitation. Both clients must support file transfer. Closing this window ends the file session.":
    "创建单独的文件会话，或粘贴文件邀请。双方客户端都必须支持文件传输。关闭此窗口会结束文件会话。",
  "File invitation": "文件邀请",
  "Paste a file transfer invitation": "粘贴文件传输邀请",
  "Create file invitation": "创建文件邀请",
  "Join file session": "加入文件会话",
  "Share this file invitation": "分享此文件邀请",
  Copied: "已复制",
  "Copy invitation": "复制邀请",
  "One file per session, up to 20 GiB. Sending starts after the recipient chooses a destination and accepts. Completion requires a saved-file acknowledgement.":
    "每个会话一个文件，最大 20 GiB。接收方选择保存位置并接受后开始发送。完成需要对方确认文件已保存。",
  "Disconnection or ending the session keeps received progress. Reconnect and choose the same source and destination to resume. Cancelling discards progress. Both clients need the version supporting 20 GiB.":
    "断开连接或结束会话会保留已接收的进度。重新连接并选择相同的源文件和保存位置即可继续。取消会丢弃进度。双方客户端都需要支持 20 GiB 的版本。",
  "File session": "文件会话",
  "Send file": "发送文件",
  "Receive file": "接收文件",
  "Identifies the selected address path. Private addresses may also belong to a VPN and do not prove a shared LAN.":
    "表示所选的地址路径。私有地址也可能属于 VPN，并不能证明处于同一局域网。",
  "Private network direct": "私有网络直连",
  "Local machine direct": "本机直连",
  "Internet direct": "互联网直连",
  "Direct connection": "直接连接",
  "Choose a file to send": "选择要发送的文件",
  Refresh: "刷新",
  "End file session": "结束文件会话",
  "File verification": "文件校验",
  "Choose destination and receive": "选择保存位置并接收",
  Decline: "拒绝",
  "Checking file integrity. End the file session at any time to cancel.": "正在检查文件完整性。可随时结束文件会话以取消。",
  "Transfer rate": "传输速率",
  "Estimated remaining": "预计剩余",
  "Resumed from saved progress: ": "已从保存的进度继续：",
  "Cancel and discard progress": "取消并丢弃进度",
  "Delete saved progress": "删除已保存的进度",
  "Deleting removes this transfer’s saved progress and cannot be undone.": "删除会移除此传输已保存的进度，且无法撤销。",
  " s": " 秒",
  " min": " 分钟",
  "The file exceeds the 20 GiB limit.": "文件超过 20 GiB 上限。",
  "Another transfer is using this destination. Choose another location or retry after it finishes.":
    "另一个传输正在使用此保存位置。请选择其他位置，或在其完成后重试。",
  "The destination already exists. Choose a new filename.": "保存位置已存在同名文件。请使用新的文件名。",
  "File verification failed. Unverified content was not saved as the destination.": "文件校验失败。未经校验的内容没有保存到目标位置。",
  "Operation did not complete: ": "操作未完成：",
  "The transfer reached its processing limit and reception stopped. Update both clients, then delete the saved progress if you want to receive it again.":
    "传输已达到处理上限，接收已停止。请更新双方客户端；如需重新接收，请先删除已保存的进度。",
  "The file exceeds the 20 GiB limit. Choose a file no larger than 20 GiB; you can keep this session.":
    "文件超过 20 GiB 上限。请选择不超过 20 GiB 的文件；此会话可以保留。",
  "The file connection could not be established. Check the network and the other client, then create a new invitation to retry.":
    "无法建立文件连接。请检查网络和对方客户端，然后创建新邀请重试。",
  "The sender’s source file changed and this transfer did not complete. Ask them to select the file again and create a new invitation.":
    "发送方的源文件已更改，此传输未完成。请对方重新选择文件并创建新邀请。",
  "The peer’s file operation failed and this transfer did not complete. Ask them to check their error message, then create a new file session.":
    "对方的文件操作失败，此传输未完成。请对方查看错误信息，然后创建新的文件会话。",
  "The file was saved, but temporary data cleanup and final peer confirmation are still incomplete. Keep the saved file and check with the peer before sending again.":
    "文件已保存，但临时数据清理和对方的最终确认仍未完成。请保留已保存的文件，再次发送前先与对方确认。",
  "The file was saved, but temporary data cleanup is incomplete. Keep the saved file to avoid receiving it again.":
    "文件已保存，但临时数据清理未完成。请保留已保存的文件，以免重复接收。",
  "The system has not confirmed that the file was saved. Keep the current file and saved progress while checking the storage device.":
    "系统尚未确认文件已保存。检查存储设备期间，请保留当前文件和已保存的进度。",
  "The file was saved, but final peer confirmation did not finish. Check with the peer before sending again.":
    "文件已保存，但对方的最终确认未完成。再次发送前请先与对方确认。",
  "The connection closed. Reconnect and choose the same source and destination to resume saved progress.":
    "连接已关闭。请重新连接，并选择相同的源文件和保存位置以继续已保存的进度。",
  "The file invitation expired. Create a new invitation.": "文件邀请已过期。请创建新邀请。",
  "Invalid file invitation. Paste the complete file transfer invitation.": "文件邀请无效。请粘贴完整的文件传输邀请。",
  "The file transfer versions are incompatible. Update both clients.": "文件传输版本不兼容。请更新双方客户端。",
  "Saved progress does not match the file. Check the destination; to remove this record, use “Delete saved progress” when the transfer is terminal.":
    "已保存的进度与文件不符。请检查保存位置；如需移除此记录，请在传输结束后使用“删除已保存的进度”。",
  "The source file changed. Choose it again.": "源文件已更改。请重新选择。",
  "The wait timed out. Create a new file session.": "等待超时。请创建新的文件会话。",
  "The saved progress cannot be deleted right now. Keep the destination file and check the transfer state before retrying.":
    "暂时无法删除已保存的进度。请保留目标文件，并在重试前检查传输状态。",
  "File verification failed. The destination was not saved.": "文件校验失败。目标文件未保存。",
  "The file operation did not complete. Check the file and destination, then create a new file session.":
    "文件操作未完成。请检查文件和保存位置，然后创建新的文件会话。",
};

export type Say = (en: string) => string;
const same: Say = (en) => en;

// The dialog's texts in the page language: Chinese for "zh", else English.
export function fileSay(zh: boolean): Say {
  return zh ? (en) => zhTexts[en] ?? phases[phaseOf(en)]?.[1] ?? en : same;
}

const phaseOf = (en: string) => Object.keys(phases).find((k) => phases[k][0] === en) ?? "";

export function hasChineseText(en: string): boolean {
  return en in zhTexts || phaseOf(en) !== "";
}

export function isChinese(lang = document.documentElement.lang): boolean {
  return lang.toLowerCase().startsWith("zh");
}

export function phaseLabel(phase: string, zh = false): string {
  const p = phases[phase];
  return p ? p[zh ? 1 : 0] : phase;
}

export function terminalPhase(phase: string): boolean {
  return phase === "complete" || phase === "cancelled" || phase === "failed" || phase === "closed";
}

export { formatSize };

export function connectionPathLabel(path: string, say: Say = same): string {
  if (path === "private") return say("Private network direct");
  if (path === "loopback") return say("Local machine direct");
  if (path === "internet") return say("Internet direct");
  return say("Direct connection");
}

// What a failed action or poll shows; null for a cancelled choice, which shows nothing.
export function failureText(error: string, say: Say = same): string | null {
  if (error === "FILE_TRANSFER_SOURCE_CANCELLED" || error === "FILE_TRANSFER_DESTINATION_CANCELLED") return null;
  if (error.includes("TOO_LARGE")) return say("The file exceeds the 20 GiB limit.");
  if (error.includes("TARGET_BUSY")) return say("Another transfer is using this destination. Choose another location or retry after it finishes.");
  if (error.includes("TARGET_EXISTS")) return say("The destination already exists. Choose a new filename.");
  if (error.includes("DIGEST")) return say("File verification failed. Unverified content was not saved as the destination.");
  return say("Operation did not complete: ") + error;
}

type Rule = [(e: string) => boolean, string];
const has = (s: string) => (e: string) => e.includes(s);
const rules: Rule[] = [
  [has("FILE_TRANSFER_FRAME_BUDGET_EXHAUSTED"), "The transfer reached its processing limit and reception stopped. Update both clients, then delete the saved progress if you want to receive it again."],
  [has("FILE_TRANSFER_TOO_LARGE"), "The file exceeds the 20 GiB limit. Choose a file no larger than 20 GiB; you can keep this session."],
  [has("CONNECTION_FAILED"), "The file connection could not be established. Check the network and the other client, then create a new invitation to retry."],
  [has("PEER_SOURCE_CHANGED"), "The sender’s source file changed and this transfer did not complete. Ask them to select the file again and create a new invitation."],
  [has("PEER_FAILED"), "The peer’s file operation failed and this transfer did not complete. Ask them to check their error message, then create a new file session."],
  [(e) => e.includes("COMMIT_CLEANUP_PENDING") && e.includes("PEER_UNCONFIRMED"), "The file was saved, but temporary data cleanup and final peer confirmation are still incomplete. Keep the saved file and check with the peer before sending again."],
  [has("COMMIT_CLEANUP_PENDING"), "The file was saved, but temporary data cleanup is incomplete. Keep the saved file to avoid receiving it again."],
  [has("COMMIT_DURABILITY_FAILED"), "The system has not confirmed that the file was saved. Keep the current file and saved progress while checking the storage device."],
  [has("PEER_UNCONFIRMED"), "The file was saved, but final peer confirmation did not finish. Check with the peer before sending again."],
  [(e) => e.includes("TRANSPORT_CLOSED") || e.includes("SESSION_CLOSED"), "The connection closed. Reconnect and choose the same source and destination to resume saved progress."],
  [has("INVITATION_EXPIRED"), "The file invitation expired. Create a new invitation."],
  [has("INVITATION_INVALID"), "Invalid file invitation. Paste the complete file transfer invitation."],
  [has("PROTOCOL"), "The file transfer versions are incompatible. Update both clients."],
  [has("CHECKPOINT"), "Saved progress does not match the file. Check the destination; to remove this record, use “Delete saved progress” when the transfer is terminal."],
  [has("TARGET_BUSY"), "Another transfer is using this destination. Choose another location or retry after it finishes."],
  [has("TARGET_EXISTS"), "The destination already exists. Choose a new filename."],
  [has("SOURCE_CHANGED"), "The source file changed. Choose it again."],
  [has("TIMEOUT"), "The wait timed out. Create a new file session."],
  [has("DISCARD_UNAVAILABLE"), "The saved progress cannot be deleted right now. Keep the destination file and check the transfer state before retrying."],
  [has("DIGEST"), "File verification failed. The destination was not saved."],
  [has("FILE_TRANSFER_"), "The file operation did not complete. Check the file and destination, then create a new file session."],
];

// The first matching row, in the table's order; an unmatched text as it is.
export function transferText(error: string, say: Say = same): string {
  for (const [match, text] of rules) if (match(error)) return say(text);
  return error;
}

interface Sample {
  at: number;
  bytes: number;
  phase: string;
  resumed: number;
}

// The rate of one transfer from consecutive snapshots (bytes per second), or null.
export class RateSampler {
  private last: Sample | null = null;
  rate: number | null = null;

  update(p: Progress, now: number): number | null {
    const s: Sample = { at: now, bytes: p.bytes, phase: p.phase, resumed: p.resumedBytes ?? 0 };
    const prev = this.last;
    if (prev && now - prev.at > 2500) this.rate = null;
    if (
      prev &&
      now - prev.at <= 2500 &&
      prev.phase === s.phase &&
      prev.resumed === s.resumed &&
      s.bytes >= prev.bytes &&
      now - prev.at > 50
    ) {
      this.rate = ((s.bytes - prev.bytes) * 1000) / (now - prev.at);
    } else {
      this.rate = null;
    }
    this.last = s;
    return this.rate;
  }
}

export function rateText(rate: number | null): string {
  return rate === null ? "—" : `${formatSize(rate)}/s`;
}

export function remainingText(total: number, bytes: number, rate: number | null, say: Say = same): string {
  if (rate === null || rate <= 0) return "—";
  const secs = Math.ceil((total - bytes) / rate);
  return secs < 60 ? `${secs}${say(" s")}` : `${Math.ceil(secs / 60)}${say(" min")}`;
}

// The progress bar: maximum at least 1; a complete empty file is full.
export function progressBar(p: Progress): { max: number; value: number } {
  const max = Math.max(p.total, 1);
  if (p.phase === "complete" && p.total === 0) return { max, value: 1 };
  return { max, value: Math.min(p.bytes, p.total) };
}
