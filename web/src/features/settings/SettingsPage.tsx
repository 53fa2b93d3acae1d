import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { call, errorText, failedWith } from "../../api/call";
import { firstLine, sentence, type Lookup } from "../../i18n/lookup";
import { writeDefaults, type ConnectionDefaults } from "../../shell/defaults";
import { useDefaults } from "../../shell/useDefaults";
import { noFeedCode, noFeedText, noStatusPageCode, noStatusPageText } from "../../shell/HelpDialog";
import { events, raise } from "../../shell/events";
import { fetchState } from "../../shell/pageState";
import { keys, readKey, writeKey } from "../../shell/storage";
import { ConnectionLogView } from "../diagnostics/ConnectionLogView";
import { BackupPanel } from "./BackupPanel";
import { ArchiveDialog, SavedChatConnections } from "./ChatPanels";
import { categoryIds, categoryLabel, searchRows, shellText, type CategoryId, type SectionText } from "./model";
import { nicknameRule, validNickname } from "./rules";
import "./settings.css";

export interface SettingsPageProps {
  t: Lookup;
  language: string;
  // The shell's zoom (0.8 to 1.5) and a change by the given difference.
  zoom: number;
  onZoom: (delta: number) => void;
  sidebarCollapsed: boolean;
  onToggleSidebar: () => void;
  // Reads the page state again after a preference or setting was saved.
  onRefreshState: () => Promise<void> | void;
  onOpenPorts: () => void;
  // An SSH connection is active: the entry mode cannot change.
  sshActive?: boolean;
}

interface Row {
  id: string;
  title: string;
  description?: string;
  // The description is a key combination, read left to right in every language.
  keys?: boolean;
  control?: ReactNode;
}
interface Section {
  id: string;
  title: string;
  description?: string;
  rows: Row[];
}

// A notice's text is chosen when it is shown, so a language change re-words it.
type Say = (t: Lookup, language: string) => string;
type Notice = { kind: "busy" | "ok" | "error"; say: Say } | null;
const saved: Say = (t) => t(905);
const notSaved: Say = (t) => t(909);
const closeRunningCopy = "DESKTOP_INSTALL_CLOSE_RUNNING_COPY";
// Copy 1694 with the system's reason that follows the code, when there is one.
function runningCopySay(text: string): Say | null {
  const at = text.indexOf(closeRunningCopy);
  if (at < 0) return null;
  const reason = text.slice(at + closeRunningCopy.length).replace(/^:\s*/, "").trim();
  return (t) => (reason ? `${t(1694)} (${reason})` : t(1694));
}

const durations: [number, string][] = [
  [60, "1h"],
  [1440, "24h"],
  [4320, "72h"],
  [-1, "Permanent"],
];

function Segmented<T extends string | number>({
  value,
  options,
  onChange,
  disabled,
  label,
}: {
  value: T;
  options: [T, string][];
  onChange: (v: T) => void;
  disabled?: boolean;
  label: string;
}) {
  return (
    <div role="radiogroup" aria-label={label} className="segmented">
      {options.map(([v, text]) => (
        <button key={String(v)} type="button" role="radio" aria-checked={v === value} disabled={disabled} onClick={() => onChange(v)}>
          {text}
        </button>
      ))}
    </div>
  );
}

function Switch({ checked, onChange, disabled, label }: { checked: boolean; onChange: (v: boolean) => void; disabled?: boolean; label: string }) {
  return <input type="checkbox" role="switch" aria-label={label} checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />;
}

