import { useEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import { motionReduced } from "../../../components/motion";
import type { Lookup } from "../../../i18n/lookup";

export type InviteTab = "qr" | "link" | "words";
const tabs: { key: InviteTab; label: number }[] = [
  { key: "qr", label: 1561 },
  { key: "link", label: 1562 },
  { key: "words", label: 1407 },
];

export interface InvitationProps {
  t: Lookup;
  title: string;
  tab: InviteTab;
  onTab: (tab: InviteTab) => void;
  qr?: string;
  link?: string;
  words?: string;
  copied: "link" | "words" | "";
  onCopy: (which: "link" | "words", text: string) => void;
  countdown: string;
  onCancel: () => void;
  busy: boolean;
  loading?: boolean;
  footer?: ReactNode;
}

// Arrow keys move cyclically, mirrored in right-to-left; Home and End jump to the ends.
export function nextTab(current: InviteTab, key: string, rtl: boolean): InviteTab | null {
  const at = tabs.findIndex((t) => t.key === current);
  let step = 0;
  if (key === "ArrowRight") step = rtl ? -1 : 1;
  else if (key === "ArrowLeft") step = rtl ? 1 : -1;
  else if (key === "Home") return tabs[0].key;
  else if (key === "End") return tabs[tabs.length - 1].key;
  else return null;
  return tabs[(at + step + tabs.length) % tabs.length].key;
}

export function InvitationCard(p: InvitationProps) {
  const { t } = p;
  const loading = p.loading ?? false;
  const tab = loading ? "qr" : p.tab;
  const panel = useRef<HTMLDivElement>(null);
  const buttons = useRef<Record<string, HTMLButtonElement | null>>({});
  const first = useRef(true);

  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const el = panel.current;
    if (!el || motionReduced() || typeof el.animate !== "function") return;
    el.animate([{ opacity: 0.65 }, { opacity: 1 }], { duration: 160, easing: "ease-out" });
  }, [tab]);

  const onKey = (e: KeyboardEvent) => {
    const rtl = getComputedStyle(e.currentTarget).direction === "rtl";
    const next = nextTab(tab, e.key, rtl);
    if (next === null) return;
    e.preventDefault();
    p.onTab(next);
    buttons.current[next]?.focus();
  };

  const words = (p.words ?? "").split(/\s+/).filter((w) => w !== "");
  const countdown = loading ? `${t(1690)} 0:00` : p.countdown;
  const prefix = t(1690);
  const timed = countdown.startsWith(prefix);

  return (
    <section className="card invite-card" aria-busy={loading || undefined} data-testid="invitation-card">
      <header className="card-head">
        <div>
          <p className="kicker">{t(1560)}</p>
          <h2 className="card-title">{p.title}</h2>
        </div>
        <button type="button" className="button" onClick={p.onCancel} disabled={p.busy}>
          {t(1577)}
        </button>
      </header>
      <div className="tabs" role="tablist" aria-label={t(1560)} onKeyDown={onKey}>
        {tabs.map((item) => (
          <button
            key={item.key}
            ref={(el) => {
              buttons.current[item.key] = el;
            }}
            type="button"
            role="tab"
            className="tab"
            id={`invite-tab-${item.key}`}
            aria-selected={tab === item.key}
            aria-controls="invite-panel"
            tabIndex={tab === item.key ? 0 : -1}
            disabled={loading && item.key !== "qr"}
            onClick={() => p.onTab(item.key)}
          >
            {t(item.label)}
          </button>
        ))}
      </div>
      <div ref={panel} className="tab-panel" role="tabpanel" id="invite-panel" aria-labelledby={`invite-tab-${tab}`}>
        {tab === "qr" &&
          (p.qr && !loading ? (
            <figure className="qr">
              <img src={p.qr} width={320} height={320} alt={t(1090)} />
              <figcaption>{t(1563)}</figcaption>
            </figure>
          ) : (
            <div className="qr-skeleton" role="status">
              <span className="skeleton" />
              <span>{t(1544)}</span>
            </div>
          ))}
        {tab === "link" && (
          <div className="link-panel">
            <label htmlFor="invite-link">{t(1408)}</label>
            <textarea id="invite-link" className="link-text" dir="ltr" readOnly value={p.link ?? ""} rows={3} />
            <button type="button" className="button" disabled={!p.link} onClick={() => p.onCopy("link", p.link ?? "")}>
              {t(p.copied === "link" ? 1092 : 1091)}
            </button>
          </div>
        )}
        {tab === "words" && (
          <div className="words-panel">
            <ol className="word-list" dir="ltr">
              {[0, 1, 2].map((i) => (
                <li key={i}>
                  <span className="word-index">{i + 1}</span>
                  {words[i] ? <span className="word">{words[i]}</span> : <span className="skeleton word-skeleton" />}
                </li>
              ))}
            </ol>
            <button type="button" className="button" disabled={words.length !== 3} onClick={() => p.onCopy("words", words.join(" "))}>
              {t(p.copied === "words" ? 1092 : 1551)}
            </button>
            <p className="hint">{t(1564)}</p>
          </div>
        )}
      </div>
      <p className="countdown" role="timer">
        {timed ? (
          <>
            {prefix} <time>{countdown.slice(prefix.length).trim()}</time>
          </>
        ) : (
          countdown
        )}
      </p>
      {p.footer}
    </section>
  );
}
