import type { ReactNode } from "react";
import { MessagesSquare, Monitor, MousePointer2, Network, Settings, SquareTerminal } from "lucide-react";
import type { Lookup } from "../i18n/lookup";
import { firstLine } from "../i18n/lookup";
import { Tip } from "../components/Tip";
import { pageLabelKey, workspacePages, type PageKey, type WorkspacePage } from "./navigation";

const icons: Record<WorkspacePage, typeof Monitor> = {
  screen: Monitor,
  remote: MousePointer2,
  ssh: SquareTerminal,
  tunnel: Network,
  collaboration: MessagesSquare,
};

export interface SidebarProps {
  t: Lookup;
  page: PageKey;
  collapsed: boolean;
  chatSelected: boolean;
  stateKnown: boolean;
  onGo(page: WorkspacePage): void;
  onSettings(): void;
  // The recent chats list shown under the collaboration entry.
  chatList?: ReactNode;
}

export function Sidebar(p: SidebarProps) {
  const { t } = p;
  return (
    <nav className="sidebar" data-collapsed={p.collapsed ? "true" : "false"} aria-label={t(1002)}>
      <ul className="sidebar-list">
        {workspacePages.map((key) => {
          const Icon = icons[key];
          const label = firstLine(t(pageLabelKey[key]));
          const currentEntry = p.page === key && (key !== "collaboration" || !p.chatSelected);
          return (
            <li key={key}>
              <Tip label={p.collapsed ? label : undefined} side="right">
                <button
                  type="button"
                  className="sidebar-entry"
                  aria-current={currentEntry ? "page" : undefined}
                  aria-label={p.collapsed ? label : undefined}
                  onClick={() => p.onGo(key)}
                >
                  <Icon size={18} aria-hidden="true" />
                  {!p.collapsed && <span>{label}</span>}
                </button>
              </Tip>
              {key === "collaboration" && p.chatList !== undefined && (
                <div className="chat-list-slot" data-slot="chat-list">
                  {p.chatList}
                </div>
              )}
            </li>
          );
        })}
      </ul>
      {p.stateKnown && (
        <div className="sidebar-foot">
          <Tip label={p.collapsed ? t(1020) : undefined} side="right">
            <button type="button" className="sidebar-entry" aria-label={p.collapsed ? t(1020) : undefined} onClick={p.onSettings}>
              <Settings size={18} aria-hidden="true" />
              {!p.collapsed && <span>{t(1020)}</span>}
            </button>
          </Tip>
        </div>
      )}
    </nav>
  );
}
