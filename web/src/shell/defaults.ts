import { keys, readKey, writeKey } from "./storage";

export interface ConnectionDefaults {
  screenMinutes: number;
  terminalMinutes: number;
  chatMinutes: number;
  networkMinutes: number;
  allowRemoteConfig: boolean;
  saveConnections: boolean;
  fps: number;
  automatic: boolean;
  fontSize: number;
  scrollback: number;
  cursorBlink: boolean;
  sendKey: "enter" | "modified";
}

export const defaultConnectionDefaults: ConnectionDefaults = {
  screenMinutes: 60,
  terminalMinutes: 60,
  chatMinutes: 60,
  networkMinutes: 60,
  allowRemoteConfig: false,
  saveConnections: false,
  fps: 30,
  automatic: true,
  fontSize: 13,
  scrollback: 3000,
  cursorBlink: true,
  sendKey: "enter",
};

const minutes = [60, 1440, 4320, -1];
const accepted: { [K in keyof ConnectionDefaults]: readonly unknown[] | "boolean" } = {
  screenMinutes: minutes,
  terminalMinutes: minutes,
  chatMinutes: minutes,
  networkMinutes: minutes,
  allowRemoteConfig: "boolean",
  saveConnections: "boolean",
  fps: [20, 30, 60],
  automatic: "boolean",
  fontSize: [12, 13, 14, 16, 18, 20],
  scrollback: [1000, 3000, 10000],
  cursorBlink: "boolean",
  sendKey: ["enter", "modified"],
};

export const defaultsChangedEvent = "cadrem-defaults-changed";

// Field by field: anything not in the accepted set reads as that field's default.
export function parseDefaults(stored: string | null): ConnectionDefaults {
  let raw: unknown = null;
  try {
    raw = stored === null ? null : JSON.parse(stored);
  } catch {
    raw = null;
  }
  const source = raw !== null && typeof raw === "object" && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const result: Record<string, unknown> = { ...defaultConnectionDefaults };
  for (const field of Object.keys(accepted) as (keyof ConnectionDefaults)[]) {
    const value = source[field];
    const rule = accepted[field];
    const ok = rule === "boolean" ? typeof value === "boolean" : rule.includes(value);
    if (ok) result[field] = value;
  }
  return result as unknown as ConnectionDefaults;
}

export function readDefaults(): ConnectionDefaults {
  return parseDefaults(readKey(keys.defaults));
}

export function writeDefaults(change: Partial<ConnectionDefaults>): ConnectionDefaults {
  const next = parseDefaults(JSON.stringify({ ...readDefaults(), ...change }));
  writeKey(keys.defaults, JSON.stringify(next));
  window.dispatchEvent(new Event(defaultsChangedEvent));
  return next;
}
