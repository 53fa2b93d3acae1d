import { call, withTimeout } from "../api/call";

export interface PageState {
  locale: string;
  theme: string;
  animate: boolean;
  warning?: boolean;
  // Each file that failed to load, by name, with the service's code.
  warnings?: { file: string; code: string }[];
  launch?: { feature?: string; mode?: string };
  // Why the start-up could not install or register the program's copy; absent when it could.
  install?: string;
  preferences?: Record<string, unknown>;
  settings?: Record<string, unknown>;
}

export function fetchState(timeout?: number): Promise<PageState> {
  const pending = call("State");
  return timeout === undefined ? pending : withTimeout(pending, timeout);
}

// Theme, motion, language and direction live on the root element so that every
// style and every view reads the same values.
export function applyRoot(state: Pick<PageState, "locale" | "theme" | "animate">, root = document.documentElement): void {
  root.dataset.theme = state.theme === "dark" ? "dark" : "light";
  root.dataset.motion = state.animate ? "full" : "reduced";
  root.lang = state.locale;
  root.dir = state.locale === "ar" ? "rtl" : "ltr";
}
