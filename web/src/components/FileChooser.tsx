import * as Checkbox from "@radix-ui/react-checkbox";
import * as Dialog from "@radix-ui/react-dialog";
import { ArrowUp, Check, File, Folder, House, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { createRoot } from "react-dom/client";
import { lookupIn, sentence } from "../i18n/lookup";
import { formatSize } from "./fileSize";
import "./fileChooser.css";

// Browser mode's open, save and folder dialog: the service asks, the page draws it over the
// user's home folder, one level at a time, and the service checks the answer.
export type ChooserKind = "open" | "save" | "folder";

export interface ChooserRequest {
  id: string;
  kind: ChooserKind;
  title: string;
  name: string;
  filterName: string;
  patterns: string[];
}

export interface ChooserEntry {
  name: string;
  folder: boolean;
  size?: number;
}

export interface ChooserListing {
  path: string;
  parent: string;
  home: string;
  entries: ChooserEntry[];
  truncated: boolean;
}

export interface ChooserProps {
  request: ChooserRequest;
  start?: string;
  list: (path: string, hidden: boolean) => Promise<ChooserListing>;
  // Rejects with the service's text when it refuses the path; the dialog then stays.
  choose: (path: string) => Promise<void>;
  cancel: () => void;
  onFolder?: (path: string) => void;
}

function language(): string {
  return (document.documentElement.lang || "en").toLowerCase().split("-")[0];
}

// "*.png" style patterns, matched without regard to letter case.
export function matchesPatterns(name: string, patterns: string[]): boolean {
  if (patterns.length === 0) return true;
  const lower = name.toLowerCase();
  return patterns.some((p) => {
    const re = new RegExp(
      "^" +
        p
          .toLowerCase()
          .replace(/[.+^${}()|[\]\\]/g, "\\$&")
          .replace(/\*/g, ".*")
          .replace(/\?/g, ".") +
        "$",
    );
    return re.test(lower);
  });
}

export function join(folder: string, name: string): string {
  return folder.endsWith("/") ? folder + name : folder + "/" + name;
}

export function chooserFailure(error: string, say: (zh: string, en: string) => string): string {
  if (error.includes("DESKTOP_BROWSE_EXISTS")) return say("保存位置已存在同名文件。请使用新的文件名。", "The destination already exists. Choose a new filename.");
  if (error.includes("DESKTOP_BROWSE_OUTSIDE_HOME")) return say("只能使用主文件夹中的位置。", "Only locations inside your home folder can be used.");
  if (error.includes("DESKTOP_BROWSE_NOT_DIRECTORY")) return say("这不是文件夹。", "This is not a folder.");
  if (error.includes("DESKTOP_BROWSE_NOT_FILE")) return say("请选择文件，而不是文件夹。", "Choose a file, not a folder.");
  if (error.includes("DESKTOP_BROWSE_DENIED")) return say("此账户无法使用该位置。", "This account cannot use that location.");
  if (error.includes("DESKTOP_BROWSE_NOT_FOUND")) return say("该位置已不存在。", "That location no longer exists.");
  if (error.includes("DESKTOP_BROWSE_PATH_INVALID")) return say("请输入不含斜杠或控制字符的文件名。", "Enter a file name without slashes or control characters.");
  return say("操作未完成：", "Operation did not complete: ") + error;
}

export function FileChooser({ request, start = "", list, choose, cancel, onFolder }: ChooserProps) {
  const locale = language();
  const say = (zh: string, en: string) => sentence(locale, zh, en);
  const [listing, setListing] = useState<ChooserListing | null>(null);
  const [hidden, setHidden] = useState(false);
  const [selected, setSelected] = useState("");
  const [name, setName] = useState(request.kind === "save" ? request.name : "");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const generation = useRef(0);

  const load = useCallback(
    async (path: string, withHidden: boolean, fallback = false) => {
      const gen = ++generation.current;
      setError("");
      try {
        const next = await list(path, withHidden);
        if (gen !== generation.current) return;
        setListing(next);
        setSelected("");
        onFolder?.(next.path);
      } catch (e) {
        if (gen !== generation.current) return;
        if (fallback && path !== "") return load("", withHidden);
        setError(e instanceof Error ? e.message : String(e));
      }
    },
    [list, onFolder],
  );

  useEffect(() => {
    void load(start, false, true);
  }, [load, start]);

  const kind = request.kind;
  const entries = (listing?.entries ?? []).filter((e) => (e.folder ? true : kind !== "folder" && matchesPatterns(e.name, request.patterns)));
  const title =
    request.title ||
    (kind === "save" ? say("保存文件", "Save file") : kind === "folder" ? say("选择文件夹", "Choose folder") : say("打开文件", "Open file"));
  const target = !listing ? "" : kind === "folder" ? (selected ? join(listing.path, selected) : listing.path) : kind === "save" ? (name ? join(listing.path, name) : "") : selected ? join(listing.path, selected) : "";

  const submit = async (path = target) => {
    if (!path || busy) return;
    // a name is one level: a slash would name another folder than the one shown
    if (kind === "save" && name.includes("/")) {
      setError("DESKTOP_BROWSE_PATH_INVALID");
      return;
    }
    setBusy(true);
    setError("");
    try {
      await choose(path);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };

  // The folder as the user reads it: the home, then each level below it.
  const crumbs: { label: string; path: string }[] = [];
  if (listing) {
    crumbs.push({ label: say("主文件夹", "Home"), path: listing.home });
    if (listing.path !== listing.home) {
      const rest = listing.path.slice(listing.home.length).split("/").filter(Boolean);
      let at = listing.home;
      for (const part of rest) {
        at = join(at, part);
        crumbs.push({ label: part, path: at });
      }
    }
  }

  const primary = kind === "save" ? say("保存", "Save") : kind === "folder" ? say("选择此文件夹", "Choose this folder") : say("打开", "Open");

  return (
    <Dialog.Root open onOpenChange={(open) => !open && !busy && cancel()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay chooser-overlay" />
        <Dialog.Content className="dialog chooser" aria-describedby={undefined} data-kind={kind}>
          <div className="dialog-head">
            <Dialog.Title className="dialog-title">{title}</Dialog.Title>
            <button type="button" className="icon-button" aria-label={lookupIn(locale, 930)} disabled={busy} onClick={cancel}>
              <X size={16} />
            </button>
          </div>
          <div className="chooser-bar">
            <button
              type="button"
              className="icon-button"
              aria-label={say("上一级", "Up one level")}
              disabled={!listing || listing.parent === "" || busy}
              onClick={() => listing && void load(listing.parent, hidden)}
            >
              <ArrowUp size={16} />
            </button>
            <button type="button" className="icon-button" aria-label={say("主文件夹", "Home")} disabled={busy} onClick={() => void load("", hidden)}>
              <House size={16} />
            </button>
            <nav className="chooser-crumbs" aria-label={say("当前文件夹", "Current folder")}>
              {crumbs.map((c, i) => (
                <span key={c.path}>
                  {i > 0 && <span className="chooser-sep">/</span>}
                  {i === crumbs.length - 1 ? (
                    <strong aria-current="location">{c.label}</strong>
                  ) : (
                    <button type="button" className="chooser-crumb" disabled={busy} onClick={() => void load(c.path, hidden)}>
                      {c.label}
                    </button>
                  )}
                </span>
              ))}
            </nav>
            <label className="chooser-hidden">
              <Checkbox.Root
                className="checkbox"
                checked={hidden}
                onCheckedChange={(value) => {
                  const on = value === true;
                  setHidden(on);
                  if (listing) void load(listing.path, on);
                }}
              >
                <Checkbox.Indicator>
                  <Check size={14} aria-hidden="true" />
                </Checkbox.Indicator>
              </Checkbox.Root>
              <span>{say("显示隐藏文件", "Show hidden files")}</span>
            </label>
          </div>
          <ul className="chooser-list" aria-label={say("文件和文件夹", "Files and folders")}>
            {entries.map((e) => (
              <li key={(e.folder ? "d/" : "f/") + e.name}>
                <button
                  type="button"
                  className="chooser-entry"
                  data-folder={e.folder ? "true" : "false"}
                  aria-pressed={!e.folder || kind === "folder" ? selected === e.name : undefined}
                  disabled={busy}
                  onClick={() => {
                    if (!listing) return;
                    if (e.folder) {
                      void load(join(listing.path, e.name), hidden);
                      return;
                    }
                    setSelected(e.name);
                    if (kind === "save") setName(e.name);
                  }}
                  onDoubleClick={() => listing && !e.folder && kind === "open" && void submit(join(listing.path, e.name))}
                >
                  {e.folder ? <Folder size={16} aria-hidden="true" /> : <File size={16} aria-hidden="true" />}
                  <span className="chooser-name">{e.name}</span>
                  {!e.folder && <span className="chooser-size">{formatSize(e.size ?? 0)}</span>}
                </button>
              </li>
            ))}
            {listing && entries.length === 0 && <li className="chooser-empty">{say("此文件夹为空。", "This folder is empty.")}</li>}
          </ul>
          {listing?.truncated && <p className="chooser-note">{say("仅显示部分条目。", "Only some entries are shown.")}</p>}
          {kind !== "folder" && request.patterns.length > 0 && (
            <p className="chooser-note">
              {request.filterName ? request.filterName + " · " : ""}
              {request.patterns.join(", ")}
            </p>
          )}
          {kind === "save" && (
            <label className="chooser-field">
              <span>{say("文件名", "File name")}</span>
              <input className="field" value={name} maxLength={255} disabled={busy} onChange={(e) => {
                  setName(e.target.value);
                  setError("");
                }} onKeyDown={(e) => e.key === "Enter" && void submit()} />
            </label>
          )}
          {error && (
            <p className="chooser-error" role="alert">
              {chooserFailure(error, say)}
            </p>
          )}
          <div className="dialog-actions chooser-actions">
            <button type="button" className="button" disabled={busy} onClick={cancel}>
              {lookupIn(locale, 6)}
            </button>
            <button type="button" className="button button-primary" disabled={busy || !target} onClick={() => void submit()}>
              {primary}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export interface ShownChooser {
  close: () => void;
}

// Mounts a chooser of its own at the end of the page, above any dialog already open; a fresh
// container each time, so an open dialog's hiding of the page never covers it.
export function showFileChooser(props: Omit<ChooserProps, "cancel"> & { cancel: () => void }): ShownChooser {
  const host = document.createElement("div");
  host.className = "chooser-host";
  document.body.appendChild(host);
  const root = createRoot(host);
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    root.unmount();
    host.remove();
  };
  root.render(<FileChooser {...props} />);
  return { close };
}
