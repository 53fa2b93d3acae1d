import * as Dialog from "@radix-ui/react-dialog";
import type { CSSProperties, ReactNode } from "react";

// The panel draws its own heading; the dialog keeps the title only for assistive technology.
const hidden: CSSProperties = { position: "absolute", width: 1, height: 1, overflow: "hidden", clip: "rect(0 0 0 0)", whiteSpace: "nowrap" };

// Hosts the chat page's backup dialog. Escape and outside clicks are ignored so a running
// backup or restore is never dismissed half way; the panel's own close button ends it.
export function BackupHost({ title, onClose, children }: { title: string; onClose(): void; children(close: () => void): ReactNode }) {
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content
          className="dialog panel"
          data-reveal=""
          aria-describedby={undefined}
          onEscapeKeyDown={(e) => e.preventDefault()}
          onInteractOutside={(e) => e.preventDefault()}
        >
          <Dialog.Title style={hidden}>{title}</Dialog.Title>
          {children(onClose)}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
