/*
 * Splits one invitation text into numbered JSON parts and joins such parts again at the other end
 * of a message channel. create binds a courier to a channel and a known route; send checks the
 * text, encodes all parts and then hands them over in order, while receive pops, decodes and
 * checks one message at a time and appends its data until the announced count is reached. The two
 * directions share only the channel: each has its own lock and its own flag that allows a single
 * use.
 */
#include "orchestration/invitationcourier/courier.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ignore.h"
#include "core/json.h"
#include "core/queue.h"

namespace cadrem::invitationcourier {
namespace {

// The cast matters where char is signed: a byte such as 0xC3 must compare as 195, above the upper
// bound, and not as a negative number.
bool valid_chars(std::string_view s) {
  return std::ranges::all_of(
      s, [](char c) { return is_invitation_char(static_cast<unsigned char>(c)); });
}

std::unexpected<Error> envelope_invalid(std::string detail) {
  return fail(kErrEnvelopeInvalid, std::move(detail));
}

SecretBytes encode_part(std::string_view route, size_t index, size_t count, std::string_view data) {
  json::Writer w;
  w.begin_object()
      .member("type", kPartType)
      .member("route", route)
      .member("index", static_cast<uint64_t>(index))
      .member("count", static_cast<uint64_t>(count))
      .member("data", data)
      .end_object();
  return w.take_secret();
}

// Each member is optional so that decode_part can tell an absent one from one that holds 0 or an
// empty string.
struct Part {
  std::optional<std::string> type;
  std::optional<std::string> route;
  std::optional<int64_t> index;
  std::optional<int64_t> count;
  std::optional<SecretBytes> data;
};

template <typename T>
Status take(Result<T> value, std::optional<T>& out) {
  CADREM_ASSIGN(out, std::move(value));
  return ok();
}

// Exactly the five members, each of its own type (a null is none of them), and nothing but white
// space after the object. The reader's own errors name members the peer chose, so they stay out
// of the detail.
Result<Part> decode_part(ByteView message) {
  Part p;
  Status decoded = json::decode_strict(message, [&p](json::Reader& r) {
    return json::read_object(
        r, {{"type", [&p](json::Reader& x) { return take(x.string(), p.type); }},
            {"route", [&p](json::Reader& x) { return take(x.string(), p.route); }},
            {"index", [&p](json::Reader& x) { return take(x.int64(), p.index); }},
            {"count", [&p](json::Reader& x) { return take(x.int64(), p.count); }},
            {"data", [&p](json::Reader& x) { return x.string_secret(p.data.emplace()); }}});
  });
  if (!decoded) return envelope_invalid("record");
  // Absent members are caught here, after the reader has accepted the object, because an empty
  // optional is the only sign of them.
  if (!p.type || !p.route || !p.index || !p.count || !p.data) {
    return envelope_invalid("member missing");
  }
  return p;
}

}  // namespace

Result<std::unique_ptr<Courier>> Courier::create(std::shared_ptr<MessageChannel> channel,
                                                 std::string_view route) {
  if (!channel) return fail(kErrConfigurationInvalid, "no channel");
  for (std::string_view known : kRoutes) {
    // Keeps the view from kRoutes, which has static storage, so the courier does not depend on the
    // caller's string staying alive.
    if (route == known) return std::unique_ptr<Courier>(new Courier(std::move(channel), known));
  }
  return fail(kErrConfigurationInvalid, "route");
}

void Courier::close_after_failure() {
  ignore_result(channel_->close(), "the failure that led here is what the caller needs");
}

Status Courier::close() { return channel_->close(); }

Status Courier::send(const Context& ctx, std::string_view text) {
  // Held through the channel sends too, so a second caller waits for the first send to end before
  // it is judged.
  MutexLock lock(send_mu_);
  if (sent_) return fail(kErrSendInvalid, "already sent");
  if (text.empty() || text.size() > kMaxTextChars) return fail(kErrSendInvalid, "length");
  if (!valid_chars(text)) return fail(kErrSendInvalid, "character");

  // Every record is made before the first goes out: a text heavy with characters the writer
  // escapes (quote, backslash, < > &) can outgrow the receiver's record bound, and is better
  // refused here than half sent and refused by the peer.
  const size_t count = (text.size() + kPartChars - 1) / kPartChars;
  std::vector<SecretBytes> parts;
  parts.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    parts.push_back(encode_part(route_, i, count, text.substr(i * kPartChars, kPartChars)));
    if (parts.back().size() > kMaxMessageBytes) return fail(kErrSendInvalid, "part too large");
  }

  // Set before the first part leaves, so a send that fails midway cannot start again at index 0
  // when the peer may already hold some parts.
  sent_ = true;
  for (const SecretBytes& part : parts) {
    if (auto r = channel_->send(ctx, part.view()); !r) {
      close_after_failure();
      return r;
    }
  }
  return ok();
}

Result<SecretBytes> Courier::receive(const Context& ctx) {
  MutexLock lock(receive_mu_);
  if (received_) return fail(kErrAlreadyReceived);
  // Set before the first wait, so a receive that fails also uses up the single try.
  received_ = true;

  SecretBytes text;
  int64_t count = 0;
  for (size_t accepted = 0; accepted < kMaxParts; ++accepted) {
    auto message = channel_->incoming().pop(ctx);
    if (!message) {
      if (message.error().is(kQueueClosed)) return fail(kErrEof);
      close_after_failure();
      return std::unexpected(std::move(message).error());
    }
    auto refuse = [this](std::string detail) {
      close_after_failure();
      return envelope_invalid(std::move(detail));
    };
    // Checked before decoding, which bounds what the JSON reader has to work through.
    if (message->size() > kMaxMessageBytes) return refuse("size");
    auto part = decode_part(message->view());
    if (!part) return refuse(part.error().detail());
    if (*part->type != kPartType) return refuse("type");
    if (*part->route != route_) return refuse("route");
    // Index must equal the number of parts taken so far, which rules out repeated, skipped and
    // reordered parts with one comparison.
    if (*part->index != static_cast<int64_t>(accepted)) return refuse("index");
    const int64_t part_count = *part->count;
    if (part_count < 1 || part_count > static_cast<int64_t>(kMaxParts)) return refuse("count");
    // The first part fixes the count; the next check holds later parts to it.
    if (accepted == 0) count = part_count;
    if (part_count != count) return refuse("count");
    const SecretBytes& data = *part->data;
    // Length and characters are judged after JSON escapes are decoded, so an escaped control
    // character is refused as well.
    if (data.empty() || data.size() > kPartChars || !valid_chars(data.chars())) {
      return refuse("data");
    }
    // Nine full parts would make 72,000 characters; after eight full ones, the ninth may carry at
    // most 1,536.
    if (text.size() + data.size() > kMaxTextChars) return refuse("length");
    text.append(data.view());
    if (static_cast<int64_t>(accepted) + 1 == count) return text;
  }
  // Not reached: the index rule ends the loop by the ninth part.
  close_after_failure();
  return envelope_invalid("count");
}

}  // namespace cadrem::invitationcourier
