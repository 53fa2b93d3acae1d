import { useCallback, useEffect, useRef, useState } from "react";
import { call } from "../../api/call";
import { sentence, type Lookup } from "../../i18n/lookup";
import { events, raise } from "../../shell/events";
import type { Conversation, Message } from "../chat/model";
import { BackupPanel } from "./BackupPanel";

function displayName(c: Conversation, language: string): string {
  return c.name.trim() || (language === "zh" ? "联系人" : "Contact");
}

export function conversationState(t: Lookup, c: Conversation): string {
  if (c.connectionExpired) return t(2607);
  if (c.paused) return t(2130);
  return c.online.length > 1 ? t(2131) : t(2132);
}

// The saved chat connections of the settings page: every conversation not left, paused or
// resumed from here.
export function SavedChatConnections({ t, language }: { t: Lookup; language: string }) {
  const s = (zh: string, en: string) => sentence(language, zh, en);
  const [list, setList] = useState<Conversation[] | null>(null);
  const [error, setError] = useState(false);
  const [busy, setBusy] = useState(false);
  const load = useCallback(async () => {
    try {
      const state = await call("ChatState");
      setList((state.conversations ?? []).filter((c) => !c.left));
      setError(false);
    } catch {
      setError(true);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);
  const toggle = async (c: Conversation) => {
    setBusy(true);
    try {
      await call("ChatPause", c.id, !c.paused);
      await load();
    } catch {
      setError(true);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="saved-chats">
      <button type="button" onClick={() => void load()}>
        {t(1815)}
      </button>
      {error && <p role="alert">{t(909)}</p>}
      {list === null && !error && <p>{t(1811)}</p>}
      {list !== null && list.length === 0 && <p>{s("还没有已保存的聊天连接。", "No saved chat connections yet.")}</p>}
      <ul>
        {(list ?? []).map((c) => (
          <li key={c.id} data-conversation={c.id}>
            <span>{displayName(c, language)}</span> · <span>{conversationState(t, c)}</span>
            {c.connectionExpiresAt ? <span> · {new Date(c.connectionExpiresAt * 1000).toLocaleString(language)}</span> : null}
            <button type="button" disabled={busy || c.connectionExpired} onClick={() => void toggle(c)}>
              {c.paused ? t(2135) : t(2136)}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

// Archived and left conversations, their history, and restoring an archived one.
export function ArchiveDialog({ t, language, onClose }: { t: Lookup; language: string; onClose: () => void }) {
  const s = (zh: string, en: string) => sentence(language, zh, en);
  const [list, setList] = useState<Conversation[]>([]);
  const [error, setError] = useState(false);
  const [viewing, setViewing] = useState<string | null>(null);
  const [messages, setMessages] = useState<Message[]>([]);
  const [before, setBefore] = useState(0);
  const [lastEmpty, setLastEmpty] = useState(false);
  const open = useRef(true);
  const pending = useRef(false);

  useEffect(() => {
    open.current = true;
    void call("ChatState").then(
      (state) => open.current && setList((state.conversations ?? []).filter((c) => c.archived || c.left)),
      () => open.current && setError(true),
    );
    return () => {
      open.current = false;
    };
  }, []);

  const once = async (work: () => Promise<void>) => {
    if (pending.current) return;
    pending.current = true;
    try {
      await work();
    } catch {
      if (open.current) setError(true);
    } finally {
      pending.current = false;
    }
  };

  const history = (id: string, cursor: number) =>
    once(async () => {
      const page = await call("ChatMessages", id, cursor);
      if (!open.current) return;
      setViewing(id);
      setBefore(page.before);
      setLastEmpty(page.messages.length === 0);
      setMessages((kept) => {
        if (cursor === 0) return page.messages;
        const known = new Set(kept.map((m) => m.id));
        return [...page.messages.filter((m) => !known.has(m.id)), ...kept];
      });
    });

  const restore = (c: Conversation) =>
    once(async () => {
      await call("ChatArchive", c.id, false);
      raise(events.chatStateChanged);
      if (open.current) setList((l) => l.map((x) => (x.id === c.id ? { ...x, archived: false } : x)));
    });

  return (
    <div role="dialog" aria-label={s("聊天归档", "Chat archive")} className="archive-dialog">
      {error && <p role="alert">{t(2181)}</p>}
      <ul>
        {list.map((c) => (
          <li key={c.id}>
            {displayName(c, language)} ·{" "}
            {c.left ? s("已离开的会话", "Left conversation") + " · " + s("仅历史记录", "History only") : s("已归档", "Archived")}
            <button type="button" onClick={() => void history(c.id, 0)}>
              {s("查看历史记录", "View history")}
            </button>
            {!c.left && c.archived && (
              <button type="button" onClick={() => void restore(c)}>
                {s("恢复", "Restore")}
              </button>
            )}
          </li>
        ))}
      </ul>
      {viewing && (
        <div className="archive-history">
          {!lastEmpty && before > 0 && (
            <button type="button" onClick={() => void history(viewing, before)}>
              {s("加载更早的消息", "Load earlier messages")}
            </button>
          )}
          {messages.map((m) => (
            <p key={m.id}>
              <strong>{m.author}</strong> {m.body}
            </p>
          ))}
        </div>
      )}
      <button type="button" onClick={onClose}>
        {s("关闭", "Close")}
      </button>
    </div>
  );
}

// "Backup & restore" as the chat page opens it; it stays open while the panel works.
export function BackupDialog({
  t,
  language,
  onClose,
  onRestored,
}: {
  t: Lookup;
  language: string;
  onClose: () => void;
  onRestored?: () => Promise<void> | void;
}) {
  const [busy, setBusy] = useState(false);
  return (
    <div role="dialog" aria-label={t(2104)} className="backup-dialog">
      <h2>{t(2104)}</h2>
      <BackupPanel language={language} onBusy={setBusy} onRestored={onRestored} />
      <button type="button" disabled={busy} onClick={onClose}>
        {sentence(language, "关闭", "Close")}
      </button>
    </div>
  );
}
