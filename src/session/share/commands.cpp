#include "session/share/commands.h"

#include "core/encoding.h"
#include "core/random.h"
#include "diagnostics/diagnosticbundle/records.h"
#include "records/document/document.h"
#include "records/sharedcursor/sharedcursor.h"
#include "records/whiteboard/whiteboard.h"
#include "session/share/errors.h"
#include "session/share/previews.h"

namespace cadrem::share {
namespace {

constexpr size_t kIdSize = 16;
constexpr size_t kMaxCursorRest = 32;
constexpr size_t kMaxWhiteboardRest = 64;
constexpr size_t kMaxDocumentRest = 4200;
constexpr size_t kMaxGenerationText = 10;
constexpr uint64_t kMax16 = 0xFFFF, kMax32 = 0xFFFFFFFF;
// Lines drawn from the console: dark grey (0x22 red, green and blue), opaque, 256 wide.
constexpr uint32_t kLineColour = 0x222222FF;
constexpr uint32_t kLineWidth = 256;

struct Form {
  std::string_view text;
  int parts;  // 0: two or three (the annotation verbs)
};

// Order matters: it is the published order.
constexpr Form kForms[] = {
    {"/bundle-prepare SECTION_MASK", 2},
    {"/bundle-request", 1},
    {"/bundle-open GRANT_HEX", 2},
    {"/bundle-send STREAM_HEX", 2},
    {"/bundle-cancel", 1},
    {"/service-request", 1},
    {"/service-open GRANT_HEX", 2},
    {"/service-collect STREAM_HEX", 2},
    {"/log-request", 1},
    {"/log-open GRANT_HEX", 2},
    {"/log-poll STREAM_HEX", 2},
    {"/network-request", 1},
    {"/network-open GRANT_HEX", 2},
    {"/network-collect STREAM_HEX", 2},
    {"/health-request", 1},
    {"/health-open GRANT_HEX", 2},
    {"/health-collect STREAM_HEX", 2},
    {"/approve REQUEST_HEX", 2},
    {"/deny REQUEST_HEX", 2},
    {"/request", 1},
    {"/open GRANT_HEX", 2},
    {"/send STREAM_HEX TEXT", 3},
    {"/annotation-request SURFACE_HEX GENERATION", 3},
    {"/annotation-open GRANT_HEX", 2},
    {"/annotation-begin STREAM_HEX STROKE_HEX X Y WIDTH RGBA", 0},
    {"/annotation-append STREAM_HEX STROKE_HEX X Y", 0},
    {"/annotation-end STREAM_HEX STROKE_HEX", 0},
    {"/annotation-undo STREAM_HEX STROKE_HEX", 0},
    {"/annotation-clear STREAM_HEX", 0},
    {"/cursor-request", 1},
    {"/cursor-open GRANT_HEX", 2},
    {"/cursor-send LANE_HEX X Y VISIBILITY", 3},
    {"/document-request", 1},
    {"/document-open GRANT_HEX", 2},
    {"/document-insert STREAM_HEX BASE_VERSION OFFSET_UTF8 TEXT", 3},
    {"/document-delete STREAM_HEX BASE_VERSION OFFSET_UTF8 LENGTH_UTF8", 3},
    {"/whiteboard-request", 1},
    {"/whiteboard-open GRANT_HEX", 2},
    {"/whiteboard-line STREAM_HEX X1 Y1 X2 Y2", 3},
    {"/whiteboard-clear STREAM_HEX", 2},
    {"/revoke GRANT_HEX", 2},
    {"/stop", 1},
};

std::string_view word_of(std::string_view form) { return form.substr(0, form.find(' ')); }

std::unexpected<Error> invalid() { return fail(kErrArgumentsInvalid); }

// At most three parts, cut at single spaces; the last keeps its spaces.
std::vector<std::string_view> cut(std::string_view line) {
  std::vector<std::string_view> parts;
  for (int i = 0; i < 2; ++i) {
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) break;
    parts.push_back(line.substr(0, sp));
    line.remove_prefix(sp + 1);
  }
  parts.push_back(line);
  return parts;
}

// `s` cut at single spaces into exactly `n` pieces, the last keeping the rest.
std::optional<std::vector<std::string_view>> pieces(std::string_view s, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    out.push_back(s.substr(0, sp));
    s.remove_prefix(sp + 1);
  }
  out.push_back(s);
  return out;
}

