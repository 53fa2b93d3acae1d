import * as Menubar from "@radix-ui/react-menubar";
import { ChevronLeft, ChevronRight, Copy, Minus, PanelLeftClose, PanelLeftOpen, Square, X } from "lucide-react";
import type { MouseEvent, RefObject } from "react";
import type { Lookup } from "../i18n/lookup";
import { Tip } from "../components/Tip";
import { startMove } from "../api/windowCommands";
import { zoomMax, zoomMin } from "./zoom";

export type HelpTopic = "start" | "shortcuts" | "trouble" | "about" | "updates" | "status" | "logs" | "health";

export interface TitleBarProps {
  t: Lookup;
  language: string;
  utility: boolean;
  collapsed: boolean;
  canBack: boolean;
  canForward: boolean;
  zoom: number;
  maximised: boolean;
  helpTrigger: RefObject<HTMLButtonElement | null>;
  onToggleSidebar(): void;
  onBack(): void;
  onForward(): void;
  onZoomIn(): void;
  onZoomOut(): void;
  onActualSize(): void;
  onFullscreen(): void;
  onHelp(topic: HelpTopic): void;
  onPorts(): void;
  onMinimise(): void;
  onMaximise(): void;
  onClose(): void;
}

function Entry({ label, shortcut, disabled, onSelect }: { label: string; shortcut?: string; disabled?: boolean; onSelect(): void }) {
  return (
    <Menubar.Item className="menu-item" disabled={disabled} onSelect={onSelect}>
      <span>{label}</span>
      {shortcut && <span className="menu-shortcut">{shortcut}</span>}
    </Menubar.Item>
  );
}

// The bar is the window's drag area; its controls are excluded from the drag.
function dragStart(e: MouseEvent) {
  if (e.button !== 0) return;
  if ((e.target as Element).closest("button, [role='menuitem'], [role='menu'], a, input")) return;
  startMove();
}

export function TitleBar(p: TitleBarProps) {
  const { t } = p;
  const moduleCheck = p.language.startsWith("zh") ? "模块检查" : "Module check";
  return (
    <header className="titlebar" data-drag="" onMouseDown={dragStart}>
      <div className="titlebar-left">
        {!p.utility && (
          <Tip label={`${t(p.collapsed ? 1007 : 1006)} (Ctrl+B)`}>
            <button type="button" className="icon-button" aria-label={t(p.collapsed ? 1007 : 1006)} onClick={p.onToggleSidebar}>
              {p.collapsed ? <PanelLeftOpen size={16} /> : <PanelLeftClose size={16} />}
            </button>
          </Tip>
        )}
        <Tip label={t(1011)}>
          <button type="button" className="icon-button flip-rtl" aria-label={t(1011)} disabled={!p.canBack} onClick={p.onBack}>
            <ChevronLeft size={16} />
          </button>
        </Tip>
        <Tip label={t(1012)}>
          <button type="button" className="icon-button flip-rtl" aria-label={t(1012)} disabled={!p.canForward} onClick={p.onForward}>
            <ChevronRight size={16} />
          </button>
        </Tip>
        <Menubar.Root className="menubar" loop aria-label={t(1039)}>
          <Menubar.Menu>
            <Menubar.Trigger className="menubar-trigger">{t(1013)}</Menubar.Trigger>
            <Menubar.Portal>
              <Menubar.Content className="menu" align="start" sideOffset={4} loop>
                {!p.utility && (
                  <>
                    <Entry label={t(1030)} shortcut="Ctrl+B" onSelect={p.onToggleSidebar} />
                    <Menubar.Separator className="menu-separator" />
                  </>
                )}
                <Entry label={t(1011)} shortcut="Ctrl+[" disabled={!p.canBack} onSelect={p.onBack} />
                <Entry label={t(1012)} shortcut="Ctrl+]" disabled={!p.canForward} onSelect={p.onForward} />
                <Menubar.Separator className="menu-separator" />
                <Entry label={t(1031)} shortcut="Ctrl+Shift+=" disabled={p.zoom >= zoomMax} onSelect={p.onZoomIn} />
                <Entry label={t(1032)} shortcut="Ctrl+-" disabled={p.zoom <= zoomMin} onSelect={p.onZoomOut} />
                <Entry label={t(1033)} shortcut={`Ctrl+0 · ${Math.round(p.zoom * 100)}%`} onSelect={p.onActualSize} />
                <Menubar.Separator className="menu-separator" />
                <Entry label={t(1034)} shortcut="F11" onSelect={p.onFullscreen} />
              </Menubar.Content>
            </Menubar.Portal>
          </Menubar.Menu>
          <Menubar.Menu>
            <Menubar.Trigger className="menubar-trigger" ref={p.helpTrigger}>
              {t(1014)}
            </Menubar.Trigger>
            <Menubar.Portal>
              <Menubar.Content className="menu" align="start" sideOffset={4} loop>
                <Entry label={t(1036)} onSelect={() => p.onHelp("start")} />
                <Entry label={t(1035)} shortcut="Ctrl+/" onSelect={() => p.onHelp("shortcuts")} />
                <Menubar.Separator className="menu-separator" />
                <Entry label={t(1037)} onSelect={() => p.onHelp("trouble")} />
                <Entry label={t(1500)} onSelect={p.onPorts} />
                <Entry label={t(1810)} onSelect={() => p.onHelp("logs")} />
                <Entry label={moduleCheck} onSelect={() => p.onHelp("health")} />
                <Entry label={t(1045)} onSelect={() => p.onHelp("status")} />
                <Menubar.Separator className="menu-separator" />
                <Entry label={t(1046)} onSelect={() => p.onHelp("updates")} />
                <Entry label={t(1038)} onSelect={() => p.onHelp("about")} />
              </Menubar.Content>
            </Menubar.Portal>
          </Menubar.Menu>
        </Menubar.Root>
      </div>
      <div className="titlebar-center brand" aria-hidden="true">
        Cadrem
      </div>
      <div className="titlebar-right">
        <Tip label={t(941)}>
          <button type="button" className="window-button" aria-label={t(941)} onClick={p.onMinimise}>
            <Minus size={15} />
          </button>
        </Tip>
        <Tip label={t(942)}>
          <button type="button" className="window-button" aria-label={t(942)} onClick={p.onMaximise}>
            {p.maximised ? <Copy size={13} /> : <Square size={13} />}
          </button>
        </Tip>
        <Tip label={t(930)}>
          <button type="button" className="window-button window-close" aria-label={t(930)} onClick={p.onClose}>
            <X size={16} />
          </button>
        </Tip>
      </div>
    </header>
  );
}
