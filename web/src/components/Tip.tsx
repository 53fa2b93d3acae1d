import * as Tooltip from "@radix-ui/react-tooltip";
import type { ReactNode } from "react";

// A tooltip around one control; with no label the control stands alone.
export function Tip({ label, children, side = "bottom" }: { label?: string; children: ReactNode; side?: "top" | "bottom" | "left" | "right" }) {
  if (!label) return <>{children}</>;
  return (
    <Tooltip.Root delayDuration={400}>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="tooltip" side={side} sideOffset={6}>
          {label}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}
