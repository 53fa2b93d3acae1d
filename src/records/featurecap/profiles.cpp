/*
 * Holds a fixed table of limits and policies, one Profile per supported feature, and answers
 * lookups by feature number. build_table() passes compact rows through make(), directly or by way
 * of remote_input(), which expands them into Profiles that own their strings and lists. table()
 * keeps the finished vector, and find() scans it on behalf of the four public functions, which
 * differ in how they report a number without a row. kFeatureWithoutProfile is recognised even when
 * no row exists for it, so it is tested apart from the table. Policies, teardown steps and gates
 * are only stored as strings here; nothing in this code carries them out.
 */
#include "records/featurecap/profiles.h"

#include <utility>

namespace cadrem::featurecap {
namespace {

using Strings = std::vector<std::string>;

// The per-row part of a profile; version, key label and list copies are filled in by make().
struct Row {
  // Rows are written with designated initialisers, which C++20 requires in this declaration order,
  // so moving a field means reordering the rows that set it. A field left out still compiles and
  // is value-initialised, so a forgotten limit would become 0.
  Feature feature;
  // The views refer to string literals or named constants that outlive the row; make() copies them
  // into std::string, so a finished Profile does not depend on that storage.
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
  // rate has no meaning without unit: 240 in the keyboard row counts events per second, while
  // 262144 in message.v1 counts bytes per second. Change the two together.
  uint32_t ops, streams, frame, buffered, bytes, rate;
  std::string_view unit;
  uint32_t duration_ms, idle_ms;
  Strings teardown;
  Strings gates;
  Maturity maturity;
};

// Takes the row by value, so moving the lists out of it consumes this call's own copy. Shared
// lists such as kBothEndpoints were already copied when the row was initialised and stay intact
// for later rows.
Profile make(Row r) {
  Profile p;
  p.feature = r.feature;
  p.name = std::string(r.name);
  // The version is the same for all rows and is not parsed from the name: media.audio.v2 also gets
  // 1 here.
  p.version = 1;
  p.endpoint_classes = std::move(r.endpoints);
  p.risk_tier = std::string(r.risk);
  p.lane_policy = std::string(r.lane);
  p.path_policy = std::string(r.path);
  p.consent_policy = std::move(r.consent);
  p.persistence_policy = std::string(r.persistence);
  p.resource_descriptor_profile = std::string(r.descriptor);
  // Built from p.name, so the name has to be assigned first. For message.v1 the label is
  // kFeatureKeyLabelPrefix followed directly by "message.v1"; renaming a feature therefore changes
  // its label too.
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

// The largest uint32_t, 2^32 - 1, used only for total byte limits. It is an ordinary number in the
// field, not a separate flag, so a comparison that does not single it out sees a cap just under 4
// GiB. Rate and duration stay finite in the rows that use it.
constexpr uint32_t kUnlimited = 4294967295u;
// Flags not named here keep their defaults. Only remote_input() uses this value, so the five
// remote-control rows are the ones that do not claim a source implementation.
constexpr Maturity kDesigned{.design = true};
constexpr Maturity kImplemented{.design = true, .source_implemented = true};

// Unlike the constexpr views below, these lists are constructed at run time during static
// initialisation, so the first table() call has to come after that; otherwise rows would copy
// vectors that do not exist yet.
const Strings kBothEndpoints{"browser", "native"};
// Goes with the R0 rows, message.v1 and the collab features, which also use kNoIndicator.
const Strings kSessionIntent{"SESSION_INTENT"};
// Used where the user also picks something locally: the three file features and the three media
// features. The separate kEachGrant list covers per-grant approval without a chooser.
const Strings kEachGrantChooser{"LOCAL_INTERACTIVE_EACH_GRANT", "LOCAL_RESOURCE_CHOOSER"};
const Strings kEachGrant{"LOCAL_INTERACTIVE_EACH_GRANT"};
// Used by the four diagnostic readers, 1281 to 1284. The diagnostic bundle asks for each grant
// instead, since it writes an output.
const Strings kOncePerSession{"LOCAL_INTERACTIVE_ONCE_PER_SESSION"};

// The shortest of the lane-closing contracts, for features that leave no pending I/O, held input
// or output file to deal with. Every teardown list in this group includes the zeroing of secret
// buffers; keep that when adding one.
const Strings kTeardownLane{"CLOSE_TRANSPORT_LANE", "ZERO_EXPLICIT_SECRET_BUFFERS"};
// Paired with kUserOutput: the rows that write a user-selected output are exactly the ones with
// this list. The output is flushed or aborted, and the usage evidence is the final entry, after
// the secrets are zeroed.
const Strings kTeardownOutput{"CLOSE_TRANSPORT_LANE", "CANCEL_PENDING_IO", "FLUSH_OR_ABORT_OUTPUT",
                              "ZERO_EXPLICIT_SECRET_BUFFERS", "RETURN_TERMINAL_USAGE_EVIDENCE"};
// Camera and screen name the capture track rather than a transport lane, so this list and
// kTeardownAudio have no CLOSE_TRANSPORT_LANE entry.
const Strings kTeardownCapture{"STOP_CAPTURE_TRACK", "ZERO_EXPLICIT_SECRET_BUFFERS"};
// Audio runs in both directions, so playback has to be stopped as well as capture.
const Strings kTeardownAudio{"STOP_CAPTURE_TRACK", "STOP_AUDIO_PLAYBACK",
                             "ZERO_EXPLICIT_SECRET_BUFFERS"};
// The half-close is listed ahead of the full close, because a TCP socket can stop sending while
// still receiving; once fully closed there is nothing left to half-close.
const Strings kTeardownSocket{"CLOSE_TRANSPORT_LANE", "HALF_CLOSE_NATIVE_SOCKET",
                              "CLOSE_NATIVE_SOCKET", "CANCEL_PENDING_IO",
                              "ZERO_EXPLICIT_SECRET_BUFFERS"};
// For features that can leave something pressed. Without the release entry, a key or button whose
// up event never arrived would stay down on the controlled machine after the session ends.
const Strings kTeardownInput{"CLOSE_TRANSPORT_LANE", "RELEASE_ALL_KEYS_AND_BUTTONS",
                             "ZERO_EXPLICIT_SECRET_BUFFERS"};
const Strings kTeardownClipboard{"CLOSE_TRANSPORT_LANE", "CLEAR_CLIPBOARD_BUFFER",
                                 "ZERO_EXPLICIT_SECRET_BUFFERS"};
// For the diagnostic readers and the replicated collab objects: outstanding I/O is cancelled, but
// there is no output file to flush and no usage evidence entry.
const Strings kTeardownIo{"CLOSE_TRANSPORT_LANE", "CANCEL_PENDING_IO",
                          "ZERO_EXPLICIT_SECRET_BUFFERS"};

// These are constexpr views over literals, so they need no run-time construction and are ready
// before any of the Strings lists.
constexpr std::string_view kMetadataOnly = "METADATA_ONLY_NO_RESOURCE";
constexpr std::string_view kBoundedUsage = "BOUNDED_USAGE_NO_CONTENT";
constexpr std::string_view kEphemeral = "EPHEMERAL_MEMORY_ONLY";
constexpr std::string_view kUserOutput = "USER_SELECTED_LOCAL_OUTPUT";
// Chosen for live media and for remote input apart from clipboard reading, which uses kEphemeral.
constexpr std::string_view kForbidden = "FORBIDDEN";
constexpr std::string_view kNoIndicator = "NONE";
// Three indicator levels are in use: none for the R0 rows, this one for file, TCP, SSH and
// diagnostic features, and kPersistent for media capture and remote input.
constexpr std::string_view kWhileActive = "WHILE_ACTIVE";
constexpr std::string_view kPersistent = "PERSISTENT_WHILE_ACTIVE";

// The remote-input rows share everything but what varies per input kind.
struct InputRow {
  // Only fields that differ between input kinds appear here. A new kind needing another risk tier,
  // path, consent or duration cannot be expressed until that field is added here and forwarded by
  // remote_input().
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

// Fills in the common part of a remote-control row and hands it to make(). Editing a constant here
// changes keyboard, clipboard read, clipboard write, pointer motion and pointer button together:
// R4, direct path only, approval for each grant, one operation with one stream, and 1800000 ms,
// which is 30 minutes.
Profile remote_input(InputRow r) {
  // teardown and gates are moved out of the by-value InputRow, which is not read again afterwards.
  // The endpoint and consent lists are shared constants and are copied.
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

// Feature numbers are sparse, running 1 to 4, then from 257, 513, 770, 1281 and 1537, so a row's
// position says nothing about its number and lookups compare the feature field. Numbers must stay
// unique, because find() returns the first match and a later duplicate would never be reached.
// Every gates list here ends with "teardown".
std::vector<Profile> build_table() {
  std::vector<Profile> t;
  // Matches the number of rows below. A stale count would cost at most a reallocation, not
  // correctness, since no pointer into the vector is taken until it is complete.
  t.reserve(25);
  // The buffer holds 16 full frames (262144 / 16384) and equals one second at the maximum rate.
  // The byte total is reached after 64 seconds at that rate (16777216 / 262144), long before the
  // one-hour duration. Only this row and file.transfer.v1 permit the bounded peer relay path.
  t.push_back(make({.feature = 1,
                    .name = "message.v1",
                    .risk = "R0",
                    .lane = kLaneStreamReliableOrdered,
                    .path = kPathDirectOrBoundedPeerRelay,
                    .consent = kSessionIntent,
                    .persistence = kEphemeral,
                    .descriptor = "empty.v1",
                    .indicator = kNoIndicator,
                    .logging = kMetadataOnly,
                    .endpoints = kBothEndpoints,
                    .ops = 1,
                    .streams = 1,
                    .frame = 16384,
                    .buffered = 262144,
                    .bytes = 16777216,
                    .rate = 262144,
                    .unit = kRateBytesPerSecond,
                    .duration_ms = 3600000,
                    .idle_ms = 300000,
                    .teardown = kTeardownLane,
                    .gates = {"message-v1-regression", "grant-revoke", "bounded-queue", "teardown"},
                    .maturity = kImplemented}));
  // Up to four operations with four streams, the only file feature with parallel operations. There
  // is no finite byte total, so rate and duration are the bounds: 16777216 bytes per second for
  // 3600 seconds is about 60 billion bytes, which overflows 32 bits and needs 64-bit arithmetic.
  t.push_back(
      make({.feature = 2,
            .name = "file.transfer.v1",
            .risk = "R1",
            .lane = kLaneBulkReliableOrdered,
            .path = kPathDirectOrBoundedPeerRelay,
            .consent = kEachGrantChooser,
            .persistence = kUserOutput,
            .descriptor = "file.transfer-offer.v1",
            .indicator = kWhileActive,
            .logging = kBoundedUsage,
            .endpoints = kBothEndpoints,
            .ops = 4,
            .streams = 4,
            .frame = 16384,
            .buffered = 1048576,
            .bytes = kUnlimited,
            .rate = 16777216,
            .unit = kRateBytesPerSecond,
            .duration_ms = 3600000,
            .idle_ms = 60000,
            .teardown = kTeardownOutput,
            .gates = {"real-file-bytes", "digest", "backpressure", "cancel-race", "teardown"},
            .maturity = kImplemented}));
  // Stricter than a single-file transfer: R2, direct path only and one operation, though with two
  // streams. The total is finite, 67108864 bytes, or 4 seconds at the full rate.
  t.push_back(make({.feature = 3,
                    .name = "file.directory-transfer.v1",
                    .risk = "R2",
                    .lane = kLaneBulkReliableOrdered,
                    .path = kPathDirectOnly,
                    .consent = kEachGrantChooser,
                    .persistence = kUserOutput,
                    .descriptor = "file.directory-manifest.v1",
                    .indicator = kWhileActive,
                    .logging = kBoundedUsage,
                    .endpoints = kBothEndpoints,
                    .ops = 1,
                    .streams = 2,
                    .frame = 16384,
                    .buffered = 1048576,
                    .bytes = 67108864,
                    .rate = 16777216,
                    .unit = kRateBytesPerSecond,
                    .duration_ms = 3600000,
                    .idle_ms = 60000,
                    .teardown = kTeardownOutput,
                    .gates = {"canonical-manifest", "path-safety", "entry-key-separation", "digest",
                              "backpressure", "revoke", "teardown"},
                    .maturity = kImplemented}));
  // Uses the state replication lane with 1024-byte frames, so the same 1048576-byte buffer that
  // holds 64 frames in the other two file rows holds 1024 here.
  t.push_back(make({.feature = 4,
                    .name = "file.resume.v1",
                    .risk = "R2",
                    .lane = kLaneStateReplication,
                    .path = kPathDirectOnly,
                    .consent = kEachGrantChooser,
                    .persistence = kUserOutput,
                    .descriptor = "file.resume-checkpoint.v1",
                    .indicator = kWhileActive,
                    .logging = kBoundedUsage,
                    .endpoints = kBothEndpoints,
                    .ops = 1,
                    .streams = 2,
                    .frame = 1024,
                    .buffered = 1048576,
                    .bytes = 67108864,
                    .rate = 16777216,
                    .unit = kRateBytesPerSecond,
                    .duration_ms = 3600000,
                    .idle_ms = 60000,
                    .teardown = kTeardownOutput,
                    .gates = {"verified-prefix", "fresh-suffix-key", "digest", "replay",
                              "backpressure", "revoke", "teardown"},
                    .maturity = kImplemented}));
  // Frames may be 2 MiB, so the 4 MiB buffer holds just two of the largest, and the rate allows
  // four of them per second. Raising the frame limit alone would shrink that margin.
  t.push_back(make(
      {.feature = 257,
       .name = "media.camera.v1",
       .risk = "R1",
       .lane = kLaneMediaRtp,
       .path = kPathDirectOnly,
       .consent = kEachGrantChooser,
       .persistence = kForbidden,
       .descriptor = "media.capture-device.v1",
       .indicator = kPersistent,
       .logging = kMetadataOnly,
       .endpoints = kBothEndpoints,
       .ops = 1,
       .streams = 1,
       .frame = 2097152,
       .buffered = 4194304,
       .bytes = kUnlimited,
       .rate = 8388608,
       .unit = kRateBytesPerSecond,
       .duration_ms = 3600000,
       .idle_ms = 30000,
       .teardown = kTeardownCapture,
       .gates = {"physical-camera", "permission-deny", "track-replace", "media-e2ee", "teardown"},
       .maturity = kImplemented}));
  // Same limits as the camera except for the rate, which is 1.5 times higher: 12582912 against
  // 8388608 bytes per second, or six maximum-size frames each second.
  t.push_back(make(
      {.feature = 258,
       .name = "media.screen.v1",
       .risk = "R1",
       .lane = kLaneMediaRtp,
       .path = kPathDirectOnly,
       .consent = kEachGrantChooser,
       .persistence = kForbidden,
       .descriptor = "media.display-surface.v1",
       .indicator = kPersistent,
       .logging = kMetadataOnly,
       .endpoints = kBothEndpoints,
       .ops = 1,
       .streams = 1,
       .frame = 2097152,
       .buffered = 4194304,
       .bytes = kUnlimited,
       .rate = 12582912,
       .unit = kRateBytesPerSecond,
       .duration_ms = 3600000,
       .idle_ms = 30000,
       .teardown = kTeardownCapture,
       .gates = {"physical-display", "permission-deny", "screen-end", "media-e2ee", "teardown"},
       .maturity = kImplemented}));
  // Much smaller frames than video: the buffer holds eight of 65536 bytes, which is also one
  // second at the maximum rate. It needs kTeardownAudio because playback has to stop along with
  // capture.
  t.push_back(make({.feature = 259,
                    .name = "media.audio.v2",
                    .risk = "R1",
                    .lane = kLaneMediaRtp,
                    .path = kPathDirectOnly,
                    .consent = kEachGrantChooser,
                    .persistence = kForbidden,
                    .descriptor = "media.audio-device.v2",
                    .indicator = kPersistent,
                    .logging = kMetadataOnly,
                    .endpoints = kBothEndpoints,
                    .ops = 1,
                    .streams = 1,
                    .frame = 65536,
                    .buffered = 524288,
                    .bytes = kUnlimited,
                    .rate = 524288,
                    .unit = kRateBytesPerSecond,
                    .duration_ms = 3600000,
                    .idle_ms = 30000,
                    .teardown = kTeardownAudio,
                    .gates = {"physical-microphone", "permission-deny", "audible-round-trip",
                              "track-replace", "media-e2ee", "teardown"},
                    .maturity = kImplemented}));
  // Eight operations and eight streams, so each operation can have one stream. The buffer holds 32
  // frames of 16384 bytes.
  t.push_back(
      make({.feature = 513,
            .name = "tcp.connect.v1",
            .risk = "R3",
            .lane = kLaneStreamReliableOrdered,
            .path = kPathDirectOnly,
            .consent = kEachGrant,
            .persistence = kEphemeral,
            .descriptor = "tcp.exact-numeric-endpoint.v1",
            .indicator = kWhileActive,
            .logging = kMetadataOnly,
            .endpoints = kBothEndpoints,
            .ops = 8,
            .streams = 8,
            .frame = 16384,
            .buffered = 524288,
            .bytes = kUnlimited,
            .rate = 16777216,
            .unit = kRateBytesPerSecond,
            .duration_ms = 3600000,
            .idle_ms = 60000,
            .teardown = kTeardownSocket,
            .gates = {"exact-target", "backpressure", "half-close", "stall", "revoke", "teardown"},
            .maturity = kImplemented}));
  // The only row limited to the native endpoint; the rest list browser and native. One operation
  // may carry eight streams, unlike tcp.connect.v1, where both limits are eight.
  t.push_back(
      make({.feature = 514,
            .name = "tcp.listen.loopback.v1",
            .risk = "R3",
            .lane = kLaneStreamReliableOrdered,
            .path = kPathDirectOnly,
            .consent = kEachGrant,
            .persistence = kEphemeral,
            .descriptor = "tcp.loopback-listener.v1",
            .indicator = kWhileActive,
            .logging = kMetadataOnly,
            .endpoints = {"native"},
            .ops = 1,
            .streams = 8,
            .frame = 16384,
            .buffered = 524288,
            .bytes = kUnlimited,
            .rate = 16777216,
            .unit = kRateBytesPerSecond,
            .duration_ms = 3600000,
            .idle_ms = 60000,
            .teardown = kTeardownSocket,
            .gates = {"loopback-only", "backpressure", "half-close", "stall", "revoke", "teardown"},
            .maturity = kImplemented}));
  // Shares the descriptor and teardown of tcp.connect.v1, but with half the operations, streams
  // and rate.
  t.push_back(
      make({.feature = 515,
            .name = "ssh.forward.v1",
            .risk = "R3",
            .lane = kLaneStreamReliableOrdered,
            .path = kPathDirectOnly,
            .consent = kEachGrant,
            .persistence = kEphemeral,
            .descriptor = "tcp.exact-numeric-endpoint.v1",
            .indicator = kWhileActive,
            .logging = kMetadataOnly,
            .endpoints = kBothEndpoints,
            .ops = 4,
            .streams = 4,
            .frame = 16384,
            .buffered = 524288,
            .bytes = kUnlimited,
            .rate = 8388608,
            .unit = kRateBytesPerSecond,
            .duration_ms = 3600000,
            .idle_ms = 60000,
            .teardown = kTeardownSocket,
            .gates = {"system-ssh", "host-key-preserved", "backpressure", "revoke", "teardown"},
            .maturity = kImplemented}));
  // Needs a reliable ordered lane and kTeardownInput, since a lost or reordered key-up would leave
  // a key held. The byte total equals 131072 full frames (67108864 / 512), or about 546 seconds at
  // 240 events per second, well inside the 30 minutes set by remote_input().
  t.push_back(remote_input(
      {.feature = 770,
       .name = "remote.keyboard.v1",
       .lane = kLaneEventReliableOrdered,
       .persistence = kForbidden,
       .descriptor = "remote.monitor-geometry-generation.v1",
       .logging = kMetadataOnly,
       .frame = 512,
       .buffered = 16384,
       .bytes = 67108864,
       .rate = 240,
       .unit = kRateEventsPerSecond,
       .idle_ms = 30000,
       .teardown = kTeardownInput,
       .gates = {"attended-vm", "local-kill-switch", "key-release", "revoke", "teardown"}}));
  // Its rate is in bytes, unlike the keyboard and pointer rows. At full rate the 16777216-byte
  // total lasts 16 seconds. Reading allows ephemeral memory, while the matching write row forbids
  // persistence; otherwise the two differ only in number and name.
  t.push_back(remote_input({.feature = 771,
                            .name = "remote.clipboard.read.v1",
                            .lane = kLaneBulkReliableOrdered,
                            .persistence = kEphemeral,
                            .descriptor = "clipboard.mime-allowlist.v1",
                            .logging = kBoundedUsage,
                            .frame = 16384,
                            .buffered = 262144,
                            .bytes = 16777216,
                            .rate = 1048576,
                            .unit = kRateBytesPerSecond,
                            .idle_ms = 30000,
                            .teardown = kTeardownClipboard,
                            .gates = {"mime-allowlist", "redaction", "revoke", "teardown"}}));
  t.push_back(remote_input({.feature = 772,
                            .name = "remote.clipboard.write.v1",
                            .lane = kLaneBulkReliableOrdered,
                            .persistence = kForbidden,
                            .descriptor = "clipboard.mime-allowlist.v1",
                            .logging = kBoundedUsage,
                            .frame = 16384,
                            .buffered = 262144,
                            .bytes = 16777216,
                            .rate = 1048576,
                            .unit = kRateBytesPerSecond,
                            .idle_ms = 30000,
                            .teardown = kTeardownClipboard,
                            .gates = {"mime-allowlist", "redaction", "revoke", "teardown"}}));
  // Motion may travel on an unordered latest-wins lane because a newer position replaces a lost or
  // late one. It leaves nothing pressed, so the plain lane teardown is enough. The buffer is kept
  // small, 16 frames of 256 bytes.
  t.push_back(remote_input({.feature = 777,
                            .name = "remote.pointer.motion.v1",
                            .lane = kLaneDatagramUnorderedLatest,
                            .persistence = kForbidden,
                            .descriptor = "remote.monitor-geometry-generation.v1",
                            .logging = kMetadataOnly,
                            .frame = 256,
                            .buffered = 4096,
                            .bytes = 16777216,
                            .rate = 240,
                            .unit = kRateEventsPerSecond,
                            .idle_ms = 15000,
                            .teardown = kTeardownLane,
                            .gates = {"latest-wins", "geometry-generation", "local-kill-switch",
                                      "revoke", "teardown"}}));
  // Kept apart from motion because button transitions cannot be dropped or reordered: a missing
  // release would leave a button down. That calls for the reliable ordered lane and
  // kTeardownInput. The buffer holds 32 frames and the rate is half that of motion.
  t.push_back(remote_input({.feature = 778,
                            .name = "remote.pointer.button.v1",
                            .lane = kLaneEventReliableOrdered,
                            .persistence = kForbidden,
                            .descriptor = "remote.monitor-geometry-generation.v1",
                            .logging = kMetadataOnly,
                            .frame = 256,
                            .buffered = 8192,
                            .bytes = 16777216,
                            .rate = 120,
                            .unit = kRateEventsPerSecond,
                            .idle_ms = 15000,
                            .teardown = kTeardownInput,
                            .gates = {"reliable-transitions", "geometry-generation",
                                      "button-release", "revoke", "teardown"}}));
  // One event per second for 600 seconds gives at most 600 snapshots; at 1024 bytes each that is
  // 614400 bytes, below the 1048576 total, so duration is the tighter bound.
  t.push_back(make({.feature = 1281,
                    .name = "device.health.read.v1",
                    .risk = "R2",
                    .lane = kLaneStateReplication,
                    .path = kPathDirectOnly,
                    .consent = kOncePerSession,
                    .persistence = kEphemeral,
                    .descriptor = "diagnostic.health-allowlist.v1",
                    .indicator = kWhileActive,
                    .logging = kMetadataOnly,
                    .endpoints = kBothEndpoints,
                    .ops = 1,
                    .streams = 1,
                    .frame = 1024,
                    .buffered = 8192,
                    .bytes = 1048576,
                    .rate = 1,
                    .unit = kRateEventsPerSecond,
                    .duration_ms = 600000,
                    .idle_ms = 30000,
                    .teardown = kTeardownIo,
                    .gates = {"fixed-field-allowlist", "bucketed-values", "ordered-contiguous",
                              "snapshot-rate-and-count", "state-e2ee", "collector-redaction",
                              "revoke", "teardown"},
                    .maturity = kImplemented}));
  // Runs half as long as device health: 300 snapshots of up to 1024 bytes make 307200, still under
  // the 524288-byte total.
  t.push_back(make({.feature = 1282,
                    .name = "network.diagnostics.read.v1",
                    .risk = "R2",
                    .lane = kLaneStateReplication,
                    .path = kPathDirectOnly,
                    .consent = kOncePerSession,
                    .persistence = kEphemeral,
                    .descriptor = "diagnostic.current-session-path.v1",
                    .indicator = kWhileActive,
                    .logging = kMetadataOnly,
                    .endpoints = kBothEndpoints,
                    .ops = 1,
                    .streams = 1,
                    .frame = 1024,
                    .buffered = 8192,
                    .bytes = 524288,
                    .rate = 1,
                    .unit = kRateEventsPerSecond,
                    .duration_ms = 300000,
                    .idle_ms = 30000,
                    .teardown = kTeardownIo,
                    .gates = {"current-session-only", "no-active-probes", "fixed-field-allowlist",
                              "network-identifier-redaction", "ordered-contiguous",
                              "snapshot-rate-and-count", "state-e2ee", "revoke", "teardown"},
                    .maturity = kImplemented}));
  // The byte total is tight here. It covers 64 full frames (65536 / 1024), which 20 events per
  // second would use up in 3.2 seconds, so a tail lasts the full 300 seconds only if its records
  // are small or infrequent.
  t.push_back(make(
      {.feature = 1283,
       .name = "log.tail.v1",
       .risk = "R2",
       .lane = kLaneEventReliableOrdered,
       .path = kPathDirectOnly,
       .consent = kOncePerSession,
       .persistence = kEphemeral,
       .descriptor = "diagnostic.structured-log-source.v1",
       .indicator = kWhileActive,
       .logging = kBoundedUsage,
       .endpoints = kBothEndpoints,
       .ops = 1,
       .streams = 1,
       .frame = 1024,
       .buffered = 32768,
       .bytes = 65536,
       .rate = 20,
       .unit = kRateEventsPerSecond,
       .duration_ms = 300000,
       .idle_ms = 30000,
       .teardown = kTeardownIo,
       .gates = {"local-source-allowlist", "no-remote-path-or-filter", "structured-closed-enums",
                 "redaction-fixtures", "rotation-and-partial-line", "ordered-contiguous",
                 "event-rate-count-and-bytes", "event-e2ee", "backpressure", "revoke", "teardown"},
       .maturity = kImplemented}));
  // With full frames the byte total is the tighter bound: 262144 / 1024 is 256 snapshots, or 256
  // seconds at one per second, short of the 300-second duration.
  t.push_back(
      make({.feature = 1284,
            .name = "service.status.read.v1",
            .risk = "R2",
            .lane = kLaneStateReplication,
            .path = kPathDirectOnly,
            .consent = kOncePerSession,
            .persistence = kEphemeral,
            .descriptor = "diagnostic.service-status-allowlist.v1",
            .indicator = kWhileActive,
            .logging = kBoundedUsage,
            .endpoints = kBothEndpoints,
            .ops = 1,
            .streams = 1,
            .frame = 1024,
            .buffered = 8192,
            .bytes = 262144,
            .rate = 1,
            .unit = kRateEventsPerSecond,
            .duration_ms = 300000,
            .idle_ms = 30000,
            .teardown = kTeardownIo,
            .gates = {"fixed-cadrem-service-identity", "no-remote-name-path-command-or-filter",
                      "closed-status-enums", "manager-output-redaction", "ordered-contiguous",
                      "snapshot-rate-count-and-bytes", "state-e2ee", "autonomous-deadlines",
                      "backpressure", "revoke", "teardown"},
            .maturity = kImplemented}));
  // Frame size does not divide the other limits evenly: the buffer holds 7 whole frames of 4608
  // bytes and the total allows 17, with bytes to spare in both. At full rate the 81920 bytes take
  // 1.25 seconds. As it writes a user-selected output, it uses kTeardownOutput.
  t.push_back(make({.feature = 1285,
                    .name = "diagnostic.bundle.v1",
                    .risk = "R2",
                    .lane = kLaneBulkReliableOrdered,
                    .path = kPathDirectOnly,
                    .consent = kEachGrant,
                    .persistence = kUserOutput,
                    .descriptor = "diagnostic.bundle-inventory.v1",
                    .indicator = kWhileActive,
                    .logging = kBoundedUsage,
                    .endpoints = kBothEndpoints,
                    .ops = 1,
                    .streams = 1,
                    .frame = 4608,
                    .buffered = 32768,
                    .bytes = 81920,
                    .rate = 65536,
                    .unit = kRateBytesPerSecond,
                    .duration_ms = 300000,
                    .idle_ms = 30000,
                    .teardown = kTeardownOutput,
                    .gates = {"canonical-inventory", "typed-reencode",
                              "fixed-field-and-exclusion-catalogs", "chunk-digest", "replay-order",
                              "backpressure", "rate-and-deadlines", "output-refusal", "teardown"},
                    .maturity = kImplemented}));
  // Strokes have to arrive in order, hence the reliable event lane; the buffer holds 64 frames of
  // 512 bytes.
  t.push_back(make({.feature = 1537,
                    .name = "collab.annotation.v1",
                    .risk = "R0",
                    .lane = kLaneEventReliableOrdered,
                    .path = kPathDirectOnly,
                    .consent = kSessionIntent,
                    .persistence = kEphemeral,
                    .descriptor = "collab.annotation-surface-generation.v1",
                    .indicator = kNoIndicator,
                    .logging = kMetadataOnly,
                    .endpoints = kBothEndpoints,
                    .ops = 1,
                    .streams = 1,
                    .frame = 512,
                    .buffered = 32768,
                    .bytes = 67108864,
                    .rate = 240,
                    .unit = kRateEventsPerSecond,
                    .duration_ms = 3600000,
                    .idle_ms = 30000,
                    .teardown = kTeardownLane,
                    .gates = {"ordered-contiguous", "surface-generation", "event-e2ee",
                              "bounded-state", "revoke", "teardown"},
                    .maturity = kImplemented}));
  // The collab counterpart of pointer motion: the same latest-wins lane, frame, buffer and total
  // sizes and 15-second idle limit, but half the rate and only session intent for consent, as an
  // R0 feature.
  t.push_back(
      make({.feature = 1538,
            .name = "collab.shared-cursor.v1",
            .risk = "R0",
            .lane = kLaneDatagramUnorderedLatest,
            .path = kPathDirectOnly,
            .consent = kSessionIntent,
            .persistence = kEphemeral,
            .descriptor = "collab.cursor-surface-generation.v1",
            .indicator = kNoIndicator,
            .logging = kMetadataOnly,
            .endpoints = kBothEndpoints,
            .ops = 1,
            .streams = 1,
            .frame = 256,
            .buffered = 4096,
            .bytes = 16777216,
            .rate = 120,
            .unit = kRateEventsPerSecond,
            .duration_ms = 3600000,
            .idle_ms = 15000,
            .teardown = kTeardownLane,
            .gates = {"latest-wins", "surface-generation", "datagram-e2ee", "revoke", "teardown"},
            .maturity = kImplemented}));
  // Large 16384-byte objects against a 65536-byte buffer leave room for only four full frames, so
  // a burst fills it quickly despite the modest 60 events per second.
  t.push_back(make({.feature = 1539,
                    .name = "collab.whiteboard.v1",
                    .risk = "R0",
                    .lane = kLaneStateReplication,
                    .path = kPathDirectOnly,
                    .consent = kSessionIntent,
                    .persistence = kEphemeral,
                    .descriptor = "collab.whiteboard-object.v1",
                    .indicator = kNoIndicator,
                    .logging = kMetadataOnly,
                    .endpoints = kBothEndpoints,
                    .ops = 1,
                    .streams = 1,
                    .frame = 16384,
                    .buffered = 65536,
                    .bytes = 67108864,
                    .rate = 60,
                    .unit = kRateEventsPerSecond,
                    .duration_ms = 3600000,
                    .idle_ms = 30000,
                    .teardown = kTeardownIo,
                    .gates = {"single-authoritative-writer", "ordered-contiguous", "object-version",
                              "periodic-bounded-snapshot", "state-e2ee", "revoke", "teardown"},
                    .maturity = kImplemented}));
  // Sized like the whiteboard but with a quarter of its byte total: 16777216 / 16384 allows 1024
  // full frames.
  t.push_back(make(
      {.feature = 1540,
       .name = "collab.document.v1",
       .risk = "R0",
       .lane = kLaneStateReplication,
       .path = kPathDirectOnly,
       .consent = kSessionIntent,
       .persistence = kEphemeral,
       .descriptor = "collab.document-object.v1",
       .indicator = kNoIndicator,
       .logging = kMetadataOnly,
       .endpoints = kBothEndpoints,
       .ops = 1,
       .streams = 1,
       .frame = 16384,
       .buffered = 65536,
       .bytes = 16777216,
       .rate = 60,
       .unit = kRateEventsPerSecond,
       .duration_ms = 3600000,
       .idle_ms = 30000,
       .teardown = kTeardownIo,
       .gates = {"single-authoritative-writer", "ordered-contiguous", "utf8-byte-boundaries",
                 "document-version", "periodic-exact-snapshot", "state-e2ee", "revoke", "teardown"},
       .maturity = kImplemented}));
  // Frames are far smaller than in the other replicated collab rows: eight of 1024 bytes fill the
  // buffer, and 8192 of them reach the byte total.
  t.push_back(make(
      {.feature = 1541,
       .name = "collab.playback.v1",
       .risk = "R0",
       .lane = kLaneStateReplication,
       .path = kPathDirectOnly,
       .consent = kSessionIntent,
       .persistence = kEphemeral,
       .descriptor = "collab.playback-object.v1",
       .indicator = kNoIndicator,
       .logging = kMetadataOnly,
       .endpoints = kBothEndpoints,
       .ops = 1,
       .streams = 1,
       .frame = 1024,
       .buffered = 8192,
       .bytes = 8388608,
       .rate = 60,
       .unit = kRateEventsPerSecond,
       .duration_ms = 3600000,
       .idle_ms = 30000,
       .teardown = kTeardownIo,
       .gates = {"single-authoritative-controller", "ordered-contiguous", "matching-media-sha256",
                 "playback-version", "periodic-exact-snapshot", "state-e2ee", "revoke", "teardown"},
       .maturity = kImplemented}));
  return t;
}

// Built on first use (thread-safe static initialisation) and never written afterwards.
const std::vector<Profile>& table() {
  // If building throws, for example on a failed allocation, the static stays uninitialised and the
  // next call tries again.
  static const std::vector<Profile> rows = build_table();
  return rows;
}

// Linear scan, at most one comparison per row. The result points into the static vector and stays
// valid because that vector is never modified; nullptr means that no row has this number.
const Profile* find(Feature feature) {
  // Iterating by reference is essential: the address returned must be that of the stored element,
  // and a by-value loop variable would be gone on return.
  for (const Profile& p : table()) {
    if (p.feature == feature) return &p;
  }
  return nullptr;
}

}  // namespace

// Returns a full copy, so a caller may alter its Profile without touching the table. Failure has
// two forms: kErrProfileUnavailable for the recognised number without a profile, and kErrUnknown
// for other numbers absent from the table.
Result<Profile> require_profile(Feature feature) {
  if (const Profile* p = find(feature)) return *p;
  // Checked only after the lookup has failed, so if a row is ever added for this number the
  // profile wins and this error no longer occurs.
  if (feature == kFeatureWithoutProfile) return fail(kErrProfileUnavailable);
  return fail(kErrUnknown);
}

// For callers that do not need a reason: both failures of require_profile() become an empty
// optional here. A hit is again an independent copy.
std::optional<Profile> profile_for(Feature feature) {
  if (const Profile* p = find(feature)) return *p;
  return std::nullopt;
}

// False in exactly the cases where require_profile() gives kErrUnknown. True does not guarantee a
// profile, because kFeatureWithoutProfile passes without a lookup.
bool is_known_feature(Feature feature) {
  return feature == kFeatureWithoutProfile || find(feature) != nullptr;
}

// True exactly when require_profile() would succeed, but without copying the Profile's strings and
// lists. It speaks only of the table: rows marked kDesigned count as requestable as well, so
// maturity has to be checked separately.
bool is_requestable_feature(Feature feature) { return find(feature) != nullptr; }

}  // namespace cadrem::featurecap
