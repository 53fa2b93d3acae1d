import * as Tooltip from "@radix-ui/react-tooltip";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { call, failedWith, serviceGone, serviceGoneEvent } from "../api/call";
import * as win from "../api/windowCommands";
import { ChatPage } from "../features/chat/ChatPage";
import type { ChatState } from "../features/chat/model";
import { RecentChats } from "../features/chat/RecentChats";
import { FeaturePage } from "../features/connection/FeaturePage";
import type { Feature, SshMode } from "../features/connection/types";
import { PortsTool } from "../features/diagnostics/PortsTool";
import { BackupDialog } from "../features/settings/ChatPanels";
import { SettingsPage } from "../features/settings/SettingsPage";
import { makeLookup, sentence } from "../i18n/lookup";
import { BackupHost } from "./BackupHost";
import { events, raise } from "./events";
import { HelpDialog, noStatusPageCode } from "./HelpDialog";
import { dialogIsOpen, shortcutFor, type ShortcutAction } from "./keyboard";
import * as nav from "./navigation";
import { applyRoot, fetchState, type PageState } from "./pageState";
import { Sidebar } from "./Sidebar";
import { liveSessions, useSavedRows, type LiveKind, type LiveSession } from "./liveSessions";
import { keys, readKey, writeKey } from "./storage";
import { TitleBar, type HelpTopic } from "./TitleBar";
import { useDefaults } from "./useDefaults";
import { SettingsFileWarning } from "../features/settings/FileWarning";
import { contentZoom, readZoom, storeZoom, zoomIn, zoomOut } from "./zoom";

// The notice's two buttons by kind: go to the page, stop the session.
const liveTexts: Record<LiveKind, [number, number]> = {
  screen: [1605, 1610],
  remote: [1646, 1654],
  ssh: [1720, 1079],
  tunnel: [1730, 1079],
};

