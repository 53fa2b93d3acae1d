import { useMemo, useState } from "react";
import { call, errorText } from "../../api/call";
import { ProfilesDialog } from "./ProfilesDialog";
import {
  assignConsecutive,
  consecutiveRefused,
  invalidRows,
  localPort,
  profileMismatch,
  profilePorts,
  unavailablePort,
  type Mapping,
} from "./rules";

export interface PortConfigurationProps {
  connectionId: string;
  feature: string;
  mappings: Mapping[];
  // true while the connection is active (ports already forwarded), false during approval
  active: boolean;
  // After the ports are confirmed: the feature page reads its snapshot again (approval) or returns to the overview.
  onDone(): void;
  onCancel(): void;
}

// The joining side's local ports, confirmed before forwarding starts and changeable later.
export function PortConfiguration(props: PortConfigurationProps) {
  const { mappings, active } = props;
  const targets = mappings.map((m) => m.target);
  const initial = useMemo(() => mappings.map((m) => (active ? localPort(m.local) : "")), [mappings, active]);
  const [values, setValues] = useState<string[]>(initial);
  const [manual, setManual] = useState<boolean[]>(() => initial.map((v) => v !== ""));
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<"all" | "changed" | "conflicts">("all");
  const [selected, setSelected] = useState<number[]>([]);
  const [start, setStart] = useState("49152");
  const [message, setMessage] = useState("");
  const [failedRow, setFailedRow] = useState(-1);
  const [applying, setApplying] = useState(false);

  const invalid = invalidRows(values);
  const changed = values.map((v, i) => v !== initial[i]);
  const changes = changed.filter(Boolean).length;
  const shown = mappings
    .map((_, i) => i)
    .filter((i) => targets[i].toLowerCase().includes(search.trim().toLowerCase()))
    .filter((i) => filter === "all" || (filter === "changed" ? changed[i] : invalid[i] || i === failedRow));

  const set = (i: number, v: string) => setValues((vs) => vs.map((x, j) => (j === i ? v : x)));

  const apply = async () => {
    setApplying(true);
    setMessage("");
    setFailedRow(-1);
    try {
      const ports = values.map((v) => (v === "" ? 0 : Number(v)));
      await call("ConnectionInput", props.connectionId, "network-ports", JSON.stringify(ports));
      if (!active) await call("ConnectionInput", props.connectionId, "approve", "");
      props.onDone();
    } catch (e) {
      const text = errorText(e);
      const bad = unavailablePort(text);
      if (bad) {
        setFailedRow(bad.row);
        setMessage(`Port ${bad.port} is unavailable. Choose another port or automatic allocation. Existing mappings were preserved.`);
      } else {
        setMessage("Could not apply port configuration. Please retry.");
      }
    } finally {
      setApplying(false);
    }
  };

  return (
    <section className="net-ports" aria-label="Configure access ports">
      <header className="net-row">
        <h3>Configure access ports</h3>
        <details>
          <summary>Port help</summary>
          <p>
            {active
              ? "Use the new ports in your client after saving. Existing connections continue. Use a free intermediate port when swapping."
              : "Use system-assigned available ports or choose your own. Forwarding starts after confirmation."}
          </p>
        </details>
        <ProfilesDialog
          feature={props.feature}
          role="join"
          targets={targets}
          ports={values.map((v) => (v === "" ? 0 : Number(v)))}
          onUse={(p) => {
            const next = profilePorts(p, targets);
            if (!next) {
              setMessage(profileMismatch);
              return;
            }
            setMessage("");
            setValues(next);
            setManual(next.map((v) => v !== ""));
          }}
        />
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
      </header>
      {mappings.length > 1 && (
        <div className="net-batch">
          <input type="search" aria-label="Search" value={search} onChange={(e) => setSearch(e.target.value)} />
          <select aria-label="Filter" value={filter} onChange={(e) => setFilter(e.target.value as typeof filter)}>
            <option value="all">All ports</option>
            <option value="changed">Changed</option>
            <option value="conflicts">Conflicts</option>
          </select>
          <span>
            {shown.length} / {mappings.length}
          </span>
          <button type="button" onClick={() => setSelected((s) => [...s, ...shown.filter((i) => !s.includes(i))])}>
            Select filtered
          </button>
          <span>{selected.length} selected</span>
          <button
            type="button"
            onClick={() => {
              setValues((vs) => vs.map((v, i) => (selected.includes(i) ? "" : v)));
              setManual((ms) => ms.map((m, i) => (selected.includes(i) ? false : m)));
            }}
          >
            Set automatic
          </button>
          <input aria-label="Starting port" value={start} onChange={(e) => setStart(e.target.value)} />
          <button
            type="button"
            onClick={() => {
              const next = assignConsecutive(values, selected, start);
              if (!next) {
                setMessage(consecutiveRefused);
                return;
              }
              setMessage("");
              setValues(next);
              setManual((ms) => ms.map((m, i) => m || selected.includes(i)));
            }}
          >
            Assign consecutive
          </button>
          <button
            type="button"
            onClick={() => {
              setValues(initial);
              setManual(initial.map((v) => v !== ""));
            }}
          >
            Reset changes
          </button>
        </div>
      )}
      <ul className="net-port-rows">
        {shown.map((i) => (
          <li key={targets[i] + i} data-invalid={invalid[i] || i === failedRow ? "true" : undefined}>
            <input
              type="checkbox"
              aria-label={`Select ${targets[i]}`}
              checked={selected.includes(i)}
              onChange={(e) => setSelected((s) => (e.target.checked ? [...s, i] : s.filter((x) => x !== i)))}
            />
            <span className="net-target">{targets[i]}</span>
            <select
              aria-label={`Allocation for ${targets[i]}`}
              value={manual[i] ? "manual" : "auto"}
              onChange={(e) => {
                const on = e.target.value === "manual";
                setManual((ms) => ms.map((m, j) => (j === i ? on : m)));
                set(i, on ? localPort(mappings[i].local) || "49152" : "");
              }}
            >
              <option value="auto">Automatic</option>
              <option value="manual">Manual</option>
            </select>
            {manual[i] ? (
              <input
                type="number"
                min={1}
                max={65535}
                aria-label={`Port for ${targets[i]}`}
                value={values[i]}
                onChange={(e) => set(i, e.target.value)}
              />
            ) : (
              <span>{localPort(mappings[i].local) || "Automatic"}</span>
            )}
            {invalid[i] && <small className="net-error">Invalid or duplicate port</small>}
          </li>
        ))}
      </ul>
      {message !== "" && (
        <p className="net-error" role="alert">
          {message}
        </p>
      )}
      <footer className="net-row">
        <span>
          Local 127.0.0.1 · {changes} changes
        </span>
        <button
          type="button"
          className="net-primary"
          disabled={applying || invalid.some(Boolean) || mappings.length === 0}
          onClick={() => void apply()}
        >
          {applying ? "Applying…" : active ? "Save ports" : "Confirm and connect"}
        </button>
      </footer>
    </section>
  );
}
