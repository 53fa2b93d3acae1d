import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import * as Popover from "@radix-ui/react-popover";
import { Archive, ChevronDown, ChevronRight, MessageCircle, MessagesSquare, MoreHorizontal, Users } from "lucide-react";
import { useRef, useState, type KeyboardEvent } from "react";
import { call } from "../../api/call";
import type { Lookup } from "../../i18n/lookup";
import { events, raise } from "../../shell/events";
import { keys, readKey, writeKey } from "../../shell/storage";
import { countLabel, displayNames, recentChats, type ChatState, type Conversation, type ListFilter } from "./model";
import "./chat.css";

export interface RecentChatsProps {
  // The latest chat state the chat page handed on (null before the first one).
  state: ChatState | null;
  // The page language and the shell's lookup.
  language: string;
  t: Lookup;
  // The conversation shown on the chat page, marked in the list.
  selected: string;
  // A conversation was picked: the shell shows the chat page with it.
  onSelect: (conversation: string) => void;
  // "Show all chats" in the menu; by default the chat page opens its recent chats dialog.
  onShowAll?: () => void;
  // The sidebar is collapsed: the list becomes a popover behind one button.
  collapsed?: boolean;
  // Inside the recent chats dialog: no folding toggle.
  inDialog?: boolean;
}

const filters: ListFilter[] = ["all", "private", "group"];
const filterKey: Record<ListFilter, number> = { all: 2160, private: 2119, group: 2120 };

// The subtitle a conversation shows in the list and in its header.
export function conversationSubtitle(c: Conversation, tt: Lookup): string {
  if (c.left) return tt(2164);
  if (c.paused) return tt(2130);
  const online = c.online.length;
  if (c.kind === "group") return `${c.members.length} ${tt(2133)} · ${online} ${tt(2131)}`;
  return online > 1 ? tt(2131) : tt(2132);
}

// The recent chats of the sidebar and of the recent chats dialog.
export function RecentChats(p: RecentChatsProps) {
  const tt = p.t;
  const [filter, setFilter] = useState<ListFilter>("all");
  const [open, setOpen] = useState(() => readKey(keys.chatHistoryOpen) !== "false");
  const [hidden, setHidden] = useState<Set<string>>(() => new Set());
  const [failed, setFailed] = useState(false);
  const filterRefs = useRef<(HTMLButtonElement | null)[]>([]);

  const list = recentChats(p.state, filter, hidden);
  const names = p.state ? displayNames(p.state, p.language).conversations : new Map<string, string>();
  const unread = recentChats(p.state, "all", hidden).reduce((n, c) => n + Math.max(0, c.unread), 0);

  const toggle = () => {
    const next = !open;
    setOpen(next);
    writeKey(keys.chatHistoryOpen, next ? "true" : "false");
  };

  const archive = (id: string) => {
    setHidden((h) => new Set(h).add(id));
    setFailed(false);
    call("ChatArchive", id, true).then(
      () => raise(events.chatStateChanged),
      () => {
        setFailed(true);
        setHidden((h) => {
          const n = new Set(h);
          n.delete(id);
          return n;
        });
      },
    );
  };

  const onFilterKey = (e: KeyboardEvent, index: number) => {
    let next = index;
    if (e.key === "ArrowRight" || e.key === "ArrowDown") next = (index + 1) % filters.length;
    else if (e.key === "ArrowLeft" || e.key === "ArrowUp") next = (index + filters.length - 1) % filters.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = filters.length - 1;
    else return;
    e.preventDefault();
    setFilter(filters[next]);
    filterRefs.current[next]?.focus();
  };

  // "Show all chats" opens a dialog: only once the menu has closed and given the focus back.
  const showAllNext = useRef(false);
  const menu = (
    <DropdownMenu.Root modal={false}>
      <DropdownMenu.Trigger asChild>
        <button type="button" className="icon-button" aria-label={tt(2167)} title={tt(2167)} data-testid="recent-menu">
          <MoreHorizontal size={16} aria-hidden="true" />
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          className="menu"
          align="end"
          sideOffset={4}
          loop
          onCloseAutoFocus={(e) => {
            if (!showAllNext.current) return;
            showAllNext.current = false;
            e.preventDefault();
            if (p.onShowAll) p.onShowAll();
            else raise(events.chatShowAll);
          }}
        >
          <DropdownMenu.Item className="menu-item" onSelect={() => raise(events.chatBackup)}>
            {tt(2104)}
          </DropdownMenu.Item>
          {!p.inDialog && (
            <DropdownMenu.Item className="menu-item" onSelect={() => (showAllNext.current = true)}>
              {tt(2168)}
            </DropdownMenu.Item>
          )}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );

  const body = (
    <div className="chat-list" data-testid="recent-chats">
      <div className="chat-list-head">
        <div className="chat-filters" role="radiogroup" aria-label={tt(2161)}>
          {filters.map((f, i) => (
            <button
              key={f}
              ref={(el) => {
                filterRefs.current[i] = el;
              }}
              type="button"
              role="radio"
              aria-checked={filter === f}
              aria-pressed={filter === f}
              tabIndex={filter === f ? 0 : -1}
              className="chat-filter"
              onClick={() => setFilter(f)}
              onKeyDown={(e) => onFilterKey(e, i)}
            >
              {tt(filterKey[f])}
            </button>
          ))}
        </div>
        {menu}
      </div>
      {list.length === 0 && <div className="chat-note">{tt(2162)}</div>}
      {list.map((c) => {
        const subtitle = conversationSubtitle(c, tt);
        return (
          <div
            key={c.id}
            className="chat-list-item"
            role="button"
            tabIndex={0}
            aria-current={c.id === p.selected}
            onClick={() => p.onSelect(c.id)}
            onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && p.onSelect(c.id)}
          >
            <span className="chat-list-icon" aria-hidden="true">
              {c.kind === "group" ? <Users size={16} /> : <MessageCircle size={16} />}
            </span>
            <span className="chat-list-name">{names.get(c.id) ?? c.name}</span>
            {c.unread > 0 && <span className="chat-unread">{countLabel(c.unread)}</span>}
            <button
              type="button"
              className="icon-button chat-list-archive"
              aria-label={tt(2810)}
              title={tt(2810)}
              onClick={(e) => {
                e.stopPropagation();
                archive(c.id);
              }}
            >
              <Archive size={14} />
            </button>
            <span className="chat-subtitle chat-list-subtitle" title={subtitle}>
              {subtitle}
            </span>
          </div>
        );
      })}
      {failed && (
        <div className="chat-alert" role="alert">
          {tt(2181)}
        </div>
      )}
    </div>
  );

  if (p.collapsed) {
    return (
      <Popover.Root>
        <Popover.Trigger asChild>
          <button type="button" className="icon-button" aria-label={tt(2159)}>
            <MessagesSquare size={16} />
            {unread > 0 && <span className="chat-unread">{countLabel(unread)}</span>}
          </button>
        </Popover.Trigger>
        <Popover.Portal>
          <Popover.Content className="menu" side="right" align="start">
            {body}
          </Popover.Content>
        </Popover.Portal>
      </Popover.Root>
    );
  }
  if (p.inDialog) return body;
  return (
    <div>
      <button type="button" className="link chat-toggle" aria-expanded={open} onClick={toggle}>
        {open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
        <span>{tt(2166)}</span>
      </button>
      {open && body}
    </div>
  );
}
