import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { call, errorText } from "../../api/call";
import { usePoll } from "../../api/usePoll";
import type { Lookup } from "../../i18n/lookup";
import { HistoryReader, localDay, mergeMessages, type Message } from "./model";

type LoadState = "idle" | "loading" | "ready" | "error";
const history = new HistoryReader();

function clock(created: string, language: string): string {
  const d = new Date(created);
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleTimeString(language.startsWith("zh") ? "zh-CN" : language, { hour: "2-digit", minute: "2-digit" });
}

function dayLabel(created: string, language: string): string {
  const d = new Date(created);
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleDateString(language.startsWith("zh") ? "zh-CN" : language, { dateStyle: "medium" });
}

// The selected conversation's messages while the page is shown: the newest page each second,
// earlier pages on request, and the list kept at the bottom unless the user scrolled up.
export function useMessages(selected: string, active: boolean) {
  const [messages, setMessages] = useState<Message[]>([]);
  const [cursor, setCursor] = useState(0);
  const [load, setLoad] = useState<LoadState>("idle");
  const [historyError, setHistoryError] = useState("");
  const [retry, setRetry] = useState(0);
  const listRef = useRef<HTMLDivElement>(null);
  const nearBottom = useRef(true);
  const keepScroll = useRef<number | null>(null);

  const following = !!selected && active;
  const firstPage = useRef(true);
  useEffect(() => {
    setMessages([]);
    setCursor(0);
    setHistoryError("");
    firstPage.current = true;
    setLoad(following ? "loading" : "idle");
  }, [selected, following, retry]);
  // Each round reads the newest page; a failed read stops until the user retries.
  usePoll(
    async (running) => {
      const id = selected;
      try {
        const page = await history.read(id, 0);
        if (!running()) return;
        setMessages((kept) => mergeMessages(kept, page.messages ?? []));
        if (firstPage.current) setCursor(page.before);
        firstPage.current = false;
        setLoad("ready");
        if (document.visibilityState === "visible") call("ChatRead", id).catch(() => undefined);
      } catch (e) {
        if (!running()) return;
        setHistoryError(errorText(e));
        setLoad("error");
        return false;
      }
    },
    1000,
    { enabled: following, restart: `${selected} ${retry}` },
  );

  const loadEarlier = async () => {
    if (!selected || cursor <= 0) return;
    const id = selected;
    try {
      const page = await history.read(id, cursor);
      if (id !== selected) return;
      const older = page.messages ?? [];
      keepScroll.current = listRef.current ? listRef.current.scrollHeight - listRef.current.scrollTop : null;
      setCursor(older.length > 0 ? page.before : 0);
      setMessages((kept) => mergeMessages(kept, older));
    } catch (e) {
      setHistoryError(errorText(e));
      setLoad("error");
    }
  };

  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    if (keepScroll.current !== null) {
      el.scrollTop = el.scrollHeight - keepScroll.current;
      keepScroll.current = null;
    } else if (nearBottom.current) {
      el.scrollTop = el.scrollHeight;
    }
  }, [messages]);

  // After a send: back to the bottom, and the newest page read afresh.
  const sent = () => {
    nearBottom.current = true;
    setRetry((r) => r + 1);
  };
  const again = () => setRetry((r) => r + 1);

  return { messages, cursor, load, historyError, listRef, nearBottom, loadEarlier, sent, again };
}

export type Messages = ReturnType<typeof useMessages>;

export interface MessageListProps {
  tt: Lookup;
  language: string;
  m: Messages;
  selfId: string;
  memberName(id: string): string;
}

// The messages by day, each with its author and time, and the receipts of this device's own.
export function MessageList({ tt, language, m, selfId, memberName }: MessageListProps) {
  const { messages, cursor, load, historyError } = m;
  let lastDay = "";
  return (
    <div
      className="chat-messages"
      ref={m.listRef}
      data-testid="chat-messages"
      onScroll={(e) => {
        const el = e.currentTarget;
        m.nearBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 64;
      }}
    >
      {cursor > 0 && load === "ready" && (
        <button type="button" className="link" onClick={() => void m.loadEarlier()}>
          {tt(2140)}
        </button>
      )}
      {load === "loading" && (
        <div className="chat-note">
          <strong>{tt(2830)}</strong> {tt(2831)}
        </div>
      )}
      {load === "error" && (
        <div className="chat-card" role="alert">
          <h2>{tt(2832)}</h2>
          <p>
            {tt(2833)} {historyError}
          </p>
          <button type="button" className="button" onClick={m.again}>
            {tt(2834)}
          </button>
        </div>
      )}
      {load === "ready" && messages.length === 0 && (
        <div className="chat-note">
          <strong>{tt(2141)}</strong> {tt(2170)}
        </div>
      )}
      {messages.flatMap((msg) => {
        const day = localDay(msg.created);
        const out = [];
        if (day !== lastDay) {
          lastDay = day;
          out.push(
            <div className="chat-day" key={"day-" + msg.id}>
              {dayLabel(msg.created, language)}
            </div>,
          );
        }
        const own = msg.author === selfId;
        out.push(
          <div className="chat-message" data-own={own} key={msg.id} data-testid="chat-message">
            <div className="chat-meta">
              <span>{memberName(msg.author)}</span>
              <span>{clock(msg.created, language)}</span>
            </div>
            <div className="chat-body">{msg.body}</div>
            {own && msg.total > 0 && (
              <>
                <div className="chat-meta" data-testid="chat-receipt">
                  {msg.delivered >= msg.total ? tt(2142) : msg.delivered > 0 ? `${tt(2143)} ${msg.delivered}/${msg.total}` : tt(2144)}
                </div>
                <ul className="chat-receipts">
                  {(msg.targets ?? []).map((id) => (
                    <li key={id}>
                      {memberName(id)} · {(msg.receivedBy ?? []).includes(id) ? tt(2142) : tt(2144)}
                    </li>
                  ))}
                </ul>
              </>
            )}
          </div>,
        );
        return out;
      })}
    </div>
  );
}
