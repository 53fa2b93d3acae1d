/*
 * Picks one of two end messages from a run's result, sends it and drains the channel for the
 * peer's answer. The overload that takes a Context only chooses the message; the other does all
 * the channel work, and its StreamEnd shows both sides' words.
 */
#include "screen/screenvideo/stream_end.h"

#include "core/ignore.h"
#include "screen/screenvideo/protocol.h"

namespace cadrem::screenvideo {

std::string_view end_message(const Error* result, bool ended) {
  if (!result) return kStoppedMessage;
  if (result->is(kErrInputRelease)) return kFailedMessage;
  // A cancel or deadline is orderly only with `ended` true; the same code with `ended` false gives
  // kFailedMessage.
  const bool cancelled = result->is(kContextCanceled) || result->is(kContextDeadlineExceeded);
  const bool orderly =
      result->is(kErrStopped) || result->is(kErrPeerFailed) || (cancelled && ended);
  return orderly ? kStoppedMessage : kFailedMessage;
}

StreamEnd end_screen_stream(Channel& c, std::string_view message, const SteadyClock& clock) {
  StreamEnd out;
  out.sent = message;
  // Starts from a fresh Context, so a run that was already cancelled can still send its last
  // message.
  auto [ctx, cancel] = Context::with_deadline(Context(), clock.now() + kEndOfStream, clock);
  if (c.send(ctx, as_bytes(message))) {
    for (;;) {
      auto m = c.incoming().pop(ctx);
      if (!m) break;
      const std::string_view s(reinterpret_cast<const char*>(m->data()), m->size());
      // Anything else still queued is read and dropped.
      if (s == kStoppedMessage || s == kFailedMessage) {
        out.peer = std::string(s);
        break;
      }
    }
  }
  cancel();
  ignore_result(c.close(), "the stream is over either way");
  return out;
}

StreamEnd end_screen_stream(const Context& ended, Channel& c, const Error& result,
                            const SteadyClock& clock) {
  return end_screen_stream(c, end_message(&result, ended.done()), clock);
}

}  // namespace cadrem::screenvideo
