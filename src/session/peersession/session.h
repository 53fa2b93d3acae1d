// The peer session v2: the capability layer over a connected peer on a direct path. Each side
// advertises the features it offers; a request names a feature, its resource descriptor and a
// byte budget; the other side grants it after local consent, and the grant's ledger meters what
// runs under it. Every control record travels sealed on the peer's second control channel, one
// counter per direction, and any record that does not fit ends the whole session.
//
// Granted features run on feature streams: the side holding the grant opens one with a fresh
// identifier, the issuer accepts it, and every frame is metered against the session's rate and
// the grant's ledger before the feature's receiver sees it.
//
// Locks, outermost first (the members' ACQUIRED_BEFORE/AFTER and GUARDED_BY say it to the lock
// check): `operation` (only ever tried: one local feature operation at a time), a stream channel's
// send lock, `mu_` (maps, streams, replay sets, negotiation, the failure), `send_mu_` (seal and
// send in counter order), then the ledgers, owners, rate limiters and the peer. Nothing holding
// `mu_` waits for a stream channel's send lock: closing a stream under it only marks the channel
// closed, and the data channel is closed once `mu_` is free. fail(), err() and close() take `mu_`
// and are never called with it held; close() is never called on a session task.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/random.h"
#include "core/secret_bytes.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "core/token_bucket.h"
#include "diagnostics/devicehealth/devicehealth.h"
#include "diagnostics/diagnosticbundle/assembler.h"
#include "diagnostics/diagnosticbundle/chunk.h"
#include "diagnostics/logtail/catalog.h"
#include "diagnostics/logtail/logtail.h"
#include "diagnostics/logtail/source.h"
#include "diagnostics/networkdiagnostics/networkdiagnostics.h"
#include "diagnostics/servicestatus/servicestatus.h"
#include "peer/payload/channel.h"
#include "peer/webrtcpeer/peer.h"
#include "peer/webrtcpeer/v2_control.h"
#include "records/controlcrypto/controlcrypto.h"
#include "records/featurecap/records.h"
#include "records/messagerecord/messagerecord.h"
#include "records/peerstream/peerstream.h"
#include "session/featureledger/featureledger.h"
#include "session/peersession/annotation_stream.h"
#include "session/peersession/cursor_lane.h"
#include "session/peersession/document_stream.h"
#include "session/peersession/events.h"
#include "session/peersession/pacer.h"
#include "session/peersession/playback_stream.h"
#include "session/peersession/seen_ids.h"
#include "session/peersession/whiteboard_stream.h"

