import { useEffect, useRef, useState } from "react";
import { builtRows, rate, rowHeight, statusLabels, tableWindow, type Mapping, type ServiceStatus } from "./rules";
import type { NetworkSessionProps } from "./NetworkSession";

const tableFilters: [string, string][] = [
  ["", "All states"],
  ["ready", "Ready"],
  ["connected", "Forwarding"],
  ["unreachable", "Unavailable"],
];


export function ServiceTable(
  props: NetworkSessionProps & { status(m: Mapping, i: number): ServiceStatus; onDetails(target: string): void },
) {
  const { network, provider, telemetry, ended } = props;
  const [search, setSearch] = useState("");
  const [state, setState] = useState("");
  const [scroll, setScroll] = useState(0);
  const body = useRef<HTMLDivElement>(null);
  const q = search.trim().toLowerCase();
  const rows = network
    .map((m, i) => ({ m, i, s: props.status(m, i) }))
    .filter(({ m, i }) =>
      [m.target, m.local ?? "", props.config?.services?.[i]?.name ?? ""].join(" ").toLowerCase().includes(q),
    )
    .filter(({ s }) => state === "" || s === state)
    .sort((a, b) => Number(b.s === "unreachable") - Number(a.s === "unreachable") || a.i - b.i);
  useEffect(() => {
    if (body.current) body.current.scrollTop = 0;
    setScroll(0);
  }, [search, state]);
  const { first, last } = tableWindow(scroll, rows.length);
  const ready = telemetry?.ratesReady === true;
  return (
    <div className="net-table">
      <div className="net-row">
        <input
          type="search"
          placeholder="Search address, port or name"
          aria-label="Search address, port or name"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <select aria-label="Status" value={state} onChange={(e) => setState(e.target.value)}>
          {tableFilters.map(([v, label]) => (
            <option key={v} value={v}>
              {label}
            </option>
          ))}
        </select>
        <span>
          {rows.length} / {network.length}
        </span>
      </div>
      <div
        ref={body}
        className="net-table-body"
        style={{ height: rowHeight * Math.min(builtRows - 4, rows.length) + 32 }}
        onScroll={(e) => setScroll(e.currentTarget.scrollTop)}
      >
        <table>
          <thead>
            <tr>
              <th>Shared service</th>
              {!provider && <th>Local endpoint</th>}
              <th>Status</th>
              <th>Connections</th>
              <th>Send rate</th>
              <th>Receive rate</th>
              <th>Action</th>
            </tr>
          </thead>
          <tbody>
            {first > 0 && (
              <tr aria-hidden="true" style={{ height: first * rowHeight }}>
                <td />
              </tr>
            )}
            {rows.slice(first, last).map(({ m, s }) => {
              const port = telemetry?.ports?.[m.target];
              return (
                <tr key={m.target} style={{ height: rowHeight }} data-target={m.target}>
                  <td>{m.target}</td>
                  {!provider && <td>{m.local || "—"}</td>}
                  <td>{statusLabels[s]}</td>
                  <td>{ended ? 0 : (port?.connections ?? "—")}</td>
                  <td>{rate(port?.sendRate, ready, ended)}</td>
                  <td>{rate(port?.receiveRate, ready, ended)}</td>
                  <td>
                    <button type="button" onClick={() => props.onDetails(m.target)}>
                      Details
                    </button>
                  </td>
                </tr>
              );
            })}
            {last < rows.length && (
              <tr aria-hidden="true" style={{ height: (rows.length - last) * rowHeight }}>
                <td />
              </tr>
            )}
          </tbody>
        </table>
      </div>
    </div>
  );
}
