// The session's feature table: every feature this side offers, in the order it advertises them,
// with the limits of its requests and the steps of its streams. The session looks a feature up
// here wherever it acts on a feature number; nothing else names one.
#include "core/thread_annotations.h"
#include "diagnostics/devicehealth/devicehealth.h"
#include "diagnostics/diagnosticbundle/records.h"
#include "diagnostics/logtail/logtail.h"
#include "diagnostics/networkdiagnostics/networkdiagnostics.h"
#include "diagnostics/servicestatus/servicestatus.h"
#include "records/annotation/annotation.h"
#include "records/document/document.h"
#include "records/playback/playback.h"
#include "records/sharedcursor/sharedcursor.h"
#include "records/whiteboard/whiteboard.h"
#include "session/peersession/session.h"

namespace cadrem::peersession {
namespace {

// Rows that use this check only that the descriptor parses; the budget is then limited by
// max_budget alone.
template <typename D>
bool decodes(const Result<D>& d) {
  return d.has_value();
}

// The descriptor seals its own maximum, and the budget must be exactly that.
template <typename D>
bool seals_budget(const Result<D>& d, uint32_t max_bytes) {
  // d is tested first because an error has no descriptor to read. With a sealed maximum of 4096, a
  // budget of 4096 passes while 4095 and 4097 are both refused.
  return d && max_bytes == d->maximum_sealed_bytes;
}

}  // namespace

// Clears what a receive step left behind. The message, log and bundle rows each fill one field,
// while the annotation, whiteboard, document and playback rows ignore their Received argument, so
// each field is tested before use.
void Session::Received::wipe() {
  if (text) secure_wipe(*text);
  if (log_event) secure_wipe(log_event->tail_id);
  if (bundle_document) bundle_document->clear();
}

// A row serves two stages. Requests are judged by max_budget, descriptor_valid and, where set,
// approvable; a stream then has the steps build, receive, publish, close and idle. Receive turns a
// frame into a Received or updates the stream's own state, and publish passes the outcome on. A
// null step means the feature has none, so callers must test the pointer before calling. Steps
// marked REQUIRES need mu_ held; the others must not rely on it.
std::span<const Session::FeatureRow> Session::feature_table() {
  using St = std::shared_ptr<Stream>;
  // Built once, on the first call, and kept until the program ends, so spans and row pointers
  // handed out stay valid. The steps written here get the session and stream as arguments, which
  // lets sessions share one table.
  static const FeatureRow rows[] = {
      {.feature = kMessageFeature,
       .max_budget = 16'384,
       .long_lived = false,
       .datagrams = false,
       .descriptor_valid = [](ByteView d, uint32_t) { return d.empty(); },
       .approvable = nullptr,
       .build = [](Session& s, Stream& st, const Grant& g)
                    REQUIRES(s.mu_) { return s.build_message_locked(st, g); },
       .receive = [](Session&, const St& st, ByteView frame, Received& out) -> Status {
         CADREM_ASSIGN(out.text, st->message()->receiver->open(frame));
         return ok();
       },
       .publish = [](Session& s, const St& st,
                     Received& in) { return s.publish_message(st, std::move(*in.text)); },
       .close = [](Session&, Stream& st) -> Status {
         // Each end is tested on its own, so a stream with one end, both or none closes without
         // error.
         if (MessageEnds* m = st.message()) {
           if (m->sender) m->sender->close();
           if (m->receiver) m->receiver->close();
         }
         return ok();
       },
       .idle = nullptr},  // a message stream ends with its grant
      snapshot_row<HealthFeature>(),
      snapshot_row<NetworkFeature>(),
      {.feature = logtail::kFeature,
       .max_budget = 65'536,
       .long_lived = true,
       .datagrams = false,
       .descriptor_valid =
           [](ByteView d, uint32_t n) {
             return seals_budget(logtail::unmarshal_resource_descriptor(d), n);
           },
       .approvable = [](const Session& s,
                        const featurecap::Request& r) { return s.approvable_log(r); },
       .build = [](Session& s, Stream& st, const Grant& g)
                    REQUIRES(s.mu_) { return s.build_log_locked(st, g); },
       .receive = [](Session& s, const St& st, ByteView frame, Received& out) -> Status {
         LogEnds& log = *st->log();
         // Logs flow one way: the end that produces them refuses incoming frames, and an oversized
         // frame is turned away before the pacer or the receiver sees it.
         if (log.producer || frame.size() > kMaxDiagnosticFrame) return fail(kErrState);
         // The first callback keeps its own share of the stream and asks whether it is live at the
         // time the pacer gives. The second borrows log, frame and out, so it must finish before
         // this step returns.
         return log.receive_pacer->receive(
             [&s, st](SteadyTime at) { return s.diagnostic_live(st, at); },
             [&]() -> Status {
               CADREM_ASSIGN(out.log_event, log.receiver->receive(frame));
               return ok();
             });
       },
       .publish = [](Session& s, const St& st,
                     Received& in) { return s.publish_log(st, std::move(*in.log_event)); },
       .close = [](Session& s, Stream& st) REQUIRES(s.mu_) -> Status {
         LogEnds* log = st.log();
         if (!log) return ok();
         if (log->receiver) {
           log->receive_cancel();
           // Drops this stream's unread log events. The purge takes the queue's lock while mu_ is
           // held, so code under the queue's lock must not wait for mu_.
           s.events_.purge<LogEvent>(st.id);
           log->receiver->close();
         }
         if (log->producer) return log->producer->close();
         return ok();
       },
       .idle =
           [](const Stream& st, SteadyTime now) {
             const LogEnds* log = st.log();
             // Only the receiving end times out here; a producer without a receiver is never idle
             // by this rule. The limit itself counts as idle, since the comparison is >=.
             return log && log->receiver && now - log->activity >= kDiagnosticIdle;
           }},
      snapshot_row<ServiceFeature>(),
      {.feature = diagnosticbundle::kFeature,
       .max_budget = 81'920,
       .long_lived = true,
       .datagrams = false,
       .descriptor_valid =
           [](ByteView d, uint32_t n) {
             return seals_budget(diagnosticbundle::unmarshal_resource_descriptor(d), n);
           },
       .approvable = nullptr,
       .build = [](Session& s, Stream& st, const Grant& g)
                    REQUIRES(s.mu_) { return s.build_bundle_locked(st, g); },
       .receive = [](Session& s, const St& st, ByteView frame, Received& out) -> Status {
         // The field is later passed to publish_bundle without being dereferenced, unlike the
         // message and log fields, so an empty one arrives there as empty.
         CADREM_ASSIGN(out.bundle_document, s.receive_bundle_chunk(st, frame));
         return ok();
       },
       .publish = [](Session& s, const St& st,
                     Received& in) { return s.publish_bundle(st, std::move(in.bundle_document)); },
       // The bundle ends close with the stream's bundle parts, before any feature's.
       .close = [](Session& s, Stream& st) REQUIRES(s.mu_) -> Status {
         s.events_.purge<BundleEvent>(st.id);
         return ok();
       },
       .idle =
           [](const Stream& st, SteadyTime now) {
             const BundleEnds* bundle = st.bundle();
             // Unlike the log rule, either end can time out, so a quiet sender counts as idle too.
             return bundle && (bundle->sender || bundle->receiver) &&
                    now - bundle->activity >= kDiagnosticIdle;
           }},
      {.feature = annotation::kFeature,
       .max_budget = 65'536,
       .long_lived = false,
       .datagrams = false,
       .descriptor_valid =
           [](ByteView d, uint32_t) {
             return decodes(annotation::unmarshal_surface_descriptor(d));
           },
       .approvable = nullptr,
       .build = [](Session& s, Stream& st, const Grant& g)
                    REQUIRES(s.mu_) { return s.build_annotation_locked(st, g); },
       .receive = [](Session& s, const St& st, ByteView frame,
                     Received&) { return s.receive_annotation(st, frame); },
       .publish = [](Session& s, const St& st, Received&) { return s.publish_annotation(st); },
       .close = [](Session& s, Stream& st) REQUIRES(s.mu_) -> Status {
         // The part is tested before the close step, so the answer does not depend on what
         // close_annotation_locked leaves behind. Unread strokes of the stream are dropped.
         if (st.annotation()) s.events_.purge<AnnotationEvent>(st.id);
         s.close_annotation_locked(st);
         return ok();
       },
       .idle = nullptr},
      {.feature = sharedcursor::kFeature,
       .max_budget = 65'536,
       .long_lived = false,
       .datagrams = true,
       .descriptor_valid =
           [](ByteView d, uint32_t) {
             return decodes(sharedcursor::unmarshal_surface_descriptor(d));
           },
       .approvable = nullptr,
       .build = nullptr,
       .receive = nullptr,
       .publish = nullptr,
       .close = [](Session& s, Stream& st) REQUIRES(s.mu_) -> Status {
         // This row leaves build, receive and publish null and sets datagrams, so close and idle
         // are its only stream steps.
         if (st.cursor()) s.events_.purge<CursorEvent>(st.id);
         s.close_cursor_locked(st);
         return ok();
       },
       .idle =
           [](const Stream& st, SteadyTime now) {
             return st.cursor() && now - st.cursor()->activity >= kCursorIdle;
           }},
      {.feature = whiteboard::kFeature,
       .max_budget = 65'536,
       .long_lived = false,
       .datagrams = false,
       .descriptor_valid =
           [](ByteView d, uint32_t) {
             return decodes(whiteboard::unmarshal_resource_descriptor(d));
           },
       .approvable = nullptr,
       .build = [](Session& s, Stream& st, const Grant& g)
                    REQUIRES(s.mu_) { return s.build_whiteboard_locked(st, g); },
       .receive = [](Session& s, const St& st, ByteView frame,
                     Received&) { return s.receive_whiteboard(st, frame); },
       .publish = [](Session& s, const St& st, Received&) { return s.publish_whiteboard(st); },
       // Queued boards are still delivered after the stream has gone.
       .close = [](Session& s, Stream& st) REQUIRES(s.mu_) -> Status {
         // Since nothing is purged, boards left unread go on counting against kWhiteboardQueue
         // until they leave the queue.
         s.close_whiteboard_locked(st);
         return ok();
       },
       .idle = nullptr},
      {.feature = document::kFeature,
       .max_budget = 65'536,
       .long_lived = false,
       .datagrams = false,
       .descriptor_valid =
           [](ByteView d, uint32_t) { return decodes(document::unmarshal_resource_descriptor(d)); },
       .approvable = nullptr,
       .build = [](Session& s, Stream& st, const Grant& g)
                    REQUIRES(s.mu_) { return s.build_document_locked(st, g); },
       .receive = [](Session& s, const St& st, ByteView frame,
                     Received&) { return s.receive_document(st, frame); },
       .publish = [](Session& s, const St& st, Received&) { return s.publish_document(st); },
       // Queued document states of a closed stream are still delivered.
       .close = [](Session& s, Stream& st) REQUIRES(s.mu_) -> Status {
         s.close_document_locked(st);
         return ok();
       },
       .idle = nullptr},
      {.feature = playback::kFeature,
       .max_budget = 65'536,
       .long_lived = false,
       .datagrams = false,
       .descriptor_valid =
           [](ByteView d, uint32_t) { return decodes(playback::unmarshal_resource_descriptor(d)); },
       .approvable = nullptr,
       .build = [](Session& s, Stream& st, const Grant& g)
                    REQUIRES(s.mu_) { return s.build_playback_locked(st, g); },
       .receive = [](Session& s, const St& st, ByteView frame,
                     Received&) { return s.receive_playback(st, frame); },
       .publish = [](Session& s, const St& st, Received&) { return s.publish_playback(st); },
       .close = [](Session& s, Stream& st) REQUIRES(s.mu_) -> Status {
         // Unlike documents and whiteboards, playback states do not outlive their stream: one
         // still queued is dropped here.
         if (st.playback()) s.events_.purge<PlaybackEvent>(st.id);
         s.close_playback_locked(st);
         return ok();
       },
       .idle =
           [](const Stream& st, SteadyTime now) {
             return st.playback() && now - st.playback()->activity >= kPlaybackIdle;
           }},
  };
  return rows;
}

// Finds the row by a plain scan of the table; the first match wins. A number with no row gives
// nullptr, which request_feature and valid_feature_request treat as a refusal, so callers must
// test it.
const Session::FeatureRow* Session::feature_row(featurecap::Feature feature) {
  for (const FeatureRow& row : feature_table()) {
    if (row.feature == feature) return &row;
  }
  return nullptr;
}

}  // namespace cadrem::peersession