Status parse_arguments(Command& c, std::string_view rest) {
  const std::string_view w = c.word;
  if (w == "/bundle-prepare") {
    auto mask = parse_decimal(c.typed_id, 15);
    if (!mask || *mask == 0) return invalid();
    c.numbers[0] = *mask;
  } else if (w == "/send") {
    c.text = std::string(rest);
  } else if (w == "/annotation-request") {
    auto g = parse_decimal(rest, kMax32);
    if (rest.size() > kMaxGenerationText || !g || *g == 0) return invalid();
    c.numbers[0] = *g;
  } else if (w.starts_with("/annotation-") && w != "/annotation-open") {
    CADREM_ASSIGN(c.annotation, parse_annotation_command(w, rest));
  } else if (w == "/cursor-send") {
    const auto f = split_fields(rest);
    if (rest.size() > kMaxCursorRest || f.size() != 3) return invalid();
    auto x = parse_decimal(f[0], kMax16), y = parse_decimal(f[1], kMax16);
    auto v = parse_decimal(f[2], 1);
    if (!x || !y || !v) return invalid();
    c.numbers = {*x, *y, *v, 0};
  } else if (w == "/document-insert" || w == "/document-delete") {
    auto p = pieces(rest, 3);
    if (rest.size() > kMaxDocumentRest || !p) return invalid();
    auto base = parse_decimal((*p)[0], kMax32), offset = parse_decimal((*p)[1], kMax32);
    if (!base || *base == kMax32 || !offset) return invalid();
    c.numbers[0] = *base;
    c.numbers[1] = *offset;
    if (w == "/document-insert") {
      c.text = std::string((*p)[2]);
    } else {
      auto length = parse_decimal((*p)[2], kMax32);
      if (!length) return invalid();
      c.numbers[2] = *length;
    }
  } else if (w == "/whiteboard-line") {
    const auto f = split_fields(rest);
    if (rest.size() > kMaxWhiteboardRest || f.size() != 4) return invalid();
    for (size_t i = 0; i < 4; ++i) {
      auto v = parse_decimal(f[i], kMax16);
      if (!v) return invalid();
      c.numbers[i] = *v;
    }
  }
  return ok();
}

Record with_id(std::string_view kind, std::string_view key, ByteView id) {
  Record r = kind_record(kind);
  set_hex(r, std::string(key), id);
  return r;
}

CommandResult record_or_error(Result<Record> r) {
  if (!r) return {std::nullopt, fail(r.error())};
  return {std::move(*r), ok()};
}

Result<Record> requested(std::string_view kind, Result<Bytes> id) {
  if (!id) return fail(id.error());
  return with_id(kind, "requestId", *id);
}

Result<Record> opened(std::string_view kind, Result<Bytes> id) {
  if (!id) return fail(id.error());
  return with_id(kind, "streamId", *id);
}

Result<Record> sent(std::string_view kind, Status s, ByteView id) {
  if (!s) return fail(s.error());
  return with_id(kind, "streamId", id);
}