namespace cadrem::peersession {

inline constexpr std::string_view kErrState = "V2_SESSION_STATE_INVALID";
inline constexpr std::string_view kErrControlClosed = "V2_CONTROL_CLOSED";
inline constexpr std::string_view kErrMessageConsumerTimeout = "V2_MESSAGE_CONSUMER_TIMEOUT";
inline constexpr std::string_view kErrHealthConsumerTimeout = "V2_HEALTH_CONSUMER_TIMEOUT";
inline constexpr std::string_view kErrNetworkConsumerTimeout = "V2_NETWORK_CONSUMER_TIMEOUT";
inline constexpr std::string_view kErrServiceConsumerTimeout = "V2_SERVICE_CONSUMER_TIMEOUT";
inline constexpr std::string_view kErrLogConsumerTimeout = "V2_LOG_CONSUMER_TIMEOUT";
inline constexpr size_t kMaxCachedLogEvents = 256;

inline constexpr uint32_t kGeneration = 1;
// The two features whose record packages do not number them.
inline constexpr featurecap::Feature kMessageFeature = 1;
inline constexpr featurecap::Feature kHealthFeature = 1281;
inline constexpr std::chrono::seconds kOpeningBudget{10};
inline constexpr std::chrono::seconds kLifetime{1800};
inline constexpr std::chrono::seconds kRequestDeadline{30};
inline constexpr std::chrono::milliseconds kSweepInterval{250};
inline constexpr size_t kMaxPending = 8;
inline constexpr size_t kMaxGrants = 8;
inline constexpr size_t kMaxStreams = 8;
inline constexpr std::chrono::seconds kStreamOpenBudget{10};
inline constexpr std::chrono::seconds kMessageSendBudget{2};
inline constexpr std::chrono::seconds kPublishBudget{2};
inline constexpr std::chrono::milliseconds kPublishRetry{10};
inline constexpr uint32_t kRejectTooManyStreams = 1;
inline constexpr uint32_t kRejectIdUsed = 2;
inline constexpr std::chrono::seconds kDiagnosticIdle{30};
inline constexpr size_t kMaxDiagnosticFrame = 1024;
inline constexpr int kDiagnosticQueuedFrames = 4;
inline constexpr double kRateBytesPerSecond = 262'144;
inline constexpr uint64_t kRateBurst = 65'536;
// A compliant peer's frames may arrive bunched, up to every stream's buffer back to back: the
// receiving side allows twice the sender's burst at the same rate.
inline constexpr uint64_t kReceiveBurst = 2 * kRateBurst;
inline constexpr std::chrono::seconds kPreparedBundleLife{30};
inline constexpr uint32_t kBundleBudget = 81'920;
inline constexpr uint32_t kBundleChunkBytes = 4096;
inline constexpr std::chrono::seconds kBundleStepBudget{5};
inline constexpr double kBundlePacerRate = 65'536;
// Taken per chunk, whatever its size: a chunk frame is never larger.
inline constexpr uint64_t kBundlePacerBurst = 4608;
inline constexpr size_t kMaxBundleFrame = 4608;
inline constexpr int kBundleQueuedFrames = 4;

struct Options {
  std::optional<logtail::Catalog> log_catalog;
  // Every time of the session reads this clock; it outlives the session. Required: a session
  // without one is refused with "V2_SESSION_STATE_INVALID".
  const SteadyClock* clock = nullptr;
  // The identifiers the session draws and its message nonces; required as the clock is.
  EntropySource* entropy = nullptr;
};

// What the session is authorised to do now: identifiers as 32 lower-case hexadecimal digits,
// each list sorted.
struct AuthoritySnapshot {
  std::vector<std::string> pending;
  std::vector<std::string> received;
  std::vector<std::string> issued;
  std::vector<std::string> streams;
  // {"pending":[...],"received":[...],"issued":[...],"streams":[...]}
  std::string to_json() const;
  friend bool operator==(const AuthoritySnapshot&, const AuthoritySnapshot&) = default;
};

class Session {
 public:
  // `secure` is the payload channel of the same connection, opened with the session export;
  // `role` is the one it was opened with. The caller keeps the peer and the payload channel.
  static Result<std::shared_ptr<Session>> open_with_options(
      const Context& ctx, std::shared_ptr<webrtcpeer::Peer> peer,
      std::shared_ptr<payload::Channel> secure, std::string_view role, Options options);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::optional<Error> err() const EXCLUDES(mu_);
  // Ends the session and waits for its clean-up; later calls give the same result at once.
  std::optional<Error> close() EXCLUDES(mu_);
  const Event& done() const { return done_; }
  // Every event of every feature, in the order published.
  EventQueue& events() { return events_; }
  bool log_source_configured() const { return log_catalog_.has_value(); }
  uint32_t direction() const { return direction_; }
  // Where the session draws its identifiers; a caller drawing one for the session uses it too.
  EntropySource& entropy() const { return entropy_; }
  std::set<uint32_t> remote_features() const;
  std::vector<uint32_t> local_features() const;