function NicknameForm({ language }: { language: string }) {
  const s = (zh: string, en: string) => sentence(language, zh, en);
  const [value, setValue] = useState("");
  const [message, setMessage] = useState("");
  const editing = useRef(false);
  const saving = useRef(false);
  const load = useCallback(async () => {
    if (editing.current || saving.current) return;
    try {
      const state = await call("ChatState");
      setValue(state?.self?.name ?? "");
    } catch {
      // the field stays as it is
    }
  }, []);
  useEffect(() => {
    void load();
    const onChange = () => void load();
    window.addEventListener(events.chatStateChanged, onChange);
    return () => window.removeEventListener(events.chatStateChanged, onChange);
  }, [load]);
  const save = async () => {
    const name = validNickname(value);
    if (name === null) {
      setMessage(s("昵称最多 80 个 UTF-8 字节，且不能包含控制字符。", nicknameRule));
      return;
    }
    saving.current = true;
    try {
      await call("ChatSetNickname", name);
      editing.current = false;
      setMessage(s("昵称已保存", "Nickname saved"));
      raise(events.chatStateChanged);
    } catch {
      setMessage(s("无法保存昵称，请重试。", "Unable to save your nickname. Try again."));
    } finally {
      saving.current = false;
    }
  };
  return (
    <span className="nickname-form">
      <input
        aria-label={s("昵称", "Nickname")}
        value={value}
        onChange={(e) => {
          editing.current = true;
          setValue(e.target.value);
        }}
      />
      <button type="button" onClick={() => void save()}>
        {s("保存", "Save")}
      </button>
      {message && <span role="status">{message}</span>}
    </span>
  );
}

