// Screen and remote-control views, mounted by the feature page.
//
// VideoView — the picture of one connection:
//   connectionId, locale, label?, provider?, hdrControl? (statistics' hdrControl),
//   onFailure?(text) (once, the client has ended), onReady?(id, ready), canvasRef?(canvas).
export { VideoView, type VideoViewProps } from "./VideoView";
