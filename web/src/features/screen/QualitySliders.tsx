import { useRef, useState } from "react";
import { chooseRate, chooseResolution, nearestStep, rateStep, rateSteps, resolutionStep, type VideoOptions } from "./options";
import { tr } from "./texts";

interface StepSliderProps {
  label: string;
  steps: string[];
  current: number;
  onChoose(step: number): void;
}

function StepSlider({ label, steps, current, onChoose }: StepSliderProps) {
  const track = useRef<HTMLDivElement>(null);
  const [hover, setHover] = useState<number | null>(null);
  const stepAt = (clientX: number) => {
    const el = track.current;
    if (!el) return null;
    const box = el.getBoundingClientRect();
    return nearestStep(clientX - box.left, box.width, steps.length, getComputedStyle(el).direction === "rtl");
  };
  return (
    <div className="step-slider">
      <div className="step-slider-head">
        <span>{label}</span>
        <strong>{steps[current]}</strong>
      </div>
      <div
        ref={track}
        className="step-slider-track"
        role="slider"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={steps.length - 1}
        aria-valuenow={current}
        aria-valuetext={steps[current]}
        tabIndex={0}
        onPointerMove={(e) => setHover(stepAt(e.clientX))}
        onPointerLeave={() => setHover(null)}
        onClick={(e) => {
          const s = stepAt(e.clientX);
          if (s !== null) onChoose(s);
        }}
        onKeyDown={(e) => {
          const rtl = getComputedStyle(e.currentTarget).direction === "rtl";
          const forward = rtl ? "ArrowLeft" : "ArrowRight";
          const back = rtl ? "ArrowRight" : "ArrowLeft";
          if (e.key === forward && current < steps.length - 1) onChoose(current + 1);
          else if (e.key === back && current > 0) onChoose(current - 1);
          else return;
          e.preventDefault();
        }}
      >
        {steps.map((s, i) => (
          <span
            key={s}
            className="step-slider-step"
            data-current={i === current ? "true" : undefined}
            data-near={i === hover ? "true" : undefined}
          >
            {s}
          </span>
        ))}
      </div>
    </div>
  );
}

export interface QualitySlidersProps {
  options: VideoOptions;
  onChange(options: VideoOptions): void;
  locale: string;
}

// The set-up's resolution and frame-rate steps.
export function QualitySliders({ options, onChange, locale }: QualitySlidersProps) {
  const auto = tr(locale, "Auto");
  return (
    <div className="quality-sliders">
      <StepSlider
        label={tr(locale, "Resolution")}
        steps={[auto, "720p", "1080p", "1440p", "2160p"]}
        current={resolutionStep(options)}
        onChoose={(s) => onChange(chooseResolution(options, s))}
      />
      <StepSlider
        label={tr(locale, "Frame rate")}
        steps={[auto, ...rateSteps.map((r) => `${r} FPS`)]}
        current={rateStep(options)}
        onChoose={(s) => onChange(chooseRate(options, s))}
      />
    </div>
  );
}
