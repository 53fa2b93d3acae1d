// Screen and remote-control views, mounted by the feature page.
//
// VideoView — the picture of one connection:
//   connectionId, locale, label?, provider?, hdrControl? (statistics' hdrControl),
//   onFailure?(text) (once; the client has ended), onReady?(id, ready, resumes) (resumes: a reset
//   within a run that goes on), canvasRef?(canvas).
// MediaViewer — the frame around a picture ("screen" page):
//   title, locale, onStop(), stopLabel?, extra?, options?, onApply?(options) → Promise,
//   children (the picture), onLeave?(), stats? (screen statistics), headingSlot? (element of the
//   page heading that holds the dock in page view), readOnly?, notice?.
// RemoteSurface — the "remote" page's picture and control:
//   connectionId, locale, provider, hasVideo (snapshot screen record has video), stats?, options?,
//   onApply?(options), onStop(), onVideoFailure?(text), headingSlot?, onLeave?.
//   Sends "remote-input" through ConnectionInput; stops the connection once on an input failure.
// CapturePicker — the set-up's source: value, onChange(value), busy?, locale.
// QualitySliders — the set-up's resolution and frame-rate steps: options, onChange(options), locale.
import "./screen.css";
export { VideoView, type VideoViewProps } from "./VideoView";
export { MediaViewer, type MediaViewerProps } from "./MediaViewer";
export { RemoteSurface, type RemoteSurfaceProps } from "./RemoteSurface";
export { VideoOptionsPanel } from "./VideoOptionsPanel";
export { CapturePicker, type CapturePickerProps, type WindowSource } from "./CapturePicker";
export { QualitySliders, type QualitySlidersProps } from "./QualitySliders";
export type { VideoOptions, Compression } from "./options";
export type { ScreenStats } from "./stats";
