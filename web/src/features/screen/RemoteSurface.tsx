import { useEffect, useMemo, useRef, useState } from "react";
import { call } from "../../api/call";
import { lookupIn } from "../../i18n/lookup";
import { Control, type RemoteEvent } from "./control";
import { MediaViewer } from "./MediaViewer";
import type { VideoOptions } from "./options";
import { acceptedKey, mapPointer, wheelDelta } from "./pointer";
import type { ScreenStats } from "./stats";
import { VideoView } from "./VideoView";

export interface RemoteSurfaceProps {
  connectionId: string;
  locale: string;
  provider: boolean;
  // The snapshot's screen record has video.
  hasVideo: boolean;
  stats?: ScreenStats;
  width?: number;
  height?: number;
  options?: VideoOptions;
  onApply?(options: VideoOptions): Promise<unknown>;
  onStop(): void;
  onVideoFailure?(text: string): void;
  headingSlot?: HTMLElement | null;
  onLeave?(): void;
}

// The remote computer's picture; on the joining side pointer, wheel and keys over
// it become remote-input events while control is on.
export function RemoteSurface(props: RemoteSurfaceProps) {
  const { connectionId: id, locale, provider } = props;
  const surface = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const [readyId, setReadyId] = useState("");
  // Between a reset within the run and its next frame the canvas keeps the last picture's
  // geometry, and pointers are mapped on it.
  const resuming = useRef(false);
  const [, redraw] = useState(0);
  const latest = useRef(props);
  latest.current = props;

  const control = useMemo(
    () =>
      new Control({
        send: (event: RemoteEvent) => call("ConnectionInput", latest.current.connectionId, "remote-input", JSON.stringify(event)),
        stop: () => call("StopConnection", latest.current.connectionId),
        now: () => performance.now(),
        changed: () => redraw((n) => n + 1),
      }),
    [],
  );
  const ready = readyId === id;

  useEffect(() => {
    const blur = () => control.end();
    window.addEventListener("blur", blur);
    return () => {
      window.removeEventListener("blur", blur);
      control.end(true);
    };
  }, [control]);

  // The wheel listener must be active to keep the page from scrolling.
  useEffect(() => {
    const el = surface.current;
    if (!el || provider) return;
    const onWheel = (e: WheelEvent) => {
      if (!control.controlling) return;
      e.preventDefault();
      control.send({ type: "wheel", delta: wheelDelta(e.deltaY) });
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, [control, provider]);

  const point = (e: { clientX: number; clientY: number }) => {
    const c = canvas.current;
    if (!c || c.width === 0 || (c.dataset.firstFrame !== "true" && !resuming.current)) return null;
    return mapPointer(c.getBoundingClientRect(), c.width, c.height, e.clientX, e.clientY);
  };

  const start = () => {
    if (!ready) return;
    control.start();
    surface.current?.focus();
  };

  const handlers = provider
    ? {}
    : {
        onPointerMove: (e: React.PointerEvent) => {
          if (!control.controlling) return;
          const p = point(e);
          if (p) control.move(p.x, p.y);
        },
        onPointerDown: (e: React.PointerEvent) => {
          if (!control.controlling || e.button > 2) return;
          const p = point(e);
          if (!p) return;
          e.preventDefault();
          surface.current?.focus();
          surface.current?.setPointerCapture(e.pointerId);
          control.send({ type: "button", x: p.x, y: p.y, button: e.button, down: true });
        },
        onPointerUp: (e: React.PointerEvent) => {
          if (!control.controlling || e.button > 2) return;
          const p = point(e);
          control.send(p ? { type: "button", x: p.x, y: p.y, button: e.button, down: false } : { type: "release" });
          if (surface.current?.hasPointerCapture(e.pointerId)) surface.current.releasePointerCapture(e.pointerId);
        },
        onPointerCancel: () => control.end(),
        onKeyDown: (e: React.KeyboardEvent) => key(e, true),
        onKeyUp: (e: React.KeyboardEvent) => key(e, false),
        onBlur: (e: React.FocusEvent) => {
          if (!surface.current?.contains(e.relatedTarget as Node | null)) control.end();
        },
      };

  function key(e: React.KeyboardEvent, down: boolean) {
    if (!control.controlling) return;
    if (e.code === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      if (down) control.end();
      return;
    }
    if (!acceptedKey(e.code)) return;
    e.preventDefault();
    e.stopPropagation();
    control.send({ type: "key", code: e.code, down });
  }

  const notice = provider ? lookupIn(locale, 1648) : control.controlling ? lookupIn(locale, 1649) : lookupIn(locale, 1650);
  const options = props.options ?? props.stats?.requestedOptions ?? props.stats?.options;
  const controlButton = provider ? null : control.controlling ? (
    <button type="button" onMouseDown={(e) => e.button === 0 && e.preventDefault()} onClick={() => control.end()}>
      {lookupIn(locale, 1651)}
    </button>
  ) : (
    <button type="button" disabled={!ready} onClick={start}>
      {lookupIn(locale, 1653)}
    </button>
  );

  return (
    <MediaViewer
      title={lookupIn(locale, provider ? 1646 : 1647)}
      locale={locale}
      stopLabel={lookupIn(locale, 1654)}
      onStop={() => {
        if (!provider) control.end();
        props.onStop();
      }}
      extra={controlButton}
      options={options}
      onApply={props.onApply}
      stats={props.stats}
      width={props.width}
      height={props.height}
      headingSlot={props.headingSlot}
      readOnly={!provider && !props.stats?.requestedOptions}
      notice={notice}
      onLeave={() => {
        control.end();
        latest.current.onLeave?.();
      }}
      onExpandedChange={(expanded) => {
        if (!expanded) control.end();
      }}
    >
      <div
        ref={surface}
        className="remote-surface"
        data-remote-surface=""
        data-controlling={control.controlling ? "true" : undefined}
        tabIndex={provider ? undefined : -1}
        onContextMenu={(e) => e.preventDefault()}
        {...handlers}
      >
        {props.hasVideo ? (
          <VideoView
            connectionId={id}
            locale={locale}
            provider={provider}
            hdrControl={props.stats?.hdrControl === true}
            canvasRef={(c) => {
              canvas.current = c;
            }}
            onReady={(rid, ok, resumes) => {
              setReadyId(ok ? rid : "");
              resuming.current = !ok && resumes === true;
              // A picture reset within the run (the sender's automatic quality changing the size,
              // a gap) keeps control; a picture that is lost ends it.
              if (!ok && !resumes) control.end();
            }}
            onFailure={(text) => {
              control.end();
              latest.current.onVideoFailure?.(text);
            }}
          />
        ) : (
          <div className="video-loading" role="status">
            <span>{lookupIn(locale, 1514)}</span>
          </div>
        )}
        {control.failed && (
          <p className="video-failure" role="alert">
            {lookupIn(locale, 1652)}
          </p>
        )}
      </div>
    </MediaViewer>
  );
}
