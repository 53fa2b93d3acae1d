import type { Mapping, NetworkConfig, NetworkTelemetry } from "../network";
import type { ScreenStats, VideoOptions } from "../screen";

// The records the service answers for a connection, as far as the page reads them.

export type Feature = "screen" | "remote" | "ssh" | "tunnel";
export type SshMode = "embedded" | "existing";
export type Action = "provide" | "join";

export interface PairingView {
  phase?: string;
  link?: string;
  words?: string;
  qr?: string[] | null;
  code?: string;
  error?: string;
  canRetry?: boolean;
  verificationDeadline?: string;
  expiresAt?: string;
  remainingSeconds?: number;
  attemptsRemaining?: number;
}

export interface Consent {
  shell?: string;
  account?: string;
  directory?: string;
  note?: string;
  fingerprint?: string;
  localAddress?: string;
  expiresAt?: string;
  remainingSeconds?: number;
  minutes?: number;
}

export interface PortTelemetry {
  sent?: number;
  received?: number;
  connections?: number;
}

export interface Snapshot {
  id: string;
  phase?: string;
  action?: string;
  error?: string;
  terminal?: Consent | null;
  screen?: { video?: boolean; options?: VideoOptions; stats?: ScreenStats; width?: number; height?: number } | null;
  network?: Mapping[] | null;
  networkTelemetry?: (Omit<NetworkTelemetry, "ports"> & { ports?: Record<string, PortTelemetry> | PortTelemetry[] | null }) | null;
  networkConfig?: NetworkConfig | null;
  pairing?: PairingView | null;
  savedId?: string;
  authorizationExpiresAt?: number;
}

export interface TerminalOptions {
  shell: string;
  directory: string;
  minutes: number;
  note: string;
  port?: number;
  accountID?: string;
  credential?: string;
}

export interface TerminalCheck {
  ready: boolean;
  code: string;
  account: string;
  accountID: string;
  directory: string;
  checkedAt?: string;
  accounts: { id: string; name: string; current?: boolean }[];
}

export interface SavedRow {
  id: string;
  feature?: string;
  name?: string;
  action?: string;
  createdAt?: number;
  expiresAt?: number;
  paused?: boolean;
  revoked?: boolean;
  expired?: boolean;
  sessionId?: string;
  phase?: string;
  error?: string;
}

export interface LogRow {
  feature?: string;
  time?: string;
  status?: string;
  code?: string;
  message?: string;
}

export interface HistorySession {
  sessionId?: string;
  feature?: string;
  action?: string;
  attemptStartedAt?: string;
  startedAt?: string;
  endedAt?: string;
  phase?: string;
  endReason?: string;
}

export interface ProbeResult {
  path?: string;
  rttMs?: number;
  jitterMs?: number;
  samples?: number;
  uploadMbps?: number;
  downloadMbps?: number;
  sentBytes?: number;
  receivedBytes?: number;
  checkedAt?: string;
  durationMs?: number;
}
