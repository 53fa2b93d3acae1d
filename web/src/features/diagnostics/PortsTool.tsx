import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import "./diagnostics.css";
import { call } from "../../api/call";
import { usePoll } from "../../api/usePoll";
import { sentence, type Lookup } from "../../i18n/lookup";
import {
  checkedCount,
  emptyResults,
  filtersFor,
  formatCount,
  matrixGeometry,
  maxPort,
  portColours,
  recordKey,
  recordStatus,
  resultsOf,
  shownEntries,
  statusCopy,
  type Availability,
  type Entry,
  type EntryStatus,
  type PortRecord,
  type ProbeResult,
  type Protocol,
  type Purpose,
  type Results,
  type Scope,
} from "./ports";

export const progressPollMs = 200;

export interface PortsToolProps {
  t: Lookup;
  language: string;
  theme: "light" | "dark";
  initialPurpose?: Purpose;
}

function newId(): string {
  return crypto.randomUUID();
}

// The ports page: one probe at a time, the matrix of every shown port on one canvas.
export function PortsTool({ t, language, theme, initialPurpose = "new" }: PortsToolProps) {
  const s = (zh: string, en: string) => sentence(language, zh, en);
  const [purpose, setPurpose] = useState<Purpose>(initialPurpose);
  const [protocol, setProtocol] = useState<Protocol>("tcp");
  const [scope, setScope] = useState<Scope>("all");
  const [filter, setFilter] = useState<EntryStatus | "all">("all");
  const [search, setSearch] = useState("");
  const [results, setResults] = useState<Results>(emptyResults);
  const [running, setRunning] = useState(false);
  const [cancelled, setCancelled] = useState(false);
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState("");
  const [highlight, setHighlight] = useState(-1);
  const [detail, setDetail] = useState<Entry | null>(null);
  const [checkRow, setCheckRow] = useState<Availability | null>(null);
  const [localResults, setLocalResults] = useState<Map<string, ProbeResult>>(new Map());
  const [checking, setChecking] = useState(false);
  const detailOpen = useRef(false);
  const probeId = useRef("");
  const cancelledRun = useRef("");

  const probe = useCallback(async (forPurpose: Purpose) => {
    const previous = probeId.current;
    const id = newId();
    probeId.current = id;
    if (previous) await call("CancelPortConnectivity", previous).catch(() => undefined);
    setResults(emptyResults());
    setProgress(0);
    setCancelled(false);
    setError("");
    setRunning(true);
    try {
      const report = await call(
        forPurpose === "new" ? "InspectAllPortAvailability" : "InspectPortConnectivity",
        id,
      );
      if (probeId.current !== id) return;
      const r = resultsOf(report);
      setResults(r);
      setProgress((p) => Math.max(p, checkedCount(r)));
    } catch {
      // A run the user cancelled ends with the cancellation, which is no failure.
      if (probeId.current === id && cancelledRun.current !== id) setError(t(1512));
    } finally {
      if (probeId.current === id) setRunning(false);
    }
  }, [t]);

  useEffect(() => {
    void probe(initialPurpose);
    return () => {
      const id = probeId.current;
      probeId.current = "";
      if (id) void call("CancelPortConnectivity", id).catch(() => undefined);
    };
  }, [probe, initialPurpose]);

  usePoll(
    async () => {
      const id = probeId.current;
      const n = await call("PortScanProgress", id);
      if (probeId.current === id && typeof n === "number") setProgress((p) => Math.max(p, n));
    },
    progressPollMs,
    { enabled: running && purpose === "new", wait: true },
  );

  const cancelScan = async () => {
    const id = probeId.current;
    cancelledRun.current = id;
    setCancelled(true);
    await call("CancelPortConnectivity", id).catch(() => undefined);
  };

  const changePurpose = (p: Purpose) => {
    if (p === purpose) return;
    setPurpose(p);
    setProtocol("tcp");
    setScope("all");
    setFilter("all");
    setSearch("");
    void probe(p);
  };

  const entries = shownEntries({ purpose, protocol, scope, search, filter }, results);
  const counts = { good: 0, share: 0, bad: 0, unknown: 0 } as Record<string, number>;
  for (const e of entries) counts[e.status] = (counts[e.status] ?? 0) + 1;

  let summary: string;
  const total = " / " + formatCount(maxPort);
  if (running) {
    summary = t(2723) + (purpose === "new" ? " " + formatCount(progress) + total : "");
  } else if (!results.report) {
    summary = cancelled && purpose === "new" ? t(2749) + " " + formatCount(progress) + total : t(1630);
  } else {
    const parts: string[] = [];
    if (purpose === "new") parts.push((cancelled ? t(2749) : t(2750)) + " " + formatCount(progress) + total);
    if (protocol === "udp") {
      parts.push(t(2726));
    } else {
      parts.push(
        `${t(statusCopy[purpose === "new" ? "good" : "share"])} ${counts[purpose === "new" ? "good" : "share"]} · ` +
          `${t(statusCopy.bad)} ${counts.bad} · ${t(statusCopy.unknown)} ${counts.unknown}` +
          (purpose === "new" ? " · TCP 127.0.0.1" : ""),
      );
    }
    summary = parts.join(" · ");
  }

  const openDetail = (e: Entry) => {
    detailOpen.current = true;
    setDetail(e);
    setCheckRow(null);
  };
  const closeDetail = () => {
    detailOpen.current = false;
    setDetail(null);
  };

  // One check at a time; a failure is shown only while the dialog is still open.
  const checkRecord = async (record: PortRecord) => {
    if (checking) return;
    setChecking(true);
    try {
      const result = await call("CheckLocalPort", record);
      setLocalResults((m) => new Map(m).set(recordKey(record), result));
    } catch {
      if (detailOpen.current) setError(t(1513));
    } finally {
      setChecking(false);
    }
  };
  const resultText = (r: ProbeResult) =>
    r.status === "reachable" ? `${t(1529)} · ${r.service === "ssh" ? "SSH" : "TCP"}` : r.status === "failed" ? t(1530) : t(1630);

  return (
    <div className="ports-tool">
      <div className="ports-controls">
        <div role="radiogroup">
          {(["new", "share"] as Purpose[]).map((p) => (
            <button key={p} type="button" role="radio" aria-checked={purpose === p} onClick={() => changePurpose(p)}>
              {p === "new" ? s("新服务", "New service") : s("共享已有服务", "Share an existing service")}
            </button>
          ))}
        </div>
        <select aria-label={s("协议", "Protocol")} value={protocol} onChange={(e) => setProtocol(e.target.value as Protocol)}>
          <option value="tcp">TCP</option>
          {purpose === "share" && <option value="udp">UDP</option>}
        </select>
        <select aria-label={s("范围", "Scope")} value={scope} onChange={(e) => setScope(e.target.value as Scope)}>
          <option value="all">{s("全部端口", "All ports")}</option>
          <option value="used">{s("已使用的端口", "Ports in use")}</option>
        </select>
        <select aria-label={s("状态", "Status")} value={filter} onChange={(e) => setFilter(e.target.value as EntryStatus | "all")}>
          <option value="all">{s("全部状态", "All statuses")}</option>
          {filtersFor(purpose).map((f) => (
            <option key={f} value={f}>
              {t(statusCopy[f])}
            </option>
          ))}
        </select>
        <input
          type="search"
          aria-label={s("搜索端口、地址或进程", "Search port, address or process")}
          placeholder={s("搜索端口、地址或进程", "Search port, address or process")}
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <button type="button" onClick={() => void probe(purpose)} disabled={running}>
          {running ? t(1514) : t(1502)}
        </button>
        {running && (
          <button type="button" onClick={() => void cancelScan()}>
            {t(2724)}
          </button>
        )}
      </div>
      <p className="ports-summary" role="status">
        {summary}
      </p>
      {error && <p role="alert">{error}</p>}
      <p className="ports-legend">
        {entries.length} {t(1624)} · {protocol.toUpperCase()}
      </p>
      <PortMatrix entries={entries} protocol={protocol} theme={theme} t={t} highlight={highlight} onHighlight={setHighlight} onOpen={openDetail} />
      <p className="muted">{purpose === "new" ? t(2739) : t(2740)}</p>
      {detail && (
        <div role="dialog" aria-label={`${protocol.toUpperCase()} ${detail.port}`} className="port-detail">
          <h3>
            {protocol.toUpperCase()} {detail.port}
          </h3>
          <p>{purpose === "new" ? t(2739) : t(2740)}</p>
          {purpose === "new" && (
            <p>
              127.0.0.1:{detail.port} · TCP{" "}
              <button
                type="button"
                disabled={running || detail.port === 0}
                onClick={async () => {
                  try {
                    const row = await call("CheckPortAvailability", detail.port);
                    setCheckRow(row);
                    setResults((r) => ({ ...r, availability: new Map(r.availability).set(row.port, row) }));
                  } catch {
                    setError(t(1513));
                  }
                }}
              >
                {t(2741)}
              </button>
              {checkRow && (
                <span className="port-check">
                  {" "}
                  {t(statusCopy[checkRow.status === "available" ? "good" : checkRow.status === "occupied" ? "occupied" : checkRow.status === "unavailable" ? "bad" : "unknown"])}{" "}
                  {checkRow.checkedAt ? new Date(checkRow.checkedAt).toLocaleTimeString(language) : ""}
                </span>
              )}
            </p>
          )}
          <h4>{detail.records.length > 0 ? t(2744) : t(2745)}</h4>
          <ul>
            {detail.records.map((r) => {
              const result = localResults.get(recordKey(r)) ?? results.connectivity.get(recordKey(r));
              return (
                <li key={recordKey(r)}>
                  <span className={"dot dot-" + recordStatus(result)} aria-hidden="true" /> {r.process || t(1521)} · PID {r.pid} · {t(1518)}{" "}
                  {r.address} · {t(1520)} {r.listening ? (r.protocol === "UDP" ? "UDP bound" : "Listening") : r.state} ·{" "}
                  {t(r.scope === "loopback" ? 1507 : r.scope === "all" ? 1508 : 1509)}
                  {purpose === "share" &&
                    (r.protocol === "UDP" ? (
                      <p>{t(1527)}</p>
                    ) : !r.listening ? (
                      <p>{t(1528)}</p>
                    ) : (
                      <p>
                        <button type="button" disabled={checking} onClick={() => void checkRecord(r)}>
                          {t(1526)}
                        </button>
                        {result && (
                          <span>
                            {" "}
                            {resultText(result)} {result.detail}
                          </span>
                        )}
                      </p>
                    ))}
                </li>
              );
            })}
          </ul>
          {purpose === "new" && checkRow?.detail && (
            <details>
              <summary>{t(2746)}</summary>
              {checkRow.detail}
            </details>
          )}
          <button type="button" onClick={closeDetail}>
            {t(930)}
          </button>
        </div>
      )}
    </div>
  );
}

