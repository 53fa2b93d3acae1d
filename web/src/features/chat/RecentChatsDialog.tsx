import * as Dialog from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import type { Lookup } from "../../i18n/lookup";
import type { ChatState } from "./model";
import { RecentChats } from "./RecentChats";

export interface RecentChatsDialogProps {
  tt: Lookup;
  open: boolean;
  onOpen(open: boolean): void;
  state: ChatState | null;
  language: string;
  selected: string;
  onSelect(conversation: string): void;
}

// Every recent chat, in a dialog over the chat page.
export function RecentChatsDialog({ tt, open, onOpen, state, language, selected, onSelect }: RecentChatsDialogProps) {
  return (
    <Dialog.Root open={open} onOpenChange={onOpen}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog" aria-describedby={undefined}>
          <div className="dialog-head">
            <Dialog.Title className="dialog-title">{tt(2159)}</Dialog.Title>
            <Dialog.Close className="icon-button" aria-label="Close">
              <X size={16} />
            </Dialog.Close>
          </div>
          <RecentChats state={state} language={language} t={tt} selected={selected} inDialog onSelect={onSelect} />
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
