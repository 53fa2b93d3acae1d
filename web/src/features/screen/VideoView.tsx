import { useEffect, useRef, useState } from "react";
import { pageEnv } from "./env";
import "./screen.css";
import { tr } from "./texts";
import { VideoClient, type ClientEnv, type ClientStatus } from "./videoClient";

export interface VideoViewProps {
  connectionId: string;
  label?: string;
  locale: string;
  provider?: boolean;
  hdrControl?: boolean;
  onFailure?(text: string): void;
  onReady?(id: string, ready: boolean, resumes?: boolean): void;
  // Receives the canvas that the picture is drawn into (the control surface maps pointers on it).
  canvasRef?(canvas: HTMLCanvasElement | null): void;
  env?: ClientEnv;
}

// The picture of one screen connection; a new connection id starts a fresh client.
export function VideoView(props: VideoViewProps) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const video = useRef<HTMLVideoElement>(null);
  const [status, setStatus] = useState<ClientStatus>({ fps: 0, shown: false, failure: "" });
  const latest = useRef(props);
  latest.current = props;

  useEffect(() => {
    if (!canvas.current || !video.current) return;
    const client = new VideoClient({
      id: props.connectionId,
      canvas: canvas.current,
      video: video.current,
      provider: props.provider === true,
      hdrControl: props.hdrControl === true,
      locale: props.locale,
      env: props.env ?? pageEnv,
      onFailure: (text) => latest.current.onFailure?.(text),
      onReady: (id, ready, resumes) => latest.current.onReady?.(id, ready, resumes),
      onStatus: setStatus,
    });
    return () => client.end();
    // the client lives for one connection id
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.connectionId]);

  const { locale } = props;
  return (
    <div className="video-view" aria-label={props.label}>
      <canvas
        ref={(el) => {
          canvas.current = el;
          props.canvasRef?.(el);
        }}
        className="video-canvas"
        data-connection={props.connectionId}
      />
      <video ref={video} className="video-canvas" hidden muted playsInline />
      {!status.shown && status.failure === "" && (
        <div className="video-loading" role="status">
          <strong>{tr(locale, "Connected")}</strong>
          <span>{tr(locale, "Preparing the picture")}</span>
          <small>{tr(locale, "The picture will appear as soon as it arrives.")}</small>
        </div>
      )}
      {status.shown && (
        <span className="video-fps">
          {status.fps}
          {tr(locale, " FPS")}
        </span>
      )}
      {status.failure !== "" && (
        <p className="video-failure" role="alert">
          {status.failure}
        </p>
      )}
    </div>
  );
}
