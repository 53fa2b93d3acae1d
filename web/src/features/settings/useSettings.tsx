import { useEffect, useRef, useState } from "react";
import { call, errorText, failedWith } from "../../api/call";
import { sentence, type Lookup } from "../../i18n/lookup";
import { writeDefaults, type ConnectionDefaults } from "../../shell/defaults";
import { useDefaults } from "../../shell/useDefaults";
import { noFeedCode, noFeedText, noStatusPageCode, noStatusPageText } from "../../shell/HelpDialog";
import { fetchState } from "../../shell/pageState";
import { keys, readKey } from "../../shell/storage";
import type { CategoryId } from "./model";
import type { SettingsPageProps } from "./SettingsPage";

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

// The settings page's state and its one-at-a-time actions, each with its notice.
export function useSettings(props: SettingsPageProps) {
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

  return { language, zoom, onZoom, sidebarCollapsed, onToggleSidebar, onRefreshState, onOpenPorts, sshActive, t, s, category, setCategory, query, setQuery, notice, setNotice, busy, setBusy, state, setState, defaults, version, setVersion, update, setUpdate, sshMode, setSshMode, startPage, setStartPage, archiveOpen, setArchiveOpen, running, live, act, savePreference, saveShell, setDefault, openHelp, checkUpdates, pref, shell, durationSelect, languages };
}

export type SettingsState = ReturnType<typeof useSettings>;
