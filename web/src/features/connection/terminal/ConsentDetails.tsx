import { useEffect, useState } from "react";
import { clockText, durationText } from "../rules";
import type { Say } from "../texts";
import type { Consent } from "../types";

function realTime(text: string | undefined): number | null {
  if (!text) return null;
  const ms = Date.parse(text);
  return Number.isFinite(ms) && ms > 0 ? ms : null;
}

export function shellName(shell: string | undefined): string {
  return shell === "sh" ? "sh" : "Bash";
}

// What the terminal connection runs as, shown while it is approved and active.
export function ConsentDetails({ s, consent, locale }: { s: Say; consent: Consent; locale: string }) {
  const expires = realTime(consent.expiresAt);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (expires === null) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [expires]);
  const account = consent.account ?? "";
  const user = account.slice(account.lastIndexOf("\\") + 1);
  const tag = locale.startsWith("zh") ? "zh-CN" : locale;
  const rows: [string, string, string?][] = [];
  if (consent.shell) rows.push([s("Shell"), shellName(consent.shell)]);
  if (account) rows.push([s("User"), user, account]);
  if (consent.directory) rows.push([s("Starting directory"), consent.directory]);
  if (consent.note) rows.push([s("Session note (optional)"), consent.note]);
  if (consent.fingerprint) rows.push([s("Paired device key"), consent.fingerprint]);
  if (consent.localAddress) rows.push([s("Local port"), consent.localAddress]);
  if (expires !== null) {
    let when = new Date(expires).toLocaleString();
    try {
      when = new Intl.DateTimeFormat(tag, {
        year: "numeric",
        month: "short",
        day: "numeric",
        hour: "2-digit",
        minute: "2-digit",
        timeZoneName: "short",
      }).format(expires);
    } catch {
      // the plain form above
    }
    rows.push([s("Access expires"), when]);
    const left = consent.remainingSeconds ?? Math.max(0, Math.floor((expires - now) / 1000));
    rows.push([s("Access time remaining"), clockText(left)]);
  } else {
    rows.push([s("Access duration"), `${durationText(consent.minutes ?? 60, s)} · ${s("Starts after both approvals")}`]);
  }
  return (
    <dl className="details" data-testid="consent-details">
      {rows.map(([term, value, title]) => (
        <div key={term} className="details-row">
          <dt>{term}</dt>
          <dd title={title}>{value}</dd>
        </div>
      ))}
    </dl>
  );
}
