// The chat page's rules that need no rendering: records, display names, message
// merging, the compose limits and the shared history reader.
import { call, withTimeout } from "../../api/call";

export interface Member {
  id: string;
  name: string;
}

export interface Conversation {
  id: string;
  kind: "private" | "group" | string;
  name: string;
  owner: string;
  members: Member[];
  online: string[];
  paused: boolean;
  archived: boolean;
  left: boolean;
  unread: number;
  connectionExpired: boolean;
  connectionExpiresAt: number;
}

export interface LanStatus {
  listener?: string;
  listenerError?: string;
  discoveryError?: string;
}

export interface ChatState {
  self: Member;
  conversations: Conversation[];
  error: string;
  lan?: LanStatus;
}

export interface Message {
  id: string;
  conversation: string;
  author: string;
  body: string;
  created: string;
  sequence?: number;
  delivered: number;
  total: number;
  targets?: string[];
  receivedBy?: string[];
}

export interface MessagePage {
  messages: Message[];
  before: number;
}

export interface Invitation {
  id: string;
  conversation: string;
  phase: string;
  link?: string;
  words?: string;
  qr?: string[];
  code?: string;
  error?: string;
  expiresAt?: string;
  verificationDeadline?: string;
  attemptsRemaining?: number;
}

export const maxNameBytes = 80;
export const maxNameChars = 80;
export const maxMessageChars = 4000;
export const maxMessageBytes = 4000;
export const maxMembers = 8;

const encoder = new TextEncoder();
export function utf8Bytes(text: string): number {
  return encoder.encode(text).length;
}

export function nameTooLong(name: string): boolean {
  return utf8Bytes(name.trim()) > maxNameBytes;
}

// Why a text cannot be sent, or "" when it can.
export type ComposeBlock = "" | "blank" | "bytes" | "expired" | "alone";
export function composeBlock(text: string, conversation: Pick<Conversation, "connectionExpired" | "members">): ComposeBlock {
  if (text.trim() === "") return "blank";
  if (utf8Bytes(text) > maxMessageBytes) return "bytes";
  if (conversation.connectionExpired) return "expired";
  if (conversation.members.length < 2) return "alone";
  return "";
}

function fold(text: string): string {
  return text.normalize("NFC").toLowerCase();
}

// Appends " · " and the identifier's last 8 characters to names shared by another entry,
// growing by 4 while another entry of the same name still shares that ending.
export function disambiguate(entries: { id: string; name: string }[]): Map<string, string> {
  const out = new Map<string, string>();
  const groups = new Map<string, { id: string; name: string }[]>();
  for (const e of entries) {
    const k = fold(e.name);
    groups.set(k, [...(groups.get(k) ?? []), e]);
  }
  for (const group of groups.values()) {
    if (group.length < 2) {
      for (const e of group) out.set(e.id, e.name);
      continue;
    }
    for (const e of group) {
      let n = 8;
      const tail = (len: number, id: string) => fold(id.slice(-len));
      while (n < e.id.length && group.some((o) => o.id !== e.id && tail(n, o.id) === tail(n, e.id))) n += 4;
      out.set(e.id, `${e.name} · ${e.id.slice(-n)}`);
    }
  }
  return out;
}

export function contactWord(language: string): string {
  return language === "zh" ? "联系人" : "Contact";
}

// The display names of every member and conversation in the state.
export function displayNames(state: ChatState, language: string): { members: Map<string, string>; conversations: Map<string, string> } {
  const known = new Map<string, string>();
  for (const c of state.conversations) {
    for (const m of c.members) if (!known.has(m.id) || known.get(m.id) === "") known.set(m.id, m.name.trim());
  }
  if (state.self?.id) known.set(state.self.id, state.self.name.trim() || known.get(state.self.id) || "");
  const memberEntries = [...known].map(([id, name]) => ({ id, name: name || contactWord(language) }));
  const members = disambiguate(memberEntries);
  const raw = state.conversations.map((c) => {
    let name = c.name.trim();
    if (c.kind === "private") {
      const other = c.members.find((m) => m.id !== state.self?.id);
      const otherName = other ? known.get(other.id) ?? "" : "";
      name = otherName || name;
    }
    return { id: c.id, name: name || contactWord(language) };
  });
  return { members, conversations: disambiguate(raw) };
}

// New or changed messages replace the kept ones; ordered by creation text, then identifier.
export function mergeMessages(kept: Message[], incoming: Message[]): Message[] {
  const byId = new Map(kept.map((m) => [m.id, m]));
  for (const m of incoming) {
    const old = byId.get(m.id);
    if (!old || JSON.stringify(old) !== JSON.stringify(m)) byId.set(m.id, m);
  }
  return [...byId.values()].sort((a, b) =>
    a.created < b.created ? -1 : a.created > b.created ? 1 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0,
  );
}

export function countLabel(n: number): string {
  return n > 99 ? "99+" : String(n);
}

// Which local-network note the header shows.
export function lanNote(lan: LanStatus | undefined): "" | "unavailable" | "discovery" {
  if (!lan) return "";
  if (lan.listener === "unavailable" || lan.listenerError === "CHAT_LAN_UNAVAILABLE") return "unavailable";
  if (lan.discoveryError === "CHAT_LAN_DISCOVERY_UNAVAILABLE") return "discovery";
  return "";
}

export function durationFromMinutes(minutes: number): string {
  if (minutes === 60) return "1h";
  if (minutes === 1440) return "24h";
  if (minutes === 4320) return "72h";
  return "permanent";
}

export const historyBusy = "CHAT_HISTORY_BUSY";
export const historyLimit = 16;

type Fetch = (conversation: string, before: number) => Promise<MessagePage>;

// Reads message pages: identical pending requests share one call, and no more than 16
// different ones wait at a time.
export class HistoryReader {
  private pending = new Map<string, Promise<MessagePage>>();
  constructor(private fetch: Fetch = (c, b) => withTimeout(call("ChatMessages", c, b), 15000)) {}

  read(conversation: string, before: number): Promise<MessagePage> {
    const key = `${conversation}\u0000${before}`;
    const shared = this.pending.get(key);
    if (shared) return shared;
    if (this.pending.size >= historyLimit) return Promise.reject(new Error(historyBusy));
    const p = this.fetch(conversation, before).finally(() => this.pending.delete(key));
    this.pending.set(key, p);
    return p;
  }

  get size(): number {
    return this.pending.size;
  }
}

// The recent chats: neither left nor archived (nor hidden a moment ago), by kind.
export type ListFilter = "all" | "private" | "group";
export function recentChats(state: ChatState | null, filter: ListFilter, hidden: ReadonlySet<string>): Conversation[] {
  if (!state) return [];
  return state.conversations.filter(
    (c) => !c.left && !c.archived && !hidden.has(c.id) && (filter === "all" || c.kind === filter),
  );
}

export function localDay(created: string): string {
  const d = new Date(created);
  return Number.isNaN(d.getTime()) ? "" : `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
}
