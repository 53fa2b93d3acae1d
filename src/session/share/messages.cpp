// The version 1 message loop: one temporary message grant over the payload channel.
//
//   envelope  {"type":..,"id":..,"text":..,"sentAt":..}   keys in this order, empty ones left out
//             "message", "message-delivered" (type, id) or "session-end" (type only)
#include "core/encoding.h"
#include "core/ignore.h"
#include "core/json.h"
#include "core/queue.h"
#include "core/random.h"
#include "core/utf8.h"
#include "peer/signaling/signaling.h"
#include "session/share/record.h"
#include "session/share/run_state.h"
#include "session/share/texts.h"

namespace cadrem::share {
namespace {

// Bytes of encoded envelopes, 16 MiB for both directions together. Incoming frames that cannot be
// decoded count too; an outgoing "session-end" does not.
constexpr uint64_t kBudget = 16'777'216;
// Bytes, not characters: a text made of three-byte characters stops at 1333 of them.
constexpr size_t kMaxText = 4000;
constexpr size_t kMessageIdSize = 16;

// An empty or zero field is absent on the wire, so a "message-delivered" envelope is just one with
// no text and no time.
struct Envelope {
  std::string type;
  std::string id;
  std::string text;
  int64_t sent_at = 0;
};

// Returns secret bytes because the message text can be in them. local_line() takes an empty result
// as a failed encoding.
SecretBytes encode_envelope(const Envelope& e) {
  json::Writer w;
  w.begin_object().member("type", e.type);
  if (!e.id.empty()) w.member("id", e.id);
  if (!e.text.empty()) w.member("text", e.text);
  if (e.sent_at != 0) w.member("sentAt", e.sent_at);
  w.end_object();
  return w.take_secret();
}

// Reads the JSON shape; incoming() then judges the type, id and text. On failure the partly filled
// envelope is dropped with the error.
Result<Envelope> decode_envelope(ByteView data) {
  Envelope e;
  CADREM_TRY(signaling::decode_strict_json(data, [&](json::Reader& r) {
    return json::read_object(
        r, {{"type", [&](json::Reader& x) { return json::read(x, e.type); }},
            {"id", [&](json::Reader& x) { return json::read(x, e.id); }},
            {"text", [&](json::Reader& x) { return json::read(x, e.text); }},
            {"sentAt", [&](json::Reader& x) { return json::read(x, e.sent_at); }}});
  }));
  return e;
}

// The length is compared first, so an overlong id from the peer is refused without being decoded.
bool valid_message_id(std::string_view id) {
  if (id.size() != base64url_length(kMessageIdSize)) return false;
  auto bytes = base64url_decode(id);
  return bytes && bytes->size() == kMessageIdSize;
}

bool valid_text(std::string_view text) {
  return !text.empty() && text.size() <= kMaxText && utf8_valid(text);
}

class Loop {
 public:
  Loop(const Context& ctx, RunState& state, LineReader& lines, payload::Channel& channel)
      : ctx_(ctx), state_(state), lines_(lines), channel_(channel) {}

  Status run() {
    for (;;) {
      // The context first: its end also closes the channel, and is what is reported.
      auto which = wait_any({&ctx_, &lines_.queue(), &channel_.incoming()});
      if (!which) return fail(which.error());
      if (*which == 0) return end("expired-or-canceled");
      if (*which == 1) {
        auto item = lines_.queue().try_pop();
        // A wake-up without an item ends the loop only if the queue is closed; otherwise it waits
        // again.
        if (!item) {
          // The reader also stops when the run's context ends; that end is the one reported.
          if (lines_.queue().closed()) {
            const bool ended = ctx_.done() || lines_.stopped_by_context();
            return ended ? end("expired-or-canceled") : ok();
          }
          continue;
        }
        if (item->err) return fail(*item->err);
        auto done = local_line(item->line);
        // A local line has three outcomes: an error fails the run, true ends it normally, false
        // goes on to the next wait.
        if (!done || *done) return done ? ok() : fail(done.error());
        continue;
      }
      auto frame = channel_.incoming().try_pop();
      if (!frame) {
        // A channel closed while the context still lives ends the run without a record;
        // "peer-ended" is printed only for a received "session-end".
        if (channel_.incoming().closed()) return ctx_.done() ? end("expired-or-canceled") : ok();
        continue;
      }
      auto done = incoming(std::move(*frame));
      if (!done || *done) return done ? ok() : fail(done.error());
    }
  }

