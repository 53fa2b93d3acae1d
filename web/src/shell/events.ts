export const events = {
  screenState: "cadrem-screen-state",
  remoteState: "cadrem-remote-state",
  chatNew: "cadrem-chat-new",
  chatBackup: "cadrem-chat-backup",
  chatStateChanged: "cadrem-chat-state-changed",
  backupChanged: "cadrem-backup-changed",
  defaultsChanged: "cadrem-defaults-changed",
} as const;

export function raise(name: string, detail?: string): void {
  window.dispatchEvent(detail === undefined ? new Event(name) : new CustomEvent(name, { detail }));
}
