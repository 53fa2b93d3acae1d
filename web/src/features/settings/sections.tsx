// The settings page's rows by category, with their controls: a table the page draws and its
// search reads.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { call } from "../../api/call";
import { firstLine, sentence } from "../../i18n/lookup";
import { events, raise } from "../../shell/events";
import { keys, writeKey } from "../../shell/storage";
import { ConnectionLogView } from "../diagnostics/ConnectionLogView";
import { BackupPanel } from "./BackupPanel";
import { SavedChatConnections } from "./ChatPanels";
import { shellText, type CategoryId } from "./model";
import { nicknameRule, validNickname } from "./rules";
import type { SettingsState } from "./useSettings";

export interface Row {
  id: string;
  title: string;
  description?: string;
  // The description is a key combination, read left to right in every language.
  keys?: boolean;
  control?: ReactNode;
}
export interface Section {
  id: string;
  title: string;
  description?: string;
  rows: Row[];
}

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

function generalSections(c: SettingsState): Section[] {
  const { zoom, onZoom, sidebarCollapsed, onToggleSidebar, t, s, busy, startPage, setStartPage, act, savePreference, pref, languages } = c;
  return [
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
];
}

function connectionSections(c: SettingsState): Section[] {
  const { language, t, s, busy, defaults, live, setDefault, durationSelect } = c;
  return [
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
];
}

function screenSections(c: SettingsState): Section[] {
  const { s, busy, defaults, setDefault, durationSelect } = c;
  return [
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
];
}

function terminalSections(c: SettingsState): Section[] {
  const { language, sshActive, s, busy, defaults, sshMode, setSshMode, act, saveShell, setDefault, shell, durationSelect } = c;
  return [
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
];
}

function dataSections(c: SettingsState): Section[] {
  const { language, t, s, busy, defaults, setArchiveOpen, live, setDefault, openHelp, durationSelect } = c;
  return [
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
];
}

function aboutSections(c: SettingsState): Section[] {
  const { language, onOpenPorts, t, s, busy, version, update, live, openHelp, checkUpdates } = c;
  return [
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
];
}

// Every category's sections of rows, built afresh at each render from the page's state.
export function settingsSections(c: SettingsState): Record<CategoryId, Section[]> {
  return {
    general: generalSections(c),
    connection: connectionSections(c),
    screen: screenSections(c),
    terminal: terminalSections(c),
    data: dataSections(c),
    about: aboutSections(c),
  };
}
