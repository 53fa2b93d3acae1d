import * as Dialog from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import { useCallback, useEffect, useState, type ReactNode, type RefObject } from "react";
import { call, failedWith } from "../api/call";
import { ConnectionLogView } from "../features/diagnostics/ConnectionLogView";
import { ModuleCheckView } from "../features/diagnostics/ModuleCheckView";
import { paragraphs, sentence, type Lookup } from "../i18n/lookup";
import type { HelpTopic } from "./TitleBar";

export const shortcutRows: [number, string][] = [
  [1030, "Ctrl+B"],
  [1011, "Ctrl+["],
  [1012, "Ctrl+]"],
  [1031, "Ctrl+Shift+="],
  [1032, "Ctrl+-"],
  [1033, "Ctrl+0"],
  [1034, "F11"],
  [1035, "Ctrl+/"],
  [1040, "← →"],
  [1041, "↑ ↓"],
  [1017, "Esc"],
];

// What an installation may leave out: the update check then asks nobody, the status page opens
// nothing; each says so instead of suggesting a retry.
export const noFeedCode = "DESKTOP_UPDATE_FEED_NOT_CONFIGURED";
export const noStatusPageCode = "DESKTOP_STATUS_PAGE_NOT_CONFIGURED";
export const noFeedText = (language: string) =>
  sentence(language, "此安装未配置更新源，因此未进行检查。", "No update feed is configured for this installation, so nothing was checked.");
export const noStatusPageText = (language: string) =>
  sentence(language, "此安装未配置状态页面。", "No status page is configured for this installation.");

interface UpdateAnswer {
  status?: string;
  current?: string;
  latest?: string;
}

export function updateLine(status: string | undefined): number {
  switch (status) {
    case "error":
      return 1051;
    case "current":
      return 1049;
    case "available":
      return 1050;
    default:
      return 1048;
  }
}

function Updates({ t, language }: { t: Lookup; language: string }) {
  const [answer, setAnswer] = useState<UpdateAnswer | null>(null);
  const [openFailed, setOpenFailed] = useState(false);
  const check = useCallback(() => {
    setAnswer(null);
    call("CheckUpdates")
      .then((value) => setAnswer(value ?? { status: "error" }))
      .catch((e) => setAnswer({ status: failedWith(e, noFeedCode) ? "unconfigured" : "error" }));
  }, []);
  useEffect(check, [check]);
  if (answer === null) return <p>{t(1047)}</p>;
  return (
    <div className="update">
      <p>{answer.status === "unconfigured" ? noFeedText(language) : t(updateLine(answer.status))}</p>
      {answer.current && (
        <p>
          {t(1052)}: {answer.current}
        </p>
      )}
      {answer.latest && (
        <p>
          {t(1053)}: {answer.latest}
        </p>
      )}
      {openFailed && <p role="alert">{t(1056)}</p>}
      <div className="dialog-actions">
        <button type="button" className="button" onClick={() => call("OpenHelpPage", "download").then(() => setOpenFailed(false), () => setOpenFailed(true))}>
          {t(1054)}
        </button>
        {answer.status === "error" && (
          <button type="button" className="button" onClick={check}>
            {t(1055)}
          </button>
        )}
      </div>
    </div>
  );
}

export interface HelpDialogProps {
  t: Lookup;
  language: string;
  topic: HelpTopic | null;
  returnTo?: RefObject<HTMLElement | null>;
  // The status page did not open because none is configured (else: the browser failed).
  statusUnconfigured?: boolean;
  onClose(): void;
}

export function HelpDialog({ t, language, topic, returnTo, statusUnconfigured, onClose }: HelpDialogProps) {
  const moduleCheck = language.startsWith("zh") ? "模块检查" : "Module check";
  const titles: Record<HelpTopic, string> = {
    start: t(1036),
    shortcuts: t(1035),
    trouble: t(1037),
    about: t(1038),
    updates: t(1046),
    status: t(1045),
    logs: t(1810),
    health: moduleCheck,
  };
  let body: ReactNode = null;
  switch (topic) {
    case "start":
    case "trouble":
    case "about":
      body = paragraphs(t({ start: 1042, trouble: 1043, about: 1044 }[topic])).map((line, i) => <p key={i}>{line}</p>);
      break;
    case "shortcuts":
      body = (
        <table className="shortcuts">
          <tbody>
            {shortcutRows.map(([key, keys]) => (
              <tr key={key}>
                <td>{t(key)}</td>
                <td>
                  <kbd>{keys}</kbd>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      );
      break;
    case "status":
      body = statusUnconfigured ? <p role="status">{noStatusPageText(language)}</p> : <p role="alert">{t(1056)}</p>;
      break;
    case "updates":
      body = <Updates t={t} language={language} />;
      break;
    case "logs":
      body = <ConnectionLogView t={t} language={language} />;
      break;
    case "health":
      body = <ModuleCheckView />;
      break;
  }
  return (
    <Dialog.Root open={topic !== null} onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content
          className="dialog panel"
          data-reveal=""
          aria-describedby={undefined}
          onCloseAutoFocus={(e) => {
            e.preventDefault();
            returnTo?.current?.focus();
          }}
        >
          <div className="dialog-head">
            <Dialog.Title className="dialog-title brand">{topic ? titles[topic] : ""}</Dialog.Title>
            <div className="dialog-head-slot" data-slot="dialog-actions" />
            <Dialog.Close className="icon-button" aria-label={t(930)}>
              <X size={16} />
            </Dialog.Close>
          </div>
          <div className="dialog-body">{body}</div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
