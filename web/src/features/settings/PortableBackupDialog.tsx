import { useState } from "react";
import { call, errorText } from "../../api/call";
import { sentence } from "../../i18n/lookup";
import { checkPassword, type PasswordMode } from "./rules";

export interface PortableBackupDialogProps {
  language: string;
  mode: PasswordMode;
  onMode: (mode: PasswordMode) => void;
  onClose: () => void;
  onRestored?: () => Promise<void> | void;
}

// Password-protected backups to and from a file the service asks for.
export function PortableBackupDialog({ language, mode, onMode, onClose, onRestored }: PortableBackupDialogProps) {
  const s = (zh: string, en: string) => sentence(language, zh, en);
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [agreed, setAgreed] = useState(false);
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  const check = checkPassword(mode, password, confirm, agreed);

  const submit = async () => {
    if (!check.ok || busy) return;
    setBusy(true);
    setMessage("");
    try {
      await call(mode === "export" ? "ChatExportBackup" : "ChatRestoreBackup", password);
      setPassword("");
      setConfirm("");
      if (mode === "export") {
        setMessage(s("加密备份已保存", "Encrypted backup saved"));
      } else {
        setMessage(s("聊天数据已恢复", "Chat data restored"));
        try {
          await onRestored?.();
        } catch {
          setMessage(s("数据已恢复。请重新打开应用以刷新列表。", "Data restored. Reopen the app to refresh the list."));
        }
      }
    } catch (e) {
      const text = errorText(e);
      if (text.includes("CHAT_BACKUP_CANCELLED")) setMessage(s("已取消，未更改任何数据。", "Cancelled. No data was changed."));
      else if (text.includes("PASSWORD_OR_DATA"))
        setMessage(s("密码错误或备份已损坏。请检查后重试。", "The password is incorrect or the backup is damaged. Check and retry."));
      else if (mode === "restore")
        setMessage(s("恢复失败。请检查密码、文件和可用磁盘空间。", "Restore failed. Check the password, file and available disk space."));
      else setMessage(s("导出失败。请检查目标位置或换一个文件名。", "Export failed. Check the destination or choose a new filename."));
    } finally {
      setBusy(false);
    }
  };

  const close = () => {
    if (busy) return;
    setPassword("");
    setConfirm("");
    setAgreed(false);
    onClose();
  };

  return (
    <div role="dialog" aria-label={s("便携备份", "Portable backup")} className="portable-backup">
      <div role="tablist">
        {(["export", "restore"] as PasswordMode[]).map((m) => (
          <button key={m} type="button" role="tab" aria-selected={mode === m} disabled={busy} onClick={() => onMode(m)}>
            {m === "export" ? s("导出", "Export") : s("恢复", "Restore")}
          </button>
        ))}
      </div>
      <label>
        {s("密码", "Password")}
        <input
          type={shown ? "text" : "password"}
          maxLength={1024}
          value={password}
          disabled={busy}
          onChange={(e) => setPassword(e.target.value)}
        />
      </label>
      <button type="button" onClick={() => setShown(!shown)}>
        {shown ? s("隐藏", "Hide") : s("显示", "Show")}
      </button>
      {mode === "export" ? (
        <label>
          {s("确认密码", "Confirm password")}
          <input type={shown ? "text" : "password"} maxLength={1024} value={confirm} disabled={busy} onChange={(e) => setConfirm(e.target.value)} />
        </label>
      ) : (
        <label>
          <input type="checkbox" checked={agreed} disabled={busy} onChange={(e) => setAgreed(e.target.checked)} />
          {s("我了解这会替换当前的聊天数据", "I understand this replaces the current chat data")}
        </label>
      )}
      {mode === "export" && confirm !== "" && check.mismatch && <p>{s("两次输入的密码还不一致。", "The passwords do not match yet.")}</p>}
      <button type="button" disabled={!check.ok || busy} onClick={() => void submit()}>
        {mode === "export" ? s("导出", "Export") : s("恢复", "Restore")}
      </button>
      <button type="button" disabled={busy} onClick={close}>
        {s("关闭", "Close")}
      </button>
      {message && <p role="status">{message}</p>}
    </div>
  );
}