  // ---- requests and grants ----
  // Sends a request and returns its identifier.
  Result<Bytes> request_feature(uint32_t feature, ByteView descriptor, uint32_t max_bytes);
  Result<Bytes> request_message(uint32_t max_bytes) {
    return request_feature(kMessageFeature, {}, max_bytes);
  }
  Result<Bytes> approve_request(ByteView id);
  Status deny(ByteView id);
  // Withdraws a grant this side issued.
  Status revoke(ByteView grant_id);
  std::vector<featurecap::Request> pending_requests() const;
  std::vector<featurecap::Grant> received_grants() const;
  AuthoritySnapshot authority() const;

  // ---- feature streams ----
  // Opens the message stream of a grant this side holds; gives the new stream's identifier.
  Result<Bytes> open_message_stream(ByteView grant_id) {
    return open_feature_stream(grant_id, kMessageFeature);
  }
  // One text of 1 to 4096 bytes of UTF-8 on an open message stream.
  Status send_message(ByteView stream_id, std::string_view text);

  // ---- device health and network diagnostics: the peer measures, this side reads ----
  Result<Bytes> request_health();
  Result<Bytes> request_network();
  Result<Bytes> request_service();
  Result<Bytes> open_health_stream(ByteView grant_id) {
    return open_feature_stream(grant_id, kHealthFeature);
  }
  Result<Bytes> open_network_stream(ByteView grant_id) {
    return open_feature_stream(grant_id, networkdiagnostics::kFeature);
  }
  Result<Bytes> open_service_stream(ByteView grant_id) {
    return open_feature_stream(grant_id, servicestatus::kFeature);
  }
  // On the producing side: measures, seals and sends one snapshot.
  Status collect_health(ByteView stream_id);
  Status collect_network(ByteView stream_id);
  Status collect_service(ByteView stream_id);
  // The producing streams a collection may run on now.
  std::vector<Bytes> collectible_health_streams() const;
  std::vector<Bytes> collectible_network_streams() const;
  std::vector<Bytes> collectible_service_streams() const;

  // ---- log tail: the peer's diagnostic log as coded events ----
  Result<Bytes> request_log(uint32_t max_bytes);
  Result<Bytes> open_log_stream(ByteView grant_id) {
    return open_feature_stream(grant_id, logtail::kFeature);
  }
  // One poll on the producing side: true when a frame was sent, false when there was nothing to
  // send now.
  Result<bool> collect_log(ByteView stream_id);
  std::vector<Bytes> collectible_log_streams() const;

  // ---- shared cursor: a datagram lane, only with datagram channels ----
  Result<Bytes> request_cursor(uint32_t max_bytes);
  // Opens the lane of a grant this side holds; gives the lane's identifier.
  Result<Bytes> open_cursor_lane(ByteView grant_id);
  // Never fails the session. False without an error: dropped, the channel's buffer was full.
  Result<bool> send_cursor(ByteView lane_id, const sharedcursor::Sample& sample);
  // ---- whiteboard: the requesting side writes, the other side watches ----
  Result<Bytes> request_whiteboard();
  Result<Bytes> open_whiteboard_stream(ByteView grant_id) {
    return open_feature_stream(grant_id, whiteboard::kFeature);
  }
  // One operation on the writer's side, after a snapshot when one is due; the board's
  // identifier, generation and revision are filled in here.
  Status send_whiteboard(ByteView stream_id, whiteboard::Operation operation);
  // ---- diagnostic bundles: what this side already sent on its diagnostic streams ----
  // Assembles the sections of `mask` (1 to 15) from the streams' caches and keeps the bundle
  // for 30 s, bound to the streams it came from; gives a copy of its descriptor.
  Result<diagnosticbundle::ResourceDescriptor> prepare_bundle(uint32_t mask);
  // Asks the peer for a grant of the prepared bundle, once.
  Result<Bytes> request_bundle();
  Result<Bytes> open_bundle_stream(ByteView grant_id) {
    return open_feature_stream(grant_id, diagnosticbundle::kFeature);
  }
  // Sends the next chunk; true once the whole document has gone.
  Result<bool> send_bundle_chunk(ByteView stream_id);
  // Drops the prepared bundle and closes every bundle stream.
  Status cancel_bundles();

