// What the version 2 console shows: the preview of a request waiting for local consent (exactly
// what its descriptor allows), the state records of delivered diagnostics, the bundle-send
// driver and the annotation command arguments.
#pragma once

#include <functional>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "diagnostics/devicehealth/devicehealth.h"
#include "diagnostics/logtail/logtail.h"
#include "diagnostics/networkdiagnostics/networkdiagnostics.h"
#include "diagnostics/servicestatus/servicestatus.h"
#include "records/annotation/annotation.h"
#include "records/featurecap/records.h"
#include "records/whiteboard/whiteboard.h"
#include "session/share/record.h"

namespace cadrem::share {

// Each decodes its feature's resource descriptor (its error is returned unchanged).
Result<Record> health_preview(ByteView descriptor);
Result<Record> network_preview(ByteView descriptor);
Result<Record> log_preview(ByteView descriptor);
Result<Record> service_preview(ByteView descriptor);
Result<Record> bundle_preview(ByteView descriptor);

// "v2-approval-required" for a request of the peer: the base keys, the feature's own keys, and
// the byte shares each direction gets under the grant's ledger.
Result<Record> approval_preview(const featurecap::Request& request, bool log_source_configured);

Record health_output(ByteView stream_id, const devicehealth::Snapshot& s);
Record network_output(ByteView stream_id, const networkdiagnostics::Snapshot& s);
Record service_output(ByteView stream_id, const servicestatus::Snapshot& s);
Record log_output(ByteView stream_id, const logtail::Event& e);
// "v2-bundle-received"; the document's error is returned unchanged.
Result<Record> bundle_output(ByteView document);

// The whiteboard's strokes: "ObjectID" (base64), "Version", "RGBA", "Width", "Points" [{X, Y}].
std::string whiteboard_strokes_json(const std::vector<whiteboard::Stroke>& strokes);

// One call sends the next chunk and says whether the whole bundle is now sent.
using SendChunk = std::function<Result<bool>()>;
// At most 16 chunks; the record always comes back, with the error that stopped it.
std::pair<Record, Status> send_bundle(const SendChunk& send_chunk);

// The arguments after the stream identifier of an annotation command (at most 128 bytes).
// Every refusal is "SHARE_ARGUMENTS_INVALID".
Result<annotation::Event> parse_annotation_command(std::string_view command,
                                                   std::string_view arguments);

// Fields of `s` split at runs of ASCII white space.
std::vector<std::string_view> split_fields(std::string_view s);
// Unsigned decimal, digits only, at most `max`.
std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t max);

}  // namespace cadrem::share