// The utility page "settings": six categories of rows, a search across all of them, and one
// action at a time with its notice.
export function SettingsPage(props: SettingsPageProps) {
  const { language, zoom, onZoom, sidebarCollapsed, onToggleSidebar, onRefreshState, onOpenPorts, sshActive } = props;
  const t = props.t;
  const s = (zh: string, en: string) => sentence(language, zh, en);
  const [category, setCategory] = useState<CategoryId>("general");
  const [query, setQuery] = useState("");
  const [notice, setNotice] = useState<Notice>(null);
  const [busy, setBusy] = useState(false);
  const [state, setState] = useState<{ preferences?: Record<string, unknown>; settings?: Record<string, unknown> }>({});
  const defaults = useDefaults();
  const [version, setVersion] = useState("");
  const [update, setUpdate] = useState("");
  const [sshMode, setSshMode] = useState(readKey(keys.sshMode) === "existing" ? "existing" : "embedded");
  const [startPage, setStartPage] = useState(readKey(keys.startupPage) ?? "last");
  const [archiveOpen, setArchiveOpen] = useState(false);
  const running = useRef(false);
  // Costly views are built only while their category is shown or a search runs.
  const live = (c: CategoryId) => category === c || query.trim() !== "";

  useEffect(() => {
    void fetchState().then((s) => {
      setState(s);
      // The start-up could not replace the installed copy: say so until the user moves on.
      const say = runningCopySay(s.install ?? "");
      if (say) setNotice((n) => n ?? { kind: "error", say });
    }, () => undefined);
    void call("AppVersion").then(setVersion, () => undefined);
  }, []);

  const act = async (work: () => Promise<Say | void>, success = saved, failure = notSaved) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setNotice({ kind: "busy", say: (_, l) => sentence(l, "正在保存或处理…", "Saving or processing…") });
    try {
      const text = await work();
      setNotice({ kind: "ok", say: text || success });
    } catch (e) {
      const say: Say = runningCopySay(errorText(e))
        ?? (failedWith(e, noStatusPageCode)
          ? (_, l) => noStatusPageText(l)
          : failure);
      setNotice({ kind: "error", say });
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const savePreference = (field: string, value: string) =>
    act(async () => {
      const current = await fetchState();
      await call("SavePreferences", JSON.stringify({ ...current.preferences, [field]: value }));
      setState(await fetchState());
      await onRefreshState();
    });

  const saveShell = (shell: string) =>
    act(async () => {
      const current = await fetchState();
      await call("SaveSettings", JSON.stringify({ ...current.settings, terminalShell: shell }));
      setState(await fetchState());
      await onRefreshState();
    });

  const setDefault = <K extends keyof ConnectionDefaults>(field: K, value: ConnectionDefaults[K]) =>
    act(async () => {
      await writeDefaults({ [field]: value } as Partial<ConnectionDefaults>);
    });

  const openHelp = (page: string) => act(async () => void (await call("OpenHelpPage", page)), (_, l) => sentence(l, "已在浏览器中打开。", "Opened in your browser."), (tt) => tt(1056));

  const checkUpdates = () =>
    act(async () => {
      try {
        const r = await call("CheckUpdates");
        const parts: string[] = [];
        if (r.current) parts.push(t(1052) + ": " + r.current);
        if (r.latest) parts.push(t(1053) + ": " + r.latest);
        parts.push(t(r.status === "current" ? 1049 : r.status === "available" ? 1050 : 1048));
        setUpdate(parts.join(" · "));
        return (_, l) => sentence(l, "检查完成。", "Check complete.");
      } catch (e) {
        // Not a failure to retry: this installation names no feed, and nothing was asked.
        if (failedWith(e, noFeedCode)) {
          setUpdate([...(version ? [t(1052) + ": " + version] : []), noFeedText(language)].join(" · "));
          return (_, l) => noFeedText(l);
        }
        setUpdate(t(1051));
        throw e;
      }
    }, undefined, (tt) => tt(1051));

  const pref = (field: string) => String(state.preferences?.[field] ?? "system");
  const shell = String(state.settings?.terminalShell || "bash");
  const durationSelect = (field: "screenMinutes" | "terminalMinutes" | "chatMinutes" | "networkMinutes", label: string) => (
    <select aria-label={label} value={defaults[field]} disabled={busy} onChange={(e) => void setDefault(field, Number(e.target.value))}>
      {durations.map(([v, text]) => (
        <option key={v} value={v}>
          {v === -1 ? s("永久", text) : text}
        </option>
      ))}
    </select>
  );
  const languages: [string, string][] = [
    ["system", t(910)],
    ["zh", "中文"],
    ["en", "English"],
    ["hi", "हिन्दी"],
    ["es", "Español"],
    ["ar", "العربية"],
    ["fr", "Français"],
    ["ru", "Русский"],
  ];

  const sections: Record<CategoryId, Section[]> = {
    general: [
      {
        id: "preferences",
        title: t(1022),
        rows: [
          {
            id: "language",
            title: t(23),
            control: (
              <select aria-label={t(23)} value={pref("locale")} disabled={busy} onChange={(e) => void savePreference("locale", e.target.value)}>
                {languages.map(([v, text]) => (
                  <option key={v} value={v}>
                    {text}
                  </option>
                ))}
              </select>
            ),
          },
          {
            id: "startup",
            title: s("启动页面", "Startup page"),
            control: (
              <select
                aria-label={s("启动页面", "Startup page")}
                value={startPage}
                disabled={busy}
                onChange={(e) => {
                  const v = e.target.value;
                  void act(async () => {
                    writeKey(keys.startupPage, v);
                    setStartPage(v);
                  });
                }}
              >
                <option value="last">{s("上次使用的页面", "Last used page")}</option>
                {(["screen", "remote", "ssh", "tunnel", "collaboration"] as const).map((p, i) => (
                  <option key={p} value={p}>
                    {firstLine(t(101 + i))}
                  </option>
                ))}
              </select>
            ),
          },
        ],
      },
      {
        id: "appearance",
        title: s("外观", "Appearance"),
        rows: [
          {
            id: "theme",
            title: t(22),
            control: (
              <Segmented
                label={t(22)}
                value={pref("theme")}
                disabled={busy}
                options={[
                  ["system", t(401)],
                  ["light", t(402)],
                  ["dark", t(403)],
                ]}
                onChange={(v) => void savePreference("theme", v)}
              />
            ),
          },
          {
            id: "motion",
            title: t(24),
            control: (
              <select aria-label={t(24)} value={pref("motion")} disabled={busy} onChange={(e) => void savePreference("motion", e.target.value)}>
                <option value="system">{t(411)}</option>
                <option value="full">{t(412)}</option>
                <option value="reduced">{t(413)}</option>
              </select>
            ),
          },
          {
            id: "zoom",
            title: s("界面缩放", "Interface zoom"),
            control: (
              <select
                className="zoom-select"
                dir="ltr"
                aria-label={s("界面缩放", "Interface zoom")}
                value={Math.round(zoom * 10) * 10}
                onChange={(e) => onZoom(Number(e.target.value) / 100 - zoom)}
              >
                {[80, 90, 100, 110, 120, 130, 140, 150].map((z) => (
                  <option key={z} value={z}>
                    {z}%
                  </option>
                ))}
              </select>
            ),
          },
          {
            id: "sidebar",
            title: s("应用侧边栏", "App sidebar"),
            control: (
              <Segmented
                label={s("应用侧边栏", "App sidebar")}
                value={sidebarCollapsed ? "collapsed" : "expanded"}
                options={[
                  ["expanded", s("展开", "Expanded")],
                  ["collapsed", s("收起", "Collapsed")],
                ]}
                onChange={(v) => {
                  if ((v === "collapsed") !== sidebarCollapsed) onToggleSidebar();
                }}
              />
            ),
          },
        ],
      },
      {
        id: "shortcuts",
        title: s("键盘快捷键", "Keyboard shortcuts"),
        rows: [
          { id: "sc-settings", title: s("设置", "Settings"), description: "Ctrl+,", keys: true },
          { id: "sc-sidebar", title: s("切换侧边栏", "Toggle sidebar"), description: "Ctrl+B", keys: true },
          { id: "sc-back", title: s("后退", "Back"), description: "Ctrl+[", keys: true },
          { id: "sc-forward", title: s("前进", "Forward"), description: "Ctrl+]", keys: true },
          { id: "sc-actual", title: s("实际大小", "Actual size"), description: "Ctrl+0", keys: true },
          { id: "sc-full", title: s("切换全屏", "Toggle fullscreen"), description: "F11", keys: true },
        ],
      },
    ],
    connection: [
      {
        id: "saving",
        title: s("连接保存", "Connection saving"),
        rows: [
          {
            id: "saveConnections",
            title: s("保留连接直到过期", "Keep connections until expiry"),
            description: s("只有双方都同意时才会保存连接。", "A connection is saved only when both sides agree."),
            control: (
              <Switch
                label={s("保留连接直到过期", "Keep connections until expiry")}
                checked={defaults.saveConnections}
                disabled={busy}
                onChange={(v) => void setDefault("saveConnections", v)}
              />
            ),
          },
        ],
      },
      {
        id: "network",
        title: s("TCP 和已有 SSH 服务", "TCP and existing SSH services"),
        rows: [
          { id: "networkMinutes", title: s("默认连接时长", "Default connection duration"), control: durationSelect("networkMinutes", s("默认连接时长", "Default connection duration")) },
          {
            id: "allowRemoteConfig",
            title: s("允许对方发起配置请求（每次更改都需确认）", "Allow peer configuration requests (confirm each change)"),
            control: (
              <Switch
                label={s("允许对方发起配置请求（每次更改都需确认）", "Allow peer configuration requests (confirm each change)")}
                checked={defaults.allowRemoteConfig}
                disabled={busy}
                onChange={(v) => void setDefault("allowRemoteConfig", v)}
              />
            ),
          },
        ],
      },
      {
        id: "savedChats",
        title: s("已保存的聊天连接", "Saved chat connections"),
        rows: [
          {
            id: "savedChats",
            title: s("已保存的聊天连接", "Saved chat connections"),
            control: live("connection") ? <SavedChatConnections t={t} language={language} /> : null,
          },
        ],
      },
    ],
    screen: [
      {
        id: "sharing",
        title: s("共享与控制默认值", "Sharing and control defaults"),
        rows: [
          { id: "screenMinutes", title: s("默认会话时长", "Default session duration"), control: durationSelect("screenMinutes", s("默认会话时长", "Default session duration")) },
          {
            id: "fps",
            title: s("帧率", "Frame rate"),
            control: (
              <Segmented
                label="fps"
                value={defaults.fps}
                disabled={busy}
                options={[
                  [20, "20"],
                  [30, "30"],
                  [60, "60"],
                ]}
                onChange={(v) => void setDefault("fps", v)}
              />
            ),
          },
          {
            id: "automatic",
            title: s("自适应视频", "Adaptive video"),
            control: <Switch label={s("自适应视频", "Adaptive video")} checked={defaults.automatic} disabled={busy} onChange={(v) => void setDefault("automatic", v)} />,
          },
          {
            id: "scope",
            title: s("共享范围", "Sharing scope"),
            description: s("每次共享时选择屏幕、窗口或区域。", "Choose a screen, window or region each time you share."),
          },
        ],
      },
    ],
    terminal: [
      {
        id: "terminal",
        title: s("终端默认值", "Terminal defaults"),
        rows: [
          {
            id: "shell",
            title: shellText(language).label,
            description: shellText(language).help,
            control: (
              <Segmented
                label={shellText(language).label}
                value={shell}
                disabled={busy}
                options={[
                  ["bash", "Bash"],
                  ["sh", "sh"],
                ]}
                onChange={(v) => void saveShell(v)}
              />
            ),
          },
          {
            id: "sshMode",
            title: s("SSH 进入方式", "SSH entry mode"),
            control: (
              <Segmented
                label={s("SSH 进入方式", "SSH entry mode")}
                value={sshMode}
                disabled={busy || sshActive}
                options={[
                  ["embedded", s("内置终端", "Built-in terminal")],
                  ["existing", s("已有 SSH 服务", "Existing SSH service")],
                ]}
                onChange={(v) =>
                  void act(async () => {
                    writeKey(keys.sshMode, v);
                    setSshMode(v);
                  })
                }
              />
            ),
          },
          { id: "terminalMinutes", title: s("默认终端时长", "Default terminal duration"), control: durationSelect("terminalMinutes", s("默认终端时长", "Default terminal duration")) },
        ],
      },
      {
        id: "display",
        title: s("终端显示", "Terminal display"),
        description: s("适用于新打开的终端。", "Applies to newly opened terminals."),
        rows: [
          {
            id: "fontSize",
            title: s("字号", "Font size"),
            control: (
              <select aria-label={s("字号", "Font size")} value={defaults.fontSize} disabled={busy} onChange={(e) => void setDefault("fontSize", Number(e.target.value))}>
                {[12, 13, 14, 16, 18, 20].map((n) => (
                  <option key={n}>{n}</option>
                ))}
              </select>
            ),
          },
          {
            id: "scrollback",
            title: s("回滚行数", "Scrollback"),
            control: (
              <select aria-label={s("回滚行数", "Scrollback")} value={defaults.scrollback} disabled={busy} onChange={(e) => void setDefault("scrollback", Number(e.target.value))}>
                {[1000, 3000, 10000].map((n) => (
                  <option key={n}>{n}</option>
                ))}
              </select>
            ),
          },
          {
            id: "cursorBlink",
            title: s("光标闪烁", "Cursor blink"),
            control: <Switch label={s("光标闪烁", "Cursor blink")} checked={defaults.cursorBlink} disabled={busy} onChange={(v) => void setDefault("cursorBlink", v)} />,
          },
        ],
      },
    ],
    data: [
      {
        id: "identity",
        title: s("聊天身份", "Chat identity"),
        rows: [{ id: "nickname", title: s("昵称", "Nickname"), control: live("data") ? <NicknameForm language={language} /> : null }],
      },
      {
        id: "archive",
        title: s("聊天归档", "Chat archive"),
        rows: [
          {
            id: "archive",
            title: s("管理归档", "Manage archive"),
            control: (
              <button type="button" onClick={() => setArchiveOpen(true)}>
                {s("管理归档", "Manage archive")}
              </button>
            ),
          },
        ],
      },
      {
        id: "chatprefs",
        title: s("聊天偏好", "Chat preferences"),
        rows: [
          { id: "chatMinutes", title: s("新聊天连接时长", "New chat connection duration"), control: durationSelect("chatMinutes", s("新聊天连接时长", "New chat connection duration")) },
          {
            id: "sendKey",
            title: s("发送消息", "Send messages"),
            control: (
              <Segmented
                label={s("发送消息", "Send messages")}
                value={defaults.sendKey}
                disabled={busy}
                options={[
                  ["enter", s("回车", "Enter")],
                  ["modified", "Ctrl+Enter"],
                ]}
                onChange={(v) => void setDefault("sendKey", v)}
              />
            ),
          },
        ],
      },
      {
        id: "backup",
        title: s("数据与备份", "Data and backup"),
        rows: [
          { id: "local", title: s("本机数据", "Local data"), description: s("聊天数据只保存在这台设备上。", "Chat data is kept on this device only.") },
          { id: "backup", title: t(2104), control: live("data") ? <BackupPanel language={language} /> : null },
          {
            id: "privacy",
            title: s("查看隐私信息", "View privacy information"),
            control: (
              <button type="button" disabled={busy} onClick={() => void openHelp("privacy")}>
                {s("查看隐私信息", "View privacy information")}
              </button>
            ),
          },
        ],
      },
    ],
    about: [
      {
        id: "version",
        title: s("版本与帮助", "Version and help"),
        rows: [
          { id: "app", title: "Cadrem", description: version ? t(1052) + ": " + version : s("点对点连接你的设备。", "Connects your devices peer to peer.") },
          {
            id: "updates",
            title: s("版本与更新", "Version and updates"),
            description: update || undefined,
            control: (
              <button type="button" disabled={busy} onClick={() => void checkUpdates()}>
                {t(1046)}
              </button>
            ),
          },
          {
            id: "help",
            title: s("下载与帮助", "Downloads and help"),
            control: (
              <span>
                <button type="button" disabled={busy} onClick={() => void openHelp("download")}>
                  {t(1054)}
                </button>
                <button type="button" disabled={busy} onClick={() => void openHelp("status")}>
                  {t(1045)}
                </button>
              </span>
            ),
          },
        ],
      },
      {
        id: "tools",
        title: s("诊断工具", "Diagnostic tools"),
        rows: [
          {
            id: "ports",
            title: t(1500),
            control: (
              <button type="button" onClick={onOpenPorts}>
                {t(1500)}
              </button>
            ),
          },
          { id: "logs", title: t(1810), control: live("about") ? <ConnectionLogView t={t} language={language} /> : null },
        ],
      },
    ],
  };

  const texts = Object.fromEntries(
    categoryIds.map((c) => [c, sections[c].map((sec): SectionText => ({ ...sec, rows: sec.rows.map(({ id, title, description }) => ({ id, title, description })) }))]),
  ) as Record<CategoryId, SectionText[]>;
  const hits = searchRows(query, language, texts);

  const renderRow = (row: Row) => (
    <div className="settings-row" key={row.id} data-row={row.id}>
      <div>
        <div className="settings-row-title">{row.title}</div>
        {row.description && (
          <div className="settings-row-description">{row.keys ? <kbd dir="ltr">{row.description}</kbd> : row.description}</div>
        )}
      </div>
      {row.control && <div className="settings-row-control">{row.control}</div>}
    </div>
  );
  const rowById = (category: CategoryId, section: string, id: string) =>
    sections[category].find((sec) => sec.id === section)?.rows.find((r) => r.id === id);

  return (
    <div className="settings-page">
      <nav aria-label={t(1020)} role="tablist">
        {categoryIds.map((c) => (
          <button
            key={c}
            type="button"
            role="tab"
            aria-selected={hits === null && category === c}
            onClick={() => {
              setCategory(c);
              setNotice(null);
            }}
          >
            {categoryLabel(language, c)}
          </button>
        ))}
      </nav>
      <input
        type="search"
        aria-label={s("搜索设置", "Search settings")}
        placeholder={s("搜索设置", "Search settings")}
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setNotice(null);
        }}
      />
      {notice && (
        <div className={"notice notice-" + notice.kind} role={notice.kind === "error" ? "alert" : "status"}>
          {notice.say(t, language)}
          {notice.kind !== "busy" && (
            <button type="button" aria-label={t(930)} onClick={() => setNotice(null)}>
              ×
            </button>
          )}
        </div>
      )}
      <main className="settings-content">
        {hits === null ? (
          <>
            <h2>{categoryLabel(language, category)}</h2>
            {sections[category].map((sec) => (
              <section key={sec.id} data-section={sec.id}>
                <h3>{sec.title}</h3>
                {sec.description && <p className="muted">{sec.description}</p>}
                {sec.rows.map(renderRow)}
              </section>
            ))}
          </>
        ) : (
          <>
            <h2>{s("搜索结果", "Search results")}</h2>
            {hits.length === 0 && <p>{s("没有匹配的设置。试试主题、终端或备份。", "No matching settings. Try theme, terminal or backup.")}</p>}
            {hits.map((hit) => (
              <section key={hit.category + hit.section.id} data-section={hit.section.id}>
                <p className="kicker">{categoryLabel(language, hit.category)}</p>
                <h3>{hit.section.title}</h3>
                {hit.rows.map((r) => {
                  const row = rowById(hit.category, hit.section.id, r.id);
                  return row ? renderRow(row) : null;
                })}
              </section>
            ))}
          </>
        )}
      </main>
      {archiveOpen && <ArchiveDialog t={t} language={language} onClose={() => setArchiveOpen(false)} />}
    </div>
  );
}
