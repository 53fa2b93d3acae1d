import { firstLine, type Lookup } from "../../i18n/lookup";
import { failureText, savedCapacityText, terminalFailureText } from "./failures";
import { clockText, type Derived } from "./rules";
import type { Say } from "./texts";
import type { Feature, Snapshot } from "./types";

const copyKeys: Record<Feature, number[]> = {
  screen: [1700, 1701, 1702, 1703, 1704, 1705],
  remote: [1710, 1711, 1712, 1713, 1714, 1715],
  ssh: [1720, 1721, 1722, 1723, 1724, 1725],
  tunnel: [1730, 1731, 1732, 1733, 1734, 1735],
};
const shortNameKey: Record<Feature, number> = { screen: 101, remote: 102, ssh: 103, tunnel: 104 };

// The page's own titles: the built-in terminal's, SSH's and each feature's.
export function pageTitles(feature: Feature, embedded: boolean, t: Lookup, s: Say) {
  const keys = copyKeys[feature] ?? copyKeys.tunnel;
  return {
    shortName: firstLine(t(shortNameKey[feature] ?? 104)),
    title: embedded ? s("Connect to a terminal") : t(keys[0]),
    createTitle: embedded ? s("Share this terminal") : t(keys[1]),
    createText: embedded ? s("Open a temporary terminal as the selected Linux user. No SSH installation needed.") : t(keys[2]),
    joinTitle: feature === "ssh" ? s("Join an SSH connection") : t(keys[3]),
    joinHelp: feature === "ssh" ? s("Use the invitation. The connection type is detected automatically.") : t(keys[4]),
    createAction: embedded ? s("Create invitation") : t(keys[5]),
  };
}

export type PageTitles = ReturnType<typeof pageTitles>;

// The status line of the heading, also announced to assistive technology.
export function statusLine(feature: Feature, current: Snapshot | null, d: Derived, t: Lookup, s: Say): string {
  if (feature === "ssh" && current) {
    if (d.failed) return t(1573);
    if (d.P === "active") return t(1082);
    if (d.P === "closed") return s("Connection ended");
    if (d.P === "approval") return s("Your approval is needed");
    if (d.P === "connecting") return s("Waiting for peer approval");
    if (d.PP.startsWith("words-") || d.PP === "confirming") return s("Verifying and connecting");
    return s("Waiting for the other device");
  }
  if (d.failed) return t(1573);
  if (d.P === "active") return t(1082);
  if (d.live) return t(1556);
  return t(1572);
}

export function countdownText(current: Snapshot | null, d: Derived, t: Lookup): string {
  if (d.expired) return t(1691);
  const left = current?.pairing?.remainingSeconds;
  return `${t(1690)} ${clockText(typeof left === "number" && left > 0 ? left : 0)}`;
}

// The recovery card's title and description, and whether it offers a retry.
export function recoveryTexts(feature: Feature, current: Snapshot | null, d: Derived, t: Lookup, s: Say, locale: string) {
  const provide = current?.action === "provide";
  const mismatch = d.E.includes("PAIRING_FEATURE_MISMATCH");
  const title = d.expired
    ? t(1691)
    : mismatch
      ? s("Invitation type mismatch")
      : feature === "ssh" && provide && current?.pairing?.canRetry
        ? s("Invitation setup did not complete")
        : t(1573);
  const description =
    savedCapacityText(d.E, locale) ||
    failureText(d.E, locale) ||
    (d.expired ? t(1692) : "") ||
    (feature === "ssh" ? terminalFailureText(d.E, locale, provide) : "") ||
    (feature === "remote" && d.E.includes("REMOTE_") ? t(1656) : "") ||
    t(1583);
  const canRetry = !!current?.pairing?.canRetry && !d.expired && !mismatch;
  return { title, description, canRetry };
}
