import { sentence, type Lookup } from "../../i18n/lookup";
import "./settings.css";

// A file of the service's data folder that it could not use, and why (the service's code).
export interface FileWarning {
  file: string;
  code: string;
}

// The shell's notice when a settings file failed to load: the general text, then each file by
// name with the reason, so that a user who edited or restored one knows what to mend.
export function SettingsFileWarning({ t, language, warnings = [] }: { t: Lookup; language: string; warnings?: FileWarning[] }) {
  const s = (zh: string, en: string) => sentence(language, zh, en);
  const reason = (code: string) => {
    if (code.includes("OWNER_MISMATCH")) return s("属于另一个用户，未读取。", "belongs to another user, so it was not read.");
    if (code.includes("NOT_REGULAR") || code.includes("SYMLINK")) return s("不是普通文件，未读取。", "is not a regular file, so it was not read.");
    return s("无法使用", "could not be used") + " (" + code + ")";
  };
  return (
    <div className="status-notice settings-file-warning" role="status">
      <span>{t(908)}</span>
      {warnings.map((w) => (
        <span key={w.file} className="settings-file-warning-detail" data-file={w.file}>
          <code>{w.file}</code> {reason(w.code)}
        </span>
      ))}
    </div>
  );
}
