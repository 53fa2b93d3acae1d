import { call } from "../api/call";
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

// The fields that decide what a new connection grants its peer. The origin's storage is not
// theirs: whoever serves a page on this loopback port while the program is stopped can write
// it. They are kept by the service, and until it answers nothing is granted.
export const consentFields = [
  "screenMinutes",
  "terminalMinutes",
  "chatMinutes",
  "networkMinutes",
  "allowRemoteConfig",
  "saveConnections",
] as const;
type ConsentField = (typeof consentFields)[number];
const isConsent = (field: string): field is ConsentField => (consentFields as readonly string[]).includes(field);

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
function accept(raw: unknown): ConnectionDefaults {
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

export function parseDefaults(stored: string | null): ConnectionDefaults {
  let raw: unknown = null;
  try {
    raw = stored === null ? null : JSON.parse(stored);
  } catch {
    raw = null;
  }
  return accept(raw);
}

function consentOf(record: ConnectionDefaults): Pick<ConnectionDefaults, ConsentField> {
  return Object.fromEntries(consentFields.map((f) => [f, record[f]])) as Pick<ConnectionDefaults, ConsentField>;
}

let consent = consentOf(defaultConnectionDefaults);
let loading: Promise<void> | null = null;

function changed(): void {
  window.dispatchEvent(new Event(defaultsChangedEvent));
}

function takeConsent(answer: unknown): void {
  const next = consentOf(accept(answer));
  const differs = consentFields.some((f) => next[f] !== consent[f]);
  consent = next;
  if (differs) changed();
}

// The stored record's own fields with the service's consent fields; whatever the storage says
// about consent is never read.
export function readDefaults(): ConnectionDefaults {
  return { ...parseDefaults(readKey(keys.defaults)), ...consent };
}

// Asks the service for the consent fields (one request at a time); the event is raised when
// they changed. A failure keeps what was known, at first the defaults, which grant nothing.
export function loadConsentDefaults(): Promise<void> {
  loading ??= call("ConnectionDefaults")
    .then(takeConsent, () => undefined)
    .finally(() => {
      loading = null;
    });
  return loading;
}

// Consent fields are saved by the service (a rejection is the caller's failure and changes
// nothing); the others merge into the stored record, which never holds a consent field.
export async function writeDefaults(change: Partial<ConnectionDefaults>): Promise<ConnectionDefaults> {
  const asked = Object.entries(change).filter(([f]) => isConsent(f));
  if (asked.length > 0) {
    takeConsent(await call("SaveConnectionDefaults", JSON.stringify(Object.fromEntries(asked))));
  }
  const local = Object.fromEntries(Object.entries(change).filter(([f]) => !isConsent(f)));
  if (Object.keys(local).length > 0 || readKey(keys.defaults) !== null) {
    const next = parseDefaults(JSON.stringify({ ...parseDefaults(readKey(keys.defaults)), ...local }));
    const kept = Object.fromEntries(Object.entries(next).filter(([f]) => !isConsent(f)));
    writeKey(keys.defaults, JSON.stringify(kept));
  }
  changed();
  return readDefaults();
}

// For tests: forget what the service said.
export function resetConsentDefaults(): void {
  consent = consentOf(defaultConnectionDefaults);
}
