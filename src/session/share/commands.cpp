/*
 * Turns one typed console line into one call on the peer session. The line is cut into at most
 * three parts. The first picks a row of kRows by binary search, the second is normally decoded to
 * a 16-byte identifier, and the third goes to the row's parser, which fills a Command. The row's
 * handler then reads that Command, calls the session and builds a record or passes on the error.
 * Parser and handler agree only on which slot of Command::numbers holds what, so the two functions
 * of a row must be changed together. The session is not touched until the whole line has passed
 * its checks.
 */
#include "session/share/commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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

// Bytes, not digits: a typed identifier is 32 hexadecimal digits.
constexpr size_t kIdSize = 16;
// The kMax...Rest limits count bytes of the third part, separators included. The longest plain
// cursor argument, "65535 65535 1", takes 13 bytes.
constexpr size_t kMaxCursorRest = 32;
constexpr size_t kMaxWhiteboardRest = 64;
// The two leading numbers count towards this limit, so "7 0 " leaves 4196 bytes for the text, and
// two ten-digit numbers with their spaces leave 4178.
constexpr size_t kMaxDocumentRest = 4200;
// As many digits as 4294967295 has. A longer string is refused even when leading zeros keep its
// value small.
constexpr size_t kMaxGenerationText = 10;
constexpr uint64_t kMax16 = 0xFFFF, kMax32 = 0xFFFFFFFF;
// Lines drawn from the console: dark grey (0x22 red, green and blue), opaque, 256 wide.
constexpr uint32_t kLineColour = 0x222222FF;
constexpr uint32_t kLineWidth = 256;

std::unexpected<Error> invalid() { return fail(kErrArgumentsInvalid); }

// At most three parts, cut at single spaces; the last keeps its spaces.
std::vector<std::string_view> cut(std::string_view line) {
  // The parts are views into the caller's line and must not outlive it. There is at least one part
  // even for an empty line, so parts[0] can be read without a check. "/send ID a  b " gives
  // "/send", "ID" and "a  b ".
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
  // Stops one piece early so that the last one keeps its own spaces: "7 0 two words" with n = 3
  // gives "7", "0" and "two words". "7 0" lacks the second space and gives nothing, while "7 0 "
  // gives an empty third piece.
  while (out.size() + 1 < n) {
    const size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    out.push_back(s.substr(0, sp));
    s.remove_prefix(sp + 1);
  }
  out.push_back(s);
  return out;
}

// ---- argument parsers: what follows the identifier ----

Status parse_mask(Command& c, std::string_view) {
  // The number is the second part of the line, left undecoded in typed_id because the row's
  // subject is kTypedSubject. The range 1 to 15 is any non-empty choice of four bits.
  auto mask = parse_decimal(c.typed_id, 15);
  if (!mask || *mask == 0) return invalid();
  c.numbers[0] = *mask;
  return ok();
}

Status parse_text(Command& c, std::string_view rest) {
  // Copied, because `rest` points into the caller's line. It may be empty: a line that ends in the
  // space after the identifier still has three parts.
  c.text = std::string(rest);
  return ok();
}

Status parse_generation(Command& c, std::string_view rest) {
  auto g = parse_decimal(rest, kMax32);
  // Zero is refused here, so annotation_request gets a value from 1 to 4294967295 and its cast to
  // 32 bits loses nothing.
  if (rest.size() > kMaxGenerationText || !g || *g == 0) return invalid();
  c.numbers[0] = *g;
  return ok();
}

Status parse_annotation(Command& c, std::string_view rest) {
  // All five stroke commands share this parser, so the command word goes along to tell them apart.
  // `rest` is empty for a line of two parts, such as "/annotation-clear" with its stream.
  CADREM_ASSIGN(c.annotation, parse_annotation_command(c.word, rest));
  return ok();
}

Status parse_cursor(Command& c, std::string_view rest) {
  const auto f = split_fields(rest);
  // The field count has to be settled before f[0] to f[2] are read below.
  if (rest.size() > kMaxCursorRest || f.size() != 3) return invalid();
  auto x = parse_decimal(f[0], kMax16), y = parse_decimal(f[1], kMax16);
  auto v = parse_decimal(f[2], 1);
  if (!x || !y || !v) return invalid();
  // Slots 0, 1 and 2 are x, y and visibility (0 or 1), the order in which cursor_send takes them
  // out.
  c.numbers = {*x, *y, *v, 0};
  return ok();
}

