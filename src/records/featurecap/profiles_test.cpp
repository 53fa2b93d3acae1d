/*
 * Checks the feature lookups against a second, hand-readable copy of the catalogue held as text
 * tables. The small parsers turn table rows into cells, and expected_profiles joins the identity,
 * limits and teardown tables by feature number into full Profile values. The first test compares
 * those values with what require_profile returns, while the lane table is checked directly against
 * profile_for. The remaining tests do without the tables: they probe numbers with and without a
 * row, general rules that the rows obey, refusal codes and the independence of returned copies. A
 * change to a catalogue row therefore needs the matching cell changed here too.
 */
#include "records/featurecap/profiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace cadrem::featurecap {
namespace {

// The catalogue as its published tables read, cell for cell. The rows are parsed here and
// compared with what the lookups return, so a typo on either side shows as a field mismatch.
constexpr std::string_view kIdentityTable = R"(
| 0 | 1 (0x0001) | "message.v1" | "R0" | "STREAM_RELIABLE_ORDERED" | "DIRECT_OR_BOUNDED_PEER_RELAY" | "SESSION_INTENT" | "EPHEMERAL_MEMORY_ONLY" | "empty.v1" | "NONE" | "METADATA_ONLY_NO_RESOURCE" |
| 1 | 2 (0x0002) | "file.transfer.v1" | "R1" | "BULK_RELIABLE_ORDERED" | "DIRECT_OR_BOUNDED_PEER_RELAY" | "LOCAL_INTERACTIVE_EACH_GRANT", "LOCAL_RESOURCE_CHOOSER" | "USER_SELECTED_LOCAL_OUTPUT" | "file.transfer-offer.v1" | "WHILE_ACTIVE" | "BOUNDED_USAGE_NO_CONTENT" |
| 2 | 3 (0x0003) | "file.directory-transfer.v1" | "R2" | "BULK_RELIABLE_ORDERED" | "DIRECT_ONLY" | "LOCAL_INTERACTIVE_EACH_GRANT", "LOCAL_RESOURCE_CHOOSER" | "USER_SELECTED_LOCAL_OUTPUT" | "file.directory-manifest.v1" | "WHILE_ACTIVE" | "BOUNDED_USAGE_NO_CONTENT" |
| 3 | 4 (0x0004) | "file.resume.v1" | "R2" | "STATE_REPLICATION" | "DIRECT_ONLY" | "LOCAL_INTERACTIVE_EACH_GRANT", "LOCAL_RESOURCE_CHOOSER" | "USER_SELECTED_LOCAL_OUTPUT" | "file.resume-checkpoint.v1" | "WHILE_ACTIVE" | "BOUNDED_USAGE_NO_CONTENT" |
| 4 | 257 (0x0101) | "media.camera.v1" | "R1" | "MEDIA_RTP" | "DIRECT_ONLY" | "LOCAL_INTERACTIVE_EACH_GRANT", "LOCAL_RESOURCE_CHOOSER" | "FORBIDDEN" | "media.capture-device.v1" | "PERSISTENT_WHILE_ACTIVE" | "METADATA_ONLY_NO_RESOURCE" |
| 5 | 258 (0x0102) | "media.screen.v1" | "R1" | "MEDIA_RTP" | "DIRECT_ONLY" | "LOCAL_INTERACTIVE_EACH_GRANT", "LOCAL_RESOURCE_CHOOSER" | "FORBIDDEN" | "media.display-surface.v1" | "PERSISTENT_WHILE_ACTIVE" | "METADATA_ONLY_NO_RESOURCE" |
| 6 | 259 (0x0103) | "media.audio.v2" | "R1" | "MEDIA_RTP" | "DIRECT_ONLY" | "LOCAL_INTERACTIVE_EACH_GRANT", "LOCAL_RESOURCE_CHOOSER" | "FORBIDDEN" | "media.audio-device.v2" | "PERSISTENT_WHILE_ACTIVE" | "METADATA_ONLY_NO_RESOURCE" |
| 7 | 513 (0x0201) | "tcp.connect.v1" | "R3" | "STREAM_RELIABLE_ORDERED" | "DIRECT_ONLY" | "LOCAL_INTERACTIVE_EACH_GRANT" | "EPHEMERAL_MEMORY_ONLY" | "tcp.exact-numeric-endpoint.v1" | "WHILE_ACTIVE" | "METADATA_ONLY_NO_RESOURCE" |
| 8 | 514 (0x0202) | "tcp.listen.loopback.v1" | "R3" | "STREAM_RELIABLE_ORDERED" | "DIRECT_ONLY" | "LOCAL_INTERACTIVE_EACH_GRANT" | "EPHEMERAL_MEMORY_ONLY" | "tcp.loopback-listener.v1" | "WHILE_ACTIVE" | "METADATA_ONLY_NO_RESOURCE" |
| 9 | 515 (0x0203) | "ssh.forward.v1" | "R3" | "STREAM_RELIABLE_ORDERED" | "DIRECT_ONLY" | "LOCAL_INTERACTIVE_EACH_GRANT" | "EPHEMERAL_MEMORY_ONLY" | "tcp.exact-numeric-endpoint.v1" | "WHILE_ACTIVE" | "METADATA_ONLY_NO_RESOURCE" |
| 10 | 770 (0x0302) | "remote.keyboard.v1" | "R4" | "EVENT_RELIABLE_ORDERED" | "DIRECT_ONLY" | "LOCAL_INTERACTIVE_EACH_GRANT" | "FORBIDDEN" | "remote.monitor-geometry-generation.v1" | "PERSISTENT_WHILE_ACTIVE" | "METADATA_ONLY_NO_RESOURCE" |
| 11 | 771 (0x0303) | "remote.clipboard.read.v1" | "R4" | "BULK_RELIABLE_ORDERED" | "DIRECT_ONLY" | "LOCAL_INTERACTIVE_EACH_GRANT" | "EPHEMERAL_MEMORY_ONLY" | "clipboard.mime-allowlist.v1" | "PERSISTENT_WHILE_ACTIVE" | "BOUNDED_USAGE_NO_CONTENT" |
| 12 | 772 (0x0304) | "remote.clipboard.write.v1" | "R4" | "BULK_RELIABLE_ORDERED" | "DIRECT_ONLY" | "LOCAL_INTERACTIVE_EACH_GRANT" | "FORBIDDEN" | "clipboard.mime-allowlist.v1" | "PERSISTENT_WHILE_ACTIVE" | "BOUNDED_USAGE_NO_CONTENT" |
| 13 | 777 (0x0309) | "remote.pointer.motion.v1" | "R4" | "DATAGRAM_UNORDERED_LATEST" | "DIRECT_ONLY" | "LOCAL_INTERACTIVE_EACH_GRANT" | "FORBIDDEN" | "remote.monitor-geometry-generation.v1" | "PERSISTENT_WHILE_ACTIVE" | "METADATA_ONLY_NO_RESOURCE" |
| 14 | 778 (0x030A) | "remote.pointer.button.v1" | "R4" | "EVENT_RELIABLE_ORDERED" | "DIRECT_ONLY" | "LOCAL_INTERACTIVE_EACH_GRANT" | "FORBIDDEN" | "remote.monitor-geometry-generation.v1" | "PERSISTENT_WHILE_ACTIVE" | "METADATA_ONLY_NO_RESOURCE" |
| 15 | 1281 (0x0501) | "device.health.read.v1" | "R2" | "STATE_REPLICATION" | "DIRECT_ONLY" | "LOCAL_INTERACTIVE_ONCE_PER_SESSION" | "EPHEMERAL_MEMORY_ONLY" | "diagnostic.health-allowlist.v1" | "WHILE_ACTIVE" | "METADATA_ONLY_NO_RESOURCE" |
| 16 | 1282 (0x0502) | "network.diagnostics.read.v1" | "R2" | "STATE_REPLICATION" | "DIRECT_ONLY" | "LOCAL_INTERACTIVE_ONCE_PER_SESSION" | "EPHEMERAL_MEMORY_ONLY" | "diagnostic.current-session-path.v1" | "WHILE_ACTIVE" | "METADATA_ONLY_NO_RESOURCE" |
| 17 | 1283 (0x0503) | "log.tail.v1" | "R2" | "EVENT_RELIABLE_ORDERED" | "DIRECT_ONLY" | "LOCAL_INTERACTIVE_ONCE_PER_SESSION" | "EPHEMERAL_MEMORY_ONLY" | "diagnostic.structured-log-source.v1" | "WHILE_ACTIVE" | "BOUNDED_USAGE_NO_CONTENT" |
| 18 | 1284 (0x0504) | "service.status.read.v1" | "R2" | "STATE_REPLICATION" | "DIRECT_ONLY" | "LOCAL_INTERACTIVE_ONCE_PER_SESSION" | "EPHEMERAL_MEMORY_ONLY" | "diagnostic.service-status-allowlist.v1" | "WHILE_ACTIVE" | "BOUNDED_USAGE_NO_CONTENT" |
| 19 | 1285 (0x0505) | "diagnostic.bundle.v1" | "R2" | "BULK_RELIABLE_ORDERED" | "DIRECT_ONLY" | "LOCAL_INTERACTIVE_EACH_GRANT" | "USER_SELECTED_LOCAL_OUTPUT" | "diagnostic.bundle-inventory.v1" | "WHILE_ACTIVE" | "BOUNDED_USAGE_NO_CONTENT" |
| 20 | 1537 (0x0601) | "collab.annotation.v1" | "R0" | "EVENT_RELIABLE_ORDERED" | "DIRECT_ONLY" | "SESSION_INTENT" | "EPHEMERAL_MEMORY_ONLY" | "collab.annotation-surface-generation.v1" | "NONE" | "METADATA_ONLY_NO_RESOURCE" |
| 21 | 1538 (0x0602) | "collab.shared-cursor.v1" | "R0" | "DATAGRAM_UNORDERED_LATEST" | "DIRECT_ONLY" | "SESSION_INTENT" | "EPHEMERAL_MEMORY_ONLY" | "collab.cursor-surface-generation.v1" | "NONE" | "METADATA_ONLY_NO_RESOURCE" |
| 22 | 1539 (0x0603) | "collab.whiteboard.v1" | "R0" | "STATE_REPLICATION" | "DIRECT_ONLY" | "SESSION_INTENT" | "EPHEMERAL_MEMORY_ONLY" | "collab.whiteboard-object.v1" | "NONE" | "METADATA_ONLY_NO_RESOURCE" |
| 23 | 1540 (0x0604) | "collab.document.v1" | "R0" | "STATE_REPLICATION" | "DIRECT_ONLY" | "SESSION_INTENT" | "EPHEMERAL_MEMORY_ONLY" | "collab.document-object.v1" | "NONE" | "METADATA_ONLY_NO_RESOURCE" |
| 24 | 1541 (0x0605) | "collab.playback.v1" | "R0" | "STATE_REPLICATION" | "DIRECT_ONLY" | "SESSION_INTENT" | "EPHEMERAL_MEMORY_ONLY" | "collab.playback-object.v1" | "NONE" | "METADATA_ONLY_NO_RESOURCE" |
)";

