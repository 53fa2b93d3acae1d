import { useCallback, useEffect, useRef, useState } from "react";
import { call, errorText } from "../../api/call";
import { usePoll } from "../../api/usePoll";
import type { Kind } from "./ChatSetup";
import type { Invitation } from "./model";

export interface Pending {
  mode: "create" | "join";
  conversation: string; // "" for a new chat
  kind: Kind;
  name: string;
  input: string;
  duration: string;
}

function secondsLeft(expiresAt: string | undefined, now: number): number | null {
  if (!expiresAt) return null;
  const at = Date.parse(expiresAt);
  if (Number.isNaN(at)) return null;
  return Math.max(0, Math.ceil((at - now) / 1000));
}

export interface InvitationHost {
  // the invitation connected: the page shows its conversation
  onConnected(conversation: string): void;
  onPollFailed(): void;
  onError(text: string): void;
}

// The chat invitation under way, made or joined one at a time: a newer request or a cancel
// withdraws the one before, and the one shown is followed until it connects or ends.
export function useInvitation(host: InvitationHost) {
  const [invite, setInvite] = useState<Invitation | null>(null);
  const [pending, setPending] = useState<Pending | null>(null);
  const [busy, setBusy] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const generation = useRef(0);
  const latest = useRef(host);
  latest.current = host;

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
          setInvite(null);
          setPending(null);
          latest.current.onConnected(view.conversation);
          return false;
        }
        setInvite(view);
        if (["failed", "expired", "cancelled"].includes(view.phase)) return false;
      } catch {
        if (running()) latest.current.onPollFailed();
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
    latest.current.onError("");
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
      if (gen === generation.current) latest.current.onError(errorText(e));
    } finally {
      if (gen === generation.current) setBusy(false);
    }
  };

  const left = secondsLeft(invite?.expiresAt, now);
  const expired = !!invite && (invite.phase === "expired" || left === 0);
  const failedInvite = !!invite && (invite.phase === "failed" || invite.phase === "cancelled");
  return { invite, pending, busy, left, expired, failedInvite, begin, cancelCurrent };
}