// BASE_VERSION OFFSET_UTF8, then the insert's text or the delete's length.
Status parse_document(Command& c, std::string_view rest, bool insert) {
  auto p = pieces(rest, 3);
  if (rest.size() > kMaxDocumentRest || !p) return invalid();
  auto base = parse_decimal((*p)[0], kMax32), offset = parse_decimal((*p)[1], kMax32);
  // The highest 32-bit base is refused because document_send adds one to it: 4294967295 would wrap
  // to a next version of 0.
  if (!base || *base == kMax32 || !offset) return invalid();
  c.numbers[0] = *base;
  c.numbers[1] = *offset;
  // Slots 0 and 1 mean the same for both forms. An insert puts its third piece in `text`, spaces
  // and all, and a delete reads it as a number into slot 2.
  if (insert) {
    c.text = std::string((*p)[2]);
    return ok();
  }
  auto length = parse_decimal((*p)[2], kMax32);
  if (!length) return invalid();
  c.numbers[2] = *length;
  return ok();
}

// CommandRow::Parse has no room for the insert flag, so each form gets a function of its own that
// fixes it.
Status parse_insert(Command& c, std::string_view rest) { return parse_document(c, rest, true); }
Status parse_delete(Command& c, std::string_view rest) { return parse_document(c, rest, false); }

Status parse_line(Command& c, std::string_view rest) {
  const auto f = split_fields(rest);
  if (rest.size() > kMaxWhiteboardRest || f.size() != 4) return invalid();
  // Slots 0 to 3 become x1, y1, x2 and y2. A bad field may leave some of them filled, which does
  // no harm since parse then returns the error and not the Command.
  for (size_t i = 0; i < 4; ++i) {
    auto v = parse_decimal(f[i], kMax16);
    if (!v) return invalid();
    c.numbers[i] = *v;
  }
  return ok();
}

// ---- handlers: one operation of the session and its record ----

Record with_id(std::string_view kind, std::string_view key, ByteView id) {
  Record r = kind_record(kind);
  // The digits are written anew from the bytes, so the letter case the user typed is lost.
  // Handlers that echo the identifier as typed use typed_id with set_text instead.
  set_hex(r, std::string(key), id);
  return r;
}

// Gives either a record or an error, never both.
CommandResult record_or_error(Result<Record> r) {
  if (!r) return {std::nullopt, fail(r.error())};
  return {std::move(*r), ok()};
}

// For the calls that return a new request identifier, which the record reports.
CommandResult requested(std::string_view kind, Result<Bytes> id) {
  if (!id) return {std::nullopt, fail(id.error())};
  return {with_id(kind, "requestId", *id), ok()};
}

// The session is given a grant and returns a stream. The record names the stream, which the later
// commands on it take.
CommandResult opened(std::string_view kind, Result<Bytes> id) {
  if (!id) return {std::nullopt, fail(id.error())};
  return {with_id(kind, "streamId", *id), ok()};
}

// The session returns only a status here, so the identifier in the record is the one the caller
// already had.
CommandResult sent(std::string_view kind, Status s, ByteView id) {
  if (!s) return {std::nullopt, fail(s.error())};
  return {with_id(kind, "streamId", id), ok()};
}

CommandResult status_record(std::string_view kind, Status s) {
  if (!s) return {std::nullopt, fail(s.error())};
  return {kind_record(kind), ok()};
}

using Session = peersession::Session;

CommandResult bundle_prepare(Session& s, const Command& c) {
  // The steps sit in a lambda called on the spot, so that an early return from CADREM_ASSIGN
  // leaves with a Result that record_or_error can turn into a CommandResult.
  return record_or_error([&]() -> Result<Record> {
    CADREM_ASSIGN(auto d, s.prepare_bundle(static_cast<uint32_t>(c.numbers[0])));
    Record r = kind_record("v2-bundle-prepared");
    set_number(r, "chunkCount", d.chunk_count);
    set_number(r, "documentLength", d.document_length);
    set_bool(r, "pendingApproval", true);
    set_number(r, "sectionMask", d.section_mask);
    // Has to stay after the last set_number: the record takes its values from the descriptor,
    // which is zeroed here.
    diagnosticbundle::zero_descriptor(d);
    return r;
  }());
}

// The record comes back with the error that stopped the send.
CommandResult bundle_send(Session& s, const Command& c) {
  // send_bundle gets the sending of one chunk as a callable and decides itself when to call it.
  // Its record and status are both passed on unchecked, so a failure does not discard the record.
  auto [record, status] = send_bundle([&] { return s.send_bundle_chunk(c.id); });
  return {std::move(record), std::move(status)};
}

