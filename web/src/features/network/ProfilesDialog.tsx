import { useState } from "react";
import { call } from "../../api/call";
import type { NetworkProfile } from "./rules";

export interface ProfilesDialogProps {
  feature: string;
  role: "provide" | "join";
  targets: string[];
  ports?: number[];
  onUse(profile: NetworkProfile): void;
}

// Saved network profiles: targets and ports only.
export function ProfilesDialog({ feature, role, targets, ports, onUse }: ProfilesDialogProps) {
  const [open, setOpen] = useState(false);
  const [list, setList] = useState<NetworkProfile[]>([]);
  const [error, setError] = useState("");
  const [editing, setEditing] = useState<NetworkProfile | null>(null);
  const [name, setName] = useState("");

  const show = async () => {
    setOpen(true);
    setError("");
    try {
      setList((await call("NetworkProfiles")) ?? []);
    } catch {
      setError("Could not load profiles.");
    }
  };

  const save = async (remove: boolean) => {
    try {
      const profile = remove
        ? editing
        : { ...(editing ?? {}), id: editing?.id ?? "", name: name.trim(), feature, role, targets, ports: ports ?? [] };
      const next = await call("SaveNetworkProfile", JSON.stringify(profile), remove);
      setList(next ?? []);
      setEditing(null);
      setName("");
      setError("");
    } catch {
      setError("Could not save. Check the name, services and ports.");
    }
  };

  if (!open) {
    return (
      <button type="button" onClick={() => void show()}>
        Saved profiles
      </button>
    );
  }
  const mine = list.filter((p) => p.feature === feature && p.role === role);
  return (
    <div className="net-dialog" role="dialog" aria-label="Saved profiles">
      <h3>Saved profiles</h3>
      <p className="net-note">Only targets and ports are saved, never invitations, credentials or grants.</p>
      <ul>
        {mine.map((p) => (
          <li key={p.id}>
            <span>
              {p.name} · {p.targets.length} services
            </span>
            <button
              type="button"
              onClick={() => {
                onUse(p);
                setOpen(false);
              }}
            >
              Use
            </button>
            <button
              type="button"
              onClick={() => {
                setEditing(p);
                setName(p.name);
              }}
            >
              Rename / replace
            </button>
          </li>
        ))}
      </ul>
      <input
        value={name}
        maxLength={120}
        placeholder="Profile name"
        aria-label="Profile name"
        onChange={(e) => setName(e.target.value)}
      />
      {editing ? (
        <>
          <button type="button" disabled={name.trim() === "" || targets.length === 0} onClick={() => void save(false)}>
            Save changes
          </button>
          <button
            type="button"
            onClick={() => {
              setEditing(null);
              setName("");
            }}
          >
            Cancel edit
          </button>
          <button type="button" onClick={() => void save(true)}>
            Delete profile
          </button>
        </>
      ) : (
        <button type="button" disabled={name.trim() === "" || targets.length === 0} onClick={() => void save(false)}>
          Save new profile
        </button>
      )}
      {error !== "" && <p role="alert">{error}</p>}
      <button type="button" onClick={() => setOpen(false)}>
        Close
      </button>
    </div>
  );
}
