import type { ReactNode } from "react";
import { ProfilesDialog } from "../network";
import { ConnectionTest } from "./saved/ConnectionTest";
import type { Say } from "./texts";
import type { Feature, SshMode } from "./types";
import type { Connection } from "./useConnection";

export interface FeatureHeaderProps {
  feature: Feature;
  mode: SshMode;
  s: Say;
  locale: string;
  c: Connection;
  kicker: string;
  heading: string;
  status: string;
  targets: string[];
  onProfile(targets: string[]): void;
  onHeadingSlot(slot: HTMLElement | null): void;
}

// The page's heading: its titles, the connection's authorization and test, the network profiles,
// and the way into and out of the active and history lists.
export function FeatureHeader({ feature, mode, s, locale, c, kicker, heading, status, targets, onProfile, onHeadingSlot }: FeatureHeaderProps) {
  const { manager, current, d, busy, id } = c;
  let authorization: ReactNode = null;
  if (current && !d.ended && current.authorizationExpiresAt !== undefined) {
    authorization = (
      <span className="hint" data-testid="authorization">
        {s("Authorization")}{" "}
        {current.authorizationExpiresAt === 0
          ? s("No expiry")
          : (
            <bdi>
              {new Intl.DateTimeFormat(locale.startsWith("zh") ? "zh-CN" : locale, { dateStyle: "medium", timeStyle: "short" }).format(
                current.authorizationExpiresAt * 1000,
              )}
            </bdi>
          )}
      </span>
    );
  }
  return (
    <header className="page-head">
      <div>
        <p className="kicker">{kicker}</p>
        <h1 className="brand page-title">{heading}</h1>
      </div>
      <div className="page-head-actions">
        <div className="page-head-dock" ref={onHeadingSlot} />
        {manager.view === null && authorization}
        {manager.view === null && d.P === "active" && <ConnectionTest key={id} s={s} id={id} locale={locale} />}
        {manager.view === null && (feature === "tunnel" || (feature === "ssh" && mode === "existing")) && (
          <fieldset className="inline-fieldset" disabled={busy || d.live}>
            <ProfilesDialog feature={feature} role="provide" targets={targets} onUse={(profile) => onProfile(profile.targets.slice(0, 128))} />
          </fieldset>
        )}
        {manager.view === null ? (
          <>
            <button type="button" className="button" onClick={() => manager.open("active")}>
              {s("Active")}
            </button>
            <button type="button" className="button" onClick={() => manager.open("history")}>
              {s("History")}
            </button>
          </>
        ) : (
          <>
            <button type="button" className="button" onClick={() => void manager.refresh(true)}>
              {s("Refresh")}
            </button>
            <button type="button" className="button" onClick={() => manager.setView(null)}>
              {s("Back")}
            </button>
          </>
        )}
      </div>
      <p className="sr-only" aria-live="polite" data-testid="status-line">
        {status}
      </p>
    </header>
  );
}
