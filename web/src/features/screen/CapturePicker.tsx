import { useCallback, useEffect, useRef, useState } from "react";
import { call, withTimeout } from "../../api/call";
import { makeLookup } from "../../i18n/lookup";

export interface WindowSource {
  // the whole source value as listed ("window:<handle>:<pid>"), sent as it is
  id: string;
  title: string;
  app: string;
  minimized: boolean;
  bounds?: { width: number; height: number };
}

export interface CapturePickerProps {
  value: string;
  onChange(value: string): void;
  busy?: boolean;
  locale: string;
}

type Kind = "desktop" | "window" | "region";

export function kindOf(value: string): Kind {
  if (value.startsWith("window:")) return "window";
  if (value.startsWith("region:")) return "region";
  return "desktop";
}

// "region:x:y:w:h" → its width and height.
export function regionSize(value: string): { width: number; height: number } | null {
  const parts = value.split(":");
  if (parts[0] !== "region" || parts.length !== 5) return null;
  const width = Number(parts[3]);
  const height = Number(parts[4]);
  return Number.isFinite(width) && Number.isFinite(height) ? { width, height } : null;
}

// A window chosen in the system's dialog has no size before it was chosen: nothing is shown.
const sizeText = (b: { width: number; height: number }) => (b.width > 0 && b.height > 0 ? `${b.width} × ${b.height}` : "");

const decodeImage = (src: string) =>
  new Promise<void>((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve();
    img.onerror = () => reject(new Error("PREVIEW_IMAGE_INVALID"));
    img.src = src;
  });

// What to share: the desktop (primary display or all), one window, or a region.
export function CapturePicker({ value, onChange, busy = false, locale }: CapturePickerProps) {
  const c = makeLookup(locale);
  const [kind, setKind] = useState<Kind>(kindOf(value));
  const [windows, setWindows] = useState<WindowSource[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [preview, setPreview] = useState<{ image: string; title: string } | null>(null);
  const [failedPreview, setFailedPreview] = useState("");
  const [loadingPreview, setLoadingPreview] = useState("");
  const [selecting, setSelecting] = useState(false);
  const request = useRef(0);
  const failTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const latest = useRef({ value, onChange });
  latest.current = { value, onChange };

  const markFailed = (id: string) => {
    setFailedPreview(id);
    clearTimeout(failTimer.current);
    failTimer.current = setTimeout(() => setFailedPreview(""), 3000);
  };

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const list = (await call("CaptureSources")) ?? [];
      setWindows(list);
      const chosen = latest.current.value;
      if (chosen.startsWith("window:") && !list.some((w) => w.id === chosen)) latest.current.onChange("");
    } catch {
      setError(c(1788));
    } finally {
      setLoading(false);
    }
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (kindOf(value) === "window") void load();
    return () => clearTimeout(failTimer.current);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const changeKind = (next: Kind) => {
    setKind(next);
    setError("");
    setPreview(null);
    onChange(next === "desktop" ? "desktop" : "");
    if (next === "window") void load();
  };

  const choose = async (w: WindowSource) => {
    if (!w.minimized) {
      onChange(w.id);
      return;
    }
    try {
      await withTimeout(call("RestoreCaptureWindow", w.id), 5000);
      onChange(w.id);
      void load();
    } catch {
      markFailed(w.id);
    }
  };

  const showPreview = async (w: WindowSource) => {
    if (loading) return;
    const mine = ++request.current;
    setLoadingPreview(w.id);
    try {
      if (w.minimized) {
        await withTimeout(call("RestoreCaptureWindow", w.id), 5000);
        setWindows((list) => list.map((x) => (x.id === w.id ? { ...x, minimized: false } : x)));
      }
      const answer = await withTimeout(call("CapturePreview", w.id), 6000);
      if (!answer?.image) throw new Error("PREVIEW_EMPTY");
      await withTimeout(decodeImage(answer.image), 2000);
      if (mine !== request.current) return;
      setPreview({ image: answer.image, title: w.title });
    } catch {
      if (mine === request.current) markFailed(w.id);
    } finally {
      if (mine === request.current) setLoadingPreview("");
    }
  };

  const selectRegion = async () => {
    setSelecting(true);
    setError("");
    try {
      const region = await call("SelectCaptureRegion");
      if (region) onChange(region);
    } catch {
      setError(c(1795));
    } finally {
      setSelecting(false);
    }
  };

  const region = regionSize(value);
  return (
    <fieldset className="capture-picker" disabled={busy}>
      <label className="capture-row">
        <span>{c(1600)}</span>
        <select value={kind} disabled={loading} onChange={(e) => changeKind(e.target.value as Kind)}>
          <option value="desktop">{c(1780)}</option>
          <option value="window">{c(1781)}</option>
          <option value="region">{c(1782)}</option>
        </select>
      </label>
      {kind === "desktop" && (
        <label className="capture-row">
          <span>{c(1783)}</span>
          <select value={value === "primary" ? "primary" : "desktop"} onChange={(e) => onChange(e.target.value)}>
            <option value="desktop">{c(1602)}</option>
            <option value="primary">{c(1601)}</option>
          </select>
        </label>
      )}
      {kind === "window" && (
        <div className="capture-windows">
          <div className="capture-row">
            <span>
              {c(1784)} · {windows.length}
            </span>
            <button type="button" className="text-button" onClick={() => void load()}>
              {c(1502)}
            </button>
          </div>
          {windows.length === 0 ? (
            <p className="capture-empty">{loading ? c(1514) : c(1785)}</p>
          ) : (
            <ul className="capture-list">
              {windows.map((w) => (
                <li key={w.id} data-window={w.id}>
                  <div className="capture-window-name" title={w.title}>
                    <strong id={`capture-title-${w.id}`}>{w.title}</strong>
                    <small>{w.app}</small>
                  </div>
                  <small>{w.minimized || !w.bounds ? c(1794) : sizeText(w.bounds)}</small>
                  <button type="button" aria-pressed={value === w.id} aria-describedby={`capture-title-${w.id}`} onClick={() => void choose(w)}>
                    {c(value === w.id ? 1789 : 1798)}
                  </button>
                  <button type="button" disabled={loading} onClick={() => void showPreview(w)}>
                    {failedPreview === w.id ? c(2800) : loadingPreview === w.id ? c(2801) : c(1797)}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      {kind === "region" && (
        <div className="capture-row">
          <button type="button" disabled={selecting} onClick={() => void selectRegion()}>
            {selecting ? c(1796) : region ? c(1790) : c(1787)}
          </button>
          {region && (
            <span className="capture-region">
              {region.width}
              {" × "}
              {region.height}
              {" px"}
            </span>
          )}
        </div>
      )}
      {error !== "" && (
        <p className="capture-error" role="alert">
          {error}
        </p>
      )}
      {preview && (
        <div className="capture-preview" role="dialog" aria-label={c(1786)}>
          <h3>{c(1786)}</h3>
          <p>{c(1792)}</p>
          <img src={preview.image} alt={preview.title} />
          <button type="button" onClick={() => setPreview(null)}>
            {c(930)}
          </button>
        </div>
      )}
    </fieldset>
  );
}