CommandResult approve(Session& s, const Command& c) {
  auto grant = s.approve_request(c.id);
  if (!grant) return {std::nullopt, fail(grant.error())};
  // The identifier typed is the request's; the one reported is the grant the session made for it.
  return {with_id("v2-approved", "grantId", *grant), ok()};
}

CommandResult log_poll(Session& s, const Command& c) {
  auto frame = s.collect_log(c.id);
  if (!frame) return {std::nullopt, fail(frame.error())};
  // Two levels of answer: an empty `frame` is an error, handled above, while a false *frame means
  // the call succeeded with nothing to send. That case is a record of its own kind, not a failure.
  Record r = with_id(*frame ? "v2-log-sent" : "v2-log-no-frame", "streamId", c.id);
  set_text(r, "delivery", "NOT_VERIFIED");
  return {std::move(r), ok()};
}

CommandResult send_text(Session& s, const Command& c) {
  if (auto sent = s.send_message(c.id, c.text); !sent) return {std::nullopt, fail(sent.error())};
  Record r = kind_record("v2-sent");
  // The identifier goes back exactly as typed, with its letter case, unlike in the records made by
  // with_id.
  set_text(r, "streamId", c.typed_id);
  set_text(r, "text", c.text);
  return {std::move(r), ok()};
}

CommandResult annotation_request(Session& s, const Command& c) {
  const annotation::SurfaceDescriptor surface{
      .surface_id = c.id, .surface_generation = static_cast<uint32_t>(c.numbers[0])};
  return requested("v2-annotation-requested", s.request_annotation(surface, 65536));
}

CommandResult annotation_send(Session& s, const Command& c) {
  return status_record("v2-annotation-sent", s.send_annotation(c.id, c.annotation));
}

CommandResult cursor_send(Session& s, const Command& c) {
  // The casts keep every value, since parse_cursor bounds the coordinates by 65535 and the
  // visibility by 1.
  const sharedcursor::Sample sample{static_cast<uint32_t>(c.numbers[0]),
                                    static_cast<uint32_t>(c.numbers[1]),
                                    static_cast<uint32_t>(c.numbers[2])};
  auto went = s.send_cursor(c.id, sample);
  if (!went) return {std::nullopt, fail(went.error())};
  // A sample dropped for back-pressure is a success with its own record kind; only a failed call
  // gives an error.
  Record r = kind_record(*went ? "v2-cursor-sent" : "v2-cursor-dropped-backpressure");
  set_text(r, "laneId", c.typed_id);
  return {std::move(r), ok()};
}

CommandResult cursor_open(Session& s, const Command& c) {
  auto lane = s.open_cursor_lane(c.id);
  if (!lane) return {std::nullopt, fail(lane.error())};
  return {with_id("v2-cursor-open", "laneId", *lane), ok()};
}

CommandResult document_send(Session& s, const Command& c, bool insert) {
  document::Operation op;
  op.base_version = static_cast<uint32_t>(c.numbers[0]);
  // Cannot wrap, because parse_document refuses the highest base. "7 0 two words" becomes base 7,
  // next version 8, offset 0 and nine bytes of text.
  op.next_version = op.base_version + 1;
  op.offset_utf8_bytes = static_cast<uint32_t>(c.numbers[1]);
  if (insert) {
    op.kind = document::kKindInsert;
    op.text_bytes = Bytes(c.text.begin(), c.text.end());
  } else {
    op.kind = document::kKindDelete;
    op.delete_byte_length = static_cast<uint32_t>(c.numbers[2]);
  }
  const Status sent = s.send_document(c.id, op);
  // The operation holds a second copy of the text, apart from the one ~Command wipes. The status
  // is kept first so that the wipe runs whether or not the send succeeded.
  secure_wipe(op.text_bytes);
  return status_record("v2-document-sent", sent);
}

CommandResult whiteboard_line(Session& s, const Command& c) {
  // Every line is a new stroke, so its object identifier is drawn here.
  whiteboard::Operation op;
  op.kind = whiteboard::kKindUpsert;
  // Sized before the read, which fills the bytes that are there.
  op.object_id = Bytes(kIdSize);
  // A failed draw returns before anything is sent, so no stroke goes out without its identifier.
  if (auto drawn = s.entropy().read(op.object_id); !drawn) return {std::nullopt, fail(drawn.error())};
  // A new object has no earlier version to build on, so it goes from 0 to 1.
  op.base_version = 0;
  op.next_version = 1;
  op.rgba = kLineColour;
  op.width = kLineWidth;
  const auto n = [&](size_t i) { return static_cast<uint32_t>(c.numbers[i]); };
  // Slots pair up in typing order: "1 2 3 4" draws from (1, 2) to (3, 4).
  op.points = {{n(0), n(1)}, {n(2), n(3)}};
  return status_record("v2-whiteboard-sent", s.send_whiteboard(c.id, std::move(op)));
}