 private:
  // False when `amount` would pass the run's budget; else counts it.
  bool consume(uint64_t amount) {
    // Comparing with what is left avoids overflow in the sum, and the first test keeps the
    // subtraction from wrapping. With 16,777,200 used, 16 more bytes fit exactly; 17 are refused
    // and leave the count unchanged.
    if (used_ > kBudget || kBudget - used_ < amount) return false;
    used_ += amount;
    return true;
  }

  Status write(const Record& r) { return state_.print(encode_record(r) + "\n"); }

  Status end(std::string_view reason) {
    Record r = kind_record(kRecordShareEnded);
    set_text(r, "reason", reason);
    return write(r);
  }

  Status end_for_budget() {
    // Sent without consume(), since the budget has just refused a frame and would block the
    // farewell as well.
    SecretBytes bye = encode_envelope({"session-end", "", "", 0});
    ignore_result(channel_.send(ctx_, bye.view()), "the end is reported either way");
    return end("byte-budget-exhausted");
  }

  // True when the loop ends.
  Result<bool> local_line(const std::string& line) {
    // A local stop tells the peer but prints no share-ended record, unlike the other deliberate
    // ends.
    if (line == kStopLine) {
      SecretBytes bye = encode_envelope({"session-end", "", "", 0});
      ignore_result(channel_.send(ctx_, bye.view()), "stopping does not depend on the peer");
      return true;
    }
    if (line.empty()) return false;
    // The same limits as valid_text(), so a peer running this loop does not drop the line
    // silently. A refused line is reported and the loop goes on.
    if (line.size() > kMaxText || !utf8_valid(line)) {
      Record r = kind_record("local-message-rejected");
      set_text(r, "reason", "MESSAGE_SIZE_INVALID");
      CADREM_TRY(write(r));
      return false;
    }
    SecretBytes id_bytes(kMessageIdSize);
    if (!state_.env.entropy.read(id_bytes.span())) return fail(kErrEntropyFailed);
    Envelope e{"message", base64url_encode(id_bytes.view()), line,
               std::chrono::duration_cast<std::chrono::milliseconds>(
                   state_.env.wall.now().time_since_epoch())
                   .count()};
    id_bytes.clear();
    SecretBytes frame = encode_envelope(e);
    if (frame.empty()) return fail(kErrMessageInvalid);
    // Counted before sending, so the message that would pass the budget is not sent at all.
    if (!consume(frame.size())) {
      CADREM_TRY(end_for_budget());
      return true;
    }
    // This send carries the user's message, so its failure ends the run, while failed farewells
    // and acknowledgements are ignored.
    CADREM_TRY(channel_.send(ctx_, frame.view()));
    return false;
  }

  Result<bool> incoming(SecretBytes frame) {
    if (!consume(frame.size())) {
      frame.clear();
      CADREM_TRY(end_for_budget());
      return true;
    }
    auto e = decode_envelope(frame.view());
    frame.clear();
    if (!e) return false;  // not ours to answer
    // Tested ahead of the id and text checks because this envelope carries neither.
    if (e->type == "session-end") {
      CADREM_TRY(end("peer-ended"));
      return true;
    }
    // Acknowledgements from the peer stop here too. Answering them would make two peers
    // acknowledge each other without end.
    if (e->type != "message" || !valid_message_id(e->id) || !valid_text(e->text)) return false;
    Record r = kind_record("peer-message");
    set_text(r, "id", e->id);
    set_text(r, "text", e->text);
    set_signed(r, "sentAt", e->sent_at);
    CADREM_TRY(write(r));
    // Built after the record was printed, so the peer hears "message-delivered" only for a message
    // that was written out here.
    SecretBytes ack = encode_envelope({"message-delivered", e->id, "", 0});
    if (!consume(ack.size())) {
      CADREM_TRY(end_for_budget());
      return true;
    }
    ignore_result(channel_.send(ctx_, ack.view()), "a lost acknowledgement changes nothing here");
    return false;
  }

  const Context& ctx_;
  RunState& state_;
  LineReader& lines_;
  payload::Channel& channel_;
  // Only grows, and starts at zero for each run_messages() call, which makes its own Loop.
  uint64_t used_ = 0;
};

}  // namespace

Status run_messages(const Context& ctx, RunState& state, LineReader& lines,
                    payload::Channel& channel) {
  return Loop(ctx, state, lines, channel).run();
}

}  // namespace cadrem::share