  // ---- annotation: both sides draw on the surface the request names ----
  Result<Bytes> request_annotation(const annotation::SurfaceDescriptor& surface,
                                   uint32_t max_bytes);
  Result<Bytes> open_annotation_stream(ByteView grant_id) {
    return open_feature_stream(grant_id, annotation::kFeature);
  }
  // The stream fills in the surface and the sequence.
  Status send_annotation(ByteView stream_id, const annotation::Event& event);

  // ---- shared document: this side asks and writes, the peer reads ----
  Result<Bytes> request_document();
  Result<Bytes> open_document_stream(ByteView grant_id) {
    return open_feature_stream(grant_id, document::kFeature);
  }
  // The stream fills in the document and the revision, and sends a snapshot first when one is
  // due. A publication failure after the frame went is returned; the session goes on.
  Status send_document(ByteView stream_id, const document::Operation& operation);

  // Whether a request meets the per-feature limits (applied to local and received requests).
  bool valid_feature_request(const featurecap::Request& r) const;

 private:
  struct Pending {
    featurecap::Request request;
    SteadyTime deadline;
  };
  struct Grant {
    featurecap::Grant grant;
    std::shared_ptr<featureledger::Ledger> ledger;
    SteadyTime expires;
  };
  struct Stream;
  // A message stream's owners: this side's direction, and the peer's.
  struct MessageEnds {
    std::shared_ptr<messagerecord::Owner> sender, receiver;
  };
  // What the diagnostic features share: their pacing, and what this side last sent on the
  // stream, as plaintext, for a later bundle.
  struct DiagnosticEnds {
    bool produces = false;  // this side produces on the stream
    std::unique_ptr<DiagnosticPacer> producer_pacer, receive_pacer;
    std::vector<SecretBytes> cache;
    SteadyTime cached_at;
  };
  // A snapshot feature: the Sender only where this side produces, the Receiver on both (the
  // producer opens its own frames again for the cache).
  template <typename S, typename R>
  struct SnapshotEnds : DiagnosticEnds {
    std::unique_ptr<S> sender;
    std::unique_ptr<R> receiver;
    std::unique_ptr<TokenBucket> rate;  // one collection per minimum interval
    SteadyTime activity;
  };
  using HealthEnds = SnapshotEnds<devicehealth::Sender, devicehealth::Receiver>;
  using NetworkEnds = SnapshotEnds<networkdiagnostics::Sender, networkdiagnostics::Receiver>;
  using ServiceEnds = SnapshotEnds<servicestatus::Sender, servicestatus::Receiver>;
  // Log tail: the adapter over the log source where this side produces, the Receiver on both.
  struct LogEnds : DiagnosticEnds {
    std::unique_ptr<logtail::Adapter> producer;
    std::unique_ptr<logtail::Receiver> receiver;
    bool pressure = false;
    SteadyTime activity;
    Canceler receive_cancel;
  };
  // A bundle stream: the chunk Sender and its pacer where this side produces, with the streams
  // whose caches fed the document; the Receiver where it consumes.
  struct BundleEnds {
    Context ctx;
    Canceler cancel;
    std::unique_ptr<diagnosticbundle::Sender> sender;
    std::unique_ptr<diagnosticbundle::Receiver> receiver;
    std::unique_ptr<TokenBucket> pacer;
    std::vector<std::shared_ptr<Stream>> sources;
    SteadyTime activity;
  };
  using FeatureEnds =
      std::variant<std::monostate, MessageEnds, HealthEnds, NetworkEnds, ServiceEnds, LogEnds,
                   BundleEnds, std::shared_ptr<AnnotationEnds>, std::shared_ptr<DocumentEnds>,
                   std::shared_ptr<CursorLane>, std::shared_ptr<PlaybackEnds>,
                   std::shared_ptr<WhiteboardEnds>>;
  // What one frame of a stream gave its feature, until it is published.
  struct Received {
    std::optional<std::string> text;
    std::optional<logtail::Event> log_event;
    std::optional<SecretBytes> bundle_document;
    void wipe();
  };
  // One feature kind: its request limits and the steps of its streams, each taking the session
  // and the stream. A new feature is one row of the table (features.cpp).
  struct FeatureRow {
    featurecap::Feature feature;
    uint32_t max_budget;
    // Asked for 300 s rather than 60 s.
    bool long_lived;
    // A datagram lane, only with datagram channels; its lane is built by the datagram path.
    bool datagrams;
    // Whether a request's descriptor (and budget, where the descriptor seals its maximum) fits.
    bool (*descriptor_valid)(ByteView descriptor, uint32_t max_bytes);
    // Refuses to grant what this side cannot serve; none: every valid request may be granted.
    Status (*approvable)(const Session& s, const featurecap::Request& r);
    // Builds the feature's ends of a new stream, under `mu_`; none: no feature stream.
    Status (*build)(Session& s, Stream& st, const Grant& g);
    // Takes one metered frame of the peer's into the feature's ends.
    Status (*receive)(Session& s, const std::shared_ptr<Stream>& st, ByteView frame, Received& out);
    // Offers what the frame gave to the reader.
    Status (*publish)(Session& s, const std::shared_ptr<Stream>& st, Received& in);
    // Closes the feature's ends, under `mu_`, and drops what the reader should no longer get.
    Status (*close)(Session& s, Stream& st);
    // Whether the stream has been idle past its limit; none: no idle limit.
    bool (*idle)(const Stream& st, SteadyTime now);
  };
  static std::span<const FeatureRow> feature_table();
  // The row of a feature number, or none.
  static const FeatureRow* feature_row(featurecap::Feature feature);
  // The rows of the three snapshot features, which share their steps.
  template <typename F>
  static FeatureRow snapshot_row();
  // Whether this side offers the feature on this connection.
  bool offers(featurecap::Feature feature) const;

