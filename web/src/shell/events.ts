export const events = {
  screenState: "cadrem-screen-state",
  remoteState: "cadrem-remote-state",
  chatNew: "cadrem-chat-new",
  chatBackup: "cadrem-chat-backup",
  // "Show all chats" in the sidebar's list: the chat page opens its recent chats dialog.
  chatShowAll: "cadrem-chat-show-all",
  chatStateChanged: "cadrem-chat-state-changed",
  backupChanged: "cadrem-backup-changed",
  defaultsChanged: "cadrem-defaults-changed",
} as const;

export function raise(name: string, detail?: string): void {
  window.dispatchEvent(detail === undefined ? new Event(name) : new CustomEvent(name, { detail }));
}