// Columns are feature number, endpoint classes, concurrent operations, streams, frame or datagram
// bytes, buffered bytes, total bytes, rate with its unit, duration in ms and idle timeout in ms.
// The rate cell is the only one holding two values, a number and a quoted unit split at the first
// space. 4294967295 is the largest value a uint32_t can hold, so no larger total can be written
// here without widening the field and the parser.
constexpr std::string_view kLimitsTable = R"(
| 1 | "browser", "native" | 1 | 1 | 16384 | 262144 | 16777216 | 262144 "bytes-per-second" | 3600000 | 300000 |
| 2 | "browser", "native" | 4 | 4 | 16384 | 1048576 | 4294967295 | 16777216 "bytes-per-second" | 3600000 | 60000 |
| 3 | "browser", "native" | 1 | 2 | 16384 | 1048576 | 67108864 | 16777216 "bytes-per-second" | 3600000 | 60000 |
| 4 | "browser", "native" | 1 | 2 | 1024 | 1048576 | 67108864 | 16777216 "bytes-per-second" | 3600000 | 60000 |
| 257 | "browser", "native" | 1 | 1 | 2097152 | 4194304 | 4294967295 | 8388608 "bytes-per-second" | 3600000 | 30000 |
| 258 | "browser", "native" | 1 | 1 | 2097152 | 4194304 | 4294967295 | 12582912 "bytes-per-second" | 3600000 | 30000 |
| 259 | "browser", "native" | 1 | 1 | 65536 | 524288 | 4294967295 | 524288 "bytes-per-second" | 3600000 | 30000 |
| 513 | "browser", "native" | 8 | 8 | 16384 | 524288 | 4294967295 | 16777216 "bytes-per-second" | 3600000 | 60000 |
| 514 | "native" | 1 | 8 | 16384 | 524288 | 4294967295 | 16777216 "bytes-per-second" | 3600000 | 60000 |
| 515 | "browser", "native" | 4 | 4 | 16384 | 524288 | 4294967295 | 8388608 "bytes-per-second" | 3600000 | 60000 |
| 770 | "browser", "native" | 1 | 1 | 512 | 16384 | 67108864 | 240 "events-per-second" | 1800000 | 30000 |
| 771 | "browser", "native" | 1 | 1 | 16384 | 262144 | 16777216 | 1048576 "bytes-per-second" | 1800000 | 30000 |
| 772 | "browser", "native" | 1 | 1 | 16384 | 262144 | 16777216 | 1048576 "bytes-per-second" | 1800000 | 30000 |
| 777 | "browser", "native" | 1 | 1 | 256 | 4096 | 16777216 | 240 "events-per-second" | 1800000 | 15000 |
| 778 | "browser", "native" | 1 | 1 | 256 | 8192 | 16777216 | 120 "events-per-second" | 1800000 | 15000 |
| 1281 | "browser", "native" | 1 | 1 | 1024 | 8192 | 1048576 | 1 "events-per-second" | 600000 | 30000 |
| 1282 | "browser", "native" | 1 | 1 | 1024 | 8192 | 524288 | 1 "events-per-second" | 300000 | 30000 |
| 1283 | "browser", "native" | 1 | 1 | 1024 | 32768 | 65536 | 20 "events-per-second" | 300000 | 30000 |
| 1284 | "browser", "native" | 1 | 1 | 1024 | 8192 | 262144 | 1 "events-per-second" | 300000 | 30000 |
| 1285 | "browser", "native" | 1 | 1 | 4608 | 32768 | 81920 | 65536 "bytes-per-second" | 300000 | 30000 |
| 1537 | "browser", "native" | 1 | 1 | 512 | 32768 | 67108864 | 240 "events-per-second" | 3600000 | 30000 |
| 1538 | "browser", "native" | 1 | 1 | 256 | 4096 | 16777216 | 120 "events-per-second" | 3600000 | 15000 |
| 1539 | "browser", "native" | 1 | 1 | 16384 | 65536 | 67108864 | 60 "events-per-second" | 3600000 | 30000 |
| 1540 | "browser", "native" | 1 | 1 | 16384 | 65536 | 16777216 | 60 "events-per-second" | 3600000 | 30000 |
| 1541 | "browser", "native" | 1 | 1 | 1024 | 8192 | 8388608 | 60 "events-per-second" | 3600000 | 30000 |
)";

