// The playback stream of the session: built for a grant this side issued, it applies the
// controller's operations and offers the replica's newest state.
#include <algorithm>

#include "core/thread_annotations.h"
#include "records/playback/playback.h"
#include "session/peersession/record_binding.h"
#include "session/peersession/session.h"

namespace cadrem::peersession {

// The key belongs to the grant; the stream is bound through the lane identifier.
Status Session::build_playback_locked(Stream& st, const Grant& g) {
  CADREM_ASSIGN(playback::ResourceDescriptor d,
                playback::unmarshal_resource_descriptor(g.grant.resource_descriptor));
  auto ends = std::make_shared<PlaybackEnds>(clock_);
  ends->context = {.context = {.playback_id = d.playback_id,
                               .playback_generation = d.playback_generation,
                               .media_sha256 = d.media_sha256,
                               .duration_ms = d.duration_ms},
                   .controller_direction = d.controller_direction,
                   .snapshot_interval = d.snapshot_interval};
  bind_lane(ends->context.context, g.grant.grant_id, st.id, d.controller_direction);
  CADREM_ASSIGN(SecretBytes root, feature_root_locked(playback::kFeature, g.grant.grant_id));
  CADREM_ASSIGN(ends->receiver, playback::new_receiver(root, ends->context));
  if (d.controller_direction == direction_) {
    auto sender = playback::new_sender(root, ends->context, 1);
    if (!sender) {
      ends->receiver->close();
      return fail(sender.error());
    }
    ends->sender = std::move(*sender);
  }
  // A peer built with a shorter receive queue than ours would refuse the bound outright.
  const auto& options = peer_->stream_channel_options();
  const int queued = options ? std::min(kPlaybackQueuedFrames, options->max_incoming_frames)
                             : kPlaybackQueuedFrames;
  if (auto bound = peer_->limit_stream_receive(st.id, kPlaybackMaxFrame, queued); !bound) {
    ends->receiver->close();
    if (ends->sender) ends->sender->close();
    return bound;
  }
  ends->activity = clock_.now();
  st.ends = std::move(ends);
  return ok();
}

// The controller's side never receives; every frame takes a token.
Status Session::receive_playback(const std::shared_ptr<Stream>& st, ByteView frame) {
  PlaybackEnds& ends = *st->playback();
  if (ends.sender || !ends.rate.allow()) return fail(kErrState);
  CADREM_TRY(ends.receiver->receive(frame));
  return ok();
}

// Nothing waits for room: the state replaces the stream's queued one, so a reader that never
// comes costs nothing.
Status Session::publish_playback(const std::shared_ptr<Stream>& st) {
  MutexLock lock(mu_);
  auto it = streams_.find(st->id);
  if (!available() || it == streams_.end() || it->second != st ||
      !st->ledger->active(st->id, clock_.now())) {
    return fail(kErrState);
  }
  events_.offer_latest(PlaybackEvent{st->id, st->playback()->receiver->snapshot()});
  st->playback()->activity = clock_.now();
  return ok();
}

void Session::close_playback_locked(Stream& st) {
  if (!st.playback()) return;
  st.playback()->receiver->close();
  if (st.playback()->sender) st.playback()->sender->close();
}

}  // namespace cadrem::peersession
