/*
 * Renders the screen part of a connection's snapshot as JSON. write_json writes the view's own
 * members and embeds the object from stats_json, which joins the local members and the wire form
 * of the same Stats by splicing two finished JSON texts. Nothing is kept between calls.
 */
#include "orchestration/desktopconnection/screen_view.h"

#include "screen/screenvideo/gpu_telemetry.h"

namespace cadrem::desktopconnection {

std::string stats_json(const screenvideo::Stats& s) {
  json::Writer w;
  w.begin_object();
  if (s.gpu) {
    w.key("gpu");
    screenvideo::write_json(w, *s.gpu);
  }
  if (s.delivery) {
    const auto& d = *s.delivery;
    w.key("delivery")
        .begin_object()
        .member("framesSubmitted", d.frames_submitted)
        .member("framesSendCompleted", d.frames_send_completed)
        .member("framesSendFailed", d.frames_send_failed)
        .member("payloadBytesSendCompleted", d.payload_bytes_send_completed)
        .member("peerAcknowledgedSequence", d.peer_acknowledged_sequence)
        .end_object();
  }
  if (s.terminal) w.member("terminal", true);
  w.end_object();
  // The members the peer also sees follow in their own order.
  std::string local = w.str();
  std::string wire = screenvideo::marshal_wire_stats(s);
  // With only terminal set, {"terminal":true} loses its closing brace and gains a comma, then the
  // wire text follows without its opening brace. A bare { has size 1 and gets no comma, which
  // would break the JSON.
  local.pop_back();  // '}'
  if (local.size() > 1) local += ',';
  return local + wire.substr(1);
}

void write_json(json::Writer& w, const ScreenView& v) {
  w.begin_object().member("minutes", v.minutes);
  if (!v.expires_at.empty()) w.member("expiresAt", v.expires_at);
  w.key("options");
  screenvideo::write_options(w, v.options);
  w.key("stats");
  if (v.stats) {
    w.raw(stats_json(*v.stats));
  } else {
    // A default record keeps "stats" an object when there are none.
    w.raw(stats_json(screenvideo::Stats{}));
  }
  w.member("video", true)
      .member("image", "")
      .member("width", v.width)
      .member("height", v.height)
      .member("frames", v.frames)
      .member("source", v.source)
      .end_object();
}

}  // namespace cadrem::desktopconnection
