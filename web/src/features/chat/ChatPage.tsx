import * as Dialog from "@radix-ui/react-dialog";
import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import { ChevronDown, X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { call, errorText } from "../../api/call";
import { usePoll } from "../../api/usePoll";
import type { Lookup } from "../../i18n/lookup";
import { events, raise } from "../../shell/events";
import { FileTransferDialog } from "../files/FileTransferDialog";
import {
  composeBlock,
  displayNames,
  durationFromMinutes,
  HistoryReader,
  lanNote,
  localDay,
  maxMembers,
  maxMessageChars,
  maxNameChars,
  mergeMessages,
  nameTooLong,
  utf8Bytes,
  type ChatState,
  type Conversation,
  type Invitation,
  type Message,
} from "./model";
import { conversationSubtitle, RecentChats } from "./RecentChats";
import "./chat.css";

export interface ChatPageProps {
  t: Lookup;
  language: string;
  // The page is the one shown; history loads and dialogs poll only then.
  active: boolean;
  // The selected conversation ("" for none) and its change, owned by the shell.
  selected: string;
  onSelect: (conversation: string) => void;
  // Each new chat state, for the sidebar's recent chats.
  onState?: (state: ChatState) => void;
  // From the connection defaults.
  sendKey?: "enter" | "modified";
  chatMinutes?: number;
}

type LoadState = "idle" | "loading" | "ready" | "error";
type Kind = "private" | "group";
interface Pending {
  mode: "create" | "join";
  conversation: string; // "" for a new chat
  kind: Kind;
  name: string;
  input: string;
  duration: string;
}

const durations = ["1h", "24h", "72h", "permanent"] as const;
const durationLabel: Record<string, [string, string]> = {
  "1h": ["1 hour", "1 小时"],
  "24h": ["24 hours", "24 小时"],
  "72h": ["72 hours", "72 小时"],
  permanent: ["Permanent", "永久"],
};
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

function secondsLeft(expiresAt: string | undefined, now: number): number | null {
  if (!expiresAt) return null;
  const at = Date.parse(expiresAt);
  if (Number.isNaN(at)) return null;
  return Math.max(0, Math.ceil((at - now) / 1000));
}

export function ChatPage(p: ChatPageProps) {
  const tt = p.t;
  const [state, setState] = useState<ChatState | null>(null);
  const [stateFailed, setStateFailed] = useState(false);
  const [setup, setSetup] = useState(true);
  const [kind, setKind] = useState<Kind>("private");
  const [name, setName] = useState("");
  const [joinInput, setJoinInput] = useState("");
  const [duration, setDuration] = useState(() => durationFromMinutes(p.chatMinutes ?? 60));
  // The default comes from the service, which may answer after this page mounted.
  useEffect(() => setDuration(durationFromMinutes(p.chatMinutes ?? 60)), [p.chatMinutes]);
  const [invite, setInvite] = useState<Invitation | null>(null);
  const [pending, setPending] = useState<Pending | null>(null);
  const [busy, setBusy] = useState(false);
  const [actionError, setActionError] = useState("");
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const [messages, setMessages] = useState<Message[]>([]);
  const [cursor, setCursor] = useState(0);
  const [load, setLoad] = useState<LoadState>("idle");
  const [historyError, setHistoryError] = useState("");
  const [retry, setRetry] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const [filesOpen, setFilesOpen] = useState(false);
  const [membersOpen, setMembersOpen] = useState(false);
  const [recentOpen, setRecentOpen] = useState(false);
  const [leaving, setLeaving] = useState(false);
  // The members dialog opened by "Hide and disconnect": its leave button takes the focus.
  const [toLeave, setToLeave] = useState(false);
  const leaveRef = useRef<HTMLButtonElement>(null);
  // A dialog chosen in the menu opens once the menu has closed and given the focus back.
  const afterMenu = useRef<(() => void) | null>(null);
  const [code, setCode] = useState("");
  const generation = useRef(0);
  const lastJson = useRef("");
  const listRef = useRef<HTMLDivElement>(null);
  const nearBottom = useRef(true);
  const keepScroll = useRef<number | null>(null);
  const actionLock = useRef(false);
  const onState = useRef(p.onState);
  onState.current = p.onState;

  // ---- the chat state ----
  const readState = useCallback(async () => {
    try {
      const next = await call("ChatState");
      setStateFailed(false);
      const text = JSON.stringify(next);
      if (text !== lastJson.current) {
        lastJson.current = text;
        setState(next);
        onState.current?.(next);
      }
    } catch {
      setStateFailed(true);
    }
  }, []);

  usePoll(readState, 1000);
  useEffect(() => {
    const onChanged = () => void readState();
    window.addEventListener(events.chatStateChanged, onChanged);
    return () => window.removeEventListener(events.chatStateChanged, onChanged);
  }, [readState]);

  const names = useMemo(() => (state ? displayNames(state, p.language) : null), [state, p.language]);
  const conversation: Conversation | undefined = state?.conversations.find((c) => c.id === p.selected);

  // ---- the selected conversation's messages ----
  const following = !!p.selected && p.active;
  const firstPage = useRef(true);
  useEffect(() => {
    setMessages([]);
    setCursor(0);
    setHistoryError("");
    firstPage.current = true;
    setLoad(following ? "loading" : "idle");
  }, [p.selected, following, retry]);
  // Each round reads the newest page; a failed read stops until the user retries.
  usePoll(
    async (running) => {
      const id = p.selected;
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
    { enabled: following, restart: `${p.selected} ${retry}` },
  );

  const loadEarlier = async () => {
    if (!p.selected || cursor <= 0) return;
    const id = p.selected;
    try {
      const page = await history.read(id, cursor);
      if (id !== p.selected) return;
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

  // ---- invitations ----
  useEffect(() => {
    if (!invite?.link && !invite?.expiresAt) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [invite?.link, invite?.expiresAt]);

  const inviteId = invite?.id ?? "";
  const inviteEnded = invite ? ["failed", "expired", "cancelled"].includes(invite.phase) : false;
  // The invitation is followed from the generation it was made in, until it connects or ends.
  const inviteGeneration = useRef(0);
  useEffect(() => {
    inviteGeneration.current = generation.current;
  }, [inviteId, inviteEnded]);
  usePoll(
    async (running) => {
      try {
        const view = await call("ChatInvitation", inviteId);
        if (!running() || inviteGeneration.current !== generation.current) return false;
        if (view.phase === "connected") {
          p.onSelect(view.conversation);
          setSetup(false);
          setInvite(null);
          setPending(null);
          void readState();
          return false;
        }
        setInvite(view);
        if (["failed", "expired", "cancelled"].includes(view.phase)) return false;
      } catch {
        if (running()) setStateFailed(true);
      }
    },
    1000,
    { enabled: !!inviteId && !inviteEnded, wait: true, restart: inviteId },
  );

  const cancelCurrent = useCallback(() => {
    generation.current++;
    setInvite((current) => {
      if (current?.id) call("ChatCancelInvite", current.id).catch(() => undefined);
      return null;
    });
    setPending(null);
    setBusy(false);
  }, []);

  const begin = async (req: Pending) => {
    const gen = ++generation.current;
    setInvite((current) => {
      if (current?.id) call("ChatCancelInvite", current.id).catch(() => undefined);
      return null;
    });
    setPending(req);
    setBusy(true);
    setActionError("");
    try {
      const view =
        req.mode === "create"
          ? await call("ChatInviteWithExpiry", req.conversation, req.kind, req.name, req.duration)
          : await call("ChatJoinWithExpiry", req.input, req.duration);
      if (gen !== generation.current) {
        call("ChatCancelInvite", view.id).catch(() => undefined);
        return;
      }
      setInvite(view);
    } catch (e) {
      if (gen === generation.current) setActionError(errorText(e));
    } finally {
      if (gen === generation.current) setBusy(false);
    }
  };

  const create = () => void begin({ mode: "create", conversation: "", kind, name: name.trim(), input: "", duration });
  const join = () => void begin({ mode: "join", conversation: "", kind, name: "", input: joinInput.trim(), duration });

  const newChat = useCallback(() => {
    cancelCurrent();
    setSetup(true);
    p.onSelect("");
  }, [cancelCurrent, p.onSelect]);

  useEffect(() => {
    const onNew = () => newChat();
    const onShowAll = () => setRecentOpen(true);
    window.addEventListener(events.chatNew, onNew);
    window.addEventListener(events.chatShowAll, onShowAll);
    return () => {
      window.removeEventListener(events.chatNew, onNew);
      window.removeEventListener(events.chatShowAll, onShowAll);
    };
  }, [newChat]);

  // A conversation picked elsewhere ends the setup and any invitation.
  const lastSelected = useRef(p.selected);
  useEffect(() => {
    if (p.selected && p.selected !== lastSelected.current) {
      cancelCurrent();
      setSetup(false);
    }
    lastSelected.current = p.selected;
  }, [p.selected, cancelCurrent]);

  // ---- actions, one at a time ----
  const act = async (task: () => Promise<unknown>) => {
    if (actionLock.current) return;
    actionLock.current = true;
    setActionError("");
    try {
      await task();
      void readState();
    } catch (e) {
      setActionError(errorText(e));
    } finally {
      actionLock.current = false;
    }
  };

  const draft = drafts[p.selected] ?? "";
  const setDraft = (text: string) => setDrafts((d) => ({ ...d, [p.selected]: text.slice(0, maxMessageChars) }));
  const block = conversation ? composeBlock(draft, conversation) : "blank";
  const tooLong = utf8Bytes(draft) > 4000;

  const send = () => {
    if (!conversation || block !== "") return;
    const text = draft;
    const id = conversation.id;
    void act(async () => {
      await call("ChatSend", id, text);
      setDrafts((d) => (d[id] === text ? { ...d, [id]: "" } : d));
      nearBottom.current = true;
      setRetry((r) => r + 1);
    });
  };

  const onComposeKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
    const modified = e.ctrlKey || e.metaKey;
    if ((p.sendKey ?? "enter") === "enter" ? !e.shiftKey && !modified : modified) {
      e.preventDefault();
      send();
    }
  };

  // ---- views ----
  const showSetup = setup || !conversation;
  const selfId = state?.self?.id ?? "";
  const memberName = (id: string) => names?.members.get(id) ?? id.slice(0, 8);
  const lan = lanNote(state?.lan);

  const errorCard = actionError && (
    <div className="chat-card" role="alert">
      <h2>{tt(2180)}</h2>
      <p>{actionError.startsWith("CHAT_") || actionError.includes("Error:") ? tt(2181) : actionError}</p>
      {!state && (
        <button type="button" className="button" onClick={() => void readState()}>
          {tt(1815)}
        </button>
      )}
    </div>
  );

  const headActions = (
    <div className="chat-head-actions">
      <button type="button" className="button" onClick={() => setFilesOpen(true)}>
        {tt(2177)}
      </button>
      <button type="button" className="button" onClick={() => setRecentOpen(true)}>
        {tt(2159)}
      </button>
      {showSetup || !conversation ? (
        <button type="button" className="button" onClick={() => raise(events.chatBackup)}>
          {tt(2104)}
        </button>
      ) : (
        <>
          <button
            type="button"
            className="button"
            onClick={() => {
              setToLeave(false);
              setMembersOpen(true);
            }}
          >
            {tt(2137)}
          </button>
          <DropdownMenu.Root modal={false}>
            <DropdownMenu.Trigger asChild>
              <button type="button" className="button" data-testid="chat-menu">
                {tt(2167)} <ChevronDown size={14} aria-hidden="true" />
              </button>
            </DropdownMenu.Trigger>
            <DropdownMenu.Portal>
              <DropdownMenu.Content
                className="menu"
                align="end"
                sideOffset={4}
                loop
                onCloseAutoFocus={(e) => {
                  const next = afterMenu.current;
                  afterMenu.current = null;
                  if (!next) return;
                  e.preventDefault();
                  next();
                }}
              >
                {!conversation.left && (
                  <DropdownMenu.Item
                    className="menu-item"
                    onSelect={() => void act(() => call("ChatPause", conversation.id, !conversation.paused))}
                  >
                    {conversation.paused ? tt(2135) : tt(2136)}
                  </DropdownMenu.Item>
                )}
                <DropdownMenu.Item className="menu-item" onSelect={() => raise(events.chatBackup)}>
                  {tt(2104)}
                </DropdownMenu.Item>
                <DropdownMenu.Item className="menu-item" onSelect={newChat}>
                  {tt(2103)}
                </DropdownMenu.Item>
                {!conversation.left && (
                  <>
                    <DropdownMenu.Separator className="menu-separator" />
                    <DropdownMenu.Item
                      className="menu-item chat-menu-danger"
                      onSelect={() => {
                        afterMenu.current = () => {
                          setToLeave(true);
                          setMembersOpen(true);
                        };
                      }}
                    >
                      {tt(2148)}
                    </DropdownMenu.Item>
                  </>
                )}
              </DropdownMenu.Content>
            </DropdownMenu.Portal>
          </DropdownMenu.Root>
        </>
      )}
    </div>
  );

  const left = secondsLeft(invite?.expiresAt, now);
  const expired = invite && (invite.phase === "expired" || left === 0);
  const failedInvite = invite && (invite.phase === "failed" || invite.phase === "cancelled");
  const titleKey = expired ? 1691 : failedInvite ? 1574 : invite ? 2114 : 2102;

  const invitationPanel = invite && (
    <div className="chat-card" data-testid="chat-invitation">
      {expired ? (
        <>
          <h2>{tt(1691)}</h2>
          <p>{tt(1692)}</p>
          <div className="dialog-actions">
            {pending?.mode === "create" && (
              <button type="button" className="button button-primary" onClick={() => pending && void begin(pending)}>
                {tt(1576)}
              </button>
            )}
            <button type="button" className="button" onClick={cancelCurrent}>
              {tt(2179)}
            </button>
          </div>
        </>
      ) : failedInvite ? (
        <>
          <h2>{tt(1573)}</h2>
          <p>{tt(2113)}</p>
          <div className="dialog-actions">
            <button type="button" className="button button-primary" onClick={() => pending && void begin(pending)}>
              {pending?.mode === "create" ? tt(1576) : tt(1693)}
            </button>
            <button type="button" className="button" onClick={cancelCurrent}>
              {tt(2179)}
            </button>
          </div>
        </>
      ) : invite.phase.startsWith("verify") ? (
        <>
          <h2>{tt(2116)}</h2>
          {invite.code && <div className="chat-code">{invite.code}</div>}
          {invite.phase === "verify-input" && (
            <div className="chat-compose-row">
              <input
                aria-label={tt(2116)}
                inputMode="numeric"
                maxLength={4}
                value={code}
                onChange={(e) => setCode(e.target.value.replace(/\D/g, "").slice(0, 4))}
              />
              <button
                type="button"
                className="button button-primary"
                disabled={code.length !== 4}
                onClick={() => void act(() => call("ChatConfirmWords", invite.id, code))}
              >
                {tt(2117)}
              </button>
            </div>
          )}
          {invite.attemptsRemaining ? (
            <div className="chat-note">
              {tt(2118)}: {invite.attemptsRemaining}
            </div>
          ) : null}
          {invite.error && <div className="chat-alert">{invite.error}</div>}
        </>
      ) : invite.link ? (
        <>
          <h2>{tt(2106)}</h2>
          {left !== null && (
            <div className="chat-note">
              {tt(1690)} {Math.floor(left / 60)}:{String(left % 60).padStart(2, "0")}
            </div>
          )}
          {invite.qr?.[0] && <img alt={tt(2109)} src={invite.qr[0]} width={160} height={160} />}
          <div className="chat-field">
            <span>{tt(2107)}</span>
            <code className="chat-code" data-testid="chat-link">
              {invite.link}
            </code>
          </div>
          {invite.words && (
            <div className="chat-field">
              <span>{tt(2108)}</span>
              <code className="chat-code">{invite.words}</code>
            </div>
          )}
          <div className="dialog-actions">
            <button
              type="button"
              className="button"
              onClick={() => navigator.clipboard.writeText(invite.link ?? "").catch(() => setActionError(tt(1089)))}
            >
              {tt(2110)}
            </button>
            <button type="button" className="button" onClick={cancelCurrent}>
              {tt(2111)}
            </button>
          </div>
        </>
      ) : (
        <>
          <h2>{pending?.mode === "create" ? tt(2106) : tt(2124)}</h2>
          <p className="chat-note">{tt(1080)}</p>
          <button type="button" className="button" onClick={cancelCurrent}>
            {tt(2111)}
          </button>
        </>
      )}
    </div>
  );

  const setupView = (
    <div className="chat-card" data-testid="chat-setup">
      <div className="chat-segments" role="radiogroup">
        {(["private", "group"] as Kind[]).map((k) => (
          <button key={k} type="button" className="button" role="radio" aria-checked={kind === k} aria-pressed={kind === k} onClick={() => setKind(k)}>
            {tt(k === "private" ? 2119 : 2120)}
          </button>
        ))}
      </div>
      <label className="chat-field">
        <span>
          {tt(kind === "group" ? 2121 : 2122)} {tt(2174)}
        </span>
        <input value={name} maxLength={maxNameChars} onChange={(e) => setName(e.target.value.slice(0, maxNameChars))} />
      </label>
      {nameTooLong(name) && (
        <div className="chat-alert" role="alert">
          {tt(2184)}
        </div>
      )}
      <label className="chat-field">
        <span>{tt(2123)}</span>
        <select value={duration} onChange={(e) => setDuration(e.target.value)}>
          {durations.map((d) => (
            <option key={d} value={d}>
              {durationLabel[d][p.language === "zh" ? 1 : 0]}
            </option>
          ))}
        </select>
      </label>
      <button type="button" className="button button-primary" disabled={busy || nameTooLong(name)} onClick={create}>
        {busy && pending?.mode === "create" ? tt(1080) : tt(kind === "group" ? 2125 : 2126)}
      </button>
      <label className="chat-field">
        <span>{tt(2115)}</span>
        <input value={joinInput} onChange={(e) => setJoinInput(e.target.value)} />
      </label>
      <button type="button" className="button" disabled={busy || joinInput.trim() === ""} onClick={join}>
        {tt(2112)}
      </button>
      <p className="chat-note">{tt(2182)}</p>
    </div>
  );

  let body;
  if (showSetup) {
    body = (
      <>
        <header className="chat-head">
          <div>
            <div className="chat-kicker">{tt(1100)}</div>
            <h1>{tt(titleKey)}</h1>
          </div>
          {headActions}
        </header>
        {errorCard}
        {invitationPanel || setupView}
      </>
    );
  } else {
    const c = conversation!;
    const displayName = names?.conversations.get(c.id) ?? c.name;
    let lastDay = "";
    body = (
      <>
        <header className="chat-head">
          <div>
            <h1 data-testid="chat-title">{displayName}</h1>
            <div className="chat-subtitle">{conversationSubtitle(c, tt)}</div>
            {lan && (
              <div className="chat-note" data-testid="chat-lan">
                {lan === "unavailable" ? `${tt(2820)} · ${tt(2821)}` : `${tt(2822)} · ${tt(2823)}`}
              </div>
            )}
          </div>
          {headActions}
        </header>
        {errorCard}
        <div
          className="chat-messages"
          ref={listRef}
          data-testid="chat-messages"
          onScroll={(e) => {
            const el = e.currentTarget;
            nearBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 64;
          }}
        >
          {cursor > 0 && load === "ready" && (
            <button type="button" className="link" onClick={() => void loadEarlier()}>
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
              <button type="button" className="button" onClick={() => setRetry((r) => r + 1)}>
                {tt(2834)}
              </button>
            </div>
          )}
          {load === "ready" && messages.length === 0 && (
            <div className="chat-note">
              <strong>{tt(2141)}</strong> {tt(2170)}
            </div>
          )}
          {messages.flatMap((m) => {
            const day = localDay(m.created);
            const out = [];
            if (day !== lastDay) {
              lastDay = day;
              out.push(
                <div className="chat-day" key={"day-" + m.id}>
                  {dayLabel(m.created, p.language)}
                </div>,
              );
            }
            const own = m.author === selfId;
            out.push(
              <div className="chat-message" data-own={own} key={m.id} data-testid="chat-message">
                <div className="chat-meta">
                  <span>{memberName(m.author)}</span>
                  <span>{clock(m.created, p.language)}</span>
                </div>
                <div className="chat-body">{m.body}</div>
                {own && m.total > 0 && (
                  <>
                    <div className="chat-meta" data-testid="chat-receipt">
                      {m.delivered >= m.total ? tt(2142) : m.delivered > 0 ? `${tt(2143)} ${m.delivered}/${m.total}` : tt(2144)}
                    </div>
                    <ul className="chat-receipts">
                      {(m.targets ?? []).map((id) => (
                        <li key={id}>
                          {memberName(id)} · {(m.receivedBy ?? []).includes(id) ? tt(2142) : tt(2144)}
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
        {c.connectionExpired && <div className="chat-note">{tt(2607)}</div>}
        {c.left ? (
          <div className="chat-note">{tt(2163)}</div>
        ) : (
          <div className="chat-compose">
            {c.paused && (
              <div className="chat-compose-row">
                <span className="chat-note">{tt(2146)}</span>
                <button type="button" className="button" onClick={() => void act(() => call("ChatPause", c.id, false))}>
                  {tt(2135)}
                </button>
              </div>
            )}
            <textarea
              aria-label={tt(2145)}
              placeholder={c.paused ? tt(2146) : tt(2145)}
              value={draft}
              maxLength={maxMessageChars}
              rows={2}
              onChange={(e) => setDraft(e.target.value)}
              onKeyDown={onComposeKey}
            />
            <div className="chat-compose-row">
              <span className="chat-hint">{(p.sendKey ?? "enter") === "enter" ? tt(2171) : "Ctrl+Enter / ⌘+Enter"}</span>
              {tooLong ? (
                <span className="chat-counter" role="alert">
                  {tt(2183)}
                </span>
              ) : (
                <span className="chat-counter">
                  {[...draft].length}/{maxMessageChars}
                </span>
              )}
              <button type="button" className="button button-primary" disabled={block !== ""} onClick={send}>
                {tt(2147)}
              </button>
            </div>
          </div>
        )}
      </>
    );
  }

  const owner = conversation && conversation.owner === selfId;
  const canInvite =
    conversation &&
    owner &&
    (conversation.kind === "group" || conversation.members.length === 1) &&
    !conversation.paused &&
    !busy;
  const full = conversation ? conversation.members.length >= maxMembers : false;

  return (
    <div className="chat-page" data-testid="chat-page">
      {stateFailed && (
        <div className="chat-alert" role="status">
          {tt(2101)}
        </div>
      )}
      {state?.error && <div className="chat-alert">{tt(2105)}</div>}
      {body}
      <FileTransferDialog open={filesOpen} active={p.active} onClose={() => setFilesOpen(false)} />
      <Dialog.Root open={recentOpen} onOpenChange={setRecentOpen}>
        <Dialog.Portal>
          <Dialog.Overlay className="dialog-overlay" />
          <Dialog.Content className="dialog" aria-describedby={undefined}>
            <div className="dialog-head">
              <Dialog.Title className="dialog-title">{tt(2159)}</Dialog.Title>
              <Dialog.Close className="icon-button" aria-label="Close">
                <X size={16} />
              </Dialog.Close>
            </div>
            <RecentChats
              state={state}
              language={p.language}
              t={p.t}
              selected={p.selected}
              inDialog
              onSelect={(id) => {
                setRecentOpen(false);
                p.onSelect(id);
              }}
            />
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
      <Dialog.Root open={membersOpen && !!conversation} onOpenChange={setMembersOpen}>
        <Dialog.Portal>
          <Dialog.Overlay className="dialog-overlay" />
          <Dialog.Content
            className="dialog"
            aria-describedby={undefined}
            onOpenAutoFocus={(e) => {
              if (!toLeave || !leaveRef.current) return;
              e.preventDefault();
              leaveRef.current.focus();
            }}
          >
            <div className="dialog-head">
              <Dialog.Title className="dialog-title">{tt(2137)}</Dialog.Title>
              <Dialog.Close className="icon-button" aria-label="Close">
                <X size={16} />
              </Dialog.Close>
            </div>
            {conversation && (
              <>
                <ul className="chat-members">
                  {conversation.members.map((m) => (
                    <li key={m.id}>
                      <span>{memberName(m.id)}</span>
                      {m.id === selfId && <span className="chat-note">{tt(2186)}</span>}
                      {m.id === conversation.owner && <span className="chat-note">{tt(2185)}</span>}
                      <span className="chat-note">{conversation.online.includes(m.id) ? tt(2131) : tt(2132)}</span>
                      {owner && conversation.kind === "group" && m.id !== selfId && (
                        <button
                          type="button"
                          className="button"
                          onClick={() => void act(() => call("ChatRemoveMember", conversation.id, m.id))}
                        >
                          {tt(2138)}
                        </button>
                      )}
                    </li>
                  ))}
                </ul>
                {owner && (
                  <button
                    type="button"
                    className="button button-primary"
                    disabled={!canInvite || full}
                    onClick={() => {
                      setMembersOpen(false);
                      setSetup(true);
                      void begin({
                        mode: "create",
                        conversation: conversation.id,
                        kind: conversation.kind === "group" ? "group" : "private",
                        name: "",
                        input: "",
                        duration,
                      });
                    }}
                  >
                    {tt(2134)}
                  </button>
                )}
                {full && <div className="chat-note">{tt(2187)}</div>}
                {!conversation.left && (
                  <div className="chat-card">
                    <h2>{tt(2148)}</h2>
                    <p>{tt(2149)}</p>
                    <button
                      ref={leaveRef}
                      type="button"
                      className="button button-danger"
                      disabled={leaving}
                      onClick={() => {
                        setLeaving(true);
                        void act(() => call("ChatLeave", conversation.id)).finally(() => {
                          setLeaving(false);
                          setMembersOpen(false);
                        });
                      }}
                    >
                      {tt(2150)}
                    </button>
                  </div>
                )}
              </>
            )}
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </div>
  );
}
