export type ShortcutAction =
  | "fullscreen"
  | "zoomIn"
  | "zoomOut"
  | "actualSize"
  | "toggleSidebar"
  | "back"
  | "forward"
  | "shortcuts"
  | "settings";

export interface KeyContext {
  dialogOpen: boolean;
  utility: boolean;
}

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  repeat: boolean;
  defaultPrevented: boolean;
  target: EventTarget | null;
}

function inEditable(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target.closest("input, textarea, select")) return true;
  return (target as HTMLElement).isContentEditable || target.closest("[contenteditable]:not([contenteditable='false'])") !== null;
}

function inRemoteSurface(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest("[data-remote-surface]") !== null;
}

export function dialogIsOpen(): boolean {
  return document.querySelector("[role='dialog'], [role='alertdialog']") !== null;
}

// Which shell action a key press asks for, or null when the shell leaves it alone.
export function shortcutFor(e: KeyLike, ctx: KeyContext): ShortcutAction | null {
  if (e.defaultPrevented || e.altKey || e.metaKey || e.repeat || ctx.dialogOpen) return null;
  if (inRemoteSurface(e.target)) return null;
  if (e.key === "F11") return "fullscreen";
  if (!e.ctrlKey) return null;
  if (e.key === "+" || e.key === "=") return "zoomIn";
  if (e.key === "-") return "zoomOut";
  if (e.key === "0") return "actualSize";
  if (e.key === ",") return "settings";
  if (inEditable(e.target)) return null;
  switch (e.key.toLowerCase()) {
    case "b":
      return ctx.utility ? null : "toggleSidebar";
    case "[":
      return "back";
    case "]":
      return "forward";
    case "/":
      return "shortcuts";
  }
  return null;
}
