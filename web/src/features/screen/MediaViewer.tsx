import { useCallback, useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { errorText } from "../../api/call";
import { setFullscreen } from "../../api/windowCommands";
import { dockCandidate, dockKeyMove, readDock, storeDock, type DockPosition } from "./dock";
import { applyFailureText, type VideoOptions } from "./options";
import { barHeights, compactStatus, healthLine, healthRows, sampleTime, type ScreenStats } from "./stats";
import { tr } from "./texts";
import { VideoOptionsPanel } from "./VideoOptionsPanel";

export interface MediaViewerProps {
  title: string;
  locale: string;
  onStop(): void;
  stopLabel?: string;
  extra?: ReactNode;
  options?: VideoOptions;
  onApply?(options: VideoOptions): Promise<unknown>;
  children: ReactNode;
  onLeave?(): void;
  stats?: ScreenStats;
  // The stream's size as the connection's screen record gives it.
  width?: number;
  height?: number;
  headingSlot?: HTMLElement | null;
  readOnly?: boolean;
  notice?: ReactNode;
  // Told when the expanded view is left (the control surface ends control then).
  onExpandedChange?(expanded: boolean): void;
}

const hasShell = () => typeof window.cadrem?.call === "function";
const recentFor = 2400;
const bumpSpacing = 80;
const nearDock = 90;

// Frame around a live picture: page, fill-window and full-screen modes, a movable
// dock, the quality and health panels. One component of about 400 lines: the modes, the dock's
// drag and key placement, its hiding and its two panels act on the same mode and pointer state,
// and most handlers change several of them at once.
export function MediaViewer(props: MediaViewerProps) {
  const { locale, stats } = props;
  const t = (en: string) => tr(locale, en);
  const root = useRef<HTMLDivElement>(null);
  const dockRef = useRef<HTMLDivElement>(null);
  const [expanded, setExpanded] = useState(true);
  const [fullscreen, setFull] = useState(false);
  const viaShell = useRef(false);
  const [pendingFull, setPendingFull] = useState(false);
  const [recent, setRecent] = useState(true);
  const [quality, setQuality] = useState(false);
  const [health, setHealth] = useState(false);
  const [pinned, setPinned] = useState(false);
  const [dock, setDock] = useState<DockPosition>(readDock);
  const [drag, setDrag] = useState<{ x: number; y: number; candidate: DockPosition } | null>(null);
  const [applying, setApplying] = useState(false);
  const [applyError, setApplyError] = useState("");
  const [now, setNow] = useState(() => Date.now());
  const [bars, setBars] = useState<number[]>([]);
  const lastBump = useRef(-Infinity);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const latest = useRef(props);
  latest.current = props;

  const bump = useCallback((force = false) => {
    const at = performance.now();
    if (!force && at - lastBump.current < bumpSpacing) return;
    lastBump.current = at;
    setRecent(true);
    clearTimeout(hideTimer.current);
    hideTimer.current = setTimeout(() => {
      if (!dockRef.current?.contains(document.activeElement)) setRecent(false);
    }, recentFor);
  }, []);

  useEffect(() => {
    bump(true);
    const timer = setInterval(() => {
      setNow(Date.now());
      if (root.current && typeof root.current.checkVisibility === "function" && !root.current.checkVisibility()) {
        latest.current.onLeave?.();
      }
    }, 1000);
    return () => {
      clearInterval(timer);
      clearTimeout(hideTimer.current);
      if (viaShell.current) setFullscreen(false).catch(() => undefined);
    };
  }, [bump]);

  useEffect(() => props.onExpandedChange?.(expanded), [expanded]); // eslint-disable-line react-hooks/exhaustive-deps

  const sampled = sampleTime(stats);
  useEffect(() => {
    if (sampled === null || typeof stats?.mbps !== "number") return;
    const mbps = stats.mbps;
    setBars((b) => [...b, mbps].slice(-30));
  }, [sampled]); // eslint-disable-line react-hooks/exhaustive-deps

  // Full-screen changes made outside (the web view's own Escape) are followed.
  useEffect(() => {
    const follow = () => {
      if (!viaShell.current) setFull(document.fullscreenElement === root.current && root.current !== null);
    };
    document.addEventListener("fullscreenchange", follow);
    return () => document.removeEventListener("fullscreenchange", follow);
  }, []);

  useEffect(() => {
    if (!expanded) return;
    const body = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    root.current?.focus();
    return () => {
      document.body.style.overflow = body;
    };
  }, [expanded]);

  const enterFull = useCallback(async () => {
    try {
      if (hasShell()) {
        await setFullscreen(true);
        viaShell.current = true;
      } else {
        await root.current?.requestFullscreen();
      }
      setFull(true);
    } catch {
      viaShell.current = false;
      setFull(false);
    }
  }, []);

  const leaveFull = useCallback(async () => {
    try {
      if (viaShell.current) await setFullscreen(false);
      else if (document.fullscreenElement) await document.exitFullscreen();
    } catch {
      // already out of full screen
    }
    viaShell.current = false;
    setFull(false);
  }, []);

  useEffect(() => {
    if (expanded && pendingFull) {
      setPendingFull(false);
      void enterFull();
    }
  }, [expanded, pendingFull, enterFull]);

  const toPage = () => {
    props.onLeave?.();
    void leaveFull();
    setQuality(false);
    setHealth(false);
    setPendingFull(false);
    setExpanded(false);
  };
  const toWindow = () => {
    void leaveFull();
    setExpanded(true);
  };
  const toggleFull = () => {
    if (!expanded) {
      setExpanded(true);
      setPendingFull(true);
    } else if (fullscreen) void leaveFull();
    else void enterFull();
  };

  const place = (p: DockPosition) => {
    setDock(p);
    storeDock(p);
    bump(true);
  };

  const apply = async (next: VideoOptions) => {
    const onApply = props.onApply;
    if (props.readOnly || !onApply || applying) return;
    setApplying(true);
    setApplyError("");
    try {
      await onApply(next);
    } catch (e) {
      setApplyError(t(applyFailureText(errorText(e))));
    } finally {
      setApplying(false);
    }
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    bump(true);
    if (e.defaultPrevented) return;
    if (expanded && e.key === "Tab" && root.current) {
      const items = [
        ...root.current.querySelectorAll<HTMLElement>("button:not([disabled]), select:not([disabled]), input:not([disabled]), [tabindex='0']"),
      ].filter((el) => el.offsetParent !== null || el === document.activeElement);
      if (items.length > 0) {
        const at = items.indexOf(document.activeElement as HTMLElement);
        const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1;
        e.preventDefault();
        items[next].focus();
      }
      return;
    }
    if (e.key !== "Escape") return;
    e.preventDefault();
    if (drag) setDrag(null);
    else if (quality) setQuality(false);
    else if (health) setHealth(false);
    else if (fullscreen) void leaveFull();
    else if (expanded) toPage();
  };

  const onPointerMove = (e: React.PointerEvent) => {
    const box = root.current?.getBoundingClientRect();
    if (!box) return;
    const distance = {
      top: e.clientY - box.top,
      bottom: box.bottom - e.clientY,
      left: e.clientX - box.left,
      right: box.right - e.clientX,
    }[dock.edge];
    if (distance <= nearDock) bump();
  };

  const handleKey = (e: React.KeyboardEvent) => {
    const next = dockKeyMove(dock, e.key);
    if (!next) return;
    e.preventDefault();
    e.stopPropagation();
    place(next);
  };

  const dragMove = (e: React.PointerEvent) => {
    if (!drag || !root.current) return;
    const box = root.current.getBoundingClientRect();
    const size = dockRef.current?.getBoundingClientRect() ?? { width: 0, height: 0 };
    const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), Math.max(lo, hi));
    const x = clamp(e.clientX - box.left, size.width / 2 + 8, box.width - size.width / 2 - 8);
    const y = clamp(e.clientY - box.top, size.height / 2 + 8, box.height - size.height / 2 - 8);
    setDrag({ x, y, candidate: dockCandidate(e.clientX - box.left, e.clientY - box.top, box.width, box.height) });
  };

  const shown = recent || quality || health || pinned || drag !== null;
  const freshStatus = compactStatus(stats, now, t);
  const inPage = !expanded && props.headingSlot;

  const dockBar = (
    <div
      ref={dockRef}
      className={`media-dock${shown ? "" : " media-dock-hidden"}${inPage ? " media-dock-inpage" : ""}`}
      data-edge={inPage ? undefined : dock.edge}
      data-align={inPage ? undefined : dock.align}
      style={drag ? { left: drag.x, top: drag.y, transform: "translate(-50%, -50%)" } : undefined}
      onPointerEnter={() => bump(true)}
      onPointerLeave={() => bump(true)}
      onBlur={() => bump(true)}
      role="toolbar"
      aria-label={props.title}
    >
      {expanded && (
        <button
          type="button"
          className="media-dock-handle"
          aria-label={t("Drag to move the controls")}
          onKeyDown={handleKey}
          onPointerDown={(e) => {
            if (e.button !== 0) return;
            e.currentTarget.setPointerCapture(e.pointerId);
            const box = root.current!.getBoundingClientRect();
            setDrag({ x: e.clientX - box.left, y: e.clientY - box.top, candidate: dock });
          }}
          onPointerMove={dragMove}
          onPointerUp={() => {
            if (drag) place(drag.candidate);
            setDrag(null);
          }}
          onPointerCancel={() => setDrag(null)}
          onLostPointerCapture={() => setDrag(null)}
        >
          ⠿
        </button>
      )}
      <div role="group" aria-label={t("View mode")} className="media-modes">
        <button type="button" aria-label={t("Back to connection")} aria-pressed={!expanded} onClick={toPage}>
          {t("Page")}
        </button>
        <button type="button" aria-label={t("Expand view")} aria-pressed={expanded && !fullscreen} onClick={toWindow}>
          {t("Fill window")}
        </button>
        <button type="button" aria-pressed={fullscreen} onClick={toggleFull}>
          {fullscreen ? t("Exit fullscreen") : t("Fullscreen")}
        </button>
      </div>
      {props.extra}
      <button
        type="button"
        className="media-status"
        title={t("FPS: transmitted frames; ms: frame acknowledgement round trip, excluding decoding and display.")}
        aria-pressed={health}
        onClick={() => {
          setHealth((h) => !h);
          setQuality(false);
        }}
      >
        {freshStatus}
      </button>
      <button
        type="button"
        aria-label={t("Quality and frame rate")}
        aria-pressed={quality}
        onClick={() => {
          setQuality((q) => !q);
          setHealth(false);
        }}
      >
        {t("Quality")}
      </button>
      {expanded && (
        <button
          type="button"
          aria-pressed={pinned}
          onClick={() => {
            setPinned((p) => !p);
            bump(true);
          }}
        >
          {t("Pin controls")}
        </button>
      )}
      <span className="media-divider" aria-hidden="true" />
      <button
        type="button"
        className="media-stop"
        onClick={() => {
          void leaveFull();
          props.onStop();
        }}
      >
        {props.stopLabel ?? t("Stop sharing")}
      </button>
    </div>
  );

  const hdrNote = stats?.options?.hdr
    ? "HDR · HEVC Main10 · BT.2020 PQ"
    : stats?.hdrReady
      ? t("HDR can be requested; the source GPU is checked before switching.")
      : t("HDR requires 10-bit decoding at both ends, an active HDR receiver display and Main10 encoding on the source.");

  const aspect = props.width && props.height && props.width > 0 && props.height > 0 ? `${props.width} / ${props.height}` : undefined;

  return (
    <div
      ref={root}
      className={`media-viewer${expanded ? " media-viewer-expanded" : ""}`}
      role="dialog"
      aria-modal={expanded ? true : undefined}
      aria-label={props.title}
      tabIndex={-1}
      style={aspect ? ({ "--picture-aspect": aspect } as CSSProperties) : undefined}
      onKeyDown={onKeyDown}
      onPointerMove={onPointerMove}
    >
      {expanded && (
        <button
          type="button"
          className="visually-hidden media-reveal"
          onFocus={() => bump(true)}
          onClick={() => {
            bump(true);
            dockRef.current?.querySelector<HTMLElement>("button")?.focus();
          }}
        >
          {t("Move the pointer to show controls")}
        </button>
      )}
      <header className="media-title">
        <strong>{props.title}</strong>
        {props.notice && <span className="media-notice">{props.notice}</span>}
      </header>
      <div className="media-picture">{props.children}</div>
      {inPage ? createPortal(dockBar, props.headingSlot!) : dockBar}
      {drag && <div className="media-dock-preview" data-edge={drag.candidate.edge} data-align={drag.candidate.align} />}
      {quality && (
        <section className="media-panel" aria-label={t("Quality and frame rate")}>
          <header>
            <h3>{t("Quality and frame rate")}</h3>
            <button type="button" className="media-panel-close" onClick={() => setQuality(false)}>
              {t("Close settings")}
            </button>
          </header>
          {props.options ? (
            <VideoOptionsPanel
              options={props.options}
              hdrReady={stats?.hdrReady === true}
              disabled={props.readOnly === true || !props.onApply || applying}
              locale={locale}
              onChange={(o) => void apply(o)}
            />
          ) : (
            <p>{t("Waiting for stream settings…")}</p>
          )}
          {applying && <p role="status">{t("Applying settings…")}</p>}
          {applyError !== "" && <p role="alert">{applyError}</p>}
          <p className="media-note">{hdrNote}</p>
          {props.readOnly && (
            <p className="media-note">
              {t("These settings come from the sharing computer. Adjust them there; remote changes are not supported by this connection.")}
            </p>
          )}
        </section>
      )}
      {health && (
        <section className="media-panel" aria-label={t("Connection quality")}>
          <header>
            <h3>{t("Connection quality")}</h3>
          </header>
          {props.notice && <p>{props.notice}</p>}
          <p role="status">{t(healthLine(stats, now))}</p>
          <dl className="media-health">
            {healthRows(stats, now, t, { width: props.width, height: props.height, requested: props.options }).map(([name, value]) => (
              <div key={name}>
                <dt>{name}</dt>
                <dd>{value}</dd>
              </div>
            ))}
          </dl>
          <div className="media-bars" role="img" aria-label={t("Last 30 samples")}>
            {barHeights(bars).map((h, i) => (
              <span key={i} style={{ height: `${h}%` }} />
            ))}
          </div>
          <p className="media-note">
            {t(
              "Throughput measures current video traffic, not maximum bandwidth. Latency measures frame delivery and acknowledgement; display refresh is excluded.",
            )}
          </p>
        </section>
      )}
    </div>
  );
}
