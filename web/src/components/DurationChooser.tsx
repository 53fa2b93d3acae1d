// Four fixed connection durations, in minutes; -1 is no limit.
export const durations = [60, 1440, 4320, -1] as const;

export function DurationChooser({
  label,
  say,
  value,
  onChange,
  disabled = false,
}: {
  label: string;
  // The labels "1h", "24h", "72h" and "Permanent" in the page language.
  say: (en: string) => string;
  value: number;
  onChange: (minutes: number) => void;
  disabled?: boolean;
}) {
  return (
    <div className="segmented" role="group" aria-label={label}>
      {durations.map((m) => (
        <button key={m} type="button" className="segment" aria-pressed={value === m} disabled={disabled} onClick={() => onChange(m)}>
          {m === -1 ? say("Permanent") : say(`${m / 60}h`)}
        </button>
      ))}
    </div>
  );
}