  // One feature stream, from its registration until it is closed; every field under `mu_`.
  struct Stream {
    Bytes id;
    Bytes grant_id;
    uint32_t feature = 0;
    const FeatureRow* row = nullptr;
    std::shared_ptr<featureledger::Ledger> ledger;
    SteadyTime expires;
    bool incoming = false;
    bool accepted = false;
    bool closed = false;
    std::shared_ptr<webrtcpeer::StreamChannel> channel;
    // Fired once: by the accept, or by the close if that comes first.
    std::shared_ptr<Event> ready = std::make_shared<Event>();
    // The feature's own ends: one kind per stream, set when it is built.
    FeatureEnds ends;

    template <typename E>
    E* get() {
      return std::get_if<E>(&ends);
    }
    template <typename E>
    const E* get() const {
      return std::get_if<E>(&ends);
    }
    MessageEnds* message() { return get<MessageEnds>(); }
    LogEnds* log() { return get<LogEnds>(); }
    const LogEnds* log() const { return get<LogEnds>(); }
    BundleEnds* bundle() { return get<BundleEnds>(); }
    const BundleEnds* bundle() const { return get<BundleEnds>(); }
    AnnotationEnds* annotation() const { return shared<AnnotationEnds>(); }
    DocumentEnds* document() const { return shared<DocumentEnds>(); }
    CursorLane* cursor() const { return shared<CursorLane>(); }
    PlaybackEnds* playback() const { return shared<PlaybackEnds>(); }
    WhiteboardEnds* board() const { return shared<WhiteboardEnds>(); }
    // The part the diagnostic features share, on their streams only.
    DiagnosticEnds* diagnostic();
    const DiagnosticEnds* diagnostic() const;

