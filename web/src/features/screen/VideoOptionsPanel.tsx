import { bitrateSteps, heightSteps, rateSteps, setCompression, setHdr, type Compression, type VideoOptions } from "./options";
import { tr } from "./texts";

export interface VideoOptionsPanelProps {
  options: VideoOptions;
  hdrReady: boolean;
  disabled: boolean;
  locale: string;
  onChange(next: VideoOptions): void;
}

// The quality panel's controls; every change hands over the whole new options.
export function VideoOptionsPanel({ options: o, hdrReady, disabled, locale, onChange }: VideoOptionsPanelProps) {
  const t = (en: string) => tr(locale, en);
  const bitrate = o.bitrateMbps ?? 0;
  const direct = o.compression === "direct";
  return (
    <fieldset className="video-options" disabled={disabled}>
      <label className="video-option-row video-option-check">
        <input
          type="checkbox"
          checked={o.automatic}
          onChange={(e) => onChange({ ...o, automatic: e.target.checked })}
        />
        {t("Adapt to device and connection")}
      </label>
      <label className="video-option-row">
        <span>{t("Compression")}</span>
        <select value={o.compression} onChange={(e) => onChange(setCompression(o, e.target.value as Compression))}>
          <option value="direct" disabled={o.hdr === true}>
            {t("Direct · uncompressed")}
          </option>
          <option value="light">{t("Light compression")}</option>
          <option value="extreme">{t("Extreme compression")}</option>
        </select>
      </label>
      <label className="video-option-row">
        <span>{t("Target frame rate")}</span>
        <select value={o.fps} onChange={(e) => onChange({ ...o, fps: Number(e.target.value), automatic: false })}>
          {rateSteps.map((r) => (
            <option key={r} value={r}>
              {r} FPS
            </option>
          ))}
        </select>
      </label>
      <label className="video-option-row">
        <span>{t("Resolution ceiling")}</span>
        <select
          value={o.maxHeight ?? 0}
          onChange={(e) => onChange({ ...o, maxHeight: Number(e.target.value), automatic: false })}
        >
          {heightSteps.map((h) => (
            <option key={h} value={h}>
              {h === 0 ? t("Auto") : `${h}p`}
            </option>
          ))}
        </select>
      </label>
      <label className="video-option-row" title={direct ? t("Uncompressed mode does not use an encoding bitrate") : undefined}>
        <span>{t("Target bitrate")}</span>
        <select
          value={bitrate}
          disabled={direct}
          onChange={(e) => onChange({ ...o, bitrateMbps: Number(e.target.value), automatic: false })}
        >
          {bitrateSteps.map((b) => (
            <option key={b} value={b}>
              {b === 0 ? t("Auto") : `${b} Mbps`}
            </option>
          ))}
        </select>
      </label>
      <label className="video-option-row">
        <span>{t("Color mode")}</span>
        <select value={o.hdr ? "hdr" : "sdr"} onChange={(e) => onChange(setHdr(o, e.target.value === "hdr", hdrReady))}>
          <option value="sdr">SDR</option>
          <option value="hdr" disabled={!hdrReady || direct}>
            {t("HDR · 10-bit")}
          </option>
        </select>
      </label>
      <p className="video-option-note">
        {t("Resolution adapts automatically. Actual frame rate depends on your device and connection.")}
      </p>
      {o.compression === "extreme" && bitrate > 0 && (
        <p className="video-option-note">
          {t("Extreme mode targets about one fifth of the selected bitrate; actual traffic varies with content.")}
        </p>
      )}
    </fieldset>
  );
}
