import type { Lookup } from "../../i18n/lookup";
import { maxNameChars, nameTooLong } from "./model";

export type Kind = "private" | "group";

const durations = ["1h", "24h", "72h", "permanent"] as const;
const durationLabel: Record<string, [string, string]> = {
  "1h": ["1 hour", "1 小时"],
  "24h": ["24 hours", "24 小时"],
  "72h": ["72 hours", "72 小时"],
  permanent: ["Permanent", "永久"],
};

export interface ChatSetupProps {
  tt: Lookup;
  language: string;
  kind: Kind;
  onKind(kind: Kind): void;
  name: string;
  onName(name: string): void;
  duration: string;
  onDuration(duration: string): void;
  joinInput: string;
  onJoinInput(input: string): void;
  busy: boolean;
  creating: boolean;
  onCreate(): void;
  onJoin(): void;
}

// A new chat: a private or group invitation of a chosen life, or the join of one.
export function ChatSetup({ tt, language, kind, onKind, name, onName, duration, onDuration, joinInput, onJoinInput, busy, creating, onCreate, onJoin }: ChatSetupProps) {
  return (
    <div className="chat-card" data-testid="chat-setup">
      <div className="chat-segments" role="radiogroup">
        {(["private", "group"] as Kind[]).map((k) => (
          <button key={k} type="button" className="button" role="radio" aria-checked={kind === k} aria-pressed={kind === k} onClick={() => onKind(k)}>
            {tt(k === "private" ? 2119 : 2120)}
          </button>
        ))}
      </div>
      <label className="chat-field">
        <span>
          {tt(kind === "group" ? 2121 : 2122)} {tt(2174)}
        </span>
        <input value={name} maxLength={maxNameChars} onChange={(e) => onName(e.target.value.slice(0, maxNameChars))} />
      </label>
      {nameTooLong(name) && (
        <div className="chat-alert" role="alert">
          {tt(2184)}
        </div>
      )}
      <label className="chat-field">
        <span>{tt(2123)}</span>
        <select value={duration} onChange={(e) => onDuration(e.target.value)}>
          {durations.map((d) => (
            <option key={d} value={d}>
              {durationLabel[d][language === "zh" ? 1 : 0]}
            </option>
          ))}
        </select>
      </label>
      <button type="button" className="button button-primary" disabled={busy || nameTooLong(name)} onClick={onCreate}>
        {creating ? tt(1080) : tt(kind === "group" ? 2125 : 2126)}
      </button>
      <label className="chat-field">
        <span>{tt(2115)}</span>
        <input value={joinInput} onChange={(e) => onJoinInput(e.target.value)} />
      </label>
      <button type="button" className="button" disabled={busy || joinInput.trim() === ""} onClick={onJoin}>
        {tt(2112)}
      </button>
      <p className="chat-note">{tt(2182)}</p>
    </div>
  );
}
