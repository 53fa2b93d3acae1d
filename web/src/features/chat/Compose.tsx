import type { KeyboardEvent } from "react";
import type { Lookup } from "../../i18n/lookup";
import { maxMessageChars } from "./model";

export interface ComposeProps {
  tt: Lookup;
  draft: string;
  onDraft(text: string): void;
  paused: boolean;
  onResume(): void;
  sendKey: "enter" | "modified";
  // why the draft cannot be sent, "" when it can
  block: string;
  tooLong: boolean;
  onSend(): void;
}

// The message box under the conversation, with the key that sends and the count of characters.
export function Compose({ tt, draft, onDraft, paused, onResume, sendKey, block, tooLong, onSend }: ComposeProps) {
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
    const modified = e.ctrlKey || e.metaKey;
    if (sendKey === "enter" ? !e.shiftKey && !modified : modified) {
      e.preventDefault();
      onSend();
    }
  };
  return (
    <div className="chat-compose">
      {paused && (
        <div className="chat-compose-row">
          <span className="chat-note">{tt(2146)}</span>
          <button type="button" className="button" onClick={onResume}>
            {tt(2135)}
          </button>
        </div>
      )}
      <textarea
        aria-label={tt(2145)}
        placeholder={paused ? tt(2146) : tt(2145)}
        value={draft}
        maxLength={maxMessageChars}
        rows={2}
        onChange={(e) => onDraft(e.target.value)}
        onKeyDown={onKey}
      />
      <div className="chat-compose-row">
        <span className="chat-hint">{sendKey === "enter" ? tt(2171) : "Ctrl+Enter / ⌘+Enter"}</span>
        {tooLong ? (
          <span className="chat-counter" role="alert">
            {tt(2183)}
          </span>
        ) : (
          <span className="chat-counter">
            {[...draft].length}/{maxMessageChars}
          </span>
        )}
        <button type="button" className="button button-primary" disabled={block !== ""} onClick={onSend}>
          {tt(2147)}
        </button>
      </div>
    </div>
  );
}
