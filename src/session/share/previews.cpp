/*
 * Turns resource descriptors, snapshots and received documents into records to print, and typed
 * annotation commands into events. For a request, approval_preview() writes the general limits
 * first, then parses the descriptor according to the feature and lets that feature's keys replace
 * the message defaults. A descriptor that does not parse fails the whole preview, so no
 * half-described request is returned. The output functions copy decoded values and leave codes as
 * numbers. No state is kept here between calls; progress through a bundle lives behind the
 * callback given to send_bundle().
 */
#include "session/share/previews.h"

#include "core/encoding.h"
#include "core/json.h"
#include "diagnostics/diagnosticbundle/records.h"
#include "records/document/document.h"
#include "records/playback/playback.h"
#include "records/sharedcursor/sharedcursor.h"
#include "session/featureledger/featureledger.h"
#include "session/peersession/session.h"
#include "session/share/errors.h"
#include "session/share/texts.h"

namespace cadrem::share {
namespace {

// Compile-time constants, so approval_preview() can use them as case labels; two features with the
// same number would not compile there.
constexpr featurecap::Feature kMessage = peersession::kMessageFeature,
                              kHealth = peersession::kHealthFeature,
                              kNetwork = networkdiagnostics::kFeature, kLog = logtail::kFeature,
                              kService = servicestatus::kFeature,
                              kBundle = diagnosticbundle::kFeature,
                              kAnnotation = annotation::kFeature, kCursor = sharedcursor::kFeature,
                              kWhiteboard = whiteboard::kFeature, kDocument = document::kFeature,
                              kPlayback = playback::kFeature;
// Bytes after the command word. A plainly written begin needs at most 61: 32 hex digits, three
// numbers of 5 digits, one of 10, and 4 spaces. The rest leaves room for extra spacing.
constexpr size_t kMaxAnnotationArguments = 128;
// Bounds the work of one send command even if the callback never reports the last chunk.
constexpr int kMaxBundleChunksPerCommand = 16;

// Common start of the five diagnostic previews. Its feature and resource replace the message
// defaults when approval_preview() merges the record.
Record preview(std::string_view feature, std::string_view resource) {
  Record r;
  set_text(r, "feature", feature);
  set_text(r, "resource", resource);
  set_bool(r, "pathsOrCommandsAccepted", false);
  return r;
}

// The shares the grant's ledger gives each direction if the request is granted as asked.
std::pair<uint64_t, uint64_t> direction_shares(const featurecap::Request& req) {
  // A trial grant that copies the request's limits unchanged, so the ledger divides exactly what
  // was asked for.
  featurecap::Grant g;
  g.generation = req.generation;
  g.request_id = req.request_id;
  // Sixteen zero bytes fill the id; the grant and its ledger are dropped once the shares have been
  // read.
  g.grant_id = Bytes(16, 0);
  g.feature = req.feature;
  g.resource_descriptor = req.resource_descriptor;
  g.valid_for_ms = req.requested_duration_ms;
  g.max_streams = req.max_streams;
  g.max_bytes = req.max_bytes;
  auto ledger = featureledger::Ledger::create(req, g, SteadyTime{});
  const uint64_t max = req.max_bytes;
  // If no ledger can be made, the bytes are halved and direction 1 gets the odd one: 101 gives 51
  // and 50. Halving before adding the remainder cannot overflow, even at the largest value.
  if (!ledger) return {max / 2 + max % 2, max / 2};
  return {(*ledger)->share(1).value_or(0), (*ledger)->share(2).value_or(0)};
}

}  // namespace

// The numbers and the id come from the requester's descriptor, while the texts are fixed here. A
// parse failure is returned before any record is started.
Result<Record> health_preview(ByteView descriptor) {
  CADREM_ASSIGN(auto d, devicehealth::unmarshal_resource_descriptor(descriptor));
  Record r = preview("device.health.read.v1", "diagnostic.health-allowlist.v1");
  set_hex(r, "healthId", d.health_id);
  set_number(r, "healthGeneration", d.health_generation);
  set_number(r, "producerDirection", d.producer_direction);
  set_number(r, "fieldSet", d.field_set);
  set_number(r, "minimumIntervalMs", d.minimum_interval_ms);
  set_number(r, "maximumSnapshots", d.maximum_snapshots);
  // A fixed list that does not vary with fieldSet. The names are the keys health_output() prints,
  // so a renamed key has to change in both places.
  set_texts(r, "fields",
            {"osFamily", "architecture", "logicalCpuCount", "memoryTotalMiB", "memoryAvailableMiB",
             "uptimeMinutes"});
  set_number(r, "memoryBucketMiB", 256);
  set_text(r, "source", "fixed local operating-system collector");
  set_text(r, "collection", "explicit local /health-collect command on an approved active stream");
  return r;
}

// Has the same structure as the health preview, but for the state of the current peer connection.
Result<Record> network_preview(ByteView descriptor) {
  CADREM_ASSIGN(auto d, networkdiagnostics::unmarshal_resource_descriptor(descriptor));
  Record r = preview("network.diagnostics.read.v1", "diagnostic.current-session-path.v1");
  set_hex(r, "diagnosticsId", d.diagnostics_id);
  set_number(r, "diagnosticsGeneration", d.diagnostics_generation);
  set_number(r, "producerDirection", d.producer_direction);
  set_number(r, "operationSet", d.operation_set);
  set_number(r, "minimumIntervalMs", d.minimum_interval_ms);
  set_number(r, "maximumSnapshots", d.maximum_snapshots);
  // These seven names are also the keys in network_output(); what is approved and what is later
  // printed should stay in step.
  set_texts(r, "fields",
            {"connectionState", "pathStatus", "localCandidateType", "remoteCandidateType",
             "transportProtocol", "iceGeneration", "restartAttempts"});
  set_text(r, "source",
           "already-owned current Cadrem peer state; no active probes or target input");
  set_text(r, "collection", "explicit local /network-collect command on an approved active stream");
  return r;
}

// Names the log source by its number from the descriptor. No path appears in the record; whether a
// source is set up on this side is added by approval_preview().
Result<Record> log_preview(ByteView descriptor) {
  CADREM_ASSIGN(auto d, logtail::unmarshal_resource_descriptor(descriptor));
  Record r = preview("log.tail.v1", "diagnostic.structured-log-source.v1");
  set_hex(r, "tailId", d.tail_id);
  set_number(r, "tailGeneration", d.tail_generation);
  set_number(r, "producerDirection", d.producer_direction);
  set_number(r, "sourceIdentifier", d.source_identifier);
  set_number(r, "fieldSet", d.field_set);
  set_number(r, "minimumIntervalMs", d.minimum_interval_ms);
  set_number(r, "maximumEvents", d.maximum_events);
  set_number(r, "maximumSealedBytes", d.maximum_sealed_bytes);
  set_texts(r, "fields", {"severity", "component", "eventCode"});
  // Kept apart from the fields because these name conditions in the log stream, not values of an
  // event.
  set_texts(r, "markers", {"rotation", "redacted"});
  set_text(r, "source",
           "locally configured fixed Cadrem runtime source; starts at end after stream approval");
  set_text(r, "collection", "explicit local /log-poll command on an approved active stream");
  return r;
}

Result<Record> service_preview(ByteView descriptor) {
  CADREM_ASSIGN(auto d, servicestatus::unmarshal_resource_descriptor(descriptor));
  Record r = preview("service.status.read.v1", "diagnostic.service-status-allowlist.v1");
  set_hex(r, "statusId", d.status_id);
  set_number(r, "statusGeneration", d.status_generation);
  set_number(r, "producerDirection", d.producer_direction);
  set_number(r, "serviceIdentifier", d.service_identifier);
  set_number(r, "fieldSet", d.field_set);
  set_number(r, "minimumIntervalMs", d.minimum_interval_ms);
  set_number(r, "maximumSnapshots", d.maximum_snapshots);
  set_number(r, "maximumSealedBytes", d.maximum_sealed_bytes);
  // The same four names are keys in service_output(), so the approved list can be compared with
  // the later output.
  set_texts(r, "fields", {"lifecycle", "startupMode", "health", "restartCount"});
  set_text(r, "source", "fixed local Cadrem service; read-only status and configuration query");
  set_text(r, "collection", "explicit local /service-collect command on an approved active stream");
  // Printed with the preview so that a later restartCount of 0 is not read as proof that the
  // service never restarted.
  set_text(r, "restartCountScope",
           "bounded source projection; zero does not prove no previous restarts");
  set_bool(r, "serviceManagementAllowed", false);
  return r;
}

// Describes the bundle by its sizes and section mask, which tells the approver how much would
// arrive but shows none of its content.
Result<Record> bundle_preview(ByteView descriptor) {
  CADREM_ASSIGN(auto d, diagnosticbundle::unmarshal_resource_descriptor(descriptor));
  Record r = preview("diagnostic.bundle.v1", "diagnostic.bundle-inventory.v1");
  set_number(r, "producerDirection", d.direction);
  set_number(r, "sectionMask", d.section_mask);
  set_number(r, "documentLength", d.document_length);
  set_number(r, "chunkBytes", d.chunk_bytes);
  set_number(r, "chunkCount", d.chunk_count);
  set_number(r, "maximumSealedBytes", d.maximum_sealed_bytes);
  set_bool(r, "sourceCollectionAllowed", false);
  set_bool(r, "outputPersistenceAllowed", false);
  set_text(r, "selection", "already separately authorized local source results only");
  // The record already holds its own copies of the numbers, so the parsed descriptor can be wiped
  // before returning.
  diagnosticbundle::zero_descriptor(d);
  return r;
}

// The request's limits are written for every feature. Only the keys that describe the resource
// depend on the switch below.
Result<Record> approval_preview(const featurecap::Request& req, bool log_source_configured) {
  Record r = kind_record(kRecordApprovalRequired);
  set_hex(r, "requestId", req.request_id);
  // Starting values that describe a plain message grant. The message case leaves them as they are;
  // the other named cases overwrite both.
  set_text(r, "feature", "message.v1");
  set_text(r, "resource", "empty.v1");
  set_number(r, "durationMs", req.requested_duration_ms);
  set_number(r, "maxStreams", req.max_streams);
  set_number(r, "maxEncryptedRecordBytes", req.max_bytes);
  // The approver sees the split per direction as well as the total, worked out by the same ledger
  // code that handles a grant.
  const auto [one, two] = direction_shares(req);
  set_number(r, "direction1Bytes", one);
  set_number(r, "direction2Bytes", two);
  // Keys already present are replaced, which is how a preview's feature and resource take over
  // from the message defaults. An error is passed on before the record is touched, and the values
  // can be moved because the lambda owns its argument.
  auto merge = [&](Result<Record> extra) -> Status {
    if (!extra) return fail(extra.error());
    for (auto& [k, v] : *extra) r[k] = std::move(v);
    return ok();
  };
  const ByteView desc = req.resource_descriptor;
  switch (req.feature) {
    case kMessage:
      break;
    case kHealth:
      CADREM_TRY(merge(health_preview(desc)));
      break;
    case kNetwork:
      CADREM_TRY(merge(network_preview(desc)));
      break;
    case kLog:
      CADREM_TRY(merge(log_preview(desc)));
      // Comes from the caller, not from the request, so it is set after the merge and tells the
      // approver about this side's own setup.
      set_bool(r, "localSourceConfigured", log_source_configured);
      break;
    case kService:
      CADREM_TRY(merge(service_preview(desc)));
      break;
    case kBundle:
      CADREM_TRY(merge(bundle_preview(desc)));
      break;
    // The braces give each case its own scope for the parsed descriptor. Without them the names
    // would clash and later labels would jump past an initialization.
    case kAnnotation: {
      CADREM_ASSIGN(auto d, annotation::unmarshal_surface_descriptor(desc));
      set_text(r, "feature", "collab.annotation.v1");
      set_text(r, "resource", "collab.annotation-surface-generation.v1");
      set_hex(r, "surfaceId", d.surface_id);
      set_number(r, "surfaceGeneration", d.surface_generation);
      set_text(r, "directions", "both");
      set_bool(r, "osPointerInput", false);
      break;
    }
    case kCursor: {
      CADREM_ASSIGN(auto d, sharedcursor::unmarshal_surface_descriptor(desc));
      set_text(r, "feature", "collab.shared-cursor.v1");
      set_text(r, "resource", "collab.cursor-surface-generation.v1");
      set_hex(r, "surfaceId", d.surface_id);
      set_number(r, "surfaceGeneration", d.surface_generation);
      set_text(r, "directions", "both");
      set_bool(r, "osPointerInput", false);
      // A fixed 15 seconds, not a value from the descriptor.
      set_number(r, "idleTimeoutMs", 15000);
      break;
    }
    case kWhiteboard: {
      CADREM_ASSIGN(auto d, whiteboard::unmarshal_resource_descriptor(desc));
      set_text(r, "feature", "collab.whiteboard.v1");
      set_text(r, "resource", "collab.whiteboard-object.v1");
      set_hex(r, "boardId", d.board_id);
      set_number(r, "boardGeneration", d.board_generation);
      // A board names one writing direction, where annotations and cursors are shown as going
      // "both" ways.
      set_number(r, "writerDirection", d.writer_direction);
      set_number(r, "snapshotInterval", d.snapshot_interval);
      break;
    }
    case kDocument: {
      CADREM_ASSIGN(auto d, document::unmarshal_resource_descriptor(desc));
      set_text(r, "feature", "collab.document.v1");
      set_text(r, "resource", "collab.document-object.v1");
      set_hex(r, "documentId", d.document_id);
      set_number(r, "documentGeneration", d.document_generation);
      set_number(r, "writerDirection", d.writer_direction);
      set_number(r, "snapshotInterval", d.snapshot_interval);
      break;
    }
    case kPlayback: {
      // Shown as what is granted: the media and who controls it, never the message profile.
      CADREM_ASSIGN(auto d, playback::unmarshal_resource_descriptor(desc));
      set_text(r, "feature", "collab.playback.v1");
      set_text(r, "resource", "collab.playback-media.v1");
      set_hex(r, "playbackId", d.playback_id);
      set_number(r, "playbackGeneration", d.playback_generation);
      set_hex(r, "mediaSha256", d.media_sha256);
      // The media's length has a key of its own, so it cannot replace durationMs, which is how
      // long the grant is asked for.
      set_number(r, "mediaDurationMs", d.duration_ms);
      set_number(r, "controllerDirection", d.controller_direction);
      set_number(r, "snapshotInterval", d.snapshot_interval);
      break;
    }
    default:
      break;
  }
  // Set after the switch from the request itself, so no merged key can replace it.
  set_number(r, "featureId", req.feature);
  return r;
}

// Copies an already decoded snapshot, so it has no failure to report. Status, reason and platform
// codes stay numeric; the stream id tells apart outputs of several streams.
Record health_output(ByteView stream_id, const devicehealth::Snapshot& s) {
  Record r = kind_record("v2-health-state");
  set_hex(r, "streamId", stream_id);
  set_number(r, "revision", s.revision);
  set_number(r, "status", s.status);
  set_number(r, "reasonCode", s.reason_code);
  set_number(r, "osFamily", s.os_family);
  set_number(r, "architecture", s.architecture);
  set_number(r, "logicalCpuCount", s.logical_cpu_count);
  set_number(r, "memoryTotalMiB", s.memory_total_mib);
  set_number(r, "memoryAvailableMiB", s.memory_available_mib);
  set_number(r, "uptimeMinutes", s.uptime_minutes);
  return r;
}

Record network_output(ByteView stream_id, const networkdiagnostics::Snapshot& s) {
  Record r = kind_record("v2-network-state");
  // The measured values sit in a nested struct, while the revision belongs to the snapshot around
  // it.
  const auto& v = s.values;
  set_hex(r, "streamId", stream_id);
  set_number(r, "revision", s.revision);
  set_number(r, "status", v.status);
  set_number(r, "reasonCode", v.reason_code);
  set_number(r, "connectionState", v.connection_state);
  set_number(r, "pathStatus", v.path_status);
  set_number(r, "localCandidateType", v.local_candidate_type);
  set_number(r, "remoteCandidateType", v.remote_candidate_type);
  set_number(r, "transportProtocol", v.transport_protocol);
  set_number(r, "iceGeneration", v.ice_generation);
  set_number(r, "restartAttempts", v.restart_attempts);
  return r;
}

Record service_output(ByteView stream_id, const servicestatus::Snapshot& s) {
  Record r = kind_record("v2-service-state");
  const auto& v = s.values;
  set_hex(r, "streamId", stream_id);
  set_number(r, "revision", s.revision);
  set_number(r, "status", v.status);
  set_number(r, "reasonCode", v.reason_code);
  set_number(r, "lifecycle", v.lifecycle);
  set_number(r, "startupMode", v.startup_mode);
  set_number(r, "health", v.health);
  set_number(r, "restartCount", v.restart_count);
  return r;
}

// tailId and tailGeneration are also in log_preview(), so an event can be matched to the tail that
// was approved. The source has a generation of its own, printed separately.
Record log_output(ByteView stream_id, const logtail::Event& e) {
  Record r = kind_record("v2-log-event");
  set_hex(r, "streamId", stream_id);
  set_hex(r, "tailId", e.tail_id);
  set_number(r, "tailGeneration", e.tail_generation);
  set_number(r, "sourceGeneration", e.source_generation);
  set_number(r, "sequence", e.sequence);
  set_number(r, "eventKind", e.kind);
  set_number(r, "severity", e.severity);
  set_number(r, "component", e.component);
  set_number(r, "eventCode", e.event_code);
  set_number(r, "discardedCount", e.discarded_count);
  return r;
}

// The document is parsed as a whole before a record is started, so a malformed bundle yields an
// error and not a partial list of sections.
Result<Record> bundle_output(ByteView document) {
  CADREM_ASSIGN(auto doc, diagnosticbundle::unmarshal_document(document));
  Record r = kind_record("v2-bundle-received");
  // The size of the encoded document as received, not the sum of the payload lengths listed below.
  set_number(r, "bytes", document.size());
  std::vector<Record> sections;
  for (const auto& e : doc.entries) {
    Record s;
    set_number(s, "section", e.section_id);
    set_number(s, "status", e.status);
    set_number(s, "reason", e.reason);
    set_number(s, "itemCount", e.item_count);
    // Only the length of a section's payload goes into the record, not the payload itself.
    set_number(s, "payloadLength", e.payload_length);
    sections.push_back(std::move(s));
  }
  set_records(r, "sections", sections);
  set_bool(r, "outputPersisted", false);
  // Must follow the loop, which reads the entries. The sections hold copied numbers, so wiping the
  // document does not change the record.
  diagnosticbundle::zero_document(doc);
  return r;
}

// Gives one array with an object per stroke, and "[]" for none. A stroke with the single point (1,
// 2) ends in "Points":[{"X":1,"Y":2}]. The keys are capitalized, unlike those of the records
// above.
std::string whiteboard_strokes_json(const std::vector<whiteboard::Stroke>& strokes) {
  json::Writer w;
  w.begin_array();
  for (const auto& s : strokes) {
    w.begin_object().key("ObjectID").base64(s.object_id);
    w.member("Version", s.version).member("RGBA", s.rgba).member("Width", s.width);
    w.key("Points").begin_array();
    for (const auto& p : s.points) w.begin_object().member("X", p.x).member("Y", p.y).end_object();
    w.end_array().end_object();
  }
  w.end_array();
  return w.str();
}

// Returns the record beside the status so that progress is not lost on an error. If the third call
// fails, the record says 2 chunks sent and not complete; if the third call returns true, it says 3
// and complete.
std::pair<Record, Status> send_bundle(const SendChunk& send_chunk) {
  Record r = kind_record("v2-bundle-send");
  set_number(r, "chunksSent", 0);
  set_bool(r, "complete", false);
  // Stays so even on success: the callback reports on sending, which does not show that the peer
  // received anything.
  set_text(r, "delivery", "NOT_VERIFIED");
  for (int attempt = 1; attempt <= kMaxBundleChunksPerCommand; ++attempt) {
    auto done = send_chunk();
    if (!done) return {std::move(r), fail(done.error())};
    set_number(r, "chunksSent", static_cast<uint64_t>(attempt));
    // The callback returns true for the last chunk, so this and the count are updated before
    // deciding whether to stop.
    set_bool(r, "complete", *done);
    if (*done) return {std::move(r), ok()};
  }
  // Sixteen chunks went out and the bundle is still unfinished. The record keeps that count with
  // complete false, next to the error.
  return {std::move(r), fail(kErrArgumentsInvalid)};
}

// Splits at runs of spaces and the control characters from tab to carriage return, without empty
// fields: " a  b " gives "a" and "b". The results are views into the argument, so they must not
// outlive its text.
std::vector<std::string_view> split_fields(std::string_view s) {
  std::vector<std::string_view> out;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    // After trailing spaces both indexes are at the end, and this test keeps an empty field out.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Takes digits only, with no sign or space. Leading zeros are allowed, so "007" is 7, but the text
// may have at most 20 characters, the digit count of the largest 64-bit value.
std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot pass the limit or wrap. With a limit of 65535
    // and 6553 read so far, a next digit of 5 is accepted and 6 is refused.
    if (v > max / 10 || (v == max / 10 && d > max % 10)) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Builds an event from a command word and its fields, with an exact field count for each command.
// Every refusal gives the same error, so the caller cannot tell a bad number from an unknown
// command.
Result<annotation::Event> parse_annotation_command(std::string_view command,
                                                   std::string_view arguments) {
  auto refuse = [] { return fail(kErrArgumentsInvalid); };
  // Checked ahead of splitting, so an overlong line costs no further work.
  if (arguments.size() > kMaxAnnotationArguments) return refuse();
  const auto f = split_fields(arguments);
  annotation::Event ev;
  // Handled first because it is the one command without a stroke id; the code after it reads the
  // first field as that id.
  if (command == "/annotation-clear") {
    if (!f.empty()) return refuse();
    ev.kind = 5;
    return ev;
  }
  if (f.empty()) return refuse();
  auto stroke = hex_decode(f[0]);
  // Sixteen bytes, so exactly 32 hex digits; a shortened id is refused, not padded.
  if (!stroke || stroke->size() != 16) return refuse();
  ev.stroke_id = std::move(*stroke);
  if (command == "/annotation-end" || command == "/annotation-undo") {
    if (f.size() != 1) return refuse();
    ev.kind = command == "/annotation-end" ? 3 : 4;
    return ev;
  }
  if (command == "/annotation-begin") {
    if (f.size() != 5) return refuse();
    // The fields after the id are x, y, width and colour. Each limit fits in 32 bits, so the casts
    // below lose nothing.
    auto x = parse_decimal(f[1], 65535), y = parse_decimal(f[2], 65535);
    auto width = parse_decimal(f[3], 65535), rgba = parse_decimal(f[4], 0xFFFFFFFF);
    // A width of 0 is refused, while 0 stays valid for a coordinate and for the colour.
    if (!x || !y || !width || !rgba || *width == 0) return refuse();
    ev.kind = 1;
    ev.point = {static_cast<uint32_t>(*x), static_cast<uint32_t>(*y)};
    ev.width = static_cast<uint32_t>(*width);
    ev.rgba = static_cast<uint32_t>(*rgba);
    return ev;
  }
  if (command == "/annotation-append") {
    if (f.size() != 3) return refuse();
    auto x = parse_decimal(f[1], 65535), y = parse_decimal(f[2], 65535);
    if (!x || !y) return refuse();
    ev.kind = 2;
    // Append fills the list of points, here with a single one, while begin sets the separate
    // starting point.
    ev.points = {{static_cast<uint32_t>(*x), static_cast<uint32_t>(*y)}};
    return ev;
  }
  return refuse();
}

}  // namespace cadrem::share