// Columns are feature number, teardown steps, qualification gates and maturity flags. "same as N"
// refers to the same column of the row for feature N, not to the Nth row, and works only in the
// two middle columns. The order of items in a list matters, because the parsed vectors are
// compared element by element.
constexpr std::string_view kTeardownTable = R"(
| 1 | "CLOSE_TRANSPORT_LANE", "ZERO_EXPLICIT_SECRET_BUFFERS" | "message-v1-regression", "grant-revoke", "bounded-queue", "teardown" | `Design`, `SourceImplemented` |
| 2 | "CLOSE_TRANSPORT_LANE", "CANCEL_PENDING_IO", "FLUSH_OR_ABORT_OUTPUT", "ZERO_EXPLICIT_SECRET_BUFFERS", "RETURN_TERMINAL_USAGE_EVIDENCE" | "real-file-bytes", "digest", "backpressure", "cancel-race", "teardown" | `Design`, `SourceImplemented` |
| 3 | same as 2 | "canonical-manifest", "path-safety", "entry-key-separation", "digest", "backpressure", "revoke", "teardown" | `Design`, `SourceImplemented` |
| 4 | same as 2 | "verified-prefix", "fresh-suffix-key", "digest", "replay", "backpressure", "revoke", "teardown" | `Design`, `SourceImplemented` |
| 257 | "STOP_CAPTURE_TRACK", "ZERO_EXPLICIT_SECRET_BUFFERS" | "physical-camera", "permission-deny", "track-replace", "media-e2ee", "teardown" | `Design`, `SourceImplemented` |
| 258 | "STOP_CAPTURE_TRACK", "ZERO_EXPLICIT_SECRET_BUFFERS" | "physical-display", "permission-deny", "screen-end", "media-e2ee", "teardown" | `Design`, `SourceImplemented` |
| 259 | "STOP_CAPTURE_TRACK", "STOP_AUDIO_PLAYBACK", "ZERO_EXPLICIT_SECRET_BUFFERS" | "physical-microphone", "permission-deny", "audible-round-trip", "track-replace", "media-e2ee", "teardown" | `Design`, `SourceImplemented` |
| 513 | "CLOSE_TRANSPORT_LANE", "HALF_CLOSE_NATIVE_SOCKET", "CLOSE_NATIVE_SOCKET", "CANCEL_PENDING_IO", "ZERO_EXPLICIT_SECRET_BUFFERS" | "exact-target", "backpressure", "half-close", "stall", "revoke", "teardown" | `Design`, `SourceImplemented` |
| 514 | same as 513 | "loopback-only", "backpressure", "half-close", "stall", "revoke", "teardown" | `Design`, `SourceImplemented` |
| 515 | same as 513 | "system-ssh", "host-key-preserved", "backpressure", "revoke", "teardown" | `Design`, `SourceImplemented` |
| 770 | "CLOSE_TRANSPORT_LANE", "RELEASE_ALL_KEYS_AND_BUTTONS", "ZERO_EXPLICIT_SECRET_BUFFERS" | "attended-vm", "local-kill-switch", "key-release", "revoke", "teardown" | `Design` |
| 771 | "CLOSE_TRANSPORT_LANE", "CLEAR_CLIPBOARD_BUFFER", "ZERO_EXPLICIT_SECRET_BUFFERS" | "mime-allowlist", "redaction", "revoke", "teardown" | `Design` |
| 772 | same as 771 | same as 771 | `Design` |
| 777 | "CLOSE_TRANSPORT_LANE", "ZERO_EXPLICIT_SECRET_BUFFERS" | "latest-wins", "geometry-generation", "local-kill-switch", "revoke", "teardown" | `Design` |
| 778 | same as 770 | "reliable-transitions", "geometry-generation", "button-release", "revoke", "teardown" | `Design` |
| 1281 | "CLOSE_TRANSPORT_LANE", "CANCEL_PENDING_IO", "ZERO_EXPLICIT_SECRET_BUFFERS" | "fixed-field-allowlist", "bucketed-values", "ordered-contiguous", "snapshot-rate-and-count", "state-e2ee", "collector-redaction", "revoke", "teardown" | `Design`, `SourceImplemented` |
| 1282 | same as 1281 | "current-session-only", "no-active-probes", "fixed-field-allowlist", "network-identifier-redaction", "ordered-contiguous", "snapshot-rate-and-count", "state-e2ee", "revoke", "teardown" | `Design`, `SourceImplemented` |
| 1283 | same as 1281 | "local-source-allowlist", "no-remote-path-or-filter", "structured-closed-enums", "redaction-fixtures", "rotation-and-partial-line", "ordered-contiguous", "event-rate-count-and-bytes", "event-e2ee", "backpressure", "revoke", "teardown" | `Design`, `SourceImplemented` |
| 1284 | same as 1281 | "fixed-cadrem-service-identity", "no-remote-name-path-command-or-filter", "closed-status-enums", "manager-output-redaction", "ordered-contiguous", "snapshot-rate-count-and-bytes", "state-e2ee", "autonomous-deadlines", "backpressure", "revoke", "teardown" | `Design`, `SourceImplemented` |
| 1285 | same as 2 | "canonical-inventory", "typed-reencode", "fixed-field-and-exclusion-catalogs", "chunk-digest", "replay-order", "backpressure", "rate-and-deadlines", "output-refusal", "teardown" | `Design`, `SourceImplemented` |
| 1537 | "CLOSE_TRANSPORT_LANE", "ZERO_EXPLICIT_SECRET_BUFFERS" | "ordered-contiguous", "surface-generation", "event-e2ee", "bounded-state", "revoke", "teardown" | `Design`, `SourceImplemented` |
| 1538 | "CLOSE_TRANSPORT_LANE", "ZERO_EXPLICIT_SECRET_BUFFERS" | "latest-wins", "surface-generation", "datagram-e2ee", "revoke", "teardown" | `Design`, `SourceImplemented` |
| 1539 | same as 1281 | "single-authoritative-writer", "ordered-contiguous", "object-version", "periodic-bounded-snapshot", "state-e2ee", "revoke", "teardown" | `Design`, `SourceImplemented` |
| 1540 | same as 1281 | "single-authoritative-writer", "ordered-contiguous", "utf8-byte-boundaries", "document-version", "periodic-exact-snapshot", "state-e2ee", "revoke", "teardown" | `Design`, `SourceImplemented` |
| 1541 | same as 1281 | "single-authoritative-controller", "ordered-contiguous", "matching-media-sha256", "playback-version", "periodic-exact-snapshot", "state-e2ee", "revoke", "teardown" | `Design`, `SourceImplemented` |
)";

