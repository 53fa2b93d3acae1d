import { useCallback, useEffect, useRef, useState } from "react";
import { call, errorText } from "../../api/call";
import { usePoll } from "../../api/usePoll";
import { sentence } from "../../i18n/lookup";
import { events, raise } from "../../shell/events";
import { PortableBackupDialog } from "./PortableBackupDialog";

export interface BackupSettings {
  enabled: boolean;
  hours: number;
  keep: number;
  directory: string;
  last?: string;
  error?: string;
}

export const backupReloadMs = 15000;

export interface BackupPanelProps {
  language: string;
  // Told while an operation runs, so a hosting dialog can stay open.
  onBusy?: (busy: boolean) => void;
  // Run after a restore (the chat page reloads its state).
  onRestored?: () => Promise<void> | void;
}

export function backupFailureText(language: string, reason: unknown): { text: string; error: boolean } {
  const s = (zh: string, en: string) => sentence(language, zh, en);
  const text = errorText(reason);
  if (text.includes("CHAT_BACKUP_CANCELLED")) return { text: s("已取消，数据未更改。", "Cancelled. No data changed."), error: false };
  if (text.includes("CHAT_LOCAL_BACKUP_ACCOUNT"))
    return { text: s("当前 Linux 用户无法解密此备份。", "This Linux user cannot decrypt this backup."), error: true };
  return { text: s("请检查备份文件、文件夹权限和可用空间。", "Check the backup file, folder access and free space."), error: true };
}

// The automatic backup schedule, local restore and the portable backups.
export function BackupPanel({ language, onBusy, onRestored }: BackupPanelProps) {
  const s = (zh: string, en: string) => sentence(language, zh, en);
  const [settings, setSettings] = useState<BackupSettings | null>(null);
  const [loadError, setLoadError] = useState(false);
  const [busy, setBusy] = useState(false);
  const [feedback, setFeedback] = useState<{ text: string; error: boolean } | null>(null);
  const [confirmRestore, setConfirmRestore] = useState(false);
  const [portable, setPortable] = useState<"export" | "restore" | null>(null);
  const running = useRef(false);

  const load = useCallback(async () => {
    try {
      setSettings(await call("ChatBackupSettings"));
      setLoadError(false);
    } catch {
      setLoadError(true);
    }
  }, []);

  usePoll(load, backupReloadMs);
  useEffect(() => {
    const onChange = () => void load();
    window.addEventListener(events.backupChanged, onChange);
    return () => window.removeEventListener(events.backupChanged, onChange);
  }, [load]);

  const run = async (action: () => Promise<unknown>, success: string, after?: () => Promise<void> | void) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    onBusy?.(true);
    setFeedback(null);
    try {
      const reply = await action();
      if (reply && typeof reply === "object" && "directory" in reply) setSettings(reply as BackupSettings);
      setFeedback({ text: success, error: false });
      raise(events.backupChanged);
      await after?.();
    } catch (e) {
      setFeedback(backupFailureText(language, e));
    } finally {
      running.current = false;
      setBusy(false);
      onBusy?.(false);
    }
  };

  const save = (change: Partial<BackupSettings>) => {
    if (!settings) return;
    const next = { ...settings, ...change };
    void run(() => call("ChatSaveBackupSettings", JSON.stringify(next)), s("备份设置已保存", "Backup settings saved"));
  };

  const frequencies: [number, string, string][] = [
    [1, "每小时", "Hourly"],
    [6, "每 6 小时", "Every 6 hours"],
    [24, "每天", "Daily"],
    [168, "每周", "Weekly"],
  ];

  return (
    <div className="backup-panel" aria-busy={busy}>
      {loadError && <p role="alert">{s("无法加载设置。请重新打开后重试。", "Unable to load settings. Reopen to retry.")}</p>}
      {settings && (
        <div className="backup-rows">
          <label>
            <input
              type="checkbox"
              role="switch"
              checked={settings.enabled}
              disabled={busy}
              onChange={(e) => save({ enabled: e.target.checked })}
            />
            {s("自动备份", "Automatic backups")}
          </label>
          <label>
            {s("频率", "Frequency")}
            <select value={settings.hours} disabled={busy} onChange={(e) => save({ hours: Number(e.target.value) })}>
              {frequencies.map(([h, zh, en]) => (
                <option key={h} value={h}>
                  {s(zh, en)}
                </option>
              ))}
            </select>
          </label>
          <label>
            {s("保留份数", "Copies to keep")}
            <select value={settings.keep} disabled={busy} onChange={(e) => save({ keep: Number(e.target.value) })}>
              {[3, 7, 14, 30].map((n) => (
                <option key={n} value={n}>
                  {s("最新", "Latest")} {n}
                </option>
              ))}
            </select>
          </label>
          <p>
            {s("备份文件夹", "Backup folder")}: <code>{settings.directory}</code>{" "}
            <button
              type="button"
              disabled={busy}
              onClick={() =>
                void run(
                  () => call("ChatChooseBackupDirectory"),
                  s("新备份将使用此文件夹。已有文件保留在原处。", "New backups use this folder. Existing files remain in place."),
                )
              }
            >
              {s("更改", "Change")}
            </button>
          </p>
          <p>{settings.last ? new Date(settings.last).toLocaleString(language) : s("还没有自动备份", "No automatic backup yet")}</p>
          {settings.error && (
            <p role="alert">{s("最近一次备份失败。请检查文件夹后重试。", "The latest backup failed. Check the folder and retry.")}</p>
          )}
        </div>
      )}
      <div className="backup-actions">
        <button type="button" disabled={busy} onClick={() => void run(() => call("ChatBackupNow"), s("加密备份已保存", "Encrypted backup saved"))}>
          {s("立即备份", "Back up now")}
        </button>
        <button type="button" disabled={busy} onClick={() => setConfirmRestore(true)}>
          {s("恢复本地备份", "Restore local backup")}
        </button>
        <button type="button" disabled={busy} onClick={() => setPortable("export")}>
          {s("便携备份", "Portable backup")}
        </button>
      </div>
      {confirmRestore && (
        <div className="backup-warning" role="alert">
          <p>{s("恢复会替换当前的聊天数据。", "Restoring replaces the current chat data.")}</p>
          <button
            type="button"
            disabled={busy}
            onClick={() => void run(() => call("ChatRestoreLocalBackup"), s("聊天数据已恢复", "Chat data restored"), onRestored)}
          >
            {s("确认并选择备份", "Confirm & choose backup")}
          </button>
        </div>
      )}
      {busy && <p role="status">{s("正在处理。请完成已打开的系统对话框…", "Working. Complete any open system dialog…")}</p>}
      {feedback && <p role={feedback.error ? "alert" : "status"}>{feedback.text}</p>}
      {portable && (
        <PortableBackupDialog
          language={language}
          mode={portable}
          onMode={setPortable}
          onClose={() => setPortable(null)}
          onRestored={onRestored}
        />
      )}
    </div>
  );
}
