import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import "./diagnostics.css";
import { call, errorText } from "../../api/call";
import type { Lookup } from "../../i18n/lookup";
import { featureLabel, keyedRows, localDateTime, statusLabel, type KeyedRow } from "./logRows";

// The connection log, newest first. A reload keeps the row at the top of the view in place.
export function ConnectionLogView({ t, language }: { t: Lookup; language: string }) {
  const [rows, setRows] = useState<KeyedRow[] | null>(null);
  const [error, setError] = useState("");
  const loading = useRef(false);
  const generation = useRef(0);
  const area = useRef<HTMLDivElement>(null);
  const anchor = useRef<{ key: string; offset: number; scroll: number } | null>(null);

  const load = useCallback(async () => {
    if (loading.current) return;
    loading.current = true;
    const mine = ++generation.current;
    try {
      const list = (await call("ConnectionLogs")) ?? [];
      if (mine !== generation.current) return;
      const el = area.current;
      if (el) {
        anchor.current = { key: "", offset: 0, scroll: el.scrollTop };
        for (const child of Array.from(el.querySelectorAll<HTMLElement>("[data-key]"))) {
          if (child.offsetTop + child.offsetHeight > el.scrollTop) {
            anchor.current = { key: child.dataset.key ?? "", offset: child.offsetTop - el.scrollTop, scroll: el.scrollTop };
            break;
          }
        }
      }
      setRows(keyedRows(list));
      setError("");
    } catch (e) {
      if (mine === generation.current) setError(errorText(e));
    } finally {
      loading.current = false;
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  useLayoutEffect(() => {
    const el = area.current;
    const a = anchor.current;
    if (!el || !a) return;
    anchor.current = null;
    const row = a.key ? el.querySelector<HTMLElement>(`[data-key="${CSS.escape(a.key)}"]`) : null;
    el.scrollTop = row ? row.offsetTop - a.offset : a.scroll;
  }, [rows]);

  return (
    <div className="log-view">
      <p className="muted">{t(1814)}</p>
      <button type="button" onClick={() => void load()}>
        {t(1815)}
      </button>
      {error && <p role="alert">{t(1813)}</p>}
      <div className="log-area" ref={area}>
        {rows === null && !error && <p>{t(1811)}</p>}
        {rows !== null && rows.length === 0 && <p>{t(1812)}</p>}
        {rows !== null && rows.length > 0 && (
          <table>
            <thead>
              <tr>
                <th>{t(1816)}</th>
                <th>{t(1817)}</th>
                <th>{t(1818)}</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((row) => (
                <tr key={row.key} data-key={row.key} className="log-row">
                  <td>{localDateTime(row.time, language)}</td>
                  <td>{featureLabel(t, row.feature)}</td>
                  <td>
                    {statusLabel(t, row.status)}
                    {row.code ? <code> {row.code}</code> : null}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
    </div>
  );
}