function useWindowSize() {
  const [size, setSize] = useState({ width: window.innerWidth, height: window.innerHeight });
  useEffect(() => {
    const onResize = () => setSize({ width: window.innerWidth, height: window.innerHeight });
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return size;
}

let launchHandled = false;

// The shell: navigation, the sidebar, zoom, help, the chat selection and the live-session notice.
// One component of about 370 lines: the title bar, the sidebar and every page read or change
// these together, and the pages themselves are components of their own.
export function Root() {
  const [state, setState] = useState<PageState | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [history, setHistory] = useState<nav.History>(() => ({ entries: [nav.storedStartPage()], index: 0 }));
  const [collapsed, setCollapsed] = useState(() => readKey(keys.sidebarCollapsed) === "true");
  const [zoom, setZoom] = useState(readZoom);
  const [maximised, setMaximised] = useState(false);
  const [help, setHelp] = useState<HelpTopic | null>(null);
  const [statusUnconfigured, setStatusUnconfigured] = useState(false);
  const [returnPage, setReturnPage] = useState<nav.PageKey>("collaboration");
  const [conversation, setConversation] = useState("");
  const [chatState, setChatState] = useState<ChatState | null>(null);
  const [backupOpen, setBackupOpen] = useState(false);
  const defaults = useDefaults();
  const [sshMode, setSshMode] = useState<SshMode>(() => (readKey(keys.sshMode) === "existing" ? "existing" : "embedded"));
  const [sshBusy, setSshBusy] = useState(false);
  const chooseSshMode = useCallback((mode: SshMode) => {
    setSshMode(mode);
    writeKey(keys.sshMode, mode);
  }, []);
  const [live, setLive] = useState<LiveSession>({ id: "", kind: "screen" });
  const [stopFailed, setStopFailed] = useState("");
  const saved = useSavedRows();
  const helpTrigger = useRef<HTMLButtonElement>(null);
  const workspace = useRef<HTMLDivElement>(null);
  const size = useWindowSize();

  const page = nav.current(history);
  const utility = page === "settings" || page === "ports";
  const language = state?.locale ?? "zh";
  const t = useMemo(() => makeLookup(language), [language]);
  // Browser mode: the program that opened this page stopped or was started again; what the
  // pages last showed (connected, online) is no longer true.
  const [gone, setGone] = useState(serviceGone());
  useEffect(() => {
    const onGone = () => setGone(serviceGone());
    window.addEventListener(serviceGoneEvent, onGone);
    return () => window.removeEventListener(serviceGoneEvent, onGone);
  }, []);
  useEffect(() => {
    if (gone) document.documentElement.dataset.serviceGone = "true";
    else delete document.documentElement.dataset.serviceGone;
  }, [gone]);

  const refresh = useCallback(
    () =>
      fetchState().then(
        (next) => {
          setState(next);
          setLoadFailed(false);
          applyRoot(next);
        },
        () => undefined,
      ),
    [],
  );

  useEffect(() => {
    fetchState().then(
      (next) => {
        setState(next);
        applyRoot(next);
      },
      () => setLoadFailed(true),
    );
    const schemes = window.matchMedia?.("(prefers-color-scheme: dark)");
    const motion = window.matchMedia?.("(prefers-reduced-motion: reduce)");
    const onChange = () => void refresh();
    window.addEventListener("focus", onChange);
    schemes?.addEventListener?.("change", onChange);
    motion?.addEventListener?.("change", onChange);
    return () => {
      window.removeEventListener("focus", onChange);
      schemes?.removeEventListener?.("change", onChange);
      motion?.removeEventListener?.("change", onChange);
    };
  }, [refresh]);

  const go = useCallback((p: nav.PageKey) => setHistory((h) => nav.go(h, p)), []);

  // An SSH link opens the SSH page once per run, in the mode the link asked for.
  useEffect(() => {
    const launch = state?.launch;
    if (launchHandled || !launch || launch.feature !== "ssh") return;
    launchHandled = true;
    const mode = launch.mode === "service" ? "existing" : "embedded";
    setSshMode(mode);
    writeKey(keys.sshMode, mode);
    go("ssh");
  }, [state, go]);

  useLayoutEffect(() => {
    workspace.current?.scrollTo?.({ top: 0 });
  }, [page]);

  useEffect(() => {
    const query = () => win.isMaximised().then(setMaximised, () => undefined);
    query();
    window.addEventListener("resize", query);
    return () => window.removeEventListener("resize", query);
  }, []);

  useEffect(() => {
    const toChat = () => go("collaboration");
    const toBackup = () => {
      go("collaboration");
      setBackupOpen(true);
    };
    const onLive = (kind: LiveKind) => (e: Event) => {
      setLive({ id: String((e as CustomEvent).detail ?? ""), kind });
      setStopFailed("");
    };
    const screen = onLive("screen");
    const remote = onLive("remote");
    window.addEventListener(events.chatNew, toChat);
    window.addEventListener(events.chatBackup, toBackup);
    window.addEventListener(events.screenState, screen);
    window.addEventListener(events.remoteState, remote);
    return () => {
      window.removeEventListener(events.chatNew, toChat);
      window.removeEventListener(events.chatBackup, toBackup);
      window.removeEventListener(events.screenState, screen);
      window.removeEventListener(events.remoteState, remote);
    };
  }, [go]);

  const toggleSidebar = useCallback(() => {
    setCollapsed((c) => {
      writeKey(keys.sidebarCollapsed, String(!c));
      return !c;
    });
  }, []);
  const applyZoom = useCallback((next: (z: number) => number) => setZoom((z) => storeZoom(next(z))), []);
  const openSettings = useCallback(() => {
    setHistory((h) => {
      const here = nav.current(h);
      if (here === "settings") return h;
      setReturnPage(here === "ports" ? "collaboration" : here);
      return nav.go(h, "settings");
    });
  }, []);

  const act = useCallback(
    (action: ShortcutAction) => {
      switch (action) {
        case "fullscreen":
          void win.toggleFullscreen().catch(() => undefined);
          break;
        case "zoomIn":
          applyZoom(zoomIn);
          break;
        case "zoomOut":
          applyZoom(zoomOut);
          break;
        case "actualSize":
          applyZoom(() => 1);
          break;
        case "toggleSidebar":
          toggleSidebar();
          break;
        case "back":
          setHistory(nav.back);
          break;
        case "forward":
          setHistory(nav.forward);
          break;
        case "shortcuts":
          setHelp("shortcuts");
          break;
        case "settings":
          openSettings();
          break;
      }
    },
    [applyZoom, toggleSidebar, openSettings],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const action = shortcutFor(e, { dialogOpen: help !== null || dialogIsOpen(), utility });
      if (action === null) return;
      e.preventDefault();
      act(action);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [act, help, utility]);

  const openHelp = (topic: HelpTopic) => {
    if (topic === "status") {
      call("OpenHelpPage", "status").catch((e) => {
        setStatusUnconfigured(failedWith(e, noStatusPageCode));
        setHelp("status");
      });
      return;
    }
    setHelp(topic);
  };

  const notices = liveSessions(live, saved.rows);
  const stopLive = (id: string) => {
    setStopFailed("");
    call("StopConnection", id).then(saved.poke, () => setStopFailed(id));
  };

  const selectChat = useCallback(
    (id: string) => {
      setConversation(id);
      go("collaboration");
    },
    [go],
  );

  const appliedZoom = contentZoom(zoom, size.width, size.height, page === "settings");

  return (
    <Tooltip.Provider>
      <div className="app" data-page={page}>
        <TitleBar
          t={t}
          language={language}
          utility={utility}
          collapsed={collapsed}
          canBack={nav.canBack(history)}
          canForward={nav.canForward(history)}
          zoom={zoom}
          maximised={maximised}
          helpTrigger={helpTrigger}
          onToggleSidebar={toggleSidebar}
          onBack={() => setHistory(nav.back)}
          onForward={() => setHistory(nav.forward)}
          onZoomIn={() => applyZoom(zoomIn)}
          onZoomOut={() => applyZoom(zoomOut)}
          onActualSize={() => applyZoom(() => 1)}
          onFullscreen={() => act("fullscreen")}
          onHelp={openHelp}
          onPorts={() => go("ports")}
          onMinimise={() => void win.minimise().catch(() => undefined)}
          onMaximise={() => void win.toggleMaximise().then(() => win.isMaximised().then(setMaximised), () => undefined)}
          onClose={() => void win.quit().catch(() => undefined)}
        />
        <div className="app-body" style={{ zoom: appliedZoom }}>
          {!utility && (
            <Sidebar
              t={t}
              page={page}
              collapsed={collapsed}
              chatSelected={conversation !== ""}
              stateKnown={state !== null}
              onGo={(p) => {
                if (p === "collaboration") {
                  setConversation("");
                  go(p);
                  raise(events.chatNew);
                } else go(p);
              }}
              onSettings={openSettings}
              chatList={
                <RecentChats
                  state={chatState}
                  language={language}
                  t={t}
                  selected={conversation}
                  onSelect={selectChat}
                  collapsed={collapsed}
                />
              }
            />
          )}
          <main className="workspace" ref={workspace}>
            {gone && (
              <div className="service-gone" role="alert">
                <strong>{sentence(language, "Cadrem 未在运行。", "Cadrem is not running.")}</strong>
                <p>{sentence(language, "请重新打开 Cadrem，然后使用它打开的页面。", "Open Cadrem again, then use the page it opens.")}</p>
              </div>
            )}
            {state?.warning && <SettingsFileWarning t={t} language={language} warnings={state.warnings} />}
            {notices.map((n) => (
              <div key={n.id} className="live-notice" role="status" data-session={n.id}>
                <button type="button" className="button" onClick={() => go(n.kind)}>
                  {t(liveTexts[n.kind][0])}
                </button>
                <button type="button" className="button button-danger" onClick={() => stopLive(n.id)}>
                  {t(liveTexts[n.kind][1])}
                </button>
                {stopFailed === n.id && <span role="alert">{t(1086)}</span>}
              </div>
            ))}
            {state === null ? (
              <div className="status-area" role="status">
                {loadFailed ? t(1008) : "Cadrem"}
              </div>
            ) : (
              <>
                <section className="page-container" hidden={page !== "settings"} data-container="settings">
                  {page === "settings" && (
                    <SettingsPage
                      t={t}
                      language={language}
                      zoom={zoom}
                      onZoom={(delta) => applyZoom((z) => z + delta)}
                      sidebarCollapsed={collapsed}
                      onToggleSidebar={toggleSidebar}
                      onRefreshState={refresh}
                      onOpenPorts={() => go("ports")}
                      sshActive={sshBusy}
                    />
                  )}
                  <button type="button" className="button" onClick={() => go(returnPage)}>
                    {t(1011)}
                  </button>
                </section>
                {page === "ports" && (
                  <section className="page-container" data-container="ports">
                    <PortsTool t={t} language={language} theme={state.theme === "dark" ? "dark" : "light"} />
                    <button type="button" className="button" onClick={() => setHistory(nav.back)}>
                      {t(930)}
                    </button>
                  </section>
                )}
                {nav.workspacePages.map((key) => (
                  <section
                    key={key}
                    className="page-container"
                    hidden={page !== key}
                    data-container={key}
                    data-ssh-mode={key === "ssh" ? sshMode : undefined}
                    data-ssh-busy={key === "ssh" ? String(sshBusy) : undefined}
                  >
                    {key === "collaboration" ? (
                      <ChatPage
                        t={t}
                        language={language}
                        active={page === key}
                        selected={conversation}
                        onSelect={setConversation}
                        onState={setChatState}
                        sendKey={defaults.sendKey}
                        chatMinutes={defaults.chatMinutes}
                      />
                    ) : (
                      <FeaturePage
                        feature={key as Feature}
                        t={t}
                        locale={language}
                        theme={state.theme}
                        terminalShell={typeof state.settings?.terminalShell === "string" ? state.settings.terminalShell : ""}
                        launch={state.launch as { feature?: string; input?: string } | undefined}
                        active={page === key}
                        sshMode={key === "ssh" ? sshMode : undefined}
                        onSshMode={key === "ssh" ? chooseSshMode : undefined}
                        onSshBusy={key === "ssh" ? setSshBusy : undefined}
                      />
                    )}
                  </section>
                ))}
              </>
            )}
          </main>
        </div>
        {backupOpen && (
          <BackupHost title={t(2104)} onClose={() => setBackupOpen(false)}>
            {(close) => <BackupDialog t={t} language={language} onClose={close} onRestored={refresh} />}
          </BackupHost>
        )}
        <HelpDialog t={t} language={language} topic={help} returnTo={helpTrigger} statusUnconfigured={statusUnconfigured} onClose={() => setHelp(null)} />
      </div>
    </Tooltip.Provider>
  );
}