CommandResult whiteboard_clear(Session& s, const Command& c) {
  whiteboard::Operation op;
  // A clear names no object, so every other field keeps its default.
  op.kind = whiteboard::kKindClear;
  return status_record("v2-whiteboard-sent", s.send_whiteboard(c.id, std::move(op)));
}

// The published order: the "v2-ready" record lists the forms as they stand here. A new command
// is one row. "/stop" and "/bundle-cancel" have no handler: the loop takes those lines itself.
constexpr CommandRow kRows[] = {
    {"/bundle-prepare SECTION_MASK", 2, CommandRow::kTypedSubject, parse_mask, bundle_prepare},
    {"/bundle-request", 1, CommandRow::kNoSubject, nullptr,
     [](Session& s, const Command&) {
       // The lambdas in this table capture nothing, which lets them convert to the plain function
       // pointer that CommandRow::Handler is.
       return requested("v2-bundle-requested", s.request_bundle());
     }},
    {"/bundle-open GRANT_HEX", 2, CommandRow::kIdSubject, nullptr,
     [](Session& s, const Command& c) {
       return opened("v2-bundle-open", s.open_bundle_stream(c.id));
     }},
    {"/bundle-send STREAM_HEX", 2, CommandRow::kIdSubject, nullptr, bundle_send},
    {"/bundle-cancel", 1, CommandRow::kNoSubject, nullptr, nullptr},
    {"/service-request", 1, CommandRow::kNoSubject, nullptr,
     [](Session& s, const Command&) {
       return requested("v2-service-requested", s.request_service());
     }},
    {"/service-open GRANT_HEX", 2, CommandRow::kIdSubject, nullptr,
     [](Session& s, const Command& c) {
       return opened("v2-service-open", s.open_service_stream(c.id));
     }},
    {"/service-collect STREAM_HEX", 2, CommandRow::kIdSubject, nullptr,
     [](Session& s, const Command& c) {
       return sent("v2-service-sent", s.collect_service(c.id), c.id);
     }},
    {"/log-request", 1, CommandRow::kNoSubject, nullptr,
     [](Session& s, const Command&) {
       return requested("v2-log-requested", s.request_log(65536));
     }},
    {"/log-open GRANT_HEX", 2, CommandRow::kIdSubject, nullptr,
     [](Session& s, const Command& c) { return opened("v2-log-open", s.open_log_stream(c.id)); }},
    {"/log-poll STREAM_HEX", 2, CommandRow::kIdSubject, nullptr, log_poll},
    {"/network-request", 1, CommandRow::kNoSubject, nullptr,
     [](Session& s, const Command&) {
       return requested("v2-network-requested", s.request_network());
     }},
    {"/network-open GRANT_HEX", 2, CommandRow::kIdSubject, nullptr,
     [](Session& s, const Command& c) {
       return opened("v2-network-open", s.open_network_stream(c.id));
     }},
    {"/network-collect STREAM_HEX", 2, CommandRow::kIdSubject, nullptr,
     [](Session& s, const Command& c) {
       return sent("v2-network-sent", s.collect_network(c.id), c.id);
     }},
    {"/health-request", 1, CommandRow::kNoSubject, nullptr,
     [](Session& s, const Command&) {
       return requested("v2-health-requested", s.request_health());
     }},
    {"/health-open GRANT_HEX", 2, CommandRow::kIdSubject, nullptr,
     [](Session& s, const Command& c) {
       return opened("v2-health-open", s.open_health_stream(c.id));
     }},
    {"/health-collect STREAM_HEX", 2, CommandRow::kIdSubject, nullptr,
     [](Session& s, const Command& c) {
       return sent("v2-health-sent", s.collect_health(c.id), c.id);
     }},
    {"/approve REQUEST_HEX", 2, CommandRow::kIdSubject, nullptr, approve},
    {"/deny REQUEST_HEX", 2, CommandRow::kIdSubject, nullptr,
     [](Session& s, const Command& c) { return status_record("v2-denied", s.deny(c.id)); }},
    {"/request", 1, CommandRow::kNoSubject, nullptr,
     [](Session& s, const Command&) {
       return requested("v2-requested", s.request_message(16384));
     }},
    {"/open GRANT_HEX", 2, CommandRow::kIdSubject, nullptr,
     [](Session& s, const Command& c) {
       return opened("v2-stream-open", s.open_message_stream(c.id));
     }},
    {"/send STREAM_HEX TEXT", 3, CommandRow::kIdSubject, parse_text, send_text},
    {"/annotation-request SURFACE_HEX GENERATION", 3, CommandRow::kIdSubject, parse_generation,
     annotation_request},
    {"/annotation-open GRANT_HEX", 2, CommandRow::kIdSubject, nullptr,
     [](Session& s, const Command& c) {
       return opened("v2-annotation-open", s.open_annotation_stream(c.id));
     }},
    {"/annotation-begin STREAM_HEX STROKE_HEX X Y WIDTH RGBA", 0, CommandRow::kIdSubject,
     parse_annotation, annotation_send},
    {"/annotation-append STREAM_HEX STROKE_HEX X Y", 0, CommandRow::kIdSubject, parse_annotation,
     annotation_send},
    {"/annotation-end STREAM_HEX STROKE_HEX", 0, CommandRow::kIdSubject, parse_annotation,
     annotation_send},
    {"/annotation-undo STREAM_HEX STROKE_HEX", 0, CommandRow::kIdSubject, parse_annotation,
     annotation_send},
    {"/annotation-clear STREAM_HEX", 0, CommandRow::kIdSubject, parse_annotation, annotation_send},
    {"/cursor-request", 1, CommandRow::kNoSubject, nullptr,
     [](Session& s, const Command&) {
       return requested("v2-cursor-requested", s.request_cursor(65536));
     }},
    {"/cursor-open GRANT_HEX", 2, CommandRow::kIdSubject, nullptr, cursor_open},
    {"/cursor-send LANE_HEX X Y VISIBILITY", 3, CommandRow::kIdSubject, parse_cursor, cursor_send},
    {"/document-request", 1, CommandRow::kNoSubject, nullptr,
     [](Session& s, const Command&) {
       return requested("v2-document-requested", s.request_document());
     }},
    {"/document-open GRANT_HEX", 2, CommandRow::kIdSubject, nullptr,
     [](Session& s, const Command& c) {
       return opened("v2-document-open", s.open_document_stream(c.id));
     }},
    {"/document-insert STREAM_HEX BASE_VERSION OFFSET_UTF8 TEXT", 3, CommandRow::kIdSubject,
     parse_insert, [](Session& s, const Command& c) { return document_send(s, c, true); }},
    {"/document-delete STREAM_HEX BASE_VERSION OFFSET_UTF8 LENGTH_UTF8", 3, CommandRow::kIdSubject,
     parse_delete, [](Session& s, const Command& c) { return document_send(s, c, false); }},
    {"/whiteboard-request", 1, CommandRow::kNoSubject, nullptr,
     [](Session& s, const Command&) {
       return requested("v2-whiteboard-requested", s.request_whiteboard());
     }},
    {"/whiteboard-open GRANT_HEX", 2, CommandRow::kIdSubject, nullptr,
     [](Session& s, const Command& c) {
       return opened("v2-whiteboard-open", s.open_whiteboard_stream(c.id));
     }},
    {"/whiteboard-line STREAM_HEX X1 Y1 X2 Y2", 3, CommandRow::kIdSubject, parse_line,
     whiteboard_line},
    {"/whiteboard-clear STREAM_HEX", 2, CommandRow::kIdSubject, nullptr, whiteboard_clear},
    {"/revoke GRANT_HEX", 2, CommandRow::kIdSubject, nullptr,
     [](Session& s, const Command& c) { return status_record("v2-revoked", s.revoke(c.id)); }},
    {"/stop", 1, CommandRow::kNoSubject, nullptr, nullptr},
};

}  // namespace