Result<Record> execute(peersession::Session& s, const Command& c) {
  const std::string_view w = c.word;
  const ByteView id = c.id;
  if (w == "/request") return requested("v2-requested", s.request_message(16384));
  if (w == "/health-request") return requested("v2-health-requested", s.request_health());
  if (w == "/network-request") return requested("v2-network-requested", s.request_network());
  if (w == "/service-request") return requested("v2-service-requested", s.request_service());
  if (w == "/log-request") return requested("v2-log-requested", s.request_log(65536));
  if (w == "/bundle-request") return requested("v2-bundle-requested", s.request_bundle());
  if (w == "/bundle-prepare") {
    CADREM_ASSIGN(auto d, s.prepare_bundle(static_cast<uint32_t>(c.numbers[0])));
    Record r = kind_record("v2-bundle-prepared");
    set_number(r, "chunkCount", d.chunk_count);
    set_number(r, "documentLength", d.document_length);
    set_bool(r, "pendingApproval", true);
    set_number(r, "sectionMask", d.section_mask);
    diagnosticbundle::zero_descriptor(d);
    return r;
  }
  if (w == "/approve") {
    CADREM_ASSIGN(Bytes grant, s.approve_request(id));
    return with_id("v2-approved", "grantId", grant);
  }
  if (w == "/deny") {
    CADREM_TRY(s.deny(id));
    return kind_record("v2-denied");
  }
  if (w == "/revoke") {
    CADREM_TRY(s.revoke(id));
    return kind_record("v2-revoked");
  }
  if (w == "/open") return opened("v2-stream-open", s.open_message_stream(id));
  if (w == "/health-open") return opened("v2-health-open", s.open_health_stream(id));
  if (w == "/network-open") return opened("v2-network-open", s.open_network_stream(id));
  if (w == "/log-open") return opened("v2-log-open", s.open_log_stream(id));
  if (w == "/service-open") return opened("v2-service-open", s.open_service_stream(id));
  if (w == "/bundle-open") return opened("v2-bundle-open", s.open_bundle_stream(id));
  if (w == "/health-collect") return sent("v2-health-sent", s.collect_health(id), id);
  if (w == "/network-collect") return sent("v2-network-sent", s.collect_network(id), id);
  if (w == "/service-collect") return sent("v2-service-sent", s.collect_service(id), id);
  if (w == "/cursor-request") return requested("v2-cursor-requested", s.request_cursor(65536));
  if (w == "/cursor-open") {
    CADREM_ASSIGN(Bytes lane, s.open_cursor_lane(id));
    return with_id("v2-cursor-open", "laneId", lane);
  }
  if (w == "/cursor-send") {
    const sharedcursor::Sample sample{static_cast<uint32_t>(c.numbers[0]),
                                      static_cast<uint32_t>(c.numbers[1]),
                                      static_cast<uint32_t>(c.numbers[2])};
    CADREM_ASSIGN(bool went, s.send_cursor(id, sample));
    Record r = kind_record(went ? "v2-cursor-sent" : "v2-cursor-dropped-backpressure");
    set_text(r, "laneId", c.typed_id);
    return r;
  }
  if (w == "/log-poll") {
    CADREM_ASSIGN(bool frame, s.collect_log(id));
    Record r = with_id(frame ? "v2-log-sent" : "v2-log-no-frame", "streamId", id);
    set_text(r, "delivery", "NOT_VERIFIED");
    return r;
  }
  if (w == "/send") {
    CADREM_TRY(s.send_message(id, c.text));
    Record r = kind_record("v2-sent");
    set_text(r, "streamId", c.typed_id);
    set_text(r, "text", c.text);
    return r;
  }
  if (w == "/whiteboard-request") {
    return requested("v2-whiteboard-requested", s.request_whiteboard());
  }
  if (w == "/whiteboard-open") return opened("v2-whiteboard-open", s.open_whiteboard_stream(id));
  if (w == "/whiteboard-line" || w == "/whiteboard-clear") {
    whiteboard::Operation op;
    if (w == "/whiteboard-line") {
      // Every line is a new stroke, so its object identifier is drawn here.
      op.kind = whiteboard::kKindUpsert;
      op.object_id = Bytes(kIdSize);
      CADREM_TRY(random_fill(op.object_id));
      op.base_version = 0;
      op.next_version = 1;
      op.rgba = kLineColour;
      op.width = kLineWidth;
      const auto n = [&](size_t i) { return static_cast<uint32_t>(c.numbers[i]); };
      op.points = {{n(0), n(1)}, {n(2), n(3)}};
    } else {
      op.kind = whiteboard::kKindClear;
    }
    CADREM_TRY(s.send_whiteboard(id, std::move(op)));
    return kind_record("v2-whiteboard-sent");
  }
  if (w == "/annotation-request") {
    const annotation::SurfaceDescriptor surface{
        .surface_id = c.id, .surface_generation = static_cast<uint32_t>(c.numbers[0])};
    return requested("v2-annotation-requested", s.request_annotation(surface, 65536));
  }
  if (w == "/annotation-open") return opened("v2-annotation-open", s.open_annotation_stream(id));
  if (w.starts_with("/annotation-")) {
    CADREM_TRY(s.send_annotation(id, c.annotation));
    return kind_record("v2-annotation-sent");
  }
  if (w == "/document-request") return requested("v2-document-requested", s.request_document());
  if (w == "/document-open") return opened("v2-document-open", s.open_document_stream(id));
  if (w == "/document-insert" || w == "/document-delete") {
    document::Operation op;
    op.base_version = static_cast<uint32_t>(c.numbers[0]);
    op.next_version = op.base_version + 1;
    op.offset_utf8_bytes = static_cast<uint32_t>(c.numbers[1]);
    if (w == "/document-insert") {
      op.kind = document::kKindInsert;
      op.text_bytes = Bytes(c.text.begin(), c.text.end());
    } else {
      op.kind = document::kKindDelete;
      op.delete_byte_length = static_cast<uint32_t>(c.numbers[2]);
    }
    const Status sent = s.send_document(id, op);
    secure_wipe(op.text_bytes);
    CADREM_TRY(sent);
    return kind_record("v2-document-sent");
  }
  return invalid();  // "/stop" and "/bundle-cancel": the loop's own
}

}  // namespace

