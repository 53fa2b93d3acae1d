import type { Lookup } from "../../i18n/lookup";

export interface LogRow {
  time: string;
  feature: string;
  status: string;
  code?: string;
}

export interface KeyedRow extends LogRow {
  key: string;
}

const featureKeys: Record<string, number> = {
  screen: 1820,
  remote: 1821,
  ssh: 1822,
  tunnel: 1823,
  collaboration: 1824,
  connection: 1825,
};

const statusKeys: Record<string, number> = {
  starting: 1826,
  waiting: 1827,
  pairing: 1828,
  confirming: 1829,
  approval: 1830,
  active: 1831,
  connected: 1831,
  failed: 1832,
  closed: 1833,
  stopped: 1833,
  retrying: 1834,
  idle: 1835,
  changed: 1836,
};

export function featureLabel(t: Lookup, feature: string): string {
  const key = featureKeys[feature];
  return key === undefined ? feature : t(key) || feature;
}

export function statusLabel(t: Lookup, status: string): string {
  const key = statusKeys[status];
  return key === undefined ? status : t(key) || status;
}

// Newest first. Equal rows stay apart: the key counts the earlier rows with the same values.
export function keyedRows(rows: LogRow[]): KeyedRow[] {
  const seen = new Map<string, number>();
  return [...rows].reverse().map((row) => {
    const base = JSON.stringify([row.time, row.feature, row.status, row.code ?? ""]);
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    return { ...row, key: base + "#" + n };
  });
}

export function localDateTime(text: string, language: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return d.toLocaleString(language.startsWith("zh") ? "zh-CN" : language);
}