// The lane column of the identity table turned round: each lane with the feature numbers it
// carries. Moving a feature to another lane means editing both tables, since this one is compared
// with the lookups separately.
constexpr std::string_view kLaneTable = R"(
| "STREAM_RELIABLE_ORDERED" | 1, 513, 514, 515 |
| "BULK_RELIABLE_ORDERED" | 2, 3, 771, 772, 1285 |
| "STATE_REPLICATION" | 4, 1281, 1282, 1284, 1539, 1540, 1541 |
| "EVENT_RELIABLE_ORDERED" | 770, 778, 1283, 1537 |
| "DATAGRAM_UNORDERED_LATEST" | 777, 1538 |
| "MEDIA_RTP" | 257, 258, 259 |
)";

// Strips spaces and backticks from both ends only, so quotes and inner characters stay. A cell
// such as `Design`, `SourceImplemented` loses just its outermost backticks here; the inner pair
// goes when list_of trims each item on its own.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '`')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '`')) s.remove_suffix(1);
  // The copy is needed because the cells outlive the views they are cut from, and number later
  // needs a null-terminated string.
  return std::string(s);
}

// Splits a table into rows of trimmed cells, without a header row and without any escape for a bar
// inside a cell. For "| 770, 778 | x |" the result is one row with the cells "770, 778" and "x".
std::vector<std::vector<std::string>> rows_of(std::string_view table) {
  std::vector<std::vector<std::string>> rows;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    // A last line without a newline still counts as a line; its end is then the end of the text.
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(start, end - start);
    // Advances before the skip below, so that the continue cannot leave the loop standing on the
    // same line.
    start = end + 1;
    // Drops the empty line that follows the opening of each raw string, along with other text that
    // does not begin with a bar. The size check also keeps the subtraction of 2 below from
    // wrapping round.
    if (line.size() < 2 || line.front() != '|') continue;
    std::vector<std::string> cells;
    // This removes the first and last characters without looking at the last one, so a row must
    // end exactly at its closing bar. With a trailing space the bar would survive and yield an
    // extra empty cell, which the cell counts in expected_profiles report.
    line = line.substr(1, line.size() - 2);  // outer bars
    size_t c = 0;
    // The comparison is <= so that an empty last cell is still recorded: for "a|" the second pass
    // starts at 2, equal to the size, and adds "". After the last cell c becomes size + 1, which
    // ends the loop.
    while (c <= line.size()) {
      size_t bar = line.find('|', c);
      if (bar == std::string_view::npos) bar = line.size();
      cells.push_back(trim(line.substr(c, bar - c)));
      c = bar + 1;
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

// "a", "b" -> {a, b}; also `A`, `B` and bare numbers.
std::vector<std::string> list_of(const std::string& cell) {
  std::vector<std::string> out;
  size_t c = 0;
  // An empty cell gives an empty list, not a list holding one empty string.
  while (c < cell.size()) {
    // The separator is a comma and a space together, so items written without the space would stay
    // joined as one.
    size_t comma = cell.find(", ", c);
    if (comma == std::string::npos) comma = cell.size();
    std::string item = trim(std::string_view(cell).substr(c, comma - c));
    // Quotes come off only as a pair, which lets the same function read bare numbers, flags and
    // quoted names. The size check keeps a lone quote character from counting as both ends.
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') {
      item = item.substr(1, item.size() - 2);
    }
    out.push_back(item);
    // Steps over the two characters of the separator. After the last item this lands beyond the
    // end of the cell, which stops the loop.
    c = comma + 2;
  }
  return out;
}

// Reads a cell that must hold exactly one value. A list or an empty cell is recorded as a failure,
// yet parsing goes on with the first item or an empty string, so one run can report several bad
// cells.
std::string unquote(const std::string& cell) {
  auto items = list_of(cell);
  EXPECT_EQ(items.size(), 1u) << cell;
  return items.empty() ? "" : items[0];
}

// Relies on strtoul stopping at the first character that is not a digit: "1 (0x0001)" gives 1 and
// the rate cell 262144 "bytes-per-second" gives 262144. Text without a leading number gives 0,
// which is no feature in the tables, so using it as a key makes the map lookups throw.
uint32_t number(const std::string& cell) {
  return static_cast<uint32_t>(std::strtoul(cell.c_str(), nullptr, 10));
}

// Flags not named in the cell stay false, so a row listing only Design expects the other five to
// be off. An unrecognised word fails the test, which keeps a misspelt flag from passing as an
// absent one.
Maturity maturity_of(const std::string& cell) {
  Maturity m;
  for (const std::string& flag : list_of(cell)) {
    if (flag == "Design")
      m.design = true;
    else if (flag == "SourceImplemented")
      m.source_implemented = true;
    else if (flag == "RuntimeWired")
      m.runtime_wired = true;
    else if (flag == "ExecutionVerified")
      m.execution_verified = true;
    else if (flag == "SecurityReviewed")
      m.security_reviewed = true;
    else if (flag == "ProductEnabled")
      m.product_enabled = true;
    else
      ADD_FAILURE() << "unknown flag " << flag;
  }
  return m;
}

// Assembles the expected profiles from the three tables, resolving "same as N".
std::vector<Profile> expected_profiles() {
  // The identity table decides which profiles exist and in what order; the other two tables only
  // fill in fields of those entries.
  std::vector<Profile> out;
  for (const auto& r : rows_of(kIdentityTable)) {
    EXPECT_EQ(r.size(), 11u);
    Profile p;
    // Cell 0 is a running row index and is not used; the feature number is in cell 1.
    p.feature = number(r[1]);
    p.name = unquote(r[2]);
    // The tables have no version column, so version 1 is expected for every row. A row with a
    // higher version would need a change here and in TableInvariants.
    p.version = 1;
    p.risk_tier = unquote(r[3]);
    p.lane_policy = unquote(r[4]);
    p.path_policy = unquote(r[5]);
    p.consent_policy = list_of(r[6]);
    p.persistence_policy = unquote(r[7]);
    p.resource_descriptor_profile = unquote(r[8]);
    p.local_indicator_requirement = unquote(r[9]);
    p.logging_redaction_profile = unquote(r[10]);
    // The prefix is spelled out instead of taken from kFeatureKeyLabelPrefix, so an accidental
    // edit of that constant cannot change the expected labels along with it.
    p.feature_key_label = "CadremFeature/" + p.name;
    out.push_back(p);
  }
  // The pointers go into the elements of out, so they are taken only once the vector is complete;
  // a later push_back could reallocate it and leave them dangling.
  std::map<uint32_t, Profile*> by_feature;
  for (Profile& p : out) by_feature[p.feature] = &p;

  for (const auto& r : rows_of(kLimitsTable)) {
    EXPECT_EQ(r.size(), 10u);
    // at() throws for a feature that the identity table lacks, so a stray limits row ends the test
    // instead of creating an entry. A feature without a limits row keeps its zero defaults and
    // then differs from a catalogue row with real limits.
    Profile* p = by_feature.at(number(r[0]));
    p->endpoint_classes = list_of(r[1]);
    p->maximum_concurrent_operations = number(r[2]);
    p->maximum_streams = number(r[3]);
    p->maximum_frame_or_datagram_bytes = number(r[4]);
    p->maximum_buffered_bytes = number(r[5]);
    p->maximum_bytes = number(r[6]);
    p->maximum_rate = number(r[7]);
    // Takes what follows the first space: in 240 "events-per-second" the space is at index 3, so
    // the text from index 4 is the quoted unit.
    p->maximum_rate_unit = unquote(r[7].substr(r[7].find(' ') + 1));
    p->maximum_duration_ms = number(r[8]);
    p->idle_timeout_ms = number(r[9]);
  }

  // Holds the unparsed teardown and gate cells by feature number. They are collected in full
  // before any is resolved, so a reference may point to a row before or after its own.
  std::map<uint32_t, std::pair<std::string, std::string>> raw;
  for (const auto& r : rows_of(kTeardownTable)) {
    EXPECT_EQ(r.size(), 4u);
    raw[number(r[0])] = {r[1], r[2]};
    by_feature.at(number(r[0]))->maturity = maturity_of(r[3]);
  }
  // Follows references until it reaches a literal list, staying in the column chosen by the flag.
  // For feature 1285 the teardown cell "same as 2" leads to the five steps of feature 2, while its
  // gates are its own. References must not form a circle, or the loop would not end.
  auto resolve = [&](const std::string& cell, bool teardown) {
    std::string c = cell;
    while (c.rfind("same as ", 0) == 0) {
      // The prefix "same as " is 8 characters long, so what remains is the feature number; at()
      // throws if no such row exists.
      const auto& ref = raw.at(number(c.substr(8)));
      c = teardown ? ref.first : ref.second;
    }
    return list_of(c);
  };
  // The cells in raw stay unresolved; each result goes straight into the profile, so the order in
  // which the map is walked does not matter.
  for (auto& [feature, cells] : raw) {
    by_feature.at(feature)->teardown_contract = resolve(cells.first, true);
    by_feature.at(feature)->qualification_gate_set = resolve(cells.second, false);
  }
  return out;
}

TEST(Profiles, EveryRowMatchesThePublishedTables) {
  const std::vector<Profile> expected = expected_profiles();
  // Stops at once if parsing yields too few or too many rows; with an empty list the loop below
  // would pass without comparing anything.
  ASSERT_EQ(expected.size(), 25u);
  for (const Profile& want : expected) {
    // Adds the feature name to each failure message inside the loop, since the comparisons
    // themselves show only values.
    SCOPED_TRACE(want.name);
    auto got = require_profile(want.feature);
    ASSERT_TRUE(got) << got.error().text();
    // Fields are compared one by one so that a failure names the field and shows both values; the
    // whole-struct check at the end can only say that something differs. The feature number itself
    // is covered only by that last check.
    EXPECT_EQ(got->name, want.name);
    EXPECT_EQ(got->version, want.version);
    EXPECT_EQ(got->endpoint_classes, want.endpoint_classes);
    EXPECT_EQ(got->risk_tier, want.risk_tier);
    EXPECT_EQ(got->lane_policy, want.lane_policy);
    EXPECT_EQ(got->path_policy, want.path_policy);
    EXPECT_EQ(got->consent_policy, want.consent_policy);
    EXPECT_EQ(got->persistence_policy, want.persistence_policy);
    EXPECT_EQ(got->resource_descriptor_profile, want.resource_descriptor_profile);
    EXPECT_EQ(got->feature_key_label, want.feature_key_label);
    EXPECT_EQ(got->maximum_concurrent_operations, want.maximum_concurrent_operations);
    EXPECT_EQ(got->maximum_streams, want.maximum_streams);
    EXPECT_EQ(got->maximum_frame_or_datagram_bytes, want.maximum_frame_or_datagram_bytes);
    EXPECT_EQ(got->maximum_buffered_bytes, want.maximum_buffered_bytes);
    EXPECT_EQ(got->maximum_bytes, want.maximum_bytes);
    EXPECT_EQ(got->maximum_rate, want.maximum_rate);
    EXPECT_EQ(got->maximum_rate_unit, want.maximum_rate_unit);
    EXPECT_EQ(got->maximum_duration_ms, want.maximum_duration_ms);
    EXPECT_EQ(got->idle_timeout_ms, want.idle_timeout_ms);
    EXPECT_EQ(got->teardown_contract, want.teardown_contract);
    EXPECT_EQ(got->local_indicator_requirement, want.local_indicator_requirement);
    EXPECT_EQ(got->logging_redaction_profile, want.logging_redaction_profile);
    EXPECT_EQ(got->qualification_gate_set, want.qualification_gate_set);
    EXPECT_EQ(got->maturity, want.maturity);
    EXPECT_TRUE(*got == want);  // catches any field added later and not compared above
  }
}

TEST(Profiles, LanesGroupTheFeaturesAsListed) {
  size_t listed = 0;
  for (const auto& r : rows_of(kLaneTable)) {
    for (const std::string& f : list_of(r[1])) {
      ++listed;
      auto p = profile_for(number(f));
      ASSERT_TRUE(p) << f;
      EXPECT_EQ(p->lane_policy, unquote(r[0])) << f;
    }
  }
  // The loop sees only the features that are listed, so the count guards against omissions: 4 + 5
  // + 7 + 4 + 2 + 3 = 25.
  EXPECT_EQ(listed, 25u);
}

TEST(Profiles, TableInvariants) {
  size_t rows = 0;
  // Walks all 16-bit numbers and one beyond, so a row added in this range without a matching table
  // entry shows up in the count of rows as well.
  for (uint32_t f = 0; f <= 0x10000; ++f) {
    auto p = profile_for(f);
    EXPECT_EQ(is_requestable_feature(f), p.has_value());
    // The two predicates differ at a single number in this range, 769, which is known but has no
    // profile.
    EXPECT_EQ(is_known_feature(f), p.has_value() || f == 769) << f;
    if (!p) continue;
    ++rows;
    EXPECT_EQ(p->feature, f);
    EXPECT_EQ(p->version, 1u);
    const std::string& label = p->feature_key_label;
    // The bounds are the exact extremes of the present labels. The prefix takes 14 characters; the
    // shortest name, "message.v1", adds 10 for 24, and "network.diagnostics.read.v1" adds 27 for
    // 41. A shorter or longer name needs these numbers changed.
    EXPECT_GE(label.size(), 24u) << label;
    EXPECT_LE(label.size(), 41u) << label;
    // Allows printable ASCII without the space, which keeps labels to one byte per character.
    for (char c : label) EXPECT_TRUE(c >= 0x21 && c <= 0x7E) << label;
    // Zero is also the default of these fields in Profile, so a limit that was never filled in is
    // caught here.
    for (uint32_t limit :
         {p->maximum_concurrent_operations, p->maximum_streams, p->maximum_frame_or_datagram_bytes,
          p->maximum_buffered_bytes, p->maximum_bytes, p->maximum_rate, p->maximum_duration_ms,
          p->idle_timeout_ms}) {
      EXPECT_NE(limit, 0u) << p->name;
    }
  }
  EXPECT_EQ(rows, 25u);
  // One probe at the very top of the type, far outside the range walked above.
  EXPECT_FALSE(is_known_feature(0xFFFFFFFFu));
}

TEST(Profiles, LookupRefusals) {
  // 769 must be told apart from a number nobody has heard of: it gets its own error code and
  // counts as known, yet it is not requestable and profile_for gives nothing.
  auto unavailable = require_profile(769);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().code(), "FEATURE_CAPABILITY_PROFILE_UNAVAILABLE");
  EXPECT_TRUE(is_known_feature(769));
  EXPECT_FALSE(is_requestable_feature(769));
  EXPECT_FALSE(profile_for(769));
  // The samples cover zero, the number right after the first family's last row (5), a gap just
  // below an existing row (776 before 777) and a high byte that has no rows (0x0700).
  for (Feature f : {0u, 5u, 776u, 0x0700u}) {
    auto r = require_profile(f);
    ASSERT_FALSE(r) << f;
    EXPECT_EQ(r.error().code(), "FEATURE_CAPABILITY_UNKNOWN") << f;
  }
}

