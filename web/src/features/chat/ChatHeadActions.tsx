import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import { ChevronDown } from "lucide-react";
import { useRef } from "react";
import type { Lookup } from "../../i18n/lookup";
import { events, raise } from "../../shell/events";
import type { Conversation } from "./model";

export interface ChatHeadActionsProps {
  tt: Lookup;
  // the conversation shown, none while setting up
  conversation: Conversation | undefined;
  onFiles(): void;
  onRecent(): void;
  // the members dialog, opened on its leave button or not
  onMembers(toLeave: boolean): void;
  onPause(conversation: Conversation): void;
  onNewChat(): void;
}

// The heading's buttons: files, recent chats, and the conversation's members and menu.
export function ChatHeadActions({ tt, conversation, onFiles, onRecent, onMembers, onPause, onNewChat }: ChatHeadActionsProps) {
  // A dialog chosen in the menu opens once the menu has closed and given the focus back.
  const afterMenu = useRef<(() => void) | null>(null);
  return (
    <div className="chat-head-actions">
      <button type="button" className="button" onClick={onFiles}>
        {tt(2177)}
      </button>
      <button type="button" className="button" onClick={onRecent}>
        {tt(2159)}
      </button>
      {!conversation ? (
        <button type="button" className="button" onClick={() => raise(events.chatBackup)}>
          {tt(2104)}
        </button>
      ) : (
        <>
          <button
            type="button"
            className="button"
            onClick={() => onMembers(false)}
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
                    onSelect={() => onPause(conversation)}
                  >
                    {conversation.paused ? tt(2135) : tt(2136)}
                  </DropdownMenu.Item>
                )}
                <DropdownMenu.Item className="menu-item" onSelect={() => raise(events.chatBackup)}>
                  {tt(2104)}
                </DropdownMenu.Item>
                <DropdownMenu.Item className="menu-item" onSelect={onNewChat}>
                  {tt(2103)}
                </DropdownMenu.Item>
                {!conversation.left && (
                  <>
                    <DropdownMenu.Separator className="menu-separator" />
                    <DropdownMenu.Item
                      className="menu-item chat-menu-danger"
                      onSelect={() => {
                        afterMenu.current = () => onMembers(true);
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
}