   private:
    template <typename E>
    E* shared() const {
      auto* p = std::get_if<std::shared_ptr<E>>(&ends);
      return p ? p->get() : nullptr;
    }
  };
  // The bundle assembled here and waiting to be requested and sent; at most one.
  struct PreparedBundle {
    uint64_t serial = 0;
    bool requesting = false;
    Bytes request_id;
    diagnosticbundle::AssemblyResult result;
    // Slot s - 1: the stream whose cache gave section s.
    std::array<std::shared_ptr<Stream>, 4> sources;
    SteadyTime deadline;
  };
  struct Assembled {
    diagnosticbundle::AssemblyResult result;
    std::array<std::shared_ptr<Stream>, 4> sources;
  };
  struct Private {};

 public:
  Session(Private, const SteadyClock& clock, EntropySource& entropy,
          std::shared_ptr<webrtcpeer::Peer> peer, std::shared_ptr<webrtcpeer::V2Control> control,
          std::unique_ptr<controlcrypto::Owner> sender,
          std::unique_ptr<controlcrypto::Owner> receiver, uint32_t direction,
          std::optional<logtail::Catalog> catalog);

 private:
  bool available() const;
  // Records the first failure of a live session and ends it.
  void fail_with(Error e) EXCLUDES(mu_);
  Status send_control(Bytes plaintext);
  void start(const Context& parent, SecretBytes root, SecretBytes attempt);
  void control_loop();
  void stream_loop(SteadyTime first_sweep);
  void sweep();
  void cleanup();
  Status dispatch(ByteView data);
  Status apply_advertisement(ByteView data) REQUIRES(mu_);
  Status apply_request(ByteView data) REQUIRES(mu_);
  Status apply_grant(ByteView data) REQUIRES(mu_);
  Status apply_revoke(ByteView data) REQUIRES(mu_);
  Status dispatch_stream_locked(ByteView data) REQUIRES(mu_);
  Status reject_stream_open_locked(const peerstream::Control& open, uint32_t reason) REQUIRES(mu_);
  Result<std::shared_ptr<Stream>> new_stream_locked(ByteView id, const Grant& g, bool incoming,
                                                    SteadyTime now) REQUIRES(mu_);
  Result<Bytes> open_feature_stream(ByteView grant_id, uint32_t feature);
  // Sends an opening record and waits within `bounded` for the peer's answer; a failure of
  // either ends the session.
  Status send_open_and_wait(Result<Bytes> encoded, const Stream& st, const Context& bounded);
  void adopt(std::shared_ptr<webrtcpeer::StreamChannel> channel);
  void receive_frames(std::shared_ptr<Stream> st, std::shared_ptr<webrtcpeer::StreamChannel> ch);
  Status build_message_locked(Stream& st, const Grant& g) REQUIRES(mu_);
  Status publish_message(const std::shared_ptr<Stream>& st, std::string text);
  Status approvable_log(const featurecap::Request& r) const;
  struct HealthFeature;
  struct NetworkFeature;
  struct ServiceFeature;
  template <typename F>
  Result<Bytes> request_snapshots();
  template <typename F>
  Status build_snapshot_locked(Stream& st, const Grant& g) REQUIRES(mu_);
  template <typename F>
  Status collect_snapshot(ByteView stream_id);
  template <typename F>
  Status receive_snapshot(const std::shared_ptr<Stream>& st, ByteView frame);
  template <typename F>
  Status publish_snapshot(const std::shared_ptr<Stream>& st);
  template <typename F>
  Status capture_snapshot_locked(Stream& st, ByteView frame) REQUIRES(mu_);
  template <typename F>
  std::vector<Bytes> collectible() const;
  template <typename F>
  void close_snapshot_locked(Stream& st) REQUIRES(mu_);
  Status build_log_locked(Stream& st, const Grant& g) REQUIRES(mu_);
  // Whether this side produces on a stream.
  using Produces = bool (*)(const Stream&);
  // The registered, accepted, active stream with a channel that this side produces on, or none.
  std::shared_ptr<Stream> producing_stream_locked(ByteView id, Produces produces) const
      REQUIRES(mu_);
  std::vector<Bytes> producing_streams(Produces produces) const;
  Status publish_log(const std::shared_ptr<Stream>& st, logtail::Event event);
  // Shared cursor lanes.
  Result<std::shared_ptr<Stream>> new_cursor_locked(ByteView id, const Grant& g, bool incoming,
                                                    SteadyTime now) REQUIRES(mu_);
  Status dispatch_datagram_locked(ByteView data) REQUIRES(mu_);
  Status reject_cursor_open_locked(ByteView lane_id, uint32_t reason) REQUIRES(mu_);
  void datagram_loop();
  void receive_cursor(std::shared_ptr<Stream> st,
                      std::shared_ptr<webrtcpeer::DatagramChannel> channel);
  Status apply_cursor_frame(const std::shared_ptr<Stream>& st, ByteView datagram,
                            uint64_t received_bytes, uint64_t received_frames);
  void close_cursor_locked(Stream& st) REQUIRES(mu_);
  // Annotation streams.
  Status build_annotation_locked(Stream& st, const Grant& g) REQUIRES(mu_);
  Status receive_annotation(const std::shared_ptr<Stream>& st, ByteView frame);
  Status publish_annotation(const std::shared_ptr<Stream>& st);
  void close_annotation_locked(Stream& st) REQUIRES(mu_);
  // One collaboration record this side writes, from the ledger to the wire: `length` bytes are
  // reserved, the stream's `rate` and the session's send rate waited for, then `seal` gives the
  // frame, `apply` takes it into this side's own view and it goes under the stream's gate. From
  // the seal on the record's sequence is spent, so every failure from there ends the session.
  Status send_collab_record(const std::shared_ptr<Stream>& st,
                            const std::shared_ptr<webrtcpeer::StreamChannel>& channel,
                            size_t length, TokenBucket& rate,
                            const std::function<Result<Bytes>()>& seal,
                            const std::function<Status(ByteView)>& apply);
  // Document streams.
  Status build_document_locked(Stream& st, const Grant& g) REQUIRES(mu_);
  Status send_document_operation(const std::shared_ptr<Stream>& st,
                                 const std::shared_ptr<webrtcpeer::StreamChannel>& channel,
                                 const document::Operation& operation);
  Status receive_document(const std::shared_ptr<Stream>& st, ByteView frame);
  Status publish_document(const std::shared_ptr<Stream>& st);
  void close_document_locked(Stream& st) REQUIRES(mu_);
  // Playback streams.
  Status build_playback_locked(Stream& st, const Grant& g) REQUIRES(mu_);
  Status receive_playback(const std::shared_ptr<Stream>& st, ByteView frame);
  Status publish_playback(const std::shared_ptr<Stream>& st);
  void close_playback_locked(Stream& st) REQUIRES(mu_);
  // Whiteboard streams.
  Status build_whiteboard_locked(Stream& st, const Grant& g) REQUIRES(mu_);
  Status send_board_operation(const std::shared_ptr<Stream>& st,
                              const std::shared_ptr<webrtcpeer::StreamChannel>& channel,
                              whiteboard::Operation operation);
  Status receive_whiteboard(const std::shared_ptr<Stream>& st, ByteView frame);
  Status publish_whiteboard(const std::shared_ptr<Stream>& st);
  void close_whiteboard_locked(Stream& st) REQUIRES(mu_);
  // The guarded, paced send of one sealed diagnostic frame; `capture` keeps what was sent.
  Status send_diagnostic(const std::shared_ptr<Stream>& st,
                         const std::shared_ptr<webrtcpeer::StreamChannel>& channel,
                         const Context& ctx, ByteView frame,
                         const std::function<Status()>& captured_locked);
  Status capture_log_locked(Stream& st, ByteView frame) REQUIRES(mu_);
  Result<Assembled> assemble_bundle(uint32_t mask);
  Status build_bundle_locked(Stream& st, const Grant& g) REQUIRES(mu_);
  bool prepared_bundle_live_locked(SteadyTime now) const REQUIRES(mu_);
  void clear_prepared_bundle_locked() REQUIRES(mu_);
  bool registered_and_active_locked(const std::shared_ptr<Stream>& st, SteadyTime now) const
      REQUIRES(mu_);
  bool bundle_source_live_locked(const std::shared_ptr<Stream>& st) const REQUIRES(mu_);
  Result<std::optional<SecretBytes>> receive_bundle_chunk(const std::shared_ptr<Stream>& st,
                                                          ByteView frame);
  Status publish_bundle(const std::shared_ptr<Stream>& st, std::optional<SecretBytes> document);
  // The bundle steps of closing a stream: the prepared bundle and the bundle streams that rely
  // on it, and its own bundle ends.
  Status close_bundle_parts_locked(Stream& st) REQUIRES(mu_);
  // Puts `event` into the event queue while the stream stays registered and active, retrying
  // every 10 ms for 2 s while its kind is full before giving up with `timeout_code`.
  template <typename E>
  Status publish(const std::shared_ptr<Stream>& st, E event, std::string_view timeout_code);
  Result<SecretBytes> feature_root_locked(uint32_t feature, ByteView grant_id) const REQUIRES(mu_);
  bool diagnostic_live(const std::shared_ptr<Stream>& st, SteadyTime at) const;
  Status sendable(const Stream& st) const;
  Status close_stream_locked(Stream& st) REQUIRES(mu_);
  Status close_grant_streams_locked(ByteView grant_id, bool first_error_only) REQUIRES(mu_);
  // Closes the data channels of streams closed under `mu_`; called with it released.
  void finish_closes();
  Result<Bytes> encode_advertisement() const;