interface MatrixProps {
  entries: Entry[];
  protocol: Protocol;
  theme: "light" | "dark";
  t: Lookup;
  highlight: number;
  onHighlight: (i: number) => void;
  onOpen: (e: Entry) => void;
}

// Every cell drawn in one pass over one canvas.
function PortMatrix({ entries, protocol, theme, t, highlight, onHighlight, onOpen }: MatrixProps) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [size, setSize] = useState({ width: 720, height: 420 });
  const [tip, setTip] = useState(false);
  const geometry = matrixGeometry(entries.length, size.width, size.height);

  useLayoutEffect(() => {
    const el = canvas.current?.parentElement;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      setSize({ width: Math.max(1, el.clientWidth), height: Math.max(1, el.clientHeight || 420) });
      setTip(false);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext?.("2d");
    if (!el || !ctx) return;
    const ratio = window.devicePixelRatio || 1;
    el.width = Math.round(size.width * ratio);
    el.height = Math.round(size.height * ratio);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, size.width, size.height);
    const colours = portColours[theme];
    const g = geometry;
    const stepX = g.labels ? g.cellWidth + g.gap : g.cellWidth;
    const stepY = g.labels ? g.cellHeight + g.gap : g.cellHeight;
    const inset = g.labels ? 0 : g.gap;
    ctx.font = "12px sans-serif";
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    entries.forEach((e, i) => {
      const x = (i % g.columns) * stepX;
      const y = Math.floor(i / g.columns) * stepY;
      ctx.fillStyle = colours[e.status];
      ctx.fillRect(x, y, g.cellWidth - inset, g.cellHeight - inset);
      if (i === highlight) {
        ctx.strokeStyle = theme === "dark" ? "#ffffff" : "#1d1b18";
        ctx.lineWidth = 2;
        ctx.strokeRect(x + 1, y + 1, Math.max(0, g.cellWidth - inset - 2), Math.max(0, g.cellHeight - inset - 2));
      }
      if (g.labels) {
        ctx.fillStyle = "#ffffff";
        ctx.fillText(String(e.port), x + g.cellWidth / 2, y + g.cellHeight / 2);
      }
    });
  }, [entries, theme, size, geometry, highlight]);

  const indexAt = (ev: PointerEvent<HTMLCanvasElement>) => {
    const rect = ev.currentTarget.getBoundingClientRect();
    const g = geometry;
    const stepX = g.labels ? g.cellWidth + g.gap : g.cellWidth;
    const stepY = g.labels ? g.cellHeight + g.gap : g.cellHeight;
    if (stepX <= 0 || stepY <= 0) return -1;
    const col = Math.floor((ev.clientX - rect.left) / stepX);
    const row = Math.floor((ev.clientY - rect.top) / stepY);
    if (col < 0 || col >= g.columns) return -1;
    const i = row * g.columns + col;
    return i >= 0 && i < entries.length ? i : -1;
  };

  const onKey = (ev: KeyboardEvent<HTMLCanvasElement>) => {
    const last = entries.length - 1;
    if (last < 0) return;
    const at = highlight < 0 ? 0 : highlight;
    const moves: Record<string, number> = {
      ArrowRight: at + 1,
      ArrowLeft: at - 1,
      ArrowDown: at + geometry.columns,
      ArrowUp: at - geometry.columns,
      Home: 0,
      End: last,
    };
    if (ev.key in moves) {
      ev.preventDefault();
      onHighlight(Math.max(0, Math.min(last, moves[ev.key])));
      setTip(true);
    } else if ((ev.key === "Enter" || ev.key === " ") && highlight >= 0) {
      ev.preventDefault();
      onOpen(entries[highlight]);
    } else if (ev.key === "Escape") {
      setTip(false);
    }
  };

  const current = highlight >= 0 ? entries[highlight] : undefined;
  return (
    <div className="port-matrix" onScroll={() => setTip(false)}>
      <canvas
        ref={canvas}
        tabIndex={0}
        role="grid"
        aria-label={`${entries.length} ${t(1624)}`}
        style={{ width: size.width, height: size.height }}
        onKeyDown={onKey}
        onPointerMove={(ev) => {
          const i = indexAt(ev);
          onHighlight(i);
          setTip(i >= 0);
        }}
        onPointerLeave={() => setTip(false)}
        onClick={(ev) => {
          const i = indexAt(ev as unknown as PointerEvent<HTMLCanvasElement>);
          if (i >= 0) onOpen(entries[i]);
        }}
      />
      {tip && current && (
        <div role="tooltip" className="port-tip">
          {protocol.toUpperCase()} {current.port} · {t(statusCopy[current.status])}
        </div>
      )}
    </div>
  );
}
