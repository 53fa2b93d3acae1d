// The annotation stream of the session: the request, the stream's ends, sending this side's
// events and offering the peer's strokes.
#include <algorithm>

#include "core/thread_annotations.h"
#include "records/annotation/annotation.h"
#include "session/peersession/record_binding.h"
#include "session/peersession/session.h"
#include "session/peersession/session_helpers.h"

namespace cadrem::peersession {

using namespace helpers;

Result<Bytes> Session::request_annotation(const annotation::SurfaceDescriptor& surface,
                                          uint32_t max_bytes) {
  if (max_bytes == 0 || max_bytes > kAnnotationMaxBudget) return state_invalid();
  CADREM_ASSIGN(Bytes descriptor, annotation::marshal_surface_descriptor(surface));
  return request_feature(annotation::kFeature, descriptor, max_bytes);
}

// Both sides seal with their own direction and open the peer's with the other; the records take
// the session root directly.
Status Session::build_annotation_locked(Stream& st, const Grant& g) {
  CADREM_ASSIGN(annotation::SurfaceDescriptor d,
                annotation::unmarshal_surface_descriptor(g.grant.resource_descriptor));
  auto ends = std::make_shared<AnnotationEnds>(clock_);
  ends->context = {.surface_id = d.surface_id, .surface_generation = d.surface_generation};
  bind_lane(ends->context.context, g.grant.grant_id, st.id, direction_);
  CADREM_ASSIGN(ends->sender, annotation::new_sender(root_, ends->context, 1));
  auto local = annotation::new_receiver(root_, ends->context);
  if (!local) {
    ends->sender->close();
    return fail(local.error());
  }
  annotation::ReceiverContext theirs = ends->context;
  theirs.context.direction = 3 - direction_;
  auto remote = annotation::new_receiver(root_, theirs);
  if (!remote) {
    ends->sender->close();
    (*local)->close();
    return fail(remote.error());
  }
  ends->local = std::move(*local);
  ends->remote = std::move(*remote);
  st.ends = std::move(ends);
  return ok();
}

// Everything before the seal only refuses; from the seal on the Sender's sequence is spent and a
// failure ends the session.
Status Session::send_annotation(ByteView stream_id, const annotation::Event& event) {
  if (!operation_.try_lock()) return state_invalid();
  MutexLock op(operation_, kAdoptLock);
  if (stream_id.size() != kIdSize) return state_invalid();
  std::shared_ptr<Stream> st;
  std::shared_ptr<webrtcpeer::StreamChannel> channel;
  {
    MutexLock lock(mu_);
    st = producing_stream_locked(stream_id, [](const Stream& s) { return bool(s.annotation()); });
    if (!st) return state_invalid();
    channel = st->channel;
  }
  AnnotationEnds& ends = *st->annotation();
  const annotation::ReceiverContext& binding = ends.context;
  // The stream decides surface and sequence, whatever the caller put there.
  const annotation::Event stamped{.surface_id = binding.surface_id,
                                  .stroke_id = event.stroke_id,
                                  .surface_generation = binding.surface_generation,
                                  .sequence = ends.local->snapshot().next_sequence,
                                  .kind = event.kind,
                                  .width = event.width,
                                  .rgba = event.rgba,
                                  .point = event.point,
                                  .points = event.points};
  CADREM_ASSIGN(Bytes plaintext, annotation::marshal_event(stamped));
  WipeOnExit wipe_plaintext(plaintext);
  CADREM_ASSIGN(annotation::Event decoded, annotation::unmarshal_event(plaintext));
  // A command the own view would refuse is the local user's mistake, not the peer's: it is
  // refused here, before anything is reserved or sealed.
  CADREM_TRY(ends.local->check(decoded));
  CADREM_ASSIGN(const size_t length,
                collabrecord::Protection<annotation::Family>::sealed_length(
                    annotation::Family::make_header(binding.context, decoded), plaintext.size()));
  return send_collab_record(
      st, channel, length, ends.send_rate, [&] { return ends.sender->seal(decoded); },
      [&](ByteView sealed) -> Status {
        auto applied = ends.local->receive(sealed);
        if (!applied) return std::unexpected(applied.error());
        return ok();
      });
}

// Each side receives only the peer's direction; every frame takes a token.
Status Session::receive_annotation(const std::shared_ptr<Stream>& st, ByteView frame) {
  AnnotationEnds& ends = *st->annotation();
  if (frame.size() > kAnnotationMaxFrame || !ends.receive_rate.allow()) return state_invalid();
  CADREM_TRY(ends.remote->receive(frame));
  return ok();
}

Status Session::publish_annotation(const std::shared_ptr<Stream>& st) {
  return publish(st, AnnotationEvent{st->id, st->annotation()->remote->snapshot()},
                 kErrAnnotationConsumerTimeout);
}

void Session::close_annotation_locked(Stream& st) {
  if (!st.annotation()) return;
  st.annotation()->remote->close();
  st.annotation()->local->close();
  st.annotation()->sender->close();
}

}  // namespace cadrem::peersession
