// The document stream of the session: the request, the stream's ends, the writer's sends with
// their snapshots, and offering the replica.
#include <algorithm>

#include "core/random.h"
#include "core/thread_annotations.h"
#include "records/document/document.h"
#include "session/peersession/record_binding.h"
#include "session/peersession/session.h"
#include "session/peersession/session_helpers.h"

namespace cadrem::peersession {

using namespace helpers;

namespace {

// Operations and snapshots carry document text.
struct WipeText {
  document::Operation& op;
  ~WipeText() { secure_wipe(op.text_bytes); }
};
struct WipeSnapshot {
  document::StateSnapshot& s;
  ~WipeSnapshot() { secure_wipe(s.text_bytes); }
};

}  // namespace

// This side always writes what it asks for.
Result<Bytes> Session::request_document() {
  Bytes id(kIdSize);
  CADREM_TRY(entropy_.read(id));
  CADREM_ASSIGN(Bytes descriptor, document::marshal_resource_descriptor(
                                      {.document_id = id,
                                       .document_generation = 1,
                                       .writer_direction = direction_,
                                       .snapshot_interval = kDocumentSnapshotInterval}));
  return request_feature(document::kFeature, descriptor, kDocumentBudget);
}

// Both sides bind the writer's direction; only the writer has a Sender.
Status Session::build_document_locked(Stream& st, const Grant& g) {
  CADREM_ASSIGN(document::ResourceDescriptor d,
                document::unmarshal_resource_descriptor(g.grant.resource_descriptor));
  const bool writer = d.writer_direction == direction_;
  auto ends = std::make_shared<DocumentEnds>(clock_, writer);
  ends->context = {.document_id = d.document_id,
                   .document_generation = d.document_generation,
                   .writer_direction = d.writer_direction,
                   .snapshot_interval = d.snapshot_interval};
  bind_lane(ends->context.context, g.grant.grant_id, st.id, d.writer_direction);
  CADREM_ASSIGN(ends->receiver, document::new_receiver(root_, ends->context));
  if (writer) {
    auto sender = document::new_sender(root_, ends->context, 1);
    if (!sender) {
      ends->receiver->close();
      return fail(sender.error());
    }
    ends->sender = std::move(*sender);
  }
  st.ends = std::move(ends);
  return ok();
}

// The snapshot the cadence asks for goes first, back to back with the edit under the same
// operation lock; when it fails, the edit is not sent.
Status Session::send_document(ByteView stream_id, const document::Operation& operation) {
  if (!operation_.try_lock()) return state_invalid();
  MutexLock op(operation_, kAdoptLock);
  if (stream_id.size() != kIdSize) return state_invalid();
  std::shared_ptr<Stream> st;
  std::shared_ptr<webrtcpeer::StreamChannel> channel;
  {
    MutexLock lock(mu_);
    st = producing_stream_locked(
        stream_id, [](const Stream& s) { return s.document() && s.document()->sender != nullptr; });
    if (!st) return state_invalid();
    channel = st->channel;
  }
  if (operation.kind != document::kKindSnapshot) {
    document::StateSnapshot replica = st->document()->receiver->snapshot();
    WipeSnapshot wipe_replica{replica};
    if (replica.mutations_since_snapshot >= st->document()->context.snapshot_interval) {
      document::Operation snapshot{.kind = document::kKindSnapshot,
                                   .text_bytes = std::move(replica.text_bytes),
                                   .document_version = replica.document_version};
      WipeText wipe_snapshot{snapshot};
      CADREM_TRY(send_document_operation(st, channel, snapshot));
    }
  }
  return send_document_operation(st, channel, operation);
}

// Refusals before the seal leave the session alone; from the seal on the revision is spent and
// every failure ends it, except the publication after the frame has gone.
Status Session::send_document_operation(const std::shared_ptr<Stream>& st,
                                        const std::shared_ptr<webrtcpeer::StreamChannel>& channel,
                                        const document::Operation& operation) {
  DocumentEnds& ends = *st->document();
  const document::ReceiverContext& binding = ends.context;
  document::Operation stamped = operation;
  WipeText wipe_stamped{stamped};
  stamped.document_id = binding.document_id;
  stamped.document_generation = binding.document_generation;
  {
    document::StateSnapshot replica = ends.receiver->snapshot();
    WipeSnapshot wipe_replica{replica};
    stamped.revision = replica.next_revision;
  }
  CADREM_ASSIGN(Bytes plaintext, document::marshal_operation(stamped));
  WipeOnExit wipe_plaintext(plaintext);
  CADREM_ASSIGN(document::Operation decoded, document::unmarshal_operation(plaintext));
  WipeText wipe_decoded{decoded};
  // An edit the replica would refuse (a stale version, an offset inside a character, a snapshot
  // unlike the text) is the local user's mistake: refused before anything is reserved or sealed.
  CADREM_TRY(ends.receiver->check(decoded));
  CADREM_ASSIGN(const size_t length,
                collabrecord::Protection<document::Family>::sealed_length(
                    document::Family::make_header(binding.context, decoded), plaintext.size()));
  CADREM_TRY(send_collab_record(
      st, channel, length, ends.rate, [&] { return ends.sender->seal(decoded); },
      [&](ByteView sealed) -> Status {
        auto applied = ends.receiver->receive(sealed);
        if (!applied) return std::unexpected(applied.error());
        secure_wipe(applied->text_bytes);
        return ok();
      }));
  // The frame has gone: a reader that does not keep up is the caller's to hear about.
  return publish_document(st);
}

// The writer never receives; on the reader every frame takes a token.
Status Session::receive_document(const std::shared_ptr<Stream>& st, ByteView frame) {
  DocumentEnds& ends = *st->document();
  if (ends.sender || !ends.rate.allow()) return state_invalid();
  CADREM_ASSIGN(document::Operation op, ends.receiver->receive(frame));
  secure_wipe(op.text_bytes);
  return ok();
}

Status Session::publish_document(const std::shared_ptr<Stream>& st) {
  return publish(st, DocumentEvent{st->id, st->document()->receiver->snapshot()},
                 kErrDocumentConsumerTimeout);
}

void Session::close_document_locked(Stream& st) {
  if (!st.document()) return;
  st.document()->receiver->close();
  if (st.document()->sender) st.document()->sender->close();
}

}  // namespace cadrem::peersession
