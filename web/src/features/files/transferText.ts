// The file-transfer dialog's records, labels, failure texts and rate samples.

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

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KiB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(2)} MiB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GiB`;
}

export function connectionPathLabel(path: string): string {
  if (path === "private") return "Private network direct";
  if (path === "loopback") return "Local machine direct";
  if (path === "internet") return "Internet direct";
  return "Direct connection";
}

// What a failed action or poll shows; null for a cancelled choice, which shows nothing.
export function failureText(error: string): string | null {
  if (error === "FILE_TRANSFER_SOURCE_CANCELLED" || error === "FILE_TRANSFER_DESTINATION_CANCELLED") return null;
  if (error.includes("TOO_LARGE")) return "The file exceeds the 20 GiB limit.";
  if (error.includes("TARGET_BUSY")) return "Another transfer is using this destination. Choose another location or retry after it finishes.";
  if (error.includes("TARGET_EXISTS")) return "The destination already exists. Choose a new filename.";
  if (error.includes("DIGEST")) return "File verification failed. Unverified content was not saved as the destination.";
  return "Operation did not complete: " + error;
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
export function transferText(error: string): string {
  for (const [match, text] of rules) if (match(error)) return text;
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

export function remainingText(total: number, bytes: number, rate: number | null): string {
  if (rate === null || rate <= 0) return "—";
  const secs = Math.ceil((total - bytes) / rate);
  return secs < 60 ? `${secs} s` : `${Math.ceil(secs / 60)} min`;
}

// The progress bar: maximum at least 1; a complete empty file is full.
export function progressBar(p: Progress): { max: number; value: number } {
  const max = Math.max(p.total, 1);
  if (p.phase === "complete" && p.total === 0) return { max, value: 1 };
  return { max, value: Math.min(p.bytes, p.total) };
}