TEST(Profiles, ResultsAreIndependentCopies) {
  // Changes one copy in several ways, by growing, emptying, overwriting and shrinking its lists
  // and by setting a number, then looks the feature up again. The second lookup uses the other
  // function, so a row shared between the two would also be noticed.
  auto first = require_profile(2);
  ASSERT_TRUE(first);
  first->endpoint_classes.push_back("other");
  first->consent_policy.clear();
  first->teardown_contract[0] = "CHANGED";
  first->qualification_gate_set.pop_back();
  first->maximum_bytes = 1;
  auto second = profile_for(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->endpoint_classes, (std::vector<std::string>{"browser", "native"}));
  EXPECT_EQ(second->consent_policy.size(), 2u);
  EXPECT_EQ(second->teardown_contract[0], "CLOSE_TRANSPORT_LANE");
  // Feature 2 has five gates; the pop_back above left four in the first copy.
  EXPECT_EQ(second->qualification_gate_set.size(), 5u);
  EXPECT_EQ(second->maximum_bytes, 4294967295u);
}

TEST(Profiles, NotableRows) {
  // The profile is taken out into a local because the Result returned by the call lasts only until
  // the end of the statement.
  auto listen = *require_profile(514);
  EXPECT_EQ(listen.endpoint_classes, std::vector<std::string>{"native"});
  // The one row limited to native endpoints, and one where the two counts differ: a single
  // operation may have up to eight streams, whereas feature 513 allows eight of each.
  EXPECT_EQ(listen.maximum_streams, 8u);
  EXPECT_EQ(listen.maximum_concurrent_operations, 1u);
  // Ten minutes for this diagnostic feature, against five minutes for the four that follow it.
  EXPECT_EQ(require_profile(1281)->maximum_duration_ms, 600000u);
  for (Feature f : {1282u, 1283u, 1284u, 1285u}) {
    EXPECT_EQ(require_profile(f)->maximum_duration_ms, 300000u) << f;
  }
  auto longest = *require_profile(1282);
  EXPECT_EQ(longest.feature_key_label, "CadremFeature/network.diagnostics.read.v1");
  // 14 characters of prefix and 27 of name, which is the upper bound used in TableInvariants.
  EXPECT_EQ(longest.feature_key_label.size(), 41u);
}

}  // namespace
}  // namespace cadrem::featurecap
