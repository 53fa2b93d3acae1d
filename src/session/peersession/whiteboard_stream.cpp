// The whiteboard stream of the session: the request, the stream's two boards, the writer's
// sending path with its snapshot rule, the reader's receiving rule and the published states.
#include "session/peersession/whiteboard_stream.h"

#include <algorithm>

#include "core/random.h"
#include "core/thread_annotations.h"
#include "records/whiteboard/whiteboard.h"
#include "session/peersession/record_binding.h"
#include "session/peersession/session.h"
#include "session/peersession/session_helpers.h"

namespace cadrem::peersession {

using namespace helpers;

// The requesting side names itself the writer.
Result<Bytes> Session::request_whiteboard() {
  Bytes board(kIdSize);
  CADREM_TRY(entropy_.read(board));
  CADREM_ASSIGN(Bytes descriptor, whiteboard::marshal_resource_descriptor(
                                      {.board_id = board,
                                       .board_generation = 1,
                                       .writer_direction = direction_,
                                       .snapshot_interval = kWhiteboardSnapshotInterval}));
  return request_feature(whiteboard::kFeature, descriptor, kWhiteboardBudget);
}

Status Session::build_whiteboard_locked(Stream& st, const Grant& g) {
  CADREM_ASSIGN(whiteboard::ResourceDescriptor d,
                whiteboard::unmarshal_resource_descriptor(g.grant.resource_descriptor));
  const bool writer = d.writer_direction == direction_;
  auto ends = std::make_shared<WhiteboardEnds>(clock_, writer);
  ends->context = {.board_id = d.board_id,
                   .board_generation = d.board_generation,
                   .writer_direction = d.writer_direction,
                   .snapshot_interval = d.snapshot_interval};
  bind_lane(ends->context.context, g.grant.grant_id, st.id, d.writer_direction);
  CADREM_ASSIGN(ends->receiver, whiteboard::new_receiver(root_, ends->context));
  if (writer) {
    auto sender = whiteboard::new_sender(root_, ends->context, 1);
    if (!sender) {
      ends->receiver->close();
      return fail(sender.error());
    }
    ends->sender = std::move(*sender);
  }
  st.ends = std::move(ends);
  return ok();
}

Status Session::send_whiteboard(ByteView stream_id, whiteboard::Operation operation) {
  if (!operation_.try_lock()) return state_invalid();
  MutexLock op(operation_, kAdoptLock);
  if (stream_id.size() != kIdSize) return state_invalid();
  std::shared_ptr<Stream> st;
  std::shared_ptr<webrtcpeer::StreamChannel> channel;
  {
    MutexLock lock(mu_);
    auto it = streams_.find(copy(stream_id));
    if (it == streams_.end() || !it->second->board() || !it->second->board()->sender ||
        !it->second->channel || !it->second->accepted || !available()) {
      return state_invalid();
    }
    st = it->second;
    channel = st->channel;
  }
  WhiteboardEnds& board = *st->board();
  if (operation.kind != whiteboard::kKindSnapshot) {
    const whiteboard::StateSnapshot state = board.receiver->snapshot();
    if (state.mutations_since_snapshot >= board.context.snapshot_interval) {
      // A malformed operation is refused before the snapshot it would follow goes out; the
      // revision is any valid one, only the record's own rules are asked.
      whiteboard::Operation probe = operation;
      probe.board_id = board.context.board_id;
      probe.board_generation = board.context.board_generation;
      probe.revision = 1;
      CADREM_ASSIGN(Bytes encoded, whiteboard::marshal_operation(probe));
      secure_wipe(encoded);
      CADREM_TRY(send_board_operation(
          st, channel, {.kind = whiteboard::kKindSnapshot, .strokes = state.strokes}));
    }
  }
  return send_board_operation(st, channel, std::move(operation));
}

// Everything that can refuse without cost comes before the seal: the record's own rules, the
// board's (on a copy), the byte budget and both rates. Once sealed, the revision is spent and
// both boards must take the record, so a failure from there on ends the session.
Status Session::send_board_operation(const std::shared_ptr<Stream>& st,
                                     const std::shared_ptr<webrtcpeer::StreamChannel>& channel,
                                     whiteboard::Operation operation) {
  WhiteboardEnds& board = *st->board();
  const whiteboard::ReceiverContext& c = board.context;
  operation.board_id = c.board_id;
  operation.board_generation = c.board_generation;
  operation.revision = board.receiver->snapshot().next_revision;
  CADREM_ASSIGN(Bytes encoded, whiteboard::marshal_operation(operation));
  WipeOnExit wipe_encoded(encoded);
  CADREM_ASSIGN(whiteboard::Operation decoded, whiteboard::unmarshal_operation(encoded));
  CADREM_TRY(board.receiver->check(decoded));

  CADREM_ASSIGN(const size_t n,
                collabrecord::Protection<whiteboard::Family>::sealed_length(
                    whiteboard::Family::make_header(c.context, decoded), encoded.size()));
  CADREM_TRY(send_collab_record(
      st, channel, n, board.rate, [&] { return board.sender->seal(decoded); },
      [&](ByteView sealed) -> Status {
        auto applied = board.receiver->receive(sealed);
        if (!applied) return std::unexpected(applied.error());
        return ok();
      }));
  // The operation stands on both boards; a reader of this side's states that falls behind is
  // the caller's to hear about.
  return publish_whiteboard(st);
}

// The writer receives nothing; the reader takes a token for every record.
Status Session::receive_whiteboard(const std::shared_ptr<Stream>& st, ByteView frame) {
  WhiteboardEnds& board = *st->board();
  if (board.sender || !board.rate.allow()) return state_invalid();
  CADREM_TRY(board.receiver->receive(frame));
  return ok();
}

Status Session::publish_whiteboard(const std::shared_ptr<Stream>& st) {
  return publish(st, WhiteboardEvent{st->id, st->board()->receiver->snapshot()},
                 kErrWhiteboardConsumerTimeout);
}

// The queued states stay: they are still delivered after the stream has gone.
void Session::close_whiteboard_locked(Stream& st) {
  if (!st.board()) return;
  st.board()->receiver->close();
  if (st.board()->sender) st.board()->sender->close();
}

}  // namespace cadrem::peersession