// A form without arguments has no space; find then gives npos and substr returns the whole form,
// as for "/stop".
std::string_view CommandRow::word() const { return form.substr(0, form.find(' ')); }

Result<CommandTable> CommandTable::create(std::span<const CommandRow> rows) {
  CommandTable t;
  // The rows are copied but their forms are still views, so the characters behind them must
  // outlive the table. String literals do.
  t.rows_.assign(rows.begin(), rows.end());
  for (size_t i = 0; i < t.rows_.size(); ++i) {
    const CommandRow& row = t.rows_[i];
    // The size check refuses a lone "/", which would pass the first test.
    if (!row.word().starts_with('/') || row.word().size() < 2) {
      return fail(kErrCommandTableInvalid, std::string(row.form));
    }
    t.forms_.emplace_back(row.form);
    t.by_word_.push_back(i);
  }
  // Only the indices are sorted; rows_ and forms_ keep the published order. Rows "/b", "/a" give
  // by_word_ = {1, 0}. Indices, unlike pointers, also stay valid when the table is moved or
  // copied.
  std::ranges::sort(t.by_word_, {}, [&](size_t i) { return t.rows_[i].word(); });
  // Sorting has put equal words side by side, so comparing neighbours finds every duplicate.
  for (size_t i = 1; i < t.by_word_.size(); ++i) {
    const std::string_view word = t.rows_[t.by_word_[i]].word();
    if (word == t.rows_[t.by_word_[i - 1]].word()) {
      return fail(kErrCommandTableInvalid, std::string(word));
    }
  }
  return t;
}

