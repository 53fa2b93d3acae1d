import * as Dialog from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import { useRef, useState } from "react";
import type { Lookup } from "../../i18n/lookup";
import { maxMembers, type Conversation } from "./model";

export interface MembersDialogProps {
  tt: Lookup;
  open: boolean;
  onOpen(open: boolean): void;
  // opened by "Hide and disconnect": its leave button takes the focus
  toLeave: boolean;
  conversation: Conversation | undefined;
  selfId: string;
  busy: boolean;
  memberName(id: string): string;
  onRemove(conversation: Conversation, member: string): void;
  onInvite(conversation: Conversation): void;
  onLeave(conversation: Conversation): Promise<void>;
}

// The conversation's members: who is online, the owner's removal and invitation, and leaving.
export function MembersDialog({ tt, open, onOpen, toLeave, conversation, selfId, busy, memberName, onRemove, onInvite, onLeave }: MembersDialogProps) {
  const leaveRef = useRef<HTMLButtonElement>(null);
  const [leaving, setLeaving] = useState(false);
  const owner = conversation && conversation.owner === selfId;
  const canInvite =
    conversation &&
    owner &&
    (conversation.kind === "group" || conversation.members.length === 1) &&
    !conversation.paused &&
    !busy;
  const full = conversation ? conversation.members.length >= maxMembers : false;
  return (
    <Dialog.Root open={open && !!conversation} onOpenChange={onOpen}>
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
                        onClick={() => onRemove(conversation, m.id)}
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
                    onOpen(false);
                onInvite(conversation);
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
                      void onLeave(conversation).finally(() => {
                    setLeaving(false);
                    onOpen(false);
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
  );
}