Command::~Command() { secure_wipe(text.data(), text.size()); }

const std::vector<std::string>& command_forms() {
  static const std::vector<std::string> forms = [] {
    std::vector<std::string> out;
    for (const auto& f : kForms) out.emplace_back(f.text);
    return out;
  }();
  return forms;
}

Result<Command> parse_v2_command(std::string_view line) {
  const auto parts = cut(line);
  Command c;
  c.word = std::string(parts[0]);
  if (parts.size() >= 2) {
    c.typed_id = std::string(parts[1]);
    if (c.word != "/bundle-prepare") {
      auto id = hex_decode(parts[1]);
      if (!id || id->size() != kIdSize) return invalid();
      c.id = std::move(*id);
    }
  }
  const Form* form = nullptr;
  for (const auto& f : kForms) {
    if (word_of(f.text) == c.word) form = &f;
  }
  if (!form) return invalid();
  const int n = static_cast<int>(parts.size());
  if (form->parts == 0 ? (n < 2 || n > 3) : n != form->parts) return invalid();
  CADREM_TRY(parse_arguments(c, n == 3 ? parts[2] : std::string_view()));
  return c;
}

CommandResult run_v2_command(peersession::Session& session, std::string_view line) {
  auto c = parse_v2_command(line);
  if (!c) return {std::nullopt, fail(c.error())};
  // The loop takes the exact lines "/stop" and "/bundle-cancel" itself.
  if (c->word == "/stop" || c->word == "/bundle-cancel") return {std::nullopt, invalid()};
  if (c->word == "/bundle-send") {
    auto [record, status] = send_bundle([&] { return session.send_bundle_chunk(c->id); });
    return {std::move(record), std::move(status)};
  }
  return record_or_error(execute(session, *c));
}

void add_action(Record& r, std::string_view line) {
  const auto parts = cut(line);
  std::string_view action = parts[0];
  if (action.starts_with('/')) action.remove_prefix(1);
  set_text(r, "action", action);
  if (parts.size() >= 2) set_text(r, "subject", parts[1]);
}

}  // namespace cadrem::share