const CommandRow* CommandTable::find(std::string_view word) const {
  auto it = std::ranges::lower_bound(by_word_, word, {}, [&](size_t i) { return rows_[i].word(); });
  // lower_bound gives the first word not less than the one sought, which may be a different word,
  // so equality is checked as well.
  if (it == by_word_.end() || rows_[*it].word() != word) return nullptr;
  return &rows_[*it];
}

const CommandTable& command_table() {
  // A local static is initialised once, on the first call, even when several threads arrive
  // together.
  static const CommandTable table = [] {
    auto t = CommandTable::create(kRows);
    // The table is this program's own: a bad row is a build mistake, caught on the first run.
    if (!t) {
      std::fprintf(stderr, "%s\n", t.error().text().c_str());
      std::abort();
    }
    return std::move(*t);
  }();
  return table;
}

// A class that declares its destructor gets no implicit move, so handing a Command on copies it,
// and each copy wipes its own text.
Command::~Command() { secure_wipe(text.data(), text.size()); }

const std::vector<std::string>& command_forms() { return command_table().forms(); }

Result<Command> CommandTable::parse(std::string_view line) const {
  const auto parts = cut(line);
  Command c;
  c.word = std::string(parts[0]);
  const CommandRow* row = find(c.word);
  if (!row) return invalid();
  if (parts.size() >= 2) {
    c.typed_id = std::string(parts[1]);
    // An identifier is decoded even for a row that takes no argument. "/request x" fails here,
    // while "/request" with a well-formed identifier gets through to the count check below.
    if (row->subject != CommandRow::kTypedSubject) {
      auto id = hex_decode(parts[1]);
      if (!id || id->size() != kIdSize) return invalid();
      c.id = std::move(*id);
    }
  }
  const int n = static_cast<int>(parts.size());
  // A row with 0 parts takes two or three and leaves the exact shape to its parser. Other rows
  // need their exact number: "/send" with only a stream has two parts, not three, and is refused.
  if (row->parts == 0 ? (n < 2 || n > 3) : n != row->parts) return invalid();
  // Runs last, so a parser can rely on the part count and on an identifier that has been decoded.
  if (row->parse) CADREM_TRY(row->parse(c, n == 3 ? parts[2] : std::string_view()));
  return c;
}

CommandResult CommandTable::run(peersession::Session& session, std::string_view line) const {
  auto c = parse(line);
  if (!c) return {std::nullopt, fail(c.error())};
  // parse does not return the row it used, so the word is looked up once more.
  const CommandRow* row = find(c->word);
  // The loop takes the exact lines "/stop" and "/bundle-cancel" itself.
  if (!row || !row->handler) return {std::nullopt, invalid()};
  return row->handler(session, *c);
}

Result<Command> parse_v2_command(std::string_view line) { return command_table().parse(line); }

CommandResult run_v2_command(peersession::Session& session, std::string_view line) {
  return command_table().run(session, line);
}

void add_action(Record& r, std::string_view line) {
  const auto parts = cut(line);
  std::string_view action = parts[0];
  // The line is not checked here, so this also works on one that parse refuses; an unknown word is
  // recorded as it stands.
  if (action.starts_with('/')) action.remove_prefix(1);
  set_text(r, "action", action);
  // A third part is ignored, so the text of "/send" does not enter the record through this
  // function.
  if (parts.size() >= 2) set_text(r, "subject", parts[1]);
}

}  // namespace cadrem::share
