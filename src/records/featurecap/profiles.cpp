#include "records/featurecap/profiles.h"

#include <utility>

namespace cadrem::featurecap {
namespace {

using Strings = std::vector<std::string>;

// The per-row part of a profile; version, key label and list copies are filled in by make().
struct Row {
  Feature feature;
  std::string_view name;
  std::string_view risk;
  std::string_view lane;
  std::string_view path;
  Strings consent;
  std::string_view persistence;
  std::string_view descriptor;
  std::string_view indicator;
  std::string_view logging;
  Strings endpoints;
  uint32_t ops, streams, frame, buffered, bytes, rate;
  std::string_view unit;
  uint32_t duration_ms, idle_ms;
  Strings teardown;
  Strings gates;
  Maturity maturity;
};

Profile make(Row r) {
  Profile p;
  p.feature = r.feature;
  p.name = std::string(r.name);
  p.version = 1;
  p.endpoint_classes = std::move(r.endpoints);
  p.risk_tier = std::string(r.risk);
  p.lane_policy = std::string(r.lane);
  p.path_policy = std::string(r.path);
  p.consent_policy = std::move(r.consent);
  p.persistence_policy = std::string(r.persistence);
  p.resource_descriptor_profile = std::string(r.descriptor);
  p.feature_key_label = std::string(kFeatureKeyLabelPrefix) + p.name;
  p.maximum_concurrent_operations = r.ops;
  p.maximum_streams = r.streams;
  p.maximum_frame_or_datagram_bytes = r.frame;
  p.maximum_buffered_bytes = r.buffered;
  p.maximum_bytes = r.bytes;
  p.maximum_rate = r.rate;
  p.maximum_rate_unit = std::string(r.unit);
  p.maximum_duration_ms = r.duration_ms;
  p.idle_timeout_ms = r.idle_ms;
  p.teardown_contract = std::move(r.teardown);
  p.local_indicator_requirement = std::string(r.indicator);
  p.logging_redaction_profile = std::string(r.logging);
  p.qualification_gate_set = std::move(r.gates);
  p.maturity = r.maturity;
  return p;
}

constexpr uint32_t kUnlimited = 4294967295u;
constexpr Maturity kDesigned{.design = true};
constexpr Maturity kImplemented{.design = true, .source_implemented = true};

const Strings kBothEndpoints{"browser", "native"};
const Strings kSessionIntent{"SESSION_INTENT"};
const Strings kEachGrantChooser{"LOCAL_INTERACTIVE_EACH_GRANT", "LOCAL_RESOURCE_CHOOSER"};
const Strings kEachGrant{"LOCAL_INTERACTIVE_EACH_GRANT"};
const Strings kOncePerSession{"LOCAL_INTERACTIVE_ONCE_PER_SESSION"};

const Strings kTeardownLane{"CLOSE_TRANSPORT_LANE", "ZERO_EXPLICIT_SECRET_BUFFERS"};
const Strings kTeardownOutput{"CLOSE_TRANSPORT_LANE", "CANCEL_PENDING_IO", "FLUSH_OR_ABORT_OUTPUT",
                              "ZERO_EXPLICIT_SECRET_BUFFERS", "RETURN_TERMINAL_USAGE_EVIDENCE"};
const Strings kTeardownCapture{"STOP_CAPTURE_TRACK", "ZERO_EXPLICIT_SECRET_BUFFERS"};
const Strings kTeardownAudio{"STOP_CAPTURE_TRACK", "STOP_AUDIO_PLAYBACK",
                             "ZERO_EXPLICIT_SECRET_BUFFERS"};
const Strings kTeardownSocket{"CLOSE_TRANSPORT_LANE", "HALF_CLOSE_NATIVE_SOCKET",
                              "CLOSE_NATIVE_SOCKET", "CANCEL_PENDING_IO",
                              "ZERO_EXPLICIT_SECRET_BUFFERS"};
const Strings kTeardownInput{"CLOSE_TRANSPORT_LANE", "RELEASE_ALL_KEYS_AND_BUTTONS",
                             "ZERO_EXPLICIT_SECRET_BUFFERS"};
const Strings kTeardownClipboard{"CLOSE_TRANSPORT_LANE", "CLEAR_CLIPBOARD_BUFFER",
                                 "ZERO_EXPLICIT_SECRET_BUFFERS"};
const Strings kTeardownIo{"CLOSE_TRANSPORT_LANE", "CANCEL_PENDING_IO",
                          "ZERO_EXPLICIT_SECRET_BUFFERS"};

constexpr std::string_view kMetadataOnly = "METADATA_ONLY_NO_RESOURCE";
constexpr std::string_view kBoundedUsage = "BOUNDED_USAGE_NO_CONTENT";
constexpr std::string_view kEphemeral = "EPHEMERAL_MEMORY_ONLY";
constexpr std::string_view kUserOutput = "USER_SELECTED_LOCAL_OUTPUT";
constexpr std::string_view kForbidden = "FORBIDDEN";
constexpr std::string_view kNoIndicator = "NONE";
constexpr std::string_view kWhileActive = "WHILE_ACTIVE";
constexpr std::string_view kPersistent = "PERSISTENT_WHILE_ACTIVE";

// The remote-input rows share everything but what varies per input kind.
struct InputRow {
  Feature feature;
  std::string_view name;
  std::string_view lane;
  std::string_view persistence;
  std::string_view descriptor;
  std::string_view logging;
  uint32_t frame, buffered, bytes, rate;
  std::string_view unit;
  uint32_t idle_ms;
  Strings teardown;
  Strings gates;
};

Profile remote_input(InputRow r) {
  return make({.feature = r.feature,
               .name = r.name,
               .risk = "R4",
               .lane = r.lane,
               .path = kPathDirectOnly,
               .consent = kEachGrant,
               .persistence = r.persistence,
               .descriptor = r.descriptor,
               .indicator = kPersistent,
               .logging = r.logging,
               .endpoints = kBothEndpoints,
               .ops = 1,
               .streams = 1,
               .frame = r.frame,
               .buffered = r.buffered,
               .bytes = r.bytes,
               .rate = r.rate,
               .unit = r.unit,
               .duration_ms = 1800000,
               .idle_ms = r.idle_ms,
               .teardown = std::move(r.teardown),
               .gates = std::move(r.gates),
               .maturity = kDesigned});
}

std::vector<Profile> build_table() {
  std::vector<Profile> t;
  t.reserve(25);
  t.push_back(make({1,
                    "message.v1",
                    "R0",
                    kLaneStreamReliableOrdered,
                    kPathDirectOrBoundedPeerRelay,
                    kSessionIntent,
                    kEphemeral,
                    "empty.v1",
                    kNoIndicator,
                    kMetadataOnly,
                    kBothEndpoints,
                    1,
                    1,
                    16384,
                    262144,
                    16777216,
                    262144,
                    kRateBytesPerSecond,
                    3600000,
                    300000,
                    kTeardownLane,
                    {"message-v1-regression", "grant-revoke", "bounded-queue", "teardown"},
                    kImplemented}));
  t.push_back(make({2,
                    "file.transfer.v1",
                    "R1",
                    kLaneBulkReliableOrdered,
                    kPathDirectOrBoundedPeerRelay,
                    kEachGrantChooser,
                    kUserOutput,
                    "file.transfer-offer.v1",
                    kWhileActive,
                    kBoundedUsage,
                    kBothEndpoints,
                    4,
                    4,
                    16384,
                    1048576,
                    kUnlimited,
                    16777216,
                    kRateBytesPerSecond,
                    3600000,
                    60000,
                    kTeardownOutput,
                    {"real-file-bytes", "digest", "backpressure", "cancel-race", "teardown"},
                    kImplemented}));
  t.push_back(make({3,
                    "file.directory-transfer.v1",
                    "R2",
                    kLaneBulkReliableOrdered,
                    kPathDirectOnly,
                    kEachGrantChooser,
                    kUserOutput,
                    "file.directory-manifest.v1",
                    kWhileActive,
                    kBoundedUsage,
                    kBothEndpoints,
                    1,
                    2,
                    16384,
                    1048576,
                    67108864,
                    16777216,
                    kRateBytesPerSecond,
                    3600000,
                    60000,
                    kTeardownOutput,
                    {"canonical-manifest", "path-safety", "entry-key-separation", "digest",
                     "backpressure", "revoke", "teardown"},
                    kImplemented}));
  t.push_back(make({4,
                    "file.resume.v1",
                    "R2",
                    kLaneStateReplication,
                    kPathDirectOnly,
                    kEachGrantChooser,
                    kUserOutput,
                    "file.resume-checkpoint.v1",
                    kWhileActive,
                    kBoundedUsage,
                    kBothEndpoints,
                    1,
                    2,
                    1024,
                    1048576,
                    67108864,
                    16777216,
                    kRateBytesPerSecond,
                    3600000,
                    60000,
                    kTeardownOutput,
                    {"verified-prefix", "fresh-suffix-key", "digest", "replay", "backpressure",
                     "revoke", "teardown"},
                    kImplemented}));
  t.push_back(
      make({257,
            "media.camera.v1",
            "R1",
            kLaneMediaRtp,
            kPathDirectOnly,
            kEachGrantChooser,
            kForbidden,
            "media.capture-device.v1",
            kPersistent,
            kMetadataOnly,
            kBothEndpoints,
            1,
            1,
            2097152,
            4194304,
            kUnlimited,
            8388608,
            kRateBytesPerSecond,
            3600000,
            30000,
            kTeardownCapture,
            {"physical-camera", "permission-deny", "track-replace", "media-e2ee", "teardown"},
            kImplemented}));
  t.push_back(make({258,
                    "media.screen.v1",
                    "R1",
                    kLaneMediaRtp,
                    kPathDirectOnly,
                    kEachGrantChooser,
                    kForbidden,
                    "media.display-surface.v1",
                    kPersistent,
                    kMetadataOnly,
                    kBothEndpoints,
                    1,
                    1,
                    2097152,
                    4194304,
                    kUnlimited,
                    12582912,
                    kRateBytesPerSecond,
                    3600000,
                    30000,
                    kTeardownCapture,
                    {"physical-display", "permission-deny", "screen-end", "media-e2ee", "teardown"},
                    kImplemented}));
  t.push_back(make({259,
                    "media.audio.v2",
                    "R1",
                    kLaneMediaRtp,
                    kPathDirectOnly,
                    kEachGrantChooser,
                    kForbidden,
                    "media.audio-device.v2",
                    kPersistent,
                    kMetadataOnly,
                    kBothEndpoints,
                    1,
                    1,
                    65536,
                    524288,
                    kUnlimited,
                    524288,
                    kRateBytesPerSecond,
                    3600000,
                    30000,
                    kTeardownAudio,
                    {"physical-microphone", "permission-deny", "audible-round-trip",
                     "track-replace", "media-e2ee", "teardown"},
                    kImplemented}));
  t.push_back(make({513,
                    "tcp.connect.v1",
                    "R3",
                    kLaneStreamReliableOrdered,
                    kPathDirectOnly,
                    kEachGrant,
                    kEphemeral,
                    "tcp.exact-numeric-endpoint.v1",
                    kWhileActive,
                    kMetadataOnly,
                    kBothEndpoints,
                    8,
                    8,
                    16384,
                    524288,
                    kUnlimited,
                    16777216,
                    kRateBytesPerSecond,
                    3600000,
                    60000,
                    kTeardownSocket,
                    {"exact-target", "backpressure", "half-close", "stall", "revoke", "teardown"},
                    kImplemented}));
  t.push_back(make({514,
                    "tcp.listen.loopback.v1",
                    "R3",
                    kLaneStreamReliableOrdered,
                    kPathDirectOnly,
                    kEachGrant,
                    kEphemeral,
                    "tcp.loopback-listener.v1",
                    kWhileActive,
                    kMetadataOnly,
                    {"native"},
                    1,
                    8,
                    16384,
                    524288,
                    kUnlimited,
                    16777216,
                    kRateBytesPerSecond,
                    3600000,
                    60000,
                    kTeardownSocket,
                    {"loopback-only", "backpressure", "half-close", "stall", "revoke", "teardown"},
                    kImplemented}));
  t.push_back(make({515,
                    "ssh.forward.v1",
                    "R3",
                    kLaneStreamReliableOrdered,
                    kPathDirectOnly,
                    kEachGrant,
                    kEphemeral,
                    "tcp.exact-numeric-endpoint.v1",
                    kWhileActive,
                    kMetadataOnly,
                    kBothEndpoints,
                    4,
                    4,
                    16384,
                    524288,
                    kUnlimited,
                    8388608,
                    kRateBytesPerSecond,
                    3600000,
                    60000,
                    kTeardownSocket,
                    {"system-ssh", "host-key-preserved", "backpressure", "revoke", "teardown"},
                    kImplemented}));
  t.push_back(
      remote_input({770,
                    "remote.keyboard.v1",
                    kLaneEventReliableOrdered,
                    kForbidden,
                    "remote.monitor-geometry-generation.v1",
                    kMetadataOnly,
                    512,
                    16384,
                    67108864,
                    240,
                    kRateEventsPerSecond,
                    30000,
                    kTeardownInput,
                    {"attended-vm", "local-kill-switch", "key-release", "revoke", "teardown"}}));
  t.push_back(remote_input({771,
                            "remote.clipboard.read.v1",
                            kLaneBulkReliableOrdered,
                            kEphemeral,
                            "clipboard.mime-allowlist.v1",
                            kBoundedUsage,
                            16384,
                            262144,
                            16777216,
                            1048576,
                            kRateBytesPerSecond,
                            30000,
                            kTeardownClipboard,
                            {"mime-allowlist", "redaction", "revoke", "teardown"}}));
  t.push_back(remote_input({772,
                            "remote.clipboard.write.v1",
                            kLaneBulkReliableOrdered,
                            kForbidden,
                            "clipboard.mime-allowlist.v1",
                            kBoundedUsage,
                            16384,
                            262144,
                            16777216,
                            1048576,
                            kRateBytesPerSecond,
                            30000,
                            kTeardownClipboard,
                            {"mime-allowlist", "redaction", "revoke", "teardown"}}));
  t.push_back(remote_input(
      {777,
       "remote.pointer.motion.v1",
       kLaneDatagramUnorderedLatest,
       kForbidden,
       "remote.monitor-geometry-generation.v1",
       kMetadataOnly,
       256,
       4096,
       16777216,
       240,
       kRateEventsPerSecond,
       15000,
       kTeardownLane,
       {"latest-wins", "geometry-generation", "local-kill-switch", "revoke", "teardown"}}));
  t.push_back(remote_input(
      {778,
       "remote.pointer.button.v1",
       kLaneEventReliableOrdered,
       kForbidden,
       "remote.monitor-geometry-generation.v1",
       kMetadataOnly,
       256,
       8192,
       16777216,
       120,
       kRateEventsPerSecond,
       15000,
       kTeardownInput,
       {"reliable-transitions", "geometry-generation", "button-release", "revoke", "teardown"}}));
  t.push_back(
      make({1281,
            "device.health.read.v1",
            "R2",
            kLaneStateReplication,
            kPathDirectOnly,
            kOncePerSession,
            kEphemeral,
            "diagnostic.health-allowlist.v1",
            kWhileActive,
            kMetadataOnly,
            kBothEndpoints,
            1,
            1,
            1024,
            8192,
            1048576,
            1,
            kRateEventsPerSecond,
            600000,
            30000,
            kTeardownIo,
            {"fixed-field-allowlist", "bucketed-values", "ordered-contiguous",
             "snapshot-rate-and-count", "state-e2ee", "collector-redaction", "revoke", "teardown"},
            kImplemented}));
  t.push_back(make({1282,
                    "network.diagnostics.read.v1",
                    "R2",
                    kLaneStateReplication,
                    kPathDirectOnly,
                    kOncePerSession,
                    kEphemeral,
                    "diagnostic.current-session-path.v1",
                    kWhileActive,
                    kMetadataOnly,
                    kBothEndpoints,
                    1,
                    1,
                    1024,
                    8192,
                    524288,
                    1,
                    kRateEventsPerSecond,
                    300000,
                    30000,
                    kTeardownIo,
                    {"current-session-only", "no-active-probes", "fixed-field-allowlist",
                     "network-identifier-redaction", "ordered-contiguous",
                     "snapshot-rate-and-count", "state-e2ee", "revoke", "teardown"},
                    kImplemented}));
  t.push_back(
      make({1283,
            "log.tail.v1",
            "R2",
            kLaneEventReliableOrdered,
            kPathDirectOnly,
            kOncePerSession,
            kEphemeral,
            "diagnostic.structured-log-source.v1",
            kWhileActive,
            kBoundedUsage,
            kBothEndpoints,
            1,
            1,
            1024,
            32768,
            65536,
            20,
            kRateEventsPerSecond,
            300000,
            30000,
            kTeardownIo,
            {"local-source-allowlist", "no-remote-path-or-filter", "structured-closed-enums",
             "redaction-fixtures", "rotation-and-partial-line", "ordered-contiguous",
             "event-rate-count-and-bytes", "event-e2ee", "backpressure", "revoke", "teardown"},
            kImplemented}));
  t.push_back(make({1284,
                    "service.status.read.v1",
                    "R2",
                    kLaneStateReplication,
                    kPathDirectOnly,
                    kOncePerSession,
                    kEphemeral,
                    "diagnostic.service-status-allowlist.v1",
                    kWhileActive,
                    kBoundedUsage,
                    kBothEndpoints,
                    1,
                    1,
                    1024,
                    8192,
                    262144,
                    1,
                    kRateEventsPerSecond,
                    300000,
                    30000,
                    kTeardownIo,
                    {"fixed-cadrem-service-identity", "no-remote-name-path-command-or-filter",
                     "closed-status-enums", "manager-output-redaction", "ordered-contiguous",
                     "snapshot-rate-count-and-bytes", "state-e2ee", "autonomous-deadlines",
                     "backpressure", "revoke", "teardown"},
                    kImplemented}));
  t.push_back(make({1285,
                    "diagnostic.bundle.v1",
                    "R2",
                    kLaneBulkReliableOrdered,
                    kPathDirectOnly,
                    kEachGrant,
                    kUserOutput,
                    "diagnostic.bundle-inventory.v1",
                    kWhileActive,
                    kBoundedUsage,
                    kBothEndpoints,
                    1,
                    1,
                    4608,
                    32768,
                    81920,
                    65536,
                    kRateBytesPerSecond,
                    300000,
                    30000,
                    kTeardownOutput,
                    {"canonical-inventory", "typed-reencode", "fixed-field-and-exclusion-catalogs",
                     "chunk-digest", "replay-order", "backpressure", "rate-and-deadlines",
                     "output-refusal", "teardown"},
                    kImplemented}));
  t.push_back(make({1537,
                    "collab.annotation.v1",
                    "R0",
                    kLaneEventReliableOrdered,
                    kPathDirectOnly,
                    kSessionIntent,
                    kEphemeral,
                    "collab.annotation-surface-generation.v1",
                    kNoIndicator,
                    kMetadataOnly,
                    kBothEndpoints,
                    1,
                    1,
                    512,
                    32768,
                    67108864,
                    240,
                    kRateEventsPerSecond,
                    3600000,
                    30000,
                    kTeardownLane,
                    {"ordered-contiguous", "surface-generation", "event-e2ee", "bounded-state",
                     "revoke", "teardown"},
                    kImplemented}));
  t.push_back(make({1538,
                    "collab.shared-cursor.v1",
                    "R0",
                    kLaneDatagramUnorderedLatest,
                    kPathDirectOnly,
                    kSessionIntent,
                    kEphemeral,
                    "collab.cursor-surface-generation.v1",
                    kNoIndicator,
                    kMetadataOnly,
                    kBothEndpoints,
                    1,
                    1,
                    256,
                    4096,
                    16777216,
                    120,
                    kRateEventsPerSecond,
                    3600000,
                    15000,
                    kTeardownLane,
                    {"latest-wins", "surface-generation", "datagram-e2ee", "revoke", "teardown"},
                    kImplemented}));
  t.push_back(make({1539,
                    "collab.whiteboard.v1",
                    "R0",
                    kLaneStateReplication,
                    kPathDirectOnly,
                    kSessionIntent,
                    kEphemeral,
                    "collab.whiteboard-object.v1",
                    kNoIndicator,
                    kMetadataOnly,
                    kBothEndpoints,
                    1,
                    1,
                    16384,
                    65536,
                    67108864,
                    60,
                    kRateEventsPerSecond,
                    3600000,
                    30000,
                    kTeardownIo,
                    {"single-authoritative-writer", "ordered-contiguous", "object-version",
                     "periodic-bounded-snapshot", "state-e2ee", "revoke", "teardown"},
                    kImplemented}));
  t.push_back(
      make({1540,
            "collab.document.v1",
            "R0",
            kLaneStateReplication,
            kPathDirectOnly,
            kSessionIntent,
            kEphemeral,
            "collab.document-object.v1",
            kNoIndicator,
            kMetadataOnly,
            kBothEndpoints,
            1,
            1,
            16384,
            65536,
            16777216,
            60,
            kRateEventsPerSecond,
            3600000,
            30000,
            kTeardownIo,
            {"single-authoritative-writer", "ordered-contiguous", "utf8-byte-boundaries",
             "document-version", "periodic-exact-snapshot", "state-e2ee", "revoke", "teardown"},
            kImplemented}));
  t.push_back(
      make({1541,
            "collab.playback.v1",
            "R0",
            kLaneStateReplication,
            kPathDirectOnly,
            kSessionIntent,
            kEphemeral,
            "collab.playback-object.v1",
            kNoIndicator,
            kMetadataOnly,
            kBothEndpoints,
            1,
            1,
            1024,
            8192,
            8388608,
            60,
            kRateEventsPerSecond,
            3600000,
            30000,
            kTeardownIo,
            {"single-authoritative-controller", "ordered-contiguous", "matching-media-sha256",
             "playback-version", "periodic-exact-snapshot", "state-e2ee", "revoke", "teardown"},
            kImplemented}));
  return t;
}

// Built on first use (thread-safe static initialisation) and never written afterwards.
const std::vector<Profile>& table() {
  static const std::vector<Profile> rows = build_table();
  return rows;
}

const Profile* find(Feature feature) {
  for (const Profile& p : table()) {
    if (p.feature == feature) return &p;
  }
  return nullptr;
}

}  // namespace

Result<Profile> require_profile(Feature feature) {
  if (const Profile* p = find(feature)) return *p;
  if (feature == kFeatureWithoutProfile) return fail(kErrProfileUnavailable);
  return fail(kErrUnknown);
}

std::optional<Profile> profile_for(Feature feature) {
  if (const Profile* p = find(feature)) return *p;
  return std::nullopt;
}

bool is_known_feature(Feature feature) {
  return feature == kFeatureWithoutProfile || find(feature) != nullptr;
}

bool is_requestable_feature(Feature feature) { return find(feature) != nullptr; }

}  // namespace cadrem::featurecap
