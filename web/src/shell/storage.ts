export const keys = {
  workspacePage: "cadrem.workspace.page",
  startupPage: "cadrem.startup.page",
  sidebarCollapsed: "cadrem.sidebar.collapsed",
  contentZoom: "cadrem.content.zoom",
  sshMode: "cadrem.ssh.mode",
  defaults: "cadrem.desktop.defaults.v1",
  chatHistoryOpen: "cadrem.chat.history.open",
  mediaDock: "cadrem.media.dock",
} as const;

// Storage may be unavailable or full; the page then runs on defaults.
export function readKey(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // ignored: defaults apply next time
  }
}