  const SteadyClock& clock_;
  EntropySource& entropy_;
  const std::shared_ptr<webrtcpeer::Peer> peer_;
  const std::shared_ptr<webrtcpeer::V2Control> control_;
  std::unique_ptr<controlcrypto::Owner> sender_ GUARDED_BY(send_mu_);
  std::unique_ptr<controlcrypto::Owner> receiver_;  // the control loop's
  SecretBytes root_;
  SecretBytes attempt_;
  const uint32_t direction_;
  const std::optional<logtail::Catalog> log_catalog_;
  Context ctx_;
  Canceler cancel_;

  Mutex operation_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  Mutex send_mu_ ACQUIRED_AFTER(mu_);
  std::map<Bytes, Pending> incoming_ GUARDED_BY(mu_);
  std::map<Bytes, Pending> outgoing_ GUARDED_BY(mu_);
  std::map<Bytes, Grant> issued_ GUARDED_BY(mu_);
  std::map<Bytes, Grant> received_ GUARDED_BY(mu_);
  std::map<Bytes, std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);
  // Stream channels marked closed under `mu_` whose data channels are still to close.
  std::vector<std::shared_ptr<webrtcpeer::StreamChannel>> closing_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<webrtcpeer::DatagramChannel>> closing_datagrams_ GUARDED_BY(mu_);
  SeenIds seen_streams_ GUARDED_BY(mu_);
  SeenIds seen_incoming_ GUARDED_BY(mu_);
  SeenIds seen_outgoing_ GUARDED_BY(mu_);
  // Own requests that ran out unanswered: a grant that still comes for one is dropped.
  SeenIds expired_outgoing_ GUARDED_BY(mu_);
  std::set<uint32_t> remote_features_ GUARDED_BY(mu_);
  bool negotiated_ GUARDED_BY(mu_) = false;
  std::optional<Error> failure_ GUARDED_BY(mu_);

  TokenBucket send_rate_;
  TokenBucket receive_rate_;
  EventQueue events_;
  std::unique_ptr<PreparedBundle> prepared_bundle_ GUARDED_BY(mu_);
  uint64_t prepared_serial_ GUARDED_BY(mu_) = 0;
  Event ready_;
  Event done_;
  TaskGroup workers_;
  TaskGroup cleanup_;
  std::once_flag close_once_;
};

}  // namespace cadrem::peersession
