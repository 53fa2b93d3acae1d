import { useState } from "react";
import { call } from "../../api/call";
import type { Lookup } from "../../i18n/lookup";
import { applyOptions, pendingStill, shownOptions, videoFailure, type PendingOptions } from "../connection/screenSession";
import type { Snapshot } from "../connection/types";
import { MediaViewer } from "./MediaViewer";
import type { VideoOptions } from "./options";
import { RemoteSurface } from "./RemoteSurface";
import { tr } from "./texts";
import { VideoView } from "./VideoView";

export interface ScreenSessionProps {
  feature: "screen" | "remote";
  current: Snapshot;
  t: Lookup;
  locale: string;
  // the set-up's options, which a change made here becomes
  localVideo: VideoOptions;
  onLocalVideo(options: VideoOptions): void;
  // the page's connection id now, and a test that a failure seen now still concerns it
  currentId(): string;
  following(id: string): () => boolean;
  onFailed(snapshot: Snapshot): void;
  onClosed(): void;
  onStop(): void;
  headingSlot: HTMLElement | null;
}

// The screen and remote pages' live picture. An option change is the pending one until the peer
// reports it; a picture that fails ends the connection and says why.
export function ScreenSession(props: ScreenSessionProps) {
  const { current, t, locale } = props;
  const [pending, setPending] = useState<PendingOptions | null>(null);

  const apply = async (options: VideoOptions) => {
    const change = await applyOptions(call, props.currentId, options, () => Date.now());
    props.onLocalVideo(options);
    setPending(change);
  };
  const failure = (failedId: string) => {
    void videoFailure(call, failedId, props.following(failedId), props.onFailed, props.onClosed);
  };

  const provider = current.action === "provide";
  const stats = current.screen?.stats;
  const options = shownOptions(pendingStill(pending, stats, Date.now()) ? pending : null, current.id, stats, props.localVideo, provider);
  if (props.feature === "remote") {
    return (
      <RemoteSurface
        key={current.id}
        connectionId={current.id}
        locale={locale}
        provider={provider}
        hasVideo={current.screen?.video === true}
        stats={stats}
        width={current.screen?.width}
        height={current.screen?.height}
        options={options as VideoOptions}
        onApply={apply}
        onStop={props.onStop}
        onVideoFailure={() => failure(current.id)}
        headingSlot={props.headingSlot}
      />
    );
  }
  return (
    <MediaViewer
      key={current.id}
      title={t(provider ? 1605 : 1606)}
      locale={locale}
      onStop={props.onStop}
      stopLabel={t(1610)}
      notice={t(1609)}
      options={options as VideoOptions}
      onApply={apply}
      stats={stats}
      width={current.screen?.width}
      height={current.screen?.height}
      headingSlot={props.headingSlot}
      readOnly={!provider && !stats?.requestedOptions}
    >
      {current.screen?.video === true ? (
        <VideoView
          connectionId={current.id}
          label={t(provider ? 1605 : 1606)}
          locale={locale}
          provider={provider}
          hdrControl={stats?.hdrControl === true}
          onFailure={() => failure(current.id)}
        />
      ) : (
        <div className="video-view">
          <div className="video-loading" role="status" aria-busy="true">
            <strong>{tr(locale, "Connected")}</strong>
            <span>{tr(locale, "Preparing the picture")}</span>
          </div>
        </div>
      )}
    </MediaViewer>
  );
}
