import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { call } from "../../api/call";
import { makeLookup } from "../../i18n/lookup";
import { groupMatches, groupSelected, groupServices, maxTargets, ownerName, ownService, tickAll, tickGroup, type LocalService } from "./rules";

export interface ServicePickerProps {
  feature: "ssh" | "tunnel";
  selection: string[];
  onSelection(targets: string[]): void;
  // "not read" while a load runs, "read" once the list is in.
  onRead?(read: boolean): void;
  // The list is read each time the page is opened: services start and stop while it is hidden.
  active?: boolean;
  locale: string;
  disabled?: boolean;
}

// The providing side's choice of local listening services.
export function ServicePicker({ feature, selection, onSelection, onRead, active = true, locale, disabled }: ServicePickerProps) {
  const c = makeLookup(locale);
  const [services, setServices] = useState<LocalService[]>([]);
  const [loading, setLoading] = useState(false);
  const [failed, setFailed] = useState(false);
  const [search, setSearch] = useState("");
  const load = useRef(0);
  const latest = useRef({ selection, onSelection, onRead });
  latest.current = { selection, onSelection, onRead };

  const refresh = useCallback(async () => {
    if (loading) return;
    const mine = ++load.current;
    setLoading(true);
    latest.current.onRead?.(false);
    try {
      const list = (await call("NetworkServices", feature)) ?? [];
      if (mine !== load.current) return;
      setServices(list);
      setFailed(false);
      latest.current.onRead?.(true);
      const listed = new Set(list.map((s) => s.target));
      const kept = latest.current.selection.filter((t) => listed.has(t));
      if (kept.length !== latest.current.selection.length) latest.current.onSelection(kept);
    } catch {
      if (mine === load.current) setFailed(true);
    } finally {
      if (mine === load.current) setLoading(false);
    }
  }, [feature, loading]);

  useEffect(() => {
    if (active) void refresh();
  }, [feature, active]); // eslint-disable-line react-hooks/exhaustive-deps

  const groups = useMemo(() => groupServices(services.filter((s) => !ownService(s))), [services]);
  const shown = groups.filter((g) => groupMatches(g, search));
  const full = selection.length >= maxTargets;
  const selectedGroups = groups.filter((g) => groupSelected(g, selection)).length;
  const shownSelected = shown.filter((g) => groupSelected(g, selection)).length;

  const empty = loading
    ? c(1514)
    : failed
      ? c(1675)
      : groups.length > 0
        ? c(1696)
        : feature === "ssh"
          ? c(1676)
          : c(1677);

  return (
    <fieldset className="net-picker" disabled={disabled}>
      <div className="net-row">
        <h3>{c(feature === "ssh" ? 1670 : 1671)}</h3>
        <button type="button" onClick={() => void refresh()}>
          {loading ? "Checking…" : "Refresh"}
        </button>
      </div>
      <input
        type="search"
        className="net-search"
        placeholder={c(1672)}
        aria-label={c(1672)}
        value={search}
        onChange={(e) => setSearch(e.target.value)}
      />
      {feature === "tunnel" && groups.length > 0 && (
        <label className="net-row net-all">
          <input
            type="checkbox"
            checked={shown.length > 0 && shownSelected === shown.length}
            ref={(el) => {
              if (el) el.indeterminate = shownSelected > 0 && shownSelected < shown.length;
            }}
            onChange={(e) => onSelection(tickAll(selection, shown, e.target.checked))}
          />
          <span>{c(1673)}</span>
          <small>
            {selectedGroups} / {groups.length}
          </small>
        </label>
      )}
      {shown.length === 0 ? (
        <p className="net-empty">{empty}</p>
      ) : (
        <ul className="net-groups">
          {shown.map((g) => {
            const on = groupSelected(g, selection);
            return (
              <li key={g.key}>
                <label>
                  <input
                    type="checkbox"
                    checked={on}
                    disabled={!on && full}
                    onChange={(e) => onSelection(tickGroup(selection, g, e.target.checked))}
                  />
                  <strong>{g.port}</strong>
                  <span>{ownerName(g)}</span>
                  <small>{g.addresses.map((a) => a.target).join(", ")}</small>
                </label>
              </li>
            );
          })}
        </ul>
      )}
      {failed && shown.length > 0 && <p className="net-error">{c(1675)}</p>}
    </fieldset>
  );
}
