import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { call, errorText } from "../../api/call";
import { usePoll } from "../../api/usePoll";
import type { Lookup } from "../../i18n/lookup";
import { events } from "../../shell/events";
import { FileTransferDialog } from "../files/FileTransferDialog";
import { ChatHeadActions } from "./ChatHeadActions";
import { ChatSetup, type Kind } from "./ChatSetup";
import { Compose } from "./Compose";
import { InvitationPanel } from "./InvitationPanel";
import { MembersDialog } from "./MembersDialog";
import { MessageList, useMessages } from "./Messages";
import { useInvitation } from "./useInvitation";
import {
  composeBlock,
  displayNames,
  durationFromMinutes,
  lanNote,
  maxMessageChars,
  utf8Bytes,
  type ChatState,
  type Conversation,
} from "./model";
import { conversationSubtitle } from "./RecentChats";
import { RecentChatsDialog } from "./RecentChatsDialog";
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
  const [actionError, setActionError] = useState("");
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const [filesOpen, setFilesOpen] = useState(false);
  const [membersOpen, setMembersOpen] = useState(false);
  const [recentOpen, setRecentOpen] = useState(false);
  // The members dialog opened by "Hide and disconnect".
  const [toLeave, setToLeave] = useState(false);
  const [code, setCode] = useState("");
  const lastJson = useRef("");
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
  const m = useMessages(p.selected, p.active);

  // ---- invitations ----
  const { invite, pending, busy, left, expired, failedInvite, begin, cancelCurrent } = useInvitation({
    onConnected: (conversation) => {
      p.onSelect(conversation);
      setSetup(false);
      void readState();
    },
    onPollFailed: () => setStateFailed(true),
    onError: setActionError,
  });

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
      m.sent();
    });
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
    <ChatHeadActions
      tt={tt}
      conversation={showSetup ? undefined : conversation}
      onFiles={() => setFilesOpen(true)}
      onRecent={() => setRecentOpen(true)}
      onMembers={(leave) => {
        setToLeave(leave);
        setMembersOpen(true);
      }}
      onPause={(c) => void act(() => call("ChatPause", c.id, !c.paused))}
      onNewChat={newChat}
    />
  );

  const titleKey = expired ? 1691 : failedInvite ? 1574 : invite ? 2114 : 2102;

  const invitationPanel = invite && (
    <InvitationPanel
      tt={tt}
      invite={invite}
      pending={pending}
      left={left}
      expired={!!expired}
      failedInvite={!!failedInvite}
      code={code}
      onCode={setCode}
      onAgain={() => pending && void begin(pending)}
      onCancel={cancelCurrent}
      onConfirm={(value) => void act(() => call("ChatConfirmWords", invite.id, value))}
      onCopyFailed={() => setActionError(tt(1089))}
    />
  );

  const setupView = (
    <ChatSetup
      tt={tt}
      language={p.language}
      kind={kind}
      onKind={setKind}
      name={name}
      onName={setName}
      duration={duration}
      onDuration={setDuration}
      joinInput={joinInput}
      onJoinInput={setJoinInput}
      busy={busy}
      creating={busy && pending?.mode === "create"}
      onCreate={create}
      onJoin={join}
    />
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
        <MessageList tt={tt} language={p.language} m={m} selfId={selfId} memberName={memberName} />
        {c.connectionExpired && <div className="chat-note">{tt(2607)}</div>}
        {c.left ? (
          <div className="chat-note">{tt(2163)}</div>
        ) : (
          <Compose
            tt={tt}
            draft={draft}
            onDraft={setDraft}
            paused={c.paused}
            onResume={() => void act(() => call("ChatPause", c.id, false))}
            sendKey={p.sendKey ?? "enter"}
            block={block}
            tooLong={tooLong}
            onSend={send}
          />
        )}
      </>
    );
  }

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
      <RecentChatsDialog
        tt={tt}
        open={recentOpen}
        onOpen={setRecentOpen}
        state={state}
        language={p.language}
        selected={p.selected}
        onSelect={(id) => {
          setRecentOpen(false);
          p.onSelect(id);
        }}
      />
      <MembersDialog
        tt={tt}
        open={membersOpen}
        onOpen={setMembersOpen}
        toLeave={toLeave}
        conversation={conversation}
        selfId={selfId}
        busy={busy}
        memberName={memberName}
        onRemove={(c, member) => void act(() => call("ChatRemoveMember", c.id, member))}
        onInvite={(c) => {
          setSetup(true);
          void begin({ mode: "create", conversation: c.id, kind: c.kind === "group" ? "group" : "private", name: "", input: "", duration });
        }}
        onLeave={(c) => act(() => call("ChatLeave", c.id))}
      />
    </div>
  );
}
